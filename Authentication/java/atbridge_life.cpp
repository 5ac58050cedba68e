// Authenticator natives: life cycle, authentication, credentials, trust and
// the handle's settings.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "atbridge_natives.h"

using namespace atbridge;

namespace {

// Lets Java drive the authentication library through opaque client handles. atInit and atInitEx
// record a new handle as a client, later natives look it up before they pass it to the library,
// and atTerminate takes it off the record. In between, a typical call converts its Java objects
// into library blocks, runs the library function, then raises a non-zero status or converts the
// result for Java. Blocks sit in scope-bound owners, so a result has to be converted before its
// owner is reset or leaves scope. The record of handles is the state that the natives share.
const int kNoCredential = 24688;

// Fills out from the two getters of a version object, which the caller has checked for null. False
// means that a getter was not found or threw; out may then hold only the major number, so callers
// must not use it.
bool readVersion(JNIEnv* env, jobject version, zelkat_version_t* out, const char* message)
{
    Local<jclass> cls(env, env->GetObjectClass(version));
    jmethodID major = methodOf(env, cls.get(), "getMajorCode", "()J");
    jmethodID minor = methodOf(env, cls.get(), "getMinorCode", "()J");
    if (!major || !minor) {
        say(message);
        return false;
    }
    // Java delivers 64 bits and the record keeps the low 32, so 4294967297 would arrive as 1.
    out->major = static_cast<uint32_t>(env->CallLongMethod(version, major));
    // JNI forbids calling another Java method while an exception is pending, so the first getter's
    // outcome is settled before the second one runs.
    if (pending(env))
        return false;
    out->minor = static_cast<uint32_t>(env->CallLongMethod(version, minor));
    return !pending(env);
}

// Shared end of both init natives: a non-zero status is thrown and gives 0, otherwise the handle
// goes out as a long.
jlong newHandle(JNIEnv* env, int status, zelkat_handle_t handle)
{
    if (failed(env, status))
        return 0;
    // Without this entry clientOk would refuse the handle the first time Java passes it back.
    remember(Kind::Client, handle);
    return toLong(handle);
}

// A library text as the native's result: thrown status, else the string.
jstring textResult(JNIEnv* env, int status, char* text)
{
    // Takes ownership before the status is looked at, so a text the library set is released on the
    // failure path too. The Java string is built while the block is still held.
    Block<char> hold(text);
    if (failed(env, status))
        return nullptr;
    return newString(env, text);
}

// The broker argument of most natives: NULL when the object is null.
zelkat_brokerinfo_t* optionalBroker(JNIEnv* env, jobject broker)
{
    return broker ? getBrokerInfoFromWrapper(env, broker) : nullptr;
}

// Owner for a converted user record. It exists beside Block because the record can carry a
// password copy, which freeUserRecord wipes before the memory goes back.
struct UserBlock {
    zelkat_userinfo_t* p;
    explicit UserBlock(zelkat_userinfo_t* user) : p(user) {}
    ~UserBlock() { freeUserRecord(p); }
};

// Takes over the list the library allocated, whatever the status. A null list with status 0 gives
// Java null without an exception; otherwise the entries are converted before hold releases them.
jobjectArray credentialList(JNIEnv* env, int status, zelkat_credential_t* list, int count)
{
    Block<zelkat_credential_t> hold(list);
    if (failed(env, status) || !list)
        return nullptr;
    return getCredentialsFromLibrary(env, list, count);
}

}  // namespace

AT_NATIVE(jlong, atInit)(JNIEnv* env, jclass, jobject version)
{
    zelkat_version_t v{};
    // A null version is allowed and reaches the library as NULL. Only an object that can't be read
    // ends the call here, before any handle exists.
    if (version && !readVersion(env, version, &v, "JNI_AtInit: Failed to get AtVersion class")) {
        ThrowAtException(env, kInvalidArg);
        return 0;
    }
    zelkat_handle_t handle = nullptr;
    int status = zelkAtInit(version ? &v : nullptr, &handle);
    return newHandle(env, status, handle);
}

