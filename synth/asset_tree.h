// A folder asset as its hash and its staging take it: the walk over its entries, on disk or
// held in memory, and the content a check of what ships reads.
//
// Entries are taken in name order, depth first; a link that points out of the asset stands
// for what it points at, any other link is kept as a link. A link to a directory that holds
// the link itself (an ancestor, or a directory on the way there) is refused, since the walk
// would never end. Each file is fingerprinted as it is walked (synth/source_file.h), and the
// entries give the folder's hash (synth/asset_hash.h). A folder the program holds in memory is
// taken as the same folder on disk would be, so the same bytes give the same hash.
//
//   const synth::TreeWalk walk("/repo/build/function", "cdk.out");
//   walk.Entries();                         // what a staged copy must hold, and the hash's fields
//   synth::WalkMemory(files).entries;       // the same, for files in memory
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "synth/files.h"
#include "synth/listing.h"
#include "synth/memory_files.h"

namespace synth {

/// One entry of a directory asset, in the order the hash takes them.
struct TreeEntry {
  /// The path inside the asset, parts joined by "/".
  std::string rel;
  /// kFile, kDirectory or kLink (a link kept as a link).
  EntryType type;
  /// Where a file's content or a directory's entries are read: a link out of the asset is
  /// resolved to what it points at.
  std::string source;
  /// kLink: the link's target text, and what it points at inside the asset ("" for the asset's
  /// own directory) as the file system resolves it; none for a link to nothing.
  std::string link;
  std::optional<std::string> target;
  /// kFile, kDirectory: the permission bits (the low nine) that a staged copy keeps; a link out
  /// of the asset has those of what it points at.
  uint32_t mode = 0;
  /// kFile: the bytes read, and their content fingerprint.
  uint64_t size = 0;
  std::string fingerprint;
};

/// An asset's content where it is read by a check of what ships: a file open for reading (the
/// staged copy, or the very descriptor the source was hashed through), or a folder's entries,
/// each file's `source` the path its bytes are read at (in the staged copy, or the source).
struct AssetContent {
  bool directory = false;
  /// A file: open for reading; read it by offset (ReadAt), since others may share it.
  std::shared_ptr<Fd> file;
  /// A folder: its own permission bits, and its entries in the order the hash takes them.
  uint32_t root_mode = 0755;
  std::vector<TreeEntry> entries;
};

/// Walks the directory asset at `source` (absolute) when it is created. Throws synth::Error
/// for a link loop, a link out of the asset to anything but a regular file or a directory (or
/// to one on a kernel's file system, such as /proc, whose sizes and contents are not a file's),
/// or an entry that cannot be read.
///
/// Entries come in ascending order of their names' UTF-16 code units, as JavaScript's default
/// sort orders names (a name that is not UTF-8 decoded as Node.js decodes it, U+FFFD for each
/// bad byte), equal names so decoded in byte order. The folder `outdir`, when it lies inside,
/// is left out: the output directory must not become part of the next run's asset.
class TreeWalk {
 public:
  TreeWalk(FileSystem& fs, const std::string& source, const std::string& outdir);
  /// The same on the machine's file system, for the units that are not handed the run's.
  TreeWalk(const std::string& source, const std::string& outdir) : TreeWalk(MachineFileSystem(), source, outdir) {}
  const std::vector<TreeEntry>& Entries() const { return entries_; }
  /// The permission bits of the asset's own directory.
  uint32_t RootMode() const { return root_mode_; }

 private:
  void Walk(const std::string& dir, const std::string& rel);
  // `entries` (in byte order) in the order the hash takes them.
  static std::vector<DirEntry> InNameOrder(std::vector<DirEntry> entries);

  FileSystem& fs_;
  std::string source_;
  /// The asset's own directory, links resolved.
  std::string root_;
  /// The output directory's device and inode, when it exists.
  std::optional<std::pair<dev_t, ino_t>> outdir_id_;
  /// The directories being walked, from the root down, links resolved.
  std::vector<std::string> open_;
  std::vector<TreeEntry> entries_;
  uint32_t root_mode_ = 0755;
};

/// A folder held in memory as a walk of the same folder on disk sees it: `entries` in the order
/// the hash takes them (each folder's entries by name, depth first), and the content of each
/// file entry.
struct MemoryTree {
  std::vector<TreeEntry> entries;
  std::map<std::string, std::string_view> contents;
};

/// Takes `files` as TreeWalk takes the same folder on disk, each file with mode 0644 and each
/// folder with mode 0755, as the program's own files ship. Throws synth::Error for a path with
/// an empty, "." or ".." part, or one given twice (as two files, or as a file and a folder).
MemoryTree WalkMemory(const std::vector<MemoryFile>& files);

}  // namespace synth
