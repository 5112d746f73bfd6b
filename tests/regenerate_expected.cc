// Writes tests/expected/dev anew: synthesizes the stage dev exactly as the assembly tests do (a
// workspace laid out like the repository, the toolkit's context and variables, the sample
// password, the day the expected files are pinned to) and makes the expected folder hold what
// the output directory holds, staged assets aside: every other file of the assembly is copied
// over, and an expected file the run no longer writes is removed. A reviewer reads the result as
// a diff. Run through scripts/expected.sh.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <string>

#include "synth/atomic_file.h"
#include "synth/listing.h"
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
    const std::string expected = testing_support::SourceDir() + "/tests/expected/dev";
    std::set<std::string> written;
    for (const synth::DirEntry& entry : synth::ListDirectory(ws.PathOf("cdk.out"))) {
      // Staged assets are the inputs' bytes, which the tests compare with the inputs themselves.
      if (entry.type != synth::EntryType::kFile || entry.name.starts_with("asset.")) continue;
      synth::WriteFileAtomic(expected + "/" + entry.name, ws.Read("cdk.out/" + entry.name));
      written.insert(entry.name);
    }
    for (const synth::DirEntry& entry : synth::ListDirectory(expected)) {
      if (!written.contains(entry.name)) std::filesystem::remove(expected + "/" + entry.name);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "regenerate_expected: %s\n", e.what());
    return 1;
  }
}