// Works like atInit with a profile added. The profile is converted first, so from then on each
// exit has to release the texts that p points to.
AT_NATIVE(jlong, atInitEx)(JNIEnv* env, jclass, jobject version, jobject profile)
{
    zelkat_profile_t p{};
    int status = getAtProfileFromWrapper(env, profile, &p);
    if (status != 0) {
        say("JNI_AtInitEx: getAtProfileFromWrapper returns error.");
        ThrowAtException(env, status);
        return 0;
    }
    zelkat_version_t v{};
    if (version && !readVersion(env, version, &v, "JNI_AtInitEx: Failed to get AtVersion class")) {
        // The profile's texts already exist when the version turns out to be unreadable, and p is
        // a plain stack record that frees nothing by itself.
        freeProfileTexts(&p);
        ThrowAtException(env, kInvalidArg);
        return 0;
    }
    zelkat_handle_t handle = nullptr;
    status = zelkAtInitEx(version ? &v : nullptr, &handle, &p, 0);
    // The texts must last until the library call returns. Releasing them before the status is
    // examined covers success and failure with one line.
    freeProfileTexts(&p);
    return newHandle(env, status, handle);
}

AT_NATIVE(jlong, atTerminate)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    // The handle is withdrawn before the library destroys it, so a later native can't pass the
    // check with a dead handle. It stays withdrawn even when the library reports an error, and a
    // second atTerminate is refused.
    forget(Kind::Client, h);
    int status = zelkAtTerminate(handleOf(h));
    // The result of failed is ignored on purpose: the status is raised if non-zero and is also the
    // return value.
    failed(env, status);
    return status;
}

// Frees a block the binding handed to Java: a repository, domain or
// principal array, or a single domain or principal handle.
AT_NATIVE(jint, zelkAtFree)(JNIEnv*, jclass, jlong block)
{
    // Zero counts as nothing to free and reports success, without a look at the records.
    if (block == 0)
        return 0;
    // The kind of block isn't passed in, so each one is tried until forget finds and removes the
    // entry. Removal comes before the free, so a second call with the same value finds nothing and
    // returns kInvalidArg without an exception. Client handles are not in the list and can't be
    // released this way.
    for (Kind kind : {Kind::PdrArray, Kind::DomainArray, Kind::PrincipalArray, Kind::Domain, Kind::Principal})
        if (forget(kind, block))
            return zelkAtFree(fromLong(block));
    return kInvalidArg;
}

AT_NATIVE(jint, atAddTrust)(JNIEnv*, jclass, jlong, jstring) { return kInvalidArg; }

namespace {

// Common body of the two authenticate natives, where web selects the library function. Both fill
// credential with a text that textResult then owns.
jstring authenticate(JNIEnv* env, jlong h, jobject user, jobject broker, bool web)
{
    if (!clientOk(env, h))
        return nullptr;
    // The owners outlive the library call and the building of the result; on return the broker
    // block goes first, then the user record with its password wipe.
    UserBlock u(getUserInfoFromWrapper(env, user));
    Block<zelkat_brokerinfo_t> b(optionalBroker(env, broker));
    char* credential = nullptr;
    int status = web ? zelkAtWebAuthenticate(handleOf(h), u.p, b.get(), &credential)
                     : zelkAtAuthenticate(handleOf(h), u.p, b.get(), &credential);
    return textResult(env, status, credential);
}

}  // namespace

AT_NATIVE(jstring, atAuthenticate)(JNIEnv* env, jclass, jlong h, jobject user, jobject broker)
{
    return authenticate(env, h, user, broker, false);
}

AT_NATIVE(jstring, atWebAuthenticate)(JNIEnv* env, jclass, jlong h, jobject user, jobject broker)
{
    return authenticate(env, h, user, broker, true);
}

// Unlike authenticate, an unknown handle or an info object that can't be converted gives null here
// without this native throwing a status.
AT_NATIVE(jstring, atAuthenticateEx)(JNIEnv* env, jclass, jlong h, jobject info, jint flags)
{
    if (!known(Kind::Client, h))
        return nullptr;
    zelkat_authinfo1_t* record = getAuthInfoFromWrapper(env, info);
    if (!record)
        return nullptr;
    // Lives on this stack frame, and the env and info it carries are valid only during this native
    // call, so the library must be done with it when zelkAtAuthenticateEx returns. A JNIEnv
    // belongs to one thread, whose id is stored beside it.
    CallbackContext context{env, info, static_cast<unsigned long>(pthread_self())};
    record->context = &context;
    char* credential = nullptr;
    int status = zelkAtAuthenticateEx(handleOf(h), flags, record, &credential);
    // Wipes the record's password copy as soon as the library is finished with it, before any Java
    // string is created or status thrown.
    freeAuthRecord(record);
    return textResult(env, status, credential);
}

