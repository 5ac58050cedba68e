// The plug-ins against bare loops over the same system services, in one run:
//   PAM verifications through libpamgate_t  vs  pam_start/authenticate/
//     acct_mgmt/end on the same pam_wrapper stack (pamtester checks that
//     stack's answers before the run);
//   local-password checks through libhostpass_t  vs  getspnam_r + crypt_r;
//   group listing over 10,000 groups (1 and 8 threads)  vs  a getgrent walk.
// The program prepares the system itself: it re-runs itself with
// nss_wrapper and pam_wrapper preloaded in a private mount namespace whose
// /etc is an overlay holding the shadow file.
#include <benchmark/benchmark.h>

#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <shadow.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <security/pam_appl.h>

#include "at_memory.h"
#include "at_plugin.h"

// Drops its arguments and returns 0, so a caller bound to this definition spends no time
// formatting or writing log text. C linkage keeps the symbol name unmangled.
extern "C" int yublog_msg(int, const char*, ...)
{
    return 0;
}

namespace {

constexpr int kGroups = 10000;
const char kUser[] = "alice";
const char kPassword[] = "alice-pw";

// The fixed salt gives the same hash on every run. crypt_r returns a pointer into data, so the
// text is copied into the returned string before data is freed.
std::string hashOf(const char* password)
{
    // make_unique zeroes the structure, which crypt_r requires before its first use, and keeps
    // this large object off the stack.
    auto data = std::make_unique<crypt_data>();
    return crypt_r(password, "$6$benchsalt$", data.get());
}

// Replaces the whole content of the file. The mode counts only when open creates the file, and a
// short write is reported as false just like a failed open.
bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// ---- the prepared system ----

int prepareAndRerun(int argc, char** argv)
{
    char dirTemplate[] = "/tmp/plugins-bench.XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    std::string passwd = "alice:x:1001:100::/home/alice:/bin/sh\n";
    std::string group = "users:x:100:\n";
    // Gives 10,000 groups with ids 20000 to 29999. alice is a member where i is a multiple of 500
    // (g0, g500, up to g9500), which makes 20 groups; with her primary group 100 a listing has 21
    // names to find.
    for (int i = 0; i < kGroups; ++i)
        group += "g" + std::to_string(i) + ":x:" + std::to_string(20000 + i) + ":" +
                 (i % 500 == 0 ? "bob,alice" : "bob,carol") + "\n";
    writeFile(dir + "/passwd", passwd);
    writeFile(dir + "/group", group);
    writeFile(dir + "/hosts", "127.0.0.1 localhost\n192.0.2.5 bench.example.org bench\n");
    // The service field has to match the PAM service name, "login", that the bare benchmark and
    // pamtester pass.
    writeFile(dir + "/pampasswd", std::string(kUser) + ":" + kPassword + ":login\n");
    mkdir((dir + "/services").c_str(), 0755);
    writeFile(dir + "/services/login", "auth required " PAM_MATRIX_PATH " passdb=" + dir + "/pampasswd\n"
                                       "account required " PAM_MATRIX_PATH " passdb=" + dir + "/pampasswd\n");
    writeFile(dir + "/services/other", "");
    // The hash is made from the same kPassword that the benchmarks send. The ageing fields allow
    // 99999 days between changes, so the entry does not count as expired.
    std::string shadow = std::string(kUser) + ":" + hashOf(kPassword) + ":19000:0:99999:7:::\n";
    mkdir((dir + "/overlay").c_str(), 0700);

    // This is the complete environment of the second run; nothing is inherited from the caller.
    // LD_PRELOAD is read only when a program starts, which is why the program has to be executed
    // again.
    std::vector<std::string> env = {
        "PLUGINS_BENCH_CHILD=1",
        "LD_PRELOAD=libpam_wrapper.so libnss_wrapper.so",
        "PAM_WRAPPER=1",
        "PAM_WRAPPER_SERVICE_DIR=" + dir + "/services",
        "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
        "NSS_WRAPPER_GROUP=" + dir + "/group",
        "NSS_WRAPPER_HOSTS=" + dir + "/hosts",
        "NSS_WRAPPER_HOSTNAME=bench",
        "PATH=/usr/bin:/bin",
    };
    std::fflush(nullptr);
    // The child does the mounting, so the parent stays in the original mount namespace and can
    // remove the directory afterwards.
    pid_t pid = fork();
    if (pid == 0) {
        std::string ov = dir + "/overlay";
        // The order matters: the namespace is split off first, then made private so that later
        // mounts do not propagate to the host, then a tmpfs is mounted to hold both the upper and
        // the work directory, which overlayfs wants on one file system. Only then is /etc covered.
        // The first step that fails ends the child with 125.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("bench", ov.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
            mkdir((ov + "/u").c_str(), 0755) != 0 || mkdir((ov + "/w").c_str(), 0755) != 0 ||
            mount("overlay", "/etc", "overlay", 0,
                  ("lowerdir=/etc,upperdir=" + ov + "/u,workdir=" + ov + "/w").c_str()) != 0) {
            perror("private /etc");
            _exit(125);
        }
        // With the old entry gone, writeFile creates a new file and its 0640 mode takes effect.
        // Both changes land in the overlay's upper directory, not in the real /etc.
        unlink("/etc/shadow");
        writeFile("/etc/shadow", shadow, 0640);
        std::vector<char*> envp;
        // The pointers refer to the strings inside env, so env must not change until execve has
        // been called.
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // pamtester confirms the stack: the right password passes both steps.
        std::string confirm = "printf '%s\\n' '" + std::string(kPassword) + "' | pamtester login " + kUser +
                              " authenticate acct_mgmt >&2";
        char sh[] = "/bin/sh", c[] = "-c";
        pid_t p = fork();
        if (p == 0) {
            // The output of pamtester goes to stderr, which keeps stdout free for the benchmark's
            // own results.
            char* args[] = {sh, c, confirm.data(), nullptr};
            execve(sh, args, envp.data());
            _exit(127);
        }
        int st = 0;
        waitpid(p, &st, 0);
        // Nothing is measured unless pamtester exits with 0; a signal or any other exit code ends
        // the child with 124.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "pamtester did not confirm the stack\n");
            _exit(124);
        }
        // The executed image keeps the private mount namespace and gets the same argv, so
        // benchmark flags still apply. PLUGINS_BENCH_CHILD in the new environment makes main run
        // the benchmarks instead of preparing again.
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0)
        perror("cleanup");
    (void)argc;
    // Passes on the exit code of the child, or 128 plus the signal number if a signal ended it;
    // signal 9 gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// ---- the plug-ins, opened as the library's frame does ----

