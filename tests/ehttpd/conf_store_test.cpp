// The INI store: reading, the written form, error codes, limits, re-reading
// after the file changed, and failed writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "conf_store.h"

namespace {

using zebtest::readFile;
using zebtest::writeFile;

// Each test puts bytes at path_ in its own temporary directory, opens them with parse_open and
// then works through the function pointers of the parser it gets. Results are checked together
// with the bytes left on disk, since most of the rules here concern what a write may change. p_
// holds the one store open through the fixture. A test that opens again through open or openText
// has to close p_ and null it first, and TearDown closes what is left. The helpers copy results
// into C++ strings and release the originals, so tests call p_ directly when ownership or an
// untouched output matters.
class ConfStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf_parse_init();
        path_ = dir_.file("store.ini");
    }
    void TearDown() override
    {
        // Null after a failed open or when the test closed the store itself; a test that closes
        // without nulling p_ would have it closed twice.
        if (p_)
            p_->close(p_);
    }

    // Opens path_ with content (when given) and returns parse_open's result.
    int open(const std::string* content = nullptr)
    {
        // Without content the file is left as it stands, so open() also serves to open a missing
        // file or to read back what an earlier store wrote.
        if (content) {
            // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
            // returns an int.
            EXPECT_TRUE(writeFile(path_, *content));
        }
        return parse_open(path_.c_str(), nullptr, &p_);
    }
    int openText(const std::string& content) { return open(&content); }

    std::string get(const char* section, const char* key, int* rc = nullptr)
    {
        char* v = nullptr;
        int r = p_->get(p_, section, key, &v);
        if (rc)
            *rc = r;
        std::string out = v ? v : "<none>";
        free(v);
        return out;
    }

    // Uses up the vector: the strings are copied out before the destroy, so the caller must not
    // touch v afterwards.
    static std::vector<std::string> take(tul_vector* v)
    {
        std::vector<std::string> out;
        for (int i = 0; i < tul_vector_size(v); i++)
            out.push_back(static_cast<const char*>(tul_vector_at(v, i)));
        tul_vector_destroy(v);
        return out;
    }
    std::vector<std::string> sections()
    {
        tul_vector* v = nullptr;
        EXPECT_EQ(0, p_->enum_sections(p_, &v));
        return v ? take(v) : std::vector<std::string>{};
    }
    // An unknown section and a section without keys both come back as an empty list; only rc tells
    // them apart, 2 for the first and 0 for the second.
    std::vector<std::string> keys(const char* section, int* rc = nullptr)
    {
        tul_vector* v = nullptr;
        int r = p_->enum_keys(p_, section, &v);
        if (rc)
            *rc = r;
        return v ? take(v) : std::vector<std::string>{};
    }

    // Gives the file a fixed modification time (whole seconds).
    void setMtime(const std::string& path, time_t t)
    {
        // Access time and modification time get the same value, with no nanoseconds, so two calls
        // with the same t give equal times.
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW));
    }
    // Gives -1 when the file cannot be examined, which no time set by these tests equals.
    time_t mtimeOf(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
    }

    zebtest::TempDir dir_{"zebini"};
    std::string path_;
    parser* p_ = nullptr;
};

TEST_F(ConfStore, EmptyBlankAndMissingFilesGiveAnEmptyStore)
{
    // The null entry stands for a file that does not exist. It comes last, so the check after the
    // loop looks at a path that was only opened, not written.
    const char* const contents[] = {"", "  \n\n   \n", nullptr};
    for (const char* content : contents) {
        SCOPED_TRACE(content ? content : "missing file");
        // Removes the previous round's file; without this the null round would open the blank text
        // again.
        unlink(path_.c_str());
        std::string text = content ? content : "";
        ASSERT_EQ(0, content ? openText(text) : open());
        EXPECT_TRUE(sections().empty());
        int rc = 0;
        keys("any", &rc);
        EXPECT_EQ(2, rc);
        p_->close(p_);
        p_ = nullptr;
    }
    EXPECT_NE(0, access(path_.c_str(), F_OK)) << "opening a missing file must not create it";
}

// The text is a std::string so that it can hold a zero byte. A null section with rc 0 means the
// file opens but there is no value to look up.
struct ParseCase {
    const char* name;
    std::string text;
    int rc;
    const char* section;  // looked up when rc is 0
    const char* key;
    const char* value;
};

