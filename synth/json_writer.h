// The one JSON writer: every file of the assembly is written through it.
//
// `WriteJson` formats exactly as JavaScript's JSON.stringify does: numbers in their shortest
// round-trip form (1 not 1.0, 1e21 as 1e+21), control characters escaped, everything else kept
// as UTF-8, an indentation of 0 (no whitespace at all), 1 or 2 blanks per level and no final
// line break. A lone surrogate (see synth/text.h) is written as its escape, \ud800. Writing
// does not recurse on the depth of nesting.
//
// An indented text can be far longer than the value it holds: each line carries its depth in
// blanks, so a value nested n deep gives some n² bytes. Files are therefore written from a
// `TextSink`, which takes the text in pieces as it is produced, never whole.
//
//   synth::WriteJson(synth::Json{{"a", {1.0, "x"}}}, 1);  // "{\n \"a\": [\n  1,\n  \"x\"\n ]\n}"
//   synth::WriteJson(value, 2, file_sink);                  // the same text, piece by piece
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "synth/json.h"

namespace synth {

/// Takes a text piece by piece, as a writer produces it.
class TextSink {
 public:
  virtual ~TextSink() = default;
  /// Takes the next piece of the text; false tells the writer that the rest is not wanted, and
  /// it stops.
  virtual bool Take(std::string_view piece) = 0;
};

/// Serialises `value` as JSON.stringify(value, null, indent) would; indent 0 means compact. At
/// any depth: where JavaScript's writer runs out of stack, this one writes what it would have
/// written.
std::string WriteJson(const Json& value, int indent);

/// Hands the text WriteJson(value, indent) returns to `sink`, in pieces of some 64 KiB: it holds
/// one piece at a time (and at most one line's indentation or one string beyond it), however
/// long the text. Returns false when the sink stopped it before the end.
bool WriteJson(const Json& value, int indent, TextSink& sink);

/// The length in bytes of the text WriteJson(value, indent) gives, without writing it: in time
/// that follows the value (its members, and the bytes of its texts and numbers), however long its
/// indentation makes the text.
uint64_t JsonSize(const Json& value, int indent);

/// The text JavaScript's Number#toString gives for `value` ("null" for NaN and infinities,
/// as JSON.stringify writes them).
std::string JsNumber(double value);

/// Appends `text` as a quoted JSON string, as JSON.stringify writes it: a lone surrogate as
/// \ud800 (lower-case hexadecimal); bytes that are not UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace synth
