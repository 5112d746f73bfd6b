#include "synth/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "synth/error.h"

// Texts: decoding UTF-8 as Node.js does, and the texts the program holds, in which a lone
// surrogate has its three-byte form.
namespace synth {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

unsigned char ByteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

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

// True when s[i] starts the three-byte form of a surrogate, ED A0 80 to ED BF BF.
bool SurrogateFormAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && ByteAt(s, i) == 0xED && ByteAt(s, i + 1) >= 0xA0 && ByteAt(s, i + 1) <= 0xBF &&
         (ByteAt(s, i + 2) & 0xC0) == 0x80;
}

char32_t SurrogateAt(std::string_view s, size_t i) {
  return 0xD000 | ((ByteAt(s, i + 1) & 0x3F) << 6) | (ByteAt(s, i + 2) & 0x3F);
}

enum class Kind { kCharacter, kSurrogate, kIllFormed };

/// One character of a text, as the JavaScript string it stands for holds it.
struct Char {
  Kind kind;
  char32_t cp;  ///< the code point or lone surrogate; U+FFFD for ill-formed bytes
  size_t len;   ///< bytes of the text it takes
};

// The character at s[i]. A surrogate's three-byte form is that surrogate, unless a high one is
// directly followed by a low one: JavaScript joins such a pair into one character, wherever
// the two halves came from.
Char CharAt(std::string_view s, size_t i) {
  const unsigned char c = ByteAt(s, i);
  if (c < 0x80) return {Kind::kCharacter, c, 1};
  if (SurrogateFormAt(s, i)) {
    const char32_t unit = SurrogateAt(s, i);
    if (unit < 0xDC00 && SurrogateFormAt(s, i + 3)) {
      const char32_t low = SurrogateAt(s, i + 3);
      if (low >= 0xDC00) return {Kind::kCharacter, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 6};
    }
    return {Kind::kSurrogate, unit, 3};
  }
  bool valid;
  const size_t len = SequenceAt(s, i, valid);
  if (!valid) return {Kind::kIllFormed, 0xFFFD, len};
  char32_t cp = c & (0x7F >> len);
  for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (ByteAt(s, i + j) & 0x3F);
  return {Kind::kCharacter, cp, len};
}

void AppendUnicodeEscape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Most of a text needs no escape: append such a run at once.
    size_t plain = i;
    while (plain < text.size()) {
      const unsigned char b = ByteAt(text, plain);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const unsigned char c = ByteAt(text, i);
    if (c >= 0x80) {
      const Char ch = CharAt(text, i);
      if (ch.kind == Kind::kSurrogate) {
        AppendUnicodeEscape(out, ch.cp);
      } else {
        AppendUtf8(out, ch.cp);  // U+FFFD for ill-formed bytes
      }
      i += ch.len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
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
    i += AppendCharacter(out, bytes, i);
  }
  return out;
}

std::string NodeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Char ch = CharAt(text, i);
    AppendUtf8(out, ch.kind == Kind::kSurrogate ? 0xFFFD : ch.cp);
    i += ch.len;
  }
  return out;
}

namespace {

// The index value of an array-index-like name, or -1.
long long ArrayIndex(std::string_view name) {
  if (name.empty() || name.size() > 10) return -1;
  if (name.size() > 1 && name[0] == '0') return -1;
  long long value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 4294967294LL ? value : -1;
}

// A text's UTF-16 code units, one after the other.
class Utf16Units {
 public:
  explicit Utf16Units(std::string_view text) : text_(text) {}

