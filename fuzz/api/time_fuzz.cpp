// Certificate time texts come from certificates peers present. The
// converter must refuse what is not a 24-character GMT text and give, for
// what it accepts, the time that prints back as the same fields.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include <openssl/err.h>

#include "zelkat_client_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    int handle = 0;
    time_t out = 12345;
    int rc = zelkAtConvertOpenSSLTimeStringToTimeT(&handle, text.c_str(), &out);
    if (rc != 0) {
        if (out != 12345)
            __builtin_trap();
    } else {
        if (strlen(text.c_str()) != 24 || text.compare(21, 3, "GMT") != 0)
            __builtin_trap();
        // A day every month has and a second below 60 print back as the
        // same fields; other texts roll over into the next minute or month.
        auto num = [&](int pos, int n) { return atoi(text.substr(size_t(pos), size_t(n)).c_str()); };
        int day = num(4, 2), hour = num(7, 2), minute = num(10, 2), second = num(13, 2), year = num(16, 4);
        struct tm f;
        if (day <= 28 && second < 60 && gmtime_r(&out, &f)) {
            char month[4];
            strftime(month, sizeof month, "%b", &f);
            if (text.compare(0, 3, month) != 0 || f.tm_mday != day || f.tm_hour != hour || f.tm_min != minute ||
                f.tm_sec != second || f.tm_year + 1900 != year)
                __builtin_trap();
        }
    }
    ERR_clear_error();
    return 0;
}
