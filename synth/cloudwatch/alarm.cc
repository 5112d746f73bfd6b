/*
 * Builds a CloudWatch alarm as a construct with one child resource, whose properties are read from
 * the stored props each time the template or tree is rendered.
 */
#include "synth/cloudwatch/alarm.h"

namespace synth::cloudwatch {
namespace {

const char* MissingDataText(TreatMissingData t) {
  switch (t) {
    case TreatMissingData::kBreaching: return "breaching";
    case TreatMissingData::kNotBreaching: return "notBreaching";
    case TreatMissingData::kIgnore: return "ignore";
    case TreatMissingData::kMissing: return "missing";
  }
  // Reached only by a value outside the enumerators.
  return "missing";
}

}  // namespace

Alarm::Alarm(Construct& scope, std::string_view id, AlarmProps props) : Construct(scope, id), props_(std::move(props)) {
  auto* resource = new CfnResource(*this, "Resource", "AWS::CloudWatch::Alarm");
  TagManager& tags = resource->EnableTags();
  // Captures the alarm itself and the tag set its resource owns, so both must outlive rendering;
  // tags added after construction still show up.
  resource->SetProperties([this, &tags] {
    Json p = Json::object();
    p["ActionsEnabled"] = props_.actions_enabled;
    if (!props_.alarm_description.empty()) p["AlarmDescription"] = props_.alarm_description;
    if (!props_.alarm_name.empty()) p["AlarmName"] = props_.alarm_name;
    p["ComparisonOperator"] = props_.comparison_operator;
    // Zero stands for not given and leaves the key out, whereas a threshold of 0 below is a real
    // value and is written.
    if (props_.datapoints_to_alarm > 0) p["DatapointsToAlarm"] = props_.datapoints_to_alarm;
    p["EvaluationPeriods"] = props_.evaluation_periods;
    p["MetricName"] = props_.metric.metric_name;
    p["Namespace"] = props_.metric.metric_namespace;
    p["Period"] = props_.metric.period_seconds;
    p["Statistic"] = props_.metric.statistic;
    p["Tags"] = tags.RenderList();
    p["Threshold"] = props_.threshold;
    p["TreatMissingData"] = MissingDataText(props_.treat_missing_data);
    return p;
  });
}

}  // namespace synth::cloudwatch
