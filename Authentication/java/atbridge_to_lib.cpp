// Java objects to library records: every record is one zeroed block with its
// texts and sub-records chained to it.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "atbridge_records.h"

namespace atbridge {

namespace {

const char* kNoObject = "Invalid Java object.";
const char* kNoClass = "Failed to get class info for jcls ";
// Inclusive limit: a count of 64 is accepted and 65 is refused before anything is allocated for
// the hashes.
const int kMaxRootHashes = 64;
// An exact length, not a maximum. A root hash of any other size makes the whole trust record fail.
const int kHashLength = 20;

// Starts a new chain. The zero fill matters beyond tidiness: the error paths free and wipe
// half-filled records, and they rely on every pointer that was never set reading as NULL.
void* zeroedBlock(int size)
{
    void* p = zelkAtAlloc(size);
    if (!p) {
        printf("alloc failed for size %d\n", size);
        fflush(stdout);
        return nullptr;
    }
    memset(p, 0, size_t(size));
    return p;
}

// Same as zeroedBlock, but the block joins the chain of parent. Callers do not free it on its own,
// even when filling it fails; it goes when the head of the chain is freed.
void* zeroedChild(void* parent, int size)
{
    void* p = zelkAtChainAlloc(parent, size);
    if (!p) {
        printf("alloc failed for size %d\n", size);
        fflush(stdout);
        return nullptr;
    }
    memset(p, 0, size_t(size));
    return p;
}

// T has to be a plain C-style structure, because its storage is only zeroed and no constructor
// runs.
template <typename T>
T* newRecord()
{
    return static_cast<T*>(zeroedBlock(int(sizeof(T))));
}

// The class of a non-null object, or NULL after the converter's lines.
jclass classOf(JNIEnv* env, jobject obj)
{
    if (!obj) {
        say(kNoObject);
        return nullptr;
    }
    // JNI does not allow GetObjectClass while an exception is pending, so this test has to come
    // before the call.
    if (pending(env))
        return nullptr;
    jclass cls = env->GetObjectClass(obj);
    if (!cls)
        say(kNoClass);
    return cls;
}

// One method to look up. The id is written through out, which points at a local variable of the
// caller.
struct Wanted {
    jmethodID* out;
    const char* name;
    const char* sig;
};

// Stops at the first method that is missing and prints the caller's message once. Ids found before
// it are already stored and those after it are untouched, so a caller must give up on false and
// not use any of them.
bool lookup(JNIEnv* env, jclass cls, std::initializer_list<Wanted> wanted, const char* message)
{
    for (const Wanted& w : wanted) {
        *w.out = methodOf(env, cls, w.name, w.sig);
        if (!*w.out) {
            say(message);
            return false;
        }
    }
    return true;
}

// Copies the text a getter returns into a block chained to parent; a null
// string (or "NULL" where the field knows that word) leaves the field NULL.
bool copyTextOf(JNIEnv* env, jobject obj, jmethodID getter, void* parent, char** field, bool nullWord)
{
    // The cast to jstring is unchecked. It holds because the getters passed in were looked up with
    // a signature that returns java.lang.String.
    Local<jstring> s(env, static_cast<jstring>(env->CallObjectMethod(obj, getter)));
    if (pending(env))
        return false;
    // A null string counts as success, so callers cannot tell from the result whether the field
    // was set; they have to look at the field.
    if (!s)
        return true;
    Utf text(env, s.get());
    if (!text.get())
        return false;
    // The match is exact and case-sensitive: "NULL" leaves the field unset, while "null" is copied
    // as ordinary text.
    if (nullWord && strcmp(text.get(), "NULL") == 0)
        return true;
    int length = int(strlen(text.get()));
    // This block is not zeroed because the copy below fills all of it, terminator included. For
    // "abc", length is 3 and 4 bytes are allocated and copied.
    char* copy = static_cast<char*>(zelkAtChainAlloc(parent, length + 1));
    if (!copy) {
        printf("alloc failed for size %d\n", length);
        fflush(stdout);
        return false;
    }
    memcpy(copy, text.get(), size_t(length) + 1);
    *field = copy;
    return true;
}

// Clears *ok on an exception but never sets it to true, so one flag can run through a series of
// calls. The returned value means nothing once *ok is false.
jint intOf(JNIEnv* env, jobject obj, jmethodID getter, bool* ok)
{
    jint v = env->CallIntMethod(obj, getter);
    if (pending(env))
        *ok = false;
    return v;
}

jlong longOf(JNIEnv* env, jobject obj, jmethodID getter, bool* ok)
{
    jlong v = env->CallLongMethod(obj, getter);
    if (pending(env))
        *ok = false;
    return v;
}

// Uses explicit_bzero because a compiler may drop a plain memset on memory that is about to be
// freed. It clears up to the terminator, and it accepts NULL so that callers can pass a field that
// was never filled.
void wipe(char* text)
{
    if (text)
        explicit_bzero(text, strlen(text));
}

// Domain type and name of an AtDomainInfo into dst, chained to parent.
bool fillDomain(JNIEnv* env, jobject obj, jclass cls, void* parent, zelkat_domaininfo_t* dst, const char* noMethods)
{
    // The owner and the destination are separate arguments: dst may sit inside another record or
    // on the stack, while the texts always hang on parent and live as long as it does.
    jmethodID name = nullptr, type = nullptr;
    if (!lookup(env, cls,
                {{&name, "getDomainName", "()Ljava/lang/String;"}, {&type, "getDomainType", "()Ljava/lang/String;"}},
                noMethods))
        return false;
    // Only the name treats the word "NULL" as absent; a type of "NULL" would be copied as it
    // stands. If the name fails, the type getter is not called.
    return copyTextOf(env, obj, name, parent, &dst->domainname, true) &&
           copyTextOf(env, obj, type, parent, &dst->domaintype, false);
}

// Fills user in place and hangs its texts on parent. On false the password may already have been
// copied, so the caller has to wipe user->passwd before it frees or abandons the record.
bool fillUser(JNIEnv* env, jobject obj, void* parent, zelkat_userinfo_t* user)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return false;
    jmethodID getDomain = nullptr, getName = nullptr, getPassword = nullptr;
    if (!lookup(env, cls.get(),
                {{&getDomain, "getDomainInfo", "()Lzelk/joq/sdk/at/comm/struct/AtDomainInfo;"},
                 {&getName, "getUserName", "()Ljava/lang/String;"},
                 {&getPassword, "getPassword", "()Ljava/lang/String;"}},
                "getUserInfoFromWrapper: NULL method id(s)"))
        return false;
    // Both texts may end up NULL and this still succeeds, as a null string or the word "NULL" is
    // not an error here.
    if (!copyTextOf(env, obj, getName, parent, &user->name, true) ||
        !copyTextOf(env, obj, getPassword, parent, &user->passwd, true))
        return false;
    Local<jobject> domain(env, env->CallObjectMethod(obj, getDomain));
    if (pending(env))
        return false;
    // A user without a domain object is an error here, whereas the domain and broker entry and the
    // group record accept a missing domain.
    if (!domain) {
        say("getUserInfoFromWrapper: failed to get DomainInfo object");
        return false;
    }
    Local<jclass> domainCls(env, env->GetObjectClass(domain.get()));
    if (!domainCls) {
        say("getUserInfoFromWrapper: can't find DomainInfo class");
        return false;
    }
    return fillDomain(env, domain.get(), domainCls.get(), parent, &user->domain,
                      "getUserInfoFromWrapper: can't find DomainInfo mids");
}

bool fillBroker(JNIEnv* env, jobject obj, void* parent, zelkat_brokerinfo_t* broker)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return false;
    jmethodID name = nullptr, port = nullptr;
    if (!lookup(env, cls.get(), {{&name, "getBrokerName", "()Ljava/lang/String;"}, {&port, "getPort", "()J"}},
                "getBrokerInfoFromWrapper: failed to get get method ids"))
        return false;
    // The port getter runs only if the host was copied, which keeps JNI from being called again
    // after an exception.
    bool ok = copyTextOf(env, obj, name, parent, &broker->host, false);
    jlong value = ok ? longOf(env, obj, port, &ok) : 0;
    // Java hands the port over as a long and only its low 32 bits are kept: 7135 stays 7135, and
    // -1 stays -1 after passing through uint32_t.
    broker->port = static_cast<int>(static_cast<uint32_t>(value));
    return ok;
}

}  // namespace

