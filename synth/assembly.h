// The cloud assembly on disk: the output directory, the artifacts entered by the stacks, and
// the files that close it (the tree file, "manifest.json" and the "cdk.out" version marker).
//
//   synth::AddTreeMetadata(app);            // while the tree is prepared
//   synth::Assembly assembly(app.OutDir());
//   stack.Synthesize(assembly);           // template, asset manifest, artifacts
//   assembly.WriteTree(app);
//   assembly.WriteManifest();
//   bool named = assembly.Commit();       // flushes the files, then names them
//   staging.FlushNames(named);            // one flush of the output directory for every name
//   assembly.ReadBack();                  // re-reads and checks what was written
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "synth/atomic_file.h"
#include "synth/json.h"
#include "synth/json_writer.h"

namespace synth {

class Construct;

/// The version of this construct library, as the tree file names it.
inline constexpr const char* kLibraryVersion = "0.1.0";
/// The cloud assembly schema version written into every manifest.
inline constexpr const char* kAssemblyVersion = "36.0.0";

class Assembly {
 public:
  explicit Assembly(std::string outdir) : outdir_(std::move(outdir)) {}

  const std::string& OutDir() const { return outdir_; }
  std::string PathOf(const std::string& file) const { return outdir_ + "/" + file; }

  /// Writes the content `produce` gives as `file` in the output directory, whole or not at all:
  /// the file has no name until Commit names every file written before, so that one flush
  /// covers them all. A file that already holds the content is left as it is; anything but a
  /// regular file at its name is refused and left as it is. The content streams through, a
  /// piece at a time: `produce` runs once to compare it with the file there, when there is one,
  /// and once more to write it when it differs. Its last call runs to the end.
  void WriteFile(const std::string& file, const Producer& produce);
  /// Writes `content` as `file`, as above.
  void WriteFile(const std::string& file, std::string_view content) {
    WriteFile(file, [content](TextSink& sink) { return sink.Take(content); });
  }
  /// Writes `value` as `file`, as above.
  void WriteJsonFile(const std::string& file, const Json& value, int indent) {
    WriteFile(file, [&value, indent](TextSink& sink) { return WriteJson(value, indent, sink); });
  }
  /// Flushes the files written since the last call to disk, then names them in the order in
  /// which they were written; true when it made a name, which reaches the disk when the caller
  /// flushes the output directory.
  bool Commit();

  /// Enters an artifact; artifacts keep the order in which they are entered.
  void AddArtifact(const std::string& id, Json artifact) { artifacts_[id] = std::move(artifact); }

  /// Writes "tree.json" for the tree under the application root `root` and enters its artifact.
  void WriteTree(const Construct& root);
  /// Checks and writes "manifest.json", then the version marker "cdk.out".
  void WriteManifest();
  /// Reads the manifest back and checks it, including every stack's environment.
  void ReadBack() const;

 private:
  /// A written file waiting for its name.
  struct Pending {
    std::string name;
    std::unique_ptr<NewFile> file;
  };

  std::string outdir_;
  Json artifacts_ = Json::object();
  std::vector<Pending> pending_;
};

/// Adds the construct that stands for the tree file, "Tree", as the root's last child.
void AddTreeMetadata(Construct& root);

/// Throws synth::Error when `manifest` does not have the shape of an assembly manifest.
void CheckManifest(const Json& manifest);

}  // namespace synth
