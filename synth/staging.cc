#include "synth/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "synth/asset_hash.h"
#include "synth/asset_tree.h"
#include "synth/atomic_file.h"
#include "synth/error.h"
#include "synth/interrupts.h"
#include "synth/listing.h"
#include "synth/outdir_lock.h"
#include "synth/source_file.h"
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
  std::vector<DirEntry> entries;
  try {
    entries = ListDirectory(outdir);
  } catch (const Error&) {
    return true;  // any doubt: hash first, and look at the one name that matters
  }
  const size_t prefix = std::strlen("asset.");
  for (const DirEntry& e : entries) {
    const std::string_view name = e.name;
    if (e.type != EntryType::kFile || name.size() != prefix + 64 + ending.size() || !name.starts_with("asset.") ||
        !name.ends_with(ending)) {
      continue;
    }
    if (!std::all_of(name.begin() + prefix, name.begin() + prefix + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      continue;
    }
    struct stat st;
    if (::lstat((outdir + "/" + e.name).c_str(), &st) != 0) return true;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size) return true;
  }
  return false;
}

// True when the link at `path` holds exactly the target text `text`.
bool LinkReads(const std::string& path, const std::string& text) {
  std::string read(text.size() + 1, '\0');  // one more, to see a longer text
  const ssize_t n = ::readlink(path.c_str(), read.data(), read.size());
  return n >= 0 && static_cast<size_t>(n) == text.size() && read.compare(0, text.size(), text) == 0;
}