void freeUserRecord(zelkat_userinfo_t* user)
{
    if (!user)
        return;
    // The password is a block in the user's own chain, so it has to be wiped before the chain is
    // freed; afterwards it can no longer be reached.
    wipe(user->passwd);
    zelkAtFree(user);
}

// Use this rather than a bare zelkAtFree for a record from getAuthInfoFromWrapper, because only
// this function clears the password first. A record with no user part is accepted.
void freeAuthRecord(zelkat_authinfo1_t* info)
{
    if (!info)
        return;
    if (info->userinfo)
        wipe(info->userinfo->passwd);
    zelkAtFree(info);
}

// All or nothing: a failure at any point gives NULL, and the partly filled record goes through
// freeUserRecord so that a password already copied is wiped.
zelkat_userinfo_t* getUserInfoFromWrapper(JNIEnv* env, jobject obj)
{
    if (!obj) {
        say(kNoObject);
        return nullptr;
    }
    auto* user = newRecord<zelkat_userinfo_t>();
    // The record is passed twice because it is both the head of the chain that owns the texts and
    // the structure being filled.
    if (user && !fillUser(env, obj, user, user)) {
        freeUserRecord(user);
        return nullptr;
    }
    return user;
}

zelkat_domaininfo_t* getDomainInfoFromWrapper(JNIEnv* env, jobject obj)
{
    // The class is resolved before the record is allocated, so a null object returns without a
    // block to free.
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    auto* domain = newRecord<zelkat_domaininfo_t>();
    if (domain && !fillDomain(env, obj, cls.get(), domain, domain, "getDomainInfoFromWrapper: Failed to find method ids")) {
        zelkAtFree(domain);
        return nullptr;
    }
    return domain;
}