AT_NATIVE(jint, atWebCredentialVerify)(JNIEnv* env, jclass, jlong h, jstring web, jstring server)
{
    // Both texts are required, so they are tested before the handle; refuse prints the line and
    // throws the same code that is returned.
    if (!web || !server) {
        refuse(env, "JNI_AtWebCredentialVerify::Invalid input");
        return kInvalidArg;
    }
    if (!clientOk(env, h))
        return kInvalidArg;
    Utf w(env, web), s(env, server);
    int status = zelkAtWebCredentialVerify(handleOf(h), w.get(), s.get());
    failed(env, status);
    return status;
}

// Renews the first credential that matches the user and broker. With two matches, entry 0 is
// renewed and entry 1 is left alone.
AT_NATIVE(jstring, atCredentialRenew)(JNIEnv* env, jclass, jlong h, jobject user, jobject broker)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_brokerinfo_t> b(optionalBroker(env, broker));
    UserBlock u(getUserInfoFromWrapper(env, user));
    Block<zelkat_credential_t> list;
    int count = 0;
    int status = zelkAtGetCredentials(handleOf(h), u.p, b.get(), list.out(), &count);
    char* renewed = nullptr;
    // Entry 0 may be read only if the lookup succeeded, reported at least one credential and
    // delivered a list. The renewal's status then replaces that of the lookup.
    if (status == 0 && count > 0 && list.get())
        status = zelkAtCredentialRenew(handleOf(h), list.get()[0], b.get(), &renewed);
    // No match is not an error: Java gets null and no exception. A failed lookup or renewal has a
    // non-zero status and goes on to textResult, which throws it.
    if (status == 0 && count <= 0)
        return nullptr;
    return textResult(env, status, renewed);
}

AT_NATIVE(jobject, atValidatePrincipal)(JNIEnv* env, jclass, jlong h, jobject user, jobject broker)
{
    if (!clientOk(env, h))
        return nullptr;
    UserBlock u(getUserInfoFromWrapper(env, user));
    Block<zelkat_brokerinfo_t> b(optionalBroker(env, broker));
    Block<zelkat_prpl_details_t> details;
    // The details block is filled by the library and owned here, so it is released after the
    // conversion below or when the status is thrown.
    if (failed(env, zelkAtValidatePrpl(handleOf(h), u.p, b.get(), details.out())))
        return nullptr;
    return getPrincipalDetailsFromLibrary(env, details.get());
}

AT_NATIVE(jobject, atValidateGroup)(JNIEnv* env, jclass, jlong h, jobject group, jobject broker)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_groupinfo_t> g(getGroupInfoFromWrapper(env, group));
    Block<zelkat_brokerinfo_t> b(optionalBroker(env, broker));
    Block<zelkat_group_details_t> details;
    // The group and broker blocks stay owned by this scope across the call, so the early return
    // for a failure releases them as well.
    if (failed(env, zelkAtValidateGroup(handleOf(h), g.get(), b.get(), details.out())))
        return nullptr;
    return getGroupDetailsFromLibrary(env, details.get());
}

AT_NATIVE(jstring, atGetDisplayName)(JNIEnv* env, jclass, jlong h, jobject user, jstring exported)
{
    if (!clientOk(env, h))
        return nullptr;
    Utf e(env, exported);
    UserBlock u(getUserInfoFromWrapper(env, user));
    char* name = nullptr;
    int status = zelkAtGetDisplayName(handleOf(h), u.p, e.get(), &name);
    return textResult(env, status, name);
}

