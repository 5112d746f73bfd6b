// The context switches as one run reads them: defaults, JavaScript's truthiness, texts of other
// kinds of value, and integer parsing the way parseInt does it.
#include "synth/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "synth/json_reader.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

// An absent key still goes through its row's reader, so this also checks that a reader given
// nullptr leaves the default, true for the negated switches.
TEST(ParseSettings, DefaultsWithAnEmptyContext) {
  const Settings s = ParseSettings(Json::object(), DebugSwitches{});
  EXPECT_FALSE(s.path_metadata);
  EXPECT_FALSE(s.asset_metadata);
  EXPECT_TRUE(s.logical_id_metadata);
  EXPECT_FALSE(s.trace_logical_ids);
  EXPECT_TRUE(s.annotation_traces);
  EXPECT_TRUE(s.asset_staging);
  EXPECT_EQ(s.bootstrap_qualifier, "hnb659fds");
  EXPECT_EQ(s.asset_hash_salt, "");
  EXPECT_FALSE(s.suppress_template_indentation);
  EXPECT_EQ(s.stack_resource_limit, 500);
  EXPECT_FALSE(s.minimize_policies);
  EXPECT_FALSE(s.legacy_synthesis);
  EXPECT_FALSE(s.stack_name_duplicates_flag);
}

