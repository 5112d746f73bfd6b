#include "synth/asset_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "synth/copy.h"
#include "synth/excerpt.h"
#include "synth/fingerprint.h"
#include "synth/listing.h"
#include "synth/name_order.h"
#include "synth/text.h"

namespace synth {
namespace {

constexpr const char* kSkippedEntry = ".is_custom_resource";

// True when `path` is `root` or lies below it (both absolute, without "." or "..").
bool IsInside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string Canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool SameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

struct stat CheckUnchanged(int fd, const std::string& source, const struct stat& before, uint64_t read,
                           bool change_time) {
  struct stat now;
  if (::fstat(fd, &now) != 0) throw Error(SystemMessage("stat", source));
  if (now.st_dev != before.st_dev || now.st_ino != before.st_ino || now.st_size != before.st_size ||
      read != static_cast<uint64_t>(before.st_size) || !SameTime(now.st_mtim, before.st_mtim) ||
      (change_time && !SameTime(now.st_ctim, before.st_ctim))) {
    throw ChangedWhileStaged(source);
  }
  return now;
}

Error ChangedWhileStaged(const std::string& source) {
  return Error("Asset " + Escaped(source, kPathChars) +
               " changed while it was being staged, so it was not staged: run the synthesis again once nothing "
               "writes to it");
}

Fd OpenAssetFile(const std::string& path, const std::string& source, struct stat& st) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) throw Error(SystemMessage("open", path));
  if (::fstat(in.fd, &st) != 0) throw Error(SystemMessage("stat", path));
  if (!S_ISREG(st.st_mode)) {
    if (path == source) throw Error("Asset " + Escaped(source, kPathChars) + " is expected to be either a directory or a regular file");
    throw ChangedWhileStaged(source);
  }
  return in;
}

TreeWalk::TreeWalk(const std::string& source, const std::string& outdir) : source_(source) {
  root_ = Canonical(source);
  if (root_.empty()) root_ = source;
  struct stat st;
  if (!outdir.empty() && ::stat(outdir.c_str(), &st) == 0) outdir_id_ = {st.st_dev, st.st_ino};
  open_.push_back(root_);
  Walk(root_, "");
}

std::string TreeWalk::Hash(const std::string& salt) const {
  Sha256 hash;
  AddAssetOptions(hash, salt);
  for (const TreeEntry& e : entries_) {
    // Names and link targets are the file system's bytes, which Node.js reads as UTF-8 with
    // U+FFFD for what is not.
    if (e.type == EntryType::kFile) AddAssetField(hash, "file:" + ToWellFormedUtf8(e.rel), e.fingerprint);
    if (e.type == EntryType::kLink) AddAssetField(hash, "link:" + ToWellFormedUtf8(e.rel), ToWellFormedUtf8(e.link));
  }
  return hash.HexDigest();
}

void TreeWalk::Walk(const std::string& dir, const std::string& rel) {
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
      Fd in = OpenAssetFile(path, source_, opened);
      ContentFingerprinter fingerprint;
      const uint64_t size = ReadThrough(in.fd, path, [&](std::string_view bytes) { fingerprint.Update(bytes); });
      CheckUnchanged(in.fd, source_, opened, size);
      entries_.push_back(TreeEntry{
          .rel = r, .type = EntryType::kFile, .source = path, .size = size, .fingerprint = fingerprint.Finish()});
    }
    // Sockets, FIFOs and devices have no content to deploy: neither hashed nor staged.
  }
}

std::vector<DirEntry> TreeWalk::InNameOrder(std::vector<DirEntry> entries) {
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(entries.size());
  for (DirEntry& e : entries) keyed.emplace_back(ToWellFormedUtf8(e.name), std::move(e));
  // Stable: names that decode alike keep their byte order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return Utf16Less(a.first, b.first); });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
  return entries;
}

}  // namespace synth
