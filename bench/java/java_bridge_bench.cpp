// The Java binding against C in one run: a JVM started in this process
// calls the natives of libatbridge in loops, and the same library functions
// are called from C through the loader. Modes (first argument):
//   full  atGetSecurityLevel on the test client library that only counts
//         calls: the binding's own cost per call
//   cli   atGetCredentials of 1000 stored credentials (the test client
//         library answering from files)
//   conn  16 KiB atSecConnWriteEx/ReadEx between two threads over a
//         loopback socket pair, on the real client library
// Target: at most 1 us added per call.
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "zelkat_api.h"

namespace {

// Starts a JVM inside this process and times library calls made through the Java binding beside
// the same calls made from C. main prepares the files and environment of the chosen mode and
// registers its pair of benchmarks before it starts the JVM, then opens default handles or, for
// connections, does one handshake per side. A JNIEnv belongs to one thread: env is that of the
// main thread, which also runs the benchmark functions. The C connection benchmark adds a writer
// thread of its own, which makes no JNI calls.
JavaVM* jvm = nullptr;
JNIEnv* env = nullptr;
jclass bench = nullptr;
// Comes from JavaBench.init and is handed back to the Java loops. In conn mode it stays 0, since
// defaultHandles is not called there.
jlong javaHandle = 0;
zelkat_handle_t handle = nullptr;
// Entering Java from C once per iteration is shared by 100 library calls: an entry of 1 us would
// add 10 ns to each.
const int kBatch = 100;

bool startJvm()
{
    // The options point into these two strings, which therefore have to live until
    // JNI_CreateJavaVM returns.
    std::string classPath = std::string("-Djava.class.path=") + TEST_CLASSES + ":" + BENCH_CLASSES;
    std::string libraryPath = std::string("-Djava.library.path=") + BRIDGE_DIR;
    JavaVMOption options[2] = {{const_cast<char*>(classPath.c_str()), nullptr},
                               {const_cast<char*>(libraryPath.c_str()), nullptr}};
    // JNI_FALSE makes the JVM refuse to start on an option it does not know, rather than pass over
    // it.
    JavaVMInitArgs args{JNI_VERSION_10, 2, options, JNI_FALSE};
    if (JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args) != JNI_OK)
        return false;
    // FindClass gives a local reference; the global one keeps the class usable in later calls. A
    // class that is not found gives null, which the test below catches.
    bench = static_cast<jclass>(env->NewGlobalRef(env->FindClass("JavaBench")));
    if (!bench)
        return false;
    return true;
}

// Default handles, for the modes that use no profile of their own.
bool defaultHandles()
{
    // "()J" is a method without arguments that returns a long. If it throws, the C handle is not
    // opened and the function returns false.
    javaHandle = env->CallStaticLongMethod(bench, env->GetStaticMethodID(bench, "init", "()J"));
    return !env->ExceptionCheck() && zelkAtInit(nullptr, &handle) == 0;
}

