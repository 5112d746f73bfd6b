// Files held in memory rather than on disk: the program's own parts that the build compiles
// in (cmake/embed_files.cmake writes them), staged as a folder asset like a folder read from
// disk, with the same asset hash for the same bytes.
//
//   const std::vector<synth::MemoryFile> folder = {{"index.js", "exports.handler = ...;\n"}};
//   staging.StageMemory(folder);  // cdk.out/asset.<hash>/index.js, once the run commits
#pragma once

#include <string_view>

namespace synth {

/// One file of a folder held in memory.
struct MemoryFile {
  /// The path inside the folder, parts joined by "/" (no "." or ".." parts, no leading "/").
  std::string_view path;
  std::string_view content;
};

}  // namespace synth
