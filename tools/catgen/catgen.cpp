// catgen: builds the binary catalogues of one module in one language, and
// their map, from a text list of messages.
//
//   catgen -l LANG -m MODULE -o DIR [-v VERSION] LIST
//
// LIST holds one message per line: category, number and text separated by
// blanks; the text keeps its inner blanks and may use the backslash escapes
// of C (n, t, r, a, b, f, v, backslash and the quotes). Lines starting with
// "#" and blank lines are skipped. Each category becomes one catalogue DIR/<module>_<category>.bmc
// (module in lower case); the map is DIR/MODULE.bmcmap. Files are written
// under a temporary name and renamed into place.
#include "ConvertUTF.h"
#include "bmc_format.h"
#include "i18n_text.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Numbers further apart than this start a new range instead of filling the gap.
const uint32_t kMaxGap = 8;
// Module list lines of the map are wrapped before the reader's 511-byte line limit.
const size_t kMapLineWrap = 400;

// The text is held with its escapes already replaced and without a terminator of its own.
struct Message {
    uint32_t number;
    std::string text;
};

// Both ends belong to the range, and both are numbers of real messages; numbers between them may
// be unused.
struct Range {
    uint32_t start, end;
};

using Catalogues = std::map<uint32_t, std::vector<Message>>;

// Returns false so that a caller can report and give up in one statement.
bool fail(const std::string& what)
{
    fprintf(stderr, "catgen: %s\n", what.c_str());
    return false;
}

// Only digits pass, so the signs and leading blanks strtoul would accept are refused. Ten digits
// are enough for 32 bits: 4294967294 is the largest number taken, while 4294967295 passes the
// length check and fails the limit.
bool parse_number(const std::string& word, uint32_t* out)
{
    if (word.empty() || word.size() > 10 || !std::all_of(word.begin(), word.end(), ::isdigit))
        return false;
    unsigned long v = strtoul(word.c_str(), NULL, 10);
    if (v > 0xFFFFFFFEul)  // 0xFFFFFFFF would make the range arithmetic wrap
        return false;
    *out = (uint32_t)v;
    return true;
}

bool parse_line(const std::string& line, int lineno, Catalogues* cats)
{
    std::istringstream in(line);
    // A missing word stays empty, and parse_number refuses it. Extraction stops right behind the
    // number, so the rest of the line is the text with the blanks before it, which are cut off
    // below.
    std::string cat_word, num_word;
    in >> cat_word >> num_word;
    uint32_t category, number;
    std::string where = "line " + std::to_string(lineno) + ": ";
    if (!parse_number(cat_word, &category) || !parse_number(num_word, &number))
        return fail(where + "expected a category and a message number");
    std::string raw;
    std::getline(in, raw);
    size_t first = raw.find_first_not_of(" \t");
    raw = first == std::string::npos ? "" : raw.substr(first);
    std::vector<char> text(raw.size() + 1);
    if (i18n_insert_esc_chars(text.data(), text.size() + 1, raw.c_str()) == 0)
        return fail(where + "unknown escape sequence in the text");
    if (!isValidUTFString(text.data()))
        return fail(where + "the text is not valid UTF-8");
    (*cats)[category].push_back({number, text.data()});
    return true;
}

// Stops at the first bad line. On success each category is sorted by number and free of
// duplicates, which build_catalogue and build_map rely on.
bool read_list(const char* path, Catalogues* cats)
{
    std::ifstream in(path);
    if (!in)
        return fail(std::string("cannot read ") + path + ": " + strerror(errno));
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        // A list with CRLF line ends would otherwise carry the carriage return into every text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        if (!parse_line(line, lineno, cats))
            return false;
    }
    // A category enters the map together with its first message, so none is empty and front() and
    // back() are valid later on.
    if (cats->empty())
        return fail(std::string(path) + " lists no messages");
    for (auto& c : *cats) {
        std::stable_sort(c.second.begin(), c.second.end(),
                         [](const Message& a, const Message& b) { return a.number < b.number; });
        // Sorting has made equal numbers neighbours, so comparing each with the one before it is
        // enough. A duplicate would put build_catalogue, which steps through numbers and messages
        // together, out of step.
        for (size_t i = 1; i < c.second.size(); ++i)
            if (c.second[i].number == c.second[i - 1].number)
                return fail("message " + std::to_string(c.first) + "/" + std::to_string(c.second[i].number) +
                            " is listed twice");
    }
    return true;
}

