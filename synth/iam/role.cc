/*
 * Turns roles and their policies into AWS::IAM::Role and AWS::IAM::Policy resources. The
 * constructors of Role and Policy create the resource at once but give it a function for its
 * properties, so a statement that Role::AddToPolicy passes on to its Policy later is still
 * rendered. Those functions read the construct's own members through `this`, so the construct must
 * outlive its resource's rendering.
 */
#include "synth/iam/role.h"

#include <algorithm>

#include "synth/iam/limits.h"
#include "synth/name_order.h"
#include "synth/settings.h"

namespace synth::iam {
namespace {

bool Minimize(const Construct& c) { return c.RunSettings().minimize_policies; }

// Inline policy names in name order.
std::vector<std::string> PolicyNames(const PolicyDocumentSet& set) {
  // The map orders names by its own comparison, so they are sorted again with NameLess. Rendering
  // and Validate both use this list, which keeps problems in the order the policies are written.
  std::vector<std::string> names;
  for (const auto& [name, doc] : set) names.push_back(name);
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return NameLess(a, b); });
  return names;
}

// A reference to a role by name, which the role keeps beside its resource.
class ImportedRole : public Construct {
 public:
  using Construct::Construct;
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.Resource"; }
};

}  // namespace

ManagedPolicy* ManagedPolicy::FromArn(Construct& scope, std::string_view id, std::string arn) {
  return new ManagedPolicy(scope, id, Json(std::move(arn)));
}

// The statement has no resource, so this document would fail the identity policy check; it is
// rendered directly instead. The result is a copy, since `doc` ends here.
Json TrustPolicy(const ServicePrincipal& principal, bool minimize) {
  PolicyStatement statement;
  statement.AddActions({"sts:AssumeRole"});
  statement.AddPrincipal("Service", principal.service);
  PolicyDocument doc;
  doc.AddStatement(std::move(statement));
  return doc.Render(minimize);
}

Role::Role(Construct& scope, std::string_view id, RoleProps props) : Construct(scope, id), props_(std::move(props)) {
  new ImportedRole(*this, "Import" + Id());
  resource_ = new CfnResource(*this, "Resource", "AWS::IAM::Role");
  TagManager& tags = resource_->EnableTags();
  resource_->SetProperties([this, &tags] {
    const bool minimize = Minimize(*this);
    Json p = Json::object();
    p["AssumeRolePolicyDocument"] = TrustPolicy(props_.assumed_by, minimize);
    if (!props_.managed_policies.empty()) p["ManagedPolicyArns"] = props_.managed_policies;
    if (!props_.inline_policies.empty()) {
      Json policies = Json::array();
      for (const std::string& name : PolicyNames(props_.inline_policies)) {
        policies.push_back(Json{{"PolicyDocument", props_.inline_policies.at(name).Render(minimize)}, {"PolicyName", name}});
      }
      p["Policies"] = std::move(policies);
    }
    p["Tags"] = tags.RenderList();
    return p;
  });
  // Worked out once, from the inline policies alone; statements added later are not counted.
  for (const DeployWarning& w : InlinePolicyWarnings(props_.inline_policies, Minimize(*this))) {
    AddWarning(w.message, w.id);
  }
}

void Role::AddToPolicy(PolicyStatement statement) {
  if (default_policy_ == nullptr) default_policy_ = new Policy(*this, "DefaultPolicy", {this});
  default_policy_->AddStatement(std::move(statement));
}

// Covers the inline policies only. The default policy is a construct with its own Validate.
std::vector<std::string> Role::Validate() const {
  std::vector<std::string> problems;
  for (const std::string& name : PolicyNames(props_.inline_policies)) {
    for (std::string& p : props_.inline_policies.at(name).IdentityPolicyProblems()) problems.push_back(std::move(p));
  }
  return problems;
}

Policy::Policy(Construct& scope, std::string_view id, std::vector<const Role*> roles)
    : Construct(scope, id), roles_(std::move(roles)) {
  auto* resource = new CfnResource(*this, "Resource", "AWS::IAM::Policy");
  resource->SetProperties([this, resource] {
    const std::string logical_id = resource->LogicalId();
    Json role_names = Json::array();
    for (const Role* role : roles_) role_names.push_back(role->Name());
    Json p = Json::object();
    p["PolicyDocument"] = document_.Render(Minimize(*this));
    // Keeps the last 128 characters: an identifier of 130 loses its first two.
    p["PolicyName"] = logical_id.size() > 128 ? logical_id.substr(logical_id.size() - 128) : logical_id;
    p["Roles"] = std::move(role_names);
    return p;
  });
}

}  // namespace synth::iam
