"""Grammar checks for the mistakes that swapping one word for another leaves behind.

- Korean: a particle must agree with the final sound of the syllable before it (을/를, 이/가,
  은/는, 과/와, 으로/로). Swapping 세부 사항 for 세부 정보 leaves "세부 정보을"; swapping 계층 for
  레이어 leaves "레이어이".
- French: a past participle or adjective that agrees with "option"/"options" is feminine.
  Swapping "indicateurs" for "options" leaves "les options ... ne peuvent pas être utilisés".

Each function returns the faulty passages of one text, empty when there are none.
"""
import re

# Particle: (partner, whether it follows a syllable with a final consonant).
_KO_PARTICLES = {"을": ("를", True), "를": ("을", False), "이": ("가", True), "가": ("이", False),
                 "은": ("는", True), "는": ("은", False), "과": ("와", True), "와": ("과", False)}
_KO_WORD_THEN_PARTICLE = re.compile(r"(?<![가-힣])([가-힣]+?)(으로|로|[을를이가은는과와])(?![가-힣])")
# Words that end in a particle's syllable without being a noun and its particle: verb forms
# (받는, 찾는 ...) and nouns such as 평가, 초과 or 사이. A new text that uses another such word adds
# it here. (는 after ㅆ, ㅄ or ㄶ, as in 있는, 없는 and 않는, is always a verb form.)
KO_NOT_PARTICLES = {"받는", "찾는", "맞는", "읽는", "먹는", "평가", "증가", "참가", "국가", "초과", "효과", "부과",
                    "사이", "차이", "아이", "경로"}
_KO_VERB_FINALS = {6, 18, 20}  # ㄶ, ㅄ, ㅆ
_KO_FINAL_RIEUL = 8


def _final(syllable):
    """The index of the final consonant of a Hangul syllable (0: none)."""
    return (ord(syllable) - 0xAC00) % 28


def korean_particle_problems(text):
    found = []
    for m in _KO_WORD_THEN_PARTICLE.finditer(text):
        word, particle = m.group(1), m.group(2)
        if any(m.group(0).endswith(w) for w in KO_NOT_PARTICLES):
            continue
        final = _final(word[-1])
        if particle == "는" and final in _KO_VERB_FINALS:
            continue
        if particle in ("으로", "로"):
            # 로 after a vowel or ㄹ, 으로 after any other final consonant.
            want = "로" if final in (0, _KO_FINAL_RIEUL) else "으로"
        else:
            partner, after_final = _KO_PARTICLES[particle]
            want = particle if (final != 0) == after_final else partner
        if want != particle:
            found.append(f"'{word}{particle}' wants '{word}{want}'")
    return found


# After "option(s)", the words that may stand between it and the word agreeing with it.
_FR_LINKS = {"ne", "n'", "pas", "plus", "jamais", "est", "sont", "soit", "soient", "sera", "seront",
             "peut", "peuvent", "doit", "doivent", "être", "été", "a", "ont", "et", "bien", "déjà",
             "toujours", "également", "ensemble"}
# Words with a masculine ending that never agree with anything.
_FR_NOT_AGREEING = {"si", "qui", "ou", "lui", "aussi", "ni", "parmi", "ici", "puis", "depuis",
                    "plus", "tout", "mais", "fait", "au", "du", "dans", "sans", "sous", "vers", "après"}
_FR_MASCULINE = re.compile(r"(é|és|i|is|u|us|it|its|ert|erts)$")
_FR_OPTION = re.compile(r"\boptions?\b", re.IGNORECASE)
_FR_TOKEN = re.compile(r"'[^'\n]*'|n'|[\w-]+|[^\w\s]", re.UNICODE)


def french_participle_problems(text):
    found = []
    for m in _FR_OPTION.finditer(text):
        for token in _FR_TOKEN.findall(text[m.end():]):
            word = token.lower()
            if token.startswith("'") and len(token) > 1 and token != "n'":
                continue  # a quoted flag: '--extended'
            if word in _FR_LINKS:
                continue
            if re.fullmatch(r"[\w-]+", token) and word not in _FR_NOT_AGREEING and _FR_MASCULINE.search(word):
                found.append(f"'{m.group(0)} ... {token}' wants the feminine form")
            break
    return found
