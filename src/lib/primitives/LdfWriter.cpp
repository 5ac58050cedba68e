/*
 * Appends binary records to the _A file of a named log and keeps a header at offset 0 whose
 * offset_end tells where the next record goes. init() must come before open(), which registers the
 * name and adopts the existing file or starts a fresh one. write() sends a record to the file at
 * once or, while deferred, gathers it until sync_header() or a full buffer writes the batch;
 * either way records go out before the header that counts them. Once _count reaches _maxlen, the
 * next write first moves _A to _B and _B to _C.
 */
#include "LdfWriter.h"

#include "ByteOrder.h"
#include "LogSys.h"
#include "LogTags.h"
#include "NVList.h"
#include "PlatformStr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// On-disk layout of the header (all integers big-endian, no padding):
//   0 signature  4 ver_major  8 ver_minor  12 system[33]  45 platform
//   49 datetime_create  53 datetime_modify  57 total_msgs  61..77 per severity 0..4
//   81 res 85 agt 89 grp 93 sys 97 clu 101 weq 105 taq  109 flags  113 offset_end
// Record header (23 bytes): 0 data_size 4 version 5 sev 6 timestamp 10 msgcat_id
//   14 obj_type 15 line_no 19 seq; the text follows.

namespace {

// The process-wide registry of writers by name (held by reference); none until init().
NVList* g_registry = nullptr;

LdfWriter* registryFind(const char* name)
{
    NVElem* e = g_registry ? g_registry->inquire(name, true) : nullptr;
    return e ? static_cast<LdfWriter*>(e->getptr()) : nullptr;
}

// Yields -1 when stat fails, which _prepare_current() treats like a file too short to hold a
// header.
int32_t fileSize(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
}

char* joinText(const char* a, const char* b, const char* c = "", const char* d = "")
{
    return zebplat::newText((std::string(a) + b + c + d).c_str());
}

// Must hold at least one record of the greatest size, 23 + 4096 = 4119 bytes, because write()
// copies a record in after a flush without testing again.
const uint32_t kPendingCap = 64 * 1024;

// A short write continues with the rest and an interrupted one is repeated; on false, part of the
// data may already be in the file.
bool writeAll(int fd, const void* buf, size_t n, off_t off)
{
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        off += w;
    }
    return true;
}

}  // namespace

// Fields are placed one by one because the struct may hold padding that the disk form lacks:
// platform sits at offset 45, which is no multiple of 4.
void ldf_encode_header(const ldf_header_t& h, unsigned char out[LDF_HEADER_SIZE])
{
    putBE32(out + 0, static_cast<uint32_t>(h.signature));
    putBE32(out + 4, static_cast<uint32_t>(h.ver_major));
    putBE32(out + 8, static_cast<uint32_t>(h.ver_minor));
    std::memcpy(out + 12, h.system, 33);
    // The array order is the disk order. Its 17 integers fill offsets 45 to 112, which leaves p at
    // 113 for offset_end.
    const int32_t ints[] = {h.platform,      h.datetime_create, h.datetime_modify, h.total_msgs,
                            h.total_critical, h.total_error,    h.total_warning,   h.total_notice,
                            h.total_info,    h.total_res_msg,   h.total_agt_msg,   h.total_grp_msg,
                            h.total_sys_msg, h.total_clu_msg,   h.total_weq_msg,   h.total_taq_msg,
                            h.flags};
    unsigned char* p = out + 45;
    for (int32_t v : ints) {
        putBE32(p, static_cast<uint32_t>(v));
        p += 4;
    }
    putBE32(p, h.offset_end);
}

void ldf_decode_header(const unsigned char in[LDF_HEADER_SIZE], ldf_header_t* h)
{
    h->signature = static_cast<int32_t>(getBE32(in + 0));
    h->ver_major = static_cast<int32_t>(getBE32(in + 4));
    h->ver_minor = static_cast<int32_t>(getBE32(in + 8));
    std::memcpy(h->system, in + 12, 33);
    h->system[32] = '\0';
    int32_t* ints[] = {&h->platform,      &h->datetime_create, &h->datetime_modify, &h->total_msgs,
                       &h->total_critical, &h->total_error,    &h->total_warning,   &h->total_notice,
                       &h->total_info,    &h->total_res_msg,   &h->total_agt_msg,   &h->total_grp_msg,
                       &h->total_sys_msg, &h->total_clu_msg,   &h->total_weq_msg,   &h->total_taq_msg,
                       &h->flags};
    const unsigned char* p = in + 45;
    for (int32_t* v : ints) {
        *v = static_cast<int32_t>(getBE32(p));
        p += 4;
    }
    h->offset_end = getBE32(p);
}

