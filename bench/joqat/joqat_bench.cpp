// joqat as a user runs it, against the openssl command, in one run:
//   `joqat showcred` listing 500 credentials through the client-library
//     stand-in, every label looked up in a 2,000-line catalogue  vs
//     `openssl crl2pkcs7 -nocrl -certfile` piped into
//     `openssl pkcs7 -print_certs -noout` on the same 500 certificates;
//   `joqat showversion`  vs  `openssl version`.
// The certificates are made with openssl at start in a scratch directory;
// each stand-in credential carries its certificate's subject, issuer,
// serial, expiry and SHA-1 hash. The run ends with the ratios.
// Target: showcred within 2x of the openssl pipeline.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Builds a scratch workspace of certificates, credential files and a message catalogue, then times
// joqat and openssl commands on it as child processes. Workspace owns the directory and the
// command lines, and its run methods go through runProgram or runPipeline, which start children
// with spawn, collect their output and wait for them. main stores the workspace in g_workspace
// before prepare(), because fail() removes the directory through that pointer and the benchmarks
// reach the commands through it. RatioReporter keeps the wall times from which the closing ratios
// are printed.
const int kCredentials = 500;
const int kCatalogueLines = 2000;
const int kParallelSigners = 8;
const char kDomain[] = "corp.bench.test";
const char kBroker[] = "broker.bench.test";

// Declared ahead because the helpers below call it, while its body needs the complete Workspace
// class.
[[noreturn]] void fail(const std::string& why);

// ---- processes --------------------------------------------------------------

// An argument or environment vector kept ready for posix_spawn.
class Words {
public:
    Words() = default;
    Words(std::initializer_list<std::string> words) : words_(words) {}
    explicit Words(std::vector<std::string> words) : words_(std::move(words)) {}

