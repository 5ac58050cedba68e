// Natives of the Java suites' support class: what Java cannot do itself.
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <stdint.h>
#include <sys/mman.h>

extern "C" JNIEXPORT jboolean JNICALL Java_atbridgetest_Support_occupy(JNIEnv*, jclass, jlong lo, jlong hi)
{
    void* want = reinterpret_cast<void*>(static_cast<intptr_t>(lo));
    void* got = mmap(want, size_t(hi - lo), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A range something else took meanwhile is as unusable for a new copy.
    return got == want || (got == MAP_FAILED && errno == EEXIST) ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jboolean JNICALL Java_atbridgetest_Support_setNonBlocking(JNIEnv*, jclass, jint fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? JNI_TRUE : JNI_FALSE;
}