TEST_F(ConfStore, ParsesWhatTheTokenRulesAllowAndRefusesTheRest)
{
    // "=" is a token only when it stands alone: "k= v;" gives the words "k=" and "v" with no "="
    // between them, hence 6, while "a=b" is one word. A carriage return belongs to words too, so
    // one at a line end adds a stray word. The zero byte case passes its length, 13, because the
    // string would otherwise end at that byte.
    const ParseCase cases[] = {
        {"plain statement", "[s]\nk = v;\n", 0, "s", "k", "v"},
        {"blanks and newlines anywhere", "\n[\n s \n]\n k\n=\nv\n;", 0, "s", "k", "v"},
        {"quoted value keeps blanks", "[s]\nk = \"a b  c\";\n", 0, "s", "k", "a b  c"},
        {"quoted empty value", "[s]\nk = \"\";\n", 0, "s", "k", ""},
        {"quoted section and key", "[\"my sec\"]\n\"my key\" = v;\n", 0, "my sec", "my key", "v"},
        {"apostrophes are skipped", "[s]\nk = 'abc';\n", 0, "s", "k", "abc"},
        {"tab, carriage return and # are word characters", "[s]\nk = a\tb#c\rd;\n", 0, "s", "k", "a\tb#c\rd"},
        {"= inside a value", "[s]\nk = a=b;\n", 0, "s", "k", "a=b"},
        {"== is a word", "[s]\nk = ==;\n", 0, "s", "k", "=="},
        {"unclosed quote is skipped", "[s]\nk = \"abc;\n", 0, "s", "k", "abc"},
        {"zero byte splits a word", std::string("[s]\nk = a\0b;\n", 13), 6, nullptr, nullptr, nullptr},
        {"header without statements", "[s]\n", 0, nullptr, nullptr, nullptr},
        {"key touching =", "[s]\nk= v;\n", 6, nullptr, nullptr, nullptr},
        {"value touching =", "[s]\nk =v;\n", 6, nullptr, nullptr, nullptr},
        {"statement before the first header", "k = v;\n[s]\n", 6, nullptr, nullptr, nullptr},
        {"repeated section", "[s]\n[t]\n[s]\n", 6, nullptr, nullptr, nullptr},
        {"repeated key in a section", "[s]\nk = a;\nk = b;\n", 6, nullptr, nullptr, nullptr},
        {"carriage-return line ends", "[s]\r\nk = v;\r\n", 6, nullptr, nullptr, nullptr},
        {"missing ;", "[s]\nk = v\n", 6, nullptr, nullptr, nullptr},
        {"missing value", "[s]\nk = ;\n", 6, nullptr, nullptr, nullptr},
        {"missing ]", "[s\nk = v;\n", 6, nullptr, nullptr, nullptr},
        {"empty header", "[]\n", 6, nullptr, nullptr, nullptr},
        {"stray ]", "[s]\n]\n", 6, nullptr, nullptr, nullptr},
        {"blank value between apostrophes", "[s]\nk = 'a b';\n", 6, nullptr, nullptr, nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.rc, openText(c.text));
        if (c.rc != 0) {
            // p_ is null before each open, as every successful round resets it, so this shows the
            // failed call left no pointer behind.
            EXPECT_EQ(nullptr, p_) << "a failed open hands out no store";
            continue;
        }
        if (c.section) {
            int rc = -5;
            EXPECT_EQ(c.value, get(c.section, c.key, &rc));
            EXPECT_EQ(0, rc);
        }
        p_->close(p_);
        p_ = nullptr;
    }
}

TEST_F(ConfStore, HeaderWithoutStatementsIsListed)
{
    ASSERT_EQ(0, openText("[b]\n[a]\nk = v;\n"));
    // "b" comes first in the file and has no keys, yet it is listed, and in name order rather than
    // file order.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), sections());
    int rc = -5;
    EXPECT_TRUE(keys("b", &rc).empty());
    EXPECT_EQ(0, rc);
}