// Two of the keys set their field directly and one negates it, so each value is tried both ways.
// The text "false" is on because it is not empty, and empty lists and objects are on as in
// JavaScript.
TEST(ParseSettings, SwitchesAreOnWhenTruthy) {
  const struct {
    Json value;
    bool on;
  } cases[] = {{true, true}, {1, true}, {"x", true}, {"false", true}, {Json::array(), true}, {Json::object(), true},
               {false, false}, {0, false}, {0.0, false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Each inner pair of a key and a value becomes a member, so this builds an object rather than
    // a list.
    const Settings s = ParseSettings(Json{{"aws:cdk:enable-path-metadata", c.value},
                                          {"aws:cdk:disable-asset-staging", c.value},
                                          {"@aws-cdk/aws-iam:minimizePolicies", c.value}},
                                     DebugSwitches{});
    EXPECT_EQ(s.path_metadata, c.on);
    EXPECT_EQ(s.asset_staging, !c.on);
    EXPECT_EQ(s.minimize_policies, c.on);
  }
}

TEST(ParseSettings, TracesFollowTheVariablesAndTheContext) {
  EXPECT_TRUE(ParseSettings(Json::object(), {.debug = true}).trace_logical_ids);
  // The context is empty here, so its row has just set the traces on; the variable alone must turn
  // them off.
  EXPECT_FALSE(ParseSettings(Json::object(), {.disable_stack_trace = true}).annotation_traces);
  EXPECT_FALSE(ParseSettings(Json{{"aws:cdk:disable-stack-trace", true}}, {}).annotation_traces);
}

// Parsing only records these flags and does not throw. Both are tried with false: for the first it
// is the value that sets the flag, for the second it shows that presence counts and not
// truthiness.
TEST(ParseSettings, LegacyAndCdkV1FlagsAreRecordedForTheStackToRefuse) {
  EXPECT_TRUE(ParseSettings(Json{{"@aws-cdk/core:newStyleStackSynthesis", false}}, {}).legacy_synthesis);
  EXPECT_FALSE(ParseSettings(Json{{"@aws-cdk/core:newStyleStackSynthesis", true}}, {}).legacy_synthesis);
  // Present, whatever its value.
  EXPECT_TRUE(ParseSettings(Json{{"@aws-cdk/core:enableStackNameDuplicates", false}}, {}).stack_name_duplicates_flag);
}

// The qualifier takes any kind of value as its JavaScript text, 1e21 being where that text turns
// to exponent form; null counts as not given and keeps the default.
TEST(ParseSettings, QualifierAndSaltAreTexts) {
  const struct {
    Json value;
    std::string qualifier;
  } cases[] = {{"q", "q"}, {123, "123"}, {1.5, "1.5"}, {true, "true"}, {1e21, "1e+21"}, {nullptr, "hnb659fds"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ParseSettings(Json{{"@aws-cdk/core:bootstrapQualifier", c.value}}, {}).bootstrap_qualifier, c.qualifier);
  }
  EXPECT_EQ(ParseSettings(Json{{"@aws-cdk/core:assetHashSalt", "pepper"}}, {}).asset_hash_salt, "pepper");
}

// The limit goes through its text form first, which explains the odd rows: 0.0000005 is "5e-7" and
// so 5, the list is "8,9" and so 8, and "0x10" stops at the x and gives 0. Where no digit leads,
// as in "", "ten" and true, the default 500 stays. The twenty nines do not fit a 64-bit integer
// and round to the double 1e20.
TEST(ParseSettings, ResourceLimitIsReadTheWayParseIntReadsIt) {
  const struct {
    Json value;
    double limit;
  } cases[] = {
      {10, 10},         {"10", 10},       {" \t10 apples", 10}, {"+7", 7},          {"-3", -3},
      {12.9, 12},       {"12.9", 12},     {1e21, 1},            {"1e3", 1},         {0.0000005, 5},
      {"0x10", 0},      {"", 500},        {"ten", 500},         {true, 500},        {Json::array({"8", 9}), 8},
      {"\xC2\xA0 9", 9}, {"99999999999999999999", 1e20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(ParseSettings(Json{{"@aws-cdk/core:stackResourceLimit", c.value}}, {}).stack_resource_limit, c.limit);
  }
}

TEST(ContextText, AsJavaScriptsStringGivesIt) {
  EXPECT_EQ(ContextText(Json::array({1, nullptr, "a", Json::array({2, 3})})), "1,,a,2,3");
  EXPECT_EQ(ContextText(Json::object()), "[object Object]");
  // On its own null has a text; as a list member, above, it is empty.
  EXPECT_EQ(ContextText(nullptr), "null");
  // The sign of a negative zero is dropped, as JavaScript does.
  EXPECT_EQ(ContextText(-0.0), "0");
  EXPECT_EQ(ContextText(std::nan("")), "NaN");
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

// Fails for a new row whose reader and getter use different fields, or whose example is just the
// default, so the table's examples can be relied on by the test below.
TEST(ContextSwitches, EachRowsExampleGivesASettingOtherThanTheDefault) {
  const Settings none = ParseSettings(Json::object(), {});
  for (const ContextSwitch& row : ContextSwitches()) {
    SCOPED_TRACE(std::string(row.key));
    EXPECT_TRUE(IsSwitch(row.key));
    const Settings given = ParseSettings(Json{{std::string(row.key), ParseJson(row.example, "example")}}, {});
    EXPECT_NE(row.setting(given), row.setting(none));
  }
}

// A context cut down to the switches (what the program keeps of a context) reads the same as
// the whole context.
TEST(IsSwitch, AContextOfTheSwitchesAloneReadsTheSame) {
  // Neither key is a switch; the second shares the "aws:cdk:" prefix with real ones, so IsSwitch
  // has to compare whole keys.
  Json context = {{"stage", "dev"}, {"aws:cdk:bundling-stacks", Json::array({"**"})}};
  for (const ContextSwitch& row : ContextSwitches()) context[std::string(row.key)] = ParseJson(row.example, "example");
  Json switches = Json::object();
  for (const auto& [key, value] : context.items()) {
    if (IsSwitch(key)) switches[key] = value;
  }
  // Equal sizes mean that no switch was dropped and nothing else let in; a key listed twice in the
  // table would fail here too, as an object holds it once.
  EXPECT_EQ(switches.size(), ContextSwitches().size());
  EXPECT_FALSE(IsSwitch("stage"));
  // Settings has no comparison of its own, so the two results are compared as JSON, row by row.
  EXPECT_EQ(SettingsJson(ParseSettings(context, {})), SettingsJson(ParseSettings(switches, {})));
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
