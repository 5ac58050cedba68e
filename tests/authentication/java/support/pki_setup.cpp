// Prepares two profiles for the connection suite: each with its key-store
// key, a credential issued for it by a test CA that both trust. Writes
// <dir>/server.cred and <dir>/client.cred. A handle made with the data
// directory <dir>/<side> keeps its profile below the user's own name.
#include <pwd.h>

#include "SslTestEnv.h"
#include "TestSupport.h"
#include "at_cert.h"
#include "at_log.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::string dir = argv[1];
    LOGINIT();
    sslutl_get_at_data_index(0);
    register_OIDs();
    ssltest::Pki pki;
    ssltest::make_ca(pki, 2048, EVP_sha256(), "java test CA");
    const passwd* user = getpwuid(geteuid());
    if (!user)
        return 2;
    int status = 0;
    for (const char* side : {"server", "client"}) {
        ssltest::TestHandle* h = ssltest::open_handle(dir + "/" + side + "/" + user->pw_name);
        if (!h)
            return 3;
        ssltest::trust(h, pki.ca);
        std::string cred = ssltest::credential_for(h, pki, side);
        if (cred.empty() || !zebtest::writeFile(dir + "/" + side + ".cred", cred))
            status = 4;
        ssltest::close_handle(h);
    }
    return status;
}