TEST_F(ConfStore, EnumerationsAndTheWrittenFileAreInByteOrder)
{
    // Byte order puts capitals before small letters: "Alpha" precedes "beta", and key "B" precedes
    // "a".
    ASSERT_EQ(0, openText("[zeta]\ny = 2;\nB = 1;\na = \"x y\";\n[Alpha]\n[beta]\nk = v;\n"));
    EXPECT_EQ((std::vector<std::string>{"Alpha", "beta", "zeta"}), sections());
    EXPECT_EQ((std::vector<std::string>{"B", "a", "y"}), keys("zeta"));

    // Opening does not rewrite the file, so a put is needed to see the written form. The new "j"
    // lands before "k", and "Alpha" keeps its header and blank line although it has no keys.
    ASSERT_EQ(0, p_->put(p_, "beta", "j", "w"));
    EXPECT_EQ("[Alpha]\n"
              "\n"
              "[beta]\n"
              "j = w;\n"
              "k = v;\n"
              "\n"
              "[zeta]\n"
              "B = 1;\n"
              "a = \"x y\";\n"
              "y = 2;\n"
              "\n",
              readFile(path_));
}

TEST_F(ConfStore, PutQuotesOnlyEmptyValuesAndValuesWithWhiteSpace)
{
    ASSERT_EQ(0, open());
    // The bare case shows that "=", "," and "#" inside a word need no quotes. White space is not
    // the only reason for quoting: a value such as "x;y" is quoted as well, which a later test
    // covers.
    const struct {
        const char* key;
        const char* value;
        const char* line;
    } cases[] = {
        {"empty", "", "empty = \"\";\n"},
        {"blank", "a b", "blank = \"a b\";\n"},
        {"tab", "a\tb", "tab = \"a\tb\";\n"},
        {"cr", "a\rb", "cr = \"a\rb\";\n"},
        {"vt", "a\vb", "vt = \"a\vb\";\n"},
        {"ff", "a\fb", "ff = \"a\fb\";\n"},
        {"plain", "/opt/x=1,#2", "plain = /opt/x=1,#2;\n"},
        {"quoted-punct", "it's [x]; ok", "quoted-punct = \"it's [x]; ok\";\n"},
    };
    std::string expected = "[s]\n";
    // Each put rewrites the whole file; only the state after the last one is compared.
    for (const auto& c : cases)
        ASSERT_EQ(0, p_->put(p_, "s", c.key, c.value)) << c.key;
    // Lines in key order.
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& c : cases)
        lines.emplace_back(c.key, c.line);
    // Pairs sort by key first and std::string compares bytes, which is the store's own order:
    // blank, cr, empty, ff, plain and so on.
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines)
        expected += l.second;
    // Every section ends with one blank line, the last one included.
    expected += "\n";
    EXPECT_EQ(expected, readFile(path_));

    // Everything written reads back unchanged through a fresh store.
    parser* again = nullptr;
    // A second store on the same path while p_ is still open. TearDown knows only p_, so this one
    // is closed by hand.
    ASSERT_EQ(0, parse_open(path_.c_str(), nullptr, &again));
    for (const auto& c : cases) {
        char* v = nullptr;
        ASSERT_EQ(0, again->get(again, "s", c.key, &v)) << c.key;
        EXPECT_STREQ(c.value, v);
        free(v);
    }
    again->close(again);
}

TEST_F(ConfStore, ReadThenWriteIsByteForByteTheWrittenForm)
{
    const std::string canonical = "[a]\nk = \"\";\nm = \"two words\";\nz = 1;\n\n[b]\n\n";
    // Headers and statements share one line and are out of order, so the expected text can only
    // come from the writer's own layout.
    ASSERT_EQ(0, openText("[b]  [a] z = 1 ; m = \"two words\"; k = \"\" ;"));
    ASSERT_EQ(0, p_->put(p_, "a", "z", "1"));  // same value: the file is still rewritten
    EXPECT_EQ(canonical, readFile(path_));
    p_->close(p_);
    p_ = nullptr;
    // The written form is a fixed point.
    ASSERT_EQ(0, open());
    // Deleting a key that does not exist writes nothing, so a key is added first and then removed:
    // two real writes that leave the content as it was. Section "b" ends up without keys again and
    // keeps its header.
    ASSERT_EQ(0, p_->put(p_, "b", "x", "y"));
    ASSERT_EQ(0, p_->delete_key(p_, "b", "x"));
    EXPECT_EQ(canonical, readFile(path_));
}

