// Locale-aware order: JavaScript's localeCompare for en-US, byte order between texts it ranks
// equal.
#include "synth/collate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace synth {
namespace {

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

}  // namespace
}  // namespace synth
