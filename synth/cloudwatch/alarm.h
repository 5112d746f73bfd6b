// CloudWatch metrics and alarms.
//
//   synth::cloudwatch::Metric metric{.metric_namespace = "app", .metric_name = "errors",
//                                    .statistic = synth::cloudwatch::Stats::kAverage};
//   new synth::cloudwatch::Alarm(stack, "Errors", {.metric = metric, .threshold = 1, ...});
#pragma once

#include <string>

#include "synth/cfn.h"

namespace synth::cloudwatch {

struct Stats {
  static constexpr const char* kAverage = "Average";
};

/// A metric: a value, not a construct; it has no template entry of its own.
struct Metric {
  std::string metric_namespace;
  std::string metric_name;
  std::string statistic = Stats::kAverage;
  /// Seconds; five minutes unless given.
  double period_seconds = 300;
};

enum class TreatMissingData { kBreaching, kNotBreaching, kIgnore, kMissing };

struct AlarmProps {
  Metric metric;
  bool actions_enabled = true;
  std::string alarm_description;
  double datapoints_to_alarm = 0;  // 0: not given
  TreatMissingData treat_missing_data = TreatMissingData::kMissing;
  double evaluation_periods = 1;
  std::string alarm_name;
  double threshold = 0;
  std::string comparison_operator = "GreaterThanOrEqualToThreshold";
};

class Alarm : public Construct {
 public:
  Alarm(Construct& scope, std::string_view id, AlarmProps props);
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.cloudwatch.Alarm"; }

 private:
  AlarmProps props_;
};

}  // namespace synth::cloudwatch
