// What every native of libatbridge shares: the exception and its message
// table, the registry of pointers handed to Java, and small guards for JNI
// local references, UTF-8 texts and library blocks.
//
// A native makes no JVM call other than releases while an exception is
// pending: each helper that could call into the JVM checks first.
#pragma once

#include <jni.h>
#include <stdint.h>

#include "zelkat_api.h"

namespace atbridge {

const int kInvalidArg = 24578;
const int kNoMemory = 24579;
const int kNotFound = 24598;
const int kConverterFailed = -1;

// Longest read the connection natives accept in one call.
const int kReadCap = 1 << 20;

const char* GetErrorMessage(int code);
void ThrowAtException(JNIEnv* env, int code);
void ThrowAtExceptionAndReturnObject(JNIEnv* env, int code, jobject detail);
int GetErrno();

// Prints a diagnostic line on standard output.
void say(const char* line);

inline bool pending(JNIEnv* env) { return env->ExceptionCheck() == JNI_TRUE; }

// Pointers as Java longs: sign-extended, so a pointer with its top bit set
// comes back unchanged.
inline jlong toLong(const void* p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }
template <typename T = void>
inline T* fromLong(jlong v) { return reinterpret_cast<T*>(static_cast<intptr_t>(v)); }

// ---- registry of pointers handed to Java --------------------------------
//
// A handle Java passes back is used only while it is registered with the
// kind the native expects; arrays carry their element count for the index
// checks. Client handles are counted once per atInit.
enum class Kind { Client, Connection, Registry, Key, PdrArray, DomainArray, PrincipalArray, PluginArray, Domain, Principal };

void remember(Kind kind, const void* p, int count = 0, const void* owner = nullptr);
bool known(Kind kind, jlong v);
bool knownOwned(Kind kind, jlong v, jlong owner);   // key -1 counts for any owner
bool knownIndex(Kind kind, jlong v, jint index);   // also 0 <= index < count
// True when v is an element of a registered array of pointers of that kind.
bool knownElement(Kind arrayKind, jlong v);
// Drops one reference (client handles) or the entry; false when unknown.
bool forget(Kind kind, jlong v);
// Drops every entry of a kind whose owner is p (the keys of a registry).
void forgetOwned(Kind kind, const void* owner);
// Drops any entry for the address whatever its kind (zelkAtFree of a block).
bool forgetAny(jlong v, Kind* kindOut = nullptr);

// ---- guards --------------------------------------------------------------

// A local reference deleted at scope end unless released to the caller.
template <typename T = jobject>
class Local {
public:
    Local(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    ~Local() { if (ref_) env_->DeleteLocalRef(ref_); }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    T release() { T r = ref_; ref_ = nullptr; return r; }
    void reset(T ref) { if (ref_) env_->DeleteLocalRef(ref_); ref_ = ref; }

private:
    JNIEnv* env_;
    T ref_;
};

// Modified UTF-8 of a Java string, released at scope end; null stays null.
class Utf {
public:
    Utf(JNIEnv* env, jstring s);
    ~Utf();
    Utf(const Utf&) = delete;
    Utf& operator=(const Utf&) = delete;
    const char* get() const { return text_; }
    bool isNull() const { return str_ == nullptr; }
    bool failed() const { return str_ && !text_; }

private:
    JNIEnv* env_;
    jstring str_;
    const char* text_;
};

// A library block released with zelkAtFree at scope end.
template <typename T>
class Block {
public:
    Block() = default;
    explicit Block(T* p) : p_(p) {}
    ~Block() { reset(); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    T* get() const { return p_; }
    T** out() { reset(); return &p_; }
    T* operator->() const { return p_; }
    T* release() { T* r = p_; p_ = nullptr; return r; }
    void reset(T* p = nullptr) { if (p_) zelkAtFree(const_cast<void*>(static_cast<const void*>(p_))); p_ = p; }

private:
    T* p_ = nullptr;
};

// ---- JNI helpers that stop at a pending exception ------------------------

jclass findClass(JNIEnv* env, const char* name);
jmethodID methodOf(JNIEnv* env, jclass cls, const char* name, const char* sig);
jstring newString(JNIEnv* env, const char* text);   // NULL text: null

}  // namespace atbridge
