// Library records to Java objects. Classes are looked up by name at every
// call; local references made inside loops are dropped at once.
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "atbridge_records.h"

namespace atbridge {

namespace {

// Turns records filled in by the zelkat library into Java objects. A converter for a single record
// checks the fields it cannot do without, makes Java strings held in Local guards, and passes them
// to construct, which finds the class and constructor by name. Array converters look both up once
// and fill a Java array element by element. Texts and numbers are copied into Java, while block
// addresses and connection handles travel as longs. The code keeps no state and frees no library
// memory. A null result means either refused input, which raises no exception itself, or a failed
// JVM call, which may leave one pending.
const char* kStruct = "zelk/joq/sdk/at/comm/struct/";

// Returns a temporary string. Callers pass its c_str() straight into a call, where it lives until
// the full expression ends; a stored pointer would dangle.
std::string structClass(const char* name) { return std::string(kStruct) + name; }

// A new object of class name through the constructor sig; the messages are
// printed when the class or the constructor is missing (NULL: no line).
jobject construct(JNIEnv* env, const char* name, const char* sig, const char* noClass, const char* noCtor, ...)
{
    // findClass stops at a pending exception, so when a string or nested object failed earlier in
    // a converter, the work ends here. The missing-class line is printed in that case too, even if
    // the class exists.
    Local<jclass> cls(env, findClass(env, name));
    if (!cls) {
        if (noClass)
            say(noClass);
        return nullptr;
    }
    jmethodID ctor = methodOf(env, cls.get(), "<init>", sig);
    if (!ctor) {
        if (noCtor)
            say(noCtor);
        return nullptr;
    }
    // The variable arguments are read by the types in sig, and the compiler cannot check them.
    // Each caller must pass exactly what sig names: a jint where sig says J would be misread,
    // hence the jint() and toLong() casts at the call sites.
    va_list args;
    va_start(args, noCtor);
    jobject obj = env->NewObjectV(cls.get(), ctor, args);
    va_end(args);
    // An exception thrown by the Java constructor is left pending for the caller and the result is
    // null. On success the caller owns the local reference.
    return pending(env) ? nullptr : obj;
}

// Widens through uint32_t, so a stored value with its top bit set reaches Java as a positive long:
// -1 becomes 4294967295, not -1. A null pointer gives 0, which Java cannot tell from a stored 0.
jlong unsignedAt(const int* p) { return p ? static_cast<jlong>(static_cast<uint32_t>(*p)) : 0; }

// A String[] from count texts; stops at the first that cannot be made.
jobjectArray stringArray(JNIEnv* env, char** texts, int count, const char* noArray, const char* badElement,
                         const char* noString)
{
    // The class reference is needed just to type the array. The guard drops it on return, and the
    // array stays valid without it.
    Local<jclass> cls(env, findClass(env, "java/lang/String"));
    if (!cls) {
        say("Could not get String Constructor");
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(count, cls.get(), nullptr);
    // A failed allocation leaves its exception pending, to be raised once control is back in Java.
    // noArray is used as a printf format with one int, so callers must pass a fixed text with at
    // most a single %d.
    if (!array || pending(env)) {
        printf(noArray, count);
        fflush(stdout);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        // A null text ends the loop but not the call: the array keeps its full length with the
        // remaining slots null. For example, the texts "a", NULL, "c" with count 3 give an array
        // of length 3 holding "a", null, null.
        if (!texts[i]) {
            printf(badElement, i);
            fflush(stdout);
            break;
        }
        // The guard deletes the string reference on each pass; the array keeps its own reference
        // to the element. Without this a large count would pile up local references until the
        // native returned.
        Local<jstring> s(env, env->NewStringUTF(texts[i]));
        // A null here comes with a pending exception, and no further JVM call may be made. The
        // partly filled array is still returned, so a caller must test for the exception and not
        // rely on a non-null result.
        if (!s) {
            say(noString);
            break;
        }
        env->SetObjectArrayElement(array, i, s.get());
    }
    return array;
}

// Wraps the address of a library block and its element count in a Java handle object. Nothing is
// copied, so the block must outlive the handle's use. The address is not entered in the registry
// here; remember is a separate step.
jobject handleObject(JNIEnv* env, const char* name, void* address, int count, bool acceptEmpty, const char* noInput,
                     const char* noClass, const char* noCtor)
{
    // With acceptEmpty a null address passes as long as the count claims no elements: null with 0
    // is accepted, null with 3 is refused. Without it both a non-null address and a positive count
    // are required, so null with 0 is refused as well.
    bool accepted = acceptEmpty ? (address || count <= 0) : (address && count > 0);
    if (!accepted) {
        say(noInput);
        return nullptr;
    }
    return construct(env, structClass(name).c_str(), "(JI)V", noClass, noCtor, toLong(address), jint(count));
}

}  // namespace

// Builds the nested AtDomainInfo first, because the AtUserInfo constructor takes it as an
// argument. A domain type is required, while the domain name, user name and password may be null
// and then arrive in Java as null.
jobject getUserInfoFromLibrary(JNIEnv* env, const zelkat_userinfo_t* user)
{
    if (!user || !user->domain.domaintype) {
        say("getUserInfoFromLibrary: NULL userInfo");
        return nullptr;
    }
    Local<jstring> dname(env, newString(env, user->domain.domainname));
    Local<jstring> dtype(env, newString(env, user->domain.domaintype));
    Local<jobject> domain(env, construct(env, structClass("AtDomainInfo").c_str(),
                                         "(Ljava/lang/String;Ljava/lang/String;)V", "Could not find AtDomainInfo/AtUserInfo Class",
                                         "Failed to find DomainInfo/UserInfo constructor", dname.get(), dtype.get()));
    // Without a domain object no user is made. construct has already printed a line, so none is
    // added here.
    if (!domain)
        return nullptr;
    Local<jstring> name(env, newString(env, user->name));
    Local<jstring> password(env, newString(env, user->passwd));
    return construct(env, structClass("AtUserInfo").c_str(),
                     "(Lzelk/joq/sdk/at/comm/struct/AtDomainInfo;Ljava/lang/String;Ljava/lang/String;)V",
                     "Could not find AtDomainInfo/AtUserInfo Class", "Failed to find DomainInfo/UserInfo constructor",
                     domain.get(), name.get(), password.get());
}

// A null record and a null domain type are refused with separate messages. A null domain name is
// accepted and becomes a null Java string.
jobject getDomainInfoFromLibrary(JNIEnv* env, const zelkat_domaininfo_t* domain)
{
    if (!domain) {
        say("getDomainInfoFromLibrary: NULL dmnInfo");
        return nullptr;
    }
    if (!domain->domaintype) {
        say("getDomainInfoFromLibrary: NULL Domain Type");
        return nullptr;
    }
    Local<jstring> name(env, newString(env, domain->domainname));
    Local<jstring> type(env, newString(env, domain->domaintype));
    return construct(env, structClass("AtDomainInfo").c_str(), "(Ljava/lang/String;Ljava/lang/String;)V",
                     "Failed to find  AtDomainInfo Class", "Failed to find  AtDomainInfo Constructor", name.get(), type.get());
}

jobject getBrokerInfoFromLibrary(JNIEnv* env, const zelkat_brokerinfo_t* broker)
{
    // The host is the one field required; the port is handed on unchecked.
    if (!broker || !broker->host) {
        say("getBrokerInfoFromLibrary: NULL brkInfo");
        return nullptr;
    }
    Local<jstring> host(env, newString(env, broker->host));
    return construct(env, structClass("AtBrokerInfo").c_str(), "(Ljava/lang/String;I)V", "Could not find AtBrokerInfo Class",
                     "Could not find AtBrokerInfo Constructor", host.get(), jint(broker->port));
}

// Nested parts are optional once userinfo itself is non-null. If getUserInfoFromLibrary refuses
// the user, for instance for a null domain type, the credential is still built with a null user,
// since that refusal raises no exception.
jobject getCredentialDetailsFromLibrary(JNIEnv* env, const zelkat_credential_details_t* d)
{
    if (!d || !d->userinfo) {
        say("getCredentialDetailsFromLibrary: Invalid credDetails ");
        return nullptr;
    }
    Local<jobject> user(env, getUserInfoFromLibrary(env, d->userinfo));
    // No groups gives a null array in Java, not an empty one: the test on ngroups keeps
    // getGroupsInfoFromLibrary, which would return an array of length 0, from being called.
    Local<jobjectArray> groups(env, d->groups && d->ngroups > 0 ? getGroupsInfoFromLibrary(env, d->groups, d->ngroups)
                                                                 : nullptr);
    Local<jstring> issuedBy(env, newString(env, d->utf8_issued_by));
    Local<jstring> issuedTo(env, newString(env, d->utf8_issued_to));
    Local<jstring> expiry(env, newString(env, d->expiry_time));
    // newString may have left an exception pending, and NewByteArray must not be called then. If
    // the allocation fails, the copy is skipped, and the pending exception stops construct further
    // down.
    Local<jbyteArray> hash(env, pending(env) ? nullptr : env->NewByteArray(20));
    if (hash)
        env->SetByteArrayRegion(hash.get(), 0, 20, reinterpret_cast<const jbyte*>(d->hash));
    // The arguments that follow must keep the order of the signature. The last three are all ints,
    // so swapping two of them would compile and run but put the values in the wrong Java fields.
    Local<jstring> friendly(env, newString(env, d->utf8_friendly_name));
    return construct(env, structClass("AtCredential").c_str(),
                     "(Lzelk/joq/sdk/at/comm/struct/AtUserInfo;[Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                     "Ljava/lang/String;I[BLjava/lang/String;III)V",
                     "Could not find AtCredential class", "Could not find AtCredential constructor", user.get(), groups.get(),
                     issuedBy.get(), issuedTo.get(), expiry.get(), jint(d->isRoot), hash.get(), friendly.get(),
                     jint(d->is_web_credential), jint(d->can_proxy), jint(d->can_accept_proxy));
}

// type is the tag that decides which member of id is read, and also which constructor is used: one
// taking a String or one taking an int. The tag is passed to Java as well. Any other tag yields
// null without raising an exception.
jobject getUserIdFromLibrary(JNIEnv* env, int type, zelkat_id_t id)
{
    Local<jclass> cls(env, findClass(env, structClass("AtUserId").c_str()));
    if (!cls) {
        say("Could not find AtUserId Constructor");
        return nullptr;
    }
    if (type == ZELKAT_ID_TEXT) {
        jmethodID ctor = methodOf(env, cls.get(), "<init>", "(ILjava/lang/String;)V");
        if (!ctor) {
            say("Failed to get AtUserId String constructor");
            return nullptr;
        }
        Local<jstring> text(env, newString(env, id.text));
        // A null text with no exception is passed on as a Java null; a null caused by a failed
        // conversion has an exception pending, and NewObject must be skipped.
        return pending(env) ? nullptr : env->NewObject(cls.get(), ctor, jint(type), text.get());
    }
    if (type == ZELKAT_ID_NUMBER) {
        jmethodID ctor = methodOf(env, cls.get(), "<init>", "(II)V");
        if (!ctor) {
            say("Failed to get AtUserId int constructor");
            return nullptr;
        }
        return env->NewObject(cls.get(), ctor, jint(type), jint(id.num));
    }
    say("Invalid UserId Tag");
    return nullptr;
}

// Follows the same tag rule as getUserIdFromLibrary but builds an AtGroupId, so a new kind of id
// has to be added in both places.
jobject getGroupIdFromLibrary(JNIEnv* env, int type, zelkat_id_t id)
{
    Local<jclass> cls(env, findClass(env, structClass("AtGroupId").c_str()));
    if (!cls) {
        say("Could not find AtGroupId Class");
        return nullptr;
    }
    if (type == ZELKAT_ID_TEXT) {
        jmethodID ctor = methodOf(env, cls.get(), "<init>", "(ILjava/lang/String;)V");
        if (!ctor) {
            say("Failed to get AtGroupId string constructor");
            return nullptr;
        }
        Local<jstring> text(env, newString(env, id.text));
        return pending(env) ? nullptr : env->NewObject(cls.get(), ctor, jint(type), text.get());
    }
    if (type == ZELKAT_ID_NUMBER) {
        jmethodID ctor = methodOf(env, cls.get(), "<init>", "(II)V");
        if (!ctor) {
            say("Failed to get AtGroupId int constructor");
            return nullptr;
        }
        return env->NewObject(cls.get(), ctor, jint(type), jint(id.num));
    }
    say("Invalid GroupId Tag ");
    return nullptr;
}

jobject getPrincipalDetailsFromLibrary(JNIEnv* env, const zelkat_prpl_details_t* d)
{
    if (!d) {
        say("getPrincipalDetailsFromLibrary: prplDetails is NULL");
        return nullptr;
    }
    Local<jstring> full(env, newString(env, d->fullname));
    Local<jstring> comment(env, newString(env, d->comment));
    // An unknown id tag gives a null id with no exception, and the details object is then still
    // built around it. Java code has to expect a null id.
    Local<jobject> id(env, getUserIdFromLibrary(env, d->idtype, d->id));
    Local<jobjectArray> groups(env, d->groups && d->ngroups > 0 ? getGroupsInfoFromLibrary(env, d->groups, d->ngroups)
                                                                 : nullptr);
    return construct(env, structClass("AtPrincipalDetails").c_str(),
                     "(Ljava/lang/String;Ljava/lang/String;Lzelk/joq/sdk/at/comm/struct/AtUserId;I[Ljava/lang/String;)V",
                     "Could not fins AtPrincipal Class", "Failed to find AtPrincipalDetails constructor", full.get(),
                     comment.get(), id.get(), jint(d->locked), groups.get());
}

jobject getGroupDetailsFromLibrary(JNIEnv* env, const zelkat_group_details_t* d)
{
    if (!d) {
        say("getGroupDetailsFromLibrary: groupDetails is NULL");
        return nullptr;
    }
    Local<jstring> full(env, newString(env, d->fullname));
    Local<jstring> comment(env, newString(env, d->comment));
    // As with principals, a null id from an unknown tag does not stop the group details from being
    // built.
    Local<jobject> id(env, getGroupIdFromLibrary(env, d->idtype, d->id));
    return construct(env, structClass("AtGroupDetails").c_str(),
                     "(Ljava/lang/String;Ljava/lang/String;Lzelk/joq/sdk/at/comm/struct/AtGroupId;)V",
                     "Could not find AtGroupDetails class", "Failed to find AtGroupDetails constructor", full.get(),
                     comment.get(), id.get());
}

jobject getStoreDetailsFromLibrary(JNIEnv* env, const StoreDetails* d)
{
    if (!d) {
        say("getStoreDetailsFromLibrary: store_details is NULL");
        return nullptr;
    }
    // Type 0 is the one kind of store converted, so the type that reaches Java is 0 in each object
    // made here. The check comes before directory is read, so a record of another type is refused
    // whatever that field holds.
    if (d->store_type != 0) {
        printf("StoreDetails: Invalid Store Type: %d\n", d->store_type);
        fflush(stdout);
        return nullptr;
    }
    if (!d->directory) {
        say("StoreDetails: NULL DirName");
        return nullptr;
    }
    Local<jstring> dir(env, newString(env, d->directory));
    return construct(env, structClass("AtCredStoreInfo").c_str(), "(ILjava/lang/String;I)V",
                     "Could not find AtCredStoreInfo class", "Could not find AtCredStoreInfo constructor", jint(d->store_type),
                     dir.get(), jint(d->obfuscated));
}

jobject getPDAttribsFromLibrary(JNIEnv* env, const zelkat_pd_attribs_t* a)
{
    if (!a) {
        say("getPDAttribsFromLibrary: pdAttribs is NULL");
        return nullptr;
    }
    // store is optional: without it the file name is a null Java string, and the other two
    // attributes are still delivered.
    Local<jstring> file(env, newString(env, a->store ? a->store->file : nullptr));
    return construct(env, structClass("AtPrivateDomainAttributes").c_str(), "(Ljava/lang/String;II)V",
                     "Could not find AtPrivateDomainAttributes class", "Could not find AtPrivateDomainAttributes constructor",
                     file.get(), jint(a->is_root_broker), jint(a->kind));
}

jobject getPDDomainAttributesFromLibrary(JNIEnv* env, const zelkat_pd_domain_attribs_t* a)
{
    if (!a || !a->domain_name) {
        say("getPDDomainAttributesFromLibrary:pdDomainAttribs is NULL");
        return nullptr;
    }
    Local<jstring> name(env, newString(env, a->domain_name));
    // The interval is an optional pointer: null becomes 0, the same as a stored 0. It goes to Java
    // as an int, unlike the plugin intervals, which unsignedAt widens to a long.
    return construct(env, structClass("AtPDDomainAttributes").c_str(), "(Ljava/lang/String;I)V",
                     "Could not find AtPDDomainAttributes class", "Could not find AtPDDomainAttributes constructor", name.get(),
                     jint(a->expiry_interval ? *a->expiry_interval : 0));
}

jobject getPDPrinicipalAttribsFromLibrary(JNIEnv* env, const zelkat_pd_prpl_attribs_t* a)
{
    if (!a || !a->prpl_name) {
        say("getPDPrinicipalAttribsFromLibrary: pdPrpl is NULL");
        return nullptr;
    }
    // Types other than 1 and 2 are folded to 0, so Java sees just 0, 1 or 2. A record with type 7
    // is delivered as 0 and is not refused.
    jint type = a->prpl_type == 1 || a->prpl_type == 2 ? a->prpl_type : 0;
    Local<jstring> name(env, newString(env, a->prpl_name));
    return construct(env, structClass("AtPDPrincipalAttributes").c_str(), "(Ljava/lang/String;IIII)V",
                     "Could not find AtPDPrincipalAttributes class", "Could not find AtPDPrincipalAttributes constructor",
                     name.get(), type, jint(a->expiry_interval ? *a->expiry_interval : 0), jint(a->can_proxy),
                     jint(a->can_accept_proxy));
}

// Needs just a non-null record. Version and cluster name may be null, and the four numbers are
// passed on unchecked in the order the constructor takes them.
jobject getAuthBrokerAttributesFromLibrary(JNIEnv* env, const zelkat_authbroker_attribs_t* a)
{
    if (!a) {
        say("getAuthBrokerAttributesFromLibrary: NULL brokerAttribs");
        return nullptr;
    }
    Local<jstring> version(env, newString(env, a->version));
    Local<jstring> cluster(env, newString(env, a->cluster_name));
    return construct(env, structClass("AtBrokerAttributes").c_str(), "(Ljava/lang/String;Ljava/lang/String;IIII)V",
                     "Could not get AtBrokerAttributes Class", "Could not get AtBrokerAttributes Constructor", version.get(),
                     cluster.get(), jint(a->mode), jint(a->current_port), jint(a->updated_port), jint(a->debug_level));
}

jobject getPluginsAttribsFromLibrary(JNIEnv* env, const zelkat_plugins_attribs_t* a)
{
    if (!a) {
        say("getPluginsAttribsFromLibrary: plugin_attribs is NULL");
        return nullptr;
    }
    // The service interval comes before the user interval here, the reverse of
    // getPluginAttribsFromLibrary. The three arguments are longs, so a mix-up would not show at
    // compile time.
    return construct(env, structClass("AtPluginsAttributes").c_str(), "(JJJ)V", "Could not find AtPluginsAttributes class",
                     "Could not find AtPluginsAttributes constructor", unsignedAt(a->expiry_interval),
                     unsignedAt(a->service_expiry_interval), unsignedAt(a->user_expiry_interval));
}

jobject getPluginAttribsFromLibrary(JNIEnv* env, const zelkat_plugin_attribs_t* a)
{
    if (!a || !a->plugin_name) {
        say("getPluginAttribsFromLibrary: Invalid Input");
        return nullptr;
    }
    Local<jstring> file(env, newString(env, a->library_file));
    Local<jstring> name(env, newString(env, a->plugin_name));
    Local<jstring> ab(env, newString(env, a->ab_auth_source));
    Local<jstring> rb(env, newString(env, a->rb_auth_source));
    // A null domains pointer with a positive count gives a null array and a printed line, but the
    // plugin object is still made. A count of 0 gives an empty array.
    Local<jobjectArray> domains(env, getDomainObjectsFromLibrary(env, a->domains, a->ndomains));
    // The final int is the record's own ndomains, not the length of the array. The two can differ:
    // for -1 the array has length 0 while -1 is passed on.
    return construct(env, structClass("AtPluginAttributes").c_str(),
                     "(Ljava/lang/String;Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;JJJJ"
                     "[Lzelk/joq/sdk/at/comm/struct/AtDomainInfo;I)V",
                     "Could not find AtPluginAttributes class", "Could not find AtPluginAttributes constructor", file.get(),
                     name.get(), jint(a->enabled), ab.get(), rb.get(), unsignedAt(a->expiry_interval),
                     unsignedAt(a->user_expiry_interval), unsignedAt(a->service_expiry_interval),
                     unsignedAt(a->web_expiry_interval), domains.get(), jint(a->ndomains));
}

jobject getPluginAttribsExFromLibrary(JNIEnv* env, const zelkat_plugin_attribs_ex_t* a)
{
    if (!a || !a->plugin_name) {
        say("getPluginAttribsExFromLibrary: Invalid Input");
        return nullptr;
    }
    Local<jstring> file(env, newString(env, a->library_file));
    Local<jstring> name(env, newString(env, a->plugin_name));
    // Both arrays are built before construct runs. If the first leaves an exception pending, the
    // second stops at its class lookup, and construct then stops too.
    Local<jobjectArray> domains(env, getDomainObjectsFromLibrary(env, a->domains, a->ndomains));
    Local<jobjectArray> attrs(env, getGenericAttributeObjectsFromLibrary(env, a->attribs, a->nattribs));
    return construct(env, structClass("AtPluginAttributesEx").c_str(),
                     "(Ljava/lang/String;Ljava/lang/String;[Lzelk/joq/sdk/at/comm/struct/AtDomainInfo;"
                     "[Lzelk/joq/sdk/at/comm/struct/AtGenericAttribute;)V",
                     "Could not find AtPluginAttributesEx class", "Could not find AtPluginAttributesEx constructor",
                     file.get(), name.get(), domains.get(), attrs.get());
}

// Pairs one Java object with a long through the constructor that takes a plain Object. The object
// is not checked, so null is passed on as it is.
jobject getAtObjectFromLibrary(JNIEnv* env, jobject object, jlong value)
{
    return construct(env, "zelk/joq/sdk/at/lib/core/AtObject", "(Ljava/lang/Object;J)V", "Could not get AtObject Class",
                     "Could not get AtObject Constructor", object, value);
}

// Differs from getAtObjectFromLibrary in the signature alone: Object[] selects another constructor
// of the same class. An array sent through the other function would reach the Object constructor.
jobject getAtObjectsFromLibrary(JNIEnv* env, jobjectArray array, jlong value)
{
    return construct(env, "zelk/joq/sdk/at/lib/core/AtObject", "([Ljava/lang/Object;J)V", "Could not get AtObject Class",
                     "Could not get AtObject Constructor", array, value);
}

// Accepts an empty result: a null address with count 0 still gives a handle object, so Java
// receives an object and not null when there are no entries. The two handle functions below follow
// the same rule.
jobject getPluginInfoFromLibrary(JNIEnv* env, void* address, int count)
{
    return handleObject(env, "AtPluginInfosHandle", address, count, true, "getPluginInfoFromLibrary: plgInfos is NULL",
                        "Could not find AtPluginInfosHandle class", "Could not find AtPluginInfosHandle constructor");
}

jobject getPDDomainsFromLibrary(JNIEnv* env, void* address, int count)
{
    return handleObject(env, "AtPrivateDomainsHandle", address, count, true, "getPDDomainsFromLibrary: pdDomains is NULL",
                        "Failed to find AtPrivateDomainsHandle class", "Could not find AtPrivateDomainsHandle constructor");
}

jobject getPDPrinicipalsFromLibrary(JNIEnv* env, void* address, int count)
{
    return handleObject(env, "AtPDPrincipalsHandle", address, count, true, "getPDPrinicipalsFromLibrary: NULL pdPrplHandle",
                        "Could not find AtPDPrincipalsHandle class", "Could not find AtPDPrincipalsHandle constructor");
}

// Unlike the three handle functions above, this one passes false for acceptEmpty, so an empty
// result gives null and a printed line. Callers must treat null as possibly meaning no entries.
jobject getPDRsHandleFromLibrary(JNIEnv* env, void* address, int count)
{
    return handleObject(env, "AtPDRsHandle", address, count, false, "getPDRsHandleFromLibrary: NULL pdrHandle",
                        "Failed to find AtPDRsHandle class", "Failed to find AtPDRsHandle constructor");
}

// A count of 0 or less gives an empty array even when credentials is null, because a negative
// count is raised to 0 and the loop never reads the pointer.
jobjectArray getCredentialsFromLibrary(JNIEnv* env, char** credentials, int count)
{
    if (!credentials && count > 0) {
        say("getCredentialsHandleFromLibrary: NULL credentials");
        return nullptr;
    }
    return stringArray(env, credentials, count < 0 ? 0 : count, "failed to construct string array; size %d\n",
                       "NULL credential at index %d\n", "failed to create credential string");
}

jobjectArray getRootBrokerFromLibrary(JNIEnv* env, char** names, int count)
{
    // An empty list counts as a refusal here, whereas the credential and group converters return
    // an empty array for it.
    if (!names || count <= 0) {
        say("getRootBrokerFromLibrary: No Root Brokers");
        return nullptr;
    }
    return stringArray(env, names, count, "Failed to array; size %d\n", "Bad input array\n", "Failed to create Java string");
}

// Returns an empty array for a count of 0 or less. The converters for credentials and principals
// test the count before calling, so their Java objects hold null in that case.
jobjectArray getGroupsInfoFromLibrary(JNIEnv* env, char** groups, int count)
{
    if (!groups && count > 0) {
        say("getGroupsInfoFromLibrary: NULL grps");
        return nullptr;
    }
    return stringArray(env, groups, count < 0 ? 0 : count, "Failed to construct group array; size %d\n", "Bad input array\n",
                       "Failed to create Java string");
}

jobjectArray getDomainObjectsFromLibrary(JNIEnv* env, const zelkat_domaininfo_t* domains, int count)
{
    if (!domains && count > 0) {
        say("getDomainObjectsFromLibrary: NULL domainInfo");
        return nullptr;
    }
    // The array needs a length of at least 0, and the loop shares the same clamped count.
    if (count < 0)
        count = 0;
    Local<jclass> cls(env, findClass(env, structClass("AtDomainInfo").c_str()));
    if (!cls)
        return nullptr;
    // Class and constructor are looked up once and reused for the whole array; going through
    // getDomainInfoFromLibrary would repeat both lookups for each element.
    jmethodID ctor = methodOf(env, cls.get(), "<init>", "(Ljava/lang/String;Ljava/lang/String;)V");
    if (!ctor) {
        say("Failed to get constructor for AtDomainInfo");
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(count, cls.get(), nullptr);
    if (!array || pending(env)) {
        printf("Failed to create at object array; size %d\n", count);
        fflush(stdout);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        Local<jstring> name(env, newString(env, domains[i].domainname));
        Local<jstring> type(env, newString(env, domains[i].domaintype));
        // Either string conversion may have left an exception pending, in which case NewObject
        // must not run. The null object then takes the same exit as a failed constructor, leaving
        // the rest of the array null.
        Local<jobject> obj(env, pending(env) ? nullptr : env->NewObject(cls.get(), ctor, name.get(), type.get()));
        if (!obj) {
            say("Failed to create DomainInfo");
            break;
        }
        env->SetObjectArrayElement(array, i, obj.get());
    }
    return array;
}

jobjectArray getBrokerObjectsFromLibrary(JNIEnv* env, const zelkat_brokerinfo_t* brokers, int count)
{
    if (!brokers && count > 0) {
        say("getBrokerObjectsFromLibrary: NULL brokerInfo");
        return nullptr;
    }
    if (count < 0)
        count = 0;
    Local<jclass> cls(env, findClass(env, structClass("AtBrokerInfo").c_str()));
    if (!cls) {
        say("Could not get AtBrokerInfo Class");
        return nullptr;
    }
    jmethodID ctor = methodOf(env, cls.get(), "<init>", "(Ljava/lang/String;I)V");
    if (!ctor) {
        say("Failed to get constructor for AtBrokerInfo");
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(count, cls.get(), nullptr);
    if (!array || pending(env)) {
        printf("Could not create AtBrokerInfo array; size %d", count);
        fflush(stdout);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        // A missing host ends the conversion instead of skipping the entry: if the second of three
        // brokers has none, the array has length 3 with only the first slot filled.
        if (!brokers[i].host) {
            say("getBrokerObjectsFromLibrary::Internal Error: NULL Broker host");
            break;
        }
        Local<jstring> host(env, newString(env, brokers[i].host));
        Local<jobject> obj(env, pending(env) ? nullptr : env->NewObject(cls.get(), ctor, host.get(), jint(brokers[i].port)));
        if (!obj) {
            say("Failed to create AtBrokerInfo object");
            break;
        }
        env->SetObjectArrayElement(array, i, obj.get());
    }
    return array;
}

jobjectArray getDomainBrokerEntriesFromLibrary(JNIEnv* env, const DomainBrokerEntry* entries, int count)
{
    if (!entries && count > 0) {
        say("getDomainBrokerEntriesFromLibrary: NULL dmnBrokerInfo");
        return nullptr;
    }
    if (count < 0)
        count = 0;
    Local<jclass> cls(env, findClass(env, structClass("AtDomainBrokerInfo").c_str()));
    if (!cls) {
        say("Could not get AtDomainBrokerInfo Class");
        return nullptr;
    }
    jmethodID ctor = methodOf(env, cls.get(), "<init>",
                              "(Lzelk/joq/sdk/at/comm/struct/AtDomainInfo;Lzelk/joq/sdk/at/comm/struct/AtBrokerInfo;)V");
    if (!ctor) {
        say("Could not get AtDomainBrokerInfo Constructor");
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(count, cls.get(), nullptr);
    if (!array || pending(env)) {
        printf("Failed to create AtDomainBrokerInfo; size %d\n", count);
        fflush(stdout);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        // Goes through the single-record converters, so their checks apply: a domain without a
        // type or a broker without a host gives null, just as a null pointer in the entry does.
        Local<jobject> domain(env, entries[i].domain ? getDomainInfoFromLibrary(env, entries[i].domain) : nullptr);
        Local<jobject> broker(env, entries[i].broker ? getBrokerInfoFromLibrary(env, entries[i].broker) : nullptr);
        // Both halves are required. The loop stops at the first incomplete entry, and the array is
        // returned at full length with that slot and those after it null.
        if (!domain || !broker) {
            say("getDomainBrokerEntriesFromLibrary: NULL DomainInfo/BrokerInfo");
            break;
        }
        Local<jobject> obj(env, pending(env) ? nullptr : env->NewObject(cls.get(), ctor, domain.get(), broker.get()));
        if (!obj) {
            say("Failed to construct AtDomainBrokerInfo");
            break;
        }
        env->SetObjectArrayElement(array, i, obj.get());
    }
    return array;
}

jobjectArray getGenericAttributeObjectsFromLibrary(JNIEnv* env, const zelkat_plugin_attrib_t* attrs, int count)
{
    if (!attrs && count > 0) {
        say("getGenericAttributeObjectsFromLibrary: NULL genericAttribute");
        return nullptr;
    }
    if (count < 0)
        count = 0;
    Local<jclass> cls(env, findClass(env, structClass("AtGenericAttribute").c_str()));
    if (!cls) {
        say("Could not get GenericAttribute Class");
        return nullptr;
    }
    jmethodID ctor = methodOf(env, cls.get(), "<init>", "(Ljava/lang/String;Ljava/lang/String;I)V");
    if (!ctor) {
        say("Failed to get constructor for AtGenericAttribute");
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(count, cls.get(), nullptr);
    if (!array || pending(env)) {
        printf("Failed to create at object array; size %d\n", count);
        fflush(stdout);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        // Name and value are not checked: a null text becomes a null Java string and the attribute
        // is still made. Only a failed JVM call ends the loop early.
        Local<jstring> name(env, newString(env, attrs[i].name));
        Local<jstring> value(env, newString(env, attrs[i].value));
        Local<jobject> obj(env, pending(env) ? nullptr : env->NewObject(cls.get(), ctor, name.get(), value.get(), jint(attrs[i].type)));
        if (!obj) {
            say("Failed to create AtGenericAttribute");
            break;
        }
        env->SetObjectArrayElement(array, i, obj.get());
    }
    return array;
}

// Works in two ways. With given null it makes a new AtConnectionInfo; otherwise it updates given
// through its setters and returns it. At least a connection or a peer text must be present. given
// must be an instance of AtConnectionInfo, since the method ids come from that class and the
// object's own class is not checked.
jobject getConnectionFromLibrary(JNIEnv* env, zelkat_connhandle_t connection, const char* peer, bool connected, jobject given)
{
    if (!connection && !peer) {
        say("getConnectionFromLibrary: no session and peer credential");
        return nullptr;
    }
    const char* name = "zelk/joq/sdk/at/comm/struct/AtConnectionInfo";
    Local<jstring> peerText(env, newString(env, peer));
    Local<jclass> cls(env, findClass(env, name));
    if (!cls) {
        say("Could not get AtConnectionInfo class");
        return nullptr;
    }
    if (!given) {
        jmethodID ctor = methodOf(env, cls.get(), "<init>", "(JLjava/lang/String;Z)V");
        if (!ctor)
            return nullptr;
        jobject obj = env->NewObject(cls.get(), ctor, toLong(connection), peerText.get(), jboolean(connected));
        return pending(env) ? nullptr : obj;
    }
    // Only values that are present are written, so a null connection leaves the handle already in
    // given as it was. The same holds for a null peer below.
    if (connection) {
        jmethodID set = methodOf(env, cls.get(), "setConnectionHandle", "(J)V");
        if (!set) {
            say("Could not get setConnectionHandle method id !!!");
            return nullptr;
        }
        env->CallVoidMethod(given, set, toLong(connection));
        // The next setter must not be called with an exception pending. Values already set in
        // given stay set, so after a null result the object may be partly updated.
        if (pending(env))
            return nullptr;
    }
    if (peer) {
        jmethodID set = methodOf(env, cls.get(), "setPeerCredential", "(Ljava/lang/String;)V");
        if (!set) {
            say("Could not get setPeerCredential method id !!!");
            return nullptr;
        }
        env->CallVoidMethod(given, set, peerText.get());
        if (pending(env))
            return nullptr;
    }
    // The flag is only ever raised: connected false leaves the existing state of given alone and
    // does not clear it.
    if (connected) {
        jmethodID set = methodOf(env, cls.get(), "setConnected", "(Z)V");
        if (!set) {
            say("Could not get setConnected method id !!!");
            return nullptr;
        }
        env->CallVoidMethod(given, set, JNI_TRUE);
        if (pending(env))
            return nullptr;
    }
    // Returns a fresh local reference, so the caller can delete the result without losing its own
    // given. This matches the other path, where the result is also a new reference.
    return env->NewLocalRef(given);
}

// Takes no handle: it stores 0 in the Java object, so Java no longer holds the old value. The
// connection is not closed here, and its registry entry is not touched.
int setConnHandleFromLibrary(JNIEnv* env, jobject connection)
{
    Local<jclass> cls(env, findClass(env, "zelk/joq/sdk/at/comm/struct/AtConnectionInfo"));
    if (!cls) {
        say("setConnHandleFromLibrary: Could not get AtConnectionInfo Constructor");
        return -1;
    }
    jmethodID set = methodOf(env, cls.get(), "setConnectionHandle", "(J)V");
    if (!set) {
        say("setConnHandleFromLibrary: Could not get setConnectionHandle method id");
        return -1;
    }
    env->CallVoidMethod(connection, set, jlong(0));
    // 0 says that the setter was found and called; -1 is kept for a failed class or method lookup.
    // An exception thrown by the setter stays pending, so the caller has to test for it
    // separately.
    return 0;
}

}  // namespace atbridge
