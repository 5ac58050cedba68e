// showbackuplist, pullbrokerattribs, pushbrokerattribs: a broker's snapshot
// of its own data, and its attributes fetched or pushed.
#include "BackupList.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "BrokerArgs.h"
#include "CommandTable.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "Messages.h"
#include "OptionParser.h"
#include "RestoreBroker.h"

#include "credmgr_types.h"

// The catalogue text is wide, hence %ls. The fallback is passed as an argument and not as the
// format, so a percent sign in it prints as it stands.
void lclPrintI18NSimpleStringMessage(uint32_t id, const char* text, FILE* stream)
{
    if (!stream) stream = stdout;
    std::wstring w;
    if (lookupCatalogueText(id, w))
        fprintf(stream, "%ls\n", w.c_str());
    else
        fprintf(stream, "%s\n", text);
}

namespace {

const int kInsufficientAuthority = 24654;
// The library's own number for a broker's refusal of the snapshot.
const int kSnapshotRefused = 24676;
// Pull and push give this status a message of its own instead of the general failure text.
const int kDisabled = 24577;
// A host taken from the command line is cut to one less than this, 305 characters, before the
// snapshot call.
const size_t kHostBuffer = 306;

// The type selects the member of a record's value: 0 uses str, the others use num, printed
// unsigned for 2 and signed for the rest. The name is sent in the request and compared with the
// reply.
struct PullAttribute {
    const char* shortForm;
    const char* longForm;
    const char* name;
    int type;
    const char* label;
};

// The row index is shared with wanted[] in fnpullbrokerattribs, and the loops and arrays there use
// a literal 8, so a new row means changing those as well. The row order is also the order of the
// request.
const PullAttribute kPullAttributes[8] = {
    {"-n", "--name", "_broker_name", 0, "Broker Name: "},
    {"-v", "--version", "_broker_version", 0, "Broker Ver: "},
    {"-p", "--port", "_broker_port", 2, "Broker Port: "},
    {"-m", "--mode", "_broker_mode", 2, "Broker Mode: "},
    {"-i", "--istrelenabled", "_broker_is_trel", 5, "Broker IsTREL: "},
    {"-c", "--clustername", "_broker_cluster_name", 0, "Broker Cluster Name: "},
    {"-f", "--fqhn", "_broker_fqhn", 0, "Broker FQHN: "},
    {"-r", "--registered", "_broker_products_registered", 0, "Broker Products Registered: "},
};

// Help and leftover options of the three commands: -1 when the command goes
// on, -2 after an option error (its message in optionError), else the
// result. take() consumes the options and may throw.
template <class TakeOptions>
int commandFrame(const std::string& shortUsage, const std::string& longUsage, TakeOptions take,
                 std::string& optionError)
{
    try {
        // Help is checked before take(), so asking for it works without the options that take()
        // may insist on.
        if (checkForHelp()) {
            printf("%s\n", longUsage.c_str());
            return 0;
        }
        take();
    } catch (const JoqCliException& e) {
        optionError = e.getMessage();
        return -2;
    }
    // This has to follow take(): whatever is still unconsumed by then counts as unrecognized.
    if (allCommandsConsumed() != 0) {
        lclPrintI18NSimpleStringMessage(0xC0000001, "Unrecognized tokens found.", stderr);
        fprintf(stderr, "%s\n", shortUsage.c_str());
        return 7002;
    }
    return -1;
}

// The answer file: written beside its final name with mode 0600 and put in
// place only when complete.
class AnswerFile {
public:
    // The temporary name shares the directory of the final one, so the rename in commit() stays
    // within one file system and replaces an old file in one step. When the file cannot be created
    // or opened as a stream, get() returns null, and callers must test that before using the
    // object.
    explicit AnswerFile(const std::string& path) : path_(path), temp_(path + ".XXXXXX")
    {
        // mkostemp replaces the X's inside temp_ itself, so the later rename and unlink use the
        // real name.
        int fd = mkostemp(&temp_[0], O_CLOEXEC);
        if (fd >= 0) f_ = fdopen(fd, "w");
        if (fd >= 0 && !f_) close(fd);
    }
    // After commit() the stream is null and nothing is left to do here. Without it, as when the
    // snapshot failed, the partial file is closed and removed, and an existing file under the
    // final name stays as it was.
    ~AnswerFile()
    {
        if (f_) fclose(f_);
        if (!done_ && f_) unlink(temp_.c_str());
    }
    FILE* get() const { return f_; }
    // Needs a non-null stream and ends its use, whatever the result.
    bool commit()
    {
        // The flush comes first because fsync covers only data already handed to the kernel.
        bool ok = fflush(f_) == 0 && fsync(fileno(f_)) == 0;
        // fclose stands before "&& ok" so that the stream is closed even when the flush or sync
        // failed. Clearing f_ then keeps the destructor from closing it a second time.
        ok = fclose(f_) == 0 && ok;
        f_ = nullptr;
        if (ok && rename(temp_.c_str(), path_.c_str()) == 0) {
            done_ = true;
            return true;
        }
        unlink(temp_.c_str());
        return false;
    }

private:
    std::string path_, temp_;
    FILE* f_ = nullptr;
    bool done_ = false;
};

// The local-host credential of the superuser; 0 or the library's status.
int localHostCredential(char** credential)
{
    zelkat_userinfo_t user;
    memset(&user, 0, sizeof user);
    // The text splits into the type "localhost" and a null domain name. The memset above leaves
    // the user name and password null too.
    parseAndAssignDomain(&user.domain, "localhost:");
    return zelkAtAuthenticate(at_handle, &user, nullptr, credential);
}

// Turns a library status into a result: 24654 and 24676 both read as missing authority and give
// 7140, any other status gives 7150.
int snapshotFailed(int status)
{
    lclPrintI18NSimpleStringMessage(0xC00000B8, "Snapshot failed", stderr);
    if (status == kInsufficientAuthority || status == kSnapshotRefused) {
        lclPrintI18NSimpleStringMessage(0xC00000B9, "Insufficient Authority", stderr);
        return 7140;
    }
    lclPrintI18NSimpleStringMessage(0xC000006B, "showbackuplist command failed", stderr);
    return 7150;
}

// The snapshot of the target broker written to out; 0 or the result.
int takeSnapshot(const std::string& brokerText, FILE* out)
{
    // Without a broker text the target is this host at the local broker's current port; the port
    // stays 0 when the attributes cannot be read.
    std::string host = "localhost";
    int port = 0;
    if (brokerText.empty()) {
        zelkat_authbroker_attribs_t* attribs = nullptr;
        if (zelkAtGetAuthBrokerAttribs(at_handle, &attribs) == 0 && attribs) port = attribs->current_port;
        if (attribs) zelkAtFree(attribs);
    } else {
        zelkat_brokerinfo_t* info = nullptr;
        if (parseAndAssignBrokerInfo(brokerText, &info, nullptr, nullptr, nullptr, nullptr) == 0 && info) {
            host.assign(info->host ? info->host : "", 0, kHostBuffer - 1);
            port = info->port;
        } else {
            host.clear();
        }
        if (info) zelkAtFree(info);
    }
    AtAllocPtr<char> credential;
    // Only a superuser fetches a credential, and failing to get one ends the command with 7006.
    // For other users the credential passed to the snapshot stays null.
    if (issu() && localHostCredential(&credential) != 0) {
        PrintI18NSimpleStringUMIMessage(0xC0000073, 7006, "authenticate", "Authentication Failed", 1);
        return 7006;
    }
    lclPrintI18NSimpleStringMessage(0xC00000B6, "taking snapshot ... ", stdout);
    int disabled = 0;
    // A failed query counts as "not disabled", so the target chosen above is kept.
    if (zelkAtGetDisableIPAcceptor(at_handle, &disabled) != 0) disabled = 0;
    // The empty host and port 0 replace the target even when it was given with -b.
    if (disabled == 1) {
        host.clear();
        port = 0;
    }
    zelkat_brokerinfo_t target;
    // For an empty host this points at the string's terminator, so the library sees an empty text
    // and not null. The string has to live until the call returns.
    target.host = &host[0];
    target.port = port;
    AtAllocPtr<char> answer;
    int rc = zelkAtSnapShot(at_handle, &target, credential.get(), 1, &answer);
    if (rc != 0) return snapshotFailed(rc);
    // A successful status with no text is still a failure. With -f this keeps an empty answer from
    // replacing an existing file.
    if (!answer.get() || !*answer.get()) {
        lclPrintI18NSimpleStringMessage(0xC000006B, "showbackuplist command failed", stderr);
        return 7150;
    }
    fprintf(out, "%s", answer.get());
    return 0;
}

// Used by pull and push, whose synopses have no brackets around -b. The short form therefore goes
// through consumeCommandOption, while fnshowbackuplist takes both forms as optional.
void takeBroker(std::string& broker)
{
    if (consumeOptionalCommandOption("--broker", broker) == 1) consumeCommandOption("-b", broker);
}

// Lines come out in the order of the reply, not of the table. Name and type must both match: a
// "_broker_port" record of type 0 is skipped, so its value is never read through the wrong member.
void printPulled(const zelkat_broker_attr_t* reply, int count)
{
    for (int i = 0; i < count; ++i) {
        for (const PullAttribute& a : kPullAttributes) {
            if (!reply[i].name || strcmp(reply[i].name, a.name) != 0 || reply[i].type != a.type) continue;
            if (a.type == 0)
                printf("%s%s\n", a.label, reply[i].value.str ? reply[i].value.str : "");
            else if (a.type == 2)
                printf("%s%u\n", a.label, static_cast<unsigned>(reply[i].value.num));
            else
                printf("%s%d\n", a.label, reply[i].value.num);
        }
    }
}

// The records' names and texts are copies on the C heap, released one by
// one before the array itself.
void releasePulled(zelkat_broker_attr_t* reply, int count)
{
    for (int i = 0; reply && i < count; ++i) {
        free(reply[i].name);
        // Only type 0 holds a text; for the other types the value is a number and must not be
        // freed.
        if (reply[i].type == 0) free(reply[i].value.str);
    }
}

}  // namespace

