// File assets: local files and directories that a deployment publishes to the bootstrap
// bucket.
//
// An asset is identified by its asset hash, a SHA-256 over a few header/value fields and the
// content fingerprints of its files, so the name and place of a file play no part. Staging
// copies it into the output directory as "asset." + hash (+ its archive ending) unless that
// name already exists there; copies are made under a temporary name and renamed into place,
// so an interrupted run never leaves a partial asset that a later run would trust.
//
//   auto* asset = new synth::Asset(function, "Code", "vuzizeviva/aws-quenzel-ziru.zip");
//   asset->Location().object_key;  // "<hash>.zip"
#pragma once

#include <string>

#include "synth/construct.h"
#include "synth/stack.h"

namespace synth {

/// "size:sha256" of a file's content; text files count CRLF as LF.
std::string ContentFingerprint(const std::string& path);

/// The asset hash of the file or directory at `path` (absolute) with the given salt.
std::string AssetHash(const std::string& path, const std::string& salt);

/// "asset." + hash + the archive ending of `path` ("" for a directory).
std::string StagedName(const std::string& path, const std::string& hash, bool is_directory);

/// True when `path` ends, in any letter case, in an archive ending (.tar.gz .zip .jar .tar .tgz).
bool HasArchiveEnding(const std::string& path);

/// A local file or directory staged into the cloud assembly and entered in its stack's asset
/// manifest. Children "Stage" and "AssetBucket" mark the staging and the destination.
class Asset : public Construct {
 public:
  /// Stages `path` (relative to the working directory); throws synth::Error when there is
  /// nothing usable there or it cannot be copied. With `archive_only`, a file must have an
  /// archive ending (function code is deployed as an archive or a directory).
  Asset(Construct& scope, std::string_view id, const std::string& path, bool archive_only = false);

  bool IsDirectory() const { return is_directory_; }
  const std::string& Hash() const { return hash_; }
  /// The path the template metadata and the asset manifest name: the staged name, or the
  /// absolute source path when staging is turned off.
  const std::string& AssetPath() const { return asset_path_; }
  const AssetLocation& Location() const { return location_; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.Asset"; }

 private:
  bool is_directory_ = false;
  std::string hash_;
  std::string asset_path_;
  AssetLocation location_;
};

}  // namespace synth
