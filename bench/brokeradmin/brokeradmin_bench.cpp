// Principal creations (one commit each) and password checks on a
// repository of 10,000 principals, against a bare write + fsync + rename
// loop of a file of the same size in the same run: the physical limit of a
// commit. Creations need root (the repository refuses other users).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/evp.h>

#include "at_memory.h"
#include "pdradmin.h"

namespace {

// Sets both the number of entries written to the file and the range BM_CheckPassword cycles
// through, so each name it asks for was written.
constexpr int kPrincipals = 10000;

std::string scratchDir() {
    static std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/babench.XXXXXX";
        char* made = mkdtemp(&templ[0]);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

// SHA-1 over the name directly followed by the password, with no separator, written as
// comma-separated hexadecimal bytes: 0x0a, 0xff becomes "0a,ff". Twenty bytes give 59 characters.
std::string hexDigest(const std::string& name, const std::string& pw) {
    unsigned char d[20];
    unsigned n = 0;
    std::string in = name + pw;
    EVP_Digest(in.data(), in.size(), d, &n, EVP_sha1(), nullptr);
    std::string out;
    char b[4];
    for (unsigned i = 0; i < n; ++i) {
        // Every byte but the first brings its own leading comma. The longest piece, a comma and
        // two digits, fills the four-byte buffer together with its NUL.
        snprintf(b, sizeof b, i ? ",%02x" : "%02x", d[i]);
        out += b;
    }
    return out;
}

// The repository file written directly, once.
std::string repositoryFile() {
    // Written on the first call only; later calls return the same path, so the benchmarks work on
    // one shared file and do not reset it.
    static std::string path = [] {
        std::string p = scratchDir() + "/ab.pdr";
        std::string image = "[broker]\n\"PD_state\"=dword:00000001\n\"PD_expiryinterval\"=dword:00000000\n"
                            "[bench@Tg]\n\"PD_state\"=dword:00000001\n";
        for (int i = 0; i < kPrincipals; ++i) {
            std::string n = "user" + std::to_string(i);
            image += "[bench@Tg\\" + n + "]\n\"PD_password\"=hex:" + hexDigest(n, "secret1") + "\n";
        }
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
        close(fd);
        return p;
    }();
    return path;
}

// The caller owns the result and releases it with at_strfini.
at_string_t str(const std::string& s) {
    at_string_t out{nullptr, 0};
    at_strinit(&out, s.c_str());
    return out;
}

// The caller releases the repository with pdradmin_free. The path and tag strings are given up
// here, once the repository has been created.
pdradmin_pdr_t* openRepository() {
    at_string_t p = str(repositoryFile()), tag = str("Tg");
    pdradmin_pdr_t* pdr = nullptr;
    if (pdradmin_create_ABPDR(&p, &tag, &tag, 0, 0, &pdr) != 0) abort();
    at_strfini(&p);
    at_strfini(&tag);
    return pdr;
}

void BM_CreatePrincipal(benchmark::State& state) {
    // Checked before the repository is opened, so there is nothing to release on this early
    // return.
    if (geteuid() != 0) {
        state.SkipWithError("creations need root");
        return;
    }
    pdradmin_pdr_t* pdr = openRepository();
    at_string_t dom = str("bench@Tg"), pw = str("secret1");
    // Static, so the numbering goes on if the function is entered again and no run asks for a name
    // that an earlier one has created.
    static int next = 0;
    for (auto _ : state) {
        at_string_t u = str("new" + std::to_string(next++));
        if (pdradmin_add_user(pdr, &u, &pw, &dom) != 0) state.SkipWithError("create failed");
        at_strfini(&u);
    }
    state.SetItemsProcessed(state.iterations());
    at_strfini(&dom);
    at_strfini(&pw);
    pdradmin_free(pdr);
}
BENCHMARK(BM_CreatePrincipal)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

void BM_CheckPassword(benchmark::State& state) {
    pdradmin_pdr_t* pdr = openRepository();
    at_string_t dom = str("bench@Tg"), pw = str("secret1");
    int i = 0;
    for (auto _ : state) {
        // Walks through the principals in order and starts again at user0 after user9999, which
        // spreads the checks over the whole repository.
        at_string_t u = str("user" + std::to_string(i++ % kPrincipals));
        if (pdradmin_authenticate_user(pdr, &u, &pw, &dom) != 0) state.SkipWithError("check failed");
        at_strfini(&u);
    }
    state.SetItemsProcessed(state.iterations());
    at_strfini(&dom);
    at_strfini(&pw);
    pdradmin_free(pdr);
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMicrosecond);

void BM_BareWriteFsyncRename(benchmark::State& state) {
    struct stat st {};
    // The size is taken when this benchmark starts, so it reflects the repository as it stands at
    // that moment.
    stat(repositoryFile().c_str(), &st);
    std::string data(static_cast<size_t>(st.st_size), 'x');
    std::string path = scratchDir() + "/bare.pdr", tmp = path + ".tmp";
    for (auto _ : state) {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
        // Waits for the data to reach the disk before the rename puts it under the final name;
        // this wait is the cost that the creations are compared with.
        fsync(fd);
        close(fd);
        if (rename(tmp.c_str(), path.c_str()) != 0) abort();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = static_cast<double>(data.size());
}
// The unit and the iteration count match those of BM_CreatePrincipal, because RatioReporter
// divides one time by the other and both must be in the same unit.
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// Prints the creations' commit rate as a share of the bare loop's (wall
// time per iteration), the figure the target is stated in.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            std::string n = r.benchmark_name();
            // Matches by prefix, because the library appends settings such as the iteration count
            // to the name. If several runs match, the last one counts.
            if (n.find("BM_CreatePrincipal") == 0) create_ = r.GetAdjustedRealTime();
            if (n.find("BM_BareWriteFsyncRename") == 0) bare_ = r.GetAdjustedRealTime();
        }
        // The runs are passed on so that the normal table still appears.
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Rates are the inverse of times, so the creation rate over the bare rate is bare_ /
        // create_: 5 ms per creation against 3 ms per bare write prints 0.60. If either benchmark
        // was filtered out or skipped, its time stays 0 and no line is printed.
        if (create_ > 0 && bare_ > 0)
            printf("creation commit rate / bare write+fsync+rename rate = %.2f (target >= 0.50)\n", bare_ / create_);
    }

private:
    double create_ = 0, bare_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Has to follow Initialize, which removes the flags it knows from argv; whatever is left is an
    // error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