// The new record is both chain head and destination, as in getUserInfoFromWrapper. There is no
// password to wipe, so a plain zelkAtFree cleans up.
zelkat_brokerinfo_t* getBrokerInfoFromWrapper(JNIEnv* env, jobject obj)
{
    if (!obj) {
        say(kNoObject);
        return nullptr;
    }
    auto* broker = newRecord<zelkat_brokerinfo_t>();
    if (broker && !fillBroker(env, obj, broker, broker)) {
        zelkAtFree(broker);
        return nullptr;
    }
    return broker;
}

DomainBrokerEntry* getDomainBrokerEntryFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID getDomain = nullptr, getBroker = nullptr;
    if (!lookup(env, cls.get(),
                {{&getDomain, "getDomainInfo", "()Lzelk/joq/sdk/at/comm/struct/AtDomainInfo;"},
                 {&getBroker, "getBrokerInfo", "()Lzelk/joq/sdk/at/comm/struct/AtBrokerInfo;"}},
                "getDomainBrokerEntryFromWrapper:: can't find method ids"))
        return nullptr;
    auto* entry = newRecord<DomainBrokerEntry>();
    if (!entry)
        return nullptr;
    // A missing or unconvertible part leaves its pointer NULL.
    Local<jobject> domain(env, env->CallObjectMethod(obj, getDomain));
    if (!pending(env) && domain) {
        Local<jclass> dcls(env, env->GetObjectClass(domain.get()));
        // The sub-record is chained to entry at once but only linked through entry->domain when it
        // is complete. If filling fails, the block waits in the chain until entry is freed and the
        // caller sees NULL.
        auto* d = static_cast<zelkat_domaininfo_t*>(zeroedChild(entry, sizeof(zelkat_domaininfo_t)));
        if (d && fillDomain(env, domain.get(), dcls.get(), entry, d, "getDomainInfoFromWrapper: Failed to find method ids"))
            entry->domain = d;
    }
    // With an exception pending the getter is skipped and a null reference takes its place, since
    // JNI forbids most calls in that state.
    Local<jobject> broker(env, pending(env) ? nullptr : env->CallObjectMethod(obj, getBroker));
    if (!pending(env) && broker) {
        auto* b = static_cast<zelkat_brokerinfo_t*>(zeroedChild(entry, sizeof(zelkat_brokerinfo_t)));
        if (b && fillBroker(env, broker.get(), entry, b))
            entry->broker = b;
    }
    // This separates two outcomes: an exception still pending discards the whole entry, while a
    // part that was merely absent leaves a usable entry with a NULL pointer.
    if (pending(env)) {
        zelkAtFree(entry);
        return nullptr;
    }
    return entry;
}

zelkat_authinfo1_t* getAuthInfoFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID getUser = nullptr, getBroker = nullptr;
    if (!lookup(env, cls.get(),
                {{&getUser, "getUserInfo", "()Lzelk/joq/sdk/at/comm/struct/AtUserInfo;"},
                 {&getBroker, "getBrokerInfo", "()Lzelk/joq/sdk/at/comm/struct/AtBrokerInfo;"}},
                "getAuthInfoFromWrapper: Failed to find method ids"))
        return nullptr;
    auto* info = newRecord<zelkat_authinfo1_t>();
    if (!info)
        return nullptr;
    // These two belong together: authInfoCallback allocates each answer as a library block, and
    // authInfoRelease is what wipes and frees it.
    info->callback = authInfoCallback;
    info->release = authInfoRelease;
    Local<jobject> user(env, env->CallObjectMethod(obj, getUser));
    if (!pending(env) && user) {
        auto* u = static_cast<zelkat_userinfo_t*>(zeroedChild(info, sizeof(zelkat_userinfo_t)));
        if (u) {
            // Linked before it is filled, unlike the broker below, so the failure branch has to
            // undo the link.
            info->userinfo = u;
            if (!fillUser(env, user.get(), info, u)) {
                // The wipe must come before the pointer is cleared, because freeAuthRecord finds
                // the password only through info->userinfo. The block itself stays in the chain of
                // info.
                wipe(u->passwd);
                info->userinfo = nullptr;
            }
        }
    }
    Local<jobject> broker(env, pending(env) ? nullptr : env->CallObjectMethod(obj, getBroker));
    if (!pending(env) && broker) {
        auto* b = static_cast<zelkat_brokerinfo_t*>(zeroedChild(info, sizeof(zelkat_brokerinfo_t)));
        if (b && fillBroker(env, broker.get(), info, b))
            info->brokerinfo = b;
    }
    if (pending(env)) {
        // By now the user part may be complete and hold a password, hence freeAuthRecord and not
        // zelkAtFree.
        freeAuthRecord(info);
        return nullptr;
    }
    return info;
}

