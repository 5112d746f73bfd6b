// Logical identifiers: the names of template entries, derived from construct paths.
//
// The components are the identifiers on a path. Components equal to "Default" are dropped; a
// single remaining component is used alone (letters and digits only); otherwise the human part
// (components stripped to letters and digits, repeats and "Resource" left out, at most 240
// characters) is followed by the first eight upper-case hex digits of the MD5 of the path.
//
//   MakeUniqueId({"LogRetentionaae0aa3c5b4d4f87b02d85b201efdd8a", "Resource"})
//       == "LogRetentionaae0aa3c5b4d4f87b02d85b201efdd8aFD4BFC8A"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace synth {

/// The identifier for a path's components; throws synth::Error when nothing is left after
/// dropping "Default" or when the result breaks ^[A-Za-z0-9]{1,255}$.
std::string MakeUniqueId(const std::vector<std::string>& components);

/// `text` with every character other than A-Z, a-z and 0-9 removed.
std::string RemoveNonAlphanumeric(std::string_view text);

/// First eight hexadecimal digits, upper case, of the MD5 of `text`.
std::string Md5Prefix8(std::string_view text);

}  // namespace synth
