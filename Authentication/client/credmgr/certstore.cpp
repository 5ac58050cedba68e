// The certificate store object, its directory, the naming and selection of
// credential files and the listings.
//
// Directory D of a store:
//   HASH[-BROKER].0   one credential: PEM certificate blocks, leaf first
//   CertStore.lock    the store's file lock (user and system stores)
//   trusted/          the user store's trusted certificates
//   keystore/         the key store sharing the user store's details
// HASH is the subject-name hash in eight lower-case hex digits; BROKER is the
// broker host as given (possibly "host!trelport!service"), "!" and the port.
#include "certstore.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "at_cert.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_records.h"
#include "at_trace.h"
#include "at_utils.h"
#include "certstore_internal.h"

namespace certstore {

// Tests run from the pointer inwards, so a null store is refused before its method or details are
// read. A finalized store fails here too, because finalizing clears its method. func is used just
// for the error report.
int check(zelkat_certstore_t* store, int func)
{
    if (!store || !store->method) {
        CM_ERROR(func, ZELKAT_ERR_INVALIDARG, "certstore or certstore->method null");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (!store_details_valid(store->details)) {
        CM_ERROR(func, ZELKAT_ERR_INVALIDARG, "store_details NULL or it's fields incorrect");
        return ZELKAT_ERR_INVALIDARG;
    }
    return AT_OK;
}

// The store is checked before the argument, so when both are bad the caller gets the report about
// the store. missing is the message logged for a null arg.
int check_arg(zelkat_certstore_t* store, int func, const void* arg, const char* missing)
{
    int rc = check(store, func);
    if (rc != AT_OK)
        return rc;
    if (!arg) {
        CM_ERROR(func, ZELKAT_ERR_INVALIDARG, missing);
        return ZELKAT_ERR_INVALIDARG;
    }
    return AT_OK;
}

// Follows details without a null test, so the store must have passed check() or have been through
// a successful base initialization first.
std::string dir(const zelkat_certstore_t* store)
{
    return store->details->u.file.details.utf8_dir_name;
}

// The cast holds because base is the first field of zelkat_file_certstore_t, so both share one
// address. Passing a store that is not embedded in a file store would read past its end.
at_tflock_t* lock_of(zelkat_certstore_t* store)
{
    return reinterpret_cast<zelkat_file_certstore_t*>(store)->lock;
}

// Takes the store's lock for the life of the object. rc_ starts as ZELKAT_ERR_INVALIDARG, so a
// store without a lock reports failure instead of looking locked. Callers must test status()
// before touching the directory.
Locked::Locked(zelkat_certstore_t* store, bool write) : lock_(lock_of(store)), rc_(ZELKAT_ERR_INVALIDARG)
{
    if (lock_)
        rc_ = write ? ZELKAT_WLOCK(lock_) : ZELKAT_RLOCK(lock_);
    // Forgetting the lock after a failed acquire keeps the destructor from releasing something
    // that was not taken.
    if (rc_ != AT_OK)
        lock_ = nullptr;
}

Locked::~Locked()
{
    if (lock_)
        ZELKAT_RELEASE(lock_);
}

// Gives the text after the last slash: "/a/b.0" becomes "b.0", a path without a slash comes back
// whole, and one ending in a slash gives an empty string.
std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the file into memory and parses its PEM blocks. The buffer is released here whether or not
// parsing succeeds; the resulting stack belongs to the caller.
int read_certs_file(const char* path, STACK_OF(X509)** out)
{
    at_string_t p{nullptr, 0};
    char* data = nullptr;
    int size = 0;
    int rc = at_strinit(&p, path);
    if (rc == AT_OK)
        rc = at_os_read_file(&p, &data, &size);
    at_strfini(&p);
    if (rc == AT_OK)
        rc = pem_to_certs(data, size, out, nullptr);
    at_free(data);
    return rc;
}

// Appends bare file names to names, without the directory, so callers must join them to d again
// before opening. Nothing is appended when the listing fails.
int list_files(const std::string& d, const std::string& prefix, std::vector<std::string>* names)
{
    at_string_t ds{nullptr, 0}, ps{nullptr, 0};
    at_vector_t* v = nullptr;
    int rc = at_strinit(&ds, d.c_str());
    if (rc == AT_OK)
        rc = at_strinit(&ps, prefix.c_str());
    if (rc == AT_OK)
        rc = at_vector_new(&v);
    if (rc == AT_OK)
        rc = at_os_list_files(&ds, &ps, v, 1);
    // Runs on failure as well, because entries gathered before an error still have to be freed.
    // The test of v covers the case where a string set-up failed and no vector was made.
    for (int i = 0; v && i < at_vector_size(v); ++i) {
        auto* s = static_cast<at_string_t*>(at_vector_get(v, i));
        // What a write in progress (or an interrupted one) holds is neither
        // a credential nor a trust point.
        if (rc == AT_OK && !(s->data && is_transient_name(s->data)))
            names->push_back(s->data ? s->data : "");
        at_strfini(s);
        free(s);
    }
    at_vector_fini(v, 0);
    at_strfini(&ds);
    at_strfini(&ps);
    return rc;
}

namespace {

// Reads decimal digits up to the first other character, so "2821.0" gives 2821 and the ".0" suffix
// needs no removal. Text without a leading digit gives 0, which file_matches treats as not given.
// Reading stops once the value passes 1000000000, so a long run of digits cannot grow it without
// limit.
long leading_number(const std::string& s)
{
    long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + (c - '0');
        if (n > 1000000000)
            break;
    }
    return n;
}

std::string cut_at(const std::string& s, char c)
{
    size_t pos = s.find(c);
    return pos == std::string::npos ? s : s.substr(0, pos);
}

// The broker half of a credential, filled from a file name by split_fname or from a request by
// split_broker. Zero and the empty string mean that the part was not given.
struct BrokerParts {
    std::string host;
    long port = 0;
    long trel = 0;
    std::string service;
};

// Undoes the naming of make_file_filter. "HASH-h!2821.0" gives host h and port 2821;
// "HASH-h!2000!svc!2821.0" gives host h, trel 2000, service svc and port 2821. A name without a
// dash, such as "HASH.0", gives empty parts.
BrokerParts split_fname(const std::string& name)
{
    BrokerParts p;
    // The hash is hex digits, so the first dash ends it. Later dashes belong to the host:
    // "HASH-my-host!2821.0" keeps "my-host".
    size_t dash = name.find('-');
    if (dash == std::string::npos)
        return p;
    std::string rest = name.substr(dash + 1);
    size_t bang = rest.find('!');
    p.host = bang == std::string::npos ? rest : rest.substr(0, bang);
    // A '#' in the file name stands for ':' in the host, so the host has to be converted before it
    // can be compared with the one in a request.
    std::replace(p.host.begin(), p.host.end(), '#', ':');
    // Without a "!" the ".0" suffix is still attached to the host, so the text from the last dot
    // on is dropped: "h.example.0" becomes "h.example".
    if (bang == std::string::npos) {
        size_t dot = p.host.rfind('.');
        if (dot != std::string::npos)
            p.host.resize(dot);
        return p;
    }
    std::vector<std::string> seg;
    size_t start = bang + 1;
    while (true) {
        size_t next = rest.find('!', start);
        seg.push_back(rest.substr(start, next == std::string::npos ? std::string::npos : next - start));
        if (next == std::string::npos)
            break;
        start = next + 1;
    }
    // The number of segments after the host decides their meaning. A single one is the port; with
    // two or more, the first is trel, the second the service and the third, when present, the
    // port.
    if (seg.size() == 1) {
        p.port = leading_number(seg[0]);
    } else {
        p.trel = leading_number(seg[0]);
        p.service = cut_at(seg[1], '.');
        if (seg.size() >= 3)
            p.port = leading_number(cut_at(seg[2], '.'));
    }
    return p;
}

// Equal text settles it without a further call; otherwise the two are compared as addresses, so
// different spellings can still match. The OpenSSL error queue is cleared afterwards so that a
// failed comparison leaves nothing for a later, unrelated error report.
bool same_host(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    int rc = utils_compare_ips(a.c_str(), b.c_str());
    ERR_clear_error();
    return rc == 0;
}

// Decides whether a file serves the wanted broker, from the least specific case to the most
// specific. The order matters: the early returns let a host match suffice before trel, service or
// port are compared.
bool file_matches(const BrokerParts& f, const BrokerParts& want)
{
    // Port 0 and port 2821 count as the same request here, provided that neither trel nor a
    // service is wanted. Such a request is settled by the host alone.
    bool default_broker = (want.port == 0 || want.port == CERTSTORE_DEFAULT_BROKER_PORT) && want.trel == 0 &&
                          want.service.empty();
    // A file name that carries a host but no port, trel or service is also settled by the host
    // alone, whatever port is wanted.
    if (f.port == 0 && f.trel == 0 && f.service.empty())
        return same_host(f.host, want.host);
    if (default_broker)
        return same_host(f.host, want.host);
    // Once a file has a trel value, its own port is left out of the comparison: trel, service and
    // host decide.
    if (f.trel != 0)
        return f.trel == want.trel && f.service == want.service && same_host(f.host, want.host);
    if (f.port != 0)
        return f.port == want.port && same_host(f.host, want.host);
    return true;
}

// Brings a request into the same form as split_fname, so that file_matches compares like with
// like. The host text may hold trel and service; the port comes from the separate broker field. A
// parse failure is reported as ZELKAT_ERR_INVALIDARG, whatever the parser returned.
int split_broker(const zelkat_brokerinfo_t* broker, BrokerParts* out)
{
    if (!broker->host || !*broker->host) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "brokerinfo is in the invalid format");
        return ZELKAT_ERR_INVALIDARG;
    }
    at_string_t host{nullptr, 0}, h{nullptr, 0}, s{nullptr, 0};
    int trel = 0;
    int rc = at_strinit(&host, broker->host);
    if (rc == AT_OK)
        rc = parse_brokerinfo_host(&host, &h, &s, &trel);
    if (rc == AT_OK) {
        out->host = h.data ? h.data : "";
        out->service = s.data ? s.data : "";
        out->trel = trel;
        out->port = broker->port;
    } else {
        ERR_clear_error();
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "brokerinfo is in the invalid format");
        rc = ZELKAT_ERR_INVALIDARG;
    }
    at_strfini(&host);
    at_strfini(&h);
    at_strfini(&s);
    return rc;
}

