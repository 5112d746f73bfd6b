/*
 * Presents Lambda code, whether a folder on disk or a zip archive, as one sorted list of
 * slash-separated names that can be looked up, resolved through links and read as streams. The
 * concrete trees fill nodes_ in their constructors and then call Index(), whose order Find() and
 * HoldsBelow() need for their binary searches. A node's `at` leads back from the sorted list to
 * the source entry it came from. Resolve() walks a path part by part over those lookups, asking
 * the concrete tree's LinkText() where a link points, and ReadSmall() reads through its Open().
 */
#include "synth/lambda/code/code_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "synth/files.h"
#include "synth/lambda/code/zip_archive.h"

namespace synth::lambda::code {
namespace {

/// Links followed on the way to one file, as the kernel follows at most 40.
constexpr int kMaxLinks = 40;
/// A link entry of an archive longer than this is no link a system makes.
constexpr uint64_t kMaxLinkText = 4096;

// A file on disk as a stream.
class FileStream : public ByteStream {
 public:
  // Initialisers run in the order the members are declared, so size_ is measured through the
  // members fd_ and path_ after both parameters have been moved from.
  FileStream(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)), size_(FileSize(fd_.fd, path_)) {}
  size_t Read(char* data, size_t size) override {
    const size_t n = synth::ReadAt(fd_.fd, data, size, at_, path_);
    at_ += n;
    return n;
  }
  uint64_t Size() const override { return size_; }
  bool RandomAccess() const override { return true; }
  // Leaves at_ alone, so reads at an offset can be mixed with sequential Read() calls.
  size_t ReadAt(char* data, size_t size, uint64_t offset) override {
    return synth::ReadAt(fd_.fd, data, size, offset, path_);
  }

 private:
  Fd fd_;
  std::string path_;
  uint64_t size_;
  uint64_t at_ = 0;
};

class ArchiveTree : public CodeTree {
 public:
  // Lists the archive; Unreadable() says why it is not a zip Lambda can read, if it is not.
  ArchiveTree(int fd, const std::string& path) : zip_(fd, path) {
    archive_ = true;
    if (!zip_.Error().empty()) return;
    const bool listed = zip_.ForEachEntry([&](const ZipEntry& e) {
      CodeNode node{.name = e.name, .mode = std::nullopt, .size = e.size, .at = entries_.size()};
      if (e.unix_mode) {
        has_modes_ = true;
        // Keeps the permission bits and drops the file type: 0100755 becomes 0755.
        node.mode = *e.unix_mode & 07777;
      }
      // Decided before the trailing slashes are stripped, since the slash may be the only sign of
      // a directory.
      const bool directory = node.name.ends_with('/') || (e.unix_mode && S_ISDIR(*e.unix_mode));
      while (node.name.ends_with('/')) node.name.pop_back();
      while (node.name.starts_with("./")) node.name.erase(0, 2);
      node.type = directory                              ? CodeNode::Type::kDirectory
                  : e.unix_mode && S_ISLNK(*e.unix_mode) ? CodeNode::Type::kLink
                                                         : CodeNode::Type::kFile;
      // Stops at UINT64_MAX instead of wrapping. The sum is taken before nameless entries are
      // skipped and before Index() drops duplicates, so those count too.
      total_ = e.size > UINT64_MAX - total_ ? UINT64_MAX : total_ + e.size;
      if (node.name.empty()) return;
      // Pushed together with the node, after the nameless ones have returned, so that node.at
      // stays the right index into entries_ even once nodes_ is sorted.
      entries_.push_back(Position{e.position, e.index, e.size, e.openable});
      nodes_.push_back(std::move(node));
    });
    // A listing that broke off leaves no partial tree behind.
    if (!listed) {
      nodes_.clear();
      entries_.clear();
      return;
    }
    Index();
  }

  const std::string& Unreadable() const override { return zip_.Error(); }
  bool Openable(const CodeNode& node) const override { return entries_[node.at].openable; }

  std::unique_ptr<ByteStream> Open(const CodeNode& node) override {
    const Position& p = entries_[node.at];
    ZipEntry e;
    e.position = p.position;
    e.index = p.index;
    e.size = p.size;
    return zip_.Open(e);
  }

  // An archive stores a link's target as the entry's content. Targets that are too long, empty or
  // in an entry that cannot be opened give nullopt.
  std::optional<std::string> LinkText(const CodeNode& node) override {
    if (node.size > kMaxLinkText || !entries_[node.at].openable) return std::nullopt;
    std::string text(kMaxLinkText, '\0');
    auto stream = Open(node);
    text.resize(stream->Read(text.data(), text.size()));
    if (text.empty()) return std::nullopt;
    return text;
  }

