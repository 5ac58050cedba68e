// Authenticator natives: broker attributes, principal-domain repositories
// and plug-in administration of a local broker profile. Arrays handed to
// Java are registered with their counts so that an index is checked.
#include <stdio.h>
#include <string.h>

#include "atbridge_natives.h"

using namespace atbridge;

namespace {

// Common body of the two tag getters; root selects the library call. Null stands for three
// outcomes: a refused client handle, a failed library call, and a successful call that reports no
// tag.
jstring getTag(JNIEnv* env, jlong h, bool root)
{
    if (!clientOk(env, h))
        return nullptr;
    // Starts at 0, so the tag counts as absent unless the library sets the flag.
    int present = 0;
    Block<char> tag;
    int status = root ? zelkAtGetRootBrokerTag(handleOf(h), &present, tag.out())
                      : zelkAtGetAuthBrokerTag(handleOf(h), &present, tag.out());
    // The status is looked at first, so a failure is handled by failed() before the flag is
    // considered; an absent tag returns null with a success status.
    if (failed(env, status) || !present)
        return nullptr;
    return newString(env, tag.get());
}

// Common body of the two tag setters. The result is the library's status, or one of the bridge's
// own codes when the library was not called at all.
jint setTag(JNIEnv* env, jlong h, jstring tag, bool root)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    Utf text(env, tag);
    // Asks whether the conversion failed, not whether the pointer is null, and stops before the
    // library could store a tag that was never converted.
    if (text.failed()) {
        ThrowAtException(env, kConverterFailed);
        return kConverterFailed;
    }
    int status = root ? zelkAtSetRootBrokerTag(handleOf(h), text.get()) : zelkAtSetAuthBrokerTag(handleOf(h), text.get());
    // The result of failed() is dropped because the status goes back to Java either way; the call
    // is made for what it does with a bad status.
    failed(env, status);
    return status;
}

// Ending shared by the natives whose only result is a status: failed() gets to see it, then it is
// returned unchanged.
jint statusResult(JNIEnv* env, int status)
{
    failed(env, status);
    return status;
}

// Loads the handle stored in the array. None of these four helpers checks its index, so
// knownIndex() has to accept the array and index first.
zelkat_pdr_handle_t pdrAt(jlong pdrs, jint index) { return fromLong<zelkat_pdr_handle_t>(pdrs)[index]; }
// The array holds the records themselves, so the result is an address inside it: index 2 means the
// start plus two whole records. It is valid only as long as the array is, and must not be freed by
// itself.
zelkat_pd_domain_t* domainAt(jlong domains, jint index) { return fromLong<zelkat_pd_domain_t>(domains) + index; }
zelkat_pd_prpl_t* principalAt(jlong principals, jint index) { return fromLong<zelkat_pd_prpl_t>(principals) + index; }
// Here the array holds pointers to the records, so the element is loaded, unlike in domainAt and
// principalAt, which compute an address.
zelkat_plugininfo_t* pluginAt(jlong infos, jint index) { return fromLong<zelkat_plugininfo_t*>(infos)[index]; }

}  // namespace

AT_NATIVE(jstring, atGetRootBrokerTag)(JNIEnv* env, jclass, jlong h) { return getTag(env, h, true); }
AT_NATIVE(jint, atSetRootBrokerTag)(JNIEnv* env, jclass, jlong h, jstring tag) { return setTag(env, h, tag, true); }
AT_NATIVE(jstring, atGetAuthBrokerTag)(JNIEnv* env, jclass, jlong h) { return getTag(env, h, false); }
AT_NATIVE(jint, atSetAuthBrokerTag)(JNIEnv* env, jclass, jlong h, jstring tag) { return setTag(env, h, tag, false); }

// The one int carries either the interval or an error code. A returned 24578 could be an interval
// or ZELKAT_ERR_INVALIDARG (0x6002), so Java has to go by the exception and not by the number.
AT_NATIVE(jint, atGetDomainDiscoveryInterval)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int interval = 0;
    int status = zelkAtGetDomainDiscoveryInterval(handleOf(h), &interval);
    if (status != 0) {
        printf("JNI_atGetDomainDiscoveryInterval:: err %d\n", status);
        // Pushes the line out before the exception is raised, as stdout may be buffered and would
        // otherwise show it much later.
        fflush(stdout);
        ThrowAtException(env, status);
        return status;
    }
    return interval;
}

