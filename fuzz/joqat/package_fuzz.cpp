// The package body parser on arbitrary bodies, then checkAndGenPass over the
// actions it found and each action's command line through the option
// parser; the parser's promises are checked on every action.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "OptionParser.h"
#include "Package.h"

namespace {

// Traps instead of returning a failure, so the fuzzer records the input that broke the promise.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Holds both before and after checkAndGenPass. A key needs at least one character after its
// dashes: "--a" passes, "--" does not. A pair marked as having a value must have a non-empty one.
void checkList(joqatpkg::ActionList& list)
{
    for (const joqatpkg::pkg_action& a : list) {
        check(a.pairs.size() <= joqatpkg::kMaxPairs);
        for (const joqatpkg::pkg_pair& p : a.pairs) {
            check(p.key.size() > 2 && p.key.compare(0, 2, "--") == 0);
            check(!p.hasValue || !p.value.empty());
        }
    }
}

// A generated password appears in an addprpl action and an authenticate
// action alike.
void checkSharedPasswords(joqatpkg& pkg)
{
    // The caller comes here only if no addprpl action had a password after parsing, so one found
    // now was added by checkAndGenPass. It is recognised by its length of 16 and by being the
    // action's last pair; other actions are passed over. At least one authenticate action must
    // then hold the same text.
    for (const joqatpkg::pkg_action& add : pkg.addPrplList()) {
        const std::string* pw = add.find("--password");
        if (!pw || pw->size() != 16) continue;
        bool generated = true;
        for (const joqatpkg::pkg_pair& p : add.pairs)
            if (p.key == "--password" && &p != &add.pairs.back()) generated = false;
        if (!generated) continue;
        bool shared = false;
        for (const joqatpkg::pkg_action& auth : pkg.authenticateList()) {
            const std::string* other = auth.find("--password");
            if (other && *other == *pw) shared = true;
        }
        check(shared);
    }
}

// Each action is a separate command line: prepareCLIArgs sets it up, the argument count is checked
// against the limit, and two options are consumed.
void runArgs(joqatpkg& pkg, joqatpkg::ActionList& list)
{
    for (const joqatpkg::pkg_action& a : list) {
        pkg.prepareCLIArgs(&a);
        check(pkg.argCount() <= static_cast<int>(joqatpkg::kMaxArgs));
        std::string v;
        try {
            consumeOptionalCommandOption("--domain", v);
            consumeOptionalCommandOption("--password", v);
        } catch (const JoqCliException&) {
        }
        // Outside the try, so the map is emptied even when a consume call throws and the next
        // action does not meet this one's options.
        clearCommandMap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    joqatpkg pkg;
    pkg.setData(reinterpret_cast<const char*>(data), size);
    if (pkg.parseBody() != 0) return 0;
    // The pointers are taken once and used again after checkAndGenPass, so the later passes see
    // the passwords it added.
    joqatpkg::ActionList* lists[] = {&pkg.setupTrustList(), &pkg.configBrokerList(), &pkg.createPDList(),
                                     &pkg.addPrplList(), &pkg.authenticateList()};
    for (auto* l : lists) checkList(*l);
    check(pkg.configBrokerList().size() <= 1);
    bool hadGenerated = false;
    // Must be read before checkAndGenPass runs; afterwards a password from the body could not be
    // told from a generated one.
    for (const joqatpkg::pkg_action& a : pkg.addPrplList()) hadGenerated |= a.find("--password") != nullptr;
    if (pkg.checkAndGenPass() == 0 && !hadGenerated) checkSharedPasswords(pkg);
    for (auto* l : lists) checkList(*l);
    for (auto* l : lists) runArgs(pkg, *l);
    return 0;
}