  // The next code unit, or false at the end of the text.
  bool Next(char32_t& unit) {
    if (low_ != 0) {
      unit = std::exchange(low_, 0);
      return true;
    }
    if (i_ >= text_.size()) return false;
    const Char ch = CharAt(text_, i_);
    i_ += ch.len;
    unit = ch.cp;
    if (ch.cp >= 0x10000) {
      unit = 0xD800 + ((ch.cp - 0x10000) >> 10);
      low_ = 0xDC00 + ((ch.cp - 0x10000) & 0x3FF);
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t i_ = 0;
  char32_t low_ = 0;  // the low surrogate still to give of a character beyond the BMP
};

}  // namespace

bool NameLess(std::string_view a, std::string_view b) {
  const long long ia = ArrayIndex(a);
  const long long ib = ArrayIndex(b);
  if (ia >= 0 || ib >= 0) {
    if (ia < 0) return false;
    if (ib < 0) return true;
    return ia < ib;
  }
  return a < b;  // std::string_view compares bytes as unsigned char
}

bool Utf16Less(std::string_view a, std::string_view b) {
  Utf16Units ua(a), ub(b);
  for (;;) {
    char32_t x, y;
    const bool more_a = ua.Next(x);
    const bool more_b = ub.Next(y);
    if (!more_a || !more_b) return !more_a && more_b;
    if (x != y) return x < y;
  }
}

namespace {

// Characters a message shows escaped although they are printable UTF-8: C1 controls, the line
// and paragraph separators, and the bidirectional controls that could make a line read
// differently from what it holds.
bool HiddenInMessages(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends at most `max_chars` characters of `text`, escaped for a message; true when it cut.
// With `keep_quotes`, quotes and backslashes stay as they are.
bool AppendEscaped(std::string& out, std::string_view text, size_t max_chars, bool keep_quotes = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    if (chars == max_chars) return true;
    const Char ch = CharAt(text, i);
    switch (ch.kind) {
      case Kind::kIllFormed:
        for (size_t j = i; j < i + ch.len; ++j) {
          out += "\\x";
          out.push_back(kHex[ByteAt(text, j) >> 4]);
          out.push_back(kHex[ByteAt(text, j) & 0xF]);
        }
        break;
      case Kind::kSurrogate:
        AppendUnicodeEscape(out, ch.cp);
        break;
      case Kind::kCharacter:
        if ((ch.cp == '"' || ch.cp == '\\') && !keep_quotes) {
          out.push_back('\\');
          out.push_back(static_cast<char>(ch.cp));
        } else if (ch.cp == '\n') {
          out += "\\n";
        } else if (ch.cp == '\r') {
          out += "\\r";
        } else if (ch.cp == '\t') {
          out += "\\t";
        } else if (ch.cp < 0x20 || ch.cp == 0x7F || HiddenInMessages(ch.cp)) {
          AppendUnicodeEscape(out, ch.cp);
        } else {
          AppendUtf8(out, ch.cp);
        }
        break;
    }
    i += ch.len;
  }
  return false;
}

std::string CutNote(std::string_view text) { return "... (" + std::to_string(text.size()) + " bytes)"; }

}  // namespace

std::string Escaped(std::string_view text, size_t max_chars) {
  std::string out;
  if (AppendEscaped(out, text, max_chars)) out += CutNote(text);
  return out;
}

std::string OneLine(std::string_view text, size_t max_chars) {
  std::string out;
  if (AppendEscaped(out, text, max_chars, /*keep_quotes=*/true)) out += CutNote(text);
  return out;
}

std::string Quoted(std::string_view text, size_t max_chars) {
  std::string out = "\"";
  const bool cut = AppendEscaped(out, text, max_chars);
  out.push_back('"');
  if (cut) out += CutNote(text);
  return out;
}

}  // namespace synth

// Reading.
//
// nlohmann's reader refuses two things JSON.parse takes: a \u escape of a lone surrogate, and
// a number beyond the range of a double. When it refuses a text for either, the text is read a
// second time, rewritten first (Rewrite): each lone surrogate escape becomes \uFFFD and each
// such number a zero spelt with as many characters, so every offset, line and column stays
// what it was in the text as given, and validity is unchanged otherwise. While reading the
// rewritten text, the builder puts back what was rewritten: it counts the string tokens and
// the number tokens as the reader hands them over, and Rewrite noted which string (and which
// U+FFFD in it, counting those the text had of its own) and which number it changed. So a
// text that already holds U+FFFD, raw or escaped, reads back unchanged.
//
// The value is built from the reader's events (its SAX interface) rather than by the reader
// itself: ordered_json finds a key by searching an object's members one by one, which makes
// reading an object of n keys cost n^2, so the builder keeps an index of the keys of each
// large object while it is read.
namespace synth {
namespace {

// An index of an object's keys, used once the object has more than a few, so that finding a
// repeated key costs the same however many keys the object has. It holds positions, not keys
// (open addressing, linear probing, each slot with the key's hash so that a probe seldom has to
// look at a key), so it stays valid when the keys move.
class KeyIndex {
 public:
  // The position of the first key equal to key `last`, or `last` when it is the first; every
  // key before `last` is unique. `key_at(i)` gives key i as a std::string_view.
  template <class KeyAt>
  size_t FirstWithKeyOf(const KeyAt& key_at, size_t last) {
    if (last < kSearchBelow) {
      for (size_t i = 0; i < last; ++i) {
        if (key_at(i) == key_at(last)) return i;
      }
      return last;
    }
    for (; indexed_ < last; ++indexed_) Find(key_at, indexed_);
    const size_t first = Find(key_at, last);
    if (first == last) ++indexed_;
    return first;
  }

