/*
 * Implements counted strings whose text lives in library blocks from at_alloc. Growing operations
 * build the new text in a fresh block and release the old one only afterwards, so running out of
 * memory leaves the target unchanged and a string can be its own source. Searches return a status
 * and deliver the position through out, with -1 for no match; comparisons return the order itself.
 * A string must pass through at_strinit or at_strninit, or be zeroed, before functions that
 * release its old text may see it.
 */
#include "at_string.h"

#include <ctype.h>
#include <string.h>

#include "at_memory.h"
#include "at_status.h"

namespace {

// An empty string that owns a block passes; at_strinit with "" makes such a one, since copy_text
// then allocates a single byte for the NUL.
bool has_text(const at_string_t* s)
{
    return s && s->data;
}

// New unchained block holding n characters of src and a NUL.
char* copy_text(const char* src, size_t n)
{
    char* b = static_cast<char*>(at_alloc(n + 1));
    if (!b)
        return nullptr;
    if (n)
        memcpy(b, src, n);
    b[n] = '\0';
    return b;
}

// Overwrites data without releasing it, so callers clear the string first. When memory is short it
// stays cleared.
int set_text(at_string_t* s, const char* src, size_t n)
{
    char* b = copy_text(src, n);
    if (!b)
        return ZELKAT_ERR_NOMEM;
    s->data = b;
    s->length = static_cast<unsigned>(n);
    return AT_OK;
}

// Whole-word occurrence: starts where the search started or after a space,
// ends at a space or the end.
bool is_word_at(const at_string_t* text, unsigned start, unsigned pos, unsigned wlen)
{
    if (pos != start && text->data[pos - 1] != ' ')
        return false;
    unsigned end = pos + wlen;
    return end == text->length || text->data[end] == ' ';
}

} // namespace