  uint64_t UnzippedSize() override { return total_; }

 private:
  struct Position {
    uint64_t position, index, size;
    bool openable;
  };
  ZipArchive zip_;
  std::vector<Position> entries_;
  uint64_t total_ = 0;
};

class FolderTree : public CodeTree {
 public:
  explicit FolderTree(const AssetContent& content) : content_(content) {
    has_modes_ = true;
    for (size_t i = 0; i < content.entries.size(); ++i) {
      const TreeEntry& e = content.entries[i];
      CodeNode node{.name = e.rel, .size = e.size, .at = i};
      if (e.type == EntryType::kDirectory) node.type = CodeNode::Type::kDirectory;
      if (e.type == EntryType::kLink) node.type = CodeNode::Type::kLink;
      // Links are left without a mode.
      if (e.type != EntryType::kLink) node.mode = e.mode;
      nodes_.push_back(std::move(node));
    }
    Index();
  }

  std::unique_ptr<ByteStream> Open(const CodeNode& node) override {
    const TreeEntry& e = content_.entries[node.at];
    struct stat st;
    return std::make_unique<FileStream>(OpenRegularFile(e.source, st), e.source);
  }

  std::optional<std::string> LinkText(const CodeNode& node) override {
    const TreeEntry& e = content_.entries[node.at];
    // The walk resolved the link on disk, as the toolkit's zip will: its target inside the folder.
    if (!e.target) return std::nullopt;
    // Written as an absolute path so that Resolve() restarts from the tree's root: target "a/b"
    // gives the task root plus "/a/b", and an empty target, the folder itself, gives the task root
    // alone.
    return std::string(kTaskRoot) + (e.target->empty() ? "" : "/" + *e.target);
  }

  uint64_t UnzippedSize() override {
    // Sizes of the files so far in name order: the files below a folder are one run of names.
    std::vector<uint64_t> before(nodes_.size() + 1, 0);
    // before[i] is the size of the files among the first i nodes; folders and links add nothing.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const uint64_t size = nodes_[i].type == CodeNode::Type::kFile ? nodes_[i].size : 0;
      before[i + 1] = before[i] + std::min(size, UINT64_MAX - before[i]);
    }
    // A link counts as a further copy of what it resolves to, on top of the target's own size.
    // Links that do not resolve add nothing.
    uint64_t total = before.back();
    for (const CodeNode& n : nodes_) {
      if (n.type != CodeNode::Type::kLink) continue;
      const Resolution r = Resolve(n.name);
      if (r.status != Resolution::Status::kFound) continue;
      uint64_t size = 0;
      if (!IsFolder(r)) {
        size = r.node->size;
      } else if (!r.path.empty() && !n.name.starts_with(r.path + "/")) {  // a link into its own folder would loop
        const std::string prefix = r.path + "/";
        const auto lower = [&](const std::string& key) {
          return std::lower_bound(nodes_.begin(), nodes_.end(), key,
                                  [](const CodeNode& a, const std::string& k) { return a.name < k; }) -
                 nodes_.begin();
        };
        // Names below the folder run from its prefix up to the prefix with its "/" raised to "0".
        size = before[static_cast<size_t>(lower(r.path + "0"))] - before[static_cast<size_t>(lower(prefix))];
      }
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    return total;
  }

 private:
  // Held by reference, so the content must outlive the tree.
  const AssetContent& content_;
};

}  // namespace

// A null node stands for the root or for a folder known only from the names below it. Meaningful
// only for a resolution whose status is kFound.
bool IsFolder(const Resolution& r) { return r.node == nullptr || r.node->type == CodeNode::Type::kDirectory; }

std::string ParentPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string LastPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An empty dir is the root and adds no leading slash, which keeps the result comparable with node
// names.
std::string JoinPath(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

std::unique_ptr<CodeTree> CodeTree::Open(const AssetContent& content, const std::string& path) {
  if (content.directory) return std::make_unique<FolderTree>(content);
  return std::make_unique<ArchiveTree>(content.file->fd, path);
}

const std::string& CodeTree::Unreadable() const {
  static const std::string none;
  return none;
}

// The pointer leads into nodes_ and holds only while that vector is unchanged.
const CodeNode* CodeTree::Find(std::string_view name) const {
  const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), name,
                                   [](const CodeNode& n, std::string_view want) { return n.name < want; });
  return it != nodes_.end() && it->name == name ? &*it : nullptr;
}

// Finds folders that have no entry of their own: if any name starts with "dir/", the first name
// not below that prefix in the order does.
bool CodeTree::HoldsBelow(std::string_view dir) const {
  if (dir.empty()) return !nodes_.empty();
  const std::string prefix = std::string(dir) + "/";
  const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), prefix,
                                   [](const CodeNode& n, const std::string& want) { return n.name < want; });
  return it != nodes_.end() && it->name.starts_with(prefix);
}

