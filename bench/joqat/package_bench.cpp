// Credential-setup packages as a user runs them, each step a process, in one
// run against the openssl command on the same body:
//   `joqat createpkg` writing a mode-1 package (the nine-line body)  vs
//   `openssl enc -aes-256-cbc -pbkdf2` encrypting that body;
//   `joqat execpkg -o` reading and running a mode-1 package without broker
//   sections  vs  `openssl enc -d -aes-256-cbc -pbkdf2` decrypting it;
//   `joqat addprpl` into a domain of 10,000 principals.
// joqat runs on the real client library (tests/standins/zelkat/lib)
// with a broker profile in a scratch directory. Must run as root.
// Target: createpkg within 3x of openssl enc.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// Times joqat and openssl commands as child processes and reports the real time of each. The first
// call to scratch() makes a directory with a broker profile, and run() hands its environment to
// every command it starts, so the joqat commands share one set of data files. A benchmark prepares
// its input before its loop, then calls run() inside it and gives the exit code to check(). What
// one benchmark leaves in the directory stays there for the later ones until the program ends.
const int kPrincipals = 10000;
// Passed to createpkg as -r and written by body() as the hash line, so both sides work on the same
// value.
const std::string kHash(40, 'a');

struct Scratch {
    std::string dir;
    std::vector<std::string> env;
    Scratch()
    {
        char t[] = "/tmp/pkgbench.XXXXXX";
        dir = mkdtemp(t);
        // mkdtemp makes the directory with mode 0700; this lets other users enter and list it.
        chmod(dir.c_str(), 0755);
        std::string data = dir + "/data";
        // mkdir makes one level at a time, so the list must go from parent to child.
        for (const char* p : {"", "/root", "/root/.ZELKat", "/root/.ZELKat/profile"}) mkdir((data + p).c_str(), 0700);
        // The profile places the AB source at ab.pdr in the scratch directory.
        // BM_JoqatAddprplInto10000 appends to that same path, so the two must change together.
        write(data + "/root/.ZELKat/profile/ZELKatlocal.conf",
              "[Security\\Authentication\\Authentication Broker]\n\"Version\"=\"6\"\n\"Mode\"=dword:00000003\n"
              "\"ClusterName\"=\"Ab1\"\n[Security\\Authentication\\Authentication Broker\\AtPlugins]\n"
              "[Security\\Authentication\\Authentication Broker\\AtPlugins\\tul]\n\"RBAuthSourceLocation\"=\"" +
                  dir + "/rb.pdr\"\n\"ABAuthSourceLocation\"=\"" + dir + "/ab.pdr\"\n");
        // The complete environment of a command: run() passes this list in place of the caller's
        // own variables.
        env = {"YUB_USE_LIBPATH=" JOQAT_REPO_DIR, "YUB_DATA_DIR=" + data, "YUB_CATALOG_DIR=" + dir + "/catalog",
               "ZELKAT_STANDIN_PACKAGE_DIR=" + dir + "/packages", "LC_ALL=C", "PATH=/usr/bin:/bin"};
    }
    ~Scratch()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    static void write(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

Scratch& scratch()
{
    // Built on first use and destroyed at normal program exit, after the last benchmark, which
    // removes the directory.
    static Scratch s;
    return s;
}

// Starts argv[0] and waits for it. The path must be complete, as posix_spawn does not search PATH.
// Gives the exit code, -1 if the program could not be started or waited for, or 128 plus the
// signal number: a child ended by signal 9 gives 137.
int run(std::vector<std::string> argv)
{
    std::vector<char*> a, e;
    // The pointers lead into the strings of argv and env, so both vectors must stay unchanged
    // until posix_spawn returns.
    for (auto& w : argv) a.push_back(&w[0]);
    a.push_back(nullptr);
    std::vector<std::string> env = scratch().env;
    for (auto& w : env) e.push_back(&w[0]);
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Has the values that BM_JoqatCreatepkg gives as options, so openssl encrypts the same content;
// change both together.
std::string body()
{
    return "[setuptrust]\nbroker=host1:2900\nhash=" + kHash +
           "\nsecuritylevel=high\n[authenticate]\nprplname=alice\ndomain=tul:dom1\npassword=Bench-pw1\n"
           "broker=host1:2900";
}

// A nonzero code turns the measure into an error with this text, so a command that fails quickly
// is not reported as a fast one.
void check(benchmark::State& state, int rc, const char* what)
{
    if (rc != 0) state.SkipWithError(what);
}

void BM_JoqatCreatepkg(benchmark::State& state)
{
    std::string out = scratch().dir + "/created.pkg";
    for (auto _ : state)
        check(state,
              run({JOQAT_PROGRAM, "createpkg", "-p", "alice", "-d", "tul:dom1", "-b", "host1:2900", "-r", kHash, "-s",
                   "Bench-pw1", "-o", out}),
              "createpkg failed");
}

void BM_OpensslEnc(benchmark::State& state)
{
    std::string in = scratch().dir + "/body.txt", out = scratch().dir + "/body.enc";
    Scratch::write(in, body());
    for (auto _ : state)
        check(state,
              run({OPENSSL_PROGRAM, "enc", "-aes-256-cbc", "-pbkdf2", "-pass", "pass:bench", "-in", in, "-out", out}),
              "openssl enc failed");
}

void BM_JoqatExecpkg(benchmark::State& state)
{
    // No broker sections and no setuptrust: a domain and its principal.
    std::string in = scratch().dir + "/exec.txt", ready = scratch().dir + "/exec.ready",
                pkg = scratch().dir + "/exec.pkg";
    Scratch::write(in, "[createpd]\npdrtype=ab\ndomain=dom1\n[addprpl]\npdrtype=ab\ndomain=dom1\nprplname=bob\n"
                       "password=Bench-pw1\n");
    // The package is made once, outside the timing, and kept as the master copy for the loop.
    if (run({JOQAT_PROGRAM, "createpkg", "-i", in, "-o", ready}) != 0) state.SkipWithError("no package");
    for (auto _ : state) {
        // Each run gets a fresh copy, so whatever execpkg does to its input cannot reach the next
        // run. The time of cp is left out of the measure; if cp fails, execpkg is not started and
        // -1 is reported.
        state.PauseTiming();
        std::string copy = "cp -p '" + ready + "' '" + pkg + "'";
        int rc = system(copy.c_str());
        state.ResumeTiming();
        check(state, rc == 0 ? run({JOQAT_PROGRAM, "execpkg", "-i", pkg, "-o"}) : -1, "execpkg failed");
    }
}

void BM_OpensslDec(benchmark::State& state)
{
    std::string in = scratch().dir + "/body.txt", enc = scratch().dir + "/dec.enc", out = scratch().dir + "/body.dec";
    Scratch::write(in, body());
    // Encrypted once before the loop, outside the timing. Cipher, key derivation and password must
    // match those of the decrypting command.
    run({OPENSSL_PROGRAM, "enc", "-aes-256-cbc", "-pbkdf2", "-pass", "pass:bench", "-in", in, "-out", enc});
    for (auto _ : state)
        check(state,
              run({OPENSSL_PROGRAM, "enc", "-d", "-aes-256-cbc", "-pbkdf2", "-pass", "pass:bench", "-in", enc, "-out",
                   out}),
              "openssl dec failed");
}

// The domain's 10,000 principals are written into the repository file
// directly (the library's own form), then joqat adds one more per run.
void BM_JoqatAddprplInto10000(benchmark::State& state)
{
    // A domain that cannot be created is accepted if showpd finds it, as when an earlier call of
    // this function made it.
    if (run({JOQAT_PROGRAM, "createpd", "-t", "ab", "-d", "big"}) != 0 &&
        run({JOQAT_PROGRAM, "showpd", "-t", "ab", "-d", "big"}) != 0)
        state.SkipWithError("no domain");
    std::string file = scratch().dir + "/ab.pdr";
    // Append mode keeps what createpd has already put into the file.
    FILE* f = fopen(file.c_str(), "ab");
    for (int i = 0; f && i < kPrincipals; ++i)
        fprintf(f,
                "[big\\p%05d]\n\"PD_password\"=hex:a9,ed,af,20,85,ba,41,7a,69,97,4b,a6,b3,04,99,cc,6e,12,f3,ed\n"
                "\"PD_expiryinterval\"=dword:00000000\n\"PD_principaltype\"=dword:00000001\n",
                i);
    // Closing flushes the buffered entries, so the joqat processes started below see all of them.
    if (f) fclose(f);
    // Gives each run a new name, new0, new1 and so on, which cannot meet the seeded names p00000
    // to p09999.
    int n = 0;
    for (auto _ : state)
        check(state,
              run({JOQAT_PROGRAM, "addprpl", "-t", "ab", "-d", "big", "-p", "new" + std::to_string(n++), "-s",
                   "Bench-pw1"}),
              "addprpl failed");
}

}  // namespace

// Real time is needed because the work is done in child processes, whose CPU time is not in this
// process's own.
BENCHMARK(BM_JoqatCreatepkg)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslEnc)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoqatExecpkg)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDec)->UseRealTime()->Unit(benchmark::kMillisecond);
// With a fixed count the library does not call the function again and again to find one; each such
// call would append the 10,000 entries once more. It also holds the growth of the domain to 20
// principals.
BENCHMARK(BM_JoqatAddprplInto10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
