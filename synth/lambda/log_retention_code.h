// The log-retention handler's code: the files of handlers/log-retention in the source tree,
// which the build compiles into the program (cmake/embed_files.cmake), so that the program
// stages the handler wherever it runs, without reading anything beside it.
//
//   new synth::Asset(handler, "Code", synth::lambda::LogRetentionCode());
#pragma once

#include <vector>

#include "synth/memory_files.h"

namespace synth::lambda {

/// The handler's files, by their paths inside the handler's folder.
const std::vector<MemoryFile>& LogRetentionCode();

}  // namespace synth::lambda
