/*
 * Keeps an INI file in memory as a map from section name to property set, and writes it back whole
 * after a change. An operation takes the locks, lets refresh reread the file if its modification
 * time has moved, and only then looks into the map; the changing ones end in write_store, which
 * records the new time so that the store does not reread its own output. Loading builds a separate
 * map through the parser's callbacks, so a file that fails to parse leaves the map in use
 * untouched. Because a reload destroys the old map, callers get copies of names and values.
 */
#include "conf_store.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "TAQThread.h"
#include "conf_grammar.h"
#include "propset.h"
#include "tul_string.h"

namespace {

// A store whose file must be read again on its next operation (after a
// failed write, so that memory goes back to what the file holds).
const time_t kStale = std::numeric_limits<time_t>::min();

pthread_once_t g_lock_once = PTHREAD_ONCE_INIT;
// One lock serves all stores of the process, whichever file they belong to.
pthread_mutex_t g_parser_lock;

// Runs once, through g_lock_once. The recursive type lets a thread that already holds the lock
// take it again instead of blocking on itself.
void make_parser_lock()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    TAQMutexInit(&g_parser_lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

// Holds the caller's lock (when given), then the parser lock; releases the
// caller's first.
class StoreLock {
public:
    explicit StoreLock(parse_lock* caller) : caller_(caller)
    {
        // Makes sure the lock exists before it is taken, even when nothing called conf_parse_init
        // earlier.
        conf_parse_init();
        if (caller_)
            caller_->lock();
        TAQMutexLock(&g_parser_lock);
    }
    ~StoreLock()
    {
        if (caller_)
            caller_->unlock();
        TAQMutexUnlock(&g_parser_lock);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    // Copied from the parser, so that parse_close can free the parser while the lock is held and
    // the destructor still knows what to release.
    parse_lock* caller_;
};

int compare_names(const void* a, const void* b)
{
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void free_section(void* ps) { ps_free(static_cast<propertyset_t*>(ps)); }

// The map frees its keys with free and its values with ps_free, so a key put in must be a heap
// copy of its own.
tul_map* new_sections() { return new_tul_map(compare_names, free, free_section); }

propertyset_t* find_section(parser* p, const char* name)
{
    return static_cast<propertyset_t*>(tul_map_find(p->sections, name));
}

// When stat fails, the current time stands in. A store without a file therefore looks changed once
// the clock has moved on, and refresh tries the file again.
time_t file_mtime(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : time(nullptr);
}

const char* add_section(void* ctx, const char* name, size_t len)
{
    parser* p = static_cast<parser*>(ctx);
    char* copy = my_strndup(name, len);
    propertyset_t* ps = new_ps(0);
    // A refused insert leaves the name and the set with this function, which must free both. The
    // returned reason stops the parse, so a repeated section makes the whole file invalid rather
    // than merging.
    if (tul_map_insert(p->sections, copy, ps) != 0) {
        free(copy);
        ps_free(ps);
        return "Duplicate section";
    }
    // Borrowed from the map, which owns the name now. The grammar puts a header before any
    // statement, so add_statement finds this set.
    p->curr_section = copy;
    return nullptr;
}

const char* add_statement(void* ctx, const char* key, size_t klen, const char* value, size_t vlen)
{
    parser* p = static_cast<parser*>(ctx);
    char* k = my_strndup(key, klen);
    char* v = my_strndup(value, vlen);
    // The size counts the terminating zero: a value of 5 characters is stored with size 6.
    key_value_t* kv = new_kv_assign(k, 0, PS_TYPE_STRING, static_cast<u32>(vlen + 1), v);
    if (ps_add(find_section(p, p->curr_section), kv) != PS_OK) {
        kv_free(kv);
        return "Duplicate statement in section";
    }
    return nullptr;
}

// Reads the whole file; 7 when it cannot be read.
int read_file(FILE* f, char** text, size_t* len)
{
    size_t room = 4096;
    size_t n = 0;
    char* buf = static_cast<char*>(malloc(room));
    if (!buf)
        abort();
    for (;;) {
        // A short read means end of file or an error, told apart after the loop. A file of exactly
        // 4096 bytes fills the buffer, which grows to 8192, and the next read of 0 bytes ends the
        // loop.
        n += fread(buf + n, 1, room - n, f);
        if (n < room)
            break;
        room *= 2;
        char* more = static_cast<char*>(realloc(buf, room));
        if (!more)
            abort();
        buf = more;
    }
    if (ferror(f)) {
        free(buf);
        return PARSE_CANNOT_OPEN;
    }
    *text = buf;
    *len = n;
    return PARSE_OK;
}

// Parses the named file into a fresh section map.
int load(const char* filename, tul_map** sections, time_t* mtime)
{
    FILE* f = fopen(filename, "r");
    if (!f) {
        // A file that does not exist is an empty store, not an error; it is created by the first
        // write. Other failures to open are reported.
        if (errno != ENOENT)
            return PARSE_CANNOT_OPEN;
        *sections = new_sections();
        *mtime = file_mtime(filename);
        return PARSE_OK;
    }
    struct stat st;
    // Taken before the contents are read: a write that comes during the reading leaves a later
    // time on the file, and the next refresh sees it.
    time_t when = fstat(fileno(f), &st) == 0 ? st.st_mtime : time(nullptr);
    char* text = nullptr;
    size_t len = 0;
    int rc = read_file(f, &text, &len);
    fclose(f);
    if (rc != PARSE_OK)
        return rc;

    // A temporary parser that only carries the new map and the current section to the callbacks.
    parser fresh = {};
    fresh.sections = new_sections();
    conf_scanner sc;
    conf_scan_begin(&sc, text, len);
    conf_actions actions = {&fresh, add_section, add_statement};
    rc = confparse(&sc, &actions) == 0 ? PARSE_OK : PARSE_BAD_FILE;
    // The callbacks copied what they needed, so the text can go before the result is looked at.
    free(text);
    if (rc != PARSE_OK) {
        tul_map_destroy(fresh.sections);
        return rc;
    }
    *sections = fresh.sections;
    *mtime = when;
    return PARSE_OK;
}

// Reads the file again when its modification time is not the one last seen.
int refresh(parser* p)
{
    // Compared for equality, not for newer, so a file replaced by an older one is read too.
    if (p->mtime != kStale && file_mtime(p->filename) == p->mtime)
        return PARSE_OK;
    tul_map* sections = nullptr;
    time_t when = 0;
    // On failure the old map and the old time both stay, so the next operation tries the load
    // again.
    int rc = load(p->filename, &sections, &when);
    if (rc != PARSE_OK)
        return rc;
    tul_map_destroy(p->sections);
    p->sections = sections;
    p->mtime = when;
    return PARSE_OK;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Texts are written as they are when they form one plain word; otherwise
// between double quotes, which hold anything but a double quote or newline.
bool needs_quotes(const char* text)
{
    // An empty text would leave no token at all, and a lone "=" would be read as the "=" token.
    // Within a longer text "=" needs no quotes: a=b is one word.
    if (!*text || strcmp(text, "=") == 0)
        return true;
    for (const char* c = text; *c; c++) {
        if (is_space(*c) || strchr("'\";[]", *c))
            return true;
    }
    return false;
}

// Whether the written form of a name or value reads back as the same text.
bool writable(const char* text)
{
    if (strpbrk(text, "\"\n"))
        return false;
    // The quotes count towards the token's length: a plain word may have 8191 characters, a text
    // with a space in it 8189.
    return strlen(text) + (needs_quotes(text) ? 2 : 0) <= CONF_TOKEN_MAX;
}

const char* quote(const char* text) { return needs_quotes(text) ? "\"" : ""; }

struct WriteState {
    FILE* f;
    bool ok;
};

// Written form, sections and keys in byte order of their names:
//   [section]
//   key = value;
//   (one empty line after each section; an empty store is an empty file)
void write_section(void* pair, void* ctx)
{
    tul_pair* kv = static_cast<tul_pair*>(pair);
    WriteState* w = static_cast<WriteState*>(ctx);
    propertyset_t* ps = static_cast<propertyset_t*>(kv->value);
    const char* name = static_cast<const char*>(kv->key);
    if (fprintf(w->f, "[%s%s%s]\n", quote(name), name, quote(name)) < 0)
        w->ok = false;
    for (int i = 0; i < ps_getcount(ps); i++) {
        const key_value_t* m = ps_at(ps, i);
        const char* value = static_cast<const char*>(m->data->data);
        if (fprintf(w->f, "%s%s%s = %s%s%s;\n", quote(m->key), m->key, quote(m->key), quote(value), value,
                    quote(value)) < 0)
            w->ok = false;
    }
    if (fputs("\n", w->f) < 0)
        w->ok = false;
}

// Writes the whole store to "<file>.tmp" and renames it over the file. A
// failed write leaves the file as it was; memory is then read back from it
// on the next operation.
int write_store(parser* p)
{
    // The sizeof includes the terminating zero: "a.ini" needs 5 + 5 = 10 bytes.
    size_t n = strlen(p->filename) + sizeof ".tmp";
    char* tmp = static_cast<char*>(malloc(n));
    if (!tmp)
        abort();
    snprintf(tmp, n, "%s.tmp", p->filename);
    FILE* f = fopen(tmp, "w");
    if (!f) {
        free(tmp);
        p->mtime = kStale;
        return PARSE_CANNOT_CREATE;
    }
    WriteState w = {f, true};
    tul_map_foreach(p->sections, write_section, &w);
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    w.ok = w.ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first so that the file is closed even when an earlier step failed.
    w.ok = fclose(f) == 0 && w.ok;
    int rc = PARSE_OK;
    if (!w.ok) {
        unlink(tmp);
        rc = PARSE_CANNOT_CREATE;
    } else if (rename(tmp, p->filename) != 0) {
        rc = PARSE_RENAME_FAILED;
    }
    free(tmp);
    p->mtime = rc == PARSE_OK ? file_mtime(p->filename) : kStale;
    return rc;
}

void collect_name(void* pair, void* ctx)
{
    tul_vector_pushback(static_cast<tul_vector*>(ctx), my_strdup(static_cast<const char*>(static_cast<tul_pair*>(pair)->key)));
}

}  // namespace

void conf_parse_init() { pthread_once(&g_lock_once, make_parser_lock); }

int parse_open(const char* filename, parse_lock* lock, parser** out)
{
    // The lock is held during the load too, as the parser does not exist yet for others to share.
    // On failure out is not set.
    StoreLock held(lock);
    tul_map* sections = nullptr;
    time_t when = 0;
    int rc = load(filename, &sections, &when);
    if (rc != PARSE_OK)
        return rc;
    parser* p = static_cast<parser*>(calloc(1, sizeof(parser)));
    if (!p)
        abort();
    p->sections = sections;
    p->lock = lock;
    p->filename = my_strdup(filename);
    p->mtime = when;
    p->get = parse_get;
    p->put = parse_put;
    p->enum_keys = parse_enum_keys;
    p->enum_sections = parse_enum_sections;
    p->delete_key = parse_delete_key;
    p->delete_section = parse_delete_section;
    p->close = parse_close;
    *out = p;
    return PARSE_OK;
}

// Hands out a heap copy that the caller must free. A missing section and a missing key give the
// same result, PARSE_NOT_FOUND, and value is then left alone.
int parse_get(parser* p, const char* section, const char* key, char** value)
{
    StoreLock held(p->lock);
    int rc = refresh(p);
    if (rc != PARSE_OK)
        return rc;
    propertyset_t* ps = find_section(p, section);
    key_value_t* kv = ps ? ps_lookup(ps, key) : nullptr;
    if (!kv)
        return PARSE_NOT_FOUND;
    *value = my_strdup(static_cast<const char*>(kv->data->data));
    return PARSE_OK;
}

// Adds the section and the key when they are missing and replaces the value otherwise. Each call
// rewrites the whole file, also when the value is the same as before.
int parse_put(parser* p, const char* section, const char* key, const char* value)
{
    StoreLock held(p->lock);
    int rc = refresh(p);
    if (rc != PARSE_OK)
        return rc;
    // The format has no escapes: text whose written form would not read back
    // is refused instead of spoiling the file.
    if (!writable(section) || !writable(key) || !writable(value))
        return PARSE_BAD_FILE;
    // Must come after refresh, which may have destroyed the sets of the earlier map.
    propertyset_t* ps = find_section(p, section);
    if (!ps) {
        ps = new_ps(0);
        tul_map_insert(p->sections, my_strdup(section), ps);
    }
    key_value_t* kv = new_kv(key, 0, PS_TYPE_STRING, static_cast<u32>(strlen(value) + 1), value);
    key_value_t* old = ps_lookup(ps, key);
    if (old)
        kv_update_fast(old, &kv);
    else
        ps_add(ps, kv);
    return write_store(p);
}

// A section without keys gives an empty vector, a missing one PARSE_NOT_FOUND. The vector frees
// its copied names with free.
int parse_enum_keys(parser* p, const char* section, tul_vector** keys)
{
    StoreLock held(p->lock);
    int rc = refresh(p);
    if (rc != PARSE_OK)
        return rc;
    propertyset_t* ps = find_section(p, section);
    if (!ps)
        return PARSE_NOT_FOUND;
    tul_vector* v = new_tul_vector(ps_getcount(ps), free);
    for (int i = 0; i < ps_getcount(ps); i++)
        tul_vector_pushback(v, my_strdup(ps_at(ps, i)->key));
    *keys = v;
    return PARSE_OK;
}

int parse_enum_sections(parser* p, tul_vector** sections)
{
    StoreLock held(p->lock);
    int rc = refresh(p);
    if (rc != PARSE_OK)
        return rc;
    tul_vector* v = new_tul_vector(static_cast<int>(tul_map_size(p->sections)), free);
    tul_map_foreach(p->sections, collect_name, v);
    *sections = v;
    return PARSE_OK;
}

// Deleting what is not there succeeds without writing the file. A section that loses its last key
// stays, as a header alone.
int parse_delete_key(parser* p, const char* section, const char* key)
{
    StoreLock held(p->lock);
    int rc = refresh(p);
    if (rc != PARSE_OK)
        return rc;
    propertyset_t* ps = find_section(p, section);
    if (!ps || ps_delete(ps, key) != PS_OK)
        return PARSE_OK;
    return write_store(p);
}

// Unlike parse_delete_key, this reports a missing section as PARSE_NOT_FOUND.
int parse_delete_section(parser* p, const char* section)
{
    StoreLock held(p->lock);
    int rc = refresh(p);
    if (rc != PARSE_OK)
        return rc;
    if (tul_map_delete(p->sections, section) != 0)
        return PARSE_NOT_FOUND;
    return write_store(p);
}

// Nothing is written here, since each change was written when it was made. Null is accepted.
void parse_close(parser* p)
{
    if (!p)
        return;
    StoreLock held(p->lock);
    tul_map_destroy(p->sections);
    free(p->filename);
    free(p);
}
