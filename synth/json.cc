/*
 * Judges the truth of a JSON value, makes empty objects with reserved room, and copies nested
 * values without recursing. The copy goes depth first with a vector of open containers as its
 * stack: scalars and empty containers are appended straight to the copy on top, a non-empty child
 * is pushed and finished first, and a finished copy is moved into its parent.
 */
#include "synth/json.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "synth/name_order.h"

namespace synth {

Json ObjectWithRoom(size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

bool Truthy(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) {
    const double d = value->get<double>();
    return d != 0 && !std::isnan(d);
  }
  // Only the empty string is false here; arrays and objects fall through to true even when empty.
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return true;
}

Json DeepCopy(const Json& value, CopyOptions options) {
  /// An array or object being copied: its copy so far, and the order of its members.
  struct Open {
    const Json* source;
    Json copy;
    std::vector<size_t> order;  ///< positions of the members, in the order they are copied
    size_t next = 0;
  };
  /// The members of an object, by position.
  const auto members_of = [](const Json& v) -> const Json::object_t::Container& { return v.get_ref<const Json::object_t&>(); };
  const auto leaf = [&](const Json& v) -> Json {
    // For example, the integer 9007199254740993 comes out as 9007199254740992.
    if (options.numbers_as_doubles && v.is_number()) return v.get<double>();
    // Only empty containers get here, so a fresh one is the whole copy.
    if (v.is_structured()) return v.is_object() ? Json::object() : Json::array();
    return v;
  };
  const auto open_frame = [&](const Json& v) {
    Open frame{&v, v.is_object() ? Json::object() : Json::array(), {}};
    if (v.is_object()) {
      const Json::object_t::Container& members = members_of(v);
      frame.order.resize(members.size());
      for (size_t i = 0; i < members.size(); ++i) frame.order[i] = i;
      if (options.keys_in_name_order) {
        // Sorts positions, not members: if NameLess puts "a" before "b", an object with keys b, a
        // gets the order 1, 0.
        std::stable_sort(frame.order.begin(), frame.order.end(),
                         [&](size_t a, size_t b) { return NameLess(members[a].first, members[b].first); });
      }
      frame.copy.get_ref<Json::object_t&>().reserve(members.size());
    } else {
      frame.copy.get_ref<Json::array_t&>().reserve(v.size());
    }
    return frame;
  };
  if (!value.is_structured() || value.empty()) return leaf(value);
  std::vector<Open> open;
  open.push_back(open_frame(value));
  for (;;) {
    Open& top = open.back();
    const bool object = top.source->is_object();
    const size_t size = object ? top.order.size() : top.source->get_ref<const Json::array_t&>().size();
    if (top.next < size) {
      const size_t at = object ? top.order[top.next] : top.next;
      const Json& child = object ? members_of(*top.source)[at].second : top.source->get_ref<const Json::array_t&>()[at];
      if (child.is_structured() && !child.empty()) {
        // The push may move the frames and leave `top` dangling, so the loop starts over at once.
        // The parent's `next` stays on this child until it is done, which is how the finished copy
        // finds its key.
        open.push_back(open_frame(child));  // filled in first, then put in its place
        continue;
      }
      Json copy = leaf(child);
      if (object) {
        // Appending to the underlying vector skips the key search that emplace makes, which would
        // cost n^2 over n members.
        top.copy.get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(members_of(*top.source)[at].first,
                                                                                  std::move(copy));
      } else {
        top.copy.get_ref<Json::array_t&>().push_back(std::move(copy));
      }
      ++top.next;
      continue;
    }
    // `top` is complete: it goes into its parent, or is the copy.
    Json done = std::move(top.copy);
    open.pop_back();
    if (open.empty()) return done;
    Open& parent = open.back();
    if (parent.source->is_object()) {
      parent.copy.get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(
          members_of(*parent.source)[parent.order[parent.next]].first, std::move(done));
    } else {
      parent.copy.get_ref<Json::array_t&>().push_back(std::move(done));
    }
    // Without this step the parent would open the same child again.
    ++parent.next;
  }
}

}  // namespace synth