zelkat_groupinfo_t* getGroupInfoFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID getDomain = nullptr, getName = nullptr;
    if (!lookup(env, cls.get(),
                {{&getDomain, "getDomainInfo", "()Lzelk/joq/sdk/at/comm/struct/AtDomainInfo;"},
                 {&getName, "getGroupName", "()Ljava/lang/String;"}},
                "AtDomainInfo: failed to find method ids"))
        return nullptr;
    auto* group = newRecord<zelkat_groupinfo_t>();
    if (!group)
        return nullptr;
    // A failure to copy the group name is fatal, but a null name from Java is not and leaves
    // groupname NULL.
    if (!copyTextOf(env, obj, getName, group, &group->groupname, false)) {
        zelkAtFree(group);
        return nullptr;
    }
    Local<jobject> domain(env, env->CallObjectMethod(obj, getDomain));
    if (!pending(env) && domain) {
        Local<jclass> dcls(env, env->GetObjectClass(domain.get()));
        // The domain is stored by value inside the group, so it is built in a local first and a
        // half-filled one never shows up in the record. Its texts are chained to group, which lets
        // them outlive this local.
        zelkat_domaininfo_t d{};
        if (fillDomain(env, domain.get(), dcls.get(), group, &d, "getDomainInfoFromWrapper: Failed to find method ids"))
            group->domain = d;
    }
    if (pending(env)) {
        zelkAtFree(group);
        return nullptr;
    }
    return group;
}

// Profile texts come from strdup, so they need free and not zelkAtFree. Each pointer is reset,
// which makes a second call on the same profile harmless. The structure itself is not freed here.
void freeProfileTexts(zelkat_profile_t* p)
{
    for (char** field : {&p->yub_home_dir, &p->yub_data_dir, &p->yub_catalog_dir, &p->yub_use_libpath}) {
        free(*field);
        *field = nullptr;
    }
}

// Fills a structure that the caller owns and returns 0 on success. The four texts are separate
// heap strings, to be released with freeProfileTexts.
int getAtProfileFromWrapper(JNIEnv* env, jobject obj, zelkat_profile_t* out)
{
    if (!out) {
        printf("getAtProfileFromWrapper:: profile is NULL");
        fflush(stdout);
        return kInvalidArg;
    }
    // Clearing first means that every later return leaves the members either NULL or owned. It
    // also overwrites what was there without freeing it, so out must not still hold texts from an
    // earlier call.
    memset(out, 0, sizeof *out);
    Local<jclass> cls(env, obj && !pending(env) ? env->GetObjectClass(obj) : nullptr);
    if (!cls) {
        printf("getAtProfileFromWrapper:: GetObjectClass returns NULL");
        fflush(stdout);
        return kConverterFailed;
    }
    // Ties each getter to the member it fills and to the message for a failed copy, so the two
    // loops below can share one index.
    struct Field {
        const char* getter;
        char** member;
        const char* noCopy;
    } fields[] = {
        {"getYubHomeDir", &out->yub_home_dir, "getAtProfileFromWrapper:: strdup failed home_dir."},
        {"getYubDataDir", &out->yub_data_dir, "getAtProfileFromWrapper:: strdup failed for data_dir."},
        {"getYubCatalogDir", &out->yub_catalog_dir, "getAtProfileFromWrapper:: strdup failed for catalog_dir."},
        {"getYubUseLibPath", &out->yub_use_libpath, "getAtProfileFromWrapper:: strdup failed for use_lib_path."},
    };
    jmethodID mids[4];
    // All four ids are resolved before any text is copied, so this error path has no strings to
    // free.
    for (int i = 0; i < 4; ++i)
        if (!(mids[i] = methodOf(env, cls.get(), fields[i].getter, "()Ljava/lang/String;"))) {
            printf("getAtProfileFromWrapper:: GetMethodID returns NULL");
            fflush(stdout);
            return kConverterFailed;
        }
    for (int i = 0; i < 4; ++i) {
        Local<jstring> s(env, static_cast<jstring>(env->CallObjectMethod(obj, mids[i])));
        if (pending(env)) {
            freeProfileTexts(out);
            return kConverterFailed;
        }
        // A null string is allowed: the member stays NULL and the loop goes on to the next getter.
        if (!s)
            continue;
        Utf text(env, s.get());
        // Covers both a failed read of the Java string and a failed strdup. Texts copied in
        // earlier rounds are released as well, so the caller never gets a partial profile.
        if (!text.get() || !(*fields[i].member = strdup(text.get()))) {
            printf("%s", fields[i].noCopy);
            fflush(stdout);
            freeProfileTexts(out);
            return kConverterFailed;
        }
    }
    return 0;
}

