// The configuration file format: exact bytes written, and the reader's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigTestUtil.h"
#include "JOQReg.h"
#include "TestSupport.h"
#include "at_memory.h"
#include "atconfig.h"

using cfgtest::Str;

namespace {

// Checks the file format from both sides: files written through the registry calls are compared
// byte by byte, and hand-written images are loaded to see which lines count, which are skipped and
// which make the load fail. readValue is the common path for the reader cases: it writes an image,
// opens a store on it and reports one value. Later tests combine both directions, closing and
// reopening a file so that the result comes from disk and not from memory, and probe the limits on
// section depth and path length.
TEST(ConfigFormat, RegistryCallsWriteExactBytes) {
    zebtest::TempDir dir("atcfg");
    std::string path = dir.file("reg.conf");
    ASSERT_TRUE(zebtest::writeFile(path, ""));
    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    JOQRegKey key = nullptr;
    // Creating a nested key writes a header for each ancestor too, so three components give three
    // header lines.
    ASSERT_EQ(0, _JOQRegCreateKey(reg, JOQREG_ROOT_KEY, "Security\\Authentication\\Client", &key));
    ASSERT_EQ(0, _JOQRegSetIntegerValue(reg, key, "ConnectTimeout", 30));
    ASSERT_EQ(0, _JOQRegSetStringValue(reg, key, "ClientAuthSequence", "pam localhost"));
    EXPECT_EQ("[Security]\n"
              "[Security\\Authentication]\n"
              "[Security\\Authentication\\Client]\n"
              "\"ConnectTimeout\"=dword:0000001e\n"
              "\"ClientAuthSequence\"=\"pam localhost\"\n",
              zebtest::readFile(path));

    const unsigned char bytes[] = {0x01, 0xff, 0x10};
    ASSERT_EQ(0, _JOQRegSetBinaryValue(reg, key, "Blob", bytes, 3));
    // Integers are written as 32 bits in eight lower-case hex digits, so -1 becomes ffffffff and
    // 30 above became 0000001e.
    ASSERT_EQ(0, _JOQRegSetIntegerValue(reg, key, "Neg", -1));
    JOQRegKey ssl = nullptr;
    ASSERT_EQ(0, _JOQRegCreateKey(reg, key, "SSL", &ssl));
    JOQRegKey other = nullptr;
    ASSERT_EQ(0, _JOQRegCreateKey(reg, JOQREG_ROOT_KEY, "Other", &other));
    // A section's own values come before its subsections, and a new top-level section goes to the
    // end.
    EXPECT_EQ("[Security]\n"
              "[Security\\Authentication]\n"
              "[Security\\Authentication\\Client]\n"
              "\"ConnectTimeout\"=dword:0000001e\n"
              "\"ClientAuthSequence\"=\"pam localhost\"\n"
              "\"Blob\"=hex:01,ff,10\n"
              "\"Neg\"=dword:ffffffff\n"
              "[Security\\Authentication\\Client\\SSL]\n"
              "[Other]\n",
              zebtest::readFile(path));
    _JOQRegCloseKey(reg, other);
    _JOQRegCloseKey(reg, ssl);
    _JOQRegCloseKey(reg, key);
    EXPECT_EQ(0, _JOQRegClose(reg));
}

// Expected or actual outcome of one read. type selects the member that counts: text for 0 (string)
// and 2 (binary), dword for 1.
struct Value {
    int type;        // -1: absent
    std::string text;
    // Unsigned, so that FFFFFFFF compares as 4294967295 and not as -1.
    unsigned dword;
};

struct ReadCase {
    const char* what;
    std::string file;
    Value value;     // of "[S]" / "v"
};

// Reads value "v" of section "S" from a file image.
int readValue(const std::string& image, Value* out) {
    zebtest::TempDir dir("atcfg");
    std::string path = dir.file("r.conf");
    zebtest::writeFile(path, image);
    cfgtest::Store store(path);
    // A failed load is the return value and leaves out untouched; a missing section or value is a
    // success with type -1.
    if (store.rc != 0) return store.rc;
    // The store pointer itself serves as the registry handle. The Store destructor finalises it,
    // so there is no _JOQRegClose here.
    JOQRegHandle reg = store.get();
    JOQRegKey key = nullptr;
    int rc = _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "S", 0, &key);
    if (rc != 0) {
        out->type = -1;
        return 0;
    }
    char* name = nullptr;
    int type = -1;
    out->type = -1;
    // Runs to the end even after a match, so the enumeration is always finished before the key is
    // closed.
    for (int cont = 0; _JOQRegEnumerateValues(reg, key, cont, &name, &type) == 0; cont = 1) {
        // The comparison copies the name first, because the next line frees it.
        bool match = std::string(name) == "v";
        at_free(name);
        if (!match) continue;
        out->type = type;
        if (type == 1) {
            int v = 0;
            _JOQRegGetIntegerValue(reg, key, "v", &v);
            out->dword = static_cast<unsigned>(v);
        } else {
            void* data = nullptr;
            int len = 0;
            // Strings go through the binary getter as well: it reports a length, so the content is
            // compared without relying on a terminator.
            _JOQRegGetBinaryValue(reg, key, "v", &data, &len);
            out->text.assign(static_cast<char*>(data), static_cast<size_t>(len));
            at_free(data);
        }
    }
    _JOQRegCloseKey(reg, key);
    return 0;
}

