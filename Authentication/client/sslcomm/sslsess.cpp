// The session cache: the memory map with its LRU list, session files, the
// resumption offer before a client handshake and the bookkeeping after it,
// and the shared ticket keys with their rotation.
#include "sslsess.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "at_cert.h"
#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_trace.h"
#include "at_utils.h"
#include "atssl_config.h"
#include "credmgr.h"
#include "sslcomm_status.h"
#include "sslctxmgr.h"

namespace {

using Map = std::unordered_map<std::string, atssl_map_node_t*>;

// The cache struct holds its map and lock as untyped pointers; these two casts are where they
// regain their C++ types. The map can be null, so callers test c->map before they use the result.
Map* map_of(atssl_scache_t* c) { return static_cast<Map*>(c->map); }
std::shared_mutex* lock_of(atssl_scache_t* c) { return static_cast<std::shared_mutex*>(c->lock); }

// The counters are raised with and without the cache lock held, so the addition is atomic; relaxed
// order is enough because nothing else is read on the strength of a counter.
void bump(int* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

// Returns the status it was given, so a caller can record an error and return it in one statement.
// The func number tells the reporting functions apart, 600 to 604 here.
int put(int func, int status, const char* text)
{
    at_error_put(AT_ERRMOD_SSL, func, status, "sslsess.c", __LINE__, text);
    return status;
}

// Drops one reference and frees session and node when the last is gone. A node in the map cannot
// reach zero here as long as the map's own reference stands. Null is accepted, so callers can
// release the result of a failed insert without a test.
void node_release(atssl_map_node_t* n)
{
    if (n && --n->refs == 0) {
        SSL_SESSION_free(n->session);
        at_free(n);
    }
}

// A missing neighbour means the node is at that end of the list, so the head or tail moves
// instead. The node must be linked: for one already taken out both pointers are null, and a second
// call would set head and tail to null and lose the list.
void lru_unlink(atssl_scache_t* c, atssl_map_node_t* n)
{
    if (n->prev) n->prev->next = n->next; else c->lru_head = n->next;
    if (n->next) n->next->prev = n->prev; else c->lru_tail = n->prev;
    n->prev = n->next = nullptr;
}

// The head is the most recently used entry and the tail the next to be ejected. The first node of
// an empty list becomes both.
void lru_push_head(atssl_scache_t* c, atssl_map_node_t* n)
{
    n->prev = nullptr;
    n->next = c->lru_head;
    if (c->lru_head) c->lru_head->prev = n;
    c->lru_head = n;
    if (!c->lru_tail) c->lru_tail = n;
}

// Takes the node out of the map and the list; the map's reference goes.
void mem_drop(atssl_scache_t* c, atssl_map_node_t* n)
{
    // The key for the erase is built from the node's own text, so this has to happen before
    // node_release, which may free the node. A caller that still needs the node afterwards must
    // hold a reference of its own.
    map_of(c)->erase(std::string(n->key, size_t(n->key_len)));
    lru_unlink(c, n);
    n->in_map = 0;
    --c->entries;
    node_release(n);
}

// Looks up a key; the caller gets a copy of the session to offer.
atssl_map_node_t* mem_retrieve(atssl_scache_t* c, const std::string& key)
{
    // Without a map there is no memory cache in this mode, and the lookup is not counted as a
    // miss.
    if (!c->map)
        return nullptr;
    // A lookup changes the list and the reference count, so it takes the lock exclusively even
    // though the map itself is just read.
    std::unique_lock<std::shared_mutex> g(*lock_of(c));   // the hit moves to the head
    auto it = map_of(c)->find(key);
    if (it == map_of(c)->end()) {
        bump(&c->stats.misses);
        return nullptr;
    }
    atssl_map_node_t* n = it->second;
    lru_unlink(c, n);
    lru_push_head(c, n);
    // This reference belongs to the caller, who must give it back with node_release. It keeps the
    // node alive if another connection replaces or ejects the entry in the meantime. The session
    // copy is made later, in offer.
    ++n->refs;
    return n;
}

// Stores a duplicate of the session under the key and returns the node with a reference for the
// caller, or null when memory runs out or the cache has no room at all. It takes no lock: the
// caller holds the cache lock exclusively. A null result leaves the caller's own session
// untouched.
atssl_map_node_t* mem_insert(atssl_scache_t* c, const std::string& key, SSL_SESSION* s)
{
    auto* n = static_cast<atssl_map_node_t*>(at_calloc(sizeof(atssl_map_node_t), nullptr));
    if (!n)
        return nullptr;
    n->key = at_chain_alloc_string_val(reinterpret_cast<void**>(&n), key.c_str());
    n->key_len = int(key.size());
    n->session = SSL_SESSION_dup(s);
    // The node is not linked anywhere yet, so it is freed directly and not through mem_drop.
    if (!n->key || !n->session) {
        SSL_SESSION_free(n->session);
        at_free(n);
        return nullptr;
    }
    n->refs = 2;   // the map and the caller
    n->in_map = 1;
    // An older entry under the same key must leave first. Overwriting the map slot alone would
    // leave the old node in the LRU list, still counted in entries.
    auto it = map_of(c)->find(key);
    if (it != map_of(c)->end())
        mem_drop(c, it->second);
    (*map_of(c))[key] = n;
    lru_push_head(c, n);
    ++c->entries;
    // Ejects from the tail until the limit holds. With a limit of 256, the 257th entry pushes out
    // the one that was used longest ago. With a limit of 0 the new node is itself the tail and
    // goes again at once.
    while (c->entries > c->in_memory_size && c->lru_tail) {
        atssl_map_node_t* tail = c->lru_tail;
        yublog_msg(2, "session cache full; ejecting %x; ref count %d", unsigned(uintptr_t(tail->session)),
                   tail->refs);
        bump(&c->stats.cache_full);
        bool self = tail == n;
        mem_drop(c, tail);
        // mem_drop took the map's reference, from 2 to 1; the caller's is released here as well,
        // which frees the node, and null tells the caller that nothing was kept.
        if (self) {
            node_release(n);
            return nullptr;
        }
    }
    return n;
}

// Builds the cache key from certificate hash, service mask and peer, so that a session is offered
// again just for the same credential, service and peer. With hash "1a2b3c4d", mask 1 and peer
// "host:443" the key is "1a2b3c4d-1.host:443"; without a certificate it is "1.host:443".
std::string peer_key(sslconn_t* conn, const char* cert_hash, const char* peer_id, int len)
{
    std::string key;
    if (cert_hash && *cert_hash)
        key = std::string(cert_hash) + "-";
    key += std::to_string(conn->service_mask) + ".";
    key.append(peer_id, size_t(len));
    return key;
}

std::string join(const at_string_t* dir, const std::string& name)
{
    return std::string(dir->data, dir->length) + "/" + name;
}

// Accepts lower case alone, since the file names are written with "%02x". Characters are checked
// up to n, so the caller must know that the text is long enough.
bool is_hex(const char* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f')))
            return false;
    return true;
}

// An alternate path is removed only when it lies in the session directory
// and is named as the cache names alternate files.
bool valid_alternate(const at_string_t* root, const std::string& alt)
{
    std::string dir(root->data, root->length);
    // The name part is 8 hash digits, a dash and 40 digest digits, 8 + 1 + 40 = 49 characters
    // after the slash. The length is compared first, so the indexing that follows stays inside the
    // string. A further slash in the name would fail is_hex, which rules out subdirectories and
    // "..".
    if (alt.size() != dir.size() + 1 + 49 || alt.compare(0, dir.size(), dir) != 0 || alt[dir.size()] != '/')
        return false;
    const char* name = alt.c_str() + dir.size() + 1;
    return is_hex(name, 8) && name[8] == '-' && is_hex(name + 9, 40);
}

// Returns an empty string when the BIO cannot be made or the session cannot be written; disk_write
// takes that as failure. The text must be copied out before BIO_free, because BIO_get_mem_data
// points into the BIO's own buffer.
std::string session_pem(SSL_SESSION* s)
{
    BIO* b = BIO_new(BIO_s_mem());
    std::string out;
    if (b && PEM_write_bio_SSL_SESSION(b, s)) {
        char* d = nullptr;
        long n = BIO_get_mem_data(b, &d);
        out.assign(d, size_t(n));
    }
    BIO_free(b);
    return out;
}

// Replaces the file's content or creates it with access for the owner alone, as the text contains
// the session's secrets. O_NOFOLLOW makes the open fail when the last path component is a symbolic
// link, so the write cannot be led to another file.
int write_file(const std::string& path, const std::string& text)
{
    int fd = -1;
    if (at_os_open2_nr(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, &fd) != AT_OK || fd < 0) {
        yublog_msg(1, "failed to create bio for session file <%s>", path.c_str());
        return ZELKAT_ERR_OPENFILE;
    }
    int rc = at_os_write_all(fd, text.data(), text.size()) == 0 ? AT_OK : AT_E_WRITE_FILE;
    close(fd);
    return rc;
}

// Writes the session under its primary name, the digest of the cache key. If the connection had a
// certificate, it writes a second file named hash, dash, primary name. The primary file then
// starts with a line giving the path of the second, which is how sslsess_file_remove finds it,
// while the hash prefix is what atssl_delete_sessions searches for.
int disk_write(atssl_scache_t* c, atssl_csinfo_t* ci, SSL_SESSION* s)
{
    char primary[41];
    sslsess_primary_name(ci->peer_id, ci->peer_id_len, primary);
    std::string pem = session_pem(s);
    if (pem.empty()) {
        yublog_msg(1, "failed to write ssl session <%s>", primary);
        return AT_E_WRITE_FILE;
    }
    std::string ppath = join(&c->root_dir, primary);
    std::string apath;
    std::string text = pem;
    if (ci->had_cert) {
        apath = join(&c->root_dir, std::string(ci->cert_hash) + "-" + primary);
        text = std::string(SCACHE_ALT_LINE) + "=" + apath + "\n" + pem;
    }
    int rc = write_file(ppath, text);
    if (rc == AT_OK && !apath.empty())
        rc = write_file(apath, pem);
    // If either write fails, both files go, so that no half-written session and no primary file
    // pointing to a missing alternate is left behind.
    if (rc != AT_OK) {
        unlink(ppath.c_str());
        if (!apath.empty())
            unlink(apath.c_str());
    }
    return rc;
}

// Removes the primary file and, through its first line, the alternate. The name comes from the
// cache key, or from the session ID when no key is given. A file that does not exist is no error
// here, and whatever the attempt left in the OpenSSL error queue is cleared.
void remove_files_of(atssl_scache_t* c, const char* key, int key_len, SSL_SESSION* s)
{
    if (!(c->cache_storage & SCACHE_STORE_DISK) || !c->root_dir.data)
        return;
    char primary[41];
    if (key) {
        sslsess_primary_name(key, key_len, primary);
    } else {
        unsigned len = 0;
        const unsigned char* id = SSL_SESSION_get_id(s, &len);
        sslsess_primary_name(reinterpret_cast<const char*>(id), int(len), primary);
    }
    sslsess_file_remove(&c->root_dir, join(&c->root_dir, primary).c_str());
    ERR_clear_error();
}

// Keeps the ticket's bytes apart from the session, so that sslsess_after_connect can tell whether
// the server sent a different one. If there is no ticket or no memory, the length stays 0, the
// later comparison fails and the session is simply stored again.
void copy_ticket(atssl_csinfo_t* ci, SSL_SESSION* s)
{
    at_free(ci->ticket);
    ci->ticket = nullptr;
    ci->ticket_len = 0;
    const unsigned char* t = nullptr;
    size_t len = 0;
    SSL_SESSION_get0_ticket(s, &t, &len);
    if (t && len) {
        ci->ticket = static_cast<unsigned char*>(at_alloc(len));
        if (ci->ticket) {
            memcpy(ci->ticket, t, len);
            ci->ticket_len = int(len);
        }
    }
}

// Sessions without a ticket are neither stored nor read back from disk: resumption here rests on
// tickets alone.
bool has_ticket(SSL_SESSION* s)
{
    return s && SSL_SESSION_has_ticket(s);
}

// Offers a copy of the cached session; the map's own copy is never handed
// to the SSL library, which marks a session it drops as not resumable.
bool offer(sslconn_t* conn, SSL_SESSION* s, atssl_map_node_t* node)
{
    SSL_SESSION* copy = SSL_SESSION_dup(s);
    // SSL_set_session takes a reference of its own, so the one from SSL_SESSION_dup is still ours
    // to free on both paths. SSL_SESSION_free accepts the null of a failed duplication.
    if (!copy || SSL_set_session(conn->ssl, copy) != 1) {
        SSL_SESSION_free(copy);
        return false;
    }
    copy_ticket(conn->csinfo, copy);
    sslconn_set_csinfo(conn, copy, node);
    SSL_SESSION_free(copy);   // csinfo and the SSL object hold it now
    return true;
}

// The session files are read whole through the string the OS layer takes.
int read_session_file(const char* path, char** text, int* size)
{
    at_string_t p{nullptr, 0};
    at_strinit(&p, path);
    int rc = at_os_read_file(&p, text, size);
    at_strfini(&p);
    return rc;
}

// The certificate a ticket holds is read, when a ticket is opened and when
// the SSL library copies a session to make one, in a default library context
// that builds no public keys: a resumed connection checks no signature with
// its peer's key, a ticket is made from the certificate's bytes, and building
// the key is the dearest step of reading the certificate. From a ticket
// callback to the ticket key callback next to it, or, should the SSL library
// fail in between, until the call that ran the handshake returns. Every fetch
// of the SSL library names its context's library context meanwhile.
thread_local OSSL_LIB_CTX* t_default_before_ticket = nullptr;

// Switches this thread's default library context and remembers the former one. If a switch is
// already in force nothing happens; a second one would save the keyless context as the former
// default, and the real one would never be restored. Without a keyless context the default stays
// as it is.
void ticket_read_begin()
{
    OSSL_LIB_CTX* keyless = t_default_before_ticket ? nullptr : at_cert_keyless_context();
    if (keyless)
        t_default_before_ticket = OSSL_LIB_CTX_set0_default(keyless);
}

} // namespace

// Restores the default library context on this thread. It may be called at any time and more than
// once, because the saved pointer is cleared and a further call finds nothing to do.
extern "C" void sslsess_ticket_read_end(void)
{
    if (t_default_before_ticket) {
        OSSL_LIB_CTX_set0_default(t_default_before_ticket);
        t_default_before_ticket = nullptr;
    }
}

namespace {

// What every ticket the server issues carries beside its session, so that a
// connection resumed from it reports what its full handshake found:
//   byte 0  'Z'
//   byte 1  1: the peer's certificate verified, or none was asked for or
//           sent; 0: optional verification let a failed one in
//   byte 2  the service mask of the connection
// A ticket without it, of another service, or whose peer did not verify is
// not resumed: the client gets a full handshake and a new ticket.
constexpr size_t kTicketDataLen = 3;

// Used both to write the data and to build the value expected when a ticket comes back. Without a
// connection the second byte is 0, which ticket_opened refuses.
void ticket_data_of(const sslconn_t* c, unsigned char out[kTicketDataLen])
{
    out[0] = 'Z';
    out[1] = c && !c->verify_failed ? 1 : 0;
    out[2] = c ? static_cast<unsigned char>(c->service_mask) : 0;
}

// Runs before the session is encoded into a new ticket, so the data travels inside the encrypted
// part. A return of 0 tells the SSL library that the ticket could not be prepared.
int ticket_made(SSL* ssl, void*)
{
    unsigned char data[kTicketDataLen];
    ticket_data_of(sslconn_get_ex_data(ssl), data);
    return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), data, sizeof data);
}

