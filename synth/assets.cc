#include "synth/assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "synth/app.h"
#include "synth/digest.h"
#include "synth/error.h"
#include "synth/files.h"
#include "synth/json.h"
#include "synth/settings.h"

namespace synth {
namespace {

constexpr const char* kSkippedEntry = ".is_custom_resource";

void AddField(Sha256& hash, std::string_view header, std::string_view value) {
  hash.Update("\x01", 1);
  hash.Update(header);
  hash.Update("\x02", 1);
  hash.Update(value);
  hash.Update("\x03", 1);
}

void AddOptions(Sha256& hash, const std::string& salt) {
  // The salt is a text of the context, hashed as Node.js hashes a string.
  AddField(hash, "options.extra", NodeUtf8(salt));
  AddField(hash, "options.follow", "external");
}

// True when `path` is `root` or lies below it (both absolute, without "." or "..").
bool IsInside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string Canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

Error Changed(const std::string& source) {
  return Error("Asset " + Escaped(source, kPathChars) +
               " changed while it was being staged, so it was not staged: run the synthesis again once nothing "
               "writes to it");
}

// Opens a file of an asset for reading, refusing anything but a regular file (a FIFO put in its
// place must not block the run).
Fd OpenRegular(const std::string& path, const std::string& source, struct stat& st) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) throw Error(SystemMessage("open", path));
  if (::fstat(in.fd, &st) != 0) throw Error(SystemMessage("stat", path));
  if (!S_ISREG(st.st_mode)) {
    if (path == source) throw Error("Asset " + Escaped(source, kPathChars) + " is expected to be either a directory or a regular file");
    throw Changed(source);
  }
  return in;
}

bool SameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Throws when the file open as `fd` is not as it was (`before`) when `read` bytes of it were
// read: another file, its size, modification or change time changed, or the reads did not see
// all of it. A copy made meanwhile may hold a mix of old and new bytes, even when it matches
// what it was hashed as. The change time catches a file rewritten in place whose modification
// time was set back afterwards (rsync --inplace -t, cp -p, builds with fixed times): no one
// can set it back. (A chmod meanwhile refuses too.)
// With `change_time` false the change time may differ: for a copy checked against the content
// fingerprint of a read that was itself checked with it. Returns the file's state now.
struct stat CheckUnchanged(int fd, const std::string& source, const struct stat& before, uint64_t read,
                           bool change_time = true) {
  struct stat now;
  if (::fstat(fd, &now) != 0) throw Error(SystemMessage("stat", source));
  if (now.st_dev != before.st_dev || now.st_ino != before.st_ino || now.st_size != before.st_size ||
      read != static_cast<uint64_t>(before.st_size) || !SameTime(now.st_mtim, before.st_mtim) ||
      (change_time && !SameTime(now.st_ctim, before.st_ctim))) {
    throw Changed(source);
  }
  return now;
}

// Checks a copy of the file open as `fd`, made while it was hashed into `fingerprint`, as
// CheckUnchanged does; but when only its change time moved (the file was renamed over, its
// permissions changed, or it was rewritten in place with its times set back), reads it again:
// the copy is whole when it holds what the file holds now, read while nothing changed it.
void CheckCopyUnchanged(int fd, const std::string& source, const struct stat& before, uint64_t read,
                        const std::string& fingerprint) {
  const struct stat now = CheckUnchanged(fd, source, before, read, /*change_time=*/false);
  if (SameTime(now.st_ctim, before.st_ctim)) return;
  if (::lseek(fd, 0, SEEK_SET) != 0) throw Error(SystemMessage("seek", source));
  ContentFingerprinter again;
  const uint64_t n = ReadThrough(fd, source, [&](std::string_view bytes) { again.Update(bytes); });
  CheckUnchanged(fd, source, now, n);
  if (again.Finish() != fingerprint) throw Changed(source);
}

