// The converters from library records to Java objects, in a JVM started by
// this test, on records the test builds itself (cases a library rarely
// gives: missing texts, odd types, empty arrays).
#include <jni.h>
#include <stdio.h>
#include <unistd.h>

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "atbridge_records.h"

using namespace atbridge;

namespace {

// Filled in by Jvm::SetUp. A JNIEnv is valid only on the thread it was made for, so the helpers
// and tests here have to call through it from the thread that ran SetUp.
JNIEnv* env = nullptr;

// Google Test runs SetUp before the first test, so each test finds a running JVM. All tests share
// that one JVM; an exception left pending by one test would reach the next.
class Jvm : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The option table keeps only a pointer into this string, so it has to live until
        // JNI_CreateJavaVM returns.
        std::string classPath = std::string("-Djava.class.path=") + CLASS_DIR;
        JavaVMOption options[2] = {{const_cast<char*>(classPath.c_str()), nullptr},
                                   {const_cast<char*>("-Xcheck:jni"), nullptr}};
        // JNI_FALSE means an option the JVM doesn't recognize makes creation fail instead of being
        // ignored. The count 2 has to follow the size of options.
        JavaVMInitArgs args{JNI_VERSION_10, 2, options, JNI_FALSE};
        JavaVM* jvm = nullptr;
        ASSERT_EQ(JNI_OK, JNI_CreateJavaVM(&jvm, reinterpret_cast<void**>(&env), &args));
    }
};

::testing::Environment* const jvmEnvironment = ::testing::AddGlobalTestEnvironment(new Jvm);

// Looks the field up in the object's runtime class. The field ID goes straight into the read, so
// name and signature must match the Java class exactly. The result is a new local reference, or
// null when the field holds null.
jobject field(jobject obj, const char* name, const char* sig)
{
    jclass cls = env->GetObjectClass(obj);
    jobject v = env->GetObjectField(obj, env->GetFieldID(cls, name, sig));
    env->DeleteLocalRef(cls);
    return v;
}

// Reads fields declared int ("I") only. A long field such as port needs longField, because the
// type is part of the lookup.
jint intField(jobject obj, const char* name)
{
    jclass cls = env->GetObjectClass(obj);
    jint v = env->GetIntField(obj, env->GetFieldID(cls, name, "I"));
    env->DeleteLocalRef(cls);
    return v;
}

jlong longField(jobject obj, const char* name)
{
    jclass cls = env->GetObjectClass(obj);
    jlong v = env->GetLongField(obj, env->GetFieldID(cls, name, "J"));
    env->DeleteLocalRef(cls);
    return v;
}

// Gives a missing string the text "(null)", so a comparison fails with a readable message instead
// of passing null to GetStringUTFChars. The characters are copied before the release, which ends
// the life of p.
std::string text(jobject s)
{
    if (!s)
        return "(null)";
    const char* p = env->GetStringUTFChars(static_cast<jstring>(s), nullptr);
    std::string out = p;
    env->ReleaseStringUTFChars(static_cast<jstring>(s), p);
    return out;
}

// Standard output of body (the converters' diagnostic lines).
template <typename Fn>
std::string printed(Fn body)
{
    // Text still buffered from earlier has to leave before the switch, or it would land in the
    // captured file.
    fflush(stdout);
    char name[] = "/tmp/convoutXXXXXX";
    int fd = mkstemp(name);
    // Redirecting descriptor 1 itself, not the stdio stream, also catches what the JVM writes to
    // standard output. The duplicate is the way back.
    int saved = dup(1);
    dup2(fd, 1);
    body();
    // Pushes out what body left in the stdio buffer while descriptor 1 still points at the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // Descriptor 1 was a duplicate of fd and shared its offset, which now stands at the end of the
    // written text.
    lseek(fd, 0, SEEK_SET);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fd);
    unlink(name);
    return out;
}

}  // namespace

