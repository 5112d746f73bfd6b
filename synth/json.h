// Reading and writing JSON as the cloud assembly needs it.
//
// Reading goes through nlohmann's ordered JSON, which keeps member order. Writing goes through
// `WriteJson`, which formats exactly as JavaScript's JSON.stringify does: numbers in their
// shortest round-trip form (1 not 1.0, 1e21 as 1e+21), control characters escaped, everything
// else kept as UTF-8, an indentation of 0 (no whitespace at all), 1 or 2 blanks per level and
// no final line break.
//
//   synth::Json doc = synth::ParseJson(R"({"a": [1.0, "x"]})", "example");
//   std::string text = synth::WriteJson(doc, 1);  // "{\n \"a\": [\n  1,\n  \"x\"\n ]\n}"
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace synth {

using Json = nlohmann::ordered_json;

/// Deepest nesting that `ParseJson` accepts; deeper input is refused rather than risking the
/// stack in the recursive walks that follow reading.
inline constexpr int kMaxJsonDepth = 512;

/// Parses `text`; throws synth::Error naming `origin` with the reader's message (line and
/// column included) when the text is not JSON or is nested deeper than kMaxJsonDepth.
Json ParseJson(std::string_view text, std::string_view origin);

/// Serialises `value` as JSON.stringify(value, null, indent) would; indent 0 means compact.
std::string WriteJson(const Json& value, int indent);

/// The text JavaScript's Number#toString gives for `value` ("null" for NaN and infinities,
/// as JSON.stringify writes them).
std::string JsNumber(double value);

/// Appends `text` as a quoted JSON string; bytes that are not valid UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

/// JavaScript truthiness of a context value: present and not false, 0, null or "".
bool Truthy(const Json* value);

/// Number of UTF-16 code units in the UTF-8 text: the length JavaScript reports for it.
size_t JsLength(std::string_view utf8);

}  // namespace synth

namespace synth {

/// Order of names in rendered policies and environments: names that are the canonical
/// decimal form of a whole number from 0 to 2^32-2 first, numerically; then the rest by their
/// UTF-8 bytes.
bool NameLess(std::string_view a, std::string_view b);

/// True when `a` sorts before `b` by UTF-16 code units, as JavaScript compares strings.
bool Utf16Less(std::string_view a, std::string_view b);

}  // namespace synth

namespace synth {

/// `text` decoded as UTF-8 and encoded again: every ill-formed sequence becomes U+FFFD.
std::string ToWellFormedUtf8(std::string_view text);

}  // namespace synth
