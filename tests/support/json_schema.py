"""Checks a planestore-scrub --json document against the schema README.md
documents (the block between "<!-- json schema: begin -->" and
"<!-- json schema: end -->"): every object has exactly the documented keys
(those marked "(... only ...)" may be left out), every value is of a
documented kind, and every documented key occurs somewhere in the documents
(a named kind's keys in any object of that kind). Prints "ok", or what
differs on standard error (status 1).

The schema is JSON-like: an object lists "key": value members; a value is
a string literal ("..." for any string), n (an integer), true, false, null,
an object, an array of one element kind ([kind, ...], [[kind, kind], ...]),
a name defined after the top-level value (name: value), or alternatives
joined by |. A parenthesised remark after a member is a comment.

usage: json_schema.py README.md document.json...
"""
import json
import re
import sys

TOKEN = re.compile(r'\s*(?:("(?:[^"\\]|\\.)*")|(\.\.\.)|([{}\[\]:,|])|(\()|([A-Za-z_][A-Za-z_0-9]*))')


def tokens(text):
    out, i = [], 0
    while i < len(text):
        if text[i:].strip() == "":
            break
        m = TOKEN.match(text, i)
        if not m:
            raise SystemExit("schema: cannot read at: " + text[i:i + 40])
        i = m.end()
        if m.group(4):  # a remark, to its matching parenthesis
            depth, start = 1, i
            while depth:
                depth += {"(": 1, ")": -1}.get(text[i], 0)
                i += 1
            out.append(("remark", text[start:i - 1]))
        elif m.group(1):
            out.append(("string", json.loads(m.group(1))))
        elif m.group(2):
            out.append(("etc", "..."))
        elif m.group(3):
            out.append(("punct", m.group(3)))
        else:
            out.append(("word", m.group(5)))
    return out


class Parser:
    def __init__(self, toks):
        self.toks, self.i = toks, 0

    def peek(self, kind=None, value=None):
        if self.i >= len(self.toks):
            return False
        k, v = self.toks[self.i]
        return (kind is None or k == kind) and (value is None or v == value)

    def take(self, kind=None, value=None):
        if not self.peek(kind, value):
            raise SystemExit("schema: expected %s %s at token %d: %r" % (kind, value, self.i, self.toks[self.i:self.i + 3]))
        self.i += 1
        return self.toks[self.i - 1][1]

    def value(self):
        alts = [self.atom()]
        while self.peek("punct", "|"):
            self.take()
            alts.append(self.atom())
        return ("alt", alts) if len(alts) > 1 else alts[0]

    def atom(self):
        if self.peek("punct", "{"):
            self.take()
            members = {}
            while not self.peek("punct", "}"):
                key = self.take("string")
                self.take("punct", ":")
                kind = self.value()
                optional = False
                if self.peek("remark"):
                    optional = " only" in self.take()
                members[key] = (kind, optional)
                if not self.peek("punct", "}"):
                    self.take("punct", ",")
            self.take()
            return ("object", members)
        if self.peek("punct", "["):
            self.take()
            element = self.value()
            while self.peek("punct", ","):
                self.take()
                if self.peek("etc"):
                    self.take()
                else:
                    self.value()  # a second element of a pair, the same kind
            self.take("punct", "]")
            return ("array", element)
        if self.peek("string"):
            return ("literal", self.take())
        return ("word", self.take("word"))


def schema_of(readme):
    text = open(readme, encoding="utf-8").read()
    m = re.search(r"<!-- json schema: begin -->\n```\n(.*?)```\n<!-- json schema: end -->", text, re.S)
    if not m:
        raise SystemExit("README.md has no json schema block")
    p = Parser(tokens(m.group(1)))
    top = p.value()
    names = {}
    while p.peek():
        name = p.take("word")
        p.take("punct", ":")
        names[name] = p.value()
    return top, names


def main():
    top, names = schema_of(sys.argv[1])
    problems, documented, seen, collected = [], set(), set(), set()

    def collect(kind, where):
        tag = kind[0]
        if tag == "word" and kind[1] in names:
            if kind[1] not in collected:
                collected.add(kind[1])
                collect(names[kind[1]], kind[1])
        elif tag == "alt":
            for k in kind[1]:
                collect(k, where)
        elif tag == "array":
            collect(kind[1], where + "[]")
        elif tag == "object":
            for key, (k, _) in kind[1].items():
                documented.add(where + "." + key)
                collect(k, where + "." + key)

    def fits(value, kind, where):
        tag = kind[0]
        if tag == "alt":
            return any(fits(value, k, where) for k in kind[1])
        if tag == "word":
            if kind[1] in names:
                return fits(value, names[kind[1]], kind[1])
            return {"n": lambda v: isinstance(v, int) and not isinstance(v, bool),
                    "true": lambda v: v is True, "false": lambda v: v is False,
                    "null": lambda v: v is None}[kind[1]](value)
        if tag == "literal":
            return isinstance(value, str) and (kind[1] == "..." or value == kind[1])
        if tag == "array":
            if not isinstance(value, list):
                return False
            for i, v in enumerate(value):
                if not fits(v, kind[1], where + "[]"):
                    problems.append("%s[%d]: %r is not %r" % (where, i, v, kind[1]))
            return True
        if not isinstance(value, dict):
            return False
        members = kind[1]
        for key in value:
            if key not in members:
                problems.append("%s: key %r is not documented" % (where, key))
        for key, (k, optional) in members.items():
            if key not in value:
                if not optional:
                    problems.append("%s: documented key %r is missing" % (where, key))
                continue
            seen.add(where + "." + key)
            if not fits(value[key], k, where + "." + key):
                problems.append("%s.%s: %r is not %r" % (where, key, value[key], k))
        return True

    collect(top, "")
    for path in sys.argv[2:]:
        if not fits(json.load(open(path)), top, ""):
            problems.append(path + ": the document is not an object")
    for key in sorted(documented - seen):
        problems.append("%s: documented, but in no object of the documents" % key)
    if problems:
        sys.stderr.write("\n".join(problems) + "\n")
        sys.exit(1)
    print("ok")


main()
