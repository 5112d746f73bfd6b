// What AWS would refuse at deploy, reported by a run as warnings in the manifest: runtimes
// deprecated on the run's day (SOURCE_DATE_EPOCH or the clock) or unknown, the function's
// environment over 4 KB, inline policy names, effects and size that IAM refuses, code that would
// not start on the function's runtime and architecture. Warnings never
// change the exit status; a SOURCE_DATE_EPOCH that is not whole seconds is a fatal stop.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "synth/json_writer.h"
#include "synth/lambda/code/fixtures_test.h"
#include "tests/run_checks.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

using synth::Json;
using testing_support::RunResult;
using testing_support::ToolkitContext;
using testing_support::Workspace;
using Env = std::map<std::string, std::string>;
using Warnings = std::map<std::string, std::vector<std::string>>;

constexpr const char* kFunction = "/VuzIzevivaZiru-dev/aws-quenzel-plus";
constexpr const char* kRole = "/VuzIzevivaZiru-dev/quenzel-role-dev";
constexpr const char* kHandler = "/VuzIzevivaZiru-dev/LogRetentionaae0aa3c5b4d4f87b02d85b201efdd8a";
constexpr const char* kDeprecatedAck = " [ack: @aws-quenzel-ziru/lambda:Function.runtimeDeprecated]";

// Days as SOURCE_DATE_EPOCH values (midnight UTC).
constexpr const char* k2026_07_30 = "1785369600";
constexpr const char* k2026_07_31 = "1785456000";
constexpr const char* k2026_12_01 = "1796083200";
constexpr const char* k2027_05_01 = "1809129600";

// Runs the stage dev as the toolkit does, with the stage setting "runtime" (none when
// nullopt) and `extra` variables on top of the toolkit's.
RunResult RunDev(const Workspace& ws, std::optional<std::string> runtime, const Env& extra) {
  Json context = ToolkitContext("dev");
  if (runtime) context["environments"]["dev"]["runtime"] = *runtime;
  Env env = ws.ToolkitEnv(context);
  for (const auto& [k, v] : extra) env[k] = v;
  return ws.Run(env);
}

// Every warning of the manifest, by metadata key; each must carry a trace, as the toolkit's
// context leaves traces on.
Warnings ManifestWarnings(const Workspace& ws) {
  Warnings found;
  const Json manifest = e2e::ReadJson(ws, e2e::kManifest);
  for (const auto& [key, entries] : manifest["artifacts"]["VuzIzevivaZiru-dev"]["metadata"].items()) {
    for (const Json& entry : entries) {
      if (entry["type"] != "aws:cdk:warning") continue;
      EXPECT_TRUE(entry.contains("trace")) << entry.dump();
      found[key].push_back(entry["data"].get<std::string>());
    }
  }
  return found;
}

using e2e::ReplacePolicies;

// A policy file allowing s3:GetObject on `resource` (95 characters and the resource's, as IAM
// counts them), with `effect` when given.
std::string PolicyOn(const std::string& resource, const std::string& effect = "") {
  return R"({"Statement": [{"Action": "s3:GetObject", "Resource": ")" + resource + "\"" +
         (effect.empty() ? "" : R"(, "Effect": ")" + effect + "\"") + "}]}";
}