void javaLoop(benchmark::State& state, const char* method)
{
    // "(JI)I" takes the handle and a count and returns an int. The lookup by name is done once,
    // outside the timed loop.
    jmethodID mid = env->GetStaticMethodID(bench, method, "(JI)I");
    for (auto _ : state)
        benchmark::DoNotOptimize(env->CallStaticIntMethod(bench, mid, javaHandle, kBatch));
    if (env->ExceptionCheck()) {
        // Printing the exception also clears it, so that later calls into the JVM do not start
        // with it pending.
        env->ExceptionDescribe();
        state.SkipWithError("the Java loop threw");
    }
    // Items are single library calls, iterations times 100, as in the C loops, so the two rates
    // compare directly.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Java_atGetSecurityLevel(benchmark::State& state) { javaLoop(state, "securityLevels"); }

void BM_C_zelkAtGetSecurityLevel(benchmark::State& state)
{
    for (auto _ : state)
        for (int i = 0; i < kBatch; ++i) {
            int level = 0;
            benchmark::DoNotOptimize(zelkAtGetSecurityLevel(handle, &level));
            benchmark::DoNotOptimize(level);
        }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Java_atGetCredentials1000(benchmark::State& state) { javaLoop(state, "credentials"); }

void BM_C_zelkAtGetCredentials1000(benchmark::State& state)
{
    // Fields not set here are zero. The type, domain and name match what credentialState writes
    // into its files.
    zelkat_userinfo_t user{};
    user.domain.domaintype = const_cast<char*>("tul");
    user.domain.domainname = const_cast<char*>("sales");
    user.name = const_cast<char*>("alice");
    for (auto _ : state)
        for (int i = 0; i < kBatch; ++i) {
            zelkat_credential_t* list = nullptr;
            int count = 0;
            // The count test makes sure that the time belongs to the full list of 1000 entries and
            // not to a shorter answer.
            if (zelkAtGetCredentials(handle, &user, nullptr, &list, &count) != 0 || count != 1000)
                state.SkipWithError("zelkAtGetCredentials");
            // Each call hands out a list that is freed before the next one; the cost of freeing is
            // part of the measured time.
            zelkAtFree(list);
        }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- secure connections ----------------------------------------------------

std::string connDir;
// Set by connectC. The writer thread uses cClient and the timed loop reads from cServer.
zelkat_connhandle_t cClient = nullptr, cServer = nullptr;
const int kChunks = 64;   // 1 MiB per iteration

int nonBlockingPair(int sv[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    // One thread drives both ends of the handshake, so neither may block waiting for the other.
    // The current flags are read first so that O_NONBLOCK is added to them.
    for (int i = 0; i < 2; ++i)
        fcntl(sv[i], F_SETFL, fcntl(sv[i], F_GETFL) | O_NONBLOCK);
    return 0;
}

std::string fileText(const std::string& path)
{
    std::string out;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

bool connectC()
{
    int sv[2];
    if (nonBlockingPair(sv) != 0)
        return false;
    std::string serverDir = connDir + "/server", clientDir = connDir + "/client";
    // The profiles point into serverDir and clientDir, which outlive both initialisation calls
    // below.
    zelkat_profile_t ps{nullptr, &serverDir[0], nullptr, nullptr};
    zelkat_profile_t pc{nullptr, &clientDir[0], nullptr, nullptr};
    zelkat_handle_t hs = nullptr, hc = nullptr;
    // Both calls are made before either status is tested, so the message can show the two
    // together.
    int irc = zelkAtInitEx(nullptr, &hs, &ps, 0), jrc = zelkAtInitEx(nullptr, &hc, &pc, 0);
    if (irc != 0 || jrc != 0) {
        fprintf(stderr, "zelkAtInitEx %d %d\n", irc, jrc);
        return false;
    }
    std::string sc = fileText(connDir + "/server.cred"), cc = fileText(connDir + "/client.cred");
    int crc = -1, src = -1;
    // A round gives the client one step and then the server one. A side that has reached 0 is not
    // called again; after 1000 rounds without both at 0 the handshake counts as failed.
    for (int i = 0; i < 1000 && (crc != 0 || src != 0); ++i) {
        char* peer = nullptr;
        if (crc != 0)
            crc = zelkAtSecConnConnectEx(hc, sv[0], const_cast<char*>(cc.c_str()), ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0,
                                         &cClient, &peer);
        zelkAtFree(peer);
        // Reset, so that the second zelkAtFree does not get the client's peer name again when the
        // accept step is skipped or sets nothing.
        peer = nullptr;
        if (src != 0)
            src = zelkAtSecConnAcceptEx(hs, sv[1], const_cast<char*>(sc.c_str()), ZELKAT_COMM_VERIFY_ENCRYPT, 0, &cServer,
                                        &peer);
        zelkAtFree(peer);
    }
    if (crc != 0 || src != 0)
        fprintf(stderr, "handshake statuses %d %d\n", crc, src);
    return crc == 0 && src == 0;
}

// The writer runs in one thread for the whole run, in C as in Java: the
// timed loop measures the transfer, not the start of a thread per 1 MiB.
class CWriter {
public:
    ~CWriter()
    {
        {
            // The flag is set under the lock so that the writer cannot test it, find it false and
            // go to sleep after the notification has passed.
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }
    // Asks for kChunks more chunks; the thread starts with the first request.
    void request()
    {
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        {
            std::lock_guard<std::mutex> hold(lock_);
            // A counter rather than a flag: two requests made before the thread wakes still lead
            // to 128 chunks.
            ++requests_;
        }
        wake_.notify_one();
    }

private:
    void run()
    {
        static char chunk[16384];
        for (;;) {
            {
                // This block ends before the writes start, so the lock is free during a transfer
                // and request() does not wait for it.
                std::unique_lock<std::mutex> hold(lock_);
                // The condition covers both spurious wake-ups and a request that came before the
                // thread began to wait.
                wake_.wait(hold, [this] { return stop_ || requests_ > 0; });
                // Stopping takes precedence over requests still waiting, but a transfer under way
                // is finished first.
                if (stop_)
                    return;
                --requests_;
            }
            for (int i = 0; i < kChunks; ++i) {
                int done = 0;
                // Progress is judged by n alone. If a write takes 10,000 bytes, the next one
                // offers the remaining 6,384; with n at 0, as on a full socket, the loop tries
                // again at once.
                while (done < int(sizeof chunk)) {
                    int n = 0;
                    zelkAtSecConnWriteEx(cClient, chunk + done, int(sizeof chunk) - done, &n);
                    done += n > 0 ? n : 0;
                }
            }
        }
    }

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable wake_;
    int requests_ = 0;
    bool stop_ = false;
};

void BM_C_SecConn16K(benchmark::State& state)
{
    static char in[16384];
    // Static because the library enters this function several times: the thread is kept between
    // entries and joined when the program exits.
    static CWriter writer;
    for (auto _ : state) {
        writer.request();
        long got = 0;
        // The loop takes in all 64 * 16,384 = 1,048,576 bytes of the request, so no data is left
        // over to shorten the next iteration.
        while (got < long(kChunks) * long(sizeof in)) {
            int n = 0;
            zelkAtSecConnReadEx(cServer, in, int(sizeof in), nullptr, &n);
            got += n > 0 ? n : 0;
        }
    }
    state.SetBytesProcessed(state.iterations() * kChunks * long(sizeof in));
}

void BM_Java_SecConn16K(benchmark::State& state)
{
    jmethodID mid = env->GetStaticMethodID(bench, "transfer", "(JI)I");
    for (auto _ : state)
        benchmark::DoNotOptimize(env->CallStaticIntMethod(bench, mid, javaHandle, kChunks));
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        state.SkipWithError("the Java transfer threw");
    }
    // The chunk size is written out here; the throughput is right as long as the Java transfer
    // moves 16 KiB per chunk, like the C loop.
    state.SetBytesProcessed(state.iterations() * kChunks * 16384L);
}

bool connectJava()
{
    int sv[2];
    if (nonBlockingPair(sv) != 0)
        return false;
    // The signature is a String for the directory and two ints for the descriptors, with an int
    // status where 0 is success.
    jmethodID mid = env->GetStaticMethodID(bench, "connect", "(Ljava/lang/String;II)I");
    jstring dir = env->NewStringUTF(connDir.c_str());
    jint rc = env->CallStaticIntMethod(bench, mid, dir, sv[0], sv[1]);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        return false;
    }
    return rc == 0;
}

// A state directory for the test client library with 1000 credentials.
bool credentialState()
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/javabenchXXXXXX";
    if (!mkdtemp(dir))
        return false;
    std::string creds = std::string(dir) + "/creds";
    mkdir(creds.c_str(), 0700);
    for (int i = 1; i <= 1000; ++i) {
        std::string path = creds + "/" + std::to_string(i) + ".cred";
        FILE* f = fopen(path.c_str(), "w");
        if (!f)
            return false;
        fprintf(f, "-----BEGIN STANDIN CREDENTIAL-----\ntype=tul\ndomain=sales\nname=alice\nbroker=\nserial=%d\n"
                   "-----END STANDIN CREDENTIAL-----\n", i);
        fclose(f);
    }
    // setenv copies the value, so dir may go out of scope afterwards.
    setenv("ZELKAT_CLI_STANDIN_DIR", dir, 1);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // A word other than "cli" or "conn" selects the full mode.
    std::string mode = argc > 1 ? argv[1] : "full";
    if (mode == "cli") {
        if (!credentialState())
            return 2;
        // The variable is set in each mode before the JVM starts and before the first library call
        // from C.
        setenv("YUB_USE_LIBPATH", STANDIN_DIR "/cli", 1);
        benchmark::RegisterBenchmark("BM_Java_atGetCredentials1000", BM_Java_atGetCredentials1000);
        benchmark::RegisterBenchmark("BM_C_zelkAtGetCredentials1000", BM_C_zelkAtGetCredentials1000);
    } else if (mode == "conn") {
        char dir[] = "/tmp/javabenchXXXXXX";
        if (!mkdtemp(dir))
            return 2;
        connDir = dir;
        std::string setup = std::string(PKI_SETUP) + " " + connDir;
        if (system(setup.c_str()) != 0)
            return 2;
        setenv("YUB_USE_LIBPATH", REAL_LIB_DIR, 1);
        // Real time, because part of the transfer is done by a thread other than the timed one.
        benchmark::RegisterBenchmark("BM_Java_SecConn16K", BM_Java_SecConn16K)->UseRealTime();
        benchmark::RegisterBenchmark("BM_C_SecConn16K", BM_C_SecConn16K)->UseRealTime();
    } else {
        setenv("YUB_USE_LIBPATH", STANDIN_DIR "/full", 1);
        benchmark::RegisterBenchmark("BM_Java_atGetSecurityLevel", BM_Java_atGetSecurityLevel);
        benchmark::RegisterBenchmark("BM_C_zelkAtGetSecurityLevel", BM_C_zelkAtGetSecurityLevel);
    }
    // The JVM comes first, as the steps below use env and bench. Exit codes tell the stages apart:
    // 2 for preparing files, 3 for the JVM or handles, 4 and 5 for the handshakes from C and Java.
    if (!startJvm()) {
        fprintf(stderr, "cannot start the JVM or the library\n");
        return 3;
    }
    if (mode != "conn" && !defaultHandles()) {
        fprintf(stderr, "no default handle\n");
        return 3;
    }
    if (mode == "conn" && !connectC()) {
        fprintf(stderr, "the handshake from C failed\n");
        return 4;
    }
    if (mode == "conn" && !connectJava()) {
        fprintf(stderr, "the handshake from Java failed\n");
        return 5;
    }
    // Takes the mode word out of the arguments: {prog, cli, --x} becomes {prog, --x} with rest =
    // 2. The first argument is thus used up as the mode even if it is a flag. Without arguments
    // argv[0] is assigned to itself and rest stays 1.
    argv[1 < argc ? 1 : 0] = argv[0];
    int rest = argc > 1 ? argc - 1 : argc;
    benchmark::Initialize(&rest, argv + (argc > 1 ? 1 : 0));
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
