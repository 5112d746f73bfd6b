#include "synth/collate.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "synth/error.h"

namespace synth {
namespace {

// The collator's primary weight of each ASCII character, as a rank: 0 for the control
// characters it ignores altogether, then whitespace, punctuation, symbols, digits, and the
// letters, each upper-case letter with its lower-case one. Upper case differs only at the
// tertiary level, where it follows lower case; no ASCII character differs at the secondary
// level. Read from ICU's en-US collator (synth/collate_test.cc compares the two).
constexpr std::array<uint8_t, 128> kAsciiPrimary = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    6, 12, 16, 28, 38, 29, 27, 15, 17, 18, 24, 32, 9, 8, 14, 25,
    39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 11, 10, 33, 34, 35, 13,
    23, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63,
    64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 19, 26, 20, 31, 7,
    30, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63,
    64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 21, 36, 22, 37, 0};

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The collator's verdict on two ASCII texts, -1, 0 or 1, from the weights above: the primary
// weights of the characters it does not ignore, in order (a text that runs out first comes
// first), then their case in order. Opening the collator costs more than the rest of a run's
// ordering, and the texts a stack orders are ASCII.
int AsciiCollate(std::string_view a, std::string_view b) {
  const auto weighed = [](std::string_view text) {
    std::string kept;
    for (const char c : text) {
      if (kAsciiPrimary[static_cast<unsigned char>(c)] != 0) kept += c;
    }
    return kept;
  };
  const std::string x = weighed(a), y = weighed(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const uint8_t p = kAsciiPrimary[static_cast<unsigned char>(x[i])], q = kAsciiPrimary[static_cast<unsigned char>(y[i])];
    if (p != q) return p < q ? -1 : 1;
  }
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  for (size_t i = 0; i < x.size(); ++i) {
    const bool upper_x = x[i] >= 'A' && x[i] <= 'Z', upper_y = y[i] >= 'A' && y[i] <= 'Z';
    if (upper_x != upper_y) return upper_x ? 1 : -1;
  }
  return 0;
}

// ICU's en-US collator, made on first use and kept until the process ends.
const UCollator* Collator() {
  static const UCollator* const collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open("en_US", &status);
    if (U_FAILURE(status) || c == nullptr) throw Error("cannot create the en-US collator");
    return c;
  }();
  return collator;
}

}  // namespace

bool LocaleLess(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (IsAscii(a) && IsAscii(b)) {
    const int r = AsciiCollate(a, b);
    return r == 0 ? a < b : r < 0;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(Collator(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                                              static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status) || r == UCOL_EQUAL) return a < b;
  return r == UCOL_LESS;
}

}  // namespace synth
