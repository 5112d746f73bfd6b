// A run as the toolkit starts it: which context and variables end it how (status 1 with one
// time-stamped line, status 2 with the refusal's message, status 0 with an assembly), and what
// the stage and the toolkit's variables make of the stack.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/run_checks.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

namespace fs = std::filesystem;
using synth::Json;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::ToolkitContext;
using testing_support::Workspace;
using Env = std::map<std::string, std::string>;

/// A run of the stage dev under the toolkit with something changed.
struct Case {
  const char* name;
  std::function<void(Json& context)> edit_context;           // may be empty
  std::function<void(Env& env, const Workspace&)> edit_env;  // may be empty
  std::string message;
};

RunResult RunCase(const Workspace& ws, const Case& c) {
  Json context = ToolkitContext("dev");
  if (c.edit_context) c.edit_context(context);
  Env env = ws.ToolkitEnv(context);
  if (c.edit_env) c.edit_env(env, ws);
  return ws.Run(env);
}

TEST(EntryRun, MissingStageOrEnvironmentsIsAFatalStop) {
  const std::string nil = "application stage was nil -- pass a stage to CDK via context";
  const std::vector<Case> cases = {
      {"no stage", [](Json& c) { c.erase("stage"); }, nullptr, nil},
      {"stage null", [](Json& c) { c["stage"] = nullptr; }, nullptr, nil},
      {"no environments", [](Json& c) { c.erase("environments"); }, nullptr, "no environments context found dev"},
      {"environments null", [](Json& c) { c["environments"] = nullptr; }, nullptr, "no environments context found dev"},
      // The stage is printed as it is, so an empty one leaves the blank at the end of the line.
      {"empty stage, no environments",
       [](Json& c) {
         c["stage"] = "";
         c.erase("environments");
       },
       nullptr, "no environments context found "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const RunResult run = RunCase(ws, c);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(e2e::FatalMessage(run.err), c.message) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(ws.Exists(e2e::kManifest));
  }
}

// A password that is missing, or that is not UTF-8 text (the template could only hold it
// rewritten), stops the run with a line that names the variable and never shows its value.
TEST(EntryRun, MissingOrUnusablePasswordIsAFatalStopThatSaysWhatToSet) {
  const auto set = [](const std::string& value) {
    return [value](Env& env, const Workspace&) { env["SENDGRID_PW"] = value; };
  };
  const std::vector<Case> cases = {
      {"unset", nullptr, [](Env& env, const Workspace&) { env.erase("SENDGRID_PW"); }, ""},
      {"empty", nullptr, set(""), ""},
      {"a byte that is no UTF-8", nullptr, set("SAMPLE-ONLY-not-a-KMS-ciphertext\xff\n\t\t"), ""},
      {"a cut-off character", nullptr, set("SAMPLE-ONLY-not-a-KMS-ciphertext\xE2\x82"), ""},
      {"an encoded surrogate", nullptr, set("SAMPLE-ONLY-not-a-KMS-ciphertext\xED\xA0\x80"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const RunResult run = RunCase(ws, c);
    EXPECT_EQ(run.status, 1) << run.err;
    const auto message = e2e::FatalMessage(run.err);
    ASSERT_TRUE(message.has_value()) << run.err;
    EXPECT_NE(message->find("SENDGRID_PW"), std::string::npos) << *message;
    EXPECT_FALSE(e2e::ShowsPassword(run)) << run.err;
    EXPECT_FALSE(ws.Exists(e2e::kTemplate));
  }
}

// The stamp is the local time: with the zone fourteen hours ahead of UTC it differs from UTC's
// clock, and it falls between the moments before and after the run.
TEST(EntryRun, FatalLineCarriesTheLocalTime) {
  Workspace ws;
  Json context = ToolkitContext("dev");
  context.erase("stage");
  Env env = ws.ToolkitEnv(context);
  env["TZ"] = "XST-14";
  const std::time_t before = std::time(nullptr);
  const RunResult run = ws.Run(env);
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(run.status, 1) << run.err;
  std::tm stamp{};
  ASSERT_NE(::strptime(run.err.c_str(), "%Y/%m/%d %H:%M:%S", &stamp), nullptr) << run.err;
  const std::time_t shown = ::timegm(&stamp) - 14 * 3600;
  EXPECT_LE(before, shown) << run.err;
  EXPECT_LE(shown, after) << run.err;
}

TEST(EntryRun, IllTypedContextAndUnusableToolkitInputsEndWithStatusTwo) {
  const auto set = [](const char* key, Json value) { return [key, value](Json& c) { c[key] = value; }; };
  const auto var = [](const char* name, std::string value) {
    return [name, value](Env& env, const Workspace&) { env[name] = value; };
  };
  const std::vector<Case> cases = {
      {"stage a number", set("stage", 3), nullptr, "stage"},
      {"stage a list", set("stage", Json::array({"dev"})), nullptr, "stage"},
      {"stage an object", set("stage", Json{{"name", "dev"}}), nullptr, "stage"},
      {"stage true", set("stage", true), nullptr, "stage"},
      {"environments a list", set("environments", Json::array()), nullptr, "environments"},
      {"environments a text", set("environments", "dev"), nullptr, "environments"},
      {"stage entry a text", [](Json& c) { c["environments"]["dev"] = "quenzel-role-dev"; }, nullptr, "dev"},
      // Every stage is read, so a bad setting of a stage not being built still ends the run.
      {"setting a number in another stage", [](Json& c) { c["environments"]["prod"]["rolename"] = 5; }, nullptr,
       "prod"},
      {"underscore in the stack name",
       [](Json& c) {
         c["stage"] = "dev_1";
         c["environments"]["dev_1"] = c["environments"]["dev"];
       },
       nullptr, "Stack name must match the regular expression: /^[A-Za-z][A-Za-z0-9-]*$/, got 'VuzIzevivaZiru-dev_1'"},
      {"stack name duplicates flag, whatever its value", set("@aws-cdk/core:enableStackNameDuplicates", false), nullptr,
       "Unsupported feature flag '@aws-cdk/core:enableStackNameDuplicates'. This flag existed on CDKv1 but has been "
       "removed in CDKv2. CDK will now behave as the same as when the flag is enabled."},
      // Only the bootstrap-based layout is built; turning it off must not pass silently.
      {"legacy synthesis layout asked for", set("@aws-cdk/core:newStyleStackSynthesis", false), nullptr,
       "'@aws-cdk/core:newStyleStackSynthesis' off"},
      {"CDK_OUTDIR empty", nullptr, var("CDK_OUTDIR", ""), "CDK_OUTDIR"},
      {"CDK_CONTEXT_JSON not JSON", nullptr, var("CDK_CONTEXT_JSON", R"({"stage": "dev")"), "CDK_CONTEXT_JSON"},
      {"CDK_CONTEXT_JSON a list", nullptr, var("CDK_CONTEXT_JSON", R"(["stage", "dev"])"), "CDK_CONTEXT_JSON"},
      {"overflow file not JSON", nullptr,
       [](Env& env, const Workspace& ws) {
         ws.Write("overflow.json", R"({"stage": )");
         env["CONTEXT_OVERFLOW_LOCATION_ENV"] = "overflow.json";
       },
       "overflow.json"},
      {"overflow file missing", nullptr, var("CONTEXT_OVERFLOW_LOCATION_ENV", "missing-overflow.json"),
       "missing-overflow.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const RunResult run = RunCase(ws, c);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(e2e::FatalMessage(run.err), std::nullopt) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(ws.Exists(e2e::kTemplate));
  }
}

// The output directory is made before the stage is read, so a missing stage does not hide it.
TEST(EntryRun, OutdirThatIsAFileIsRefusedAndKept) {
  Workspace ws;
  ws.Write("not-a-dir", "the user's file");
  Json context = ToolkitContext("dev");
  context.erase("stage");
  Env env = ws.ToolkitEnv(context);
  env["CDK_OUTDIR"] = "not-a-dir";
  const RunResult run = ws.Run(env);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("not-a-dir must be a directory"), std::string::npos) << run.err;
  EXPECT_EQ(ws.Read("not-a-dir"), "the user's file");
}

// An empty account or region is kept as it is: every file is written with it, and only reading
// the assembly back refuses the environment.
TEST(EntryRun, EmptyAccountOrRegionWritesEverythingThenFails) {
  struct EnvCase {
    const char* name;
    std::function<void(Env&)> edit;
    std::string environment;
    std::string bucket;
  };
  const std::vector<EnvCase> cases = {
      {"account unset", [](Env& e) { e.erase("CDK_DEFAULT_ACCOUNT"); }, "aws:///eu-west-1",
       "cdk-hnb659fds-assets--eu-west-1"},
      {"region empty", [](Env& e) { e["CDK_DEFAULT_REGION"] = ""; }, "aws://123456789012/",
       "cdk-hnb659fds-assets-123456789012-"},
      {"both unset",
       [](Env& e) {
         e.erase("CDK_DEFAULT_ACCOUNT");
         e.erase("CDK_DEFAULT_REGION");
       },
       "aws:///", "cdk-hnb659fds-assets--"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    Env env = ws.ToolkitEnv(ToolkitContext("dev"));
    c.edit(env);
    const RunResult run = ws.Run(env);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("Unable to parse environment specification \"" + c.environment +
                           "\". Expected format: aws://account/region"),
              std::string::npos)
        << run.err;
    for (const char* file : {e2e::kTemplate, e2e::kAssetManifest, "cdk.out/tree.json", e2e::kManifest}) {
      EXPECT_TRUE(ws.Exists(file)) << file;
    }
    ASSERT_TRUE(ws.Exists("cdk.out/cdk.out"));
    EXPECT_EQ(ws.Read("cdk.out/cdk.out"), R"({"version":"36.0.0"})");
    const Json manifest = e2e::ReadJson(ws, e2e::kManifest);
    EXPECT_EQ(manifest["artifacts"]["VuzIzevivaZiru-dev"]["environment"], c.environment);
    const Json assets = e2e::ReadJson(ws, e2e::kAssetManifest);
    ASSERT_EQ(assets["files"].size(), e2e::Expected().file_assets);
    for (const auto& [hash, file] : assets["files"].items()) {
      for (const auto& [key, destination] : file["destinations"].items()) {
        EXPECT_EQ(destination["bucketName"], c.bucket);
      }
    }
  }
}

TEST(EntryRun, EmptyStageNamesTheStackByItsPrefixAlone) {
  Workspace ws;
  Json context = ToolkitContext("");
  context["environments"][""] = context["environments"]["dev"];
  const RunResult run = ws.RunWithContext(context);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ws.Exists("cdk.out/VuzIzevivaZiru-.template.json"));
  EXPECT_TRUE(e2e::ReadJson(ws, e2e::kManifest)["artifacts"].contains("VuzIzevivaZiru-"));
}

// Past 128 characters the stack name and artifact drop what a stack name may not hold, while
// paths keep the identifier as it was given.
TEST(EntryRun, LongStageGivesAStrippedStackNameAndKeepsTheFullPath) {
  std::string stage;
  for (int i = 0; i < 20; ++i) stage += "stage_";
  ASSERT_EQ(stage.size(), 120u);
  const std::string id = "VuzIzevivaZiru-" + stage;
  std::string name = "VuzIzevivaZiru";
  for (int i = 0; i < 20; ++i) name += "stage";

  Workspace ws;
  Json context = ToolkitContext(stage);
  context["environments"][stage] = context["environments"]["dev"];
  const RunResult run = ws.RunWithContext(context);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ws.Exists("cdk.out/" + name + ".template.json"));
  const Json manifest = e2e::ReadJson(ws, e2e::kManifest);
  ASSERT_TRUE(manifest["artifacts"].contains(name)) << manifest["artifacts"].dump();
  const Json& artifact = manifest["artifacts"][name];
  EXPECT_EQ(artifact["displayName"], id);
  EXPECT_EQ(artifact["properties"]["templateFile"], name + ".template.json");
  ASSERT_FALSE(artifact["metadata"].empty());
  for (const auto& [key, entries] : artifact["metadata"].items()) {
    EXPECT_EQ(key.rfind("/" + id, 0), 0u) << key;
  }
}

TEST(EntryRun, EveryStageTagsTheEnvironmentDev) {
  Workspace ws;
  const RunResult run = ws.RunWithContext(ToolkitContext("prod"));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json manifest = e2e::ReadJson(ws, e2e::kManifest);
  EXPECT_EQ(manifest["artifacts"]["VuzIzevivaZiru-prod"]["properties"]["tags"],
            (Json{{"t_AppId", "SVC58274"}, {"t_dcl", "2"}, {"t_env", "dev"}}));
  const Json role =
      e2e::FirstResource(e2e::ReadJson(ws, "cdk.out/VuzIzevivaZiru-prod.template.json"), "AWS::IAM::Role");
  EXPECT_EQ(role["Properties"]["Tags"][2], (Json{{"Key", "t_env"}, {"Value", "dev"}}));
}

// The toolkit moves entries that do not fit into its variable to a file; the file's entries are
// entered last and win.
TEST(EntryRun, OverflowFileEntriesAreReadAndOverride) {
  struct OverflowCase {
    const char* name;
    std::function<void(Json&)> edit_variable;
  };
  const std::vector<OverflowCase> cases = {
      {"stage only in the file", [](Json& c) { c.erase("stage"); }},
      {"the file overrides the variable", [](Json& c) { c["stage"] = "prod"; }},
  };
  for (const OverflowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    Json context = ToolkitContext("dev");
    c.edit_variable(context);
    ws.Write("overflow.json", R"({"stage": "dev"})");
    Env env = ws.ToolkitEnv(context);
    env["CONTEXT_OVERFLOW_LOCATION_ENV"] = "overflow.json";
    const RunResult run = ws.Run(env);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ws.Exists(e2e::kTemplate));
    EXPECT_FALSE(ws.Exists("cdk.out/VuzIzevivaZiru-prod.template.json"));
  }
}

