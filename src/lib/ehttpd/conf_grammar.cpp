#include "conf_grammar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The parser's stack starts with room for 200 states and doubles up to
// 10,000; it fails when it would need all 10,000.
const size_t kStackLimit = 10000;

bool word_char(unsigned char c)
{
    return c != 0 && c != '\n' && c != ' ' && c != '\'' && c != '"' && c != ';' && c != '[' && c != ']';
}

[[noreturn]] void token_too_large()
{
    fputs("token too large, exceeds YYLMAX\n", stderr);
    exit(2);
}

// A quoted word's closing quote on the same line, or null.
const char* closing_quote(const char* p, const char* end)
{
    for (; p < end; p++) {
        if (*p == '"')
            return p;
        if (*p == '\n' || *p == 0)
            return nullptr;
    }
    return nullptr;
}

// The parser's view of its state stack: only its depth matters.
struct Stack {
    size_t depth = 1;  // the start state
    bool push()
    {
        if (++depth < kStackLimit)
            return true;
        conferror("parser stack overflow");
        return false;
    }
    void pop(size_t n) { depth -= n; }
};

struct Parse {
    conf_scanner* sc;
    const conf_actions* act;
    Stack stack;
    conf_token tok;

    void next() { conflex(sc, &tok); }
    bool syntax_error()
    {
        conferror("parse error");
        return false;
    }
    // Shifts the current token when it is of kind; fails otherwise.
    bool shift(int kind)
    {
        if (tok.kind != kind)
            return syntax_error();
        if (!stack.push())
            return false;
        return true;
    }
    bool report(const char* why)
    {
        if (!why)
            return true;
        conferror(why);
        return false;
    }

    bool header()
    {
        if (!shift('['))
            return false;
        next();
        if (!shift(CONF_WORD))
            return false;
        conf_token name = tok;
        next();
        if (!shift(']'))
            return false;
        stack.pop(2);  // "[" WORD "]" becomes header
        return report(act->section(act->ctx, name.text, name.len));
    }

    bool statement()
    {
        if (!shift(CONF_WORD))
            return false;
        conf_token key = tok;
        next();
        if (!shift('='))
            return false;
        next();
        if (!shift(CONF_WORD))
            return false;
        conf_token value = tok;
        next();
        if (!shift(';'))
            return false;
        stack.pop(3);  // WORD "=" WORD ";" becomes statement
        return report(act->statement(act->ctx, key.text, key.len, value.text, value.len));
    }

    // header statements*; the lists are right-recursive, so every completed
    // statement stays on the stack until the section ends.
    bool section()
    {
        if (!header())
            return false;
        size_t statements = 0;
        next();
        while (tok.kind == CONF_WORD) {
            if (!statement())
                return false;
            statements++;
            next();
        }
        if (tok.kind != '[' && tok.kind != CONF_END)
            return syntax_error();
        stack.pop(statements);  // header statement... becomes one section
        return true;
    }

    bool file()
    {
        next();
        while (tok.kind != CONF_END) {
            if (!section())
                return false;
        }
        return true;
    }
};

}  // namespace

void conf_scan_begin(conf_scanner* sc, const char* text, size_t len)
{
    sc->p = text;
    sc->end = text + len;
}

int conflex(conf_scanner* sc, conf_token* tok)
{
    tok->text = nullptr;
    tok->len = 0;
    while (sc->p < sc->end) {
        const char* p = sc->p;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ';' || c == '[' || c == ']') {
            sc->p++;
            return tok->kind = c;
        }
        if (c == '"') {
            const char* q = closing_quote(p + 1, sc->end);
            if (!q) {
                sc->p++;  // not closed on its line: skipped
                continue;
            }
            if (static_cast<size_t>(q - p) + 1 > CONF_TOKEN_MAX)
                token_too_large();
            tok->text = p + 1;
            tok->len = static_cast<size_t>(q - p - 1);
            sc->p = q + 1;
            return tok->kind = CONF_WORD;
        }
        if (!word_char(c)) {
            sc->p++;  // newline, space, apostrophe or zero byte
            continue;
        }
        const char* q = p;
        while (q < sc->end && word_char(static_cast<unsigned char>(*q)))
            q++;
        size_t len = static_cast<size_t>(q - p);
        if (len > CONF_TOKEN_MAX)
            token_too_large();
        sc->p = q;
        if (len == 1 && c == '=')
            return tok->kind = '=';
        tok->text = p;
        tok->len = len;
        return tok->kind = CONF_WORD;
    }
    return tok->kind = CONF_END;
}

int confparse(conf_scanner* sc, const conf_actions* actions)
{
    Parse parse{sc, actions, Stack(), conf_token()};
    return parse.file() ? 0 : 1;
}

void conferror(const char*) {}
