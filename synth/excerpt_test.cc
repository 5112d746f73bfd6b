// Excerpts for messages: escaped for one line, cut with the whole size shown.
#include "synth/excerpt.h"

#include <gtest/gtest.h>

#include <string>


namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

// Runs texts through Quoted and Escaped and compares the exact result. The table covers plain
// text, control characters, multi-byte characters, broken UTF-8, a lone surrogate and cuts. The
// limit counts characters of the input, while the note gives bytes: three two-byte letters cut at
// 2 show two letters and "6 bytes", and "abc" at a limit of 3 isn't cut.
TEST(Quoted, EscapesForOneLineAndCuts) {
  const struct {
    std::string text;
    size_t max_chars;
    std::string quoted;
  } cases[] = {
      {"plain", 64, R"("plain")"},
      {"", 64, R"("")"},
      {"a\nb\tc\rd", 64, R"("a\nb\tc\rd")"},
      {"say \"hi\" \\ back", 64, R"("say \"hi\" \\ back")"},
      {"\x1b[31m\x7f\x01", 64, R"("\u001b[31m\u007f\u0001")"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 64, "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC0\xAF z \xE2\x82", 64, R"("\xC0\xAF z \xE2\x82")"},
      {"\xED\xA0\x80", 64, R"("\ud800")"},
      {"line\xE2\x80\xA8sep \xC2\x85 \xE2\x80\xAE" "evil", 64, R"("line\u2028sep \u0085 \u202eevil")"},
      {std::string(100, 'a'), 10, R"("aaaaaaaaaa"... (100 bytes))"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\"\xC3\xA9\xC3\xA9\"... (6 bytes)"},
      {"\n\n\n", 2, R"("\n\n"... (3 bytes))"},
      {"abc", 3, R"("abc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(Quoted(c.text, c.max_chars), c.quoted);
  }
  EXPECT_EQ(Escaped("dir/a\nb\xFF\"c\".json"), R"(dir/a\nb\xFF\"c\".json)");
  EXPECT_EQ(Escaped(std::string(100, 'a'), 3), "aaa... (100 bytes)");
  // The default limit applies: 2 quotes, 64 characters and a note of 16 make 82.
  EXPECT_EQ(Quoted(std::string(1000, 'x')).size(), 2 + kExcerptChars + std::string("... (1000 bytes)").size());
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
