// Building an operation and sending it to a daemon, synchronously.
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Cluster.h"
#include "CommandLayer.h"
#include "HTTPClientTulAT.h"
#include "HashTable.h"
#include "HostConfig.h"
#include "Log.h"
#include "ObjectCache.h"
#include "ZEBMsgStruct.h"
#include "ZEBOperation.h"

namespace {

bool debug_output = false;  // no operation turns it on

// The buffer is static because HostConfig::init borrows the path by default and keeps the pointer,
// so the text must outlive the call. Each call rewrites the same buffer, which the configuration
// object then points at.
const char* local_config_path()
{
    static char path[4096];
    return HostConfig::get_local_config_path(sizeof path, path);
}

}  // namespace

void initialization(const char* cmdname)
{
    // A null command name becomes the empty text here, so the error log is then called "-err";
    // "foo" gives "foo-err".
    std::string errname = std::string(cmdname != nullptr ? cmdname : "") + "-err";
    // The default action of SIGPOLL ends the process, so it is ignored before any work starts.
    std::signal(SIGPOLL, SIG_IGN);
    std::setlocale(LC_ALL, "");
    Log::init("TAQ", "R-16", nullptr);
    Log* out = new Log();
    Log* err = new Log();
    out->open(cmdname, stdout, 0x12);
    err->open(errname.c_str(), stderr, 0x20012);
    // The two logs are never freed here: these globals go on pointing at them after the return.
    // do_command_to tests the error log for null, as it may run without this set-up.
    _unified_log_function__ = out;
    _unified_logerr_function__ = err;
}

int l10nconversion(char**, int, char**) { return 0; }

HostConfig* zeb_cli_init()
{
    const char* path = local_config_path();
    HashTable::init();
    Cluster::init();
    // This must come before HostConfig::instance() below, which asserts when no object has been
    // built.
    HostConfig::init(path);
    (void)ObjectCache::load_config(true);
    return HostConfig::instance();
}

// Returns a new operation that the caller deletes, or null when it can't be created or one of the
// lists is refused. Null lists and a null or empty tag are simply skipped.
ZEBOperation* get_operation(bool cli_op, const char* op_type, const char* obj_type, VList* obj_list, VList* oper_opts,
                            NVList* oper_opts_map, char* tagname)
{
    ZEBOperation* op = ZEBOperation::create(op_type, obj_type);
    if (op == nullptr)
        return nullptr;
    if (cli_op)
        op->set_cli_operation(true);
    if ((obj_list != nullptr && !op->add_object_names(obj_list)) ||
        (oper_opts != nullptr && !op->add_oper_options(oper_opts)) ||
        (oper_opts_map != nullptr && !op->add_oper_options_map(oper_opts_map))) {
        delete op;
        return nullptr;
    }
    if (tagname != nullptr && tagname[0] != '\0')
        op->set_task_tag(tagname);
    HostConfig* hc = HostConfig::init(local_config_path());
    // init reads the file only when the path text differs from the stored one. After the first
    // call both are the same static buffer, so this explicit refresh is what picks up later edits
    // to zeb.conf.
    hc->refresh_config();
    const char* local = hc->get_local_cluster_name();
    if (local != nullptr)
        op->set_source_cluster(local);
    return op;
}

char* get_operation_JSON(bool cli_op, const char* op_type, const char* obj_type, VList* obj_list, VList* oper_opts,
                         NVList* oper_opts_map, char* tagname)
{
    ZEBOperation* op = get_operation(cli_op, op_type, obj_type, obj_list, oper_opts, oper_opts_map, tagname);
    if (op == nullptr)
        return nullptr;
    // The text has to be made before the operation is deleted; the operation itself never leaves
    // this method.
    char* text = op->to_JSON();
    delete op;
    return text;
}

