// The JSON reader takes what JSON.parse takes and gives what it gives; what it refuses it
// refuses in one bounded line. Expected texts below are what Node.js prints for the same values.
#include "synth/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/json_writer.h"
#include "synth/text.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  const std::string r(kReplacement);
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



// Where the reader parts from JSON.parse on purpose (as the README says): one byte-order mark at
// the very start is skipped, which JSON.parse refuses; anywhere else outside a string it is a
// stray character, and inside one it is U+FEFF, kept.
TEST(ParseJson, SkipsOneByteOrderMarkAtTheStartOnly) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(WriteJson(ParseJson(bom + R"({"a":1})", "t"), 0), R"({"a":1})");
  EXPECT_EQ(WriteJson(ParseJson(bom + "\n [1] ", "t"), 0), "[1]");
  EXPECT_EQ(ParseJson("[\"" + bom + "x\"]", "t")[0].get<std::string>(), bom + "x");
  for (const std::string& refused : {bom + bom + "{}", " " + bom + "{}", "[1," + bom + "2]", "{}" + bom, bom,
                                     std::string("\xEF\xBB{}"), std::string("\xFE\xFF\x00[\x00]")}) {
    SCOPED_TRACE(Escaped(refused));
    EXPECT_THROW(ParseJson(refused, "t"), Error);
  }
}

// Bytes that are not UTF-8 are refused wherever they stand, with the place: Node.js would read
// each as U+FFFD, and a policy silently rewritten would deploy other than its file says.
TEST(ParseJson, RefusesBytesThatAreNotUtf8) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a stray continuation byte", "[\"\x80\"]"},
      {"an overlong form", "[\"\xC0\xAF\"]"},
      {"a surrogate encoded in UTF-8", "[\"\xED\xA0\x80\"]"},
      {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]"},
      {"cut short before the quote", "[\"\xE2\x82\"]"},
      {"Latin-1 text", "[\"caf\xE9\"]"},
      {"in a name", "{\"\xFF\": 1}"},
      {"between values", "[1, \xFF]"},
      {"after the value", "{}\xC0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseJson(c.text, "p.json");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), StartsWith("p.json: parse error at line 1, column "));
      EXPECT_EQ(ToWellFormedUtf8(e.what()), e.what());
    }
  }
}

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

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
