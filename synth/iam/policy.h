// IAM policy documents and statements.
//
// A document is read from the JSON object of a policy file (`PolicyDocument::FromJson`), which
// checks every statement as it is built, or built in code, statement by statement. Resources,
// principals and condition values are texts or references to other resources of the template
// (`synth::Ref`, `synth::GetAtt`, `synth::Join`), so a resource policy can name the resource it
// guards. A document renders into a template as an object with "Statement" and "Version";
// identity policies (a role's) and resource policies render through the same code. Rendering
// drops repeated values and statements, writes a list of one as the bare value, and orders the
// keys of condition and principal objects by name; with minimising on it also merges statements
// that can be merged and sorts their lists.
//
//   auto doc = synth::iam::PolicyDocument::FromJson(synth::ParseJson(text, "s3.json"));
//   doc.Render(false);  // {"Statement": [{"Action": "s3:GetObject", ...}], "Version": "2012-10-17"}
//
//   // A resource policy built in code: a queue (a plain CfnResource of type AWS::SQS::Queue)
//   // that only the rule `rule` may send to.
//   synth::iam::PolicyStatement send;
//   send.AddActions({"sqs:SendMessage"});
//   send.AddResources({synth::GetAtt(*queue, "Arn")});
//   send.AddPrincipal("Service", "events.amazonaws.com");
//   send.AddCondition("ArnEquals", {{"aws:SourceArn", synth::GetAtt(*rule, "Arn")}});
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "synth/json.h"

namespace synth::iam {

/// One statement of a policy document.
class PolicyStatement {
 public:
  /// Builds and checks a statement from its JSON form; throws synth::Error with the library's
  /// message for anything IAM would not take.
  static PolicyStatement FromJson(const Json& object);

  PolicyStatement() = default;
  void AddActions(const std::vector<std::string>& actions);
  /// Adds resources: ARN texts or references.
  void AddResources(const std::vector<Json>& resources);
  /// Adds principals of one kind ("Service", "AWS", ...): a text, a reference or a list of them.
  void AddPrincipal(const std::string& kind, const Json& value);
  /// Adds condition keys under `op` ("ArnEquals", ...); their values may hold references. For
  /// statements built in code, such as a resource policy guarded by the ARN of the rule that
  /// uses it; this stack's conditions all come from its policy files (FromJson).
  void AddCondition(const std::string& op, const Json& block);

  bool HasPrincipals() const { return !principals_.empty() || !not_principals_.empty(); }
  bool HasActions() const { return !actions_.empty() || !not_actions_.empty(); }
  bool HasResources() const { return !resources_.empty() || !not_resources_.empty(); }
  /// The effect as the file gave it ("Allow" when it gave none); not checked here.
  const Json& Effect() const { return effect_; }

  /// The rendered statement, keys in the order IAM documents use here.
  Json Render(bool sorted) const;

  /// Merges `other` into this statement when minimising allows it; returns whether it did.
  bool MergeFrom(const PolicyStatement& other);

 private:
  using Principals = std::vector<std::pair<std::string, std::vector<Json>>>;

  static void AddPrincipals(Principals& to, const Json& value);

  Json sid_;                 // null when absent
  Json effect_ = "Allow";
  std::vector<std::string> actions_, not_actions_;
  std::vector<Json> resources_, not_resources_;
  Principals principals_, not_principals_;
  Json condition_ = Json::object();
};

/// An IAM policy document: a list of statements.
class PolicyDocument {
 public:
  /// Builds a document from the JSON object of a policy file; throws synth::Error when the
  /// library refuses it.
  static PolicyDocument FromJson(const Json& object);

  void AddStatement(PolicyStatement statement) {
    statements_.push_back(std::move(statement));
    rendered_[0].reset();
    rendered_[1].reset();
  }
  const std::vector<PolicyStatement>& Statements() const { return statements_; }
  bool Empty() const { return statements_.empty(); }

  /// {"Statement": [...], "Version": "2012-10-17"}; `minimize` merges and sorts. Made once for
  /// each form: a run renders a document for the template, the tree file and its size check.
  const Json& Render(bool minimize) const;

  /// Problems that keep the document from serving as an identity policy (one per problem,
  /// statements in order).
  std::vector<std::string> IdentityPolicyProblems() const;

 private:
  Json RenderAnew(bool minimize) const;

  std::vector<PolicyStatement> statements_;
  /// The rendered forms, as written and minimised, once made.
  mutable std::optional<Json> rendered_[2];
};

/// Inline policies by name; rendered in name order.
using PolicyDocumentSet = std::map<std::string, PolicyDocument>;

}  // namespace synth::iam
