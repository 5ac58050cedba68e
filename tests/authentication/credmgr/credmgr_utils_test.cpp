// Texts in chained blocks, store-details records and short domain names.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include "at_memory.h"
#include "credmgr_status.h"
#include "credmgr_utils.h"

TEST(CredmgrUtils, ChainAllocCopiesIntoTheHolder)
{
    void* holder = at_alloc(8);
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(chain_alloc_charstar_val(&holder, "", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(chain_alloc_charstar_val(&holder, "text", &out), 0);
    EXPECT_STREQ(out, "text");
    EXPECT_EQ(chain_alloc_charstar_val(&holder, nullptr, &out), ZELKAT_ERR_INVALIDARG);
    void* none = nullptr;
    EXPECT_EQ(chain_alloc_charstar_val(&none, "x", &out), ZELKAT_ERR_INVALIDARG);
    at_free(holder);   // frees the copy with it (ASan would report a leak otherwise)
    ERR_clear_error();
}

TEST(CredmgrUtils, StoreDetailsAreMadeAndCopiedWithTheirRules)
{
    at_string_t dir{nullptr, 0};
    at_strinit(&dir, "/some/dir");
    zelkat_store_details_t* d = nullptr;
    ASSERT_EQ(make_store_details(&dir, &d), 0);
    EXPECT_EQ(d->store_type, 0);
    EXPECT_STREQ(d->u.file.details.utf8_dir_name, "/some/dir");
    EXPECT_EQ(d->u.file.details.reserved, nullptr);
    EXPECT_EQ(d->obfuscated, 0);
    zelkat_store_details_t* copy = nullptr;
    ASSERT_EQ(dup_store_details(d, &copy), 0);
    EXPECT_NE(copy->u.file.details.utf8_dir_name, d->u.file.details.utf8_dir_name);
    EXPECT_STREQ(copy->u.file.details.utf8_dir_name, "/some/dir");
    at_free(copy);

    d->obfuscated = 1;
    copy = reinterpret_cast<zelkat_store_details_t*>(1);
    EXPECT_EQ(dup_store_details(d, &copy), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(copy, nullptr);
    d->obfuscated = 0;
    d->store_type = 1;
    EXPECT_EQ(dup_store_details(d, &copy), ZELKAT_ERR_INVALIDARG);
    at_free(d);
    at_strfini(&dir);
    at_string_t empty{nullptr, 0};
    EXPECT_EQ(make_store_details(&empty, &d), ZELKAT_ERR_INVALIDARG);
    ERR_clear_error();
}

TEST(CredmgrUtils, ShortDomainName)
{
    at_string_t out{nullptr, 0};
    EXPECT_EQ(get_short_domainname("plain", &out), 1);
    EXPECT_EQ(get_short_domainname("", &out), 1);
    EXPECT_EQ(get_short_domainname(nullptr, &out), 1);
    EXPECT_EQ(get_short_domainname("dom@host.example", &out), 0);
    EXPECT_STREQ(out.data, "dom");
    EXPECT_EQ(get_short_domainname("a@b@c", &out), 0);
    EXPECT_STREQ(out.data, "a");
    EXPECT_EQ(get_short_domainname("dom@host", nullptr), 0);
    at_strfini(&out);
}