// With the profile's keys the ticket key callback comes next and ends the
// reading that copies the session.
int ticket_made_keyless(SSL* ssl, void* arg)
{
    // The switch is made after ticket_made succeeded and not before, since after a failure the
    // ticket key callback would not follow to undo it.
    const int rc = ticket_made(ssl, arg);
    if (rc == 1)
        ticket_read_begin();
    return rc;
}

// Decides whether an opened ticket is used. IGNORE_RENEW leads to a full handshake with a new
// ticket, while a usable ticket keeps the SSL library's own verdict on whether to renew it.
SSL_TICKET_RETURN ticket_opened(SSL* ssl, SSL_SESSION* s, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                                void*)
{
    // Comes first, before the early return, so that the context switched by the ticket key
    // callback is restored for failed tickets too.
    sslsess_ticket_read_end();
    if ((status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) || !s)
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    const sslconn_t* c = sslconn_get_ex_data(ssl);
    void* data = nullptr;
    size_t len = 0;
    unsigned char want[kTicketDataLen];
    ticket_data_of(c, want);
    // The test of want[1] is needed beside the comparison: a ticket marked 0 would otherwise match
    // a connection whose own flag is 0 as well.
    if (!c || SSL_SESSION_get0_ticket_appdata(s, &data, &len) != 1 || len != kTicketDataLen || want[1] != 1 ||
        memcmp(data, want, kTicketDataLen) != 0) {
        yublog_msg(3, "ticket of another service or of an unverified peer; full handshake");
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
}

// Resumption from tickets on a context: the profile's shared ticket keys
// when the cache mode says so (else the context's own), the ticket data
// above, and no sessions kept by the SSL library itself.
void serve_tickets(SSL_CTX* ctx, int mode)
{
    if (mode & SCACHE_MODE_TICKETS)
        SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, sslsess_ticket_key_cb);
    // Without the profile's keys no ticket key callback follows to restore the default library
    // context, so the plain ticket_made, which does not switch it, is installed.
    SSL_CTX_set_session_ticket_cb(ctx, mode & SCACHE_MODE_TICKETS ? ticket_made_keyless : ticket_made,
                                  ticket_opened, nullptr);
    // Sessions are kept in this cache and in tickets, not in the SSL library's internal store. The
    // option cleared next is part of ATSSL_CTX_OPTIONS, and with it set no tickets would be issued
    // or offered.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
}

} // namespace

