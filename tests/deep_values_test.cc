// A policy value nested thousands deep: the indented template and tree file grow with the
// square of its depth (each line carries its depth in blanks, as the toolkit's own JSON would),
// while the program's memory grows only with the policy. The files stream to disk as they are
// written, and what the run needs of their whole text (the template's length and hash, the
// comparison with the files already there) is taken on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "synth/json_writer.h"
#include "synth/text.h"
#include "tests/run_checks.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

using synth::Json;
using testing_support::RunResult;
using testing_support::ToolkitContext;
using testing_support::Workspace;

// Lists nested 6,000 deep: a 12 KB policy whose template and tree file take some 110 MB. Holding
// the tree file's text alone, as a whole-text writer does, takes more than the bound below.
constexpr size_t kDepth = 6000;

std::string Nested(const std::string& innermost) {
  return std::string(kDepth, '[') + '"' + innermost + '"' + std::string(kDepth, ']');
}

// A policy whose Condition holds the deep value; its Resource has characters of two and four
// bytes, which JavaScript counts as one and two, for the template's length.
std::string DeepPolicy(const std::string& innermost) {
  return R"({"Statement": [{"Action": "s3:GetObject", "Resource": "arn:aws:s3:::é😀/*", "Condition": )"
         R"({"ForAnyValue:StringLike": {"aws:TagKeys": )" +
         Nested(innermost) + "}}}]}";
}

/// What a later run must leave alone: the file's inode and modification time.
std::string Stamp(const Workspace& ws, const std::string& relative) {
  struct stat st;
  if (::lstat(ws.PathOf(relative).c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The run's memory above a run of the repository's policies in the same build: well under the
// 70 MB of the tree file's text, which a writer of whole texts holds (some 180 MB above in all),
// with room for a sanitized build (some 20 MB above; 2 MB in a release build).
constexpr long kMaxExtraKib = 48 * 1024;

// The deep value reaches the template whole; the template's hash and length, taken as it
// streamed, are those of the file on disk; a rerun leaves every file as it is, and a change at
// the innermost end of the value (the far end of the text) is written. No run holds the text.
TEST(DeepValues, StreamToDiskInMemoryThatFollowsThePolicy) {
  // A child's peak memory counts the test's own at the fork, so every run comes before this
  // test reads any large file.
  Workspace plain;
  const RunResult base = plain.RunWithContext(ToolkitContext("dev"));
  ASSERT_EQ(base.status, 0) << base.err;
  Workspace ws;
  const auto run = [&](const std::string& innermost) {
    SCOPED_TRACE(innermost);
    e2e::ReplacePolicies(ws, {{"deep.json", DeepPolicy(innermost)}});
    const RunResult result = ws.RunWithContext(ToolkitContext("dev"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_LT(result.max_rss_kib - base.max_rss_kib, kMaxExtraKib)
        << "peak " << result.max_rss_kib << " KiB, a plain run " << base.max_rss_kib << " KiB";
  };
  const std::string files[] = {e2e::kTemplate, "cdk.out/tree.json", e2e::kManifest, e2e::kAssetManifest};
  const auto stamps = [&] {
    std::vector<std::string> all;
    for (const std::string& file : files) all.push_back(Stamp(ws, file));
    return all;
  };

  run("x");
  const std::vector<std::string> first = stamps();
  run("x");
  EXPECT_EQ(stamps(), first);
  run("y");
  const std::vector<std::string> changed = stamps();
  for (size_t i = 0; i < std::size(files); ++i) EXPECT_NE(changed[i], first[i]) << files[i];

  const std::string text = ws.Read(e2e::kTemplate);
  EXPECT_GT(text.size() + std::filesystem::file_size(ws.PathOf("cdk.out/tree.json")), size_t{100} << 20);
  // Looked at in place: copying a value this deep recurses once a level.
  const Json tmpl = synth::ParseJson(text, e2e::kTemplate);
  const Json* deep = nullptr;
  for (const auto& [id, resource] : tmpl["Resources"].items()) {
    if (resource["Type"] != "AWS::IAM::Role" || !resource["Properties"].contains("Policies")) continue;
    const Json& statement = resource["Properties"]["Policies"][0]["PolicyDocument"]["Statement"][0];
    deep = &statement["Condition"]["ForAnyValue:StringLike"]["aws:TagKeys"];
  }
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(synth::WriteJson(*deep, 0), Nested("y"));

  const std::string hash = testing_support::Sha256Hex(text);
  const Json manifest = e2e::ReadJson(ws, e2e::kManifest);
  const Json& stack = manifest["artifacts"]["VuzIzevivaZiru-dev"];
  EXPECT_EQ(stack["properties"]["stackTemplateAssetObjectUrl"],
            "s3://cdk-hnb659fds-assets-123456789012-eu-west-1/" + hash + ".json");
  EXPECT_EQ(e2e::ReadJson(ws, e2e::kAssetManifest)["files"][hash]["source"]["path"], "VuzIzevivaZiru-dev.template.json");
  const std::string warning = "Template size exceeds limit: " + std::to_string(synth::JsLength(text)) +
                              "/1000000. Split resources into multiple stacks or set suppressTemplateIndentation "
                              "to reduce template size. [ack: @aws-cdk/core:Stack.templateSize]";
  EXPECT_EQ(stack["metadata"]["/VuzIzevivaZiru-dev"][0]["data"], warning);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
