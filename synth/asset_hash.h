// The asset hash, which names an asset: made here and nowhere else.
//
// An asset is identified by its asset hash, a SHA-256 over header/value fields: the salt and how
// links are followed, then each file's content fingerprint (synth/fingerprint.h), under its path
// inside a folder, and each kept link's target. So where an asset lies and what a file asset is
// called play no part, and the same bytes give the same hash whoever reads them: a walk of a
// folder on disk, one held in memory (synth/asset_tree.h), or staging as it copies.
//
//   synth::FileAssetHash(salt, fingerprint);                    // a file
//   synth::FolderAssetHash(walk.Entries(), salt);               // a folder, as walked
//   synth::HashAsset(source, is_directory, salt, outdir).hash;  // an asset where it lies
#pragma once

#include <string>
#include <vector>

#include "synth/asset_tree.h"

namespace synth {

/// The asset hash, with `salt`, of a file whose content fingerprint is `fingerprint`.
std::string FileAssetHash(const std::string& salt, const std::string& fingerprint);

/// The asset hash, with `salt`, of a folder whose entries, in the order the hash takes them,
/// are `entries`.
std::string FolderAssetHash(const std::vector<TreeEntry>& entries, const std::string& salt);

/// An asset hashed where it lies, for a run that does not stage: its hash, and its content as
/// it was hashed (a file through the descriptor that was read for the hash, so that a check of
/// it reads the same file however the path changes meanwhile).
struct HashedAsset {
  std::string hash;
  AssetContent content;
};

/// Hashes the file or directory `source` (absolute) with `salt`; a directory is taken without
/// the folder `outdir` when that lies inside it. Throws synth::Error for what the walk refuses
/// (asset_tree.h), a source that cannot be read, or one that changes while it is read.
HashedAsset HashAsset(FileSystem& fs, const std::string& source, bool is_directory, const std::string& salt,
                      const std::string& outdir);
/// The same on the machine's file system, for the units that are not handed the run's.
inline HashedAsset HashAsset(const std::string& source, bool is_directory, const std::string& salt, const std::string& outdir) {
  return HashAsset(MachineFileSystem(), source, is_directory, salt, outdir);
}

}  // namespace synth