extern "C" {

// Turns a key of any length and content, including characters a file name cannot hold, into 40
// lower-case hexadecimal digits. Each snprintf writes two digits and a terminator that the next
// one overwrites; the last terminator lands in out[40], hence the 41 bytes.
void sslsess_primary_name(const char* key, int key_len, char out[41])
{
    unsigned char md[20];
    unsigned int mdlen = 0;
    EVP_Digest(key, size_t(key_len), md, &mdlen, EVP_sha1(), nullptr);
    for (int i = 0; i < 20; ++i)
        snprintf(out + 2 * i, 3, "%02x", md[i]);
}

// The last second still counts as valid: a session dated 1000 with a timeout of 86400 is good at
// 87400 and expired at 87401.
int sslsess_expired(SSL_SESSION* s)
{
    return SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) < long(at_cert_now());
}

int sslsess_map_entries(atssl_scache_t* c)
{
    if (!c || !c->map)
        return 0;
    std::shared_lock<std::shared_mutex> g(*lock_of(c));
    return c->entries;
}

// Takes the lock file in the configuration directory, for reading or writing. On success the
// caller owns the lock object and hands it to atssl_unlock_scache, which both releases and deletes
// it. On failure nothing stays allocated and *out is not set.
int atssl_lock_scache(zelkat_handle_t handle, int write, at_tflock_t** out)
{
    char* dir = nullptr;
    if (!out || atssl_get_config_dir(handle, &dir) != AT_OK)
        return ZELKAT_ERR_INVALIDARG;
    std::string path = std::string(dir) + "/" + SCACHE_LOCK_FILE;
    at_free(dir);
    at_tflock_t* l = at_tflock_new(0, "SessionStore", path.c_str());
    if (!l)
        return put(600, AT_E_SCACHE_LOCK, "SessionStore.lock");
    int rc = write ? ZELKAT_WLOCK(l) : ZELKAT_RLOCK(l);
    if (rc != AT_OK) {
        lock_delete(reinterpret_cast<zelkat_lock_t*>(l));
        return rc;
    }
    *out = l;
    return AT_OK;
}

