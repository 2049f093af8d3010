#!/usr/bin/env python3
"""Generates --format templates for the differential test (compare.py): a
random walk over the whole template grammar (text, comments, trim markers,
pipelines, variables, if/with/range/else/break/continue, define/template/block,
every literal form, every built-in function) and printf calls with every verb,
flag, width and precision on every kind of value the rows hold. Token-list
templates also get HTML markup around their actions.

  generate.py N [SEED]     prints N cases, one JSON object a line
"""
import json
import random
import sys

IMAGE_FIELDS = [".Repository", ".Tag", ".Digest", ".Created", ".Size", ".Namespace", ".SecurityStatus",
                ".SecurityStatus.Status", ".SecurityStatus.IssueCount", ".SecurityStatus.ExemptionCount"]
TOKEN_FIELDS = [".ID", ".Expiry", ".ReadOnly", ".Description"]
BAD_FIELDS = [".Missing", ".Tag.X", ".SecurityStatus.Nope", ".ID.Len"]
LITERALS = ["0", "1", "-1", "42", "3.5", "-0.0", "0.0", "1e3", "1e-7", "0x1F", "0o17", "017", "0b101", "1_000",
            "0x1p-2", "1i", "2.5i", "'a'", "'\\n'", "'\\u00e9'", "'\\x41'", "'é'", "\"\"", "\"abc\"", "\"a b\"",
            "\"<b>&'\\\"+\"", "\"\\u00a0\"", "\"\\u3000x\"", "\"\\xff\"", "\"é\"", "\"\\t\"", "`raw\\n`",
            "true", "false", "nil", "9223372036854775807", "-9223372036854775808", "18446744073709551615",
            "1e400", "0x1.8p1", "'\\377'", "\"\\U0001F600\"", "\"\\u0378\"", "\"\\u0600\"", "\"a\\u00adb\""]
BAD_LITERALS = ["0x1.8", "1_.5", "1e_5", "-9223372036854775809", "08", "-", "1__0", "0x", "'ab'", "'", "\"\\z\"",
                "1.5.5", "0b2", "--1", "+", "1e", "0x_1", ".5", "5."]
FUNCS = ["and", "or", "not", "len", "index", "slice", "print", "printf", "println", "html", "js", "urlquery",
         "eq", "ne", "lt", "le", "gt", "ge", "call"]
VERBS = "vdsqxXobcUeEfFgGtTpw%"
FLAGS = ["", "", "", "+", "-", "#", " ", "0", "+#", "-0", "# "]
WIDTHS = ["", "", "", "1", "5", "8", "12", "*"]
PRECS = ["", "", "", ".", ".0", ".1", ".2", ".3", ".10", ".*"]
MARKUP = ["<a href=\"/t/", "\">", "</a>", "<img src=\"", "<td class=", ">", "<a ", "<script>var id = ", ";</script>",
          "<script>var s = '", "';</script>", "<div onclick=\"use(", ")\">", "<p style=\"color: ", "\">",
          "<!-- ", " -->", "<b>", "</b>", "<textarea>", "</textarea>", "<title>", "</title>", "<a title='",
          "'>", "<style>p { color: ", " }</style>", "<a href=", " x>", "<input value=\"", "\">", "<a href=\"?q=",
          "&amp;r=", "<script>// ", "\n</script>", "<script>/* ", " */</script>", "<a href=\"javascript:",
          "<a data-x=\"", "<svg><a xlink:href=\"", "<iframe srcdoc=\"", "<a href=`", "`>"]
TEXTS = ["", "a", " ", "\n", "x y", "-", ":", "|", "é", "&", "<", ">", "{", "}", "\t", "\\n"]


