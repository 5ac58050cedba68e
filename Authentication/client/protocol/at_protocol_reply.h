// A one-pass reader of the broker's name-value replies
//   <  name = "value"  ...  >
// with the tokenizer's rules: blanks between tokens are skipped, a name
// runs up to the next "=" keeping its blanks, "" inside a value is one ".
// Each call costs the length of the pair it reads, so a reply of any size
// is read in time linear in its length.
#pragma once

#include <string.h>

#include <string>

namespace at_reply {

enum {
    kPair = 0,      // *pair holds the next pair
    kEnd = 1,       // the closing ">"
    kNoOpen = 2,    // the first token is not "<"
    kNoName = 3,    // a name was expected
    kNoEqual = 4,   // "=" was expected
    kNoValue = 5,   // a quoted value was expected
};

struct Pair {
    std::string name;
    std::string value;
};

inline const char* problem_text(int problem)
{
    switch (problem) {
    case kNoOpen:
        return "Protocol error: command should start with <";
    case kNoName:
        return "Protocol error: Expecting name in name value pairs but found something else";
    case kNoEqual:
        return "Protocol error: Expecting = but found something else";
    default:
        return "Protocol error: Expecting value in name value pairs but found something else";
    }
}

class Reader {
public:
    explicit Reader(const char* text) : t_(text ? text : "") {}

    int next(Pair* pair)
    {
        if (!started_) {
            started_ = true;
            if (token(nullptr) != '<')
                return done_ = kNoOpen;
        }
        if (done_ >= 0)
            return done_;
        int k = token(&pair->name);
        if (k == '>')
            return done_ = kEnd;
        if (k != 'n')
            return done_ = kNoName;
        if (token(nullptr) != '=')
            return done_ = kNoEqual;
        if (token(&pair->value) != '"')
            return done_ = kNoValue;
        return kPair;
    }

private:
    // One token: '<', '>', '=', '"' (value into *text), 'n' (name into
    // *text) or 0 at the end.
    int token(std::string* text)
    {
        while (t_[i_] == ' ')
            ++i_;
        const char c = t_[i_];
        switch (c) {
        case '\0':
            return 0;
        case '<':
        case '>':
        case '=':
            ++i_;
            return c;
        case '"': {
            ++i_;
            std::string v;
            for (;;) {
                const char* q = strchr(t_ + i_, '"');
                if (!q) {
                    const size_t rest = strlen(t_ + i_);
                    v.append(t_ + i_, rest);
                    i_ += rest;
                    break;
                }
                const size_t at = size_t(q - t_);
                v.append(t_ + i_, at - i_);
                if (t_[at + 1] != '"') {
                    i_ = at + 1;
                    break;
                }
                v += '"';
                i_ = at + 2;
            }
            if (text)
                text->swap(v);
            return '"';
        }
        default: {
            const size_t start = i_;
            while (t_[i_] && t_[i_] != '=')
                ++i_;
            if (text)
                text->assign(t_ + start, i_ - start);
            return 'n';
        }
        }
    }

    const char* t_;
    size_t i_ = 0;
    bool started_ = false;
    int done_ = -1;
};

} // namespace at_reply