void atssl_unlock_scache(at_tflock_t* l)
{
    if (!l)
        return;
    ZELKAT_RELEASE(l);
    lock_delete(reinterpret_cast<zelkat_lock_t*>(l));
}

// Gives the path of the session directory. With create 0 that is all, and the directory is not
// looked at. With create 1 it is made if absent and then checked. The path is already in *out when
// a later step fails, so the caller has to free the string in that case too.
int sslsess_session_dir(zelkat_handle_t handle, int create, at_string_t* out)
{
    char* dir = nullptr;
    int rc = atssl_get_config_dir(handle, &dir);
    if (rc != AT_OK)
        return rc;
    std::string path = std::string(dir) + "/" + SCACHE_SESSION_DIR;
    at_free(dir);
    rc = at_strassign(out, path.c_str());
    if (rc != AT_OK || !create)
        return rc;
    // Held from the test for the directory to its creation, so that two processes starting
    // together do not both try to create it. The second stat gives the checks below the data of
    // the new directory.
    at_tflock_t* lock = nullptr;
    if ((rc = atssl_lock_scache(handle, 1, &lock)) != AT_OK)
        return rc;
    at_stat_t st;
    if (at_os_stat_i(path.c_str(), &st) != AT_OK) {
        create_path_args_t args{{const_cast<char*>(path.c_str()), unsigned(path.size())}, 0700};
        rc = create_path_with_mode(&args);
        if (rc == AT_OK)
            rc = at_os_stat_i(path.c_str(), &st);
    }
    atssl_unlock_scache(lock);
    if (rc != AT_OK)
        return rc;
    // Session files hold master secrets: only a private directory will do.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        yublog_msg(1, "session directory %s is not private to its owner", path.c_str());
        return put(601, ZELKAT_ERR_CREDENTIAL, "session directory");
    }
    return AT_OK;
}

// Builds the cache from the caller's parameters or, without them, from the configuration, and
// prepares the context for tickets. *out stays null unless AT_OK is returned, and AT_SCACHE_E_OFF
// reports a cache that is switched off. If the session directory cannot be used, the cache is
// freed and tickets are turned off on the context.
int atssl_init_scache(zelkat_handle_t handle, SSL_CTX* ctx, zelkat_session_cache_params_t* params,
                      atssl_scache_t** out)
{
    if (!ctx || !out)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    int mode = 0;
    if (params) {
        // Both 0 and -1 mean off here; any other value turns on client and ticket use together.
        // From the configuration, 0 or less means off and larger values are cut to 3, so 7 acts as
        // 3.
        if (params->in_use == 0 || params->in_use == -1)
            return AT_SCACHE_E_OFF;
        mode = 3;
    } else {
        int rc = atssl_get_keyval(handle, ATSSL_SCACHE_SECTION, "CacheMode", ATSSL_KEY_INT, &mode);
        ERR_clear_error();
        if (rc != AT_OK)
            return ZELKAT_ERR_NOTFOUND;
        if (mode <= 0)
            return AT_SCACHE_E_OFF;
        if (mode > 3)
            mode = 3;
    }
    int idx = sslutl_get_at_data_index(2);
    // The handle is left on the context so that sslsess_cache_remove can find the cache again when
    // it is called without one.
    if (idx < 0 || SSL_CTX_set_ex_data(ctx, idx, handle) != 1)
        return put(602, ZELKAT_ERR_INVALIDARG, "SSL_CTX ex_data");
    auto* c = static_cast<atssl_scache_t*>(at_calloc(sizeof(atssl_scache_t), nullptr));
    if (!c)
        return ZELKAT_ERR_NOMEM;
    c->mode = mode;
    c->cache_storage = 1;
    c->in_memory_size = 256;
    c->on_disk_size = 20480;
    c->timeout = 86400;
    c->handle = handle;
    // Created before any step that can fail and lead to atssl_free_scache, which deletes it.
    c->lock = new std::shared_mutex();
    int rc = AT_OK;
    if (params) {
        c->cache_storage = params->storage;
    } else {
        int storage = 1;
        if (atssl_get_keyval(handle, ATSSL_SCACHE_SECTION, "CacheStorage", ATSSL_KEY_INT, &storage) == AT_OK)
            c->cache_storage = storage;
    }
    // A storage value outside 1 to 240 falls back to 1 instead of failing the setup.
    if (c->cache_storage < 1 || c->cache_storage > 240)
        c->cache_storage = 1;
    if (c->cache_storage & SCACHE_STORE_DISK)
        rc = sslsess_session_dir(handle, 1, &c->root_dir);
    if (rc == AT_OK) {
        int v = 0;
        if (atssl_get_keyval(handle, ATSSL_SCACHE_SECTION, "Timeout", ATSSL_KEY_INT, &v) == AT_OK)
            c->timeout = v;
        else
            yublog_msg(2, "atssl_get_keyval failed to get timeout from config. Using default timeout value of %d",
                       c->timeout);
        SSL_CTX_set_timeout(ctx, c->timeout);
        if (atssl_get_keyval(handle, ATSSL_SCACHE_SECTION, "InMemoryCacheSize", ATSSL_KEY_INT, &v) == AT_OK)
            c->in_memory_size = v;
        // A max_size of -1 means that the caller has no wish, and the configured value or the
        // default applies.
        if (params && params->max_size != -1)
            c->on_disk_size = params->max_size;
        else if (atssl_get_keyval(handle, ATSSL_SCACHE_SECTION, "OnDiskCacheSize", ATSSL_KEY_INT, &v) == AT_OK)
            c->on_disk_size = v;
        // A server that asks for client certificates must have a session ID context set, or the
        // SSL library refuses to resume sessions.
        SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("default"), 7);
        // The map exists just for client use with memory storage. Everywhere else a null map means
        // that this part of the cache is skipped.
        if ((c->mode & SCACHE_MODE_CLIENT) && (c->cache_storage & SCACHE_STORE_MEMORY))
            c->map = new Map();
    }
    // Configuration lookups may leave entries in the error queue, and SSL_get_error on a later
    // connection in this thread would take them for its own failure.
    ERR_clear_error();
    if (rc != AT_OK) {
        atssl_free_scache(handle, &c);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        return rc;
    }
    yublog_msg(3, "session cache params: mode %d storage %d memory %d disk %d timeout %d", c->mode, c->cache_storage,
               c->in_memory_size, c->on_disk_size, c->timeout);
    serve_tickets(ctx, c->mode);
    *out = c;
    return AT_OK;
}

// Gives another context the same timeout and ticket handling, under a session ID context chosen by
// the caller. Without an active cache the context is left unchanged.
void atssl_scache_serve(const atssl_scache_t* cache, SSL_CTX* ctx, const unsigned char* sid_ctx, unsigned sid_len)
{
    if (!cache || cache->mode <= 0 || !ctx)
        return;
    SSL_CTX_set_timeout(ctx, cache->timeout);
    SSL_CTX_set_session_id_context(ctx, sid_ctx, sid_len);
    serve_tickets(ctx, cache->mode);
}

