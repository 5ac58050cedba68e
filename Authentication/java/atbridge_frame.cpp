// Exception, message table, handle registry and JNI guards of libatbridge.
#include "atbridge_frame.h"

#include <errno.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace atbridge {

namespace {

// Turns error codes into Java exceptions and keeps the registry that tells which jlong values from
// Java stand for live native pointers. Both throwing functions go through throwWith, which takes
// the text from a fixed table and leaves an exception that is already pending alone. remember
// enters a pointer under a kind, the known functions test a value against the entries, and the
// forget functions remove them, all under one lock. A value being tested is compared, not
// dereferenced. The remaining helpers skip their JNI call while an exception is pending.
struct Message {
    int code;
    const char* text;
};

// Codes without an entry (0, 24663 to 24665, 24667 to 24687 among them)
// give the empty text.
const Message kMessages[] = {
    {24577, "API Not Supported"},
    {24578, "Invalid Arg Error"},
    {24579, "Insufficient Memory"},
    {24580, "Load Verify Failed"},
    {24581, "Cannot Seed Ping"},
    {24582, "Unable To Connect To Server"},
    {24583, "Certification Verification Failed"},
    {24584, "Invalid Domain Type"},
    {24585, "Invalid Broker"},
    {24586, "Invalid Credential"},
    {24587, "Authentication Failed"},
    {24588, "Root Broker Hash Verification Failed"},
    {24589, "Invalid Security Level"},
    {24590, "Invalid Local Configuration"},
    {24591, "Invalid Key Pair"},
    {24592, "Cannot Create Certificate"},
    {24593, "Invalid PDR"},
    {24594, "Unable To List PDR Doamins"},
    {24595, "Unable To List PDR Doamin Principals"},
    {24596, "Invalid Method Invocation"},
    {24597, "Invalid PD Principal Password"},
    {24598, "Not Found"},
    {24599, "Unable To Get Host Name"},
    {24600, "Invalid Global Configuration"},
    {24601, "Cannot Set Domain Attributes"},
    {24602, "Cannot Set Principal Attributes"},
    {24603, "Unable To Delete File"},
    {24604, "Unable To Open File"},
    {24605, "Unable To Generate Key Pair"},
    {24606, "Public Key Error"},
    {24607, "Private Key Error"},
    {24608, "Unable To Generate Key Store"},
    {24609, "Invalid usage of broker daemon startup command"},
    {24610, "Unable to setup broker's SSL context using its certificate"},
    {24611, "Specified domain exists in the PDR"},
    {24612, "Specified principal already exists in the PDR"},
    {24613, "Any certificate related error"},
    {24614, "A method has been invoked on an object whose state is not appropriate for that invocation"},
    {24615, "Failure while trying list files in a directory"},
    {24616, "Renewal only possible for private domains"},
    {24617, "principal doesn't exist in the private domain of PDR"},
    {24618, "PD principal's name is too short. Should be atleast 5 characters. "},
    {24619, "PD principal's password is too short. Should be atleast 5 characters"},
    {24620, "Unable to send the public key material to the broker"},
    {24621, "Unable to get the certificate from the broker"},
    {24622, "Cannot load a client side plugin"},
    {24623, "Renewal attempt failed, identity does not exist in domain"},
    {24624, "Failed to send the web credential request data to AB"},
    {24625, "Failed to receive web credential from AB"},
    {24626, "Broker error code. A web credential request received by RB. RB doesn't issue a web credential. \n"
            "Also, if a web server type principal requests a web credential"},
    {24627, "Web Credential verification failed"},
    {24628, "Peer credential doesn't have the right to proxy other principals"},
    {24629, "Unable to load configuration data"},
    {24630, "Unable to intialize local configuration data"},
    {24631, "Unable to load pluggins"},
    {24632, "Unable to Read or Commit(Write) to Registry. Registry operation failed"},
    {24633, "PDR is unavailable. If the PDR is a Cluster then the node is not active at this time. Else,PDR file "
            "inaccessible for some reason. Check access permissions, etc"},
    {24634, "Server response is invalid. This may be caused because a new client is talking to an old server (new "
            "protocol)"},
    {24635, "The principal or group does not exist"},
    {24636, "Superuser permission needed to do this operation"},
    {24637, "Operation on NT service failed. Operations include insert & delete into NT SCM, start & stop"},
    {24638, "UNIX Daemon initialization failed. Happens when fork or setsid system calls fail"},
    {24639, "Cipher failed to initialize, update or close"},
    {24640, "Base 64 encode or decode failure"},
    {24641, "Caller is not a super-user"},
    {24642, "tulatd error code - CORBA ORB init failed"},
    {24643, "tulatd error code - Error creating the CORBA's Portable Object Adapter"},
    {24644, "tulatd error code - Error while activating a CORBA object"},
    {24645, "tulatd error code - Failed to narrow a CORBA object to the required type"},
    {24646, "Unavailable Remote Plugin Admin Interface requested."},
    {24647, "While invoking some ORB related operation, CORBA Exception from TAO is detected"},
    {24648, "tulatd error code - If the mode is not RB, AB, or RB+AB then this happens"},
    {24649, "tulatd error code - If profile is not a broker file this error happens"},
    {24650, "tulatd error code - Error getting the CORBA Object ref from object ID"},
    {24651, "If an RB PDR is requested on an AB only broker, and in similar cases where the PDR requested is not "
            "available then this error occurs"},
    {24652, "tulatd error code - Error while trying to resolve the IORTable object reference from the ORB initial "
            "references"},
    {24653, "tulatd error code - Error while trying to resolve the TulSSIOPCurrent object reference from the ORB "
            "initial references"},
    {24654, "If the security principal that's trying to do remote admin operation doesn't have enough authority to "
            "do the operation, then this error occurs"},
    {24655, "Error code returned to specify end of data during enumeration"},
    {24656, "Error code returned when there is more data during enumeration"},
    {24657, "Domain doesn't exist in the PDR"},
    {24658, "Failed to add domain because of repository add failure"},
    {24659, "Failed to add principal because of repository add failure"},
    {24660, "Failed to delete domain because of repository delete failure"},
    {24661, "Failed to delete principal because of repository delete failure"},
    {24662, "While doing setuptrust, not found the peer's root"},
    {24666, "A Windows API was invoked and it failed. Enable debug and check the GetLastError() in the log and "
            "diagnose the problem"},
    {24688, "Credential you are trying to delete does not exist"},
    {28672, "ERROR"},
    {-1, "Operation Failed"},
};

// Adding or removing a row stops the build until this number is changed with it.
static_assert(sizeof kMessages / sizeof kMessages[0] == 90, "the message table has 90 texts");

// Lookup failures of the exception class or constructor leave the JVM's own
// error pending; the native then throws nothing more.
void throwWith(JNIEnv* env, int code, const char* sig, jobject detail, bool withDetail, const char* who)
{
    // The first exception wins. The lookups below would not be allowed with one pending anyway.
    if (pending(env))
        return;
    jclass cls = env->FindClass("zelk/joq/sdk/at/exception/ZELKAtException");
    if (!cls) {
        printf("%s::Failed to find ZELKAtException class\n", who);
        fflush(stdout);
        return;
    }
    // Only releases the local reference on return; cls stays usable until then.
    Local<jclass> clsRef(env, cls);
    jmethodID mid = env->GetMethodID(cls, "<init>", sig);
    if (!mid) {
        printf("%s::Failed to find mid\n", who);
        fflush(stdout);
        return;
    }
    // GetErrorMessage never returns null, so a code without an entry produces an exception with an
    // empty text.
    Local<jstring> text(env, env->NewStringUTF(GetErrorMessage(code)));
    if (!text)
        return;
    // The arguments must match sig, as NewObject cannot check them: withDetail true goes with the
    // signature that ends in an Object.
    jthrowable ex = withDetail ? static_cast<jthrowable>(env->NewObject(cls, mid, code, text.get(), detail))
                               : static_cast<jthrowable>(env->NewObject(cls, mid, code, text.get()));
    // A null result means that creating the exception failed and the JVM's own error is pending
    // instead.
    if (!ex)
        return;
    env->Throw(ex);
    // The JVM keeps its own hold on the thrown object, and DeleteLocalRef is one of the few calls
    // allowed while an exception is pending.
    env->DeleteLocalRef(ex);
}

// What count means depends on kind, so code that reads it must know the kind first. owner is only
// compared, never followed.
struct Entry {
    Kind kind;
    int count;   // references (client handles) or elements (arrays)
    const void* owner;
};

// Lookups (every native call) share the lock; changes take it alone.
std::shared_mutex registryLock;
// Callers must hold registryLock, shared for lookups and exclusive for changes, because the map
// has no protection of its own.
std::map<uintptr_t, Entry>& registry()
{
    // Created on first use and never destroyed, so a native still running while the process exits
    // finds a valid map.
    static std::map<uintptr_t, Entry>* entries = new std::map<uintptr_t, Entry>();
    return *entries;
}

}  // namespace

