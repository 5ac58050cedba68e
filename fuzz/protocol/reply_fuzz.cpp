// The readers of broker replies on any text: validation replies (clean
// pairs only), pull and domain-query map entries, the first value of a
// name, and the one-pass pair reader checked against the tokenizer it
// stands in for.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_protocol_attrs.h"
#include "at_protocol_cmd.h"
#include "at_protocol_logon.h"
#include "at_protocol_reply.h"

namespace {

// The pairs and the outcome as the tokenizer of the command layer reads them.
int tokenizer_pairs(const char* text, std::vector<at_reply::Pair>* pairs)
{
    int pos = 0;
    char* tok = nullptr;
    auto next = [&](std::string* out) {
        at_free(tok);
        tok = nullptr;
        int kind = get_token(text, &pos, &tok);
        if (out)
            *out = tok ? tok : "";
        return kind;
    };
    int result;
    if (next(nullptr) != AT_TOKEN_OPEN) {
        result = at_reply::kNoOpen;
    } else {
        for (;;) {
            at_reply::Pair p;
            int k = next(&p.name);
            if (k == AT_TOKEN_CLOSE) {
                result = at_reply::kEnd;
                break;
            }
            if (k != AT_TOKEN_NAME) {
                result = at_reply::kNoName;
                break;
            }
            if (next(nullptr) != AT_TOKEN_EQUAL) {
                result = at_reply::kNoEqual;
                break;
            }
            if (next(&p.value) != AT_TOKEN_VALUE) {
                result = at_reply::kNoValue;
                break;
            }
            pairs->push_back(p);
        }
    }
    at_free(tok);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();   // the readers see a C string

    std::vector<at_reply::Pair> expected;
    const int outcome = tokenizer_pairs(text.c_str(), &expected);
    at_reply::Reader r(text.c_str());
    at_reply::Pair p;
    size_t i = 0;
    int k;
    while ((k = r.next(&p)) == at_reply::kPair) {
        if (i >= expected.size() || p.name != expected[i].name || p.value != expected[i].value)
            __builtin_trap();
        ++i;
    }
    if (k != outcome || i != expected.size())
        __builtin_trap();

    // Validation: a clean reply yields each key's value without quotes.
    if (at_validation_reply_check(text.c_str()) == 0) {
        for (const char* key : {"zelkatfullname=", "zelkatcomment=", "zelkatlocked=", "zelkatidtype=",
                                "zelkatid=", "zelkatgroups="}) {
            at_string_t v{nullptr, 0};
            int found = 0;
            at_validation_value(text.c_str(), key, &v, &found);
            if (v.data && strchr(v.data, '"'))
                __builtin_trap();
            if (found && strcmp(key, "zelkatgroups=") == 0) {
                auto* rec = static_cast<zelkat_prpl_details_t*>(at_calloc(sizeof(zelkat_prpl_details_t), nullptr));
                zelkat_prpl_details_t* rp = rec;
                if (rec && add_validate_groups(&rp, &v) == 0) {
                    size_t commas = 0;
                    for (const char* c = v.data ? v.data : ""; *c; ++c)
                        commas += *c == ',';
                    if (v.length > 0 && size_t(rec->ngroups) != commas + 1)
                        __builtin_trap();
                }
                at_free(rec);
            }
            at_strfini(&v);
        }
    }

    // Map entries: every entry complete, and only where the reply is well
    // formed.
    zelkat_domain_broker_entry_t* entries = nullptr;
    int n = 0;
    at_string_t word{nullptr, 0};
    parse_input_stream_brokers_attrs_dbe(text.c_str(), &word, &entries, &n);
    if (n > 0 && outcome != at_reply::kEnd)
        __builtin_trap();
    for (int e = 0; e < n; ++e)
        if (!entries[e].domain || !entries[e].broker || !*entries[e].domain->domaintype ||
            !*entries[e].domain->domainname || !*entries[e].broker->host)
            __builtin_trap();
    free_domain_broker_entries(entries, n);
    at_strfini(&word);
    at_string_t v{nullptr, 0};
    at_reply_first_value(text.c_str(), "_broker_port", &v);
    at_strfini(&v);
    ERR_clear_error();
    return 0;
}
