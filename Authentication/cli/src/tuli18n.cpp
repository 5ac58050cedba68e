// Catalogue file ("atclimsg.txt" under <base>/<locale>/), one entry a line:
//
//   # comment                 (first character "#"; skipped, "=" or not)
//   <hex key> = <UTF-8 text>  (white space around key and text ignored;
//                              anything after the key's digits ignored)
//
// Lines without "=" define nothing; at most 1022 characters of a line are
// taken at a time, the rest counts as a further line; the first line with
// the key wins. A file is read once per process and kept.
#include "tuli18n.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The newline is part of the count: 1021 characters and a newline make one piece, while 1022 leave
// the newline as an empty piece that defines nothing.
const size_t kLineChunk = 1022;
// Ends in "/" because GetMessageCatalog joins the locale straight to it, unlike gInstallDir, where
// it adds the slash.
const char kDefaultBase[] = "/opt/ZELK/";

// An own copy made by strdup and released with free; null selects kDefaultBase.
char* gInstallDir = nullptr;
// Either both members are null or both are set, since MsgInitialize ignores a half-filled struct.
// MsgUninitialize leaves the callbacks in place.
tuli18n_lock_callbacks_t gLockStruct = {nullptr, nullptr};
int gDebugFlag = 0;

// The do/while shell lets the macro stand as one statement, also in an unbraced if. The arguments
// are evaluated only while debugging is on.
#define DEBUG_MSG(...)                 \
    do {                               \
        if (gDebugFlag) printf(__VA_ARGS__); \
    } while (0)

// The converter for the locale's code set.
class tuli18n_unicode_converter {
public:
    UConverter* handle = nullptr;
    UErrorCode status = U_ZERO_ERROR;

    ~tuli18n_unicode_converter()
    {
        if (handle) ucnv_close(handle);
    }

    // UTF-8 to UTF-16; false on failure.
    static bool utf8utf16(const char* text, std::u16string& out)
    {
        UErrorCode st = U_ZERO_ERROR;
        int32_t needed = 0;
        // A first pass without a buffer only measures. It reports U_BUFFER_OVERFLOW_ERROR by
        // design, which is why that one code is not taken as a failure.
        u_strFromUTF8(nullptr, 0, &needed, text, -1, &st);
        if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return false;
        // One unit more than needed leaves room for the terminator that the second pass writes;
        // the resize below drops it again.
        out.assign(static_cast<size_t>(needed) + 1, u'\0');
        st = U_ZERO_ERROR;
        u_strFromUTF8(reinterpret_cast<UChar*>(&out[0]), needed + 1, nullptr, text, -1, &st);
        if (U_FAILURE(st)) return false;
        out.resize(static_cast<size_t>(needed));
        return true;
    }

    // UTF-16 to the locale's multibyte code set.
    bool utf16mbs(const std::u16string& text, std::string& out) const
    {
        UErrorCode st = U_ZERO_ERROR;
        const UChar* src = reinterpret_cast<const UChar*>(text.data());
        int32_t n = static_cast<int32_t>(text.size());
        // Measures first and converts second, as in utf8utf16. The ICU handle holds conversion
        // state although this method is const, so two threads must not use it at once.
        int32_t needed = ucnv_fromUChars(handle, nullptr, 0, src, n, &st);
        if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return false;
        out.assign(static_cast<size_t>(needed) + 1, '\0');
        st = U_ZERO_ERROR;
        ucnv_fromUChars(handle, &out[0], needed + 1, src, n, &st);
        if (U_FAILURE(st)) return false;
        out.resize(static_cast<size_t>(needed));
        return true;
    }

    // Returns the full length needed even when the buffer is too small, so a result above size
    // means the text was cut. Other failures give 0.
    static int utf16wcs(const tuli18n_uchar* text, wchar_t* buffer, int size)
    {
        UErrorCode st = U_ZERO_ERROR;
        int32_t needed = 0;
        u_strToWCS(buffer, buffer ? size : 0, &needed, reinterpret_cast<const UChar*>(text), -1, &st);
        if (U_FAILURE(st) && st != U_BUFFER_OVERFLOW_ERROR) return 0;
        return needed;
    }
};

// Null until PlatformInitialize has run; MsgGetMessage then returns NULL at once.
tuli18n_unicode_converter* tuli18n_converter = nullptr;

// Releases the caller's lock on every way out of a scope. MsgGetMessage and FormatWith each hold
// it once and do not call each other, so a non-recursive lock is enough.
struct LockScope {
    LockScope()
    {
        if (gLockStruct.acquire) gLockStruct.acquire();
    }
    ~LockScope()
    {
        if (gLockStruct.release) gLockStruct.release();
    }
};

