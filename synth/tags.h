// Tags: key/value pairs that a scope passes on to every taggable construct below it.
//
// Adding a tag records it on a scope as pending; at synthesis `ApplyTags` walks the tree, a
// construct before its children, and applies to every construct that holds a tag set the
// pending tags of its ancestors (outermost first) and then its own. A tag sets its key when
// its priority is at least the one that last set that key, so a later tag wins at equal
// priority; include and exclude lists restrict it by resource type.
//
//   synth::AddTag(stack, "t_AppId", "SVC58274");
//   ...
//   synth::ApplyTags(app);
//   resource_tags.RenderList();  // [{"Key": "t_AppId", "Value": "SVC58274"}]
#pragma once

#include <map>
#include <string>
#include <vector>

#include "synth/json.h"

namespace synth {

class Construct;

/// A tag as it was added to a scope.
struct Tag {
  std::string key;
  std::string value;
  int priority = 100;
  /// Whether an Auto Scaling group passes the tag on to the instances it launches. This stack
  /// has no Auto Scaling group, so no resource reads it: it is kept as the tag's option.
  bool apply_to_launched_instances = true;
  /// Resource types the tag is limited to; empty means every type.
  std::vector<std::string> include_resource_types;
  /// Resource types the tag never reaches.
  std::vector<std::string> exclude_resource_types;
};

/// The tag set of one taggable construct.
class TagManager {
 public:
  /// `resource_type` is what include and exclude lists are matched against ("aws:cdk:stack"
  /// for a stack).
  explicit TagManager(std::string resource_type) : resource_type_(std::move(resource_type)) {}

  /// Applies `tag` under the priority and type rules.
  void Apply(const Tag& tag);
  bool Empty() const { return tags_.empty(); }
  /// Keys in locale-aware order with their values.
  std::vector<std::pair<std::string, std::string>> Sorted() const;
  /// [{"Key": k, "Value": v}, ...] in key order; null when the set is empty.
  Json RenderList() const;
  /// {k: v, ...} in key order; null when the set is empty.
  Json RenderObject() const;

 private:
  struct Value {
    std::string value;
    int priority;
  };
  std::string resource_type_;
  std::map<std::string, Value> tags_;
};

/// Records `tag` as pending on `scope`.
void AddTag(Construct& scope, Tag tag);
inline void AddTag(Construct& scope, std::string key, std::string value) {
  AddTag(scope, Tag{std::move(key), std::move(value)});
}

/// Applies every pending tag in the tree below `root`.
void ApplyTags(Construct& root);

}  // namespace synth
