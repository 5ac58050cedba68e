// Printing of log data file records on a console log.
#include "Log.h"

#include "LogSys.h"
#include "VList.h"

#include <cstring>
#include <string>

#include "TAQAssert.h"

namespace {

// Counting stops at the first null, so an argument placed after a gap is never shown; six non-null
// entries give 6 without reading past the array.
int countArgs(const char* const args[6])
{
    int n = 0;
    while (n < 6 && args[n] != nullptr)
        ++n;
    return n;
}

// Here size is the capacity of the whole buffer, not the space left. Text that does not fit is cut
// silently and the result stays terminated: with size 10 and "abcdef" already there, room is 10 -
// 6 - 1 = 3, so at most three more characters go in.
void appendBounded(char* buf, s32 size, const char* text, size_t n)
{
    size_t used = strnlen(buf, static_cast<size_t>(size));
    // Also true when no terminator lies within size bytes, because strnlen then returns size
    // itself; without this test the subtraction below would wrap round.
    if (used + 1 >= static_cast<size_t>(size))
        return;
    size_t room = static_cast<size_t>(size) - used - 1;
    if (n > room)
        n = room;
    std::memcpy(buf + used, text, n);
    buf[used + n] = '\0';
}

void appendBounded(char* buf, s32 size, const char* text)
{
    appendBounded(buf, size, text, std::strlen(text));
}

// Appends arg, or its first t characters and "..." when it is longer.
void appendShortened(char* buf, s32 size, const char* arg, long t)
{
    size_t len = std::strlen(arg);
    // A negative share would turn into a huge size_t in the comparison below; as zero it leaves
    // just "..." for any argument that is not empty.
    if (t < 0)
        t = 0;
    if (len <= static_cast<size_t>(t)) {
        appendBounded(buf, size, arg, len);
    } else {
        appendBounded(buf, size, arg, static_cast<size_t>(t));
        appendBounded(buf, size, "...");
    }
}

}  // namespace

// Appends to what bufferp already holds, so the caller must pass a terminated string, if only an
// empty one. Each argument is preceded by a space; when the whole does not fit, all arguments are
// held to the same length limit instead of the last ones being lost.
void Log::_mk_msg_buffer(char* bufferp, s32 bufsize, const char* const args[6])
{
    if (bufferp == nullptr)
        TAQAssert(const_cast<char*>("bufferp != NULL"), const_cast<char*>(__FILE__), __LINE__, nullptr);
    int n = countArgs(args);
    size_t existing = std::strlen(bufferp);
    size_t total = existing;
    for (int i = 0; i < n; ++i)
        total += std::strlen(args[i]) + 1;
    // The comparison is strict because total leaves out the terminator.
    if (total < static_cast<size_t>(bufsize)) {
        for (int i = 0; i < n; ++i) {
            appendBounded(bufferp, bufsize, " ");
            appendBounded(bufferp, bufsize, args[i]);
        }
        return;
    }
    // Each argument may cost four characters besides its own text, the space and the "...". With
    // bufsize 4096, nothing existing and two arguments, t is (4096 - 0 - 8) / 2 = 2044 characters
    // each; appendBounded still caps the sum.
    long t = (static_cast<long>(bufsize) - static_cast<long>(existing) - 4L * n) / n;
    for (int i = 0; i < n; ++i) {
        appendBounded(bufferp, bufsize, " ");
        appendShortened(bufferp, bufsize, args[i], t);
    }
}

void Log::_mk_badID_msg(const char* umi_buf, char* bufferp, s32 bufsize, const char* const args[6])
{
    if (bufferp == nullptr)
        TAQAssert(const_cast<char*>("bufferp != NULL"), const_cast<char*>(__FILE__), __LINE__, nullptr);
    snprintf(bufferp, static_cast<size_t>(bufsize), "Could not find message %s: ", umi_buf);
    int n = countArgs(args);
    if (n == 0)
        return;
    size_t head = std::strlen(bufferp);
    // 7 is the length of "arg1 = " and the 9 added for each later argument that of ", arg2 = ", so
    // these numbers must change together with the labels.
    size_t total = head + std::strlen(args[0]) + 7;
    for (int i = 1; i < n; ++i)
        total += std::strlen(args[i]) + 9;
    static const char* const labels[6] = {"arg1 = ", ", arg2 = ", ", arg3 = ", ", arg4 = ", ", arg5 = ", ", arg6 = "};
    // -1 marks that everything fits and arguments go in whole. Otherwise 12 covers the longest
    // label (9) plus "...": with bufsize 4096, head 40 and two arguments, t is (4096 - 24 - 40) /
    // 2 = 2016.
    long t = total < static_cast<size_t>(bufsize) ? -1 : (static_cast<long>(bufsize) - 12L * n - static_cast<long>(head)) / n;
    for (int i = 0; i < n; ++i) {
        appendBounded(bufferp, bufsize, labels[i]);
        if (t < 0)
            appendBounded(bufferp, bufsize, args[i]);
        else
            appendShortened(bufferp, bufsize, args[i], t);
    }
}

