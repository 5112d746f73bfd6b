// The JSON writer formats as JSON.stringify does. Expected texts below are what Node.js prints
// for the same values.
#include "synth/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "synth/json_reader.h"
#include "synth/text.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

struct NumberCase {
  Json value;
  const char* text;
};

TEST(WriteJson, NumbersAsJavaScriptPrintsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {0.000001234, "0.000001234"},
      {123e-20, "1.23e-18"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {123456789012345680000.0, "123456789012345680000"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
      // Integers beyond 2^53 print as the double JavaScript would hold for them.
      {std::uint64_t{4294967295}, "4294967295"},
      {std::uint64_t{9007199254740992}, "9007199254740992"},
      {std::uint64_t{9007199254740993}, "9007199254740992"},
      {std::uint64_t{9007199254740994}, "9007199254740994"},
      {std::int64_t{-9007199254740993}, "-9007199254740992"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709552000"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854776000"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WriteJson(c.value, 0), c.text);
  }
}

TEST(JsNumber, ShortestTextReadsBackAsTheSameDouble) {
  std::mt19937_64 bits(20240611);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t pattern = bits();
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = JsNumber(value);
    SCOPED_TRACE(text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value);
    EXPECT_EQ(text.find(".e"), std::string::npos);
    EXPECT_NE(text.back(), '.');
  }
}

TEST(WriteJson, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"q\" \\ /", R"("\"q\" \\ /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(WriteJson(Json(c.in), 0), c.out);
  }
}

// Plain text is copied eight bytes at a time: a byte that needs an escape or a check is found
// wherever it falls in those eight, and in the bytes after the last whole eight.
TEST(WriteJson, FindsWhatNeedsAnEscapeAtEveryPosition) {
  const struct {
    std::string byte;
    std::string written;
  } cases[] = {
      {"\"", R"(\")"},         {"\\", R"(\\)"},        {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"}, {"\x1f", R"(\u001f)"}, {"\xC3\xA9", "\xC3\xA9"},
      {"\x80", "\xEF\xBF\xBD"}, {"\x7f", "\x7f"},     {" ", " "},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 20; ++at) {
      SCOPED_TRACE(c.written + " at " + std::to_string(at));
      const std::string before(at, 'a'), after(20 - at, '~');
      EXPECT_EQ(WriteJson(Json(before + c.byte + after), 0), "\"" + before + c.written + after + "\"");
    }
  }
}

// Bytes from outside decode as Node.js's Buffer#toString does: one U+FFFD per maximal subpart
// of an ill-formed sequence. The writer does the same, except for the three-byte form of a
// surrogate, which is how the program holds a lone surrogate that JSON text spelt as an escape:
// it writes that as JSON.stringify writes a lone surrogate (and a high and a low one side by
// side as the character they make).
struct Utf8Case {
  const char* name;
  std::string in;
  std::string decoded;  // ToWellFormedUtf8
  std::string written;  // between the quotes of WriteJson
};

const std::string kFffd = "\xEF\xBF\xBD";

std::vector<Utf8Case> Utf8Cases() {
  const std::string r = kFffd;
  const std::string valid = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  return {
      {"valid text is unchanged", valid, valid, valid},
      {"lone continuation byte", "a\x80z", "a" + r + "z", "a" + r + "z"},
      {"truncated three-byte sequence", "a\xE2\x82z", "a" + r + "z", "a" + r + "z"},
      {"truncated at the end", "a\xE2\x82", "a" + r, "a" + r},
      {"truncated four-byte before a lead", "\xF0\x90\x80\xC3\xA9", r + "\xC3\xA9", r + "\xC3\xA9"},
      {"overlong two-byte", "\xC0\xAF", r + r, r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r, r + r + r},
      {"lone high surrogate", "\xED\xA0\x80", r + r + r, "\\ud800"},
      {"lone low surrogate", "\xED\xBF\xBF", r + r + r, "\\udfff"},
      {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", r + r + r + r + r + r, "\xF0\x9F\x98\x80"},
      {"truncated surrogate form", "\xED\xA0", r + r, r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},
      {"invalid lead bytes", "\xF5\xFF", r + r, r + r},
      {"Node.js example", "a\xE2\x82" "b\xF0\x90\x80\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80",
       "a" + r + "b" + r + r + r + r + r + r + r + r + r + r,
       "a" + r + "b" + r + "\\ud800" + r + r + r + r + r + r},
  };
}

TEST(ToWellFormedUtf8, ReplacesEachMaximalIllFormedSubpart) {
  for (const Utf8Case& c : Utf8Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToWellFormedUtf8(c.in), c.decoded);
    EXPECT_EQ(WriteJson(Json(c.in), 0), "\"" + c.written + "\"");
  }
}

TEST(WriteJson, ThreeLayouts) {
  const Json doc = ParseJson(R"({"z": [], "a": {}, "m": [1, {"n": null, "t": true}], "s": "x"})", "doc");
  EXPECT_EQ(WriteJson(doc, 0), R"({"z":[],"a":{},"m":[1,{"n":null,"t":true}],"s":"x"})");
  EXPECT_EQ(WriteJson(doc, 1),
            "{\n"
            " \"z\": [],\n"
            " \"a\": {},\n"
            " \"m\": [\n"
            "  1,\n"
            "  {\n"
            "   \"n\": null,\n"
            "   \"t\": true\n"
            "  }\n"
            " ],\n"
            " \"s\": \"x\"\n"
            "}");
  EXPECT_EQ(WriteJson(doc, 2),
            "{\n"
            "  \"z\": [],\n"
            "  \"a\": {},\n"
            "  \"m\": [\n"
            "    1,\n"
            "    {\n"
            "      \"n\": null,\n"
            "      \"t\": true\n"
            "    }\n"
            "  ],\n"
            "  \"s\": \"x\"\n"
            "}");
  EXPECT_EQ(WriteJson(Json::object(), 2), "{}");
  EXPECT_EQ(WriteJson(Json::array(), 1), "[]");
  EXPECT_EQ(WriteJson(Json("x"), 2), "\"x\"");
}