TEST(FunctionRuntime, StageSettingAgainstTheDay) {
  const std::string al2 = "Lambda runtime provided.al2 is deprecated since 2026-07-31. Move the function to "
                          "provided.al2023." + std::string(kDeprecatedAck);
  const struct {
    const char* name;
    std::optional<std::string> runtime;
    const char* day;
    std::string written;
    Warnings warnings;
  } cases[] = {
      {"no setting", std::nullopt, k2026_12_01, "provided.al2023", {}},
      {"empty setting", "", k2026_12_01, "provided.al2023", {}},
      {"provided.al2 the day before", "provided.al2", k2026_07_30, "provided.al2", {}},
      {"provided.al2 on its deprecation day", "provided.al2", k2026_07_31, "provided.al2", {{kFunction, {al2}}}},
      {"provided.al2 later", "provided.al2", k2026_12_01, "provided.al2", {{kFunction, {al2}}}},
      {"nodejs20.x past its block days",
       "nodejs20.x",
       k2026_12_01,
       "nodejs20.x",
       {{kFunction,
         {"Lambda runtime nodejs20.x is deprecated since 2026-04-30; Lambda refuses to create functions on it from "
          "2026-08-31 and to update them from 2026-09-30. Move the function to nodejs24.x." +
              std::string(kDeprecatedAck),
          // The sample archive is an OS-only function's: on Node.js its handler names no module.
          "The handler \"bootstrap\" names no module (a Node.js handler is the module's path, a \".\" and the "
          "function's name, such as index.handler): every invocation fails (Runtime.MalformedHandlerName). Set the "
          "stage's lambdahandler to module.function. [ack: @aws-quenzel-ziru/lambda:Function.codeNoEntrypoint]"}}}},
      {"unknown, on any day",
       "python3.13",
       "0",
       "python3.13",
       {{kFunction,
         {"Lambda runtime \"python3.13\" is not one this program knows, so whether Lambda still accepts it cannot be "
          "checked. Use a runtime Lambda supports, such as nodejs24.x or provided.al2023. "
          "[ack: @aws-quenzel-ziru/lambda:Function.runtimeUnknown]"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const RunResult run = RunDev(ws, c.runtime, {{"SOURCE_DATE_EPOCH", c.day}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Json function = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::Lambda::Function");
    EXPECT_EQ(function["Properties"]["Runtime"], c.written);
    EXPECT_EQ(ManifestWarnings(ws), c.warnings);
  }
}

// The handler's runtime is checked as well, on the handler's own construct.
TEST(HandlerRuntime, DeprecatedOnlyWhereTheRegionGivesTheOlderNode) {
  const Warnings cn = {{kHandler,
                        {"Lambda runtime nodejs22.x is deprecated since 2027-04-30; Lambda refuses to create functions "
                         "on it from 2027-06-01 and to update them from 2027-07-01. Move the function to nodejs24.x." +
                         std::string(kDeprecatedAck)}}};
  const struct {
    const char* region;
    const char* day;
    Warnings warnings;
  } cases[] = {
      {"eu-west-1", k2027_05_01, {}},
      {"cn-north-1", k2026_12_01, {}},
      {"cn-north-1", k2027_05_01, cn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " " + c.day);
    Workspace ws;
    const RunResult run = RunDev(ws, std::nullopt, {{"CDK_DEFAULT_REGION", c.region}, {"SOURCE_DATE_EPOCH", c.day}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ManifestWarnings(ws), c.warnings);
  }
}

TEST(SourceDateEpoch, NotWholeSecondsIsAFatalStopBeforeAnythingIsStaged) {
  const std::string must = "SOURCE_DATE_EPOCH must be a whole number of seconds since 1970-01-01 00:00:00 UTC, got ";
  const struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {"", "\"\""},
      {"1.5", "\"1.5\""},
      {"1796083200.0", "\"1796083200.0\""},
      {"2026-12-01", "\"2026-12-01\""},
      {" 1796083200", "\" 1796083200\""},
      {"1796083200\n", "\"1796083200\\n\""},
      {"+1796083200", "\"+1796083200\""},
      {"1e9", "\"1e9\""},
      {"253402300800", "\"253402300800\""},  // past year 9999
      {std::string(50, '9'), "\"" + std::string(40, '9') + "\"... (50 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Workspace ws;
    const RunResult run = RunDev(ws, std::nullopt, {{"SOURCE_DATE_EPOCH", c.value}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(e2e::FatalMessage(run.err), must + c.shown) << run.err;
    EXPECT_EQ(ws.List("cdk.out"), std::vector<std::string>{});
  }
}

// The stack as the repository declares it, checked against the clock as a toolkit run is: no
// warning. When this fails, Lambda has deprecated a runtime the stack uses by default (the
// message says which and what replaces it): move the default, or the handler's region table,
// and the runtime table's dates along with Lambda's.
TEST(DefaultStack, NoWarningOnTheClocksDay) {
  Workspace ws;
  const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ManifestWarnings(ws), Warnings{});
}

// The bytes the function's environment takes in the expected assembly without its password's
// value: a password of n plain characters makes the environment take this plus n. Taken from
// the reviewed assembly, so that a new environment variable changes no test.
size_t EnvironmentBytesBesidesPassword() {
  const Json function = e2e::FirstResource(e2e::Expected().tmpl, "AWS::Lambda::Function");
  const std::string variables = synth::WriteJson(function["Properties"]["Environment"]["Variables"], 0);
  const std::string password = synth::WriteJson(Json(testing_support::kSamplePassword), 0);
  return variables.size() - (password.size() - 2);  // its quotes stay
}

TEST(DeployChecks, EachRefusalIsAWarningOnItsConstruct) {
  const std::string r5100(5100, 'r');
  // Passwords that make the environment take 4110 bytes, and exactly Lambda's 4096.
  const size_t besides = EnvironmentBytesBesidesPassword();
  ASSERT_LT(besides, 4096u - 14);
  const struct {
    const char* name;
    std::map<std::string, std::string> policies;
    Env extra;
    Warnings warnings;
  } cases[] = {
      {"environment over 4 KB",
       {{"s3.json", PolicyOn("*")}},
       {{"SENDGRID_PW", std::string(4110 - besides, 'x')}},
       {{kFunction,
         {"The function's environment variables take 4110 bytes, measured as Lambda does (names and values as one "
          "JSON object); Lambda refuses more than 4 KB (4096 bytes) for a function's environment variables "
          "together. [ack: @aws-quenzel-ziru/lambda:Function.environmentSize]"}}}},
      {"environment of 4 KB exactly", {{"s3.json", PolicyOn("*")}}, {{"SENDGRID_PW", std::string(4096 - besides, 'x')}}, {}},
      {"policy name with a blank",
       {{"mail policy.json", PolicyOn("*")}},
       {},
       {{kRole,
         {"Inline policy name \"mail policy.json\" is one IAM refuses: a policy name is 1 to 128 characters of "
          "letters, digits and +=,.@_- (this one has 16 characters). "
          "[ack: @aws-quenzel-ziru/iam:Role.inlinePolicyName]"}}}},
      {"policies together over 10,240 characters",
       {{"a.json", PolicyOn(r5100)}, {"b.json", PolicyOn(r5100)}},
       {},
       {{kRole,
         {"The role's inline policies take 10390 characters without whitespace; IAM refuses more than 10240 for one "
          "role's inline policies together. [ack: @aws-quenzel-ziru/iam:Role.inlinePoliciesSize]"}}}},
      {"statement effect",
       {{"s3.json", PolicyOn("*", "allow")}},
       {},
       {{kRole,
         {"Inline policy \"s3.json\", statement 1: IAM refuses the Effect \"allow\"; a statement's Effect is "
          "\"Allow\" or \"Deny\". [ack: @aws-quenzel-ziru/iam:Role.statementEffect]"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ReplacePolicies(ws, c.policies);
    const RunResult run = RunDev(ws, std::nullopt, c.extra);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ManifestWarnings(ws), c.warnings);
  }
}

// The stage setting "architecture": arm64 is written, x86_64 (the default) is not; anything
// else stops the run before anything is staged.
TEST(FunctionArchitecture, StageSetting) {
  const struct {
    std::optional<std::string> value;
    int status;
    Json architectures;  // null: none written
  } cases[] = {
      {std::nullopt, 0, nullptr},
      {"", 0, nullptr},
      {"x86_64", 0, nullptr},
      {"arm64", 0, Json::array({"arm64"})},
      {"aarch64", 2, nullptr},
      {"ARM64", 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    Workspace ws;
    Json context = ToolkitContext("dev");
    if (c.value) context["environments"]["dev"]["architecture"] = *c.value;
    const RunResult run = ws.RunWithContext(context);
    ASSERT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_EQ(run.err, "stage setting \"architecture\" must be \"x86_64\" or \"arm64\" (missing or empty means "
                         "x86_64), got \"" + *c.value + "\"\n");
      EXPECT_EQ(ws.List("cdk.out"), std::vector<std::string>{});
      continue;
    }
    const Json function = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::Lambda::Function");
    EXPECT_EQ(function["Properties"].value("Architectures", Json()), c.architectures);
    if (!c.architectures.is_null()) {
      EXPECT_EQ(function["Properties"].begin().key(), "Architectures");
    }
    // The sample archive's bootstrap is a script: it runs on either architecture.
    EXPECT_EQ(ManifestWarnings(ws), Warnings{});
  }
}

// A finding of the code check reaches the manifest as a warning on the function, and the run
// still succeeds.
TEST(FunctionCode, FindingIsAWarningOnTheFunction) {
  Workspace ws;
  ws.Write("vuzizeviva/aws-quenzel-ziru.zip",
           code_fixtures::Zip({{.name = "bootstrap", .data = "#!/bin/sh\n", .mode = 0644}}));
  const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  const Warnings warnings = ManifestWarnings(ws);
  ASSERT_EQ(warnings.count(kFunction), 1u);
  ASSERT_EQ(warnings.at(kFunction).size(), 1u);
  EXPECT_TRUE(warnings.at(kFunction)[0].starts_with("The function's code archive: bootstrap has mode 0644, not "
                                                    "executable by all."))
      << warnings.at(kFunction)[0];
  EXPECT_TRUE(warnings.at(kFunction)[0].ends_with(" [ack: @aws-quenzel-ziru/lambda:Function.codePermissions]"));
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