// Latest notAfter first; chains without one go last.
bool expires_later(STACK_OF(X509)* a, STACK_OF(X509)* b)
{
    // Element 0 is the leaf, so a chain is ranked by its leaf's expiry and not by that of its
    // issuers.
    const ASN1_TIME* ta = (a && sk_X509_num(a)) ? X509_get0_notAfter(sk_X509_value(a, 0)) : nullptr;
    const ASN1_TIME* tb = (b && sk_X509_num(b)) ? X509_get0_notAfter(sk_X509_value(b, 0)) : nullptr;
    // True just when a has a date and b has none. Two chains without dates compare as equal, which
    // keeps this a valid ordering for the sort.
    if (!ta || !tb)
        return ta && !tb;
    return ASN1_TIME_compare(ta, tb) > 0;
}

// Turns paths into a list of usable chains, owned by the caller. Files that cannot be read as
// certificates and chains with an expired leaf are skipped without failing the call, so the result
// may be an empty list with AT_OK.
int populate_cert_chains(const std::vector<std::string>& paths, STACK_OF_STACK_OF_X509** out)
{
    std::vector<STACK_OF(X509)*> chains;
    for (const std::string& p : paths) {
        STACK_OF(X509)* chain = nullptr;
        if (load_chain_from_disk(p.c_str(), &chain) != AT_OK) {
            // The skipped file's OpenSSL errors are dropped so that they do not show up as the
            // cause of some later failure.
            ERR_clear_error();
            continue;
        }
        // The leaf alone is tested, with a tolerance of 0 and not the store's own tolerance.
        if (sk_X509_num(chain) == 0 || has_expired(sk_X509_value(chain, 0), 0)) {
            sk_X509_pop_free(chain, X509_free);
            continue;
        }
        chains.push_back(chain);
    }
    // The first chain in the result is the one that stays valid longest. The stable sort keeps
    // chains with equal dates in listing order.
    std::stable_sort(chains.begin(), chains.end(), expires_later);
    STACK_OF_STACK_OF_X509* list = sk_STACK_OF_X509_new_null();
    if (!list) {
        for (auto* c : chains)
            sk_X509_pop_free(c, X509_free);
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "Unable to alloc STACK");
        return ZELKAT_ERR_NOMEM;
    }
    for (size_t i = 0; i < chains.size(); ++i)
        if (!sk_STACK_OF_X509_push(list, chains[i])) {
            // Chains from i on have not entered the list, so freeing the list cannot reach them
            // and they must be freed here.
            for (size_t j = i; j < chains.size(); ++j)
                sk_X509_pop_free(chains[j], X509_free);
            sk_STACK_OF_STACK_OF_X509_free(list);
            CM_ERROR(0, CM_E_CERT, "sk_push failed");
            return CM_E_CERT;
        }
    *out = list;
    return AT_OK;
}

