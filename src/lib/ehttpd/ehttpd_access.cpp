// Namespaces, roles and the access files that name who holds a role.
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "ehttpd_internal.h"
#include "tul_string.h"

namespace {

// The position is the role number. The name serves twice: as the URI segment that asks for the
// role, and as the directory under the document root that holds the role's access file.
const char* const g_az[ROLE_COUNT] = {"pub", "operator", "admin", "agent", "stgopr", "system"};
// The kinds are indexes into authz::set, which keeps user and group names apart: a group called
// "bob" does not admit a user "bob".
const int KIND_GROUP = 0;
const int KIND_USER = 1;

// Namespace names: same length and the same characters.
int compare_vec(const void* a, const void* b)
{
    const vec* x = static_cast<const vec*>(a);
    const vec* y = static_cast<const vec*>(b);
    // Lengths are compared first, so the texts need no terminator and memcmp stays within both.
    // Shorter names sort first.
    if (x->len != y->len)
        return x->len < y->len ? -1 : 1;
    return std::memcmp(x->ptr, y->ptr, (size_t)x->len);
}

// Names in the access sets match without regard to case, so "Root" finds "root".
int compare_nocase(const void* a, const void* b)
{
    return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

vec copy_vec(const char* p, size_t n)
{
    vec v;
    v.ptr = my_strndup(p, n);
    v.len = (int)n;
    return v;
}

void free_nspace(void* p)
{
    nspace* ns = static_cast<nspace*>(p);
    std::free(const_cast<char*>(ns->document_root.ptr));
    std::free(const_cast<char*>(ns->namesp.ptr));
    free_authz(ns->az);
    std::free(ns);
}

// The sets start out null, which tells validate_access_information that nothing has been loaded
// yet.
authz* init_new_authz()
{
    authz* az = static_cast<authz*>(std::calloc(ROLE_COUNT + 1, sizeof(authz)));
    if (az == nullptr)
        std::abort();
    for (int i = 0; i < ROLE_COUNT; ++i)
        az[i].name = g_az[i];
    return az;
}

void add_namespace_to_map(ehttpd_ctx* ctx, const char* name, size_t name_len, const char* dir, size_t dir_len)
{
    nspace* ns = static_cast<nspace*>(std::calloc(1, sizeof(nspace)));
    if (ns == nullptr)
        std::abort();
    ns->namesp = copy_vec(name, name_len);
    ns->document_root = copy_vec(dir, dir_len);
    ns->az = init_new_authz();
    // The key lives inside the namespace: the map owns only the value.
    if (tul_map_insert(ctx->nsmap, &ns->namesp, ns) != 0)
        free_nspace(ns);  // the first of a name stays
}

nspace* find_namespace(ehttpd_ctx* ctx, const char* name, int len)
{
    vec key = {name, len};
    return static_cast<nspace*>(tul_map_find(ctx->nsmap, &key));
}

bool in_set(tul_map* set, const char* name)
{
    // An entry "*" admits any name. The sets store null values, so the test is for the entry, not
    // for its value.
    static char star[] = "*";
    return set != nullptr && (tul_map_at(set, name) != nullptr || tul_map_at(set, star) != nullptr);
}

void add_name(tul_map* set, const char* name, size_t n)
{
    char* key = my_strndup(name, n);
    // A name listed twice is refused by the map, and its copy is freed here.
    if (key != nullptr && tul_map_insert(set, key, nullptr) != 0)
        std::free(key);
}

// "name:type..." lines; a type beginning "group" or "user" files the name.
void read_access_line(authz* az, const char* line)
{
    // The line "alice:user" files "alice" as a user, and "staff:groups" files "staff" as a group,
    // since only the start of the type counts. Lines without a colon, name or type are skipped, as
    // are other types.
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr || colon == line)
        return;
    const char* type = colon + 1;
    size_t tlen = std::strcspn(type, " \t\r\n\f\v");
    if (tlen == 0)
        return;
    if (tlen >= 5 && strncasecmp(type, "group", 5) == 0)
        add_name(az->set[KIND_GROUP], line, (size_t)(colon - line));
    else if (tlen >= 4 && strncasecmp(type, "user", 4) == 0)
        add_name(az->set[KIND_USER], line, (size_t)(colon - line));
}

// A missing file is compared as all zeros, the same state that is stored after finding none, so
// its absence is remembered as well.
bool same_file_state(const authz* az, const struct stat& st)
{
    return az->t == st.st_mtim.tv_sec && az->t_nsec == st.st_mtim.tv_nsec && az->ino == st.st_ino &&
           az->size == st.st_size;
}

void reset_sets(authz* az)
{
    for (tul_map*& s : az->set) {
        if (s != nullptr)
            tul_map_destroy(s);
        s = new_tul_map(compare_nocase, std::free, nullptr);
    }
}

void validate_access_information(conn* c, int r)
{
    authz* az = &c->ns->az[r];
    // One status check per file and second; the program's own rewrites are
    // seen at once.
    if (az->checked == current_time && az->checked_gen == access_files_gen && az->set[0] != nullptr &&
        az->set[1] != nullptr)
        return;
    az->checked = current_time;
    az->checked_gen = access_files_gen;
    char path[2048];
    my_snprintf(path, sizeof path, "%.*s%c%s%c.yarvlaccess", c->ns->document_root.len, c->ns->document_root.ptr, '/',
                az->name, '/');
    struct stat st;
    bool exists = ::stat(path, &st) == 0;
    if (!exists)
        std::memset(&st, 0, sizeof st);
    // Every rewrite counts, also within one second: inode, size and nanoseconds too.
    if (same_file_state(az, st) && az->set[0] != nullptr && az->set[1] != nullptr)
        return;
    reset_sets(az);
    az->t = 0;
    az->t_nsec = 0;
    az->ino = 0;
    az->size = 0;
    // The state stays zero unless the file opens, so an existing file that could not be opened is
    // tried again at the next check. The state recorded is from before the reading, so a later
    // rewrite still shows as a difference.
    FILE* fp = exists ? std::fopen(path, "r") : nullptr;
    if (fp != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, fp) != nullptr)
            read_access_line(az, line);
        std::fclose(fp);
        az->t = st.st_mtim.tv_sec;
        az->t_nsec = st.st_mtim.tv_nsec;
        az->ino = st.st_ino;
        az->size = st.st_size;
    }
    // Added after each reset and whether or not a file exists: root holds admin as user and as
    // group, and any user name holds pub.
    if (r == ROLE_ADMIN) {
        add_name(az->set[KIND_USER], "root", 4);
        add_name(az->set[KIND_GROUP], "root", 4);
    } else if (r == ROLE_PUB) {
        add_name(az->set[KIND_USER], "*", 1);
    }
}

