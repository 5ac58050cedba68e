#!/usr/bin/env python3
"""Lists the built-in English texts of the business-services programs'
messages in catgen's input form ("category number text" lines), so that the
English catalogue is made from the texts the programs carry.

    builtin_texts.py -o LIST SOURCE_DIR...

A message is found wherever a call passes a message number (10000 and up,
written as a number or a constant of the file) directly followed by its
format: string literals, a string constant of the file, or
Log::process_args with one of those first. The category is the argument
before the number when that is a number or a *CATEGORY constant, else 25.
Each conversion of a format becomes "%s": a log data file keeps every
argument as text. A number given different texts, or a text the catalogue
cannot hold, keeps its built-in text only; those are named on stderr.
"""
import argparse
import os
import re
import sys

DEFAULT_CATEGORY = 25
FIRST_NUMBER = 10000

TOKEN = re.compile(r'''
 (?P<ws>\s+)
|(?P<comment>//[^\n]*|/\*.*?\*/)
|(?P<pp>\#(?:\\\n|[^\n])*)
|(?P<raw>R"(?P<delim>[^(\s]*)\((?P<body>.*?)\)(?P=delim)")
|(?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
|(?P<chr>'(?:\\.|[^'\\\n])*')
|(?P<num>\d[\w.']*)
|(?P<id>[A-Za-z_]\w*)
|(?P<op>::|->|\S)
''', re.S | re.X)

C_ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', 'a': '\a', 'b': '\b', 'f': '\f', 'v': '\v',
             '\\': '\\', '"': '"', "'": "'", '?': '?', '0': '\0'}
LIST_ESCAPES = {'\\': '\\\\', '\n': '\\n', '\t': '\\t', '\r': '\\r', '\a': '\\a', '\b': '\\b',
                '\f': '\\f', '\v': '\\v'}
CONVERSION = re.compile(r'%(?:%|[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|L|j|z|t|q)?[diouxXeEfgGcsp])')


def unescape(text):
    return re.sub(r'\\(.)', lambda m: C_ESCAPES.get(m.group(1), m.group(1)), text, flags=re.S)


def tokens(source):
    out = []
    for m in TOKEN.finditer(source):
        kind = m.lastgroup
        if kind in ('ws', 'comment'):
            continue
        if kind == 'raw':
            out.append(('str', m.group('body')))
        elif kind == 'str':
            text = m.group()
            out.append(('str', unescape(text[text.index('"') + 1:-1])))
        else:
            out.append((kind, m.group()))
    return out


def arguments(toks, open_at):
    """The argument token lists of the call whose "(" is toks[open_at]."""
    depth, args = 0, [[]]
    for tok in toks[open_at:]:
        if tok[0] == 'op' and tok[1] in '([{':
            depth += 1
            if depth == 1:
                continue
        elif tok[0] == 'op' and tok[1] in ')]}':
            depth -= 1
            if depth == 0:
                return args
        elif tok == ('op', ',') and depth == 1:
            args.append([])
            continue
        args[-1].append(tok)
    return args


AMBIGUOUS = object()


def assign(table, name, value):
    table[name] = value if table.get(name, value) == value else AMBIGUOUS


def constants(toks):
    """Integer and string constants of a file: NAME = value; and #define.
    A name given two values maps to AMBIGUOUS."""
    ints, strs = {}, {}
    for i, (kind, value) in enumerate(toks):
        if kind == 'pp':
            m = re.match(r'#\s*define\s+(\w+)\s+(\d+)\s*$', value)
            if m:
                assign(ints, m.group(1), int(m.group(2)))
            continue
        if kind != 'id':
            continue
        j = i + 1
        if toks[j:j + 2] == [('op', '['), ('op', ']')]:
            j += 2
        if j >= len(toks) or toks[j] != ('op', '='):
            continue
        j += 1
        parts = []
        while j < len(toks) and toks[j][0] == 'str':
            parts.append(toks[j][1])
            j += 1
        if parts and j < len(toks) and toks[j] in (('op', ';'), ('op', ',')):
            assign(strs, value, ''.join(parts))
        elif not parts and j + 1 < len(toks) and toks[j][0] == 'num' and toks[j + 1][1] in (';', ',', '}'):
            try:
                assign(ints, value, int(toks[j][1], 0))
            except ValueError:
                pass
    return ints, strs


