// Authenticator natives: secure connections over Java's own sockets and the
// session cache. Would-block results reach Java as retry flags, not as
// exceptions.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "atbridge_natives.h"

using namespace atbridge;

namespace {

// Runs handshakes, reads, writes and closes on sockets Java has already opened, and passes session
// cache calls on to the library. Java holds a connection as a plain jlong, so the registry decides
// whether a value may be used as a pointer: handshakes enter the handle, the connection calls look
// it up, and closes drop it once the library has nulled it. The Ex natives judge a call by its
// status, while the plain read, write, close and handshakes also need the errno saved right after
// it. A failed call leaves a Java exception pending.
const int kWantRead = 28689;
const int kWantWrite = 28690;
const int kCallAgain = 28675;
const int kTryAgain = EAGAIN;
const int kStackRead = 16384;

// kCallAgain is not counted here: handshakes and closes that accept it test for it separately, and
// no retry flag is set for it.
bool wouldBlock(int status) { return status == kWantRead || status == kWantWrite; }

// The field of one retry flag in the first class it was found in. A weak
// reference to the class: the cache keeps no class loader alive, and a class
// that was unloaded no longer matches.
struct FlagField {
    jweak cls;
    jfieldID id;
};

// The first class to use a flag takes its slot for good. An entry is published complete and is
// neither changed nor freed afterwards, so readers need no lock.
struct FlagSlot {
    const char* name;
    bool boolean;
    std::atomic<FlagField*> field{nullptr};
};

// The read and write natives set these in a caller's retry loop: the field
// lookup by name would cost more than the rest of a would-block call.
FlagSlot flagSlots[] = {
    {"readRetryFlag", false}, {"writeRetryFlag", false}, {"m_readRetryFlag", false},
    {"m_writeRetryFlag", false}, {"m_readRetryFlag", true}, {"m_writeRetryFlag", true},
};

// Returns the cached id if cls is the class in the slot, otherwise asks the JVM. A null result
// means GetFieldID has left its error pending.
jfieldID flagField(JNIEnv* env, jclass cls, const char* name, bool boolean)
{
    // The type is part of the key because m_readRetryFlag and m_writeRetryFlag exist both as int
    // and as boolean fields.
    FlagSlot* slot = nullptr;
    for (FlagSlot& s : flagSlots)
        if (s.boolean == boolean && strcmp(s.name, name) == 0)
            slot = &s;
    // The acquire load pairs with the exchange below, so a thread that sees the pointer also sees
    // the cls and id behind it.
    FlagField* known = slot ? slot->field.load(std::memory_order_acquire) : nullptr;
    // References to one class can differ in value, so only IsSameObject can compare them.
    if (known && env->IsSameObject(known->cls, cls))
        return known->id;
    jfieldID id = env->GetFieldID(cls, name, boolean ? "Z" : "I");
    // A non-null known here belongs to another class. Its slot is left alone, and this class pays
    // for the lookup on each call.
    if (!id || !slot || known)
        return id;
    auto* fresh = new (std::nothrow) FlagField{env->NewWeakGlobalRef(cls), id};
    FlagField* none = nullptr;
    // Two threads can both find the slot empty. One exchange wins; the loser deletes its own entry
    // and still returns its id, which is just as valid.
    if (fresh && (!fresh->cls || !slot->field.compare_exchange_strong(none, fresh, std::memory_order_acq_rel))) {
        if (fresh->cls)
            env->DeleteWeakGlobalRef(fresh->cls);
        delete fresh;
    }
    return id;
}

// Sets a retry field of obj's class; a missing field stays pending.
void setFlag(JNIEnv* env, jobject obj, const char* field, bool boolean)
{
    // With an exception pending, JNI allows hardly any calls, so the flag stays unset and the
    // first error reaches Java.
    if (!obj || pending(env))
        return;
    Local<jclass> cls(env, env->GetObjectClass(obj));
    if (!cls)
        return;
    jfieldID id = flagField(env, cls.get(), field, boolean);
    if (!id)
        return;
    // The flag is only raised here, never lowered, so the Java side has to clear it before it
    // tries again.
    if (boolean)
        env->SetBooleanField(obj, id, JNI_TRUE);
    else
        env->SetIntField(obj, id, 1);
}

// The handle a connection object carries: 0, or one the binding gave out.
bool startHandle(JNIEnv* env, jobject conn, zelkat_connhandle_t* out)
{
    *out = nullptr;
    // No connection object means a new handshake, which starts from a null handle.
    if (!conn)
        return true;
    jlong v = getConnectionhandleFromWrapper(env, conn);
    if (pending(env))
        return false;
    // The value comes from a field of a Java object, so it must be in the registry before fromLong
    // makes a pointer of it.
    if (v != 0 && !known(Kind::Connection, v)) {
        ThrowAtException(env, kInvalidArg);
        return false;
    }
    *out = fromLong(v);
    return true;
}

// After a handshake step: the library keeps c (registered) or has freed it.
void track(zelkat_connhandle_t before, zelkat_connhandle_t after)
{
    // With before A and after A the entry just stays, and no other thread finds it missing in
    // between. With before A and after null, A is dropped; with before null and after B, B is
    // entered.
    if (before && before != after)
        forget(Kind::Connection, toLong(before));
    if (after)
        remember(Kind::Connection, after);
}

// Shared by connect and accept. Passing conn resumes the handshake whose handle it carries. An
// unfinished step still returns a connection object, which Java hands back as conn for the next
// step.
jobject handshakeEx(JNIEnv* env, jlong h, jint socket, jstring credential, jint service, jstring peerId, jobject conn,
                    bool accept)
{
    if (!clientOk(env, h))
        return nullptr;
    Utf cred(env, credential), peer(env, peerId);
    zelkat_connhandle_t c = nullptr;
    if (!startHandle(env, conn, &c))
        return nullptr;
    zelkat_connhandle_t before = c;
    Block<char> peerCredential;
    auto svc = static_cast<zelkat_secservice_t>(service);
    int status = accept ? zelkAtSecConnAcceptEx(handleOf(h), socket, const_cast<char*>(cred.get()), svc, 0, &c,
                                                peerCredential.out())
                        : zelkAtSecConnConnectEx(handleOf(h), socket, const_cast<char*>(cred.get()), svc, peer.get(), 0,
                                                 &c, peerCredential.out());
    // On failure null is passed whatever c holds, so the old handle leaves the registry and later
    // calls with it are refused.
    track(before, status == 0 || status == kCallAgain || wouldBlock(status) ? c : nullptr);
    if (status == 0 || status == kCallAgain || wouldBlock(status)) {
        jobject obj = getConnectionFromLibrary(env, c, peerCredential.get(), status == 0, conn);
        // Only a would-block result raises a flag; after kCallAgain the object comes back without
        // one. If no object could be made, setFlag does nothing.
        if (wouldBlock(status))
            setFlag(env, obj, status == kWantRead ? "m_readRetryFlag" : "m_writeRetryFlag", true);
        return obj;
    }
    // This has to come before the throw, since most JNI calls are forbidden while an exception is
    // pending.
    if (conn)
        setConnHandleFromLibrary(env, conn);
    ThrowAtException(env, status);
    return nullptr;
}

// The variant without a client handle. An unfinished step is recognised by errno rather than by
// status, and no retry flag is set: Java gets the connection object back with the finished
// argument false.
jobject handshake(JNIEnv* env, jint socket, jstring credential, jint service, jobject conn, bool accept)
{
    Utf cred(env, credential);
    zelkat_connhandle_t c = nullptr;
    if (!startHandle(env, conn, &c))
        return nullptr;
    zelkat_connhandle_t before = c;
    Block<char> peerCredential;
    auto svc = static_cast<zelkat_secservice_t>(service);
    int status = accept ? zelkAtSecConnAccept(socket, const_cast<char*>(cred.get()), svc, &c, peerCredential.out())
                        : zelkAtSecConnConnect(socket, const_cast<char*>(cred.get()), svc, &c, peerCredential.out());
    // Saved at once, because the registry and JNI calls that follow may overwrite errno.
    int error = GetErrno();
    // errno means something only after a failure, so a zero status counts as success whatever
    // errno still holds.
    bool goOn = status == 0 || error == kTryAgain;
    track(before, goOn ? c : nullptr);
    if (!goOn) {
        if (conn)
            setConnHandleFromLibrary(env, conn);
        ThrowAtException(env, status);
        return nullptr;
    }
    return getConnectionFromLibrary(env, c, peerCredential.get(), status == 0, conn);
}

// False means the exception is already pending, so callers return at once without throwing again.
bool connectionOk(JNIEnv* env, jlong conn)
{
    if (known(Kind::Connection, conn))
        return true;
    ThrowAtException(env, kInvalidArg);
    return false;
}

// A zeroed read buffer of at most kReadCap bytes.
char* readBuffer(JNIEnv* env, jint* size)
{
    // The cap is written back through the pointer. The caller must pass the lowered size to the
    // library, or the read could run past the buffer.
    if (*size > kReadCap)
        *size = kReadCap;
    auto* buffer = static_cast<char*>(zelkAtAlloc(*size));
    if (!buffer) {
        printf("JNI_AtSecConnRead::Failed to allocate %d bytes\n", *size);
        fflush(stdout);
        ThrowAtException(env, kNoMemory);
        return nullptr;
    }
    memset(buffer, 0, size_t(*size));
    return buffer;
}

// A count of 0 gives an empty array, not null, so Java can tell a retry from a failure. Null comes
// with an exception pending.
jbyteArray bytes(JNIEnv* env, const char* buffer, int count)
{
    if (pending(env))
        return nullptr;
    jbyteArray array = env->NewByteArray(count);
    if (array && count > 0)
        env->SetByteArrayRegion(array, 0, count, reinterpret_cast<const jbyte*>(buffer));
    return array;
}

// The checks both write natives make; false after the exception.
bool writeArgsOk(JNIEnv* env, jlong conn, jbyteArray data, jint length)
{
    // The null test has to come first, since GetArrayLength needs a real array. length may be
    // shorter than the array: 10 bytes out of 100 is a valid write.
    if (!data || length <= 0 || length > env->GetArrayLength(data)) {
        refuse(env, "JNI_AtSecConnWrite::Invalid length or data");
        return false;
    }
    return connectionOk(env, conn);
}

}  // namespace

