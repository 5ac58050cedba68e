// Credential inspection on any PEM text, and on any bytes wrapped as the
// DER of a PEM certificate: the details, the issuer UUID, the exported
// name and the plug-in name of the first certificate.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "at_cert.h"
#include "at_memory.h"
#include "at_protocol_logon.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    register_OIDs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0];
    std::string text;
    if (mode & 1) {
        // Arbitrary DER inside a certificate's PEM armour.
        std::string b64(4 * ((size - 1 + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), data + 1, int(size - 1));
        b64.resize(size_t(n));
        text = "-----BEGIN CERTIFICATE-----\n";
        for (size_t i = 0; i < b64.size(); i += 64)
            text += b64.substr(i, 64) + "\n";
        text += "-----END CERTIFICATE-----\n";
    } else {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        text = text.c_str();
    }
    zelkat_credential_details_t* d = nullptr;
    at_string_t type{nullptr, 0};
    int handle_stand_in = 0;
    if (extract_info(&handle_stand_in, &text[0], &d, &type, (mode >> 1) & 1) == 0) {
        if (!d || !d->userinfo || !d->userinfo->name || !d->userinfo->domain.domaintype ||
            !d->userinfo->domain.domainname || !d->utf8_friendly_name)
            __builtin_trap();
        for (int i = 0; i < d->ngroups; ++i)
            if (d->groups[i] && strchr(d->groups[i], ','))
                __builtin_trap();
        at_free(d);
    } else if (d) {
        __builtin_trap();
    }
    at_strfini(&type);
    at_string_t s{nullptr, 0};
    extract_uuid_info(&handle_stand_in, &text[0], &s);
    extract_auth_plugin_name(&handle_stand_in, text.c_str(), &s);
    at_strfini(&s);
    char* exported = nullptr;
    if (get_exported_name(&handle_stand_in, &text[0], &exported) == 0)
        at_free(exported);
    ERR_clear_error();
    return 0;
}
