// Exported broker settings: a frame around the accessors of the context the
// handle's broker type designates.
#include <string.h>

#include <string>

#include <openssl/err.h>

#include "admin_api_report.h"
#include "at_client_admin.h"
#include "at_memory.h"
#include "brokeradmin_api.h"
#include "certstore.h"

namespace {

// Lets library callers read and change broker settings through plain C functions that report their
// outcome as an int status. A call clears the OpenSSL error queue and checks its pointers;
// with_ctx then resolves the handle to an admin context and runs a lambda on it, so a setting is
// touched only once both checks have passed. FAIL tags a failure with the numeric id of the
// function. The broker type functions and the host name query work without with_ctx, and the
// credential name function combines several of the other getters.
constexpr const char* kSource = "at_brokerapi";

// Has to be a macro so that __LINE__ is the line of the failing check; inside a function it would
// give the same line for every failure. Its value is what admin_report returns, so it can stand
// directly in a return statement.
#define FAIL(func, code, msg) admin_report((func), (code), kSource, __LINE__, (msg))

// Owns an at_string_t for one scope: the destructor passes it to at_strfini on each return path,
// early failures included. Setters fill it from caller text, getters pass its address as an
// output. Pass it by reference, because a copy would hand the same buffer to at_strfini twice.
struct Str {
    at_string_t s{nullptr, 0};
    Str() = default;
    // The result of at_strinit is dropped here, so code that must notice a failed allocation tests
    // s.data afterwards, as zelkAtSetRootBrokerName does.
    explicit Str(const char* t) { at_strinit(&s, t); }
    ~Str() { at_strfini(&s); }
};

// Frame of the simple setters and getters.
template <class Act>
int with_ctx(zelkat_handle_t handle, int id, Act&& act) {
    atadmin_ctx_t* ctx = admin_ctx_by_type(handle);
    // Without a context act never runs, and ADM_NO_CONTEXT is reported under the id of the calling
    // function.
    if (!ctx) return FAIL(id, ADM_NO_CONTEXT, "Not a broker profile");
    return act(ctx);
}

// Shared body of the two tag getters. An unreadable or empty tag counts as not set, which is
// success: the result is 0 with *present 0 and *tag null. *present becomes 1 only after the copy
// exists, so 1 guarantees a non-null *tag; zelkAtGetCredFileName relies on this when it appends
// the tag to a std::string.
int get_tag(zelkat_handle_t handle, int id, int* present, char** tag,
            int (*getter)(atadmin_ctx_t*, at_string_t*)) {
    ERR_clear_error();
    if (!handle || !present || !tag) return FAIL(id, ADM_BAD_ARGS, "handle or is_present or tag NULL");
    *present = 0;
    *tag = nullptr;
    return with_ctx(handle, id, [&](atadmin_ctx_t* ctx) {
        Str t;
        if (getter(ctx, &t.s) != ADM_OK || t.s.length == 0) return 0;
        if (!(*tag = at_alloc_string(t.s.data))) return FAIL(id, ADM_NO_MEMORY, "Unable to alloc memory");
        *present = 1;
        return 0;
    });
}

// Shared body of the two tag setters. The accessor's status goes to errhandler_atend for success
// and failure alike, and the result of that call is what the caller gets.
int set_tag(zelkat_handle_t handle, int id, const char* tag, int (*setter)(atadmin_ctx_t*, const at_string_t*)) {
    ERR_clear_error();
    if (!handle) return FAIL(id, ADM_BAD_ARGS, "invalid args");
    return with_ctx(handle, id, [&](atadmin_ctx_t* ctx) {
        Str t(tag);
        return errhandler_atend(id, nullptr, unsigned(setter(ctx, &t.s)));
    });
}

}  // namespace