AT_NATIVE(jobject, atSecConnConnectEx)(JNIEnv* env, jclass, jlong h, jint socket, jstring credential, jint service,
                                       jstring peerId, jobject conn)
{
    return handshakeEx(env, h, socket, credential, service, peerId, conn, false);
}

// An accepting side names no peer, and the accept branch of handshakeEx does not use the null
// passed for it.
AT_NATIVE(jobject, atSecConnAcceptEx)(JNIEnv* env, jclass, jlong h, jint socket, jstring credential, jint service,
                                      jobject conn)
{
    return handshakeEx(env, h, socket, credential, service, nullptr, conn, true);
}

AT_NATIVE(jobject, atSecConnConnect)(JNIEnv* env, jclass, jint socket, jstring credential, jint service, jobject conn)
{
    return handshake(env, socket, credential, service, conn, false);
}

AT_NATIVE(jobject, atSecConnAccept)(JNIEnv* env, jclass, jint socket, jstring credential, jint service, jobject conn)
{
    return handshake(env, socket, credential, service, conn, true);
}

// There are three outcomes: an array with the bytes read, an empty array with an int retry field
// set in flags, or null with an exception pending.
AT_NATIVE(jbyteArray, atSecConnReadEx)(JNIEnv* env, jclass, jlong conn, jint size, jint reserved, jobject flags)
{
    if (size <= 0) {
        ThrowAtException(env, kInvalidArg);
        return nullptr;
    }
    if (!connectionOk(env, conn))
        return nullptr;
    // Reads of up to kStackRead bytes use a buffer on the stack: only the
    // count the library reports is ever copied out of it.
    char stackBuffer[kStackRead];
    // Declared outside the if so that the heap memory lives until the bytes have been copied to
    // Java.
    Block<char> heapBuffer;
    char* buffer = stackBuffer;
    // A size of 16384 still fits the stack buffer; 16385 goes to the heap, where readBuffer may
    // also lower size.
    if (size > kStackRead) {
        heapBuffer.reset(readBuffer(env, &size));
        if (!(buffer = heapBuffer.get()))
            return nullptr;
    }
    int count = 0;
    int status = zelkAtSecConnReadEx(fromLong(conn), buffer, size,
                                     reinterpret_cast<void*>(static_cast<intptr_t>(reserved)), &count);
    // The count is kept within the buffer: for a size of 100, a reported 120 copies 100 bytes and
    // a reported -1 copies none.
    if (status == 0)
        return bytes(env, buffer, count < 0 ? 0 : count > size ? size : count);
    if (wouldBlock(status)) {
        setFlag(env, flags, status == kWantRead ? "readRetryFlag" : "writeRetryFlag", false);
        return bytes(env, buffer, 0);
    }
    ThrowAtException(env, status);
    return nullptr;
}

