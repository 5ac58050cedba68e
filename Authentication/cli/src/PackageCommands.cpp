// Credential-setup packages as commands: createpkg writes one, execpkg runs
// one (the package object's execute) and deletes it, showcredinfo shows
// what an executed package left for one identity.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "BrokerConfig.h"
#include "CliHelpers.h"
#include "CommandTable.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "Messages.h"
#include "OptionParser.h"
#include "Package.h"
#include "RepositoryAccess.h"

namespace {

const int kDomainExists = 24611;
const char kNotAdmin[] = "Only  administrators could run this command";

struct Usage {
    std::string shortText, longText;
};

// Both texts come from one synopsis, so the help form is the short form with the parameter list
// appended.
Usage usageOf(const char* synopsis, const char* parameters)
{
    return {create_usage_string(synopsis), create_usage_string(std::string(synopsis) + parameters)};
}

// Help, option errors and leftover options of the three commands; -1 when
// the handler goes on.
template <class Take>
int packageFrame(const char* name, const Usage& usage, Take take)
{
    try {
        if (checkForHelp()) {
            PrintUMIString(7001, name, usage.longText.c_str(), 3);
            return 0;
        }
        // A take that returns -1 lets the command go on. Zero or more ends it at once with that
        // code, before leftovers are looked at; fncreatepkg stops this way with 7128 or 7076.
        int rc = take();
        if (rc >= 0) return rc;
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        PrintUMIString(7001, name, usage.shortText.c_str(), 3);
        return 7001;
    }
    // This has to follow take, since an option is a leftover only after the command had its chance
    // to consume it. For example, execpkg with -x but without -o ends here with 7002, because -x
    // is read only when -o was given.
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xC0000001, 7002, name, "Unrecognized tokens found.", 1);
        PrintUMIString(7001, name, usage.shortText.c_str(), 3);
        return 7002;
    }
    return -1;
}

void takeEither(const char* first, const char* second, std::string& value, bool required)
{
    // A result of 1 means the first spelling was not given, and only then is the second tried. If
    // both are given, the second stays unconsumed and packageFrame reports it as a leftover.
    if (consumeOptionalCommandOption(first, value) != 1) return;
    if (required)
        consumeCommandOption(second, value);
    else
        consumeOptionalCommandOption(second, value);
}

std::string generatedBody(const std::string& principal, const std::string& domain, const std::string& password,
                          const std::string& broker, const std::string& hash)
{
    // A bracketed name opens an action and the key=value lines below it become its pairs. The
    // broker is written twice because the two actions run separately and each sees only its own
    // pairs.
    return "[setuptrust]\nbroker=" + broker + "\nhash=" + hash + "\nsecuritylevel=high\n[authenticate]\nprplname=" +
           principal + "\ndomain=" + domain + "\npassword=" + password + "\nbroker=" + broker;
}

int runHandler(JoqHandler handler, joqatpkg& pkg)
{
    // A command missing from the table gives -1, which makes execute fail instead of skipping the
    // trust step.
    return handler ? handler(pkg.argCount(), pkg.argVector()) : -1;
}

// The registered handler of a command (the table may be built without it).
JoqHandler registered(const char* command)
{
    auto it = joqAtCommands.find(command);
    return it == joqAtCommands.end() ? nullptr : it->second;
}

int loadAndRun(JoqHandler handler, std::vector<std::string>& words)
{
    // The pointers lead straight into the strings of words, so the vector must not grow or change
    // until the handler has returned. The closing null is not counted: four words give an argc of
    // 4 and five entries in argv.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    clearCommandMap();
    int rc = populateCommandMap(static_cast<int>(words.size()), argv.data());
    if (rc == 0) rc = handler(static_cast<int>(words.size()), argv.data());
    // Wiped only now, because argv points into these buffers while the handler runs. The words may
    // hold a new password.
    for (std::string& w : words) wipeString(w);
    return rc;
}

