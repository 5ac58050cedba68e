/*
 * Converts between the text of a configuration file and the section tree. Reading cuts the image
 * into lines and hands each to a Reader, which remembers the section of the last header and puts
 * the values that follow into it, so the order of lines matters. Sections and values already in
 * the tree are reused and stamped, which lets a later atconfig_tree::sweep drop what the file no
 * longer names. Writing walks the tree recursively and appends to one string.
 */
#include "atconfig_format.h"

#include <string.h>

#include "at_status.h"

namespace atconfig_format {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads an unsigned hexadecimal number the way strtoul(..., 16) does:
// leading blanks, an optional "0x", then digits up to the first other
// character; nothing readable gives 0. Keeps the low 32 bits.
uint32_t parse_hex(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    // The prefix counts only when a hex digit follows it; for "0x" alone the 0 is read as the
    // number and the x ends it.
    if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && hex_digit(s[i + 2]) >= 0)
        i += 2;
    uint32_t v = 0;
    for (; i < s.size(); ++i) {
        int d = hex_digit(s[i]);
        if (d < 0) break;
        // Each digit pushes the older ones up four bits, so with more than eight the first ones
        // drop off the top: 123456789 gives 0x23456789.
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    return v;
}

struct Reader {
    atconfig_section_t* root;
    uint64_t stamp;
    atconfig_section_t* current = nullptr;

    int header(std::string_view line) {
        size_t close = line.rfind(']');
        if (close == std::string_view::npos || close == 0) return AT_OK;   // no "]": ignored
        std::string_view path = line.substr(1, close - 1);
        if (path.empty()) {
            current = nullptr;
            return AT_OK;
        }
        if (path[0] == '\\') return ZELKAT_ERR_INVALIDARG;
        // Checked before walk, so that a path out of bounds creates none of its sections.
        if (!atconfig_tree::path_fits(root, path)) return ZELKAT_ERR_INVALIDARG;
        atconfig_section_t* s = nullptr;
        int rc = atconfig_tree::walk(root, path, true, &s, nullptr, stamp);
        if (rc == ZELKAT_ERR_INVALIDARG) {   // only backslashes: no section
            current = nullptr;
            return AT_OK;
        }
        if (rc != AT_OK) return rc;
        current = s;
        return AT_OK;
    }

    int value(std::string_view line, bool had_lf) {
        size_t close = line.find('"', 1);
        if (close == std::string_view::npos) return AT_OK;
        std::string_view name = line.substr(1, close - 1);
        if (close + 2 > line.size()) return AT_OK;
        std::string_view part = line.substr(close + 2);

        int type;
        std::string_view text;
        uint32_t dword = 0;
        std::string bytes;
        if (!part.empty() && part[0] == '"') {
            // Taking the last quote keeps quotes inside the text: "say "hi"" gives say "hi". When
            // the opening quote is the only one, the line is ignored.
            size_t last = part.rfind('"');
            if (last == 0) return AT_OK;
            type = ATCONFIG_STRING;
            text = part.substr(1, last - 1);
        } else if (part.compare(0, 6, "dword:") == 0) {
            type = ATCONFIG_DWORD;
            dword = parse_hex(part.substr(6));
        } else if (part.compare(0, 4, "hex:") == 0) {
            type = ATCONFIG_BINARY;
            std::string_view hex = part.substr(4);
            // Each byte takes three characters, two digits and a comma, and the line feed stands
            // in for the comma after the last byte: 01,ff,10 has 8 characters, plus 1 makes 9, so
            // 3 bytes.
            size_t count = (hex.size() + (had_lf ? 1 : 0)) / 3;
            bytes.resize(count);
            for (size_t i = 0; i < count; ++i) {
                size_t at = 3 * i;
                bytes[i] = at < hex.size() ? static_cast<char>(parse_hex(hex.substr(at)) & 0xff) : 0;
            }
            text = bytes;
        } else {
            return AT_OK;
        }
        // Tested only after the line has parsed, so a malformed value line is skipped even where
        // no section is current.
        if (!current) return ZELKAT_ERR_INVALIDARG;

        // A name given twice in a section keeps its first place in the list and takes the later
        // line's type and data.
        atconfig_value_t* v = atconfig_tree::find_value(current, name);
        if (!v) v = atconfig_tree::add_value(current, name);
        if (!v) return ZELKAT_ERR_NOMEM;
        v->seen = stamp;
        v->type = type;
        v->dword = dword;
        v->bytes.assign(text.data(), text.size());
        return AT_OK;
    }

    int line(std::string_view l, bool had_lf) {
        if (l.empty()) return AT_OK;
        if (l[0] == '[') return header(l);
        if (l[0] == '"') return value(l, had_lf);
        return AT_OK;
    }
};

void append_hex2(std::string* out, unsigned char b) {
    static const char digits[] = "0123456789abcdef";
    out->push_back(digits[b >> 4]);
    out->push_back(digits[b & 15]);
}

void write_section(const atconfig_section_t* s, std::string* out) {
    out->push_back('[');
    out->append(s->path);
    out->append("]\n");
    for (const atconfig_value_t* v = s->values; v; v = v->next) {
        if (v->type == ATCONFIG_UNSET) continue;
        out->push_back('"');
        out->append(v->name);
        out->append("\"=");
        switch (v->type) {
        case ATCONFIG_STRING:
            out->push_back('"');
            out->append(v->bytes);
            out->push_back('"');
            break;
        case ATCONFIG_DWORD: {
            out->append("dword:");
            // Most significant byte first: 30 comes out as 00, 00, 00, 1e.
            for (int shift = 24; shift >= 0; shift -= 8)
                append_hex2(out, static_cast<unsigned char>(v->dword >> shift));
            break;
        }
        case ATCONFIG_BINARY: {
            // Sized once and filled in place: digests make up most of a
            // large repository's text.
            static const char digits[] = "0123456789abcdef";
            out->append("hex:");
            const size_t n = v->bytes.size();
            // Leaves the switch, not the loop, so the line still gets its line feed. Without this
            // test 3 * n - 1 would wrap around for an empty value.
            if (n == 0) break;
            const size_t start = out->size();
            out->resize(start + 3 * n - 1);
            char* p = &(*out)[start];
            for (size_t i = 0; i < n; ++i) {
                const unsigned char b = static_cast<unsigned char>(v->bytes[i]);
                if (i) *p++ = ',';
                *p++ = digits[b >> 4];
                *p++ = digits[b & 15];
            }
            break;
        }
        }
        out->push_back('\n');
    }
    for (const atconfig_section_t* c = s->children; c; c = c->next) write_section(c, out);
}

}  // namespace

int read(atconfig_section_t* root, const char* data, size_t len, uint64_t stamp) {
    Reader r{root, stamp};
    size_t pos = 0;
    while (pos < len) {
        const char* nl = static_cast<const char*>(memchr(data + pos, '\n', len - pos));
        size_t end = nl ? static_cast<size_t>(nl - data) : len;
        int rc = r.line(std::string_view(data + pos, end - pos), nl != nullptr);
        // Lines applied before the failing one stay in the tree; nothing is rolled back here.
        if (rc != AT_OK) return rc;
        pos = end + 1;
    }
    return AT_OK;
}

void write(const atconfig_section_t* root, std::string* out) {
    for (const atconfig_section_t* c = root->children; c; c = c->next) write_section(c, out);
}

}  // namespace atconfig_format