class Gen:
    def __init__(self, rnd, kind):
        self.r = rnd
        self.kind = kind
        self.fields = IMAGE_FIELDS if kind == "image" else TOKEN_FIELDS
        self.vars = ["$"]
        self.defined = []

    def pick(self, xs):
        return self.r.choice(xs)

    def chance(self, p):
        return self.r.random() < p

    def field(self):
        if self.chance(0.05):
            return self.pick(BAD_FIELDS + TOKEN_FIELDS + IMAGE_FIELDS)
        return self.pick(self.fields)

    def operand(self, depth):
        c = self.r.random()
        if c < 0.35:
            return self.field()
        if c < 0.55:
            return self.pick(LITERALS)
        if c < 0.57:
            return self.pick(BAD_LITERALS)
        if c < 0.7:
            v = self.pick(self.vars)
            return v + (self.pick(self.fields) if v == "$" and self.chance(0.5) else "")
        if c < 0.75:
            return "."
        if depth < 3:
            return "(" + self.pipeline(depth + 1) + ")" + (self.pick(self.fields) if self.chance(0.1) else "")
        return self.field()

    def printf_call(self, depth):
        n = self.r.randint(1, 3)
        fmt = ""
        for _ in range(n):
            fmt += self.pick(["", "", "x", " ", "|", "[", "é"])
            fmt += "%" + self.pick(FLAGS) + self.pick(WIDTHS) + self.pick(PRECS)
            if self.chance(0.05):
                fmt += "[" + str(self.r.randint(0, 3)) + "]"
            fmt += self.pick(VERBS)
        nargs = n + self.r.choice([0, 0, 0, 1, 2, -1])
        args = [self.operand(depth + 1) for _ in range(max(nargs, 0))]
        return "printf " + json.dumps(fmt, ensure_ascii=False) + "".join(" " + a for a in args)

    def command(self, depth):
        if self.chance(0.45):
            return self.operand(depth)
        if self.chance(0.35):
            return self.printf_call(depth)
        f = self.pick(FUNCS)
        nargs = {"not": 1, "len": 1, "index": self.r.randint(1, 3), "slice": self.r.randint(1, 4)}.get(
            f, self.r.randint(0, 3))
        if f in ("eq", "ne", "lt", "le", "gt", "ge"):
            nargs = self.r.choice([2, 2, 2, 3, 1])
        return f + "".join(" " + self.operand(depth + 1) for _ in range(nargs))

    def pipeline(self, depth=0):
        p = self.command(depth)
        for _ in range(self.r.choice([0, 0, 0, 1, 2])):
            p += " | " + self.pick(["len", "print", "printf \"%v\"", "printf \"%q\"", "html", "js", "urlquery",
                                   "not", "eq 1", "index", "slice", "println", "printf \"%5.2s|\" 1"])
        return p

    def delim(self, body):
        left = "{{- " if self.chance(0.1) else "{{"
        right = " -}}" if self.chance(0.1) else "}}"
        return left + body + right

    def text(self):
        if self.kind == "token" and self.chance(0.5):
            return self.pick(MARKUP)
        return self.pick(TEXTS)

    def node(self, depth):
        c = self.r.random()
        if c < 0.3 or depth > 3:
            return self.text()
        if c < 0.62:
            if self.chance(0.1):
                name = "$" + self.pick(["x", "y", "v"])
                self.vars.append(name)
                return self.delim(name + " := " + self.pipeline())
            if self.chance(0.05) and len(self.vars) > 1:
                return self.delim(self.pick(self.vars[1:]) + " = " + self.pipeline())
            return self.delim(self.pipeline())
        if c < 0.67:
            return self.pick(["{{/* c */}}", "{{- /* c */ -}}", "{{/* */}}", "{{/*c*/}}"])
        if c < 0.77:
            kw = self.pick(["if", "with"])
            s = self.delim(kw + " " + self.pipeline()) + self.body(depth + 1)
            if self.chance(0.3):
                s += self.delim("else " + ("with" if self.chance(0.1) else "if") + " " + self.pipeline()) + self.body(
                    depth + 1)
            if self.chance(0.4):
                s += "{{else}}" + self.body(depth + 1)
            return s + "{{end}}"
        if c < 0.85:
            head = self.pick(["", "$i, $e := ", "$e := "])
            target = self.pick(["slice .Repository 0 1", ".", "$", "1", self.field(), "index . \"x\"", "nil"])
            inner = self.body(depth + 1)
            if self.chance(0.2):
                inner += self.pick(["{{break}}", "{{continue}}"])
            s = self.delim("range " + head + target) + inner
            if self.chance(0.3):
                s += "{{else}}" + self.body(depth + 1)
            return s + "{{end}}"
        if c < 0.9:
            name = self.pick(["a", "b", "x"])
            self.defined.append(name)
            return "{{define \"" + name + "\"}}" + self.body(depth + 1) + "{{end}}"
        if c < 0.95:
            name = self.pick(self.defined + ["a", "x", "missing"]) if self.defined else self.pick(["a", "missing"])
            return "{{template \"" + name + "\"" + self.pick(["", " .", " $", " " + self.field()]) + "}}"
        return "{{block \"" + self.pick(["b", "c"]) + "\" " + self.pick([".", "$"]) + "}}" + self.body(
            depth + 1) + "{{end}}"

    def body(self, depth):
        return "".join(self.node(depth) for _ in range(self.r.randint(1, 3)))


def one(rnd, kind):
    g = Gen(rnd, kind)
    if rnd.random() < 0.3:
        # printf on its own: verbs, flags, widths, precisions on every value.
        return "{{" + g.printf_call(0) + "}}"
    return g.body(0)


def cases(n, seed):
    rnd = random.Random(seed)
    return [{"k": k, "t": one(rnd, k)} for k in (rnd.choice(["image", "image", "token"]) for _ in range(n))]


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    for c in cases(n, seed):
        print(json.dumps(c, ensure_ascii=False))
