"""Command texts of the broker protocol: the tokenizer and the builders the
stand-in uses to check what a client sent, byte for byte."""

OPEN, CLOSE, NAME, EQUAL, VALUE = 1, 2, 3, 4, 5

# Command word -> attribute names in their fixed order; None: no attributes.
COMMANDS = {
    "Authenticate": ["username", "password", "domain"],
    "Renew": ["username", "password", "domain"],
    "ValidatePrpl": ["username", "domain"],
    "ValidateGroup": ["username", "domain"],
    "ADD_SECTION": ["_service_name"],
    "REMOVE_SECTION": ["_service_name"],
    "snapshot": [],
    "PullBrokerAttrs": [],
    "TrustRefresh": [],
}
LIMIT = 2047


def tokens(text):
    """[(kind, text)]: blanks between tokens are skipped, a name runs up to
    '=' keeping inner blanks, "" inside a quoted value is one quote."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == " ":
            i += 1
        elif c == "<":
            out.append((OPEN, "<"))
            i += 1
        elif c == ">":
            out.append((CLOSE, ">"))
            i += 1
        elif c == "=":
            out.append((EQUAL, ""))
            i += 1
        elif c == '"':
            i += 1
            value = []
            while i < n:
                if text[i] == '"':
                    if i + 1 < n and text[i + 1] == '"':
                        value.append('"')
                        i += 2
                        continue
                    i += 1
                    break
                value.append(text[i])
                i += 1
            out.append((VALUE, "".join(value)))
        else:
            name = []
            while i < n and text[i] != "=":
                name.append(text[i])
                i += 1
            out.append((NAME, "".join(name)))
    return out


def pairs(text):
    """The name-value pairs of a reply or command, in order; None when the
    text is not < name="value" ... >."""
    toks = tokens(text)
    if len(toks) < 2 or toks[0][0] != OPEN or toks[-1][0] != CLOSE:
        return None
    body = toks[1:-1]
    if len(body) % 3:
        return None
    result = []
    for k in range(0, len(body), 3):
        (k1, name), (k2, _), (k3, value) = body[k:k + 3]
        if (k1, k2, k3) != (NAME, EQUAL, VALUE):
            return None
        result.append((name, value))
    return result


def escape(value):
    return value.replace('"', '""')


def build(word, values):
    """The exact command text a client must send for these values."""
    attrs = COMMANDS[word]
    text = '<command="%s"' % word
    for name in attrs:
        text += ' %s="%s"' % (name, escape(values.get(name, "")))
    if not attrs and word in ("PullBrokerAttrs", "TrustRefresh"):
        text += " "
    return text + ">"


def parse_command(text):
    """(word, {name: value}) of a command text, or None."""
    p = pairs(text)
    if not p or p[0][0] != "command" or p[0][1] not in COMMANDS:
        return None
    return p[0][1], dict(p[1:])


def strict_check(text):
    """None when the text is exactly what the builder makes, else a reason."""
    parsed = parse_command(text)
    if parsed is None:
        return "not a command text"
    word, values = parsed
    expected = build(word, values)
    if expected != text:
        return "expected %r" % expected
    if len(text) > LIMIT and word != "push":
        return "longer than %d characters" % LIMIT
    return None


def reply(word, items):
    """A name-value reply that opens with the request's command word."""
    text = '<command="%s"' % escape(word)
    for name, value in items:
        text += ' %s="%s"' % (name, escape(str(value)))
    return text + ">"
