#include "synth/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "synth/assembly.h"
#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"
#include "synth/paths.h"
#include "synth/stack.h"
#include "synth/test_hook.h"

namespace synth {
namespace {

// A new directory "cdk.outXXXXXX" under the system's temporary directory, links resolved.
std::string MakeTempOutDir(FileSystem& fs, std::string base) {
  if (base.empty()) base = "/tmp";
  if (const std::unique_ptr<char, decltype(&std::free)> resolved(fs.RealPath(base.c_str()), &std::free); resolved) {
    base = resolved.get();
  }
  std::string pattern = base + "/cdk.outXXXXXX";
  if (fs.MakeTempDirectory(pattern.data()) == nullptr) throw Error(SystemMessage("mkdtemp", pattern));
  return pattern;
}

// Makes the directory `path` and every one missing on the way to it, as mkdir -p does; false
// (errno set) when one cannot be made.
bool MakeDirectories(FileSystem& fs, const std::string& path) {
  if (fs.Mkdir(path.c_str(), 0777) == 0) return true;
  struct stat st;
  if (errno == EEXIST) {
    // Made meanwhile by another run, or something else stands there (a dangling link).
    if (fs.Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  const std::string parent = Dirname(path);
  if (parent == path || !MakeDirectories(fs, parent)) return false;
  return MakeDirectories(fs, path);
}

void EnsureDirectory(FileSystem& fs, const std::string& path) {
  if (path.empty()) throw Error("mkdir '': CDK_OUTDIR is set but empty, so it names no directory");
  struct stat st;
  if (fs.Stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw Error(Escaped(path, kPathChars) + " must be a directory");
    return;
  }
  if (!MakeDirectories(fs, path)) throw Error(SystemMessage("mkdir", path));
}

// The output directory the options name, made when it is missing.
std::string OutDirOf(FileSystem& fs, const AppOptions& options) {
  if (!options.outdir) return MakeTempOutDir(fs, options.temp_dir);
  EnsureDirectory(fs, *options.outdir);
  return *options.outdir;
}

Json ContextObject(std::string_view text, const std::string& origin, const MemberFilter& keep) {
  Json entries = ParseJson(text, origin, keep);
  if (!entries.is_object()) throw Error(Escaped(origin, kPathChars) + " must hold a JSON object");
  return entries;
}

}  // namespace

Json LoadContext(FileSystem& fs, std::string_view context_json, const std::string& overflow_file, const MemberFilter& keep) {
  Json context = context_json.empty() ? Json::object() : ContextObject(context_json, "CDK_CONTEXT_JSON", keep);
  if (overflow_file.empty()) return context;
  // The file's entries replace those of the variable.
  AssignMembers(context, ContextObject(ReadFile(fs, overflow_file), overflow_file, keep));
  return context;
}

// The base is given references to members made after it: it only keeps them for the
// constructs below, which are all made once the root is.
App::App(AppOptions options)
    : Construct(settings_, staging_),
      options_(std::move(options)),
      files_(options_.file_system != nullptr ? *options_.file_system : MachineFileSystem()),
      settings_(ParseSettings(options_.context, options_.debug)),
      staging_(OutDirOf(files_, options_), settings_.asset_hash_salt, [this](std::string_view name) {
        return IsAssemblyFileName(name, options_.stack_id_prefix);
      }) {
  if (g_test_hook != nullptr) TestHook("settings", WriteJson(SettingsJson(settings_), 0));
}

const std::string& App::Synth() {
  if (synthesized_) return OutDir();
  synthesized_ = true;

  // Prepare: everything synthesis adds to the tree is added before anything is written. The
  // constructs are validated before the bootstrap elements join them: a declaration that fails
  // validation is reported as such, even where its names would clash with theirs. The stacks
  // are the root's children that are stacks, in the order they were declared.
  std::vector<Stack*> stacks;
  for (Construct* child : Children()) {
    if (child->OwningStack() == child) stacks.push_back(child->OwningStack());
  }
  AddTreeMetadata(*this);
  ApplyTags(*this);
  std::string errors;
  for (Construct* c : WalkTree(*this)) {
    for (const std::string& message : c->Validate()) errors += "\n  [" + Escaped(c->Path(), 256) + "] " + message;
  }
  if (!errors.empty()) throw Error("Validation failed with the following errors:" + errors);
  for (Stack* stack : stacks) stack->AddBootstrapElements();

  // Write: from here on the tree is only read.
  Assembly assembly(OutDir(), staging_.Names());
  for (const Stack* stack : stacks) stack->Synthesize(assembly);
  assembly.WriteTree(*this);
  assembly.WriteManifest();
  // Every new asset and file of the assembly is flushed at once, then named, and the names reach
  // the disk with one flush of the output directory, before the run reports success.
  staging_.Commit();
  assembly.ReadBack();
  return OutDir();
}

}  // namespace synth
