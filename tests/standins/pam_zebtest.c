/* A small PAM module for tests, placed in a pam_wrapper service file beside
 * pam_matrix. Options (each may be given more than once):
 *
 *   auth:
 *     user_prompt            ask for a missing user name with
 *                            "Please enter user name: " (echo on)
 *     confirm_user=USER      ask USER for the name again with that prompt;
 *                            another answer gives PAM_AUTH_ERR
 *     info                   send a TEXT_INFO "tty <PAM_TTY>" and an
 *                            ERROR_MSG "note for <user>"
 *     fail=USER:CODE         answer PAM code CODE (a number) for USER
 *     map=FROM:TO            rename user FROM to TO
 *     ask=USER,on|off,PROMPT,ANSWER
 *                            prompt USER with PROMPT; a failed conversation
 *                            gives PAM_CONV_ERR, another answer PAM_AUTH_ERR
 *   account:
 *     newtok=USER            PAM_NEW_AUTHTOK_REQD for USER
 *     expired=USER           PAM_AUTHTOK_EXPIRED for USER
 *     acctexp=USER           PAM_ACCT_EXPIRED for USER
 */
#define PAM_SM_AUTH
#define PAM_SM_ACCOUNT

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

static const char* option_value(const char* arg, const char* name)
{
    size_t n = strlen(name);
    return strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : NULL;
}

/* "USER:REST" for this user: REST, else NULL. */
static const char* for_user(const char* value, const char* user, char sep)
{
    const char* s = strchr(value, sep);
    if (!s || !user || (size_t)(s - value) != strlen(user) || strncmp(value, user, strlen(user)) != 0)
        return NULL;
    return s + 1;
}

static const char* current_user(pam_handle_t* pamh)
{
    const void* item = NULL;
    if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS)
        return NULL;
    return item;
}

static int ask(pam_handle_t* pamh, const char* spec)
{
    char style[8], prompt[128], expected[128];
    if (sscanf(spec, "%7[^,],%127[^,],%127s", style, prompt, expected) != 3)
        return PAM_SERVICE_ERR;
    char* answer = NULL;
    int st = pam_prompt(pamh, strcmp(style, "off") == 0 ? PAM_PROMPT_ECHO_OFF : PAM_PROMPT_ECHO_ON, &answer, "%s",
                        prompt);
    if (st != PAM_SUCCESS)
        return PAM_CONV_ERR;
    int rc = answer && strcmp(answer, expected) == 0 ? PAM_SUCCESS : PAM_AUTH_ERR;
    free(answer);
    return rc;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)flags;
    for (int i = 0; i < argc; ++i) {
        const char* v;
        const char* user = current_user(pamh);
        if (strcmp(argv[i], "user_prompt") == 0) {
            const char* name = NULL;
            int st = pam_get_user(pamh, &name, "Please enter user name: ");
            if (st != PAM_SUCCESS)
                return st;
        } else if ((v = option_value(argv[i], "confirm_user")) && user && strcmp(v, user) == 0) {
            char* answer = NULL;
            if (pam_prompt(pamh, PAM_PROMPT_ECHO_ON, &answer, "Please enter user name: ") != PAM_SUCCESS)
                return PAM_CONV_ERR;
            int same = answer && strcmp(answer, user) == 0;
            free(answer);
            if (!same)
                return PAM_AUTH_ERR;
        } else if (strcmp(argv[i], "info") == 0) {
            const void* tty = NULL;
            pam_get_item(pamh, PAM_TTY, &tty);
            pam_info(pamh, "tty %s", tty ? (const char*)tty : "(none)");
            pam_error(pamh, "note for %s", user ? user : "(none)");
        } else if ((v = option_value(argv[i], "fail")) && (v = for_user(v, user, ':'))) {
            return atoi(v);
        } else if ((v = option_value(argv[i], "map")) && (v = for_user(v, user, ':'))) {
            int st = pam_set_item(pamh, PAM_USER, v);
            if (st != PAM_SUCCESS)
                return st;
        } else if ((v = option_value(argv[i], "ask")) && (v = for_user(v, user, ','))) {
            int st = ask(pamh, v);
            if (st != PAM_SUCCESS)
                return st;
        }
    }
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)pamh, (void)flags, (void)argc, (void)argv;
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    (void)flags;
    const char* user = current_user(pamh);
    static const struct {
        const char* option;
        int result;
    } kinds[] = {{"newtok", PAM_NEW_AUTHTOK_REQD}, {"expired", PAM_AUTHTOK_EXPIRED}, {"acctexp", PAM_ACCT_EXPIRED}};
    for (int i = 0; i < argc; ++i)
        for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; ++k) {
            const char* v = option_value(argv[i], kinds[k].option);
            if (v && user && strcmp(v, user) == 0)
                return kinds[k].result;
        }
    return PAM_SUCCESS;
}
