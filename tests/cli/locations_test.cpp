// The location printers of the backup list and CLDAPRegistry::getProfileDir,
// called directly in the test process on a profile of the real library
// (loaded through joqat's own loader).
#include <limits.h>
#include <stdlib.h>

#include "BackupList.h"
#include "JoqatFrame.h"
#include "LdapRegistry.h"
#include "RealProfileFixture.h"

namespace joqattest {
namespace {

// Runs one printer on an in-memory stream and returns the text it wrote, with the printer's own
// return value left in rc.
std::string printed(int (*printer)(FILE*), int& rc)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    rc = printer(f);
    // The stream has to be closed before text and size are read, because open_memstream settles
    // both at a flush or close. The buffer is then the caller's, so it is copied and freed.
    fclose(f);
    std::string out(text, size);
    free(text);
    return out;
}

std::string resolved(const std::string& path)
{
    char buf[PATH_MAX];
    // A path that cannot be resolved yields a marker text, so a comparison with printed output
    // fails and names the path.
    return realpath(path.c_str(), buf) ? buf : "(unresolved " + path + ")";
}

class LocationsTest : public RealProfileTest {
protected:
    void SetUp() override
    {
        RealProfileTest::SetUp();
        profile(kBrokerProfile);
        // The printers run in this process, not in a joqat child, so the child's environment has
        // to be set here too, before the handle is opened.
        for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
        // A handle of this test's own profile.
        if (at_handle) zelkAtTerminate(at_handle);
        ASSERT_EQ(initAtHandle(), 0);
    }
};

TEST_F(LocationsTest, LocalConfigurationAndCredentialStore)
{
    int rc = -1;
    EXPECT_EQ(printed(printLocalConfigLocation, rc), "B|" + resolved(configPath()) + "\n");
    EXPECT_EQ(rc, 0);
    // Created before resolved() sees it, as realpath fails on a path that does not exist.
    mkdir((profileDir() + "/certstore").c_str(), 0700);
    EXPECT_EQ(printed(printCredStoreLocation, rc), "B|" + resolved(profileDir() + "/certstore") + "\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(printed(printPDRLocations, rc), "Invalid PDR Handle\n") << "a broker without repositories";
    EXPECT_EQ(rc, -1);
}

// With no store directory stored (a memory store leaves none) the printed
// place is where the library keeps the stores.
TEST_F(LocationsTest, WithAMemoryStoreTheCredentialStoreIsTheDefaultOne)
{
    // Dropped and cleared before the store type changes, so that the handle opened below starts
    // from the new configuration and the old one is not terminated twice.
    zelkAtTerminate(at_handle);
    at_handle = nullptr;
    ASSERT_EQ(runFull({"setcredstore", "-t", "memory"}).status, 0);
    ASSERT_TRUE(contains(config(), "\"CredentialStoreDirectory\"=\"\"\n")) << config();
    ASSERT_EQ(initAtHandle(), 0);
    mkdir((profileDir() + "/certstore").c_str(), 0700);
    int rc = -1;
    EXPECT_EQ(printed(printCredStoreLocation, rc), "B|" + resolved(profileDir() + "/certstore") + "\n");
    EXPECT_EQ(rc, 0);
}

TEST_F(LocationsTest, GlobalConfigurationAndProfileDirectory)
{
    std::string scratchDir = scratch();
    std::string out = scratch() + "/child.out";
    // The text comes back through the file at out, while the lambda's return value becomes the
    // status, 90 marking a failed preparation.
    int status = zebtest::runInPrivateMounts({}, [&] {
        if (!zebtest::linkedEtc(scratchDir, {"/etc/tul", "/etc/tul/joq"})) return 90;
        std::string registry = scratchDir + "/registry.conf";
        zebtest::writeFile(registry, "");
        zebtest::writeFile("/etc/tul/joq/ZELKat.conf",
                           "[Security\\Authentication\\Credential Manager\\Profiles\\SYSTEM]\n"
                           "\"ProfileDir\"=\"/var/ZELKat/system\"\n");
        char* text = nullptr;
        size_t size = 0;
        FILE* f = open_memstream(&text, &size);
        int rc = printGlobalConfigLocation(f, registry.c_str());
        // The second call must return -1, which adds nothing to rc. Any other value sets 4, so 0
        // means that both calls behaved.
        rc |= printGlobalConfigLocation(f, (scratchDir + "/missing").c_str()) == -1 ? 0 : 4;
        fclose(f);
        ACE_CString dir = "unchanged";
        CLDAPRegistry reg;
        reg.getProfileDir(dir);
        zebtest::writeFile(out, std::string(text, size) + "dir=" + dir.c_str() + "\n");
        free(text);
        return rc;
    });
    EXPECT_EQ(status, 0);
    // The missing registry still gets the B line first and then the failure text.
    EXPECT_EQ(zebtest::readFile(out), "B|/etc/tul/joq/ZELKat.conf\nR|" + resolved(scratch() + "/registry.conf") +
                                          "\nB|/etc/tul/joq/ZELKat.conf\nshowbackuplist command failed\n"
                                          "dir=/var/ZELKat/system\n");
}

TEST_F(LocationsTest, ProfileDirectoryLeftAloneWithoutTheValue)
{
    std::string scratchDir = scratch();
    std::string out = scratch() + "/child.out";
    int status = zebtest::runInPrivateMounts({}, [&] {
        if (!zebtest::linkedEtc(scratchDir, {"/etc/tul", "/etc/tul/joq"})) return 90;
        zebtest::writeFile("/etc/tul/joq/ZELKat.conf", "[Security\\Authentication\\Credential Manager]\n");
        // A marker value that shows whether getProfileDir wrote to its argument at all.
        ACE_CString dir = "unchanged";
        CLDAPRegistry reg;
        fflush(stdout);
        reg.getProfileDir(dir);
        zebtest::writeFile(out, std::string("dir=") + dir.c_str() + "\n");
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zebtest::readFile(out), "dir=unchanged\n");
}

}  // namespace
}  // namespace joqattest