// The Java array keeps the full length 3, but conversion ends at the entry without a host. The
// third entry is valid and still stays null, so a caller has to expect null elements after the
// first gap.
TEST(FromLibrary, BrokerArrayStopsAtAMissingHost)
{
    zelkat_brokerinfo_t brokers[3] = {{const_cast<char*>("h1"), 2821}, {nullptr, 0}, {const_cast<char*>("h3"), 1}};
    jobjectArray array = nullptr;
    std::string out = printed([&] { array = getBrokerObjectsFromLibrary(env, brokers, 3); });
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(3, env->GetArrayLength(array));
    jobject first = env->GetObjectArrayElement(array, 0);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("h1", text(field(first, "host", "Ljava/lang/String;")));
    EXPECT_EQ(2821, longField(first, "port"));
    EXPECT_EQ(nullptr, env->GetObjectArrayElement(array, 1));
    EXPECT_EQ(nullptr, env->GetObjectArrayElement(array, 2));
    EXPECT_EQ("getBrokerObjectsFromLibrary::Internal Error: NULL Broker host\n", out);
}

TEST(FromLibrary, HandleObjectsOfEmptyArrays)
{
    // Starts as a non-null dummy, so the null check below proves that the converter's result was
    // stored.
    jobject pdrs = reinterpret_cast<jobject>(1);
    std::string out = printed([&] { pdrs = getPDRsHandleFromLibrary(env, nullptr, 0); });
    EXPECT_EQ(nullptr, pdrs);
    EXPECT_EQ("getPDRsHandleFromLibrary: NULL pdrHandle\n", out);
    // The same empty input gives a different answer here: an object with handle 0 and count 0, not
    // null.
    jobject domains = getPDDomainsFromLibrary(env, nullptr, 0);
    ASSERT_NE(nullptr, domains);
    EXPECT_EQ(0, longField(domains, "handle"));
    EXPECT_EQ(0, intField(domains, "count"));
}

TEST(FromLibrary, ExpiryValuesWidenWithoutSign)
{
    // The 32 bits of -1 are 0xffffffff. Widened to a Java long without sign that is 4294967295;
    // sign extension would give -1 and fail the check below.
    int expiry = -1, user = 5, service = 6, web = 7;
    zelkat_plugin_attribs_t a{};
    a.plugin_name = const_cast<char*>("pwd");
    a.expiry_interval = &expiry;
    a.user_expiry_interval = &user;
    a.service_expiry_interval = &service;
    a.web_expiry_interval = &web;
    jobject obj = getPluginAttribsFromLibrary(env, &a);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(4294967295LL, longField(obj, "expiry"));
    EXPECT_EQ(6, longField(obj, "serviceExpiry"));
    EXPECT_EQ(0, intField(obj, "domainCount"));
}

TEST(FromLibrary, PrincipalTypesOutsideOneAndTwoBecomeZero)
{
    int expiry = 30;
    // 1 and 2 pass through unchanged, while 0, 3 and -1 all arrive as 0. The expiry has to come
    // through whatever the type is.
    for (int type : {0, 1, 2, 3, -1}) {
        zelkat_pd_prpl_attribs_t a{};
        a.prpl_name = const_cast<char*>("alice");
        a.expiry_interval = &expiry;
        a.prpl_type = type;
        jobject obj = getPDPrinicipalAttribsFromLibrary(env, &a);
        ASSERT_NE(nullptr, obj);
        EXPECT_EQ(type == 1 || type == 2 ? type : 0, intField(obj, "type")) << type;
        EXPECT_EQ(30, intField(obj, "expiry"));
        // Drops the object in each round, so references don't pile up in the test's local frame.
        env->DeleteLocalRef(obj);
    }
}