// Without -f the snapshot goes to standard output. With it, the file is opened before the broker
// is asked, so an unusable path fails early with -1.
int fnshowbackuplist(int, char**)
{
    const char* synopsis = "showbackuplist [-f <file name>] [-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]]";
    std::string shortUsage = create_usage_string(synopsis);
    std::string longUsage = create_usage_string(
        std::string(synopsis) +
        "\nParameters\n-f,--filename FileName\n-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n");
    std::string file, broker, optionError;
    int rc = commandFrame(
        shortUsage, longUsage,
        [&] {
            if (consumeOptionalCommandOption("--filename", file) == 1) consumeOptionalCommandOption("-f", file);
            if (consumeOptionalCommandOption("--broker", broker) == 1) consumeOptionalCommandOption("-b", broker);
        },
        optionError);
    // Only the usage is printed here; the text in optionError is not shown, unlike in the pull and
    // push commands.
    if (rc == -2) {
        fprintf(stderr, "%s\n", shortUsage.c_str());
        return -1;
    }
    if (rc >= 0) return rc;
    if (file.empty()) return takeSnapshot(broker, stdout);
    AnswerFile out(file);
    if (!out.get()) {
        lclPrintI18NSimpleStringMessage(0xC0000048, "Unable to open file", stderr);
        return -1;
    }
    rc = takeSnapshot(broker, out.get());
    // commit() runs only after a complete snapshot. On any other result the AnswerFile destructor
    // discards the temporary file.
    if (rc == 0 && !out.commit()) {
        lclPrintI18NSimpleStringMessage(0xC000006B, "showbackuplist command failed", stderr);
        return 7150;
    }
    return rc;
}