TEST(ConfigFormat, ReaderRules) {
    std::string longText(100000, 'x');
    // Text ends at the last quote of the line, so quotes inside it need no escape. Digits of a
    // dword are read up to the first other character: 12g4 gives 0x12, which is 18, and zz gives
    // 0. A binary byte counts only when something follows it: 01,ff,10 without a line feed yields
    // just 01 and ff. A repeated name takes over the type too, so text "1" followed by dword:2
    // ends as type 1.
    const std::vector<ReadCase> cases = {
        {"plain string", "[S]\n\"v\"=\"abc\"\n", {0, "abc", 0}},
        {"quotes inside the text stay", "[S]\n\"v\"=\"a \"q\" b\"\n", {0, "a \"q\" b", 0}},
        {"text after the last quote ignored", "[S]\n\"v\"=\"abc\" trailing\n", {0, "abc", 0}},
        {"no closing quote: ignored", "[S]\n\"v\"=\"abc\n", {-1, "", 0}},
        {"dword", "[S]\n\"v\"=dword:0000001e\n", {1, "", 30}},
        {"dword all F", "[S]\n\"v\"=dword:FFFFFFFF\n", {1, "", 4294967295u}},
        {"dword without digits is 0", "[S]\n\"v\"=dword:zz\n", {1, "", 0}},
        {"dword with blanks and 0x", "[S]\n\"v\"=dword:  0x1F\n", {1, "", 31}},
        {"dword stops at other char", "[S]\n\"v\"=dword:12g4\n", {1, "", 0x12}},
        {"binary with final line feed", "[S]\n\"v\"=hex:01,ff,10\n", {2, std::string("\x01\xff\x10", 3), 0}},
        {"binary on last line without line feed", "[S]\n\"v\"=hex:01,ff,10", {2, std::string("\x01\xff", 2), 0}},
        {"empty binary", "[S]\n\"v\"=hex:\n", {2, "", 0}},
        {"blank before equals: ignored", "[S]\n\"v\" =\"abc\"\n", {-1, "", 0}},
        {"unknown value kind: ignored", "[S]\n\"v\"=str:abc\n", {-1, "", 0}},
        {"name without closing quote: ignored", "[S]\n\"v=\"abc\"\n", {-1, "", 0}},
        {"comment and junk lines ignored", "# c\n\n  x\n[S]\n;y\n\"v\"=\"1\"\n", {0, "1", 0}},
        {"header text after ] ignored", "[S] junk\n\"v\"=\"1\"\n", {0, "1", 0}},
        {"header without ] ignored", "[S]\n[T\n\"v\"=\"1\"\n", {0, "1", 0}},
        {"duplicates: last wins", "[S]\n\"v\"=\"1\"\n[T]\n[S]\n\"v\"=dword:2\n", {1, "", 2}},
        {"after [] no section: value of T", "[S]\n[]\n", {-1, "", 0}},
        {"line longer than any buffer", "[S]\n\"v\"=\"" + longText + "\"\n", {0, longText, 0}},
        {"carriage returns after ] and the last quote", "[S]\r\n\"v\"=\"a\"\r\n", {0, "a", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Type -2 matches no expected outcome, so a result that was never filled in fails the
        // comparison.
        Value got{-2, "", 0};
        ASSERT_EQ(0, readValue(c.file, &got));
        EXPECT_EQ(c.value.type, got.type);
        // Compares only the member that belongs to the type; the other one is unused.
        if (c.value.type == 1) { EXPECT_EQ(c.value.dword, got.dword); }
        if (c.value.type == 0 || c.value.type == 2) { EXPECT_EQ(c.value.text, got.text); }
    }
}

// Unlike the junk lines above, which are skipped, these images make the whole load fail: a value
// that belongs to no section, or a header path that starts with a backslash.
TEST(ConfigFormat, LoadFailures) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"\"v\"=\"1\"\n[S]\n", 0x6002},            // value before the first header
        {"[S]\n[]\n\"v\"=\"1\"\n", 0x6002},         // value after "[]"
        {"[\\S]\n", 0x6002},                        // path with a leading backslash
        {"", 0},                                    // empty file opens as an empty store
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        zebtest::TempDir dir("atcfg");
        std::string path = dir.file("f.conf");
        zebtest::writeFile(path, c.first);
        cfgtest::Store store(path);
        EXPECT_EQ(c.second, store.rc);
        // A store counts as initialised only if its load succeeded; an empty file is enough for
        // that.
        EXPECT_EQ(c.second == 0 ? 1 : 0, atconfig_is_initialized(store.get()));
    }
    zebtest::TempDir dir("atcfg");
    cfgtest::Store missing(dir.file("none.conf"));
    // The store reports a missing file as 0x6035, while _JOQRegOpen returns 2 for one.
    EXPECT_EQ(0x6035, missing.rc);
}

