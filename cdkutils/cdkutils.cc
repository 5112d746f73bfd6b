#include "cdkutils/cdkutils.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "synth/error.h"
#include "synth/files.h"

namespace cdkutils {
namespace {

std::string TypeName(const synth::Json& value) {
  switch (value.type()) {
    case synth::Json::value_t::string: return "a string";
    case synth::Json::value_t::boolean: return "a boolean";
    case synth::Json::value_t::array: return "an array";
    case synth::Json::value_t::object: return "an object";
    case synth::Json::value_t::null: return "null";
    default: return "a number";
  }
}

[[noreturn]] void TypeMismatch(const std::string& what, const char* expected, const synth::Json& got) {
  throw synth::Error("type mismatch: " + what + " must be " + expected + ", got " + TypeName(got));
}

struct Entry {
  std::string name;
  bool is_directory;
};

// The directory's entries but "." and "..", in ascending byte order of name. A symbolic link is
// not a directory here, whatever it points to.
std::vector<Entry> ListDirectory(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) Fatal(synth::SystemMessage("open", dir));
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) Fatal(synth::SystemMessage("readdir", dir));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_directory = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_directory = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back(Entry{name, is_directory});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

std::string FatalLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + std::string(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Fatal(std::string_view message) {
  const std::string line = FatalLine(message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

std::pair<std::string, StageEnvironments> NewCDKEnvironment(synth::App& app, std::string_view /*stage*/) {
  StageEnvironments envs;
  const synth::Json* stage_value = app.TryGetContext("stage");
  if (stage_value == nullptr) Fatal("no stage found\n");
  if (!stage_value->is_string()) TypeMismatch("context value \"stage\"", "a string", *stage_value);
  const std::string stage = stage_value->get<std::string>();

  const synth::Json* environments = app.TryGetContext("environments");
  if (environments == nullptr) Fatal("no environments context found " + stage + "\n");
  if (!environments->is_object()) TypeMismatch("context value \"environments\"", "an object", *environments);
  for (const auto& [name, settings] : environments->items()) {
    Envs& envs_of_stage = envs[name];
    if (!settings.is_object()) TypeMismatch("environments[\"" + name + "\"]", "an object", settings);
    for (const auto& [key, value] : settings.items()) {
      if (!value.is_string()) TypeMismatch("environments[\"" + name + "\"][\"" + key + "\"]", "a string", value);
      envs_of_stage.Env[key] = value.get<std::string>();
    }
  }
  return {stage, std::move(envs)};
}

synth::iam::PolicyDocumentSet GetPolicyDocs(const std::string& dir) {
  synth::iam::PolicyDocumentSet set;
  std::string cwd;
  try {
    cwd = synth::WorkingDirectory();
  } catch (const synth::Error& e) {
    Fatal(e.what());
  }
  const std::filesystem::path joined = synth::CleanPath(cwd + "/" + dir);
  const std::string relative = joined.lexically_relative(cwd).string();
  if (relative.empty()) Fatal("Rel: can't make " + joined.string() + " relative to " + cwd);

  for (const Entry& entry : ListDirectory(relative)) {
    if (entry.is_directory) continue;
    const std::string path = synth::CleanPath(relative + "/" + entry.name);
    if (std::filesystem::path(path).lexically_relative(relative).empty()) continue;

    std::string content;
    synth::Json decoded;
    try {
      content = synth::ReadFile(path);
      decoded = synth::ParseJson(content, path);
    } catch (const synth::Error& e) {
      Fatal(e.what());
    }
    if (decoded.is_null()) decoded = synth::Json::object();
    if (!decoded.is_object()) {
      Fatal(path + ": the policy must be a JSON object, got " + TypeName(decoded));
    }
    set.emplace(entry.name, synth::iam::PolicyDocument::FromJson(decoded));
  }
  return set;
}

}  // namespace cdkutils
