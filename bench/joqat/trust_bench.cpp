// joqat's trust commands as a user runs them, against the openssl command
// doing the same work, in one run:
//   `joqat setuptrust -r <hash>` against the client-library stand-in's
//     broker  vs  `openssl s_client -showcerts` against an `openssl
//     s_server` on loopback piped into `openssl x509 -fingerprint -sha1`;
//   `joqat showalltrustedcreds` with 200 trusted roots  vs
//     `openssl pkcs7 -print_certs -text` of the same 200 certificates.
// The certificates are made at start in a scratch directory. The run ends
// with the ratios. Target: within 1.5x of the openssl pipelines.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Times two joqat commands and their openssl counterparts as child processes on certificates
// generated at start. main lets Workspace::prepare() build the files and start the server, and
// must set g_workspace before the benchmarks run, as they reach the workspace only through that
// pointer. Each benchmark passes one Workspace method to runEach(), which starts its programs,
// reads their output to the end and gives 0 on success. RatioReporter keeps the time of each
// benchmark as the results pass through it, and main prints the ratios from these before remove()
// stops the server and deletes the files.
const int kTrustedRoots = 200;

// Used where no measure could follow, in setup and file writing. As it does not return, callers go
// on as if their check had held.
[[noreturn]] void fail(const std::string& why)
{
    fprintf(stderr, "trust_bench: %s\n", why.c_str());
    exit(1);
}

// Owns the strings of an argument or environment list and lends them out as the null-terminated
// array that posix_spawn takes.
class Words {
public:
    Words() = default;
    Words(std::initializer_list<std::string> words) : words_(words) {}
    // The pointers are rebuilt on every call, so a copied or moved object never hands out those of
    // its source. The result holds until the next call or until the object goes away.
    char* const* get()
    {
        pointers_.clear();
        for (std::string& w : words_) pointers_.push_back(&w[0]);
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// Starts argv's first word, which must be a complete path, with in and out as its standard input
// and output; a negative descriptor means /dev/null. Standard error is discarded. Gives -1 if the
// start fails, which waitFor() takes as a failure.
pid_t spawn(Words& argv, Words& env, int in, int out)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The callers' pipes are close-on-exec. dup2 makes a descriptor without that flag, so the
    // child keeps only its copies at 0 and 1.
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
    char* const* args = argv.get();
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args, env.get());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitFor(pid_t pid)
{
    int status = 0;
    // A negative pid must not reach waitpid: -1 there means any child, and the call could wait for
    // the running s_server. A child ended by a signal gives 128 plus its number, so SIGTERM, 15,
    // gives 143.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads until end of file, which comes only when every write end of the pipe is closed. The caller
// must therefore close its own write end first.
void drain(int fd, std::string& out)
{
    out.clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
}

int runProgram(Words& argv, Words& env, std::string& out)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = spawn(argv, env, -1, p[1]);
    close(p[1]);
    // The output is read before the wait: a child that fills the pipe would block, and waiting for
    // it first would never end. If the start failed, the pipe is already at its end and waitFor()
    // gives -1.
    drain(p[0], out);
    close(p[0]);
    return waitFor(pid);
}

// Joins two programs as a shell pipe does and collects the output of the second. Unlike a plain
// shell pipeline, a failure of the first program counts too and takes precedence.
int runPipeline(Words& first, Words& second, Words& env, std::string& out)
{
    int link[2], result[2];
    if (pipe2(link, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) return -1;
    pid_t a = spawn(first, env, -1, link[1]);
    // Closed here so that the second program sees the end of its input once the first one exits.
    close(link[1]);
    pid_t b = spawn(second, env, link[0], result[1]);
    close(link[0]);
    close(result[1]);
    drain(result[0], out);
    close(result[0]);
    int ra = waitFor(a), rb = waitFor(b);
    return ra != 0 ? ra : rb;
}

void writeFile(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "we");
    // fclose is checked too, since buffered data may reach the file only then and a full disk
    // would show up there.
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) fail("cannot write " + path);
}

// A self-signed root certificate and its key, as PEM texts, with its SHA-1.
struct Root {
    // sha1 is lowercase hex without separators, the form in which it goes to -r and into the
    // credential's hash field.
    std::string certificate, key, sha1;
};

