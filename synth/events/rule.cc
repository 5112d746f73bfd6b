/*
 * Turns a duration into an EventBridge rate expression and renders a rule with its targets.
 * AddTarget only records a target and creates its permission; the rule's body is built by a
 * callback that reads the recorded targets when the properties are asked for, so targets may be
 * added after construction.
 */
#include "synth/events/rule.h"

#include <cmath>

#include "synth/error.h"
#include "synth/json_writer.h"
#include "synth/logical_id.h"

namespace synth::events {

Schedule Schedule::Rate(Duration duration) {
  const double minutes = duration.seconds / 60;
  // The negated comparison also refuses NaN, which a plain "minutes < 1" would let through.
  // Infinity equals its own floor, so it is the upper bound that stops it before the cast to an
  // integer.
  if (!(minutes >= 1) || minutes != std::floor(minutes) || minutes > 1e12) {
    throw Error("Rate must be a whole number of minutes, at least one; got " + JsNumber(minutes) + " minutes");
  }
  const auto whole = static_cast<long long>(minutes);
  const auto rate = [](long long n, const char* unit) {
    return Schedule{"rate(" + std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + ")"};
  };
  // Days are tried before hours because every whole day is also whole hours: 1440 gives 1 day,
  // 1500 gives 25 hours, 90 stays in minutes.
  if (whole % (24 * 60) == 0) return rate(whole / (24 * 60), "day");
  if (whole % 60 == 0) return rate(whole / 60, "hour");
  return rate(whole, "minute");
}

Rule::Rule(Construct& scope, std::string_view id, RuleProps props) : Construct(scope, id), props_(std::move(props)) {
  resource_ = new CfnResource(*this, "Resource", "AWS::Events::Rule");
  resource_->SetProperties([this] {
    Json targets = Json::array();
    for (const auto& [target, target_id] : targets_) {
      Json t = Json::object();
      t["Arn"] = target.function->Arn();
      t["Id"] = target_id;
      // Tests presence, not value, so an explicit 0 is still written.
      if (target.retry_attempts) t["RetryPolicy"] = Json{{"MaximumRetryAttempts", *target.retry_attempts}};
      targets.push_back(std::move(t));
    }
    Json p = Json::object();
    if (!props_.description.empty()) p["Description"] = props_.description;
    if (!props_.rule_name.empty()) p["Name"] = props_.rule_name;
    p["ScheduleExpression"] = props_.schedule.expression;
    p["State"] = props_.enabled ? "ENABLED" : "DISABLED";
    if (!targets.empty()) p["Targets"] = std::move(targets);
    return p;
  });
}

void Rule::AddTarget(const LambdaFunctionTarget& target) {
  // The id takes the size before the append, so the first target is Target0.
  targets_.emplace_back(target, "Target" + std::to_string(targets_.size()));
  const std::string permission_id = "AllowEventRule" + MakeUniqueId(target.function->PathComponents());
  // The id derives from the function's path, so a function added again finds its permission here;
  // its second target has been recorded already.
  if (FindChild(permission_id) != nullptr) return;
  auto* permission = new CfnResource(*this, permission_id, "AWS::Lambda::Permission");
  lambda::Function* function = target.function;
  permission->SetProperties([this, function] {
    Json p = Json::object();
    p["Action"] = "lambda:InvokeFunction";
    p["FunctionName"] = function->Arn();
    p["Principal"] = "events.amazonaws.com";
    p["SourceArn"] = Arn();
    return p;
  });
}

}  // namespace synth::events