// True when `path` is what a staged file of `size` bytes is: a regular file, not a link (nor a
// second name of a file that can change elsewhere), of that size.
bool FileFits(const std::string& path, uint64_t size) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         static_cast<uint64_t>(st.st_size) == size;
}

// False only when no staged file asset ("asset." + 64 hex digits + `ending`) in `outdir` has
// `size` bytes, so that none can be the asset of a source of that size; true when one might be.
bool AssetOfSizeMayExist(const std::string& outdir, const std::string& ending, uint64_t size) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(outdir.c_str()), ::closedir);
  if (!d) return true;
  const size_t prefix = std::strlen("asset.");
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) return errno != 0;
    const std::string_view name = e->d_name;
    if (name.size() != prefix + 64 + ending.size() || !name.starts_with("asset.") || !name.ends_with(ending)) continue;
    if (!std::all_of(name.begin() + prefix, name.begin() + prefix + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      continue;
    }
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size) return true;
  }
}

std::string FileAssetHash(const std::string& salt, const std::string& fingerprint) {
  Sha256 hash;
  AddOptions(hash, salt);
  AddField(hash, "file:", fingerprint);
  return hash.HexDigest();
}

StagedAsset StageFile(const std::string& source, const std::string& outdir, const std::string& salt) {
  struct stat before;
  Fd in = OpenRegular(source, source, before);
  const std::string ending = StagedName(source, "", false).substr(std::strlen("asset."));
  const uint64_t size = static_cast<uint64_t>(before.st_size);
  const mode_t mode = before.st_mode & 0777;
  const auto staged = [&](const std::string& fingerprint) {
    const std::string hash = FileAssetHash(salt, fingerprint);
    return StagedAsset{hash, "asset." + hash + ending};
  };

  if (!AssetOfSizeMayExist(outdir, ending, size)) {
    // None there can be this asset: copy while hashing, one read of the source, and name the
    // copy by what went into it.
    NewFile out(outdir, "asset" + ending, mode);  // named once it is hashed
    ContentFingerprinter copied;
    const uint64_t n = CopyContent(
        in.fd, source, out.fd(), out.Path(), [&](std::string_view bytes) { copied.Update(bytes); }, true);
    const std::string fingerprint = copied.Finish();
    CheckCopyUnchanged(in.fd, source, before, n, fingerprint);
    StagedAsset asset = staged(fingerprint);
    if (!FileFits(outdir + "/" + asset.name, n)) {
      out.Commit(asset.name, /*durable=*/true);
      asset.created = true;
    }
    return asset;
  }

  // An asset of this size is there: hash first, so that nothing is copied when it is this one.
  ContentFingerprinter hashed;
  const uint64_t n = ReadThrough(in.fd, source, [&](std::string_view bytes) { hashed.Update(bytes); });
  CheckUnchanged(in.fd, source, before, n);
  const std::string fingerprint = hashed.Finish();
  const StagedAsset asset = staged(fingerprint);
  if (FileFits(outdir + "/" + asset.name, n)) return asset;

  StagingHook("hashed", source);
  // Copied through the same open file, so a source renamed over meanwhile is still the one
  // hashed; the copy is hashed again as it is written, which catches one rewritten in place.
  if (::lseek(in.fd, 0, SEEK_SET) != 0) throw Error(SystemMessage("seek", source));
  NewFile out(outdir, asset.name, mode);
  ContentFingerprinter copied;
  const uint64_t m = CopyContent(
      in.fd, source, out.fd(), out.Path(), [&](std::string_view bytes) { copied.Update(bytes); }, true);
  CheckUnchanged(in.fd, source, before, m, /*change_time=*/false);  // a rename over it moves that
  if (copied.Finish() != fingerprint) throw Changed(source);
  out.Commit(asset.name, /*durable=*/true);
  return StagedAsset{asset.hash, asset.name, /*created=*/true};
}

// ---------------------------------------------------------------------------------------------
// Directories