 private:
  static constexpr size_t kSearchBelow = 16;

  struct Slot {
    uint32_t position;  ///< position + 1; 0 for a free slot
    uint32_t hash;
  };

  // The position of the key equal to key `at`, entering `at` when there is none.
  template <class KeyAt>
  size_t Find(const KeyAt& key_at, size_t at) {
    // Positions are kept in 32 bits: an object of 2^32 - 1 members would take some 200 GiB.
    if (at >= std::numeric_limits<uint32_t>::max()) throw Error("JSON object with more than 4294967294 members");
    if (10 * (indexed_ + 1) > 7 * slots_.size()) Grow();  // at most 70% full
    const std::string_view key = key_at(at);
    const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(key));
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position == 0) {
        slot = {static_cast<uint32_t>(at + 1), hash};
        return at;
      }
      if (slot.hash == hash && key_at(slot.position - 1) == key) return slot.position - 1;
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, 2 * old.size()), Slot{0, 0});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position == 0) continue;
      size_t i = slot.hash & mask;
      while (slots_[i].position != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t indexed_ = 0;  // keys [0, indexed_) are in the index
};

/// What Rewrite changed, for the builder to put back; both lists in the order of the text.
struct Restore {
  /// A lone surrogate escape, rewritten as \uFFFD: in which string token (counted from 0,
  /// keys and values alike), as which U+FFFD of its value (counted from 0).
  struct Surrogate {
    size_t string;
    size_t replacement;
    char32_t unit;
  };
  /// A number beyond the range of a double, rewritten as a zero: which number token.
  struct Overflow {
    size_t number;
    bool negative;
  };
  std::vector<Surrogate> surrogates;
  std::vector<Overflow> overflows;
};

/// Why a reading stopped.
struct Failure {
  size_t offset = 0;          ///< bytes read when it stopped (one past the end at the end)
  std::string message;        ///< nlohmann's message, which repeats the token whole
  std::string token;          ///< the token as nlohmann shows it (control bytes as <U+000A>)
  bool rewritable = false;    ///< a lone surrogate or an overflowing number: Rewrite helps
};

// Builds the value from the reader's events (nlohmann's SAX interface). The values of open
// arrays and objects wait on one stack, and the keys of open objects on another; when an array
// or object ends, its values leave the stacks for a container of exactly their number. So a
// small container costs no allocation beyond its own, and no container grows by copying what
// it holds (ordered_json's members have const keys, so a growing object copies every value).
class Builder {
 public:
  Builder(const Restore& restore, const MemberFilter& keep) : restore_(restore), keep_(keep) {}

