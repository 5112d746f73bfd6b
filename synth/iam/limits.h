// What IAM refuses in a role's inline policies at deploy time, checked while the role is
// declared: policy names, statement effects, and the policies' size together.
//
//   for (const auto& w : synth::iam::InlinePolicyWarnings(policies, /*minimize=*/false)) {
//     role->AddWarning(w.message, w.id);
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "synth/deploy_warning.h"
#include "synth/iam/policy.h"

namespace synth::iam {

/// IAM's longest policy name, in characters.
inline constexpr size_t kMaxPolicyNameLength = 128;
/// IAM's limit on one role's inline policies together, in characters without whitespace.
inline constexpr size_t kMaxRoleInlinePolicyCharacters = 10240;

/// Acknowledgement identifiers of the inline policy warnings.
inline constexpr const char* kPolicyNameId = "@aws-quenzel-ziru/iam:Role.inlinePolicyName";
inline constexpr const char* kStatementEffectId = "@aws-quenzel-ziru/iam:Role.statementEffect";
inline constexpr const char* kInlinePoliciesSizeId = "@aws-quenzel-ziru/iam:Role.inlinePoliciesSize";

/// A warning when IAM refuses `name` as a policy name (it takes 1 to 128 characters of
/// letters, digits and +=,.@_-); nothing otherwise.
std::optional<DeployWarning> PolicyNameWarning(std::string_view name);

/// One warning for each statement of `document` (the inline policy `name`) whose effect is
/// neither "Allow" nor "Deny", in statement order.
std::vector<DeployWarning> EffectWarnings(std::string_view name, const PolicyDocument& document);

/// The characters IAM counts in a rendered policy document: those of its JSON text, blanks,
/// tabs and line breaks left out.
size_t PolicyCharacters(const Json& rendered);

/// Every refusal that IAM would make of a role's inline policies: for each policy in name
/// order its name and then its statements' effects, and last their size together, counted on
/// the documents as the template holds them (`minimize` as for rendering).
std::vector<DeployWarning> InlinePolicyWarnings(const PolicyDocumentSet& policies, bool minimize);

}  // namespace synth::iam