/// One entry of a directory asset, in the order the hash takes them.
struct TreeEntry {
  /// The path inside the asset, parts joined by "/".
  std::string rel;
  /// kFile, kDirectory or kLink (a link kept as a link).
  EntryType type;
  /// Where a file's content or a directory's entries are read: a link out of the asset is
  /// resolved to what it points at.
  std::string source;
  /// kLink: the link's target text.
  std::string link;
  /// kFile: the bytes read, and their content fingerprint.
  uint64_t size = 0;
  std::string fingerprint;
};

// The asset hash of a folder whose entries, in the order the hash takes them, are `entries`.
std::string TreeHash(const std::vector<TreeEntry>& entries, const std::string& salt) {
  Sha256 hash;
  AddOptions(hash, salt);
  for (const TreeEntry& e : entries) {
    // Names and link targets are the file system's bytes, which Node.js reads as UTF-8 with
    // U+FFFD for what is not.
    if (e.type == EntryType::kFile) AddField(hash, "file:" + ToWellFormedUtf8(e.rel), e.fingerprint);
    if (e.type == EntryType::kLink) AddField(hash, "link:" + ToWellFormedUtf8(e.rel), ToWellFormedUtf8(e.link));
  }
  return hash.HexDigest();
}

// Walks a directory asset as its hash takes it: entries in name order, depth first, links that
// point out of the asset followed, other links kept. Refuses a link to a directory that holds
// the link itself (an ancestor, or a directory on the way there), which would never end.
//
// Entries come in ascending order of their names' UTF-16 code units, as JavaScript's default
// sort orders names (a name that is not UTF-8 decoded as Node.js decodes it, U+FFFD for each
// bad byte), equal names so decoded in byte order. The folder `outdir`, when it lies inside,
// is left out: the output directory must not become part of the next run's asset.
class TreeWalk {
 public:
  TreeWalk(const std::string& source, const std::string& outdir) : source_(source) {
    root_ = Canonical(source);
    if (root_.empty()) root_ = source;
    struct stat st;
    if (!outdir.empty() && ::stat(outdir.c_str(), &st) == 0) outdir_id_ = {st.st_dev, st.st_ino};
    open_.push_back(root_);
    Walk(root_, "");
  }
  const std::vector<TreeEntry>& Entries() const { return entries_; }

  std::string Hash(const std::string& salt) const { return TreeHash(entries_, salt); }

 private:
  void Walk(const std::string& dir, const std::string& rel) {
    for (const DirEntry& entry : InNameOrder(ListDirectory(dir))) {
      if (entry.name == kSkippedEntry) continue;
      std::string path = dir + "/" + entry.name;
      const std::string r = rel.empty() ? entry.name : rel + "/" + entry.name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
      if (S_ISLNK(st.st_mode)) {
        const std::string target = Canonical(path);
        if (target.empty() || IsInside(target, root_)) {
          entries_.push_back(TreeEntry{.rel = r, .type = EntryType::kLink, .source = path, .link = ReadLink(path)});
          continue;
        }
        if (::stat(target.c_str(), &st) != 0) throw Error(SystemMessage("stat", target));
        const bool loops = S_ISDIR(st.st_mode) && std::any_of(open_.begin(), open_.end(), [&](const std::string& open) {
                             return IsInside(open, target);
                           });
        if (loops) {
          throw Error("Asset " + Escaped(source_, kPathChars) + " holds a link loop: '" + Escaped(r, kPathChars) +
                      "' points to " + Escaped(target, kPathChars) +
                      ", which holds the link itself");
        }
        path = target;  // a link out of the asset stands for what it points at
      }
      if (S_ISDIR(st.st_mode)) {
        if (outdir_id_ && outdir_id_->first == st.st_dev && outdir_id_->second == st.st_ino) continue;
        entries_.push_back(TreeEntry{.rel = r, .type = EntryType::kDirectory, .source = path});
        open_.push_back(path);
        Walk(path, r);
        open_.pop_back();
      } else if (S_ISREG(st.st_mode)) {
        struct stat opened;
        Fd in = OpenRegular(path, source_, opened);
        ContentFingerprinter fingerprint;
        const uint64_t size = ReadThrough(in.fd, path, [&](std::string_view bytes) { fingerprint.Update(bytes); });
        CheckUnchanged(in.fd, source_, opened, size);
        entries_.push_back(TreeEntry{
            .rel = r, .type = EntryType::kFile, .source = path, .size = size, .fingerprint = fingerprint.Finish()});
      }
      // Sockets, FIFOs and devices have no content to deploy: neither hashed nor staged.
    }
  }

