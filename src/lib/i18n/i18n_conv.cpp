/*
 * Converts text between code sets with iconv, for single texts and for a whole argument vector.
 * i18n_conv_open and i18n_conv_close bracket a converter that the caller keeps across calls to
 * i18n_conv_UTF8_to_system, while i18n_conv_convert opens and closes its own each time. Both
 * routes share run_iconv, which leaves the cause of a failure in errno. The argument conversion
 * goes through i18n_conv_convert and enlarges its buffer while the result is I18N_ETOOSMALL.
 */
#include "i18n_conv.h"

#include "i18n_lang.h"
#include "i18n_status.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

int i18n_conv_open(const char* lang, iconv_t* cdp, int* needp)
{
    *cdp = I18N_NO_CONVERTER;
    *needp = 0;
    // Both outputs are already set, so an early return or a failed open leaves a value that
    // i18n_conv_close accepts.
    const char* codeset = i18n_lang_get_system_codeset();
    if ((lang != NULL && strcasecmp(lang, "en") == 0) || strcasecmp(codeset, "utf8") == 0)
        return I18N_OK;
    iconv_t cd = iconv_open(codeset, "utf8");
    if (cd == I18N_NO_CONVERTER)
        return I18N_ECONVERTER;
    *cdp = cd;
    *needp = 1;
    return I18N_OK;
}

int i18n_conv_close(iconv_t cd)
{
    if (cd != I18N_NO_CONVERTER)
        iconv_close(cd);
    return 0;
}

// One conversion from the initial shift state; errno tells a failure.
static bool run_iconv(iconv_t cd, const char* text, size_t len, char* out, size_t* sizep)
{
    // The call with null buffers drops any state left by an earlier text, since cd may be reused.
    iconv(cd, NULL, NULL, NULL, NULL);
    char* in = const_cast<char*>(text);
    size_t inleft = len;
    char* outp = out;
    size_t outleft = *sizep;
    size_t rc = iconv(cd, &in, &inleft, &outp, &outleft);
    *sizep = (size_t)(outp - out);
    return rc != (size_t)-1;
}

int i18n_conv_UTF8_to_system(iconv_t cd, const char* text, size_t len, char* out, size_t* sizep)
{
    if (cd == I18N_NO_CONVERTER || !run_iconv(cd, text, len, out, sizep)) {
        *sizep = 0;
        return -1;
    }
    return 0;
}

int i18n_conv_convert(const char* from, const char* to, const char* text, char* out, size_t* sizep)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == I18N_NO_CONVERTER) {
        *sizep = 0;
        return I18N_ECONVERTER;
    }
    int rc = I18N_OK;
    if (!run_iconv(cd, text, strlen(text) + 1, out, sizep)) {
        switch (errno) {
        case E2BIG: rc = I18N_ETOOSMALL; break;
        case EILSEQ:
        case EINVAL: rc = I18N_EARGS; break;
        case EBADF: rc = I18N_ECONVERTER; *sizep = 0; break;
        default: rc = -1; *sizep = 0; break;
        }
    }
    // errno is read before this call because iconv_close may change it.
    iconv_close(cd);
    return rc;
}

enum { ARG_BUFFER_START = 4096, ARG_BUFFER_STEP = 2048, ARG_BUFFER_MAX = 16384 };

// Converted copy of one argument; NULL on failure.
static char* convert_arg(const char* codeset, const char* arg)
{
    size_t bufsize = ARG_BUFFER_START;
    char* buf = (char*)malloc(bufsize);
    for (;;) {
        if (buf == NULL)
            return NULL;
        size_t size = bufsize;
        int rc = i18n_conv_convert(codeset, "utf8", arg, buf, &size);
        if (rc == I18N_OK) {
            char* copy = (char*)malloc(size);
            if (copy != NULL)
                memcpy(copy, buf, size);  // the converted NUL comes with it
            free(buf);
            return copy;
        }
        // Sizes run 4096, 6144 and so on up to 16384, seven attempts; each one converts arg again
        // from its start.
        if (rc != I18N_ETOOSMALL || bufsize + ARG_BUFFER_STEP > ARG_BUFFER_MAX) {
            free(buf);
            return NULL;
        }
        bufsize += ARG_BUFFER_STEP;
        char* bigger = (char*)realloc(buf, bufsize);
        // A failed realloc leaves the old block allocated, so it is freed here; the loop then ends
        // on the NULL.
        if (bigger == NULL)
            free(buf);
        buf = bigger;
    }
}

int i18n_argv_to_utf8(int argc, char** argv, char** new_argv)
{
    const char* codeset = i18n_lang_get_system_codeset();
    if (codeset == NULL || *codeset == '\0' || strcasecmp(codeset, "utf8") == 0)
        return -1;
    for (int i = 0; i < argc; ++i) {
        new_argv[i] = convert_arg(codeset, argv[i]);
        // Copies made before the failure stay in new_argv for the caller to free.
        if (new_argv[i] == NULL)
            return -1;
    }
    return 0;
}
