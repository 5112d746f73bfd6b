// What a run that fails leaves in its output directory, for every way a synth can fail: the exit
// status, the first line on standard error, and exactly the entries the directory holds
// afterwards. A failed run writes none of its assembly's files (but the read-back of the
// environment, which comes after they are all written), keeps every asset it staged before the
// failure under its name, whole, and leaves everything that was there as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <cstring>
#include <regex>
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
using testing_support::Snapshot;
using testing_support::Workspace;
using Env = std::map<std::string, std::string>;
using Entries = std::map<std::string, std::string>;

constexpr const char* kTemplateName = "VuzIzevivaZiru-dev.template.json";
constexpr const char* kPolicyDir = "infrastructure/iampolicy/kvtawsquenzelplus";
constexpr const char* kArchive = "vuzizeviva/aws-quenzel-ziru.zip";
const std::vector<std::string> kAssemblyFiles = {kTemplateName, "VuzIzevivaZiru-dev.assets.json", "tree.json",
                                                 "manifest.json", "cdk.out"};

/// What the failed run adds to the output directory.
enum Added {
  kCodeAsset = 1,     // the function's code archive, staged
  kHandlerAsset = 2,  // the log-retention handler's folder, staged
  kAssembly = 4,      // the assembly's own files, written
};

struct FailurePath {
  const char* name;
  /// Changes the inputs (`env`, the workspace) or what the output directory holds before the run.
  std::function<void(const Workspace& ws, Env& env)> cause;
  int status;
  /// The first line on standard error; "{ws}" stands for the workspace's path, "{n}" for a
  /// number. A status of 1 prefixes it with the local date and time.
  std::string first_line;
  /// What the run adds (Added, or'ed).
  int added;
};

void PrintTo(const FailurePath& c, std::ostream* os) { *os << c.name; }

std::string FirstLine(const std::string& err) { return err.substr(0, err.find('\n')); }

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

/// True when `line` is `pattern` with a number in the place of each "{n}".
bool Matches(const std::string& line, const std::string& pattern) {
  std::string regex;
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern.compare(at, 3, "{n}") == 0) {
      regex += "[0-9]+";
      at += 2;
    } else {
      if (std::strchr("\\^$.|?*+()[]{}", pattern[at]) != nullptr) regex += '\\';
      regex += pattern[at];
    }
  }
  return std::regex_match(line, std::regex(regex));
}

/// A policy whose Condition holds lists nested `depth` deep.
std::string DeepPolicy(size_t depth) {
  return R"({"Statement": [{"Effect": "Allow", "Action": "s3:GetObject", "Resource": "*", "Condition": )"
         R"({"ForAnyValue:StringLike": {"aws:TagKeys": )" +
         std::string(depth, '[') + R"("x")" + std::string(depth, ']') + "}}}]}";
}

/// The staged names of the function's code and of the handler's folder in the assembly of `outdir`.
std::pair<std::string, std::string> StagedNames(const Workspace& ws, const std::string& outdir) {
  const Json assets = e2e::ReadJson(ws, outdir + "/VuzIzevivaZiru-dev.assets.json")["files"];
  std::string code, handler;
  for (const auto& [hash, file] : assets.items()) {
    const std::string path = file["source"]["path"];
    if (file["source"]["packaging"] == "zip") {
      handler = path;
    } else if (path.starts_with("asset.")) {
      code = path;
    }
  }
  return {code, handler};
}

/// The entries of `snapshot` at or below `top`.
Entries Below(const Entries& snapshot, const std::string& top) {
  Entries found;
  for (const auto& [relative, what] : snapshot) {
    if (relative == top || relative.starts_with(top + "/")) found[relative] = what;
  }
  return found;
}

class FailedRunTest : public testing::TestWithParam<FailurePath> {};

