#include "synth/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/text.h"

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
// itself: an object finds a key by searching its members one by one, which makes reading an
// object of n keys cost n^2, so the builder keeps an index of the keys of each large object
// while it is read.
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
// small container costs no allocation beyond its own, and no container grows.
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

void AssignMembers(Json& target, Json source) {
  if (target.empty()) {
    target = std::move(source);
    return;
  }
  // The members as the vector they are: the object's own look-ups search them one by one.
  Json::object_t::Container& to = target.get_ref<Json::object_t&>();
  auto& from = source.get_ref<Json::object_t&>();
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
