#include "synth/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "synth/asset_tree.h"
#include "synth/atomic_file.h"
#include "synth/copy.h"
#include "synth/error.h"
#include "synth/fingerprint.h"
#include "synth/interrupts.h"
#include "synth/listing.h"
#include "synth/outdir_lock.h"
#include "synth/test_hook.h"

namespace synth {
namespace {

// True when `path` is what a staged file of `size` bytes with the permission bits `mode` is: a
// regular file, not a link (nor a second name of a file that can change elsewhere), of that
// size and mode. The mode ships with the file: one staged under another umask is not it.
bool FileFits(const std::string& path, uint64_t size, uint32_t mode) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         static_cast<uint64_t>(st.st_size) == size && (st.st_mode & 0777) == mode;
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

StagedAsset StageFile(const std::string& source, const std::string& outdir, const std::string& salt) {
  struct stat before;
  Fd in = OpenAssetFile(source, source, before);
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
    SetMode(out.fd(), mode, out.Path());
    ContentFingerprinter copied;
    const uint64_t n = CopyContent(
        in.fd, source, out.fd(), out.Path(), [&](std::string_view bytes) { copied.Update(bytes); }, true);
    const std::string fingerprint = copied.Finish();
    CheckCopyUnchanged(in.fd, source, before, n, fingerprint);
    StagedAsset asset = staged(fingerprint);
    if (!FileFits(outdir + "/" + asset.name, n, mode)) {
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
  if (FileFits(outdir + "/" + asset.name, n, mode)) return asset;

  TestHook("hashed", source);
  // Copied through the same open file, so a source renamed over meanwhile is still the one
  // hashed; the copy is hashed again as it is written, which catches one rewritten in place.
  if (::lseek(in.fd, 0, SEEK_SET) != 0) throw Error(SystemMessage("seek", source));
  NewFile out(outdir, asset.name, mode);
  SetMode(out.fd(), mode, out.Path());
  ContentFingerprinter copied;
  const uint64_t m = CopyContent(
      in.fd, source, out.fd(), out.Path(), [&](std::string_view bytes) { copied.Update(bytes); }, true);
  CheckUnchanged(in.fd, source, before, m, /*change_time=*/false);  // a rename over it moves that
  if (copied.Finish() != fingerprint) throw ChangedWhileStaged(source);
  out.Commit(asset.name, /*durable=*/true);
  return StagedAsset{asset.hash, asset.name, /*created=*/true};
}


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
        if (!FileFits(path, want.size, want.mode)) return false;
        break;
      case EntryType::kLink:
        if (!S_ISLNK(st.st_mode) || !LinkReads(path, want.link)) return false;
        break;
      case EntryType::kDirectory:
        if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != want.mode || !TreeMatches(path, r, expected, seen)) return false;
        break;
      case EntryType::kOther:
        return false;
    }
  }
}

// True when `path` is a real directory of mode `root_mode` holding exactly `entries`.
bool TreeFits(const std::string& path, uint32_t root_mode, const std::vector<TreeEntry>& entries) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != root_mode) return false;
  std::map<std::string, const TreeEntry*> expected;
  for (const TreeEntry& e : entries) expected.emplace(e.rel, &e);
  size_t seen = 0;
  return TreeMatches(path, "", expected, seen) && seen == entries.size();
}

// Copies the file of `entry` to `to`, hashing it again as it is written; throws when it is no
// longer what was hashed.
void CopyEntry(const TreeEntry& entry, const std::string& to, const std::string& source) {
  struct stat st;
  Fd in = OpenAssetFile(entry.source, source, st);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) throw Error(SystemMessage("open", to));
  SetMode(out.fd, entry.mode, to);
  ContentFingerprinter copied;
  const uint64_t n = CopyContent(
      in.fd, entry.source, out.fd, to, [&](std::string_view bytes) { copied.Update(bytes); }, true);
  if (::close(std::exchange(out.fd, -1)) != 0) throw Error(SystemMessage("close", to));
  CheckUnchanged(in.fd, source, st, n, /*change_time=*/false);
  if (n != entry.size || copied.Finish() != entry.fingerprint) throw ChangedWhileStaged(source);
}

