/*
 * Feeds LDF files to LdfReader and checks what its calls return. The files come either from
 * LdfWriter, to show that both sides agree, or from byte vectors built here, which allow damage
 * the writer would not produce. The reader keeps a current position: get_next hands out the next
 * entry that passes the filters and moves on, so calls on one reader depend on those before.
 * Results are compared as numbers, among them 0 for success, 12 at the end of the entries, 7 for
 * damage or a refused position and 10 for an unsupported version.
 */
#include "HashTable.h"
#include "LdfReader.h"
#include "LdfWriter.h"
#include "TestSupport.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Writes the highest byte first whatever the machine's own order: 22900, which is 0x5974, becomes
// 00 00 59 74.
void put32(Bytes& b, u32 v)
{
    b.push_back(static_cast<unsigned char>(v >> 24));
    b.push_back(static_cast<unsigned char>(v >> 16));
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void set32(Bytes& b, size_t at, u32 v)
{
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}

// A 117-byte header written out field by field.
Bytes header(u32 total, u32 offset_end, u32 flags = 0, u32 major = 3, u32 minor = 0, u32 sig = 22900)
{
    Bytes b;
    put32(b, sig);
    put32(b, major);
    put32(b, minor);
    std::string sys = "nodeA";
    sys.resize(33, '\0');
    b.insert(b.end(), sys.begin(), sys.end());
    put32(b, 6);           // platform
    put32(b, 1000);        // created
    put32(b, 2000);        // modified
    put32(b, total);
    for (int i = 0; i < 12; ++i)
        put32(b, 0);       // per severity, per object tag
    put32(b, flags);
    // Starts at offset 113: 12 bytes of signature and version, 33 of name, 16 of numbers, 48 of
    // counters and 4 of flags come before it. The tests patch this place with set32 once the
    // file's size is known.
    put32(b, offset_end);
    return b;
}

// One entry written out field by field; payload given whole (with its NUL).
void entry(Bytes& b, const std::string& payload, u8 sev = 1, u32 msgcat = (25u << 16) | 7, u8 otag = 3,
           u8 version = 1, u32 data_size = 0xFFFFFFFFu)
{
    // 0xFFFFFFFF stands for the payload's real size; any other value is written as given, so an
    // entry can claim more or less than it has. The fields before the payload take 23 bytes.
    put32(b, data_size == 0xFFFFFFFFu ? static_cast<u32>(payload.size()) : data_size);
    b.push_back(version);
    b.push_back(sev);
    put32(b, 1234567);     // timestamp
    put32(b, msgcat);
    b.push_back(otag);
    put32(b, 42);          // line
    put32(b, 9);           // seq
    b.insert(b.end(), payload.begin(), payload.end());
}

std::string fields(const std::vector<std::string>& f)
{
    std::string s;
    // The 0xFF byte ends each string, even an empty one, and a single NUL ends the payload.
    for (const std::string& x : f)
        s += x + "\xff";
    s.push_back('\0');
    return s;
}

std::vector<std::string> texts(VList* l)
{
    std::vector<std::string> out;
    for (VElem* e = l ? l->head() : nullptr; e != nullptr; e = e->next())
        out.push_back(e->getstr());
    return out;
}

class LdfReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment names the directory and the local node before the writer and the reader
        // are initialised. Each test gets a new fixture, so the files and the names table do not
        // carry over.
        dir = std::make_unique<zebtest::TempDir>("ldfread");
        setenv("ZEB_LDF", dir->path().c_str(), 1);
        setenv("TAQONE_LOCAL_NAME", "nodeA", 1);
        LdfWriter::init("ldfread");
        LdfReader::init("ldfread");
        names.init(8, ht_func);
    }
    void TearDown() override
    {
        LdfReader::destroy();
        LdfWriter::destroy();
        unsetenv("TAQONE_LOCAL_NAME");
    }
    void writeRaw(const std::string& name, const Bytes& b)
    {
        std::string d = dir->path() + "/ldf";
        mkdir(d.c_str(), 0755);
        ASSERT_TRUE(zebtest::writeFile(d + "/" + name + ".ldf", std::string(b.begin(), b.end())));
    }
    // Three entries written by the log's own writer: ERROR on group g1,
    // WARNING on system "clu1:sys2", INFO on cluster CLU9.
    void writeThree()
    {
        // The file is written as "three" but opened by the tests as "three_A".
        LdfWriter w;
        ASSERT_EQ(w.open("three", 0), 0);
        w.write(1, 100, 3, (25u << 16) | 11, "a.cpp", 10, 1, "fa", "g1", "x");
        w.write(2, 200, 4, (26u << 16) | 12, "b.cpp", 20, 2, "fb", "clu1:sys2");
        w.write(4, 300, 2, (25u << 16) | 13, "c.cpp", 30, 3, "fc", "CLU9", "y", "z");
    }
    // Message numbers of the entries that get_next hands out.
    std::vector<int> walk(LdfReader& r, s32 cat, s32 id, s8 sev, s8 ot, HashTable* t, s32 flags, s32* end = nullptr)
    {
        std::vector<int> got;
        ldf_msg_header_t h;
        VList* args = nullptr;
        s32 rc;
        while ((rc = r.get_next(cat, id, sev, ot, t, &h, &dbg, &args, flags)) == 0) {
            got.push_back(static_cast<int>(h.msgcat_id & 0xFFFF));
            delete args;
        }
        // After the last pass args still holds a deleted pointer, so this shows that a call
        // without an entry sets it to null. On success the list belongs to the caller.
        EXPECT_EQ(args, nullptr);
        if (end != nullptr)
            *end = rc;
        return got;
    }
    std::unique_ptr<zebtest::TempDir> dir;
    HashTable names;
    ldf_dbg_info_t dbg;
};