// Collects the wanted attributes as flags, packs them into a request, and prints the records that
// come back. Option errors give 7001 and leftover tokens 7002.
int fnpullbrokerattribs(int, char**)
{
    const char* name = "pullbrokerattribs";
    const char* synopsis = "pullbrokerattribs -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] [-v][-p][-i][-c][-n][-m][-r][-f]";
    std::string shortUsage = create_usage_string(synopsis);
    std::string longUsage = create_usage_string(
        std::string(synopsis) +
        "\nParameters\n-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n-n,--name <broker name>\n"
        "-v,--version <broker version>\n-p,--port <broker port>\n-i,--istrelenabled <whether TREL is enabled> \n"
        "-c,--clustername <broker cluster name>\n-f,--fqhn <broker's fully qualified host name>\n-m,--mode <broker "
        "mode>\n-r,--registered <products registered>\n");
    std::string broker, message;
    bool wanted[8] = {};
    int rc = commandFrame(
        shortUsage, longUsage,
        [&] {
            takeBroker(broker);
            for (int i = 0; i < 8; ++i) {
                // The flag starts at -1 and becomes 0 when the option is present; the long form is
                // tried only if the short one did not set it.
                int flag = -1;
                consumeBoolCommandOption(kPullAttributes[i].shortForm, flag);
                if (flag != 0) consumeBoolCommandOption(kPullAttributes[i].longForm, flag);
                wanted[i] = flag == 0;
            }
        },
        message);
    if (rc == -2) {
        PrintUMIString(7005, name, message.c_str(), 1);
        PrintUMIString(7001, name, shortUsage.c_str(), 1);
        return 7001;
    }
    if (rc >= 0) return rc;
    AtAllocPtr<zelkat_brokerinfo_t> info;
    parseAndAssignBrokerInfo(broker, &info, nullptr, nullptr, nullptr, nullptr);
    zelkat_broker_attr_t request[8];
    // The chosen rows are packed without gaps. With -p and -v, entry 0 is the version, entry 1 the
    // port, and count is 2.
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        if (!wanted[i]) continue;
        // The record's fields are not const, hence the casts; the strings are literals and must
        // not be freed with the request.
        request[count].name = const_cast<char*>(kPullAttributes[i].name);
        request[count].type = kPullAttributes[i].type;
        if (kPullAttributes[i].type == 0)
            request[count].value.str = const_cast<char*>("");
        else
            request[count].value.num = 0;
        ++count;
    }
    AtAllocPtr<zelkat_broker_attr_t> reply;
    int replyCount = 0;
    rc = zelkAtPullBrokerAttrs(at_handle, info.get(), request, count, &reply, &replyCount);
    printHeader("PullBrokerAttrs");
    if (rc == 0) {
        PrintI18NFormattedStringMessage(0x40000144, "Pull brokerattribs succeeded!");
        printPulled(reply.get(), reply.get() ? replyCount : 0);
    } else if (rc == kDisabled) {
        PrintI18NFormattedStringMessage(0xC0000174, "pullbrokerattribs is currently disabled.");
    } else {
        PrintI18NFormattedStringMessage(0xC0000146, "Pull brokerattribs failed!");
    }
    printFooter();
    // Has to run after printing and while the array still exists, because it reads each record to
    // find what to free. The array itself belongs to the AtAllocPtr.
    releasePulled(reply.get(), replyCount);
    // The library's failure is told by the message, not the status.
    return 0;
}