// The method-table entry for lookups. A null user or broker means no filter on that part. out is
// cleared before the checks, so a failing call does not leave a stale pointer with the caller.
int retrieve_cert_chains(zelkat_certstore_t* store, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker,
                         STACK_OF_STACK_OF_X509** out)
{
    if (out)
        *out = nullptr;
    int rc = check_arg(store, 0, out, "cert_chains NULL");
    if (rc != AT_OK)
        return rc;
    // The shared lock covers both the listing and the reading, so a writer that takes the store's
    // lock cannot change files between the two steps. It comes after check_arg because Locked
    // reads through the store pointer.
    Locked lock(store, false);
    if (lock.status() != AT_OK)
        return lock.status();
    std::vector<std::string> paths;
    rc = find_files_to_process(store, user, broker, &paths);
    if (rc == AT_OK)
        rc = populate_cert_chains(paths, out);
    return rc;
}

int get_all_cert_chains(zelkat_certstore_t* store, STACK_OF_STACK_OF_X509** out)
{
    return retrieve_cert_chains(store, nullptr, nullptr, out);
}

// Stores the pair that notify_session_cache uses later. The cookie must stay valid while it is
// set; a null cookie or callback switches the notification off.
int set_session_cache_cb_data(zelkat_certstore_t* store, void* cookie, zelkat_session_cb_t cb)
{
    if (!store) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "certstore NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    store->session_cookie = cookie;
    store->session_cb = cb;
    return AT_OK;
}

