// The whole cloud assembly of a run, byte for byte.
//
// tests/expected/dev holds the assembly that the stage dev must give under the toolkit (the
// repository's cdk.json context, path and asset metadata on, account 123456789012, region
// eu-west-1, the repository's policies, sample archive and log-retention handler, the sample
// SENDGRID_PW, and SOURCE_DATE_EPOCH on 2026-12-01, when its runtimes are current). Its hashes
// depend on those inputs: a change to the handler's code or to the sample archive changes the
// asset hashes, the template and with it every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "synth/digest.h"
#include "synth/files.h"
#include "synth/json_reader.h"
#include "tests/run_checks.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::SourceDir;
using testing_support::ToolkitContext;
using testing_support::Workspace;

const std::vector<std::string> kAssemblyFiles = {"VuzIzevivaZiru-dev.template.json", "VuzIzevivaZiru-dev.assets.json",
                                                 "manifest.json", "tree.json", "cdk.out"};

std::string Expected(const std::string& name) { return synth::ReadFile(SourceDir() + "/tests/expected/dev/" + name); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Where two texts part: the first differing line of each, with its number.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  const auto e = Lines(expected), a = Lines(actual);
  for (size_t i = 0; i < std::max(e.size(), a.size()); ++i) {
    const std::string want = i < e.size() ? e[i] : "<end of file>";
    const std::string got = i < a.size() ? a[i] : "<end of file>";
    if (want != got) return "line " + std::to_string(i + 1) + ":\n  expected: " + want + "\n  actual:   " + got;
  }
  return "the lines agree; the texts differ in their line ends (" + std::to_string(expected.size()) + " vs " +
         std::to_string(actual.size()) + " bytes)";
}

// Byte equality with a hint that points at the first differing line.
testing::AssertionResult SameBytes(const std::string& name, const std::string& expected, const std::string& actual) {
  if (expected == actual) return testing::AssertionSuccess();
  return testing::AssertionFailure() << name << " differs at " << FirstDifference(expected, actual);
}

// The eight upper-case hexadecimal digits that end a logical identifier.
std::string Hash8(const std::string& path) {
  std::string h = synth::Md5Hex(path).substr(0, 8);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

synth::Json WithoutMetadata(synth::Json body) {
  body.erase("Metadata");
  return body;
}

class Assembly : public testing::Test {
 protected:
  // Synthesizes `stage` in `ws` as the toolkit would; a fatal failure when the run does not
  // end with status 0 and nothing on standard output.
  static void Synthesize(const Workspace& ws, const std::string& stage) {
    auto env = ws.ToolkitEnv(ToolkitContext(stage));
    env["SOURCE_DATE_EPOCH"] = testing_support::kExpectedAssemblyEpoch;
    const auto run = ws.Run(env);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.out, "");
  }
};

TEST_F(Assembly, DevStageWritesExactlyTheExpectedFiles) {
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(Synthesize(ws, "dev"));

  for (const std::string& name : kAssemblyFiles) {
    EXPECT_TRUE(SameBytes(name, Expected(name), ws.Read("cdk.out/" + name)));
  }

  // The staged names come from the expected asset manifest: every entry but the template.
  const auto assets = synth::ParseJson(Expected("VuzIzevivaZiru-dev.assets.json"), "expected assets");
  std::string archive, handler;
  for (const auto& [hash, entry] : assets["files"].items()) {
    const std::string path = entry["source"]["path"];
    if (path == kAssemblyFiles[0]) continue;
    (entry["source"]["packaging"] == "zip" ? handler : archive) = path;
  }
  ASSERT_FALSE(archive.empty());
  ASSERT_FALSE(handler.empty());

  std::vector<std::string> want = kAssemblyFiles;
  want.push_back(archive);
  want.push_back(handler);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ws.List("cdk.out"), want);

  EXPECT_TRUE(ws.Read("cdk.out/" + archive) == ws.Read("vuzizeviva/aws-quenzel-ziru.zip"))
      << "the staged archive is not a byte-for-byte copy of the source";
  EXPECT_EQ(ws.List("cdk.out/" + handler), std::vector<std::string>{"index.js"});
  EXPECT_TRUE(ws.Read("cdk.out/" + handler + "/index.js") ==
              synth::ReadFile(SourceDir() + "/handlers/log-retention/index.js"))
      << "the staged handler differs from handlers/log-retention/index.js";
}