TEST_F(ConfStore, PutReplacesAddsAndCreates)
{
    ASSERT_EQ(0, openText("[s]\nk = old;\n"));
    // One put for each case: an existing key is replaced, a new key joins an existing section, and
    // an unknown section is created along with its key.
    ASSERT_EQ(0, p_->put(p_, "s", "k", "new"));
    ASSERT_EQ(0, p_->put(p_, "s", "a", "first"));
    ASSERT_EQ(0, p_->put(p_, "t", "x", "y"));
    EXPECT_EQ("new", get("s", "k"));
    EXPECT_EQ((std::vector<std::string>{"a", "k"}), keys("s"));
    EXPECT_EQ("[s]\na = first;\nk = new;\n\n[t]\nx = y;\n\n", readFile(path_));
}

TEST_F(ConfStore, GetOfMissingSectionOrKeyGivesTwoAndLeavesValue)
{
    ASSERT_EQ(0, openText("[s]\nk = v;\n"));
    // The get helper starts from null and frees the result, so it could not show that v stays
    // untouched. The calls go to the store directly and v points at a local array, which must not
    // be freed.
    char sentinel[] = "untouched";
    char* v = sentinel;
    EXPECT_EQ(2, p_->get(p_, "t", "k", &v));
    EXPECT_EQ(2, p_->get(p_, "s", "x", &v));
    EXPECT_EQ(sentinel, v);
}

TEST_F(ConfStore, DeletionsAndTheirResults)
{
    ASSERT_EQ(0, openText("[s]\na = 1;\nb = 2;\n[t]\nc = 3;\n"));
    // A time far in the past makes every rewrite visible, since a newly written file would carry
    // the current time.
    setMtime(path_, 1000000000);
    // delete_key counts a missing key or section as done and gives 0, whereas delete_section gives
    // 2 for a section it does not find.
    EXPECT_EQ(0, p_->delete_key(p_, "s", "missing"));
    EXPECT_EQ(0, p_->delete_key(p_, "nosuch", "a"));
    EXPECT_EQ(1000000000, mtimeOf(path_)) << "deleting nothing must not write the file";
    EXPECT_EQ(2, p_->delete_section(p_, "nosuch"));
    EXPECT_EQ(1000000000, mtimeOf(path_));

    EXPECT_EQ(0, p_->delete_key(p_, "s", "a"));
    EXPECT_EQ("[s]\nb = 2;\n\n[t]\nc = 3;\n\n", readFile(path_));
    EXPECT_EQ(0, p_->delete_section(p_, "t"));
    EXPECT_EQ("[s]\nb = 2;\n\n", readFile(path_));
    EXPECT_EQ(0, p_->delete_key(p_, "s", "b"));
    EXPECT_EQ("[s]\n\n", readFile(path_)) << "a section left without keys stays";
    EXPECT_EQ(0, p_->delete_section(p_, "s"));
    EXPECT_EQ("", readFile(path_)) << "an empty store is an empty file";
}

TEST_F(ConfStore, SeesTheFileChangeAndKeepsOldContentWhenTheEditIsBroken)
{
    ASSERT_EQ(0, openText("[s]\nk = one;\n"));
    // The store goes by the modification time to notice a change. The times are set by hand, one
    // second apart, because writes this close together could otherwise carry the same time.
    setMtime(path_, 1000000000);
    EXPECT_EQ("one", get("s", "k"));

    ASSERT_TRUE(writeFile(path_, "[s]\nk = two;\n"));
    setMtime(path_, 1000000001);
    EXPECT_EQ("two", get("s", "k"));

    ASSERT_TRUE(writeFile(path_, "[s]\nk = three\n"));  // no ";"
    setMtime(path_, 1000000002);
    int rc = 0;
    get("s", "k", &rc);
    EXPECT_EQ(6, rc);
    // put checks the file before it changes anything, so the broken text is found first and "four"
    // never gets to the disk.
    EXPECT_EQ(6, p_->put(p_, "s", "k", "four")) << "a failed re-read is the operation's result";
    EXPECT_EQ("[s]\nk = three\n", readFile(path_)) << "and nothing is written";

    // Back at the time last read: the content of that read is still there.
    setMtime(path_, 1000000001);
    // The file still holds the broken text here. Had the failed read recorded its time,
    // 1000000002, the store would see a change, read again and give 6.
    EXPECT_EQ("two", get("s", "k", &rc));
    EXPECT_EQ(0, rc);
}

