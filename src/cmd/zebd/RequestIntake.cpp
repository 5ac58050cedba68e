// Request intake: the "/ZEB" handler collects each POST body per connection;
// the main loop dispatches the complete ones once per pass; the handler then
// writes each reply after a bare status line. Peer operations are answered
// at once and carried out on the next pass, for the cluster that sent them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "ArgValue.h"
#include "Cluster.h"
#include "HostConfig.h"
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "Log.h"
#include "NVList.h"
#include "ObjectCache.h"
#include "QuillonService.h"
#include "SecretText.h"
#include "ServiceGroup.h"
#include "TAQErrorMsg.h"
#include "TAQTime.h"
#include "Task.h"
#include "VList.h"
#include "ViewPieces.h"
#include "VirtualMachine.h"
#include "ZEBOperation.h"
#include "ehttpd.h"
#include "zebd.h"

namespace {

// The record of one complete request.
struct JSON_EXT {
    std::string remote_user;
    std::string remote_ipaddr;
    char* in_json_str = nullptr;   // the ConnBuffer's buff
    char* out_json_str = nullptr;  // new[]; none until dispatched
    s32 ret_code = 0;
    size_t out_len = 0;  // of out_json_str, taken once: a reply goes out in many windows
    // A view written in pieces: out_json_str holds the piece being written,
    // rest makes the ones that follow, and shown keeps the reply's start for
    // the debug line that ends the reply.
    ViewPieces* rest = nullptr;
    std::string shown;
    bool status_written = false;
};

// One web-server connection with a "/ZEB" request in progress.
struct ConnBuffer {
    void* conn;
    char* buff;      // grows as the body arrives, to Content-Length + 1 bytes; NUL-terminated
    size_t length;   // Content-Length
    size_t ptr;      // body bytes received; once recorded: reply bytes written
    JSON_EXT* j;
    size_t room;     // bytes allocated at buff, counted in pending_body_bytes until recorded
    std::string requester;  // REMOTE_USER: whose share of the pending bodies the room takes
};

// A peer operation waiting for the next pass, with the sender intake
// authenticated.
struct QueuedOperation {
    ZEBOperation* op;
    std::string cluster_uuid;  // "" when none
    bool local_host;
    std::string requester;     // the caller's cluster id, for messages
    std::string key;           // whose share of the queue it takes
};

std::vector<ConnBuffer*> cb_list;
std::vector<JSON_EXT*> recv_json_ext_list;
std::deque<QueuedOperation> internal_msg_queue;

const char* const ZEB_DOMAIN = "zeb_domain";
const char* const ZEB_IDENTITY_TYPE = ".tul";
const size_t DEFAULT_MAX_BODY = 4u << 20;
// Bodies still arriving hold at most this much memory together.
const size_t DEFAULT_MAX_PENDING_BODIES = 64u << 20;
const size_t FIRST_BODY_ROOM = 16u << 10;
size_t pending_body_bytes = 0;
// The pending bytes of each requester (its REMOTE_USER): one requester may
// hold a quarter of the total, so that no one client's unfinished bodies
// shut out the others.
std::unordered_map<std::string, size_t> pending_per_requester;
const size_t PENDING_SHARES = 4;

// Bounds that normal traffic never comes near: a peer's operation list holds
// two operations (a state update and its machine count), and the queue a few
// operations per peer and pass.
const size_t MAX_OPERATIONS_PER_REQUEST = 256;
const size_t MAX_QUEUED_OPERATIONS = 8192;
// What one sender may have waiting, so that no one sender fills the queue
// for the others.
const size_t MAX_QUEUED_PER_SENDER = 1024;
std::unordered_map<std::string, size_t> queued_per_sender;
// One pass performs at most this many queued operations, and starts no new
// one after this many milliseconds; the rest waits for the following passes.
const size_t QUEUE_SLICE_OPERATIONS = 256;
const u32 QUEUE_SLICE_MS = 100;

char* error_reply(s32 id, const char* fmt, const char* arg = nullptr)
{
    TAQErrorMsg msg;
    msg.format_err_msg(LOG_CATEGORY, id, fmt, arg);
    return msg.to_response_JSON(false);
}

char* copy_text(const char* s)
{
    size_t n = std::strlen(s);
    char* p = new char[n + 1];
    std::memcpy(p, s, n + 1);
    return p;
}

// Counts (or, with a negative count, releases) n bytes of a share.
void count_share(std::unordered_map<std::string, size_t>& shares, const std::string& key, long n)
{
    size_t& held = shares[key];
    held = (size_t)((long)held + n);
    if (held == 0)
        shares.erase(key);
}

size_t share_held(const std::unordered_map<std::string, size_t>& shares, const std::string& key)
{
    auto it = shares.find(key);
    return it != shares.end() ? it->second : 0;
}

// The room of an unfinished body, counted in the total and in its
// requester's share (negative: released).
void count_pending(const ConnBuffer* cb, long n)
{
    pending_body_bytes = (size_t)((long)pending_body_bytes + n);
    count_share(pending_per_requester, cb->requester, n);
}

void clean_connbuffer_fully(const ConnBuffer* cb)
{
    if (cb == nullptr)
        return;
    if (cb->j != nullptr) {
        for (auto it = recv_json_ext_list.begin(); it != recv_json_ext_list.end(); ++it)
            if (*it == cb->j) {
                recv_json_ext_list.erase(it);
                break;
            }
        delete[] cb->j->out_json_str;
        delete cb->j->rest;
        delete cb->j;
    } else {
        count_pending(cb, -(long)cb->room);
    }
    delete[] cb->buff;
    delete cb;
}

void drop_connbuffer(ConnBuffer* cb)
{
    for (auto it = cb_list.begin(); it != cb_list.end(); ++it)
        if (*it == cb) {
            cb_list.erase(it);
            break;
        }
    clean_connbuffer_fully(cb);
}

ConnBuffer* find_connbuffer(void* conn)
{
    for (ConnBuffer* cb : cb_list)
        if (cb->conn == conn)
            return cb;
    return nullptr;
}

// The cluster uuid of a peer daemon's identity: the user of the domain
// "zeb_domain" (at any broker) of type "tul"; "" for any other identity.
std::string identity_uuid(const std::string& remote_user)
{
    size_t at = remote_user.find('@');
    const size_t tn = std::strlen(ZEB_IDENTITY_TYPE);
    if (at == std::string::npos || at == 0 || remote_user.size() < at + 1 + tn ||
        remote_user.compare(remote_user.size() - tn, tn, ZEB_IDENTITY_TYPE) != 0)
        return std::string();
    std::string domain = remote_user.substr(at + 1, remote_user.size() - tn - at - 1);
    if (domain != ZEB_DOMAIN && domain.compare(0, std::strlen(ZEB_DOMAIN) + 1, std::string(ZEB_DOMAIN) + "@") != 0)
        return std::string();
    return remote_user.substr(0, at);
}

// Whether text is one of this host's addresses (loopback included).
bool is_local_address(const char* text)
{
    if (text == nullptr)
        return false;
    in6_addr a6;
    in_addr a4;
    bool v4 = inet_pton(AF_INET, text, &a4) == 1;
    bool v6 = !v4 && inet_pton(AF_INET6, text, &a6) == 1;
    if (!v4 && !v6)
        return false;
    if (v6 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        std::memcpy(&a4, &a6.s6_addr[12], 4);
        v4 = true;
        v6 = false;
    }
    if (v4 && (ntohl(a4.s_addr) >> 24) == 127)
        return true;
    if (v6 && IN6_IS_ADDR_LOOPBACK(&a6))
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr)
            continue;
        if (v4 && i->ifa_addr->sa_family == AF_INET)
            found = std::memcmp(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, &a4, sizeof a4) == 0;
        else if (v6 && i->ifa_addr->sa_family == AF_INET6)
            found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &a6, sizeof a6) == 0;
    }
    freeifaddrs(list);
    return found;
}

