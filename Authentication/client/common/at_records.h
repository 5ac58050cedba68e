// Broker, domain and user records of the public interface and the choice of
// the brokers that serve a domain.
#pragma once

#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The incomplete type is enough here because the broker functions take the configuration only by
// pointer; code that reads its members needs the definition of atconfig_s.
typedef struct atconfig_s atconfig_t;

// Takes the host as a library string, while at_brokerinfo_init takes a C string and a record
// supplied by the caller.
zelkat_brokerinfo_t* at_brokerinfo_new(const at_string_t* host, int port);
int at_brokerinfo_init(const char* host, int port, zelkat_brokerinfo_t* record);
zelkat_brokerinfo_t* at_brokerinfo_dup(const zelkat_brokerinfo_t* record);
void at_brokerinfo_free(zelkat_brokerinfo_t* record);
int parse_brokerinfo_host(const at_string_t* host, at_string_t* hostname, at_string_t* service_id, int* trel_port);
// The given record is const and the int return carries no record, so the chosen broker reaches the
// caller through out.
int fill_brokerinfo_for_domain(atconfig_t* local, atconfig_t* global, const char* domaintype,
                               const char* domainname, const zelkat_brokerinfo_t* given,
                               zelkat_brokerinfo_t** out);
int fill_brokerinfo(atconfig_t* local, atconfig_t* global, const zelkat_userinfo_t* user,
                    const zelkat_brokerinfo_t* given, zelkat_brokerinfo_t** out);

zelkat_domaininfo_t* at_domaininfo_new(const at_string_t* name, const at_string_t* type);
int at_domaininfo_init(const char* name, const char* type, zelkat_domaininfo_t* record);
// The source is const; the target is the one record that may change.
int at_domaininfo_assign(zelkat_domaininfo_t* target, const zelkat_domaininfo_t* source);
char* at_domaininfo_getname(const zelkat_domaininfo_t* record);
char* at_domaininfo_gettype(const zelkat_domaininfo_t* record);
void at_domaininfo_fini(zelkat_domaininfo_t* record);
void at_domaininfo_free(zelkat_domaininfo_t* record);
int at_domaininfo_cmp(const zelkat_domaininfo_t* a, const zelkat_domaininfo_t* b);
int at_domaininfo_equals(const zelkat_domaininfo_t* a, const zelkat_domaininfo_t* b);

zelkat_userinfo_t* at_userinfo_dup(const zelkat_userinfo_t* record);
void at_userinfo_free(zelkat_userinfo_t* record);
zelkat_authinfo1_t* zelkat_authinfo1_dup(const zelkat_authinfo1_t* record);
int is_userinfo_valid(const zelkat_userinfo_t* record);
int is_userinfo_valid_for_get_cred(const zelkat_userinfo_t* record);
int get_updated_userinfo(const zelkat_userinfo_t* record, zelkat_userinfo_t** out);
// Only domaintype is const. name and domainname can be changed in place, so a caller must not pass
// strings it still needs in their old form.
int fill_login_context(const at_string_t* domaintype, at_string_t* name, at_string_t* domainname);

#ifdef __cplusplus
}
#endif