// Unlike atSecConnReadEx, this has no flags object, so a would-block and a read of zero bytes both
// come back as an empty array.
AT_NATIVE(jbyteArray, atSecConnRead)(JNIEnv* env, jclass, jlong conn, jint size)
{
    if (size <= 0) {
        ThrowAtException(env, kInvalidArg);
        return nullptr;
    }
    if (!connectionOk(env, conn))
        return nullptr;
    Block<char> buffer(readBuffer(env, &size));
    if (!buffer.get())
        return nullptr;
    int n = zelkAtSecConnRead(fromLong(conn), buffer.get(), size);
    // Has to be read before bytes makes its JNI calls, which may change errno.
    int error = GetErrno();
    if (n >= 0 || error == kTryAgain)
        return bytes(env, buffer.get(), n > 0 ? n : 0);
    ThrowAtException(env, error);
    return nullptr;
}

namespace {

// The bytes of a Java array for one library call: records up to kStackCopy
// bytes are copied onto the stack, larger ones taken from the JVM.
class ArrayBytes {
public:
    static const int kStackCopy = 16384;
    // length must not exceed the array, which writeArgsOk checks beforehand. Otherwise the region
    // copy would throw and leave local_ unfilled.
    ArrayBytes(JNIEnv* env, jbyteArray array, jint length) : env_(env), array_(array)
    {
        if (length <= kStackCopy) {
            env->GetByteArrayRegion(array, 0, length, local_);
            bytes_ = local_;
        } else {
            // If the JVM cannot supply the elements, both pointers stay null, and the caller sees
            // that through get.
            bytes_ = elements_ = env->GetByteArrayElements(array, nullptr);
        }
    }
    ~ArrayBytes()
    {
        // JNI_ABORT skips copying back, as the bytes were only read. For a stack copy elements_ is
        // null and there is nothing to release.
        if (elements_)
            env_->ReleaseByteArrayElements(array_, elements_, JNI_ABORT);
    }
    const jbyte* get() const { return bytes_; }

private:
    JNIEnv* env_;
    jbyteArray array_;
    jbyte* elements_ = nullptr;
    // May point into local_ of this same object, so the object must not be copied, and the pointer
    // from get is valid only while the object lives.
    const jbyte* bytes_ = nullptr;
    jbyte local_[kStackCopy];
};

}  // namespace