  Json Take() { return std::move(root_); }
  const Failure& failure() const { return failure_; }

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(std::int64_t value) { return Number(value); }
  bool number_unsigned(std::uint64_t value) { return Number(value); }
  bool number_float(double value, const std::string&) { return Number(value); }
  bool string(std::string& value) { return Add(Text(value)); }
  bool binary(Json::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }

  bool key(std::string& key) {
    std::string text = Text(key);  // counted even when skipped, for the lone surrogates to put back
    if (skipping_ > 0) return true;
    if (keep_ && frames_.size() == 1 && frames_.back().object && !keep_(text)) {
      skipping_ = 1;  // the member's value is read, and so checked, but not kept
      return true;
    }
    Frame& top = frames_.back();
    keys_.push_back(std::move(text));
    const size_t last = keys_.size() - 1 - top.first_key;
    const auto key_at = [&](size_t i) { return std::string_view(keys_[top.first_key + i]); };
    const size_t first = top.index.FirstWithKeyOf(key_at, last);
    if (first == last) {
      values_.emplace_back();
    } else {
      keys_.pop_back();  // a repeated key: its value is replaced where it first came
    }
    top.slot = top.first_value + first;
    return true;
  }

  bool end_object() {
    if (skipping_ > 0) return Close();
    Frame top = std::move(frames_.back());
    frames_.pop_back();
    top.index = KeyIndex();  // done with: its room goes back before the members take theirs
    Json object = Json::object();
    Json::object_t::Container& members = object.get_ref<Json::object_t&>();
    members.reserve(keys_.size() - top.first_key);
    for (size_t i = top.first_key, j = top.first_value; i < keys_.size(); ++i, ++j) {
      members.emplace_back(std::move(keys_[i]), std::move(values_[j]));
    }
    keys_.resize(top.first_key);
    values_.resize(top.first_value);
    return Add(std::move(object));
  }

  bool end_array() {
    if (skipping_ > 0) return Close();
    const size_t first = frames_.back().first_value;
    frames_.pop_back();
    Json array = Json::array();
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(values_.size() - first);
    std::move(values_.begin() + static_cast<std::ptrdiff_t>(first), values_.end(), std::back_inserter(items));
    values_.resize(first);
    return Add(std::move(array));
  }

  bool parse_error(std::size_t offset, const std::string& token, const Json::exception& e) {
    failure_.offset = offset;
    failure_.token = token;
    failure_.message = e.what();
    failure_.rewritable = e.id == 406 || failure_.message.find("surrogate U+") != std::string::npos;
    return false;
  }

 private:
  /// An array or object being read.
  struct Frame {
    bool object;
    size_t first_value;   ///< where its values begin on the stack of values
    size_t first_key;     ///< where an object's keys begin on the stack of keys
    size_t slot = 0;      ///< on the stack of values, an object's member whose value comes next
    KeyIndex index = {};  ///< over an object's keys
  };

  // Puts `value` where the next value goes.
  bool Add(Json value) {
    if (skipping_ > 0) {
      if (skipping_ == 1) skipping_ = 0;  // a whole member's value, skipped
      return true;
    }
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (frames_.back().object) {
      values_[frames_.back().slot] = std::move(value);
    } else {
      values_.push_back(std::move(value));
    }
    return true;
  }

