// The foundation operations of TAQUtils: message arguments, name lists,
// number and version checks, address splitting.
#include "TAQUtilsBase.h"

#include "HeapText.h"
#include "MsgStruct.h"
#include "NVList.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Elements that hold no text become "?", so an element of another type shows up in a comparison
// instead of being read as a string.
std::vector<std::string> texts(VList* l)
{
    std::vector<std::string> out;
    for (VElem* e = l->head(); e != nullptr; e = e->next())
        out.push_back(e->vtype() == VTYPE_STR ? e->getstr() : "?");
    return out;
}

// msgargs_to_msgstruct() takes a va_list, which only a variadic function can set up. With a null
// msg the result is a new structure that the caller deletes.
MsgStruct* render_args(MsgStruct* msg, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    MsgStruct* r = TAQUtilsBase::msgargs_to_msgstruct(fmt, ap, msg);
    va_end(ap);
    return r;
}

TEST(TAQUtilsBase, ArgumentsBecomeTexts)
{
    // %% and %p consume no argument and add nothing (so a %p must not be given one).
    MsgStruct* msg = render_args(nullptr, "group %s state %5d mask %x, 100%% %p done", "sg1", 42, 255);
    // Each argument is stored as formatted by its own conversion: %5d turns 42 into "   42" and %x
    // turns 255 into "ff". The words between them are not kept as arguments.
    ASSERT_NE(msg, nullptr);
    VList* args = TAQUtilsBase::args_msgstruct_to_vlist(msg);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(texts(args), (std::vector<std::string>{"sg1", "   42", "ff"}));
    delete args;
    delete msg;
}

TEST(TAQUtilsBase, MessageFromTextAndArguments)
{
    EXPECT_EQ(TAQUtilsBase::msg_to_msgstruct(nullptr, 1, 2, nullptr, nullptr), nullptr);
    VList args;
    // The 1 marks the literals as borrowed. With 0 the list would own them and try to release
    // memory that did not come from the heap.
    args.append("first", 1);
    // Only texts are carried over as arguments: this number is missing from the list read back
    // below.
    args.append(static_cast<s32>(7));
    args.append("second", 1);
    MsgStruct* msg = TAQUtilsBase::msg_to_msgstruct("Group %s failed on %s", 25, 40122, &args, nullptr);
    ASSERT_NE(msg, nullptr);
    MsgElem* text = msg->find(21);
    ASSERT_NE(text, nullptr);
    // The text is stored with its %s still in place; the arguments lie beside it and are not
    // filled in.
    EXPECT_STREQ(text->getstr(), "Group %s failed on %s");
    MsgElem* id = msg->find(23);
    ASSERT_NE(id, nullptr);
    // The first number takes the upper 16 bits and the second the lower: 25 * 65536 + 40122 =
    // 1678522. The second must stay below 65536 or it would run into the first.
    EXPECT_EQ(id->gets32(), (25 << 16) | 40122);
    VList* back = TAQUtilsBase::args_msgstruct_to_vlist(msg);
    EXPECT_EQ(texts(back), (std::vector<std::string>{"first", "second"}));
    delete back;
    delete msg;
    EXPECT_EQ(TAQUtilsBase::args_msgstruct_to_vlist(nullptr), nullptr);
}

TEST(TAQUtilsBase, ValuesToList)
{
    NVList src;
    src.append("a", static_cast<s32>(5), nullptr, true);
    src.append("b", heap_copy("text"), 0, nullptr, true);
    src.append("c", static_cast<s8>(1), nullptr, true);
    // A table is not carried over, so five source elements give four values, and "e" lands at
    // index 3.
    src.append("d", static_cast<HashTable*>(nullptr), 0, nullptr, true);
    src.append("e", new VList(), 0, nullptr, true);
    VList dst;
    TAQUtilsBase::nvlist_values_to_vlist(&src, &dst);
    ASSERT_EQ(dst.count(), 4);
    EXPECT_EQ(dst.inquire(0)->gets32(), 5);
    // The very same pointer with a reference mark of 1: the new list borrows the text and src goes
    // on owning it. The list value "e" is shared likewise, so src has to outlive dst, as the order
    // of declaration ensures here.
    EXPECT_EQ(dst.inquire(1)->getstr(), src.inquire("b", false)->getstr());
    EXPECT_EQ(dst.inquire(1)->ref(), 1);
    EXPECT_EQ(dst.inquire(2)->gets8(), 1);
    EXPECT_EQ(dst.inquire(3)->getvlist(), src.inquire("e", false)->getvlist());
    EXPECT_EQ(dst.inquire(3)->ref(), 1);
    // A null source adds nothing and leaves the values already in the list alone.
    TAQUtilsBase::nvlist_values_to_vlist(nullptr, &dst);
    EXPECT_EQ(dst.count(), 4);
}

