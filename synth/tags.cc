/*
 * Carries pending tags down the construct tree and renders what each tag set ends up holding. One
 * vector of pointers serves the whole walk as a stack: a node pushes its own tags, applies the
 * stack, lets its children extend it and cuts it back. Both renderers go through Sorted, since the
 * map keeps its keys in byte order.
 */
#include "synth/tags.h"

#include <algorithm>

#include "synth/collate.h"
#include "synth/construct.h"

namespace synth {

void TagManager::Apply(const Tag& tag) {
  const auto listed = [&](const std::vector<std::string>& types) {
    return std::find(types.begin(), types.end(), resource_type_) != types.end();
  };
  if (!tag.include_resource_types.empty() && !listed(tag.include_resource_types)) return;
  if (listed(tag.exclude_resource_types)) return;
  const auto it = tags_.find(tag.key);
  // Strictly less, so 100 after 100 replaces the value while 100 after 200 returns here.
  if (it != tags_.end() && tag.priority < it->second.priority) return;
  tags_[tag.key] = Value{tag.value, tag.priority};
}

std::vector<std::pair<std::string, std::string>> TagManager::Sorted() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, v] : tags_) out.emplace_back(key, v.value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return LocaleLess(a.first, b.first); });
  return out;
}

Json TagManager::RenderList() const {
  if (tags_.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& [key, value] : Sorted()) list.push_back(Json{{"Key", key}, {"Value", value}});
  return list;
}

Json TagManager::RenderObject() const {
  if (tags_.empty()) return nullptr;
  Json object = Json::object();
  for (const auto& [key, value] : Sorted()) object[key] = value;
  return object;
}

void AddTag(Construct& scope, Tag tag) { scope.AddPendingTag(std::move(tag)); }

namespace {

void ApplyBelow(Construct& node, std::vector<const Tag*>& inherited) {
  const size_t before = inherited.size();
  // These pointers are used until the subtree is done, so no pending list may change during the
  // walk.
  for (const Tag& tag : node.PendingTags()) inherited.push_back(&tag);
  if (TagManager* tags = node.Tags()) {
    for (const Tag* tag : inherited) tags->Apply(*tag);
  }
  for (Construct* child : node.Children()) ApplyBelow(*child, inherited);
  // Without this cut, the node's tags would leak to its siblings.
  inherited.resize(before);
}

}  // namespace

void ApplyTags(Construct& root) {
  std::vector<const Tag*> inherited;
  ApplyBelow(root, inherited);
}

}  // namespace synth
