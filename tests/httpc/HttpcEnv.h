// What every client test needs: the recording log, the host configuration
// stand-in with a credential and a library handle, a fresh poll set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Cluster.h"
#include "Doubles.h"
#include "HashTable.h"
#include "HostConfig.h"
#include "zelkat_api.h"

namespace httpctest {

// Sets up the process-wide state that a client test runs on and takes it down again. SetUp resets
// the recorded log before the tables and the configuration are initialised, so their messages are
// recorded afresh. The credential is malloc memory from lib_text, handed over to be released by
// zelkAtFree.
inline char* lib_text(const std::string& s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

class HttpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zebdouble::reset();
        zebdouble::install_log();
        zebdouble::rec().debug_enabled = false;
        HashTable::init();
        Cluster::init();
        HostConfig* hc = HostConfig::init(nullptr);
        zelkAtInit(nullptr, &hc->sec_handle);
        // Releases what the configuration still holds before the pointer is overwritten.
        zelkAtFree(hc->zeb_cred);
        hc->zeb_cred = lib_text("cred|tul|zeb_domain|" + local_uuid);
    }
    void TearDown() override
    {
        HostConfig* hc = HostConfig::instance();
        zelkAtFree(hc->zeb_cred);
        // The next SetUp frees this field first, so a stale pointer would be freed twice.
        hc->zeb_cred = nullptr;
        Cluster::destroy();
    }

    Cluster* add_cluster(const char* uuid, const char* name, const char* lastworking, const char* port)
    {
        bool exists = false;
        Cluster* c = Cluster::create(uuid, name, exists);
        // Null for the address or the port leaves that setting as create() made it.
        if (lastworking != nullptr)
            c->set_lastworking_ipaddr(lastworking);
        if (port != nullptr)
            c->set_bind_port(port);
        return c;
    }

    std::string local_uuid = "11111111-aaaa-4bbb-8ccc-000000000001";
};

}  // namespace httpctest
