// CloudWatch Logs: log groups, filter patterns and metric filters.
//
//   auto* group = new synth::logs::LogGroup(stack, "Logs", {"/aws/lambda/mailer", synth::logs::kTwoWeeks});
//   auto pattern = synth::logs::FilterPattern::AnyTermGroup({{"ERROR"}, {"Critical"}});
//   pattern.text;  // ?"ERROR" ?"Critical"
#pragma once

#include <string>
#include <vector>

#include "synth/cfn.h"

namespace synth::logs {

/// Retention periods, in days.
enum RetentionDays : int { kOneDay = 1, kOneWeek = 7, kTwoWeeks = 14, kOneMonth = 30 };

/// A filter pattern's text.
struct FilterPattern {
  std::string text;
  /// Matches events holding every term of any one group; throws synth::Error for no group or
  /// an empty group.
  static FilterPattern AnyTermGroup(const std::vector<std::vector<std::string>>& groups);
};

struct LogGroupProps {
  std::string log_group_name;
  RetentionDays retention;
};

/// A log group, retained when it leaves the stack.
class LogGroup : public Construct {
 public:
  LogGroup(Construct& scope, std::string_view id, LogGroupProps props);
  /// The group's name, as a reference.
  Json Name() const { return Ref(*resource_); }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.logs.LogGroup"; }

 private:
  LogGroupProps props_;
  CfnResource* resource_;
};

struct MetricFilterProps {
  LogGroup* log_group;
  std::string filter_name;
  FilterPattern filter_pattern;
  std::string metric_value;
  double default_value;
  std::string metric_name;
  std::string metric_namespace;
};

/// Turns matching log events into metric data points.
class MetricFilter : public Construct {
 public:
  MetricFilter(Construct& scope, std::string_view id, MetricFilterProps props);
  /// The filter's name as given.
  const std::string& PhysicalName() const { return props_.filter_name; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.logs.MetricFilter"; }

 private:
  MetricFilterProps props_;
};

}  // namespace synth::logs
