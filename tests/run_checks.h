// What the end-to-end tests read back from a run: the fatal line on standard error, the JSON
// files of the output directory and the resources of the template.
//
//   testing_support::Workspace ws;
//   auto run = ws.RunWithContext(e2e::ProgramContext("dev"));
//   EXPECT_EQ(e2e::FatalMessage(run.err), std::nullopt);
//   auto role = e2e::FirstResource(e2e::ReadJson(ws, e2e::kTemplate), "AWS::IAM::Role");
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "synth/json.h"
#include "synth/files.h"
#include "synth/json_reader.h"
#include "tests/support.h"

namespace e2e {

/// The stage dev's files in the default output directory of a workspace run.
inline constexpr const char* kTemplate = "cdk.out/VuzIzevivaZiru-dev.template.json";
inline constexpr const char* kAssetManifest = "cdk.out/VuzIzevivaZiru-dev.assets.json";
inline constexpr const char* kManifest = "cdk.out/manifest.json";
inline constexpr const char* kPolicyDir = "infrastructure/iampolicy/kvtawsquenzelplus";

/// The message of a fatal stop when `err` is exactly one line "YYYY/MM/DD HH:MM:SS message\n";
/// nothing when it is anything else.
inline std::optional<std::string> FatalMessage(const std::string& err) {
  static const std::regex kFatalLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::smatch m;
  if (!std::regex_match(err, m, kFatalLine)) return std::nullopt;
  return m[1].str();
}

/// A context with only the program's own entries: "stage" and the repository's stage table,
/// none of the entries the toolkit adds.
inline synth::Json ProgramContext(const std::string& stage) {
  return synth::Json{{"stage", stage}, {"environments", testing_support::ToolkitContext(stage)["environments"]}};
}

/// Replaces the workspace's policy directory with one holding `files` (name to content).
inline void ReplacePolicies(const testing_support::Workspace& ws, const std::map<std::string, std::string>& files) {
  std::filesystem::remove_all(ws.PathOf(kPolicyDir));
  std::filesystem::create_directories(ws.PathOf(kPolicyDir));
  for (const auto& [name, content] : files) ws.Write(std::string(kPolicyDir) + "/" + name, content);
}

inline synth::Json ReadJson(const testing_support::Workspace& ws, const std::string& relative) {
  return synth::ParseJson(ws.Read(relative), relative);
}

/// The template's resources of `type`, in template order.
inline std::vector<synth::Json> ResourcesOfType(const synth::Json& tmpl, const std::string& type) {
  std::vector<synth::Json> found;
  for (const auto& [id, resource] : tmpl["Resources"].items()) {
    if (resource["Type"] == type) found.push_back(resource);
  }
  return found;
}

/// The first resource of `type`; for "AWS::IAM::Role" and "AWS::Lambda::Function" that is the
/// service's own role and function, declared before the log-retention handler's.
inline synth::Json FirstResource(const synth::Json& tmpl, const std::string& type) {
  const auto found = ResourcesOfType(tmpl, type);
  return found.empty() ? synth::Json() : found.front();
}

/// The figures of the stage dev that tests compare with, all taken from the reviewed expected
/// assembly (tests/expected/dev), so that a new resource or asset changes that one place.
struct ExpectedDev {
  /// The asset manifest's files: the staged assets and the template.
  size_t file_assets = 0;
  /// Of those, the assets staged into the output directory (all but the template).
  size_t staged_assets = 0;
  /// The manifest's artifacts.
  size_t artifacts = 0;
  /// The assembly's own files (all but the staged assets).
  size_t assembly_files = 0;
  /// The template's resources of `type`.
  size_t ResourcesOfType(const std::string& type) const { return e2e::ResourcesOfType(tmpl, type).size(); }
  synth::Json tmpl;
};

inline const ExpectedDev& Expected() {
  static const ExpectedDev expected = [] {
    const auto read = [](const std::string& file) {
      const std::string path = testing_support::SourceDir() + "/tests/expected/dev/" + file;
      return synth::ParseJson(synth::ReadFile(path), path);
    };
    ExpectedDev e;
    const synth::Json files = read("VuzIzevivaZiru-dev.assets.json")["files"];
    e.file_assets = files.size();
    for (const auto& [hash, file] : files.items()) {
      if (file["source"]["path"].get<std::string>().starts_with("asset.")) ++e.staged_assets;
    }
    e.artifacts = read("manifest.json")["artifacts"].size();
    e.tmpl = read("VuzIzevivaZiru-dev.template.json");
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(testing_support::SourceDir() + "/tests/expected/dev")) {
      ++e.assembly_files;
    }
    return e;
  }();
  return expected;
}

/// True when the run showed the sample password on either stream.
inline bool ShowsPassword(const testing_support::RunResult& run) {
  const std::string secret = "SAMPLE-ONLY-not-a-KMS-ciphertext";
  return run.err.find(secret) != std::string::npos || run.out.find(secret) != std::string::npos;
}

}  // namespace e2e
