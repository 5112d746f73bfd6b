// IAM roles, their policies and the principals that may assume them.
//
//   synth::iam::ServicePrincipal lambda("lambda.amazonaws.com");
//   auto* managed = synth::iam::ManagedPolicy::FromArn(stack, "Basic", "arn:aws:iam::aws:policy/...");
//   auto* role = new synth::iam::Role(stack, "FnRole", {.assumed_by = lambda,
//                                                      .managed_policies = {managed->Arn()}});
//   role->Arn();  // {"Fn::GetAtt": ["FnRoleXXXXXXXX", "Arn"]}
#pragma once

#include <map>
#include <string>
#include <vector>

#include "synth/cfn.h"
#include "synth/iam/policy.h"

namespace synth::iam {

/// An AWS service that may assume a role.
struct ServicePrincipal {
  explicit ServicePrincipal(std::string service_name, std::string principal_region = "")
      : service(std::move(service_name)), region(std::move(principal_region)) {}
  std::string service;
  /// The region the principal is used in. It changes the service name only in opt-in regions'
  /// older forms, none of which this system deploys to, so no resource reads it: it is kept as
  /// the principal's setting, as the service's description gives it.
  std::string region;
};

/// A managed policy that exists outside the stack, known by its ARN.
class ManagedPolicy : public Construct {
 public:
  static ManagedPolicy* FromArn(Construct& scope, std::string_view id, std::string arn);
  /// The ARN as it is written into a role: a text or an intrinsic function.
  const Json& Arn() const { return arn_; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.iam.ManagedPolicy"; }

 private:
  ManagedPolicy(Construct& scope, std::string_view id, Json arn) : Construct(scope, id), arn_(std::move(arn)) {}
  Json arn_;
};

struct RoleProps {
  ServicePrincipal assumed_by;
  PolicyDocumentSet inline_policies;
  /// ARNs, texts or intrinsic functions.
  std::vector<Json> managed_policies;
};

class Policy;

/// An IAM role; statements added later go into its "DefaultPolicy".
class Role : public Construct {
 public:
  Role(Construct& scope, std::string_view id, RoleProps props);

  Json Arn() const { return GetAtt(*resource_, "Arn"); }
  Json Name() const { return Ref(*resource_); }

  /// Adds `statement` to the role's default policy, creating it on first use.
  void AddToPolicy(PolicyStatement statement);

  std::vector<std::string> Validate() const override;
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.iam.Role"; }

 private:
  RoleProps props_;
  CfnResource* resource_;
  Policy* default_policy_ = nullptr;
};

/// A policy resource attached to roles of the stack.
class Policy : public Construct {
 public:
  Policy(Construct& scope, std::string_view id, std::vector<const Role*> roles);
  void AddStatement(PolicyStatement statement) { document_.AddStatement(std::move(statement)); }
  std::vector<std::string> Validate() const override { return document_.IdentityPolicyProblems(); }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.iam.Policy"; }

 private:
  PolicyDocument document_;
  std::vector<const Role*> roles_;
};

/// The trust policy letting `principal` assume a role.
Json TrustPolicy(const ServicePrincipal& principal, bool minimize);

}  // namespace synth::iam