TEST(FromLibrary, StoreDetailsOfAnotherTypeGiveNothing)
{
    // The directory is valid here, so only the type can cause the refusal.
    StoreDetails d{1, const_cast<char*>("/store"), nullptr, 0};
    jobject obj = reinterpret_cast<jobject>(1);
    std::string out = printed([&] { obj = getStoreDetailsFromLibrary(env, &d); });
    EXPECT_EQ(nullptr, obj);
    EXPECT_EQ("StoreDetails: Invalid Store Type: 1\n", out);
    // Type 0 gets past the type check and so reaches the check for a missing directory; the
    // printed line tells which of the two refused.
    d.store_type = 0;
    d.directory = nullptr;
    out = printed([&] { obj = getStoreDetailsFromLibrary(env, &d); });
    EXPECT_EQ(nullptr, obj);
    EXPECT_EQ("StoreDetails: NULL DirName\n", out);
}

TEST(FromLibrary, CredentialWithoutGroupsAndIds)
{
    zelkat_userinfo_t user{};
    user.domain.domaintype = const_cast<char*>("tul");
    user.domain.domainname = const_cast<char*>("sales");
    user.name = const_cast<char*>("alice");
    zelkat_credential_details_t d{};
    d.userinfo = &user;
    // Marks index 19 only. Reading that one element back shows that the Java array has at least 20
    // bytes and that the end of the hash was copied. As a signed jbyte 0xab is -85, hence the cast
    // in the comparison.
    d.hash[19] = 0xab;
    d.isRoot = 1;
    jobject obj = getCredentialDetailsFromLibrary(env, &d);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(nullptr, field(obj, "groups", "[Ljava/lang/String;"));
    EXPECT_EQ(1, intField(obj, "isRoot"));
    auto hash = static_cast<jbyteArray>(field(obj, "hash", "[B"));
    ASSERT_NE(nullptr, hash);
    jbyte last = 0;
    env->GetByteArrayRegion(hash, 19, 1, &last);
    EXPECT_EQ(static_cast<jbyte>(0xab), last);

    // An unknown id type doesn't fail the whole group: the object is still made, its id stays null
    // and one line is printed.
    zelkat_group_details_t g{};
    g.idtype = 7;
    jobject group = nullptr;
    std::string out = printed([&] { group = getGroupDetailsFromLibrary(env, &g); });
    ASSERT_NE(nullptr, group);
    EXPECT_EQ(nullptr, field(group, "id", "Lzelk/joq/sdk/at/comm/struct/AtGroupId;"));
    EXPECT_EQ("Invalid GroupId Tag \n", out);
}

// A converter that kept a local reference for each element would outgrow the frame of 16 and make
// the checked JVM print a warning, which printed captures.
TEST(FromLibrary, LongArraysInASmallLocalFrame)
{
    // Far more elements than the local frame holds.
    static char* texts[5000];
    for (char*& t : texts)
        t = const_cast<char*>("a credential text");
    jobjectArray array = nullptr;
    std::string out = printed([&] {
        env->PushLocalFrame(16);
        // PopLocalFrame frees the references made inside the frame and returns a new one to the
        // array that is valid outside it; the inner reference would be dead afterwards.
        array = static_cast<jobjectArray>(env->PopLocalFrame(getCredentialsFromLibrary(env, texts, 5000)));
    });
    EXPECT_EQ(std::string::npos, out.find("WARNING")) << out;
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(5000, env->GetArrayLength(array));
    EXPECT_EQ("a credential text", text(env->GetObjectArrayElement(array, 4999)));
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST(AuthCallback, OnlyTheCallingThreadOfTheNativeGetsAnAnswer)
{
    char* answer = nullptr;
    int length = 0;
    EXPECT_EQ(-1, authInfoCallback(nullptr, "prompt", 6, &answer, &length));
    // The context carries the id of the thread that owns env. The same context is then used from a
    // second thread, where env must not be used.
    CallbackContext context{env, nullptr, static_cast<unsigned long>(pthread_self())};
    int fromOther = 0;
    std::thread other([&] { fromOther = authInfoCallback(&context, "prompt", 6, &answer, &length); });
    other.join();
    EXPECT_EQ(-1, fromOther);
    // Both refusals leave the output arguments as they were, so a caller finds no answer and
    // length 0.
    EXPECT_EQ(nullptr, answer);
    EXPECT_EQ(0, length);
}