  bool Open(bool object) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    frames_.push_back(Frame{object, values_.size(), keys_.size()});
    return true;
  }

  // The end of an object or array inside a skipped member's value.
  bool Close() {
    if (--skipping_ == 1) skipping_ = 0;  // the value itself ended
    return true;
  }

  bool Number(Json value) {
    const auto& overflows = restore_.overflows;
    if (next_overflow_ < overflows.size() && overflows[next_overflow_].number == numbers_) {
      const double infinity = std::numeric_limits<double>::infinity();
      value = overflows[next_overflow_++].negative ? -infinity : infinity;
    }
    ++numbers_;
    return Add(std::move(value));
  }

  // The string token's value, with the lone surrogates that Rewrite replaced put back.
  std::string Text(std::string& value) {
    const auto& surrogates = restore_.surrogates;
    size_t at = 0, seen = 0;
    for (; next_surrogate_ < surrogates.size() && surrogates[next_surrogate_].string == strings_; ++next_surrogate_) {
      const Restore::Surrogate& s = surrogates[next_surrogate_];
      for (;; at += kReplacement.size()) {
        at = value.find(kReplacement, at);
        if (at == std::string::npos || seen++ == s.replacement) break;
      }
      if (at == std::string::npos) break;
      std::string form;
      AppendUtf8(form, s.unit);  // the three-byte form
      value.replace(at, form.size(), form);
      at += form.size();
    }
    ++strings_;
    return std::move(value);
  }

  const Restore& restore_;
  const MemberFilter& keep_;
  /// While a member's value is skipped: 1 plus the depth of nesting inside it; 0 otherwise.
  size_t skipping_ = 0;
  Json root_;
  std::vector<Frame> frames_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
  Failure failure_;
  size_t strings_ = 0, numbers_ = 0;  // tokens read so far
  size_t next_surrogate_ = 0, next_overflow_ = 0;
};