// Either every root hash is copied or the result is NULL; a record with only some of its hashes is
// never returned.
zelkat_handling_info_t* getTrustInfoFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID getType = nullptr, getCount = nullptr, getHash = nullptr;
    if (!lookup(env, cls.get(),
                {{&getType, "getTrustType", "()I"}, {&getCount, "getCount", "()I"}, {&getHash, "getRootHash", "(I)[B"}},
                "getTrustInfoFromWrapper: Failed to get method ids"))
        return nullptr;
    bool ok = true;
    jint type = intOf(env, obj, getType, &ok);
    jint count = ok ? intOf(env, obj, getCount, &ok) : 0;
    if (!ok)
        return nullptr;
    // Checked before the allocation, so the size of the pointer array stays bounded: with 8-byte
    // pointers it is at most 64 * 8 = 512 bytes.
    if (count > kMaxRootHashes) {
        printf("Invalid root hash count %d\n", count);
        fflush(stdout);
        return nullptr;
    }
    auto* info = newRecord<zelkat_handling_info_t>();
    if (!info)
        return nullptr;
    info->trust_type = type;
    info->count = count;
    // With no hashes to copy the record is already complete. This is a success, and root_hashes
    // stays NULL.
    if (count <= 0)
        return info;
    // An array of pointers, with each hash in a block of its own; all of them are chained to info.
    // If this allocation fails, the loop condition is false at once and control drops to the
    // cleanup at the end.
    info->root_hashes = static_cast<unsigned char**>(zeroedChild(info, int(sizeof(unsigned char*)) * count));
    for (jint i = 0; info->root_hashes && i < count; ++i) {
        Local<jbyteArray> hash(env, static_cast<jbyteArray>(env->CallObjectMethod(obj, getHash, i)));
        if (pending(env))
            break;
        if (!hash) {
            printf("Root Hash is NULL at index %d\n", i);
            fflush(stdout);
            break;
        }
        jsize length = env->GetArrayLength(hash.get());
        // The length has to be known before the copy, because GetByteArrayRegion raises an
        // exception when the requested range does not fit the array.
        if (length != kHashLength) {
            printf("Invalid root hash length %d at index %d\n", length, i);
            fflush(stdout);
            break;
        }
        auto* copy = static_cast<unsigned char*>(zeroedChild(info, kHashLength));
        if (!copy)
            break;
        env->GetByteArrayRegion(hash.get(), 0, kHashLength, reinterpret_cast<jbyte*>(copy));
        info->root_hashes[i] = copy;
        // The only successful way out of the loop. With a count of 3 it returns when i is 2; each
        // break above falls through to the free below instead.
        if (i == count - 1)
            return info;
    }
    zelkAtFree(info);
    return nullptr;
}

// Returns one block holding an entry per array element, with all names and text values chained to
// it. The number of entries is not reported, so the caller has to take it from the Java array.
LogAttribute* getAttributesFromWrapper(JNIEnv* env, jobjectArray array)
{
    if (!array) {
        say(kNoObject);
        return nullptr;
    }
    jsize n = env->GetArrayLength(array);
    // An empty array still gets room for one zeroed entry, so that NULL means failure and nothing
    // else.
    auto* attrs = static_cast<LogAttribute*>(zelkAtAlloc(int(sizeof(LogAttribute)) * (n > 0 ? n : 1)));
    if (!attrs) {
        say("Unable to allocate mememory.");
        return nullptr;
    }
    memset(attrs, 0, sizeof(LogAttribute) * size_t(n > 0 ? n : 1));
    for (jsize i = 0; i < n; ++i) {
        Local<jobject> element(env, env->GetObjectArrayElement(array, i));
        // One null element rejects the whole array. The message is printed only when no exception
        // already explains the failure.
        if (pending(env) || !element) {
            if (!pending(env))
                say("Unable to access Object array : attribute_objs.");
            zelkAtFree(attrs);
            return nullptr;
        }
        Local<jclass> cls(env, env->GetObjectClass(element.get()));
        if (!cls) {
            say("Unable to get Java Object attrib_class");
            zelkAtFree(attrs);
            return nullptr;
        }
        jmethodID getName = nullptr, getType = nullptr;
        if (!lookup(env, cls.get(), {{&getName, "getAttributeName", "()Ljava/lang/String;"}, {&getType, "getAttributeType", "()I"}},
                    "Unable to get Java method from attrib_class")) {
            zelkAtFree(attrs);
            return nullptr;
        }
        bool ok = copyTextOf(env, element.get(), getName, attrs, &attrs[i].name, true);
        // The type has to be read before the value, as it decides which getter and which signature
        // are looked up next.
        attrs[i].type = ok ? intOf(env, element.get(), getType, &ok) : 0;
        if (ok) {
            // Type 1 picks getIntValue with ()I, 2 picks getLongValue with ()J, and 0 picks
            // getStringValue. An unknown type such as 7 also lands on the string getter here, but
            // the range test below rejects it before any lookup.
            const char* getter = attrs[i].type == 1 ? "getIntValue" : attrs[i].type == 2 ? "getLongValue" : "getStringValue";
            const char* sig = attrs[i].type == 1 ? "()I" : attrs[i].type == 2 ? "()J" : "()Ljava/lang/String;";
            if (attrs[i].type < 0 || attrs[i].type > 2) {
                say("Unknow attribute type");
                ok = false;
            } else if (jmethodID value = methodOf(env, cls.get(), getter, sig); !value) {
                say("Unable to get Java method from attrib_class");
                ok = false;
            } else if (attrs[i].type == 1) {
                attrs[i].value.number = intOf(env, element.get(), value, &ok);
            } else if (attrs[i].type == 2) {
                attrs[i].value.number = static_cast<int32_t>(longOf(env, element.get(), value, &ok));
            } else {
                // The word "NULL" counts as no value, so the text stays NULL and the attribute is
                // still accepted.
                ok = copyTextOf(env, element.get(), value, attrs, &attrs[i].value.text, true);
            }
        }
        if (!ok) {
            // A single free is enough, because the texts of all earlier elements hang on the same
            // block.
            zelkAtFree(attrs);
            return nullptr;
        }
    }
    return attrs;
}