// The arguments are checked before ArrayBytes is built, because its constructor relies on a valid
// array and length.
AT_NATIVE(jint, atSecConnWriteEx)(JNIEnv* env, jclass, jlong conn, jbyteArray data, jint length, jobject flags)
{
    if (!writeArgsOk(env, conn, data, length))
        return -1;
    ArrayBytes bytes(env, data, length);
    if (!bytes.get())
        return -1;
    // Stays -1 if the library sets no count, and a would-block returns it as it stands.
    int written = -1;
    int status = zelkAtSecConnWriteEx(fromLong(conn), bytes.get(), length, &written);
    if (status == 0)
        return written;
    if (wouldBlock(status)) {
        setFlag(env, flags, status == kWantRead ? "m_writeRetryFlag" : "m_readRetryFlag", false);
        return written;
    }
    ThrowAtException(env, status);
    return -1;
}

// Returns the library's count, 0 if the write would block, or -1 with an exception pending.
AT_NATIVE(jint, atSecConnWrite)(JNIEnv* env, jclass, jlong conn, jbyteArray data, jint length)
{
    if (!writeArgsOk(env, conn, data, length))
        return -1;
    jbyte* elements = env->GetByteArrayElements(data, nullptr);
    if (!elements) {
        say("AtSecConnWrite::failed to extract data to write");
        ThrowAtException(env, kConverterFailed);
        return -1;
    }
    int n = zelkAtSecConnWrite(fromLong(conn), elements, length);
    // Taken before the release, since that JVM call may change errno.
    int error = GetErrno();
    // Releasing here, ahead of the branches, covers each way out, and nothing is copied back to
    // the Java array.
    env->ReleaseByteArrayElements(data, elements, JNI_ABORT);
    if (n != -1)
        return n;
    if (error == kTryAgain)
        return 0;
    printf("JNI_AtSecConnWrite::Write Failed");
    fflush(stdout);
    ThrowAtException(env, error);
    return -1;
}