const char* local_cluster_uuid_known()
{
    HostConfig* hc = HostConfig::instance();
    Cluster* c = Cluster::find_by_name(hc->get_local_cluster_name());
    if (c != nullptr && c->get_uuid() != nullptr && c->get_uuid()[0] != '\0')
        return c->get_uuid();
    return hc->get_local_clusteruuid();
}

// The sender as intake knows it: a peer daemon's cluster from its credential,
// whether it is a program of this host (one that presents the local
// cluster's own credential; being on this host alone is not enough), the
// caller's cluster id as messages name it: the user name up to its first
// '@', and whose share of the queue its operations take: its cluster, or
// the identity itself when it is no cluster's.
struct Sender {
    std::string uuid;
    bool local_host;
    std::string requester;
    std::string key;
};

Sender sender_of(const char* remote_user, const char* remote_addr)
{
    Sender s;
    const char* user = remote_user != nullptr ? remote_user : "";
    s.uuid = identity_uuid(user);
    s.requester.assign(user, std::strcspn(user, "@"));
    s.local_host = false;
    if (!s.uuid.empty() && is_local_address(remote_addr)) {
        const char* local = local_cluster_uuid_known();
        s.local_host = local != nullptr && strcasecmp(local, s.uuid.c_str()) == 0;
    }
    if (s.uuid.empty()) {
        s.key = std::string("u ") + user;
    } else {
        s.key = "c " + s.uuid;
        for (char& c : s.key)
            c = (char)std::tolower((unsigned char)c);
    }
    return s;
}