void ldf_encode_msg_header(const ldf_msg_header_t& h, unsigned char out[LDF_MSG_HEADER_SIZE])
{
    putBE32(out + 0, h.data_size);
    out[4] = static_cast<unsigned char>(h.version);
    out[5] = static_cast<unsigned char>(h.sev);
    putBE32(out + 6, static_cast<uint32_t>(h.timestamp));
    putBE32(out + 10, h.msgcat_id);
    out[14] = static_cast<unsigned char>(h.obj_type);
    putBE32(out + 15, h.line_no);
    putBE32(out + 19, h.seq);
}

void ldf_decode_msg_header(const unsigned char in[LDF_MSG_HEADER_SIZE], ldf_msg_header_t* h)
{
    h->data_size = getBE32(in + 0);
    h->version = static_cast<int8_t>(in[4]);
    h->sev = static_cast<int8_t>(in[5]);
    h->timestamp = static_cast<int32_t>(getBE32(in + 6));
    h->msgcat_id = getBE32(in + 10);
    h->obj_type = static_cast<int8_t>(in[14]);
    h->line_no = getBE32(in + 15);
    h->seq = getBE32(in + 19);
}

// Example: file "a.cpp", function "f" and one argument "x" take 6 + 2 + 2 bytes with their
// separators, and the NUL makes the result 11. The first null argument ends the list.
uint32_t ldf_build_text(char* buf, const char* filep, const char* func, const char* const args[6])
{
    const char* fields[8];
    int n = 0;
    // A null or empty field becomes one blank, so no field is empty and the later ones keep their
    // position.
    fields[n++] = (filep && *filep) ? filep : " ";
    fields[n++] = (func && *func) ? func : " ";
    for (int i = 0; i < 6 && args[i] != nullptr; ++i)
        fields[n++] = *args[i] ? args[i] : " ";
    size_t len = 0;
    for (int i = 0; i < n; ++i) {
        size_t fl = std::strlen(fields[i]);
        // Leaves room for the separator and the final NUL: len can reach 4095 at most, which puts
        // the NUL in the last byte of buf.
        if (len + fl + 1 >= static_cast<size_t>(LDF_MAX_TEXT)) {
            // A text that does not fit is not cut; it becomes an empty string of size 1, and
            // write() still stores the record with its header fields.
            buf[0] = '\0';
            return 1;
        }
        std::memcpy(buf + len, fields[i], fl);
        len += fl;
        buf[len++] = static_cast<char>(LDF_FIELD_SEP);
    }
    buf[len] = '\0';
    return static_cast<uint32_t>(len + 1);
}

LdfWriter::LdfWriter()
{
    std::memset(&_ldf_header, 0, sizeof _ldf_header);
}

LdfWriter::~LdfWriter()
{
    // Gathered records need both the buffer and the open descriptor, so they are written before
    // either is released.
    sync_header();
    delete[] _pending;
    _close_current();
    _release_names();
    if (_debug_fp)
        fclose(_debug_fp);
}

void LdfWriter::init(const char*)
{
    if (g_registry == nullptr)
        g_registry = new NVList(true, false);
}

void LdfWriter::destroy()
{
    delete g_registry;
    g_registry = nullptr;
}

LdfWriter* LdfWriter::Ldf_obj(const char* name)
{
    if (g_registry == nullptr || name == nullptr)
        return nullptr;
    return registryFind(name);
}

void LdfWriter::_release_names()
{
    // After destroy() and init() the name may belong to another writer, so the entry goes only if
    // it still points to this one. The lookup needs _namep, hence before the deletes.
    if (_registered && g_registry != nullptr && registryFind(_namep) == this)
        g_registry->remove(_namep);
    _registered = false;
    delete[] _namep;
    delete[] _dirp;
    delete[] _pathAp;
    delete[] _pathBp;
    delete[] _pathCp;
    _namep = _dirp = _pathAp = _pathBp = _pathCp = nullptr;
}

int32_t LdfWriter::open(const char* namep, int32_t flags)
{
    _initialized = 0;
    if (g_registry == nullptr)
        return 9;
    if (namep == nullptr)
        return 2;
    if (registryFind(namep) != nullptr)
        return 1;
    g_registry->append(namep, static_cast<void*>(this), 1, nullptr, false);
    _registered = true;
    _namep = joinText(namep, "");
    _flags = flags;

    const char* base = getenv("ZEB_LDF");
    if (base == nullptr)
        base = "/var/ZELKzeb";
    if (!zeblog::isDirectory(base)) {
        _release_names();
        return 5;
    }
    _dirp = joinText(base, "/ldf/");
    if (!zeblog::ensureDirectory(_dirp)) {
        _release_names();
        return 7;
    }
    _pathAp = joinText(_dirp, namep, "_A", ".ldf");
    _pathBp = joinText(_dirp, namep, "_B", ".ldf");
    _pathCp = joinText(_dirp, namep, "_C", ".ldf");
    _initialized = 1;

    // Whatever makes the existing file unusable, such as another version, leads to one further
    // attempt by _recover(), which sets that file aside and starts over.
    if (_prepare_current() != 0 && _recover() != 0)
        return 7;
    // Puts the default back, so set_maxlen() has to be called after open().
    _maxlen = LDF_DEFAULT_MAXLEN;
    return 0;
}