  // `entries` (in byte order) in the order the hash takes them.
  static std::vector<DirEntry> InNameOrder(std::vector<DirEntry> entries) {
    std::vector<std::pair<std::string, DirEntry>> keyed;
    keyed.reserve(entries.size());
    for (DirEntry& e : entries) keyed.emplace_back(ToWellFormedUtf8(e.name), std::move(e));
    // Stable: names that decode alike keep their byte order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return Utf16Less(a.first, b.first); });
    entries.clear();
    for (auto& [key, e] : keyed) entries.push_back(std::move(e));
    return entries;
  }

  std::string source_;
  /// The asset's own directory, links resolved.
  std::string root_;
  /// The output directory's device and inode, when it exists.
  std::optional<std::pair<dev_t, ino_t>> outdir_id_;
  /// The directories being walked, from the root down, links resolved.
  std::vector<std::string> open_;
  std::vector<TreeEntry> entries_;
};

// True when the link at `path` holds exactly the target text `text`.
bool LinkReads(const std::string& path, const std::string& text) {
  std::string read(text.size() + 1, '\0');  // one more, to see a longer text
  const ssize_t n = ::readlink(path.c_str(), read.data(), read.size());
  return n >= 0 && static_cast<size_t>(n) == text.size() && read.compare(0, text.size(), text) == 0;
}

// True when the directory `dir` holds exactly the entries of `expected` below `rel`, each what it
// should be; counts the entries it saw in `seen`.
bool TreeMatches(const std::string& dir, const std::string& rel, const std::map<std::string, const TreeEntry*>& expected,
                 size_t& seen) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) return errno == 0;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    const auto it = expected.find(r);
    if (it == expected.end()) return false;
    ++seen;
    const TreeEntry& want = *it->second;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    switch (want.type) {
      case EntryType::kFile:
        if (!FileFits(path, want.size)) return false;
        break;
      case EntryType::kLink:
        if (!S_ISLNK(st.st_mode) || !LinkReads(path, want.link)) return false;
        break;
      case EntryType::kDirectory:
        if (!S_ISDIR(st.st_mode) || !TreeMatches(path, r, expected, seen)) return false;
        break;
      case EntryType::kOther:
        return false;
    }
  }
}

// True when `path` is a real directory holding exactly `entries`.
bool TreeFits(const std::string& path, const std::vector<TreeEntry>& entries) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::map<std::string, const TreeEntry*> expected;
  for (const TreeEntry& e : entries) expected.emplace(e.rel, &e);
  size_t seen = 0;
  return TreeMatches(path, "", expected, seen) && seen == entries.size();
}

// Copies the file of `entry` to `to`, hashing it again as it is written; throws when it is no
// longer what was hashed.
void CopyEntry(const TreeEntry& entry, const std::string& to, const std::string& source) {
  struct stat st;
  Fd in = OpenRegular(entry.source, source, st);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (out.fd < 0) throw Error(SystemMessage("open", to));
  ContentFingerprinter copied;
  const uint64_t n = CopyContent(
      in.fd, entry.source, out.fd, to, [&](std::string_view bytes) { copied.Update(bytes); }, true);
  if (::close(std::exchange(out.fd, -1)) != 0) throw Error(SystemMessage("close", to));
  CheckUnchanged(in.fd, source, st, n, /*change_time=*/false);
  if (n != entry.size || copied.Finish() != entry.fingerprint) throw Changed(source);
}

