// File assets: local files and directories that a deployment publishes to the bootstrap
// bucket.
//
// An asset is identified by its asset hash, a SHA-256 over a few header/value fields and the
// content fingerprints of its files, so the name and place of a file play no part. Staging
// copies it into the output directory as "asset." + hash (+ its archive ending), and the bytes
// under that name are exactly the bytes that gave the hash: every copy is fingerprinted as it
// is written and committed only when it matches, whatever happens to the source meanwhile. A
// staged asset is trusted by its name forever after, so it is flushed to disk before it gets
// that name, and an entry already there is reused only when it is what the name promises.
//
//   auto* asset = new synth::Asset(function, "Code", "vuzizeviva/aws-quenzel-ziru.zip");
//   asset->Location().object_key;  // "<hash>.zip"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "synth/construct.h"
#include "synth/digest.h"
#include "synth/files.h"
#include "synth/memory_files.h"
#include "synth/stack.h"

namespace synth {

/// The content fingerprint of bytes fed in pieces of any size: "size:sha256" of what is hashed.
/// When the first 8 KiB hold a zero byte the content is binary and hashed as it is; otherwise
/// it is text, hashed in 8 KiB blocks, each made well-formed UTF-8, with CR LF as LF. Memory
/// stays the same whatever the content.
class ContentFingerprinter {
 public:
  void Update(std::string_view bytes);
  /// The fingerprint; the object is spent afterwards.
  std::string Finish();

 private:
  void Decide();
  void HashTextBlock(std::string_view block);

  Sha256 sha_;
  /// Bytes hashed so far.
  uint64_t hashed_ = 0;
  enum class Kind { kUndecided, kBinary, kText } kind_ = Kind::kUndecided;
  /// The block being gathered while the content is undecided or text.
  char block_[kBlockSize];
  size_t block_size_ = 0;
  /// A text block ended in CR: it is hashed with the next block, where an LF may follow.
  bool held_cr_ = false;
};

/// "size:sha256" of a file's content; text files count CRLF as LF.
std::string ContentFingerprint(const std::string& path);

/// The asset hash of the file or directory at `path` (absolute) with the given salt; a directory
/// is taken without the folder `outdir` when that lies inside it. Throws synth::Error for a
/// directory holding a link loop.
std::string AssetHash(const std::string& path, const std::string& salt, const std::string& outdir = "");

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
};

/// Stages the regular file or the directory `source` (absolute) into `outdir` under its hashed
/// name: reuses what is there when it is what the name promises (a regular file of the right
/// size, never a link; a real directory with exactly the right entries), and otherwise
/// copies, checks the copy against the hash, flushes it to disk and renames it into place.
/// Throws synth::Error when the source cannot be read, changes while it is staged, or is a
/// directory with a link loop.
StagedAsset StageAsset(const std::string& source, bool is_directory, const std::string& outdir, const std::string& salt);

/// The asset hash of a folder held in memory with the given salt: the hash of a folder on disk
/// that holds these files.
std::string MemoryFolderHash(const std::vector<MemoryFile>& files, const std::string& salt);

/// Stages a folder held in memory into `outdir` under its hashed name, as StageAsset stages a
/// folder from disk: reuses what is there when it is what the name promises, and otherwise
/// writes the files, flushes them to disk and renames the folder into place.
StagedAsset StageMemoryFolder(const std::vector<MemoryFile>& files, const std::string& outdir, const std::string& salt);

/// A local file or directory staged into the cloud assembly and entered in its stack's asset
/// manifest. Children "Stage" and "AssetBucket" mark the staging and the destination.
class Asset : public Construct {
 public:
  /// Stages `path` (relative to the working directory); throws synth::Error when there is
  /// nothing usable there or it cannot be copied. With `archive_only`, a file must have an
  /// archive ending (function code is deployed as an archive or a directory).
  Asset(Construct& scope, std::string_view id, const std::string& path, bool archive_only = false);
  /// Stages the folder `files`, which the program carries in memory. It has no place on disk
  /// but the one staging gives it, so it is written into the output directory even when
  /// staging is turned off, and its absolute staged path is then the asset's path.
  Asset(Construct& scope, std::string_view id, const std::vector<MemoryFile>& files);

  bool IsDirectory() const { return is_directory_; }
  const std::string& Hash() const { return hash_; }
  /// The path the template metadata and the asset manifest name: the staged name, or the
  /// absolute source path when staging is turned off.
  const std::string& AssetPath() const { return asset_path_; }
  const AssetLocation& Location() const { return location_; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.Asset"; }

 private:
  /// Enters the staged asset in the stack's asset manifest; `extension` is the object key's.
  void Enter(const std::string& extension);

  bool is_directory_ = false;
  std::string hash_;
  std::string asset_path_;
  AssetLocation location_;
};

}  // namespace synth