struct Loaded {
    void* handle = nullptr;
    get_authentication_fn get = nullptr;
    explicit Loaded(const char* path)
    {
        // RTLD_NOW resolves the functions at load time, so an unresolved one stops the program
        // here and lazy binding adds nothing to the timed loops.
        handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
        if (!handle) {
            fprintf(stderr, "%s\n", dlerror());
            abort();
        }
        // The initializer is optional: a missing symbol is skipped, while one that returns nonzero
        // aborts.
        auto init = reinterpret_cast<initialize_plugin_lib_fn>(dlsym(handle, AT_PLUGIN_INITIALIZE));
        if (init && init(0, 0, 0) != 0)
            abort();
        get = reinterpret_cast<get_authentication_fn>(dlsym(handle, AT_PLUGIN_GET_AUTHENTICATION));
    }
};

// The local static is loaded on the first call, and C++ guarantees a single load even when several
// benchmark threads arrive together.
Loaded& pamgate()
{
    static Loaded l(PAMGATE_T_PATH);
    return l;
}

Loaded& hostpass()
{
    static Loaded l(HOSTPASS_T_PATH);
    return l;
}

// The packet must stay the first member: the callbacks receive its address and cast it back to the
// enclosing StreamPacket to reach data.
struct StreamPacket {
    at_msgpacket_t packet;
    char* data;
    static int size(at_msgpacket_t* p) { return p->size; }
    static void* bytes(at_msgpacket_t* p) { return reinterpret_cast<StreamPacket*>(p)->data; }
};

// Methods other than these two stay null, so the packet can only be asked for its size and its
// bytes.
const at_msgpacket_methods_t kPacketMethods = [] {
    at_msgpacket_methods_t m = {};
    m.get_size = StreamPacket::size;
    m.get_data = StreamPacket::bytes;
    return m;
}();

std::string g_stream = std::string("<command=\"Authenticate\" username=\"") + kUser + "\" password=\"" + kPassword +
                       "\" domain=\"\">";

// The strings are released before the object that holds their pointers.
void releaseObject(authenticate_t* auth)
{
    at_free(auth->user.data);
    at_free(auth->domain.data);
    at_free(auth);
}

// Each call obtains a new object, verifies once and releases it, so the measured time includes
// creating and freeing the object. The packet borrows g_stream's bytes, and its size leaves out
// the terminating null.
int verifyThrough(Loaded& plugin)
{
    StreamPacket in = {};
    in.packet.ops = &kPacketMethods;
    in.packet.size = int(g_stream.size());
    in.data = g_stream.data();
    authenticate_t* auth = plugin.get(nullptr);
    auth->prpl_gid = -1;
    int rc = auth->methods->generate_server_context(auth, nullptr, &in.packet, nullptr);
    releaseObject(auth);
    return rc;
}