AT_NATIVE(jstring, atGetExportedName)(JNIEnv* env, jclass, jlong h, jstring credential)
{
    if (!clientOk(env, h))
        return nullptr;
    Utf c(env, credential);
    char* name = nullptr;
    // The library's parameter is a non-const char pointer, hence the cast; the text belongs to c
    // and must stay alive until the call returns.
    int status = zelkAtGetExportedName(handleOf(h), const_cast<char*>(c.get()), &name);
    return textResult(env, status, name);
}

AT_NATIVE(jobjectArray, atGetCredentials)(JNIEnv* env, jclass, jlong h, jobject user, jobject broker, jint anyBroker)
{
    if (!clientOk(env, h))
        return nullptr;
    UserBlock u(getUserInfoFromWrapper(env, user));
    // A non-zero anyBroker drops the broker argument without reading it, and the library gets
    // NULL. With 0 the object is handed to the converter even if it is null.
    Block<zelkat_brokerinfo_t> b(anyBroker ? nullptr : getBrokerInfoFromWrapper(env, broker));
    // Left as a plain pointer because credentialList becomes the owner; holding it here as well
    // would release it twice.
    zelkat_credential_t* list = nullptr;
    int count = 0;
    int status = zelkAtGetCredentials(handleOf(h), u.p, b.get(), &list, &count);
    return credentialList(env, status, list, count);
}

AT_NATIVE(jobjectArray, atGetMyCredentials)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    zelkat_credential_t* list = nullptr;
    int count = 0;
    int status = zelkAtGetMyCredentials(handleOf(h), &list, &count);
    return credentialList(env, status, list, count);
}

AT_NATIVE(jobjectArray, atGetTrustedRootCredentials)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_credential_t> list;
    int count = 0;
    int status = zelkAtGetTrustedRootCredentials(handleOf(h), list.out(), &count);
    if (status != 0) {
        printf("JNI_AtGetTrustedRootCredentials:: Failed to Get Trusted Credentials %d\n", status);
        // stdout is buffered when it isn't a terminal, so the line is flushed to appear before the
        // exception is handled.
        fflush(stdout);
        ThrowAtException(env, status);
        return nullptr;
    }
    // A null list is passed with a count of 0, so the converter is never told to walk entries that
    // don't exist. credentialList answers the same case with null instead.
    return getCredentialsFromLibrary(env, list.get(), list.get() ? count : 0);
}

// Looks before it deletes, so that an empty match can be told apart from a successful deletion.
// The user and broker may both be null, and anyBroker overrides the broker.
AT_NATIVE(jint, atDeleteCredentialFromStore)(JNIEnv* env, jclass, jlong h, jobject user, jobject broker, jint anyBroker)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    UserBlock u(user ? getUserInfoFromWrapper(env, user) : nullptr);
    Block<zelkat_brokerinfo_t> b(anyBroker || !broker ? nullptr : getBrokerInfoFromWrapper(env, broker));
    Block<zelkat_credential_t> list;
    int count = 0;
    int status = zelkAtGetCredentials(handleOf(h), u.p, b.get(), list.out(), &count);
    // The list serves only for its count. With 0 entries the status becomes 24688, which is thrown
    // and returned; with 3, one library call deletes by the same user and broker filter. A failed
    // lookup skips this and keeps its own status.
    if (status == 0)
        status = count == 0 ? kNoCredential : zelkAtDeleteCredentialsFromStore(handleOf(h), u.p, b.get());
    failed(env, status);
    return status;
}

AT_NATIVE(jint, atDeleteExpiredCredentialsFromStore)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int status = zelkAtDeleteExpiredCredentialsFromStore(handleOf(h));
    failed(env, status);
    return status;
}

AT_NATIVE(jobject, atExtractCredentialInfo)(JNIEnv* env, jclass, jlong h, jstring credential)
{
    if (!credential) {
        refuse(env, "JNI_AtExtractCredentialInfo::Invalid input");
        return nullptr;
    }
    if (!clientOk(env, h))
        return nullptr;
    Utf c(env, credential);
    Block<zelkat_credential_details_t> details;
    if (failed(env, zelkAtExtractInfo(handleOf(h), const_cast<char*>(c.get()), details.out())))
        return nullptr;
    // The details are first turned into a Java object and then wrapped by a second converter.
    // Local holds the inner reference until the wrapper has been built.
    Local<jobject> cred(env, getCredentialDetailsFromLibrary(env, details.get()));
    // Must follow the conversion, which reads this record; the wrapping step works on the Java
    // object alone.
    details.reset();
    return getAtObjectFromLibrary(env, cred.get(), 0);
}