TEST_F(ConfStore, FileThatCannotBeReadGivesSeven)
{
    // A directory stands in for an unreadable file: reading one fails even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(0, mkdir(path_.c_str(), 0755));
    EXPECT_EQ(7, open());
    EXPECT_EQ(nullptr, p_);
}

TEST_F(ConfStore, TemporaryFileThatCannotBeCreatedGivesEightAndKeepsTheFile)
{
    ASSERT_EQ(0, openText("[s]\nk = v;\n"));
    // The new content goes to path_ plus ".tmp" first, and a directory of that name keeps the file
    // from being created.
    ASSERT_EQ(0, mkdir((path_ + ".tmp").c_str(), 0755));
    EXPECT_EQ(8, p_->put(p_, "s", "k", "w"));
    EXPECT_EQ("[s]\nk = v;\n", readFile(path_));
    // The store goes back to what the file holds.
    EXPECT_EQ("v", get("s", "k"));
}

TEST_F(ConfStore, FailedLineWritesAreDetectedAndKeepTheFile)
{
    ASSERT_EQ(0, openText("[s]\nk = v;\n"));
    // The temporary file's writes all fail with "no space left on device".
    ASSERT_EQ(0, symlink("/dev/full", (path_ + ".tmp").c_str()));
    // Opening through the link works, so unlike the test before this one the failure comes only
    // with the writes. The result is 8 in both cases.
    EXPECT_EQ(8, p_->put(p_, "s", "k", "w"));
    EXPECT_EQ("[s]\nk = v;\n", readFile(path_));
    // access follows links and /dev/full exists, so a link left behind would make this 0. It is
    // the link that gets removed, not the device.
    EXPECT_NE(0, access((path_ + ".tmp").c_str(), F_OK)) << "the unfinished temporary file is removed";
    EXPECT_EQ("v", get("s", "k")) << "memory matches the file again";
    int rc = 0;
    get("s", "k", &rc);
    EXPECT_EQ(0, rc);
}

TEST_F(ConfStore, FailedRenameGivesMinusOneAndLeavesTheTemporaryFile)
{
    ASSERT_EQ(0, openText("[s]\nk = v;\n"));
    setMtime(path_, 1000000000);
    // Makes the store read at time 1000000000, so that this is the time it remembers when the
    // directory takes the file's place.
    EXPECT_EQ("v", get("s", "k"));
    // A non-empty directory stands where the file was, with the same time,
    // so the store does not re-read it but cannot rename over it.
    ASSERT_EQ(0, unlink(path_.c_str()));
    ASSERT_EQ(0, mkdir(path_.c_str(), 0755));
    ASSERT_TRUE(writeFile(path_ + "/inside", "x"));
    // Has to follow the write of "inside", because creating an entry changes the directory's own
    // modification time.
    setMtime(path_, 1000000000);
    // By now the temporary file is complete, so it stays with the new value in it; after a failed
    // line write, which gives 8, it is removed.
    EXPECT_EQ(-1, p_->put(p_, "s", "k", "w"));
    EXPECT_EQ("[s]\nk = w;\n\n", readFile(path_ + ".tmp"));
}

TEST_F(ConfStore, TextThatWouldNotReadBackIsRefused)
{
    ASSERT_EQ(0, openText("[s]\nk = v;\n"));
    const std::string longWord(8192, 'x');
    // The two quotes count towards the limit: 8190 blanks and 2 quotes make 8192, one more than
    // the 8191 a token may have.
    const std::string longQuoted(8190, ' ');
    // A double quote or a newline is refused in a section, key or value alike, for quoting cannot
    // carry either. The long texts are refused for their length alone.
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } refused[] = {
        {"s", "k", "a\"b"},   {"s", "k", "a\nb"},  {"s", "k", longWord.c_str()}, {"s", "k", longQuoted.c_str()},
        {"s\"", "k", "v"},    {"s\n", "k", "v"},   {longWord.c_str(), "k", "v"},  {"s", "k\"", "v"},
        {"s", "k\n", "v"},    {"s", longWord.c_str(), "v"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.section).substr(0, 20) + "|" + std::string(r.key).substr(0, 20) + "|" +
                     std::string(r.value).substr(0, 20));
        EXPECT_EQ(6, p_->put(p_, r.section, r.key, r.value));
    }
    // The text still lacks the blank line that every write puts after a section, so the file was
    // not even rewritten with its old content.
    EXPECT_EQ("[s]\nk = v;\n", readFile(path_)) << "nothing refused reaches the file";
    EXPECT_EQ((std::vector<std::string>{"s"}), sections());
}