// Stages the folder of `entries` (in the order the hash takes them) as "asset." + `hash` in
// `outdir`, its own mode `root_mode`: reuses what is there when it holds exactly them, modes
// included, and otherwise builds the folder under a temporary name, each file written to `to`
// by `write_file` (which gives it its mode), flushes it to disk and names it. The folders get
// their modes last, so that one without write permission can still be filled. Each fsync commits the file system's journal on its own, so beyond a few entries
// one syncfs flushes them all (and what else was written there).
StagedAsset StageFolder(const std::string& outdir, const std::string& hash, uint32_t root_mode,
                        const std::vector<TreeEntry>& entries,
                        const std::function<void(const TreeEntry& entry, const std::string& to)>& write_file) {
  const std::string name = "asset." + hash;
  if (TreeFits(outdir + "/" + name, root_mode, entries)) return StagedAsset{hash, name};

  NewDirectory out(outdir, name);
  std::vector<std::string> files, directories = {out.Path()};
  std::vector<uint32_t> directory_modes = {root_mode};
  for (const TreeEntry& e : entries) {
    ThrowIfInterrupted();
    const std::string to = out.Path() + "/" + e.rel;
    if (e.type == EntryType::kDirectory) {
      if (::mkdir(to.c_str(), 0700) != 0) throw Error(SystemMessage("mkdir", to));
      directories.push_back(to);
      directory_modes.push_back(e.mode);
    } else if (e.type == EntryType::kLink) {
      if (::symlink(e.link.c_str(), to.c_str()) != 0) throw Error(SystemMessage("symlink", to));
    } else {
      write_file(e, to);
      files.push_back(to);
    }
  }
  // Deepest first: a folder keeps its mode once everything below it is made.
  for (size_t i = directories.size(); i-- > 0;) SetPathMode(directories[i], directory_modes[i]);
  // Flushed only now, all written first.
  if (files.size() + directories.size() > kFilesFlushedOneByOne) {
    FlushFileSystem(OpenDirectory(out.Path()).fd, out.Path());
  } else {
    for (const std::string& path : files) FlushToDisk(path);
    for (const std::string& path : directories) FlushToDisk(path);
  }
  ThrowIfInterrupted();
  out.Commit(name);
  return StagedAsset{hash, name, /*created=*/true};
}

StagedAsset StageDirectory(const std::string& source, const std::string& outdir, const std::string& salt) {
  const TreeWalk walk(source, outdir);
  StagedAsset asset = StageFolder(outdir, walk.Hash(salt), walk.RootMode(), walk.Entries(),
                                  [&](const TreeEntry& entry, const std::string& to) { CopyEntry(entry, to, source); });
  asset.entries = walk.Entries();
  asset.root_mode = walk.RootMode();
  return asset;
}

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

std::string AssetHash(const std::string& path, const std::string& salt, const std::string& outdir) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISDIR(st.st_mode)) return TreeWalk(path, outdir).Hash(salt);
  return FileAssetHash(salt, ContentFingerprint(path));
}

StagedAsset StageAsset(const std::string& source, bool is_directory, const std::string& outdir, const std::string& salt) {
  const StagedAsset asset = is_directory ? StageDirectory(source, outdir, salt) : StageFile(source, outdir, salt);
  TestHook("staged", source);
  return asset;
}

StagedAsset StageMemoryFolder(const std::vector<MemoryFile>& files, const std::string& outdir, const std::string& salt) {
  const MemoryTree tree = WalkMemory(files);
  const StagedAsset asset =
      StageFolder(outdir, TreeHash(tree.entries, salt), 0755, tree.entries, [&](const TreeEntry& entry, const std::string& to) {
        Fd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (file.fd < 0) throw Error(SystemMessage("open", to));
        SetMode(file.fd, entry.mode, to);
        TestHook("copying", to);
        WriteAll(file.fd, tree.contents.at(entry.rel), to);
        if (::close(std::exchange(file.fd, -1)) != 0) throw Error(SystemMessage("close", to));
      });
  if (asset.created) TestHook("staged", outdir + "/" + asset.name);
  return asset;
}

AssetContent StagedContent(const std::string& outdir, StagedAsset asset, bool is_directory) {
  const std::string path = outdir + "/" + asset.name;
  AssetContent content;
  if (!is_directory) {
    struct stat st;
    content.file = std::make_shared<Fd>(OpenRegularFile(path, st));
    return content;
  }
  content.directory = true;
  content.root_mode = asset.root_mode;
  content.entries = std::move(asset.entries);
  for (TreeEntry& e : content.entries) e.source = path + "/" + e.rel;
  return content;
}

HashedAsset HashAsset(const std::string& source, bool is_directory, const std::string& salt, const std::string& outdir) {
  HashedAsset hashed;
  if (is_directory) {
    const TreeWalk walk(source, outdir);
    hashed.hash = walk.Hash(salt);
    hashed.content.directory = true;
    hashed.content.root_mode = walk.RootMode();
    hashed.content.entries = walk.Entries();
    return hashed;
  }
  struct stat before;
  Fd in = OpenAssetFile(source, source, before);
  ContentFingerprinter fingerprint;
  const uint64_t n = ReadThrough(in.fd, source, [&](std::string_view bytes) { fingerprint.Update(bytes); });
  CheckUnchanged(in.fd, source, before, n);
  hashed.hash = FileAssetHash(salt, fingerprint.Finish());
  hashed.content.file = std::make_shared<Fd>(std::move(in));
  return hashed;
}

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

Staging::Staging(std::string outdir, std::string salt)
    : outdir_(std::move(outdir)), salt_(std::move(salt)), lock_(LockDirectory(outdir_)) {}

StagedAsset Staging::Stage(const std::string& source, bool is_directory) {
  StagedAsset asset = StageAsset(source, is_directory, outdir_, salt_);
  if (asset.created) unflushed_names_ = true;
  return asset;
}

StagedAsset Staging::StageMemory(const std::vector<MemoryFile>& files) {
  StagedAsset asset = StageMemoryFolder(files, outdir_, salt_);
  if (asset.created) unflushed_names_ = true;
  return asset;
}

void Staging::FlushNames(bool named) {
  if (!unflushed_names_ && !named) return;
  Flush(lock_.fd, outdir_);
  unflushed_names_ = false;
}

}  // namespace synth