int resetPassword(const std::string& pdrType, const std::string& domain, const std::string& principal,
                  const std::string* password)
{
    // The first two words stand where the program and command names stand on a real command line.
    // Empty values are left out together with their option. The password is passed twice so that
    // fnresetpasswd finds the repeated entry filled and does not prompt; with a null password it
    // asks for both.
    std::vector<std::string> words = {"joqat", "resetpasswd"};
    if (!pdrType.empty()) words.insert(words.end(), {"--pdrtype", pdrType});
    if (!domain.empty()) words.insert(words.end(), {"--domain", domain});
    if (!principal.empty()) words.insert(words.end(), {"--prplname", principal});
    if (password) words.insert(words.end(), {"--newpasswd", *password, "--repeatednewpasswd", *password});
    return loadAndRun(fnresetpasswd, words);
}

std::string valueOr(const joqatpkg::pkg_action& a, const char* key)
{
    // A missing key and an empty value give the same result, which resetPassword treats as not
    // given.
    const std::string* v = a.find(key);
    return v ? *v : std::string();
}

int brokerMode(const joqatpkg::pkg_action& a, const std::string& value)
{
    // The mode must fit the action it stands in: "rab" under configrb gives 3, but under configab
    // it gives -1, and configureBroker then stops before anything is configured.
    if (value == "ab" && a.name == "configab") return 1;
    if (value == "rb" && a.name == "configrb") return 2;
    if (value == "rab" && a.name == "configrb") return 3;
    return -1;
}

bool flagValue(const joqatpkg::pkg_pair& p)
{
    // A bare key counts as true. With a value, only the exact text "true" does, so "TRUE" or "1"
    // switches the flag off.
    return !p.hasValue || p.value == "true";
}

int configureBroker(const joqatpkg::pkg_action& a)
{
    // The params fields and adminPassword point into the pairs of the action without copying, so
    // the action must stay unchanged until this method returns.
    ab_params params;
    const std::string* adminPassword = nullptr;
    for (const joqatpkg::pkg_pair& p : a.pairs) {
        const char* value = p.hasValue ? p.value.c_str() : nullptr;
        if (p.key == "--mode") {
            params.mode = brokerMode(a, p.value);
            if (params.mode < 0) {
                PrintI18NFormattedStringMessage(0xC0000106, "Invalid Broker Mode: ");
                printf("%s\n", p.value.c_str());
                return -1;
            }
        } else if (p.key == "--identity") {
            params.identity = value;
        } else if (p.key == "--password") {
            params.password = value;
        } else if (p.key == "--root_domain") {
            params.root_domain = value;
        } else if (p.key == "--root_broker") {
            params.root_broker = value;
        } else if (p.key == "--enable_trel") {
            params.enable_trel = flagValue(p);
        } else if (p.key == "--start_broker") {
            params.start_broker = flagValue(p);
        } else if (p.key == "--broker_admin_password") {
            adminPassword = p.hasValue ? &p.value : nullptr;
        } else {
            PrintI18NFormattedStringMessage(0xC00000BC, "Invalid parameter for the command");
            printf("%s : %s\n", a.name.c_str(), p.key.c_str() + 2);
            return -1;
        }
    }
    int rc = configBroker(&params);
    if (rc != 0) {
        PrintI18NFormattedStringMessage(0xC00000CB, "Failed to configure the broker : ");
        printf("%d\n", rc);
        return rc;
    }
    PrintI18NFormattedStringMessage(0xC00000CA, "Successfully configured the broker");
    printf("\n");
    // The admin password can be set only after configBroker has succeeded, because the reset
    // addresses the domain "broker@" plus this host's full name in the "ab" repository.
    if (!adminPassword) return 0;
    char* host = nullptr;
    int failed = zelkAtGetFullyQualifiedHostName(nullptr, &host) != 0 || !host;
    if (!failed) {
        std::string domain = std::string("broker@") + host;
        failed = resetPassword("ab", domain, "admin", adminPassword) != 0;
    }
    if (host) zelkAtFree(host);
    if (failed) {
        PrintI18NFormattedStringMessage(0xC000005E, "Failed To Change PassWord For:");
        printf("admin\n");
    }
    // A failed password reset is printed but does not change the result, so execute carries on
    // with the remaining actions of the package.
    return 0;
}

// The credential-information lines of an authenticate action: its pairs in
// order, the password never.
std::string credentialInfo(const joqatpkg::pkg_action& a)
{
    std::string text;
    for (const joqatpkg::pkg_pair& p : a.pairs) {
        // Both spellings of the password key are left out here, because the returned text is
        // written to a file that stays on the host.
        if (p.key == "--password" || p.key == "-s") continue;
        // Strips the option dashes: "--prplname" with the value joe becomes the line
        // "prplname=joe", and "-p" would become "p".
        text += p.key.substr(p.key.compare(0, 2, "--") == 0 ? 2 : 1);
        if (p.hasValue) text += "=" + p.value;
        text += "\n";
    }
    return text;
}