// Needs sorted input, which also keeps the unsigned difference from wrapping. The numbers 1, 2, 10
// and 19 give the ranges 1-10 and 19-19: 10 - 2 is 8 and fills the gap with seven empty index
// entries, while 19 - 10 is 9 and starts a new range.
std::vector<Range> make_ranges(const std::vector<Message>& msgs)
{
    std::vector<Range> ranges;
    for (const Message& m : msgs) {
        if (!ranges.empty() && m.number - ranges.back().end <= kMaxGap)
            ranges.back().end = m.number;
        else
            ranges.push_back({m.number, m.number});
    }
    return ranges;
}

// Overwrites bytes in place and does not grow the string, which must already have its full size.
void put(std::string* out, size_t at, uint32_t v)
{
    bmc_put_u32(reinterpret_cast<unsigned char*>(&(*out)[at]), v);
}

// The catalogue file of one category (layout in bmc_format.h).
// msgs sorted by number.
bool build_catalogue(const std::vector<Message>& msgs, std::string* out)
{
    // Sizes are added up first, then everything is written into a buffer of the final length. The
    // order is header, range records, index entries, message records. A range holds the file
    // offset of its first index entry, and an index entry that of its message record.
    std::vector<Range> ranges = make_ranges(msgs);
    // Sums are kept in 64 bits so that an oversized catalogue is noticed below instead of wrapping
    // around.
    uint64_t index_entries = 0;
    for (const Range& r : ranges)
        index_entries += (uint64_t)r.end - r.start + 1;
    uint64_t range_addr = BMC_HEADER_SIZE;
    uint64_t ndx_addr = range_addr + (uint64_t)ranges.size() * BMC_RANGE_RECORD_SIZE;
    uint64_t msg_addr = ndx_addr + index_entries * BMC_INDEX_ENTRY_SIZE;
    uint64_t total = msg_addr;
    // The extra byte is the zero that ends each text.
    for (const Message& m : msgs)
        total += BMC_LENGTH_SIZE + m.text.size() + 1;
    // Offsets are stored in 32 bits, so nothing may lie beyond that.
    if (total > 0xFFFFFFFFull)
        return fail("a catalogue would exceed 4 GiB");

    // The zero fill also supplies the terminators, which are not written separately later.
    out->assign((size_t)total, '\0');
    put(out, BMC_OFF_MAGIC, BMC_MAGIC);
    put(out, BMC_OFF_RANGE_COUNT, (uint32_t)ranges.size());
    put(out, BMC_OFF_MSG_COUNT, (uint32_t)msgs.size());
    put(out, BMC_OFF_TAB_RANGE, (uint32_t)range_addr);
    put(out, BMC_OFF_TAB_NDX, (uint32_t)ndx_addr);
    put(out, BMC_OFF_TAB_MSG, (uint32_t)msg_addr);

    // Advances in step with the numbers: the ranges cover the messages in order, and each range
    // ends on a message, so the index never runs past the last one.
    size_t next_msg = 0;
    uint64_t ndx = ndx_addr, rec = msg_addr;
    for (size_t r = 0; r < ranges.size(); ++r) {
        size_t at = (size_t)range_addr + r * BMC_RANGE_RECORD_SIZE;
        put(out, at + BMC_RANGE_OFF_START, ranges[r].start);
        put(out, at + BMC_RANGE_OFF_END, ranges[r].end);
        put(out, at + BMC_RANGE_OFF_OFFSET, (uint32_t)ndx);
        for (uint64_t n = ranges[r].start; n <= ranges[r].end; ++n, ndx += BMC_INDEX_ENTRY_SIZE) {
            // An unused number within a range keeps its index entry, so that the entry for n
            // always lies n - start places after the first one of its range.
            if (msgs[next_msg].number != n) {
                put(out, (size_t)ndx, BMC_NO_MESSAGE);
                continue;
            }
            const std::string& text = msgs[next_msg++].text;
            put(out, (size_t)ndx, (uint32_t)rec);
            // The stored length includes the terminator: "Hi" is stored with length 3 and takes
            // BMC_LENGTH_SIZE + 3 bytes.
            put(out, (size_t)rec, (uint32_t)(text.size() + 1));
            memcpy(&(*out)[(size_t)rec + BMC_LENGTH_SIZE], text.data(), text.size());
            rec += BMC_LENGTH_SIZE + text.size() + 1;
        }
    }
    return true;
}

