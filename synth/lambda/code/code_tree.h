// A function's code as Lambda will see it under /var/task: the files, folders and links of a zip
// archive (its central directory) or of a folder (its entries, as the toolkit zips it), each
// file's bytes on demand, and paths followed through the links as the kernel follows them.
//
// The tree lists the code once and reads a file only when asked (an archive's entry as it
// inflates, a folder's file where it lies). A path is resolved part by part from the code's
// root: a link's text is followed relative to its folder, an absolute text below /var/task from
// the code's root, and at most 40 links on the way, as the kernel does; what leaves the code (an
// absolute path elsewhere, ".." above the root) is said to be outside, not guessed at.
//
//   std::unique_ptr<CodeTree> code = CodeTree::Open(asset->TakeContent(), "build/fn.zip");
//   if (!code->Unreadable().empty()) ...               // not a zip Lambda can read, and why
//   Resolution r = code->Resolve("bootstrap");          // links followed
//   if (r.status == Resolution::Status::kFound && !IsFolder(r)) {
//     auto bytes = code->Open(*r.node);                 // a ByteStream of its bytes
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "synth/asset_tree.h"
#include "synth/lambda/code/executable.h"

namespace synth::lambda::code {

/// Where Lambda puts the code: an absolute path below it names a file of the code.
inline constexpr std::string_view kTaskRoot = "/var/task";

/// A file, folder or link of the code, as its listing gives it.
struct CodeNode {
  enum class Type { kFile, kDirectory, kLink };
  /// The path from the code's root, "/" between parts, no "/" at the end.
  std::string name;
  Type type = Type::kFile;
  /// The permission bits; none when the archive recorded no mode (and for a folder's links).
  std::optional<uint32_t> mode;
  /// The size the listing gives (the central directory, the file system).
  uint64_t size = 0;
  /// Where its bytes are: the archive entry, or the folder's entry.
  size_t at = 0;
};

/// Where following a path through the code's links ends.
struct Resolution {
  enum class Status {
    kFound,
    /// Nothing there, or a link to nothing on the way.
    kMissing,
    /// More links than the kernel follows: a loop.
    kLoop,
    /// Out of the code: an absolute path elsewhere, or ".." above the root.
    kOutside,
  };
  Status status = Status::kMissing;
  /// kFound: the node reached (nullptr for a folder that only the names below it imply).
  const CodeNode* node = nullptr;
  /// The path reached, links resolved (kOutside: the path outside).
  std::string path;
  /// The folders passed through on the way, each of which must be searchable.
  std::vector<std::string> folders;
  /// The last link followed, when one was.
  std::string via_link;
  /// kMissing at a link whose own bytes (the path it holds) cannot be read from the archive:
  /// why, as the archive reader gives it.
  std::string unreadable;
};

/// True when `r` reached a folder (found, but no file to read).
bool IsFolder(const Resolution& r);

/// The code's files. Made by Open; read-only once made.
class CodeTree {
 public:
  virtual ~CodeTree() = default;

  /// The tree of `content` (an archive open for reading, or a folder's entries, which must
  /// outlive the tree); `path` names the code in messages. Throws synth::Error when the archive
  /// cannot be read at all; an archive that is no zip is a tree whose Unreadable() says why.
  static std::unique_ptr<CodeTree> Open(const AssetContent& content, const std::string& path);

  /// Why the archive is not a zip Lambda can read (not a zip, cut short, a broken central
  /// directory); empty when it is, and for a folder. The tree is then empty.
  virtual const std::string& Unreadable() const;
  /// True for an archive, false for a folder.
  bool IsArchive() const { return archive_; }
  /// True when the listing records Unix modes (an archive zipped on Windows records none).
  bool HasModes() const { return has_modes_; }

  /// Every file, folder and link, by name.
  const std::vector<CodeNode>& Nodes() const { return nodes_; }
  /// The node of `name`; nullptr when the listing holds none.
  const CodeNode* Find(std::string_view name) const;
  /// True when the listing holds something below the folder `dir` ("" is the root).
  bool HoldsBelow(std::string_view dir) const;

  /// Follows `path` from the code's root as the kernel would under /var/task, link by link.
  Resolution Resolve(std::string_view path);
  /// The file `path` resolves to; nothing when it reaches no file of the code.
  std::optional<Resolution> ResolveFile(std::string_view path);

  /// False when the bytes of `node` cannot be reached (an archive entry whose local header's
  /// offset only the zip64 extra field holds, which the zip library cannot follow).
  virtual bool Openable(const CodeNode& /*node*/) const { return true; }
  /// The bytes of the file `node`. Throws CodeReadError when they cannot be read as the
  /// archive promised them, synth::Error when the file cannot be read at all.
  virtual std::unique_ptr<ByteStream> Open(const CodeNode& node) = 0;
  /// Up to `max` bytes of the file `node` from its start; nothing when it is larger or cannot be
  /// read (broken data, not openable).
  std::optional<std::string> ReadSmall(const CodeNode& node, uint64_t max);
  /// Where the link `node` points: its text (relative to its folder, or absolute); nothing for a
  /// link to nothing. Throws CodeReadError when the archive's bytes of the link are broken.
  virtual std::optional<std::string> LinkText(const CodeNode& node) = 0;

  /// The bytes the code takes unzipped: an archive's entries as its central directory gives
  /// them; a folder's files once for each path the toolkit's zip gives them (a link to a file
  /// inside the folder counts that file again, one to a folder the files in it).
  virtual uint64_t UnzippedSize() = 0;

 protected:
  // Sorts the nodes by name, the last of equal names winning (as unzip leaves the last).
  void Index();

  std::vector<CodeNode> nodes_;
  bool has_modes_ = false;
  bool archive_ = false;
};

/// "dir" of "dir/name"; "" for a name at the root.
std::string ParentPath(std::string_view path);
/// "name" of "dir/name".
std::string LastPart(std::string_view path);
/// "dir/name", or "name" when `dir` is "".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace synth::lambda::code