int make_dirs(zelkat_certstore_t* store)
{
    std::string d = dir(store);
    create_path_args_t args{{const_cast<char*>(d.c_str()), unsigned(d.size())}, 0};
    // The local-host store is shared by every user of the host.
    bool fresh = access(d.c_str(), F_OK) != 0;
    // Whether the directory existed has to be asked before this call, which would make the answer
    // meaningless. An existing directory keeps the mode it has.
    int rc = create_path_with_mode(&args);
    // 01777 lets every user create files, while the sticky bit stops users from removing files
    // owned by others.
    if (rc == AT_OK && fresh && store->kind == CERTSTORE_KIND_LHC)
        rc = at_os_chmod_i(d.c_str(), 01777);
    if (rc != AT_OK) {
        CM_ERROR(1, rc, "Unable to create cert store directory str");
        return rc;
    }
    if (store->kind == CERTSTORE_KIND_USER) {
        std::string t = d + "/" + CERTSTORE_TRUSTED_DIR;
        create_path_args_t targs{{const_cast<char*>(t.c_str()), unsigned(t.size())}, 0};
        rc = create_path_with_mode(&targs);
        if (rc != AT_OK) {
            CM_ERROR(1, rc, "Unable to create trusted store directory str");
            return rc;
        }
    }
    return AT_OK;
}