def number_of(arg, ints, name_test=lambda name: True):
    if len(arg) == 1 and arg[0][0] == 'num':
        try:
            return int(arg[0][1], 0)
        except ValueError:
            return None
    name = arg[-1][1] if arg and arg[-1][0] == 'id' and all(t[0] == 'id' or t[1] == '::' for t in arg) else None
    return ints.get(name) if name and name_test(name) else None


def format_of(arg, strs):
    if arg and all(t[0] == 'str' for t in arg):
        return ''.join(t[1] for t in arg)
    if len(arg) == 1 and arg[0][0] == 'id':
        return strs.get(arg[0][1])
    for n, tok in enumerate(arg[:-1]):
        if tok in (('id', 'process_args'), ('id', 'vprocess_args')) and arg[n + 1] == ('op', '('):
            return format_of(arguments(arg, n + 1)[0], strs)
    return None


def scan_file(path, found, unpinned):
    with open(path, encoding='utf-8', errors='replace') as f:
        toks = tokens(f.read())
    ints, strs = constants(toks)
    for i in range(len(toks) - 1):
        if toks[i][0] != 'id' or toks[i + 1] != ('op', '('):
            continue
        args = arguments(toks, i + 1)
        for a in range(len(args) - 1):
            number = number_of(args[a], ints)
            text = format_of(args[a + 1], strs)
            if text is None:
                continue
            # A number or a text given two values would be paired at random.
            if number is AMBIGUOUS or (text is AMBIGUOUS and number is not None and FIRST_NUMBER <= number <= 0xFFFF):
                unpinned.append('%s: %s' % (path, ' '.join(t[1] for t in args[a] + args[a + 1])))
                break
            if number is None or number is AMBIGUOUS or not FIRST_NUMBER <= number <= 0xFFFF or text is AMBIGUOUS:
                continue
            category = number_of(args[a - 1], ints, lambda n: n.upper().endswith('CATEGORY')) if a else None
            if category is AMBIGUOUS:
                category = None
            if category is None or not 0 <= category <= 0xFFFF:
                category = DEFAULT_CATEGORY
            found.setdefault((category, number), set()).add(text)
            break


def catalogue_text(text):
    """The text with %s for each conversion, in catgen's escaped form; None
    when the catalogue cannot hold it."""
    plain = CONVERSION.sub(lambda m: m.group() if m.group() == '%%' else '%s', text)
    if '%' in CONVERSION.sub('', plain) or plain[:1] == ' ':
        return None
    out = ''.join(LIST_ESCAPES.get(c, c) for c in plain)
    return None if any(ord(c) < 0x20 for c in out) else out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('-o', dest='output', required=True)
    parser.add_argument('sources', nargs='+')
    opts = parser.parse_args()
    found, unpinned = {}, []
    for root in opts.sources:
        for directory, _, files in sorted(os.walk(root)):
            for name in sorted(files):
                if name.endswith(('.cpp', '.h')):
                    scan_file(os.path.join(directory, name), found, unpinned)
    if unpinned:
        # The catalogue would pair a number with the wrong text.
        print('builtin_texts: a numbered message names a value given more than once; write it out in the call: '
              + '; '.join(unpinned), file=sys.stderr)
        return 1
    lines, kept_out = [], []
    for (category, number), texts in sorted(found.items()):
        text = catalogue_text(next(iter(texts))) if len(texts) == 1 else None
        if text is None:
            kept_out.append('%d/%d' % (category, number))
        else:
            lines.append('%d %d %s\n' % (category, number, text))
    if kept_out:
        print('builtin_texts: built-in text only (several texts, or one the catalogue cannot hold): '
              + ' '.join(kept_out), file=sys.stderr)
    temp = opts.output + '.tmp.%d' % os.getpid()
    with open(temp, 'w', encoding='utf-8') as f:
        f.write('# Built-in English texts of the business-services programs (made by builtin_texts.py)\n')
        f.writelines(lines)
    os.replace(temp, opts.output)
    return 0


if __name__ == '__main__':
    sys.exit(main())