    // The pointers are rebuilt on every call, because a copied or moved Words would otherwise hold
    // pointers into another object's strings. The array returned is valid until the next get() or
    // until the object is assigned or destroyed.
    char* const* get()
    {
        pointers_.clear();
        for (std::string& w : words_) pointers_.push_back(&w[0]);
        pointers_.push_back(nullptr);
        return pointers_.data();
    }
    const std::string& front() const { return words_.front(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// Starts a program with stdin from `in` (or /dev/null), stdout to `out`
// (or /dev/null) and stderr to /dev/null.
pid_t spawn(Words& argv, Words& env, int in, int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are made close-on-exec, but a descriptor duplicated onto 0 or 1 loses that mark,
    // so the child keeps just the ends it was given.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first word has to be a path to the program.
    char* const* args = argv.get();
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args, env.get());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid)
{
    int status = 0;
    // A failed spawn passes -1 in here, and waitpid(-1) would wait for an arbitrary child; the
    // test on pid prevents that.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // Death by a signal is reported the way a shell does it: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void drain(int fd, std::string& out)
{
    // Clearing leaves the capacity in place, so the buffer reserved by runEach serves every run.
    out.clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
}

// Runs one program, its stdout collected in `out`; the exit status.
int runProgram(Words& argv, Words& env, std::string& out)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = spawn(argv, env, -1, p[1]);
    // The parent's copy of the write end has to go before drain, or the read would not see the end
    // of the output.
    close(p[1]);
    drain(p[0], out);
    close(p[0]);
    // Waiting comes after the reading: a child with more output than the pipe holds would block on
    // its write and not exit.
    return waitFor(pid);
}

// first | second, the second's stdout collected; 0 when both exit 0.
int runPipeline(Words& first, Words& second, Words& env, std::string& out)
{
    // link carries the first program's output to the second; result carries the second's output
    // back here.
    int link[2], result[2];
    if (pipe2(link, O_CLOEXEC) != 0) return -1;
    if (pipe2(result, O_CLOEXEC) != 0) {
        close(link[0]);
        close(link[1]);
        return -1;
    }
    pid_t a = spawn(first, env, -1, link[1]);
    close(link[1]);
    pid_t b = spawn(second, env, link[0], result[1]);
    // With the parent's read end closed too, the first program gets a broken pipe if the second
    // ends early, instead of blocking on a full one.
    close(link[0]);
    close(result[1]);
    drain(result[0], out);
    close(result[0]);
    // Both children are waited for before either status is looked at, so neither is left behind.
    // If both fail, the first one's status is returned.
    int ra = waitFor(a), rb = waitFor(b);
    return ra != 0 ? ra : rb;
}

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa". The part must not be empty, since
    // the search moves on by its length.
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

// ---- the scratch directory ----------------------------------------------------

void writeFile(const std::string& path, const std::string& text)
{
    // The "e" in the mode keeps the file from being inherited by child processes. The result of
    // fclose counts as well, because buffered data may fail to reach the disk only at that point.
    FILE* f = fopen(path.c_str(), "we");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) fail("cannot write " + path);
}

std::string readFile(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "re");
    if (!f) fail("cannot read " + path);
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// What a stand-in credential says of its certificate.
struct CertificateFacts {
    std::string subject, issuer, commonName, issuerName, serial, expiry, sha1;
};

std::string nameText(X509_NAME* name, bool commonNameOnly)
{
    if (commonNameOnly) {
        // Starts out empty, so a name without a common name gives an empty string. Longer names
        // are cut to 255 characters.
        char cn[256] = "";
        X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
        return cn;
    }
    BIO* mem = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(mem, name, 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    // data points into the BIO's own memory and has no closing zero, so the text is copied by
    // length before the BIO is freed.
    long n = BIO_get_mem_data(mem, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(mem);
    return text;
}

CertificateFacts factsOf(const std::string& pemPath)
{
    BIO* in = BIO_new_file(pemPath.c_str(), "r");
    // A file that cannot be opened and one that holds no certificate both leave cert null and end
    // in the same message.
    X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!cert) fail("openssl made no certificate in " + pemPath);
    CertificateFacts f;
    f.subject = nameText(X509_get_subject_name(cert), false);
    f.issuer = nameText(X509_get_issuer_name(cert), false);
    f.commonName = nameText(X509_get_subject_name(cert), true);
    f.issuerName = nameText(X509_get_issuer_name(cert), true);
    // The serials were set to 1 to 500 by makeCertificates, so they fit into a long.
    f.serial = std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(cert)));
    struct tm t = {};
    // If the time cannot be converted, the expiry stays an empty string.
    char when[32] = "";
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) == 1) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
    f.expiry = when;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    X509_digest(cert, EVP_sha1(), md, &mdLength);
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < mdLength; ++i) {
        // High half first, then low: the byte 0xa7 becomes "a7", and the 20 bytes of a SHA-1
        // digest become 40 digits.
        f.sha1 += hex[md[i] >> 4];
        f.sha1 += hex[md[i] & 15];
    }
    X509_free(cert);
    return f;
}

// The labels showcred prints, with their catalogue identifiers.
const std::map<unsigned long, const char*> kShowcredLabels = {
    {0xc0000032, "Domain Name:"},      {0xc0000033, "Domain Type:"},        {0xc0000038, "User Name:"},
    {0xc0000039, "Issued By:"},        {0xc000003a, "Issued To:"},          {0xc000003b, "Serial Number:"},
    {0xc000003c, "Root Credential:"},  {0xc000003d, "Trusted Credential:"}, {0xc000003e, "Group Information:"},
    {0xc000003f, "Group Count:"},      {0xc0000040, "Group Name:"},         {0xc0000041, "Friendly Name:"},
    {0xc0000044, "Found:"},            {0xc000006f, "Expiry Interval:"},    {0xc0000070, "Certificate Hash:"},
    {0xc00000ad, "ERROR"},             {0x40000135, "UUID:"},               {0x40000158, "Authenticated Plugin:"}};

