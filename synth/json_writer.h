// The one JSON writer: every file of the assembly is written through it.
//
// `WriteJson` formats exactly as JavaScript's JSON.stringify does: numbers in their shortest
// round-trip form (1 not 1.0, 1e21 as 1e+21), control characters escaped, everything else kept
// as UTF-8, an indentation of 0 (no whitespace at all), 1 or 2 blanks per level and no final
// line break. A lone surrogate (see synth/text.h) is written as its escape, \ud800. Writing
// does not recurse on the depth of nesting.
//
//   synth::WriteJson(synth::Json{{"a", {1.0, "x"}}}, 1);  // "{\n \"a\": [\n  1,\n  \"x\"\n ]\n}"
#pragma once

#include <string>
#include <string_view>

#include "synth/json.h"

namespace synth {

/// Serialises `value` as JSON.stringify(value, null, indent) would; indent 0 means compact. At
/// any depth: where JavaScript's writer runs out of stack, this one writes what it would have
/// written.
std::string WriteJson(const Json& value, int indent);

/// The text JavaScript's Number#toString gives for `value` ("null" for NaN and infinities,
/// as JSON.stringify writes them).
std::string JsNumber(double value);

/// Appends `text` as a quoted JSON string, as JSON.stringify writes it: a lone surrogate as
/// \ud800 (lower-case hexadecimal); bytes that are not UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace synth
