// The local start of a function: what ships (its staged code) started in a sandbox shaped like
// its runtime, given one event through a local Runtime API, and what came of it, one fact a line.
//
// The function starts when it asks for its first event within the init limit, without posting an
// init error and without exiting; it has answered when it posted its response. The start proves
// that the code loads and runs on this machine's kernel and C library, with the runtime's
// libraries only (those this machine has), its environment only and no network beyond the
// Runtime API.
//
//   FunctionToStart fn{.code = "cdk.out/asset.12ab.zip", .runtime = "provided.al2023", ...};
//   StartOutcome out = StartFunction(fn, StartOptions{.event = "{}", .work_dir = "/tmp"});
//   for (auto& line : out.lines) std::cerr << line << '\n';
//   if (out.answer) std::cout << *out.answer << '\n';
//   return out.status;
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "synth/lambda/runtime.h"

namespace start {

/// Exit statuses of a start (beside the synth's own 1 and 2).
inline constexpr int kStatusAnswered = 0;
/// The function did not start: it exited, could not be run, posted an init error or did not ask
/// for an event within the init limit.
inline constexpr int kStatusNotStarted = 3;
/// It started, but its invocation failed: an error answer, a timeout, an exit, an answer too large.
inline constexpr int kStatusInvocationFailed = 4;
/// It cannot be started on this machine: no sandbox, or another architecture without an emulator.
inline constexpr int kStatusCannotStartHere = 5;

/// The function as the template describes it.
struct FunctionToStart {
  /// The staged code: a zip file or a folder.
  std::string code;
  std::string runtime;
  synth::lambda::Architecture architecture = synth::lambda::Architecture::kX86_64;
  std::string handler;
  std::string function_name;
  int memory_mb = 128;
  /// The template's Timeout; Lambda's 3 s otherwise.
  std::chrono::milliseconds timeout{3000};
  /// The template's Environment, name and value.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string region;
  std::string account;
};

/// How the start is run.
struct StartOptions {
  /// The event, as given to the function.
  std::string event = "{}";
  /// Lambda's init limit.
  std::chrono::milliseconds init_timeout{10000};
  /// Replaces the function's timeout when set.
  std::optional<std::chrono::milliseconds> timeout;
  /// Where the start's temporary folder is made.
  std::string work_dir = "/tmp";
  std::string bwrap = "/usr/bin/bwrap";
};

struct StartOutcome {
  /// One of the statuses above.
  int status = kStatusNotStarted;
  /// For standard error, one fact a line (no line breaks inside).
  std::vector<std::string> lines;
  /// For standard output: the function's answer or its error, as it gave it.
  std::optional<std::string> answer;
};

/// Starts `function` and gives it one event. Throws synth::Error when its code cannot be read.
StartOutcome StartFunction(const FunctionToStart& function, const StartOptions& options);

}  // namespace start
