// importrootcred trusts every PEM certificate of a file; exportrootcred
// writes the trusted roots of this system's brokers into one file.
#include <stdio.h>

#include <list>
#include <string>

#include "CommandFrame.h"
#include "FileIO.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "TrustTexts.h"

using namespace joqcmd;

// Returns 0 as soon as one certificate has been trusted, and 7168 only when none has. With three
// certificates of which the library takes two, it prints 2 and returns 0.
int fnimportrootcred(int, char**)
{
    const char* name = "importrootcred";
    const std::string usageText =
        "importrootcred -i <3rd party CA cert file>\nParameters\n-i,--in <3rd party CA certificate file name>";
    std::string file;
    int rc = standardFrame(name, usageText, usageText, 7002, [&] { takeRequired("--in", "-i", file); });
    // A result of 0 or more ends the command with that code; only a negative one lets it go on.
    if (rc >= 0) return rc;

    std::list<std::string> certs;
    rc = readPEMCertsInfoBufs(file.c_str(), certs);
    if (rc != 0) return rc;
    if (certs.empty()) {
        errorLine(0xc0000046, 7003, name, "Credential(s) Not Found");
        return 7003;
    }
    int imported = 0;
    // Each certificate is tried by itself, so one that is refused does not stop those after it.
    for (std::string& cert : certs)
        if (zelkAtAddTrust(at_handle, &cert[0], nullptr) == 0) ++imported;
    if (imported == 0) {
        errorLine(0xc0000015, 7168, name, "Failed to add trust.");
        return 7168;
    }
    printHeader(name);
    PrintI18NSimpleStringMessage(0x40000133, "Imported number of root/CA credentials :", 1);
    printf("%d\n", imported);
    printFooter();
    return 0;
}

// Joins the certificates into one string and hands that to writeToFile in a single call. Any
// failure to write returns 7157 before the header is printed.
int fnexportrootcred(int, char**)
{
    const char* name = "exportrootcred";
    const std::string usageText =
        "exportrootcred --out <root credential file>\nParameters\n-o,--out <root credential file name>";
    std::string file;
    int rc = standardFrame(name, usageText, usageText, 7002, [&] { takeRequired("--out", "-o", file); });
    if (rc >= 0) return rc;

    AtAllocPtr<zelkat_credential_t> trusted;
    int count = 0;
    if (zelkAtGetTrustedRootCredentials(at_handle, &trusted, &count) != 0) {
        errorLine(0xc00000a5, 7028, name, "Failed to obtain Trusted Root Credentials");
        return 7028;
    }
    int exported = 0;
    // With no trusted roots the file is left untouched, and the command still prints 0 and
    // succeeds.
    if (count > 0) {
        std::string content;
        for (int i = 0; i < count; ++i) {
            zelkat_credential_t cert = trusted.get()[i];
            // A nonzero answer leaves the certificate out, so the printed number can be lower than
            // count: five roots with two left out give 3.
            if (zelkAtIsAtCredential(at_handle, cert) != 0) continue;
            content += cert;
            ++exported;
        }
        // Certificates only: readable by all, replaced whole.
        if (writeToFile(file.c_str(), reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<unsigned>(content.size()), 0644) != 0)
            return 7157;
    }
    printHeader(name);
    labelLine(0x40000132, "Exported number of root credentials :", std::to_string(exported));
    printFooter();
    return 0;
}