int writeCredentialInfo(const joqatpkg::pkg_action& a)
{
    std::string principal = valueOr(a, "--prplname");
    char* path = nullptr;
    int rc = zelkAtGetPackageFileName(at_handle, principal.c_str(), &path);
    if (rc != 0 || !path) {
        if (path) zelkAtFree(path);
        PrintI18NSimpleStringUMIMessage(0xC00000D6, 7148, "execpkg", "Failed to get package file name for : ", 1);
        printf("%s\n", principal.c_str());
        return rc != 0 ? rc : -1;
    }
    std::string file = path;
    zelkAtFree(path);
    // Cuts a trailing "@..." off the file name but leaves an "@" in a directory name alone:
    // "/a@b/joe@corp" becomes "/a@b/joe", while "/a@b/joe" is kept as it is.
    size_t at = file.rfind('@');
    if (at != std::string::npos && at > file.rfind('/')) file.erase(at);
    return writePackageFile(file, credentialInfo(a)) == 0 ? 0 : -1;
}

int preparePackageDirectory()
{
    char* dir = nullptr;
    // With a null principal the call is used to get the directory, where writeCredentialInfo
    // passes a name to get a file.
    if (zelkAtGetPackageFileName(at_handle, nullptr, &dir) != 0 || !dir) {
        if (dir) zelkAtFree(dir);
        PrintI18NSimpleStringUMIMessage(0xC00000D5, 7146, "execpkg", "Failed to get user profile directory", 1);
        return 7146;
    }
    std::string path = dir;
    zelkAtFree(dir);
    if (!isDirectoryExists(path.c_str()) && !create_path(path.c_str())) {
        PrintI18NSimpleStringUMIMessage(0xC00000D4, 7147, "execpkg", "Failed to create directory : ", 1);
        printf("%s\n", path.c_str());
        return 7147;
    }
    return 0;
}

}  // namespace

int joqatpkg::execute()
{
    pkg_action a;
    // Trust comes first, and any failure ends the run with the handler's own code. Actions already
    // carried out are not undone.
    while (getSetupTrustActions(a)) {
        if (prepareCLIArgs(&a) != 0) return -1;
        int rc = runHandler(registered("setuptrust"), *this);
        if (rc != 0) return rc;
    }
    // Unlike the other lists, this one is read once, so a single broker action is run per package.
    if (getConfigBrokerAction(a)) {
        int rc = configureBroker(a);
        if (rc != 0) return rc;
    }
    while (getCreatePDActions(a)) {
        if (prepareCLIArgs(&a) != 0) return -1;
        int rc = fncreatepd(argCount(), argVector());
        // An existing domain is what the package wants.
        if (rc != 0 && rc != 7059 && rc != kDomainExists) return rc;
    }
    // Placed ahead of both loops that take passwords from their actions, the one adding principals
    // and the one authenticating them.
    checkAndGenPass();
    while (getAddPrplActions(a)) {
        if (prepareCLIArgs(&a) != 0) return -1;
        int rc = fncreateprpl(argCount(), argVector());
        // For this code the principal is not created again; its password is set to the one in the
        // package, so that the later authenticate action can use it.
        if (rc == 7075)
            resetPassword(valueOr(a, "--pdrtype"), valueOr(a, "--domain"), valueOr(a, "--prplname"),
                          a.find("--password"));
        else if (rc != 0)
            return rc;
    }
    // The directory must exist before the loop below, because writeCredentialInfo creates a file
    // in it after each successful authentication.
    int rc = preparePackageDirectory();
    if (rc != 0) return rc;
    while (getAuthActions(a)) {
        if (prepareCLIArgs(&a) != 0) return -1;
        rc = fnauthenticate(argCount(), argVector());
        if (rc != 0) return rc;
        rc = writeCredentialInfo(a);
        if (rc != 0) return rc;
    }
    return 0;
}