AT_NATIVE(jint, atIsAtCredential)(JNIEnv* env, jclass, jlong h, jstring credential)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    Utf c(env, credential);
    // The status itself is the answer: 0 is returned plainly, and any other value is thrown as
    // well as returned.
    int status = zelkAtIsAtCredential(handleOf(h), const_cast<char*>(c.get()));
    failed(env, status);
    return status;
}

// Finds this host's root credential by asking for those of user root in the domain root@host and
// returning the first one whose details are marked as root.
AT_NATIVE(jobject, atGetRootBrokerCredential)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<char> host;
    if (failed(env, zelkAtGetFullyQualifiedHostName(handleOf(h), host.out())))
        return nullptr;
    const char* hostName = host.get() ? host.get() : "";
    // The prefix root@ takes 5 characters and the terminator 1. Host node1 gives 5 + 6 = 11 bytes,
    // exactly enough for root@node1 and its terminator.
    int size = int(strlen(hostName)) + 6;
    Block<char> domainName(static_cast<char*>(zelkAtAlloc(size)));
    if (!domainName.get()) {
        ThrowAtException(env, kNoMemory);
        return nullptr;
    }
    snprintf(domainName.get(), size_t(size), "root@%s", hostName);
    // Built by hand from literals and a block that domainName owns, so it must not go through
    // freeUserRecord. domainName has to outlive the lookup because the record only points to it.
    zelkat_userinfo_t user{};
    user.domain.domaintype = const_cast<char*>("tul");
    user.domain.domainname = domainName.get();
    user.name = const_cast<char*>("root");
    Block<zelkat_credential_t> list;
    int count = 0;
    if (failed(env, zelkAtGetCredentials(handleOf(h), &user, nullptr, list.out(), &count)))
        return nullptr;
    // Each entry is extracted into its own block, released at the end of the pass. One entry that
    // can't be extracted ends the search with an exception, even if a later one would have
    // matched.
    for (int i = 0; list.get() && i < count; ++i) {
        Block<zelkat_credential_details_t> details;
        if (failed(env, zelkAtExtractInfo(handleOf(h), list.get()[i], details.out())))
            return nullptr;
        if (details.get() && details->isRoot == 1)
            return getCredentialDetailsFromLibrary(env, details.get());
    }
    // Null without an exception means that the lookup worked and no entry was a root credential.
    return nullptr;
}

AT_NATIVE(jstring, atExtractIssuerUuid)(JNIEnv* env, jclass, jlong h, jstring credential)
{
    if (!clientOk(env, h))
        return nullptr;
    Utf c(env, credential);
    char* uuid = nullptr;
    int status = zelkAtExtractIssuerUuid(handleOf(h), const_cast<char*>(c.get()), &uuid);
    return textResult(env, status, uuid);
}

AT_NATIVE(jstring, atGetBrokerUuid)(JNIEnv* env, jclass, jlong h, jobject broker)
{
    if (!clientOk(env, h))
        return nullptr;
    // A null broker is passed on as NULL; the UUID text that comes back is owned by textResult.
    Block<zelkat_brokerinfo_t> b(optionalBroker(env, broker));
    char* uuid = nullptr;
    int status = zelkAtGetBrokerUuid(handleOf(h), b.get(), &uuid);
    return textResult(env, status, uuid);
}

// Returns null on success. On failure the text the library left in credential travels to Java
// inside the exception.
AT_NATIVE(jstring, atSetupTrust)(JNIEnv* env, jclass, jlong h, jobject broker, jint securityLevel, jobject trust)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_brokerinfo_t> b(getBrokerInfoFromWrapper(env, broker));
    Block<zelkat_handling_info_t> handling(getTrustInfoFromWrapper(env, trust));
    // The library takes the level by pointer, so it gets a local copy; whatever value is there
    // after the call is not reported to Java.
    int level = securityLevel;
    Block<char> credential;
    int status = zelkAtSetupTrust(handleOf(h), b.get(), &level, handling.get(), credential.out());
    b.reset();
    handling.reset();
    if (status == 0)
        return nullptr;
    // A Java string may not be created while an exception is pending, so in that case the detail
    // stays null.
    jstring detail = pending(env) ? nullptr : newString(env, credential.get());
    ThrowAtExceptionAndReturnObject(env, status, detail);
    // Java sees the exception rather than this value, since a native's result is discarded when
    // one is pending.
    return detail;
}

