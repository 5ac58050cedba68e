// libuidbridge: the natives of uuid.UUIDManager over the host UUID code
// compiled into this library. Nothing is thrown; a failing status is one
// line on standard output.
#include <jni.h>
#include <stdint.h>
#include <stdio.h>

#include "hostuid.h"

#define UUID_NATIVE(result, method) extern "C" JNIEXPORT result JNICALL Java_uuid_UUIDManager_##method

namespace {

void* handleOf(jlong v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

void showStatus(int status)
{
    printf("%d \n", status);
    fflush(stdout);
}

}  // namespace

UUID_NATIVE(jlong, uuidInitializeNative)(JNIEnv* env, jclass, jstring libLocation)
{
    void* handle = nullptr;
    const char* text = libLocation ? env->GetStringUTFChars(libLocation, nullptr) : nullptr;
    int status;
    if (text) {
        uuid_attribute_t attribute{const_cast<char*>("_location_lib"), 0, const_cast<char*>(text)};
        status = uuid_initialize(&attribute, 1, &handle);
        env->ReleaseStringUTFChars(libLocation, text);
    } else {
        status = uuid_initialize(nullptr, 0, &handle);
    }
    if (status != 0)
        showStatus(status);
    return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
}

UUID_NATIVE(jint, uuidTerminateNative)(JNIEnv*, jclass, jlong handle) { return uuid_terminate(handleOf(handle)); }

// Only a text whose status is 0 reaches Java: one that failed its HMAC
// check is not handed out.
UUID_NATIVE(jstring, uuidGetOsUuidStrNative)(JNIEnv* env, jclass, jlong handle)
{
    char* text = nullptr;
    int length = 0;
    int status = get_os_uuid_str(handleOf(handle), &text, &length);
    if (status != 0)
        showStatus(status);
    jstring result = status == 0 && text ? env->NewStringUTF(text) : nullptr;
    if (text)
        uuid_free(handleOf(handle), text);
    return result;
}