// True when the directory `dir` holds exactly the entries of `expected` below `rel`, each what it
// should be; counts the entries it saw in `seen`. A directory that cannot be listed is not it.
bool TreeMatches(const std::string& dir, const std::string& rel, const std::map<std::string, const TreeEntry*>& expected,
                 size_t& seen) {
  std::vector<DirEntry> entries;
  try {
    entries = ListDirectory(dir);
  } catch (const Error&) {
    return false;
  }
  for (const DirEntry& e : entries) {
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    const auto it = expected.find(r);
    if (it == expected.end()) return false;
    ++seen;
    const TreeEntry& want = *it->second;
    const std::string path = dir + "/" + e.name;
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
  return true;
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

// Copies the file of `entry` to `to`; throws when it is no longer what the walk hashed.
void CopyEntry(const TreeEntry& entry, const std::string& to, const std::string& source) {
  SourceFile in(entry.source, source);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) throw Error(SystemMessage("open", to));
  SetMode(out.fd, entry.mode, to);
  const Fingerprinted walked{entry.size, entry.fingerprint};
  in.CopyTo(out.fd, to, &walked);
  if (::close(std::exchange(out.fd, -1)) != 0) throw Error(SystemMessage("close", to));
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

bool IsStagedName(std::string_view name) {
  constexpr size_t kPrefix = std::string_view("asset.").size() + 64;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (name.size() < kPrefix || !name.starts_with("asset.") || !std::all_of(name.begin() + 6, name.begin() + kPrefix, hex)) {
    return false;
  }
  const std::string_view ending = name.substr(kPrefix);
  return ending.empty() || ending == ".tar.gz" || ending == ".zip" || ending == ".jar" || ending == ".tar" ||
         ending == ".tgz";
}

Staging::Staging(std::string outdir, std::string salt, const OwnNames& assembly_files)
    : outdir_(std::move(outdir)),
      salt_(std::move(salt)),
      lock_(LockDirectory(outdir_, [&assembly_files](std::string_view name) {
        return IsStagedName(name) || (assembly_files && assembly_files(name));
      })) {}

StagedAsset Staging::Stage(const std::string& source, bool is_directory) {
  StagedAsset asset = is_directory ? StageDirectory(source) : StageFile(source);
  TestHook("staged", source);
  return asset;
}

StagedAsset Staging::StageFile(const std::string& source) {
  SourceFile in(source, source);
  const std::string ending = StagedName(source, "", false).substr(std::strlen("asset."));
  const auto staged = [&](const std::string& fingerprint) {
    const std::string hash = FileAssetHash(salt_, fingerprint);
    return StagedAsset{hash, "asset." + hash + ending};
  };
  // A copy waits for its name with the rest of the run's; an asset staged again meanwhile is
  // that copy. One already there is read through its name.
  const auto waiting_or_there = [&](StagedAsset& asset) {
    if (const auto it = waiting_.find(asset.name); it != waiting_.end()) {
      asset.content = it->second;
      return true;
    }
    const std::string path = outdir_ + "/" + asset.name;
    if (!FileFits(path, in.Size(), in.Mode())) return false;
    struct stat st;
    asset.content.file = std::make_shared<Fd>(OpenRegularFile(path, st));
    return true;
  };
  const auto wait_for_name = [&](std::unique_ptr<NewFile> out, StagedAsset& asset) {
    Fd copy(::dup(out->fd()));
    if (copy.fd < 0) throw Error(SystemMessage("dup", out->Path()));
    asset.content.file = std::make_shared<Fd>(std::move(copy));
    asset.created = true;
    waiting_.emplace(asset.name, asset.content);
    names_.Add(std::move(out), asset.name, /*only_files=*/false, OnFailure::kKeep);
  };

  if (!AssetOfSizeMayExist(outdir_, ending, in.Size())) {
    // None there can be this asset: copy while hashing, one read of the source, and name the
    // copy by what went into it. Until its hash is known, a temporary name it needs is that of
    // the all-zero hash: one of the staged names, whose temporaries a later run clears.
    auto out = std::make_unique<NewFile>(outdir_, "asset" + ending, in.Mode(), "asset." + std::string(64, '0') + ending);
    SetMode(out->fd(), in.Mode(), out->Path());
    const Fingerprinted copy = in.CopyTo(out->fd(), out->Path());
    StagedAsset asset = staged(copy.fingerprint);
    if (!waiting_or_there(asset)) wait_for_name(std::move(out), asset);
    return asset;
  }

  // An asset of this size is there: hash first, so that nothing is copied when it is this one.
  const Fingerprinted read = in.Fingerprint();
  StagedAsset asset = staged(read.fingerprint);
  if (waiting_or_there(asset)) return asset;

  TestHook("hashed", source);
  // Copied through the same open file, so a source renamed over meanwhile is still the one
  // hashed; the copy is hashed again as it is written, which catches one rewritten in place.
  auto out = std::make_unique<NewFile>(outdir_, asset.name, in.Mode());
  SetMode(out->fd(), in.Mode(), out->Path());
  in.CopyTo(out->fd(), out->Path(), &read);
  wait_for_name(std::move(out), asset);
  return asset;
}

StagedAsset Staging::StageDirectory(const std::string& source) {
  const TreeWalk walk(source, outdir_);
  return StageFolder(FolderAssetHash(walk.Entries(), salt_), walk.RootMode(), walk.Entries(),
                     [&](const TreeEntry& entry, const std::string& to) { CopyEntry(entry, to, source); });
}

StagedAsset Staging::StageMemory(const std::vector<MemoryFile>& files) {
  const MemoryTree tree = WalkMemory(files);
  StagedAsset asset =
      StageFolder(FolderAssetHash(tree.entries, salt_), 0755, tree.entries, [&](const TreeEntry& entry, const std::string& to) {
        Fd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (file.fd < 0) throw Error(SystemMessage("open", to));
        SetMode(file.fd, entry.mode, to);
        TestHook("copying", to);
        WriteAll(file.fd, tree.contents.at(entry.rel), to);
        if (::close(std::exchange(file.fd, -1)) != 0) throw Error(SystemMessage("close", to));
      });
  if (asset.created) TestHook("staged", outdir_ + "/" + asset.name);
  return asset;
}

// Reuses what is there when it holds exactly the entries, modes included, and otherwise builds
// the folder under a temporary name, each file written by `write_file` (which gives it its
// mode); the folders get their modes last, so that one without write permission can still be
// filled. The folder then waits in the batch to be flushed and named.
StagedAsset Staging::StageFolder(const std::string& hash, uint32_t root_mode, const std::vector<TreeEntry>& entries,
                                 const std::function<void(const TreeEntry& entry, const std::string& to)>& write_file) {
  StagedAsset asset{hash, "asset." + hash};
  // What a check reads: the copy's entries, each at its path in the copy.
  const auto content_at = [&](const std::string& root) {
    asset.content.directory = true;
    asset.content.root_mode = root_mode;
    asset.content.entries = entries;
    for (TreeEntry& e : asset.content.entries) e.source = root + "/" + e.rel;
  };
  if (const auto it = waiting_.find(asset.name); it != waiting_.end()) {
    asset.content = it->second;
    return asset;
  }
  if (TreeFits(outdir_ + "/" + asset.name, root_mode, entries)) {
    content_at(outdir_ + "/" + asset.name);
    return asset;
  }

  auto out = std::make_unique<NewDirectory>(outdir_, asset.name);
  std::vector<std::string> built = {out->Path()}, directories = {out->Path()};
  std::vector<uint32_t> directory_modes = {root_mode};
  for (const TreeEntry& e : entries) {
    ThrowIfInterrupted();
    const std::string to = out->Path() + "/" + e.rel;
    if (e.type == EntryType::kDirectory) {
      if (::mkdir(to.c_str(), 0700) != 0) throw Error(SystemMessage("mkdir", to));
      directories.push_back(to);
      directory_modes.push_back(e.mode);
      built.push_back(to);
    } else if (e.type == EntryType::kLink) {
      if (::symlink(e.link.c_str(), to.c_str()) != 0) throw Error(SystemMessage("symlink", to));
    } else {
      write_file(e, to);
      built.push_back(to);
    }
  }
  // Deepest first: a folder keeps its mode once everything below it is made.
  for (size_t i = directories.size(); i-- > 0;) SetPathMode(directories[i], directory_modes[i]);
  content_at(out->Path());
  asset.created = true;
  waiting_.emplace(asset.name, asset.content);
  names_.Add(std::move(out), asset.name, std::move(built), OnFailure::kKeep);
  return asset;
}

void Staging::Commit() {
  waiting_.clear();
  if (names_.Commit(lock_.fd, outdir_)) Flush(lock_.fd, outdir_);
}

// A run that ends without its commit failed (or was interrupted, and then the batch names
// nothing). What it staged stays, as a committed run would have left it: each new asset flushed,
// then named, then the output directory flushed; the assembly's files waiting beside them are
// removed. Nothing here may end the run a second time: what cannot be kept now is left for the
// next run to stage again.
Staging::~Staging() {
  try {
    if (names_.CommitKept(lock_.fd, outdir_)) Flush(lock_.fd, outdir_);
  } catch (...) {  // the run's own failure is the one to report
  }
}

}  // namespace synth