// Removes the trusted root whose subject matches the given names. The library wants the credential
// itself, so the trusted ones are listed and each subject compared.
AT_NATIVE(jint, atRemoveTrust)(JNIEnv* env, jclass, jlong h, jstring brokerName, jstring rootName)
{
    if (!brokerName || !known(Kind::Client, h)) {
        refuse(env, "JNI_AtRemoveTrust::Invalid Library Handle or Broker Name");
        return kInvalidArg;
    }
    Utf broker(env, brokerName), root(env, rootName);
    // The broker name is required, while a null root name is allowed. failed separates a root name
    // that couldn't be converted from one that was not given, which falls back to root.
    if (!broker.get() || root.failed())
        return kConverterFailed;
    const char* rootText = root.get() ? root.get() : "root";
    // The fixed parts take 4 + 9 + 6 = 19 characters and the terminator 1. Root name root and
    // broker node1 give 4 + 5 + 20 = 29 bytes for /CN=root/OU=root@node1/O=tul.
    size_t size = strlen(rootText) + strlen(broker.get()) + 20;
    // A malloc block without an owner object, so each return below has to free it first.
    char* subject = static_cast<char*>(malloc(size));
    if (!subject) {
        ThrowAtException(env, kNoMemory);
        return kNoMemory;
    }
    snprintf(subject, size, "/CN=%s/OU=root@%s/O=tul", rootText, broker.get());
    Block<zelkat_credential_t> list;
    int count = 0;
    int status = zelkAtGetTrustedRootCredentials(handleOf(h), list.out(), &count);
    if (status == 0) {
        // Assumes no match until one is found; an empty or null list leaves this value in place.
        status = kNotFound;
        for (int i = 0; list.get() && i < count; ++i) {
            Block<zelkat_credential_details_t> details;
            int rc = zelkAtExtractInfo(handleOf(h), list.get()[i], details.out());
            if (rc != 0) {
                free(subject);
                ThrowAtException(env, rc);
                return rc;
            }
            // The match is exact and case-sensitive, and an entry without a subject text is passed
            // over. The first match is removed and ends the loop, so later duplicates stay.
            if (details->utf8_issued_to && strcmp(details->utf8_issued_to, subject) == 0) {
                status = zelkAtRemoveTrust(handleOf(h), list.get()[i]);
                break;
            }
        }
        free(subject);
        // A missing match or a failed removal is reported only through this return value. Failures
        // to list or extract credentials are thrown too.
        return status;
    }
    free(subject);
    ThrowAtException(env, status);
    return status;
}

AT_NATIVE(jobjectArray, atGetRootBroker)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<char*> names;
    int count = 0;
    int status = zelkAtGetRootBroker(handleOf(h), names.out(), &count);
    if (status != 0) {
        printf("JNI_atGetRootBroker:: err %d\n", status);
        fflush(stdout);
        ThrowAtException(env, status);
        return nullptr;
    }
    // A successful call without names gives null and no exception, whereas an array that can't be
    // built below is reported as out of memory.
    if (!names.get())
        return nullptr;
    jobjectArray array = getRootBrokerFromLibrary(env, names.get(), count);
    if (!array)
        ThrowAtException(env, kNoMemory);
    return array;
}

AT_NATIVE(jstring, atGetFullyQualifiedHostName)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    char* name = nullptr;
    int status = zelkAtGetFullyQualifiedHostName(handleOf(h), &name);
    return textResult(env, status, name);
}

