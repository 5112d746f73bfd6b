/*
 * Turns the components of a construct path into a checked alphanumeric identifier. MakeUniqueId
 * filters the components, then returns a lone one stripped, or joins readable text to a hash of
 * the unstripped path. Both results pass through CheckLogicalId, so one that breaks the pattern
 * throws instead of being returned.
 */
#include "synth/logical_id.h"

#include <algorithm>
#include <cctype>

#include "synth/digest.h"
#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/json.h"
#include "synth/text.h"

namespace synth {
namespace {

// The hashed form always fits: at most 240 readable characters plus 8 hash digits make 248.
constexpr size_t kMaxIdLength = 255;
constexpr size_t kMaxHumanLength = 240;

// Explicit ranges do not depend on the locale and are defined for negative char values, so the
// bytes of non-ASCII characters simply fail.
bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void CheckLogicalId(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength || !std::all_of(id.begin(), id.end(), IsAlnum)) {
    throw Error("Logical ID must adhere to the regular expression: /^[A-Za-z0-9]{1,255}$/, got '" + Escaped(id, 300) +
                "'");
  }
}

}  // namespace

std::string RemoveNonAlphanumeric(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), IsAlnum);
  return out;
}

std::string Md5Prefix8(std::string_view text) {
  // Hashed as Node.js hashes a string: a lone surrogate is U+FFFD.
  std::string hash = Md5Hex(NodeUtf8(text)).substr(0, 8);
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hash;
}

std::string MakeUniqueId(const std::vector<std::string>& components) {
  std::vector<std::string> kept;
  std::copy_if(components.begin(), components.end(), std::back_inserter(kept),
               [](const std::string& c) { return c != "Default"; });
  if (kept.empty()) throw Error("Unable to calculate a unique id for an empty set of components");

  if (kept.size() == 1) {
    // Length counts after stripping: 256 letters fall through to the hashed form, while "--"
    // becomes empty and is refused by the check.
    std::string candidate = RemoveNonAlphanumeric(kept[0]);
    if (candidate.size() <= kMaxIdLength) {
      CheckLogicalId(candidate);
      return candidate;
    }
  }

  // The hash covers the components unstripped, so "a-b" and "ab" still differ when their readable
  // parts agree.
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined += kept[i];
  }

  // A component that the previous kept one already ends with adds nothing readable.
  std::vector<std::string> human;
  for (const std::string& c : kept) {
    if (!human.empty() && human.back().ends_with(c)) continue;
    human.push_back(c);
  }
  std::string human_part;
  for (const std::string& c : human) {
    if (c != "Resource") human_part += RemoveNonAlphanumeric(c);
  }
  if (human_part.size() > kMaxHumanLength) human_part.resize(kMaxHumanLength);

  std::string id = human_part + Md5Prefix8(joined);
  CheckLogicalId(id);
  return id;
}

}  // namespace synth
