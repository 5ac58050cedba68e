// Runs joqat on the real client library (tests/standins/zelkat/lib) against
// the stand-in broker process on loopback: the test's own profile through
// YUB_DATA_DIR, the local-host credential store through YUB_LHC_DIR
// (RealProfileFixture.h).
#pragma once

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "RealProfileFixture.h"
#include "StandinBroker.h"

namespace joqattest {

// alice of domain unixpwd:dom, as the stand-in's users list holds her.
inline std::string aliceUser(const std::string& password)
{
    return R"({"type":"unixpwd","domain":"dom","name":"alice","password":")" + password +
           R"(","kind":"credential","groups":"a,b","fullname":"Ann","comment":"","locked":false,)"
           R"("validate_locked":false,"idtype":"int","id":"501","validate_groups":"a,b,"})";
}

class BrokerTest : public RealProfileTest {
protected:
    // extra: more members of the stand-in's config.json; without "users"
    // of its own the broker knows alice with password Pw-s3cret.
    void startBroker(const std::string& extra = "")
    {
        std::string config = "{" + extra;
        if (extra.find("\"users\"") == std::string::npos)
            config += std::string(extra.empty() ? "" : ", ") + "\"users\": [" + aliceUser("Pw-s3cret") + "]";
        config += "}";
        broker_ = std::make_unique<standin::StandinBroker>(config);
        ASSERT_TRUE(broker_->ready());
        address_ = "127.0.0.1:" + std::to_string(broker_->port());
    }
    // The trust set up by its root hash, as an administrator would.
    void trustBroker()
    {
        Result r = run({"setuptrust", "-b", address_, "-s", "high", "-r", broker_->root_sha1()});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    std::string certStore() const { return profileDir() + "/certstore"; }
    // The credential files (".0") of a directory of the store, sorted.
    std::vector<std::string> filesIn(const std::string& dir) const
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        if (!d) return out;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 2 && n.compare(n.size() - 2, 2, ".0") == 0) out.push_back(n);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> trustPoints() const { return filesIn(certStore() + "/trusted"); }
    std::vector<std::string> credentials() const { return filesIn(certStore()); }
    void forgetTrust()
    {
        for (const std::string& f : trustPoints()) unlink((certStore() + "/trusted/" + f).c_str());
    }
    // The packets the broker received, as "type:payload" lines.
    std::string packets() const
    {
        std::string out;
        for (const standin::Event& e : broker_->events("in"))
            out += std::to_string(e.type) + ":" + e.payload + "\n";
        return out;
    }
    // The error lines of the stand-in's transcript.
    std::string brokerErrors() const
    {
        std::string out;
        for (const standin::Event& e : broker_->events("error")) out += e.note + "\n";
        return out;
    }

    std::unique_ptr<standin::StandinBroker> broker_;
    std::string address_;
};

}  // namespace joqattest
