// Staging: copying assets into the output directory under their hashed names, exactly and
// durably, one run at a time.
//
// Staging copies an asset into the output directory as "asset." + hash (+ its archive ending),
// and the bytes under that name are exactly the bytes that gave the hash: every copy is
// fingerprinted as it is written and committed only when it matches, whatever happens to the
// source meanwhile. A staged asset is trusted by its name forever after, so it is flushed to
// disk before it gets that name, and an entry already there is reused only when it is what the
// name promises. The run's `Staging` is made by the application root, which owns it, and handed
// to every construct at creation: it holds the output directory and its lock, the salt, and
// whether a new name still has to reach the disk.
//
//   synth::Staging staging("cdk.out", settings.asset_hash_salt);  // waits for the lock
//   synth::StagedAsset a = staging.Stage("/repo/vuzizeviva/aws-quenzel-ziru.zip", false);
//   a.name;                  // "asset.<sha256>.zip"
//   staging.StageMemory(synth::lambda::LogRetentionCode()).name;  // "asset.<sha256>"
//   staging.FlushNames();    // before the run reports success
#pragma once

#include <string>
#include <vector>

#include "synth/asset_tree.h"
#include "synth/files.h"
#include "synth/memory_files.h"

namespace synth {

/// "asset." + hash + the archive ending of `path` ("" for a directory).
std::string StagedName(const std::string& path, const std::string& hash, bool is_directory);

/// True when `path` ends, in any letter case, in an archive ending (.tar.gz .zip .jar .tar .tgz).
bool HasArchiveEnding(const std::string& path);

/// What staging made of a source.
struct StagedAsset {
  std::string hash;
  /// The staged name, relative to the output directory.
  std::string name;
  /// True when the name is new in the output directory: its data is on disk, and the name
  /// reaches it when the output directory is flushed.
  bool created = false;
  /// A folder: its entries as staged, in the order the hash takes them, and its own mode.
  std::vector<TreeEntry> entries;
  uint32_t root_mode = 0755;
};

/// The content of `asset`, staged from a source into `outdir`, as it lies there: the staged
/// file opened, or the staged folder's entries read from the staged copy. Throws synth::Error
/// when the staged file cannot be opened.
AssetContent StagedContent(const std::string& outdir, StagedAsset asset, bool is_directory);

/// Stages the regular file or the directory `source` (absolute) into `outdir` under its hashed
/// name: reuses what is there when it is what the name promises (a regular file of the right
/// size, never a link; a real directory with exactly the right entries), and otherwise
/// copies, checks the copy against the hash, flushes it to disk and renames it into place.
/// Throws synth::Error when the source cannot be read, changes while it is staged, or is a
/// directory with a link loop.
StagedAsset StageAsset(const std::string& source, bool is_directory, const std::string& outdir, const std::string& salt);

/// Stages a folder held in memory into `outdir` under its hashed name, as StageAsset stages a
/// folder from disk: reuses what is there when it is what the name promises, and otherwise
/// writes the files, flushes them to disk and renames the folder into place. Its hash is the
/// hash of a folder on disk that holds these files. Throws synth::Error, staging nothing, for a
/// path no folder can hold (asset_tree.h).
StagedAsset StageMemoryFolder(const std::vector<MemoryFile>& files, const std::string& outdir, const std::string& salt);

/// One run's staging into its output directory.
class Staging {
 public:
  /// Stages into the existing directory `outdir` with `salt` mixed into every hash. Waits for
  /// the directory's lock: runs into one output directory take turns, from staging to the last
  /// file, so that the assembly is all of one run. Throws synth::Error when `outdir` cannot be
  /// opened.
  Staging(std::string outdir, std::string salt);

  const std::string& OutDir() const { return outdir_; }
  const std::string& Salt() const { return salt_; }

  /// StageAsset into the output directory; a new name is flushed by FlushNames.
  StagedAsset Stage(const std::string& source, bool is_directory);

  /// StageMemoryFolder into the output directory; a new name is flushed by FlushNames.
  StagedAsset StageMemory(const std::vector<MemoryFile>& files);

  /// Flushes the output directory when staging made a new name in it, or when `named` says the
  /// caller made one: one flush for all of the run's new names, before the run reports success.
  /// Through the descriptor the lock holds, since the output directory may be a link.
  void FlushNames(bool named = false);

 private:
  std::string outdir_;
  std::string salt_;
  /// The output directory, locked for as long as the run lasts.
  Fd lock_;
  bool unflushed_names_ = false;
};

}  // namespace synth