AT_NATIVE(jobject, atGetDomainInfos)(JNIEnv* env, jclass, jlong h, jobject broker)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_brokerinfo_t> b(optionalBroker(env, broker));
    // optionalBroker gives NULL both for a null object and for a failed conversion. Only the
    // second is an error here, because NULL would otherwise run the query without the broker Java
    // asked for.
    if (broker && !b.get()) {
        ThrowAtException(env, kConverterFailed);
        return nullptr;
    }
    Block<zelkat_domaininfo_t> domains;
    int count = 0;
    if (failed(env, zelkAtGetDomainInfos(handleOf(h), b.get(), domains.out(), &count)))
        return nullptr;
    Local<jobjectArray> array(env, getDomainObjectsFromLibrary(env, domains.get(), count));
    // The library's array can go once the Java objects exist; the wrapping step below uses only
    // those.
    domains.reset();
    if (!array)
        return nullptr;
    return getAtObjectsFromLibrary(env, array.get(), 0);
}

AT_NATIVE(jobject, atGetBrokerInfos)(JNIEnv* env, jclass, jlong h, jobject domain)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_domaininfo_t> d(getDomainInfoFromWrapper(env, domain));
    // A domain is required, so a failed conversion ends the call before the library is asked.
    if (!d.get())
        return nullptr;
    Block<zelkat_brokerinfo_t> brokers;
    int count = 0;
    if (failed(env, zelkAtGetBrokerInfos(handleOf(h), d.get(), brokers.out(), &count)))
        return nullptr;
    Local<jobjectArray> array(env, getBrokerObjectsFromLibrary(env, brokers.get(), count));
    brokers.reset();
    if (!array)
        return nullptr;
    return getAtObjectsFromLibrary(env, array.get(), 0);
}

AT_NATIVE(jobjectArray, atGetDomainBrokerEntries)(JNIEnv* env, jclass, jlong h, jint flag)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_domain_broker_entry_t> entries;
    int count = 0;
    int status = zelkAtGetDomainBrokerEntries(handleOf(h), entries.out(), &count, flag);
    // A failure and a missing list look the same to Java: null, with no exception from this
    // native.
    if (status != 0 || !entries.get())
        return nullptr;
    // The public header keeps this record opaque, so the cast relies on DomainBrokerEntry having
    // the library's exact layout.
    return getDomainBrokerEntriesFromLibrary(env, reinterpret_cast<DomainBrokerEntry*>(entries.get()), count);
}

namespace {

// Shared by the add and delete natives, which differ only in the library function. The entry is
// built in the binding's own layout and cast to the library's type for the call.
jint domainEntry(JNIEnv* env, jlong h, jobject entry, jint flag, bool add)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    Block<DomainBrokerEntry> e(getDomainBrokerEntryFromWrapper(env, entry));
    auto* record = reinterpret_cast<zelkat_domain_broker_entry_t*>(e.get());
    int status = add ? zelkAtAddDomainInfoEntry(handleOf(h), record, flag)
                     : zelkAtDeleteDomainInfoEntry(handleOf(h), record, flag);
    failed(env, status);
    return status;
}

}  // namespace

AT_NATIVE(jint, atAddDomainInfoEntry)(JNIEnv* env, jclass, jlong h, jobject entry, jint flag)
{
    return domainEntry(env, h, entry, flag, true);
}

AT_NATIVE(jint, atDeleteDomainInfoEntry)(JNIEnv* env, jclass, jlong h, jobject entry, jint flag)
{
    return domainEntry(env, h, entry, flag, false);
}

AT_NATIVE(jobject, atGetStoreDetails)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_store_details_t> details;
    if (failed(env, zelkAtGetStoreDetails(handleOf(h), details.out())))
        return nullptr;
    return getStoreDetailsFromLibrary(env, reinterpret_cast<StoreDetails*>(details.get()));
}

AT_NATIVE(jint, atSetStoreDetails)(JNIEnv* env, jclass, jlong h, jobject store)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    // Owned under the binding's layout type and cast only for the call; the block stays alive
    // until the status has been handled.
    Block<StoreDetails> details(getStoreDetailsFromWrapper(env, store));
    int status = zelkAtSetStoreDetails(handleOf(h), reinterpret_cast<zelkat_store_details_t*>(details.get()));
    failed(env, status);
    return status;
}

AT_NATIVE(jint, atGetSecurityLevel)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int level = 0;
    int status = zelkAtGetSecurityLevel(handleOf(h), &level);
    // A level and a status share the int result, so the exception is what tells Java that the
    // number is an error.
    if (status != 0) {
        printf("JNI_AtGetSecurityLevel:: err %d\n", status);
        fflush(stdout);
        ThrowAtException(env, status);
        return status;
    }
    return level;
}