TEST(WriteJson, KeysAreEscapedLikeValues) {
  Json doc = Json::object();
  doc["a\"b\n"] = 1;
  EXPECT_EQ(WriteJson(doc, 0), R"({"a\"b\n":1})");
}

TEST(WriteJson, ReadingBackGivesTheSameValue) {
  const char* texts[] = {
      R"({"a":[1,-2,0.5,1e+21,"\u0000\t\"é"],"b":{"c":null,"d":false,"e":{}},"f":[]})",
      R"([[[]],{"":""},"😀",18446744073709552000,-9007199254740992])",
      R"("\u001f\\")",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Json value = ParseJson(text, "case");
    EXPECT_EQ(WriteJson(value, 0), text);
    for (int indent : {1, 2}) EXPECT_EQ(ParseJson(WriteJson(value, indent), "again"), value);
  }
}

// Collects what the writer hands over, piece by piece; stops taking after `stop_after` pieces.
struct Pieces : TextSink {
  std::vector<std::string> taken;
  size_t stop_after = SIZE_MAX;
  bool Take(std::string_view piece) override {
    taken.emplace_back(piece);
    return taken.size() < stop_after;
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& p : taken) all += p;
    return all;
  }
};

// A value nested 2,000 deep gives an indented text of megabytes, which comes in pieces that
// stay small, make up exactly the text WriteJson returns, and include the long run of closing
// lines at the end. A sink that stops taking stops the writer.
TEST(WriteJson, StreamsTheSameTextInSmallPieces) {
  Json deep = Json::array({"x"});
  for (int i = 0; i < 1000; ++i) deep = Json{{"k", Json::array({std::move(deep), 1})}};
  for (const int indent : {0, 1, 2}) {
    SCOPED_TRACE(indent);
    const std::string whole = WriteJson(deep, indent);
    Pieces pieces;
    EXPECT_TRUE(WriteJson(deep, indent, pieces));
    EXPECT_EQ(pieces.Joined(), whole);
    for (const std::string& piece : pieces.taken) EXPECT_LE(piece.size(), size_t{80 * 1024});
    if (indent > 0) {
      EXPECT_GT(pieces.taken.size(), 20u);
      Pieces stopping;
      stopping.stop_after = 2;
      EXPECT_FALSE(WriteJson(deep, indent, stopping));
      EXPECT_EQ(stopping.taken.size(), 2u);
    }
  }
  Pieces small;
  EXPECT_TRUE(WriteJson(Json{{"a", 1}}, 2, small));
  EXPECT_EQ(small.taken, std::vector<std::string>{"{\n  \"a\": 1\n}"});
}

// The size of a text is known without writing it, and is exactly the length of what is written:
// for scalars of every kind (escapes, characters of several bytes, a lone surrogate, bytes that
// are not UTF-8, numbers in each layout), empty and nested containers, in each layout.
TEST(JsonSize, IsTheLengthOfTheWrittenText) {
  Json mixed = ParseJson(R"({"a":[1,-2,0.5,1e+21,1e-7,"\u0000\t\"é\ud800😀"],"b":{"c":null,"d":false,"e":{}},"f":[]})", "case");
  mixed["bytes"] = std::string("\xff\xc3", 2);
  mixed["big"] = Json(std::uint64_t{18446744073709551615u});
  Json deep = Json::array({"x"});
  for (int i = 0; i < 1000; ++i) deep = Json{{"k\n", Json::array({std::move(deep), 1.25, Json::object()})}};
  const Json scalars = Json::array({nullptr, true, -0.0, "\x7f", Json::array(), Json::object()});
  std::vector<const Json*> values = {&mixed, &deep};  // not copied: a copy recurses on the depth
  for (const Json& scalar : scalars) values.push_back(&scalar);
  for (const Json* value : values) {
    for (const int indent : {0, 1, 2}) {
      SCOPED_TRACE(WriteJson(*value, 0).substr(0, 80) + " indent " + std::to_string(indent));
      EXPECT_EQ(JsonSize(*value, indent), WriteJson(*value, indent).size());
    }
  }
}

// A list nested 100,000 deep, indented by two blanks, is a text of some twenty gigabytes: its
// size comes from the value alone, each line's indentation counted at once, never written.
TEST(JsonSize, OfADeepValueIsCountedNotWritten) {
  constexpr uint64_t kDepth = 100000;
  Json deep = Json::array();
  for (uint64_t i = 0; i < kDepth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // Each list at depth k gives two lines, its opening and its closing: a line break, 2k blanks
  // and a bracket (the first line without the break); the innermost "[]" is a line of its own.
  uint64_t expected = 2 * kDepth + 3 - 1;
  for (uint64_t k = 0; k < kDepth; ++k) expected += 2 * (2 * k + 2);
  EXPECT_EQ(JsonSize(deep, 2), expected);
  EXPECT_EQ(JsonSize(deep, 0), 2 * kDepth + 2);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
