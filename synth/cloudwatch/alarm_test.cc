// Alarms: the body they render from a metric and their settings.
#include "synth/cloudwatch/alarm.h"

#include <gtest/gtest.h>

#include "tests/stack_fixture.h"

namespace synth::cloudwatch {
namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::StackFixture;

const Metric kErrors{.metric_namespace = "x", .metric_name = "x-errors", .statistic = Stats::kAverage};

TEST(Alarm, RendersTheMetricAndEveryGivenSetting) {
  StackFixture f;
  auto* alarm = new Alarm(f.stack, "Errors",
                          {.metric = kErrors,
                           .actions_enabled = true,
                           .alarm_description = "Looks for \"ERROR\"",
                           .datapoints_to_alarm = 1,
                           .treat_missing_data = TreatMissingData::kMissing,
                           .evaluation_periods = 5,
                           .alarm_name = "x-error",
                           .threshold = 1});
  EXPECT_EQ(StackFixture::Body(*alarm),
            R"({"ActionsEnabled":true,"AlarmDescription":"Looks for \"ERROR\"","AlarmName":"x-error",)"
            R"("ComparisonOperator":"GreaterThanOrEqualToThreshold","DatapointsToAlarm":1,"EvaluationPeriods":5,)"
            R"("MetricName":"x-errors","Namespace":"x","Period":300,"Statistic":"Average","Threshold":1,)"
            R"("TreatMissingData":"missing"})");
}

TEST(Alarm, LeavesOutWhatIsNotGiven) {
  StackFixture f;
  auto* alarm = new Alarm(f.stack, "Bare", {.metric = kErrors, .actions_enabled = false});
  // No description, name or datapoints: CloudFormation's defaults apply.
  EXPECT_EQ(StackFixture::Body(*alarm),
            R"({"ActionsEnabled":false,"ComparisonOperator":"GreaterThanOrEqualToThreshold","EvaluationPeriods":1,)"
            R"("MetricName":"x-errors","Namespace":"x","Period":300,"Statistic":"Average","Threshold":0,)"
            R"("TreatMissingData":"missing"})");
}

TEST(Alarm, MissingDataIsWrittenAsCloudWatchNamesIt) {
  const struct {
    TreatMissingData treat;
    const char* text;
  } cases[] = {
      {TreatMissingData::kBreaching, "breaching"},
      {TreatMissingData::kNotBreaching, "notBreaching"},
      {TreatMissingData::kIgnore, "ignore"},
      {TreatMissingData::kMissing, "missing"},
  };
  StackFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Props assigned member by member: GCC 12 reports a false array-bounds error for this
    // designated initialiser inside the loop.
    AlarmProps props;
    props.metric = kErrors;
    props.treat_missing_data = c.treat;
    auto* alarm = new Alarm(f.stack, c.text, std::move(props));
    // Compared as a text: GCC 12 reports a false array-bounds error for the JSON comparison here.
    EXPECT_EQ(StackFixture::ResourceOf(*alarm).Properties()["TreatMissingData"].get<std::string>(), c.text);
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::cloudwatch