// The code unit of the \uXXXX escape at s[i], or -1 when there is none.
long EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (size_t j = i + 2; j < i + 6; ++j) {
    int digit;
    if (s[j] >= '0' && s[j] <= '9') {
      digit = s[j] - '0';
    } else if ((s[j] | 0x20) >= 'a' && (s[j] | 0x20) <= 'f') {
      digit = (s[j] | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHigh(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites the string token that opens at text[i], the `ordinal`th; returns where it ends.
size_t RewriteString(std::string_view text, size_t i, size_t ordinal, std::string& out, Restore& restore) {
  size_t replacements = 0;  // U+FFFD in the value so far
  for (++i; i < text.size();) {
    if (text[i] == '"') return i + 1;
    if (text.substr(i, kReplacement.size()) == kReplacement) {
      ++replacements;
      i += kReplacement.size();
      continue;
    }
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    const long unit = EscapeAt(text, i);
    if (unit < 0) {
      i += 2;  // a one-character escape (or a broken one, which the reader refuses)
      continue;
    }
    if (IsHigh(unit) && IsLow(EscapeAt(text, i + 6))) {
      i += 12;  // a surrogate pair: one character beyond the BMP
      continue;
    }
    if (IsHigh(unit) || IsLow(unit)) {
      restore.surrogates.push_back({ordinal, replacements, static_cast<char32_t>(unit)});
      out.replace(i + 2, 4, "FFFD");
    }
    if (IsHigh(unit) || IsLow(unit) || unit == 0xFFFD) ++replacements;
    i += 6;
  }
  return i;
}

// True when `s` is exactly a number as the JSON grammar spells it.
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Rewrites the number token that starts at text[i], the `ordinal`th, when it is beyond the
// range of a double; returns where it ends.
size_t RewriteNumber(std::string_view text, size_t i, size_t ordinal, std::string& out, Restore& restore) {
  size_t end = i;
  while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
  const std::string number(text.substr(i, end - i));
  // Only an exponent or some 309 digits reach beyond a double's range.
  const bool can_overflow = number.find_first_of("eE") != std::string::npos || number.size() > 308;
  if (can_overflow && IsJsonNumber(number) && std::isinf(std::strtod(number.c_str(), nullptr))) {
    const bool negative = number[0] == '-';
    std::string zero = negative ? "-0e" : "0e";
    zero.resize(number.size(), '0');
    out.replace(i, number.size(), zero);
    restore.overflows.push_back({ordinal, negative});
  }
  return end;
}

// `text` with every lone surrogate escape and every number beyond a double's range rewritten
// (see above), and in `restore` what the builder must put back.
std::string Rewrite(std::string_view text, Restore& restore) {
  std::string out(text);
  size_t strings = 0, numbers = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = RewriteString(text, i, strings++, out, restore);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      i = RewriteNumber(text, i, numbers++, out, restore);
    } else {
      ++i;
    }
  }
  return out;
}

// Reads `text` into `value`; false, with `failure` told why, when it is refused.
bool Read(std::string_view text, const Restore& restore, const MemberFilter& keep, Json& value, Failure& failure) {
  Builder builder(restore, keep);
  if (Json::sax_parse(text.begin(), text.end(), &builder)) {
    value = builder.Take();
    return true;
  }
  failure = builder.failure();
  return false;
}

// "line L, column C" of the byte at `at`, or of the end when `at` is the text's size.
std::string Place(std::string_view text, size_t at) {
  const std::string_view before = text.substr(0, std::min(at, text.size()));
  const size_t line_start = before.rfind('\n') + 1;  // 0 on the first line
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  return "line " + std::to_string(line) + ", column " + std::to_string(before.size() - line_start + 1);
}

// The bytes of the text that nlohmann shows as `token`: those that end at the failure's offset
// (nlohmann shows each control byte as "<U+000A>", eight characters).
std::string_view TokenBytes(std::string_view text, const Failure& failure) {
  const size_t end = std::min(failure.offset, text.size());
  size_t start = end, shown = 0;
  while (start > 0 && shown < failure.token.size()) {
    shown += ByteAt(text, start - 1) < 0x20 ? 8 : 1;
    --start;
  }
  return shown == failure.token.size() ? text.substr(start, end - start) : std::string_view(failure.token);
}

// nlohmann's own words, which are printable ASCII; anything else is escaped.
std::string ReaderWords(std::string_view words) {
  const bool plain = std::all_of(words.begin(), words.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  return plain ? std::string(words) : Escaped(words, 200);
}

constexpr size_t kTokenChars = 40;
constexpr size_t kOriginChars = 200;

// The message for a text the reader refused, without the origin: the place, the reader's
// words, and of the token it was reading a short escaped excerpt instead of all of it.
std::string Describe(std::string_view text, const Failure& failure) {
  std::string_view message = failure.message;
  if (const size_t end = message.find("] "); message.starts_with("[json.exception.") && end != message.npos) {
    message.remove_prefix(end + 2);  // "[json.exception.parse_error.101] "
  }
  // nlohmann places an error after the byte that stopped it, which for a line break is on the
  // next line; the place given is that of the byte itself.
  if (const size_t colon = message.find(": "); message.starts_with("parse error at line ") && colon != message.npos) {
    message.remove_prefix(colon + 2);
  }
  const std::string place = "parse error at " + Place(text, failure.offset - std::min<size_t>(failure.offset, 1)) + ": ";
  for (const std::string_view lead : {"last read: '", "parsing '"}) {
    const size_t at = message.find(std::string(lead) + failure.token + "'");
    if (at == std::string_view::npos) continue;
    const size_t token_at = at + lead.size() - 1;  // the opening quote
    return place + ReaderWords(message.substr(0, token_at)) + Quoted(TokenBytes(text, failure), kTokenChars) +
           ReaderWords(message.substr(token_at + failure.token.size() + 2));
  }
  return place + ReaderWords(message);
}

}  // namespace

Json ParseJson(std::string_view text, std::string_view origin, const MemberFilter& keep) {
  // The reader takes a NUL byte for the end of the input and would accept whatever follows
  // it; JSON allows no raw NUL anywhere, so the text is refused here.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw Error(Escaped(origin, kOriginChars) + ": parse error at " + Place(text, nul) + ": invalid character NUL");
  }
  const Restore nothing;
  Json value;
  Failure failure;
  if (Read(text, nothing, keep, value, failure)) return value;
  if (failure.rewritable) {
    Restore restore;
    const std::string rewritten = Rewrite(text, restore);
    if (Read(rewritten, restore, keep, value, failure)) return value;
  }
  throw Error(Escaped(origin, kOriginChars) + ": " + Describe(text, failure));
}

Json DeepCopy(const Json& value, CopyOptions options) {
  /// An array or object being copied: its copy so far, and the order of its members.
  struct Open {
    const Json* source;
    Json copy;
    std::vector<size_t> order;  ///< positions of the members, in the order they are copied
    size_t next = 0;
  };
  const auto leaf = [&](const Json& v) -> Json {
    if (options.numbers_as_doubles && v.is_number()) return v.get<double>();
    if (v.is_structured()) return v.is_object() ? Json::object() : Json::array();
    return v;
  };
  const auto open_frame = [&](const Json& v) {
    Open frame{&v, v.is_object() ? Json::object() : Json::array(), {}};
    if (v.is_object()) {
      const Json::object_t::Container& members = v.get_ref<const Json::object_t&>();
      frame.order.resize(members.size());
      for (size_t i = 0; i < members.size(); ++i) frame.order[i] = i;
      if (options.keys_in_name_order) {
        std::stable_sort(frame.order.begin(), frame.order.end(),
                         [&](size_t a, size_t b) { return NameLess(members[a].first, members[b].first); });
      }
      // Reserved in full: the members have const keys, so growing would copy each key.
      frame.copy.get_ref<Json::object_t&>().reserve(members.size());
    } else {
      frame.copy.get_ref<Json::array_t&>().reserve(v.size());
    }
    return frame;
  };
  if (!value.is_structured() || value.empty()) return leaf(value);
  std::vector<Open> open;
  open.push_back(open_frame(value));
  for (;;) {
    Open& top = open.back();
    const bool object = top.source->is_object();
    const size_t size = object ? top.order.size() : top.source->get_ref<const Json::array_t&>().size();
    if (top.next < size) {
      const size_t at = object ? top.order[top.next] : top.next;
      const Json& child = object ? static_cast<const Json::object_t::Container&>(top.source->get_ref<const Json::object_t&>())[at].second
                                 : top.source->get_ref<const Json::array_t&>()[at];
      if (child.is_structured() && !child.empty()) {
        open.push_back(open_frame(child));  // filled in first, then put in its place
        continue;
      }
      Json copy = leaf(child);
      if (object) {
        const auto& members = static_cast<const Json::object_t::Container&>(top.source->get_ref<const Json::object_t&>());
        top.copy.get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(members[at].first, std::move(copy));
      } else {
        top.copy.get_ref<Json::array_t&>().push_back(std::move(copy));
      }
      ++top.next;
      continue;
    }
    // `top` is complete: it goes into its parent, or is the copy.
    Json done = std::move(top.copy);
    open.pop_back();
    if (open.empty()) return done;
    Open& parent = open.back();
    if (parent.source->is_object()) {
      const auto& members = static_cast<const Json::object_t::Container&>(parent.source->get_ref<const Json::object_t&>());
      parent.copy.get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(members[parent.order[parent.next]].first,
                                                                                   std::move(done));
    } else {
      parent.copy.get_ref<Json::array_t&>().push_back(std::move(done));
    }
    ++parent.next;
  }
}

void AssignMembers(Json& target, Json source) {
  if (target.empty()) {
    target = std::move(source);
    return;
  }
  // The members as the vector they are: ordered_map's own look-ups search them one by one.
  Json::object_t::Container& to = target.get_ref<Json::object_t&>();
  auto& from = source.get_ref<Json::object_t&>();
  // Reserved in full: the members have const keys, so growing would copy each value.
  to.reserve(to.size() + from.size());
  const auto key_at = [&](size_t i) { return std::string_view(to[i].first); };
  KeyIndex index;
  for (auto& [key, value] : from) {
    to.emplace_back(key, nullptr);
    const size_t last = to.size() - 1;
    const size_t first = index.FirstWithKeyOf(key_at, last);
    if (first != last) to.pop_back();
    to[first].second = std::move(value);
  }
}

}  // namespace synth

