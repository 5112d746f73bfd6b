// Whether a function's code starts on its runtime: the code as it ships (the staged archive or
// folder), read once at synth against what Lambda will do with it.
//
// Lambda accepts at deploy an archive whose function can never start: no `bootstrap`, one
// built for another machine or a newer glibc, one that needs a library the runtime lacks, or
// one zipped without its executable bit. The function then fails on every invocation. The
// check reads the archive's central directory and only as much of `bootstrap` as it needs, and
// returns what it finds as warnings (the function's construct adds them to the manifest).
// Archives are read by their content, never by their name; a folder gets the same checks on
// its files, as the toolkit zips it (links followed). Hostile archives (lying sizes, endless
// entries, a huge `bootstrap`, a cut-off file) cost little: a warning, never a crash or a hang.
// Every read goes through the file layer; what it cannot read stops the run with synth::Error.
//
//   synth::AssetContent code = asset->TakeContent();   // what staging wrote, or the source
//   auto findings = synth::lambda::code::CheckCode(code, "build/fn.zip", {
//       .runtime = "provided.al2023", .architecture = Architecture::kX86_64, .handler = "bootstrap"});
//   for (const auto& w : findings) AddWarning(w.message, w.id);
#pragma once

#include <span>
#include <string>
#include <vector>

#include "synth/asset_tree.h"
#include "synth/deploy_warning.h"
#include "synth/lambda/code/executable.h"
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

/// What the check gathered of the function's start, for the judges (check.cc).
struct Start;

/// One kind of finding: its acknowledgement identifier, what it tells (a line of the README's
/// table), and the judge that writes its texts from what the start gathered. The warnings come
/// in this table's order, one for each kind that found something; a new kind is one row here
/// and one judge in check.cc.
struct FindingKind {
  const char* id;
  const char* what;
  std::vector<std::string> (*judge)(const Start& start);
};

/// The kinds of finding, in the order of their warnings.
std::span<const FindingKind> FindingKinds();

/// What the code must fit.
struct CodeTarget {
  /// The function's runtime: an OS-only runtime (provided, provided.al2, provided.al2023) needs
  /// `bootstrap`, a Node.js one the handler's module; other runtimes get the size check alone.
  std::string runtime;
  Architecture architecture = Architecture::kX86_64;
  std::string handler;
};

/// The warnings for the code `content` (an archive open for reading, or a folder's entries) on
/// `target`, in the order of FindingKinds(); none when the function starts as far as
/// the check can tell. `path` names the code in the texts (the path the user gave); passed
/// bytes of a large `bootstrap` are kept in an unnamed file in `scratch_dir`. Throws nothing
/// for what the code holds; throws synth::Error when it cannot be read.
std::vector<DeployWarning> CheckCode(const AssetContent& content, const std::string& path, const CodeTarget& target,
                                     const std::string& scratch_dir);

/// The same for the code at `path` (a zip file or a folder, relative to the working directory
/// or absolute), read where it is, as a run that does not stage reads it.
std::vector<DeployWarning> CheckCode(const std::string& path, const CodeTarget& target);

}  // namespace synth::lambda::code
