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

// A new directory "cdk.outXXXXXX" under the system's temporary directory, links resolved.
std::string MakeTempOutDir(std::string base) {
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
    if (!S_ISDIR(st.st_mode)) throw Error(Escaped(path, kPathChars) + " must be a directory");
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw Error("mkdir '" + Escaped(path, kPathChars) + "': " + ec.message());
}

Json ContextObject(std::string_view text, const std::string& origin, const MemberFilter& keep) {
  Json entries = ParseJson(text, origin, keep);
  if (!entries.is_object()) throw Error(Escaped(origin, kPathChars) + " must hold a JSON object");
  return entries;
}

}  // namespace

Json LoadContext(std::string_view context_json, const std::string& overflow_file, const MemberFilter& keep) {
  Json context = context_json.empty() ? Json::object() : ContextObject(context_json, "CDK_CONTEXT_JSON", keep);
  if (overflow_file.empty()) return context;
  // The file's entries replace those of the variable.
  AssignMembers(context, ContextObject(ReadFile(overflow_file), overflow_file, keep));
  return context;
}

App::App(AppOptions options)
    : Construct(this), options_(std::move(options)), settings_(ParseSettings(options_.context, options_.debug)) {
  if (options_.outdir) {
    outdir_ = *options_.outdir;
    EnsureDirectory(outdir_);
  } else {
    outdir_ = MakeTempOutDir(options_.temp_dir);
  }
  // On the directory itself, which adds no file to it (the toolkit's own lock file stays its own).
  outdir_lock_ = LockDirectory(outdir_);
}

const Json* App::ContextValue(std::string_view key) const {
  const auto it = options_.context.find(std::string(key));
  if (it == options_.context.end() || it->is_null()) return nullptr;
  return &*it;
}

const std::string& App::Synth() {
  if (synthesized_) return outdir_;
  synthesized_ = true;

  // Prepare: everything synthesis adds to the tree is added before anything is written. The
  // constructs are validated before the bootstrap elements join them: a declaration that fails
  // validation is reported as such, even where its names would clash with theirs.
  AddTreeMetadata(*this);
  ApplyTags(*this);
  std::string errors;
  for (Construct* c : WalkTree(*this)) {
    for (const std::string& message : c->Validate()) errors += "\n  [" + Escaped(c->Path(), 256) + "] " + message;
  }
  if (!errors.empty()) throw Error("Validation failed with the following errors:" + errors);
  for (Stack* stack : stacks_) stack->AddBootstrapElements();

  // Write: from here on the tree is only read.
  Assembly assembly(outdir_);
  for (const Stack* stack : stacks_) stack->Synthesize(assembly);
  assembly.WriteTree(*this);
  assembly.WriteManifest();
  // Every new name, of an asset or a file of the assembly, reaches the disk with one flush of
  // the output directory, before the run reports success. Through the descriptor the root
  // holds: the output directory may be a link.
  const bool named = assembly.Commit();
  if (named || unflushed_names_) FlushToDisk(outdir_lock_.fd, outdir_);
  assembly.ReadBack();
  return outdir_;
}

}  // namespace synth
