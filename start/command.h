// `aws-quenzel-ziru start`: the stage's settings read as the toolkit gives them (cdk.json's
// context, then -c values), a synthesis as `cdk synth` runs it, and the local start of the
// function that ships, given one event.
//
//   int status = start::RunStartCommand(args, {.outdir = getenv("CDK_OUTDIR")}, &Synthesize);
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace start {

/// The command line was not understood (an unknown option, a bad value, an event that is not
/// JSON, a function the stack does not have).
inline constexpr int kStatusUsage = 64;

/// What the command takes from the process environment (read by the entry).
struct CommandEnvironment {
  /// CDK_OUTDIR: where the synthesis writes; unset: a temporary folder, removed afterwards.
  std::optional<std::string> outdir;
  /// TMPDIR; empty: /tmp.
  std::string temp_dir;
  /// The start's standard input, for `--event -`.
  int stdin_fd = 0;
};

/// Runs the program's synthesis with `context_json` as the toolkit's context into `outdir`;
/// returns its exit status (0, or 1 or 2 after writing its own line).
using Synthesizer = int (*)(const std::string& context_json, const std::string& outdir);

/// What `start --help` prints.
extern const char* const kStartUsage;

/// Runs `start` with `args` (the words after "start"); writes the facts on standard error and
/// the function's answer on standard output; returns the exit status.
int RunStartCommand(const std::vector<std::string>& args, const CommandEnvironment& env, Synthesizer synthesize);

}  // namespace start