AT_NATIVE(jint, atSecConnCloseEx)(JNIEnv* env, jclass, jlong conn, jint mode)
{
    if (!connectionOk(env, conn))
        return kInvalidArg;
    // The library gets the address of a copy and may null it. A copy that is still set means the
    // connection lives on and stays registered, so Java can call close again with the same value.
    zelkat_connhandle_t copy = fromLong(conn);
    int status = zelkAtSecConnCloseEx(&copy, mode);
    if (!copy)
        forget(Kind::Connection, conn);
    // Unfinished closes are returned as plain status values; only real failures throw as well.
    if (status == 0 || status == kCallAgain || wouldBlock(status))
        return status;
    ThrowAtException(env, status);
    return status;
}

AT_NATIVE(jint, atSecConnClose)(JNIEnv* env, jclass, jlong conn)
{
    if (!connectionOk(env, conn))
        return kInvalidArg;
    zelkat_connhandle_t copy = fromLong(conn);
    int status = zelkAtSecConnClose(&copy);
    // Saved before forget, whose locking and erasing could change errno.
    int error = GetErrno();
    if (!copy)
        forget(Kind::Connection, conn);
    // A close that would block returns its non-zero status without an exception, so Java has to
    // check the result.
    if (status != 0 && error != kTryAgain)
        ThrowAtException(env, status);
    return status;
}

// This close has no retry case of its own: the status goes to failed whatever it is, and is then
// returned.
AT_NATIVE(jint, atSecConnUnidirClose)(JNIEnv* env, jclass, jlong conn)
{
    if (!connectionOk(env, conn))
        return kInvalidArg;
    zelkat_connhandle_t copy = fromLong(conn);
    int status = zelkAtSecConnUnidirClose(&copy);
    if (!copy)
        forget(Kind::Connection, conn);
    failed(env, status);
    return status;
}

// An unknown handle gives 0 and no exception, the same answer as a connection with nothing
// pending.
AT_NATIVE(jint, atDataPending)(JNIEnv*, jclass, jlong conn)
{
    if (!known(Kind::Connection, conn))
        return 0;
    return zelkAtDataPending(fromLong(conn));
}

// The result is 0 even on failure; only the exception tells Java that the call failed.
AT_NATIVE(jlong, atConnectionLibraryInit)(JNIEnv* env, jclass)
{
    int status = zelkAtConnLibraryInit();
    if (status != 0) {
        say("JNI_AtConnectionLibraryInit::Invalid input");
        ThrowAtException(env, status);
    }
    return 0;
}

AT_NATIVE(jlong, atConnLibraryShutdown)(JNIEnv* env, jclass, jlong)
{
    int status = zelkAtConnLibraryShutdown();
    failed(env, status);
    return status;
}