// Follows the pull command's frame, but passes no attribute list (null and 0). As there, the
// result is 0 once the library has been called, and success or failure shows only in the message.
int fnpushbrokerattribs(int, char**)
{
    const char* name = "pushbrokerattribs";
    const char* synopsis = "pushbrokerattribs -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}]";
    std::string shortUsage = create_usage_string(synopsis);
    std::string longUsage = create_usage_string(
        std::string(synopsis) + "\nParameters\n-b,--broker BrokerName:Port (or) BrokerName:TRELPort:TRELServiceID\n");
    std::string broker, message;
    int rc = commandFrame(shortUsage, longUsage, [&] { takeBroker(broker); }, message);
    if (rc == -2) {
        PrintUMIString(7005, name, message.c_str(), 1);
        PrintUMIString(7001, name, shortUsage.c_str(), 1);
        return 7001;
    }
    if (rc >= 0) return rc;
    AtAllocPtr<zelkat_brokerinfo_t> info;
    parseAndAssignBrokerInfo(broker, &info, nullptr, nullptr, nullptr, nullptr);
    rc = zelkAtPushBrokerAttrs(at_handle, info.get(), nullptr, 0);
    printHeader("PushBrokerAttrs");
    if (rc == 0)
        PrintI18NFormattedStringMessage(0x40000145, "Push brokerattribs succeeded! ");
    else if (rc == kDisabled)
        PrintI18NFormattedStringMessage(0xC0000175, "pushbrokerattribs is currently disabled.");
    else
        PrintI18NFormattedStringMessage(0xC0000147, "Push brokerattribs failed!");
    printFooter();
    return 0;
}