void BM_PamThroughPlugin(benchmark::State& state)
{
    Loaded& p = pamgate();
    for (auto _ : state)
        if (verifyThrough(p) != 0)
            state.SkipWithError("verification failed");
}

// PAM frees the response array and each answer with free, hence calloc and strdup. Messages other
// than hidden prompts keep a null answer.
int bareConversation(int n, const pam_message** msg, pam_response** resp, void*)
{
    *resp = static_cast<pam_response*>(calloc(size_t(n), sizeof(pam_response)));
    for (int i = 0; i < n; ++i)
        if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            (*resp)[i].resp = strdup(kPassword);
    return PAM_SUCCESS;
}

void BM_PamBare(benchmark::State& state)
{
    for (auto _ : state) {
        pam_conv conv = {bareConversation, nullptr};
        pam_handle_t* h = nullptr;
        // Each step runs only while the status is still PAM_SUCCESS, and pam_end receives the last
        // status so that modules can clean up accordingly.
        int st = pam_start("login", kUser, &conv, &h);
        if (st == PAM_SUCCESS)
            st = pam_set_item(h, PAM_TTY, "console");
        if (st == PAM_SUCCESS)
            st = pam_authenticate(h, PAM_SILENT);
        if (st == PAM_SUCCESS)
            st = pam_acct_mgmt(h, PAM_SILENT);
        pam_end(h, st);
        if (st != PAM_SUCCESS)
            state.SkipWithError("bare PAM failed");
    }
}

void BM_LocalPasswordThroughPlugin(benchmark::State& state)
{
    Loaded& p = hostpass();
    for (auto _ : state)
        if (verifyThrough(p) != 0)
            state.SkipWithError("verification failed");
}

void BM_LocalPasswordBare(benchmark::State& state)
{
    auto data = std::make_unique<crypt_data>();
    for (auto _ : state) {
        spwd entry;
        spwd* found = nullptr;
        char buffer[1024];
        // A missing user gives return value 0 with found left null, so both are tested. The
        // strings of the entry live in buffer.
        if (getspnam_r(kUser, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
            state.SkipWithError("no shadow entry");
            break;
        }
        // The stored hash serves as the setting, so crypt_r takes the method and salt from it;
        // equal text means the password matches.
        const char* h = crypt_r(kPassword, found->sp_pwdp, data.get());
        if (!h || strcmp(h, found->sp_pwdp) != 0)
            state.SkipWithError("bare check failed");
    }
}

void BM_GroupsThroughPlugin(benchmark::State& state)
{
    Loaded& p = hostpass();
    authenticate_t* auth = p.get(nullptr);
    auth->prpl_gid = 100;
    // Allocated with at_alloc because releaseObject gives it to at_free. For "alice" six bytes are
    // copied, and the length is set to 5 without the null.
    auth->user.data = static_cast<char*>(at_alloc(sizeof kUser));
    memcpy(auth->user.data, kUser, sizeof kUser);
    auth->user.length = sizeof kUser - 1;
    for (auto _ : state) {
        at_string_t groups = {nullptr, 0};
        auth->methods->get_prpl_groups(auth, &groups);
        if (groups.length == 0)
            state.SkipWithError("no groups");
        at_free(groups.data);
    }
    releaseObject(auth);
}

std::mutex g_walk;

void BM_GroupsBare(benchmark::State& state)
{
    for (auto _ : state) {
        std::string list;
        std::lock_guard<std::mutex> hold(g_walk);   // getgrent keeps one position per process
        setgrent();
        while (group* g = getgrent()) {
            // A group counts when it is the primary group 100 or when its member list names the
            // user; the inner loop stops at the first match.
            bool member = g->gr_gid == 100;
            for (char** m = g->gr_mem; !member && m && *m; ++m)
                member = strcmp(*m, kUser) == 0;
            if (member) {
                if (!list.empty())
                    list += ',';
                list += g->gr_name;
            }
        }
        endgrent();
        benchmark::DoNotOptimize(list);
    }
}

BENCHMARK(BM_PamThroughPlugin);
BENCHMARK(BM_PamBare);
BENCHMARK(BM_LocalPasswordThroughPlugin);
BENCHMARK(BM_LocalPasswordBare);
BENCHMARK(BM_GroupsThroughPlugin)->Threads(1)->Threads(8)->UseRealTime();
// Wall time is used because threads waiting for g_walk consume almost no CPU time, so CPU time
// would not show the waiting.
BENCHMARK(BM_GroupsBare)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (!getenv("PLUGINS_BENCH_CHILD"))
        return prepareAndRerun(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