// The interval is passed on as given, without a range check here; whether it is accepted shows in
// the library's status.
AT_NATIVE(jint, atSetDomainDiscoveryInterval)(JNIEnv* env, jclass, jlong h, jint interval)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int status = zelkAtSetDomainDiscoveryInterval(handleOf(h), interval);
    if (status != 0) {
        printf("JNI_atSetDomainDiscoveryInterval:: err %d\n", status);
        fflush(stdout);
        ThrowAtException(env, status);
    }
    return status;
}

AT_NATIVE(jint, atGetAttribIsTRELExchangeInstalled)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    int flag = 0;
    int status = zelkAtGetAttribIsTRELExchangeInstalled(handleOf(h), &flag);
    // Flag and status share the return value, so a nonzero result means "installed" only if no
    // exception was raised.
    return failed(env, status) ? status : flag;
}

AT_NATIVE(jint, atSetAttribIsTRELExchangeInstalled)(JNIEnv* env, jclass, jlong h, jint installed)
{
    if (!clientOk(env, h))
        return kInvalidArg;
    return statusResult(env, zelkAtSetAttribIsTRELExchangeInstalled(handleOf(h), installed));
}

AT_NATIVE(jobject, atGetAuthBrokerAttribs)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    Block<zelkat_authbroker_attribs_t> attrs;
    if (failed(env, zelkAtGetAuthBrokerAttribs(handleOf(h), attrs.out())))
        return nullptr;
    return getAuthBrokerAttributesFromLibrary(env, attrs.get());
}

AT_NATIVE(jint, atSetAuthBrokerAttribs)(JNIEnv* env, jclass, jlong h, jobject attributes)
{
    // Tested before the client handle, so when both are bad the missing attributes are what gets
    // reported.
    if (!attributes) {
        refuse(env, "JNI_AtSetAuthBrokerAttribs: Authentication Broker Attribute is NULL");
        return kInvalidArg;
    }
    if (!clientOk(env, h))
        return kInvalidArg;
    Block<zelkat_authbroker_attribs_t> record(getAuthBrokerAttributesFromWrapper(env, attributes));
    return statusResult(env, zelkAtSetAuthBrokerAttribs(handleOf(h), record.get()));
}

// Starting point for repository work: the array obtained here is what the domain natives take,
// together with an index. It has to outlive this call, so it is held in a plain pointer and not in
// a Block.
AT_NATIVE(jobject, atGetPDRs)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    zelkat_pdr_handle_t* pdrs = nullptr;
    int count = 0;
    if (failed(env, zelkAtGetPDRs(handleOf(h), &pdrs, &count)))
        return nullptr;
    jobject obj = getPDRsHandleFromLibrary(env, pdrs, count);
    // Ownership is settled here. If the Java object was built, the array stays allocated and is
    // registered with its count, so a count of 3 admits indexes 0 to 2. If not, Java has no way to
    // reach the array, and it is freed at once.
    if (obj)
        remember(Kind::PdrArray, pdrs, count);
    else if (pdrs)
        zelkAtFree(pdrs);
    return obj;
}

AT_NATIVE(jobject, atGetPDAttributes)(JNIEnv* env, jclass, jlong pdrs, jint index)
{
    // Only indexes 0 to 2 are taken, even if the registered array is longer, and they must also
    // lie within its count. With two repositories, index 2 passes the first test and is refused by
    // knownIndex().
    if (index < 0 || index > 2 || !knownIndex(Kind::PdrArray, pdrs, index)) {
        refuse(env, "JNI_AtGetPDAttributes::Invalid PDR Handle");
        return nullptr;
    }
    Block<zelkat_pd_attribs_t> attrs;
    if (failed(env, zelkAtGetPDAttribs(pdrAt(pdrs, index), attrs.out())))
        return nullptr;
    return getPDAttribsFromLibrary(env, attrs.get());
}

