// Credential-setup packages and the conversion of certificate time texts.
//
// A package is a text file "<configuration directory>/packages/<name>",
// read line by line (at most 1023 bytes a line; a longer line is read as
// several; one trailing line feed removed, nothing else trimmed):
//   prplname=<principal>                the user's name
//   domain=<type>[:<domain name>]       split at the first ":"
//   broker=<host>[:<port>]              split at the first ":"; port 0 -> 2821
// The key is the text before the first "="; lines without "=" or with an
// empty value, and unknown keys, are ignored; a later line overrides an
// earlier one field by field. A principal and a domain type are required.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>

#include "at_client_api.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_package.h"
#include "zelkat_client_api.h"

namespace {

// Reads credential-setup packages into a user record and a broker record, and turns certificate
// time texts into time_t. utils_get_package_file builds the path for both package exports;
// zelkAtGetCredInfoFromPackage opens that file and hands it to at_package_read, which feeds it
// line by line to apply_line. The strings of both records are chained to the user record. The time
// conversion stands apart and uses none of this.
constexpr int kLineSize = 1024;
constexpr int kDefaultPort = 2821;

// A name that would leave the packages directory.
bool unsafe_name(const char* name)
{
    // The name must be a single path component: "a/b" and ".." are refused, while "a..b" passes
    // because dots count only when they are the whole name.
    return strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// A copy of [begin, begin + n) chained to the user record.
bool keep(zelkat_userinfo_t* user, const char* begin, size_t n, char** field)
{
    // A copy replaced by a later line is not freed at once but stays chained to the user record.
    // If memory is short, the field keeps its earlier value.
    char* copy = static_cast<char*>(at_chain_alloc(user, n + 1));
    if (!copy)
        return false;
    memcpy(copy, begin, n);
    copy[n] = '\0';
    *field = copy;
    return true;
}

int read_port(const char* text)
{
    // strtol sets errno only on failure, so an old value has to be cleared first. Text without a
    // leading number, or a number outside int, gives 0, which apply_line turns into the default
    // port.
    errno = 0;
    long v = strtol(text, nullptr, 10);
    return errno != 0 || v < INT_MIN || v > INT_MAX ? 0 : int(v);
}

// Applies one line; false only when memory is short.
bool apply_line(char* line, zelkat_userinfo_t* user, zelkat_brokerinfo_t* broker)
{
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
        line[--len] = '\0';
    // Only the first "=" splits the line, so "prplname=a=b" gives the name "a=b". The buffer is
    // cut in place, and line itself then serves as the key.
    char* eq = strchr(line, '=');
    if (!eq || !eq[1])
        return true;
    *eq = '\0';
    const char* value = eq + 1;
    const char* colon = strchr(value, ':');
    // For "domain=LDAP:corp" the value is "LDAP:corp" and head is 4, so the type becomes "LDAP"
    // and the name "corp".
    size_t head = colon ? size_t(colon - value) : strlen(value);
    if (strcmp(line, "prplname") == 0)
        return keep(user, value, strlen(value), &user->name);
    if (strcmp(line, "domain") == 0) {
        // An empty part leaves its field alone: "domain=:corp" sets only the name, and
        // "domain=LDAP" keeps a name from an earlier line.
        if (head > 0 && !keep(user, value, head, &user->domain.domaintype))
            return false;
        return !colon || !colon[1] || keep(user, colon + 1, strlen(colon + 1), &user->domain.domainname);
    }
    if (strcmp(line, "broker") == 0) {
        // Without a colon the earlier port stays: "broker=a:99" followed by "broker=b" gives host
        // "b" and port 99. The default is applied only in this branch, so a package with no usable
        // broker line leaves the port at 0.
        if (colon)
            broker->port = read_port(colon + 1);
        if (broker->port == 0)
            broker->port = kDefaultPort;
        // The host is chained to the user record, not to the broker record, so it lasts only as
        // long as the user record does.
        return head == 0 || keep(user, value, head, &broker->host);
    }
    return true;
}

} // namespace

extern "C" {

int at_package_read(BIO* bio, zelkat_userinfo_t** user_out, zelkat_brokerinfo_t** broker_out)
{
    *user_out = nullptr;
    *broker_out = nullptr;
    auto* user = static_cast<zelkat_userinfo_t*>(at_calloc(sizeof(zelkat_userinfo_t), nullptr));
    auto* broker = static_cast<zelkat_brokerinfo_t*>(at_calloc(sizeof(zelkat_brokerinfo_t), nullptr));
    // Shortage of memory is reported as ZELKAT_ERR_ACCESS, here and in the loop.
    int rc = user && broker ? AT_OK : ZELKAT_ERR_ACCESS;
    char line[kLineSize];
    // A blank line does not end the loop, since BIO_gets counts its line feed and returns 1.
    while (rc == AT_OK && BIO_gets(bio, line, kLineSize) > 0) {
        if (!apply_line(line, user, broker))
            rc = ZELKAT_ERR_ACCESS;
    }
    // Checked only after the last line, because the keys may come in any order. A broker is not
    // required: without one the caller still gets a broker record, with a null host.
    if (rc == AT_OK && (!user->name || !user->domain.domaintype))
        rc = ZELKAT_ERR_PACKAGE;
    if (rc != AT_OK) {
        at_free(user);
        at_free(broker);
        return rc;
    }
    *user_out = user;
    *broker_out = broker;
    return AT_OK;
}

// A null name gives the packages directory itself: a configuration directory "/a" yields
// "/a/packages", and with the name "x" "/a/packages/x". The caller releases out even when this
// fails, as a step may have left text in it.
int utils_get_package_file(zelkat_handle_t handle, at_string_t* out, const char* name)
{
    int rc = at_client_get_config_dir(handle, nullptr, out);
    if (rc == AT_OK)
        rc = at_strcats(out, "/packages");
    if (rc == AT_OK && name && ((rc = at_strcats(out, "/")) == AT_OK))
        rc = at_strcats(out, name);
    if (rc != AT_OK)
        API_ERROR(0, rc, "utils_get_package_file");
    return rc;
}

AT_API_EXPORT zelkat_error_t zelkAtGetPackageFileName(zelkat_handle_t handle, const char* package_name, char** path)
{
    ERR_clear_error();
    if (!handle || !path)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or package file is NULL");
    *path = nullptr;
    if (package_name && unsafe_name(package_name))
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "invalid package name");
    at_string_t file{nullptr, 0};
    int rc = utils_get_package_file(handle, &file, package_name);
    // The caller gets an allocated string of its own, because file is released right below.
    if (rc == AT_OK && !(*path = at_alloc_string(at_conststr(&file))))
        rc = ZELKAT_ERR_NOMEM;
    at_strfini(&file);
    return api_done(0, rc, "zelkAtGetPackageFileName");
}

AT_API_EXPORT zelkat_error_t zelkAtGetCredInfoFromPackage(zelkat_handle_t handle, const char* package_name,
                                                          zelkat_userinfo_t** userinfo,
                                                          zelkat_brokerinfo_t** brokerinfo)
{
    ERR_clear_error();
    if (!handle || !package_name || !userinfo || !brokerinfo)
        return api_fail(0, ZELKAT_ERR_ACCESS, "handle or idTag is NULL");
    *userinfo = nullptr;
    *brokerinfo = nullptr;
    if (unsafe_name(package_name))
        return api_fail(0, ZELKAT_ERR_ACCESS, "invalid package name");
    create_bio_args_t args = {{nullptr, 0}, 0, nullptr};
    BIO* bio = nullptr;
    args.bio = &bio;
    int rc = utils_get_package_file(handle, &args.path, package_name);
    if (rc == AT_OK)
        rc = create_BIO(&args);
    // The path is needed only for opening, so it is released here whether or not that worked.
    at_strfini(&args.path);
    // A package that does not exist is told apart from one that cannot be opened: the first gives
    // ZELKAT_ERR_PACKAGE, everything else ZELKAT_ERR_ACCESS.
    if (rc != AT_OK)
        return api_fail(0, rc == ZELKAT_ERR_NOTFOUND ? ZELKAT_ERR_PACKAGE : ZELKAT_ERR_ACCESS,
                        "zelkAtGetCredInfoFromPackage");
    rc = at_package_read(bio, userinfo, brokerinfo);
    BIO_free(bio);
    return api_flush(rc);
}

AT_API_EXPORT zelkat_error_t zelkAtConvertOpenSSLTimeStringToTimeT(zelkat_handle_t handle, const char* time_string,
                                                                   time_t* converted_time)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    ERR_clear_error();
    // The exact length keeps all the fixed offsets below inside the text. The layout is that of
    // "Jan  5 09:08:07 2030 GMT", with the day at 4, the hour at 7, the year at 16 and the zone at
    // 21.
    if (!handle || !time_string || !converted_time || strlen(time_string) != 24)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "handle or time_string or converted_time NULL");
    struct tm fields = {};
    // Starts at -1 because 0 already means January.
    fields.tm_mon = -1;
    for (int i = 0; i < 12; ++i)
        if (strncmp(time_string, kMonths[i], 3) == 0)
            fields.tm_mon = i;
    if (fields.tm_mon < 0)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "Invalid month string passed");
    auto number = [&](int pos, int n) {
        // Room for the four digits of a year and the terminating zero. atoi skips leading blanks,
        // so the day " 5" reads as 5.
        char part[5] = {0};
        memcpy(part, time_string + pos, size_t(n));
        return atoi(part);
    };
    fields.tm_mday = number(4, 2);
    fields.tm_hour = number(7, 2);
    fields.tm_min = number(10, 2);
    fields.tm_sec = number(13, 2);
    fields.tm_year = number(16, 4) - 1900;
    fields.tm_isdst = 0;
    // The unsigned casts fold the lower bound into the upper one: day 0 minus 1 wraps to a huge
    // value and is refused, while 31 becomes 30 and passes. Seconds up to 61 leave room for leap
    // seconds.
    if (unsigned(fields.tm_mday) - 1 > 30 || unsigned(fields.tm_hour) > 23 || unsigned(fields.tm_min) > 59 ||
        unsigned(fields.tm_sec) > 61 || strcmp(time_string + 21, "GMT") != 0)
        return api_fail(0, ZELKAT_ERR_INVALIDARG, "Invalid time_string format");
    errno = 0;
    time_t t = timegm(&fields);
    // -1 is also the valid result for "Dec 31 23:59:59 1969 GMT", so only a set errno makes it a
    // failure. timegm reads the fields as UTC, whatever the local time zone.
    if (t == time_t(-1) && errno != 0)
        return api_fail(0, ZELKAT_ERR_METHOD, "mktime failed");
    *converted_time = t;
    return AT_OK;
}

} // extern "C"
