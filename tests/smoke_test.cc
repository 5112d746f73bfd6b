// The default run end to end: the stage dev as the toolkit starts the program.
#include <gtest/gtest.h>

#include "synth/files.h"
#include "synth/json_reader.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::Workspace;

TEST(Smoke, DevStageWritesACompleteAssemblyAndPrintsNothing) {
  Workspace ws;
  const auto run = ws.RunWithContext(testing_support::ToolkitContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ws.Read("cdk.out/cdk.out"), R"({"version":"36.0.0"})");
  // The artifacts of the reviewed expected assembly, in its order.
  const auto artifacts = [](const std::string& manifest_text) {
    const synth::Json manifest = synth::ParseJson(manifest_text, "manifest");
    std::vector<std::string> ids;
    for (const auto& [id, artifact] : manifest["artifacts"].items()) ids.push_back(id);
    return ids;
  };
  const std::vector<std::string> expected =
      artifacts(synth::ReadFile(testing_support::SourceDir() + "/tests/expected/dev/manifest.json"));
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(artifacts(ws.Read("cdk.out/manifest.json")), expected);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
