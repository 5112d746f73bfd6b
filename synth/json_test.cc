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
#include <string>
#include <vector>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"
#include "synth/name_order.h"
#include "synth/text.h"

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

// Any depth that JSON.parse reads is read, and written back as JSON.stringify would write it,
// without recursion on the depth: 200,000 levels would overflow a recursive reader's stack.
TEST(ParseJson, ReadsAndWritesAnyDepthOfNesting) {
  const auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += R"({"k":)";
    return text + "1" + std::string(depth, '}');
  };
  for (const size_t depth : {size_t{600}, size_t{200000}}) {
    SCOPED_TRACE(depth);
    for (const std::string& text : {arrays(depth), objects(depth)}) {
      const Json value = ParseJson(text, "deep.json");
      EXPECT_EQ(WriteJson(value, 0), text);
      EXPECT_EQ(WriteJson(DeepCopy(value), 0), text);
    }
  }
  // Indented, each level on its own line.
  EXPECT_EQ(WriteJson(ParseJson(arrays(3), "t"), 1), "[\n [\n  []\n ]\n]");
  EXPECT_EQ(WriteJson(ParseJson(objects(2), "t"), 2), "{\n  \"k\": {\n    \"k\": 1\n  }\n}");
}

// What JSON.parse takes and JSON.stringify then writes, as Node.js gives them; `held` is the
// text the program holds (a lone surrogate in its three-byte form).
struct ReadCase {
  const char* name;
  std::string json;
  std::string written;
  std::string held = "";  // of a document that is one string; empty when not checked
};

std::vector<ReadCase> ReadCases() {
  const std::string r = kFffd;
  return {
      {"lone high surrogate", R"("\ud800")", R"("\ud800")", "\xED\xA0\x80"},
      {"lone low surrogate before text", R"("\udc00x")", R"("\udc00x")", "\xED\xB0\x80x"},
      {"high surrogate before an escape that is not low", R"("\ud800\u0041")", R"("\ud800A")", "\xED\xA0\x80" "A"},
      {"two high surrogates", R"("\ud800\ud800")", R"("\ud800\ud800")", "\xED\xA0\x80\xED\xA0\x80"},
      {"lone high before a pair", R"("\ud800\ud83d\ude00")", "\"\\ud800\xF0\x9F\x98\x80\"",
       "\xED\xA0\x80\xF0\x9F\x98\x80"},
      {"low before high pairs with nothing", R"("\ude00\ud83d")", R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},
      {"upper-case hexadecimal is written lower-case", R"("\uDBFFx")", R"("\udbffx")", "\xED\xAF\xBFx"},
      {"lone high at the end", R"("ab\ud800")", R"("ab\ud800")", "ab\xED\xA0\x80"},
      {"an escaped backslash is no escape", R"("\\ud800")", R"("\\ud800")", "\\ud800"},
      {"high before an escaped backslash", R"("\ud800\\udc00")", R"("\ud800\\udc00")", "\xED\xA0\x80\\udc00"},
      {"a pair is one character", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
      // U+FFFD, which the second reading writes for each lone surrogate, already in the text.
      {"escaped U+FFFD around a surrogate", R"("\ufffd\ud800\uFFFD")", "\"" + r + "\\ud800" + r + "\"",
       r + "\xED\xA0\x80" + r},
      {"raw U+FFFD around a surrogate", "\"" + r + "\\udc00" + r + "\"", "\"" + r + "\\udc00" + r + "\"",
       r + "\xED\xB0\x80" + r},
      {"U+FFFD in strings before and after", R"(["\ufffd","\ud800","\ufffd\ufffd\udbff\ufffd"])",
       "[\"" + r + "\",\"\\ud800\",\"" + r + r + "\\udbff" + r + "\"]"},
      {"surrogates in keys", R"({"\ud800":"\ufffd","\ufffd":"\udfff"})",
       "{\"\\ud800\":\"" + r + "\",\"" + r + "\":\"\\udfff\"}"},
      {"the text \\uFFFD beside a surrogate", R"(["\\uFFFD\ud800"])", R"(["\\uFFFD\ud800"])"},
      // Numbers beyond a double: JSON.parse gives an infinity, which JSON.stringify writes null.
      {"numbers beyond a double", "[1e999,-1e999,1e-999,-1e-999,2e308,\"\\ud800\"]", R"([null,null,0,0,null,"\ud800"])"},
      {"an integer of 400 digits", "[1" + std::string(400, '0') + ",-" + std::string(400, '9') + "]", "[null,null]"},
      // Repeated keys: the last value wins, in the place where the key first came.
      {"repeated key", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"repeated key with containers", R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":[2],"b":0})"},
      {"repeated keys in sibling objects", R"([{"a":1,"a":2},{"a":3}])", R"([{"a":2},{"a":3}])"},
      {"a surrogate and U+FFFD are different keys", R"({"\ud800":1,"\ufffd":2,"\ud800":3})",
       "{\"\\ud800\":3,\"" + r + "\":2}"},
  };
}

TEST(ParseJson, ReadsWhatJsonParseReadsAndWritesItBackAsJsonStringify) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    const Json value = ParseJson(c.json, "case");
    EXPECT_EQ(WriteJson(value, 0), c.written);
    if (!c.held.empty()) {
      EXPECT_EQ(value.get<std::string>(), c.held);
    }
    for (int indent : {1, 2}) EXPECT_EQ(WriteJson(ParseJson(WriteJson(value, indent), "again"), 0), c.written);
  }
}

