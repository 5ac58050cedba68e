// The admin access file of the web server: one line per cluster whose daemon
// may call "/ZEB", "<uuid>@zeb_domain@<configurator>.tul:user\n", peers first
// (as the object cache lists them), then the local cluster. The file is
// written beside its place and renamed over it, so the web server never
// reads a half-written list.
#include "ZEBSecurity.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostConfig.h"
#include "Log.h"
#include "NVList.h"
#include "ObjectCache.h"
#include "ehttpd.h"

namespace {

std::string acl_path()
{
    const char* home = std::getenv("ZEB_HOME");
    std::string base = home != nullptr && *home != '\0' ? home : "/opt/ZELKzeb";
    return base + "/" + "web" + "/" + "admin" + "/" + ".yarvlaccess";
}

bool write_all(int fd, const std::string& text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

}  // namespace

bool ZEBSecurity::gen_new_acl()
{
    NVList* peers = ObjectCache::get_clusuuid_list();
    std::vector<std::string> uuids;
    for (NVElem* e = peers != nullptr ? peers->head() : nullptr; e != nullptr; e = e->next())
        if (e->name() != nullptr)
            uuids.push_back(e->name());
    delete peers;

    HostConfig* hc = HostConfig::instance();
    hc->refresh_config();
    const char* configurator = hc->get_first_configurator_ip();
    if (configurator == nullptr) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 37001, "Unable to get central server name.");
        return false;
    }
    const char* local = hc->get_local_clusteruuid();
    bool listed = false;
    for (const std::string& u : uuids)
        listed = listed || (local != nullptr && strcasecmp(u.c_str(), local) == 0);
    if (local != nullptr && !listed)
        uuids.push_back(local);

    std::string path = acl_path();
    std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
    if (fd < 0) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 37002, "Cannot open [%s] for write access, error is [%x]", path.c_str(),
                (unsigned)errno);
        return false;
    }
    for (const std::string& u : uuids) {
        std::string line = u + "@" + "zeb_domain" + "@" + configurator + ".tul:user\n";
        if (!write_all(fd, line)) {
            ZEB_LOG(SEV_ERR, LOG_CATEGORY, 30010, "Cannot write '%s' to %s", line.c_str(), path.c_str());
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 37002, "Cannot open [%s] for write access, error is [%x]", path.c_str(),
                (unsigned)errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The web server checks its access files at most once a second: tell it
    // of this rewrite, so the next request is judged by the new list (in a
    // program without a web server this only counts).
    ehttpd_access_files_changed();
    return true;
}
