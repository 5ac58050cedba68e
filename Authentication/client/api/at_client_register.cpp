// Registration of a product with a broker: in the local broker's
// configuration for the broker "localhost", else by a request to the named
// broker. And the impersonation entry points, which are not supported.
//
// Local registrations: the value "ServiceName" of the section
// "Security\Authentication\Authentication Broker\Registration\localhost",
// entries "<product>:<version>@localhost" joined by ";".
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "at_client_api.h"
#include "at_memory.h"
#include "at_trace.h"
#include "atadmin.h"
#include "atglobal_config.h"
#include "zelkat_client_api.h"

namespace {

// Compared with strcmp, so only this exact spelling selects the local path; another name for the
// same machine goes through the protocol. It is also the name of the child section and the suffix
// of each local entry.
const char kLocalhost[] = "localhost";
// Adjacent string literals are joined at compile time, so this is one path: the broker section, a
// backslash, then Registration. The localhost part is opened separately as a child, because
// removing that child needs the handle of its parent.
const char kRegistrationSection[] = ATCONFIG_BROKER_SECTION "\\Registration";
const char kServiceName[] = "ServiceName";
constexpr int kBrokerPort = 2821;

// The pointers are borrowed from the caller's argument array and are used only during the call. A
// null product or version means it has not been given yet; the broker falls back to localhost.
struct ServiceArgs {
    const char* product = nullptr;
    const char* version = nullptr;
    const char* broker = kLocalhost;
    const char* credential = nullptr;
};

// 0, or the registration code of a missing product name or version.
int read_args(const zelkat_service_arg_t* args, int count, ServiceArgs* out)
{
    // Arguments may come in any order, unnamed or unknown ones are skipped, and a repeated name
    // overrides the earlier value. A known name with a null value is an error for product and
    // version, but selects localhost for BrokerName and leaves Credential null.
    for (int i = 0; i < count; ++i) {
        const char* name = args[i].name;
        const char* value = args[i].value;
        if (!name)
            continue;
        if (strcmp(name, "ProductName") == 0) {
            if (!value) {
                yublog_msg(1, "Arg Product Name not defined\n");
                return ZELKAT_REG_NO_PRODUCT;
            }
            out->product = value;
        } else if (strcmp(name, "ProductVersion") == 0) {
            if (!value) {
                yublog_msg(1, "Arg Product Version not defined\n");
                return ZELKAT_REG_NO_VERSION;
            }
            out->version = value;
        } else if (strcmp(name, "BrokerName") == 0) {
            out->broker = value ? value : kLocalhost;
        } else if (strcmp(name, "Credential") == 0) {
            out->credential = value;
        }
    }
    // Reached when the argument was not in the array at all. After ZELKAT_REG_OK both pointers are
    // non-null, which register_service relies on when it builds strings from them.
    if (!out->product) {
        yublog_msg(1, "Arg ProdName value not specified\n");
        return ZELKAT_REG_NO_PRODUCT;
    }
    if (!out->version) {
        yublog_msg(1, "Arg ProdVersion value not specified\n");
        return ZELKAT_REG_NO_VERSION;
    }
    return ZELKAT_REG_OK;
}

// The entries of a "ServiceName" list; empty ones are dropped.
std::vector<std::string> split_entries(const char* list)
{
    std::vector<std::string> out;
    // A std::string cannot be built from a null pointer, hence the fallback for a value that was
    // not read.
    std::string all = list ? list : "";
    size_t start = 0;
    // With "a:1@localhost;;b:2@localhost" the first pass takes 0 to 13, the second finds end equal
    // to start at 14 and adds nothing, and the third runs to the end at 28. Start then becomes 29,
    // which ends the loop.
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        if (end > start)
            out.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string join_entries(const std::vector<std::string>& entries)
{
    std::string out;
    for (const std::string& e : entries) {
        if (!out.empty())
            out += ';';
        out += e;
    }
    return out;
}

// Holds a section handle and releases it on scope exit if one was obtained. The configuration is
// borrowed and must outlive it. Do not copy a Section, as both copies would release the same
// handle.
struct Section {
    atconfig_t* config;
    atconfig_handle_t handle = nullptr;
    explicit Section(atconfig_t* c) : config(c) {}
    ~Section()
    {
        if (handle)
            atconfig_release_section(config, &handle);
    }
};

// The new list, or a registration code.
int change_list(const std::string& entry, bool unregister, std::vector<std::string>* entries)
{
    // Entries match on the whole string, so "app:1.0@localhost" and "app:1.1@localhost" are
    // separate registrations. Registering an entry already present changes nothing and returns
    // ZELKAT_REG_REGISTERED, which also keeps the caller from writing.
    for (size_t i = 0; i < entries->size(); ++i) {
        if ((*entries)[i] != entry)
            continue;
        if (!unregister)
            return ZELKAT_REG_REGISTERED;
        entries->erase(entries->begin() + long(i));
        return ZELKAT_REG_OK;
    }
    if (unregister)
        return ZELKAT_REG_NOT_REGISTERED;
    entries->push_back(entry);
    return ZELKAT_REG_OK;
}

int register_locally(zelkat_handle_t handle, const std::string& entry, bool unregister)
{
    // The effective user is tested before the configuration is opened, so a caller without root
    // gets this code whether or not a broker is installed.
    if (geteuid() != 0)
        return ZELKAT_REG_NOT_ROOT;
    atconfig_t* config = at_client_get_broker_config(handle);
    if (!config) {
        yublog_msg(1, "Server Not Installed\n");
        return ZELKAT_REG_NO_BROKER;
    }
    at_string_t path{nullptr, 0}, child{nullptr, 0}, name{nullptr, 0}, list{nullptr, 0};
    at_strinit(&path, kRegistrationSection);
    at_strinit(&child, kLocalhost);
    at_strinit(&name, kServiceName);
    // Destructors run in reverse order, so the child section in local is released before its
    // parent in registration.
    Section registration(config), local(config);
    int rc = atconfig_get_section(config, nullptr, &path, 1, &registration.handle);
    if (rc == AT_OK)
        rc = atconfig_get_section(config, &registration.handle, &child, 1, &local.handle);
    if (rc == AT_OK) {
        // A value that cannot be read is not fatal, since the first registration finds no list
        // yet. The error queue is emptied so that this expected miss is not reported later.
        if (atconfig_get_value(config, &local.handle, &name, 0, &list, nullptr) != AT_OK)
            ERR_clear_error();
        std::vector<std::string> entries = split_entries(at_conststr(&list));
        rc = change_list(entry, unregister, &entries);
        // Removing the last entry removes the whole localhost section instead of storing an empty
        // list. The section's own handle is released first, and set to null so that the destructor
        // does not release it again.
        if (rc == ZELKAT_REG_OK && entries.empty()) {
            atconfig_release_section(config, &local.handle);
            local.handle = nullptr;
            rc = atconfig_remove_section(config, &registration.handle, &child, 1);
        } else if (rc == ZELKAT_REG_OK) {
            at_string_t value{nullptr, 0};
            std::string joined = join_entries(entries);
            at_strinit(&value, joined.c_str());
            rc = atconfig_set_value(config, &local.handle, &name, 0, &value, 0);
            at_strfini(&value);
        }
    }
    at_strfini(&path);
    at_strfini(&child);
    at_strfini(&name);
    at_strfini(&list);
    ERR_clear_error();
    return rc;
}

int register_remotely(zelkat_handle_t handle, const ServiceArgs& args, const std::string& entry, bool unregister)
{
    char* host = nullptr;
    // The entry arrives ending in "@" and gets this machine's host name: "app:1.0@" becomes
    // "app:1.0@host1". A failed name lookup does not stop the request; the entry is then sent
    // without a host.
    std::string full = entry;
    if (atadmin_get_fully_hostname(&host) == 0 && host)
        full += host;
    at_free(host);
    ERR_clear_error();
    at_protocol_t* protocol = get_at_protocol();
    if (!protocol)
        return ZELKAT_ERR_NOMEM;
    at_string_t service{nullptr, 0};
    at_strinit(&service, full.c_str());
    // The request only points at service, so the string must stay alive until the send has
    // returned.
    at_register_info_t reg = {unregister ? 1 : 0, &service};
    zelkat_brokerinfo_t broker = {at_alloc_string(args.broker), kBrokerPort};
    int rc;
    if (!broker.host)
        rc = ZELKAT_ERR_NOMEM;
    else if (!protocol->ops->send_register_unregister)
        rc = ZELKAT_ERR_NOTSUPPORTED;
    else
        rc = protocol->ops->send_register_unregister(handle, const_cast<char*>(args.credential), &broker, &reg);
    at_free(broker.host);
    at_strfini(&service);
    protocol_finalize(protocol);
    return rc;
}

int register_service(zelkat_handle_t* handle, zelkat_service_arg_t* args, int count, bool unregister)
{
    ServiceArgs a;
    // A null array is read as having no arguments and so ends in ZELKAT_REG_NO_PRODUCT.
    int rc = read_args(args, args ? count : 0, &a);
    if (rc != ZELKAT_REG_OK)
        return rc;
    // Product "app" and version "1.0" give "app:1.0@". The local path adds localhost here, while
    // register_remotely adds the host name itself.
    std::string entry = std::string(a.product) + ":" + a.version + "@";
    zelkat_handle_t h = handle ? *handle : nullptr;
    if (strcmp(a.broker, kLocalhost) == 0)
        return register_locally(h, entry + kLocalhost, unregister);
    return register_remotely(h, a, entry, unregister);
}

} // namespace

extern "C" {

AT_API_EXPORT int zelkAtRegisterService(zelkat_handle_t* handle, zelkat_service_arg_t* args, int count)
{
    return register_service(handle, args, count, false);
}

AT_API_EXPORT int zelkAtUnregisterService(zelkat_handle_t* handle, zelkat_service_arg_t* args, int count)
{
    return register_service(handle, args, count, true);
}

AT_API_EXPORT zelkat_error_t zelkAtAcquireAndSendImpersonationContext(zelkat_handle_t, int)
{
    return ZELKAT_ERR_NOTSUPPORTED;
}

AT_API_EXPORT zelkat_error_t zelkAtReceiveAndAcceptImpersonationContext(zelkat_handle_t, int)
{
    return ZELKAT_ERR_NOTSUPPORTED;
}

AT_API_EXPORT zelkat_error_t zelkAtRevertContext(zelkat_handle_t)
{
    return ZELKAT_ERR_NOTSUPPORTED;
}

} // extern "C"