TEST_F(ConfStore, TextThatIsNotOnePlainWordIsQuotedSoItReadsBack)
{
    ASSERT_EQ(0, open());
    const std::string longestWord(8191, 'y');
    // 8188 letters, 1 blank and 2 quotes make 8191, the longest quoted token. The blank is there
    // to force the quotes.
    const std::string longestQuoted = std::string(8188, 'z') + " ";
    // "=" alone would read as the separator and is quoted, while "==" is an ordinary word and
    // stays bare, even as a key. Empty section names and keys are allowed and written as "".
    const struct {
        std::string section;
        std::string key;
        std::string value;
        std::string written;
    } cases[] = {
        {"a", "eq", "=", "eq = \"=\";\n"},
        {"a", "semi", "x;y", "semi = \"x;y\";\n"},
        {"a", "brackets", "[x]", "brackets = \"[x]\";\n"},
        {"a", "apostrophe", "it's", "apostrophe = \"it's\";\n"},
        {"a", "==", "a=b", "== = a=b;\n"},
        {"a", "tab\tkey", "v", "\"tab\tkey\" = v;\n"},
        {"a", "two words", "v", "\"two words\" = v;\n"},
        {"a", "", "v", "\"\" = v;\n"},
        {"a", "k;", "v", "\"k;\" = v;\n"},
        {"a", "long", longestWord, "long = " + longestWord + ";\n"},
        {"a", "longq", longestQuoted, "longq = \"" + longestQuoted + "\";\n"},
        {"my section", "k", "v", "[\"my section\"]\nk = v;\n"},
        {"", "k", "v", "[\"\"]\nk = v;\n"},
        {"s[", "k", "v", "[\"s[\"]\nk = v;\n"},
    };
    for (const auto& c : cases)
        ASSERT_EQ(0, p_->put(p_, c.section.c_str(), c.key.c_str(), c.value.c_str())) << c.written.substr(0, 40);
    const std::string file = readFile(path_);
    // Each case is searched for as a fragment, because the file holds all of them in byte order
    // rather than in the order of the table.
    for (const auto& c : cases)
        EXPECT_NE(std::string::npos, file.find(c.written)) << c.written.substr(0, 40);

    parser* again = nullptr;
    ASSERT_EQ(0, parse_open(path_.c_str(), nullptr, &again));
    for (const auto& c : cases) {
        char* v = nullptr;
        ASSERT_EQ(0, again->get(again, c.section.c_str(), c.key.c_str(), &v)) << c.written.substr(0, 40);
        EXPECT_EQ(c.value, v);
        free(v);
    }
    again->close(again);
}

TEST_F(ConfStore, QuotedNamesAndValuesReadFromTheFileSurviveAWrite)
{
    const std::string text = "[\"my sec\"]\n\"\" = \"=\";\n\"a b\" = \"x;y\";\n\n";
    ASSERT_EQ(0, openText(text));
    // The text is already in written form and "my sec" sorts before "t", so the new file must be
    // the old text with the new section after it.
    ASSERT_EQ(0, p_->put(p_, "t", "k", "v"));
    EXPECT_EQ(text + "[t]\nk = v;\n\n", readFile(path_));
    EXPECT_EQ("x;y", get("my sec", "a b"));
    EXPECT_EQ("=", get("my sec", ""));
}

using ConfStoreDeath = ConfStore;