TEST(ParseJson, NumbersBeyondADoubleAreInfinities) {
  const Json value = ParseJson("[1e400, -1e400, 1" + std::string(400, '0') + ", 1e-400]", "numbers");
  EXPECT_EQ(value[0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(value[1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(value[2].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(value[3].get<double>(), 0);
}

// Beyond a few keys an object's keys are indexed; a repeated key is found there too.
TEST(ParseJson, RepeatedKeysOfALargeObjectKeepTheirFirstPlace) {
  std::string text = "{";
  std::string written = "{";
  for (int i = 0; i < 100; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    written += "\"k" + std::to_string(i) + "\":" + (i == 3 || i == 50 ? "\"again\"" : std::to_string(i)) + ",";
  }
  text += R"("k50":"again","k3":"again","last":true})";
  written += R"("last":true})";
  EXPECT_EQ(WriteJson(ParseJson(text, "large"), 0), written);
}

TEST(AssignMembers, ReplacesInPlaceAndAppendsAsObjectAssign) {
  Json target = ParseJson(R"({"a":1,"b":{"x":1}})", "target");
  AssignMembers(target, ParseJson(R"({"c":3,"b":[2],"a":null})", "source"));
  EXPECT_EQ(WriteJson(target, 0), R"({"a":null,"b":[2],"c":3})");

  Json empty = Json::object();
  AssignMembers(empty, ParseJson(R"({"z":1,"y":2})", "source"));
  EXPECT_EQ(WriteJson(empty, 0), R"({"z":1,"y":2})");

  Json many = Json::object();
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(i)] = i;
  AssignMembers(many, ParseJson(R"({"k39":"new","k0":"new","k40":40})", "source"));
  EXPECT_EQ(many.size(), 41u);
  EXPECT_EQ(many.begin().value(), "new");
  EXPECT_EQ(many["k39"], "new");
  EXPECT_EQ((--many.end()).key(), "k40");
}

// A refusal is one line of bounded length in valid UTF-8 that names the origin and the place:
// never the input whole, never raw control characters or bytes that are not UTF-8.
struct RefusalCase {
  const char* name;
  std::string text;
  std::string origin;
  std::vector<std::string> says;  // parts the message holds
};

std::vector<RefusalCase> RefusalCases() {
  const std::string three_mb(3 * 1024 * 1024, 'a');
  return {
      {"unterminated string of 3 MB", "{\"Statement\": \"" + three_mb, "policy.json",
       {"policy.json: parse error at line 1, column 3145744", "missing closing quote", "\"\\\"aaaa",
        "... (3145729 bytes)"}},
      {"key of 3 MB before a broken literal", "{\"" + three_mb + "\": tru}", "policy.json",
       {"line 1, column 3145737", "invalid literal", "... (3145736 bytes)"}},
      {"number of 1 MB before a letter", "[" + std::string(1024 * 1024, '1') + "x]", "context", {"invalid", "line 1"}},
      {"line break inside a string", "{\n  \"a\": \"x\ny\"\n}", "c.json", {"line 2, column 10", "U+000A", "\"\\\"x\\n\""}},
      {"bytes that are not UTF-8", "[\"ab\xC0\xAF\"]", "c.json", {"ill-formed UTF-8", "\"\\\"ab\\xC0\""}},
      {"terminal escape", "[\x1b[31m]", "c.json", {"line 1, column 2", "\\u001b"}},
      {"broken literal on a later line", "{\n  \"a\": tru\n}", "c.json", {"line 2, column 11", "invalid literal"}},
      // The second reading, which rewrites lone surrogates and large numbers, reports what the
      // text holds, not what it was rewritten to.
      {"lone surrogate before an error", "{\"\\ud800\": tru}", "c.json", {"\\\\ud800", "invalid literal"}},
      {"large number before an error", "[1e999, 2e999x]", "c.json", {"2e999x", "line 1, column 14"}},
      {"origin with a line break and a byte that is not UTF-8", "[", "dir/a\nb\xFF.json",
       {"dir/a\\nb\\xFF.json: parse error at line 1, column 2"}},
      {"NUL", std::string("{\n\"a\":\0}", 8), "c.json", {"c.json: parse error at line 2, column 5: invalid character NUL"}},
  };
}

TEST(ParseJson, RefusalQuotesOnlyAShortEscapedExcerpt) {
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    try {
      ParseJson(c.text, c.origin);
      FAIL() << "no error";
    } catch (const Error& e) {
      const std::string message = e.what();
      for (const std::string& part : c.says) EXPECT_THAT(message, HasSubstr(part));
      EXPECT_LT(message.size(), 400u) << message.substr(0, 1000);
      EXPECT_EQ(ToWellFormedUtf8(message), message);
      EXPECT_FALSE(std::any_of(message.begin(), message.end(), [](char ch) { return ch < 0x20 && ch >= 0; }))
          << message;
      EXPECT_EQ(message.find("FFFD"), std::string::npos);
      EXPECT_EQ(message.find("0e000"), std::string::npos);
    }
  }
}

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
  EXPECT_EQ(Quoted(std::string(1000, 'x')).size(), 2 + kExcerptChars + std::string("... (1000 bytes)").size());
}

TEST(NodeUtf8, LoneSurrogatesBecomeOneReplacementEach) {
  const std::string r = kFffd;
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
  EXPECT_EQ(JsLength("\xED\xA0\x80"), 1u);              // "\ud800"
  EXPECT_EQ(JsLength("\xED\xA0\x80\xED\xB0\x80"), 2u);  // "\ud800" + "\udc00"
  EXPECT_EQ(JsLength("a\x80\xE2\x82"), 3u);             // each ill-formed part is one U+FFFD
}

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

}  // namespace
}  // namespace synth

