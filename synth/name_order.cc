#include "synth/name_order.h"

#include <utility>

#include "synth/text.h"

namespace synth {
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

}  // namespace synth