OperationSource source_of(const std::string& uuid, bool local_host)
{
    OperationSource src = {uuid.empty() ? nullptr : uuid.c_str(), local_host};
    return src;
}

// The handler of an object type; none for a type outside the table.
bool call_handler(ZEBOperation* op, bool is_cli_op, const OperationSource& src, const std::string& requester,
                  const char*& reply)
{
    const char* type = op->get_object_type();
    reply = nullptr;
    if (std::strcmp(type, "QuillonService") == 0)
        reply = QuillonService::process_operation(op, is_cli_op, src);
    else if (std::strcmp(type, "ServiceGroup") == 0)
        reply = ServiceGroup::process_operation(op, is_cli_op, src);
    else if (std::strcmp(type, "ObjectCache") == 0)
        reply = ObjectCache::process_operation(op, is_cli_op, src);
    else if (std::strcmp(type, "Daemon") == 0)
        reply = process_operation(op, is_cli_op, src, requester.c_str());
    else if (std::strcmp(type, "VirtualMachine") == 0)
        reply = VirtualMachine::process_operation(op, is_cli_op);
    else if (std::strcmp(type, "Task") == 0)
        reply = Task::process_operation(op, is_cli_op, src);
    else if (std::strcmp(type, "Cluster") == 0)
        reply = Cluster::process_operation(op, is_cli_op, src);
    else
        return false;
    return true;
}

bool is_action(const char* op_type)
{
    for (argvalue_t a : {ARG_START, ARG_STOP, ARG_FLUSH})
        if (op_type != nullptr && std::strcmp(op_type, argname(a)) == 0)
            return true;
    return false;
}

// The existence and access checks of a service action, for the cluster whose
// credential the caller presented (none: no cluster); a refusal text or none.
const char* check_service_action(ZEBOperation* op, const std::string& cluster_uuid, const std::string& requester)
{
    if (!QuillonService::is_exist(op, true)) {
        const char* name = op->get_first_object_name();
        return error_reply(40242, "Quillon Service %s does not exist", name != nullptr ? name : "");
    }
    if (!QuillonService::is_authorized(op, true, cluster_uuid.empty() ? nullptr : cluster_uuid.c_str()))
        return error_reply(30068, "User %s does not have access", requester.c_str());
    return nullptr;
}