// Prefers the configured local address, then looks at the first known cluster if that one is
// local. The result is borrowed from the configuration or the cluster and may be null or empty,
// which do_command_to replaces by the loopback address.
const char* get_zebd_node(HostConfig* phc)
{
    const char* addr = phc != nullptr ? phc->get_local_cluster_address() : nullptr;
    if (addr != nullptr && addr[0] != '\0')
        return addr;
    VList* clusters = Cluster::get_clusters();
    VElem* first = clusters != nullptr ? clusters->head() : nullptr;
    Cluster* c = first != nullptr && first->vtype() == VTYPE_OBJECT ? dynamic_cast<Cluster*>(first->getobject())
                                                                     : nullptr;
    if (c != nullptr && c->is_local()) {
        NVList* addrs = c->get_cluster_addresses();
        // A sole address is used only while the cluster's VIP is available; otherwise the last
        // address that worked is taken.
        if (c->is_cluster_vip_available() && addrs != nullptr && addrs->count() == 1)
            return addrs->head()->name();
        return c->get_lastworking_ipaddr();
    }
    return addr;
}

const char* local_cluster_uuid()
{
    // Needs an earlier HostConfig::init, which is why do_command calls init first. The cluster
    // object's uuid wins; the uuid file is read only when that is missing or empty.
    HostConfig* hc = HostConfig::instance();
    Cluster* c = Cluster::find_by_name(hc->get_local_cluster_name());
    if (c != nullptr && c->get_uuid() != nullptr && c->get_uuid()[0] != '\0')
        return c->get_uuid();
    return hc->get_local_clusteruuid();
}

ZEBMsgStruct* do_command_to(const char* json_str, const char* remote_host, const char* peer_uuid)
{
    HostConfig* config = HostConfig::init(local_config_path());
    config->refresh_config();
    if (!config->init_cred())
        return nullptr;
    // Null and empty differ: a null host means "find the local daemon", while an empty one given
    // by the caller fails below with null.
    const char* addr = remote_host;
    if (addr == nullptr) {
        addr = get_zebd_node(config);
        if (addr == nullptr || addr[0] == '\0')
            addr = "127.0.0.1";
    }
    if (addr[0] == '\0')
        return nullptr;
    char url[4096];
    std::snprintf(url, sizeof url, "https://%s:2410/ZEB", addr);
    zeb_printf("Buffer %s \n", url);
    HTTPClientTulAT* hc = new HTTPClientTulAT(url, &config->zeb_cred);
    // The expected peer is set before blocking_rw, since the exchange is finished when that call
    // returns.
    hc->expect_peer(peer_uuid);
    if (!hc->blocking_rw(json_str)) {
        delete hc;
        return nullptr;
    }
    char* body = hc->get_response_data();
    char* headers = hc->get_response_headers();
    // A match only adds a warning to the error log; the reply body is still returned to the
    // caller.
    if (headers != nullptr && std::strstr(headers, "403") != nullptr && _unified_logerr_function__ != nullptr) {
        _unified_logerr_function__->write_app(SEV_WARN, __func__, __FILE__, __LINE__, LOG_FREE_MSG, 25, 30903,
                                              Log::process_args("ZEBD did not allow access"));
    }
    delete[] headers;
    // The body is used after the client is gone, so it must not belong to the client. The headers
    // were released separately just above.
    delete hc;
    if (body == nullptr)
        return nullptr;
    zeb_printf("FINAL DATA : BEGIN \n %s END\n", body);
    std::fflush(stdout);
    return new ZEBMsgStruct(body, false);
}

ZEBMsgStruct* do_command(const char* json_str, const char* remote_host)
{
    HostConfig::init(local_config_path());
    return do_command_to(json_str, remote_host, local_cluster_uuid());
}

ZEBMsgStruct* do_command_local(const char* json_str, const char* ipaddr) { return do_command(json_str, ipaddr); }

int zeb_printf(const char* format, ...)
{
    // While the flag is off nothing is formatted and the result is 0, not the length the text
    // would have had.
    if (!debug_output)
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = std::vprintf(format, ap);
    va_end(ap);
    std::fflush(stdout);
    return n;
}
