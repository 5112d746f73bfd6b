// Whether a function's code starts on its runtime: the code archive (or folder) read once, at
// synth, against what Lambda will do with it.
//
// Lambda accepts at deploy an archive whose function can never start: no `bootstrap`, one
// built for another machine or a newer glibc, one that needs a library the runtime lacks, or
// one zipped without its executable bit. The function then fails on every invocation. The
// check reads the archive's central directory and only as much of `bootstrap` as it needs, and
// returns what it finds as warnings (the function's construct adds them to the manifest).
// Archives are read by their content, never by their name; a folder gets the same checks on
// its files. Hostile archives (lying sizes, endless entries, a huge `bootstrap`, a cut-off
// file) cost little: a warning, never a crash or a hang.
//
//   auto findings = synth::lambda::code::CheckCode("build/fn.zip", {
//       .runtime = "provided.al2023", .architecture = Architecture::kX86_64, .handler = "bootstrap"});
//   for (const auto& w : findings) AddWarning(w.message, w.id);
#pragma once

#include <string>
#include <vector>

#include "synth/deploy_warning.h"
#include "synth/lambda/runtime.h"

namespace synth::lambda::code {

/// Acknowledgement identifiers of the code warnings.
inline constexpr const char* kCodeNotZipId = "@aws-quenzel-ziru/lambda:Function.codeNotZip";
inline constexpr const char* kCodeNoEntrypointId = "@aws-quenzel-ziru/lambda:Function.codeNoEntrypoint";
inline constexpr const char* kCodePermissionsId = "@aws-quenzel-ziru/lambda:Function.codePermissions";
inline constexpr const char* kCodeArchitectureId = "@aws-quenzel-ziru/lambda:Function.codeArchitecture";
inline constexpr const char* kCodeGlibcId = "@aws-quenzel-ziru/lambda:Function.codeGlibc";
inline constexpr const char* kCodeLibrariesId = "@aws-quenzel-ziru/lambda:Function.codeLibraries";
inline constexpr const char* kCodeSizeId = "@aws-quenzel-ziru/lambda:Function.codeSize";

/// Lambda's limit on a function's code unzipped, in bytes (250 MB).
inline constexpr uint64_t kMaxUnzippedBytes = 262144000;

/// What the code must fit.
struct CodeTarget {
  /// The function's runtime: an OS-only runtime (provided, provided.al2, provided.al2023) needs
  /// `bootstrap`, a Node.js one the handler's module; other runtimes get the size check alone.
  std::string runtime;
  Architecture architecture = Architecture::kX86_64;
  std::string handler;
};

/// The warnings for the code at `path` (a zip file or a folder, relative to the working
/// directory or absolute) on `target`, in the order of the identifiers above; none when the
/// function starts as far as the check can tell. Throws nothing for what the archive holds;
/// throws synth::Error only when `path` cannot be opened at all.
std::vector<DeployWarning> CheckCode(const std::string& path, const CodeTarget& target);

}  // namespace synth::lambda::code
