// Locale-aware order: JavaScript's localeCompare for en-US, byte order between texts it ranks
// equal. ASCII texts are ordered without ICU; these tests hold that order to ICU's own.
#include "synth/collate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace synth {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> texts) {
  SortLocale(texts);
  return texts;
}

TEST(LocaleLess, TagKeysAsJavaScriptSortsThem) {
  EXPECT_EQ(Sorted({"t_env", "t_AppId", "t_dcl"}), (std::vector<std::string>{"t_AppId", "t_dcl", "t_env"}));
}

TEST(LocaleLess, LettersIgnoreCaseFirstThenLowerCaseComesFirst) {
  EXPECT_EQ(Sorted({"B", "b", "A", "a", "ab", "Aa"}), (std::vector<std::string>{"a", "A", "Aa", "ab", "b", "B"}));
}

TEST(LocaleLess, PunctuationThenSymbolsThenDigitsThenLetters) {
  EXPECT_EQ(Sorted({"a", "9", "0", "$", "+", "-", "_", " "}),
            (std::vector<std::string>{" ", "_", "-", "+", "$", "0", "9", "a"}));
}

TEST(LocaleLess, ControlCharactersWeighNothingAndTiesFallBackToBytes) {
  // Equal for the collator: byte order decides, so the order stays total.
  EXPECT_TRUE(LocaleLess(std::string("a\x01" "b"), "ab"));
  EXPECT_FALSE(LocaleLess("ab", std::string("a\x01" "b")));
  EXPECT_FALSE(LocaleLess("ab", "ab"));
}

TEST(LocaleLess, TextOutsideAsciiGoesThroughIcu) {
  EXPECT_EQ(Sorted({"b", "\xC3\x84pfel", "apfel", "Apfel"}),
            (std::vector<std::string>{"apfel", "Apfel", "\xC3\x84pfel", "b"}));
}

TEST(LocaleLess, AgreesWithIcuOnEveryShortAsciiText) {
  // Every text of at most one character against every text of at most two.
  std::vector<std::string> texts = {""};
  for (int c = 0; c < 128; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
  const size_t short_texts = texts.size();
  for (int c = 0; c < 128; ++c) {
    for (int d = 0; d < 128; ++d) texts.push_back(std::string{static_cast<char>(c), static_cast<char>(d)});
  }
  for (const std::string& a : texts) {
    for (size_t j = 0; j < short_texts; ++j) {
      const std::string& b = texts[j];
      ASSERT_EQ(LocaleLess(a, b), IcuLocaleLess(a, b)) << "'" << a << "' < '" << b << "'";
      ASSERT_EQ(LocaleLess(b, a), IcuLocaleLess(b, a)) << "'" << b << "' < '" << a << "'";
    }
  }
}

TEST(LocaleLess, AgreesWithIcuOnRandomAsciiTexts) {
  std::mt19937 rng(7);
  const std::string alphabet = std::string("aAbBwWzZ09_- .$~\t\x01\x7f", 21);
  auto text = [&](bool any_ascii) {
    std::string t(rng() % 8, ' ');
    for (char& c : t) c = any_ascii ? static_cast<char>(rng() % 128) : alphabet[rng() % alphabet.size()];
    return t;
  };
  for (int i = 0; i < 200000; ++i) {
    const std::string a = text(i % 2 == 0);
    std::string b = i % 3 == 0 ? a : text(i % 2 == 0);
    if (i % 3 == 0 && !b.empty()) b[rng() % b.size()] ^= 0x20;  // a case or a character apart
    ASSERT_EQ(LocaleLess(a, b), IcuLocaleLess(a, b)) << "'" << a << "' < '" << b << "'";
  }
}

}  // namespace
}  // namespace synth