zelkat_session_cache_params_t* getSessionCacheParamsFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID name = methodOf(env, cls.get(), "getCacheName", "()Ljava/lang/String;");
    jmethodID maxSize = methodOf(env, cls.get(), "getCacheMaxSize", "()I");
    jmethodID storage = methodOf(env, cls.get(), "getCacheStorage", "()I");
    jmethodID inUse = methodOf(env, cls.get(), "getCacheInUse", "()Z");
    if (!name || !maxSize || !storage || !inUse) {
        printf("getSessionCacheParamsFromWrapper: Unable get method ID.");
        fflush(stdout);
        return nullptr;
    }
    auto* params = newRecord<zelkat_session_cache_params_t>();
    if (!params)
        return nullptr;
    bool ok = true;
    // The Java boolean is stored as exactly 1 or 0. The result of the call is only meaningful if
    // no exception was raised, which is why the check follows directly.
    params->in_use = env->CallBooleanMethod(obj, inUse) ? 1 : 0;
    ok = !pending(env);
    params->max_size = ok ? intOf(env, obj, maxSize, &ok) : 0;
    params->storage = ok ? intOf(env, obj, storage, &ok) : 0;
    // The name comes last and is skipped if a getter failed. A null cache name is accepted and
    // leaves cache_name NULL.
    if (!ok || !copyTextOf(env, obj, name, params, &params->cache_name, false)) {
        zelkAtFree(params);
        return nullptr;
    }
    return params;
}

zelkat_pd_domain_attribs_t* getPDDomainAttributesFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID name = nullptr, expiry = nullptr;
    if (!lookup(env, cls.get(), {{&name, "getDomainName", "()Ljava/lang/String;"}, {&expiry, "getExpiryInterval", "()I"}},
                "getPDDomainAttributesFromWrapper: can't find method ids"))
        return nullptr;
    auto* attrs = newRecord<zelkat_pd_domain_attribs_t>();
    if (!attrs)
        return nullptr;
    // expiry_interval is a pointer in this record, so the number needs a chained block of its own.
    // It is allocated first, and the name is copied only if that worked.
    bool ok = (attrs->expiry_interval = static_cast<int*>(zeroedChild(attrs, int(sizeof(int))))) != nullptr &&
              copyTextOf(env, obj, name, attrs, &attrs->domain_name, false);
    if (ok)
        *attrs->expiry_interval = intOf(env, obj, expiry, &ok);
    if (!ok) {
        zelkAtFree(attrs);
        return nullptr;
    }
    return attrs;
}

StoreDetails* getStoreDetailsFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID dir = nullptr, obfuscated = nullptr, type = nullptr;
    if (!lookup(env, cls.get(),
                {{&dir, "getDirectoryName", "()Ljava/lang/String;"}, {&obfuscated, "isObfuscated", "()I"}, {&type, "getStoreType", "()I"}},
                "getStoreDetailsFromWrapper: Failed to get method ids"))
        return nullptr;
    auto* store = newRecord<StoreDetails>();
    if (!store)
        return nullptr;
    // From here ok carries the state along: after the first failure the remaining getters are not
    // called and their fields become 0, and then the whole record is dropped.
    bool ok = copyTextOf(env, obj, dir, store, &store->directory, false);
    store->obfuscated = ok ? intOf(env, obj, obfuscated, &ok) : 0;
    store->store_type = ok ? intOf(env, obj, type, &ok) : 0;
    if (!ok) {
        zelkAtFree(store);
        return nullptr;
    }
    return store;
}