TEST_F(LdfReaderTest, ReadsEveryFieldOfAHandWrittenFile)
{
    Bytes b = header(1, 0);
    entry(b, fields({"src.cpp", "func", "arg one", "", "arg2"}), 2, (25u << 16) | 30524, 5);
    set32(b, 113, static_cast<u32>(b.size()));
    writeRaw("hand", b);

    LdfReader r;
    ASSERT_EQ(r.open(nullptr, "hand"), 0);
    EXPECT_EQ(std::string(r.get_header()->system), "nodeA");
    EXPECT_EQ(r.get_header()->platform, 6);
    EXPECT_EQ(r.get_header()->datetime_modify, 2000);
    ldf_msg_header_t h;
    VList* args = nullptr;
    ASSERT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &dbg, &args, 0), 0);
    // The five strings with their separators take 8 + 5 + 8 + 1 + 5 bytes, and the NUL makes 28.
    EXPECT_EQ(h.data_size, 28u);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.sev, 2);
    EXPECT_EQ(h.timestamp, 1234567);
    EXPECT_EQ(h.msgcat_id, (25u << 16) | 30524);
    EXPECT_EQ(h.obj_type, 5);
    EXPECT_EQ(h.line_no, 42u);
    EXPECT_EQ(h.seq, 9u);
    EXPECT_STREQ(dbg.filename, "src.cpp");
    EXPECT_STREQ(dbg.function, "func");
    EXPECT_EQ(dbg.line_no, 42u);
    // The first two strings went to dbg, and the empty one is dropped from the list.
    EXPECT_EQ(texts(args), (std::vector<std::string>{"arg one", "arg2"}));
    delete args;
    EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &dbg, &args, 0), 12);
}

TEST_F(LdfReaderTest, ReadsBackWhatTheWriterWrote)
{
    writeThree();
    LdfReader r;
    ASSERT_EQ(r.open(nullptr, "three_A"), 0);
    EXPECT_EQ(r.get_header()->total_msgs, 3);
    ldf_msg_header_t h;
    VList* args = nullptr;
    ASSERT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &dbg, &args, 0), 0);
    EXPECT_EQ(h.timestamp, 100);
    EXPECT_STREQ(dbg.filename, "a.cpp");
    EXPECT_EQ(texts(args), (std::vector<std::string>{"g1", "x"}));
    delete args;
    EXPECT_EQ(walk(r, -1, -1, -1, -1, nullptr, 0), (std::vector<int>{12, 13}));
}