// Module "Net" and category 3 give "net_3". File names and map keys both come from here and so
// stay in agreement.
std::string base_name(const std::string& module, uint32_t category)
{
    std::string lower = module;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower + "_" + std::to_string(category);
}

std::string build_map(const std::string& lang, const std::string& module, const std::string& version,
                      const Catalogues& cats)
{
    std::string map = "# message catalogues of " + module + "\nlanguage=" + lang + "\n" + module + "=";
    // Counts from the last newline, that newline included: "Net=" starts with 5.
    size_t line_len = map.size() - map.rfind('\n');
    bool first = true;
    for (const auto& c : cats) {
        std::string name = base_name(module, c.first);
        // The first name stays on the line of the key whatever its length. The backslash is not
        // counted; the distance from the wrap length to the reader's limit leaves room for it.
        if (!first && line_len + name.size() > kMapLineWrap) {
            map += " \\\n";  // the blank before the backslash separates the names
            line_len = 0;
        } else if (!first) {
            map += " ";
        }
        map += name;
        line_len += name.size() + 1;
        first = false;
    }
    map += "\n";
    // The messages are sorted, so the first and last hold the lowest and highest number.
    for (const auto& c : cats) {
        std::string name = base_name(module, c.first);
        map += name + ".bmc=" + version + "\n";
        map += name + ".category=" + std::to_string(c.first) + "\n";
        map += name + ".min=" + std::to_string(c.second.front().number) + "\n";
        map += name + ".max=" + std::to_string(c.second.back().number) + "\n";
    }
    return map;
}

bool make_dirs(const std::string& dir)
{
    // Starting at 1 passes over a leading slash, and the end of the string counts as a separator:
    // "out/cat" makes "out", then "out/cat".
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("cannot create " + part + ": " + strerror(errno));
    }
    return true;
}

// The temporary file lies in the target's directory, so rename replaces the target in one step: a
// reader finds the old file or the complete new one, and a failed run leaves the old one. The
// process id keeps two runs apart.
bool write_file(const std::string& path, const std::string& content)
{
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* fp = fopen(tmp.c_str(), "wb");
    if (fp == NULL)
        return fail("cannot write " + tmp + ": " + strerror(errno));
    bool ok = fwrite(content.data(), 1, content.size(), fp) == content.size();
    // Closing comes first in the expression so that it also happens after a short write.
    ok = fclose(fp) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved because unlink may change errno before the message is made.
        int err = errno;
        unlink(tmp.c_str());
        return fail("cannot write " + path + ": " + strerror(err));
    }
    return true;
}

// These words go into file names and into the map, where "=", "#", blanks and the backslash have a
// meaning of their own; a slash would lead to another directory.
bool plain_word(const std::string& s)
{
    return !s.empty() && s.find_first_of(":=/ \t\r\n\\#!") == std::string::npos && s != "." && s != "..";
}

// 2 stands for a wrong call, 1 for work that failed.
int usage()
{
    fprintf(stderr, "usage: catgen -l LANG -m MODULE -o DIR [-v VERSION] LIST\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string lang, module, dir, version = "1.0";
    int opt;
    while ((opt = getopt(argc, argv, "l:m:o:v:")) != -1) {
        switch (opt) {
        case 'l': lang = optarg; break;
        case 'm': module = optarg; break;
        case 'o': dir = optarg; break;
        case 'v': version = optarg; break;
        default: return usage();
        }
    }
    if (optind + 1 != argc || lang.empty() || module.empty() || dir.empty())
        return usage();
    // fail prints the message, and the comma expression then yields 2, the same status as usage().
    if (!plain_word(lang) || !plain_word(module) || !plain_word(version))
        return fail("language, module and version must be single words without : = / or blanks"), 2;

    Catalogues cats;
    // The whole list is checked before the directory is made, so a bad list leaves nothing behind.
    if (!read_list(argv[optind], &cats) || !make_dirs(dir))
        return 1;
    for (const auto& c : cats) {
        std::string bytes;
        if (!build_catalogue(c.second, &bytes) ||
            !write_file(dir + "/" + base_name(module, c.first) + ".bmc", bytes))
            return 1;
    }
    // The map comes last, when the catalogues it names are in place; an earlier failure leaves an
    // existing map untouched.
    return write_file(dir + "/" + module + ".bmcmap", build_map(lang, module, version, cats)) ? 0 : 1;
}