// A fixed ASCII set instead of isspace, whose answer depends on the locale and could cut bytes off
// a UTF-8 text.
int my_isspace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && my_isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && my_isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Key and text of one trimmed line; false when the line defines nothing.
bool SplitPair(const std::string& line, unsigned long& key, std::string& text)
{
    if (line.empty() || line[0] == '#') return false;
    // The first "=" divides the line, so the text may hold more of them: "40000161 = a=b" gives
    // key 0x40000161 and text "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string k = Trim(line.substr(0, eq));
    // strtoul stops at the first character that is no hexadecimal digit and accepts a leading
    // "0x". A key without any digit becomes 0.
    key = strtoul(k.c_str(), nullptr, 16);
    text = Trim(line.substr(eq + 1));
    return true;
}

// Calls fn(line) for every piece the reader takes as a line.
template <class Fn>
void ForEachLine(const std::string& content, Fn fn)
{
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        if (end - pos > kLineChunk) end = pos + kLineChunk;
        std::string piece = content.substr(pos, end - pos);
        // A NUL byte ends the piece early; what follows it up to the end of the piece is skipped,
        // as pos moves on by the full length.
        size_t nul = piece.find('\0');
        if (nul != std::string::npos) piece.resize(nul);
        pos = end;
        if (!fn(Trim(piece))) return;
    }
}

typedef std::unordered_map<unsigned long, std::string> Entries;

std::shared_ptr<Entries> ParseCatalogue(const std::string& content)
{
    auto entries = std::make_shared<Entries>();
    ForEachLine(content, [&](const std::string& line) {
        unsigned long key;
        std::string text;
        if (SplitPair(line, key, text)) entries->emplace(key, text);   // first one wins
        return true;
    });
    return entries;
}

// fread returns 0 both at end of file and on an error, so ferror decides which it was.
bool ReadWhole(FILE* f, std::string& out)
{
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return !ferror(f);
}

// Keyed by locale name and catalogue name. A null value is a remembered miss, so an absent file is
// not searched for again until the map is cleared.
std::map<std::string, std::shared_ptr<Entries>> gCatalogues;

// The catalogue by the locale order (the locale's name, its language, "en");
// NULL when no file opens.
std::shared_ptr<Entries> GetMessageCatalog(const char* catalogue)
{
    // With a null second argument setlocale only reports the current locale and changes nothing.
    const char* loc = setlocale(LC_ALL, nullptr);
    std::string name = loc ? loc : "C";
    // The name is part of the key, so after a locale change the next lookup loads its own table.
    std::string cacheKey = name + '\n' + catalogue;
    auto hit = gCatalogues.find(cacheKey);
    if (hit != gCatalogues.end()) return hit->second;

    // "de_DE.UTF-8" is tried as "de_DE.UTF-8", "de" and "en"; "C" as "C" and "en".
    std::vector<std::string> dirs{name};
    size_t us = name.find('_');
    if (us != std::string::npos && name.substr(0, us) != name) dirs.push_back(name.substr(0, us));
    dirs.push_back("en");

    std::shared_ptr<Entries> result;
    for (const std::string& d : dirs) {
        std::string path = gInstallDir ? std::string(gInstallDir) + "/" + d + "/" + catalogue
                                       : std::string(kDefaultBase) + d + "/" + catalogue;
        FILE* f = fopen(path.c_str(), "re");
        if (!f) continue;
        std::string content;
        bool ok = ReadWhole(f, content);
        fclose(f);
        if (ok) result = ParseCatalogue(content);
        // The first file that opens ends the search, even if reading it failed; result then stays
        // null and no later directory is tried.
        break;
    }
    gCatalogues[cacheKey] = result;
    return result;
}

// -1: no text or a failed conversion; 1: an empty text; 0: *out set.
int ConvertMessageFromUTF8(const char* text, wchar_t** out)
{
    *out = nullptr;
    if (!text) return -1;
    if (!*text) return 1;
    if (!tuli18n_converter || !tuli18n_converter->handle) return -1;
    // The text goes from UTF-8 over UTF-16 to the locale's bytes, and mbsrtowcs makes wide
    // characters of those. The ICU converter and the C locale therefore have to agree on the code
    // set.
    std::u16string u16;
    std::string mbs;
    if (!tuli18n_unicode_converter::utf8utf16(text, u16) || !tuli18n_converter->utf16mbs(u16, mbs)) return -1;
    mbstate_t st{};
    const char* src = mbs.c_str();
    // Counts the wide characters without storing them; a byte sequence that is invalid in the
    // current locale gives -1.
    size_t n = mbsrtowcs(nullptr, &src, 0, &st);
    if (n == static_cast<size_t>(-1)) return -1;
    wchar_t* w = static_cast<wchar_t*>(malloc((n + 1) * sizeof(wchar_t)));
    if (!w) return -1;
    // The second pass starts again at the beginning with a fresh state, and n + 1 leaves room for
    // the terminator.
    src = mbs.c_str();
    st = mbstate_t{};
    mbsrtowcs(w, &src, n + 1, &st);
    w[n] = L'\0';
    *out = w;
    return 0;
}