// Scans the table from the top. The text is a constant, so callers must not free it.
const char* GetErrorMessage(int code)
{
    for (const Message& m : kMessages)
        if (m.code == code)
            return m.text;
    return "";
}

void ThrowAtException(JNIEnv* env, int code)
{
    throwWith(env, code, "(ILjava/lang/String;)V", nullptr, false, "ThrowAtException");
}

// detail may be null and still needs the three-argument constructor, which is why throwWith is
// told through a separate bool.
void ThrowAtExceptionAndReturnObject(JNIEnv* env, int code, jobject detail)
{
    throwWith(env, code, "(ILjava/lang/String;Ljava/lang/Object;)V", detail, true,
              "ThrowAtExceptionAndReturnObject");
}

// errno belongs to the calling thread and almost any later call can change it, so this must
// directly follow the library call it is meant for.
int GetErrno() { return errno; }

void say(const char* line)
{
    puts(line);
    fflush(stdout);
}

// A client handle entered twice is counted twice and needs two forget calls before it is gone; the
// count argument is ignored for that kind. For other kinds count and owner are stored as given. A
// null pointer is ignored.
void remember(Kind kind, const void* p, int count, const void* owner)
{
    if (!p)
        return;
    std::lock_guard<std::shared_mutex> hold(registryLock);
    auto it = registry().find(reinterpret_cast<uintptr_t>(p));
    if (it != registry().end() && it->second.kind == Kind::Client && kind == Kind::Client) {
        ++it->second.count;
        return;
    }
    // Replaces whatever was stored under this address, so memory that is reused for another kind
    // of object gets its new kind and owner.
    registry()[reinterpret_cast<uintptr_t>(p)] = Entry{kind, kind == Kind::Client ? 1 : count, owner};
}