TEST_F(LdfReaderTest, OpenResults)
{
    Bytes b = header(0, 117);
    writeRaw("empty", b);
    // One byte less than a header. The file "cut" below is a whole header that claims to end at
    // 200.
    writeRaw("short", Bytes(b.begin(), b.end() - 1));
    writeRaw("newer", header(0, 117, 0, 3, 1));
    writeRaw("alien", header(0, 117, 0, 3, 0, 22901));
    writeRaw("cut", header(1, 200));
    struct {
        const char* dir;
        const char* name;
        s32 rc;
    } const cases[] = {
        {nullptr, "empty", 0}, {nullptr, "short", 7}, {nullptr, "newer", 10}, {nullptr, "alien", 7},
        {nullptr, "cut", 7},   {nullptr, "none", 7},  {"/nonexistent-dir", "empty", 7},
        {nullptr, nullptr, 2},
    };
    for (const auto& c : cases) {
        LdfReader r;
        EXPECT_EQ(r.open(c.dir, c.name), c.rc) << (c.name ? c.name : "(none)");
        // Only a reader that opened is found by name. It also leaves the registry when it goes out
        // of scope, or opening "empty" again further down would return 1.
        EXPECT_EQ(LdfReader::LdfReader_obj(c.name ? c.name : "x") != nullptr, c.rc == 0);
    }
    LdfReader r;
    ASSERT_EQ(r.open((dir->path() + "/ldf").c_str(), "empty"), 0);
    ldf_msg_header_t h;
    VList* args = nullptr;
    EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &dbg, &args, 0), 12);

    // A missing default directory gives 5, unlike a missing one passed by the caller, which gives
    // 7.
    setenv("ZEB_LDF", (dir->path() + "/missing").c_str(), 1);
    LdfReader r2;
    EXPECT_EQ(r2.open(nullptr, "other"), 5);
}

TEST_F(LdfReaderTest, RegistryKeepsTheFirstReader)
{
    writeThree();
    LdfReader first;
    ASSERT_EQ(first.open(nullptr, "three_A"), 0);
    {
        LdfReader second;
        // Names are compared without regard to case. The end of the second reader must not remove
        // the first one's entry.
        EXPECT_EQ(second.open(nullptr, "THREE_a"), 1);
    }
    EXPECT_EQ(LdfReader::LdfReader_obj("three_a"), &first);
}

TEST_F(LdfReaderTest, FilterTable)
{
    writeThree();
    names.append("G1", nullptr);
    names.append("sys2", nullptr);
    // An empty table is a filter that nothing passes, while a null table means no name filter.
    HashTable none;
    none.init(8, ht_func);
    // -1 leaves a criterion out. All given criteria must match unless flag 1 is set, when one is
    // enough; flag 0x10 also compares the parts of a name, so sys2 finds clu1:sys2. Category 25
    // with severity 1 gives only 11, as 13 has category 25 but severity 4.
    struct {
        const char* what;
        s32 cat, id;
        s8 sev, ot;
        HashTable* table;
        s32 flags;
        std::vector<int> want;
    } const cases[] = {
        {"no filter", -1, -1, -1, -1, nullptr, 0, {11, 12, 13}},
        {"no filter, any-of", -1, -1, -1, -1, nullptr, 1, {11, 12, 13}},
        {"severity", -1, -1, 2, -1, nullptr, 0, {12}},
        {"message number", -1, 13, -1, -1, nullptr, 0, {13}},
        {"category", 26, -1, -1, -1, nullptr, 0, {12}},
        {"object type", -1, -1, -1, 2, nullptr, 0, {13}},
        {"severity and category", 25, -1, 1, -1, nullptr, 0, {11}},
        {"severity or message number", -1, 13, 1, -1, nullptr, 1, {11, 13}},
        {"names, case-insensitive", -1, -1, -1, -1, &names, 0, {11}},
        {"names with parts", -1, -1, -1, -1, &names, 0x10, {11, 12}},
        {"error and names", -1, -1, 1, -1, &none, 0, {}},
        {"error or names", -1, -1, 1, -1, &names, 0x11, {11, 12}},
    };
    for (const auto& c : cases) {
        LdfReader r;
        ASSERT_EQ(r.open(nullptr, "three_A"), 0);
        s32 end = 0;
        EXPECT_EQ(walk(r, c.cat, c.id, c.sev, c.ot, c.table, c.flags, &end), c.want) << c.what;
        EXPECT_EQ(end, 12) << c.what;
    }
}

TEST_F(LdfReaderTest, AnyOfPassesAMatchedEntryWithoutLookingUpItsNames)
{
    writeThree();
    LdfReader r;
    ASSERT_EQ(r.open(nullptr, "three_A"), 0);
    ldf_msg_header_t h;
    VList* args = nullptr;
    // names is empty here and matches nothing, yet the severity alone lets the entry through, with
    // its arguments complete.
    ASSERT_EQ(r.get_next(-1, -1, 1, -1, &names, &h, &dbg, &args, 1), 0);
    EXPECT_EQ(texts(args), (std::vector<std::string>{"g1", "x"}));
    delete args;
}