AT_NATIVE(jint, atSetSecurityLevel)(JNIEnv* env, jclass, jlong h, jint level)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int status = zelkAtSetSecurityLevel(handleOf(h), level);
    if (status != 0) {
        printf("JNI_AtSetSecurityLevel::err %d\n", status);
        fflush(stdout);
        ThrowAtException(env, status);
    }
    return status;
}

AT_NATIVE(jint, atGetClockSkewTolerance)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int tolerance = 0;
    int status = zelkAtGetClockSkewTolerance(handleOf(h), &tolerance);
    // The tolerance is returned only when status is 0; otherwise the same number is thrown and
    // returned.
    return failed(env, status) ? status : tolerance;
}

AT_NATIVE(jint, atSetClockSkewTolerance)(JNIEnv* env, jclass, jlong h, jint tolerance)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int status = zelkAtSetClockSkewTolerance(handleOf(h), tolerance);
    failed(env, status);
    return status;
}

AT_NATIVE(jstring, atGetSystemDefaultTrustDirectory)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    char* text = nullptr;
    int status = zelkAtGetSystemDefaultTrustDir(handleOf(h), &text);
    return textResult(env, status, text);
}

AT_NATIVE(jstring, atGetLocalConfigFileName)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    char* path = nullptr;
    int status = zelkAtGetLocalConfigFileName(handleOf(h), &path);
    return textResult(env, status, path);
}

AT_NATIVE(jint, atSetLogAttribs)(JNIEnv* env, jclass, jlong h, jobjectArray attributes)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    Block<LogAttribute> attrs(getAttributesFromWrapper(env, attributes));
    // Setting attributes needs the records, so a failed conversion is raised as an error of its
    // own and the library is not called.
    if (!attrs.get()) {
        ThrowAtException(env, kConverterFailed);
        return kConverterFailed;
    }
    // The records were built from this Java array, so its length is also their count.
    int status = zelkAtSetLogAttribs(handleOf(h), reinterpret_cast<zelkat_log_attr_t*>(attrs.get()),
                                     env->GetArrayLength(attributes), nullptr);
    failed(env, status);
    return status;
}

AT_NATIVE(jstring, atQuiesce)(JNIEnv* env, jclass, jlong h, jobject broker, jstring credential)
{
    if (!clientOk(env, h))
        return nullptr;
    // The credential text and broker block both stay alive until the reply has been turned into a
    // Java string.
    Utf c(env, credential);
    Block<zelkat_brokerinfo_t> b(getBrokerInfoFromWrapper(env, broker));
    char* reply = nullptr;
    int status = zelkAtQuiesce(handleOf(h), b.get(), const_cast<char*>(c.get()), &reply);
    return textResult(env, status, reply);
}

// Written out in full because AT_NATIVE would produce another class path, and JNI finds natives by
// their exact exported name. A bad handle or a failure comes back as a plain status, with nothing
// thrown.
extern "C" JNIEXPORT jint JNICALL Java_zelk_lib_core_Authenticator_zelkAtSetIsUsingSystemDefaultTrustDir(JNIEnv*, jclass,
                                                                                                        jlong h, jint flag)
{
    if (!known(Kind::Client, h))
        return kInvalidArg;
    return zelkAtSetIsUsingSystemDefaultTrustDir(handleOf(h), flag);
}

// Exported under the same class path as the setter above, but here a bad handle or a non-zero
// status is thrown as well as returned.
extern "C" JNIEXPORT jint JNICALL Java_zelk_lib_core_Authenticator_zelkAtGetIsUsingSystemDefaultTrustDir(JNIEnv* env, jclass,
                                                                                                        jlong h)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int flag = -1;
    int status = zelkAtGetIsUsingSystemDefaultTrustDir(handleOf(h), &flag);
    if (status != 0) {
        printf("JNI_AtGetIsUsingSystemDefaultTrustDir:: err %d\n", status);
        fflush(stdout);
        ThrowAtException(env, status);
        return status;
    }
    return flag;
}