void Log::display_ldf_entry(s32 sev, s32 obj_tag, s32 time_stamp, u32 msgcat_id, VList* vlistp, s32 flags)
{
    if (!_enabled || _active || sev < 0 || sev > ULOG_MAX_LOGICAL_SEV)
        return;
    if (_fp == nullptr) {
        zeblog::syslogText(SEV_ERR, "Log File Pointer is NULL\n");
        return;
    }
    // Set only after the early returns, so those cannot leave it set; while it is 1, a nested call
    // returns at the top instead of writing a record inside a record.
    _active = 1;
    const char* args[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    VElem* v = vlistp ? vlistp->head() : nullptr;
    // An element that is not a string becomes "" rather than null, since a null would make
    // countArgs stop there and drop the arguments behind it.
    for (int i = 0; i < 6 && v != nullptr; ++i, v = v->next())
        args[i] = v->vtype() == VTYPE_STR && v->getstr() ? v->getstr() : "";
    // The upper 16 bits are the category and the lower 16 the number: 0x00010005 gives category 1,
    // number 5.
    s32 cat = static_cast<s32>(msgcat_id >> 16);
    s32 num = static_cast<s32>(msgcat_id & 0xFFFF);
    char umi[64];
    create_umi(umi, sizeof umi, cat, num);
    char buf[4096];
    std::string out;

    // Bit 0x08 selects the delimited form. Severity 1, text "x", tag 0, time 100 and id 65541 give
    // "{@@@}1{@@}x{@@}0{@@}100{@@}65541", then "{@@}" and the text for each list element, then
    // "{@@@}".
    if (flags & 0x08) {
        const char* text = catalogue_text(cat, num, args);
        if (text != nullptr) {
            snprintf(buf, sizeof buf, "{@@@}%d{@@}%s{@@}%d{@@}%d{@@}%d", sev, text, obj_tag, time_stamp,
                     static_cast<s32>(msgcat_id));
            out = buf;
            // Walks the list again instead of using args, so elements beyond the sixth are
            // included too.
            for (VElem* e = vlistp ? vlistp->head() : nullptr; e != nullptr; e = e->next())
                out += std::string("{@@}") + (e->vtype() == VTYPE_STR && e->getstr() ? e->getstr() : "");
            out += "{@@@}\n";
        } else {
            _mk_badID_msg(umi, buf, sizeof buf, args);
            out = std::string(buf) + "\n";
        }
    } else {
        time_t t = time_stamp;
        struct tm tmv;
        localtime_r(&t, &tmv);
        char when[256];
        strftime(when, sizeof when, "%c", &tmv);
        out = std::string(when) + " " + (_mnemp ? _mnemp : "") + " " + get_sev(sev) + " " + umi;
        VElem* first = vlistp ? vlistp->head() : nullptr;
        if (num == 0 && first != nullptr && first->vtype() == VTYPE_STR && first->getstr() != nullptr) {
            // _mk_msg_buffer appends, so the uninitialised buffer has to be made an empty string
            // first.
            buf[0] = '\0';
            _mk_msg_buffer(buf, sizeof buf, args);
            out += std::string(buf) + "\n";
        } else {
            const char* text = catalogue_text(cat, num, args);
            if (text != nullptr) {
                out += std::string(text) + "\n";
            } else {
                _mk_badID_msg(umi, buf, sizeof buf, args);
                out += std::string(buf) + "\n";
            }
        }
    }
    fwrite(out.data(), 1, out.size(), _fp);
    fflush(_fp);
    _active = 0;
}