// Empties the map, then deletes the lock, so no other thread may be using the cache. Nodes that a
// connection still refers to lose just the map's reference and live until sslconn_remove_csinfo.
// The ticket keys are wiped before the memory is returned.
void atssl_free_scache(zelkat_handle_t, atssl_scache_t** cache)
{
    if (!cache || !*cache)
        return;
    atssl_scache_t* c = *cache;
    if (c->map) {
        while (c->lru_head)
            mem_drop(c, c->lru_head);
        delete map_of(c);
    }
    delete lock_of(c);
    OPENSSL_cleanse(c->ticket_params, sizeof c->ticket_params);
    at_strfini(&c->root_dir);
    at_free(c);
    *cache = nullptr;
}

// Records which session and map node the connection uses, with references of its own to both. A
// null node is valid and means that the session is not in the map.
int sslconn_set_csinfo(sslconn_t* conn, SSL_SESSION* s, atssl_map_node_t* node)
{
    if (!conn || !conn->csinfo || !s)
        return ZELKAT_ERR_INVALIDARG;
    atssl_csinfo_t* ci = conn->csinfo;
    unsigned len = 0;
    const unsigned char* id = SSL_SESSION_get_id(s, &len);
    ci->session_id_len = int(len > 32 ? 32 : len);
    memcpy(ci->session_id, id, size_t(ci->session_id_len));
    // The new reference is taken before the old one is dropped, so passing the session already
    // held does not free it. The node is handled in the same order.
    SSL_SESSION_up_ref(s);
    SSL_SESSION_free(ci->session);
    ci->session = s;
    if (node != ci->node) {
        if (node)
            ++node->refs;
        node_release(ci->node);
        ci->node = node;
    }
    return AT_OK;
}

// Gives up session, node and ticket but keeps the csinfo with its peer key. Each pointer is
// cleared after its release, so a second call does no harm.
int sslconn_remove_csinfo(sslconn_t* conn)
{
    if (!conn || !conn->csinfo)
        return ZELKAT_ERR_INVALIDARG;
    atssl_csinfo_t* ci = conn->csinfo;
    yublog_msg(3, "removing at connection %x with session %x", unsigned(uintptr_t(conn)),
               unsigned(uintptr_t(ci->session)));
    ci->session_id_len = 0;
    SSL_SESSION_free(ci->session);
    ci->session = nullptr;
    node_release(ci->node);
    ci->node = nullptr;
    at_free(ci->ticket);
    ci->ticket = nullptr;
    ci->ticket_len = 0;
    return AT_OK;
}

// Prepares a connection for resumption before its handshake: it sets up the csinfo, looks in the
// memory map and then in the session files, and offers what it finds. AT_OK does not mean that a
// session was found, since a miss just leads to a full handshake. Errors are returned for missing
// arguments or memory.
int sslsess_load_peer_session(zelkat_handle_t handle, sslconn_t* conn, const char* cert_hash, const char* peer_id,
                              int peer_id_len)
{
    atssl_scache_t* c = at_client_get_ssl_scache ? at_client_get_ssl_scache(handle) : nullptr;
    if (!c || !conn || !peer_id)
        return ZELKAT_ERR_INVALIDARG;
    auto* ci = static_cast<atssl_csinfo_t*>(at_calloc(sizeof(atssl_csinfo_t), conn));
    if (!ci)
        return put(603, ZELKAT_ERR_NOMEM, "csinfo");
    // The full key, with hash and mask, is stored as the peer_id, so that sslsess_cache_insert and
    // the file functions later use the same key as this lookup.
    std::string key = peer_key(conn, cert_hash, peer_id, peer_id_len);
    ci->peer_id = at_chain_alloc_string_val(reinterpret_cast<void**>(&ci), key.c_str());
    if (!ci->peer_id)
        return put(603, ZELKAT_ERR_NOMEM, "Unable to chain alloc char array");
    ci->peer_id_len = int(key.size());
    if (cert_hash && *cert_hash) {
        ci->had_cert = 1;
        snprintf(ci->cert_hash, sizeof ci->cert_hash, "%s", cert_hash);
    }
    conn->csinfo = ci;

    if (atssl_map_node_t* n = mem_retrieve(c, key)) {
        bool ok = false;
        if (sslsess_expired(n->session)) {
            yublog_msg(3, "session expired");
            bump(&c->stats.timeouts);
        } else {
            ok = offer(conn, n->session, n);
        }
        if (!ok) {
            yublog_msg(3, "freeing bad session %x; ref count %d", unsigned(uintptr_t(n->session)), n->refs);
            // The last argument makes the function take the cache lock itself, which works because
            // mem_retrieve has released it. The reference from mem_retrieve keeps the node
            // readable until node_release below.
            sslsess_cache_remove(conn->ctx, c, n, ci->peer_id, n->session, 1);
        } else {
            yublog_msg(3, "set session %x to resume; ref count %d", unsigned(uintptr_t(n->session)), n->refs);
        }
        node_release(n);
        return AT_OK;
    }
    // Files are read just when both storage bits are set, the same condition under which
    // sslsess_cache_insert writes them.
    if ((c->cache_storage & (SCACHE_STORE_DISK | SCACHE_STORE_FILES)) != (SCACHE_STORE_DISK | SCACHE_STORE_FILES))
        return AT_OK;
    char primary[41];
    sslsess_primary_name(key.c_str(), int(key.size()), primary);
    std::string path = join(&c->root_dir, primary);
    SSL_SESSION* s = nullptr;
    // A missing or unreadable file is treated as a miss. The error queue is cleared so that the
    // handshake does not see the failure.
    if (sslsess_file_read(path.c_str(), &s) != AT_OK) {
        ERR_clear_error();
        return AT_OK;
    }
    bump(&c->stats.cb_hits);
    if (sslsess_expired(s) || !has_ticket(s)) {
        if (sslsess_expired(s))
            bump(&c->stats.timeouts);
        yublog_msg(3, "Removing the expired session");
        sslsess_file_remove(&c->root_dir, path.c_str());
    } else {
        atssl_map_node_t* n = nullptr;
        if (c->map) {
            std::unique_lock<std::shared_mutex> g(*lock_of(c));
            // Puts the session from the file into memory for the next connection. The result may
            // be null, for lack of memory or room; the session read from the file is then offered
            // without a node.
            n = mem_insert(c, key, s);
        }
        if (!offer(conn, n ? n->session : s, n)) {
            yublog_msg(3, "failed to set session %x to resume", unsigned(uintptr_t(s)));
            sslsess_file_remove(&c->root_dir, path.c_str());
        }
        node_release(n);
    }
    SSL_SESSION_free(s);
    ERR_clear_error();
    return AT_OK;
}

