// Three load periods from a JVM through a JNI library that carries the
// loader, with the old address range taken between periods.
#include "LoaderFixture.h"

using namespace loadertest;

TEST(LoaderJvm, ThreePeriodsInTheJvm)
{
    runScenario([](const Scenario& s) {
        setenv("YUB_USE_LIBPATH", standinDir("full").c_str(), 1);
        unsetenv("ZELKAT_STANDIN_STATE");   // an address of this process only
        std::string out;
        int rc = zebtest::runProgram({JAVA_PROGRAM, "-Xshare:off", "-XX:ErrorFile=" + s.scratch + "/hs_err.log", "-Djava.library.path=" FIXTURE_DIR, "-cp",
                                      CLASS_DIR, "AtLoaderFixture", "3"},
                                     &out);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
        EXPECT_EQ(lines(zebtest::readFile(s.entryLog())),
                  (std::vector<std::string>{"Load", "Unload ok", "Load", "Unload ok", "Load", "Unload ok"}));
    });
}

TEST(LoaderJvm, FixtureExportsOnlyItsNative)
{
    std::string out;
    ASSERT_EQ(zebtest::runProgram({"nm", "-D", "--defined-only", FIXTURE_DIR "/libatloader_jni_fixture.so"}, &out),
              0);
    EXPECT_NE(out.find("Java_AtLoaderFixture_runPeriods"), std::string::npos) << out;
    EXPECT_EQ(out.find("zelkAt"), std::string::npos) << out;
}
