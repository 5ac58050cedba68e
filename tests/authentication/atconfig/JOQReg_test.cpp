// The exported registry-file functions.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "JOQReg.h"
#include "TestSupport.h"
#include "at_memory.h"

namespace {

// Drives the registry functions against a real file in a fresh temporary directory: a fixture test
// calls open with a file image, works through reg and its keys, then compares return codes and the
// bytes on disk. A change reaches the file within the call that makes it, so the tests read it
// back while the handle is still open. dir must stay declared before path, because path is
// initialised from it.
class Registry : public ::testing::Test {
protected:
    zebtest::TempDir dir{"atreg"};
    std::string path = dir.file("broker.conf");
    JOQRegHandle reg = nullptr;
    void open(const std::string& image) {
        ASSERT_TRUE(zebtest::writeFile(path, image));
        ASSERT_EQ(0, _JOQRegOpen(path.c_str(), 0, &reg));
    }
    // Also runs when open failed and reg is still null, which _JOQRegClose accepts.
    void TearDown() override { _JOQRegClose(reg); }
};

TEST(RegistryOpen, MissingFileIsNeverCreated) {
    zebtest::TempDir dir("atreg");
    std::string path = dir.file("absent.conf");
    JOQRegHandle reg = reinterpret_cast<JOQRegHandle>(0x1);
    EXPECT_EQ(2, _JOQRegOpen(path.c_str(), 0644, &reg));
    EXPECT_EQ(reinterpret_cast<JOQRegHandle>(0x1), reg);   // out untouched
    EXPECT_EQ("", zebtest::readFile(path));
    struct stat st;
    // An empty read would also fit an empty file, so stat has to show that none exists.
    EXPECT_NE(0, stat(path.c_str(), &st));
    EXPECT_EQ(0, _JOQRegClose(nullptr));
    EXPECT_EQ(0UL, ERR_peek_error());   // reported to the trace log and cleared
}

TEST_F(Registry, OpenKeyWithAndWithoutCreation) {
    open("[A]\n");
    JOQRegKey key = reinterpret_cast<JOQRegKey>(0x1);
    // Unlike a failed _JOQRegOpen, a failed key open resets the out parameter to null.
    EXPECT_EQ(0x6016, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "A\\B\\C", 0, &key));
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ("[A]\n", zebtest::readFile(path));
    // With the flag set, the missing B and C are created, each with its own header, parent first.
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "A\\B\\C", 1, &key));
    EXPECT_EQ("[A]\n[A\\B]\n[A\\B\\C]\n", zebtest::readFile(path));
    JOQRegKey b = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, nullptr, "A\\B", 0, &b));
    ASSERT_EQ(0, _JOQRegSetIntegerValue(reg, key, "v", 3));
    EXPECT_EQ(0, _JOQRegCloseKey(reg, key));
    EXPECT_EQ(0, _JOQRegCloseKey(reg, b));
    EXPECT_EQ(0, _JOQRegCloseKey(reg, JOQREG_ROOT_KEY));   // the root key is never closed
}

TEST_F(Registry, EnumerationsAndTypes) {
    open("[S]\n\"s\"=\"text\"\n\"d\"=dword:00000010\n\"b\"=hex:00,7f\n\"e\"=\"\"\n[S\\X]\n[S\\Y]\n");
    JOQRegKey key = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "S", 0, &key));
    std::vector<std::pair<std::string, int>> values;
    char* name = nullptr;
    int type = -1, rc;
    // cont 0 starts the enumeration and 1 goes on from the last entry; each returned name belongs
    // to the caller, who frees it.
    for (int cont = 0; (rc = _JOQRegEnumerateValues(reg, key, cont, &name, &type)) == 0; cont = 1) {
        values.emplace_back(name, type);
        at_free(name);
    }
    EXPECT_EQ(0x604f, rc);
    EXPECT_EQ(nullptr, name);
    // Entries come in file order; type 0 is text, 1 a dword and 2 binary.
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"s", 0}, {"d", 1}, {"b", 2}, {"e", 0}}), values);
    std::vector<std::string> sections;
    for (int cont = 0; (rc = _JOQRegEnumerateSections(reg, key, cont, &name)) == 0; cont = 1) {
        sections.emplace_back(name);
        at_free(name);
    }
    EXPECT_EQ(0x604f, rc);
    EXPECT_EQ((std::vector<std::string>{"X", "Y"}), sections);
    // A null key stands for the root when opening a key, but is refused here.
    EXPECT_EQ(0x6002, _JOQRegEnumerateSections(reg, nullptr, 0, &name));

    char* text = nullptr;
    ASSERT_EQ(0, _JOQRegGetStringValue(reg, key, "s", &text));
    EXPECT_STREQ("text", text);
    at_free(text);
    text = reinterpret_cast<char*>(0x1);
    ASSERT_EQ(0, _JOQRegGetStringValue(reg, key, "e", &text));
    EXPECT_EQ(nullptr, text);   // empty text: success with no string
    int d = 0;
    ASSERT_EQ(0, _JOQRegGetIntegerValue(reg, key, "d", &d));
    EXPECT_EQ(16, d);
    void* bytes = nullptr;
    int len = 0;
    ASSERT_EQ(0, _JOQRegGetBinaryValue(reg, key, "b", &bytes, &len));
    ASSERT_EQ(2, len);
    EXPECT_EQ(0x00, static_cast<unsigned char*>(bytes)[0]);
    EXPECT_EQ(0x7f, static_cast<unsigned char*>(bytes)[1]);
    // One zero byte follows the data and is not counted in len.
    EXPECT_EQ(0x00, static_cast<unsigned char*>(bytes)[2]);
    at_free(bytes);
    EXPECT_EQ(0x6016, _JOQRegGetIntegerValue(reg, key, "absent", &d));
    EXPECT_EQ(0x6002, _JOQRegSetBinaryValue(reg, key, "b", "x", 0));
    _JOQRegCloseKey(reg, key);
}

TEST_F(Registry, DeletingKeysAndValues) {
    const std::string image = "[P]\n[P\\C]\n[P\\C\\D]\n\"v\"=\"1\"\n";
    open(image);
    JOQRegKey p = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, JOQREG_ROOT_KEY, "P", 0, &p));
    // C still has the subsection D, so without the flag nothing is deleted.
    EXPECT_EQ(0x6002, _JOQRegDeleteKey(reg, p, "C", 0));
    EXPECT_EQ(image, zebtest::readFile(path));
    EXPECT_EQ(0x6016, _JOQRegDeleteKey(reg, p, "C\\D", 1));   // one name, no path
    JOQRegKey d = nullptr;
    ASSERT_EQ(0, _JOQRegOpenKey(reg, p, "C\\D", 0, &d));
    EXPECT_EQ(0, _JOQRegDeleteValue(reg, d, "v"));
    EXPECT_EQ(0x6016, _JOQRegDeleteValue(reg, d, "v"));
    EXPECT_EQ("[P]\n[P\\C]\n[P\\C\\D]\n", zebtest::readFile(path));
    EXPECT_EQ(0, _JOQRegDeleteKey(reg, p, "C", 1));
    EXPECT_EQ("[P]\n", zebtest::readFile(path));
    int v = 0;
    // d outlives its section: lookups through it report not found, and it is still closed like any
    // other key.
    EXPECT_EQ(0x6016, _JOQRegGetIntegerValue(reg, d, "v", &v));   // the key's section is gone
    _JOQRegCloseKey(reg, d);
    _JOQRegCloseKey(reg, p);
}

}  // namespace
