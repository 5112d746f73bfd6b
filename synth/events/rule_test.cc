// Schedule rules: rate expressions, the body they render and the permission each target gets.
#include "synth/events/rule.h"

#include <gtest/gtest.h>

#include <cmath>

#include "synth/error.h"
#include "tests/stack_fixture.h"

namespace synth::events {
namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::StackFixture;

// Checks rate expressions first, then the rules that carry them. The schedule tests go through
// Duration::Minutes, so a count of minutes is turned into seconds and back before it is judged.
// The rule tests build constructs in a fixture stack and compare the rendered JSON as text,
// including the permission that AddTarget puts below the rule.
TEST(ScheduleRate, LargestWholeUnit) {
  const struct {
    double minutes;
    const char* expression;
  } cases[] = {
      {1, "rate(1 minute)"},     {2, "rate(2 minutes)"},   {59, "rate(59 minutes)"}, {60, "rate(1 hour)"},
      {90, "rate(90 minutes)"},  {120, "rate(2 hours)"},   {1440, "rate(1 day)"},    {2880, "rate(2 days)"},
      {1500, "rate(25 hours)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(Schedule::Rate(Duration::Minutes(c.minutes)).expression, c.expression);
  }
}

// Zero, the negative, 0.5 and NaN fail the test for at least one minute, 1.5 fails the test for a
// whole number, and infinity passes both and is refused by the upper limit.
TEST(ScheduleRate, RefusesWhatIsNotAPositiveWholeNumberOfMinutes) {
  for (double minutes : {0.0, -2.0, 0.5, 1.5, std::nan(""), HUGE_VAL}) {
    SCOPED_TRACE(minutes);
    EXPECT_THROW(Schedule::Rate(Duration::Minutes(minutes)), Error);
  }
}

// A rule switched off still renders its schedule; only State changes. The second rule has every
// text property set and no target, so Targets is absent from both bodies.
TEST(Rule, RendersScheduleAndState) {
  StackFixture f;
  auto* disabled = new Rule(f.stack, "Off", {.enabled = false, .schedule = Schedule::Rate(Duration::Minutes(5))});
  // Without description, name or targets only what CloudFormation needs.
  EXPECT_EQ(StackFixture::Body(*disabled), R"j({"ScheduleExpression":"rate(5 minutes)","State":"DISABLED"})j");

  auto* rule = new Rule(f.stack, "Tick",
                        {.description = "every two minutes", .rule_name = "x-tick", .enabled = true,
                         .schedule = Schedule::Rate(Duration::Minutes(2))});
  EXPECT_EQ(StackFixture::Body(*rule),
            R"j({"Description":"every two minutes","Name":"x-tick","ScheduleExpression":"rate(2 minutes)","State":"ENABLED"})j");
}

// Adds one function twice to the same rule, which must give two targets but a single permission.
TEST(Rule, EachTargetOnceInvokedWithOnePermissionPerFunction) {
  StackFixture f;
  auto* role = new iam::Role(f.stack, "Role", {.assumed_by = iam::ServicePrincipal("lambda.amazonaws.com")});
  auto* fn = new lambda::Function(f.stack, "Fn",
                                  {.runtime = lambda::Runtime::ProvidedAl2023(),
                                   .handler = "bootstrap",
                                   .code = lambda::Code::FromAsset(testing_support::SourceDir() + "/vuzizeviva/aws-quenzel-ziru.zip"),
                                   .role = role});
  auto* rule = new Rule(f.stack, "Tick", {.schedule = Schedule::Rate(Duration::Minutes(2))});
  rule->AddTarget({.function = fn, .retry_attempts = 2});
  rule->AddTarget({.function = fn});
  // The ARN is rendered once from the function and spliced into the expected texts, so the test
  // doesn't depend on the form of its logical id.
  const std::string fn_arn = WriteJson(fn->Arn(), 0);
  // The retry count is held as a double yet must appear as 2, and the second target, added without
  // one, must have no RetryPolicy.
  EXPECT_EQ(WriteJson(StackFixture::ResourceOf(*rule).Properties()["Targets"], 0),
            R"([{"Arn":)" + fn_arn + R"(,"Id":"Target0","RetryPolicy":{"MaximumRetryAttempts":2}},{"Arn":)" + fn_arn +
                R"(,"Id":"Target1"}])");
  std::vector<const CfnResource*> permissions;
  // The rule's own resource lies below it too, so the permissions are picked out by type.
  for (const CfnResource* r : ResourcesBelow(*rule)) {
    if (r->Type() == "AWS::Lambda::Permission") permissions.push_back(r);
  }
  // An assertion that ends the test, because the next check indexes the first element.
  ASSERT_EQ(permissions.size(), 1u);
  // SourceArn refers to this rule's resource, which limits the permission to invocations by this
  // rule.
  EXPECT_EQ(WriteJson(permissions[0]->Properties(), 0),
            R"({"Action":"lambda:InvokeFunction","FunctionName":)" + fn_arn +
                R"(,"Principal":"events.amazonaws.com","SourceArn":{"Fn::GetAtt":[")" +
                StackFixture::ResourceOf(*rule).LogicalId() + R"(","Arn"]}})");
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::events
