#include "synth/collate.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <memory>

#include "synth/error.h"

namespace synth {
namespace {

const icu::Collator& Collator() {
  static const std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale("en", "US"), status));
    if (U_FAILURE(status) || !c) throw Error("cannot create the en-US collator");
    return c;
  }();
  return *collator;
}

}  // namespace

bool LocaleLess(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = Collator().compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status) || r == UCOL_EQUAL) return a < b;
  return r == UCOL_LESS;
}

void SortLocale(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) { return LocaleLess(a, b); });
}

}  // namespace synth