// kCatalogueLines lines: a comment, the two identifiers outside the error
// range, then one text per identifier from 0xc0000001 upwards; the labels
// showcred prints have their English texts, so every one is looked up and
// found.
std::string catalogueText()
{
    std::string text = "# joqat messages (English)\n";
    char line[128];
    for (unsigned long id : {0x40000135ul, 0x40000158ul}) {
        // at() throws on an identifier without a label, so both of these have to stay in
        // kShowcredLabels.
        snprintf(line, sizeof line, "%08lx = %s\n", id, kShowcredLabels.at(id));
        text += line;
    }
    // One comment and two identifiers are already written, so 1997 lines remain, from 0xc0000001
    // to 0xc00007cd. The labels of this range have to lie within it to be found.
    for (unsigned long id = 0xc0000001; id < 0xc0000001ul + kCatalogueLines - 3; ++id) {
        auto it = kShowcredLabels.find(id);
        if (it != kShowcredLabels.end())
            snprintf(line, sizeof line, "%08lx = %s\n", id, it->second);
        else
            snprintf(line, sizeof line, "%08lx = Message %lu of the command line: %%1\n", id, id - 0xc0000000);
        text += line;
    }
    return text;
}

std::string credentialText(int index, const CertificateFacts& f)
{
    char uuid[64];
    // The index fills the last twelve hex digits, so each credential has its own value: 500 ends
    // in 0000000001f4.
    snprintf(uuid, sizeof uuid, "8e5c4c1a-0b7d-4f3e-9a61-%012x", index);
    static const char* const groups[] = {"staff", "developers", "operators", "auditors"};
    // Two neighbouring groups, wrapping at the end, plus "all": index 1 gives
    // "developers,operators,all" and index 3 gives "auditors,staff,all".
    std::string groupList = std::string(groups[index % 4]) + "," + groups[(index + 1) % 4] + ",all";
    return "-----BEGIN STANDIN CREDENTIAL-----\n"
           "serial=" + f.serial + "\ntype=unixpwd\ndomain=" + kDomain + "\nname=" + f.commonName +
           "\nbroker=" + kBroker + "\ngroups=" + groupList + "\nexpiry=" + f.expiry +
           "\nissuedby=" + f.issuer + "\nissuedto=" + f.subject + "\nfriendly=" + f.commonName +
           "\nhash=" + f.sha1 + "\nuuid=" + uuid + "\nplugin=unixpwd\nroot=0\ntrusted=1\n"
           "-----END STANDIN CREDENTIAL-----\n";
}

// The scratch directory: certificates, the stand-in's state and the
// catalogue, and the command lines of both sides.
class Workspace {
public:
    Workspace()
    {
        char dirTemplate[] = "/tmp/joqat-bench.XXXXXX";
        if (!mkdtemp(dirTemplate)) fail("no scratch directory");
        dir_ = dirTemplate;
        // These lists are the children's whole environment, so settings in the caller's shell do
        // not reach either side.
        plainEnv_ = Words{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
        joqatEnv_ = Words{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "YUB_USE_LIBPATH=" JOQAT_STANDIN_DIR,
                          "ZELKAT_CLI_STANDIN_DIR=" + dir_ + "/state", "YUB_CATALOG_DIR=" + dir_ + "/catalog"};
    }
    ~Workspace() { remove(); }

    void remove()
    {
        // The overload with an error code does not throw on a failed removal, which matters
        // because the destructor calls this.
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
        // With the name cleared, a second call does nothing; remove() may run from fail() as well
        // as from the destructor.
        dir_.clear();
    }

    void prepare()
    {
        // The order matters: the credentials are read out of the finished certificates, and the
        // check at the end needs the files and the command lines.
        makeCertificates();
        makeCredentials();
        makeCatalogue();
        showcred_ = Words{JOQAT_PROGRAM, "showcred"};
        showversion_ = Words{JOQAT_PROGRAM, "showversion"};
        toPkcs7_ = Words{OPENSSL_PROGRAM, "crl2pkcs7", "-nocrl", "-certfile", dir_ + "/certs.pem"};
        printCerts_ = Words{OPENSSL_PROGRAM, "pkcs7", "-print_certs", "-noout"};
        opensslVersion_ = Words{OPENSSL_PROGRAM, "version"};
        checkBothSides();
    }

    // These four share one signature so that runEach can take any of them as its template
    // argument.
    int showcred(std::string& out) { return runProgram(showcred_, joqatEnv_, out); }
    int showversion(std::string& out) { return runProgram(showversion_, joqatEnv_, out); }
    int printCerts(std::string& out) { return runPipeline(toPkcs7_, printCerts_, plainEnv_, out); }
    int opensslVersion(std::string& out) { return runProgram(opensslVersion_, plainEnv_, out); }

private:
    int openssl(std::vector<std::string> args)
    {
        args.insert(args.begin(), OPENSSL_PROGRAM);
        Words argv(std::move(args));
        std::string ignored;
        return runProgram(argv, plainEnv_, ignored);
    }

    std::string certPath(int i) const { return dir_ + "/certs/" + std::to_string(i) + ".pem"; }

    // A broker CA and one user key; each user certificate is signed by
    // its own openssl process, kParallelSigners at a time.
    void makeCertificates()
    {
        std::filesystem::create_directories(dir_ + "/certs");
        const std::string ca = dir_ + "/ca.pem", caKey = dir_ + "/ca.key", userKey = dir_ + "/user.key";
        // All user certificates share one key, which saves making 500; the keys have to exist
        // before the CA and the requests that use them.
        for (const std::string& key : {caKey, userKey})
            if (openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}) != 0)
                fail("openssl genpkey failed");
        if (openssl({"req", "-x509", "-new", "-key", caKey, "-subj", std::string("/CN=") + kBroker + "/O=Bench",
                     "-days", "3650", "-out", ca}) != 0)
            fail("openssl req (CA) failed");