zelkat_plugin_attribs_t* getPluginAttributesFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID name = methodOf(env, cls.get(), "getPluginName", "()Ljava/lang/String;");
    if (!name) {
        say("getPluginAttributesFromWrapper: Failed to get method id");
        return nullptr;
    }
    auto* attrs = newRecord<zelkat_plugin_attribs_t>();
    // If the allocation failed, attrs is NULL, this block is skipped and the NULL is returned
    // below.
    if (attrs && !copyTextOf(env, obj, name, attrs, &attrs->plugin_name, false)) {
        zelkAtFree(attrs);
        return nullptr;
    }
    return attrs;
}

zelkat_pd_attribs_t* getPDAttributesFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID file = nullptr, root = nullptr, type = nullptr;
    if (!lookup(env, cls.get(),
                {{&file, "getFileName", "()Ljava/lang/String;"}, {&root, "isRootBrokerPDR", "()I"}, {&type, "getPDRType", "()I"}},
                "getPDAttributesFromWrapper: failed to get method ids"))
        return nullptr;
    auto* attrs = newRecord<zelkat_pd_attribs_t>();
    if (!attrs)
        return nullptr;
    // The order matters: the file name is written into the store sub-record, which has to exist
    // first. The text is chained to attrs and not to the store, so one free of attrs covers both.
    bool ok = (attrs->store = static_cast<zelkat_pd_store_details_t*>(zeroedChild(attrs, sizeof(zelkat_pd_store_details_t)))) &&
              copyTextOf(env, obj, file, attrs, &attrs->store->file, false);
    attrs->is_root_broker = ok ? intOf(env, obj, root, &ok) : 0;
    attrs->kind = ok ? intOf(env, obj, type, &ok) : 0;
    if (!ok) {
        zelkAtFree(attrs);
        return nullptr;
    }
    return attrs;
}

zelkat_authbroker_attribs_t* getAuthBrokerAttributesFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID cluster = nullptr, version = nullptr, mode = nullptr, current = nullptr, updated = nullptr, debug = nullptr;
    if (!lookup(env, cls.get(),
                {{&cluster, "getClusterName", "()Ljava/lang/String;"},
                 {&version, "getBrokerVersion", "()Ljava/lang/String;"},
                 {&mode, "getServiceMode", "()I"},
                 {&current, "getCurrentPort", "()I"},
                 {&updated, "getUpdatedPort", "()I"},
                 {&debug, "getDebugLevel", "()I"}},
                "getAuthBrokerAttributesFromWrapper: Failed to find method ids"))
        return nullptr;
    auto* attrs = newRecord<zelkat_authbroker_attribs_t>();
    if (!attrs)
        return nullptr;
    // Either text may be null in Java and stays NULL here. The four numbers below are read only if
    // both copies succeeded.
    bool ok = copyTextOf(env, obj, cluster, attrs, &attrs->cluster_name, false) &&
              copyTextOf(env, obj, version, attrs, &attrs->version, false);
    attrs->mode = ok ? intOf(env, obj, mode, &ok) : 0;
    attrs->current_port = ok ? intOf(env, obj, current, &ok) : 0;
    attrs->updated_port = ok ? intOf(env, obj, updated, &ok) : 0;
    attrs->debug_level = ok ? intOf(env, obj, debug, &ok) : 0;
    if (!ok) {
        zelkAtFree(attrs);
        return nullptr;
    }
    return attrs;
}

zelkat_pd_prpl_attribs_t* getPrincipalAttributesFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, classOf(env, obj));
    if (!cls)
        return nullptr;
    jmethodID name = nullptr, type = nullptr, expiry = nullptr, proxy = nullptr, accept = nullptr;
    if (!lookup(env, cls.get(),
                {{&name, "getPrincipalName", "()Ljava/lang/String;"},
                 {&type, "getPrincipalType", "()I"},
                 {&expiry, "getExpiryInterval", "()I"},
                 {&proxy, "getCanProxyFlag", "()I"},
                 {&accept, "getCanAcceptProxyFlag", "()I"}},
                "getPrincipalAttributesFromWrapper: NULL method id"))
        return nullptr;
    auto* attrs = newRecord<zelkat_pd_prpl_attribs_t>();
    if (!attrs)
        return nullptr;
    bool ok = (attrs->expiry_interval = static_cast<int*>(zeroedChild(attrs, int(sizeof(int))))) != nullptr &&
              copyTextOf(env, obj, name, attrs, &attrs->prpl_name, false);
    attrs->prpl_type = ok ? intOf(env, obj, type, &ok) : 0;
    // An if rather than the conditional form used around it, because expiry_interval may itself be
    // NULL when ok is false and must not be written through.
    if (ok)
        *attrs->expiry_interval = intOf(env, obj, expiry, &ok);
    attrs->can_proxy = ok ? intOf(env, obj, proxy, &ok) : 0;
    attrs->can_accept_proxy = ok ? intOf(env, obj, accept, &ok) : 0;
    if (!ok) {
        zelkAtFree(attrs);
        return nullptr;
    }
    return attrs;
}