int assert_role(conn* c, int r, const char* name, int kind)
{
    // The role number is used as an index into the namespace's table, so it is checked first.
    if (r > ROLE_SYSTEM || r < 0)
        return 0;
    validate_access_information(c, r);
    if (in_set(c->ns->az[r].set[kind], name))
        return 1;
    // Who holds admin holds the other roles too, so a name not found for its role is looked up
    // once more in the admin file of the same namespace.
    if (r != ROLE_ADMIN) {
        validate_access_information(c, ROLE_ADMIN);
        return in_set(c->ns->az[ROLE_ADMIN].set[kind], name) ? 1 : 0;
    }
    return 0;
}

// The vector holds role numbers stored in its pointers. Only grants are kept; a refused role is
// worked out again.
bool granted(const conn* c, int r)
{
    for (int i = 0; c->perms != nullptr && i < tul_vector_size(c->perms); ++i)
        if ((intptr_t)tul_vector_at(c->perms, i) == r)
            return true;
    return false;
}

}  // namespace

unsigned long access_files_gen = 0;

// Changes no set itself: the new number makes the next check of each role skip the once-a-second
// limit.
void ehttpd_access_files_changed() { ++access_files_gen; }

void free_authz(authz* az)
{
    if (az == nullptr)
        return;
    for (int i = 0; i < ROLE_COUNT; ++i)
        for (tul_map* s : az[i].set)
            if (s != nullptr)
                tul_map_destroy(s);
    std::free(az);
}

