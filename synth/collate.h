// Locale-aware text order, the order JavaScript's localeCompare gives: that of ICU's collator
// for en-US. Used for tag keys and for the entries of "DependsOn". Texts that the collator
// ranks equal fall back to byte order, so the order is total and the output deterministic.
//
//   std::vector<std::string> keys = {"t_env", "t_AppId", "t_dcl"};
//   std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return synth::LocaleLess(a, b); });
//   // t_AppId, t_dcl, t_env
#pragma once

#include <string>
#include <string_view>

namespace synth {

/// True when `a` comes before `b` in locale-aware order.
bool LocaleLess(std::string_view a, std::string_view b);

}  // namespace synth