// Stores the session a handshake produced, in memory and on disk as configured, and makes it the
// connection's current one. With lock 0 the caller must already hold the cache lock exclusively,
// because it cannot be taken twice. Failure to write the files does not change the result.
int sslsess_cache_insert(SSL_CTX*, atssl_scache_t* c, sslconn_t* conn, SSL_SESSION* s, int lock)
{
    if (!c || !conn || !conn->csinfo || !conn->csinfo->peer_id || !has_ticket(s))
        return ZELKAT_ERR_INVALIDARG;
    atssl_csinfo_t* ci = conn->csinfo;
    // Expiry is judged on the library's clock, so the session is dated by it.
    SSL_SESSION_set_time(s, long(at_cert_now()));
    if (c->map) {
        std::unique_lock<std::shared_mutex> g(*lock_of(c), std::defer_lock);
        if (lock)
            g.lock();
        // The entry this connection started from goes out first, unless another connection has
        // already replaced it, which in_map shows. The connection's own reference keeps the node
        // alive until sslconn_set_csinfo exchanges it.
        if (ci->node && ci->node->in_map && ci->node->session != s)
            mem_drop(c, ci->node);
        atssl_map_node_t* n = mem_insert(c, std::string(ci->peer_id, size_t(ci->peer_id_len)), s);
        if (lock)
            g.unlock();
        sslconn_set_csinfo(conn, s, n);
        // Gives back the reference from mem_insert; the connection has taken its own by now.
        node_release(n);
        yublog_msg(3, "inserted new session %x into the cache", unsigned(uintptr_t(s)));
    } else {
        sslconn_set_csinfo(conn, s, nullptr);
    }
    copy_ticket(ci, s);
    if ((c->cache_storage & (SCACHE_STORE_DISK | SCACHE_STORE_FILES)) == (SCACHE_STORE_DISK | SCACHE_STORE_FILES))
        disk_write(c, ci, s);
    return AT_OK;
}

// Removes the files for the key and, if the node is still current, the memory entry. Without a
// cache argument it is looked up through the handle stored on the context. With lock 0 the caller
// must hold the cache lock exclusively.
int sslsess_cache_remove(SSL_CTX* ctx, atssl_scache_t* c, atssl_map_node_t* node, const char* key,
                         SSL_SESSION* s, int lock)
{
    if (!c) {
        int idx = sslutl_get_at_data_index(2);
        zelkat_handle_t h = ctx && idx >= 0 ? SSL_CTX_get_ex_data(ctx, idx) : nullptr;
        c = h && at_client_get_ssl_scache ? at_client_get_ssl_scache(h) : nullptr;
        if (!c) {
            yublog_msg(2, "no cache handle in ssl_ctx %x", unsigned(uintptr_t(ctx)));
            return ZELKAT_ERR_INVALIDARG;
        }
    }
    remove_files_of(c, key, key ? int(strlen(key)) : 0, s);
    if (c->map && node) {
        std::unique_lock<std::shared_mutex> g(*lock_of(c), std::defer_lock);
        if (lock)
            g.lock();
        // Another connection may have stored a newer session under the same key. The entry is
        // dropped just when the map still points to this very node, so the newer one survives.
        if (node->in_map) {
            auto it = map_of(c)->find(std::string(node->key, size_t(node->key_len)));
            if (it != map_of(c)->end() && it->second == node)
                mem_drop(c, node);
        }
    }
    return AT_OK;
}

// Brings the cache in line with the outcome of a client handshake. A resumed session is kept if
// its ticket is unchanged, stored anew if the server sent another, and removed if it has none.
// After a full handshake a session with a ticket replaces the old entry, and an offered session
// that led to no ticket is removed.
void sslsess_after_connect(sslconn_t* conn, atssl_scache_t* c)
{
    if (!conn || !conn->csinfo || !c || !(c->mode & SCACHE_MODE_CLIENT))
        return;
    atssl_csinfo_t* ci = conn->csinfo;
    SSL_SESSION* now = SSL_get1_session(conn->ssl);
    SSL_SESSION* offered = ci->session;
    if (SSL_session_reused(conn->ssl) && offered) {
        const unsigned char* t = nullptr;
        size_t len = 0;
        if (now)
            SSL_SESSION_get0_ticket(now, &t, &len);
        if (!t || !len) {
            sslsess_cache_remove(conn->ctx, c, ci->node, ci->peer_id, offered, 1);
        } else if (int(len) != ci->ticket_len || memcmp(t, ci->ticket, len) != 0) {
            sslsess_cache_insert(conn->ctx, c, conn, now, 1);
        } else {
            yublog_msg(3, "successfully re-used the session %x", unsigned(uintptr_t(now)));
        }
    } else if (now && has_ticket(now)) {
        if (offered)
            yublog_msg(3, "couldn't resume session %x, got %x", unsigned(uintptr_t(offered)),
                       unsigned(uintptr_t(now)));
        else
            yublog_msg(3, "got a new session %x from server", unsigned(uintptr_t(now)));
        sslsess_cache_insert(conn->ctx, c, conn, now, 1);
    } else if (offered) {
        yublog_msg(3, "server didn't respond to the session (%x) resumption request", unsigned(uintptr_t(offered)));
        sslsess_cache_remove(conn->ctx, c, ci->node, ci->peer_id, offered, 1);
    }
    // SSL_get1_session gave a reference of its own, returned here on every path; null is accepted.
    SSL_SESSION_free(now);
}

int sslsess_file_read(const char* path, SSL_SESSION** out)
{
    char* text = nullptr;
    int size = 0;
    int rc = read_session_file(path, &text, &size);
    if (rc != AT_OK)
        return ZELKAT_ERR_OPENFILE;
    rc = sslutl_get_session(text, size, out);
    at_free(text);
    return rc == AT_OK ? AT_OK : AT_SCACHE_E_NO_SESSION;
}

// The file has to be read before it is removed, because its first line may name the alternate
// file. If it cannot be read, nothing is deleted and ZELKAT_ERR_OPENFILE is returned.
int sslsess_file_remove(const at_string_t* root, const char* path)
{
    if (!path || !*path)
        return ZELKAT_ERR_INVALIDARG;
    char* text = nullptr;
    int size = 0;
    int rc = read_session_file(path, &text, &size);
    if (rc != AT_OK) {
        yublog_msg(2, "Unable to open session file");
        return ZELKAT_ERR_OPENFILE;
    }
    std::string alt;
    const size_t tag = strlen(SCACHE_ALT_LINE);
    // The line has the form tag, "=", path, newline, and the path is what lies between "=" and the
    // newline. Without a newline no alternate is taken, so a cut-off line is not acted on.
    if (size_t(size) > tag + 1 && strncmp(text, SCACHE_ALT_LINE, tag) == 0 && text[tag] == '=') {
        const char* end = static_cast<const char*>(memchr(text, '\n', size_t(size)));
        if (end)
            alt.assign(text + tag + 1, size_t(end - (text + tag + 1)));
    }
    at_free(text);
    unlink(path);
    if (!alt.empty()) {
        if (root && valid_alternate(root, alt))
            unlink(alt.c_str());
        else
            yublog_msg(1, "session file %s names an alternate file outside the session directory", path);
    }
    return AT_OK;
}