// Takes the repository handle itself, not an array and an index as atGetPDAttributes does. That is
// why the check is knownElement(), which looks for the value among the elements of registered
// arrays.
AT_NATIVE(jint, atSetPDAttributes)(JNIEnv* env, jclass, jlong pdr, jobject attributes)
{
    if (!attributes) {
        refuse(env, "JNI_AtSetPDAttributes::Invalid input");
        return kInvalidArg;
    }
    if (!knownElement(Kind::PdrArray, pdr)) {
        ThrowAtException(env, kInvalidArg);
        return kInvalidArg;
    }
    Block<zelkat_pd_attribs_t> record(getPDAttributesFromWrapper(env, attributes));
    // A null record means the Java object could not be converted; the repository is left as it
    // was.
    if (!record.get()) {
        ThrowAtException(env, kConverterFailed);
        return kConverterFailed;
    }
    return statusResult(env, zelkAtSetPDAttribs(fromLong(pdr), record.get()));
}

AT_NATIVE(jlong, atCreatePDDomain)(JNIEnv* env, jclass, jlong pdrs, jint index, jstring name, jobject attributes)
{
    // The array is checked first and the index separately below, so that the two mistakes give
    // different messages. Zero is the failure result, since the normal result is an address.
    if (!name || !known(Kind::PdrArray, pdrs)) {
        refuse(env, "JNI_AtCreatePDDomain::Invalid input");
        return 0;
    }
    if (!knownIndex(Kind::PdrArray, pdrs, index)) {
        refuse(env, "JNI_AtCreatePDDomain::Invalid index");
        return 0;
    }
    Utf text(env, name);
    // Attributes are optional: a null object becomes a null record, which is handed to the library
    // as it is.
    Block<zelkat_pd_domain_attribs_t> record(attributes ? getPDDomainAttributesFromWrapper(env, attributes) : nullptr);
    zelkat_pd_domain_t* domain = nullptr;
    if (failed(env, zelkAtCreatePDDomain(pdrAt(pdrs, index), text.get(), record.get(), &domain)))
        return 0;
    // Registers the new domain as a single object. Without this, atCreatePDPrincipal and
    // atSetPDDomainAttributes would refuse the value that Java passes back.
    remember(Kind::Domain, domain);
    return toLong(domain);
}

AT_NATIVE(jlong, atFindPDDomain)(JNIEnv* env, jclass, jlong pdrs, jint index, jstring name)
{
    if (!name || !knownIndex(Kind::PdrArray, pdrs, index)) {
        refuse(env, "JNI_AtFindPDDomain::Invalid Library handle or Domain");
        return 0;
    }
    Utf text(env, name);
    if (!text.get()) {
        ThrowAtException(env, kConverterFailed);
        return 0;
    }
    // A plain pointer, because the domain found has to survive this call. It is registered below
    // like a newly created one, so both can be used in the same way.
    zelkat_pd_domain_t* domain = nullptr;
    if (failed(env, zelkAtFindPDDomain(pdrAt(pdrs, index), text.get(), &domain)))
        return 0;
    remember(Kind::Domain, domain);
    return toLong(domain);
}

AT_NATIVE(jint, atDeletePDDomain)(JNIEnv* env, jclass, jlong pdrs, jint index, jstring name)
{
    if (!name || !known(Kind::PdrArray, pdrs)) {
        refuse(env, "JNI_AtDeletePDDomain::Invalid input");
        return kInvalidArg;
    }
    if (!knownIndex(Kind::PdrArray, pdrs, index)) {
        refuse(env, "JNI_AtDeletePDDomain::Invalid index");
        return kInvalidArg;
    }
    Utf text(env, name);
    // The record is needed only to tell the library what to delete, so it stays in a Block and is
    // neither registered nor given to Java.
    Block<zelkat_pd_domain_t> domain;
    int status = zelkAtFindPDDomain(pdrAt(pdrs, index), text.get(), domain.out());
    // Deletion runs only if the lookup succeeded. Both steps share one status, so an unknown name
    // comes back as the lookup's error and is reported once, at the end.
    if (status == 0)
        status = zelkAtDeletePDDomain(domain.get());
    return statusResult(env, status);
}