extern "C" {

int zelkAtSetDisableIPAcceptor(zelkat_handle_t handle, int flag) {
    ERR_clear_error();
    if (!handle) return FAIL(131, ADM_BAD_ARGS, "handle NULL");
    return with_ctx(handle, 131, [&](atadmin_ctx_t* ctx) {
        // The flag is passed on as given, without the reduction to 0 or 1 that
        // zelkAtSetAttribIsTRELExchangeInstalled applies.
        int rc = atadmin_set_disable_ip_acceptor(ctx, flag);
        return rc == ADM_OK ? 0 : FAIL(131, rc, "zelkAtSetDisableIPAcceptor");
    });
}

int zelkAtGetDisableIPAcceptor(zelkat_handle_t handle, int* flag) {
    ERR_clear_error();
    if (!handle || !flag) return FAIL(130, ADM_BAD_ARGS, "handle or flag NULL");
    *flag = 0;
    return with_ctx(handle, 130, [&](atadmin_ctx_t* ctx) {
        int present = 0;
        // Neither the accessor's status nor present reaches the caller: once there is a context
        // the result is 0, and *flag keeps the 0 stored above unless the accessor overwrites it.
        atadmin_get_disable_ip_acceptor(ctx, &present, flag);
        return 0;
    });
}

int zelkAtSetRootBrokerName(zelkat_handle_t handle, const char* name) {
    ERR_clear_error();
    // An empty name is refused like a null one, so this function cannot be used to clear the
    // stored name.
    if (!handle || !name || !*name) return FAIL(129, ADM_BAD_ARGS, "handle or flag NULL");
    return with_ctx(handle, 129, [&](atadmin_ctx_t* ctx) {
        Str n(name);
        // A null data pointer after construction is taken as out of memory; the accessor is then
        // skipped and the old name stays.
        int rc = n.s.data ? atadmin_set_rb_name(ctx, &n.s) : ADM_NO_MEMORY;
        return rc == ADM_OK ? 0 : FAIL(129, rc, "zelkAtSetRootBrokerName");
    });
}

int zelkAtGetRootBrokerName(zelkat_handle_t handle, char** name) {
    ERR_clear_error();
    if (!handle || !name) return FAIL(128, ADM_BAD_ARGS, "handle or rb_cn_name NULL");
    *name = nullptr;
    return with_ctx(handle, 128, [&](atadmin_ctx_t* ctx) {
        Str n;
        int present = 0;
        atadmin_get_rb_name(ctx, &present, &n.s);
        // An unset name reads as "root", so success always comes with a non-null string.
        if (!(*name = at_alloc_string(present && n.s.data ? n.s.data : "root")))
            return FAIL(128, ADM_NO_MEMORY, "Unable to alloc char array");
        return 0;
    });
}

int zelkAtDeleteAuthSequence(zelkat_handle_t handle, const char* names) {
    ERR_clear_error();
    if (!handle || !names) return FAIL(123, ADM_BAD_ARGS, "invalid args");
    return with_ctx(handle, 123, [&](atadmin_ctx_t* ctx) {
        Str n(names);
        // Every accessor failure collapses into 0x6016, and nothing is reported through FAIL.
        return atadmin_delete_auth_sequence(ctx, &n.s) == ADM_OK ? 0 : 0x6016;
    });
}

int zelkAtSetAuthSequence(zelkat_handle_t handle, const char* names) {
    ERR_clear_error();
    if (!handle || !names) return FAIL(122, ADM_BAD_ARGS, "invalid args");
    return with_ctx(handle, 122, [&](atadmin_ctx_t* ctx) {
        Str n(names);
        return errhandler_atend(122, nullptr, unsigned(atadmin_set_auth_sequence(ctx, &n.s)));
    });
}

int zelkAtGetAuthSequence(zelkat_handle_t handle, char** names) {
    ERR_clear_error();
    if (!handle || !names) return FAIL(121, ADM_BAD_ARGS, "handle or authSeq NULL");
    return with_ctx(handle, 121, [&](atadmin_ctx_t* ctx) {
        *names = nullptr;
        Str seq;
        // An empty sequence and a failed read look the same to the caller: 0x6016 with *names
        // null. In get_tag, by contrast, an empty value is success.
        if (atadmin_get_auth_sequence(ctx, &seq.s) != ADM_OK || seq.s.length == 0) return 0x6016;
        if (!(*names = at_alloc_string(seq.s.data))) return FAIL(121, ADM_NO_MEMORY, "Unable to alloc memory");
        return 0;
    });
}

int zelkAtQueryBrokerType(zelkat_handle_t handle, int* broker_type) {
    ERR_clear_error();
    if (!handle || !broker_type) {
        // The two broker type functions do not use FAIL: they record 0x6002 themselves and return
        // the same number.
        at_error_put(0, 0, 0x6002, kSource, __LINE__, "handle or broker_type NULL");
        utils_report_sslerr1(0);
        return 0x6002;
    }
    *broker_type = 0;
    return broker_type_of(handle, broker_type);
}

// Switches between types 1 and 2. With valid arguments the status is 0 whatever happens, so
// *toggled is the only sign that the switch took place.
int zelkAtToggleBrokerType(zelkat_handle_t handle, int* toggled) {
    ERR_clear_error();
    if (!handle || !toggled) {
        at_error_put(0, 0, 0x6002, kSource, __LINE__, "handle or is_toggled NULL");
        utils_report_sslerr1(0);
        return 0x6002;
    }
    *toggled = 0;
    int type = 0;
    broker_type_of(handle, &type);
    // The context is obtained before the type is written. Type 1 needs admin_ctx_own to become 2;
    // any other type, including a 0 left by a lookup that stored nothing, needs admin_ctx_shared
    // to become 1. If the context is missing, && skips set_broker_type_of and the type stays as it
    // was.
    if (type == 1) {
        if (admin_ctx_own(handle) && set_broker_type_of(handle, 2) == 0) *toggled = 1;
    } else if (admin_ctx_shared(handle) && set_broker_type_of(handle, 1) == 0) {
        *toggled = 1;
    }
    return 0;
}

int zelkAtSetAuthBrokerTag(zelkat_handle_t handle, const char* tag) {
    return set_tag(handle, 118, tag, atadmin_set_auth_broker_tag);
}

int zelkAtGetAuthBrokerTag(zelkat_handle_t handle, int* present, char** tag) {
    return get_tag(handle, 117, present, tag, atadmin_get_auth_broker_tag);
}

int zelkAtSetRootBrokerTag(zelkat_handle_t handle, const char* tag) {
    return set_tag(handle, 115, tag, atadmin_set_root_broker_tag);
}

int zelkAtGetRootBrokerTag(zelkat_handle_t handle, int* present, char** tag) {
    return get_tag(handle, 114, present, tag, atadmin_get_root_broker_tag);
}

int zelkAtGetDomainDiscoveryInterval(zelkat_handle_t handle, int* seconds) {
    ERR_clear_error();
    if (!handle || !seconds) return FAIL(108, ADM_BAD_ARGS, "handle or interval is NULL");
    return with_ctx(handle, 108, [&](atadmin_ctx_t* ctx) {
        int present = 0, value = 0;
        // *seconds is written only on success, so the caller's old value survives a failure.
        // present is not passed on: for an unset interval the caller gets whatever the accessor
        // left in value, which starts at 0.
        int rc = atadmin_get_domain_discovery_interval(ctx, &present, &value);
        if (rc != ADM_OK) return FAIL(108, rc, "Failed to get domain discovery interval");
        *seconds = value;
        return 0;
    });
}

int zelkAtSetDomainDiscoveryInterval(zelkat_handle_t handle, int seconds) {
    ERR_clear_error();
    if (!handle) return FAIL(109, ADM_BAD_ARGS, "handle is NULL");
    return with_ctx(handle, 109, [&](atadmin_ctx_t* ctx) {
        int rc = atadmin_set_domain_discovery_interval(ctx, seconds);
        return rc == ADM_OK ? 0 : FAIL(109, rc, "Failed to set domain discovery interval");
    });
}

int zelkAtSetAttribIsTRELExchangeInstalled(zelkat_handle_t handle, int flag) {
    ERR_clear_error();
    if (!handle) return FAIL(5, ADM_BAD_ARGS, "handle is NULL");
    return with_ctx(handle, 5, [&](atadmin_ctx_t* ctx) {
        // Any nonzero flag is stored as 1, so 5 and -1 have the same effect.
        int rc = atadmin_set_is_TRELExchange_installed(ctx, flag ? 1 : 0);
        return rc == ADM_OK ? 0 : FAIL(5, rc, "Failed to set is_TRELExchange_installed");
    });
}

int zelkAtGetAttribIsTRELExchangeInstalled(zelkat_handle_t handle, int* installed) {
    ERR_clear_error();
    if (!handle || !installed) return FAIL(4, ADM_BAD_ARGS, "handle or is_trel_exchange_installed NULL");
    return with_ctx(handle, 4, [&](atadmin_ctx_t* ctx) {
        *installed = atadmin_is_TRELExchange_installed(ctx);
        return 0;
    });
}

// The first parameter is ignored, so a null handle is fine here. The string stored by
// atadmin_get_fully_hostname is handed over without a copy, and *fqhn stays null if that call
// fails.
int zelkAtGetFullyQualifiedHostName(void*, char** fqhn) {
    ERR_clear_error();
    if (!fqhn) return FAIL(3, ADM_BAD_ARGS, "fqhn is NULL");
    *fqhn = nullptr;
    char* name = nullptr;
    int rc = atadmin_get_fully_hostname(&name);
    if (rc != 0) return FAIL(3, rc, "Failed to get Fully Qualified Hostname");
    *fqhn = name;
    return 0;
}

int zelkAtSetAuthBrokerAttribs(zelkat_handle_t handle, const zelkat_authbroker_attribs_t* a) {
    ERR_clear_error();
    // The cast folds both ends of the range into one test: -1 becomes 4294967295 and is refused
    // along with 4 and up, which leaves modes 0 to 3.
    if (!handle || !a || static_cast<unsigned>(a->mode) > 3) return FAIL(2, ADM_BAD_ARGS, "handle or attribute is NULL");
    // Settings are written one at a time and the first failure ends the call without undoing
    // earlier ones. If the updated port is refused, for example, the version, mode and current
    // port have already been set.
    return with_ctx(handle, 2, [&](atadmin_ctx_t* ctx) {
        // A null version or cluster name means that the stored one is left alone. The numeric
        // fields have no such marker and are written each time.
        if (a->version) {
            Str v(a->version);
            if (!v.s.data) return FAIL(2, ADM_NO_MEMORY, "Failed strinit");
            int rc = atadmin_set_version(ctx, &v.s);
            if (rc != ADM_OK) return FAIL(2, rc, "Failed to set broker's version");
        }
        int rc;
        if ((rc = atadmin_set_mode(ctx, a->mode)) != ADM_OK) return FAIL(2, rc, "Failed to set broker's mode");
        if ((rc = atadmin_set_curr_port(ctx, a->current_port)) != ADM_OK)
            return FAIL(2, rc, "Failed to set current broker's port");
        if ((rc = atadmin_set_updated_port(ctx, a->updated_port)) != ADM_OK)
            return FAIL(2, rc, "Failed to set updated broker's port");
        if ((rc = atadmin_set_debuglevel(ctx, a->debug_level)) != ADM_OK) return FAIL(2, rc, "Failed to set debug level");
        if (a->cluster_name) {
            Str c(a->cluster_name);
            if ((rc = atadmin_set_clustername(ctx, &c.s)) != ADM_OK) return FAIL(2, rc, "Failed to set cluster name");
        }
        return 0;
    });
}

int zelkAtGetAuthBrokerAttribs(zelkat_handle_t handle, zelkat_authbroker_attribs_t** attribs) {
    ERR_clear_error();
    if (!handle || !attribs) return FAIL(1, ADM_BAD_ARGS, "handle or attribute is NULL");
    *attribs = nullptr;
    return with_ctx(handle, 1, [&](atadmin_ctx_t* ctx) {
        // The record heads an allocation chain; block is the same pointer as a void*, since the
        // chain allocator takes its address. The strings are attached to it, so a single
        // at_free(rec) releases the whole result.
        void* block = at_calloc(sizeof(zelkat_authbroker_attribs_t), nullptr);
        auto* rec = static_cast<zelkat_authbroker_attribs_t*>(block);
        if (!rec) return FAIL(1, ADM_NO_MEMORY, "auth attribute");
        Str v, cluster;
        // Version, debug level, cluster name and the two cluster name flags are optional and stay
        // null or 0 if they cannot be read. Both ports are required: failing to read either drops
        // the record.
        if (atadmin_get_version(ctx, &v.s) == ADM_OK && v.s.length > 0)
            rec->version = at_chain_alloc_string_val(&block, v.s.data);
        rec->mode = atadmin_get_mode(ctx);
        int rc = atadmin_get_curr_port(ctx, &rec->current_port);
        if (rc != ADM_OK) {
            at_free(rec);
            return FAIL(1, rc, "Unable to get the current broker's port");
        }
        if ((rc = atadmin_get_updated_port(ctx, &rec->updated_port)) != ADM_OK) {
            at_free(rec);
            return FAIL(1, rc, "Unable to get updated broker's port");
        }
        if (atadmin_get_debuglevel(ctx, &rec->debug_level) != ADM_OK) rec->debug_level = 0;
        if (atadmin_get_clustername(ctx, &cluster.s) == ADM_OK)
            rec->cluster_name = at_chain_alloc_string_val(&block, cluster.s.data ? cluster.s.data : "");
        if (atadmin_get_use_cluster_name_as_broker_name(ctx, &rec->use_cluster_name_as_broker_name) != ADM_OK)
            rec->use_cluster_name_as_broker_name = 0;
        if (atadmin_get_use_cluster_name_as_domain_name(ctx, &rec->use_cluster_name_as_domain_name) != ADM_OK)
            rec->use_cluster_name_as_domain_name = 0;
        // Optional reads may have failed on the way and left entries in the OpenSSL queue, which
        // would otherwise outlive a successful call.
        ERR_clear_error();
        *attribs = rec;
        return 0;
    });
}

// Builds a credential file name from user and broker if flags is 0, and from the broker's own
// settings otherwise. In flags the value 1 sets want_ab and 2 sets want_rb; with both set, the
// want_ab branch decides the name.
int zelkAtGetCredFileName(zelkat_handle_t handle, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker,
                          char** name, int flags) {
    ERR_clear_error();
    if (!handle || !name || (flags == 0 && !user)) return FAIL(116, ADM_BAD_ARGS, "invalid args");
    Str out;
    if (flags == 0) {
        int rc = make_file_filter(user, broker, nullptr, &out.s);
        if (rc != 0) return FAIL(116, rc, "zelkAtGetCredFileName");
    } else {
        atadmin_ctx_t* ctx = admin_ctx_by_type(handle);
        if (!ctx) return FAIL(116, ADM_NO_CONTEXT, "Not a broker profile");
        zelkat_authbroker_attribs_t* attrs = nullptr;
        int rc = zelkAtGetAuthBrokerAttribs(handle, &attrs);
        // A failure here is reported twice, by the nested call under id 1 and then under 116.
        if (rc != 0) return FAIL(116, rc, "zelkAtGetCredFileName");
        int mode = attrs->mode;
        at_free(attrs);
        bool want_ab = flags & 1, want_rb = flags & 2;
        // mode is tested with the same two bits as flags. Mode 1 with flags 2 gives 1 & 2 = 0 and
        // is refused, while mode 3 accepts either bit. Mode 0 passes the range check of
        // zelkAtSetAuthBrokerAttribs but is refused here.
        if (mode < 1 || mode > 3 || (want_ab && !(mode & 1)) || (want_rb && !(mode & 2)))
            return FAIL(116, 0x6048, "Invalid mode");
        Str uname, udomain, utype, host;
        int port = 0;
        // The location is read only after the identity was. If either fails, only a request with
        // want_rb goes on, since it can work from the tag and the root broker name.
        bool identity = atadmin_get_brokeridentity(ctx, &uname.s, &udomain.s, &utype.s) == ADM_OK &&
                        atadmin_get_identity_issuing_brokerlocation(ctx, &host.s, &port) == ADM_OK;
        if (!identity && !want_rb) return FAIL(116, 0x6048, "Invalid mode");
        int tag_present = 0;
        char* tag = nullptr;
        char* rb_name = nullptr;
        zelkAtGetRootBrokerTag(handle, &tag_present, &tag);
        // The getter itself turns an unset name into "root", so this covers only a failed call.
        if (zelkAtGetRootBrokerName(handle, &rb_name) != 0) rb_name = at_alloc_string("root");
        std::string p = uname.s.data ? uname.s.data : "", d = udomain.s.data ? udomain.s.data : "",
                    t = utype.s.data ? utype.s.data : "", h = host.s.data ? host.s.data : "";
        std::string rb = rb_name ? rb_name : "root";
        std::string rb_domain = tag_present ? std::string("root@") + tag : std::string();
        if (want_ab) {
            // In mode 3 an identity that is the root broker itself gets another name: with tag
            // "abc" and root broker name "root", user "root" in domain "root@abc" becomes "broker"
            // without a host. Other identities are used unchanged.
            if (mode == 3 && tag_present && p == rb && d == rb_domain) {
                p = "broker";
                h.clear();
            }
        } else {
            // With a tag, the root broker's name and domain replace the identity; without one the
            // identity's values stay. The host is dropped either way.
            if (tag_present) {
                t = "tul";
                d = rb_domain;
                p = rb;
            }
            h.clear();
        }
        at_free(tag);
        at_free(rb_name);
        // The credential is stored under the issuing broker's own port.
        zelkat_userinfo_t u = {{const_cast<char*>(t.c_str()), const_cast<char*>(d.c_str())},
                               const_cast<char*>(p.c_str()), nullptr};
        zelkat_brokerinfo_t b = {const_cast<char*>(h.c_str()), port};
        // An empty host passes null in place of &b, so the port plays no part either.
        rc = make_file_filter(&u, h.empty() ? nullptr : &b, nullptr, &out.s);
        ERR_clear_error();
        if (rc != 0) return FAIL(116, rc, "zelkAtGetCredFileName");
    }
    if (!(*name = at_alloc_string(out.s.data ? out.s.data : ""))) return FAIL(116, 0x6003, "memory allocation error");
    return 0;
}

}  // extern "C"