TEST(ConfigFormat, WriterRefusesTextThatWouldChangeTheFile) {
    zebtest::TempDir dir("atcfg");
    std::string path = dir.file("w.conf");
    zebtest::writeFile(path, "[S]\n\"keep\"=\"1\"\n");
    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    JOQRegKey key = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "S", 0, &key));
    // Written as it stands, this text would come back as three lines: the start of v, a header
    // [Injected], and a value x in that section.
    EXPECT_EQ(0x6002, _JOQRegSetStringValue(reg, key, "v", "a\n[Injected]\n\"x\"=\"y"));
    EXPECT_EQ(0x6002, _JOQRegSetStringValue(reg, key, "v", "a\rb"));
    // Names are held to a stricter rule than texts: a quote is refused here but allowed in the
    // value q below.
    EXPECT_EQ(0x6002, _JOQRegSetStringValue(reg, key, "na\"me", "v"));
    EXPECT_EQ(0x6002, _JOQRegSetIntegerValue(reg, key, "na\nme", 1));
    JOQRegKey bad = nullptr;
    EXPECT_EQ(0x6002, _JOQRegCreateKey(reg, key, "A\nB", &bad));
    EXPECT_EQ(nullptr, bad);
    EXPECT_EQ(0x6002, _JOQRegCreateKey(reg, JOQREG_ROOT_KEY, "\\Lead", &bad));
    // None of the refused calls has changed the file.
    EXPECT_EQ("[S]\n\"keep\"=\"1\"\n", zebtest::readFile(path));
    // Quotes inside a text are fine: the reader takes the last one.
    EXPECT_EQ(0, _JOQRegSetStringValue(reg, key, "q", "say \"hi\""));
    char* out = nullptr;
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
    // Reopened so that the quoted text has to pass through the reader.
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "S", 0, &key));
    ASSERT_EQ(0, _JOQRegGetStringValue(reg, key, "q", &out));
    EXPECT_STREQ("say \"hi\"", out);
    at_free(out);
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
}

TEST(ConfigFormat, LongBinaryValueSurvivesAReload) {
    zebtest::TempDir dir("atcfg");
    std::string path = dir.file("bin.conf");
    zebtest::writeFile(path, "[S]\n");
    std::string bytes;
    // 31 is odd, so any 256 consecutive steps produce all 256 byte values, among them zero, line
    // feed and quote.
    for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 31 + 7));
    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    JOQRegKey k = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "S", 0, &k));
    ASSERT_EQ(0, _JOQRegSetBinaryValue(reg, k, "big", bytes.data(), static_cast<int>(bytes.size())));
    _JOQRegCloseKey(reg, k);
    _JOQRegClose(reg);
    // "[S]" line, then one value line: "big"=hex: and 5000 bytes as 14999 characters.
    EXPECT_EQ(4u + 10u + 14999u + 1u, zebtest::readFile(path).size());
    Value got{-2, "", 0};
    std::string image = zebtest::readFile(path);
    size_t at = image.find("\"big\"");
    ASSERT_NE(std::string::npos, at);
    // readValue looks for "v" only, so the five characters of "big" with its quotes are cut off
    // and "v" is put in their place.
    ASSERT_EQ(0, readValue("[S]\n\"v\"" + image.substr(at + 5), &got));
    EXPECT_EQ(2, got.type);
    EXPECT_EQ(bytes, got.text);
}

