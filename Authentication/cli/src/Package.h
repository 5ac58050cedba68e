// Credential-setup packages: the sectioned body, its stored forms, the
// package object that reads, writes, parses and runs a package, generated
// passwords and the host addresses that bind a package to one host.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <vector>

#include <ace/INET_Addr.h>

class joqatpkg {
public:
    enum OBTYPE { PLAIN = 0, OB = 1, OB_IN_CTX = 2, OB_SEED = 3 };

    static const size_t kMaxPairs = 20;
    static const size_t kMaxArgs = 42;

    struct pkg_pair {
        std::string key;  // "--" + the key of the line
        bool hasValue = false;
        std::string value;
    };
    struct pkg_action {
        std::string name;
        std::vector<pkg_pair> pairs;
        ~pkg_action();
        // The value of the first pair with one of the keys; NULL when none.
        const std::string* find(const char* key, const char* other = nullptr) const;
    };
    typedef std::deque<pkg_action> ActionList;

    joqatpkg();
    joqatpkg(const std::string& fileName, OBTYPE mode);
    ~joqatpkg();
    joqatpkg(const joqatpkg&) = delete;
    joqatpkg& operator=(const joqatpkg&) = delete;

    int setData(const char* data, size_t length);
    int setHostId(const char* host);
    int obfuscate();
    int unobfuscate();
    // The next non-empty line of the body, trimmed; false at the end.
    bool getline(std::string& line);
    int parse();
    int prepareCLIArgs(const pkg_action* action);
    int checkAndGenPass();
    int execute();

    // The body alone: fills the five lists; 0, or -1 for an invalid body.
    int parseBody();

    bool getAction(ActionList& list, pkg_action& out);
    bool getSetupTrustActions(pkg_action& out) { return getAction(setupTrust_, out); }
    bool getConfigBrokerAction(pkg_action& out) { return getAction(configBroker_, out); }
    bool getCreatePDActions(pkg_action& out) { return getAction(createPD_, out); }
    bool getAddPrplActions(pkg_action& out) { return getAction(addPrpl_, out); }
    bool getAuthActions(pkg_action& out) { return getAction(authenticate_, out); }

    ActionList& setupTrustList() { return setupTrust_; }
    ActionList& configBrokerList() { return configBroker_; }
    ActionList& createPDList() { return createPD_; }
    ActionList& addPrplList() { return addPrpl_; }
    ActionList& authenticateList() { return authenticate_; }
    const std::string& body() const { return body_; }
    int argCount() const { return argc_; }
    char** argVector() { return argv_; }

private:
    void clearArgs();
    int unobfuscateSeeded();

    std::string fileName_;
    OBTYPE mode_ = PLAIN;
    std::string stored_;
    std::string body_;
    size_t cursor_ = 0;
    int argc_ = 0;
    char* argv_[kMaxArgs + 1];
    std::vector<std::string> argStore_;
    std::string hostId_;
    ActionList setupTrust_, configBroker_, createPD_, addPrpl_, authenticate_;
};

// A new 16-character password from the strong random source (the Base64
// alphabet without "="); false when the source fails.
bool genPassText(std::string& out);
// The same as a library block (released with zelkAtFree); 0 or a status.
int genPass(char** out, int* length);
int b64_encode(const unsigned char* data, int length, char** out, int* outLength);
void* allocMem(size_t size);

// The host's interface addresses without loopback and unspecified ones, in
// interface order; interfaces that are down are not enumerated
// (ACE::get_ip_interfaces drops them). 0, or -1 when none or the
// enumeration failed.
int getAllIPs(std::vector<ACE_INET_Addr>& list);
// The address that binds a package made for the host; 0 or -1.
int getAnIP(const char* host, ACE_INET_Addr& address);
// The numeric text of the address, the seed of a bound package.
std::string addressText(const ACE_INET_Addr& address);

// Whole files: read through readFromFile (which names a file it cannot
// read), or readTrustedFile when trusted, the copy in memory wiped; written
// to a temporary file beside the target (mode 0600) that then replaces it.
int readPackageFile(const std::string& path, std::string& data, bool trusted = false);
int writePackageFile(const std::string& path, const std::string& data);