TEST_P(FailedRunTest, KeepsWhatItStagedAndWritesNothingElse) {
  const FailurePath& c = GetParam();
  Workspace ws;
  const Env good = ws.ToolkitEnv(testing_support::ToolkitContext("dev"));

  // What a good run stages: the assets a failure after staging keeps.
  Env reference = good;
  reference["CDK_OUTDIR"] = "good.out";
  ASSERT_EQ(ws.Run(reference).status, 0);
  const Entries staged = Snapshot(ws.PathOf("good.out"));
  const auto [code, handler] = StagedNames(ws, "good.out");

  // The output directory holds an earlier assembly, whose assets were staged with another salt
  // (so under other names), and a file of the user's.
  Json earlier_context = testing_support::ToolkitContext("dev");
  earlier_context["@aws-cdk/core:assetHashSalt"] = "an earlier run";
  ASSERT_EQ(ws.RunWithContext(earlier_context).status, 0);
  ws.Write("cdk.out/notes.txt", "the user's notes\n");

  Env env = good;
  c.cause(ws, env);
  const Entries before = Snapshot(ws.PathOf("cdk.out"));

  const RunResult run = ws.Run(env);
  EXPECT_EQ(run.status, c.status) << run.err;
  const std::string line = c.status == 1 ? e2e::FatalMessage(run.err).value_or("not a fatal line") : FirstLine(run.err);
  EXPECT_TRUE(Matches(line, Replaced(c.first_line, "{ws}", ws.path()))) << run.err;

  Entries expected = before;
  if (c.added & kCodeAsset) expected.merge(Below(staged, code));
  if (c.added & kHandlerAsset) expected.merge(Below(staged, handler));
  if (c.added & kAssembly) {
    // Every file of the assembly is written before the failure: the same files as the same
    // inputs write into an empty directory.
    Env fresh = env;
    fresh["CDK_OUTDIR"] = "fresh.out";
    EXPECT_EQ(ws.Run(fresh).status, c.status);
    for (const std::string& file : kAssemblyFiles) expected[file] = Snapshot(ws.PathOf("fresh.out"))[file];
  }
  const Entries after = Snapshot(ws.PathOf("cdk.out"));
  for (const auto& [relative, what] : after) {
    const auto it = expected.find(relative);
    if (it == expected.end()) {
      ADD_FAILURE() << "the failed run added " << relative;
    } else if (it->second != what) {
      ADD_FAILURE() << relative << " is not what it should be";
    }
  }
  for (const auto& [relative, what] : expected) {
    EXPECT_EQ(after.count(relative), 1u) << relative << " is missing";
  }
}

/// A policy file of `content` beside the others.
std::function<void(const Workspace&, Env&)> Policy(const std::string& content) {
  return [content](const Workspace& ws, Env&) { ws.Write(std::string(kPolicyDir) + "/extra.json", content); };
}

/// The context given with `change` made to the stage dev's.
std::function<void(const Workspace&, Env&)> Context(const std::function<void(Json&)>& change) {
  return [change](const Workspace&, Env& env) {
    Json context = testing_support::ToolkitContext("dev");
    change(context);
    env["CDK_CONTEXT_JSON"] = synth::WriteJson(context, 0);
  };
}