// Zero is never known. For Kind::Key, -1 is accepted without a lookup, so callers must be ready
// for a key value that is no registered pointer.
bool known(Kind kind, jlong v)
{
    if (kind == Kind::Key && v == -1)
        return true;
    if (v == 0)
        return false;
    std::shared_lock<std::shared_mutex> hold(registryLock);
    // Narrowing through intptr_t matches the key made in remember: where pointers have 32 bits, a
    // sign-extended jlong still leads to the same address.
    auto it = registry().find(static_cast<uintptr_t>(static_cast<intptr_t>(v)));
    return it != registry().end() && it->second.kind == kind;
}

// Like known, but the entry must also have been registered with this owner, so a value of one
// owner is refused for another. The -1 key passes without an owner check.
bool knownOwned(Kind kind, jlong v, jlong owner)
{
    if (kind == Kind::Key && v == -1)
        return true;
    if (v == 0)
        return false;
    std::shared_lock<std::shared_mutex> hold(registryLock);
    auto it = registry().find(static_cast<uintptr_t>(static_cast<intptr_t>(v)));
    return it != registry().end() && it->second.kind == kind &&
           reinterpret_cast<intptr_t>(it->second.owner) == static_cast<intptr_t>(owner);
}

// The index must lie below the registered element count: with a count of 3, indexes 0 to 2 pass
// and 3 is refused.
bool knownIndex(Kind kind, jlong v, jint index)
{
    if (v == 0 || index < 0)
        return false;
    std::shared_lock<std::shared_mutex> hold(registryLock);
    auto it = registry().find(static_cast<uintptr_t>(static_cast<intptr_t>(v)));
    return it != registry().end() && it->second.kind == kind && index < it->second.count;
}