void peer_bookkeeping(ZEBOperation* op, const char* cluster_id, const char* remote_addr)
{
    bool eligible = cluster_id != nullptr && remote_addr != nullptr && std::strcmp(remote_addr, "127.0.0.1") != 0 &&
                    std::strcmp(remote_addr, "0:0:0:0:0:0:0:1") != 0 && std::strcmp(remote_addr, "::1") != 0;
    Cluster* c = cluster_id != nullptr ? Cluster::find(cluster_id) : nullptr;
    if (c == nullptr)
        return;
    c->update_vm_cluster();
    s32 major = op->get_source_major_min_version();
    s32 maint = op->get_source_maint_ppatch_version();
    if (major != -1 && maint != -1 && (major != c->get_zeb_major_min_version() ||
                                       maint != c->get_zeb_maint_ppatch_version())) {
        char version[32];
        version[0] = '\0';
        op->get_source_version_str(version, sizeof version);
        if (version[0] != '\0')
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30103, "Version of zebd on cluster [%s]  is %s", c->name(), version);
        c->set_zeb_version(major, maint);
    }
    NVList* addrs = c->get_cluster_addresses();
    if (eligible && c->is_cluster_vip_available() && addrs != nullptr && addrs->count() == 1) {
        ZEB_DBG(DBG_MSG, "ClusterAddress is set so lastworking will not updated");
        eligible = false;
    }
    const char* lw = c->get_lastworking_ipaddr();
    if (eligible && lw != nullptr && std::strcmp(lw, remote_addr) == 0)
        eligible = false;
    if (eligible) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30102, "The 'last working address' attribute of cluster '%s' is set to '%s'.",
                cluster_id, remote_addr);
        c->set_lastworking_ipaddr(remote_addr);
        HostConfig::instance()->refresh_discovery(nullptr);
        ObjectCache::request_state_from_communicators();
    }
    if (c->try_initiate_inprogress_tasks())
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30106, "Initiated one or more tasks for the '%s' '%s'.", "cluster", c->name());
}

// Operations whose whole effect is their intake: carried out again on the
// next pass they do nothing, so they wait in no queue and no bound refuses
// them.
bool done_at_intake(ZEBOperation* op)
{
    const char* object = op->get_object_type();
    const char* type = op->get_operation_type();
    if (object == nullptr || type == nullptr || std::strcmp(object, "ObjectCache") != 0)
        return false;
    return std::strcmp(type, argname(ARG_ALIVE)) == 0 || std::strcmp(type, argname(ARG_CONTROLLER_HB)) == 0;
}

// The operations of a peer request that wait for the next pass: the
// operation itself, or each member of an operation list that makes a valid
// operation (new ones, owned by the caller). Collecting stops past the bound
// of one request; offered counts every member that is an object.
struct Waiting {
    std::vector<ZEBOperation*> ops;
    size_t offered;
    bool op_itself;
};

Waiting waiting_operations(ZEBOperation* op)
{
    Waiting w = {{}, 0, false};
    if (!op->is_operation_list()) {
        w.offered = 1;
        if (!done_at_intake(op)) {
            w.ops.push_back(op);
            w.op_itself = true;
        }
        return w;
    }
    VList* members = op->get_operation_list();
    for (VElem* e = members != nullptr ? members->head() : nullptr; e != nullptr; e = e->next()) {
        if (e->vtype() != VTYPE_NVLIST || e->getnvlist() == nullptr)
            continue;
        ++w.offered;
        if (w.ops.size() > MAX_OPERATIONS_PER_REQUEST)
            continue;
        ZEBOperation* member = ZEBOperation::create_from_JSON_data(e->getnvlist());
        if (member == nullptr)
            continue;
        if (done_at_intake(member))
            delete member;
        else
            w.ops.push_back(member);
    }
    return w;
}

