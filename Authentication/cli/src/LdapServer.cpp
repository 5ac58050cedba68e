/*
 * Keeps one directory server entry: its URL, SSL and default flags and CA file, with their
 * registry values and a copy of the certificate file. The host part of the URL names both the
 * registry section under ServerInfos and the certificate copy, so the URL must be set before
 * either is written. writeRegistry and copyCert are separate steps, and neither calls the other.
 * copyCert reads the whole file into memory, makes the target directories as needed and replaces
 * the copy in one rename.
 */
#include "LdapServer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "JoqatFrame.h"
#include "LdapRegistry.h"
#include "Messages.h"
#include "StoreLocations.h"

#include "credmgr_types.h"

namespace {

const char kServerSection[] = "ServerInfos\\";

// The directory exists or is made with the given bits.
bool ensureDirectory(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return true;
    // mkdir makes one level only, so copyCert asks for the outer directory before the inner one.
    // The process umask can take bits away from 0744.
    if (mkdir(dir.c_str(), 0744) == 0) return true;
    printf("Unable to make direct %s", dir.c_str());
    return false;
}

// The copy is named by the server name: one file of the plug-in's
// directory, never a path that leaves it.
bool isOneFileName(const ACE_CString& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == ACE_CString::npos;
}

}  // namespace

CLDAPServer::CLDAPServer() : sslEnabled_(false), isDefault_(false) {}

CLDAPServer::CLDAPServer(const ACE_CString& url) : url_(url), sslEnabled_(false), isDefault_(false) {}

CLDAPServer::CLDAPServer(const ACE_CString& url, bool sslEnabled, bool isDefault, const ACE_CString& caFile)
    : url_(url), sslEnabled_(sslEnabled), isDefault_(isDefault), caFile_(caFile)
{
}

CLDAPServer::~CLDAPServer() = default;

ACE_CString CLDAPServer::getURL() const
{
    return url_;
}

int CLDAPServer::setURL(const ACE_CString& url)
{
    // A refused URL leaves the old one in place. The constructors take theirs without this check.
    if (!isValidLDAPURL(url)) return -1;
    url_ = url;
    return 0;
}

bool CLDAPServer::isValidLDAPURL(const ACE_CString& url)
{
    return url.find("ldap://") == 0 || url.find("ldaps://") == 0;
}

ACE_CString CLDAPServer::getServerName() const
{
    ACE_CString::size_type slashes = url_.find("//");
    if (slashes == ACE_CString::npos) return "";
    ACE_CString::size_type start = slashes + 2;
    ACE_CString::size_type colon = url_.find(':', start);
    return url_.substr(start, colon == ACE_CString::npos ? ACE_CString::npos : colon - start);
}

void CLDAPServer::setIsDefault(bool flag)
{
    isDefault_ = flag;
}

bool CLDAPServer::getIsDefault() const
{
    return isDefault_;
}

ACE_CString CLDAPServer::getCACertFilename() const
{
    // "/tmp/ca.pem" gives "ca.pem"; a name without a slash is returned whole.
    ACE_CString::size_type slash = caFile_.rfind('/');
    return slash == ACE_CString::npos ? caFile_ : caFile_.substr(slash + 1);
}

int CLDAPServer::readRegistry(CLDAPRegistry* registry, const ACE_CString& serverName)
{
    ACE_CString section = kServerSection + serverName;
    int result = 0;
    ACE_CString flag;
    if (registry->getRegistryValue(section, "URL", url_, ACE_Configuration::STRING) != 0) {
        result = 1;
    } else if (registry->getRegistryValue(section, "SSLEnabled", flag, ACE_Configuration::INTEGER) != 0) {
        result = 1;
    }
    // SSL counts as enabled only if both the URL and the flag were read. The flag arrives as "1"
    // or "0".
    sslEnabled_ = result == 0 && atoi(flag.c_str()) != 0;
    ACE_CString isDefault;
    // A missing IsDefault is no error and leaves the flag as it was. The CA file below is required
    // only with SSL.
    if (registry->getRegistryValue(section, "IsDefault", isDefault, ACE_Configuration::INTEGER) == 0)
        isDefault_ = atoi(isDefault.c_str()) != 0;
    if (sslEnabled_ &&
        registry->getRegistryValue(section, "TrustedCACertsFile", caFile_, ACE_Configuration::STRING) != 0)
        result = 1;
    return result;
}

