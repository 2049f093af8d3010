"""The grammar rules of locale_grammar.py on made-up texts: each fault they exist for is found,
and the look-alikes that are correct are left alone."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from locale_grammar import french_participle_problems, korean_particle_problems  # noqa: E402


class KoreanParticles(unittest.TestCase):
    def test_particle_that_does_not_agree_with_the_final_sound(self):
        for text, want in [
            ("세부 정보을 보려면", "'정보을' wants '정보를'"),
            ("세부 정보은 다음 표에", "'정보은' wants '정보는'"),
            ("이미지 레이어이 사용되지", "'레이어이' wants '레이어가'"),
            ("네임스페이스과 저장소", "'네임스페이스과' wants '네임스페이스와'"),
            ("토큰를 삭제", "'토큰를' wants '토큰을'"),
            ("명령가 실패", "'명령가' wants '명령이'"),
            ("지정된 방식로 출력", "'방식로' wants '방식으로'"),
            ("파일으로 저장", "'파일으로' wants '파일로'"),
        ]:
            with self.subTest(text=text):
                self.assertEqual(korean_particle_problems(text), [want])

    def test_agreeing_particles_and_words_that_only_look_like_them(self):
        for text in ["세부 정보를 보려면", "세부 정보는 다음 표에", "이미지 레이어가 사용되지", "토큰을 삭제",
                     "파일로 저장", "방식으로 출력", "영향을 받는 패키지", "이미 있는 이미지",
                     "지원되지 않는 형식", "취약점 평가 보고서", "두 값 사이 공백",
                     "'{{.Tag}}'을(를) 스캔", "{{.Limit}}MiB를 초과", "이미지가"]:
            with self.subTest(text=text):
                self.assertEqual(korean_particle_problems(text), [])


class FrenchParticiples(unittest.TestCase):
    def test_masculine_word_agreeing_with_option(self):
        for text in ["Les options '--vulnerabilities' et '--configuration-issues' ne peuvent pas être utilisés ensemble.",
                     "Si cette option est indiqué, la sortie est masquée.",
                     "Si cette option n'est pas spécifié, rien ne change.",
                     "Les options requis sont absentes.",
                     "L'option a été supprimé."]:
            with self.subTest(text=text):
                self.assertEqual(len(french_participle_problems(text)), 1)

    def test_feminine_and_unrelated_words_pass(self):
        for text in ["Les options '--vulnerabilities' et '--configuration-issues' ne peuvent pas être utilisées ensemble.",
                     "Si cette option n'est pas indiquée, la valeur par défaut est utilisée.",
                     "Relancez la commande avec l'option '--extended'.",
                     "Choisissez une seule de ces options.",
                     "Indiquez l'option permettant d'inclure les images.",
                     "Le document d'options d'autorisation demandé n'est pas valide.",
                     "Les options ou les arguments."]:
            with self.subTest(text=text):
                self.assertEqual(french_participle_problems(text), [])


if __name__ == "__main__":
    unittest.main()
