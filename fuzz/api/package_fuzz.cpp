// A credential-setup package is a file any local administrator may write:
// the reader must take any bytes, give a principal and a domain type or
// refuse, and keep every text it hands out within its own line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "at_memory.h"
#include "at_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BIO* bio = BIO_new_mem_buf(data, int(size));
    if (!bio)
        return 0;
    zelkat_userinfo_t* user = nullptr;
    zelkat_brokerinfo_t* broker = nullptr;
    int rc = at_package_read(bio, &user, &broker);
    if (rc == 0) {
        if (!user || !broker || !user->name || !user->domain.domaintype || !*user->domain.domaintype)
            __builtin_trap();
        // No text outlives a line: none is longer than the line buffer.
        for (const char* s : {user->name, user->domain.domaintype, user->domain.domainname, broker->host})
            if (s && strlen(s) > 1022)
                __builtin_trap();
        if (broker->host && broker->port == 0)
            __builtin_trap();
        at_free(broker);
        at_free(user);
    } else if (user || broker || (rc != 0x6058 && rc != 0x6059)) {
        __builtin_trap();
    }
    BIO_free(bio);
    ERR_clear_error();
    return 0;
}