// A request's waiting operations go into the queue together or not at all,
// so that a refused request can be sent again as it was. The refusal's text
// (new) when the bounds refuse them, else none.
char* queue_operations(const Waiting& w, const Sender& sender)
{
    size_t n = w.ops.size();
    size_t held = share_held(queued_per_sender, sender.key);
    const char* who = sender.requester.c_str();
    // Nothing of a refused request waits; the list's own count is what the sender sent.
    TAQErrorMsg msg;
    if (n > MAX_OPERATIONS_PER_REQUEST) {
        int count = (int)w.offered;
        int bound = (int)MAX_OPERATIONS_PER_REQUEST;
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40984,
                "Refused a request from '%s' with %d operations to carry out: one request may queue at most %d.", who,
                count, bound);
        msg.format_err_msg(LOG_CATEGORY, 40984,
                           "Refused a request from '%s' with %d operations to carry out: one request may queue at "
                           "most %d.",
                           who, count, bound);
        return msg.to_response_JSON(false);
    }
    if (held + n > MAX_QUEUED_PER_SENDER) {
        int count = (int)n;
        int waiting = (int)held;
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40989,
                "Refused a request from '%s' with %d operations to carry out: %d operations of that sender are "
                "already waiting.",
                who, count, waiting);
        msg.format_err_msg(LOG_CATEGORY, 40989,
                           "Refused a request from '%s' with %d operations to carry out: %d operations of that sender "
                           "are already waiting.",
                           who, count, waiting);
        return msg.to_response_JSON(false);
    }
    if (internal_msg_queue.size() + n > MAX_QUEUED_OPERATIONS) {
        int count = (int)n;
        int waiting = (int)internal_msg_queue.size();
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40985,
                "Refused a request from '%s' with %d operations to carry out: %d operations are already waiting.",
                who, count, waiting);
        msg.format_err_msg(LOG_CATEGORY, 40985,
                           "Refused a request from '%s' with %d operations to carry out: %d operations are already "
                           "waiting.",
                           who, count, waiting);
        return msg.to_response_JSON(false);
    }
    for (ZEBOperation* o : w.ops)
        internal_msg_queue.push_back({o, sender.uuid, sender.local_host, sender.requester, sender.key});
    if (n > 0)
        count_share(queued_per_sender, sender.key, (long)n);
    return nullptr;
}

// The debug text of a body: without any "ChildActionPassword" value, and no
// longer than a debug line can show. The log and the first-failure capture
// both format a line into that many bytes, and a reply can be megabytes long.
// The text lives in one kept buffer until the next call: each debug call site
// uses it within its own statement.
const std::string& loggable(const char* text)
{
    static thread_local std::string kept;
    zebhttpc::without_secrets(text, Log::FFDC_TEXT_BYTES, kept);
    return kept;
}

// Whether the start of a reply kept for its debug line shows as much as the
// whole reply would: cleaned of secrets it fills the line.
bool shows_enough(const std::string& start)
{
    return loggable(start.c_str()).size() >= Log::FFDC_TEXT_BYTES;
}

}  // namespace

size_t max_request_body()
{
    u32 v = HostConfig::instance()->get_unsigned_value("ZEBD_MAX_REQUEST_BODY");
    return v == 0xFFFFFFFFu || v == 0 ? DEFAULT_MAX_BODY : (size_t)v;
}

static size_t max_pending_bodies()
{
    u32 v = HostConfig::instance()->get_unsigned_value("ZEBD_MAX_PENDING_BODIES");
    return v == 0xFFFFFFFFu || v == 0 ? DEFAULT_MAX_PENDING_BODIES : (size_t)v;
}

// What one requester's unfinished bodies may hold: its part of the total,
// and never less than one body of the largest size.
static size_t pending_share(size_t total)
{
    size_t share = total / PENDING_SHARES;
    if (share <= max_request_body())
        share = max_request_body() + 1;
    return share < total ? share : total;
}

namespace {

// The refusal of a body that is too large, alone or with the others arriving.
void refuse_body(ehttpd_arg* arg)
{
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 30065, "Invalid request");
    char* text = error_reply(30065, "Invalid request");
    ehttpd_printf(arg, "%s", "HTTP/1.1 200 OK\r\n\r\n");
    ehttpd_printf_str(arg, text);
    delete[] text;
    arg->in.num_bytes = arg->in.len;
    arg->flags |= ARG_END_OF_OUTPUT;
}