// Deletes the session files made with a certificate, found by the hash prefix of its subject name.
// A cache that is off or keeps nothing on disk, and a directory that cannot be opened, count as
// done.
int atssl_delete_sessions(void* cache, X509* cert, int)
{
    auto* c = static_cast<atssl_scache_t*>(cache);
    if (!c || !cert)
        return put(604, ZELKAT_ERR_INVALIDARG, "scache or cert NULL");
    if (!c->mode || !(c->cache_storage & SCACHE_STORE_DISK) || !c->root_dir.data)
        return AT_OK;
    at_string_t hash{nullptr, 0};
    int rc = utils_make_file_filter(X509_get_subject_name(cert), &hash);
    if (rc != AT_OK)
        return rc;
    DIR* d = nullptr;
    if (at_os_opendir_i(c->root_dir.data, &d) != AT_OK) {
        at_strfini(&hash);
        return AT_OK;
    }
    at_dirent_t buf;
    at_dirent_t* e = nullptr;
    // Names are collected first and deleted after the directory is closed, so that the listing
    // does not change while it is read.
    std::vector<std::string> doomed;
    while (at_os_readdir_i(d, &buf, &e) == AT_OK && e) {
        if (strncmp(e->d_name, hash.data, hash.length) != 0)
            continue;
        doomed.push_back(e->d_name);
        // From "1a2b3c4d-" followed by 40 digits, both the full name and the part after the dash
        // are listed, since the latter is the primary file of the same session. It may be gone
        // already, which is why ENOENT is ignored below.
        if (const char* dash = strchr(e->d_name, '-'))
            doomed.push_back(dash + 1);
    }
    at_os_closedir_i(&d);
    at_strfini(&hash);
    for (const std::string& name : doomed) {
        std::string path = join(&c->root_dir, name);
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            yublog_msg(2, "Warning: unable to delete the file %s. Errno is %d. Ignoring the error\n", path.c_str(),
                       errno);
    }
    return AT_OK;
}

} // extern "C"