TEST_F(ConfStoreDeath, TokenOverTheLimitEndsTheProcessWithStatusTwo)
{
    // Forked where it stands, so the child makes no directory of its own to leave behind.
    ::testing::FLAGS_gtest_death_test_style = "fast";
    const std::string word8191(8191, 'w');
    ASSERT_EQ(0, openText("[s]\nk = " + word8191 + ";\n"));
    EXPECT_EQ(word8191, get("s", "k"));
    p_->close(p_);
    p_ = nullptr;
    // 8189 letters and 2 quotes make 8191, so the quoted form reaches the same limit as the bare
    // word above.
    const std::string quoted8191 = "\"" + std::string(8189, 'q') + "\"";
    ASSERT_EQ(0, openText("[s]\nk = " + quoted8191 + ";\n"));
    p_->close(p_);
    p_ = nullptr;

    // Each text has one token of 8192 characters: a bare word, a quoted value counted with its
    // quotes, and a section name.
    const std::string tooLong[] = {
        "[s]\nk = " + std::string(8192, 'w') + ";\n",
        "[s]\nk = \"" + std::string(8190, 'q') + "\";\n",
        "[" + std::string(8192, 's') + "]\n",
    };
    for (const std::string& text : tooLong) {
        ASSERT_TRUE(writeFile(path_, text));
        // The open runs in a child process, so the exit ends only the child and p_ here stays
        // null. The message is matched against the child's standard error.
        EXPECT_EXIT(parse_open(path_.c_str(), nullptr, &p_), ::testing::ExitedWithCode(2),
                    "token too large, exceeds YYLMAX");
    }
}

// Builds a file of `before` sections with one statement each, followed by a
// section of `statements` statements.
std::string stackFile(int before, int statements)
{
    std::string text;
    // These sections are headers alone, without statements, so each adds just itself to what the
    // parser has to hold.
    for (int i = 0; i < before; i++)
        text += "[s" + std::to_string(i) + "]\n";
    text += "[last]\n";
    for (int i = 0; i < statements; i++)
        text += "k" + std::to_string(i) + " = v;\n";
    return text;
}

TEST_F(ConfStore, ParserStackLimit)
{
    // The sections before the current one and the statements of the current one share a limit of
    // 9994: 9000 + 994 fits and 9000 + 995 gives 6. The next calls reach the same limit with
    // statements only and with sections only.
    EXPECT_EQ(0, openText(stackFile(9000, 994)));
    ASSERT_NE(nullptr, p_);
    EXPECT_EQ("v", get("last", "k993"));
    p_->close(p_);
    p_ = nullptr;
    EXPECT_EQ(6, openText(stackFile(9000, 995)));
    EXPECT_EQ(0, openText(stackFile(0, 9994)));
    p_->close(p_);
    p_ = nullptr;
    EXPECT_EQ(6, openText(stackFile(0, 9995)));
    EXPECT_EQ(0, openText(stackFile(9994, 0)));
    p_->close(p_);
    p_ = nullptr;
    // Statements of earlier sections do not count: only the sections do.
    std::string text;
    // These sections hold 10000 statements, yet the file opens, since only 5000 + 4994 = 9994
    // counts. stackFile gets 0 sections because its names also start at s0, and a repeated section
    // is refused.
    for (int i = 0; i < 5000; i++)
        text += "[s" + std::to_string(i) + "]\na = 1;\nb = 2;\n";
    EXPECT_EQ(0, openText(text + stackFile(0, 4994)));
}

// Keeps the last eight calls, 1 for lock and 2 for unlock. The index wraps at 8 while the count
// runs on, so further calls overwrite the oldest entries. They are globals because the lock
// callbacks take no argument.
int g_events[8];
int g_event_count;
void callerLock() { g_events[g_event_count++ % 8] = 1; }
void callerUnlock() { g_events[g_event_count++ % 8] = 2; }

TEST_F(ConfStore, CallerLockIsTakenAroundEveryOperation)
{
    ASSERT_TRUE(writeFile(path_, "[s]\nk = v;\n"));
    parse_lock lock = {callerLock, callerUnlock};
    g_event_count = 0;
    ASSERT_EQ(0, parse_open(path_.c_str(), &lock, &p_));
    // parse_open takes and releases the lock once itself, before the caller has a store to use.
    EXPECT_EQ(2, g_event_count);
    char* v = nullptr;
    ASSERT_EQ(0, p_->get(p_, "s", "k", &v));
    free(v);
    ASSERT_EQ(0, p_->put(p_, "s", "k", "w"));
    tul_vector* names = nullptr;
    ASSERT_EQ(0, p_->enum_sections(p_, &names));
    tul_vector_destroy(names);
    // Two events from the open and two each from get, put and enum_sections: 2 + 3 * 2 = 8.
    EXPECT_EQ(8, g_event_count);
    // Has to run before the close, whose two events wrap round into slots 0 and 1.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(i % 2 ? 2 : 1, g_events[i]) << "lock and unlock alternate";
    p_->close(p_);
    p_ = nullptr;
    EXPECT_EQ(10, g_event_count);
}

}  // namespace