TEST(ConfigFormat, RootValueLastsUntilNextReload) {
    zebtest::TempDir dir("atcfg");
    std::string path = dir.file("root.conf");
    zebtest::writeFile(path, "[S]\n");
    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    // Accepted and readable through this handle, but kept in memory only.
    ASSERT_EQ(0, _JOQRegSetIntegerValue(reg, JOQREG_ROOT_KEY, "r", 5));
    EXPECT_EQ("[S]\n", zebtest::readFile(path));   // the root has no header
    int v = 0;
    EXPECT_EQ(0, _JOQRegGetIntegerValue(reg, JOQREG_ROOT_KEY, "r", &v));
    EXPECT_EQ(5, v);
    // Another writer replaces the file: the reload drops the root value.
    {
        JOQRegHandle other = nullptr;
        ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &other));
        ASSERT_EQ(0, _JOQRegSetIntegerValue(other, nullptr, "x", 1));
        JOQRegKey k = nullptr;
        // Creating T changes the file's content, which a root value like x cannot do; the next
        // read through reg then loads the file again.
        ASSERT_EQ(0, _JOQRegCreateKey(other, nullptr, "T", &k));
        _JOQRegCloseKey(other, k);
        _JOQRegClose(other);
    }
    EXPECT_EQ(0x6016, _JOQRegGetIntegerValue(reg, JOQREG_ROOT_KEY, "r", &v));
    _JOQRegClose(reg);
}


// "[a\a\...\a]" with depth components named name.
std::string deepPath(int depth, const std::string& name = "a") {
    std::string path;
    // The separator goes between components only: depth 3 gives a\a\a. With one-letter names 65
    // levels are just 129 characters, so such a path meets the depth bound long before the length
    // bound.
    for (int i = 0; i < depth; ++i) path += (i ? "\\" : "") + name;
    return path;
}

// Every section gets a header with its full path, so a reader without
// bounds turns one deep header into a tree and a file quadratic in its size.
TEST(ConfigFormat, HeadersPastTheDepthOrPathBoundAreRefused) {
    // The bounds are 64 components and 4093 characters, separators included: 2046 + 1 + 2046 is
    // 4093 and loads, one more character is refused. Components count over the full path, so 60
    // levels plus b to f make 65. The 20000 backslashes collapse before the length is checked,
    // which is why that header loads.
    const std::vector<std::pair<std::string, int>> cases = {
        {"[" + deepPath(64) + "]\n\"v\"=\"1\"\n", 0},
        {"[" + deepPath(65) + "]\n", 0x6002},
        {"[" + deepPath(30000) + "]\n", 0x6002},                       // 60 KB, one header
        {"[" + std::string(4093, 'p') + "]\n\"v\"=\"1\"\n", 0},
        {"[" + std::string(4094, 'p') + "]\n", 0x6002},
        {"[" + std::string(2046, 'p') + "\\" + std::string(2046, 'q') + "]\n", 0},
        {"[" + std::string(2046, 'p') + "\\" + std::string(2047, 'q') + "]\n", 0x6002},
        {"[S]\n[" + deepPath(60) + "]\n[" + deepPath(60) + "\\b\\c\\d\\e\\f]\n", 0x6002},
        {"[a" + std::string(20000, '\\') + "b]\n", 0},                 // empty components do not count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.substr(0, 80));
        zebtest::TempDir dir("atcfg");
        std::string path = dir.file("deep.conf");
        zebtest::writeFile(path, c.first);
        cfgtest::Store store(path);
        EXPECT_EQ(c.second, store.rc);
    }
}