namespace {

int hexval(char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// The 16-byte key name from its lower-case hexadecimal text.
void key_name_of(const char* text, unsigned char out[16])
{
    memset(out, 0, 16);
    for (int i = 0; i < 16 && text[2 * i] && text[2 * i + 1]; ++i) {
        int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
        out[i] = static_cast<unsigned char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
}

// The flags tell which of the four settings were found, so that ticket_params fills in just the
// missing ones. The two numbers have meaning when their flag is set or ticket_params has supplied
// them.
struct TicketPass {
    bool keys = false, id = false, start = false, timeout = false;
    int start_time = 0, lifetime = 0;
};

// Fills p in the layout used throughout: bytes 0 to 15 the key name, 16 to 31 the MAC key, 32 to
// 47 the cipher key. Parts that were not found are reported by the flags, so p is complete just
// when both keys and id are true.
TicketPass read_ticket_settings(zelkat_handle_t h, zelkat_keystore_t* ks, unsigned char p[48])
{
    TicketPass t;
    t.keys = ks->method->get_session_keys(ks, p + 16, 16, p + 32, 16) == AT_OK;
    at_string_t id{nullptr, 0};
    if (atssl_get_keyval(h, ATSSL_SCACHE_SECTION, "TicketKeyId", ATSSL_KEY_STRING, &id) == AT_OK && id.data) {
        key_name_of(id.data, p);
        t.id = true;
    }
    at_strfini(&id);
    t.start = atssl_get_keyval(h, ATSSL_SCACHE_SECTION, "TicketKeyStartTime", ATSSL_KEY_INT, &t.start_time) == AT_OK;
    t.timeout = atssl_get_keyval(h, ATSSL_SCACHE_SECTION, "TicketKeyTimeout", ATSSL_KEY_INT, &t.lifetime) == AT_OK;
    ERR_clear_error();
    return t;
}

// Writes 16 random bytes as 32 lower-case hexadecimal digits, the form key_name_of reads back.
int new_key_id(zelkat_handle_t h)
{
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1)
        return ZELKAT_COMM_RANDOM;
    char text[33];
    for (int i = 0; i < 16; ++i)
        snprintf(text + 2 * i, 3, "%02x", raw[i]);
    at_string_t v{nullptr, 0};
    at_strinit(&v, text);
    int rc = atssl_set_keyval(h, ATSSL_SCACHE_SECTION, "TicketKeyId", ATSSL_KEY_STRING, &v);
    at_strfini(&v);
    return rc;
}

} // namespace

extern "C" {

// Delivers the 48 key bytes and, through expires, the time at which they run out. Missing settings
// are created and expired ones rotated on the way. A caller that already holds the store's write
// lock passes it as held; it is then neither taken again nor released here.
static int ticket_params(zelkat_handle_t handle, at_tflock_t* held, unsigned char p[48], long* expires);

int sslsess_get_ticket_params(zelkat_handle_t handle, at_tflock_t* held, unsigned char p[48])
{
    long expires = 0;
    return ticket_params(handle, held, p, &expires);
}

static int ticket_params(zelkat_handle_t handle, at_tflock_t* held, unsigned char p[48], long* expires)
{
    zelkat_credmgr_t* cm = handle && at_client_get_cred_mgr_ctx ? at_client_get_cred_mgr_ctx(handle) : nullptr;
    zelkat_keystore_t* ks = cm ? cm->method->get_keystore(cm) : nullptr;
    if (!p || !ks)
        return ZELKAT_ERR_INVALIDARG;
    const long now = long(at_cert_now());
    TicketPass t = read_ticket_settings(handle, ks, p);
    // The usual case ends here without the file lock. The start time is widened to long before the
    // addition, as the sum of the two numbers may not fit an int.
    if (t.keys && t.id && t.start && t.timeout && now < long(t.start_time) + t.lifetime) {
        *expires = long(t.start_time) + t.lifetime;
        return AT_OK;
    }
    at_tflock_t* lock = held;
    int rc = AT_OK;
    if (!lock && (rc = atssl_lock_scache(handle, 1, &lock)) != AT_OK)
        return rc;
    // Read again under the lock, because another process may have created or rotated the keys
    // while this one waited. Acting on the first reading would replace its new keys at once.
    t = read_ticket_settings(handle, ks, p);
    unsigned char unused[16];
    if (!t.keys)
        rc = ks->method->set_session_keys(ks, unused, 16, unused, 16);
    if (rc == AT_OK && !t.id)
        rc = new_key_id(handle);
    if (rc == AT_OK && !t.start) {
        int v = int(now);
        rc = atssl_set_keyval(handle, ATSSL_SCACHE_SECTION, "TicketKeyStartTime", ATSSL_KEY_INT, &v);
        t.start_time = v;
    }
    if (rc == AT_OK && !t.timeout) {
        // 2592000 seconds are 30 days of 86400 seconds. With a start time of 1000000 the keys run
        // out at 3592000.
        int v = 2592000;
        rc = atssl_set_keyval(handle, ATSSL_SCACHE_SECTION, "TicketKeyTimeout", ATSSL_KEY_INT, &v);
        t.lifetime = v;
    }
    // Settings created just above do not trigger this: with the start set to now, now lies below
    // now plus the lifetime. The start time is written last, so if an earlier step fails the keys
    // still count as expired and the next call rotates again.
    if (rc == AT_OK && now >= long(t.start_time) + t.lifetime) {
        rc = new_key_id(handle);
        if (rc == AT_OK)
            rc = ks->method->set_session_keys(ks, unused, 16, unused, 16);
        int v = int(now);
        if (rc == AT_OK)
            rc = atssl_set_keyval(handle, ATSSL_SCACHE_SECTION, "TicketKeyStartTime", ATSSL_KEY_INT, &v);
    }
    OPENSSL_cleanse(unused, sizeof unused);
    if (rc == AT_OK) {
        // The result is taken from the stored settings and not from the scratch buffer, so this
        // process uses the same values that others will read.
        t = read_ticket_settings(handle, ks, p);
        *expires = long(t.start_time) + t.lifetime;
    }
    if (!held)
        atssl_unlock_scache(lock);
    return rc;
}

// The ticket keys from the cache object, read again after a minute or when
// they expire, so that rotations by other processes are seen.
static bool cached_ticket_params(zelkat_handle_t h, unsigned char p[48])
{
    atssl_scache_t* c = at_client_get_ssl_scache ? at_client_get_ssl_scache(h) : nullptr;
    const long now = long(at_cert_now());
    if (c) {
        std::shared_lock<std::shared_mutex> g(*lock_of(c));
        // Keys read at 1000 serve until 1059 and are read again from 1060. The test against
        // ticket_read_at covers a clock that was set back, which would otherwise keep old keys in
        // use for too long.
        if (c->ticket_cached && now < c->ticket_expires && now >= c->ticket_read_at && now - c->ticket_read_at < 60) {
            memcpy(p, c->ticket_params, 48);
            return true;
        }
    }
    long expires = 0;
    if (ticket_params(h, nullptr, p, &expires) != AT_OK)
        return false;
    if (c) {
        std::unique_lock<std::shared_mutex> g(*lock_of(c));
        memcpy(c->ticket_params, p, 48);
        c->ticket_expires = expires;
        c->ticket_read_at = now;
        c->ticket_cached = 1;
    }
    return true;
}

// A fetch made before the FIPS property was enabled names the default
// provider's cipher, so each state of the property has its own. Kept until
// the library stops; fetched objects stay valid in a forked child.
static std::atomic<EVP_CIPHER*> g_ticket_ciphers[2];

// Returns a cipher owned by the slot, which the caller must not free, or null if the fetch fails.
// Keeping it spares a fetch for each ticket.
const EVP_CIPHER* sslsess_ticket_cipher(void)
{
    std::atomic<EVP_CIPHER*>& slot = g_ticket_ciphers[EVP_default_properties_is_fips_enabled(nullptr) ? 1 : 0];
    EVP_CIPHER* c = slot.load(std::memory_order_acquire);
    if (c)
        return c;
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    if (!fetched)
        return nullptr;
    // At this point c is null, the value expected in an empty slot. If another thread was faster,
    // the exchange fails and puts that thread's cipher into c, which is returned after our own has
    // been freed.
    if (slot.compare_exchange_strong(c, fetched, std::memory_order_acq_rel))
        return fetched;
    EVP_CIPHER_free(fetched);   // another thread's fetch came first
    return c;
}

// Each slot is emptied before its cipher is freed, so a later call fetches anew. No thread may
// still be using a cipher from sslsess_ticket_cipher at this time.
void sslsess_drop_ticket_ciphers(void)
{
    for (std::atomic<EVP_CIPHER*>& slot : g_ticket_ciphers)
        EVP_CIPHER_free(slot.exchange(nullptr));
}

// Sets up cipher and MAC for sealing a ticket (enc nonzero) or opening one. A return of 1 means
// ready, 0 means that the ticket is not accepted and a full handshake follows, and -1 is an error.
// The local copy of the keys is wiped on each way out after it has been filled.
int sslsess_ticket_key_cb(SSL* ssl, unsigned char key_name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher,
                          EVP_MAC_CTX* hmac, int enc)
{
    sslsess_ticket_read_end();   // the session copied for a new ticket is read
    if (!ssl || !key_name || !iv || !cipher || !hmac)
        return -1;
    sslconn_t* conn = sslconn_get_ex_data(ssl);
    zelkat_handle_t h = conn ? conn->handle : nullptr;
    if (!h)
        return -1;
    unsigned char p[48];
    if (!cached_ticket_params(h, p)) {
        ERR_clear_error();
        OPENSSL_cleanse(p, sizeof p);
        // Unreadable keys are an error when a ticket is to be made, but when one is opened the
        // client can still be served by a full handshake.
        return enc ? -1 : 0;
    }
    if (!enc && memcmp(key_name, p, 16) != 0) {
        OPENSSL_cleanse(p, sizeof p);
        return 0;   // an unknown or rotated key: full handshake
    }
    if (enc) {
        // Each ticket gets a fresh IV. It and the key name are outputs when sealing; when opening,
        // both come from the ticket and must stay unchanged.
        if (RAND_bytes(iv, 16) != 1) {
            OPENSSL_cleanse(p, sizeof p);
            return -1;
        }
        memcpy(key_name, p, 16);
    }
    char sha1[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0), OSSL_PARAM_END};
    // The fetch behind this call uses the default library context, so the restoring call at the
    // top of the function must come before it.
    const EVP_CIPHER* aes = sslsess_ticket_cipher();
    int ok = aes && EVP_MAC_init(hmac, p + 16, 16, params) == 1 &&
             (enc ? EVP_EncryptInit_ex(cipher, aes, nullptr, p + 32, iv)
                  : EVP_DecryptInit_ex(cipher, aes, nullptr, p + 32, iv)) == 1;
    OPENSSL_cleanse(p, sizeof p);
    // The SSL library decodes the session right after this return, and ticket_opened ends the
    // reading. When sealing, the session has already been copied, so no switch is needed.
    if (ok && !enc)
        ticket_read_begin();
    return ok ? 1 : -1;
}

} // extern "C"