// The growing result of MsgFormatMessage.
struct OutputBuffer {
    wchar_t* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;

    // Keeps data terminated after each successful call. There is no destructor: whoever holds the
    // struct must free data or pass it on.
    bool AddToOutputBuffer(const wchar_t* text, size_t n)
    {
        if (length + n + 1 > capacity) {
            // Capacity starts at 64 and doubles. With 60 characters held and 10 to add, 71 places
            // are needed, so it grows to 128.
            size_t want = capacity ? capacity : 64;
            while (want < length + n + 1) want *= 2;
            wchar_t* grown = static_cast<wchar_t*>(realloc(data, want * sizeof(wchar_t)));
            // A failed realloc leaves the old block valid and still in data, so the caller can
            // free it.
            if (!grown) {
                DEBUG_MSG(" %s: Not enought memory\n", "AddToOutputBuffer");
                return false;
            }
            data = grown;
            capacity = want;
        }
        wmemcpy(data + length, text, n);
        length += n;
        data[length] = L'\0';
        return true;
    }
};

template <class NextArg>
wchar_t* FormatWith(const wchar_t* format, NextArg next)
{
    if (!format) return nullptr;
    LockScope lock;
    OutputBuffer out;
    // Adding an empty text first allocates the buffer, so an empty format gives an empty string
    // and not NULL.
    bool ok = out.AddToOutputBuffer(L"", 0);
    const wchar_t* p = format;
    while (ok && *p) {
        const wchar_t* run = p;
        while (*p && *p != L'%') ++p;
        if (p > run) ok = out.AddToOutputBuffer(run, static_cast<size_t>(p - run));
        if (!ok || !*p) break;
        ++p;   // the "%"
        if (*p == L'%') {
            ok = out.AddToOutputBuffer(L"%", 1);
            ++p;
        } else if (*p >= L'0' && *p <= L'9') {
            while (*p >= L'0' && *p <= L'9') ++p;
            // The digits are skipped and their value is not used: "%2 %1" takes the first argument
            // for "%2" and the second for "%1". Translated texts must keep the argument order.
            const wchar_t* arg = next();
            // A null argument adds nothing, and formatting goes on.
            if (arg) ok = out.AddToOutputBuffer(arg, wcslen(arg));
        } else {
            DEBUG_MSG(" %s: Invalid Insertion *****\n", "MsgFormatMessage");
            // A "%" before any other character, or at the very end, makes the whole call fail; the
            // partial text is freed below.
            ok = false;
        }
    }
    // Ownership of the block passes to the caller.
    if (ok) return out.data;
    free(out.data);
    return nullptr;
}

}  // namespace

extern "C" int PlatformInitialize(void)
{
    const char* dbg = getenv("TULI18N_DEBUG");
    gDebugFlag = (dbg && strcmp(dbg, "ON") == 0) ? 1 : 0;
    // Drops an earlier converter first, so repeated calls do not leak one.
    PlatformUninitialize();
    tuli18n_converter = new (std::nothrow) tuli18n_unicode_converter();
    if (!tuli18n_converter) {
        DEBUG_MSG(" %s: OUTOFMEMORY while creating ICU converter\n", "PlatformInitialize()");
        return 1;
    }
    // A null name asks ICU for its default converter. If that fails, the locale name is tried as a
    // converter name.
    tuli18n_converter->handle = ucnv_open(nullptr, &tuli18n_converter->status);
    if (U_FAILURE(tuli18n_converter->status)) {
        if (tuli18n_converter->handle) ucnv_close(tuli18n_converter->handle);
        tuli18n_converter->status = U_ZERO_ERROR;
        const char* loc = setlocale(LC_ALL, nullptr);
        tuli18n_converter->handle = ucnv_open(loc ? loc : "", &tuli18n_converter->status);
        if (U_FAILURE(tuli18n_converter->status)) {
            DEBUG_MSG(" %s:Error in loading ICU Data library (tulicudt) \n", "PlatformInitialize()");
            DEBUG_MSG("%s : Set LIBRARY_PATH to ICU Data library\n", "PlatformInitialize()");
            // Clears the global again, so a failed start looks the same as none.
            PlatformUninitialize();
            return 1;
        }
    }
    return 0;
}

