// The application root: the top of the construct tree, holding the context, the switches parsed
// from it and the output directory.
//
// The toolkit's inputs reach the root as plain options: the entry reads the process environment
// once (`LoadContext` merges CDK_CONTEXT_JSON with the overflow file), and tests build the
// options directly. Creating the root parses the switches and makes the output directory.
// `Synth` prepares the tree (tags, bootstrap elements), validates it and then only walks it to
// write the cloud assembly, and reads the assembly back; asking twice writes nothing more.
//
//   synth::App app({.context = synth::LoadContext(json, ""), .outdir = "cdk.out"});
//   auto* stack = new synth::Stack(app, "Demo", {});
//   app.Synth();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synth/construct.h"
#include "synth/files.h"
#include "synth/settings.h"

namespace synth {

/// What the toolkit hands the construct library for one run.
struct AppOptions {
  /// The context: the toolkit's context entries, as one JSON object.
  Json context = Json::object();
  /// The output directory (CDK_OUTDIR); unset means a new directory under `temp_dir`.
  std::optional<std::string> outdir;
  /// The system's temporary directory (TMPDIR); empty means /tmp.
  std::string temp_dir;
  /// CDK_DEBUG and CDK_DISABLE_STACK_TRACE.
  DebugSwitches debug;
};

class Stack;

class App : public Construct {
 public:
  /// Parses the switches, makes the output directory and waits for its lock: runs into one
  /// output directory take turns, from staging to the last file, so that the assembly is all
  /// of one run. Throws synth::Error when the output directory cannot be used.
  explicit App(AppOptions options);

  /// The context value for `key`; nullptr when it is absent or null.
  const Json* ContextValue(std::string_view key) const;
  const Json& Context() const { return options_.context; }
  const Settings& RunSettings() const { return settings_; }
  const std::string& OutDir() const { return outdir_; }

  /// Called by every stack created under the root.
  void AddStack(Stack& stack) { stacks_.push_back(&stack); }
  /// Called for a name made in the output directory whose data is on disk: the run flushes the
  /// directory before it ends, one flush for all such names.
  void AddUnflushedName() { unflushed_names_ = true; }

  /// Synthesizes the assembly into the output directory once; returns its directory.
  const std::string& Synth();

  std::string_view Kind() const override { return "App"; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.App"; }

 private:
  AppOptions options_;
  Settings settings_;
  std::string outdir_;
  /// The output directory, locked for as long as the root lives.
  Fd outdir_lock_;
  std::vector<Stack*> stacks_;
  bool synthesized_ = false;
  bool unflushed_names_ = false;
};

/// The context the toolkit hands over: the entries of `context_json` (CDK_CONTEXT_JSON; none
/// when empty), then those of the JSON file at `overflow_file` (CONTEXT_OVERFLOW_LOCATION_ENV;
/// none when empty), which replace entries of the same key. With `keep`, only the entries it
/// accepts are kept: the rest are read, and so checked, but cost no memory. Throws synth::Error
/// when either is not a JSON object or the file cannot be read.
Json LoadContext(std::string_view context_json, const std::string& overflow_file, const MemberFilter& keep = nullptr);

/// The version of this construct library, as the tree file names it.
inline constexpr const char* kLibraryVersion = "0.1.0";
/// The cloud assembly schema version written into every manifest.
inline constexpr const char* kAssemblyVersion = "36.0.0";

}  // namespace synth