namespace synth {
namespace {

// Of an object at the top, only the members the filter accepts are built; the others are still
// read, so what is wrong in them is refused, and the lone surrogates and over-large numbers in
// them do not shift those put back in the members kept.
TEST(ParseJson, KeepsOnlyTheTopMembersTheFilterAccepts) {
  const MemberFilter keep = [](std::string_view key) { return key.starts_with("k"); };
  const struct {
    const char* name;
    std::string text;
    std::string kept;  // written back; "" when refused
  } cases[] = {
      {"scalars and containers", R"({"k1": 1, "x": {"a": [1, {"b": 2}]}, "k2": [3], "y": "z", "k3": {"c": null}})",
       R"({"k1":1,"k2":[3],"k3":{"c":null}})"},
      {"a skipped member's keys are not top members", R"({"x": {"k9": 1}, "k": true})", R"({"k":true})"},
      {"surrogates and large numbers in skipped members",
       R"({"x": ["\ud800", 1e999, {"\udc00": "\ud801"}], "k": ["\ud802", 1e999], "y": "\ud803"})",
       R"({"k":["\ud802",null]})"},
      {"a repeated key kept", R"({"k": 1, "x": 2, "k": 3})", R"({"k":3})"},
      {"nothing kept", R"({"x": 1})", "{}"},
      {"not an object: no filter", R"([{"x": 1}])", R"([{"x":1}])"},
      {"what is wrong in a skipped member", R"({"x": [1, 2,], "k": 1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(WriteJson(ParseJson(c.text, "t", keep), 0), c.kept);
    } catch (const Error& e) {
      EXPECT_EQ(c.kept, "") << e.what();
    }
  }
  // A skipped member is read at any depth, and so checked.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(WriteJson(ParseJson(R"({"x": )" + deep + R"(, "k": 1})", "t", keep), 0), R"({"k":1})");
  EXPECT_THROW(ParseJson(R"({"x": )" + deep + R"(], "k": 1})", "t", keep), Error);
}

}  // namespace
}  // namespace synth
