// Reading and writing JSON as the cloud assembly needs it, and the text helpers that go with it.
//
// Reading goes through nlohmann's ordered JSON, which keeps member order. `ParseJson` takes
// every text that JSON.parse takes (at any depth of nesting; no NUL byte) and gives the value
// JSON.parse gives, in time and memory linear in the text's size. Neither reading nor writing
// recurses on the depth of nesting: a text nested a million levels deep is read and written
// like any other. Writing goes through
// `WriteJson`, which formats exactly as JavaScript's JSON.stringify does: numbers in their
// shortest round-trip form (1 not 1.0, 1e21 as 1e+21), control characters escaped, everything
// else kept as UTF-8, an indentation of 0 (no whitespace at all), 1 or 2 blanks per level and
// no final line break.
//
// Texts. A text the program holds is UTF-8, except that a lone UTF-16 surrogate (which JSON
// text can spell, "\ud800", and a JavaScript string can hold) is held in its three-byte
// generalized-UTF-8 form, ED A0 80 for U+D800: the form WTF-8 gives it. Only the reader makes
// such texts; bytes from outside (the environment, names the file system gives) go through
// ToWellFormedUtf8 where they enter, so that those bytes stay U+FFFD as Node.js would make
// them. The helpers below treat a text as JavaScript treats the string it stands for; bytes
// that are not UTF-8 in any form count as U+FFFD, as Node.js decodes them.
//
//   synth::Json doc = synth::ParseJson(R"({"a": [1.0, "x\ud800"]})", "example");
//   std::string text = synth::WriteJson(doc, 1);  // "{\n \"a\": [\n  1,\n  \"x\\ud800\"\n ]\n}"
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace synth {

using Json = nlohmann::ordered_json;

/// Parses `text` as JSON.parse would: lone surrogates are kept (in their three-byte form), a
/// number beyond the range of a double is an infinity, and of a repeated key the last value
/// wins while the key keeps the place where it first appeared. Throws synth::Error when the
/// text is not JSON or holds a NUL byte; the message names
/// `origin` (escaped, see Escaped) and, for a text that is not JSON, the line and column and a
/// short excerpt of what was read there, so it is one line of bounded length in valid UTF-8.
///
/// With `keep`, of an object at the top only the members whose key `keep` accepts are kept; the
/// others are read, and so checked, but not built, so that a large object of which the caller
/// needs a few members costs little more memory than its text.
using MemberFilter = std::function<bool(std::string_view key)>;
Json ParseJson(std::string_view text, std::string_view origin, const MemberFilter& keep = nullptr);

/// How DeepCopy changes what it copies.
struct CopyOptions {
  /// Every number as JavaScript holds it: a double (1.0 is 1, large integers lose digits).
  bool numbers_as_doubles = false;
  /// The members of every object in NameLess order of their keys.
  bool keys_in_name_order = false;
};

/// A copy of `value`, made with an explicit stack: a plain copy recurses once per level of
/// nesting, and so can run out of stack on input nested deeply enough. Linear in the size of
/// `value` (and n log n in an object's size where keys are ordered).
Json DeepCopy(const Json& value, CopyOptions options = {});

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

/// JavaScript truthiness of a context value: present and not false, 0, null or "".
bool Truthy(const Json* value);

/// Number of UTF-16 code units in the text: the length JavaScript reports for it.
size_t JsLength(std::string_view text);

/// Enters each member of the object `source` into the object `target`, as Object.assign
/// does: a key that `target` already holds keeps its place and takes the new value, a new key
/// is appended. Linear in the sizes of both (a member-by-member `target[key] = value` is not).
void AssignMembers(Json& target, Json source);

}  // namespace synth

namespace synth {

/// Order of names in rendered policies and environments: names that are the canonical
/// decimal form of a whole number from 0 to 2^32-2 first, numerically; then the rest by their
/// UTF-8 bytes (for a lone surrogate, its three-byte form: code point order with U+D800 to
/// U+DFFF in their place).
bool NameLess(std::string_view a, std::string_view b);

/// True when `a` sorts before `b` by UTF-16 code units, as JavaScript compares strings.
bool Utf16Less(std::string_view a, std::string_view b);

}  // namespace synth

namespace synth {

/// Bytes from outside the program (a file's content, a name the system gives) decoded as
/// Node.js decodes a Buffer: every ill-formed sequence, the three-byte form of a surrogate
/// included, becomes U+FFFD (one per maximal ill-formed subpart).
std::string ToWellFormedUtf8(std::string_view bytes);

/// The bytes Node.js makes of the text, Buffer.from(text, 'utf8'), and so what its hashes
/// see: UTF-8 in which each lone surrogate is one U+FFFD (a high and a low surrogate that
/// stand side by side are the character they make together).
std::string NodeUtf8(std::string_view text);

}  // namespace synth

namespace synth {

/// How many characters of a text a message shows by default.
inline constexpr size_t kExcerptChars = 64;
/// How many characters of a path a message shows.
inline constexpr size_t kPathChars = 512;

/// `text` fit for one line of a message: quotes and backslashes escaped, line breaks and every
/// other control character (also U+2028, U+2029 and the bidirectional controls) written as
/// JSON escapes (\n, \u001b, \u2028), a lone surrogate as \ud800 and each byte that is not
/// UTF-8 as \xC0. Beyond `max_chars` characters it is cut, and the cut is shown by "..." and
/// the whole size: `abc... (3145728 bytes)`.
std::string Escaped(std::string_view text, size_t max_chars = kExcerptChars);

/// `text` as one line, for a whole message or a text that is JSON already: control characters,
/// the characters Escaped hides and bytes that are not UTF-8 escaped as Escaped escapes them,
/// quotes and backslashes kept (the parts of a message that quote outside input were escaped
/// when it was made); cut like Escaped beyond `max_chars` characters, by default never.
std::string OneLine(std::string_view text, size_t max_chars = std::numeric_limits<size_t>::max());

/// Escaped(text) in double quotes: `"a\nb"`; a cut text ends `"abc"... (3145728 bytes)`.
std::string Quoted(std::string_view text, size_t max_chars = kExcerptChars);

}  // namespace synth