extern "C" void PlatformUninitialize(void)
{
    delete tuli18n_converter;
    tuli18n_converter = nullptr;
}

extern "C" int MsgInitialize(const char* base_dir, const tuli18n_lock_callbacks_t* callbacks)
{
    // An incomplete pair, or none, keeps the callbacks set earlier.
    if (callbacks && callbacks->acquire && callbacks->release) gLockStruct = *callbacks;
    free(gInstallDir);
    gInstallDir = nullptr;
    if (base_dir) {
        // Copied, so the caller may release base_dir after the call.
        gInstallDir = strdup(base_dir);
        if (!gInstallDir) return 1;
    }
    // Tables and misses cached under the previous directory would otherwise still answer lookups.
    gCatalogues.clear();
    return PlatformInitialize() == 0 ? 0 : 1;
}

extern "C" void MsgUninitialize(void)
{
    free(gInstallDir);
    gInstallDir = nullptr;
    gCatalogues.clear();
    PlatformUninitialize();
}

extern "C" void GetTuli18nLibVersion(int* major, int* minor, int* build, int* patch)
{
    // All four pointers are required; if one is null, none of the values is written.
    if (!major || !minor || !build || !patch) {
        DEBUG_MSG("tuli18nLibVersion: Invalid arguments\n");
        return;
    }
    *major = 3;
    *minor = 2;
    *build = 532;
    *patch = 0;
}

extern "C" wchar_t* MsgGetMessage(const char* catalogue, uint32_t identifier)
{
    if (!catalogue || !tuli18n_converter) return nullptr;
    // Taken before the catalogue is fetched, because the lookup may fill gCatalogues and the
    // conversion uses the shared ICU handle.
    LockScope lock;
    std::shared_ptr<Entries> entries = GetMessageCatalog(catalogue);
    if (!entries) {
        DEBUG_MSG("%s : Error while opening a file **%s**\n", "MsgGetMessage", catalogue);
        return nullptr;
    }
    auto it = entries->find(identifier);
    if (it == entries->end()) return nullptr;
    wchar_t* out = nullptr;
    // The result code is not needed: out stays null on failure and for an empty text, so both look
    // like a missing identifier to the caller.
    ConvertMessageFromUTF8(it->second.c_str(), &out);
    return out;
}

extern "C" wchar_t* MsgFormatMessage(const wchar_t* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Each insertion takes one argument from the list, so the caller must pass at least as many
    // const wchar_t* values as the format has insertions.
    wchar_t* r = FormatWith(format, [&]() { return va_arg(ap, const wchar_t*); });
    va_end(ap);
    return r;
}

wchar_t* MsgFormatMessageArgs(const wchar_t* format, const wchar_t* const* args, size_t count)
{
    size_t i = 0;
    // Past count the callback gives null, which FormatWith treats as an empty insertion, so a
    // format with too many insertions does not read beyond args.
    return FormatWith(format, [&]() -> const wchar_t* { return i < count ? args[i++] : nullptr; });
}

extern "C" int tuli18nutf8utf16(tuli18n_uchar* buffer, int size, const char* utf8, int length)
{
    if (!utf8) return 0;
    UErrorCode st = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strFromUTF8(reinterpret_cast<UChar*>(buffer), buffer ? size : 0, &needed, utf8, length, &st);
    // Overflow is accepted only for the measuring call with a null buffer. A real buffer that is
    // too small gives 0, unlike tuli18nutf16wcs, which returns the needed length.
    if (U_FAILURE(st) && !(st == U_BUFFER_OVERFLOW_ERROR && !buffer)) return 0;
    return needed;
}

extern "C" int tuli18nutf16wcs(const tuli18n_uchar* text, wchar_t* buffer, int size)
{
    if (!text) return 0;
    return tuli18n_unicode_converter::utf16wcs(text, buffer, size);
}

bool tuli18nFindInText(const std::string& content, uint32_t identifier, std::string& text)
{
    // Parses the content anew on each call, without the cache or the lock; text is left as it was
    // when the key is absent.
    std::shared_ptr<Entries> entries = ParseCatalogue(content);
    auto it = entries->find(identifier);
    if (it == entries->end()) return false;
    text = it->second;
    return true;
}

void tuli18nForgetCatalogues()
{
    // Misses are dropped as well, so a file created since then is found by the next lookup. Texts
    // already handed out are separate copies and stay valid.
    gCatalogues.clear();
}