// Room for n more body bytes; false when the bound of pending bodies, or the
// requester's share of it, refuses it.
bool make_room(ConnBuffer* cb, size_t n)
{
    size_t need = cb->ptr + n + 1;
    if (need <= cb->room)
        return true;
    size_t room = cb->room * 2 > need ? cb->room * 2 : need;
    if (room > cb->length + 1)
        room = cb->length + 1;
    size_t bound = max_pending_bodies();
    size_t more = room - cb->room;
    if (pending_body_bytes + more > bound ||
        share_held(pending_per_requester, cb->requester) + more > pending_share(bound))
        return false;
    char* grown = new char[room];
    std::memcpy(grown, cb->buff, cb->ptr + 1);
    delete[] cb->buff;
    cb->buff = grown;
    count_pending(cb, (long)more);
    cb->room = room;
    return true;
}

// The next piece of a view in place of the one written; false when it could
// not be made, and the reply then ends where it is.
bool next_piece(JSON_EXT* j)
{
    bool more = false;
    char* piece = j->rest->next_piece(more);
    if (!more || piece == nullptr) {
        delete j->rest;
        j->rest = nullptr;
    }
    if (piece == nullptr) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40977,
                "The reply to '%s' was cut short: the rest of its view could not be written.", j->remote_ipaddr.c_str());
        return false;
    }
    if (!shows_enough(j->shown))
        j->shown += piece;
    delete[] j->out_json_str;
    j->out_json_str = piece;
    j->out_len = std::strlen(piece);
    return true;
}

}  // namespace

void process_zeb(ehttpd_arg* arg)
{
    const char* method = ehttpd_get_env(arg, "REQUEST_METHOD");
    if (method == nullptr) {
        ZEB_DBG(DBG_NETWORK1, "NULL request method");
        return;
    }
    if (std::strcmp(method, "POST") != 0)
        return;
    ConnBuffer* cb = find_connbuffer(arg->priv);
    if ((arg->flags & ARG_CONNECTION_CLOSING) != 0) {
        if (cb != nullptr)
            drop_connbuffer(cb);
        return;
    }
    if (cb == nullptr) {
        long cl = ehttpd_content_length(arg);
        if (cl < 0 || (size_t)cl > max_request_body()) {
            // Nothing is allocated from a length the bound refuses.
            refuse_body(arg);
            return;
        }
        // The declared length is only a promise: memory follows the bytes.
        // A first small room is always given, so that the usual small
        // request is served while large ones are being held up.
        size_t room = (size_t)cl < FIRST_BODY_ROOM ? (size_t)cl + 1 : FIRST_BODY_ROOM;
        const char* user = ehttpd_get_env(arg, "REMOTE_USER");
        cb = new ConnBuffer{arg->priv, new char[room], (size_t)cl, 0, nullptr, room, user != nullptr ? user : ""};
        count_pending(cb, (long)room);
        cb->buff[0] = '\0';
        cb_list.push_back(cb);
    }
    if (cb->j == nullptr) {
        if (cb->ptr < cb->length && arg->in.len > 0) {
            size_t n = (size_t)arg->in.len;
            if (n > cb->length - cb->ptr)
                n = cb->length - cb->ptr;
            if (!make_room(cb, n)) {
                drop_connbuffer(cb);
                refuse_body(arg);
                return;
            }
            std::memcpy(cb->buff + cb->ptr, arg->in.buf, n);
            cb->ptr += n;
            cb->buff[cb->ptr] = '\0';
        }
        arg->in.num_bytes = arg->in.len;
        if ((arg->flags & ARG_MORE_POST_DATA) != 0 && cb->ptr < cb->length)
            return;
        const char* user = ehttpd_get_env(arg, "REMOTE_USER");
        const char* addr = ehttpd_get_env(arg, "REMOTE_ADDR");
        if (user == nullptr || addr == nullptr) {
            arg->flags |= ARG_END_OF_OUTPUT;
            drop_connbuffer(cb);
            return;
        }
        cb->j = new JSON_EXT();
        cb->j->remote_user = user;
        cb->j->remote_ipaddr = addr;
        cb->j->in_json_str = cb->buff;
        count_pending(cb, -(long)cb->room);  // a complete body no longer counts
        cb->ptr = 0;
        recv_json_ext_list.push_back(cb->j);
        return;
    }
    arg->in.num_bytes = arg->in.len;
    JSON_EXT* j = cb->j;
    if (j->out_json_str == nullptr)
        return;
    if (!j->status_written && j->ret_code == 0)
        ehttpd_printf(arg, "%s", "HTTP/1.1 200 OK\r\n\r\n");
    j->status_written = true;
    cb->ptr += (size_t)ehttpd_printf_str(arg, j->out_json_str + cb->ptr);
    // At most one new piece per call: the rest of the view waits for the
    // connection to take this one, and other requests are served meanwhile.
    if (cb->ptr == j->out_len && j->rest != nullptr && next_piece(j)) {
        cb->ptr = (size_t)ehttpd_printf_str(arg, j->out_json_str);
    }
    if (cb->ptr < j->out_len || j->rest != nullptr)
        return;
    ZEB_DBG(DBG_NETWORK3, "Sending response [%s] to sender address [%s]\n",
            loggable(j->shown.empty() ? j->out_json_str : j->shown.c_str()).c_str(), j->remote_ipaddr.c_str());
    arg->flags |= ARG_END_OF_OUTPUT;
    drop_connbuffer(cb);
}

