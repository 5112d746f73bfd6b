#include "synth/text.h"

#include <cstdint>

namespace synth {
namespace {

// What a UTF-8 lead byte announces: the sequence length and the range its second byte must
// fall in (narrower than 80..BF where overlong forms or UTF-16 surrogates would result).
struct Lead {
  size_t len = 0;  // 0: not a lead byte of a multi-byte sequence
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead LeadOf(unsigned char c) {
  Lead lead;
  if (c >= 0xC2 && c <= 0xDF) {
    lead.len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    lead.len = 3;
    if (c == 0xE0) lead.lo = 0xA0;
    if (c == 0xED) lead.hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    lead.len = 4;
    if (c == 0xF0) lead.lo = 0x90;
    if (c == 0xF4) lead.hi = 0x8F;
  }
  return lead;
}

// Bytes of the sequence at s[i]: `valid` tells whether they form a well-formed character; when
// not, the count is the maximal ill-formed subpart (at least one byte), which a decoder
// replaces by a single U+FFFD.
size_t SequenceAt(std::string_view s, size_t i, bool& valid) {
  if (ByteAt(s, i) < 0x80) {
    valid = true;
    return 1;
  }
  const Lead lead = LeadOf(ByteAt(s, i));
  valid = false;
  if (lead.len == 0) return 1;
  size_t j = i + 1;
  if (j < s.size() && ByteAt(s, j) >= lead.lo && ByteAt(s, j) <= lead.hi) {
    ++j;
    while (j < s.size() && j < i + lead.len && (ByteAt(s, j) & 0xC0) == 0x80) ++j;
  }
  valid = j == i + lead.len;
  return j - i;
}


// Appends the character at text[i], or U+FFFD for an ill-formed sequence there; returns the
// bytes consumed.
size_t AppendCharacter(std::string& out, std::string_view text, size_t i) {
  bool valid;
  const size_t len = SequenceAt(text, i, valid);
  if (valid) {
    out.append(text.substr(i, len));
  } else {
    out += kReplacement;
  }
  return len;
}


// True when s[i] starts the three-byte form of a surrogate, ED A0 80 to ED BF BF.
bool SurrogateFormAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && ByteAt(s, i) == 0xED && ByteAt(s, i + 1) >= 0xA0 && ByteAt(s, i + 1) <= 0xBF &&
         (ByteAt(s, i + 2) & 0xC0) == 0x80;
}

char32_t SurrogateAt(std::string_view s, size_t i) {
  return 0xD000 | ((ByteAt(s, i + 1) & 0x3F) << 6) | (ByteAt(s, i + 2) & 0x3F);
}
}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  const auto put = [&](uint32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// The character at s[i]. A surrogate's three-byte form is that surrogate, unless a high one is
// directly followed by a low one: JavaScript joins such a pair into one character, wherever
// the two halves came from.
Char CharAt(std::string_view s, size_t i) {
  const unsigned char c = ByteAt(s, i);
  if (c < 0x80) return {CharKind::kCharacter, c, 1};
  if (SurrogateFormAt(s, i)) {
    const char32_t unit = SurrogateAt(s, i);
    if (unit < 0xDC00 && SurrogateFormAt(s, i + 3)) {
      const char32_t low = SurrogateAt(s, i + 3);
      if (low >= 0xDC00) return {CharKind::kCharacter, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 6};
    }
    return {CharKind::kSurrogate, unit, 3};
  }
  bool valid;
  const size_t len = SequenceAt(s, i, valid);
  if (!valid) return {CharKind::kIllFormed, 0xFFFD, len};
  char32_t cp = c & (0x7F >> len);
  for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (ByteAt(s, i + j) & 0x3F);
  return {CharKind::kCharacter, cp, len};
}

void AppendUnicodeEscape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

size_t JsLength(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const Char ch = CharAt(text, i);
    units += ch.cp >= 0x10000 ? 2 : 1;
    i += ch.len;
  }
  return units;
}

std::string ToWellFormedUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII, most of any text, is well-formed as it stands: a run of it is appended at once.
    size_t ascii = i;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    out.append(bytes.substr(i, ascii - i));
    i = ascii;
    if (i < bytes.size()) i += AppendCharacter(out, bytes, i);
  }
  return out;
}

std::string NodeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Char ch = CharAt(text, i);
    AppendUtf8(out, ch.kind == CharKind::kSurrogate ? 0xFFFD : ch.cp);
    i += ch.len;
  }
  return out;
}
}  // namespace synth
