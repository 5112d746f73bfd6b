/*
 * Turns constructs into the JSON entries of a stack's template and of the tree file. Rendering is
 * lazy: a resource stores a function for its properties, and both Render and TreeAttributes call
 * it afresh, so what the function reads must still be alive then. Ref and GetAtt settle a target's
 * logical id when they are called, while DependsOn is worked out during Render from the
 * dependencies of the resource and its ancestors.
 */
#include "synth/cfn.h"

#include <algorithm>

#include "synth/collate.h"
#include "synth/logical_id.h"
#include "synth/settings.h"
#include "synth/stack.h"

namespace synth {

CfnElement::CfnElement(Construct& scope, std::string_view id, std::string section)
    : Construct(scope, id), section_(std::move(section)) {}

const std::string& CfnElement::LogicalId() const {
  if (!logical_id_) {
    const Stack& stack = Stack::Of(*this);
    const std::vector<std::string> all = PathComponents();
    // The stack's own path components are dropped, so the id depends only on where the element
    // sits below its stack: with 2 components for the stack and 4 for the element, the last 2 go
    // into the id. The result is cached, and later calls return the same string.
    const size_t below = stack.PathComponents().size();
    logical_id_ = MakeUniqueId(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(below), all.end()));
  }
  return *logical_id_;
}

CfnResource::CfnResource(Construct& scope, std::string_view id, std::string type)
    : CfnElement(scope, id, "Resources"), type_(std::move(type)) {}

TagManager& CfnResource::EnableTags() {
  // Created once, so a reference handed out earlier stays valid when this is called again.
  if (!tags_) tags_ = std::make_unique<TagManager>(type_);
  return *tags_;
}

// Null when no function was set; both callers skip anything that is not an object.
Json CfnResource::Properties() const { return properties_ ? properties_() : Json(nullptr); }

namespace {

// The object without its null members, so a property without a value is left out rather than
// written as null. The members are moved, not copied: a policy can be large.
Json WithoutNulls(Json object) {
  Json out = Json::object();
  // Appending to the underlying member list keeps the order of the source and skips a lookup for
  // each key, which is fine as the source's keys are already unique.
  auto& members = out.get_ref<Json::object_t&>();
  for (auto& [key, value] : object.get_ref<Json::object_t&>()) {
    if (!value.is_null()) members.emplace_back(key, std::move(value));
  }
  return out;
}

// "AssumeRolePolicyDocument" -> "assumeRolePolicyDocument".
std::string LowerCamel(std::string key) {
  if (!key.empty() && key[0] >= 'A' && key[0] <= 'Z') key[0] = static_cast<char>(key[0] - 'A' + 'a');
  return key;
}

}  // namespace

Json CfnResource::Render() const {
  Json body = ObjectWithRoom(6);
  body["Type"] = type_;
  Json properties = Properties();
  if (properties.is_object()) {
    Json present = WithoutNulls(std::move(properties));
    if (!present.empty()) body["Properties"] = std::move(present);
  }

  // The dependencies that construct-level ones anywhere above imply.
  std::vector<const CfnResource*> targets;
  // A dependency declared on an ancestor holds for everything inside it, so the walk goes from
  // this resource up to the root.
  for (const Construct* c = this; c != nullptr; c = c->Parent()) {
    for (Construct* target : c->Dependencies()) {
      for (CfnResource* r : ResourcesBelow(*target)) targets.push_back(r);
    }
  }
  std::vector<std::pair<std::string, std::string>> by_path;  // path, logical id
  for (const CfnResource* t : targets) {
    // A target's subtree can contain this very resource, which must not depend on itself.
    if (t == this) continue;
    std::pair<std::string, std::string> entry{t->Path(), t->LogicalId()};
    // Several ancestors may lead to the same resource; it is listed once.
    if (std::find(by_path.begin(), by_path.end(), entry) == by_path.end()) by_path.push_back(entry);
  }
  // Sorted by path, not by logical id, although only the ids are written.
  std::stable_sort(by_path.begin(), by_path.end(), [](const auto& a, const auto& b) { return LocaleLess(a.first, b.first); });
  if (!by_path.empty()) {
    Json depends = Json::array();
    for (const auto& [path, id] : by_path) depends.push_back(id);
    body["DependsOn"] = std::move(depends);
  }

  if (!update_replace_policy_.empty()) body["UpdateReplacePolicy"] = update_replace_policy_;
  if (!deletion_policy_.empty()) body["DeletionPolicy"] = deletion_policy_;

  const Settings& settings = RunSettings();
  Json metadata = Json::object();
  if (settings.path_metadata) metadata["aws:cdk:path"] = Path();
  if (!asset_path_.empty() && settings.asset_metadata) {
    metadata["aws:asset:path"] = asset_path_;
    metadata["aws:asset:is-bundled"] = false;
    metadata["aws:asset:property"] = asset_property_;
  }
  if (!metadata.empty()) body["Metadata"] = std::move(metadata);
  return body;
}

Json CfnResource::TreeAttributes() const {
  // The tree shows the type and properties of the resource kinds generated from CloudFormation's
  // own types; a custom resource ("Custom::...") is a plain resource of the library and has none.
  if (!type_.starts_with("AWS::")) return nullptr;
  Json props = Json::object();
  Json properties = Properties();
  if (properties.is_object()) {
    auto& members = props.get_ref<Json::object_t&>();
    members.reserve(properties.size());
    for (auto& [key, value] : properties.get_ref<Json::object_t&>()) {
      // Compared before the key is lower-cased, so OmitFromTree needs the template's spelling:
      // "Path" leaves out "path" in the tree, "path" would match nothing.
      const bool omitted = std::find(omitted_from_tree_.begin(), omitted_from_tree_.end(), key) != omitted_from_tree_.end();
      if (!value.is_null() && !omitted) members.emplace_back(LowerCamel(key), std::move(value));
    }
  }
  return Json{{"aws:cdk:cloudformation:type", type_}, {"aws:cdk:cloudformation:props", std::move(props)}};
}

Json Ref(const CfnElement& target) { return Json{{"Ref", target.LogicalId()}}; }

Json RefPseudo(std::string_view name) { return Json{{"Ref", std::string(name)}}; }

Json GetAtt(const CfnElement& target, std::string_view attribute) {
  return Json{{"Fn::GetAtt", Json::array({target.LogicalId(), std::string(attribute)})}};
}

Json Join(Json parts) { return Json{{"Fn::Join", Json::array({"", std::move(parts)})}}; }

std::vector<CfnResource*> ResourcesBelow(Construct& scope) {
  std::vector<CfnResource*> out;
  for (Construct* c : WalkTree(scope)) {
    if (auto* r = dynamic_cast<CfnResource*>(c)) out.push_back(r);
  }
  return out;
}

}  // namespace synth
