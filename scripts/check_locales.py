#!/usr/bin/env python3
"""Checks the message catalogues under locales/.

- locales/en_US.all.json holds exactly the identifiers of locales/message_ids.txt, once each;
- every other plug-in catalogue holds the same identifiers, no duplicates, and each text has the same set of {{.Name}} placeholders and the same number of
  line breaks as its en_US text, and keeps its command lines ('ostrelcloud cr ...') and flags
  (--format, -q); ja_JA has the same content as ja_JP;
- every framework catalogue has the 20 English keys of framework/en_US.all.json and keeps the
  printf verbs (%s, %v, ...), {{.Name}} placeholders, line breaks and trailing blank of each key;
- every translated catalogue uses the words of locales/GLOSSARY.md (as the cr_i18n_test suite
  checks them): where the English text uses a key term, the translation holds one of the forms
  of its locale, and no text holds a word the glossary lists as not to use;
- the Korean particles agree with the word before them, and French words agreeing with
  "option(s)" are feminine (scripts/locale_grammar.py).

Run it from anywhere: python3 scripts/check_locales.py. Exit status 1 lists every problem.
"""
import json
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from locale_grammar import french_participle_problems, korean_particle_problems  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent / "locales"
LOCALES = ["de_DE", "en_US", "es_ES", "fr_FR", "it_IT", "ja_JA", "ja_JP", "ko_KR", "pt_BR",
           "zh_Hans", "zh_Hant"]
FRAMEWORK_LOCALES = ["de_DE", "en_US", "es_ES", "fr_FR", "it_IT", "ja_JP", "ko_KR", "pt_BR",
                     "zh_Hans", "zh_Hant"]
PLACEHOLDER = re.compile(r"\{\{\.([A-Za-z0-9_]+)\}\}")
VERB = re.compile(r"%[-+# 0]*[0-9]*(?:\.[0-9]+)?[a-zA-Z%]")

problems = []


def load(path):
    try:
        entries = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        problems.append(f"{path}: cannot read: {e}")
        return None
    if not isinstance(entries, list):
        problems.append(f"{path}: not a JSON array")
        return None
    result = {}
    for n, e in enumerate(entries):
        if not isinstance(e, dict) or not isinstance(e.get("id"), str) or \
                not isinstance(e.get("translation"), str):
            problems.append(f"{path}: entry {n} needs string 'id' and 'translation'")
            continue
        if e["id"] in result:
            problems.append(f"{path}: duplicate id {e['id']}")
        result[e["id"]] = e["translation"]
    return result


LITERAL = re.compile(r"ostrelcloud(?: [a-z][a-z-]*)+|(?:^|(?<=[^\w-]))--?[a-z][a-z-]*")


def literal_words(text):
    """Command lines and flags: the user types them as they stand, so translations keep them."""
    words = {}
    for w in LITERAL.findall(text):
        words[w] = words.get(w, 0) + 1
    return words


def placeholders(text):
    return set(PLACEHOLDER.findall(text))


def verbs(text):
    return sorted(VERB.findall(text))


ids = [l.strip() for l in (ROOT / "message_ids.txt").read_text().splitlines() if l.strip()]
english = load(ROOT / "en_US.all.json") or {}
if set(english) != set(ids):
    problems.append(f"en_US: missing {sorted(set(ids) - set(english))}, "
                    f"unexpected {sorted(set(english) - set(ids))}")
for locale in LOCALES:
    if locale == "en_US":
        continue
    cat = load(ROOT / f"{locale}.all.json")
    if cat is None:
        continue
    want = set(english)
    if set(cat) != want:
        problems.append(f"{locale}: missing {sorted(want - set(cat))}, "
                        f"unexpected {sorted(set(cat) - want)}")
    for i, text in cat.items():
        if i in english and placeholders(text) != placeholders(english[i]):
            problems.append(f"{locale} {i}: placeholders {sorted(placeholders(text))}, "
                            f"en_US has {sorted(placeholders(english[i]))}")
        if i in english and text.count("\n") != english[i].count("\n"):
            problems.append(f"{locale} {i}: {text.count(chr(10))} line breaks, "
                            f"en_US has {english[i].count(chr(10))}")
        if i in english:
            kept = literal_words(text)
            for w, n in literal_words(english[i]).items():
                if kept.get(w, 0) < n:
                    problems.append(f"{locale} {i}: keep {w!r} as it stands")
        if not text:
            problems.append(f"{locale} {i}: empty text")
    if locale == "ja_JA":
        ja_jp = load(ROOT / "ja_JP.all.json")
        if ja_jp is not None and ja_jp != cat:
            problems.append("ja_JA: must have the same content as ja_JP")