StagedAsset StageDirectory(const std::string& source, const std::string& outdir, const std::string& salt) {
  const TreeWalk walk(source, outdir);
  const std::string hash = walk.Hash(salt);
  const StagedAsset asset{hash, "asset." + hash};
  if (TreeFits(outdir + "/" + asset.name, walk.Entries())) return asset;

  NewDirectory out(outdir, asset.name);
  std::vector<std::string> files, directories = {out.Path()};
  for (const TreeEntry& e : walk.Entries()) {
    ThrowIfInterrupted();
    const std::string to = out.Path() + "/" + e.rel;
    if (e.type == EntryType::kDirectory) {
      if (::mkdir(to.c_str(), 0755) != 0) throw Error(SystemMessage("mkdir", to));
      directories.push_back(to);
    } else if (e.type == EntryType::kLink) {
      if (::symlink(e.link.c_str(), to.c_str()) != 0) throw Error(SystemMessage("symlink", to));
    } else {
      CopyEntry(e, to, source);
      files.push_back(to);
    }
  }
  // Flushed only now, all written first. Each fsync commits the file system's journal on its
  // own, so beyond a few entries one syncfs flushes them all (and what else was written there).
  if (files.size() + directories.size() > kFilesFlushedOneByOne) {
    const Fd dir(::open(out.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) throw Error(SystemMessage("open", out.Path()));
    FlushFileSystem(dir.fd, out.Path());
  } else {
    for (const std::string& path : files) FlushToDisk(path);
    for (const std::string& path : directories) FlushToDisk(path);
  }
  ThrowIfInterrupted();
  out.Commit(asset.name);
  return StagedAsset{asset.hash, asset.name, /*created=*/true};
}

// ---------------------------------------------------------------------------------------------
// Folders held in memory

std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

/// A folder held in memory as a walk of the same folder on disk sees it: `entries` in the order
/// the hash takes them (each folder's entries by name, depth first), and the content of each
/// file entry.
struct MemoryTree {
  std::vector<TreeEntry> entries;
  std::map<std::string, std::string_view> contents;
};

MemoryTree WalkMemory(const std::vector<MemoryFile>& files) {
  std::vector<std::pair<std::vector<std::string_view>, const MemoryFile*>> sorted;
  for (const MemoryFile& file : files) {
    std::vector<std::string_view> parts = PathParts(file.path);
    for (std::string_view part : parts) {
      if (part.empty() || part == "." || part == "..") {
        throw Error("A folder held in memory cannot hold a file at " + Escaped(std::string(file.path), kPathChars));
      }
    }
    if (std::find(parts.begin(), parts.end(), kSkippedEntry) != parts.end()) continue;
    sorted.emplace_back(std::move(parts), &file);
  }
  // Each folder's entries in the order a walk on disk takes them: by the UTF-16 code units of
  // their names, names that decode alike in byte order.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](std::string_view x, std::string_view y) {
                                          const std::string wx = ToWellFormedUtf8(x), wy = ToWellFormedUtf8(y);
                                          if (Utf16Less(wx, wy)) return true;
                                          if (Utf16Less(wy, wx)) return false;
                                          return x < y;
                                        });
  });
  MemoryTree tree;
  std::map<std::string, EntryType> seen;
  for (const auto& [parts, file] : sorted) {
    std::string rel;
    for (size_t i = 0; i < parts.size(); ++i) {
      rel += (i == 0 ? "" : "/") + std::string(parts[i]);
      const EntryType type = i + 1 < parts.size() ? EntryType::kDirectory : EntryType::kFile;
      const auto [it, added] = seen.emplace(rel, type);
      if (!added && (type == EntryType::kFile || it->second == EntryType::kFile)) {
        throw Error("A folder held in memory holds " + Escaped(rel, kPathChars) + " twice");
      }
      if (!added) continue;
      TreeEntry entry{.rel = rel, .type = type};
      if (type == EntryType::kFile) {
        ContentFingerprinter fingerprint;
        fingerprint.Update(file->content);
        entry.size = file->content.size();
        entry.fingerprint = fingerprint.Finish();
        tree.contents.emplace(rel, file->content);
      }
      tree.entries.push_back(std::move(entry));
    }
  }
  return tree;
}

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(SystemMessage("write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string MemoryFolderHash(const std::vector<MemoryFile>& files, const std::string& salt) {
  return TreeHash(WalkMemory(files).entries, salt);
}

StagedAsset StageMemoryFolder(const std::vector<MemoryFile>& files, const std::string& outdir, const std::string& salt) {
  const MemoryTree tree = WalkMemory(files);
  const std::string hash = TreeHash(tree.entries, salt);
  const std::string name = "asset." + hash;
  if (TreeFits(outdir + "/" + name, tree.entries)) return StagedAsset{hash, name};

  NewDirectory out(outdir, name);
  std::vector<std::string> written = {out.Path()};
  for (const TreeEntry& e : tree.entries) {
    ThrowIfInterrupted();
    const std::string to = out.Path() + "/" + e.rel;
    if (e.type == EntryType::kDirectory) {
      if (::mkdir(to.c_str(), 0755) != 0) throw Error(SystemMessage("mkdir", to));
    } else {
      Fd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (file.fd < 0) throw Error(SystemMessage("open", to));
      StagingHook("copying", to);
      WriteAll(file.fd, tree.contents.at(e.rel), to);
      if (::close(std::exchange(file.fd, -1)) != 0) throw Error(SystemMessage("close", to));
    }
    written.push_back(to);
  }
  ThrowIfInterrupted();
  // Files and folders alike, the folders after what they hold, before the folder gets its name.
  for (auto it = written.rbegin(); it != written.rend(); ++it) FlushToDisk(*it);
  out.Commit(name);
  StagingHook("staged", outdir + "/" + name);
  return StagedAsset{hash, name, /*created=*/true};
}

// ---------------------------------------------------------------------------------------------

void ContentFingerprinter::Update(std::string_view bytes) {
  while (!bytes.empty()) {
    if (kind_ == Kind::kBinary) {
      sha_.Update(bytes);
      hashed_ += bytes.size();
      return;
    }
    const size_t take = std::min(bytes.size(), kBlockSize - block_size_);
    std::memcpy(block_ + block_size_, bytes.data(), take);
    block_size_ += take;
    bytes.remove_prefix(take);
    if (block_size_ < kBlockSize) return;
    if (kind_ == Kind::kUndecided) {
      Decide();
    } else {
      HashTextBlock(std::string_view(block_, block_size_));
    }
    block_size_ = 0;
  }
}

// The first block decides: a zero byte in it makes the content binary.
void ContentFingerprinter::Decide() {
  if (std::memchr(block_, 0, block_size_) != nullptr) {
    kind_ = Kind::kBinary;
    sha_.Update(block_, block_size_);
    hashed_ += block_size_;
  } else {
    kind_ = Kind::kText;
    HashTextBlock(std::string_view(block_, block_size_));
  }
}

void ContentFingerprinter::HashTextBlock(std::string_view block) {
  std::string text = ToWellFormedUtf8(block);
  if (text.empty()) return;
  if (held_cr_) {
    held_cr_ = false;
    if (text.front() != '\n') {  // CR LF across the blocks becomes the LF alone
      sha_.Update("\r", 1);
      ++hashed_;
    }
  }
  if (text.back() == '\r') {
    held_cr_ = true;
    text.pop_back();
  }
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  sha_.Update(text.data(), out);
  hashed_ += out;
}

std::string ContentFingerprinter::Finish() {
  if (kind_ == Kind::kUndecided) {
    Decide();  // content shorter than a block
  } else if (kind_ == Kind::kText && block_size_ > 0) {
    HashTextBlock(std::string_view(block_, block_size_));
  }
  block_size_ = 0;
  if (held_cr_) {
    held_cr_ = false;
    sha_.Update("\r", 1);
    ++hashed_;
  }
  return std::to_string(hashed_) + ":" + sha_.HexDigest();
}

std::string ContentFingerprint(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw Error(SystemMessage("open", path));
  ContentFingerprinter fingerprint;
  ReadThrough(in.fd, path, [&](std::string_view bytes) { fingerprint.Update(bytes); });
  return fingerprint.Finish();
}

std::string AssetHash(const std::string& path, const std::string& salt, const std::string& outdir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISDIR(st.st_mode)) return TreeWalk(path, outdir).Hash(salt);
  return FileAssetHash(salt, ContentFingerprint(path));
}

