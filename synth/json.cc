#include "synth/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "synth/error.h"

namespace synth {

Json ParseJson(std::string_view text, std::string_view origin) {
  const auto depth_guard = [](int depth, Json::parse_event_t event, Json&) {
    if (depth >= kMaxJsonDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      throw Error("JSON is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return true;
  };
  // The reader takes a NUL byte for the end of the input and would accept whatever follows
  // it; JSON allows no raw NUL anywhere, so the text is refused here.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const size_t line_start = before.rfind('\n');
    const size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    throw Error(std::string(origin) + ": parse error at line " + std::to_string(line) + ", column " +
                std::to_string(column) + ": invalid character NUL");
  }
  try {
    return Json::parse(text.begin(), text.end(), depth_guard);
  } catch (const Json::exception& e) {
    throw Error(std::string(origin) + ": " + e.what());
  } catch (const Error& e) {
    throw Error(std::string(origin) + ": " + e.what());
  }
}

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
  const auto byte = [&](size_t j) { return static_cast<unsigned char>(s[j]); };
  if (byte(i) < 0x80) {
    valid = true;
    return 1;
  }
  const Lead lead = LeadOf(byte(i));
  valid = false;
  if (lead.len == 0) return 1;
  size_t j = i + 1;
  if (j < s.size() && byte(j) >= lead.lo && byte(j) <= lead.hi) {
    ++j;
    while (j < s.size() && j < i + lead.len && (byte(j) & 0xC0) == 0x80) ++j;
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
    out += "\xEF\xBF\xBD";
  }
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      i += AppendCharacter(out, text, i);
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
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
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

void Write(std::string& out, const Json& value, int indent, int depth) {
  const auto newline = [&](int level) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      break;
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
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Write(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendJsonString(out, key);
        out += indent == 0 ? ":" : ": ";
        Write(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string WriteJson(const Json& value, int indent) {
  std::string out;
  Write(out, value, indent, 0);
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

size_t JsLength(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace synth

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

// Decodes the code point at s[i] (advancing i); ill-formed bytes decode as U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  bool valid;
  const size_t len = SequenceAt(s, i, valid);
  const auto byte = [&](size_t j) { return static_cast<unsigned char>(s[j]); };
  char32_t cp = 0xFFFD;
  if (valid) {
    if (len == 1) {
      cp = byte(i);
    } else {
      cp = byte(i) & (0x7F >> len);
      for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (byte(i + j) & 0x3F);
    }
  }
  i += len;
  return cp;
}

// The first UTF-16 code unit of a code point: enough to order two different code points the
// way UTF-16 comparison does, since beyond the BMP only the high surrogate decides.
uint32_t SortKey(char32_t cp) { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; }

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
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = NextCodePoint(a, i);
    const char32_t cb = NextCodePoint(b, j);
    if (ca == cb) continue;
    const uint32_t ka = SortKey(ca), kb = SortKey(cb);
    if (ka != kb) return ka < kb;
    return ca < cb;  // same high surrogate: the low surrogate follows code point order
  }
  return i >= a.size() && j < b.size();
}

}  // namespace synth

namespace synth {

std::string ToWellFormedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    i += AppendCharacter(out, text, i);
  }
  return out;
}

}  // namespace synth
