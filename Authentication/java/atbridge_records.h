// Converters between Java objects and the library's records.
//
// Java to library: each converter reads the object's getters and builds one
// zeroed library block with every text and sub-record chained to it, so one
// zelkAtFree releases it (freeUserRecord and its kin wipe a password first);
// on failure it prints one line and gives NULL.
//
// Library to Java: each converter finds its class by name and builds the
// object from the record; failure prints one line and gives null.
#pragma once

#include <jni.h>

#include "atbridge_frame.h"

namespace atbridge {

// Layouts of the library's records that its public header keeps opaque.
struct StoreDetails {
    int store_type;
    char* directory;
    void* second_name;
    int obfuscated;
};

struct DomainBrokerEntry {
    zelkat_domaininfo_t* domain;
    zelkat_brokerinfo_t* broker;
};

struct LogAttribute {
    char* name;
    int type;   // 0 text, 1 int, 2 long
    union {
        char* text;
        long number;
    } value;
};

// ---- Java to library ------------------------------------------------------

zelkat_userinfo_t* getUserInfoFromWrapper(JNIEnv* env, jobject user);
zelkat_domaininfo_t* getDomainInfoFromWrapper(JNIEnv* env, jobject domain);
zelkat_brokerinfo_t* getBrokerInfoFromWrapper(JNIEnv* env, jobject broker);
DomainBrokerEntry* getDomainBrokerEntryFromWrapper(JNIEnv* env, jobject entry);
zelkat_authinfo1_t* getAuthInfoFromWrapper(JNIEnv* env, jobject info);
zelkat_groupinfo_t* getGroupInfoFromWrapper(JNIEnv* env, jobject group);
int getAtProfileFromWrapper(JNIEnv* env, jobject profile, zelkat_profile_t* out);
void freeProfileTexts(zelkat_profile_t* profile);
zelkat_handling_info_t* getTrustInfoFromWrapper(JNIEnv* env, jobject trust);
LogAttribute* getAttributesFromWrapper(JNIEnv* env, jobjectArray attributes);
zelkat_session_cache_params_t* getSessionCacheParamsFromWrapper(JNIEnv* env, jobject params);
zelkat_pd_domain_attribs_t* getPDDomainAttributesFromWrapper(JNIEnv* env, jobject attributes);
StoreDetails* getStoreDetailsFromWrapper(JNIEnv* env, jobject store);
zelkat_plugin_attribs_t* getPluginAttributesFromWrapper(JNIEnv* env, jobject attributes);
zelkat_pd_attribs_t* getPDAttributesFromWrapper(JNIEnv* env, jobject attributes);
zelkat_authbroker_attribs_t* getAuthBrokerAttributesFromWrapper(JNIEnv* env, jobject attributes);
zelkat_pd_prpl_attribs_t* getPrincipalAttributesFromWrapper(JNIEnv* env, jobject attributes);
zelkat_plugininfo_t** getPluginInfosFromWrapper(JNIEnv* env, jobject handle, int* count);
jlong getConnectionhandleFromWrapper(JNIEnv* env, jobject connection);

// Releases that wipe a password copy before the block goes back.
void freeUserRecord(zelkat_userinfo_t* user);
void freeAuthRecord(zelkat_authinfo1_t* info);

// What atAuthenticateEx hands the library as callback context.
struct CallbackContext {
    JNIEnv* env;
    jobject info;
    unsigned long thread;
};

int authInfoCallback(void* context, const char* prompt, int promptLength, char** answer, int* length);
void authInfoRelease(void* context, char* answer);

// ---- library to Java ------------------------------------------------------

jobject getUserInfoFromLibrary(JNIEnv* env, const zelkat_userinfo_t* user);
jobject getDomainInfoFromLibrary(JNIEnv* env, const zelkat_domaininfo_t* domain);
jobject getBrokerInfoFromLibrary(JNIEnv* env, const zelkat_brokerinfo_t* broker);
jobject getCredentialDetailsFromLibrary(JNIEnv* env, const zelkat_credential_details_t* details);
jobject getPrincipalDetailsFromLibrary(JNIEnv* env, const zelkat_prpl_details_t* details);
jobject getGroupDetailsFromLibrary(JNIEnv* env, const zelkat_group_details_t* details);
jobject getUserIdFromLibrary(JNIEnv* env, int type, zelkat_id_t id);
jobject getGroupIdFromLibrary(JNIEnv* env, int type, zelkat_id_t id);
jobject getStoreDetailsFromLibrary(JNIEnv* env, const StoreDetails* details);
jobject getPDAttribsFromLibrary(JNIEnv* env, const zelkat_pd_attribs_t* attributes);
jobject getPDDomainAttributesFromLibrary(JNIEnv* env, const zelkat_pd_domain_attribs_t* attributes);
jobject getPDPrinicipalAttribsFromLibrary(JNIEnv* env, const zelkat_pd_prpl_attribs_t* attributes);
jobject getAuthBrokerAttributesFromLibrary(JNIEnv* env, const zelkat_authbroker_attribs_t* attributes);
jobject getPluginsAttribsFromLibrary(JNIEnv* env, const zelkat_plugins_attribs_t* attributes);
jobject getPluginAttribsFromLibrary(JNIEnv* env, const zelkat_plugin_attribs_t* attributes);
jobject getPluginAttribsExFromLibrary(JNIEnv* env, const zelkat_plugin_attribs_ex_t* attributes);
jobject getAtObjectFromLibrary(JNIEnv* env, jobject object, jlong value);
jobject getAtObjectsFromLibrary(JNIEnv* env, jobjectArray array, jlong value);

jobject getPluginInfoFromLibrary(JNIEnv* env, void* address, int count);
jobject getPDDomainsFromLibrary(JNIEnv* env, void* address, int count);
jobject getPDPrinicipalsFromLibrary(JNIEnv* env, void* address, int count);
jobject getPDRsHandleFromLibrary(JNIEnv* env, void* address, int count);

jobjectArray getCredentialsFromLibrary(JNIEnv* env, char** credentials, int count);
jobjectArray getRootBrokerFromLibrary(JNIEnv* env, char** names, int count);
jobjectArray getGroupsInfoFromLibrary(JNIEnv* env, char** groups, int count);
jobjectArray getDomainObjectsFromLibrary(JNIEnv* env, const zelkat_domaininfo_t* domains, int count);
jobjectArray getBrokerObjectsFromLibrary(JNIEnv* env, const zelkat_brokerinfo_t* brokers, int count);
jobjectArray getDomainBrokerEntriesFromLibrary(JNIEnv* env, const DomainBrokerEntry* entries, int count);
jobjectArray getGenericAttributeObjectsFromLibrary(JNIEnv* env, const zelkat_plugin_attrib_t* attributes, int count);

jobject getConnectionFromLibrary(JNIEnv* env, zelkat_connhandle_t connection, const char* peer, bool connected,
                                 jobject given);
int setConnHandleFromLibrary(JNIEnv* env, jobject connection);

}  // namespace atbridge