// Builds the store's combined lock from a thread part and a file part. The local-host store gets
// ZELKAT_LOCK_NULL as its file part. The directory must exist first, since the lock file's path
// lies in it; make_dirs therefore runs before this.
int make_lock(zelkat_file_certstore_t* store)
{
    std::string path = dir(&store->base) + "/" + CERTSTORE_LOCK_FILE;
    zelkat_lock_args_t targs{ZELKAT_LOCK_THREAD_KIND, 0, {nullptr, 0}, {nullptr, 0}};
    // The 9 is the length of "CertStore" and must change along with that text.
    zelkat_lock_args_t fargs{store->base.kind == CERTSTORE_KIND_LHC ? ZELKAT_LOCK_NULL : ZELKAT_LOCK_FILE, 0,
                             {const_cast<char*>("CertStore"), 9},
                             {const_cast<char*>(path.c_str()), unsigned(path.size())}};
    store->lock = at_tflock_new1(0, &targs, &fargs);
    if (!store->lock) {
        CM_ERROR(1, ZELKAT_ERR_NOMEM, "Unable to alloc store tflock");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

} // namespace

// Tells the registered callback that sessions tied to this certificate should go. A failing
// callback is logged and not returned, so it does not fail the caller's operation.
void notify_session_cache(zelkat_certstore_t* store, X509* cert)
{
    if (!store->session_cb || !store->session_cookie || !cert)
        return;
    int rc = store->session_cb(store->session_cookie, cert, 0);
    if (rc != 0)
        yublog_msg(2, "Unable to delete sessions associated with the cert. rc=%d\n", rc);
}

// Narrows the files in two steps: the user's hash serves as a name prefix in the directory
// listing, then the broker parts are compared in memory. The caller is expected to hold the
// store's lock. Full paths are appended to out.
int find_files_to_process(zelkat_certstore_t* store, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker,
                          std::vector<std::string>* out)
{
    std::string prefix;
    if (user) {
        at_string_t base{nullptr, 0};
        // No broker is passed, so the prefix is the bare hash and finds both "HASH.0" and
        // "HASH-h!2821.0". Adding the broker would lose files that file_matches accepts under a
        // different name.
        int rc = make_file_filter(user, nullptr, nullptr, &base);
        if (rc != AT_OK)
            return rc;
        prefix = base.data;
        at_strfini(&base);
    }
    std::vector<std::string> names;
    int rc = list_files(dir(store), prefix, &names);
    if (rc != AT_OK) {
        CM_ERROR(0, rc, "find_files_to_process");
        return rc;
    }
    BrokerParts want;
    // The broker is parsed only when there are names to compare, so a malformed broker host goes
    // unreported if the listing is empty.
    if (broker && !names.empty() && (rc = split_broker(broker, &want)) != AT_OK)
        return rc;
    for (const std::string& n : names)
        if (!broker || file_matches(split_fname(n), want))
            out->push_back(dir(store) + "/" + n);
    return AT_OK;
}

} // namespace certstore

using namespace certstore;

namespace {

zelkat_certstore_method_t base_method()
{
    zelkat_certstore_method_t m{};
    m.finalize = zelkat_certstore_t_finalize;
    return m;
}

// The abstract store's table holds only its finalizer.
const zelkat_certstore_method_t kBaseMethod = base_method();

int file_finalize(zelkat_certstore_t* store)
{
    return zelkat_file_certstore_t_finalize(store);
}

} // namespace

extern "C" {

// Defined with the writing and trust operations.
int certstore_delete_credentials(zelkat_certstore_t*, const zelkat_userinfo_t*, const zelkat_brokerinfo_t*, int*);
int certstore_store_certificate_chain(zelkat_certstore_t*, STACK_OF(X509)*, const zelkat_userinfo_t*,
                                      const zelkat_brokerinfo_t*, X509*);
int certstore_delete_expired_credentials(zelkat_certstore_t*, const zelkat_userinfo_t*, const zelkat_brokerinfo_t*,
                                         int*);
int certstore_delete_credential(zelkat_certstore_t*, X509*);
int certstore_add_trustpoint(zelkat_certstore_t*, X509*, const unsigned char*);
int certstore_remove_trustpoint(zelkat_certstore_t*, X509*);
int certstore_add_trustpoint_from_chain(zelkat_certstore_t*, STACK_OF(X509)*, const unsigned char**, int, int, int*);
int certstore_get_all_trustpoints(zelkat_certstore_t*, STACK_OF(X509)**);
int certstore_get_trusted_store_directory(zelkat_certstore_t*, at_string_t*);

} // extern "C"

