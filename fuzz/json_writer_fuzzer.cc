// The JSON writer: whatever the reader takes, WriteJson writes (compact, and indented by one
// and two blanks), and the reader reads it back to the same value.
//
// Input is read by synth::ParseJson, the reader every JSON input of the program goes through
// (nlohmann's reader, nesting limited to kMaxJsonDepth); text it refuses is skipped.
//
// "The same value", the way the writer means it (JavaScript's JSON.stringify):
//   - objects: the same keys in the same order, with the same values; arrays likewise;
//   - strings: the same text (the reader only takes well-formed UTF-8, which is kept as it is);
//   - null and truth values: themselves;
//   - a double: digits that read back (as a double) to exactly the same double; -0 is written
//     0, which compares equal to -0;
//   - an integer of magnitude at most 2^53: exactly the same integer, written in full;
//   - a larger integer: JavaScript holds it as the nearest double, so it is written exactly as
//     that double is (JsNumber) and reads back to it: 9007199254740993 is written
//     9007199254740992, 12345678901234567890 is written 12345678901234567000.
// Also: the compact form holds no whitespace outside strings, and no form ends in a line break.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "synth/error.h"
#include "synth/json.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  synth::Json original;
  try {
    original = synth::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size), "input");
  } catch (const synth::Error&) {
    return 0;
  }
  for (const int indent : {0, 1, 2}) {
    const std::string written = synth::WriteJson(original, indent);
    if (!written.empty() && written.back() == '\n') Fail("ends in a line break", original, written);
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
