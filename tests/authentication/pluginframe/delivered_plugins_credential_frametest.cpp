// Local-host logons over the delivered plug-ins (libpamgate, libhostpass):
// the validation runs the sequence "pam localhost" through the library's
// plug-in frame and issues the local-host credential. The child sees
// pam_wrapper, nss_wrapper and a private /etc; each logon test then runs in
// a grandchild whose root is a scratch overlay, since the host UUID lives in
// fixed files under /etc and /.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "LogRecorder.h"
#include "PluginEnv.h"
#include "PluginFixtures.h"
#include "ProgramTrees.h"
#include "TestSupport.h"
#include "at_cert.h"
#include "at_localhost.h"
#include "at_memory.h"
#include "at_plugin_frame.h"
#include "at_protocol_cmd.h"
#include "atconfig.h"
#include "atlocal_config.h"
#include "credmgr.h"
#include "hostuid.h"

namespace {

using namespace plugintest;

// alice: PAM and shadow, member of staff (as "Alice"); dave: expired for
// PAM and in the shadow file; carol: unknown to PAM (PAM_USER_UNKNOWN, as
// pam_unix answers, so the sequence goes on), expired in the shadow file;
// localonly: unknown to PAM, a valid shadow entry, member of ops.
SystemFiles credentialSystem()
{
    SystemFiles f = baseSystem();
    f.group += "ops:x:70:localonly\n";
    f.etcGroup = "root:x:0:\nusers:x:100:\nadm:x:4:root,alice\n";
    auto days = [](long d) { return std::to_string(today() + d); };
    f.shadow = "alice:" + hashOf("alice-pw") + ":" + days(-10) + ":0:99999:7:::\n"
               "dave:" + hashOf("dave-pw") + ":" + days(-10) + ":0:99999:7::" + days(-1) + ":\n"
               "carol:" + hashOf("carol-pw") + ":" + days(-10) + ":0:99999:7::" + days(-1) + ":\n"
               "localonly:" + hashOf("local-pw") + ":" + days(-10) + ":0:99999:7:::\n";
    f.pamLogin = "auth requisite " + testModulePath() + " fail=carol:10 fail=localonly:10\n"
                 "auth required " + pamMatrixPath() + " passdb=PAMPASSWD\n"
                 "account required " + testModulePath() + " acctexp=dave\n";
    f.pamPasswd = "alice:alice-pw:login\ndave:dave-pw:login\n";
    return f;
}

TEST(DeliveredPlugins, LocalHostCredentials)
{
    EXPECT_EQ(runInSystem("CredentialChild.*", credentialSystem()), 0);
}

char* c(const char* s)
{
    return const_cast<char*>(s);
}

bool mapped(const char* path)
{
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

bool fail(const char* step, const std::string& what)
{
    std::fprintf(stderr, "scratch root: %s %s: %s\n", step, what.c_str(), std::strerror(errno));
    return false;
}

// In a process with its own mount namespace and an empty tmpfs at scratch:
// an overlay of / with the upper layer there becomes the root. The child's
// /etc (the private overlay with the test's shadow and group files), /tmp
// (pam_wrapper's copies, the nss_wrapper files), /proc and /dev are bound
// in; the IPC namespace is private for the UUID generator's semaphore; no
// host UUID file is left, so each test makes its own.
bool enterScratchRoot(const std::string& scratch)
{
    const std::string upper = scratch + "/upper", work = scratch + "/work", merged = scratch + "/merged";
    for (const std::string& dir : {upper, work, merged})
        if (::mkdir(dir.c_str(), 0755) != 0)
            return fail("mkdir", dir);
    // The overlay shows the root file system alone: the trees are bound in.
    zebtest::TreeHold trees;
    const std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
        return fail("overlay on", merged);
    for (const char* sub : {"/tmp", "/etc", "/proc", "/dev"}) {
        const std::string target = merged + sub;
        if (::mount(sub, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return fail("bind", target);
    }
    if (::chroot(merged.c_str()) != 0 || ::chdir("/") != 0)
        return fail("chroot", merged);
    if (!trees.restore())
        return fail("bind back", "the trees");
    if (::unshare(CLONE_NEWIPC) != 0)
        return fail("unshare", "IPC");
    for (const char* path :
         {"/etc/.osuuid", "/.osuuid", "/etc/.hashosuuid", "/etc/.stateosuuid", "/etc/xensource-inventory"})
        if (::unlink(path) != 0 && errno != ENOENT)
            return fail("unlink", path);
    return true;
}

// Runs the checks of body in a grandchild inside a fresh scratch root; a
// failed check there, or the grandchild's failure, fails the test.
void inScratchRoot(const std::function<void()>& body)
{
    zebtest::TempDir dir("lhcroot");
    const std::string scratch = dir.file("scratch");
    ASSERT_EQ(::mkdir(scratch.c_str(), 0755), 0);
    int rc = zebtest::runInPrivateMounts({scratch}, [&] {
        if (!enterScratchRoot(scratch))
            return 125;
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "the scratch-root grandchild failed";
}

// A credential manager over a local profile of its own.
struct Profile {
    zebtest::TempDir dir{"lhcprofile"};
    atconfig_t* cfg = nullptr;
    zelkat_credmgr_t cm{};
    bool ok = false;
    Profile()
    {
        register_OIDs();
        at_string_t p{nullptr, 0};
        at_strinit(&p, (dir.path() + "/profile").c_str());
        cfg = atconfig_create_local_config(&p);
        at_strfini(&p);
        ok = cfg && zelkat_credmgr_t_initialize(&cm, cfg, nullptr) == 0;
    }
    ~Profile()
    {
        if (cm.method)
            cm.method->finalize(&cm);
        if (cfg)
            atconfig_localconfig_cleanup(cfg);
    }
    // Stored chains of the local-host principal.
    int stored(const char* user, const char* domain)
    {
        zelkat_userinfo_t u{{c("localhost"), c(domain)}, c(user), nullptr};
        STACK_OF_STACK_OF_X509* list = nullptr;
        zelkat_userinfo_t* uout = nullptr;
        int rc = cm.method->get_credentials(&cm, &u, nullptr, &list, &uout, 0);
        int n = rc == 0 && list ? sk_STACK_OF_X509_num(list) : 0;
        sk_STACK_OF_STACK_OF_X509_free(list);
        at_free(uout);
        ERR_clear_error();
        return n;
    }
};

struct Logon {
    int rc;
    std::string pem;
};

// A "localhost" user record with a password, or (user nullptr) the
// process's own principal, validated as the library does it.
Logon logon(Profile& p, const char* user, const char* password)
{
    zelkat_userinfo_t u{{c("localhost"), nullptr}, c(user), c(password)};
    zelkat_authinfo1_t info{};
    info.userinfo = &u;
    at_protocol_cmd_t* cmd = nullptr;
    if (user && fill_auth_cmd(&u, &cmd) != 0)
        return {-1, ""};
    zelkat_credential_t out = nullptr;
    Logon l{at_localhost_validate(nullptr, user ? &info : nullptr, cmd, &p.cm, &out), out ? out : ""};
    at_protocol_cmd_free(cmd);
    at_free(out);
    return l;
}

struct Cert {
    int rc = -1;
    std::string subject, type, groups, uuid;
    bool selfIssued = false, signatureOk = false, ca = true;
};

std::string ext(int (*reader)(const X509*, at_string_t*), X509* x)
{
    at_string_t s{nullptr, 0};
    std::string t = reader(x, &s) == 0 && at_str(&s) ? at_str(&s) : "(none)";
    at_strfini(&s);
    ERR_clear_error();
    return t;
}

Cert read(const Logon& l)
{
    Cert c;
    c.rc = l.rc;
    BIO* b = BIO_new_mem_buf(l.pem.data(), int(l.pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (!x)
        return c;
    at_string_t s{nullptr, 0};
    get_subject_name(x, &s);
    c.subject = at_str(&s) ? at_str(&s) : "";
    at_strfini(&s);
    c.type = ext(get_cert_type, x);
    c.groups = ext(get_groups, x);
    c.uuid = ext(get_uuid_name, x);
    c.selfIssued = X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
    c.signatureOk = X509_verify(x, X509_get0_pubkey(x)) == 1;
    c.ca = X509_check_ca(x) != 0;
    X509_free(x);
    return c;
}

std::string hostUuid()
{
    void* h = nullptr;
    if (uuid_initialize(nullptr, 0, &h) != 0)
        return "";
    char* s = nullptr;
    int n = 0;
    std::string t = get_os_uuid_str(h, &s, &n) == 0 && s ? s : "";
    uuid_free(h, s);
    uuid_terminate(h);
    return t;
}

class CredentialChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLUGINTEST_CHILD_ONLY();
        setenv("YUB_USE_LIBPATH", PLUGIN_DIR, 1);
        ASSERT_EQ(setup_plugins_lock(), 0);
        clearLog();
    }
    void TearDown() override
    {
        unload_plugins_dlls();
        ERR_clear_error();
    }
};

// PAM verifies: the credential names the user at the host and carries the
// groups of libpamgate's list; the local-password plug-in is never opened.
// The credential is handed out, not stored, as the user is not the process.
TEST_F(CredentialChild, PamLogonGivesTheCredentialWithTheUsersGroups)
{
    inScratchRoot([] {
        Profile p;
        ASSERT_TRUE(p.ok);
        clearLog();
        Cert cert = read(logon(p, "alice", "alice-pw"));
        ASSERT_EQ(cert.rc, 0) << logText();
        EXPECT_EQ(cert.subject, "/CN=alice/OU=myhost.example.org/O=localhost");
        EXPECT_TRUE(cert.selfIssued);
        EXPECT_TRUE(cert.signatureOk);
        EXPECT_FALSE(cert.ca);
        EXPECT_EQ(cert.type, "localbroker");
        // nss_wrapper's list (primary first, "Alice" matched), not the
        // private /etc/group of the root branch.
        EXPECT_EQ(cert.groups, "users,staff");
        std::string uuid = hostUuid();
        EXPECT_FALSE(uuid.empty());
        EXPECT_EQ(cert.uuid, uuid);
        EXPECT_TRUE(logged(3, "user alice authenticated using plugin pam")) << logText();
        EXPECT_FALSE(logged(3, "using plugin localhost")) << logText();
        EXPECT_EQ(p.stored("alice", "myhost.example.org"), 0);
    });
}

// PAM does not know the user; the local-password plug-in verifies it and its
// group list goes into the credential.
TEST_F(CredentialChild, LocalPasswordLogonAfterPamGivesTheCredential)
{
    inScratchRoot([] {
        Profile p;
        ASSERT_TRUE(p.ok);
        clearLog();
        Cert cert = read(logon(p, "localonly", "local-pw"));
        ASSERT_EQ(cert.rc, 0) << logText();
        EXPECT_EQ(cert.subject, "/CN=localonly/OU=myhost.example.org/O=localhost");
        EXPECT_EQ(cert.type, "localbroker");
        EXPECT_EQ(cert.groups, "users,ops");
        EXPECT_EQ(cert.uuid, hostUuid());
        EXPECT_TRUE(cert.signatureOk);
        EXPECT_TRUE(logged(3, "authentication failed for user localonly using plugin pam")) << logText();
        EXPECT_TRUE(logged(3, "user localonly authenticated using plugin localhost")) << logText();
        // The wrong local password: no credential.
        Logon wrong = logon(p, "localonly", "nope");
        EXPECT_EQ(wrong.rc, 0x600b) << logText();
        EXPECT_EQ(wrong.pem, "");
    });
}

// The process's own principal: named by libhostpass, groups of root from
// /etc/group, stored and handed out again while it fits.
TEST_F(CredentialChild, TheProcessPrincipalGetsAStoredCredential)
{
    inScratchRoot([] {
        Profile p;
        ASSERT_TRUE(p.ok);
        Logon first = logon(p, nullptr, nullptr);
        Cert cert = read(first);
        ASSERT_EQ(cert.rc, 0) << logText();
        EXPECT_EQ(cert.subject, "/CN=root/OU=myhost.example.org/O=localhost");
        EXPECT_EQ(cert.type, "localbroker");
        EXPECT_EQ(cert.groups, "root,adm");
        EXPECT_EQ(cert.uuid, hostUuid());
        EXPECT_EQ(p.stored("root", "myhost.example.org"), 1);
        EXPECT_EQ(logon(p, nullptr, nullptr).pem, first.pem);
    });
}

// Refusals end the logon without a credential: a wrong PAM password and an
// account PAM finds expired never reach the local-password plug-in; an
// expired account PAM does not know is refused by the local-password
// plug-in.
TEST_F(CredentialChild, RefusedLogonsGiveNoCredential)
{
    inScratchRoot([] {
        Profile p;
        ASSERT_TRUE(p.ok);
        struct Case {
            const char* user;
            const char* password;
            bool localAsked;
            int level;
            const char* why;   // the refusing plug-in's line
        };
        const Case cases[] = {
            {"alice", "nope", false, 1, "PAM auth failed for alice"},
            {"dave", "dave-pw", false, 3, "authentication failed for user dave using plugin pam; err 24586"},
            {"carol", "carol-pw", true, 1, "Account [carol] is locked or expired"},
        };
        for (const Case& cs : cases) {
            EXPECT_EQ(unload_plugins_dlls(), 0);
            ASSERT_EQ(setup_plugins_lock(), 0);
            clearLog();
            Logon l = logon(p, cs.user, cs.password);
            EXPECT_EQ(l.rc, 0x600b) << cs.user << "\n" << logText();
            EXPECT_EQ(l.pem, "") << cs.user;
            std::string who = std::string("for user ") + cs.user + " using plugin ";
            EXPECT_TRUE(logged(3, who + "pam")) << cs.user << "\n" << logText();
            EXPECT_EQ(logged(3, who + "localhost"), cs.localAsked) << cs.user << "\n" << logText();
            EXPECT_TRUE(logged(cs.level, cs.why)) << cs.user << "\n" << logText();
            EXPECT_EQ(p.stored(cs.user, "myhost.example.org"), 0) << cs.user;
        }
        // The same expired accounts through the local-password plug-in first:
        // it refuses them and PAM is not asked.
        for (const char* user : {"dave", "carol"}) {
            EXPECT_EQ(unload_plugins_dlls(), 0);
            ASSERT_EQ(setup_plugins_lock(), 0);
            clearLog();
            std::string text = std::string("<command=\"Authenticate\" username=\"") + user + "\" password=\"" +
                               user + "-pw\" domain=\"\">";
            at_string_t u{nullptr, 0}, d{nullptr, 0}, g{nullptr, 0};
            EXPECT_EQ(at_localhost_verify(nullptr, nullptr, "localhost pam", text.c_str(), &u, &d, &g), 0x600b)
                << user << "\n" << logText();
            EXPECT_EQ(at_strlen(&u), 0) << user;
            at_strfini(&u);
            at_strfini(&d);
            at_strfini(&g);
            EXPECT_TRUE(logged(1, std::string("Account [") + user + "] is locked or expired")) << logText();
            EXPECT_FALSE(mapped(PAMGATE_PATH)) << user;
        }
    });
}

// After the library stops, neither plug-in stays mapped.
TEST_F(CredentialChild, StopUnmapsThePluginsAfterLogons)
{
    inScratchRoot([] {
        Profile p;
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(logon(p, "alice", "alice-pw").rc, 0) << logText();
        EXPECT_EQ(logon(p, "localonly", "local-pw").rc, 0) << logText();
        ASSERT_TRUE(mapped(PAMGATE_PATH));
        ASSERT_TRUE(mapped(HOSTPASS_PATH));
        EXPECT_EQ(unload_plugins_dlls(), 0);
        EXPECT_FALSE(mapped(PAMGATE_PATH));
        EXPECT_FALSE(mapped(HOSTPASS_PATH));
    });
}

} // namespace