// Second step of the walk down a repository: atGetPDRs gives the array used here, and this array
// in turn goes to atGetPDPrincipalsHandle. As there, the domains are registered if Java got its
// object and freed if it did not.
AT_NATIVE(jobject, atGetPDDomainsHandle)(JNIEnv* env, jclass, jlong pdrs, jint index)
{
    if (!knownIndex(Kind::PdrArray, pdrs, index)) {
        refuse(env, "JNI_AtGetPDDomainsHandle::Invalid Library handle");
        return nullptr;
    }
    zelkat_pd_domain_t* domains = nullptr;
    int count = 0;
    if (failed(env, zelkAtGetPDDomains(pdrAt(pdrs, index), &domains, &count)))
        return nullptr;
    jobject obj = getPDDomainsFromLibrary(env, domains, count);
    if (obj)
        remember(Kind::DomainArray, domains, count);
    else if (domains)
        zelkAtFree(domains);
    return obj;
}

AT_NATIVE(jobject, atGetPDDomainAttributes)(JNIEnv* env, jclass, jlong domains, jint index)
{
    if (!knownIndex(Kind::DomainArray, domains, index)) {
        refuse(env, "JNI_AtGetPDDomainAttributes::Invalid PD Domain handle");
        return nullptr;
    }
    Block<zelkat_pd_domain_attribs_t> attrs;
    if (failed(env, zelkAtGetPDDomainAttribs(domainAt(domains, index), attrs.out())))
        return nullptr;
    return getPDDomainAttributesFromLibrary(env, attrs.get());
}

// Expects one domain registered under Kind::Domain, as atCreatePDDomain and atFindPDDomain do. The
// array from atGetPDDomainsHandle is registered under another kind and is meant for the natives
// that take an index.
AT_NATIVE(jint, atSetPDDomainAttributes)(JNIEnv* env, jclass, jlong domain, jobject attributes)
{
    if (!known(Kind::Domain, domain)) {
        ThrowAtException(env, kInvalidArg);
        return kInvalidArg;
    }
    Block<zelkat_pd_domain_attribs_t> record(getPDDomainAttributesFromWrapper(env, attributes));
    return statusResult(env, zelkAtSetPDDomainAttribs(fromLong<zelkat_pd_domain_t>(domain), record.get()));
}

AT_NATIVE(jlong, atCreatePDPrincipal)(JNIEnv* env, jclass, jlong domain, jstring name, jstring password,
                                      jobject attributes)
{
    if (!name || !password) {
        refuse(env, "JNI_AtCreatePDPrincipal::Invalid input");
        return 0;
    }
    if (!known(Kind::Domain, domain)) {
        ThrowAtException(env, kInvalidArg);
        return 0;
    }
    // The converted strings belong to these two objects, which must stay in scope until the
    // library call has returned.
    Utf n(env, name), p(env, password);
    Block<zelkat_pd_prpl_attribs_t> record(attributes ? getPrincipalAttributesFromWrapper(env, attributes) : nullptr);
    zelkat_pd_prpl_t* principal = nullptr;
    if (failed(env, zelkAtCreatePDPrincipal(fromLong<zelkat_pd_domain_t>(domain), n.get(), p.get(), record.get(),
                                            &principal)))
        return 0;
    remember(Kind::Principal, principal);
    return toLong(principal);
}

// Finds a principal by domain name and principal name directly in a repository, so Java needs no
// domain handle first. The result is registered for the natives that take a single principal.
AT_NATIVE(jlong, atFindPDPrincipal)(JNIEnv* env, jclass, jlong pdrs, jint index, jstring domainName,
                                    jstring principalName)
{
    if (!domainName || !principalName || !knownIndex(Kind::PdrArray, pdrs, index)) {
        refuse(env, "JNI_AtFindPDPrincipal::Invalid input");
        return 0;
    }
    Utf d(env, domainName), p(env, principalName);
    zelkat_pd_prpl_t* principal = nullptr;
    if (failed(env, zelkAtFindPDPrincipal(pdrAt(pdrs, index), d.get(), p.get(), &principal)))
        return 0;
    remember(Kind::Principal, principal);
    return toLong(principal);
}

