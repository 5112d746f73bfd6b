// Names ordered as JavaScript orders an object's keys and compares strings.
#include "synth/name_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>


namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(NameLess, ArrayIndexNamesFirstNumericallyThenUtf8Bytes) {
  std::vector<std::string> names = {"b",  "10",         "a",          "9",   "0",   "007", "4294967295",
                                    "B",  "4294967294", "-1",         "1.5", "Z",   "\xC3\xA9", "",
                                    "01", "1",          "99999999999"};
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) { return NameLess(x, y); });
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "9", "10", "4294967294", "", "-1", "007", "01", "1.5",
                                             "4294967295", "99999999999", "B", "Z", "a", "b", "\xC3\xA9"}));

  // A lone surrogate sorts by its three-byte form: in code point order, between U+D7FF and
  // U+E000.
  const std::string d7ff = "\xED\x9F\xBF", d800 = "\xED\xA0\x80", dfff = "\xED\xBF\xBF", e000 = "\xEE\x80\x80";
  std::vector<std::string> texts = {e000, dfff, "\xF0\x90\x80\x80", d800, d7ff};
  std::sort(texts.begin(), texts.end(), [](const std::string& x, const std::string& y) { return NameLess(x, y); });
  EXPECT_EQ(texts, (std::vector<std::string>{d7ff, d800, dfff, e000, "\xF0\x90\x80\x80"}));
}

TEST(Utf16Less, OrdersByCodeUnitsNotCodePoints) {
  const std::string bmp_last = "\xEF\xBF\xBF";          // U+FFFF
  const std::string private_use = "\xEE\x80\x80";       // U+E000
  const std::string astral = "\xF0\x90\x80\x80";        // U+10000, high surrogate D800
  const std::string next_astral = "\xF0\x90\x80\x81";   // U+10001
  EXPECT_LT(bmp_last, astral);  // byte and code-point order
  EXPECT_TRUE(Utf16Less(astral, bmp_last));
  EXPECT_FALSE(Utf16Less(bmp_last, astral));
  EXPECT_TRUE(Utf16Less(astral, private_use));
  EXPECT_TRUE(Utf16Less(astral, next_astral));
  EXPECT_TRUE(Utf16Less("a", "ab"));
  EXPECT_FALSE(Utf16Less("ab", "a"));
  EXPECT_FALSE(Utf16Less("ab", "ab"));
  EXPECT_TRUE(Utf16Less("B", "a"));
  EXPECT_TRUE(Utf16Less("s3:GetObject", "s3:PutObject"));

  // Lone surrogates are code units of their own, as in a JavaScript string.
  const std::string d800 = "\xED\xA0\x80", dc00 = "\xED\xB0\x80", d7ff = "\xED\x9F\xBF";
  EXPECT_TRUE(Utf16Less(d800, astral));   // "\ud800" < "\u{10000}": a prefix of its code units
  EXPECT_FALSE(Utf16Less(astral, d800));
  EXPECT_TRUE(Utf16Less(astral, dc00));   // D800 DC00 < DC00
  EXPECT_TRUE(Utf16Less(d800, private_use));
  EXPECT_TRUE(Utf16Less(d7ff, d800));
  EXPECT_FALSE(Utf16Less(d800 + dc00, astral));  // "\ud800" + "\udc00" is "\u{10000}"
  EXPECT_FALSE(Utf16Less(astral, d800 + dc00));
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