// The text a PEM writer puts into a memory BIO.
template <class Write>
std::string pemOf(Write write)
{
    BIO* mem = BIO_new(BIO_s_mem());
    write(mem);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
    long n = BIO_get_mem_data(mem, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(mem);
    return text;
}

// Builds a self-signed P-256 certificate that is valid for 365 days from now. The Root holds only
// text copies, so the OpenSSL objects can be freed before it is returned.
Root makeRoot(const std::string& host, long serial)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    // This is the certificate's own name object, not a copy: the entries added below go straight
    // into the subject. Setting it as the issuer as well makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(("root@" + host).c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // Signing comes after all fields are set, because the signature covers them; a later change
    // would make it invalid.
    if (!key || X509_sign(cert, key, EVP_sha256()) <= 0) fail("openssl made no certificate");
    Root r;
    r.certificate = pemOf([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    r.key = pemOf([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha1(), md, &length);
    char hex[3];
    for (unsigned i = 0; i < length; ++i) {
        // Two digits for each byte, with a leading zero, so 10 becomes 0a; the third place in hex
        // is for the terminator.
        snprintf(hex, sizeof hex, "%02x", md[i]);
        r.sha1 += hex;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return r;
}

// The stand-in's form of a root credential: its fields, then the PEM text.
std::string standinCredential(const Root& r, const std::string& host, int serial)
{
    // The issuer and subject texts repeat the names that makeRoot() puts into the certificate, so
    // the caller must pass the same host and serial to both functions.
    return "-----BEGIN STANDIN CREDENTIAL-----\ntype=tul\ndomain=root@" + host + "\nname=root\nserial=" +
           std::to_string(serial) + "\nexpiry=2031-01-01\nissuedby=/C=US/CN=root@" + host + "\nissuedto=/C=US/CN=root@" +
           host + "\nfriendly=root\nhash=" + r.sha1 + "\nroot=1\ntrusted=1\n-----END STANDIN CREDENTIAL-----\n" +
           r.certificate;
}

// Binding to port 0 lets the kernel pick a free port, and getsockname reads its number back. The
// socket is closed so that s_server can bind the port itself.
int freePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        fail("no loopback port");
    close(s);
    return ntohs(a.sin_port);
}

// Holds the scratch directory and the server process. prepare() must come before the command
// methods, and remove() has to be called at the end, as no destructor does its work.
class Workspace {
public:
    void prepare()
    {
        char tmpl[] = "/tmp/trust_bench.XXXXXX";
        if (!mkdtemp(tmpl)) fail("no scratch directory");
        dir_ = tmpl;
        // Parents come before their children, since mkdir makes one level. list and setup are two
        // separate states, so the setuptrust runs do not change the set of 200 roots.
        for (const char* d : {"/list", "/list/trusted", "/setup", "/setup/brokers", "/catalog"})
            mkdir((dir_ + d).c_str(), 0700);
        std::string all;
        // One pass feeds both sides: each certificate goes into its own credential file for joqat
        // and into all.pem for openssl.
        for (int i = 1; i <= kTrustedRoots; ++i) {
            std::string host = "b" + std::to_string(i) + ".bench.test";
            Root r = makeRoot(host, i);
            writeFile(dir_ + "/list/trusted/" + std::to_string(i) + ".cred", standinCredential(r, host, i));
            all += r.certificate;
        }
        writeFile(dir_ + "/all.pem", all);
        std::string out;
        // Packs the certificates into one PKCS#7 file, the input that printCerts() needs.
        Words p7{OPENSSL_PROGRAM, "crl2pkcs7", "-nocrl", "-certfile", dir_ + "/all.pem", "-out", dir_ + "/all.p7b"};
        if (runProgram(p7, env_, out) != 0) fail("openssl crl2pkcs7 failed");

        broker_ = makeRoot("broker.bench.test", 1000);
        writeFile(dir_ + "/setup/brokers/broker.bench.test.cred",
                  standinCredential(broker_, "broker.bench.test", 1000));
        writeFile(dir_ + "/broker.pem", broker_.certificate);
        writeFile(dir_ + "/broker.key", broker_.key);
        startServer();
        std::string fingerprint;
        // One trial run, so that a pipeline that does not work ends the program before anything is
        // measured.
        if (opensslFingerprint(fingerprint) != 0) fail("the openssl pipeline found no certificate");
    }

    void remove()
    {
        // The test matters: server_ is -1 when no server runs, and kill with -1 would signal every
        // process this user may signal. The wait collects the ended child before its files are
        // deleted.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitFor(server_);
            server_ = -1;
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    int setuptrust(std::string& out)
    {
        Words argv{JOQAT_PROGRAM, "setuptrust", "-b", "broker.bench.test", "-s", "high", "-r", broker_.sha1};
        Words env = joqatEnv("/setup");
        int rc = runProgram(argv, env, out);
        // Takes the credential file away so that the next run starts without it. This happens
        // inside the timed call.
        unlink((dir_ + "/setup/trusted/1.cred").c_str());
        return rc == 0 && out.find("Setup Trust With Broker:") != std::string::npos ? 0 : 1;
    }

    // s_client has /dev/null as input, so it closes the connection at once after the handshake
    // instead of waiting for text. x509 then picks the certificate out of the printed session. The
    // exit code alone is not enough: the output must also hold a fingerprint.
    int opensslFingerprint(std::string& out)
    {
        Words client{OPENSSL_PROGRAM, "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-showcerts"};
        Words x509{OPENSSL_PROGRAM, "x509", "-fingerprint", "-sha1", "-noout"};
        int rc = runPipeline(client, x509, env_, out);
        return rc == 0 && out.find("Fingerprint=") != std::string::npos ? 0 : 1;
    }

    int showalltrustedcreds(std::string& out)
    {
        Words argv{JOQAT_PROGRAM, "showalltrustedcreds"};
        Words env = joqatEnv("/list");
        int rc = runProgram(argv, env, out);
        return rc == 0 ? 0 : 1;
    }

    int printCerts(std::string& out)
    {
        Words argv{OPENSSL_PROGRAM, "pkcs7", "-in", dir_ + "/all.p7b", "-print_certs", "-text", "-noout"};
        return runProgram(argv, env_, out);
    }

private:
    // The argument picks the state directory, /setup or /list, that joqat works on. The list is
    // the whole environment; nothing is inherited.
    Words joqatEnv(const char* state)
    {
        return Words{std::string("YUB_USE_LIBPATH=") + JOQAT_STANDIN_DIR, "ZELKAT_CLI_STANDIN_DIR=" + dir_ + state,
                     "YUB_CATALOG_DIR=" + dir_ + "/catalog", "LC_ALL=C", "PATH=/usr/bin:/bin"};
    }

    // openssl s_server on a loopback port, ready once it accepts.
    void startServer()
    {
        port_ = freePort();
        Words argv{OPENSSL_PROGRAM, "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                   dir_ + "/broker.pem", "-key", dir_ + "/broker.key"};
        server_ = spawn(argv, env_, -1, -1);
        // Up to 200 tries with 20 ms between them, so about 4 seconds of waiting before giving up.
        // Each try takes a new socket, as one whose connect failed cannot be relied on for
        // another.
        for (int i = 0; i < 200; ++i) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            if (up) return;
            usleep(20000);
        }
        fail("openssl s_server did not start");
    }

    std::string dir_;
    // Not const, because Words::get() rebuilds its pointers on each call.
    Words env_{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    Root broker_;
    int port_ = 0;
    pid_t server_ = -1;
};

// The benchmark functions receive only a State, so the workspace reaches them through this pointer
// to main's local object.
Workspace* g_workspace = nullptr;

// The method is a template argument, so the four benchmarks share one loop.
template <int (Workspace::*Run)(std::string&)>
void runEach(benchmark::State& state)
{
    std::string out;
    for (auto _ : state) {
        if ((g_workspace->*Run)(out) != 0) {
            // SkipWithError does not leave a range-based loop by itself, hence the break.
            state.SkipWithError("the command failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_JoqatSetuptrust(benchmark::State& state)
{
    runEach<&Workspace::setuptrust>(state);
}
// Real time, because the child processes do the work and their CPU time is not counted here. At
// least 2 seconds of runs even out the cost of single process starts.
BENCHMARK(BM_JoqatSetuptrust)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OpensslFingerprint(benchmark::State& state)
{
    runEach<&Workspace::opensslFingerprint>(state);
}
BENCHMARK(BM_OpensslFingerprint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_JoqatShowalltrustedcreds(benchmark::State& state)
{
    runEach<&Workspace::showalltrustedcreds>(state);
}
BENCHMARK(BM_JoqatShowalltrustedcreds)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OpensslPrintCertsText(benchmark::State& state)
{
    runEach<&Workspace::printCerts>(state);
}
BENCHMARK(BM_OpensslPrintCertsText)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // A reporter passed in by the caller replaces the library's default one, so the choice of
    // colour for a terminal only is made here.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Failed runs are left out, so they give no ratio. With repetitions, the mean is reported
        // after the single runs and replaces their value under the same name. Dividing by the
        // unit's multiplier gives seconds: 12.5 ms / 1000 = 0.0125.
        for (const Run& r : runs)
            if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean"))
                seconds_[r.run_name.function_name] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints nothing if either side has no time, for example when a filter left it out. With 0.030
    // s against 0.024 s it prints 30.00 ms / 24.00 ms = 1.25x and "met".
    void printRatio(const char* ours, const char* theirs, const char* label)
    {
        auto a = seconds_.find(ours), b = seconds_.find(theirs);
        if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
        double ratio = a->second / b->second;
        printf("%-34s %8.2f ms / %8.2f ms = %5.2fx  (target 1.5x: %s)\n", label, a->second * 1e3, b->second * 1e3,
               ratio, ratio <= 1.5 ? "met" : "NOT MET");
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Spawned programs inherit an ignored signal, so this must come before prepare() starts any.
    // If x509 stops reading early, s_client gets a write error instead of being killed by SIGPIPE,
    // which runPipeline() would report as 141.
    signal(SIGPIPE, SIG_IGN);
    Workspace workspace;
    g_workspace = &workspace;
    workspace.prepare();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\n");
    // The first two names must be spelled exactly as the benchmark functions, since these are the
    // reporter's keys; otherwise no line is printed.
    reporter.printRatio("BM_JoqatSetuptrust", "BM_OpensslFingerprint", "setuptrust / s_client | x509");
    reporter.printRatio("BM_JoqatShowalltrustedcreds", "BM_OpensslPrintCertsText",
                        "showalltrustedcreds / pkcs7 -text");
    workspace.remove();
    return 0;
}
