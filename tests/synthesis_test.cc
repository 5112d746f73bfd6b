// What the synthesis writes as the context and the toolkit's variables switch it: metadata,
// qualifier, resource limit, indentation, minimised policies, and how assets are staged into
// the output directory and listed in the asset manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "synth/json_reader.h"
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
using Env = std::map<std::string, std::string>;

constexpr const char* kArchive = "vuzizeviva/aws-quenzel-ziru.zip";

std::string Field(const std::string& header, const std::string& value) {
  return "\x01" + header + "\x02" + value + "\x03";
}

// The asset hash of a single binary file with these bytes: the salt, the link mode and the
// content's size and digest, each as a field; the file's name plays no part.
std::string ArchiveHash(const std::string& bytes, const std::string& salt) {
  return testing_support::Sha256Hex(Field("options.extra", salt) + Field("options.follow", "external") +
                          Field("file:", std::to_string(bytes.size()) + ":" + testing_support::Sha256Hex(bytes)));
}

/// Staged entries ("asset.*") of the default output directory, sorted.
std::vector<std::string> StagedEntries(const Workspace& ws) {
  std::vector<std::string> staged;
  for (const std::string& name : ws.List("cdk.out")) {
    if (name.starts_with("asset.")) staged.push_back(name);
  }
  return staged;
}

RunResult RunDev(const Workspace& ws, const std::function<void(Json&)>& edit = nullptr, const Env& extra = {}) {
  Json context = ToolkitContext("dev");
  if (edit) edit(context);
  Env env = ws.ToolkitEnv(context);
  for (const auto& [k, v] : extra) env[k] = v;
  return ws.Run(env);
}

Json StackArtifact(const Workspace& ws) { return e2e::ReadJson(ws, e2e::kManifest)["artifacts"]["VuzIzevivaZiru-dev"]; }

/// The template of a plain dev run: what the figures of the limit tests come from, so that a
/// new resource changes them without touching the tests.
Json DevTemplate() {
  Workspace ws;
  const RunResult run = RunDev(ws);
  EXPECT_EQ(run.status, 0) << run.err;
  return e2e::ReadJson(ws, e2e::kTemplate);
}

TEST(Synthesis, TemplateIsTheLastAssetAndItsObjectIsNamedByItsText) {
  Workspace ws;
  const RunResult run = RunDev(ws);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string archive_hash = ArchiveHash(ws.Read(kArchive), "");
  const std::string template_hash = testing_support::Sha256Hex(ws.Read(e2e::kTemplate));

  // The function's archive first, the template last, the folders (the log-retention handler's)
  // between them.
  const Json files = e2e::ReadJson(ws, e2e::kAssetManifest)["files"];
  ASSERT_EQ(files.size(), e2e::Expected().file_assets);
  EXPECT_EQ(files.begin().key(), archive_hash);
  EXPECT_EQ(std::prev(files.end()).key(), template_hash);
  EXPECT_EQ(files[archive_hash]["source"], (Json{{"path", "asset." + archive_hash + ".zip"}, {"packaging", "file"}}));
  EXPECT_EQ(files[template_hash]["source"], (Json{{"path", "VuzIzevivaZiru-dev.template.json"}, {"packaging", "file"}}));
  for (const auto& [hash, file] : files.items()) {
    if (hash == archive_hash || hash == template_hash) continue;
    EXPECT_EQ(file["source"], (Json{{"path", "asset." + hash}, {"packaging", "zip"}}));
    EXPECT_TRUE(fs::is_directory(ws.PathOf("cdk.out/asset." + hash))) << hash;
  }

  EXPECT_EQ(StackArtifact(ws)["properties"]["stackTemplateAssetObjectUrl"],
            "s3://cdk-hnb659fds-assets-123456789012-eu-west-1/" + template_hash + ".json");
  EXPECT_EQ(ws.Read("cdk.out/asset." + archive_hash + ".zip"), ws.Read(kArchive));

  const Json function = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::Lambda::Function");
  EXPECT_EQ(function["Properties"]["Code"]["S3Key"], archive_hash + ".zip");
  EXPECT_EQ(function["Metadata"], (Json{{"aws:cdk:path", "VuzIzevivaZiru-dev/aws-quenzel-plus/Resource"},
                                        {"aws:asset:path", "asset." + archive_hash + ".zip"},
                                        {"aws:asset:is-bundled", false},
                                        {"aws:asset:property", "Code"}}));
}

