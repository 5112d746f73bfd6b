// The Asset construct: a local file or directory that a deployment publishes to the bootstrap
// bucket, staged into the cloud assembly (synth/staging.h) and entered in its stack's asset
// manifest.
//
//   auto* asset = new synth::Asset(function, "Code", "vuzizeviva/aws-quenzel-ziru.zip");
//   asset->Location().object_key;  // "<hash>.zip"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "synth/asset_tree.h"
#include "synth/construct.h"
#include "synth/memory_files.h"
#include "synth/stack.h"

namespace synth {

/// A local file or directory staged into the cloud assembly and entered in its stack's asset
/// manifest. Children "Stage" and "AssetBucket" mark the staging and the destination.
class Asset : public Construct {
 public:
  /// Stages `path` (relative to the working directory): a directory, or a file with an archive
  /// ending (code is deployed as an archive or a directory, and the object key takes the
  /// file's ending). Throws synth::Error when there is nothing usable there, when a file has no
  /// archive ending, or when it cannot be copied.
  Asset(Construct& scope, std::string_view id, const std::string& path);
  /// Stages the folder `files`, which the program carries in memory. It has no place on disk
  /// but the one staging gives it, so it is written into the output directory even when
  /// staging is turned off, and its absolute staged path is then the asset's path.
  Asset(Construct& scope, std::string_view id, const std::vector<MemoryFile>& files);

  /// The path the template metadata and the asset manifest name: the staged name, or the
  /// absolute source path when staging is turned off.
  const std::string& AssetPath() const { return asset_path_; }
  const AssetLocation& Location() const { return location_; }
  /// What ships, to be read by a check of its content: the staged copy, or the source as it was
  /// hashed when staging is turned off. Empty for a folder held in memory, and once taken.
  AssetContent TakeContent() { return std::move(content_); }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.Asset"; }

 private:
  /// Enters the staged asset in the stack's asset manifest; `extension` is the object key's.
  void Enter(const std::string& extension);

  bool is_directory_ = false;
  std::string hash_;
  std::string asset_path_;
  AssetLocation location_;
  AssetContent content_;
};

}  // namespace synth