namespace {

// Null can mean a missing field or a field holding null, and callers treat both alike. obj must
// not be null and no exception may be pending. GetFieldID also finds inherited fields.
jobject objectField(JNIEnv* env, jobject obj, const char* name, const char* sig)
{
    Local<jclass> cls(env, env->GetObjectClass(obj));
    jfieldID id = env->GetFieldID(cls.get(), name, sig);
    if (!id) {
        env->ExceptionClear();   // a probe: the caller reports the failure
        return nullptr;
    }
    return env->GetObjectField(obj, id);
}

// The descriptor object of a socket impl; a client socket's impl delegates
// to the platform impl and has no descriptor of its own.
jobject descriptorOf(JNIEnv* env, jobject impl)
{
    jobject fd = objectField(env, impl, "fd", "Ljava/io/FileDescriptor;");
    if (fd)
        return fd;
    // The delegate's local reference is dropped on return; the descriptor found through it is a
    // reference of its own, which the caller must release.
    Local<jobject> inner(env, objectField(env, impl, "delegate", "Ljava/net/SocketImpl;"));
    return inner ? objectField(env, inner.get(), "fd", "Ljava/io/FileDescriptor;") : nullptr;
}

// A socket's own state flags, where its class has them (closed: true,
// connected: false means no descriptor to hand out).
bool flagOf(JNIEnv* env, jobject obj, const char* name, bool otherwise)
{
    Local<jclass> cls(env, env->GetObjectClass(obj));
    jfieldID id = env->GetFieldID(cls.get(), name, "Z");
    if (!id) {
        env->ExceptionClear();
        return otherwise;
    }
    return env->GetBooleanField(obj, id) == JNI_TRUE;
}

}  // namespace

// Walks from the socket through impl and the descriptor object to the int fd, reading the JDK's
// private fields by name. It therefore depends on the class layout of the running JDK.
AT_NATIVE(jint, getFileDescriptor)(JNIEnv* env, jclass, jobject socket)
{
    Local<jobject> impl(env, socket ? objectField(env, socket, "impl", "Ljava/net/SocketImpl;") : nullptr);
    if (!impl) {
        refuse(env, "JNI_GetFileDescriptor::Failed to get SocketImpl class");
        return kInvalidArg;
    }
    // The defaults let a class without these fields pass: closed counts as false and connected as
    // true, so the test fails and the walk goes on.
    if (flagOf(env, socket, "closed", false) || !flagOf(env, socket, "connected", true)) {
        refuse(env, "JNI_GetFileDescriptor::Failed to get FileDescriptor class");
        return kInvalidArg;
    }
    Local<jobject> fd(env, descriptorOf(env, impl.get()));
    if (!fd) {
        refuse(env, "JNI_GetFileDescriptor::Failed to get FileDescriptor class");
        return kInvalidArg;
    }
    Local<jclass> cls(env, env->GetObjectClass(fd.get()));
    jfieldID id = env->GetFieldID(cls.get(), "fd", "I");
    if (!id)
        env->ExceptionClear();
    // A missing field is turned into -1, the value FileDescriptor itself holds when it is not
    // open, so one test covers both.
    jint value = id ? env->GetIntField(fd.get(), id) : -1;
    if (value < 0) {
        refuse(env, "JNI_GetFileDescriptor::Failed to find fd method");
        return kInvalidArg;
    }
    return value;
}

// The number differs between platforms, so Java has to ask for it rather than hold a constant.
AT_NATIVE(jint, atGetEConnReset)(JNIEnv*, jclass) { return ECONNRESET; }

AT_NATIVE(jint, atSessionCacheInit)(JNIEnv* env, jclass, jlong h, jobject params, jint flags)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    Block<zelkat_session_cache_params_t> p(getSessionCacheParamsFromWrapper(env, params));
    if (!p.get()) {
        // If the conversion has already left an exception pending, that one stays and this call
        // adds nothing.
        ThrowAtException(env, kConverterFailed);
        return kConverterFailed;
    }
    int status = zelkAtSessionCacheInit(handleOf(h), p.get(), flags);
    failed(env, status);
    return status;
}

AT_NATIVE(jint, atSessionCacheRemove)(JNIEnv* env, jclass, jlong h, jstring cacheName, jint keepConfig)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    Utf name(env, cacheName);
    int status = zelkAtSessionCacheRemove(handleOf(h), const_cast<char*>(name.get()), keepConfig);
    failed(env, status);
    return status;
}

// The binding hands out no cursor, so only 0 can reach the library.
AT_NATIVE(jint, atSessionFreeCacheHandle)(JNIEnv*, jclass, jlong h, jlong cursor)
{
    // A bad client handle or a non-zero cursor is reported through the return value alone, without
    // an exception.
    if (!known(Kind::Client, h) || cursor != 0)
        return kInvalidArg;
    zelkat_session_cursor_t* copy = nullptr;
    return zelkAtSessionFreeCacheHandle(handleOf(h), &copy);
}