int CLDAPServer::writeRegistry(CLDAPRegistry* registry)
{
    ACE_CString section = kServerSection + getServerName();
    struct Value {
        const char* name;
        ACE_CString text;
        ACE_Configuration::VALUETYPE type;
    };
    // Only the last part of the CA path is stored, so after a later readRegistry caFile_ no longer
    // tells where the original file lay.
    const Value values[] = {
        {"URL", url_, ACE_Configuration::STRING},
        {"SSLEnabled", sslEnabled_ ? "1" : "0", ACE_Configuration::INTEGER},
        {"SSLType", "0", ACE_Configuration::INTEGER},
        {"IsDefault", isDefault_ ? "1" : "0", ACE_Configuration::INTEGER},
        {"TrustedCACertsFile", getCACertFilename(), ACE_Configuration::STRING},
        {"TrustedCACertsPresent", caFile_.empty() ? "0" : "1", ACE_Configuration::INTEGER},
    };
    for (const Value& v : values)
        if (registry->setRegistryValue(section, v.name, v.text, v.type) != 0) return 1;
    return 0;
}

// Returns 0 when there is no CA file to copy and 7176 for any failure. caFile_ must be a path that
// can be opened from here, as given to the constructor.
int CLDAPServer::copyCert()
{
    if (caFile_.empty()) return 0;
    char* text = nullptr;
    if (get_file_contents(caFile_.c_str(), &text) != 0) return 7176;
    std::string base;
    if (userStoreDirectory(base) != 0) {
        free(text);
        return 7176;
    }
    std::string plugins = base + "/trusted/pluggins";
    std::string ldap = plugins + "/ldap";
    ACE_CString serverName = getServerName();
    int rc = 0;
    if (!isOneFileName(serverName) || !ensureDirectory(plugins) || !ensureDirectory(ldap) ||
        write_cred_file((ldap + "/" + serverName.c_str()).c_str(), text) != 0)
        rc = 7176;
    free(text);
    return rc;
}

int CLDAPServer::get_file_contents(const char* path, char** data)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The checks use the open descriptor, so they apply to the very file that is read. Only
    // regular, non-empty files up to the size limit pass.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxCertFileSize) {
        close(fd);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char* buffer = static_cast<char*>(malloc(size + 1));
    if (!buffer) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    // read may return less than asked, so it repeats until the size is reached. A file that shrank
    // meanwhile ends the loop early and is refused below.
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != size) {
        free(buffer);
        return -1;
    }
    buffer[size] = '\0';
    *data = buffer;
    return 0;
}

// A new file beside the old one, renamed over it: a reader sees the old
// copy or the new one, never a part.
int CLDAPServer::write_cred_file(const char* path, const char* text)
{
    std::string temp = std::string(path) + ".XXXXXX";
    // The X's are replaced in place, hence the writable string. Being in the target's directory
    // keeps the later rename within one file system.
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // The umask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file gets 0644 instead of mkostemp's 0600.
    mode_t mask = umask(0);
    umask(mask);
    size_t left = strlen(text);
    const char* p = text;
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path) == 0) return 0;
    unlink(temp.c_str());
    return -1;
}

std::ostream& operator<<(std::ostream& out, const CLDAPServer& server)
{
    PrintI18NFormattedStringMessage(0x400000f0, "Server URL :");
    out << "\t" << server.url_ << "\n";
    PrintI18NFormattedStringMessage(0x400000dd, "SSL Enabled :");
    out << "\t" << (server.sslEnabled_ ? "Yes" : "No") << "\n";
    if (server.sslEnabled_) {
            PrintI18NFormattedStringMessage(0x400000ed, "CA Certificates PEM File :");
            out << server.caFile_ << "\n";
    }
    return out;
}
