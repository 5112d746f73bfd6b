// Locale-aware order: JavaScript's localeCompare for en-US, byte order between texts it ranks
// equal.
#include "synth/collate.h"

#include <gtest/gtest.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

std::vector<std::string> Sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) { return LocaleLess(a, b); });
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

TEST(LocaleLess, AccentedLettersFollowTheirBaseLetter) {
  EXPECT_EQ(Sorted({"b", "\xC3\x84pfel", "apfel", "Apfel"}),
            (std::vector<std::string>{"apfel", "Apfel", "\xC3\x84pfel", "b"}));
}

// Texts of ASCII alone are ordered without the collator, from its weights: the order must be the
// collator's own, for every pair of characters and for texts that share prefixes, differ in case
// only, or hold characters it ignores.
TEST(LocaleLess, AsciiTextsAreOrderedAsTheCollatorOrdersThem) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("en_US", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto icu_less = [&](const std::string& a, const std::string& b) {
    UErrorCode s = U_ZERO_ERROR;
    const UCollationResult r = ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                static_cast<int32_t>(b.size()), &s);
    return r == UCOL_EQUAL ? a < b : r == UCOL_LESS;
  };
  std::vector<std::string> texts = {""};
  for (int c = 0; c < 128; ++c) {
    texts.emplace_back(1, static_cast<char>(c));
    texts.push_back(std::string("a") + static_cast<char>(c) + "B");
  }
  // Random texts over an alphabet that makes ties at the primary level likely (case pairs,
  // ignored controls), and each one's case turned.
  const std::string alphabet = "aAbBzZ09 _-.$\x01\x7f\t~|{}";
  std::mt19937 random(20261217);
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    for (size_t n = random() % 7; n > 0; --n) text += alphabet[random() % alphabet.size()];
    texts.push_back(text);
    for (char& c : text) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
    texts.push_back(text);
  }
  size_t differing = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = i; j < texts.size(); j += 1 + i % 13) {
      if (LocaleLess(texts[i], texts[j]) != icu_less(texts[i], texts[j]) ||
          LocaleLess(texts[j], texts[i]) != icu_less(texts[j], texts[i])) {
        if (++differing <= 10) ADD_FAILURE() << "'" << texts[i] << "' against '" << texts[j] << "'";
      }
    }
  }
  EXPECT_EQ(differing, 0u);
  ucol_close(collator);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
