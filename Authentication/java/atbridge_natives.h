// Shared by the native files: the JNI names and the common checks.
#pragma once

#include <jni.h>

#include "atbridge_records.h"

#define AT_NATIVE(result, method) \
    extern "C" JNIEXPORT result JNICALL Java_zelk_joq_sdk_at_lib_core_Authenticator_##method

namespace atbridge {

// A client handle Java may use; otherwise 24578 is thrown.
inline bool clientOk(JNIEnv* env, jlong h)
{
    if (known(Kind::Client, h))
        return true;
    ThrowAtException(env, kInvalidArg);
    return false;
}

// Throws a non-zero status; true when it did.
inline bool failed(JNIEnv* env, int status)
{
    if (status == 0)
        return false;
    ThrowAtException(env, status);
    return true;
}

// Prints line, throws 24578.
inline void refuse(JNIEnv* env, const char* line)
{
    say(line);
    ThrowAtException(env, kInvalidArg);
}

inline zelkat_handle_t handleOf(jlong h) { return fromLong(h); }

}  // namespace atbridge