// Path and asset metadata come from entries the toolkit adds; without them the assembly is
// complete but carries neither.
TEST(Synthesis, ProgramContextAloneGivesNoPathOrAssetMetadata) {
  Workspace ws;
  const RunResult run = ws.RunWithContext(e2e::ProgramContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string tmpl = ws.Read(e2e::kTemplate);
  EXPECT_EQ(tmpl.find("aws:cdk:path"), std::string::npos);
  EXPECT_EQ(tmpl.find("aws:asset:"), std::string::npos);
  EXPECT_EQ(tmpl.find("\"Metadata\""), std::string::npos);
  EXPECT_EQ(tmpl.find("AWS::CDK::Metadata"), std::string::npos);
  EXPECT_EQ(e2e::ReadJson(ws, e2e::kManifest)["artifacts"].size(), e2e::Expected().artifacts);
  EXPECT_EQ(ws.Read("cdk.out/cdk.out"), R"({"version":"36.0.0"})");
}

TEST(Synthesis, QualifierNamesEveryBootstrapResource) {
  Workspace ws;
  const RunResult run = RunDev(ws, [](Json& c) { c["@aws-cdk/core:bootstrapQualifier"] = "q"; });
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string role = "arn:${AWS::Partition}:iam::123456789012:role/cdk-q-";
  const std::string suffix = "-123456789012-eu-west-1";

  const Json props = StackArtifact(ws)["properties"];
  EXPECT_EQ(props["assumeRoleArn"], role + "deploy-role" + suffix);
  EXPECT_EQ(props["cloudFormationExecutionRoleArn"], role + "cfn-exec-role" + suffix);
  EXPECT_EQ(props["lookupRole"]["arn"], role + "lookup-role" + suffix);
  EXPECT_EQ(props["bootstrapStackVersionSsmParameter"], "/cdk-bootstrap/q/version");
  EXPECT_EQ(props["stackTemplateAssetObjectUrl"].get<std::string>().rfind("s3://cdk-q-assets" + suffix + "/", 0), 0u);

  const Json assets = e2e::ReadJson(ws, e2e::kAssetManifest);
  for (const auto& [hash, file] : assets["files"].items()) {
    const Json& destination = file["destinations"]["123456789012-eu-west-1"];
    EXPECT_EQ(destination["bucketName"], "cdk-q-assets" + suffix);
    EXPECT_EQ(destination["assumeRoleArn"], role + "file-publishing-role" + suffix);
  }
  const Json tmpl = e2e::ReadJson(ws, e2e::kTemplate);
  EXPECT_EQ(tmpl["Parameters"]["BootstrapVersion"]["Default"], "/cdk-bootstrap/q/version");
  for (const char* file : {e2e::kTemplate, e2e::kAssetManifest, e2e::kManifest}) {
    EXPECT_EQ(ws.Read(file).find("hnb659fds"), std::string::npos) << file;
  }
}

TEST(Synthesis, ResourceLimitBelowTheCountStopsBeforeTheTemplate) {
  // The message counts the resources of each type, in the order each type first appears.
  const Json resources = DevTemplate()["Resources"];
  std::vector<std::pair<std::string, int>> types;
  for (const auto& [id, body] : resources.items()) {
    // Named apart: clang 14, which builds the sanitized tests, cannot capture a structured binding.
    const Json& type = body["Type"];
    const auto it = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
    if (it == types.end()) {
      types.emplace_back(type, 1);
    } else {
      ++it->second;
    }
  }
  ASSERT_GT(types.size(), 1u);
  ASSERT_EQ(types[0], (std::pair<std::string, int>{"AWS::IAM::Role", 2}));  // the service's and the handler's
  std::string counts;
  for (const auto& [type, n] : types) counts += (counts.empty() ? "" : ", ") + type + " (" + std::to_string(n) + ")";
  // One below the count (the boundary) and further below; the toolkit's -c passes the limit as
  // a text, and both forms are read as a number.
  for (const size_t limit : {resources.size() - 1, resources.size() - 2})
  for (const Json& value : {Json(limit), Json(std::to_string(limit))}) {
    SCOPED_TRACE(value.dump());
    Workspace ws;
    const RunResult run = RunDev(ws, [&](Json& c) { c["@aws-cdk/core:stackResourceLimit"] = value; });
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("Number of resources in stack 'VuzIzevivaZiru-dev': " + std::to_string(resources.size()) +
                           " is greater than allowed maximum of " + std::to_string(limit) + ": " + counts),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(ws.Exists(e2e::kTemplate));
    EXPECT_FALSE(ws.Exists(e2e::kManifest));
  }
}

// From 80 percent of the limit the stack carries an information entry, with a trace unless
// traces are switched off.
TEST(Synthesis, ResourceLimitNearTheCountAddsAnInformationEntry) {
  struct LimitCase {
    const char* name;
    Json limit;
    Env extra;
    bool context_disables_trace;
    std::string info;  // empty: no entry
    bool trace;
  };
  const size_t count = DevTemplate()["Resources"].size();
  const std::string approaching =
      "Number of resources: " + std::to_string(count) + " is approaching allowed maximum of ";
  // The largest limit the count still reaches 80 percent of, and the next one.
  const size_t at_80 = count * 5 / 4, above_80 = at_80 + 1;
  const std::string above = std::to_string(count + 2), edge = std::to_string(at_80);
  const std::vector<LimitCase> cases = {
      {"count + 2", count + 2, {}, false, approaching + above, true},
      {"the count itself, the largest limit the stack may reach", count, {}, false,
       approaching + std::to_string(count), true},
      {"the largest limit at 80 percent", at_80, {}, false, approaching + edge, true},
      {"one more", above_80, {}, false, "", false},
      {"0, no limit", 0, {}, false, "", false},
      {"count + 2 without traces by variable", count + 2, {{"CDK_DISABLE_STACK_TRACE", "1"}}, false, approaching + above,
       false},
      {"count + 2 without traces by context", count + 2, {}, true, approaching + above, false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const RunResult run = RunDev(
        ws,
        [&](Json& ctx) {
          ctx["@aws-cdk/core:stackResourceLimit"] = c.limit;
          if (c.context_disables_trace) ctx["aws:cdk:disable-stack-trace"] = true;
        },
        c.extra);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<Json> infos;
    const Json artifact = StackArtifact(ws);
    for (const Json& entry : artifact["metadata"]["/VuzIzevivaZiru-dev"]) {
      if (entry["type"] == "aws:cdk:info") infos.push_back(entry);
    }
    if (c.info.empty()) {
      EXPECT_TRUE(infos.empty());
      continue;
    }
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]["data"], c.info);
    EXPECT_EQ(infos[0].contains("trace"), c.trace) << infos[0].dump();
  }
}

