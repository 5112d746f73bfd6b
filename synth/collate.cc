#include "synth/collate.h"

#include <dlfcn.h>
#include <unicode/ucol.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "synth/error.h"

namespace synth {
namespace {

// ASCII text, which is all that the program sorts in practice (tag keys, logical identifiers),
// is compared here by the rules of ICU's root collation, which en-US uses unchanged: every
// character has one primary weight (upper and lower case letters share theirs), control
// characters other than TAB to CR weigh nothing at all, secondary weights are all equal, and at
// the tertiary level a lower-case letter comes before its upper-case one. ICU itself is loaded
// only for text outside ASCII: loading its libraries and creating the collator cost more than
// the rest of a synth.

// The ASCII characters that carry a weight, in ascending primary order; an upper-case letter
// has the weight of its lower-case one.
constexpr std::string_view kPrimaryOrder =
    "\t\n\v\f\r _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$0123456789abcdefghijklmnopqrstuvwxyz";

constexpr std::array<uint8_t, 128> PrimaryWeights() {
  std::array<uint8_t, 128> weights{};  // 0: ignorable
  for (size_t i = 0; i < kPrimaryOrder.size(); ++i) {
    weights[static_cast<unsigned char>(kPrimaryOrder[i])] = static_cast<uint8_t>(i + 1);
  }
  for (char c = 'A'; c <= 'Z'; ++c) weights[static_cast<unsigned char>(c)] = weights[static_cast<unsigned char>(c - 'A' + 'a')];
  return weights;
}
constexpr std::array<uint8_t, 128> kPrimary = PrimaryWeights();

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// The collation order of two ASCII texts: negative, zero (equal at every level) or positive.
int CompareAscii(std::string_view a, std::string_view b) {
  auto weight = [](char c) { return kPrimary[static_cast<unsigned char>(c)]; };
  // Primary level: the weights of the characters that have one, a shorter sequence first.
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && weight(a[i]) == 0) ++i;
    while (j < b.size() && weight(b[j]) == 0) ++j;
    if (i == a.size() || j == b.size()) {
      if (i != a.size()) return 1;
      if (j != b.size()) return -1;
      break;
    }
    if (weight(a[i]) != weight(b[j])) return weight(a[i]) < weight(b[j]) ? -1 : 1;
    ++i, ++j;
  }
  // Tertiary level (equal primaries: the same letters at the same places): lower case first.
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  i = 0, j = 0;
  for (;;) {
    while (i < a.size() && weight(a[i]) == 0) ++i;
    while (j < b.size() && weight(b[j]) == 0) ++j;
    if (i == a.size() || j == b.size()) return 0;
    if (upper(a[i]) != upper(b[j])) return upper(a[i]) ? 1 : -1;
    ++i, ++j;
  }
}

#define SYNTH_STRINGIFY2(x) #x
#define SYNTH_STRINGIFY(x) SYNTH_STRINGIFY2(x)

/// ICU's en-US collator, from ICU's collation library loaded on first use.
class IcuCollator {
 public:
  static const IcuCollator& Get() {
    static const IcuCollator collator;
    return collator;
  }

  int Compare(std::string_view a, std::string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = strcoll_(collator_, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                        static_cast<int32_t>(b.size()), &status);
    if (U_FAILURE(status)) return 0;
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }

 private:
  // The library of the ICU version whose headers we were built with; its functions carry the
  // version in their names (ucol_open is a macro for ucol_open_72 and the like).
  static constexpr const char* kLibrary = "libicui18n.so." U_ICU_VERSION_SHORT;

  IcuCollator() {
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw Error(std::string("cannot create the en-US collator: ") + ::dlerror());
    auto* open = reinterpret_cast<decltype(&ucol_open)>(::dlsym(library, SYNTH_STRINGIFY(ucol_open)));
    strcoll_ = reinterpret_cast<decltype(&ucol_strcollUTF8)>(::dlsym(library, SYNTH_STRINGIFY(ucol_strcollUTF8)));
    if (open == nullptr || strcoll_ == nullptr) throw Error(std::string("cannot create the en-US collator: ") + kLibrary + " lacks the collation functions");
    UErrorCode status = U_ZERO_ERROR;
    collator_ = open("en_US", &status);
    if (U_FAILURE(status) || collator_ == nullptr) throw Error("cannot create the en-US collator");
  }

  // Neither the collator nor the library is ever released: both live until the process ends.
  UCollator* collator_ = nullptr;
  decltype(&ucol_strcollUTF8) strcoll_ = nullptr;
};

}  // namespace

bool LocaleLess(std::string_view a, std::string_view b) {
  if (!IsAscii(a) || !IsAscii(b)) return IcuLocaleLess(a, b);
  const int r = CompareAscii(a, b);
  return r == 0 ? a < b : r < 0;
}

bool IcuLocaleLess(std::string_view a, std::string_view b) {
  const int r = IcuCollator::Get().Compare(a, b);
  return r == 0 ? a < b : r < 0;
}

void SortLocale(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) { return LocaleLess(a, b); });
}

}  // namespace synth
