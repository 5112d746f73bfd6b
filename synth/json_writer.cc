#include "synth/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "synth/text.h"

namespace synth {
namespace {

// Whether any of the eight bytes of `w` needs more than copying: a control character, a byte of
// a multi-byte character, '"' or '\\'. Each test finds whether some byte is below a bound (a
// zero byte after an exclusive or), eight bytes at once.
bool AnyNeedsCare(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto below = [](uint64_t v, uint64_t bound) { return (v - kOnes * bound) & ~v & kHigh; };
  return ((w & kHigh) | below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1)) != 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Most of a text needs no escape: append such a run at once, found eight bytes at a time.
    size_t plain = i;
    for (uint64_t w; plain + sizeof w <= text.size(); plain += sizeof w) {
      std::memcpy(&w, text.data() + plain, sizeof w);
      if (AnyNeedsCare(w)) break;
    }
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
      if (ch.kind == CharKind::kSurrogate) {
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

// The size of the pieces handed to a sink: large enough that a file gets few write calls.
constexpr size_t kPieceSize = 64 * 1024;

// Writes `root` with an explicit stack of the arrays and objects open around the value being
// written, so that the depth of nesting costs memory on the heap, not the call stack. With a
// `sink`, `out` is handed over whenever it holds a piece's worth; false when the sink stopped it.
// With `length`, nothing is handed over: the text's length is added up instead, a line's
// indentation at once, in time that follows the value and not the text.
bool Write(std::string& out, const Json& root, int indent, TextSink* sink, uint64_t* length = nullptr) {
  /// An array or object being written, and the index of its next member.
  struct Open {
    const Json* value;
    size_t next;
  };
  std::vector<Open> open;
  const auto newline = [&](size_t level) {
    if (indent == 0) return;
    if (length != nullptr) {
      *length += 1 + uint64_t{static_cast<unsigned>(indent)} * level;
      return;
    }
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * level, ' ');
  };
  // Checked after each value and each closing bracket: closing a deep nest at once writes a
  // line per level.
  const auto spill = [&] {
    if (length != nullptr) {
      *length += out.size();
      out.clear();
      return true;
    }
    if (sink == nullptr || out.size() < kPieceSize) return true;
    if (!sink->Take(out)) return false;
    out.clear();
    return true;
  };
  const Json* value = &root;
  for (;;) {
    if (value->is_structured() && !value->empty()) {
      out.push_back(value->is_object() ? '{' : '[');
      open.push_back(Open{value, 0});
    } else {
      WriteLeaf(out, *value);
    }
    if (!spill()) return false;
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
        if (!spill()) return false;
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
    if (value == nullptr) break;
  }
  if (length != nullptr) *length += out.size();
  return sink == nullptr || out.empty() || sink->Take(out);
}

}  // namespace

std::string WriteJson(const Json& value, int indent) {
  std::string out;
  Write(out, value, indent, nullptr);
  return out;
}

uint64_t JsonSize(const Json& value, int indent) {
  std::string scratch;
  uint64_t size = 0;
  Write(scratch, value, indent, nullptr, &size);
  return size;
}

bool WriteJson(const Json& value, int indent, TextSink& sink) {
  std::string piece;
  piece.reserve(kPieceSize);
  return Write(piece, value, indent, &sink);
}

}  // namespace synth