TEST(EntryRun, OutdirIsMadeWithItsParents) {
  Workspace ws;
  Env env = ws.ToolkitEnv(ToolkitContext("dev"));
  env["CDK_OUTDIR"] = "out/nested/assembly";
  const RunResult run = ws.Run(env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(ws.Exists("out/nested/assembly/manifest.json"));
  EXPECT_TRUE(ws.Exists("out/nested/assembly/VuzIzevivaZiru-dev.template.json"));
}

TEST(EntryRun, WithoutOutdirTheAssemblyGoesToANewDirectoryUnderTmpdir) {
  Workspace ws;
  TempDir tmp;
  Env env = ws.ToolkitEnv(ToolkitContext("dev"));
  env.erase("CDK_OUTDIR");
  env["TMPDIR"] = tmp.path();
  const RunResult run = ws.Run(env);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(tmp.path())) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u);
  const std::string name = made[0].filename().string();
  EXPECT_EQ(name.rfind("cdk.out", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("cdk.out").size() + 6) << name;
  EXPECT_TRUE(fs::exists(made[0] / "manifest.json"));
  EXPECT_FALSE(ws.Exists("cdk.out"));
}

TEST(EntryRun, PasswordIsNeverShownOnStandardError) {
  struct PasswordCase {
    const char* name;
    std::function<void(Json&)> edit;
    int status;
  };
  const std::vector<PasswordCase> cases = {
      {"completed run", [](Json&) {}, 0},
      {"refused after the function is declared",
       [](Json& c) { c["environments"]["dev"]["rolename"] = "aws-quenzel-plus-rules"; }, 2},
      {"refused at the resource limit", [](Json& c) { c["@aws-cdk/core:stackResourceLimit"] = 1; }, 2},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    Json context = ToolkitContext("dev");
    c.edit(context);
    const RunResult run = ws.RunWithContext(context);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_FALSE(e2e::ShowsPassword(run)) << run.err;
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace

namespace {
namespace QUENZEL_FILE_LOCAL {

// A person who runs the program by hand learns what it is; the toolkit passes no argument,
// and any argument but these changes nothing.
TEST(EntryQuestions, HelpAndVersionAnswerOnStandardOutputAndWriteNothing) {
  const struct {
    std::vector<std::string> args;
    const char* expected_out;  // a regular expression over the whole of standard output
  } cases[] = {
      {{"--help"}, R"(Usage: aws-quenzel-ziru [\s\S]*SENDGRID_PW[\s\S]*stage[\s\S]*lambdahandler[\s\S]*Exit status:[\s\S]*2 [\s\S]*)"},
      {{"-h"}, R"(Usage: aws-quenzel-ziru [\s\S]*)"},
      {{"--version"}, R"(aws-quenzel-ziru [0-9]+\.[0-9]+\.[0-9]+\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Workspace ws;
    // Even with a complete toolkit environment, nothing is synthesized.
    const RunResult run =
        testing_support::RunProgram(testing_support::ProgramPath(), ws.path(), ws.ToolkitEnv(ToolkitContext("dev")), 120, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(c.expected_out))) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(ws.Exists("cdk.out"));
  }
}

// An answer that cannot be written is a failure, not a quiet success.
TEST(EntryQuestions, AnAnswerThatCannotBeWrittenEndsWithStatusOne) {
  for (const char* question : {"--version", "--help"}) {
    SCOPED_TRACE(question);
    const std::string command =
        "'" + testing_support::ProgramPath() + "' " + question + " >/dev/full 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

TEST(EntryQuestions, AnyOtherArgumentIsIgnored) {
  Workspace ws;
  const RunResult run = testing_support::RunProgram(testing_support::ProgramPath(), ws.path(), ws.ToolkitEnv(ToolkitContext("dev")),
                                                    120, {"--verbose"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(ws.Exists(e2e::kManifest));

  Json no_stage = ToolkitContext("dev");
  no_stage.erase("stage");
  const RunResult fatal =
      testing_support::RunProgram(testing_support::ProgramPath(), ws.path(), ws.ToolkitEnv(no_stage), 120, {"stage=dev"});
  EXPECT_EQ(fatal.status, 1);
  EXPECT_EQ(e2e::FatalMessage(fatal.err), "application stage was nil -- pass a stage to CDK via context");
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