extern "C" {

// Treats s as raw memory: a block it already holds is forgotten, not freed. at_strassign is the
// call for a string in use.
int at_strinit(at_string_t* s, const char* cstr)
{
    if (!s)
        return ZELKAT_ERR_INVALIDARG;
    s->data = nullptr;
    s->length = 0;
    if (!cstr)
        return AT_OK;
    return set_text(s, cstr, strlen(cstr));
}

int at_strninit(at_string_t* s, const char* cstr, size_t n)
{
    if (!s)
        return ZELKAT_ERR_INVALIDARG;
    s->data = nullptr;
    s->length = 0;
    if (!cstr || n == 0)
        return AT_OK;
    // strnlen stops after n characters, so cstr needs no NUL if n characters are readable.
    return set_text(s, cstr, strnlen(cstr, n));
}

int at_strassign(at_string_t* s, const char* cstr)
{
    if (!s)
        return ZELKAT_ERR_INVALIDARG;
    // Assigning a string its own text must return here, as at_strfini would free that text before
    // it is copied.
    if (cstr && cstr == s->data)
        return AT_OK;
    at_strfini(s);
    return at_strinit(s, cstr);
}

int at_strfini(at_string_t* s)
{
    if (!s)
        return AT_OK;
    at_free(s->data);
    s->data = nullptr;
    s->length = 0;
    return AT_OK;
}

int at_strcpy(at_string_t* target, const at_string_t* source)
{
    if (!target || !source)
        return ZELKAT_ERR_INVALIDARG;
    // An empty source also takes away the target's block, so data is NULL afterwards and not "".
    if (!source->data || source->length == 0) {
        at_strfini(target);
        return AT_OK;
    }
    if (target->data == source->data)
        return AT_OK;
    // The existing block is reused when the current text is at least as long: "abcd" takes "xy" in
    // place. The test uses the length, not the block size, so after a truncation a longer source
    // gets a new block.
    if (target->data && target->length >= source->length) {
        memcpy(target->data, source->data, source->length + 1);
        target->length = source->length;
        return AT_OK;
    }
    char* b = copy_text(source->data, source->length);
    if (!b)
        return ZELKAT_ERR_NOMEM;
    at_free(target->data);
    target->data = b;
    target->length = source->length;
    return AT_OK;
}

int at_strcat(at_string_t* target, const at_string_t* source)
{
    if (!target || !source)
        return ZELKAT_ERR_INVALIDARG;
    if (!source->data || source->length == 0)
        return AT_OK;
    size_t total = size_t(target->length) + source->length;
    char* b = static_cast<char*>(at_alloc(total + 1));
    // Appending "ab" to itself asks for 2 + 2 + 1 = 5 bytes, and both halves are read from the old
    // block while it is still alive.
    if (!b)
        return ZELKAT_ERR_NOMEM;
    if (target->data)
        memcpy(b, target->data, target->length);
    // The source may be the target itself: copy before releasing.
    memcpy(b + (target->data ? target->length : 0), source->data, source->length);
    size_t len = (target->data ? target->length : 0) + source->length;
    b[len] = '\0';
    at_free(target->data);
    target->data = b;
    target->length = static_cast<unsigned>(len);
    return AT_OK;
}

int at_strcats(at_string_t* target, const char* cstr)
{
    if (!target)
        return ZELKAT_ERR_INVALIDARG;
    if (!cstr || !*cstr)
        return AT_OK;
    // A borrowed view of cstr that owns nothing; at_strcat only reads it, so the const cast does
    // no harm and no at_strfini may follow.
    at_string_t tmp{const_cast<char*>(cstr), static_cast<unsigned>(strlen(cstr))};
    return at_strcat(target, &tmp);
}

int at_strsubstr(const at_string_t* source, at_string_t* out, int pos, int len)
{
    // A position equal to the length is refused, so an empty source yields an error and not an
    // empty part.
    if (!out || !has_text(source) || pos < 0 || unsigned(pos) >= source->length)
        return ZELKAT_ERR_INVALIDARG;
    unsigned rest = source->length - unsigned(pos);
    // A negative len means up to the end, and a larger one is cut to what is left: "abcdef" with
    // pos 2 and len 10 has rest 4 and gives "cdef".
    unsigned n = (len < 0 || unsigned(len) > rest) ? rest : unsigned(len);
    char* b = copy_text(source->data + pos, n);
    if (!b)
        return ZELKAT_ERR_NOMEM;
    // out may be the source itself: its text goes only after the copy. A
    // different string that merely points at the source's text keeps it.
    char* old = out->data;
    bool keep_old = out != source && old == source->data;
    out->data = b;
    out->length = n;
    if (!keep_old)
        at_free(old);
    return AT_OK;
}

int at_strtrunc(at_string_t* s, int n)
{
    if (!s || n < 0)
        return ZELKAT_ERR_INVALIDARG;
    // Shortens in place and keeps the block; an n at or beyond the length changes nothing.
    if (s->data && unsigned(n) < s->length) {
        s->data[n] = '\0';
        s->length = unsigned(n);
    }
    return AT_OK;
}

// Hands out the string's own block, not a copy: it stays owned by the string and may be gone after
// the next changing call.
char* at_str(const at_string_t* s)
{
    return s ? s->data : nullptr;
}

// Unlike at_str, s must not be NULL here.
const char* at_conststr(const at_string_t* s)
{
    return s->data;
}

unsigned at_strlen(const at_string_t* s)
{
    return s ? s->length : 0;
}

int at_verify_string(const at_string_t* s)
{
    return has_text(s) ? AT_OK : ZELKAT_ERR_INVALIDARG;
}

int at_strnfind(const at_string_t* s, char c, int start, int* out)
{
    if (!out || start < 0 || !has_text(s))
        return ZELKAT_ERR_INVALIDARG;
    *out = -1;
    // A start beyond the end counts as not found here, whereas at_strrfind rejects it as an
    // invalid argument.
    if (unsigned(start) > s->length)
        return AT_OK;
    // The NUL at index length is part of the search.
    const void* hit = memchr(s->data + start, c, s->length - unsigned(start) + 1);
    if (hit)
        *out = int(static_cast<const char*>(hit) - s->data);
    return AT_OK;
}

int at_strfind(const at_string_t* s, char c, int* out)
{
    return at_strnfind(s, c, 0, out);
}

int at_strrfind(const at_string_t* s, char c, int start, int* out)
{
    if (!out || start < 0 || !has_text(s) || unsigned(start) > s->length)
        return ZELKAT_ERR_INVALIDARG;
    *out = -1;
    // Runs down from start itself, so start is the highest index tested; start equal to the length
    // tests the NUL first.
    for (int i = start; i >= 0; --i) {
        if (s->data[i] == c) {
            *out = i;
            break;
        }
    }
    return AT_OK;
}

int at_strfindstr(const at_string_t* text, const at_string_t* pattern, int start, int* out)
{
    if (!out || start < 0 || !has_text(text) || !has_text(pattern) || pattern->length == 0)
        return ZELKAT_ERR_INVALIDARG;
    *out = -1;
    if (unsigned(start) > text->length)
        return AT_OK;
    const char* hit = static_cast<const char*>(
        memmem(text->data + start, text->length - unsigned(start), pattern->data, pattern->length));
    if (hit)
        *out = int(hit - text->data);
    return AT_OK;
}

int at_strrfindstr(const at_string_t* text, const at_string_t* pattern, int start, int* out)
{
    if (!out || start < 0 || !has_text(text) || !has_text(pattern) || pattern->length == 0)
        return ZELKAT_ERR_INVALIDARG;
    *out = -1;
    if (pattern->length > text->length)
        return AT_OK;
    // Here start is the lowest position allowed, not where the search begins. In "abcabc" the
    // pattern "abc" is first tried at 6 - 3 = 3 and found there; with start 4 the loop never runs
    // and out stays -1.
    for (long i = long(text->length) - long(pattern->length); i >= start; --i) {
        if (memcmp(text->data + i, pattern->data, pattern->length) == 0) {
            *out = int(i);
            break;
        }
    }
    return AT_OK;
}

int at_strfindword(const at_string_t* text, const at_string_t* word, int start, int* out)
{
    if (!out || start < 0 || !has_text(text) || !has_text(word) || word->length == 0 ||
        unsigned(start) > text->length)
        return ZELKAT_ERR_INVALIDARG;
    *out = -1;
    unsigned offset = unsigned(start);
    while (offset < text->length) {
        const char* hit = static_cast<const char*>(
            memmem(text->data + offset, text->length - offset, word->data, word->length));
        if (!hit)
            return AT_OK;
        unsigned pos = unsigned(hit - text->data);
        if (is_word_at(text, unsigned(start), pos, word->length)) {
            *out = int(pos);
            return AT_OK;
        }
        // A hit inside a longer word is skipped whole. For "foo" in "foobar foo" the hit at 0 ends
        // before 'b', the search resumes at 3, and the hit at 7 ends at the length 10 and counts.
        offset = pos + word->length;
    }
    return AT_OK;
}

// Gives the words of a that do not occur in b, in a's order and with repeats kept: "x y z" less
// "y" is "x z". The status is AT_OK on every path; if memory runs short, out is left empty. The
// old content of out is dropped unreleased, so it must own no block on entry.
int at_strset_substract(const at_string_t* a, const at_string_t* b, at_string_t* out)
{
    if (!out)
        return AT_OK;
    out->data = nullptr;
    out->length = 0;
    if (!a || !a->data || a->length == 0)
        return AT_OK;
    if (b && at_strcmp(a, b) == 0)
        return AT_OK;
    if (!b || !b->data || b->length == 0) {
        if (at_strcpy(out, a) != AT_OK)
            at_strfini(out);
        return AT_OK;
    }
    at_string_t result{nullptr, 0};
    unsigned i = 0;
    while (i < a->length) {
        unsigned j = i;
        while (j < a->length && a->data[j] != ' ')
            ++j;
        if (j > i) {
            // A slice of a's text without a NUL of its own; that suffices for at_strcat, which
            // goes by the length.
            at_string_t w{a->data + i, j - i};
            char* wcopy = copy_text(w.data, w.length);
            if (!wcopy) {
                at_strfini(&result);
                return AT_OK;
            }
            at_string_t word{wcopy, w.length};
            int pos = -1;
            int rc = at_strfindword(b, &word, 0, &pos);
            at_free(wcopy);
            if (rc != AT_OK) {
                at_strfini(&result);
                return AT_OK;
            }
            if (pos < 0) {
                // The separating space goes in only once a word is there, so the result neither
                // starts nor ends with one.
                if ((result.data && at_strcats(&result, " ") != AT_OK) || at_strcat(&result, &w) != AT_OK) {
                    at_strfini(&result);
                    return AT_OK;
                }
            }
        }
        // Steps over the space; with several in a row the next word is empty and the test above
        // skips it.
        i = j + 1;
    }
    *out = result;
    return AT_OK;
}

int at_strcmp(const at_string_t* a, const at_string_t* b)
{
    if (!a || !b)
        return ZELKAT_ERR_INVALIDARG;
    // Length decides before content, so "b" sorts before "aa"; this is not alphabetical order.
    if (a->length != b->length)
        return a->length > b->length ? 1 : -1;
    if (a->length == 0)
        return 0;
    int r = strncmp(a->data, b->data, a->length);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int at_strcmpi(const at_string_t* a, const at_string_t* b)
{
    if (!a || !b)
        return ZELKAT_ERR_INVALIDARG;
    if (a->length < b->length)
        return -1;
    // Two empty strings are equal without a look at data, which may be NULL.
    if (a->length == b->length)
        return a->length ? at_strncasecmp(a->data, b->data, a->length) : 0;
    // When the first b->length characters match, the longer a is greater: "abc" against "AB" gives
    // 1.
    int r = at_strncasecmp(a->data, b->data, b->length);
    return r == 0 ? 1 : r;
}

int at_strncmp(const at_string_t* a, const at_string_t* b, size_t n)
{
    if (!has_text(a) || !has_text(b))
        return ZELKAT_ERR_INVALIDARG;
    int r = strncmp(a->data, b->data, n);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int at_strncmpi(const at_string_t* a, const at_string_t* b, size_t n)
{
    if (!has_text(a) || !has_text(b))
        return ZELKAT_ERR_INVALIDARG;
    return at_strncasecmp(a->data, b->data, n);
}

int at_strncasecmp(const char* a, const char* b, size_t n)
{
    if (!a)
        return 0;
    if (!b)
        return 1;
    for (size_t i = 0; i < n; ++i) {
        // tolower is defined only for unsigned char values and EOF, so a negative char must be
        // converted first.
        int ca = tolower(static_cast<unsigned char>(a[i]));
        int cb = tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both characters are equal here, so a NUL means both texts have ended and nothing behind
        // them may be read.
        if (ca == 0)
            return 0;
    }
    return 0;
}

} // extern "C"