TEST(ConfigFormat, SectionsAtTheBoundsRoundTrip) {
    zebtest::TempDir dir("atcfg");
    std::string path = dir.file("bounds.conf");
    const std::string longName(4093 - 2, 'n');
    zebtest::writeFile(path, "[" + deepPath(64) + "]\n\"v\"=dword:00000001\n[L\\" + longName + "]\n\"w\"=\"x\"\n");
    std::string expected;
    for (int depth = 1; depth <= 64; ++depth) expected += "[" + deepPath(depth) + "]\n";
    // The new value n follows v in its section, and L gets a header of its own although the input
    // had none.
    expected += "\"v\"=dword:00000001\n\"n\"=\"2\"\n[L]\n[L\\" + longName + "]\n\"w\"=\"x\"\n";

    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    JOQRegKey key = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, deepPath(64).c_str(), 0, &key));
    // One changed value rewrites the whole file, and that is what adds the missing parent headers.
    ASSERT_EQ(0, _JOQRegSetStringValue(reg, key, "n", "2"));
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
    // The written file is the input with the parents' headers: 64 short ones.
    EXPECT_EQ(expected, zebtest::readFile(path));

    // Loads the written file again, to show that the reader accepts what the writer produces at
    // the bounds.
    cfgtest::Store again(path);
    ASSERT_EQ(0, again.rc);
    std::string text;
    EXPECT_EQ(0, cfgtest::getStr(again.get(), ("L\\" + longName).c_str(), "w", &text));
    EXPECT_EQ("x", text);
}

TEST(ConfigFormat, CreatingPastTheBoundsIsRefusedAndWritesNothing) {
    zebtest::TempDir dir("atcfg");
    std::string path = dir.file("create.conf");
    zebtest::writeFile(path, "[S]\n");
    JOQRegHandle reg = nullptr;
    ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    JOQRegKey bad = nullptr;
    EXPECT_EQ(0x6002, _JOQRegCreateKey(reg, JOQREG_ROOT_KEY, deepPath(65).c_str(), &bad));
    EXPECT_EQ(nullptr, bad);
    EXPECT_EQ(0x6002, _JOQRegCreateKey(reg, JOQREG_ROOT_KEY, std::string(4094, 'p').c_str(), &bad));
    // Below a deep section the bound counts the section's own place.
    JOQRegKey base = nullptr;
    ASSERT_EQ(0, _JOQRegCreateKey(reg, JOQREG_ROOT_KEY, deepPath(60).c_str(), &base));
    // Taken after base was created, so the comparison below sees only what the refused call did.
    const std::string image = zebtest::readFile(path);
    // 60 levels plus 5 make 65. The first four would fit, but none of them is created: the path is
    // accepted or refused as a whole.
    EXPECT_EQ(0x6002, _JOQRegCreateKey(reg, base, deepPath(5, "b").c_str(), &bad));
    EXPECT_EQ(nullptr, bad);
    EXPECT_EQ(image, zebtest::readFile(path));
    JOQRegKey ok = nullptr;
    // 60 plus 4 is exactly 64, the deepest place allowed.
    EXPECT_EQ(0, _JOQRegCreateKey(reg, base, deepPath(4, "b").c_str(), &ok));
    _JOQRegCloseKey(reg, ok);
    _JOQRegCloseKey(reg, base);
    _JOQRegClose(reg);

    // A setter that creates the sections on its path keeps to the bounds too.
    cfgtest::Store store(path);
    ASSERT_EQ(0, store.rc);
    Str deep(deepPath(60).c_str());
    atconfig_handle_t handle = nullptr;
    ASSERT_EQ(0, atconfig_get_section(store.get(), nullptr, &deep, 0, &handle));
    const std::string before = zebtest::readFile(path);
    // Taking the address of a Str gives its inner at_string_t, which is what the store functions
    // expect; &handle is an ordinary address.
    Str five(deepPath(5, "c").c_str()), four(deepPath(4, "c").c_str()), name("v");
    // The path is relative to the section behind handle, so its 60 levels count here as well.
    EXPECT_EQ(0x6002, atconfig_set_integer_value_rec(store.get(), &handle, &five, &name, 1));
    EXPECT_EQ(before, zebtest::readFile(path));
    EXPECT_EQ(0, atconfig_set_integer_value_rec(store.get(), &handle, &four, &name, 1));
    int v = 0;
    Str full((deepPath(60) + "\\" + deepPath(4, "c")).c_str());
    // Read from the root by its full path, which shows that the setter created the sections below
    // the handle's section.
    EXPECT_EQ(0, atconfig_get_integer_value_rec(store.get(), nullptr, &full, &name, &v));
    EXPECT_EQ(1, v);
    atconfig_release_section(store.get(), &handle);
}

}  // namespace