TEST(TAQUtilsBase, DisplayAttributesHideByName)
{
    NVList attrs;
    attrs.append("Name", heap_copy("sg1"), 0, nullptr, true);
    attrs.append("Password", heap_copy("x"), 0, nullptr, true);
    attrs.append("State", static_cast<s32>(4), nullptr, true);
    NVList hidden;
    // Written in other case than "Password" on purpose: hidden names are matched without regard to
    // case.
    hidden.append("PASSWORD", nullptr, true);

    NVList* shown = TAQUtilsBase::get_display_attributes(&attrs, &hidden, false);
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->count(), 2);
    EXPECT_STREQ(shown->inquire(0)->name(), "Name");
    EXPECT_STREQ(shown->inquire(0)->getstr(), "sg1");
    EXPECT_NE(shown->inquire(0)->getstr(), attrs.inquire(0)->getstr());  // a copy
    EXPECT_STREQ(shown->inquire(1)->name(), "State");
    delete shown;

    // With true as the last argument the hidden names are not applied, so all three attributes
    // come back.
    NVList* every = TAQUtilsBase::get_display_attributes(&attrs, &hidden, true);
    EXPECT_EQ(every->count(), 3);
    delete every;
    // No list of hidden names hides nothing, while missing attributes give null instead of an
    // empty list.
    NVList* unhidden = TAQUtilsBase::get_display_attributes(&attrs, nullptr, false);
    EXPECT_EQ(unhidden->count(), 3);
    delete unhidden;
    EXPECT_EQ(TAQUtilsBase::get_display_attributes(nullptr, &hidden, false), nullptr);
}

TEST(TAQUtilsBase, NamesToTextAndBack)
{
    NVList names;
    names.append("alpha", nullptr, true);
    names.append("beta", nullptr, true);
    char* joined = TAQUtilsBase::nvlist_to_str(&names);
    EXPECT_STREQ(joined, "alpha,beta");
    delete[] joined;
    NVList empty;
    // An empty list gives null, not an empty text, so callers must check the result before using
    // it.
    EXPECT_EQ(TAQUtilsBase::nvlist_to_str(&empty), nullptr);
    EXPECT_EQ(TAQUtilsBase::nvlist_to_str(nullptr), nullptr);

    // Commas and blanks both separate, and empty pieces are skipped. "A" equals the earlier "a"
    // apart from case and is dropped, which leaves a, b and c. Each name is stored as the value of
    // its element too.
    NVList* list = TAQUtilsBase::str_to_nvlist(" a,, b  A ,c ");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count(), 3);
    EXPECT_STREQ(list->inquire(0)->name(), "a");
    EXPECT_STREQ(list->inquire(0)->getstr(), "a");
    EXPECT_STREQ(list->inquire(1)->name(), "b");
    EXPECT_STREQ(list->inquire(2)->name(), "c");
    delete list;
    EXPECT_EQ(TAQUtilsBase::str_to_nvlist(" ,, "), nullptr);
    EXPECT_EQ(TAQUtilsBase::str_to_nvlist(nullptr), nullptr);

    // The joined text stops at 4095 characters.
    NVList many;
    std::string name(100, 'n');
    // Ten names of 101 characters, fifty of 102 and 59 commas would make 6169 characters, well
    // past the 4095 that are kept. The cut may fall inside a name.
    for (int i = 0; i < 60; ++i)
        many.append((name + std::to_string(i)).c_str(), nullptr, true);
    char* cut = TAQUtilsBase::nvlist_to_str(&many);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::strlen(cut), 4095u);
    delete[] cut;
}

