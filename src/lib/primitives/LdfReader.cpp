/*
 * Opens a log data file, checks its header and hands out its entries one by one through filters on
 * severity, message, category, object type and argument names. A registry shared by all readers
 * must be created with init before open, which enters the reader there under its name. After that,
 * get_next, jumpto, tail and rewind share one cursor: the index of the next entry and the file
 * offset where it starts. Entries vary in length, so the cursor moves forward from size to size
 * and goes back only by starting again at the first entry.
 */
#include "LdfReader.h"

#include "HashTable.h"
#include "LogSys.h"
#include "NVList.h"
#include "VList.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>

// The byte layout of a log data file is stated once, beside its writer
// (LdfWriter.cpp); this reader decodes it with the writer's own functions.
// An entry is read in two steps: its first 6 bytes (data_size, version, sev),
// then the other 17 header bytes, so that filters decided early skip the rest.

namespace {

// Readers by name, held by reference; names compared without regard to case.
NVList* g_readers = nullptr;

const unsigned kEntryLead = 6;
const unsigned kEntryRest = LDF_MSG_HEADER_SIZE - kEntryLead;

// Returns a new[] copy that the receiver must release with delete[], or null when the allocation
// fails.
char* copyText(const std::string& s)
{
    char* p = new (std::nothrow) char[s.size() + 1];
    if (p != nullptr)
        std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// A payload size the writer never produces: the entry is damaged, and reading
// it would run past the payload buffer.
bool payloadSizeBad(u32 data_size) { return data_size == 0 || data_size > static_cast<u32>(LDF_MAX_TEXT); }

// Splits the payload text at 0xFF, dropping empty fields.
int splitFields(char* text, char** fields, int max)
{
    // The text is cut in place and the fields point into it, so they last only as long as the
    // buffer. With 0xFF written as |, "a.c|main||x" gives three fields, "a.c", "main" and "x": a
    // dropped empty field moves later ones down.
    int n = 0;
    char* p = text;
    while (*p != '\0' && n < max) {
        char* end = std::strchr(p, static_cast<char>(LDF_FIELD_SEP));
        if (end != nullptr)
            *end = '\0';
        if (*p != '\0')
            fields[n++] = p;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return n;
}

void copyCut(char* dst, const char* src)
{
    // strncpy leaves a long text unterminated, hence the explicit last byte; dst must hold
    // LDF_MAX_TEXT bytes.
    std::strncpy(dst, src, LDF_MAX_TEXT - 1);
    dst[LDF_MAX_TEXT - 1] = '\0';
}

bool inTable(HashTable* names, const char* text) { return names->inquire(text) != nullptr; }

// Tries the ':'-separated parts of an argument in order.
bool partInTable(HashTable* names, const char* arg)
{
    std::string s(arg);
    size_t start = 0;
    // The <= lets a trailing colon yield a last empty part: "a:" tries "a", then "".
    while (start <= s.size()) {
        size_t colon = s.find(':', start);
        std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (inTable(names, part.c_str()))
            return true;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return false;
}

// Each field is copied because the originals lie in the payload buffer, which the next entry
// overwrites.
VList* copyArgs(char** args, int n)
{
    VList* list = new VList();
    for (int i = 0; i < n; ++i)
        list->append(copyText(args[i]), static_cast<s8>(0));
    return list;
}

}  // namespace

LdfReader::LdfReader()
{
    std::memset(&_ldf_header, 0, sizeof _ldf_header);
}

LdfReader::~LdfReader()
{
    if (_namep != nullptr) {
        // The entry is removed only if it still points to this reader; after destroy and a new
        // init, the name may be absent or belong to another one. The name is the lookup key, so it
        // is freed afterwards.
        NVElem* e = g_readers != nullptr ? g_readers->inquire(_namep, false) : nullptr;
        if (e != nullptr && e->getptr() == this)
            g_readers->remove(_namep);
        delete[] _namep;
    }
    delete[] _dirp;
    delete[] _pathp;
    if (_fp != nullptr) {
        fflush(_fp);
        fclose(_fp);
    }
    if (_debug_fp != nullptr)
        fclose(_debug_fp);
}

NVList* LdfReader::init(const char*)
{
    // Repeated calls return the same registry; the argument is ignored.
    if (g_readers == nullptr)
        g_readers = new NVList(false, false);
    return g_readers;
}

void LdfReader::destroy()
{
    // Only the registry goes, not the readers in it. Until init is called again, open returns
    // LDFR_NO_REGISTRY and lookups return null.
    delete g_readers;
    g_readers = nullptr;
}

LdfReader* LdfReader::LdfReader_obj(const char* name)
{
    if (g_readers == nullptr || name == nullptr)
        return nullptr;
    NVElem* e = g_readers->inquire(name, false);
    return e != nullptr ? static_cast<LdfReader*>(e->getptr()) : nullptr;
}

// Registers the name first, then locates the file and checks its header; a failure in a later step
// takes the name out again.
s32 LdfReader::open(const char* dirp, const char* namep)
{
    if (g_readers == nullptr)
        return LDFR_NO_REGISTRY;
    if (namep == nullptr)
        return LDFR_NO_NAME;
    if (g_readers->inquire(namep, false) != nullptr)
        return LDFR_ALREADY_OPEN;
    g_readers->append(namep, static_cast<void*>(this), 1, nullptr, false);

    s32 rc = LDFR_NO_MEMORY;
    _namep = copyText(namep);
    if (_namep != nullptr)
        rc = _locate(dirp);
    if (rc == LDFR_OK) {
        struct stat st;
        if (stat(_pathp, &st) != 0 || st.st_size < static_cast<off_t>(LDF_HEADER_SIZE) ||
            (_fp = fopen(_pathp, "rb")) == nullptr) {
            rc = LDFR_BAD_FILE;
        } else {
            // Offsets are kept in 32 bits, so a larger size is capped at INT32_MAX.
            _starting_filesize = st.st_size > INT32_MAX ? INT32_MAX : static_cast<s32>(st.st_size);
            // Must be set before _read_header, which refuses to run on an unopened reader.
            _opened = 1;
            rc = _read_header();
        }
    }
    if (rc != LDFR_OK) {
        // Uses the caller's namep, as _namep is null when copying it failed.
        g_readers->remove(namep);
        delete[] _namep;
        _namep = nullptr;
        delete[] _dirp;
        _dirp = nullptr;
    }
    return rc;
}

// Sets the directory and the full path of the file.
s32 LdfReader::_locate(const char* dirp)
{
    std::string dir;
    if (dirp != nullptr) {
        if (!zeblog::isDirectory(dirp))
            return LDFR_BAD_FILE;
        dir = std::string(dirp) + "/";
        _dirp = copyText(dirp);
    } else {
        // Without a directory argument the file lies in "ldf" under the base: ZEB_LDF=/data and
        // the name "app" give /data/ldf/app.ldf. A given directory is used as it is, with no "ldf"
        // added.
        const char* base = getenv("ZEB_LDF");
        std::string basedir = base != nullptr ? std::string(base).substr(0, LDF_MAX_TEXT - 1) : "/var/ZELKzeb";
        if (!zeblog::isDirectory(basedir.c_str()))
            return LDFR_NO_BASEDIR;
        dir = basedir + "/ldf/";
        if (!zeblog::isDirectory(dir.c_str()))
            return LDFR_BAD_FILE;
        _dirp = copyText(dir);
    }
    _pathp = copyText(dir + _namep + ".ldf");
    return _dirp != nullptr && _pathp != nullptr ? LDFR_OK : LDFR_NO_MEMORY;
}

s32 LdfReader::_read_header()
{
    if (!_opened)
        return LDFR_BAD_FILE;
    unsigned char raw[LDF_HEADER_SIZE];
    if (!_seek(0) || !_read(raw, sizeof raw))
        return LDFR_BAD_FILE;
    ldf_decode_header(raw, &_ldf_header);
    if (_ldf_header.signature != LDF_SIGNATURE)
        return LDFR_BAD_FILE;
    if (_ldf_header.ver_major != LDF_VER_MAJOR || _ldf_header.ver_minor != LDF_VER_MINOR)
        return LDFR_BAD_VERSION;
    // A file shorter than the end offset in its own header has been cut off.
    if (static_cast<u32>(_starting_filesize) < _ldf_header.offset_end)
        return LDFR_BAD_FILE;
    return LDFR_OK;
}

bool LdfReader::_read(void* buf, size_t n) { return fread(buf, 1, n, _fp) == n; }

// A successful seek also clears the end-of-file flag, which the feof loops below depend on after
// an earlier read hit the end.
bool LdfReader::_seek(long long off) { return off >= 0 && fseeko(_fp, static_cast<off_t>(off), SEEK_SET) == 0; }

long long LdfReader::_tell() { return static_cast<long long>(ftello(_fp)); }

// Returns the next entry that passes the filters and moves the cursor past it. A filter of -1, or
// null for names, is not applied. Normally all given filters must match; with LDFR_ANY_OF one is
// enough, and with no filters each entry passes. On success the argument list goes to the caller
// through args, or is deleted here if args is null.
s32 LdfReader::get_next(s32 category, s32 msgid, s8 sev, s8 obj_type, HashTable* names, ldf_msg_header_t* hdr,
                        ldf_dbg_info_t* dbg, VList** args, s32 flags)
{
    if (args != nullptr)
        *args = nullptr;
    if (!_opened)
        return LDFR_BAD_FILE;
    // At index 0 the saved offset may still be 0, which is the file header, so the first entry's
    // place is used instead.
    if (!_seek(_msg_ndx == 0 ? LDF_HEADER_SIZE : _curr_offset))
        return LDFR_BAD_FILE;

    const bool anyOf = (flags & LDFR_ANY_OF) != 0;
    static char payload[LDF_MAX_TEXT];
    // A non-empty field takes at least two bytes with its separator or terminator, so half the
    // text size is enough slots.
    char* fields[LDF_MAX_TEXT / 2 + 1];
    VList* list = nullptr;
    bool found = false;
    bool damaged = false;
    s32 rc = LDFR_OK;

    while (!found && !feof(_fp)) {
        int matches = 0;
        bool asked = false;
        _curr_offset = static_cast<s32>(_tell());
        if (_msg_ndx >= _ldf_header.total_msgs) {
            rc = LDFR_END;
            break;
        }
        // Zeroed because the first decode gets the whole buffer when only the lead bytes have been
        // read.
        unsigned char raw[LDF_MSG_HEADER_SIZE] = {};
        if (!_read(raw, kEntryLead)) {
            rc = LDFR_BAD_FILE;
            break;
        }
        ldf_msg_header_t h;
        ldf_decode_msg_header(raw, &h);
        // Computed in 64 bits so that a damaged size cannot wrap. An entry at offset 100 with 40
        // payload bytes is followed by one at 100 + 40 + 23 = 163.
        const long long next = static_cast<long long>(_curr_offset) + h.data_size + LDF_MSG_HEADER_SIZE;
        if (h.version != LDF_MSG_VERSION) {
            rc = LDFR_BAD_VERSION;
            break;
        }
        if (payloadSizeBad(h.data_size) || next > INT32_MAX) {
            damaged = true;
            rc = LDFR_BAD_FILE;
            break;
        }
        bool skip = false;
        if (sev != -1) {
            asked = true;
            if (h.sev == sev)
                ++matches;
            else if (!anyOf)
                skip = true;
        }
        if (!skip) {
            if (!_read(raw + kEntryLead, kEntryRest)) {
                rc = LDFR_BAD_FILE;
                break;
            }
            ldf_decode_msg_header(raw, &h);
            // msgcat_id holds the category in its upper 16 bits and the message id in the lower:
            // 0x00120034 is category 18, message 52.
            struct {
                s32 want;
                s32 have;
            } const numeric[] = {{msgid, static_cast<s32>(h.msgcat_id & 0xFFFF)},
                                 {category, static_cast<s32>(h.msgcat_id >> 16)},
                                 {obj_type, h.obj_type}};
            for (const auto& f : numeric) {
                // Under LDFR_ANY_OF one match settles the matter, so the remaining filters are not
                // tested.
                if (skip || f.want == -1 || (anyOf && matches > 0))
                    continue;
                asked = true;
                if (f.have == f.want)
                    ++matches;
                else if (!anyOf)
                    skip = true;
            }
        }
        if (!skip) {
            if (!_read(payload, h.data_size)) {
                rc = LDFR_BAD_FILE;
                break;
            }
            payload[LDF_MAX_TEXT - 1] = '\0';
            int n = splitFields(payload, fields, static_cast<int>(sizeof fields / sizeof fields[0]));
            if (dbg != nullptr) {
                dbg->line_no = h.line_no;
                dbg->seq = h.seq;
                copyCut(dbg->filename, n > 0 ? fields[0] : "");
                copyCut(dbg->function, n > 1 ? fields[1] : "");
            }
            // The first two fields are file name and function; the arguments follow. Five fields
            // give three arguments, two or fewer give none.
            char** argv = fields + (n > 2 ? 2 : n);
            int argc = n > 2 ? n - 2 : 0;
            if (names != nullptr && !(anyOf && matches > 0)) {
                asked = true;
                list = copyArgs(argv, argc);
                bool hit = false;
                for (int i = 0; i < argc && !hit; ++i)
                    hit = inTable(names, argv[i]) || ((flags & LDFR_SPLIT_NAMES) && partInTable(names, argv[i]));
                if (hit) {
                    ++matches;
                } else {
                    delete list;
                    list = nullptr;
                    if (!anyOf)
                        skip = true;
                }
            }
            // Reached under LDFR_ANY_OF when filters were given but none matched; otherwise a
            // failed filter has already set skip.
            if (!skip && asked && matches == 0)
                skip = true;
            if (!skip) {
                if (list == nullptr)
                    list = copyArgs(argv, argc);
                if (hdr != nullptr)
                    *hdr = h;
                found = true;
                ++_msg_ndx;
                break;
            }
        }
        // Seeks from the entry's start, since a rejected entry may have been read only in part.
        if (!_seek(next)) {
            rc = LDFR_BAD_FILE;
            break;
        }
        ++_msg_ndx;
    }

    if (rc == LDFR_OK) {
        // The matched entry was read to its end, so this is where the next one starts.
        _curr_offset = static_cast<s32>(_tell());
        rc = found ? LDFR_OK : LDFR_BAD_FILE;
    }
    if (rc != LDFR_OK) {
        delete list;
        list = nullptr;
        // A read cut short by the end of the file counts as the end of the log, but an entry with
        // a bad size stays an error.
        if (rc == LDFR_BAD_FILE && !damaged && feof(_fp)) {
            rc = LDFR_END;
            _curr_offset = static_cast<s32>(_tell());
        }
    }
    if (args != nullptr)
        *args = list;
    else
        delete list;
    return rc;
}

// Makes entry n, counted from 0, the one get_next reads first. Going from index 10 to 4 rewinds
// and steps over four entries.
s32 LdfReader::jumpto(s32 n)
{
    if (!_opened)
        return LDFR_BAD_FILE;
    if (n <= 0)
        return rewind();
    if (n >= _ldf_header.total_msgs)
        return LDFR_BAD_FILE;
    if (n < _msg_ndx)
        rewind();
    if (!_seek(_msg_ndx == 0 ? LDF_HEADER_SIZE : _curr_offset))
        return LDFR_BAD_FILE;
    while (_msg_ndx != n && !feof(_fp)) {
        _curr_offset = static_cast<s32>(_tell());
        if (_msg_ndx >= _ldf_header.total_msgs)
            return LDFR_END;
        unsigned char raw[4];
        if (!_read(raw, sizeof raw))
            return LDFR_BAD_FILE;
        // The size is the entry's first four bytes, high byte first: 00 00 01 2C is 300. Nothing
        // else is needed to step over it.
        u32 data_size = (u32(raw[0]) << 24) | (u32(raw[1]) << 16) | (u32(raw[2]) << 8) | u32(raw[3]);
        const long long next = static_cast<long long>(_curr_offset) + data_size + LDF_MSG_HEADER_SIZE;
        if (payloadSizeBad(data_size) || next > INT32_MAX || !_seek(next))
            return LDFR_BAD_FILE;
        ++_msg_ndx;
    }
    _curr_offset = static_cast<s32>(_tell());
    return LDFR_OK;
}

s32 LdfReader::tail(s32 k)
{
    if (!_opened || k <= 0)
        return LDFR_BAD_FILE;
    // A damaged count must not wrap round to a far entry.
    long long n = static_cast<long long>(_ldf_header.total_msgs) - k;
    // With 100 entries, k = 10 jumps to index 90; k = 200 gives -100 and starts at the first
    // entry.
    return jumpto(n < 0 ? 0 : static_cast<s32>(n));
}

s32 LdfReader::rewind()
{
    if (!_opened)
        return LDFR_BAD_FILE;
    // The header is not read again, so the entry count stays as it was at open.
    _seek(LDF_HEADER_SIZE);
    _msg_ndx = 0;
    _curr_offset = 0;
    return LDFR_OK;
}

void LdfReader::XXDEBUG_OPEN(const char* name)
{
    if (name == nullptr)
        return;
    std::string path = (std::string(name) + "-ldfr" + ".debug").substr(0, 254);
    if (_debug_fp != nullptr)
        fclose(_debug_fp);
    // "w" empties an existing file. If opening fails the pointer is null and XXDEBUG does nothing.
    _debug_fp = fopen(path.c_str(), "w");
}

void LdfReader::XXDEBUG(const char* text)
{
    if (_debug_fp == nullptr || text == nullptr)
        return;
    fprintf(_debug_fp, "%s\n", text);
    // Flushed per line so that the text is already handed over if the program dies.
    fflush(_debug_fp);
}
