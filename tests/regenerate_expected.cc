// Writes tests/expected/dev anew: synthesizes the stage dev exactly as the assembly tests do (a
// workspace laid out like the repository, the toolkit's context and variables, the sample
// password, the day the expected files are pinned to) and copies the assembly's files over the expected ones, for a reviewer to read as a
// diff. Run through scripts/expected.sh.
#include <cstdio>
#include <exception>
#include <string>

#include "synth/atomic_file.h"
#include "synth/files.h"
#include "tests/support.h"

int main() {
  try {
    const testing_support::Workspace ws;
    auto env = ws.ToolkitEnv(testing_support::ToolkitContext("dev"));
    env["SOURCE_DATE_EPOCH"] = testing_support::kExpectedAssemblyEpoch;
    const testing_support::RunResult run = ws.Run(env);
    if (run.status != 0 || !run.out.empty()) {
      std::fprintf(stderr, "regenerate_expected: the run ended with status %d:\n%s%s", run.status, run.out.c_str(),
                   run.err.c_str());
      return 1;
    }
    const std::string expected = testing_support::SourceDir() + "/tests/expected/dev/";
    for (const char* name : {"VuzIzevivaZiru-dev.template.json", "VuzIzevivaZiru-dev.assets.json", "manifest.json",
                             "tree.json", "cdk.out"}) {
      synth::WriteFileAtomic(expected + name, ws.Read(std::string("cdk.out/") + name));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "regenerate_expected: %s\n", e.what());
    return 1;
  }
}
