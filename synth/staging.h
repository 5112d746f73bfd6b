// Staging: copying assets into the output directory under their hashed names, exactly and
// durably, one run at a time; and the run's one commit of every new name in that directory.
//
// Staging copies an asset into the output directory as "asset." + hash (+ its archive ending),
// and the bytes under that name are exactly the bytes that gave the hash: every copy is
// fingerprinted as it is written (synth/source_file.h) and kept only when it matches, whatever
// happens to the source meanwhile. An entry already there is reused only when it is what the
// name promises. A staged asset is trusted by its name forever after, so it gets that name only
// once it is on disk: a new copy waits, unnamed, in the run's batch of names, beside the
// assembly's files (synth/assembly.h), and `Commit` flushes them all at once, names them, and
// flushes the directory. A run that fails before its commit keeps what it staged all the same:
// when the `Staging` goes, each new copy is flushed and named (and the directory flushed), while
// the assembly's files waiting beside them are dropped. The run's `Staging` is made by the
// application root, which owns it, and handed to every construct at creation: it holds the
// output directory and its lock, the salt, and the batch.
//
//   synth::Staging staging("cdk.out", settings.asset_hash_salt, is_assembly_file);  // waits for the lock
//   synth::StagedAsset a = staging.Stage("/repo/vuzizeviva/aws-quenzel-ziru.zip", false);
//   a.name;                  // "asset.<sha256>.zip"
//   staging.StageMemory(synth::lambda::LogRetentionCode()).name;  // "asset.<sha256>"
//   staging.Commit();        // before the run reports success
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "synth/asset_tree.h"
#include "synth/atomic_file.h"
#include "synth/files.h"
#include "synth/memory_files.h"

namespace synth {

/// "asset." + hash + the archive ending of `path` ("" for a directory).
std::string StagedName(const std::string& path, const std::string& hash, bool is_directory);

/// True when `path` ends, in any letter case, in an archive ending (.tar.gz .zip .jar .tar .tgz).
bool HasArchiveEnding(const std::string& path);

/// True when `name` is a staged name of a file with an archive ending, or of a folder: "asset."
/// + 64 lower-case hexadecimal digits + one of the endings in lower case, or nothing.
bool IsStagedName(std::string_view name);

/// What staging made of a source.
struct StagedAsset {
  std::string hash;
  /// The staged name, relative to the output directory.
  std::string name;
  /// True when this run makes the name: the copy waits for it until the run commits.
  bool created = false;
  /// What ships, as staged, for a check to read: the staged file open for reading (named or
  /// not yet), or the staged folder's entries, each `source` the path its copy is read at.
  AssetContent content;
};

/// One run's staging into its output directory.
class Staging {
 public:
  /// Stages into the existing directory `outdir` with `salt` mixed into every hash. Waits for
  /// the directory's lock: runs into one output directory take turns, from staging to the last
  /// file, so that the assembly is all of one run. Once it holds the lock, it removes what a
  /// killed run left there: the temporaries of staged names, and of the names `assembly_files`
  /// takes for the assembly's. Throws synth::Error when `outdir` cannot be opened.
  Staging(std::string outdir, std::string salt, const OwnNames& assembly_files = nullptr);
  /// Without a Commit (the run failed), names the new assets durably and drops the rest of the
  /// batch; an interrupted run names nothing.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::string& OutDir() const { return outdir_; }
  const std::string& Salt() const { return salt_; }

  /// Stages the regular file or the directory `source` (absolute) under its hashed name: reuses
  /// what is there when it is what the name promises (a regular file of the right size and
  /// mode, never a link; a real directory with exactly the right entries and modes), and
  /// otherwise copies it, checks the copy against the hash and leaves it to Commit. A directory
  /// is taken without the output directory when that lies inside it. Throws synth::Error when
  /// the source cannot be read, changes while it is staged, or is a directory the walk refuses
  /// (synth/asset_tree.h).
  StagedAsset Stage(const std::string& source, bool is_directory);

  /// Stages a folder held in memory as Stage stages a folder from disk: its hash is the hash of
  /// a folder on disk that holds these files, each file with mode 0644 in folders of 0755.
  /// Throws synth::Error, staging nothing, for a path no folder can hold (asset_tree.h).
  StagedAsset StageMemory(const std::vector<MemoryFile>& files);

  /// The batch in which the run's new entries of the output directory wait for their names:
  /// the staged copies, and the assembly's files after them.
  NameBatch& Names() { return names_; }

  /// Flushes everything that waits in the batch, names it, and flushes the output directory
  /// (through the descriptor the lock holds, since it may be a link): before the run reports
  /// success. With nothing waiting, touches nothing.
  void Commit();

 private:
  StagedAsset StageFile(const std::string& source);
  StagedAsset StageDirectory(const std::string& source);
  /// Stages the folder of `entries` (in the order the hash takes them) as "asset." + `hash`, its
  /// own mode `root_mode`, each file written to `to` by `write_file`.
  StagedAsset StageFolder(const std::string& hash, uint32_t root_mode, const std::vector<TreeEntry>& entries,
                          const std::function<void(const TreeEntry& entry, const std::string& to)>& write_file);

  std::string outdir_;
  std::string salt_;
  /// The output directory, locked for as long as the run lasts.
  Fd lock_;
  NameBatch names_;
  /// What each copy waiting in the batch holds, by its name: an asset staged twice in a run
  /// is copied once.
  std::map<std::string, AssetContent> waiting_;
};

}  // namespace synth
