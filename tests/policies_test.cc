// The role's inline policies as the program loads them from its policy directory, and the
// stack's declarations that the stage settings name: which files and settings stop the run
// (status 1 with one time-stamped line), which the construct library refuses (status 2), and
// what reaches the template.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "synth/json_writer.h"
#include "tests/run_checks.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

namespace fs = std::filesystem;
using synth::Json;
using testing_support::RunResult;
using testing_support::ToolkitContext;
using testing_support::Workspace;

const std::string kStatementOk = R"({"Action": "s3:GetObject", "Resource": "arn:aws:s3:::b/*"})";
const std::string kPolicyOk = R"({"Version": "2012-10-17", "Statement": [)" + kStatementOk + "]}";

std::string PolicyPath(const std::string& name) { return std::string(e2e::kPolicyDir) + "/" + name; }

/// Empties the workspace's policy directory and puts `files` (name to content) in it.
using e2e::ReplacePolicies;

/// A policy directory and what its fatal line must and must not mention.
struct FatalCase {
  const char* name;
  std::function<void(const Workspace&)> setup;
  std::vector<std::string> mentions;
  std::vector<std::string> not_mentions = {};
};

TEST(PolicyFiles, UnreadableDirectoryOrFilesAreFatalStops) {
  const auto files = [](std::map<std::string, std::string> f) {
    return [f](const Workspace& ws) { ReplacePolicies(ws, f); };
  };
  const std::string dir = e2e::kPolicyDir;
  const std::vector<FatalCase> cases = {
      {"directory missing", [](const Workspace& ws) { fs::remove_all(ws.PathOf(e2e::kPolicyDir)); }, {"'" + dir + "'"}},
      {"directory is a file",
       [](const Workspace& ws) {
         fs::remove_all(ws.PathOf(e2e::kPolicyDir));
         ws.Write(e2e::kPolicyDir, kPolicyOk);
       },
       {dir}},
      {"not JSON", files({{"a.json", "{\n  \"Statement\": [\n  }\n"}}), {PolicyPath("a.json"), "line 3, column 3"}},
      {"README.md", files({{"README.md", "# Policies\n\nOne file a policy.\n"}}), {PolicyPath("README.md")}},
      {".DS_Store", files({{".DS_Store", std::string("\0\0\0\1Bud1", 8)}}), {PolicyPath(".DS_Store")}},
      {"empty file", files({{"a.json", ""}}), {PolicyPath("a.json")}},
      {"a JSON list", files({{"a.json", "[" + kPolicyOk + "]"}}), {PolicyPath("a.json")}},
      {"a JSON text", files({{"a.json", R"("Statement")"}}), {PolicyPath("a.json")}},
      {"a JSON number", files({{"a.json", "42"}}), {PolicyPath("a.json")}},
      // The reader must not stop at a NUL byte and take what comes before it for the whole file.
      {"a NUL byte after a policy", files({{"a.json", kPolicyOk + std::string("\0junk", 5)}}), {PolicyPath("a.json")}},
      {"symbolic link to a directory",
       [](const Workspace& ws) {
         ReplacePolicies(ws, {});
         fs::create_directory_symlink(ws.PathOf("vuzizeviva"), ws.PathOf(PolicyPath("linked")));
       },
       {PolicyPath("linked")}},
      {"dangling symbolic link",
       [](const Workspace& ws) {
         ReplacePolicies(ws, {});
         fs::create_symlink("nowhere.json", ws.PathOf(PolicyPath("dangling")));
       },
       {PolicyPath("dangling")}},
      {"FIFO",
       [](const Workspace& ws) {
         ReplacePolicies(ws, {});
         ASSERT_EQ(::mkfifo(ws.PathOf(PolicyPath("pipe")).c_str(), 0644), 0);
       },
       {PolicyPath("pipe")}},
      // Byte order puts upper case first: "B.json" is read before "a.json".
      {"two bad files",
       files({{"a.json", "not json"}, {"B.json", "not json either"}, {"0.json", kPolicyOk}}),
       {PolicyPath("B.json")},
       {"a.json"}},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    c.setup(ws);
    const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
    EXPECT_EQ(run.status, 1) << run.err;
    const auto message = e2e::FatalMessage(run.err);
    ASSERT_TRUE(message.has_value()) << run.err;
    for (const std::string& text : c.mentions) EXPECT_NE(message->find(text), std::string::npos) << text;
    for (const std::string& text : c.not_mentions) EXPECT_EQ(message->find(text), std::string::npos) << text;
    // The directory is named as given, relative to the working directory.
    EXPECT_EQ(message->find(ws.path()), std::string::npos) << *message;
    EXPECT_FALSE(ws.Exists(e2e::kManifest));
  }
}

// Documents are built while the policies are loaded, so a refused one stops the run before
// anything of the template exists.
TEST(PolicyFiles, DocumentsTheLibraryRefusesEndWithStatusTwo) {
  struct RefusedCase {
    const char* name;
    std::string content;
    std::string message;
  };
  const std::vector<RefusedCase> cases = {
      {"JSON null", "null", "Statement"},
      {"no Statement", R"({"Version": "2012-10-17"})", "Statement"},
      {"Statement an object", R"({"Statement": )" + kStatementOk + "}", "Statement must be an array"},
      {"statement without actions", R"({"Statement": [{"Resource": "*"}]})",
       "Incorrect Policy Statement: A PolicyStatement must specify at least one 'action' or 'notAction'."},
      {"statement not an object", R"({"Statement": ["s3:GetObject"]})",
       "Incorrect Policy Statement: A PolicyStatement must specify at least one 'action' or 'notAction'."},
      {"action with a blank", R"({"Statement": [{"Action": "s3:Get Object", "Resource": "*"}]})",
       "Action 's3:Get Object' is invalid. An action string consists of a service namespace, a colon, and the name of "
       "an action. Action names can include wildcards."},
      {"Action and NotAction",
       R"({"Statement": [{"Action": "s3:GetObject", "NotAction": "s3:PutObject", "Resource": "*"}]})",
       "Cannot add 'NotActions' to policy statement if 'Actions' have been added"},
      {"action a number", R"({"Statement": [{"Action": 5, "Resource": "*"}]})",
       "Fields must be either a string or an array of strings"},
      {"principal a number", R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Principal": 5}]})",
       "JSON IAM principal should be an object, got 5"},
      // A member that is null is refused here too, not taken as absent and left to fail later.
      {"Statement null", R"({"Statement": null})", "Statement must be an array"},
      {"resource null", R"({"Statement": [{"Action": "s3:GetObject", "Resource": null}]})",
       "Fields must be either a string or an array of strings"},
      {"principal null", R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Principal": null}]})",
       "JSON IAM principal should be an object, got null"},
      {"condition block a list",
       R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Condition": {"StringLike": ["x"]}}]})",
       "A Condition should be represented as a map of operator to value"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ReplacePolicies(ws, {{"a.json", kPolicyOk}, {"b.json", c.content}});
    const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(e2e::FatalMessage(run.err), std::nullopt) << run.err;
    EXPECT_FALSE(ws.Exists(e2e::kTemplate));
    // The policies load before the function is declared: no asset is staged either.
    for (const std::string& name : ws.List("cdk.out")) EXPECT_FALSE(name.starts_with("asset.")) << name;
  }
}

// An inline statement with a principal or without a resource loads, but fails the role's
// check at synthesis: no template is written, while the archive staged at declaration stays.
TEST(PolicyFiles, IdentityPolicyChecksFailTheSynthesisBeforeTheTemplate) {
  const std::string prefix = "Validation failed with the following errors:\n  [VuzIzevivaZiru-dev/quenzel-role-dev] ";
  const std::string principals =
      "A PolicyStatement used in an identity-based policy cannot specify any IAM principals.";
  const std::string resource = "A PolicyStatement used in an identity-based policy must specify at least one resource.";
  struct CheckCase {
    const char* name;
    std::string statement;
    std::string message;
    /// The function's name, when not the stage's own.
    std::string function = "";
  };
  const std::vector<CheckCase> cases = {
      {"principal", R"({"Action": "s3:GetObject", "Resource": "*", "Principal": {"AWS": "*"}})", prefix + principals},
      {"no resource", R"({"Action": "s3:GetObject"})", prefix + resource},
      {"both, in this order", R"({"Action": "s3:GetObject", "Principal": "*"})",
       prefix + principals + "\n  [VuzIzevivaZiru-dev/quenzel-role-dev] " + resource},
      // Validation comes before the bootstrap elements, whose names this function's would clash
      // with.
      {"no resource, function named as the bootstrap rule", R"({"Action": "s3:GetObject"})", prefix + resource,
       "CheckBootstrapVersion"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ReplacePolicies(ws, {{"a.json", R"({"Statement": [)" + c.statement + "]}"}});
    Json context = ToolkitContext("dev");
    if (!c.function.empty()) context["environments"]["dev"]["functionname"] = c.function;
    const RunResult run = ws.RunWithContext(context);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(ws.Exists(e2e::kTemplate));
    EXPECT_FALSE(ws.Exists(e2e::kManifest));
    // What was staged before the failure stays: every asset, and nothing else.
    const std::vector<std::string> left = ws.List("cdk.out");
    EXPECT_EQ(left.size(), e2e::Expected().staged_assets);
    for (const std::string& name : left) EXPECT_TRUE(name.starts_with("asset.")) << name;
  }
}

// JSON is read at any depth: a policy Condition nested 600 levels is decoded and written into
// the template; a context entry nested 600 or 200,000 levels that nothing uses changes nothing.
TEST(Nesting, DeepConditionIsWrittenAndDeepUnusedContextChangesNothing) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + R"("x")" + std::string(depth, ']'); };
  Workspace plain;
  ASSERT_EQ(plain.RunWithContext(ToolkitContext("dev")).status, 0);
  for (const size_t depth : {size_t{600}, size_t{200000}}) {
    SCOPED_TRACE(depth);
    Workspace ws;
    // Through the overflow file, as the toolkit hands over a context too large for a variable.
    ws.Write("overflow.json", R"({"deep": )" + nested(depth) + "}");
    auto env = ws.ToolkitEnv(ToolkitContext("dev"));
    env["CONTEXT_OVERFLOW_LOCATION_ENV"] = ws.PathOf("overflow.json");
    const RunResult run = ws.Run(env);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ws.Read(e2e::kTemplate), plain.Read(e2e::kTemplate));
  }
  Workspace ws;
  ReplacePolicies(ws, {{"deep.json", R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Condition": )"
                                     R"({"ForAnyValue:StringLike": {"aws:TagKeys": )" + nested(600) + "}}}]}"}});
  const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json role = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::IAM::Role");
  const Json& statement = role["Properties"]["Policies"][0]["PolicyDocument"]["Statement"][0];
  EXPECT_EQ(synth::WriteJson(statement["Condition"]["ForAnyValue:StringLike"]["aws:TagKeys"], 0), nested(600));
}

// Every JSON input is read as the README says: one leading byte-order mark is skipped, bytes
// that are not UTF-8 are refused (status 1 for a policy file, 2 for the context and its overflow
// file), and of a repeated name the last value wins.
TEST(JsonInputs, ByteOrderMarkIllFormedUtf8AndRepeatedNames) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string context = synth::WriteJson(ToolkitContext("dev"), 0);
  const struct {
    const char* name;
    std::string policy;    // the one policy file's content
    std::string context;   // CDK_CONTEXT_JSON
    std::string overflow;  // the overflow file's content; none when empty
    int status;
    std::string says;  // standard error holds this
  } cases[] = {
      {"byte-order mark before a policy", bom + kPolicyOk, context, "", 0, ""},
      {"byte-order mark before the context", kPolicyOk, bom + context, "", 0, ""},
      {"byte-order mark before the overflow file", kPolicyOk, context, bom + R"({"x": 1})", 0, ""},
      {"repeated names in a policy",
       R"({"Statement": [{"Action": "s3:PutObject", "Resource": "arn:aws:s3:::old/*", "Action": "s3:GetObject",)"
       R"( "Resource": "arn:aws:s3:::b/*"}], "Version": "2012-10-17"})",
       context, "", 0, ""},
      {"ill-formed UTF-8 in a policy", R"({"Statement": [{"Sid": "caf)" "\xE9" R"("}]})", context, "", 1,
       PolicyPath("a.json") + ": parse error at line 1, column"},
      {"ill-formed UTF-8 in the context", kPolicyOk, context.substr(0, context.size() - 1) + R"(,"x":"\xC0"})", "", 2,
       "CDK_CONTEXT_JSON: parse error at line 1, column"},
      {"ill-formed UTF-8 in the overflow file", kPolicyOk, context, "{\"x\": \"\xC0\"}", 2,
       "overflow.json: parse error at line 1, column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ReplacePolicies(ws, {{"a.json", c.policy}});
    auto env = ws.ToolkitEnv(ToolkitContext("dev"));
    env["CDK_CONTEXT_JSON"] = c.context;
    if (!c.overflow.empty()) {
      ws.Write("overflow.json", c.overflow);
      env["CONTEXT_OVERFLOW_LOCATION_ENV"] = ws.PathOf("overflow.json");
    }
    const RunResult run = ws.Run(env);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      continue;
    }
    EXPECT_EQ(run.err, "");
    const Json role = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::IAM::Role");
    EXPECT_EQ(synth::WriteJson(role["Properties"]["Policies"][0]["PolicyDocument"], 0),
              R"({"Statement":[{"Action":"s3:GetObject","Effect":"Allow","Resource":"arn:aws:s3:::b/*"}],)"
              R"("Version":"2012-10-17"})");
  }
}

// Names that are whole numbers come first, in numeric order; sub-directories are not read,
// and a link to a file is read as that file.
TEST(PolicyFiles, PoliciesAreNamedByFileInNameOrder) {
  Workspace ws;
  ReplacePolicies(ws, {{"10", kPolicyOk}, {"9", kPolicyOk}, {"a.json", kPolicyOk}, {"nested/bad.json", "not json"}});
  ws.Write("elsewhere/shared.json", kPolicyOk);
  fs::create_symlink(ws.PathOf("elsewhere/shared.json"), ws.PathOf(PolicyPath("linked.json")));
  const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json role = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::IAM::Role");
  std::vector<std::string> names;
  for (const Json& policy : role["Properties"]["Policies"]) names.push_back(policy["PolicyName"]);
  EXPECT_EQ(names, (std::vector<std::string>{"9", "10", "a.json", "linked.json"}));
}

TEST(PolicyFiles, DirectoryWithOnlyASubdirectoryGivesNoInlinePolicies) {
  Workspace ws;
  ReplacePolicies(ws, {{"nested/a.json", kPolicyOk}});
  const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json role = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::IAM::Role");
  EXPECT_FALSE(role["Properties"].contains("Policies")) << role.dump();
  EXPECT_TRUE(role["Properties"].contains("ManagedPolicyArns"));
}

/// A change to the stage dev's context (its settings live in context["environments"]["dev"]).
struct SettingsCase {
  const char* name;
  std::function<void(Json& context, const Workspace&)> edit;
  std::string message;
};

TEST(StackSettings, SettingsTheLibraryCannotUseEndWithStatusTwo) {
  const auto dev = [](const char* key, std::string value) {
    return [key, value](Json& c, const Workspace&) { c["environments"]["dev"][key] = value; };
  };
  const auto clash = [](const std::string& id) {
    return "There is already a Construct with name '" + id + "' in Stack [VuzIzevivaZiru-dev]";
  };
  const std::string empty_id = "Only root constructs may have an empty ID";
  const std::vector<SettingsCase> cases = {
      {"stage without an entry", [](Json& c, const Workspace&) { c["stage"] = "qa"; }, empty_id},
      {"functionname missing", [](Json& c, const Workspace&) { c["environments"]["dev"].erase("functionname"); },
       empty_id},
      {"rolename equals functionname", dev("rolename", "aws-quenzel-plus"), clash("aws-quenzel-plus")},
      {"rolename of the table", dev("rolename", "aws-quenzel-plus-rules"), clash("aws-quenzel-plus-rules")},
      {"rolename of the managed policy", dev("rolename", "AWSLambdaBasicExecutionRole"),
       clash("AWSLambdaBasicExecutionRole")},
      {"functionname of 65 characters", dev("functionname", std::string(65, 'f')),
       "Function name can not be longer than 64 characters but has 65 characters."},
      {"functionname with a blank", dev("functionname", "aws quenzel"),
       "Function name aws quenzel can contain only letters, numbers, hyphens, or underscores with no spaces."},
      {"code archive missing",
       [](Json&, const Workspace& ws) { fs::remove(ws.PathOf("vuzizeviva/aws-quenzel-ziru.zip")); },
       "Cannot find asset at "},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    Json context = ToolkitContext("dev");
    c.edit(context, ws);
    const RunResult run = ws.RunWithContext(context);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(ws.Exists(e2e::kManifest));
  }
}

// The archive is named by its absolute path; one that cannot be read as a file or directory is
// refused rather than waited on.
TEST(StackSettings, UnusableArchiveIsNamedByItsAbsolutePath) {
  const std::string archive = "vuzizeviva/aws-quenzel-ziru.zip";
  struct ArchiveCase {
    const char* name;
    bool fifo;
    std::string message;
  };
  for (const ArchiveCase& c :
       std::vector<ArchiveCase>{{"missing", false, "Cannot find asset at {}"},
                                {"a FIFO", true, "Asset {} is expected to be either a directory or a regular file"}}) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    fs::remove(ws.PathOf(archive));
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(ws.PathOf(archive).c_str(), 0644), 0);
    }
    const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
    EXPECT_EQ(run.status, 2) << run.err;
    std::string message = c.message;
    message.replace(message.find("{}"), 2, fs::canonical(ws.path()).string() + "/" + archive);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_FALSE(ws.Exists(e2e::kTemplate));
  }
}

TEST(StackSettings, SettingsReachTheRoleAndTheFunction) {
  Workspace ws;
  Json context = ToolkitContext("dev");
  context["environments"]["dev"]["rolename"] = "quenzel/role";
  context["environments"]["dev"]["functionname"] = std::string(64, 'f');
  context["environments"]["dev"].erase("lambdahandler");
  const RunResult run = ws.RunWithContext(context);
  ASSERT_EQ(run.status, 0) << run.err;
  const Json tmpl = e2e::ReadJson(ws, e2e::kTemplate);

  // A "/" in an identifier becomes "--".
  const Json role = e2e::FirstResource(tmpl, "AWS::IAM::Role");
  EXPECT_EQ(role["Metadata"]["aws:cdk:path"], "VuzIzevivaZiru-dev/quenzel--role/Resource");

  const Json function = e2e::FirstResource(tmpl, "AWS::Lambda::Function");
  EXPECT_EQ(function["Properties"]["FunctionName"], std::string(64, 'f'));
  EXPECT_EQ(function["Properties"]["Handler"], "");
}

TEST(StackSettings, PasswordReachesTheFunctionUnchanged) {
  Workspace ws;
  const RunResult run = ws.RunWithContext(ToolkitContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  const Json function = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::Lambda::Function");
  const Json& variables = function["Properties"]["Environment"]["Variables"];
  EXPECT_EQ(variables["SENDGRID_PW"], testing_support::kSamplePassword);
  // Every value a text ("1", not 1), in name order, as the reviewed expected assembly has them.
  for (const auto& [name, value] : variables.items()) EXPECT_TRUE(value.is_string()) << name;
  EXPECT_EQ(variables,
            e2e::FirstResource(e2e::Expected().tmpl, "AWS::Lambda::Function")["Properties"]["Environment"]["Variables"]);
}

// The log-retention handler runs on nodejs24.x where its region offers it, and on nodejs22.x in
// every other region, an unknown or empty one included. An empty region still writes the
// template before the run fails.
TEST(StackSettings, HandlerRuntimeFollowsTheRegion) {
  struct RegionCase {
    std::string region;
    int status;
    std::string runtime;
  };
  for (const RegionCase& c : std::vector<RegionCase>{{"eu-west-1", 0, "nodejs24.x"},
                                                     {"cn-north-1", 0, "nodejs22.x"},
                                                     {"xx-nowhere-9", 0, "nodejs22.x"},
                                                     {"", 2, "nodejs22.x"}}) {
    SCOPED_TRACE(c.region);
    Workspace ws;
    auto env = ws.ToolkitEnv(ToolkitContext("dev"));
    env["CDK_DEFAULT_REGION"] = c.region;
    const RunResult run = ws.Run(env);
    EXPECT_EQ(run.status, c.status) << run.err;
    const auto functions = e2e::ResourcesOfType(e2e::ReadJson(ws, e2e::kTemplate), "AWS::Lambda::Function");
    ASSERT_EQ(functions.size(), e2e::Expected().ResourcesOfType("AWS::Lambda::Function"));
    EXPECT_EQ(functions[0]["Properties"]["Runtime"], "provided.al2023");
    EXPECT_EQ(functions[1]["Properties"]["Handler"], "index.handler");
    EXPECT_EQ(functions[1]["Properties"]["Runtime"], c.runtime);
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
