// Texts as the program holds them, character by character.
//
// A text the program holds is UTF-8, except that a lone UTF-16 surrogate (which JSON text can
// spell, "\ud800", and a JavaScript string can hold) is held in its three-byte
// generalized-UTF-8 form, ED A0 80 for U+D800: the form WTF-8 gives it. Only the JSON reader
// makes such texts; bytes from outside (the environment, names the file system gives) go
// through ToWellFormedUtf8 where they enter, so that those bytes stay U+FFFD as Node.js would
// make them. The helpers below treat a text as JavaScript treats the string it stands for;
// bytes that are not UTF-8 in any form count as U+FFFD, as Node.js decodes them.
//
//   synth::JsLength("a\xF0\x9F\x98\x80");          // 3: "a" and a surrogate pair
//   synth::ToWellFormedUtf8("a\xFF");               // "a\xEF\xBF\xBD" (U+FFFD)
//   for (size_t i = 0; i < s.size(); i += synth::CharAt(s, i).len) { ... }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace synth {

/// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// The byte at s[i] as an unsigned value.
inline unsigned char ByteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

/// What one character of a text is.
enum class CharKind { kCharacter, kSurrogate, kIllFormed };

/// One character of a text, as the JavaScript string it stands for holds it.
struct Char {
  CharKind kind;
  char32_t cp;  ///< the code point or lone surrogate; U+FFFD for ill-formed bytes
  size_t len;   ///< bytes of the text it takes
};

/// The character at s[i]. A surrogate's three-byte form is that surrogate, unless a high one is
/// directly followed by a low one: JavaScript joins such a pair into one character, wherever
/// the two halves came from.
Char CharAt(std::string_view s, size_t i);

/// Appends the UTF-8 form of `cp` (for a surrogate, its three-byte form).
void AppendUtf8(std::string& out, char32_t cp);

/// Appends "\u" and four lower-case hexadecimal digits of `unit`.
void AppendUnicodeEscape(std::string& out, char32_t unit);

/// Number of UTF-16 code units in the text: the length JavaScript reports for it.
size_t JsLength(std::string_view text);

/// Bytes from outside the program (a file's content, a name the system gives) decoded as
/// Node.js decodes a Buffer: every ill-formed sequence, the three-byte form of a surrogate
/// included, becomes U+FFFD (one per maximal ill-formed subpart).
std::string ToWellFormedUtf8(std::string_view bytes);

/// The bytes Node.js makes of the text, Buffer.from(text, 'utf8'), and so what its hashes
/// see: UTF-8 in which each lone surrogate is one U+FFFD (a high and a low surrogate that
/// stand side by side are the character they make together).
std::string NodeUtf8(std::string_view text);

}  // namespace synth
