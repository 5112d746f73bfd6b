// The JSON reader that every JSON input goes through: the context, its overflow file, the
// policies and the assembly read back.
//
// `ParseJson` takes every text that JSON.parse takes (at any depth of nesting; no NUL byte) and
// gives the value JSON.parse gives, in time and memory linear in the text's size; it does not
// recurse on the depth of nesting. A lone
// surrogate the text spells ("\ud800") is kept in its three-byte form (see synth/text.h).
// Errors name the origin and, for a text that is not JSON, the place and a short escaped
// excerpt of what was read there.
//
//   synth::Json doc = synth::ParseJson(R"({"a": [1.0, "x\ud800"]})", "example");
//   synth::AssignMembers(context, synth::ParseJson(overflow, "overflow.json"));
#pragma once

#include <functional>
#include <string_view>

#include "synth/json.h"

namespace synth {

/// Parses `text` as JSON.parse would: lone surrogates are kept (in their three-byte form), a
/// number beyond the range of a double is an infinity, and of a repeated key the last value
/// wins while the key keeps the place where it first appeared. Throws synth::Error when the
/// text is not JSON or holds a NUL byte; the message names
/// `origin` (escaped, see Escaped) and, for a text that is not JSON, the line and column and a
/// short excerpt of what was read there, so it is one line of bounded length in valid UTF-8.
///
/// With `keep`, of an object at the top only the members whose key `keep` accepts are kept; the
/// others are read, and so checked, but not built, so that a large object of which the caller
/// needs a few members costs little more memory than its text.
using MemberFilter = std::function<bool(std::string_view key)>;
Json ParseJson(std::string_view text, std::string_view origin, const MemberFilter& keep = nullptr);

/// Enters each member of the object `source` into the object `target`, as Object.assign
/// does: a key that `target` already holds keeps its place and takes the new value, a new key
/// is appended. Linear in the sizes of both (a member-by-member `target[key] = value` is not).
void AssignMembers(Json& target, Json source);

}  // namespace synth
