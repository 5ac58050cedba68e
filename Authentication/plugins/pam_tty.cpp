// The terminal name the PAM plug-in hands PAM, chosen once from the
// securetty file: one terminal per line, "#" starts a comment line.
#include <ctype.h>
#include <string.h>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_os.h"
#include "at_status.h"
#include "authpam.h"

namespace {

// Lines are read at most 126 characters at a time; a longer line is taken
// as several.
constexpr int kReadSize = 127;

// The line without surrounding white space; NULL for a comment or a blank.
char* terminal_of(char* line)
{
    if (line[0] == '#')
        return nullptr;
    while (*line && isspace(static_cast<unsigned char>(*line)))
        ++line;
    if (*line == '#' || *line == '\0')
        return nullptr;
    char* end = line + strlen(line);
    while (end > line && isspace(static_cast<unsigned char>(end[-1])))
        *--end = '\0';
    return line;
}

} // namespace

extern "C" {

int at_pam_read_securetty(BIO* in, char** tty)
{
    *tty = nullptr;
    char line[kReadSize];
    char taken[kReadSize] = "";
    for (;;) {
        int n = BIO_gets(in, line, sizeof line);
        if (n <= 0)
            break;   // end of file or a read error
        char* name = terminal_of(line);
        if (!name)
            continue;
        if (strcmp(name, "console") == 0)
            return AT_OK;
        if (taken[0] == '\0')
            strcpy(taken, name);
    }
    if (taken[0] == '\0')
        return AT_OK;
    *tty = at_alloc_string(taken);
    return *tty ? AT_OK : ZELKAT_ERR_NOMEM;
}

int at_pam_choose_tty(const char* path, char** tty)
{
    *tty = nullptr;
    BIO* bio = nullptr;
    create_bio_args_t args = {};
    if (at_strinit(&args.path, path) != AT_OK)
        return ZELKAT_ERR_NOMEM;
    args.flags = AT_BIO_KEEP_PERMS;
    args.bio = &bio;
    // A missing file is the usual case, not an error for the caller's queue.
    ERR_set_mark();
    int rc = create_BIO(&args);
    at_strfini(&args.path);
    if (rc != AT_OK || !bio) {
        ERR_pop_to_mark();
        return AT_OK;
    }
    ERR_clear_last_mark();
    rc = at_pam_read_securetty(bio, tty);
    BIO_free(bio);
    return rc;
}

} // extern "C"
