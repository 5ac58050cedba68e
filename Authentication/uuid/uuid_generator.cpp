#include "uuid_generator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "uuid_debug.h"
#include "uuid_registry.h"
#include "uuid_text.h"

namespace hostuid {

const char* const kStateFile = "/etc/.stateosuuid";

namespace {

constexpr key_t kIpcKey = kGeneratorIpcKey;
constexpr int kIpcMode = kGeneratorIpcMode;
constexpr int kSemaphoreWaitSeconds = 5;

// Process-wide generator values, guarded by generator_mutex and, across
// processes, by the semaphore.
pthread_mutex_t generator_mutex = PTHREAD_MUTEX_INITIALIZER;
ClockFunction clock_source = nullptr;
bool clock_started = false;
uint64_t time_last = 0;
uint16_t uuids_this_tick = 0;
uint64_t last_issued = 0;
bool have_saved_node = false;
uint8_t saved_node[6];
bool state_read = false;
GeneratorState st;
bool next_save_set = false;
uint64_t next_save = 0;
bool rand_seeded = false;
struct random_data rand_state;
char rand_buffer[128];
bool lrand_seeded = false;
unsigned short lrand_state[3];

int semaphore_id = -1;
bool shared_tried = false;
volatile uint64_t* shared_last = nullptr;

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

uint64_t read_clock() { return clock_source ? clock_source() : get_system_time(); }

uint32_t seed_from(uint64_t timestamp) {
    uint64_t shifted = timestamp >> 10;
    return static_cast<uint32_t>(shifted) ^ static_cast<uint32_t>(shifted >> 32);
}

// rand() and lrand48() sequences, kept in private state so that the
// program's own random sequences are left alone.
uint16_t true_random() {
    if (!rand_seeded) {
        std::memset(&rand_state, 0, sizeof rand_state);
        initstate_r(seed_from(read_clock()), rand_buffer, sizeof rand_buffer, &rand_state);
        rand_seeded = true;
    }
    int32_t value = 0;
    random_r(&rand_state, &value);
    return static_cast<uint16_t>(value & 0xFFFF);
}

uint32_t random_node_word() {
    if (!lrand_seeded) {
        uint32_t seed = seed_from(read_clock());
        lrand_state[0] = 0x330E;
        lrand_state[1] = static_cast<unsigned short>(seed & 0xFFFF);
        lrand_state[2] = static_cast<unsigned short>(seed >> 16);
        lrand_seeded = true;
    }
    return static_cast<uint32_t>(nrand48(lrand_state));
}

int open_semaphore() {
    if (semaphore_id >= 0) return semaphore_id;
    int id = semget(kIpcKey, 1, IPC_CREAT | IPC_EXCL | kIpcMode);
    if (id >= 0) {
        semun arg;
        arg.val = 1;
        semctl(id, 0, SETVAL, arg);
    } else if (errno == EEXIST) {
        id = semget(kIpcKey, 1, kIpcMode);
    }
    semaphore_id = id;
    return id;
}

// Waits at most kSemaphoreWaitSeconds; false when the semaphore is not held.
bool take_semaphore() {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kSemaphoreWaitSeconds;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int id = open_semaphore();
        if (id < 0) return false;
        for (;;) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            struct timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
            if (left.tv_nsec < 0) {
                left.tv_nsec += 1000000000L;
                --left.tv_sec;
            }
            if (left.tv_sec < 0) return false;
            struct sembuf op = {0, -1, SEM_UNDO};
            if (semtimedop(id, &op, 1, &left) == 0) return true;
            if (errno != EINTR) break;
        }
        if (errno != EIDRM && errno != EINVAL) return false;
        semaphore_id = -1;  // removed under us: open it afresh
    }
    return false;
}

void give_semaphore() {
    struct sembuf op = {0, 1, SEM_UNDO};
    semop(semaphore_id, &op, 1);
}

// The last timestamp given out on this host, shared by all processes that may
// use the semaphore; without it two processes could hand out the same
// timestamp with the same node and clock sequence.
volatile uint64_t* shared_timestamp() {
    if (!shared_tried) {
        shared_tried = true;
        int id = shmget(kIpcKey, sizeof(uint64_t), IPC_CREAT | kIpcMode);
        if (id >= 0) {
            void* at = shmat(id, nullptr, 0);
            if (at != reinterpret_cast<void*>(-1)) shared_last = static_cast<volatile uint64_t*>(at);
        }
    }
    return shared_last;
}

__attribute__((destructor)) void detach_shared_timestamp() {
    if (shared_last) shmdt(const_cast<uint64_t*>(shared_last));
}

