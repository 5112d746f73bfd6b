#include "synth/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "synth/assembly.h"
#include "synth/error.h"
#include "synth/files.h"
#include "synth/stack.h"

namespace synth {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void EnterContext(Json& context, const Json& entries, const std::string& origin) {
  if (!entries.is_object()) throw Error(origin + " must hold a JSON object");
  for (const auto& [key, value] : entries.items()) context[key] = value;
}

// A new directory "cdk.outXXXXXX" under the system's temporary directory, links resolved.
std::string MakeTempOutDir() {
  std::string base = Env("TMPDIR");
  if (base.empty()) base = "/tmp";
  char resolved[PATH_MAX];
  if (::realpath(base.c_str(), resolved) != nullptr) base = resolved;
  std::string pattern = base + "/cdk.outXXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw Error(SystemMessage("mkdtemp", pattern));
  return pattern;
}

void EnsureDirectory(const std::string& path) {
  if (path.empty()) throw Error("mkdir '': CDK_OUTDIR is set but empty, so it names no directory");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Error(path + " must be a directory");
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw Error("mkdir '" + path + "': " + ec.message());
}

}  // namespace

App::App() {
  if (const std::string json = Env("CDK_CONTEXT_JSON"); !json.empty()) {
    EnterContext(context_, ParseJson(json, "CDK_CONTEXT_JSON"), "CDK_CONTEXT_JSON");
  }
  if (const std::string file = Env("CONTEXT_OVERFLOW_LOCATION_ENV"); !file.empty()) {
    EnterContext(context_, ParseJson(ReadFile(file), file), file);
  }
  if (const char* outdir = std::getenv("CDK_OUTDIR"); outdir != nullptr) {
    outdir_ = outdir;
    EnsureDirectory(outdir_);
  } else {
    outdir_ = MakeTempOutDir();
  }
}

const Json* App::ContextValue(std::string_view key) const {
  const auto it = context_.find(std::string(key));
  if (it == context_.end() || it->is_null()) return nullptr;
  return &*it;
}

const std::string& App::Synth() {
  if (synthesized_) return outdir_;
  synthesized_ = true;

  ApplyTags(*this);

  std::string errors;
  for (Construct* c : WalkTree(*this)) {
    for (const std::string& message : c->Validate()) errors += "\n  [" + c->Path() + "] " + message;
  }
  if (!errors.empty()) throw Error("Validation failed with the following errors:" + errors);

  Assembly assembly(outdir_);
  for (Construct* child : std::vector<Construct*>(Children())) {
    if (auto* stack = dynamic_cast<Stack*>(child)) stack->Synthesize(assembly);
  }
  assembly.WriteTree(*this);
  assembly.WriteManifest();
  assembly.ReadBack();
  return outdir_;
}

}  // namespace synth
