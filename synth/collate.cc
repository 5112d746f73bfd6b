#include "synth/collate.h"

#include <unicode/ucol.h>

#include <algorithm>

#include "synth/error.h"

namespace synth {
namespace {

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
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(Collator(), a.data(), static_cast<int32_t>(a.size()), b.data(),
                                              static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status) || r == UCOL_EQUAL) return a < b;
  return r == UCOL_LESS;
}

}  // namespace synth