TEST_F(LdfReaderTest, TailAndJumps)
{
    writeThree();
    LdfReader r;
    ASSERT_EQ(r.open(nullptr, "three_A"), 0);
    struct {
        int k;
        std::vector<int> want;
    } const tails[] = {{5, {11, 12, 13}}, {3, {11, 12, 13}}, {1, {13}}};
    for (const auto& t : tails) {
        // Works from any position: the second round starts where the first walk reached the end. A
        // count above the total starts at the first entry.
        ASSERT_EQ(r.tail(t.k), 0);
        EXPECT_EQ(walk(r, -1, -1, -1, -1, nullptr, 0), t.want) << t.k;
    }
    EXPECT_EQ(r.tail(0), 7);
    // Positions count from 0, so with three entries 2 is the last.
    EXPECT_EQ(r.jumpto(3), 7);
    ASSERT_EQ(r.jumpto(2), 0);
    ASSERT_EQ(r.jumpto(1), 0);  // backwards: rewinds and walks forward again
    EXPECT_EQ(walk(r, -1, -1, -1, -1, nullptr, 0), (std::vector<int>{12, 13}));
    ASSERT_EQ(r.rewind(), 0);
    EXPECT_EQ(walk(r, -1, -1, -1, -1, nullptr, 0), (std::vector<int>{11, 12, 13}));
    LdfReader closed;
    EXPECT_EQ(closed.rewind(), 7);
    EXPECT_EQ(closed.jumpto(1), 7);
}

// Entries the writer never produces stop the walk with 7 after the good
// entries before them; nothing is read past the payload buffer.
TEST_F(LdfReaderTest, DamagedEntries)
{
    struct {
        const char* what;
        u32 data_size;
        u8 version;
        s32 rc;
    } const cases[] = {
        {"oversized", 5000, 1, 7},
        {"huge", 0x7FFFFFF0u, 1, 7},
        {"empty payload", 0, 1, 7},
        {"entry version", 0xFFFFFFFFu, 2, 10},
    };
    for (const auto& c : cases) {
        Bytes b = header(3, 0);
        entry(b, fields({"f", "g", "first"}), 1, 1);
        // 5000 bytes would still lie within the file, so it is the size itself that is refused.
        // The version case carries 6000 bytes and must give 10, so the version is reported ahead
        // of the size.
        entry(b, std::string(6000, 'A'), 1, 2, 3, c.version, c.data_size);
        entry(b, fields({"f", "g", "third"}), 1, 3);
        set32(b, 113, static_cast<u32>(b.size()));
        writeRaw("bad", b);
        LdfReader r;
        ASSERT_EQ(r.open(nullptr, "bad"), 0) << c.what;
        s32 end = 0;
        EXPECT_EQ(walk(r, -1, -1, -1, -1, nullptr, 0, &end), (std::vector<int>{1})) << c.what;
        EXPECT_EQ(end, c.rc) << c.what;
        if (c.version == 1) {
            EXPECT_EQ(r.jumpto(2), 7) << c.what;
            // Filters that skip the entry do not pass over the damage either.
            ASSERT_EQ(r.rewind(), 0);
            EXPECT_EQ(walk(r, -1, 3, -1, -1, nullptr, 0, &end), std::vector<int>{}) << c.what;
            EXPECT_EQ(end, 7) << c.what;
        }
    }
}

TEST_F(LdfReaderTest, WalkEndsAtThePhysicalEnd)
{
    // The header claims more entries than the file holds.
    Bytes b = header(5, 0);
    entry(b, fields({"f", "g", "only"}), 1, 1);
    // offset_end matches the file, so open accepts it, and the wrong count shows only while
    // walking.
    set32(b, 113, static_cast<u32>(b.size()));
    writeRaw("fewer", b);
    LdfReader r;
    ASSERT_EQ(r.open(nullptr, "fewer"), 0);
    s32 end = 0;
    EXPECT_EQ(walk(r, -1, -1, -1, -1, nullptr, 0, &end), (std::vector<int>{1}));
    EXPECT_EQ(end, 12);
}

TEST_F(LdfReaderTest, NegativeEntryCountReadsNothing)
{
    // Read as a signed number the count is -2147483648. tail and get_next treat the file as having
    // no entries, and position 1 is refused.
    writeRaw("negative", header(0x80000000u, 117));
    LdfReader r;
    ASSERT_EQ(r.open(nullptr, "negative"), 0);
    EXPECT_EQ(r.tail(3), 0);
    s32 end = 0;
    EXPECT_EQ(walk(r, -1, -1, -1, -1, nullptr, 0, &end), std::vector<int>{});
    EXPECT_EQ(end, 12);
    EXPECT_EQ(r.jumpto(1), 7);
}

}  // namespace