fw_english = load(ROOT / "framework" / "en_US.all.json") or {}
for locale in FRAMEWORK_LOCALES:
    cat = load(ROOT / "framework" / f"{locale}.all.json")
    if cat is None:
        continue
    if set(cat) != set(fw_english):
        problems.append(f"framework {locale}: missing {sorted(set(fw_english) - set(cat))}, "
                        f"unexpected {sorted(set(cat) - set(fw_english))}")
    for key, text in cat.items():
        if key not in fw_english:
            continue
        if verbs(text) != verbs(key):
            problems.append(f"framework {locale} {key!r}: verbs {verbs(text)}, want {verbs(key)}")
        if placeholders(text) != placeholders(key):
            problems.append(f"framework {locale} {key!r}: placeholders {sorted(placeholders(text))}")
        if text.count("\n") != key.count("\n") or text.startswith("\n") != key.startswith("\n") \
                or text.endswith(" ") != key.endswith(" "):
            problems.append(f"framework {locale} {key!r}: keep the line breaks and the trailing blank")


def read_glossary(path):
    """The rows of each "## " section's table, header row first."""
    sections, current = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            current = sections.setdefault(line[3:].strip(), [])
        elif line.startswith("|") and current is not None:
            cells = [c.strip() for c in line.strip()[1:-1].split("|")]
            if not all(set(c) <= {"-"} for c in cells):
                current.append(cells)
    return sections


def forms(cell):
    return [f.strip() for f in cell.split(" / ") if f.strip()]


KEPT = re.compile(r"ostrelcloud(?: [a-z][a-z-]*)+|--?[a-z][a-z-]*|\{\{\.[A-Za-z0-9_]+\}\}|<[^>]*>|"
                  r"\"[^\"\n]*\"|Container Registry|[a-z0-9.-]+\.example[^ \n]*|docker [a-z]+")
QUOTED = re.compile(r"(^|[^A-Za-z])'[^'\n]*'")


def translatable_english(text):
    """Without usage lines, command lines, flags, placeholders, <...>, quoted values, names."""
    text = "".join(l + "\n" for l in text.split("\n") if not l.startswith("ostrelcloud "))
    return KEPT.sub(" ", QUOTED.sub(r"\1 ", text))


def alphabetic(c):
    return c.isascii() and (c.isalnum() or c in "_-") or (not c.isascii() and c.isalpha() and ord(c) < 0x2E80)


def has_word(text, word):
    """`word` in `text`, standing alone where it begins or ends with an alphabetic letter."""
    at = text.find(word)
    while at != -1:
        if not (at > 0 and alphabetic(text[at - 1])) and \
                not (at + len(word) < len(text) and alphabetic(text[at + len(word)])):
            return True
        at = text.find(word, at + 1)
    return False


def glossary_problems(glossary, locale, english, cat, kind):
    terms = glossary.get("Key terms", [[]])
    column = "ja_JP" if locale == "ja_JA" else locale
    if column not in terms[0]:
        return [f"glossary: no column for {locale}"]
    index = terms[0].index(column)
    others = {r[0]: set(r[1].split()) for r in glossary.get("Other senses", [])[1:]}
    found = []
    for row in terms[1:]:
        words, wanted = forms(row[0]), forms(row[index])
        exact = all(not any(ch.islower() for ch in w) for w in words)
        for i, text in cat.items():
            if i not in english or i in others.get(row[0], ()):
                continue
            source = translatable_english(english[i])
            if not any(has_word(source if exact else source.lower(), w if exact else w.lower()) for w in words):
                continue
            if not any((f if exact else f.lower()) in (text if exact else text.lower()) for f in wanted):
                found.append(f"{locale} {kind}{i}: '{words[0]}' wants {row[index]} in: {text!r}")
    for row in glossary.get("Words not to use", [])[1:]:
        if row[0] != column:
            continue
        for w in forms(row[1]):
            for i, text in cat.items():
                if has_word(text.lower(), w.lower()):
                    found.append(f"{locale} {kind}{i}: {w!r} in: {text!r}")
    return found


glossary = read_glossary(ROOT / "GLOSSARY.md")
fw_english = load(ROOT / "framework" / "en_US.all.json") or {}
for locale in LOCALES:
    if locale == "en_US":
        continue
    cat = load(ROOT / f"{locale}.all.json") or {}
    problems.extend(glossary_problems(glossary, locale, english, cat, ""))
    if locale in FRAMEWORK_LOCALES:
        fw_cat = load(ROOT / "framework" / f"{locale}.all.json") or {}
        problems.extend(glossary_problems(glossary, locale, {k: k for k in fw_english}, fw_cat, "framework "))

# The date pattern of a translated locale gives the date in digits: %a and %b are English names.
DATE_PATTERN = "CRC0735I"
for locale in LOCALES:
    if locale != "en_US":
        pattern = (load(ROOT / f"{locale}.all.json") or {}).get(DATE_PATTERN, "")
        if re.search(r"%[ab]", pattern):
            problems.append(f"{locale} {DATE_PATTERN}: English weekday or month names (%a, %b) in {pattern!r}")

GRAMMAR = {"ko_KR": korean_particle_problems, "fr_FR": french_participle_problems}
for locale, check in GRAMMAR.items():
    for kind, cat in (("", load(ROOT / f"{locale}.all.json") or {}),
                      ("framework ", load(ROOT / "framework" / f"{locale}.all.json") or {})):
        for i, text in cat.items():
            problems.extend(f"{locale} {kind}{i}: {p} in: {text!r}" for p in check(text))

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