namespace {

// Entries are matched by position, so their order must follow zelkat_certstore_method_t. The slotN
// names give the zero-based position: finalize is 0 and retrieve_cert_chains is 3. The nulls fill
// those slots, and dropping one would shift the later entries.
const zelkat_certstore_method_t kFileMethod = {
    file_finalize,
    nullptr, nullptr,
    retrieve_cert_chains,
    certstore_delete_credentials,
    certstore_store_certificate_chain,
    nullptr,
    certstore_add_trustpoint,
    certstore_remove_trustpoint,
    certstore_add_trustpoint_from_chain,
    nullptr, nullptr, nullptr, nullptr,
    get_all_cert_chains,
    certstore_get_all_trustpoints,
    certstore_delete_expired_credentials,
    certstore_delete_credential,
    nullptr, nullptr,
    certstore_get_trusted_store_directory,
    nullptr,
    set_session_cache_cb_data,
};

// Every store, lookup and deletion names a principal's files by the hash of
// the subject made from its user record, which depends on nothing else: the
// stems of the last few principals are kept, by the record's texts.
class NameStems {
public:
    // Builds an unambiguous key from the three texts. The sign separates a missing part from an
    // empty one, and the NUL keeps "ab","c" apart from "a","bc": a null type, domain "d" and name
    // "n" give "-", NUL, "+d", NUL, "+n", NUL. A further user field that affects the subject name
    // would have to be added here.
    static std::string key_of(const zelkat_userinfo_t* user)
    {
        std::string key;
        for (const char* part : {user->domain.domaintype, user->domain.domainname, user->name}) {
            key.push_back(part ? '+' : '-');
            if (part)
                key += part;
            key.push_back('\0');
        }
        return key;
    }
    // Copies the stem out while the mutex is held, since another thread may erase the entry right
    // afterwards. A hit does not move the entry.
    bool find(const std::string& key, std::string* stem)
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& e : entries_)
            if (e.first == key) {
                *stem = e.second;
                return true;
            }
        return false;
    }
    void keep(std::string key, std::string stem)
    {
        // At 16 entries the one added longest ago goes, however often it was used. Two threads
        // that miss together may both add the same key; this costs a place but gives the same
        // stem.
        std::lock_guard<std::mutex> g(lock_);
        if (entries_.size() >= kSize)
            entries_.erase(entries_.begin());
        entries_.emplace_back(std::move(key), std::move(stem));
    }

private:
    static constexpr size_t kSize = 16;
    std::mutex lock_;
    std::vector<std::pair<std::string, std::string>> entries_;   // most recent last
};

NameStems g_name_stems;

// Returns the subject hash for a user, building the X509 name only on a cache miss. Failures are
// not kept, so the next call tries again. user must not be null.
int user_stem(const zelkat_userinfo_t* user, std::string* out)
{
    std::string key = NameStems::key_of(user);
    if (g_name_stems.find(key, out))
        return AT_OK;
    X509_NAME* made = nullptr;
    int rc = create_X509_name(user, &made);
    if (rc != AT_OK)
        return rc;
    at_string_t base{nullptr, 0};
    rc = certstore_name_hash(made, &base);
    X509_NAME_free(made);
    if (rc != AT_OK)
        return rc;
    *out = base.data;
    at_strfini(&base);
    g_name_stems.keep(std::move(key), *out);
    return AT_OK;
}

} // namespace

