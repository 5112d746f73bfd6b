// The JSON writer formats as JSON.stringify does; the helpers order and measure texts as
// JavaScript does. Expected texts below are what Node.js prints for the same values.
#include "synth/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "synth/error.h"

namespace synth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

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

// Ill-formed UTF-8 decodes as Node.js's Buffer#toString does: one U+FFFD per maximal
// subpart of an ill-formed sequence.
struct Utf8Case {
  const char* name;
  std::string in;
  std::string out;
};

const std::string kFffd = "\xEF\xBF\xBD";

std::vector<Utf8Case> Utf8Cases() {
  const std::string r = kFffd;
  return {
      {"valid text is unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"truncated three-byte sequence", "a\xE2\x82z", "a" + r + "z"},
      {"truncated at the end", "a\xE2\x82", "a" + r},
      {"truncated four-byte before a lead", "\xF0\x90\x80\xC3\xA9", r + "\xC3\xA9"},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"lone high surrogate", "\xED\xA0\x80", r + r + r},
      {"lone low surrogate", "\xED\xBF\xBF", r + r + r},
      {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", r + r + r + r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid lead bytes", "\xF5\xFF", r + r},
      {"Node.js example", "a\xE2\x82" "b\xF0\x90\x80\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80",
       "a" + r + "b" + r + r + r + r + r + r + r + r + r + r},
  };
}

TEST(ToWellFormedUtf8, ReplacesEachMaximalIllFormedSubpart) {
  for (const Utf8Case& c : Utf8Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToWellFormedUtf8(c.in), c.out);
    EXPECT_EQ(WriteJson(Json(c.in), 0), "\"" + c.out + "\"");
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

TEST(ParseJson, ErrorNamesTheOriginAndThePlace) {
  try {
    ParseJson("{\n  \"Statement\": ,\n}", "infrastructure/iampolicy/x.json");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("infrastructure/iampolicy/x.json: "));
    EXPECT_THAT(e.what(), HasSubstr("line 2, column"));
  }
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseJson(bad, "bad"), Error);
  }
}

TEST(ParseJson, RefusesNestingBeyondTheLimitWithoutCrashing) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(ParseJson(nested(kMaxJsonDepth), "deep"));
  for (size_t depth : {size_t{kMaxJsonDepth} + 1, size_t{1000000}}) {
    SCOPED_TRACE(depth);
    try {
      ParseJson(nested(depth), "deep.json");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), StartsWith("deep.json: "));
      EXPECT_THAT(e.what(), HasSubstr("nested deeper than 512"));
    }
  }
  EXPECT_THROW(ParseJson(std::string(1000000, '{'), "open"), Error);
}

TEST(Truthy, FollowsJavaScript) {
  EXPECT_FALSE(Truthy(nullptr));
  for (const char* text : {"null", "false", "0", "0.0", "-0", "\"\""}) {
    SCOPED_TRACE(text);
    const Json value = ParseJson(text, "falsy");
    EXPECT_FALSE(Truthy(&value));
  }
  for (const char* text : {"true", "1", "-1", "0.5", "\"0\"", "\"false\"", "[]", "{}"}) {
    SCOPED_TRACE(text);
    const Json value = ParseJson(text, "truthy");
    EXPECT_TRUE(Truthy(&value));
  }
}

TEST(JsLength, CountsUtf16CodeUnits) {
  EXPECT_EQ(JsLength(""), 0u);
  EXPECT_EQ(JsLength("abc"), 3u);
  EXPECT_EQ(JsLength("\xC3\xA9"), 1u);          // é
  EXPECT_EQ(JsLength("\xE2\x82\xAC"), 1u);      // €
  EXPECT_EQ(JsLength("\xF0\x9F\x98\x80"), 2u);  // 😀, a surrogate pair
  EXPECT_EQ(JsLength("a\xF0\x9F\x98\x80\xC3\xA9"), 4u);
}

TEST(NameLess, ArrayIndexNamesFirstNumericallyThenUtf8Bytes) {
  std::vector<std::string> names = {"b",  "10",         "a",          "9",   "0",   "007", "4294967295",
                                    "B",  "4294967294", "-1",         "1.5", "Z",   "\xC3\xA9", "",
                                    "01", "1",          "99999999999"};
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) { return NameLess(x, y); });
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "9", "10", "4294967294", "", "-1", "007", "01", "1.5",
                                             "4294967295", "99999999999", "B", "Z", "a", "b", "\xC3\xA9"}));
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
}

}  // namespace
}  // namespace synth