// The stage reaches the stack's name (and every path below it), the constructs below the role
// (named by the stage's "rolename" setting) and the invoke permission (named by the function's
// unique identifier, a hash over the stack's path). Mapping exactly those back must turn the
// prod assembly into the dev one, byte for byte. The identifiers that differ are found by
// pairing the resources, which come in the same order for every stage, so a resource added
// below the role (a policy for a new permission) needs no change here.
TEST_F(Assembly, ProdDiffersFromDevOnlyWhereTheStageReaches) {
  Workspace dev, prod;
  ASSERT_NO_FATAL_FAILURE(Synthesize(dev, "dev"));
  ASSERT_NO_FATAL_FAILURE(Synthesize(prod, "prod"));

  const auto permission = [](const std::string& stage) {
    return "AllowEventRuleVuzIzevivaZiru" + stage + "awsquenzelplus" + Hash8("VuzIzevivaZiru-" + stage + "/aws-quenzel-plus");
  };
  const std::string dev_permission = permission("dev"), prod_permission = permission("prod");
  const auto as_dev_path = [&](std::string text) {
    text = ReplaceAll(text, prod_permission, dev_permission);
    text = ReplaceAll(text, "quenzel-role-prod", "quenzel-role-dev");
    return ReplaceAll(text, "VuzIzevivaZiru-prod", "VuzIzevivaZiru-dev");
  };

  const std::string dev_template = dev.Read("cdk.out/VuzIzevivaZiru-dev.template.json");
  const std::string prod_template = prod.Read("cdk.out/VuzIzevivaZiru-prod.template.json");
  const auto dev_resources = synth::ParseJson(dev_template, "dev template")["Resources"];
  const auto prod_resources = synth::ParseJson(prod_template, "prod template")["Resources"];

  std::vector<std::string> dev_ids, prod_ids;
  for (const auto& [id, body] : dev_resources.items()) dev_ids.push_back(id);
  for (const auto& [id, body] : prod_resources.items()) prod_ids.push_back(id);
  ASSERT_FALSE(dev_ids.empty());
  ASSERT_EQ(prod_ids.size(), dev_ids.size());
  std::vector<std::pair<std::string, std::string>> renamed;  // prod identifier, dev identifier
  for (size_t i = 0; i < dev_ids.size(); ++i) {
    const std::string dev_path = dev_resources[dev_ids[i]]["Metadata"]["aws:cdk:path"];
    const std::string prod_path = prod_resources[prod_ids[i]]["Metadata"]["aws:cdk:path"];
    EXPECT_EQ(as_dev_path(prod_path), dev_path) << "resource " << i + 1;
    if (prod_ids[i] == dev_ids[i]) continue;
    EXPECT_TRUE(dev_path.starts_with("VuzIzevivaZiru-dev/quenzel-role-dev/") ||
                dev_path.find(dev_permission) != std::string::npos)
        << dev_path << " changed its logical identifier with the stage";
    renamed.emplace_back(prod_ids[i], dev_ids[i]);
  }
  // At least the role and the permission are named by the stage.
  EXPECT_GE(renamed.size(), 2u);
  // Longer identifiers first, so that none is replaced inside another.
  std::stable_sort(renamed.begin(), renamed.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  // Table, log group, metric filter and alarm: the same identifiers and bodies; only the path
  // in their metadata names the stack.
  for (const std::string construct : {"aws-quenzel-plus-rules", "aws-quenzel-plus-log-group",
                                      "aws-quenzel-plus-errors-filter", "aws-quenzel-plus-error"}) {
    SCOPED_TRACE(construct);
    const std::string id = [&] {
      for (const auto& [rid, body] : dev_resources.items()) {
        if (body["Metadata"]["aws:cdk:path"] == "VuzIzevivaZiru-dev/" + construct + "/Resource") return rid;
      }
      return std::string();
    }();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(prod_resources.contains(id));
    EXPECT_EQ(WithoutMetadata(prod_resources[id]), WithoutMetadata(dev_resources[id]));
    EXPECT_EQ(prod_resources[id]["Metadata"],
              (synth::Json{{"aws:cdk:path", "VuzIzevivaZiru-prod/" + construct + "/Resource"}}));
  }

  // Every file: undo the stage's reach in the prod text and compare with dev.
  const std::string dev_template_hash = testing_support::Sha256Hex(dev_template);
  const std::string prod_template_hash = testing_support::Sha256Hex(prod_template);
  const auto as_dev = [&](std::string text) {
    for (const auto& [prod_id, dev_id] : renamed) text = ReplaceAll(text, prod_id, dev_id);
    return ReplaceAll(as_dev_path(std::move(text)), prod_template_hash, dev_template_hash);
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"VuzIzevivaZiru-dev.template.json", "VuzIzevivaZiru-prod.template.json"},
      {"VuzIzevivaZiru-dev.assets.json", "VuzIzevivaZiru-prod.assets.json"},
      {"manifest.json", "manifest.json"},
      {"tree.json", "tree.json"},
      {"cdk.out", "cdk.out"}};
  for (const auto& [dev_name, prod_name] : files) {
    EXPECT_TRUE(SameBytes(prod_name + " (mapped to dev)", dev.Read("cdk.out/" + dev_name),
                          as_dev(prod.Read("cdk.out/" + prod_name))));
  }

  // The staged assets do not depend on the stage at all.
  std::vector<std::string> dev_assets, prod_assets;
  for (const std::string& name : dev.List("cdk.out")) {
    if (name.starts_with("asset.")) dev_assets.push_back(name);
  }
  for (const std::string& name : prod.List("cdk.out")) {
    if (name.starts_with("asset.")) prod_assets.push_back(name);
  }
  EXPECT_EQ(dev_assets.size(), e2e::Expected().staged_assets);
  EXPECT_EQ(prod_assets, dev_assets);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
