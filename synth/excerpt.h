// Excerpts of outside input for messages: escaped, on one line and of bounded length.
//
// Whatever a message quotes of the input (a name, a path, a token the JSON reader stopped at)
// is shown through these, so that a message is one line of valid UTF-8 in which nothing can
// pass for a line break, a terminal control or a reordering of the text, and a huge input gives
// a short message.
//
//   synth::Quoted("a\nb");                      // "\"a\\nb\""
//   synth::Escaped(std::string(1 << 20, 'x'));  // 64 x's, then "... (1048576 bytes)"
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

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