void LdfWriter::_fresh_header()
{
    std::memset(&_ldf_header, 0, sizeof _ldf_header);
    _ldf_header.signature = LDF_SIGNATURE;
    _ldf_header.ver_major = LDF_VER_MAJOR;
    _ldf_header.ver_minor = LDF_VER_MINOR;
    char* sys = zeblog::localSystemName();
    if (sys != nullptr) {
        std::strncpy(_ldf_header.system, sys, 32);
        delete[] sys;
    }
    _ldf_header.platform = LDF_PLATFORM_LINUX;
    _ldf_header.datetime_create = static_cast<int32_t>(time(nullptr));
    _ldf_header.flags = _flags;
    _ldf_header.offset_end = LDF_HEADER_SIZE;
}

void LdfWriter::_close_current()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
    _opened = 0;
}

// Continues the _A file if it is long enough for a header, otherwise creates or truncates it. An
// early return can leave the descriptor open; _recover() and _rotate() close it.
int32_t LdfWriter::_prepare_current()
{
    _starting_filesize = fileSize(_pathAp);
    if (_starting_filesize >= static_cast<int32_t>(LDF_HEADER_SIZE)) {
        _count = _starting_filesize;
        _fd = ::open(_pathAp, O_RDWR | O_CLOEXEC);
        if (_fd < 0) {
            zeblog::syslogText(SEV_ERR, "Could not open %s with mode r+b", _pathAp);
            return 7;
        }
        _opened = 1;
        unsigned char raw[LDF_HEADER_SIZE];
        if (pread(_fd, raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
            return 7;
        ldf_header_t h;
        ldf_decode_header(raw, &h);
        if (h.signature != LDF_SIGNATURE)
            return 7;
        if (h.ver_major != LDF_VER_MAJOR || h.ver_minor != LDF_VER_MINOR)
            return 10;
        // In a file of 500 bytes, offset_end may be 117 to 500. With 400, the next record is
        // written at 400, over whatever follows the counted records.
        if (h.offset_end < LDF_HEADER_SIZE || h.offset_end > static_cast<uint32_t>(_starting_filesize))
            return 7;
        _ldf_header = h;
        return 0;
    }
    _fd = ::open(_pathAp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (_fd < 0) {
        zeblog::syslogText(SEV_ERR, "Could not open %s with mode w+b", _pathAp);
        return 7;
    }
    _opened = 1;
    _fresh_header();
    _count = LDF_HEADER_SIZE;
    return _write_header();
}

int32_t LdfWriter::_recover()
{
    if (!_initialized)
        return 7;
    _close_current();
    // Only one set-aside copy is kept. Once the rename has freed the _A path, _prepare_current()
    // finds no file there and creates one.
    char* errPath = joinText(_pathAp, ".err");
    unlink(errPath);
    rename(_pathAp, errPath);
    delete[] errPath;
    return _prepare_current();
}

int32_t LdfWriter::_write_header()
{
    if (!_opened || _fd < 0)
        return 7;
    _ldf_header.datetime_modify = static_cast<int32_t>(time(nullptr));
    unsigned char raw[LDF_HEADER_SIZE];
    ldf_encode_header(_ldf_header, raw);
    return writeAll(_fd, raw, sizeof raw, 0) ? 0 : 7;
}

int32_t LdfWriter::_rotate()
{
    // Gathered records belong to the file being closed, and _pending_off is an offset in it, so
    // they are written before the files move.
    sync_header();
    _close_current();
    // The oldest file goes first, then each name moves up one step. In an early rotation _B or _C
    // may not exist, and the failed calls are ignored.
    unlink(_pathCp);
    rename(_pathBp, _pathCp);
    rename(_pathAp, _pathBp);
    if (_prepare_current() != 0) {
        _close_current();
        return 7;
    }
    _count = LDF_HEADER_SIZE;
    return 0;
}

void LdfWriter::_count_record(int32_t sev, int32_t obj_tag)
{
    int32_t* bySev[] = {&_ldf_header.total_critical, &_ldf_header.total_error, &_ldf_header.total_warning,
                        &_ldf_header.total_notice, &_ldf_header.total_info};
    if (sev >= 0 && sev < 5)
        ++*bySev[sev];
    // The tag is the index: tag 0 raises total_taq_msg and tag 6 total_res_msg, unlike the order
    // of the header fields.
    int32_t* byTag[] = {&_ldf_header.total_taq_msg, &_ldf_header.total_weq_msg, &_ldf_header.total_clu_msg,
                        &_ldf_header.total_grp_msg, &_ldf_header.total_sys_msg, &_ldf_header.total_agt_msg,
                        &_ldf_header.total_res_msg};
    if (obj_tag >= 0)
        ++*byTag[obj_tag];
    ++_ldf_header.total_msgs;
}

void LdfWriter::write(int32_t sev, int32_t time_stamp, int32_t obj_tag, uint32_t msgcatID, const char* filep,
                      uint32_t line_no, uint32_t seq, const char* func, const char* arg1, const char* arg2,
                      const char* arg3, const char* arg4, const char* arg5, const char* arg6)
{
    // A call made while another write() on this writer is under way is dropped, so each return
    // below has to clear _active.
    if (!_opened || _active)
        return;
    if (obj_tag >= OBJTAG_QEM)
        zeblog::assertFailed("obj_tag < OBJTAG_QEM", __FILE__, __LINE__);
    _active = 1;
    // The limit is tested before the record is added, so a file can exceed it by one record: with
    // limit 65536 and count 65500, a record of 100 bytes still goes in and the next call rotates.
    if (_count >= _maxlen && _rotate() != 0) {
        _active = 0;
        return;
    }
    char text[LDF_MAX_TEXT];
    const char* const args[6] = {arg1, arg2, arg3, arg4, arg5, arg6};
    ldf_msg_header_t mh;
    mh.data_size = ldf_build_text(text, filep, func, args);
    mh.version = LDF_MSG_VERSION;
    mh.sev = static_cast<int8_t>(sev);
    mh.timestamp = time_stamp;
    mh.msgcat_id = msgcatID;
    mh.obj_type = static_cast<int8_t>(obj_tag);
    mh.line_no = line_no;
    mh.seq = seq;

    // One write per record keeps a crash from leaving a header without its text.
    unsigned char rec[LDF_MSG_HEADER_SIZE + LDF_MAX_TEXT];
    ldf_encode_msg_header(mh, rec);
    std::memcpy(rec + LDF_MSG_HEADER_SIZE, text, mh.data_size);
    size_t recLen = LDF_MSG_HEADER_SIZE + mh.data_size;
    if (_defer_header) {
        if (_pending_len + recLen > kPendingCap)
            _flush_pending();
        // The first record of a batch saves the state from before it. This has to follow the flush
        // above, which may have put back an older offset_end.
        if (_pending_len == 0) {
            _pending_off = _ldf_header.offset_end;
            _durable_header = _ldf_header;
            _durable_count = _count;
        }
        std::memcpy(_pending + _pending_len, rec, recLen);
        _pending_len += static_cast<uint32_t>(recLen);
        _header_dirty = true;
    } else if (!writeAll(_fd, rec, recLen, _ldf_header.offset_end)) {
        // Neither _count nor offset_end has moved yet, so the next record is written over a partly
        // stored one.
        _active = 0;
        return;
    }
    _count += static_cast<int32_t>(recLen);
    _count_record(sev, obj_tag);
    _ldf_header.offset_end += static_cast<uint32_t>(recLen);
    if (!_defer_header)
        _write_header();
    _active = 0;
}

bool LdfWriter::_flush_pending()
{
    if (_pending_len == 0)
        return true;
    bool ok = _opened && writeAll(_fd, _pending, _pending_len, _pending_off);
    if (!ok) {
        // The header never claims records that are not in the file.
        _ldf_header = _durable_header;
        _count = _durable_count;
    }
    // Emptied after a failure too: the batch is lost, not tried again.
    _pending_len = 0;
    return ok;
}

void LdfWriter::set_defer_header(bool on)
{
    if (on && _pending == nullptr)
        _pending = new unsigned char[kPendingCap];
    // Direct writes go to offset_end, which already counts the gathered bytes, so these must be in
    // the file before the mode changes.
    if (!on)
        sync_header();
    _defer_header = on;
}

void LdfWriter::sync_header()
{
    _flush_pending();
    if (_header_dirty && _opened)
        _write_header();
    _header_dirty = false;
}

void LdfWriter::set_maxlen(int32_t count)
{
    if (!_opened)
        return;
    // A count of 1000 becomes 65536; the floor also keeps zero and negative limits from rotating
    // at each write.
    _maxlen = count >= LDF_MIN_MAXLEN ? count : LDF_MIN_MAXLEN;
}

void LdfWriter::XXDEBUG_OPEN(const char* name)
{
    if (name == nullptr || _debug_fp != nullptr)
        return;
    std::string path = std::string(name) + "-ldfw" + ".debug";
    _debug_fp = fopen(path.c_str(), "w");
}

void LdfWriter::XXDEBUG(const char* msg)
{
    if (_debug_fp == nullptr || msg == nullptr)
        return;
    fprintf(_debug_fp, "%s\n", msg);
    fflush(_debug_fp);
}