static const char* dispatch_text(char* text, size_t length, const char* remote_user, const char* remote_addr,
                                 ViewPieces** rest);

void dispatch_received_requests()
{
    // A handler may stop the daemon or queue more; the list itself changes
    // only in the web server's calls, never during this loop.
    for (JSON_EXT* j : recv_json_ext_list) {
        if (j->out_json_str != nullptr)
            continue;
        const char* body = j->in_json_str;
        const char* first = std::strchr(body, '{');
        const char* last = std::strrchr(body, '}');
        bool braced = first != nullptr && last != nullptr && last > first;
        const char* from = braced ? first : body;
        size_t n = braced ? (size_t)(last + 1 - first) : std::strlen(body);
        char* copy = new char[n + 1];
        std::memcpy(copy, from, n);
        copy[n] = '\0';
        const char* reply = dispatch_text(copy, n, j->remote_user.c_str(), j->remote_ipaddr.c_str(), &j->rest);
        j->out_json_str = reply != nullptr ? const_cast<char*>(reply) : copy_text("error");
        j->out_len = std::strlen(j->out_json_str);
        if (j->rest != nullptr)
            j->shown = j->out_json_str;
    }
}

void release_received_requests()
{
    while (!cb_list.empty())
        drop_connbuffer(cb_list.back());
    while (!internal_msg_queue.empty()) {
        delete internal_msg_queue.front().op;
        internal_msg_queue.pop_front();
    }
    queued_per_sender.clear();
}

const char* process_message_internal(char* request, const char* remote_user, const char* remote_addr)
{
    if (request == nullptr)
        return error_reply(30065, "Invalid request");
    size_t length = std::strlen(request);
    char* copy = new char[length + 1];
    std::memcpy(copy, request, length + 1);
    return dispatch_text(copy, length, remote_user, remote_addr, nullptr);
}

