// The default run end to end: the stage dev as the toolkit starts the program.
#include <gtest/gtest.h>

#include "synth/json_reader.h"
#include "tests/support.h"

namespace {

using testing_support::Workspace;

TEST(Smoke, DevStageWritesACompleteAssemblyAndPrintsNothing) {
  Workspace ws;
  const auto run = ws.RunWithContext(testing_support::ToolkitContext("dev"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ws.Read("cdk.out/cdk.out"), R"({"version":"36.0.0"})");
  const auto manifest = synth::ParseJson(ws.Read("cdk.out/manifest.json"), "manifest");
  std::vector<std::string> artifacts;
  for (const auto& [id, artifact] : manifest["artifacts"].items()) artifacts.push_back(id);
  EXPECT_EQ(artifacts, (std::vector<std::string>{"VuzIzevivaZiru-dev.assets", "VuzIzevivaZiru-dev", "Tree"}));
}

}  // namespace