StagedAsset StageAsset(const std::string& source, bool is_directory, const std::string& outdir, const std::string& salt) {
  const StagedAsset asset = is_directory ? StageDirectory(source, outdir, salt) : StageFile(source, outdir, salt);
  StagingHook("staged", source);
  return asset;
}

namespace {

// The archive ending of `path` in lower case (tested in this order), or "" when it has none.
std::string_view ArchiveEnding(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view ending : {".tar.gz", ".zip", ".jar", ".tar", ".tgz"}) {
    if (lower.ends_with(ending)) return ending;
  }
  return "";
}

}  // namespace

bool HasArchiveEnding(const std::string& path) { return !ArchiveEnding(path).empty(); }

std::string StagedName(const std::string& path, const std::string& hash, bool is_directory) {
  if (is_directory) return "asset." + hash;
  if (const std::string_view ending = ArchiveEnding(path); !ending.empty()) return "asset." + hash + std::string(ending);
  // Otherwise the extension: from the last "." of the base name, unless that is its first
  // character.
  const std::string base = path.substr(path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  return "asset." + hash + (dot == std::string::npos || dot == 0 ? "" : base.substr(dot));
}

Asset::Asset(Construct& scope, std::string_view id, const std::string& path, bool archive_only)
    : Construct(scope, id) {
  new Construct(*this, "Stage");
  const std::string source = AbsolutePath(path);
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw Error("Cannot find asset at " + Escaped(source, kPathChars));
    throw Error(SystemMessage("stat", source));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    throw Error("Asset " + Escaped(source, kPathChars) + " is expected to be either a directory or a regular file");
  }
  is_directory_ = S_ISDIR(st.st_mode);
  if (archive_only && !is_directory_ && !HasArchiveEnding(source)) {
    throw Error("Asset must be a .zip file or a directory (" + Escaped(path, kPathChars) + ")");
  }

  const Settings& settings = RunSettings();
  if (settings.asset_staging) {
    const StagedAsset staged = StageAsset(source, is_directory_, Root().OutDir(), settings.asset_hash_salt);
    if (staged.created) Root().AddUnflushedName();
    hash_ = staged.hash;
    asset_path_ = staged.name;
  } else {
    hash_ = AssetHash(source, settings.asset_hash_salt, Root().OutDir());
    asset_path_ = source;
  }
  const std::string staged = StagedName(source, hash_, is_directory_);
  Enter(is_directory_ ? ".zip" : staged.substr(staged.rfind('.')));
}

Asset::Asset(Construct& scope, std::string_view id, const std::vector<MemoryFile>& files) : Construct(scope, id) {
  new Construct(*this, "Stage");
  is_directory_ = true;
  const Settings& settings = RunSettings();
  const StagedAsset staged = StageMemoryFolder(files, Root().OutDir(), settings.asset_hash_salt);
  if (staged.created) Root().AddUnflushedName();
  hash_ = staged.hash;
  asset_path_ = settings.asset_staging ? staged.name : AbsolutePath(Root().OutDir() + "/" + staged.name);
  Enter(".zip");
}

void Asset::Enter(const std::string& extension) {
  Stack& stack = Stack::Of(*this);
  location_ = stack.AddFileAsset(FileAsset{hash_, asset_path_, is_directory_ ? "zip" : "file",
                                           stack.Synthesizer().object_key_prefix + hash_ + extension});
  new Construct(*this, "AssetBucket");
}

}  // namespace synth