        std::vector<pid_t> running;
        // Waits for the oldest child first, until no more than keep are left running.
        auto reap = [&](size_t keep) {
            while (running.size() > keep) {
                if (waitFor(running.front()) != 0) fail("openssl req (user certificate) failed");
                running.erase(running.begin());
            }
        };
        for (int i = 1; i <= kCredentials; ++i) {
            // The words are needed only until spawn returns, as the child has its own copy by
            // then. The serial equals the file number.
            Words argv{OPENSSL_PROGRAM, "req", "-new", "-key", userKey,
                       "-subj", "/CN=user" + std::to_string(i) + "/O=Bench", "-CA", ca, "-CAkey", caKey,
                       "-set_serial", std::to_string(i), "-days", "1825", "-out", certPath(i)};
            running.push_back(spawn(argv, plainEnv_, -1, -1));
            // Leaving at most seven running after each start makes room for the next, so no more
            // than eight run at once.
            reap(kParallelSigners - 1);
        }
        // The last signers must have finished before their files are read and joined below.
        reap(0);
        std::string all;
        for (int i = 1; i <= kCredentials; ++i) all += readFile(certPath(i));
        writeFile(dir_ + "/certs.pem", all);
    }

    void makeCredentials()
    {
        std::filesystem::create_directories(dir_ + "/state/creds");
        for (int i = 1; i <= kCredentials; ++i) {
            CertificateFacts f = factsOf(certPath(i));
            // Kept so that checkBothSides can look for one real hash in the output, beyond
            // counting entries.
            if (i == 1) firstHash_ = f.sha1;
            writeFile(dir_ + "/state/creds/" + std::to_string(i) + ".cred", credentialText(i, f));
        }
    }

    void makeCatalogue()
    {
        std::filesystem::create_directories(dir_ + "/catalog/en");
        writeFile(dir_ + "/catalog/en/atclimsg.txt", catalogueText());
    }

    // Both sides list every certificate before anything is timed.
    void checkBothSides()
    {
        std::string out;
        int rc = showcred(out);
        // The total, the number of separators and the first hash must all agree; a listing cut
        // short would otherwise look like a fast run. The failure message quotes at most 2,000
        // characters of output.
        if (rc != 0 || out.find("Found:\t" + std::to_string(kCredentials) + "\n") == std::string::npos ||
            countOf(out, "\n*************************************\n") != kCredentials ||
            out.find("Certificate Hash:\t" + firstHash_ + "\n") == std::string::npos)
            fail("joqat showcred (exit " + std::to_string(rc) + ") did not list the " +
                 std::to_string(kCredentials) + " credentials:\n" + out.substr(0, 2000));
        rc = printCerts(out);
        // Each certificate printed has one subject line, so 500 of them show that the whole bundle
        // went through the pipeline.
        if (rc != 0 || countOf(out, "subject=") != kCredentials)
            fail("openssl crl2pkcs7 | pkcs7 -print_certs (exit " + std::to_string(rc) + ") did not list the " +
                 std::to_string(kCredentials) + " certificates");
        rc = showversion(out);
        if (rc != 0 || out != "joqat version: 6.1.12.15\n\n") fail("joqat showversion gave: " + out);
        rc = opensslVersion(out);
        if (rc != 0 || out.compare(0, 8, "OpenSSL ") != 0) fail("openssl version gave: " + out);
    }

    // firstHash_ is empty until makeCredentials has run.
    std::string dir_, firstHash_;
    Words plainEnv_, joqatEnv_;
    Words showcred_, showversion_, toPkcs7_, printCerts_, opensslVersion_;
};

