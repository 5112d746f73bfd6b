/*
 * Turns a folder, on disk or in memory, into one flat list of entries in a fixed order of names,
 * parents before what they hold. TreeWalk does its whole walk in the constructor, recursing with
 * the stack of open directories and the entry list as shared state. WalkMemory has no folders to
 * read, so it sorts the split paths with the same name comparison and derives the folders from
 * them. Both throw on input they refuse, so a caller never gets a partial list.
 */
#include "synth/asset_tree.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/fingerprint.h"
#include "synth/listing.h"
#include "synth/name_order.h"
#include "synth/source_file.h"
#include "synth/text.h"

namespace synth {
namespace {

// Compared with single names at any depth; a folder of this name is dropped with everything below
// it.
constexpr const char* kSkippedEntry = ".is_custom_resource";

// True when `path` is `root` or lies below it (both absolute, without "." or "..").
bool IsInside(const std::string& path, const std::string& root) {
  // The test below would fail here: for "/etc" it would look for a slash at index 1 and find "e".
  if (root == "/") return true;
  // The slash test keeps siblings out: "/a/bc" starts with "/a/b", but has "c" at index 4.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Returns "" when the path does not resolve; the constructor then falls back to the path as given,
// while Walk keeps the link as one to nothing.
std::string Canonical(FileSystem& fs, const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(fs.RealPath(path.c_str()), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// The order a walk takes a folder's entries in: by the UTF-16 code units of their names as
// Node.js decodes them (`key_a`, `key_b`: ToWellFormedUtf8 of the names), names that decode
// alike in byte order.
bool WalkOrderLess(std::string_view key_a, std::string_view a, std::string_view key_b, std::string_view b) {
  if (Utf16Less(key_a, key_b)) return true;
  if (Utf16Less(key_b, key_a)) return false;
  // Names with different bad bytes, such as FF and FE, both decode to U+FFFD; without this
  // tie-break std::sort could leave them in either order.
  return a < b;
}

// Keeps empty parts, which WalkMemory relies on to refuse such paths: "a//b" gives "a", "", "b",
// and "/a" gives "", "a". The parts are views into `path`, whose text must outlive them.
std::vector<std::string_view> PathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

TreeWalk::TreeWalk(FileSystem& fs, const std::string& source, const std::string& outdir) : fs_(fs), source_(source) {
  root_ = Canonical(fs, source);
  if (root_.empty()) root_ = source;
  struct stat st;
  // Device and inode identify the folder however its path is spelled or linked. If it does not
  // exist yet, nothing is left out.
  if (!outdir.empty() && fs.Stat(outdir.c_str(), &st) == 0) outdir_id_ = {st.st_dev, st.st_ino};
  if (fs.Stat(root_.c_str(), &st) != 0) throw Error(SystemMessage("stat", root_));
  root_mode_ = st.st_mode & 0777;
  // The root must be open before the walk starts, so that a link from "/a/b" to its parent "/a" is
  // seen as a loop.
  open_.push_back(root_);
  Walk(root_, "");
}

// `dir` is where entries are read and `rel` is their place in the asset; the two part ways below a
// followed link.
void TreeWalk::Walk(const std::string& dir, const std::string& rel) {
  for (const DirEntry& entry : InNameOrder(ListDirectory(fs_, dir))) {
    if (entry.name == kSkippedEntry) continue;
    std::string path = dir + "/" + entry.name;
    const std::string r = rel.empty() ? entry.name : rel + "/" + entry.name;
    struct stat st;
    if (fs_.Lstat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
    if (S_ISLNK(st.st_mode)) {
      const std::string target = Canonical(fs_, path);
      // Tested against the asset's root only: inside a folder reached through a link, a link to a
      // neighbour there is still outside and is followed too.
      if (target.empty() || IsInside(target, root_)) {
        TreeEntry link{.rel = r, .type = EntryType::kLink, .source = path, .link = ReadLink(fs_, path)};
        // With root "/a/b", the target "/a/b/c/d" loses five characters and becomes "c/d"; the
        // root "/" has no further slash to drop.
        if (!target.empty()) link.target = target.size() == root_.size() ? "" : target.substr(root_ == "/" ? 1 : root_.size() + 1);
        entries_.push_back(std::move(link));
        continue;
      }
      // Overwrites the link's own state, so the type tests and the mode below are those of the
      // target.
      if (fs_.Stat(target.c_str(), &st) != 0) throw Error(SystemMessage("stat", target));
      if ((!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) || OnKernelFileSystem(fs_, target)) {
        // What such a link gives changes with each read, or never ends (a FIFO, /proc/self/pagemap):
        // it has no content to deploy, and another run would not change that.
        throw Error("Asset " + Escaped(source_, kPathChars) + " holds a link that cannot be deployed: '" +
                    Escaped(r, kPathChars) + "' points to " + Escaped(target, kPathChars) + ", which is " +
                    (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) ? "on a kernel's file system (such as /proc or /sys), not a file of the disk"
                                                                : "neither a regular file nor a directory") +
                    ". Point the link at a file or a directory, or remove it");
      }
      // A target is refused when it is, or holds, any open directory: with "/x/lib" open, a link
      // to "/x" would come back to it. A target below an open directory is allowed.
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
      // Added before the recursion, so that a folder precedes its contents and a copy can be made
      // in list order.
      entries_.push_back(
          TreeEntry{.rel = r, .type = EntryType::kDirectory, .source = path, .mode = static_cast<uint32_t>(st.st_mode & 0777)});
      open_.push_back(path);
      Walk(path, r);
      open_.pop_back();
    } else if (S_ISREG(st.st_mode)) {
      SourceFile in(fs_, path, source_);
      Fingerprinted read = in.Fingerprint();
      entries_.push_back(TreeEntry{.rel = r,
                                   .type = EntryType::kFile,
                                   .source = path,
                                   .mode = in.Mode(),
                                   .size = read.size,
                                   .fingerprint = std::move(read.fingerprint)});
    }
    // Sockets, FIFOs and devices have no content to deploy: neither hashed nor staged.
  }
}

std::vector<DirEntry> TreeWalk::InNameOrder(std::vector<DirEntry> entries) {
  std::vector<std::pair<std::string, DirEntry>> keyed;
  keyed.reserve(entries.size());
  // The move is only a cast until emplace_back builds the pair, so the name is still intact when
  // its key is computed.
  for (DirEntry& e : entries) keyed.emplace_back(ToWellFormedUtf8(e.name), std::move(e));
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return WalkOrderLess(a.first, a.second.name, b.first, b.second.name); });
  entries.clear();
  for (auto& [key, e] : keyed) entries.push_back(std::move(e));
  return entries;
}

// The returned contents are views, so the bytes behind `files` must outlive the tree.
MemoryTree WalkMemory(const std::vector<MemoryFile>& files) {
  // A file's path in parts, with each part's key for the walk's order.
  struct Item {
    std::vector<std::string_view> parts;
    std::vector<std::string> keys;
    const MemoryFile* file;
  };
  std::vector<Item> sorted;
  for (const MemoryFile& file : files) {
    std::vector<std::string_view> parts = PathParts(file.path);
    for (std::string_view part : parts) {
      // Checked before the skip below, so a malformed path is refused even if it also has a
      // skipped part.
      if (part.empty() || part == "." || part == "..") {
        throw Error("A folder held in memory cannot hold a file at " + Escaped(std::string(file.path), kPathChars));
      }
    }
    if (std::find(parts.begin(), parts.end(), kSkippedEntry) != parts.end()) continue;
    std::vector<std::string> keys;
    for (std::string_view part : parts) keys.push_back(ToWellFormedUtf8(part));
    sorted.push_back(Item{std::move(parts), std::move(keys), &file});
  }
  // Each folder's entries in the order a walk on disk takes them, its files after the folder.
  std::sort(sorted.begin(), sorted.end(), [](const Item& a, const Item& b) {
    // Compared part by part, since "-" sorts before "/": as whole strings "a-b" would precede
    // "a/c", though the folder "a" comes before "a-b".
    for (size_t i = 0; i < a.parts.size() && i < b.parts.size(); ++i) {
      if (WalkOrderLess(a.keys[i], a.parts[i], b.keys[i], b.parts[i])) return true;
      if (WalkOrderLess(b.keys[i], b.parts[i], a.keys[i], a.parts[i])) return false;
    }
    // A path that is the start of another goes first, so a file "a" is already recorded when "a/b"
    // needs a folder there.
    return a.parts.size() < b.parts.size();
  });
  MemoryTree tree;
  std::map<std::string, EntryType> seen;
  for (const Item& item : sorted) {
    const std::vector<std::string_view>& parts = item.parts;
    const MemoryFile* file = item.file;
    std::string rel;
    for (size_t i = 0; i < parts.size(); ++i) {
      rel += (i == 0 ? "" : "/") + std::string(parts[i]);
      const EntryType type = i + 1 < parts.size() ? EntryType::kDirectory : EntryType::kFile;
      const auto [it, added] = seen.emplace(rel, type);
      // Only a folder met again as a folder is fine: "a/b" then "a/c" share "a". "a/b" given
      // twice, or "a" beside "a/b", throws.
      if (!added && (type == EntryType::kFile || it->second == EntryType::kFile)) {
        throw Error("A folder held in memory holds " + Escaped(rel, kPathChars) + " twice");
      }
      if (!added) continue;
      // `source` stays empty, as there is no path on disk; a file's bytes are found in `contents`
      // under the same `rel`.
      TreeEntry entry{.rel = rel, .type = type, .mode = type == EntryType::kFile ? 0644u : 0755u};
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

}  // namespace synth
