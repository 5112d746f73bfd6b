// The JSON writer: whatever the reader takes, WriteJson writes (compact, and indented by one
// and two blanks), JsonSize tells its length before it is written, and the reader reads it back
// to the same value.
//
// Input is read by synth::ParseJson, the reader every JSON input of the program goes through
// (nlohmann's reader, at any depth). Where nlohmann's own reader takes the text, ParseJson must
// give the value it gives, and refuse only what nlohmann refuses (or a NUL byte). A refusal must be a message of one bounded line in
// well-formed UTF-8 (no control characters, no input beyond a short excerpt).
//
// "The same value", the way the writer means it (JavaScript's JSON.stringify):
//   - objects: the same keys in the same order, with the same values; arrays likewise;
//   - strings: the same text: well-formed UTF-8 is kept as it is, and a lone surrogate (which
//     the reader holds in its three-byte form) is written as a \u escape and read back to the
//     same bytes;
//   - null and truth values: themselves;
//   - a double: digits that read back (as a double) to exactly the same double; -0 is written
//     0, which compares equal to -0; an infinity (a number too large for a double) is written
//     null, as JSON.stringify writes it;
//   - an integer of magnitude at most 2^53: exactly the same integer, written in full;
//   - a larger integer: JavaScript holds it as the nearest double, so it is written exactly as
//     that double is (JsNumber) and reads back to it: 9007199254740993 is written
//     9007199254740992, 12345678901234567890 is written 12345678901234567000.
// Also: the written text is well-formed UTF-8, the compact form holds no whitespace outside
// strings, and no form ends in a line break.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/json.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"
#include "synth/text.h"

namespace {

constexpr std::int64_t kMaxExactInteger = std::int64_t{1} << 53;

bool BeyondExactIntegers(const synth::Json& integer) {
  if (integer.is_number_unsigned()) return integer.get<std::uint64_t>() > std::uint64_t{kMaxExactInteger};
  const auto v = integer.get<std::int64_t>();
  return v < -kMaxExactInteger || v > kMaxExactInteger;
}

[[noreturn]] void Fail(const std::string& what, const synth::Json& original, const std::string& written) {
  std::fprintf(stderr, "JSON writer: %s\noriginal (nlohmann dump): %s\nwritten: %s\n", what.c_str(),
               original.dump(-1, ' ', false, synth::Json::error_handler_t::replace).c_str(), written.c_str());
  std::abort();
}

// True when `back`, read from what the writer wrote for `original`, is the same value.
bool SameValue(const synth::Json& original, const synth::Json& back) {
  if (original.is_number_float() && !std::isfinite(original.get<double>())) return back.is_null();
  if (original.is_number()) {
    if (!back.is_number()) return false;
    // get<double> of what was read back is the double a JavaScript reader makes of the digits.
    if (original.is_number_float()) return back.get<double>() == original.get<double>();
    if (BeyondExactIntegers(original)) {
      const double held = original.get<double>();  // the nearest double, what JavaScript holds
      return back.get<double>() == held && synth::WriteJson(original, 0) == synth::JsNumber(held);
    }
    return back.is_number_integer() && back.get<std::int64_t>() == original.get<std::int64_t>();
  }
  if (original.type() != back.type()) return false;
  if (original.is_array()) {
    if (original.size() != back.size()) return false;
    for (size_t i = 0; i < original.size(); ++i) {
      if (!SameValue(original[i], back[i])) return false;
    }
    return true;
  }
  if (original.is_object()) {
    if (original.size() != back.size()) return false;
    for (auto a = original.begin(), b = back.begin(); a != original.end(); ++a, ++b) {
      if (a.key() != b.key() || !SameValue(a.value(), b.value())) return false;
    }
    return true;
  }
  return original == back;  // strings, truth values, null
}

bool WhitespaceOutsideStrings(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return true;
    }
  }
  return false;
}

// The value nlohmann's own reader makes of the text, or null when it refuses it. ParseJson
// builds the value itself (to stay linear in the number of keys) and must make the same one
// wherever nlohmann takes the text: a repeated key where it first came, with the last value.
// nlohmann refuses lone surrogate escapes and numbers beyond a double, which ParseJson takes.
std::optional<synth::Json> NlohmannReads(std::string_view text) {
  try {
    return synth::Json::parse(text.begin(), text.end());
  } catch (const synth::Json::exception&) {
    return std::nullopt;
  }
}

// A refusal's message: "input: " and the place, the reader's words and an excerpt of at most
// some 40 characters, each escaped in at most 12 bytes.
constexpr size_t kMaxRefusal = 1024;

void CheckRefusal(const std::string& message) {
  const bool control = std::any_of(message.begin(), message.end(), [](char c) { return c >= 0 && c < 0x20; });
  if (message.size() > kMaxRefusal || control || synth::ToWellFormedUtf8(message) != message ||
      message.rfind("input: ", 0) != 0) {
    std::fprintf(stderr, "JSON reader: a refusal that is not one short line of UTF-8 naming the input:\n%s\n",
                 synth::Escaped(message, 2000).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  synth::Json original;
  try {
    original = synth::ParseJson(text, "input");
  } catch (const synth::Error& e) {
    CheckRefusal(e.what());
    // Beyond nlohmann's refusals, only NUL bytes (which nlohmann takes for the end).
    const std::string message = e.what();
    if (NlohmannReads(text) && message.find("NUL") == std::string::npos) {
      std::fprintf(stderr, "JSON reader: refuses what nlohmann takes: %s\n", synth::Escaped(message, 2000).c_str());
      std::abort();
    }
    return 0;
  }
  if (const std::optional<synth::Json> plain = NlohmannReads(text); plain && *plain != original) {
    Fail("a different value from nlohmann's reader's", *plain, synth::WriteJson(original, 0));
  }
  for (const int indent : {0, 1, 2}) {
    const std::string written = synth::WriteJson(original, indent);
    if (synth::ToWellFormedUtf8(written) != written) Fail("not well-formed UTF-8", original, written);
    if (!written.empty() && written.back() == '\n') Fail("ends in a line break", original, written);
    if (synth::JsonSize(original, indent) != written.size()) Fail("a size other than the text's", original, written);
    if (indent == 0 && WhitespaceOutsideStrings(written)) Fail("whitespace in the compact form", original, written);
    synth::Json back;
    try {
      back = synth::ParseJson(written, "written");
    } catch (const synth::Error& e) {
      Fail(std::string("the written text does not read back: ") + e.what(), original, written);
    }
    if (!SameValue(original, back)) Fail("reads back to a different value", original, written);
  }
  return 0;
}
