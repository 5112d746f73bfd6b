// EventBridge rules that fire on a schedule and invoke targets.
//
//   auto* rule = new synth::events::Rule(stack, "Tick", {
//       .description = "every two minutes", .rule_name = "tick", .enabled = true,
//       .schedule = synth::events::Schedule::Rate(synth::Duration::Minutes(2))});
//   rule->AddTarget(synth::events::LambdaFunctionTarget{fn, 2});
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "synth/cfn.h"
#include "synth/duration.h"
#include "synth/lambda/function.h"

namespace synth::events {

/// When a rule fires.
struct Schedule {
  std::string expression;
  /// "rate(N unit)" in the largest whole unit (days, hours, minutes); throws synth::Error
  /// for a duration that is not a positive whole number of minutes.
  static Schedule Rate(Duration duration);
};

/// A Lambda function invoked by a rule.
struct LambdaFunctionTarget {
  lambda::Function* function;
  std::optional<double> retry_attempts;
};

struct RuleProps {
  std::string description;
  std::string rule_name;
  bool enabled = true;
  Schedule schedule;
};

class Rule : public Construct {
 public:
  Rule(Construct& scope, std::string_view id, RuleProps props);

  /// Adds the function as the rule's next target and lets EventBridge invoke it.
  void AddTarget(const LambdaFunctionTarget& target);
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.events.Rule"; }

 private:
  /// The rule's ARN, which guards the invoke permission of each target.
  Json Arn() const { return GetAtt(*resource_, "Arn"); }

  RuleProps props_;
  CfnResource* resource_;
  std::vector<std::pair<LambdaFunctionTarget, std::string>> targets_;  // with their ids
};

}  // namespace synth::events