// Reads "name=directory" entries parted by commas, with spaces allowed after a comma. "a=/srv/a,
// b=/srv/b" gives two namespaces, a and b.
void init_auth_info(ehttpd_ctx* ctx)
{
    ctx->nsmap = new_tul_map(compare_vec, nullptr, free_nspace);
    const char* p = ctx->namesps != nullptr ? ctx->namesps : "";
    while (*p != '\0' && *p != ',') {
        const char* end = std::strchr(p, ',');
        if (end == nullptr)
            end = p + std::strlen(p);
        const char* eq = static_cast<const char*>(std::memchr(p, '=', (size_t)(end - p)));
        if (eq != nullptr)  // an entry without a directory is ignored
            add_namespace_to_map(ctx, p, (size_t)(eq - p), eq + 1, (size_t)(end - eq - 1));
        p = end;
        while (*p == ' ' || *p == ',')
            ++p;
    }
    // The default namespace comes last: as the first of a name stays, a "kolq" entry in the list
    // wins over the document root.
    const char* root = ctx->document_root != nullptr ? ctx->document_root : "";
    add_namespace_to_map(ctx, "kolq", 4, root, std::strlen(root));
}

void figure_out_namespace(conn* c)
{
    // "/ZEB" is always checked against the server's own access files: a
    // client's header cannot pick another namespace for it.
    const vec& h = c->ch.prod_namespace.v_vec;
    bool from_header = h.ptr != nullptr && h.len > 0 && std::strcmp(c->uri, "/ZEB") != 0;
    const char* seg = c->uri[0] != '\0' ? c->uri + 1 : c->uri;
    const char* name = from_header ? h.ptr : seg;
    int len = from_header ? h.len : (int)std::strcspn(seg, "/");
    nspace* ns = len > 0 ? find_namespace(c->ctx, name, len) : nullptr;
    // A namespace named by the path is cut out of it in place: "/zeb/admin/x" becomes "/admin/x"
    // when "zeb" is known. The regions overlap, hence memmove, and the + 1 moves the terminator.
    // With a header the path stays as it came.
    if (ns != nullptr && !from_header)
        std::memmove(c->uri, seg + len, std::strlen(seg + len) + 1);
    c->ns = ns != nullptr ? ns : find_namespace(c->ctx, "kolq", 4);
}

// The role is a slice of c->uri without a terminator: "/admin/x" gives "admin", length 5. It must
// be taken after figure_out_namespace, which moves the text it points at.
void get_role_from_uri(conn* c, int)
{
    const char* seg = c->uri[0] != '\0' ? c->uri + 1 : c->uri;
    const char* end = std::strchr(seg, '/');
    c->role.ptr = seg;
    c->role.len = end != nullptr ? (int)(end - seg) : (int)std::strlen(seg);
}

// The start of a name is enough, and the first match wins: "ag" gives 3 for agent, but "a" gives
// 2, as admin comes before it. A segment that matches no name is treated as admin.
int get_role_number(vec segment)
{
    for (int i = 0; i < ROLE_COUNT; ++i)
        if (std::strncmp(g_az[i], segment.ptr, (size_t)segment.len) == 0 &&
            (int)std::strlen(g_az[i]) >= segment.len)
            return i;
    return ROLE_ADMIN;
}

// Needs c->ns and c->role to be set. Tries the roles already granted, then the user name, then the
// groups one by one until one admits.
int is_authorized(conn* c)
{
    int r = get_role_number(c->role);
    if (granted(c, r))
        return 1;
    bool ok = c->user_name != nullptr && assert_role(c, r, c->user_name, KIND_USER);
    // The account database is read only when the name alone does not admit:
    // most requests come from admitted names, and each look-up rereads it.
    if (!ok)
        read_groups(c);
    for (int i = 0; !ok && c->groups != nullptr && i < tul_vector_size(c->groups); ++i)
        ok = assert_role(c, r, static_cast<const char*>(tul_vector_at(c->groups, i)), KIND_GROUP);
    if (!ok)
        return 0;
    if (c->perms == nullptr)
        c->perms = new_tul_vector(8, nullptr);
    // Remembered on the connection, so a later request for the same role skips the access files.
    tul_vector_pushback(c->perms, (void*)(intptr_t)r);
    return 1;
}
