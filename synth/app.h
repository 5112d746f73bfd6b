// The application root: the top of the construct tree, holding the context, the switches parsed
// from it and the run's staging into the output directory, which every construct is given.
//
// The toolkit's inputs reach the root as plain options: the entry reads the process environment
// once (`LoadContext` merges CDK_CONTEXT_JSON with the overflow file), and tests build the
// options directly. Creating the root parses the switches and makes the output directory.
// `Synth` prepares the tree (tags, bootstrap elements), validates it and then only walks it to
// write the cloud assembly, and reads the assembly back; asking twice writes nothing more.
//
//   synth::App app({.context = synth::LoadContext(fs, json, ""), .outdir = "cdk.out", .file_system = &fs});
//   auto* stack = new synth::Stack(app, "Demo", {});
//   app.Synth();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synth/construct.h"
#include "synth/file_system.h"
#include "synth/json_reader.h"
#include "synth/settings.h"
#include "synth/staging.h"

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
  /// What the identifier of every stack the application declares begins with, whatever the
  /// stage ("VuzIzevivaZiru-"): the temporaries of such stacks' templates and asset manifests
  /// that a killed run left are the application's own, which the next run removes. Empty: none.
  std::string stack_id_prefix;
  /// The file system the run reads and writes through (synth/file_system.h), which outlives the
  /// root; null means the machine's.
  FileSystem* file_system = nullptr;
};

class App : public Construct {
 public:
  /// Parses the switches, makes the output directory and waits for its lock: runs into one
  /// output directory take turns, from staging to the last file, so that the assembly is all
  /// of one run. Throws synth::Error when the output directory cannot be used.
  explicit App(AppOptions options);

  const Json& Context() const { return options_.context; }
  const std::string& OutDir() const { return staging_.OutDir(); }
  /// The run's file system, for what the program reads beside the tree (its inline policies).
  FileSystem& Files() const { return files_; }

  /// Synthesizes the assembly into the output directory once; returns its directory.
  const std::string& Synth();

  std::string_view Kind() const override { return "App"; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.App"; }

 private:
  AppOptions options_;
  FileSystem& files_;
  Settings settings_;
  /// The run's staging: the output directory (locked for as long as the root lives) and the salt.
  Staging staging_;
  bool synthesized_ = false;
};

/// The context the toolkit hands over: the entries of `context_json` (CDK_CONTEXT_JSON; none
/// when empty), then those of the JSON file at `overflow_file` (CONTEXT_OVERFLOW_LOCATION_ENV;
/// none when empty), which replace entries of the same key. With `keep`, only the entries it
/// accepts are kept: the rest are read, and so checked, but cost no memory. Throws synth::Error
/// when either is not a JSON object or the file cannot be read.
Json LoadContext(FileSystem& fs, std::string_view context_json, const std::string& overflow_file,
                 const MemberFilter& keep = nullptr);

}  // namespace synth