TEST(TAQUtilsBase, CharacterAndNumberChecks)
{
    // The accepted range is 32 to 127, both ends included, so 127 passes while a tab (9) or a byte
    // from 128 up makes a whole string fail.
    EXPECT_EQ(TAQUtilsBase::is_ascii(31), 0);
    EXPECT_EQ(TAQUtilsBase::is_ascii(32), 1);
    EXPECT_EQ(TAQUtilsBase::is_ascii(127), 1);
    EXPECT_EQ(TAQUtilsBase::is_ascii(128), 0);
    char plain[] = "abc XYZ~";
    char tab[] = "a\tb";
    char high[] = "caf\xc3\xa9";
    EXPECT_EQ(TAQUtilsBase::is_ascii_str(plain), 1);
    EXPECT_EQ(TAQUtilsBase::is_ascii_str(tab), 0);
    EXPECT_EQ(TAQUtilsBase::is_ascii_str(high), 0);
    EXPECT_EQ(TAQUtilsBase::is_ascii_str(nullptr), 1);

    // number asks only for digits after an optional minus sign; integer also asks that the value
    // fit an s32. 2147483648 is thus a number but no integer. An empty text and a lone "-" pass
    // both and give 0.
    struct {
        const char* text;
        s32 number;
        s32 integer;
        s32 value;
    } cases[] = {
        {"", 1, 1, 0},         {"-", 1, 1, 0},          {"123", 1, 1, 123},
        {"-45", 1, 1, -45},    {"1-2", 0, 0, 0},        {"+1", 0, 0, 0},
        {"12a", 0, 0, 0},      {"2147483647", 1, 1, 2147483647}, {"2147483648", 1, 0, 0},
        {"-2147483649", 1, 0, 0}, {"99999999999999999999999", 1, 0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(TAQUtilsBase::is_number(c.text), c.number) << c.text;
        // Preset to -1, so that the 0 expected for "" and "-" must really have been written.
        s32 v = -1;
        EXPECT_EQ(TAQUtilsBase::is_signed_integer(c.text, &v), c.integer) << c.text;
        // On failure the output is not checked, so these cases promise nothing about it.
        if (c.integer) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    char eq[] = "key=value=x";
    char none[] = "key";
    // The index of the first equals sign counts, so a value may contain more of them.
    EXPECT_EQ(TAQUtilsBase::eq_loc(eq), 3);
    EXPECT_EQ(TAQUtilsBase::eq_loc(none), -1);
}

TEST(TAQUtilsBase, ProductVersion)
{
    // One byte for each component, the highest first: 0x06020000 is 6.2.0.0. As text, the last two
    // are padded to three digits.
    EXPECT_EQ(TAQUtilsBase::get_product_version(), 0x06020000);
    char buf[32];
    TAQUtilsBase::get_product_version_string(buf, sizeof buf);
    EXPECT_STREQ(buf, "6.2.000.000");
    EXPECT_STREQ(TAQUtilsBase::get_product_version_string(buf, sizeof buf, 0x0A0B0C0D), "10.11.012.013");
    // As an s32 this version is negative. The top byte must still come out as 255, which a plain
    // signed shift would turn into -1.
    EXPECT_STREQ(TAQUtilsBase::get_product_version_string(buf, sizeof buf, static_cast<s32>(0xFF010203u)),
                 "255.1.002.003");
    char small[6];
    TAQUtilsBase::get_product_version_string(small, sizeof small, 0x0A0B0C0D);
    EXPECT_STREQ(small, "10.11");
    EXPECT_EQ(TAQUtilsBase::get_product_version_string(nullptr, 8, 1), nullptr);

    // components is the number of parts the text must have: "6.2" fails for 4 but passes for 2,
    // with the lower bytes 0. An empty part counts as 0. Of 300 only the low byte is kept: 300 -
    // 256 = 44, or 0x2C.
    struct {
        const char* text;
        s32 components;
        s32 result;
        s32 version;
    } cases[] = {
        {"6.2.1.3", 4, 1, 0x06020103},
        {"6.2", 4, 0, 0},
        {"6..1.3", 4, 1, 0x06000103},
        {"6.2", 2, 1, 0x06020000},
        {"6.x.1.3", 4, 0, 0},
        {"6.2.1.3.4", 4, 0, 0},
        {"6.300.1.3", 4, 1, 0x062C0103},
    };
    for (auto& c : cases) {
        // Starting from -1 shows that a rejected text sets the version to 0 instead of leaving it
        // as it was.
        s32 v = -1;
        EXPECT_EQ(TAQUtilsBase::get_product_version_from_string(c.text, &v, c.components), c.result) << c.text;
        EXPECT_EQ(v, c.version) << c.text;
        EXPECT_EQ(TAQUtilsBase::valid_version_string(c.text, c.components), c.result) << c.text;
    }
    EXPECT_EQ(TAQUtilsBase::valid_version_string(nullptr, 4), 0);
}

// Wrong arguments end the process, unlike a malformed text, which returns 0. Each call therefore
// runs in a child process, and the second argument is a pattern looked for in its error output.
// Five components are too many because a version has four bytes.
TEST(TAQUtilsBaseDeathTest, VersionArgumentsAreChecked)
{
    s32 v = 0;
    EXPECT_DEATH(TAQUtilsBase::get_product_version_from_string(nullptr, &v, 4), "version_string");
    EXPECT_DEATH(TAQUtilsBase::get_product_version_from_string("6.2", nullptr, 2), "version");
    EXPECT_DEATH(TAQUtilsBase::get_product_version_from_string("6.2", &v, 5), "components <= 4");
}

// One input and the three parts expected from it; a part that is missing is expected as an empty
// text or port 0.
struct AddressCase {
    const char* in;
    const char* addr;
    s32 port;
    const char* src;
};

TEST(TAQUtilsBase, SeparateAddressPort)
{
    // Brackets keep the colons of an IPv6 address apart from the separating ones. An opening
    // bracket without its partner leaves that part empty, and a port ends at its first non-digit,
    // so "12abc" gives 12. The call returns true for all of these, malformed ones included.
    const AddressCase cases[] = {
        {"10.0.0.1:2410", "10.0.0.1", 2410, ""},
        {"[fe80::1]:2410:[10.0.0.5]", "fe80::1", 2410, "10.0.0.5"},
        {"[fe80::1]:2410:[fe80::2]", "fe80::1", 2410, "fe80::2"},
        {"hostname", "hostname", 0, ""},
        {"[fe80::1]", "fe80::1", 0, ""},
        {"[fe80::1", "", 0, ""},
        {"host:12abc", "host", 12, ""},
        {"host::src", "host", 0, "src"},
        {"host:99:[broken", "host", 99, ""},
        {"host:99:plain", "host", 99, "plain"},
    };
    for (const AddressCase& c : cases) {
        char in[128];
        std::strcpy(in, c.in);
        // Filled beforehand to show that missing parts are cleared and not left at what the caller
        // had.
        char addr[64] = "junk";
        char src[64] = "junk";
        s32 port = -1;
        EXPECT_TRUE(TAQUtilsBase::separate_address_port(in, addr, sizeof addr, src, sizeof src, &port));
        EXPECT_STREQ(addr, c.addr) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
        EXPECT_STREQ(src, c.src) << c.in;
    }
    // Outputs are bounded; only 63 input characters are considered.
    char in[] = "averyveryverylonghostname.example.com:2410";
    // Room for seven characters and the NUL. Cutting the address does not disturb the port, which
    // is read from the input and not from the shortened copy.
    char addr[8];
    char src[4];
    s32 port = 0;
    TAQUtilsBase::separate_address_port(in, addr, sizeof addr, src, sizeof src, &port);
    EXPECT_STREQ(addr, "averyve");
    EXPECT_EQ(port, 2410);
    // The colon comes after 70 characters, beyond the 63 that are considered, so the port is not
    // seen and stays 0.
    std::string longer = std::string(70, 'h') + ":1";
    TAQUtilsBase::separate_address_port(&longer[0], addr, sizeof addr, src, sizeof src, &port);
    EXPECT_EQ(port, 0);
}

TEST(TAQUtilsBase, ArgumentsToUtf8)
{
    // In the C locale the system code set is taken as UTF-8, which converts to "utf8".
    std::setlocale(LC_ALL, "C");
    // Long enough to need more than a small work buffer, yet still converted whole; the 20000
    // characters further down fail.
    std::string long_arg(10000, 'a');
    char a0[] = "zebgrp";
    char a1[] = "caf\xc3\xa9";
    char* argv[] = {a0, a1, &long_arg[0]};
    char* out[3] = {nullptr, nullptr, nullptr};
    EXPECT_EQ(TAQUtilsBase::argv_to_utf8(3, argv, out), 0);
    EXPECT_STREQ(out[0], "zebgrp");
    EXPECT_STREQ(out[1], "caf\xc3\xa9");
    ASSERT_NE(out[2], nullptr);
    EXPECT_EQ(std::string(out[2]), long_arg);
    // Each converted argument is an array of its own, released separately from the pointers that
    // hold them.
    for (char* p : out)
        delete[] p;

    // Past the largest work buffer, and bytes that are no UTF-8, fail.
    std::string too_long(20000, 'b');
    char* big[] = {&too_long[0]};
    char* none[1] = {nullptr};
    EXPECT_EQ(TAQUtilsBase::argv_to_utf8(1, big, none), 1);
    // A failed conversion leaves its output pointer null, so there is nothing to release.
    EXPECT_EQ(none[0], nullptr);
    // The bytes FF and FE do not occur in UTF-8 at all, so this fails however it is read.
    char bad_bytes[] = "\xff\xfe";
    char* bad[] = {bad_bytes};
    EXPECT_EQ(TAQUtilsBase::argv_to_utf8(1, bad, none), 1);
}

TEST(TAQUtilsBase, LocalTime)
{
    char buf[64];
    // The result is the caller's own buffer, not a new one. The text depends on clock and locale,
    // so the test only asks that there is some.
    EXPECT_EQ(TAQUtilsBase::i18n_localtime(nullptr, buf, sizeof buf), buf);
    EXPECT_GT(std::strlen(buf), 0u);
    // Without a buffer, or with a size of 0, there is no room even for the NUL, and null is
    // returned.
    EXPECT_EQ(TAQUtilsBase::i18n_localtime(nullptr, nullptr, 10), nullptr);
    EXPECT_EQ(TAQUtilsBase::i18n_localtime(nullptr, buf, 0), nullptr);
}

} // namespace