// ---- location printers ----------------------------------------------------

namespace {

// "B|" and the canonical path; false when it cannot be resolved.
bool printResolved(FILE* stream, const char* prefix, const char* path)
{
    char resolved[PATH_MAX];
    // realpath needs a buffer of PATH_MAX bytes and an existing path, so a file that is not there
    // makes the calling printer fail. A resolved path of more than 1024 characters is refused as
    // well.
    if (!path || !realpath(path, resolved) || strlen(resolved) > 1024) {
        lclPrintI18NSimpleStringMessage(0xc000006b, "showbackuplist command failed", stream);
        return false;
    }
    fprintf(stream, "%s%s\n", prefix, resolved);
    return true;
}

}  // namespace

// Stops at the first entry it cannot describe. Lines printed before that stay on the stream, so a
// caller has to go by the result and not by the output.
int printPDRLocations(FILE* stream)
{
    zelkat_pdr_handle_t* pdrs = nullptr;
    int count = 0;
    if (zelkAtGetPDRs(at_handle, &pdrs, &count) != 0 || !pdrs) {
        if (pdrs) zelkAtFree(pdrs);
        lclPrintI18NSimpleStringMessage(0xc000006d, "Invalid PDR Handle", stream);
        return -1;
    }
    AtAllocPtr<zelkat_pdr_handle_t> guard(pdrs);
    for (int i = 0; i < count; ++i) {
        zelkat_pd_attribs_t* attribs = nullptr;
        int rc = zelkAtGetPDAttribs(pdrs[i], &attribs);
        // The guard is set before the status is checked, so the attributes are released on the
        // error return too.
        AtAllocPtr<zelkat_pd_attribs_t> attribGuard(attribs);
        if (rc != 0 || !attribs || attribs->kind > 3 || !attribs->store || !attribs->store->file) {
            lclPrintI18NSimpleStringMessage(0xc000006d, "Invalid PDR Handle", stream);
            return -1;
        }
        if (!printResolved(stream, "B|", attribs->store->file)) return -1;
    }
    return 0;
}

int printCredStoreLocation(FILE* stream)
{
    std::string dir;
    int rc = userStoreDirectory(dir);
    // The result -2 has its own message for the store type; any other non-zero result is reported
    // as missing store details.
    if (rc == -2) {
        lclPrintI18NSimpleStringMessage(0xc000006e, "Invalid store type.", stream);
        return -1;
    }
    if (rc != 0) {
        lclPrintI18NSimpleStringMessage(0xc000000e, "Could not get store details.", stream);
        return -1;
    }
    return printResolved(stream, "B|", dir.c_str()) ? 0 : -1;
}

int printLocalConfigLocation(FILE* stream)
{
    char* file = nullptr;
    if (zelkAtGetLocalConfigFileName(at_handle, &file) != 0 || !file) {
        if (file) zelkAtFree(file);
        lclPrintI18NSimpleStringMessage(0xc000006c, "Unable to get local config file name.", stream);
        return -1;
    }
    // The guard releases the name only when the function returns, after printResolved has used it.
    AtAllocPtr<char> guard(file);
    return printResolved(stream, "B|", file) ? 0 : -1;
}

// The registry line is tried only after the configuration file was printed. A null registryPath
// gives one line and still counts as success.
int printGlobalConfigLocation(FILE* stream, const char* registryPath)
{
    if (!printResolved(stream, "B|", "/etc/tul/joq/ZELKat.conf")) return -1;
    if (registryPath && !printResolved(stream, "R|", registryPath)) return -1;
    return 0;
}
