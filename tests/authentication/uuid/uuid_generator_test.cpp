/*
 * Tests the version 1 UUID generator together with its clock, state file, semaphore and hardware
 * address lookup. Most tests run in a child inside a scratch root, where the state file and the
 * System V objects start out absent. Tests that need exact timestamps call startFakeClock and then
 * set advanceAt, because the first UUID after a reset waits for the clock to move and a clock that
 * stands still would keep it waiting. The checks take the fields out of each UUID and compare them
 * with one another or with the state file read back.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "UuidTestRoot.h"
#include "hostuid.h"
#include "uuid_generator.h"
#include "uuid_text.h"

namespace {

using hostuid::GeneratorState;

uint64_t timestampOf(const os_uuid_t& u) {
    // Joins the 12, 16 and 32 bit parts into the 60 bit timestamp. The mask drops the version
    // digit: 0x1ABC contributes 0xABC as the top part.
    return (static_cast<uint64_t>(u.time_hi_and_version & 0x0FFF) << 48) |
           (static_cast<uint64_t>(u.time_mid) << 32) | u.time_low;
}

uint16_t clockSeqOf(const os_uuid_t& u) {
    // The mask removes the two variant bits, leaving a 14 bit sequence: bytes 0x92 and 0x34 give
    // 0x12 and 0x34, so 0x1234.
    return static_cast<uint16_t>(((u.clock_seq_hi_and_reserved & 0x3F) << 8) | u.clock_seq_low);
}

os_uuid_t parse(const std::string& text) {
    os_uuid_t u;
    hostuid::parse_uuid_text(text.c_str(), &u);
    return u;
}

bool readState(GeneratorState* state) {
    std::string bytes = zebtest::readFile(hostuid::kStateFile);
    // Any other size counts as no state, which covers a file that was only partly written.
    if (bytes.size() != hostuid::kStateFileSize) return false;
    *state = hostuid::decode_state(reinterpret_cast<const unsigned char*>(bytes.data()));
    return true;
}

void writeState(const GeneratorState& state) {
    unsigned char bytes[hostuid::kStateFileSize];
    hostuid::encode_state(state, bytes);
    // ASSERT_TRUE returns from this helper alone; the calling test records the failure but carries
    // on.
    ASSERT_TRUE(zebtest::writeFile(hostuid::kStateFile, std::string(reinterpret_cast<char*>(bytes), sizeof bytes)));
}

// A clock the test moves; while advanceAfter is set, it moves by 1 us once it
// has been read that many more times (a generator waiting for the clock).
// With advanceEvery set, it also moves by 1 us every that many reads.
uint64_t fakeNow = 0;
// These variables are plain globals without locking, so the fake clock suits tests that create
// UUIDs from a single thread.
uint64_t fakeReads = 0;
uint64_t advanceAt = 0;
uint64_t advanceEvery = 0;
uint64_t fakeClock() {
    ++fakeReads;
    if ((advanceAt && fakeReads >= advanceAt) || (advanceEvery && fakeReads % advanceEvery == 0)) {
        // Timestamps count units of 100 ns, so 10 units make the step of 1 us.
        fakeNow += 10;
        // Makes the step happen once; otherwise every later read would pass the >= comparison and
        // move the clock again.
        advanceAt = 0;
    }
    return fakeNow;
}

// Clears both advance settings, so a test has to set them after this call. The reset makes the
// generator start over as in a new process: it consults the state file again and waits for the
// clock to move before the first UUID.
void startFakeClock(uint64_t now, const uint8_t* node = nullptr) {
    fakeNow = now;
    fakeReads = 0;
    advanceAt = 0;
    advanceEvery = 0;
    hostuid::generator_reset(fakeClock, node);
}

std::vector<std::string> toolUuids(const std::string& output) {
    std::vector<std::string> texts;
    std::istringstream in(output);
    int rc;
    std::string text;
    // Reads the tool's "<rc> <text>" pairs and stops at the end or at the first pair that does not
    // fit.
    while (in >> rc >> text) {
        EXPECT_EQ(0, rc) << output;
        texts.push_back(text);
    }
    return texts;
}

TEST(GeneratorClock, TimestampCountsFromTheGregorianReform) {
    struct timeval epoch = {0, 0};
    // From 15 October 1582 to 1 January 1970 there are 141427 days, or 12219292800 seconds, each
    // of 10000000 units.
    EXPECT_EQ(122192928000000000ULL, hostuid::timestamp_of(epoch));
    struct timeval later = {1300000000, 500000};
    // 1300000000.5 seconds are 13000000005000000 units, which are added to the value for the epoch
    // above.
    EXPECT_EQ(135192928005000000ULL, hostuid::timestamp_of(later));
    uint64_t now = hostuid::get_system_time();
    // Holds on any host whose clock is set later than the moment used above.
    EXPECT_GT(now, 135192928005000000ULL);
}

TEST(GeneratorStateFile, LayoutIsSixteenBytesInHostOrder) {
    // All sixteen bytes differ, so a swapped field or byte order would show up in the comparison.
    GeneratorState state = {0x0102030405060708ULL, {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6}, 0xb1b2};
    unsigned char bytes[16];
    hostuid::encode_state(state, bytes);
    // Eight timestamp bytes, six node bytes and two sequence bytes. The low byte comes first in
    // both numbers, as on a little-endian host.
    const unsigned char expected[16] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                        0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xb2, 0xb1};
    EXPECT_EQ(0, std::memcmp(expected, bytes, 16));
    GeneratorState back = hostuid::decode_state(bytes);
    EXPECT_EQ(state.timestamp, back.timestamp);
    EXPECT_EQ(0, std::memcmp(state.node, back.node, 6));
    EXPECT_EQ(state.clock_seq, back.clock_seq);
}

TEST(Generator, ThousandUuidsAreUniqueVersionOneRfcVariant) {
    // The ASSERT macros leave the enclosing function with a plain return, so the body has to be a
    // lambda without a result.
    uuidtest::inScratchRoot([] {
        std::set<std::string> seen;
        std::string first;
        for (int i = 0; i < 1000; ++i) {
            char* text = nullptr;
            int length = -1;
            ASSERT_EQ(0, get_os_uuid_str_new(nullptr, &text, &length));
            ASSERT_EQ(38, length);
            os_uuid_t u = parse(text);
            // The top four bits hold version 1, and the top two bits of the sequence byte are 10
            // for the RFC variant.
            EXPECT_EQ(0x1000, u.time_hi_and_version & 0xF000) << text;
            EXPECT_EQ(0x80, u.clock_seq_hi_and_reserved & 0xC0) << text;
            EXPECT_TRUE(seen.insert(text).second) << "duplicate " << text;
            if (i == 0) first = text;
            uuid_free(nullptr, text);
        }
        // The first UUID of the process wrote the state file, mode 0644.
        GeneratorState state;
        ASSERT_TRUE(readState(&state));
        os_uuid_t u = parse(first);
        // Comparing with the first UUID relies on the whole loop finishing within the ten seconds
        // after which the state is written again.
        EXPECT_EQ(timestampOf(u), state.timestamp);
        EXPECT_EQ(0, std::memcmp(u.node, state.node, 6));
        // The file stores 16 bits of sequence but a UUID carries only 14, so the stored value is
        // masked before comparing.
        EXPECT_EQ(clockSeqOf(u), state.clock_seq & 0x3FFF);
        struct stat info;
        ASSERT_EQ(0, stat(hostuid::kStateFile, &info));
        EXPECT_EQ(0644u, info.st_mode & 07777);
    });
}

TEST(Generator, CountsUpWithinOneClockReadingAndWaitsAfter1025) {
    uuidtest::inScratchRoot([] {
        const uint64_t t = 135192928005000000ULL;
        startFakeClock(t);
        advanceAt = 50;  // the first UUID waits for the clock to move
        os_uuid_t u;
        std::set<uint64_t> stamps;
        for (int i = 0; i < 1025; ++i) {
            ASSERT_EQ(0, hostuid::uuid_create(&u));
            // The clock now reads t + 10 and each further UUID adds one to that reading, so the
            // loop hands out t + 10 up to t + 1034.
            ASSERT_EQ(t + 10 + static_cast<uint64_t>(i), timestampOf(u)) << "UUID " << i;
            stamps.insert(timestampOf(u));
        }
        // The 1026th at the same reading waits until the clock moves.
        uint64_t readsBefore = fakeReads;
        // Must be set before the call: it lets the clock move on the hundredth read from here,
        // without which the wait would not end.
        advanceAt = fakeReads + 100;
        ASSERT_EQ(0, hostuid::uuid_create(&u));
        EXPECT_EQ(t + 20, fakeNow) << "the clock was not read until it moved";
        EXPECT_GE(fakeReads - readsBefore, 100u);
        // Its timestamp repeats none given out at the earlier reading.
        EXPECT_TRUE(stamps.insert(timestampOf(u)).second) << timestampOf(u) - t;
        // The new reading, t + 20, was already given out as the 11th UUID's timestamp, so the
        // generator has to go beyond the last count, t + 1034.
        EXPECT_GT(timestampOf(u), t + 10 + 1024);
        // A reading past every count starts again at the reading.
        fakeNow = t + 5000;
        ASSERT_EQ(0, hostuid::uuid_create(&u));
        // This reading lies above every timestamp handed out so far, so it is used as it is and
        // the next UUID adds one.
        EXPECT_EQ(t + 5000, timestampOf(u));
        ASSERT_EQ(0, hostuid::uuid_create(&u));
        EXPECT_EQ(t + 5001, timestampOf(u));
    });
}

struct ClockSeqCase {
    const char* name;
    bool same_node;
    int64_t state_offset;  // state timestamp minus the UUID's clock reading
    uint16_t stored;
    int expected;  // -1: a random sequence
};

class GeneratorClockSeq : public ::testing::TestWithParam<ClockSeqCase> {};

TEST_P(GeneratorClockSeq, FollowsTheStateFile) {
    const ClockSeqCase c = GetParam();
    uuidtest::inScratchRoot([&] {
        const uint8_t node[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const uint64_t t = 135192928005000000ULL;
        int differing = 0;
        // A random 14 bit sequence can match the stored one by chance, once in 16384 draws. With
        // three rounds the test fails only if all of them match.
        for (int round = 0; round < 3; ++round) {
            // The UUID's reading is t + 10, since the clock moves once before it. Rounds lie
            // 1000000000 units, or 100 seconds, apart, so each reading is well past the timestamps
            // of the round before.
            GeneratorState state = {t + 10 + c.state_offset + round * 1000000000LL, {}, c.stored};
            std::memcpy(state.node, node, 6);
            // Flipping all bits of the last byte is certain to give another node: 0x55 becomes
            // 0xAA.
            if (!c.same_node) state.node[5] ^= 0xFF;
            writeState(state);
            startFakeClock(t + round * 1000000000LL, node);
            advanceAt = 5;
            os_uuid_t u;
            ASSERT_EQ(0, hostuid::uuid_create(&u));
            EXPECT_EQ(0, std::memcmp(node, u.node, 6));
            if (c.expected >= 0) {
                // Masked because the UUID holds just the low 14 bits of the sequence.
                EXPECT_EQ(c.expected & 0x3FFF, clockSeqOf(u)) << c.name;
            } else if (clockSeqOf(u) != (c.stored & 0x3FFF)) {
                ++differing;
            }
            // The state now holds this UUID's values.
            GeneratorState now;
            ASSERT_TRUE(readState(&now));
            EXPECT_EQ(timestampOf(u), now.timestamp);
            EXPECT_EQ(clockSeqOf(u), now.clock_seq & 0x3FFF);
        }
        if (c.expected < 0) {
            EXPECT_GT(differing, 0) << c.name << ": the stored sequence was kept";
        }
    });
}

// A stored timestamp later than the clock means that the clock went back, so the sequence goes up
// by one: 0x1234 becomes 0x1235, and 0xFFFF wraps to 0 in 16 bits. An earlier one keeps the
// sequence, and a state from another node is not continued at all.
INSTANTIATE_TEST_SUITE_P(
    Table, GeneratorClockSeq,
    ::testing::Values(ClockSeqCase{"earlier state", true, -1000, 0x1234, 0x1234},
                      ClockSeqCase{"later state", true, 1000, 0x1234, 0x1235},
                      ClockSeqCase{"later state wraps", true, 1000, 0xFFFF, 0x0000},
                      ClockSeqCase{"other node", false, -1000, 0x1234, -1}),
    [](const ::testing::TestParamInfo<ClockSeqCase>& info) {
        // gtest does not accept spaces in the names of parameterised tests, so "other node"
        // becomes "other_node".
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

TEST(Generator, StateIsWrittenOnFirstUuidThenEveryTenSeconds) {
    uuidtest::inScratchRoot([] {
        const uint8_t node[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
        const uint64_t t = 135192928005000000ULL;
        // A state written just before still does not stop the first write.
        GeneratorState recent = {t - 10, {}, 7};
        std::memcpy(recent.node, node, 6);
        writeState(recent);
        startFakeClock(t, node);
        advanceAt = 5;
        os_uuid_t first, u;
        ASSERT_EQ(0, hostuid::uuid_create(&first));
        GeneratorState state;
        ASSERT_TRUE(readState(&state));
        EXPECT_EQ(timestampOf(first), state.timestamp);
        // The stored state has the same node and an earlier timestamp, so its sequence is carried
        // on unchanged.
        EXPECT_EQ(7, state.clock_seq);

        // Stops 100 units, or 10 us, short of the interval since the first UUID. The later step of
        // 100 lands exactly on it, so the limit itself already counts as due.
        fakeNow += hostuid::kStateSaveInterval - 100;
        ASSERT_EQ(0, hostuid::uuid_create(&u));
        ASSERT_TRUE(readState(&state));
        EXPECT_EQ(timestampOf(first), state.timestamp) << "state written again within 10 s";

        fakeNow += 100;
        ASSERT_EQ(0, hostuid::uuid_create(&u));
        ASSERT_TRUE(readState(&state));
        EXPECT_EQ(timestampOf(u), state.timestamp) << "state not written after 10 s";
    });
}

TEST(Generator, StateFileOfEarlierProcessCarriesTheClockSequence) {
    uuidtest::inScratchRoot([] {
        // The second run finds the state file left by the first and must still replace it with
        // values of its own.
        for (int run = 0; run < 2; ++run) {
            std::string output;
            ASSERT_EQ(0, zebtest::runProgram({uuidtest::kToolPath, "new", "3"}, &output)) << output;
            std::vector<std::string> texts = toolUuids(output);
            ASSERT_EQ(3u, texts.size()) << output;
            // A process saves its state with its first UUID, and the next two follow well within
            // the save interval, so the file matches texts[0] and not the last one.
            os_uuid_t u = parse(texts[0]);
            GeneratorState state;
            ASSERT_TRUE(readState(&state));
            EXPECT_EQ(timestampOf(u), state.timestamp);
            EXPECT_EQ(0, std::memcmp(u.node, state.node, 6));
            EXPECT_EQ(clockSeqOf(u), state.clock_seq & 0x3FFF);
        }
    });
}

TEST(Generator, EightProcessesAtOnceNeverShareATimestamp) {
    uuidtest::inScratchRoot([] {
        constexpr int kProcesses = 8;
        const std::string count = "3000";
        std::vector<std::string> outputs(kProcesses);
        std::vector<pid_t> pids;
        zebtest::TempDir dir("hostuid-gen");
        for (int p = 0; p < kProcesses; ++p) {
            // All processes are started before the first wait, so that they compete for the
            // generator at the same time.
            pids.push_back(uuidtest::startTool(dir.file("out" + std::to_string(p)), {"new", count}));
        }
        for (pid_t pid : pids) EXPECT_EQ(0, authbase_test::waitExit(pid));
        std::set<std::string> texts;
        std::set<uint64_t> stamps;
        size_t total = 0;
        for (int p = 0; p < kProcesses; ++p) {
            for (const std::string& text : toolUuids(zebtest::readFile(dir.file("out" + std::to_string(p))))) {
                ++total;
                EXPECT_TRUE(texts.insert(text).second) << "duplicate " << text;
                // Stricter than comparing the texts, where a different clock sequence or node
                // could hide a timestamp given out twice.
                EXPECT_TRUE(stamps.insert(timestampOf(parse(text))).second) << "timestamp repeated by " << text;
            }
        }
        // Catches a process that printed fewer UUIDs than asked for, which the checks for
        // duplicates would not notice.
        EXPECT_EQ(kProcesses * 3000u, total);
    });
}

// Two processes with the same hardware address whose clocks give the same
// reading: the second must not repeat the first one's UUID.
TEST(Generator, ProcessesAtTheSameClockReadingGetDifferentUuids) {
    uuidtest::inScratchRoot([] {
        const uint8_t node[6] = {0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
        std::set<std::string> seen;
        for (int p = 0; p < 3; ++p) {
            int report[2];
            ASSERT_EQ(0, pipe(report));
            pid_t pid = fork();
            if (pid == 0) {
                // Each child sets the same time and node and the parent waits for it before
                // forking the next, so only what is kept outside the process can tell the later
                // ones which timestamps are used.
                startFakeClock(135192928005000000ULL, node);
                advanceAt = 5;
                os_uuid_t u;
                int rc = hostuid::uuid_create(&u);
                if (write(report[1], &u, sizeof u) != static_cast<ssize_t>(sizeof u)) rc = 99;
                // Leaves without running the exit handlers copied from the test program.
                _exit(rc);
            }
            // With the parent's write end closed, the read below returns 0 instead of blocking if
            // the child dies before it writes.
            close(report[1]);
            os_uuid_t u;
            ASSERT_EQ(static_cast<ssize_t>(sizeof u), read(report[0], &u, sizeof u));
            close(report[0]);
            ASSERT_EQ(0, authbase_test::waitExit(pid));
            // Room for the 38 characters of the text and its terminator.
            char text[39];
            hostuid::format_uuid(u, text);
            EXPECT_EQ(0, std::memcmp(node, u.node, 6));
            EXPECT_TRUE(seen.insert(text).second) << "process " << p << " repeated " << text;
        }
    });
}

// Runs count UUIDs in a child with a fake clock starting at now; returns
// their timestamps.
std::vector<uint64_t> stampsFromChild(uint64_t now, int count, uint64_t every) {
    const uint8_t node[6] = {0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
    std::vector<uint64_t> stamps(static_cast<size_t>(count));
    int report[2];
    if (pipe(report) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        startFakeClock(now, node);
        advanceAt = 5;
        advanceEvery = every;
        for (uint64_t& stamp : stamps) {
            os_uuid_t u;
            if (hostuid::uuid_create(&u) != 0) _exit(1);
            stamp = timestampOf(u);
        }
        size_t bytes = stamps.size() * sizeof(uint64_t);
        _exit(write(report[1], stamps.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 2);
    }
    close(report[1]);
    size_t got = 0, want = stamps.size() * sizeof(uint64_t);
    // A pipe may deliver the data in pieces, so reading goes on until all of it has come; 1025
    // stamps are 8200 bytes. It happens before waitExit because a child blocked on a full pipe
    // would never exit.
    while (got < want) {
        ssize_t n = read(report[0], reinterpret_cast<char*>(stamps.data()) + got, want - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(report[0]);
    if (authbase_test::waitExit(pid) != 0 || got != want) return {};
    return stamps;
}

// The first process used every count of a clock reading; a second process at
// that reading waits for the clock instead of repeating the first timestamp.
TEST(Generator, SecondProcessWaitsWhenTheReadingIsUsedUp) {
    uuidtest::inScratchRoot([] {
        const uint64_t t = 135192928005000000ULL;
        // Uses up the reading t + 10 completely, with timestamps t + 10 to t + 1034.
        std::vector<uint64_t> first = stampsFromChild(t, 1025, 0);
        ASSERT_EQ(1025u, first.size());
        EXPECT_EQ(t + 10, first.front());
        EXPECT_EQ(t + 10 + 1024, first.back());
        // This child starts at the same time, so a single step would leave it at the used-up
        // reading. Moving the clock every 500 reads lets its wait come to an end.
        std::vector<uint64_t> second = stampsFromChild(t, 3, 500);
        ASSERT_EQ(3u, second.size());
        EXPECT_GT(second[0], first.back());
        EXPECT_GT(second[1], second[0]);
        EXPECT_GT(second[2], second[1]);
    });
}

TEST(Generator, ThreadsOfOneProcessGetDistinctUuids) {
    uuidtest::inScratchRoot([] {
        constexpr int kThreads = 8, kEach = 2000;
        // Sized before the threads start and not resized later. Each thread appends only to its
        // own list, so no lock is needed.
        std::vector<std::vector<std::string>> made(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&made, t] {
                for (int i = 0; i < kEach; ++i) {
                    char* text = nullptr;
                    int length = 0;
                    // The list keeps a std::string copy, so the library's text can be freed right
                    // after. A failed call adds nothing and shows up in the size check after the
                    // join.
                    if (get_os_uuid_str_new(nullptr, &text, &length) == 0) made[t].push_back(text);
                    uuid_free(nullptr, text);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        std::set<uint64_t> stamps;
        for (const auto& list : made) {
            EXPECT_EQ(static_cast<size_t>(kEach), list.size());
            for (const auto& text : list)
                EXPECT_TRUE(stamps.insert(timestampOf(parse(text))).second) << "timestamp repeated by " << text;
        }
    });
}

TEST(Generator, NoArpEntryGivesRandomNodeAndSequencePerUuid) {
    uuidtest::inScratchRoot([] {
        ASSERT_EQ(0, unshare(CLONE_NEWNET));  // only a down loopback: no hardware address
        uint8_t mac[6];
        EXPECT_EQ(0, hostuid::getMacAddress(mac));
        // The child inherits the generator's memory from the test program, so anything remembered
        // from earlier tests, such as a node, is dropped first.
        hostuid::generator_reset();
        std::set<std::string> nodes;
        std::set<uint16_t> seqs;
        for (int i = 0; i < 50; ++i) {
            os_uuid_t u;
            ASSERT_EQ(0, hostuid::uuid_create(&u));
            // The length is given because a random node may contain zero bytes, which would end a
            // C string early.
            nodes.insert(std::string(reinterpret_cast<char*>(u.node), 6));
            seqs.insert(clockSeqOf(u));
        }
        EXPECT_EQ(50u, nodes.size());
        // Random nodes have far more bits than the 14 of a sequence, where 50 draws may well
        // contain a repeat, so this limit leaves room for some.
        EXPECT_GT(seqs.size(), 40u);
    });
}

TEST(Generator, HardwareAddressLookupStaysInsideTheInterfaceList) {
    // Whatever this host answers, the walk must not read past the list
    // (checked under AddressSanitizer) and a found address is kept.
    uint8_t mac[6] = {};
    int found = hostuid::getMacAddress(mac);
    EXPECT_TRUE(found == 0 || found == 1);
    if (found) {
        EXPECT_NE(std::string(6, '\0'), std::string(reinterpret_cast<char*>(mac), 6));
    }
}

// The key is the first column of these tables, in decimal. An empty result means that no line has
// the key or that the file could not be read.
std::string sysvLine(const char* file, int key) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long k = 0;
        fields >> k;
        if (k == key) return line;
    }
    return "";
}

TEST(GeneratorSemaphore, OwnerOnlyWithItsOwnKey) {
    uuidtest::inScratchRoot([] {
        char* text = nullptr;
        int length = 0;
        ASSERT_EQ(0, get_os_uuid_str_new(nullptr, &text, &length));
        uuid_free(nullptr, text);
        // With no creation flag and a count of 0 this only looks up an existing set, so it fails
        // unless the call above made one.
        int id = semget(hostuid::kGeneratorIpcKey, 0, 0);
        ASSERT_GE(id, 0);
        struct semid_ds info;
        // Linux leaves it to the program to declare the union that semctl takes as its fourth
        // argument.
        union {
            int val;
            struct semid_ds* buf;
        } arg;
        arg.buf = &info;
        ASSERT_EQ(0, semctl(id, 0, IPC_STAT, arg));
        EXPECT_EQ(0600, info.sem_perm.mode & 0777);
        EXPECT_EQ(1u, info.sem_nsems);
        // The value is 1 while the semaphore is free and 0 while it is held.
        EXPECT_EQ(1, semctl(id, 0, GETVAL)) << "semaphore not given back";
        // Meaningful only because the scratch root has its own IPC namespace, where no set of the
        // host can be found.
        EXPECT_EQ(-1, semget(1, 0, 0)) << "a set with key 1 was made";
        std::string shm = sysvLine("/proc/sysvipc/shm", hostuid::kGeneratorIpcKey);
        ASSERT_FALSE(shm.empty());
        EXPECT_NE(std::string::npos, shm.find(" 600 ")) << shm;
    });
}

TEST(GeneratorSemaphore, WaitIsLimitedAndForeignHoldIsNotReleased) {
    uuidtest::inScratchRoot([] {
        char* text = nullptr;
        int length = 0;
        // The first UUID creates the semaphore set, which has to exist before its value can be
        // changed below.
        ASSERT_EQ(0, get_os_uuid_str_new(nullptr, &text, &length));
        uuid_free(nullptr, text);
        int id = semget(hostuid::kGeneratorIpcKey, 0, 0);
        ASSERT_GE(id, 0);
        ASSERT_EQ(0, semctl(id, 0, SETVAL, 0));  // as if another process held it forever
        auto start = std::chrono::steady_clock::now();
        text = nullptr;
        // The call is expected to succeed without the semaphore once its wait runs out.
        ASSERT_EQ(0, get_os_uuid_str_new(nullptr, &text, &length));
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_STRNE(nullptr, text);
        uuid_free(nullptr, text);
        // The limits are wide so that a busy machine does not fail the test, yet they still rule
        // out both no wait and an endless one.
        EXPECT_GE(waited, 4.0);
        EXPECT_LT(waited, 15.0);
        // A release without a matching take would have raised the value to 1 and let others in
        // while the supposed holder still had it.
        EXPECT_EQ(0, semctl(id, 0, GETVAL)) << "released a hold it never took";
    });
}

TEST(Generator, UnwritableStateFileFailsWithFive) {
    uuidtest::inScratchRoot([] {
        // The read-only flag can be changed for /etc alone only if it is a mount point, so it is
        // first bound onto itself and then remounted.
        ASSERT_EQ(0, mount("/etc", "/etc", nullptr, MS_BIND, nullptr));
        ASSERT_EQ(0, mount(nullptr, "/etc", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr));
        // Makes the next UUID count as the first one again, which is when the state file has to be
        // written.
        hostuid::generator_reset();
        char* text = nullptr;
        int length = 0;
        EXPECT_EQ(5, get_os_uuid_str_new(nullptr, &text, &length));
        EXPECT_EQ(nullptr, text);
        os_uuid_t u;
        EXPECT_EQ(5, hostuid::os_uuid_generate(&u));
        // Unlike the text call, which hands out no text on this error, the record call returns 5
        // and still fills in the UUID.
        EXPECT_EQ(0x1000, u.time_hi_and_version & 0xF000) << "the record is filled all the same";
    });
}

}  // namespace