AT_NATIVE(jint, atDeletePDPrincipal)(JNIEnv* env, jclass, jlong principal)
{
    if (!known(Kind::Principal, principal)) {
        ThrowAtException(env, kInvalidArg);
        return kInvalidArg;
    }
    return statusResult(env, zelkAtDeletePDPrincipal(fromLong<zelkat_pd_prpl_t>(principal)));
}

AT_NATIVE(jobject, atGetPDPrincipalsHandle)(JNIEnv* env, jclass, jlong domains, jint index)
{
    if (!knownIndex(Kind::DomainArray, domains, index)) {
        refuse(env, "JNI_AtGetPDPrincipalsHandle::Invalid Library handle");
        return nullptr;
    }
    zelkat_pd_prpl_t* principals = nullptr;
    int count = 0;
    // domainAt gives the address of a record within the domain array, so that array must still be
    // allocated when this runs.
    if (failed(env, zelkAtGetPDPrincipals(domainAt(domains, index), &principals, &count)))
        return nullptr;
    jobject obj = getPDPrinicipalsFromLibrary(env, principals, count);
    if (obj)
        remember(Kind::PrincipalArray, principals, count);
    else if (principals)
        zelkAtFree(principals);
    return obj;
}

namespace {

// Shared by the two getters below, which differ in how they reach the principal. It does no check
// of its own; the callers must have looked the pointer up in the registry.
jobject principalAttributes(JNIEnv* env, zelkat_pd_prpl_t* principal)
{
    Block<zelkat_pd_prpl_attribs_t> attrs;
    if (failed(env, zelkAtGetPDPrincipalAttribs(principal, attrs.out())))
        return nullptr;
    return getPDPrinicipalAttribsFromLibrary(env, attrs.get());
}

}  // namespace

AT_NATIVE(jobject, atGetPDPrincipal)(JNIEnv* env, jclass, jlong principal)
{
    if (!known(Kind::Principal, principal)) {
        ThrowAtException(env, kInvalidArg);
        return nullptr;
    }
    return principalAttributes(env, fromLong<zelkat_pd_prpl_t>(principal));
}

// Despite the plural name, it returns the attributes of one principal, picked by index from the
// array of atGetPDPrincipalsHandle. atGetPDPrincipal does the same for a principal that was
// created or found singly.
AT_NATIVE(jobject, atGetPDPrincipals)(JNIEnv* env, jclass, jlong principals, jint index)
{
    if (!knownIndex(Kind::PrincipalArray, principals, index)) {
        refuse(env, "JNI_AtGetPDPrincipals::Invalid Library handle");
        return nullptr;
    }
    return principalAttributes(env, principalAt(principals, index));
}

AT_NATIVE(jint, atSetPDPrincipal)(JNIEnv* env, jclass, jlong principal, jobject attributes)
{
    if (!known(Kind::Principal, principal)) {
        ThrowAtException(env, kInvalidArg);
        return kInvalidArg;
    }
    Block<zelkat_pd_prpl_attribs_t> record(getPrincipalAttributesFromWrapper(env, attributes));
    // Stops before the library call if the Java attributes could not be converted, so a null
    // record never reaches it from here.
    if (!record.get()) {
        ThrowAtException(env, kConverterFailed);
        return kConverterFailed;
    }
    return statusResult(env, zelkAtSetPDPrincipalAttribs(fromLong<zelkat_pd_prpl_t>(principal), record.get()));
}

AT_NATIVE(jint, atChangePassword)(JNIEnv* env, jclass, jlong principal, jstring oldPassword, jstring newPassword,
                                  jstring again)
{
    if (!oldPassword || !newPassword || !again) {
        refuse(env, "JNI_AtChangePassword::Invalid input");
        return kInvalidArg;
    }
    if (!known(Kind::Principal, principal)) {
        ThrowAtException(env, kInvalidArg);
        return kInvalidArg;
    }
    // The new password and its repetition are not compared here; both go to the library, and its
    // status gives the outcome.
    Utf o(env, oldPassword), n(env, newPassword), a(env, again);
    return statusResult(env, zelkAtChangePassword(fromLong<zelkat_pd_prpl_t>(principal), o.get(), n.get(), a.get()));
}

