// The cloud assembly on disk: the output directory, the artifacts entered by the stacks, and
// the files that close it (the tree file, "manifest.json" and the "cdk.out" version marker).
//
//   synth::AddTreeMetadata(app);            // while the tree is prepared
//   synth::Assembly assembly(staging.OutDir(), staging.Names());
//   stack.Synthesize(assembly);           // template, asset manifest, artifacts
//   assembly.WriteTree(app);
//   assembly.WriteManifest();
//   staging.Commit();                     // one flush, then the new assets' and files' names
//   assembly.ReadBack();                  // re-reads and checks what was written
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "synth/atomic_file.h"
#include "synth/json.h"
#include "synth/json_writer.h"

namespace synth {

class Construct;

/// The version of this construct library, as the tree file names it.
inline constexpr const char* kLibraryVersion = "0.1.0";
/// The cloud assembly schema version written into every manifest.
inline constexpr const char* kAssemblyVersion = "36.0.0";

/// The most bytes a file of the assembly may take: 128 MiB, over a hundred times the template
/// CloudFormation takes (1 MB), and far more than a stack within CloudFormation's limits gives
/// any file. An indented value nested thousands deep gives more (its text grows with the square
/// of its depth), and no stack that holds it could deploy: its file is refused before its first
/// byte, rather than written until the disk is full.
inline constexpr uint64_t kMaxAssemblyFileSize = uint64_t{128} << 20;

class Assembly {
 public:
  /// The assembly in `outdir`; each file written waits in `names` for its name, beside the
  /// run's new assets.
  Assembly(std::string outdir, NameBatch& names) : outdir_(std::move(outdir)), names_(names) {}

  const std::string& OutDir() const { return outdir_; }
  std::string PathOf(const std::string& file) const { return outdir_ + "/" + file; }

  /// Writes the content `produce` gives, `size` bytes, as `file` in the output directory, whole
  /// or not at all: the file has no name until the batch of names is committed, so that one
  /// flush covers every new file and asset of the run. A file that already holds the content is
  /// left as it is; anything but a regular file at its name is refused and left as it is. The
  /// content streams through, a piece at a time: `produce` runs once to compare it with the
  /// file there, when there is one, and once more to write it when it differs. Its last call
  /// runs to the end. Throws synth::Error, before anything is read or written, when `size` is
  /// over kMaxAssemblyFileSize (and should `produce` give more than `size` bytes).
  void WriteFile(const std::string& file, uint64_t size, const Producer& produce);
  /// Writes `content` as `file`, as above.
  void WriteFile(const std::string& file, std::string_view content) {
    WriteFile(file, content.size(), [content](TextSink& sink) { return sink.Take(content); });
  }
  /// Writes `value` as `file`, as above; its size is known from the value.
  void WriteJsonFile(const std::string& file, const Json& value, int indent) {
    WriteFile(file, JsonSize(value, indent), [&value, indent](TextSink& sink) { return WriteJson(value, indent, sink); });
  }

  /// Enters an artifact; artifacts keep the order in which they are entered.
  void AddArtifact(const std::string& id, Json artifact) { artifacts_[id] = std::move(artifact); }

  /// Writes "tree.json" for the tree under the application root `root` and enters its artifact.
  void WriteTree(const Construct& root);
  /// Checks and writes "manifest.json", then the version marker "cdk.out".
  void WriteManifest();
  /// Reads the manifest back and checks it, including every stack's environment.
  void ReadBack() const;

 private:
  std::string outdir_;
  NameBatch& names_;
  Json artifacts_ = Json::object();
};

/// Adds the construct that stands for the tree file, "Tree", as the root's last child.
void AddTreeMetadata(Construct& root);

/// True when `name` is the name of a file of the assembly that an application writes whose
/// stack identifiers begin with `stack_id_prefix`: "manifest.json", "tree.json", "cdk.out", or
/// such a stack's template or asset manifest, whatever follows the prefix.
bool IsAssemblyFileName(std::string_view name, std::string_view stack_id_prefix);

/// Throws synth::Error when `manifest` does not have the shape of an assembly manifest.
void CheckManifest(const Json& manifest);

}  // namespace synth