extern "C" {

const zelkat_certstore_method_t* get_zelkat_certstore_t_method(void)
{
    return &kBaseMethod;
}

const zelkat_certstore_method_t* get_zelkat_file_certstore_t_method(void)
{
    return &kFileMethod;
}

// Fills the common fields and copies the details, so the store has its own set to release. The
// table set here is the abstract one; a derived initializer replaces it after this call succeeds.
int zelkat_certstore_t_initialize(zelkat_certstore_t* store, const zelkat_store_details_t* details, int kind,
                                  int tolerance)
{
    if (!store) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "certstore NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (dup_store_details(details, &store->details) != AT_OK) {
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "Unable to dup store_details");
        return ZELKAT_ERR_NOMEM;
    }
    store->method = &kBaseMethod;
    store->kind = kind;
    store->tolerance = tolerance;
    store->session_cookie = nullptr;
    store->session_cb = nullptr;
    return AT_OK;
}

int zelkat_file_certstore_t_initialize(zelkat_file_certstore_t* store, const zelkat_store_details_t* details,
                                       int kind, int tolerance)
{
    int rc = zelkat_certstore_t_initialize(&store->base, details, kind, tolerance);
    if (rc != AT_OK)
        return rc;
    store->base.method = &kFileMethod;
    if ((rc = make_dirs(&store->base)) == AT_OK)
        rc = make_lock(store);
    // Reads store->lock even when make_dirs failed and no lock was made, so the caller must pass a
    // zeroed block. The copied details stay in place on failure and are left for the caller to
    // finalize.
    if (rc != AT_OK && store->lock) {
        lock_delete(reinterpret_cast<zelkat_lock_t*>(store->lock));
        store->lock = nullptr;
    }
    return rc;
}

