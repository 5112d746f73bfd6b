// Template elements: constructs that contribute one entry to a stack's template.
//
// An element's logical identifier derives from its path below the stack, fixed when the element
// is created. A reference to another element (`Ref`, `GetAtt`) is a value that names the
// target's logical identifier; a resource renders its properties when the template is written.
//
//   auto* role = new synth::CfnResource(scope, "Resource", "AWS::IAM::Role");
//   role->SetProperties([=] { return synth::Json{{"Path", "/"}}; });
//   synth::Ref(*role);  // {"Ref": "RoleXXXXXXXX"}
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "synth/construct.h"

namespace synth {

/// A construct that contributes one entry to one section of the template.
class CfnElement : public Construct {
 public:
  CfnElement(Construct& scope, std::string_view id, std::string section);

  const std::string& Section() const { return section_; }
  /// The entry's name in its section, from the path below the stack: made at the first call,
  /// as every reference to the element asks for it.
  const std::string& LogicalId() const;
  /// The entry's body, references resolved.
  virtual Json Render() const = 0;

 private:
  std::string section_;
  mutable std::optional<std::string> logical_id_;
};

/// A CloudFormation resource.
class CfnResource : public CfnElement {
 public:
  using PropertiesFn = std::function<Json()>;

  CfnResource(Construct& scope, std::string_view id, std::string type);

  const std::string& Type() const { return type_; }
  /// How the properties are rendered; called each time the template or tree is written.
  void SetProperties(PropertiesFn properties) { properties_ = std::move(properties); }
  Json Properties() const;

  /// "Retain", "Delete", ... for replacement and deletion.
  void SetRemovalPolicy(std::string update_replace, std::string deletion) {
    update_replace_policy_ = std::move(update_replace);
    deletion_policy_ = std::move(deletion);
  }

  /// Records that the resource's `property` is the staged asset at `asset_path`, for the
  /// asset metadata of the template.
  void SetAssetMetadata(std::string asset_path, std::string property) {
    asset_path_ = std::move(asset_path);
    asset_property_ = std::move(property);
  }

  /// Leaves `property` out of the tree file, for properties that carry secrets: the tree file
  /// is for browsing the construct tree, and only the template needs the value.
  void OmitFromTree(std::string property) { omitted_from_tree_.push_back(std::move(property)); }

  /// Makes the resource taggable under its own type; returns its tag set.
  TagManager& EnableTags();
  TagManager* Tags() override { return tags_.get(); }

  Json Render() const override;
  /// Type and properties for the tree file, for CloudFormation's own ("AWS::") types only.
  Json TreeAttributes() const override;
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.CfnResource"; }

 private:
  std::string type_;
  PropertiesFn properties_;
  std::string update_replace_policy_;
  std::string deletion_policy_;
  std::string asset_path_;
  std::string asset_property_;
  std::vector<std::string> omitted_from_tree_;
  std::unique_ptr<TagManager> tags_;
};

/// A template entry with a fixed body (parameters, rules).
class CfnFixedElement : public CfnElement {
 public:
  CfnFixedElement(Construct& scope, std::string_view id, std::string section, Json body)
      : CfnElement(scope, id, std::move(section)), body_(std::move(body)) {}
  Json Render() const override { return body_; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.CfnElement"; }

 private:
  Json body_;
};

/// {"Ref": logical id of `target`}.
Json Ref(const CfnElement& target);
/// {"Ref": name} for a pseudo parameter such as "AWS::Partition".
Json RefPseudo(std::string_view name);
/// {"Fn::GetAtt": [logical id of `target`, attribute]}.
Json GetAtt(const CfnElement& target, std::string_view attribute);
/// {"Fn::Join": ["", parts]}.
Json Join(Json parts);

/// Every resource below `scope`, in walk order.
std::vector<CfnResource*> ResourcesBelow(Construct& scope);

}  // namespace synth