// Sorts by name and keeps one node per name, the one with the highest `at`: of two entries "a" at
// 0 and 5, the one at 5 stays, so a later entry replaces an earlier one.
void CodeTree::Index() {
  // In place, so that a listing of many entries is held once.
  std::sort(nodes_.begin(), nodes_.end(),
            [](const CodeNode& a, const CodeNode& b) { return a.name < b.name || (a.name == b.name && a.at < b.at); });
  size_t kept = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (kept != 0 && nodes_[kept - 1].name == nodes_[i].name) {
      nodes_[kept - 1] = std::move(nodes_[i]);
    } else if (kept++ != i) {
      nodes_[kept - 1] = std::move(nodes_[i]);
    }
  }
  nodes_.resize(kept);
}

Resolution CodeTree::Resolve(std::string_view path) {
  Resolution r;
  std::deque<std::string> todo;
  const auto push_parts = [&todo](std::string_view text) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= text.size();) {
      const size_t end = std::min(text.find('/', at), text.size());
      parts.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    // Put in front, so a link's target is walked before what followed the link. With lib/cur
    // pointing to "../v2", the path lib/cur/x.so leaves "..", "v2", "x.so" to walk from lib and
    // ends at v2/x.so.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_parts(path);
  std::string at;  // the folder reached so far
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    // Applied to the folder actually reached, so after a link it climbs from the link's target and
    // not from the link's own folder.
    if (part == "..") {
      if (at.empty()) {
        r.status = Resolution::Status::kOutside;
        return r;
      }
      at = ParentPath(at);
      continue;
    }
    const std::string next = JoinPath(at, part);
    const CodeNode* node = Find(next);
    if (node != nullptr && node->type == CodeNode::Type::kLink) {
      r.via_link = next;
      // Counted over the whole walk, so links that point at each other end here at the 41st.
      if (++links > kMaxLinks) {
        r.status = Resolution::Status::kLoop;
        return r;
      }
      std::optional<std::string> text;
      try {
        text = LinkText(*node);
      } catch (const CodeReadError& e) {
        r.path = next;
        r.unreadable = e.what();
        return r;
      }
      if (!text) {
        r.path = next;
        return r;
      }
      if (text->starts_with('/')) {
        std::string_view absolute = *text;
        // The slash in the second test keeps a sibling whose name merely begins with the task root
        // from passing as inside.
        if (absolute != kTaskRoot && !absolute.starts_with(std::string(kTaskRoot) + "/")) {
          r.status = Resolution::Status::kOutside;
          r.path = *text;
          return r;
        }
        absolute.remove_prefix(kTaskRoot.size());
        at.clear();
        push_parts(absolute);
      } else {
        // A relative target starts from the link's folder, which `at` still names because the link
        // itself was never added to it.
        push_parts(*text);
      }
      continue;
    }
    // Stops at a name that neither exists nor has anything below it, or at a file with parts still
    // to come. The unwalked parts are appended so that r.path shows the full path sought.
    if ((node == nullptr && !HoldsBelow(next)) || (node != nullptr && node->type == CodeNode::Type::kFile && !todo.empty())) {
      r.path = next;
      for (const std::string& rest : todo) r.path += "/" + rest;
      return r;
    }
    if (!todo.empty()) {
      r.folders.push_back(next);
    }
    at = next;
  }
  r.status = Resolution::Status::kFound;
  r.path = at;
  // Null for a folder that exists only through the names below it, which IsFolder() accepts.
  r.node = Find(at);
  return r;
}

std::optional<Resolution> CodeTree::ResolveFile(std::string_view path) {
  Resolution r = Resolve(path);
  if (r.status != Resolution::Status::kFound || IsFolder(r)) return std::nullopt;
  return r;
}

std::optional<std::string> CodeTree::ReadSmall(const CodeNode& node, uint64_t max) {
  // Checked before the buffer is allocated, so `max` also bounds the memory used.
  if (node.size > max || !Openable(node)) return std::nullopt;
  std::string text(static_cast<size_t>(node.size), '\0');
  try {
    auto stream = Open(node);
    size_t got = 0;
    // A stream may hand over less than asked, so reading goes on until the listed size is reached
    // or nothing more comes; a stream that ends early gives a shorter text, not nullopt.
    while (got < text.size()) {
      const size_t n = stream->Read(text.data() + got, text.size() - got);
      if (n == 0) break;
      got += n;
    }
    text.resize(got);
  } catch (const CodeReadError&) {
    return std::nullopt;
  }
  return text;
}

}  // namespace synth::lambda::code