int fncreatepkg(int, char**)
{
    const char* name = "createpkg";
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xC00000CD, 7140, name, kNotAdmin, 1);
        return 7140;
    }
    Usage usage = usageOf("createpkg {-i <input file> | -p <principal name> -d <domain type:domain name> [-s <password>] "
                          "-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] -r <root hash in hex>} -o <package file> "
                          "[-x <hostname or ip>]",
                          "\nParameters\n-i,--in Input File\n-p,--prplname Principal Name\n-d,--domain "
                          "DomainType:DomainName\n-s,--password Password\n-b,--broker BrokerName:Port (or) "
                          "BrokerName:TRELPort:TRELServiceID\n-r,--hash Root Hash in hex\n-o,--out Package output "
                          "File\n-x,--host_ctx Obfuscate with host context");
    std::string input, principal, domain, password, broker, hash, output, host;
    // Declared after password and therefore destroyed before it, so the wipe still has a live
    // string to work on at every return.
    WipeOnExit wipePassword(password);
    int rc = packageFrame(name, usage, [&]() -> int {
        if (consumeOptionalCommandOption("-i", input) == 1) consumeOptionalCommandOption("--in", input);
        // Principal, broker and hash options are read only without an input file. Given together
        // with -i they stay unconsumed, and packageFrame ends with 7002.
        if (input.empty()) {
            std::string text;
            WipeOnExit wipeText(text);
            if (consumeOptionalCommandOption("-u", text) == 1) consumeOptionalCommandOption("--userinfo", text);
            if (!text.empty()) {
                parseUserInfo(text, principal, 0);
                parseUserInfo(text, password, 1);
                parseUserInfo(text, domain, 2);
            } else {
                takeEither("--prplname", "-p", principal, true);
                takeEither("--domain", "-d", domain, true);
            }
            takeEither("--broker", "-b", broker, true);
            takeEither("--hash", "-r", hash, true);
            // The root hash is expected as 40 hex characters, which stand for 20 bytes.
            if (hash.size() != 40) {
                PrintI18NSimpleStringUMIMessage(0xC00000BB, 7128, "createpkg", "Invalid Root Hash", 1);
                return 7128;
            }
            // The user text may already have supplied the password. The option is tried next, and
            // the prompt appears only if both left it empty.
            if (password.empty()) takeEither("-s", "--password", password, false);
            if (password.empty()) askPassword("Enter Password ", password);
            if (checkPassStrength(password) < 0) return 7076;
        }
        takeEither("--out", "-o", output, true);
        takeEither("-x", "--host_ctx", host, false);
        return -1;
    });
    if (rc >= 0) return rc;

    std::string body;
    WipeOnExit wipeBody(body);
    if (!input.empty()) {
        if (readPackageFile(input, body) != 0) {
            PrintI18NSimpleStringUMIMessage(0xC00000C3, 7133, name, "Failed to create package", 1);
            return 7138;
        }
    } else {
        body = generatedBody(principal, domain, password, broker, hash);
    }
    // The host option alone decides the stored form. A package made with -x here needs -o -x when
    // it is run, as fnexecpkg picks OB_SEED from that pair of flags.
    joqatpkg pkg(output, host.empty() ? joqatpkg::OB : joqatpkg::OB_SEED);
    pkg.setData(body.data(), body.size());
    if (!host.empty()) pkg.setHostId(host.c_str());
    if (pkg.obfuscate() != 0) {
        PrintI18NSimpleStringUMIMessage(0xC00000C3, 7133, name, "Failed to create package", 1);
        return 7133;
    }
    // The input file is removed only after the package was made, so a failed run does not lose it.
    // If the removal fails, that is printed and the command still succeeds.
    if (!input.empty() && unlink(input.c_str()) != 0) {
        PrintI18NSimpleStringMessage(0xC00000D3, "Failed to remove the file : ", 1);
        printf("%s\n", input.c_str());
    }
    printHeader(name);
    PrintI18NSimpleStringMessage(0xC00000C5, "Successfully Created the Package", 1);
    printFooter();
    return 0;
}

