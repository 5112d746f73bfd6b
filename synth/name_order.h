// The orders in which the program lists names: JavaScript's order of an object's keys, and
// JavaScript's comparison of strings.
//
// Policy documents and environments are written with their members in the order JavaScript
// gives an object's keys (NameLess); JavaScript's default sort compares UTF-16 code units
// (Utf16Less), which differs from UTF-8 byte order for characters beyond U+FFFF.
//
//   std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return synth::NameLess(a, b); });
//   // "2", "10", "a", "b": array-index names first, numerically
#pragma once

#include <string_view>

namespace synth {

/// Order of names in rendered policies and environments: names that are the canonical
/// decimal form of a whole number from 0 to 2^32-2 first, numerically; then the rest by their
/// UTF-8 bytes (for a lone surrogate, its three-byte form: code point order with U+D800 to
/// U+DFFF in their place).
bool NameLess(std::string_view a, std::string_view b);

/// True when `a` sorts before `b` by UTF-16 code units, as JavaScript compares strings.
bool Utf16Less(std::string_view a, std::string_view b);

}  // namespace synth
