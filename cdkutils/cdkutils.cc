/*
 * Turns the CDK context and a directory of JSON policy files into the typed values a stack is
 * built from. One path checks the context and copies the stage name and the settings of every
 * environment into a Stage, whose lookups then answer with empty values instead of failing. The
 * other lists a directory, reads each file and decodes it into a policy document keyed by file
 * name. Bad input stops either path at the first problem with an exception, and a separate
 * formatter renders a message as a single timestamped line.
 */
#include "cdkutils/cdkutils.h"

#include <filesystem>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/json_reader.h"
#include "synth/listing.h"
#include "synth/paths.h"
#include "synth/text.h"

namespace cdkutils {
namespace {

std::string TypeName(const synth::Json& value) {
  switch (value.type()) {
    case synth::Json::value_t::string: return "a string";
    case synth::Json::value_t::boolean: return "a boolean";
    case synth::Json::value_t::array: return "an array";
    case synth::Json::value_t::object: return "an object";
    case synth::Json::value_t::null: return "null";
    // Signed, unsigned and floating-point values have separate type tags, and all of them land
    // here.
    default: return "a number";
  }
}

// environments["prod"]["rolename"]: where a value stands, its names quoted and cut short.
std::string Member(const std::string& stage, const std::string* setting = nullptr) {
  std::string where = "environments[" + synth::Quoted(stage) + "]";
  if (setting != nullptr) where += "[" + synth::Quoted(*setting) + "]";
  return where;
}

[[noreturn]] void TypeMismatch(const std::string& what, const char* expected, const synth::Json& got) {
  throw synth::Error("type mismatch: " + what + " must be " + expected + ", got " + TypeName(got));
}

// The context entry `key`; nullptr when it is absent or null.
const synth::Json* Entry(const synth::Json& context, const char* key) {
  // Null counts as absent, so a null "stage" gets the missing-stage message, not a type mismatch.
  // The pointer refers into `context`, which must outlive it.
  const auto it = context.find(key);
  return it == context.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

// A missing name yields a shared empty string, so callers can't tell it from a setting that is
// present but empty. The static object keeps the returned reference valid after the call.
const std::string& Envs::Get(std::string_view name) const {
  static const std::string kNone;
  const auto it = Env.find(std::string(name));
  return it == Env.end() ? kNone : it->second;
}

// An unknown stage yields an empty Envs, so a chained Of(...).Get(...) needs no presence check.
const Envs& StageEnvironments::Of(std::string_view stage) const {
  static const Envs kNone;
  const auto it = stages_.find(stage);
  return it == stages_.end() ? kNone : it->second;
}

synth::lambda::Architecture FunctionArchitecture(const Envs& settings) {
  const std::string& value = settings.Get("architecture");
  // The comparison is exact and case-sensitive: "" and "x86_64" select x86_64, while "ARM64"
  // reaches the throw below.
  if (value.empty() || value == "x86_64") return synth::lambda::Architecture::kX86_64;
  if (value == "arm64") return synth::lambda::Architecture::kArm64;
  throw synth::Error("stage setting \"architecture\" must be \"x86_64\" or \"arm64\" (missing or empty means "
                     "x86_64), got " + synth::Quoted(value));
}

// Settings of all environments are checked, not just those of the chosen stage, so one non-string
// value anywhere stops the run. The chosen name needn't appear under "environments"; looking it up
// later gives empty settings.
Stage NewCDKEnvironment(const synth::Json& context) {
  Stage stage;
  const synth::Json* stage_value = Entry(context, "stage");
  if (stage_value == nullptr) throw FatalError("application stage was nil -- pass a stage to CDK via context");
  if (!stage_value->is_string()) TypeMismatch("context value \"stage\"", "a string", *stage_value);
  stage.name = stage_value->get<std::string>();

  const synth::Json* environments = Entry(context, "environments");
  if (environments == nullptr) throw FatalError("no environments context found " + synth::Escaped(stage.name));
  if (!environments->is_object()) TypeMismatch("context value \"environments\"", "an object", *environments);
  for (const auto& [name, settings] : environments->items()) {
    Envs& envs = stage.environments.Add(name);
    if (!settings.is_object()) TypeMismatch(Member(name), "an object", settings);
    for (const auto& [key, value] : settings.items()) {
      if (!value.is_string()) TypeMismatch(Member(name, &key), "a string", value);
      envs.Env[key] = value.get<std::string>();
    }
  }
  return stage;
}

std::vector<PolicyFile> ListPolicyFiles(synth::FileSystem& fs, const std::string& dir) {
  try {
    // The directory as a clean path relative to the working directory, as every message names it.
    const std::string cwd = synth::WorkingDirectory();
    const std::filesystem::path joined = synth::CleanPath(cwd + "/" + dir);
    // This works on the text alone and follows no symbolic links. With a working directory of
    // /app, "policies" gives "policies"; a leading slash in `dir` still lands under /app, because
    // the two were joined as strings.
    const std::string relative = joined.lexically_relative(cwd).string();
    if (relative.empty()) {
      throw FatalError("Rel: can't make " + synth::Escaped(joined.string(), synth::kPathChars) + " relative to " +
                       synth::Escaped(cwd, synth::kPathChars));
    }

    std::vector<PolicyFile> files;
    for (const synth::DirEntry& entry : synth::ListDirectory(fs, relative)) {
      // Subdirectories are skipped, not descended into. No extension is checked, so any other file
      // here must hold a valid policy.
      if (entry.type == synth::EntryType::kDirectory) continue;
      const std::string path = synth::CleanPath(relative + "/" + entry.name);
      if (std::filesystem::path(path).lexically_relative(relative).empty()) continue;
      // The name is text in the template: bytes that are not UTF-8 become U+FFFD, as Node.js
      // reads a directory's names. The path keeps the bytes the file system gave.
      files.push_back(PolicyFile{synth::ToWellFormedUtf8(entry.name), path});
    }
    return files;
  } catch (const synth::Error& e) {
    throw FatalError(e.what());
  }
}

synth::iam::PolicyDocument DecodePolicy(std::string_view content, const std::string& path) {
  synth::Json decoded;
  try {
    decoded = synth::ParseJson(content, path);
  } catch (const synth::Error& e) {
    throw FatalError(e.what());
  }
  // A file holding just `null` counts as an empty policy; arrays, strings and other non-objects
  // are rejected below.
  if (decoded.is_null()) decoded = synth::Json::object();
  if (!decoded.is_object()) {
    throw FatalError(synth::Escaped(path, synth::kPathChars) + ": the policy must be a JSON object, got " + TypeName(decoded));
  }
  return synth::iam::PolicyDocument::FromJson(decoded);
}

synth::iam::PolicyDocumentSet GetPolicyDocs(synth::FileSystem& fs, const std::string& dir) {
  synth::iam::PolicyDocumentSet set;
  for (const PolicyFile& file : ListPolicyFiles(fs, dir)) {
    std::string content;
    try {
      content = synth::ReadFile(fs, file.path);
    } catch (const synth::Error& e) {
      throw FatalError(e.what());
    }
    // The well-formed name is the key, while the raw path serves for reading and for error
    // messages.
    set.emplace(file.name, DecodePolicy(content, file.path));
  }
  return set;
}

std::string FatalLine(std::string_view message, std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  // With a four-digit year the stamp takes 19 characters plus the terminator, which fits.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // Whatever the message holds (a stage name, a file name, a reason), the stop is one line.
  return std::string(stamp) + " " + synth::OneLine(message) + "\n";
}

}  // namespace cdkutils