// The dispatcher of a new[] text of length bytes, which it takes; with rest,
// a view may answer with its first piece and leave the others there.
static const char* dispatch_text(char* text, size_t length, const char* remote_user, const char* remote_addr,
                                 ViewPieces** rest)
{
    ZEB_DBG(DBG_MSG, "Recvd message [%s] of length [%d].", loggable(text).c_str(), (int)length);
    // The parser frees the text.
    JSONParser parser(text);
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    VList* values = nullptr;
    if (parser.parse(pe) && parser.input_complete())
        values = extractor.extract_data();
    VElem* first = values != nullptr ? values->head() : nullptr;
    if (values == nullptr || values->count() != 1 || first->vtype() != VTYPE_NVLIST || first->getnvlist() == nullptr) {
        delete values;
        return error_reply(30066, "Invalid request. Incorrect format");
    }
    ZEBOperation* op = ZEBOperation::create_from_JSON_data(first->getnvlist());
    if (op == nullptr) {
        delete values;
        return error_reply(30067, "Invalid request. Incorrect parameters");
    }
    Sender sender = sender_of(remote_user, remote_addr);
    bool cli = op->is_cli_operation();
    bool owned_by_queue = false;
    char* refusal = nullptr;
    if (cli) {
        ZEB_DBG(DBG_NETWORK1, "Received CLI operation [%s] from cluster [%s@%s]\n", op->get_operation_type(),
                sender.requester.c_str(), remote_addr);
    } else {
        Waiting w = waiting_operations(op);
        refusal = queue_operations(w, sender);
        if (refusal == nullptr) {
            owned_by_queue = w.op_itself;
        } else {
            for (ZEBOperation* o : w.ops)
                if (o != op)
                    delete o;
        }
        ZEB_DBG(DBG_NETWORK1, "Received peer operation [%s] from cluster [%s@%s]\n", op->get_operation_type(),
                sender.requester.c_str(), remote_addr);
        peer_bookkeeping(op, sender.uuid.empty() ? nullptr : sender.uuid.c_str(), remote_addr);
    }
    OperationSource src = source_of(sender.uuid, sender.local_host);
    const char* type = op->get_object_type();
    const char* reply = nullptr;
    op->take_reply_in_pieces(rest != nullptr);
    // A peer's intake runs whatever the queue took: for a heartbeat it is
    // the whole effect. Only what was to wait is refused.
    if (cli && std::strcmp(type, "QuillonService") == 0 &&
        (reply = check_service_action(op, sender.uuid, sender.requester)) != nullptr) {
        // refused before the handler
    } else if (!call_handler(op, cli, src, sender.requester, reply)) {
        reply = error_reply(30069, "Invalid request. Object type %s not found", type);
    }
    // The queue carries the operation out again later, in one piece.
    op->take_reply_in_pieces(false);
    ViewPieces* pieces = op->reply_pieces();
    if (refusal != nullptr) {
        delete[] reply;
        reply = refusal;
        delete pieces;
    } else if (rest != nullptr) {
        *rest = pieces;
    } else {
        delete pieces;
    }
    delete values;
    if (!owned_by_queue)
        delete op;
    return reply;
}

void process_message_queue()
{
    // One slice per pass, so that a long queue never holds up the requests
    // of the pass; operations queued while these run wait for a later pass.
    size_t n = internal_msg_queue.size() < QUEUE_SLICE_OPERATIONS ? internal_msg_queue.size()
                                                                   : QUEUE_SLICE_OPERATIONS;
    u32 begun = TAQGetElapsedTime(1000);
    for (size_t i = 0; i < n && !internal_msg_queue.empty(); ++i) {
        if (i > 0 && (u32)(TAQGetElapsedTime(1000) - begun) >= QUEUE_SLICE_MS)
            break;
        QueuedOperation q = internal_msg_queue.front();
        internal_msg_queue.pop_front();
        count_share(queued_per_sender, q.key, -1);
        OperationSource src = source_of(q.cluster_uuid, q.local_host);
        const char* type = q.op->get_object_type();
        const char* reply = nullptr;
        if (std::strcmp(type, "QuillonService") == 0 && is_action(q.op->get_operation_type()) &&
            (reply = check_service_action(q.op, q.cluster_uuid, q.requester)) != nullptr) {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 30068, "User %s does not have access",
                    q.requester.empty() ? "unknown" : q.requester.c_str());
        } else if (!call_handler(q.op, true, src, q.requester, reply)) {
            ZEB_LOG(SEV_ERR, LOG_CATEGORY, 30104, "Unknown operation message for [%s] in internal queue.\n", type);
        }
        delete[] reply;
        delete q.op;
    }
}

bool queued_operations_waiting() { return !internal_msg_queue.empty(); }