// Finds out whether v is stored in one of the registered arrays of this kind. It looks at the
// arrays' contents, so the cost grows with the elements of all of them.
bool knownElement(Kind arrayKind, jlong v)
{
    if (v == 0)
        return false;
    // Held for the whole scan, so no array can leave the registry while it is being read. This
    // protects only if an array is forgotten before its memory is freed.
    std::shared_lock<std::shared_mutex> hold(registryLock);
    for (const auto& e : registry()) {
        if (e.second.kind != arrayKind)
            continue;
        // The key is the address of the array itself, which holds count pointers one after
        // another.
        auto* const* elements = reinterpret_cast<void* const*>(e.first);
        for (int i = 0; i < e.second.count; ++i)
            if (reinterpret_cast<intptr_t>(elements[i]) == static_cast<intptr_t>(v))
                return true;
    }
    return false;
}

// False means zero, not registered, or registered under another kind. Of two threads forgetting
// the same non-client value, only one gets true, so the result can decide which of them goes on to
// free it.
bool forget(Kind kind, jlong v)
{
    if (v == 0)
        return false;
    std::lock_guard<std::shared_mutex> hold(registryLock);
    auto it = registry().find(static_cast<uintptr_t>(static_cast<intptr_t>(v)));
    if (it == registry().end() || it->second.kind != kind)
        return false;
    // A client at count 2 drops to 1 and stays known, though the result is true. At count 1 it
    // reaches 0 and is erased below.
    if (kind == Kind::Client && --it->second.count > 0)
        return true;
    registry().erase(it);
    return true;
}

// Drops the entries of one kind that belong to owner and leaves that owner's other kinds in place.
// The objects themselves are not freed.
void forgetOwned(Kind kind, const void* owner)
{
    std::lock_guard<std::shared_mutex> hold(registryLock);
    // erase returns the next position. Stepping on from an erased entry would be invalid, so only
    // the other branch increments.
    for (auto it = registry().begin(); it != registry().end();)
        if (it->second.kind == kind && it->second.owner == owner)
            it = registry().erase(it);
        else
            ++it;
}

// Removes the entry whatever its kind, and ignores client counts: a client registered three times
// is gone after one call.
bool forgetAny(jlong v, Kind* kindOut)
{
    if (v == 0)
        return false;
    std::lock_guard<std::shared_mutex> hold(registryLock);
    auto it = registry().find(static_cast<uintptr_t>(static_cast<intptr_t>(v)));
    if (it == registry().end())
        return false;
    // Must be read before the erase, which invalidates it. On a false result kindOut is left
    // untouched.
    if (kindOut)
        *kindOut = it->second.kind;
    registry().erase(it);
    return true;
}

// text_ stays null for a null string, for an exception already pending, and when the JVM cannot
// supply the characters.
Utf::Utf(JNIEnv* env, jstring s) : env_(env), str_(s), text_(nullptr)
{
    if (s && !pending(env))
        text_ = env->GetStringUTFChars(s, nullptr);
}

// Gives the characters back through the stored env and string, so the object must end on the same
// thread and within the native call that made it.
Utf::~Utf()
{
    if (text_)
        env_->ReleaseStringUTFChars(str_, text_);
}

// Null means either an earlier exception or a class that was not found; in both cases an exception
// is pending.
jclass findClass(JNIEnv* env, const char* name)
{
    if (pending(env))
        return nullptr;
    return env->FindClass(name);
}

// A null class is passed on as a null method, so findClass and this can be chained and checked
// once at the end.
jmethodID methodOf(JNIEnv* env, jclass cls, const char* name, const char* sig)
{
    if (!cls || pending(env))
        return nullptr;
    return env->GetMethodID(cls, name, sig);
}

// A null text gives a null string and no exception, so on null the caller has to check for a
// pending one to tell the cases apart. JNI expects the text in modified UTF-8.
jstring newString(JNIEnv* env, const char* text)
{
    if (!text || pending(env))
        return nullptr;
    return env->NewStringUTF(text);
}

}  // namespace atbridge
