// Secure connections whose credentials hold "/" and "=" inside the values of
// their subjects: which key a connection takes for its own credential (the
// local-host one or the profile's) and how a server verifying its peer
// treats a local-host credential, both decided by the subject's domain type
// and principal as the name's own entries hold them.
#include <pwd.h>

#include <algorithm>
#include <utility>

#include "at_log.h"
#include "SslTestEnv.h"

extern "C" {
int zelkAtSecConnConnectEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, const char*, unsigned,
                           zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnAcceptEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, unsigned,
                          zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnReadEx(zelkat_connhandle_t, void*, int, void*, int*);
int zelkAtSecConnWriteEx(zelkat_connhandle_t, const void*, int, int*);
int zelkAtSecConnClose(zelkat_connhandle_t*);
}

namespace {

using namespace ssltest;

// The machine's local-host credentials and their key: another profile's
// credential manager, standing in for the one the library shares.
TestHandle* g_machine = nullptr;

}  // namespace

extern "C" zelkat_credmgr_t* at_client_get_shared_cred_mgr_ctx(void*)
{
    return g_machine ? &g_machine->cm : nullptr;
}

namespace {

using Subject = std::vector<std::pair<const char*, std::string>>;

EVP_PKEY* key_of(TestHandle* h, bool priv)
{
    zelkat_keystore_t* ks = h->cm.method->get_keystore(&h->cm);
    EVP_PKEY* k = nullptr;
    if (!ks || (priv ? ks->method->get_privkey(ks, &k) : ks->method->get_pubkey(ks, &k)) != 0)
        return nullptr;
    return k;
}

// A credential certificate (certificate-type extension "credential") with
// the subject's entries in the order given; self-signed without an issuer.
X509* credential_cert(EVP_PKEY* pub, const Subject& subject, X509* issuer, EVP_PKEY* signer, long serial)
{
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* n = X509_NAME_new();
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(n, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0);
    X509_set_subject_name(x, n);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
    X509_NAME_free(n);
    ASN1_TIME_set(X509_getm_notBefore(x), kFrom);
    ASN1_TIME_set(X509_getm_notAfter(x), kTo);
    X509_set_pubkey(x, pub);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:false");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    if (add_at_extn_with_nid(x, NID_ZELKAT_EXT, "credential", 10) != 0 || X509_sign(x, signer, EVP_sha256()) <= 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

class SubjectValues : public SslPairFixture {
protected:
    void SetUp() override
    {
        SslPairFixture::SetUp();
        LOGINIT();
        g_machine = open_handle(tmp.path() + "/machine");
        ASSERT_TRUE(g_machine);
        passwd* pw = getpwuid(geteuid());
        ASSERT_TRUE(pw);
        me = pw->pw_name;
    }
    void TearDown() override
    {
        close_handle(g_machine);
        g_machine = nullptr;
        SslPairFixture::TearDown();
    }

    // A local-host credential of the machine's key, kept in its local-host
    // store under the subject's hash (the file is the caller's own).
    X509* local_host_credential(const Subject& subject, long serial)
    {
        EVP_PKEY* pub = key_of(g_machine, false);
        EVP_PKEY* priv = key_of(g_machine, true);
        X509* x = pub && priv ? credential_cert(pub, subject, nullptr, priv, serial) : nullptr;
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
        zelkat_store_details_t* details = nullptr;
        if (!x || g_machine->cm.method->get_LHC_store_details(&g_machine->cm, &details) != 0 || !details)
            return x;
        std::string dir = details->u.file.details.utf8_dir_name;
        at_free(details);
        zebtest::runProgram({"/bin/mkdir", "-p", dir});
        EXPECT_TRUE(zebtest::writeFile(dir + "/" + credtest::hashOf(X509_get_subject_name(x)) + ".0", pem(x)));
        return x;
    }

    // The client connects with the credential text; the server process
    // accepts verifying its peer. Its exit status: 0 when it accepted a
    // peer presenting `leaf`, 1 when the accept failed, 2 for another peer.
    int connect_with(const std::string& credential, X509* leaf, int* client_rc)
    {
        int port = 0;
        int lfd = listen_loopback(&port);
        pid_t child = fork_child([&] {
            int fd = accept(lfd, nullptr, nullptr);
            limit_waits(fd);
            zelkat_connhandle_t c = nullptr;
            zelkat_credential_t peer = nullptr;
            int rc = zelkAtSecConnAcceptEx(server, fd, const_cast<char*>(server_cred.c_str()),
                                           ZELKAT_COMM_VERIFY_ENCRYPT, 0, &c, &peer);
            if (rc != 0)
                return 1;
            X509* seen = nullptr;
            int verdict = peer && to_X509(&peer, &seen) == 0 && seen && X509_cmp(seen, leaf) == 0 ? 0 : 2;
            X509_free(seen);
            char buf[16];
            int n = 0;
            if (zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) == 0) {
                int w = 0;
                zelkAtSecConnWriteEx(c, buf, n, &w);
            }
            zelkAtSecConnClose(&c);
            at_free(peer);
            return verdict;
        });
        close(lfd);
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        *client_rc = zelkAtSecConnConnectEx(client, fd, const_cast<char*>(credential.c_str()),
                                            ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &peer);
        if (*client_rc == 0) {
            int w = 0, n = 0;
            char buf[16];
            // A server that refused the credential after the handshake ends
            // the connection instead of answering.
            if (zelkAtSecConnWriteEx(c, "ping", 4, &w) != 0 ||
                zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) != 0 ||
                std::string(buf, size_t(std::max(n, 0))) != "ping")
                *client_rc = -1;
            zelkAtSecConnClose(&c);
        }
        at_free(peer);
        close(fd);
        return wait_child(child);
    }