AT_NATIVE(jobject, atGetPluginInfosHandle)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    zelkat_plugininfo_t** infos = nullptr;
    int count = 0;
    if (failed(env, zelkAtGetPluginInfos(handleOf(h), &infos, &count)))
        return nullptr;
    jobject obj = getPluginInfoFromLibrary(env, infos, count);
    // Same ownership rule as for repositories, except that this array is released with
    // zelkAtFreePluginInfos, which takes the count as well, and not with zelkAtFree.
    if (obj)
        remember(Kind::PluginArray, infos, count);
    else if (infos)
        zelkAtFreePluginInfos(&infos, count);
    return obj;
}

AT_NATIVE(jint, atFreePluginInfos)(JNIEnv* env, jclass, jobject handle)
{
    int count = 0;
    zelkat_plugininfo_t** infos = getPluginInfosFromWrapper(env, handle, &count);
    // Reading the Java object may leave an exception pending. The pointer and count can't be
    // relied on then, so nothing is looked up or released.
    if (pending(env))
        return kInvalidArg;
    // Only the whole array as it was given out is released.
    if (!knownIndex(Kind::PluginArray, toLong(infos), count - 1) || knownIndex(Kind::PluginArray, toLong(infos), count)) {
        // With 4 entries registered, a count of 4 passes because index 3 is known and index 4 is
        // not. A count of 3 ends here because index 3 is still known, and a count of 5 because
        // index 4 is not.
        ThrowAtException(env, kInvalidArg);
        return kInvalidArg;
    }
    // Done before the release while the address still belongs to this array. Later calls with the
    // same value are then refused instead of reaching freed memory, even if the release itself
    // reports an error.
    forget(Kind::PluginArray, toLong(infos));
    return statusResult(env, zelkAtFreePluginInfos(&infos, count));
}

AT_NATIVE(jobject, atGetPluginAttribs)(JNIEnv* env, jclass, jlong infos, jint index)
{
    if (!knownIndex(Kind::PluginArray, infos, index)) {
        refuse(env, "JNIGetPluginAttribs::Invalid Library handle");
        return nullptr;
    }
    Block<zelkat_plugin_attribs_t> attrs;
    if (failed(env, zelkAtGetPluginAttribs(pluginAt(infos, index), attrs.out())))
        return nullptr;
    return getPluginAttribsFromLibrary(env, attrs.get());
}

AT_NATIVE(jobject, atGetPluginAttribsEx)(JNIEnv* env, jclass, jlong infos, jint index)
{
    if (!knownIndex(Kind::PluginArray, infos, index)) {
        refuse(env, "JNIGetPluginAttribsEx::Invalid Library handle");
        return nullptr;
    }
    Block<zelkat_plugin_attribs_ex_t> attrs;
    if (failed(env, zelkAtGetPluginAttribsEx(pluginAt(infos, index), attrs.out())))
        return nullptr;
    return getPluginAttribsExFromLibrary(env, attrs.get());
}

AT_NATIVE(jint, atSetPluginAttribs)(JNIEnv* env, jclass, jlong infos, jint index, jstring authSource, jint rbSource)
{
    if (!knownIndex(Kind::PluginArray, infos, index)) {
        refuse(env, "JNI_AtSetPluginAttribs::Invalid Library handle");
        return kInvalidArg;
    }
    // The current attributes are read first because the library takes a whole record: the fields
    // not changed here are written back with the values they had.
    Block<zelkat_plugin_attribs_t> attrs;
    if (failed(env, zelkAtGetPluginAttribs(pluginAt(infos, index), attrs.out())))
        return kInvalidArg;
    // The chosen field, rb_auth_source for a nonzero rbSource and ab_auth_source for zero, borrows
    // this string. The object therefore has to stay alive until zelkAtSetPluginAttribs returns.
    Utf source(env, authSource);
    (rbSource ? attrs->rb_auth_source : attrs->ab_auth_source) = const_cast<char*>(source.get());
    return statusResult(env, zelkAtSetPluginAttribs(pluginAt(infos, index), attrs.get()));
}