const FailurePath kFailurePaths[] = {
    {"PolicyNotAnObject", Policy("[]"), 1,
     "infrastructure/iampolicy/kvtawsquenzelplus/extra.json: the policy must be a JSON object, got an array", 0},
    {"PolicyRefusedAtLoad", Policy(R"({"Statement": {}})"), 2, "Statement must be an array", 0},
    {"ValidationFailed", Policy(R"({"Statement": [{"Effect": "Allow", "Action": "s3:GetObject"}]})"), 2,
     "Validation failed with the following errors:", kCodeAsset | kHandlerAsset},
    {"NameClashBeforeStaging",
     Context([](Json& c) { c["environments"]["dev"]["rolename"] = "AWSLambdaBasicExecutionRole"; }), 2,
     "There is already a Construct with name 'AWSLambdaBasicExecutionRole' in Stack [VuzIzevivaZiru-dev]", 0},
    {"NameClashAfterStaging",
     Context([](Json& c) { c["environments"]["dev"]["rolename"] = "aws-quenzel-plus-rules"; }), 2,
     "There is already a Construct with name 'aws-quenzel-plus-rules' in Stack [VuzIzevivaZiru-dev]",
     kCodeAsset | kHandlerAsset},
    {"ResourceLimit", Context([](Json& c) { c["@aws-cdk/core:stackResourceLimit"] = 10; }), 2,
     "Number of resources in stack 'VuzIzevivaZiru-dev': 12 is greater than allowed maximum of 10: AWS::IAM::Role (2), "
     "AWS::Lambda::Function (2), Custom::LogRetention (1), AWS::IAM::Policy (1), AWS::Events::Rule (1), "
     "AWS::Lambda::Permission (1), AWS::DynamoDB::GlobalTable (1), AWS::Logs::LogGroup (1), "
     "AWS::Logs::MetricFilter (1), AWS::CloudWatch::Alarm (1)",
     kCodeAsset | kHandlerAsset},
    {"FolderAtTheManifest",
     [](const Workspace& ws, Env&) {
       fs::remove(ws.PathOf("cdk.out/manifest.json"));
       ws.Write("cdk.out/manifest.json/inner/keep.txt", "keep");
     },
     2,
     "write 'cdk.out/manifest.json': Is a directory (a folder stands at the name of the file; it is left as it is)",
     kCodeAsset | kHandlerAsset},
    {"LinkAtTheTemplate",
     [](const Workspace& ws, Env&) {
       fs::remove(ws.PathOf(std::string("cdk.out/") + kTemplateName));
       fs::create_symlink("notes.txt", ws.PathOf(std::string("cdk.out/") + kTemplateName));
     },
     2,
     "write 'cdk.out/VuzIzevivaZiru-dev.template.json': a symbolic link stands at the name of the file, not a file; it "
     "is left as it is",
     kCodeAsset | kHandlerAsset},
    // An indented text grows with the square of the depth: a template, or a tree file (indented
    // by two), too large for any deployment is refused before its first byte.
    {"TemplateOverTheBound", Policy(DeepPolicy(20000)), 2,
     "write 'cdk.out/VuzIzevivaZiru-dev.template.json': the file would take {n} bytes, more than the 134217728 bytes "
     "(128 MiB) a file of the assembly may take; CloudFormation takes a template of 1 MB at most",
     kCodeAsset | kHandlerAsset},
    {"TreeOverTheBound", Policy(DeepPolicy(9000)), 2,
     "write 'cdk.out/tree.json': the file would take {n} bytes, more than the 134217728 bytes (128 MiB) a file of the "
     "assembly may take; CloudFormation takes a template of 1 MB at most",
     kCodeAsset | kHandlerAsset},
    {"EnvironmentReadBack", [](const Workspace&, Env& env) { env.erase("CDK_DEFAULT_ACCOUNT"); }, 2,
     "Unable to parse environment specification \"aws:///eu-west-1\". Expected format: aws://account/region",
     kCodeAsset | kHandlerAsset | kAssembly},
    {"MissingCodeArchive", [](const Workspace& ws, Env&) { fs::remove(ws.PathOf(kArchive)); }, 2,
     "Cannot find asset at {ws}/vuzizeviva/aws-quenzel-ziru.zip", 0},
    {"NoStage", Context([](Json& c) { c.erase("stage"); }), 1,
     "application stage was nil -- pass a stage to CDK via context", 0},
    {"NoEnvironments", Context([](Json& c) { c.erase("environments"); }), 1, "no environments context found dev", 0},
    {"ContextNotJson", [](const Workspace&, Env& env) { env["CDK_CONTEXT_JSON"] = "{\"stage\": "; }, 2,
     "CDK_CONTEXT_JSON: parse error at line 1, column 11: syntax error while parsing value - unexpected end of input; "
     "expected '[', '{', or a literal", 0},
};

std::string CaseName(const testing::TestParamInfo<FailurePath>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Synth, FailedRunTest, testing::ValuesIn(kFailurePaths), CaseName);

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