// Guards the process-wide generator values among this process's threads.
class ProcessLock {
public:
    ProcessLock() { pthread_mutex_lock(&generator_mutex); }
    ~ProcessLock() { pthread_mutex_unlock(&generator_mutex); }
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
};

// Makes generation exclusive across processes; given back only when taken.
class SemaphoreLock {
public:
    SemaphoreLock() : held_(take_semaphore()) {}
    ~SemaphoreLock() {
        if (held_) give_semaphore();
    }
    SemaphoreLock(const SemaphoreLock&) = delete;
    SemaphoreLock& operator=(const SemaphoreLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// The clock reading plus the count of UUIDs already made at that reading.
// A timestamp is never given out twice: when a new reading falls inside the
// counts already used (here or, through the shared value, by another
// process), counting continues from the last timestamp, at most
// kUuidsPerTick ahead of the clock.
uint64_t next_timestamp(volatile uint64_t* shared) {
    // The shared value is the last timestamp given out on the host by anyone,
    // this process included.
    uint64_t floor = shared ? *shared : last_issued;
    if (!clock_started) {
        time_last = read_clock();
        uuids_this_tick = kUuidsPerTick;
        clock_started = true;
    }
    uint64_t timestamp;
    for (;;) {
        uint64_t now = read_clock();
        if (now != time_last) {
            uuids_this_tick = 0;
            time_last = now;
        } else if (uuids_this_tick < kUuidsPerTick) {
            ++uuids_this_tick;
        } else {
            continue;  // faster than the clock: wait until it moves
        }
        timestamp = now + uuids_this_tick;
        if (floor == 0 || timestamp > floor) break;
        // Nobody runs more than kUuidsPerTick ahead of the clock, so a larger
        // gap means the clock was set back: the clock sequence changes instead.
        if (floor - now > kUuidsPerTick) break;
        if (floor + 1 - now <= kUuidsPerTick) {
            uuids_this_tick = static_cast<uint16_t>(floor + 1 - now);
            timestamp = floor + 1;
            break;
        }
        // Every count at this reading is used: wait until the clock moves.
    }
    last_issued = timestamp;
    if (shared) *shared = timestamp;
    return timestamp;
}

void get_ieee_node_identifier(uint8_t node[6]) {
    if (have_saved_node) {
        std::memcpy(node, saved_node, 6);
        return;
    }
    if (getMacAddress(saved_node)) {
        have_saved_node = true;
        std::memcpy(node, saved_node, 6);
        return;
    }
    uint32_t high = random_node_word();
    uint16_t low = true_random();
    std::memcpy(node, &high, 4);
    std::memcpy(node + 4, &low, 2);
}

void try_read_state() {
    if (state_read) return;
    FILE* f = std::fopen(kStateFile, "rbe");
    if (!f) return;
    unsigned char bytes[kStateFileSize];
    if (std::fread(bytes, kStateFileSize, 1, f) == 1) {
        st = decode_state(bytes);
        state_read = true;
    }
    std::fclose(f);
}

uint16_t clock_sequence(uint64_t timestamp, const uint8_t node[6]) {
    try_read_state();
    if (!state_read || std::memcmp(node, st.node, 6) != 0) return true_random();
    uint16_t seq = st.clock_seq;
    if (timestamp < st.timestamp) ++seq;
    return seq;
}

void fill_record(os_uuid_t* u, uint64_t timestamp, uint16_t seq, const uint8_t node[6]) {
    u->time_low = static_cast<uint32_t>(timestamp);
    u->time_mid = static_cast<uint16_t>(timestamp >> 32);
    u->time_hi_and_version = static_cast<uint16_t>(((timestamp >> 48) & 0x0FFF) | 0x1000);
    u->clock_seq_low = static_cast<uint8_t>(seq & 0xFF);
    u->clock_seq_hi_and_reserved = static_cast<uint8_t>(((seq >> 8) & 0x3F) | 0x80);
    std::memcpy(u->node, node, 6);
}

int save_state(uint64_t timestamp) {
    if (!next_save_set) {
        next_save = timestamp;
        next_save_set = true;
    }
    if (timestamp < next_save) return 0;
    unsigned char bytes[kStateFileSize];
    encode_state(st, bytes);
    if (replace_file(kStateFile, bytes, sizeof bytes, false) != 0) return 3;
    next_save = timestamp + kStateSaveInterval;
    return 0;
}

}  // namespace

void encode_state(const GeneratorState& state, unsigned char out[kStateFileSize]) {
    std::memcpy(out, &state.timestamp, 8);
    std::memcpy(out + 8, state.node, 6);
    std::memcpy(out + 14, &state.clock_seq, 2);
}

GeneratorState decode_state(const unsigned char in[kStateFileSize]) {
    GeneratorState state;
    std::memcpy(&state.timestamp, in, 8);
    std::memcpy(state.node, in + 8, 6);
    std::memcpy(&state.clock_seq, in + 14, 2);
    return state;
}

uint64_t timestamp_of(const struct timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 10000000ULL + static_cast<uint64_t>(tv.tv_usec) * 10ULL +
           kGregorianOffset;
}

uint64_t get_system_time() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return timestamp_of(tv);
}

