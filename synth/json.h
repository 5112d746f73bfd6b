// JSON values as the program holds them: nlohmann's ordered JSON, which keeps member order.
//
// Reading is synth/json_reader.h, writing synth/json_writer.h; this header names the value type,
// the one judgement of a value that the context and the policies share, and the copy that does
// not recurse on the depth of nesting.
//
//   synth::Json v = synth::Json{{"enabled", 0}};
//   synth::Truthy(&v["enabled"]);  // false, as JavaScript's !!0
#pragma once

#include <nlohmann/json.hpp>

namespace synth {

using Json = nlohmann::ordered_json;

/// JavaScript truthiness of a value: present and not false, 0, NaN, null or "".
bool Truthy(const Json* value);

/// An empty object with room for `members` members. An object that outgrows its room moves its
/// members into a larger one, and ordered members (whose keys are const) are then copied, each
/// with all it holds: an object built member by member around large members (a template's
/// resources, the construct tree) is made with room for them, which keeps the build linear.
Json ObjectWithRoom(size_t members);

/// How DeepCopy changes what it copies.
struct CopyOptions {
  /// Every number as JavaScript holds it: a double (1.0 is 1, large integers lose digits).
  bool numbers_as_doubles = false;
  /// The members of every object in NameLess order of their keys.
  bool keys_in_name_order = false;
};

/// A copy of `value`, made with an explicit stack: a plain copy recurses once per level of
/// nesting, and so can run out of stack on input nested deeply enough. Linear in the size of
/// `value` (and n log n in an object's size where keys are ordered).
Json DeepCopy(const Json& value, CopyOptions options = {});

}  // namespace synth
