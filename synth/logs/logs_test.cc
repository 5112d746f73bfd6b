// Log groups, filter patterns and metric filters: the bodies they render and what they refuse.
#include "synth/logs/logs.h"

#include <gtest/gtest.h>

#include "synth/error.h"
#include "tests/stack_fixture.h"

namespace synth::logs {
namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::StackFixture;

// The cases cover both forms of the result: a lone group without a question mark, and several
// groups with one each. The term "a b" shows that a space inside the quotes does not split a term.
TEST(FilterPattern, AnyTermGroupQuotesTermsAndJoinsGroupsWithQuestionMarks) {
  const struct {
    std::vector<std::vector<std::string>> groups;
    std::string pattern;
  } cases[] = {
      {{{"ERROR"}}, R"("ERROR")"},
      {{{"ERROR", "mail"}}, R"("ERROR" "mail")"},
      {{{"ERROR"}, {"error"}, {"Critical"}}, R"(?"ERROR" ?"error" ?"Critical")"},
      {{{"a b", "c"}, {"d"}}, R"(?"a b" "c" ?"d")"},
      // A quote or a backslash inside a term is escaped, so the term stays one term.
      {{{R"(say "hi")"}, {R"(C:\mail)"}}, R"(?"say \"hi\"" ?"C:\\mail")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(FilterPattern::AnyTermGroup(c.groups).text, c.pattern);
  }
}

TEST(FilterPattern, NoGroupOrAnEmptyGroupIsRefused) {
  EXPECT_THROW(FilterPattern::AnyTermGroup({}), Error);
  // A valid group does not make up for an empty one beside it: groups are checked one by one as
  // they are turned into text, and the second throws.
  EXPECT_THROW(FilterPattern::AnyTermGroup({{"ERROR"}, {}}), Error);
}

TEST(LogGroup, RendersNameAndRetentionAndIsRetained) {
  StackFixture f;
  auto* named = new LogGroup(f.stack, "Named", {.log_group_name = "/aws/lambda/x", .retention = kTwoWeeks});
  // The omitted name is an empty string, which the callback takes as no name and leaves out of the
  // body.
  auto* unnamed = new LogGroup(f.stack, "Unnamed", {.retention = kOneMonth});
  // No tags were added, and the expected body has no Tags member even though the callback sets
  // one.
  EXPECT_EQ(StackFixture::Body(*named), R"({"LogGroupName":"/aws/lambda/x","RetentionInDays":14})");
  // Without a name CloudFormation names the group itself.
  EXPECT_EQ(StackFixture::Body(*unnamed), R"({"RetentionInDays":30})");
  // The whole entry also shows the resource type and the removal policies, which stand outside the
  // properties. Both policies are "Retain", so this text would not reveal the two arguments being
  // swapped.
  EXPECT_EQ(StackFixture::Entry(*named),
            R"({"Type":"AWS::Logs::LogGroup","Properties":{"LogGroupName":"/aws/lambda/x","RetentionInDays":14)"
            R"(},"UpdateReplacePolicy":"Retain","DeletionPolicy":"Retain"})");
}

TEST(MetricFilter, RendersTheTransformationAndRefersToItsGroup) {
  StackFixture f;
  auto* group = new LogGroup(f.stack, "Logs", {.log_group_name = "/aws/lambda/x", .retention = kTwoWeeks});
  auto* filter = new MetricFilter(f.stack, "Errors",
                                  {.log_group = group,
                                   .filter_name = "x-errors",
                                   .filter_pattern = FilterPattern::AnyTermGroup({{"ERROR"}, {"Critical"}}),
                                   .metric_value = "1",
                                   .default_value = 0,
                                   .metric_name = "x-errors",
                                   .metric_namespace = "x"});
  // The id is read from the group's resource rather than spelled out, so the expected Ref follows
  // whatever id the group was given.
  const std::string group_id = StackFixture::ResourceOf(*group).LogicalId();
  // The pattern's own quotes are escaped again as JSON text. The metric value is a string and
  // stays quoted, while the default value is a double and is expected as a bare 0.
  EXPECT_EQ(StackFixture::Body(*filter),
            R"({"FilterName":"x-errors","FilterPattern":"?\"ERROR\" ?\"Critical\"","LogGroupName":{"Ref":")" + group_id +
                R"("},"MetricTransformations":[{"DefaultValue":0,"MetricName":"x-errors","MetricNamespace":"x",)"
                R"("MetricValue":"1"}]})");
  EXPECT_EQ(filter->PhysicalName(), "x-errors");
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::logs