namespace {

// Asks the system for the hardware address of each interface address in the
// list (exactly the entries the system filled in).
bool find_arp_entry(int sock, const struct ifreq* entries, size_t count, uint8_t node[6]) {
    for (size_t i = 0; i < count; ++i) {
        struct arpreq request;
        std::memset(&request, 0, sizeof request);
        std::memcpy(&request.arp_pa, &entries[i].ifr_addr, sizeof request.arp_pa);
        request.arp_ha.sa_family = 0;
        if (ioctl(sock, SIOCGARP, &request) == 0) {
            std::memcpy(node, request.arp_ha.sa_data, 6);
            return true;
        }
    }
    return false;
}

}  // namespace

int getMacAddress(uint8_t node[6]) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    bool found = false;
    // Most hosts have a few addresses: try a buffer on the stack first, and
    // size one for the reported count when the list might not have fitted.
    struct ifreq local[16];
    struct ifconf conf;
    conf.ifc_len = sizeof local;
    conf.ifc_req = local;
    if (ioctl(sock, SIOCGIFCONF, &conf) == 0) {
        if (conf.ifc_len < static_cast<int>(sizeof local)) {
            found = find_arp_entry(sock, local, static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq), node);
        } else {
            conf.ifc_len = 0;
            conf.ifc_req = nullptr;
            if (ioctl(sock, SIOCGIFCONF, &conf) == 0 && conf.ifc_len > 0) {
                std::vector<struct ifreq> entries(static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq));
                conf.ifc_len = static_cast<int>(entries.size() * sizeof(struct ifreq));
                conf.ifc_req = entries.data();
                if (ioctl(sock, SIOCGIFCONF, &conf) == 0)
                    found = find_arp_entry(sock, entries.data(),
                                           static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq), node);
            }
        }
    }
    close(sock);
    return found ? 1 : 0;
}

int uuid_create(os_uuid_t* uuid) {
    std::memset(uuid, 0, sizeof *uuid);
    ProcessLock process_lock;
    // The node depends on nothing other processes share, so it is found
    // before the system-wide semaphore is taken.
    uint8_t node[6];
    get_ieee_node_identifier(node);
    SemaphoreLock semaphore;
    uint64_t timestamp = next_timestamp(semaphore.held() ? shared_timestamp() : nullptr);
    uint16_t seq = clock_sequence(timestamp, node);
    fill_record(uuid, timestamp, seq, node);
    st.timestamp = timestamp;
    std::memcpy(st.node, node, 6);
    st.clock_seq = seq;
    return save_state(timestamp);
}

int os_uuid_generate(os_uuid_t* uuid) {
    debug_line(1, "os_uuid_generate: Calling uuid_create.\n");
    os_uuid_t local;
    int rc = uuid_create(&local);
    *uuid = local;
    return rc == 0 ? 0 : 5;
}

void generator_reset(ClockFunction clock, const uint8_t* node) {
    pthread_mutex_lock(&generator_mutex);
    clock_source = clock;
    clock_started = false;
    time_last = 0;
    uuids_this_tick = 0;
    last_issued = 0;
    have_saved_node = node != nullptr;
    if (node) std::memcpy(saved_node, node, 6);
    state_read = false;
    next_save_set = false;
    next_save = 0;
    rand_seeded = false;
    lrand_seeded = false;
    semaphore_id = -1;
    pthread_mutex_unlock(&generator_mutex);
}

}  // namespace hostuid

extern "C" int get_os_uuid_str_new(void* handle, char** text, int* length) {
    using hostuid::debug_line;
    debug_line(1, "get_os_uuid_str_new: Entered.\n");
    auto* record = static_cast<os_uuid_t*>(std::malloc(sizeof(os_uuid_t)));
    if (!record) {
        debug_line(0, "\tget_os_uuid_str_new: error in malloc.\n");
        return 3;
    }
    int rc = hostuid::os_uuid_generate(record);
    if (rc == 0) {
        *length = 0;
        rc = os_uuid_to_string(handle, record, text, length);
        if (rc != 0) debug_line(0, "\tget_os_uuid_str_new: error converting os uuid to string.\n");
    }
    std::free(record);
    debug_line(1, "get_os_uuid_str_new: exiting.\n");
    return rc;
}