AT_NATIVE(jint, atSetPluginExpiry)(JNIEnv* env, jclass, jlong infos, jint index, jint type, jint value)
{
    if (!knownIndex(Kind::PluginArray, infos, index)) {
        refuse(env, "JNI_AtSetPluginExpiry::Invalid Library handle");
        return kInvalidArg;
    }
    // Bounds the index into the four slots below; a fifth expiry type would need both a slot and a
    // wider limit.
    if (type < 0 || type > 3) {
        refuse(env, "JNI_AtSetPluginExpiry::Invalid Expiry type");
        return kInvalidArg;
    }
    Block<zelkat_plugin_attribs_t> attrs;
    if (failed(env, zelkAtGetPluginAttribs(pluginAt(infos, index), attrs.out())))
        return kInvalidArg;
    // The order gives type its meaning: 0 general, 1 user, 2 service, 3 web. Type 2 with value
    // 3600 stores 3600 through service_expiry_interval and leaves the other three as they were
    // read.
    int* slots[] = {attrs->expiry_interval, attrs->user_expiry_interval, attrs->service_expiry_interval,
                    attrs->web_expiry_interval};
    // The intervals are held through pointers, so one can be absent. Such a type is refused, as
    // there is no storage to write the value to.
    if (!slots[type]) {
        ThrowAtException(env, kInvalidArg);
        return kInvalidArg;
    }
    *slots[type] = value;
    return statusResult(env, zelkAtSetPluginAttribs(pluginAt(infos, index), attrs.get()));
}

AT_NATIVE(jobject, atGetPluginsAttribs)(JNIEnv* env, jclass, jlong h)
{
    if (!clientOk(env, h))
        return nullptr;
    // Uses the client handle alone, with no array or index: these attributes are requested for the
    // client and not for one plug-in.
    Block<zelkat_plugins_attribs_t> attrs;
    if (failed(env, zelkAtGetPluginsAttribs(handleOf(h), attrs.out())))
        return nullptr;
    return getPluginsAttribsFromLibrary(env, attrs.get());
}

AT_NATIVE(jlong, atAddPlugin)(JNIEnv* env, jclass, jlong h, jstring name, jobject attributes)
{
    if (!name) {
        refuse(env, "JNI_AtAddPlugin::Invalid input");
        return 0;
    }
    if (!clientOk(env, h))
        return 0;
    Block<zelkat_plugin_attribs_t> record(getPluginAttributesFromWrapper(env, attributes));
    zelkat_plugininfo_t* info = nullptr;
    int status = zelkAtAddPluginInfo(handleOf(h), record.get(), &info);
    if (status != 0) {
        printf("JNI_AtAddPlugin::Failed to Add Plugin Info %d\n", status);
        fflush(stdout);
        ThrowAtException(env, status);
        return 0;
    }
    // The address is returned without being registered. The natives that take an index expect the
    // array from atGetPluginInfosHandle instead.
    return toLong(info);
}

AT_NATIVE(jlong, atFindPluginInfo)(JNIEnv* env, jclass, jlong h, jstring name)
{
    if (!name) {
        refuse(env, "JNI_AtFindPluginInfo::Invalid input");
        return 0;
    }
    if (!clientOk(env, h))
        return 0;
    Utf text(env, name);
    if (!text.get()) {
        ThrowAtException(env, kConverterFailed);
        return 0;
    }
    zelkat_plugininfo_t* info = nullptr;
    if (failed(env, zelkAtFindPluginInfo(handleOf(h), text.get(), &info)))
        return 0;
    return toLong(info);
}

AT_NATIVE(jlong, atFindPluginInfo1)(JNIEnv* env, jclass, jlong h, jobject domain)
{
    if (!clientOk(env, h))
        return 0;
    Block<zelkat_domaininfo_t> d(getDomainInfoFromWrapper(env, domain));
    if (!d.get()) {
        ThrowAtException(env, kConverterFailed);
        return 0;
    }
    zelkat_plugininfo_t* info = nullptr;
    // Only the domain type is taken from the converted object; its other fields have no influence
    // on which plug-in is found.
    if (failed(env, zelkAtFindPluginInfo1(handleOf(h), d->domaintype, &info)))
        return 0;
    return toLong(info);
}
