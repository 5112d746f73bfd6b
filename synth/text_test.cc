// Texts measured and re-encoded as JavaScript and Node.js see them.
#include "synth/text.h"

#include <gtest/gtest.h>

#include <string>


namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(NodeUtf8, LoneSurrogatesBecomeOneReplacementEach) {
  const std::string r(kReplacement);
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", r},
      {"a\xED\xB0\x80" "b", "a" + r + "b"},
      {"\xED\xA0\x80\xED\xA0\x80", r + r},
      {"\xED\xA0\x80\xED\xB0\x80", "\xF0\x90\x80\x80"},  // "\ud800" + "\udc00" is "\u{10000}"
      {"\xC0\xAF", r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NodeUtf8(c.text), c.bytes);
  }
}

TEST(JsLength, CountsUtf16CodeUnits) {
  EXPECT_EQ(JsLength(""), 0u);
  EXPECT_EQ(JsLength("abc"), 3u);
  EXPECT_EQ(JsLength("\xC3\xA9"), 1u);          // é
  EXPECT_EQ(JsLength("\xE2\x82\xAC"), 1u);      // €
  EXPECT_EQ(JsLength("\xF0\x9F\x98\x80"), 2u);  // 😀, a surrogate pair
  EXPECT_EQ(JsLength("a\xF0\x9F\x98\x80\xC3\xA9"), 4u);
  EXPECT_EQ(JsLength("\xED\xA0\x80"), 1u);              // "\ud800"
  EXPECT_EQ(JsLength("\xED\xA0\x80\xED\xB0\x80"), 2u);  // "\ud800" + "\udc00"
  EXPECT_EQ(JsLength("a\x80\xE2\x82"), 3u);             // each ill-formed part is one U+FFFD
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
