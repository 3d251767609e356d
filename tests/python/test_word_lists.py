"""The fixed vocabulary behind display-name pseudonyms."""

from tovarin.vessik.support.word_lists import food_words, words

FOOD_WORDS = ["cakeshop", "cake", "crepe", "matcha", "coffee", "meringue", "chocolate", "cocoa",
              "coconut", "icing", "cream", "butter", "milk", "sugar", "flour", "honey", "achacha",
              "yuzu", "soju", "gin"]


def test_food_words_come_first_then_the_fixed_further_words():
    assert food_words == FOOD_WORDS
    assert len(words) == 2020
    assert words[:20] == food_words and words is not food_words
    assert words[20:30] == ["censoriously", "headdress", "schnapps", "guayaquil", "lifestyle",
                            "transliteration", "telephoto", "servings", "flywheel", "cottage"]
    assert words[-2:] == ["seemliest", "allegiances"]


def test_every_word_is_a_distinct_lower_case_word_of_letters():
    # A repeated word would give two identifiers the same pseudonym.
    assert len(set(words)) == len(words)
    for word in words:
        assert 1 <= len(word) <= 18 and word.isalpha() and word == word.lower(), word