int zelkat_certstore_t_finalize(zelkat_certstore_t* store)
{
    if (!store) {
        CM_ERROR(2, ZELKAT_ERR_INVALIDARG, "certstore NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    // The reset that follows clears method and details, so check() refuses the store afterwards.
    // The block itself stays allocated.
    at_free(store->details);
    *store = zelkat_certstore_t{};
    return AT_OK;
}

int zelkat_file_certstore_t_finalize(zelkat_certstore_t* store)
{
    if (!store) {
        CM_ERROR(2, ZELKAT_ERR_INVALIDARG, "certstore NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    auto* fs = reinterpret_cast<zelkat_file_certstore_t*>(store);
    // The lock goes first because the base finalizer knows nothing of the file store's extra field
    // and resets the base part alone.
    if (fs->lock) {
        lock_delete(reinterpret_cast<zelkat_lock_t*>(fs->lock));
        fs->lock = nullptr;
    }
    return zelkat_certstore_t_finalize(store);
}

zelkat_certstore_t* file_certstore_new(void*, const zelkat_store_details_t* details, int kind, int tolerance)
{
    auto* fs = static_cast<zelkat_file_certstore_t*>(at_calloc(sizeof(zelkat_file_certstore_t), nullptr));
    if (!fs) {
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_file_certstore_t");
        return nullptr;
    }
    if (zelkat_file_certstore_t_initialize(fs, details, kind, tolerance) != AT_OK) {
        // The base finalizer is enough here: the failed initializer has already deleted its lock,
        // which leaves the copied details to release.
        zelkat_certstore_t_finalize(&fs->base);
        at_free(fs);
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "zelkat_file_certstore_t initialize failed");
        return nullptr;
    }
    // Points at the first field and so at the start of the block, which is what lets
    // certstore_free pass this pointer to at_free.
    return &fs->base;
}

zelkat_certstore_t* certstore_new(void* reserved, const zelkat_store_details_t* details, int kind, int tolerance)
{
    if (!store_details_valid(details)) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "store_details NULL or it's fields incorrect");
        return nullptr;
    }
    return file_certstore_new(reserved, details, kind, tolerance);
}

void certstore_free(zelkat_certstore_t* store)
{
    if (!store)
        return;
    if (store->method && store->method->finalize)
        store->method->finalize(store);
    at_free(store);
}

int certstore_name_hash(const X509_NAME* name, at_string_t* out)
{
    if (!name || !out)
        return ZELKAT_ERR_INVALIDARG;
    char stem[16];
    // The mask keeps the low 32 bits where unsigned long is wider, so the result has eight digits
    // and fits the buffer with its NUL. A hash of 0x1a2b gives "00001a2b".
    snprintf(stem, sizeof stem, "%08lx", X509_NAME_hash_ex(name, nullptr, nullptr, nullptr) & 0xffffffffUL);
    return at_strassign(out, stem);
}

// A user takes precedence over cert when both are given. out must be initialized beforehand, since
// its old text is released first; after a failed check it is therefore empty and not stale.
int make_file_filter(const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker, const X509* cert,
                     at_string_t* out)
{
    if (out)
        at_strfini(out);
    if (!out || (!user && !cert)) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "userinfo and x509 NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    std::string text;
    if (user) {
        int rc = user_stem(user, &text);
        if (rc != AT_OK)
            return rc;
    } else {
        const X509_NAME* name = X509_get_subject_name(cert);
        if (!name) {
            CM_ERROR(0, CM_E_NO_STORE, "subject name null in cert");
            return CM_E_NO_STORE;
        }
        at_string_t base{nullptr, 0};
        int rc = certstore_name_hash(name, &base);
        if (rc != AT_OK)
            return rc;
        text = base.data;
        at_strfini(&base);
    }
    // The host goes in as given, so "h!2000!svc" with port 2821 gives "HASH-h!2000!svc!2821",
    // which split_fname can take apart again. Without a host the name is the bare hash.
    if (broker && broker->host && *broker->host)
        text += std::string("-") + broker->host + "!" + std::to_string(broker->port);
    return at_strassign(out, text.c_str());
}

// On success the chain holds at least one certificate, which is why callers may use element 0
// without a test. Read, parse and empty-file failures are all returned as CM_E_CERT. The caller
// owns the stack and its certificates.
int load_chain_from_disk(const char* path, STACK_OF(X509)** out)
{
    if (out)
        *out = nullptr;
    if (!path || !out) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "file name or cert_chain NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    STACK_OF(X509)* certs = nullptr;
    int rc = read_certs_file(path, &certs);
    if (rc == AT_OK && (!certs || sk_X509_num(certs) == 0)) {
        sk_X509_free(certs);
        certs = nullptr;
        rc = CM_E_CERT;
    }
    if (rc != AT_OK) {
        CM_ERROR(0, CM_E_CERT, "PEM read failed");
        return CM_E_CERT;
    }
    for (int i = 1; i <= sk_X509_num(certs); ++i)
        yublog_msg(4, "Loading <%d> cert in the chain\n", i);
    *out = certs;
    return AT_OK;
}

// Shifting removes the leaf from the stack and hands it to the caller, so freeing the remaining
// chain does not touch it.
int load_from_disk(const char* path, X509** out)
{
    if (out)
        *out = nullptr;
    if (!path || !out) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "filename or cert NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    STACK_OF(X509)* certs = nullptr;
    int rc = load_chain_from_disk(path, &certs);
    if (rc != AT_OK)
        return rc;
    *out = sk_X509_shift(certs);
    sk_X509_pop_free(certs, X509_free);
    return AT_OK;
}

// A null certificate counts as not valid.
int is_valid_cert(const X509* cert, int tolerance)
{
    return cert && !has_expired(cert, tolerance);
}

int certstore_split_fname(const char* name, certstore_fname_parts_t* out)
{
    if (!name || !out)
        return ZELKAT_ERR_INVALIDARG;
    BrokerParts p = split_fname(name);
    *out = certstore_fname_parts_t{};
    out->port = int(p.port);
    out->trel_port = int(p.trel);
    if (at_strinit(&out->host, p.host.c_str()) != AT_OK || at_strinit(&out->service_id, p.service.c_str()) != AT_OK) {
        certstore_fname_parts_fini(out);
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

// Releases the two strings and leaves the port numbers as they are. The struct itself belongs to
// the caller.
void certstore_fname_parts_fini(certstore_fname_parts_t* parts)
{
    if (!parts)
        return;
    at_strfini(&parts->host);
    at_strfini(&parts->service_id);
}

} // extern "C"