// Allocates nothing: the result is the native pointer that the Java object carries as a long, so
// it is valid only as long as the array it refers to. count must not be NULL, since it is reset
// before any check.
zelkat_plugininfo_t** getPluginInfosFromWrapper(JNIEnv* env, jobject obj, int* count)
{
    *count = 0;
    Local<jclass> cls(env, obj && !pending(env) ? env->GetObjectClass(obj) : nullptr);
    if (!cls) {
        say("Unable to get Java Object AtPluginInfosHadle");
        return nullptr;
    }
    jmethodID handle = methodOf(env, cls.get(), "getHandle", "()J");
    jmethodID number = methodOf(env, cls.get(), "getCount", "()I");
    if (!handle || !number) {
        say("Unable to get method ID in getPluginInfosFromWrapper()");
        return nullptr;
    }
    bool ok = true;
    jlong address = longOf(env, obj, handle, &ok);
    *count = ok ? intOf(env, obj, number, &ok) : 0;
    // The pointer is handed out only if both getters succeeded, so a non-NULL result comes with a
    // count that was really read. A handle of 0 also gives NULL.
    return ok ? fromLong<zelkat_plugininfo_t*>(address) : nullptr;
}

// Every failure returns 0, so a caller cannot tell an error from an object whose stored handle is
// 0.
jlong getConnectionhandleFromWrapper(JNIEnv* env, jobject obj)
{
    Local<jclass> cls(env, obj && !pending(env) ? env->GetObjectClass(obj) : nullptr);
    if (!cls) {
        printf("AtConnectionInfo Class is Null");
        fflush(stdout);
        return 0;
    }
    jmethodID get = methodOf(env, cls.get(), "getConnectionHandle", "()J");
    if (!get) {
        printf("Unable to find accessor for connection handle");
        fflush(stdout);
        return 0;
    }
    bool ok = true;
    jlong v = longOf(env, obj, get, &ok);
    return ok ? v : 0;
}

// The answer is copied into a library block at once (the JVM's UTF-8 copy
// goes back straight away); authInfoRelease wipes and frees the block.
int authInfoCallback(void* context, const char* prompt, int, char** answer, int* length)
{
    auto* ctx = static_cast<CallbackContext*>(context);
    // A JNIEnv is valid only on the thread it belongs to, so the callback refuses to run on any
    // thread other than the one recorded in the context.
    if (!ctx || !answer || !length || ctx->thread != static_cast<unsigned long>(pthread_self()))
        return -1;
    JNIEnv* env = ctx->env;
    if (pending(env))
        return -1;
    // A missing prompt is passed to Java as an empty string, so authCallBack does not receive null
    // for it.
    Local<jstring> jprompt(env, env->NewStringUTF(prompt ? prompt : ""));
    if (!jprompt)
        return -1;
    // The method is looked up on the base class by name, but the call below is virtual, so an
    // override in the actual class of ctx->info is the one that runs.
    Local<jclass> cls(env, findClass(env, "zelk/joq/sdk/at/comm/struct/AtAuthInfo"));
    jmethodID call = methodOf(env, cls.get(), "authCallBack", "(Ljava/lang/String;)Ljava/lang/String;");
    if (!call)
        return -1;
    // An exception or a null reply is reported as -1; an empty string is a valid answer of length
    // 0.
    Local<jstring> reply(env, static_cast<jstring>(env->CallObjectMethod(ctx->info, call, jprompt.get())));
    if (pending(env) || !reply)
        return -1;
    int n = 0;
    char* copy = nullptr;
    {
        Utf text(env, reply.get());
        if (!text.get())
            return -1;
        n = int(strlen(text.get()));
        // Allocated on its own and not chained to any record, because authInfoRelease has to free
        // each answer separately.
        copy = static_cast<char*>(zelkAtAlloc(n + 1));
        if (copy)
            memcpy(copy, text.get(), size_t(n) + 1);
    }
    // The outputs are written only after this point, so on failure the caller's variables keep
    // their values. The length leaves out the terminator: "abc" gives 3 for a block of 4 bytes.
    if (!copy)
        return -1;
    *answer = copy;
    *length = n;
    return 0;
}

void authInfoRelease(void*, char* answer)
{
    if (!answer)
        return;
    // Relies on the terminator that authInfoCallback copied to know how much to clear, and has to
    // run before the block is freed.
    wipe(answer);
    zelkAtFree(answer);
}

}  // namespace atbridge
