// Helpers of the program around the construct library: the stage settings from the context,
// the inline policies from their directory, and the fatal stop.
//
//   auto [stage, envs] = cdkutils::NewCDKEnvironment(app, "");
//   envs[stage].Env["rolename"];                     // "" when the stage or setting is missing
//   auto policies = cdkutils::GetPolicyDocs("infrastructure/iampolicy/kvtawsquenzelplus");
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "synth/app.h"
#include "synth/iam/role.h"

namespace cdkutils {

/// One stage's settings: setting name to text.
struct Envs {
  std::map<std::string, std::string> Env;
};

/// Every stage's settings. Reading a missing stage, or a missing setting of a stage, gives
/// an empty value.
using StageEnvironments = std::map<std::string, Envs>;

/// Reads the context entries "stage" and "environments" into the stage name and the table of
/// every stage's settings. The stage argument is not consulted: the context's "stage" is
/// returned. A missing entry is a fatal stop; an ill-typed one throws synth::Error.
std::pair<std::string, StageEnvironments> NewCDKEnvironment(synth::App& app, std::string_view stage);

/// Loads every file directly in `dir` (relative to the working directory) as an inline policy
/// named by the file's name. File-system and decoding failures are fatal stops; documents the
/// library refuses throw synth::Error.
synth::iam::PolicyDocumentSet GetPolicyDocs(const std::string& dir);

/// Writes "YYYY/MM/DD HH:MM:SS message" (local time) on standard error and exits with status 1.
[[noreturn]] void Fatal(std::string_view message);

/// The same line as Fatal writes, without exiting.
std::string FatalLine(std::string_view message);

}  // namespace cdkutils