    std::string me;
};

TEST_F(SubjectValues, DomainTypeAndPrincipalComeFromTheNamesOwnEntries)
{
    struct Case {
        const char* what;
        bool local_host;   // else issued by the test CA for the client profile's key
        Subject subject;
        bool accepted;     // by the verifying server
    };
    const std::string host = "host.example";
    const Case cases[] = {
        // The profile's own key: the domain type is "zelkat", whatever the
        // common name that follows it says.
        {"ordinary credential whose common name ends in /O=localhost", false,
         {{"O", "zelkat"}, {"OU", "tests"}, {"CN", "client/O=localhost"}}, true},
        // The machine's key, and verified from the local-host store.
        {"local-host credential whose domain holds /O=vx", true,
         {{"O", "localhost"}, {"OU", host + "/O=vx"}, {"CN", me}}, true},
        // Its file belongs to the caller, but the credential names another
        // principal: refused.
        {"local-host credential naming a principal that holds /x=", true,
         {{"CN", me + "/x=" + me}, {"OU", host}, {"O", "localhost"}}, false},
    };
    long serial = 40;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        X509* leaf = nullptr;
        std::string credential;
        if (k.local_host) {
            leaf = local_host_credential(k.subject, ++serial);
            ASSERT_TRUE(leaf);
            credential = pem(leaf);
        } else {
            EVP_PKEY* pub = key_of(client, false);
            ASSERT_TRUE(pub);
            leaf = credential_cert(pub, k.subject, pki.ca, pki.ca_key, ++serial);
            EVP_PKEY_free(pub);
            ASSERT_TRUE(leaf);
            credential = pem(leaf) + pem(pki.ca);
        }
        int client_rc = -2;
        int verdict = connect_with(credential, leaf, &client_rc);
        if (k.accepted) {
            EXPECT_EQ(client_rc, 0) << "the client could not use its own credential";
            EXPECT_EQ(verdict, 0) << "the server did not accept the client's credential (1: accept failed)";
        } else {
            EXPECT_EQ(verdict, 1) << "the server accepted a credential whose principal does not own its file";
        }
        X509_free(leaf);
    }
}

}  // namespace