TEST(Synthesis, SuppressedIndentationLeavesNoWhitespaceOutsideTexts) {
  for (const Json& flag : {Json(true), Json("true"), Json(false)}) {
    SCOPED_TRACE(flag.dump());
    Workspace ws;
    const RunResult run = RunDev(ws, [&](Json& c) { c["@aws-cdk/core:suppressTemplateIndentation"] = flag; });
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = ws.Read(e2e::kTemplate);
    const Json parsed = synth::ParseJson(text, "template");
    // The template's texts hold blanks ("Schedule event every 2 min ..."), so the compact form
    // is the parsed template written back without indentation.
    EXPECT_EQ(text, synth::WriteJson(parsed, flag == false ? 1 : 0));
    EXPECT_EQ(StackArtifact(ws)["properties"]["stackTemplateAssetObjectUrl"],
              "s3://cdk-hnb659fds-assets-123456789012-eu-west-1/" + testing_support::Sha256Hex(text) + ".json");
  }
}

TEST(Synthesis, LogicalIdEntriesFollowTheContextAndCdkDebug) {
  struct IdCase {
    const char* name;
    Json disable;  // null: absent
    Env extra;
    bool entries;
    bool traced;
  };
  const std::vector<IdCase> cases = {
      {"default", nullptr, {}, true, false},
      {"CDK_DEBUG=1", nullptr, {{"CDK_DEBUG", "1"}}, true, true},
      {"CDK_DEBUG=on", nullptr, {{"CDK_DEBUG", "on"}}, true, true},
      {"CDK_DEBUG=TRUE", nullptr, {{"CDK_DEBUG", "TRUE"}}, true, true},
      {"CDK_DEBUG=yes", nullptr, {{"CDK_DEBUG", "yes"}}, true, false},
      {"disabled", true, {}, false, false},
      {"disabled with the empty text, which is not truthy", "", {}, true, false},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const RunResult run = RunDev(
        ws,
        [&](Json& ctx) {
          if (!c.disable.is_null()) ctx["aws:cdk:disable-logicalId-metadata"] = c.disable;
        },
        c.extra);
    ASSERT_EQ(run.status, 0) << run.err;
    // One entry for every element of the template: resources, the parameter and the rule.
    size_t elements = 0;
    const Json tmpl = e2e::ReadJson(ws, e2e::kTemplate);
    for (const auto& [section, entries] : tmpl.items()) elements += entries.size();
    size_t entries = 0, traced = 0;
    const Json artifact = StackArtifact(ws);
    for (const auto& [path, list] : artifact["metadata"].items()) {
      for (const Json& entry : list) {
        if (entry["type"] != "aws:cdk:logicalId") continue;
        ++entries;
        traced += entry.contains("trace") && !entry["trace"].empty();
      }
    }
    EXPECT_EQ(entries, c.entries ? elements : 0);
    EXPECT_EQ(traced, c.traced ? elements : 0);
  }
}