int fnexecpkg(int, char**)
{
    const char* name = "execpkg";
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xC00000CD, 7140, name, kNotAdmin, 1);
        return 7140;
    }
    Usage usage = usageOf("execpkg -i <package file> [-o [-x]]",
                          "\nParameters\n-i,--in Input File\n-o,--ob Obfuscate\n-x,--host_ctx Obfuscate with host "
                          "context");
    std::string file;
    joqatpkg::OBTYPE mode = joqatpkg::PLAIN;
    int rc = packageFrame(name, usage, [&]() -> int {
        takeEither("--in", "-i", file, true);
        int flag = -1;
        consumeBoolCommandOption("-o", flag);
        if (flag != 0) consumeBoolCommandOption("--ob", flag);
        // consumeBoolCommandOption sets the flag to 0 when the option is present; the starting
        // value of -1 stands for absent.
        if (flag == 0) {
            int seeded = -1;
            consumeBoolCommandOption("-x", seeded);
            if (seeded != 0) consumeBoolCommandOption("--host_ctx", seeded);
            mode = seeded == 0 ? joqatpkg::OB_SEED : joqatpkg::OB;
        }
        return -1;
    });
    if (rc >= 0) return rc;
    bool ok;
    {
        // The handlers it runs replace the option map; the package lives on.
        joqatpkg pkg(file, mode);
        ok = pkg.parse() == 0 && pkg.execute() == 0;
    }
    if (!ok) {
        PrintI18NSimpleStringUMIMessage(0xC00000C7, 7135, name, "Failed to execute package", 1);
        return 7135;
    }
    // Reached only after every action succeeded. A package that failed stays on disk and can be
    // run again.
    if (unlink(file.c_str()) != 0) {
        PrintI18NSimpleStringMessage(0xC00000CF, "Failed to remove the file : ", 1);
        printf("%s\n", file.c_str());
    }
    return 0;
}

int fnshowcredinfo(int, char**)
{
    const char* name = "showcredinfo";
    Usage usage = usageOf("showcredinfo -t <identity tag> [-e]", "\nParameters\n-t,--tag Identity Tag\n-e,--en Encrypted");
    std::string tag;
    bool plainLabels = false;
    int rc = packageFrame(name, usage, [&]() -> int {
        takeEither("--tag", "-t", tag, true);
        int flag = -1;
        consumeBoolCommandOption("-e", flag);
        if (flag != 0) consumeBoolCommandOption("--en", flag);
        plainLabels = flag == 0;
        return -1;
    });
    if (rc >= 0) return rc;
    zelkat_userinfo_t* user = nullptr;
    zelkat_brokerinfo_t* broker = nullptr;
    int status = zelkAtGetCredInfoFromPackage(at_handle, tag.c_str(), &user, &broker);
    // The guards take over both blocks before the status is looked at, so they are released on the
    // error returns too. The table below borrows pointers from them.
    AtAllocPtr<zelkat_userinfo_t> userGuard(user);
    AtAllocPtr<zelkat_brokerinfo_t> brokerGuard(broker);
    if (status == 24664 || status == 24665) {
        PrintI18NFormattedStringMessage(0xC00000D8, "Failed to access package for the identity : ");
        printf("%s\n", tag.c_str());
        return 7138;
    }
    if (status != 0 || !user) {
        PrintI18NSimpleStringUMIMessage(0xC00000D7, 7137, name,
                                        "Failed to retrieve credential information from the package : ", 1);
        return 7137;
    }
    struct Line {
        uint32_t id;
        const char* plain;
        const char* labelled;
        const char* value;
    };
    // A null broker or a port of 0 gives an empty text, which the table turns into a null value so
    // that the line is left out. The string has to outlive the table, which keeps its c_str().
    std::string port = broker && broker->port != 0 ? std::to_string(static_cast<unsigned>(broker->port)) : "";
    const Line lines[] = {
        {0xC0000056, "Principal Name: ", "Principal Name:    ", user->name},
        {0xC0000032, "Domain Name:    ", "Domain Name:    ", user->domain.domainname},
        {0xC0000033, "Domain Type:    ", "Domain Type:    ", user->domain.domaintype},
        {0xC0000030, "Broker Name:    ", "Broker Name:    ", broker ? broker->host : nullptr},
        {0xC0000031, "Broker Port:    ", "Broker Port:    ", port.empty() ? nullptr : port.c_str()},
    };
    printHeader("fnshowcredinfo");
    for (const Line& l : lines) {
        if (!l.value) continue;
        if (plainLabels)
            printf("%s", l.plain);
        else
            PrintI18NFormattedStringMessage(l.id, l.labelled);
        printf("%s\n", l.value);
    }
    printFooter();
    return 0;
}