Workspace* g_workspace = nullptr;

void fail(const std::string& why)
{
    fprintf(stderr, "joqat_bench: %s\n", why.c_str());
    // exit() does not run the destructors of main's local objects, so the directory has to be
    // removed here. Before main sets the pointer there is nothing to remove.
    if (g_workspace) g_workspace->remove();
    exit(1);
}

// ---- the benchmarks -------------------------------------------------------------

template <int (Workspace::*Run)(std::string&)>
void runEach(benchmark::State& state)
{
    std::string out;
    // 1 MiB is set aside before the timing starts, so that output up to this size needs no
    // reallocation in the loop.
    out.reserve(1 << 20);
    for (auto _ : state) {
        // The method is a template argument, so the call is chosen at compile time. A non-zero
        // status stops the benchmark at once.
        if ((g_workspace->*Run)(out) != 0) {
            state.SkipWithError("the command failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Uses the size of the last output for every iteration, which holds as long as the command
    // prints the same amount each time.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

void BM_JoqatShowcred(benchmark::State& state)
{
    runEach<&Workspace::showcred>(state);
}
// Real time, because the work is done in child processes, whose CPU time is not that of this
// thread.
BENCHMARK(BM_JoqatShowcred)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OpensslPrintCerts(benchmark::State& state)
{
    runEach<&Workspace::printCerts>(state);
}
BENCHMARK(BM_OpensslPrintCerts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_JoqatShowversion(benchmark::State& state)
{
    runEach<&Workspace::showversion>(state);
}
BENCHMARK(BM_JoqatShowversion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_OpensslVersion(benchmark::State& state)
{
    runEach<&Workspace::opensslVersion>(state);
}
BENCHMARK(BM_OpensslVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The console report, with the wall time of each benchmark kept for the
// ratios (the mean when repetitions are asked for); colours only on a
// terminal, as the library's own reporter chooses.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With repetitions the mean arrives after the single runs and replaces them under the same
        // name; without them the one run stays. Values are kept in seconds, so 40 ms is stored as
        // 0.04.
        for (const Run& r : runs)
            if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean"))
                seconds_[r.run_name.function_name] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatio(const char* ours, const char* theirs, const char* label, double target)
    {
        auto a = seconds_.find(ours), b = seconds_.find(theirs);
        // A benchmark that was filtered out or failed has no entry, and then no line is printed
        // for the pair.
        if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
        double ratio = a->second / b->second;
        printf("%-38s %8.2f ms / %8.2f ms = %5.2fx", label, a->second * 1e3, b->second * 1e3, ratio);
        // A target of 0 means that there is none: the ratio is shown without a verdict, as for
        // showversion.
        if (target > 0) printf("  (target %.0fx: %s)", target, ratio <= target ? "met" : "NOT MET");
        printf("\n");
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Workspace workspace;
    // Set before prepare(), so that a failure during the setup still removes the scratch
    // directory.
    g_workspace = &workspace;
    workspace.prepare();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    reporter.printRatio("BM_JoqatShowcred", "BM_OpensslPrintCerts", "showcred / crl2pkcs7|pkcs7 -print_certs", 2.0);
    reporter.printRatio("BM_JoqatShowversion", "BM_OpensslVersion", "showversion / openssl version", 0);
    benchmark::Shutdown();
    // Cleared while the workspace still exists, so the global does not outlive the object it
    // points to.
    g_workspace = nullptr;
    return 0;
}