// Two statements with the same resources merge into one with the sorted union of actions; the
// handler's policy sorts its actions; the trust policies stay as they are.
TEST(Synthesis, MinimizePoliciesMergesAndSortsStatements) {
  const Json trust = Json::parse(R"({"Statement": [{"Action": "sts:AssumeRole", "Effect": "Allow",
                                                    "Principal": {"Service": "lambda.amazonaws.com"}}],
                                     "Version": "2012-10-17"})");
  for (const bool minimize : {true, false}) {
    SCOPED_TRACE(minimize ? "minimized" : "as built");
    Workspace ws;
    fs::remove_all(ws.PathOf(e2e::kPolicyDir));
    ws.Write(std::string(e2e::kPolicyDir) + "/mail.json",
             R"({"Statement": [{"Action": "s3:PutObject", "Resource": "arn:aws:s3:::b/*"},
                               {"Action": ["s3:GetObject", "s3:DeleteObject"], "Resource": "arn:aws:s3:::b/*"}]})");
    const RunResult run = RunDev(ws, [&](Json& c) {
      if (minimize) c["@aws-cdk/aws-iam:minimizePolicies"] = true;
    });
    ASSERT_EQ(run.status, 0) << run.err;
    const Json tmpl = e2e::ReadJson(ws, e2e::kTemplate);

    const Json statements =
        e2e::FirstResource(tmpl, "AWS::IAM::Role")["Properties"]["Policies"][0]["PolicyDocument"]["Statement"];
    // The log-retention handler's role policy, found by its place in the tree: the service's own
    // role may get a policy too.
    Json handler_actions;
    for (const Json& policy : e2e::ResourcesOfType(tmpl, "AWS::IAM::Policy")) {
      if (policy["Metadata"]["aws:cdk:path"].get<std::string>().starts_with("VuzIzevivaZiru-dev/LogRetention")) {
        handler_actions = policy["Properties"]["PolicyDocument"]["Statement"][0]["Action"];
      }
    }
    if (minimize) {
      EXPECT_EQ(statements, Json::parse(R"([{"Action":["s3:DeleteObject","s3:GetObject","s3:PutObject"],
                                              "Effect":"Allow","Resource":"arn:aws:s3:::b/*"}])"));
      EXPECT_EQ(handler_actions, (Json{"logs:DeleteRetentionPolicy", "logs:PutRetentionPolicy"}));
    } else {
      EXPECT_EQ(statements.size(), 2u);
      EXPECT_EQ(handler_actions, (Json{"logs:PutRetentionPolicy", "logs:DeleteRetentionPolicy"}));
    }
    for (const Json& role : e2e::ResourcesOfType(tmpl, "AWS::IAM::Role")) {
      EXPECT_EQ(role["Properties"]["AssumeRolePolicyDocument"], trust);
    }
  }
}

// Staged names are content hashes, so an existing name is never copied again, and nothing the
// directory held is removed.
TEST(Synthesis, SecondRunIntoTheSameDirectoryCopiesNothing) {
  Workspace ws;
  ASSERT_EQ(RunDev(ws).status, 0);
  const std::string zip = "cdk.out/asset." + ArchiveHash(ws.Read(kArchive), "") + ".zip";
  ASSERT_TRUE(ws.Exists(zip));
  const std::vector<std::string> staged = StagedEntries(ws);
  ASSERT_EQ(staged.size(), e2e::Expected().staged_assets);
  // Other bytes of the right size: trusted by the name, so not copied again.
  const std::string marker = std::string(ws.Read(zip).size(), 'm');
  ws.Write(zip, marker);
  ws.Write("cdk.out/notes.txt", "the user's");

  const RunResult again = RunDev(ws);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ws.Read(zip), marker);
  EXPECT_EQ(StagedEntries(ws), staged);
  EXPECT_EQ(ws.Read("cdk.out/notes.txt"), "the user's");

  // A changed archive is a new asset beside the old one.
  ws.Write(kArchive, ws.Read(kArchive) + "!");
  const std::string new_hash = ArchiveHash(ws.Read(kArchive), "");
  const RunResult changed = RunDev(ws);
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(ws.Read(zip), marker);
  EXPECT_EQ(ws.Read("cdk.out/asset." + new_hash + ".zip"), ws.Read(kArchive));
  EXPECT_EQ(StagedEntries(ws).size(), e2e::Expected().staged_assets + 1);
  const Json function = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::Lambda::Function");
  EXPECT_EQ(function["Properties"]["Code"]["S3Key"], new_hash + ".zip");
}

// The salt renames every staged asset but copies the same bytes; the template's own object
// stays the digest of its text.
TEST(Synthesis, AssetHashSaltRenamesStagedAssetsOnly) {
  Workspace plain, salted;
  ASSERT_EQ(RunDev(plain).status, 0);
  const RunResult run = RunDev(salted, [](Json& c) { c["@aws-cdk/core:assetHashSalt"] = "pepper"; });
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string bytes = salted.Read(kArchive);
  const std::string salted_zip = "asset." + ArchiveHash(bytes, "pepper") + ".zip";
  const std::vector<std::string> staged = StagedEntries(salted);
  ASSERT_EQ(staged.size(), e2e::Expected().staged_assets);
  EXPECT_NE(std::find(staged.begin(), staged.end(), salted_zip), staged.end());
  EXPECT_EQ(salted.Read("cdk.out/" + salted_zip), bytes);
  for (const std::string& name : StagedEntries(plain)) {
    EXPECT_EQ(std::find(staged.begin(), staged.end(), name), staged.end()) << name << " kept its unsalted name";
  }
  EXPECT_EQ(
      StackArtifact(salted)["properties"]["stackTemplateAssetObjectUrl"],
      "s3://cdk-hnb659fds-assets-123456789012-eu-west-1/" + testing_support::Sha256Hex(salted.Read(e2e::kTemplate)) + ".json");
}

// With staging off, the archive is named where it lies; the log-retention handler, which has no
// place on disk but inside the program, is still written into the output directory, and named
// there by its absolute path.
TEST(Synthesis, DisabledStagingCopiesOnlyTheBuiltInHandlerAndNamesAbsolutePaths) {
  Workspace ws;
  const RunResult run = RunDev(ws, [](Json& c) { c["aws:cdk:disable-asset-staging"] = true; });
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::string> paths, hashes;
  const Json assets = e2e::ReadJson(ws, e2e::kAssetManifest);
  for (const auto& [hash, file] : assets["files"].items()) {
    paths.push_back(file["source"]["path"]);
    hashes.push_back(hash);
  }
  ASSERT_EQ(paths.size(), e2e::Expected().file_assets);
  EXPECT_EQ(paths[0], fs::canonical(ws.path()).string() + "/" + kArchive);
  EXPECT_EQ(StagedEntries(ws), std::vector<std::string>{"asset." + hashes[1]}) << "the handler's folder alone";
  EXPECT_EQ(paths[1], fs::canonical(ws.path()).string() + "/cdk.out/asset." + hashes[1]);
  EXPECT_EQ(testing_support::Snapshot(paths[1]),
            testing_support::Snapshot(testing_support::SourceDir() + "/handlers/log-retention"));
  EXPECT_EQ(paths[2], "VuzIzevivaZiru-dev.template.json");
}

// The handler is the program's own code: a handlers/ folder in the working directory, whatever
// it holds (other code, a link to the process's environment, a link loop), changes nothing.
TEST(Synthesis, AHandlersFolderInTheWorkingDirectoryIsNotRead) {
  Workspace plain, with_folder;
  with_folder.Write("handlers/log-retention/index.js", "exports.handler = async () => 'not this';\n");
  fs::create_symlink("/proc/self/environ", with_folder.PathOf("handlers/log-retention/environ"));
  fs::create_symlink("..", with_folder.PathOf("handlers/log-retention/up"));
  const RunResult a = RunDev(plain), b = RunDev(with_folder);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(testing_support::Snapshot(with_folder.PathOf("cdk.out")), testing_support::Snapshot(plain.PathOf("cdk.out")));
}

// The paths of the tree file's nodes that carry "attributes", with the type they name.
void NodesWithAttributes(const Json& node, std::map<std::string, std::string>& out) {
  if (node.contains("attributes")) out[node["path"]] = node["attributes"]["aws:cdk:cloudformation:type"];
  if (node.contains("children")) {
    for (const auto& [id, child] : node["children"].items()) NodesWithAttributes(child, out);
  }
}

// The tree file shows type and properties for resources of CloudFormation's own types, and for
// nothing else: not for the custom resource of the log retention.
TEST(Synthesis, TreeAttributesOnlyForCloudFormationsOwnTypes) {
  Workspace ws;
  const RunResult run = RunDev(ws);
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> with_attributes;
  NodesWithAttributes(e2e::ReadJson(ws, "cdk.out/tree.json")["tree"], with_attributes);

  std::map<std::string, std::string> expected;
  bool custom = false;
  const Json resources = e2e::ReadJson(ws, e2e::kTemplate)["Resources"];
  for (const auto& [id, body] : resources.items()) {
    const std::string type = body["Type"];
    custom = custom || type.starts_with("Custom::");
    if (type.starts_with("AWS::")) expected[body["Metadata"]["aws:cdk:path"]] = type;
  }
  EXPECT_TRUE(custom) << "the template has no custom resource to check";
  EXPECT_EQ(with_attributes, expected);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