// Writing.
namespace synth {

std::string JsNumber(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";
  if (value == 0) return "0";  // also -0, which JavaScript prints as 0
  if (value < 0) return "-" + JsNumber(-value);

  // Shortest round-trip digits, then laid out by the rules of Number#toString.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // value = 0.digits * 10^n

  if (k <= n && n <= 21) return digits + std::string(static_cast<size_t>(n - k), '0');
  if (0 < n && n <= 21) return digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  const int e = n - 1;
  std::string out = digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  out += e > 0 ? "e+" : "e-";
  out += std::to_string(std::abs(e));
  return out;
}

namespace {

// Integers up to 2^53 are exact doubles and print as themselves; beyond it JavaScript holds
// (and prints) the nearest double. The bound is compared as an integer, because converting
// 2^53+1 to double first would round it onto the bound.
constexpr std::int64_t kMaxSafeInteger = std::int64_t{1} << 53;

void AppendNumber(std::string& out, const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    out += v <= std::uint64_t{kMaxSafeInteger} ? std::to_string(v) : JsNumber(static_cast<double>(v));
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    out += -kMaxSafeInteger <= v && v <= kMaxSafeInteger ? std::to_string(v) : JsNumber(static_cast<double>(v));
  } else {
    out += JsNumber(value.get<double>());
  }
}

// A scalar, or an empty array or object.
void WriteLeaf(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      AppendNumber(out, value);
      break;
    case Json::value_t::string:
      AppendJsonString(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      out += "[]";
      break;
    case Json::value_t::object:
      out += "{}";
      break;
    default:  // null, and what JSON text cannot hold
      out += "null";
  }
}

// Writes `root` with an explicit stack of the arrays and objects open around the value being
// written, so that the depth of nesting costs memory on the heap, not the call stack.
void Write(std::string& out, const Json& root, int indent) {
  /// An array or object being written, and the index of its next member.
  struct Open {
    const Json* value;
    size_t next;
  };
  std::vector<Open> open;
  const auto newline = [&](size_t level) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * level, ' ');
  };
  const Json* value = &root;
  for (;;) {
    if (value->is_structured() && !value->empty()) {
      out.push_back(value->is_object() ? '{' : '[');
      open.push_back(Open{value, 0});
    } else {
      WriteLeaf(out, *value);
    }
    // The next value to write: the next member of the innermost open container that has one,
    // closing those that have none left.
    value = nullptr;
    while (!open.empty() && value == nullptr) {
      Open& top = open.back();
      const bool object = top.value->is_object();
      const size_t size = object ? top.value->get_ref<const Json::object_t&>().size()
                                 : top.value->get_ref<const Json::array_t&>().size();
      if (top.next == size) {
        open.pop_back();
        newline(open.size());
        out.push_back(object ? '}' : ']');
        continue;
      }
      if (top.next > 0) out.push_back(',');
      newline(open.size());
      if (object) {
        // By position, through the vector the members are (the map's own [] looks up a key).
        const Json::object_t::Container& members = top.value->get_ref<const Json::object_t&>();
        const auto& member = members[top.next];
        AppendJsonString(out, member.first);
        out += indent == 0 ? ":" : ": ";
        value = &member.second;
      } else {
        value = &top.value->get_ref<const Json::array_t&>()[top.next];
      }
      ++top.next;
    }
    if (value == nullptr) return;
  }
}

}  // namespace

std::string WriteJson(const Json& value, int indent) {
  std::string out;
  Write(out, value, indent);
  return out;
}

bool Truthy(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double d = value->get<double>();
    return d != 0 && !std::isnan(d);
  }
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return true;
}

}  // namespace synth
