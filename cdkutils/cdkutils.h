// The program's helpers around the construct library: the stage and every stage's settings from
// the context, the inline policies from their directory, and the program's own fatal stop.
//
// Nothing here ends the process: a failure that the program detects itself is thrown as
// `cdkutils::FatalError`, which the entry turns into one time-stamped line and exit status 1;
// the construct library's refusals are `synth::Error` (exit status 2).
//
//   const cdkutils::Stage stage = cdkutils::NewCDKEnvironment(app.Context());
//   stage.Settings().Get("rolename");                // "" when the stage or setting is missing
//   cdkutils::FunctionArchitecture(stage.Settings());  // Architecture::kX86_64 unless "arm64"
//   auto policies = cdkutils::GetPolicyDocs(app.Files(), "infrastructure/iampolicy/kvtawsquenzelplus");
#pragma once

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "synth/file_system.h"
#include "synth/iam/policy.h"
#include "synth/json.h"
#include "synth/lambda/runtime.h"

namespace cdkutils {

/// A failure the program detects itself; what() is the message of the fatal line.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

/// One stage's settings: setting name to text.
struct Envs {
  std::map<std::string, std::string> Env;

  /// The setting's text; the empty text when the stage has no such setting.
  const std::string& Get(std::string_view name) const;
};

/// Every stage's settings. Looking up a missing stage gives empty settings.
class StageEnvironments {
 public:
  /// The settings of `stage`; empty settings when there is no such stage.
  const Envs& Of(std::string_view stage) const;
  const std::map<std::string, Envs, std::less<>>& All() const { return stages_; }

  /// Enters `stage` with empty settings (or gives its settings, when it is there already).
  Envs& Add(const std::string& stage) { return stages_[stage]; }

 private:
  std::map<std::string, Envs, std::less<>> stages_;
};

/// The stage of this run: its name and every stage's settings.
struct Stage {
  std::string name;
  StageEnvironments environments;

  /// This stage's own settings.
  const Envs& Settings() const { return environments.Of(name); }
};

/// The stage setting "architecture" of `settings`: "x86_64", "arm64", or missing or empty for
/// x86_64. Any other value throws synth::Error naming the setting and the values it takes.
synth::lambda::Architecture FunctionArchitecture(const Envs& settings);

/// Reads the context entries "stage" and "environments" of `context`, once. A missing (or null)
/// entry throws FatalError; an ill-typed one (a stage that is not a text, environments that are
/// not an object of objects of texts, in any stage) throws synth::Error.
Stage NewCDKEnvironment(const synth::Json& context);

/// A file of the policy directory: its name (the policy's name) and its path.
struct PolicyFile {
  std::string name;
  std::string path;
};

/// The files directly in `dir` (relative to the working directory), in ascending byte order of
/// name; sub-directories are passed over, a symbolic link counts as a file. Throws FatalError
/// when the directory cannot be listed.
std::vector<PolicyFile> ListPolicyFiles(synth::FileSystem& fs, const std::string& dir);

/// Decodes one policy file's `content` into a policy document. Content that is not a JSON object
/// throws FatalError naming `path`; JSON null is an empty object, which the library refuses; a
/// document the library refuses throws synth::Error.
synth::iam::PolicyDocument DecodePolicy(std::string_view content, const std::string& path);

/// Loads every file directly in `dir` as an inline policy named by the file's name. Failures to
/// list, read or decode throw FatalError; documents the library refuses throw synth::Error.
synth::iam::PolicyDocumentSet GetPolicyDocs(synth::FileSystem& fs, const std::string& dir);

/// The fatal line for `message` at `when`: "YYYY/MM/DD HH:MM:SS message" in local time and one
/// line break; line breaks and other control characters of the message are shown escaped.
std::string FatalLine(std::string_view message, std::time_t when);

}  // namespace cdkutils
