#include "synth/lambda/code/check.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/json.h"
#include "synth/json_reader.h"
#include "synth/lambda/code/zip_archive.h"
#include "synth/paths.h"
#include "synth/asset_hash.h"

namespace synth::lambda::code {
namespace {

constexpr const char* kIds[] = {kCodeNotZipId,       kCodeNoEntrypointId, kCodePermissionsId, kCodeArchitectureId,
                                kCodeGlibcId,        kCodeLibrariesId,    kCodeSizeId};
constexpr size_t kKinds = std::size(kIds);
enum Kind : size_t { kNotZip, kNoEntrypoint, kPermissions, kArchitecture, kGlibc, kLibraries, kSize };
using Findings = std::array<std::vector<std::string>, kKinds>;

/// Entry names quoted in a message are cut to this many characters.
constexpr size_t kNameChars = 120;
/// Files a permissions warning names; it counts the rest.
constexpr size_t kNamedFiles = 3;
/// Links followed on the way to one file, as the kernel follows at most 40.
constexpr int kMaxLinks = 40;
/// A link entry of an archive longer than this is no link a system makes.
constexpr uint64_t kMaxLinkText = 4096;
/// Where Lambda puts the code: an absolute path below it names a file of the code.
constexpr std::string_view kTaskRoot = "/var/task";
/// Shipped libraries whose own needs are judged, at most.
constexpr size_t kMaxLibraries = 64;
/// A package.json is read up to this size.
constexpr uint64_t kMaxPackageJson = 1 << 20;
/// The folders of the code on the library path Lambda sets (LD_LIBRARY_PATH holds /var/task and
/// /var/task/lib, after the system's own folders and before /opt/lib).
constexpr const char* kLibraryPath[] = {"", "lib"};

/// What Lambda needs of the code on a runtime.
enum class Contract {
  /// An OS-only runtime runs /var/task/bootstrap.
  kBootstrap,
  /// A Node.js runtime imports the handler's module.
  kNodeModule,
  /// Other runtimes: the code's size alone is checked.
  kSizeOnly,
};

Contract ContractOf(const std::string& runtime) {
  if (runtime == "provided" || runtime.starts_with("provided.")) return Contract::kBootstrap;
  if (runtime.starts_with("nodejs")) return Contract::kNodeModule;
  return Contract::kSizeOnly;
}

std::string Octal(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

std::string Name(std::string_view name) { return Quoted(name, kNameChars); }

// The handler's module ("dir/index" of "dir/index.handler"): the handler up to the first "." after
// its last "/"; nothing when there is no such ".".
std::optional<std::string> HandlerModule(const std::string& handler) {
  const size_t slash = handler.rfind('/');
  const size_t dot = handler.find('.', slash == std::string::npos ? 0 : slash + 1);
  if (dot == std::string::npos) return std::nullopt;
  std::string module = handler.substr(0, dot);
  while (module.starts_with("./")) module.erase(0, 2);
  return module;
}

std::string Parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

/// A file, folder or link of the code, as its listing gives it.
struct Node {
  enum class Type { kFile, kDirectory, kLink };
  /// The path from the code's root, "/" between parts, no "/" at the end.
  std::string name;
  Type type = Type::kFile;
  /// The permission bits; none when the archive recorded no mode.
  std::optional<uint32_t> mode;
  /// The size the listing gives (the central directory, the file system).
  uint64_t size = 0;
  /// Where its bytes are: the archive entry, or the folder's entry.
  size_t at = 0;
};

/// The code's files as Lambda will see them under /var/task: an archive's central directory, or
/// a folder's entries as the toolkit zips them.
class Code {
 public:
  virtual ~Code() = default;

  /// Every file, folder and link, by name.
  const std::vector<Node>& Nodes() const { return nodes_; }
  /// The node of `name`; nullptr when the listing holds none.
  const Node* Find(std::string_view name) const {
    const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), name,
                                     [](const Node& n, std::string_view want) { return n.name < want; });
    return it != nodes_.end() && it->name == name ? &*it : nullptr;
  }
  /// True when the listing holds something below the folder `dir` ("" is the root).
  bool HoldsBelow(std::string_view dir) const {
    if (dir.empty()) return !nodes_.empty();
    const std::string prefix = std::string(dir) + "/";
    const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), prefix,
                                     [](const Node& n, const std::string& want) { return n.name < want; });
    return it != nodes_.end() && it->name.starts_with(prefix);
  }
  /// True when the listing records Unix modes (an archive zipped on Windows records none).
  bool HasModes() const { return has_modes_; }
  bool IsArchive() const { return archive_; }

  /// The bytes of the file `node`. Throws CodeReadError when they cannot be read as the
  /// archive promised them, synth::Error when the file cannot be read at all.
  virtual std::unique_ptr<ByteStream> Open(const Node& node) = 0;
  /// Where the link `node` points: its text (relative to its folder, or absolute); nothing for a
  /// link to nothing.
  virtual std::optional<std::string> LinkText(const Node& node) = 0;

 protected:
  // Sorts the nodes by name, the last of equal names winning (as unzip leaves the last).
  // In place, so that a listing of many entries is held once.
  void Index() {
    std::sort(nodes_.begin(), nodes_.end(),
              [](const Node& a, const Node& b) { return a.name < b.name || (a.name == b.name && a.at < b.at); });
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

  std::vector<Node> nodes_;
  bool has_modes_ = false;
  bool archive_ = false;
};

// A file on disk as a stream.
class FileStream : public ByteStream {
 public:
  FileStream(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)), size_(FileSize(fd_.fd, path_)) {}
  size_t Read(char* data, size_t size) override {
    const size_t n = synth::ReadAt(fd_.fd, data, size, at_, path_);
    at_ += n;
    return n;
  }
  uint64_t Size() const override { return size_; }
  bool RandomAccess() const override { return true; }
  size_t ReadAt(char* data, size_t size, uint64_t offset) override {
    return synth::ReadAt(fd_.fd, data, size, offset, path_);
  }

 private:
  Fd fd_;
  std::string path_;
  uint64_t size_;
  uint64_t at_ = 0;
};

class ArchiveCode : public Code {
 public:
  // Lists the archive; Error() says why it is not a zip Lambda can read, if it is not.
  ArchiveCode(int fd, const std::string& path) : zip_(fd, path) {
    archive_ = true;
    if (!zip_.Error().empty()) return;
    listed_ = zip_.ForEachEntry([&](const ZipEntry& e) {
      Node node{.name = e.name, .mode = std::nullopt, .size = e.size, .at = entries_.size()};
      if (e.unix_mode) {
        has_modes_ = true;
        node.mode = *e.unix_mode & 07777;
      }
      const bool directory = node.name.ends_with('/') || (e.unix_mode && S_ISDIR(*e.unix_mode));
      while (node.name.ends_with('/')) node.name.pop_back();
      while (node.name.starts_with("./")) node.name.erase(0, 2);
      node.type = directory ? Node::Type::kDirectory : e.unix_mode && S_ISLNK(*e.unix_mode) ? Node::Type::kLink : Node::Type::kFile;
      total_ = e.size > UINT64_MAX - total_ ? UINT64_MAX : total_ + e.size;
      if (node.name.empty()) return;
      entries_.push_back(Position{e.position, e.index, e.size, e.openable});
      nodes_.push_back(std::move(node));
    });
    Index();
  }

  const std::string& Error() const { return zip_.Error(); }
  bool Listed() const { return listed_; }
  uint64_t Total() const { return total_; }
  bool Openable(const Node& node) const { return entries_[node.at].openable; }

  std::unique_ptr<ByteStream> Open(const Node& node) override {
    const Position& p = entries_[node.at];
    ZipEntry e;
    e.position = p.position;
    e.index = p.index;
    e.size = p.size;
    return zip_.Open(e);
  }

  std::optional<std::string> LinkText(const Node& node) override {
    if (node.size > kMaxLinkText || !entries_[node.at].openable) return std::nullopt;
    std::string text(kMaxLinkText, '\0');
    auto stream = Open(node);
    text.resize(stream->Read(text.data(), text.size()));
    if (text.empty()) return std::nullopt;
    return text;
  }

 private:
  struct Position {
    uint64_t position, index, size;
    bool openable;
  };
  ZipArchive zip_;
  std::vector<Position> entries_;
  bool listed_ = false;
  uint64_t total_ = 0;
};

class FolderCode : public Code {
 public:
  explicit FolderCode(const AssetContent& content) : content_(content) {
    has_modes_ = true;
    for (size_t i = 0; i < content.entries.size(); ++i) {
      const TreeEntry& e = content.entries[i];
      Node node{.name = e.rel, .size = e.size, .at = i};
      if (e.type == EntryType::kDirectory) node.type = Node::Type::kDirectory;
      if (e.type == EntryType::kLink) node.type = Node::Type::kLink;
      if (e.type != EntryType::kLink) node.mode = e.mode;
      nodes_.push_back(std::move(node));
    }
    Index();
  }

  std::unique_ptr<ByteStream> Open(const Node& node) override {
    const TreeEntry& e = content_.entries[node.at];
    struct stat st;
    return std::make_unique<FileStream>(OpenRegularFile(e.source, st), e.source);
  }

  std::optional<std::string> LinkText(const Node& node) override {
    const TreeEntry& e = content_.entries[node.at];
    // The walk resolved the link on disk, as the toolkit's zip will: its target inside the folder.
    if (!e.target) return std::nullopt;
    return std::string(kTaskRoot) + (e.target->empty() ? "" : "/" + *e.target);
  }

 private:
  const AssetContent& content_;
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
  const Node* node = nullptr;
  /// The path reached, links resolved.
  std::string path;
  /// The folders passed through on the way, each of which must be searchable.
  std::vector<std::string> folders;
  /// The last link followed, when one was.
  std::string via_link;
};

// Follows `path` from the code's root as the kernel would under /var/task, link by link.
Resolution Resolve(Code& code, std::string_view path) {
  Resolution r;
  std::deque<std::string> todo;
  const auto push_parts = [&todo](std::string_view text) {
    std::vector<std::string> parts;
    for (size_t at = 0; at <= text.size();) {
      const size_t end = std::min(text.find('/', at), text.size());
      parts.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_parts(path);
  std::string at;  // the folder reached so far
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) {
        r.status = Resolution::Status::kOutside;
        return r;
      }
      at = Parent(at);
      continue;
    }
    const std::string next = JoinPath(at, part);
    const Node* node = code.Find(next);
    if (node != nullptr && node->type == Node::Type::kLink) {
      r.via_link = next;
      if (++links > kMaxLinks) {
        r.status = Resolution::Status::kLoop;
        return r;
      }
      const std::optional<std::string> text = code.LinkText(*node);
      if (!text) {
        r.path = next;
        return r;
      }
      if (text->starts_with('/')) {
        std::string_view absolute = *text;
        if (absolute != kTaskRoot && !absolute.starts_with(std::string(kTaskRoot) + "/")) {
          r.status = Resolution::Status::kOutside;
          r.path = *text;
          return r;
        }
        absolute.remove_prefix(kTaskRoot.size());
        at.clear();
        push_parts(absolute);
      } else {
        push_parts(*text);
      }
      continue;
    }
    if ((node == nullptr && !code.HoldsBelow(next)) || (node != nullptr && node->type == Node::Type::kFile && !todo.empty())) {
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
  r.node = code.Find(at);
  return r;
}

bool IsFolder(const Resolution& r) { return r.node == nullptr || r.node->type == Node::Type::kDirectory; }

// The bytes the code takes unzipped: an archive's entries as its central directory gives them;
// a folder's files once for each path the toolkit's zip gives them (a link to a file inside
// the folder counts that file again, one to a folder the files in it).
uint64_t UnzippedSize(Code& code, const ArchiveCode* archive) {
  if (archive != nullptr) return archive->Total();
  const std::vector<Node>& nodes = code.Nodes();
  // Sizes of the files so far in name order: the files below a folder are one run of names.
  std::vector<uint64_t> before(nodes.size() + 1, 0);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const uint64_t size = nodes[i].type == Node::Type::kFile ? nodes[i].size : 0;
    before[i + 1] = before[i] + std::min(size, UINT64_MAX - before[i]);
  }
  uint64_t total = before.back();
  for (const Node& n : nodes) {
    if (n.type != Node::Type::kLink) continue;
    const Resolution r = Resolve(code, n.name);
    if (r.status != Resolution::Status::kFound) continue;
    uint64_t size = 0;
    if (!IsFolder(r)) {
      size = r.node->size;
    } else if (!r.path.empty() && !n.name.starts_with(r.path + "/")) {  // a link into its own folder would loop
      const std::string prefix = r.path + "/";
      const auto lower = [&](const std::string& key) {
        return std::lower_bound(nodes.begin(), nodes.end(), key, [](const Node& a, const std::string& k) { return a.name < k; }) -
               nodes.begin();
      };
      // Names below the folder run from its prefix up to the prefix with its "/" raised to "0".
      size = before[static_cast<size_t>(lower(r.path + "0"))] - before[static_cast<size_t>(lower(prefix))];
    }
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  return total;
}

// The check of one function's code.
class Checker {
 public:
  Checker(Code& code, const std::string& path, const CodeTarget& target, const std::string& scratch_dir)
      : code_(code),
        archive_(dynamic_cast<ArchiveCode*>(&code)),
        path_(path),
        target_(target),
        contract_(ContractOf(target.runtime)),
        runtime_(FindRuntime(target.runtime)),
        budget_{.scratch_dir = scratch_dir},
        where_(code.IsArchive() ? "The function's code archive" : "The function's code folder") {}

  Findings Run() {
    if (archive_ != nullptr && (!archive_->Error().empty() || !archive_->Listed())) {
      out_[kNotZip].push_back(NotZipText(archive_->Error()));
      return out_;
    }
    JudgeSize();
    if (contract_ == Contract::kSizeOnly) return out_;
    try {
      if (contract_ == Contract::kBootstrap) JudgeBootstrap();
      if (contract_ == Contract::kNodeModule) JudgeNodeModule();
    } catch (const CodeReadError& e) {
      out_[kNotZip].push_back(NotZipText(std::string("its entry bootstrap cannot be read, as ") + e.what()));
    }
    JudgePermissions();
    return out_;
  }

 private:
  std::string NotZipText(const std::string& reason) const {
    return "The function's code archive " + Escaped(path_, kPathChars) + " is not a zip archive Lambda can read: " +
           reason + ". Lambda refuses it when the function is created or updated (\"Could not unzip uploaded "
           "file\"). Zip the code again.";
  }

  void JudgeSize() {
    const uint64_t total = UnzippedSize(code_, archive_);
    if (total <= kMaxUnzippedBytes) return;
    out_[kSize].push_back(where_ + (archive_ != nullptr ? " unzips to " : " holds ") + std::to_string(total) +
                          " bytes, over Lambda's limit of 262144000 bytes (250 MB) for a function's code "
                          "unzipped, which counts the function's layers too: Lambda refuses to create or update the "
                          "function. Make the code smaller: leave out what does not run, use smaller or fewer "
                          "dependencies, strip the program (strip, or build with -s; for Go -ldflags=\"-s -w\"), or "
                          "deploy the function as a container image, which may be up to 10 GB.");
  }

  void JudgeBootstrap() {
    const Node* bootstrap = code_.Find("bootstrap");
    if (bootstrap == nullptr || bootstrap->type == Node::Type::kDirectory) {
      std::string text = where_ + " has no file bootstrap at its root: on " + Escaped(target_.runtime) +
                         " Lambda starts the function by running /var/task/bootstrap, so every invocation fails "
                         "(Runtime.InvalidEntrypoint). Put the function's executable at the archive's root, named "
                         "bootstrap.";
      for (const Node& n : code_.Nodes()) {
        if (n.type == Node::Type::kDirectory || BaseName(n.name) != "bootstrap" || n.name == "bootstrap") continue;
        // Zipped as a folder only when everything lies in that one folder.
        const std::string top = n.name.substr(0, n.name.find('/'));
        const bool all_inside = std::all_of(code_.Nodes().begin(), code_.Nodes().end(),
                                            [&](const Node& m) { return m.name == top || m.name.starts_with(top + "/"); });
        text += (archive_ != nullptr ? " The archive holds " : " The folder holds ") + Name(n.name) +
                (archive_ != nullptr && all_inside ? ": zip the folder's contents, not the folder."
                                                   : ": move it to the root, where Lambda looks for it.");
        break;
      }
      out_[kNoEntrypoint].push_back(text);
      return;
    }
    start_files_.insert("bootstrap");
    if (bootstrap->type == Node::Type::kFile) {
      if (code_.HasModes() && !bootstrap->mode) {
        problems_.push_back("bootstrap carries no Unix permissions, so Lambda cannot know that it is executable");
      } else if (bootstrap->mode && (*bootstrap->mode & 0111) != 0111) {
        problems_.push_back("bootstrap has mode " + Octal(*bootstrap->mode) + ", not executable by all");
      }
    }
    const Resolution r = Resolve(code_, "bootstrap");
    if (r.status == Resolution::Status::kOutside) return;  // a layer's program, or the system's: not judged
    if (r.status == Resolution::Status::kLoop) {
      out_[kNoEntrypoint].push_back("bootstrap is a link loop (" + Name(r.via_link) + " leads back, and the kernel "
                                    "gives up after 40 links): every invocation fails (Runtime.InvalidEntrypoint). "
                                    "Put the program at the archive's root as bootstrap, or link to it.");
      return;
    }
    if (r.status != Resolution::Status::kFound || IsFolder(r)) {
      out_[kNoEntrypoint].push_back("bootstrap is a link to " + Name(r.path) + ", which the " +
                                    (archive_ != nullptr ? "archive" : "folder") + " does not hold" +
                                    (r.status == Resolution::Status::kFound ? " as a file" : "") +
                                    ": every invocation fails (Runtime.InvalidEntrypoint). Put the program there, or at "
                                    "the root as bootstrap.");
      return;
    }
    NeedSearchable(r);
    if (r.node != bootstrap) {
      start_files_.insert(r.path);
      if (r.node->mode && (*r.node->mode & 0111) != 0111) {
        out_[kPermissions].push_back("bootstrap links to " + Name(r.path) + ", which has mode " + Octal(*r.node->mode) +
                                     ", not executable by all: the function fails to start (\"permission denied\"). "
                                     "Give it mode 755.");
      }
    }
    if (archive_ != nullptr && !archive_->Openable(*r.node)) return;
    auto stream = code_.Open(*r.node);
    const ExecutableFacts facts = InspectExecutable(*stream, budget_);
    JudgeExecutable(facts);
    if (facts.kind == ExecutableKind::kElf && facts.cut_short.empty()) JudgeLibraries(facts, r.path);
  }

  void JudgeNodeModule() {
    const std::optional<std::string> module = HandlerModule(target_.handler);
    if (!module) {
      out_[kNoEntrypoint].push_back(
          "The handler " + Name(target_.handler) + " names no module (a Node.js handler is the module's path, a "
          "\".\" and the function's name, such as index.handler): every invocation fails "
          "(Runtime.MalformedHandlerName). Set the stage's lambdahandler to module.function.");
      return;
    }
    // As the Node.js runtime looks: the path itself (a file without an ending, or a folder), the
    // path with .js, .mjs or .cjs, then the package of that name under node_modules.
    std::optional<Resolution> found = FileOrFolderModule(*module, {"", ".js", ".mjs", ".cjs"});
    if (!found && !module->starts_with("../") && !module->starts_with("/")) {
      found = FileOrFolderModule("node_modules/" + *module, {"", ".js", ".json", ".node"});
    }
    if (found) {
      NeedSearchable(*found);
      start_files_.insert(found->path);
      return;
    }
    out_[kNoEntrypoint].push_back(where_ + " has no module " + Name(*module + ".js") + ", .mjs or .cjs for the handler " +
                                  Name(target_.handler) + ", nor a folder or package of that name (with index.js or "
                                  "a package.json main): every invocation fails (Runtime.ImportModuleError). Put the "
                                  "handler's module at that path in the code, or set the stage's lambdahandler to "
                                  "where it is.");
  }

  // The file `path` with one of `endings` resolves to, or the folder's main file; nothing when
  // neither is there.
  std::optional<Resolution> FileOrFolderModule(const std::string& path, std::initializer_list<const char*> endings) {
    for (const char* ending : endings) {
      const Resolution r = Resolve(code_, path + ending);
      if (r.status != Resolution::Status::kFound) continue;
      if (!IsFolder(r)) return r;
      if (std::string_view(ending).empty()) {
        if (std::optional<Resolution> main = FolderMain(r.path)) return main;
      }
    }
    return std::nullopt;
  }

  // A folder's module as require() takes it: the package.json main (a file, with .js, .json or
  // .node, or a folder's index), else index.js, index.json or index.node.
  std::optional<Resolution> FolderMain(const std::string& dir) {
    const auto file = [&](const std::string& path) -> std::optional<Resolution> {
      const Resolution r = Resolve(code_, path);
      if (r.status == Resolution::Status::kFound && !IsFolder(r)) return r;
      return std::nullopt;
    };
    if (std::optional<std::string> main = PackageMain(JoinPath(dir, "package.json"))) {
      for (const char* ending : {"", ".js", ".json", ".node", "/index.js", "/index.json", "/index.node"}) {
        if (auto r = file(JoinPath(dir, *main + ending))) return r;
      }
    }
    for (const char* index : {"index.js", "index.json", "index.node"}) {
      if (auto r = file(JoinPath(dir, index))) return r;
    }
    return std::nullopt;
  }

  // The "main" of the package.json at `path`; nothing when there is none, or it is not JSON.
  std::optional<std::string> PackageMain(const std::string& path) {
    const Resolution r = Resolve(code_, path);
    if (r.status != Resolution::Status::kFound || IsFolder(r) || r.node->size > kMaxPackageJson) return std::nullopt;
    if (archive_ != nullptr && !archive_->Openable(*r.node)) return std::nullopt;
    std::string text(static_cast<size_t>(r.node->size), '\0');
    try {
      auto stream = code_.Open(*r.node);
      size_t got = 0;
      while (got < text.size()) {
        const size_t n = stream->Read(text.data() + got, text.size() - got);
        if (n == 0) break;
        got += n;
      }
      text.resize(got);
      const Json package = ParseJson(text, path, [](std::string_view key) { return key == "main"; });
      if (package.is_object() && package.contains("main") && package["main"].is_string()) {
        std::string main = package["main"];
        while (main.starts_with("./")) main.erase(0, 2);
        if (!main.empty()) return main;
      }
    } catch (const Error&) {
      // Not JSON: Node.js refuses the package, as if it had no main.
    } catch (const CodeReadError&) {
    }
    return std::nullopt;
  }

  void JudgePermissions() {
    std::vector<std::string> problems;
    if (archive_ != nullptr && !code_.HasModes()) {
      problems.push_back("the archive records no Unix permissions at all (it was zipped on Windows, or by a tool "
                         "that leaves them out), so Lambda cannot know that its files are executable or readable");
    } else {
      problems = problems_;
      // Files the start reads, and the rest: data files whose reading fails later.
      std::array<std::vector<std::string>, 2> unreadable;
      std::array<size_t, 2> count = {0, 0};
      for (const Node& n : code_.Nodes()) {
        if (n.type != Node::Type::kFile || !n.mode || (*n.mode & 0004) != 0) continue;
        const size_t data = start_files_.count(n.name) == 0 ? 1 : 0;
        if (unreadable[data].size() < kNamedFiles) unreadable[data].push_back(Name(n.name) + " (mode " + Octal(*n.mode) + ")");
        ++count[data];
      }
      if (count[0] != 0) {
        problems.push_back(std::string(count[0] == 1 ? "a file the function's start reads is" : "files the function's start reads are") +
                           " not readable by all: " + List(unreadable[0], count[0]));
      }
      if (!closed_folders_.empty()) {
        std::vector<std::string> named;
        for (const auto& [folder, mode] : closed_folders_) {
          if (named.size() < kNamedFiles) named.push_back(Name(folder) + " (mode " + Octal(mode) + ")");
        }
        problems.push_back(std::string(closed_folders_.size() == 1 ? "a folder" : "folders") + " on the way to " +
                           (closed_folders_.size() == 1 ? "a file" : "files") + " the function's start reads " +
                           (closed_folders_.size() == 1 ? "is" : "are") + " not searchable by all (no x for others): " +
                           List(named, closed_folders_.size()));
      }
      if (count[1] != 0) {
        data_text_ = std::string(count[1] == 1 ? "a data file is" : "data files are") + " not readable by all: " +
                     List(unreadable[1], count[1]);
      }
    }
    std::string text;
    if (!problems.empty()) {
      text = where_ + ": ";
      for (size_t i = 0; i < problems.size(); ++i) text += (i == 0 ? "" : "; ") + problems[i];
      text += ". Lambda runs the code as a user that does not own its files, so the function fails to start "
              "(\"permission denied\"). Give bootstrap (and every program) mode 755, every folder 755 and every "
              "other file at least 644, and zip on Linux or macOS, which keeps the modes.";
    }
    if (!data_text_.empty()) {
      text += (text.empty() ? where_ + ": " : " Also, ") + data_text_ +
              ". The function starts, but reading them fails (\"permission denied\"), since Lambda runs the code as "
              "a user that does not own its files. Give every file at least mode 644.";
    }
    if (!text.empty()) out_[kPermissions].push_back(text);
  }

  static std::string List(const std::vector<std::string>& named, size_t count) {
    std::string list;
    for (const std::string& name : named) list += (list.empty() ? "" : ", ") + name;
    if (count > named.size()) list += " and " + std::to_string(count - named.size()) + " more";
    return list;
  }

  // Notes the folders on the way to what `r` reached that others cannot pass through: the kernel
  // needs the x bit of each (a folder the archive holds no entry for is made 0755).
  void NeedSearchable(const Resolution& r) {
    for (const std::string& folder : r.folders) {
      const Node* n = code_.Find(folder);
      if (n != nullptr && n->type == Node::Type::kDirectory && n->mode && (*n->mode & 0001) == 0) {
        closed_folders_.emplace(folder, *n->mode);
      }
    }
  }

  // The findings of what bootstrap is, against the function's architecture and runtime.
  void JudgeExecutable(const ExecutableFacts& f) {
    const std::string arch(ArchitectureName(target_.architecture));
    if (f.kind == ExecutableKind::kScript) {
      if (f.line_ends_in_cr) {
        out_[kArchitecture].push_back(
            "bootstrap's #! line ends in a carriage return (the file has Windows line ends): the kernel looks for an "
            "interpreter named " + Name(f.interpreter.value_or("")) + ", carriage return included, and every "
            "invocation fails (\"no such file or directory\"). Save bootstrap with Unix line ends (LF).");
      }
      return;
    }
    if (f.kind == ExecutableKind::kOther) {
      out_[kArchitecture].push_back(
          std::string("bootstrap is neither an ELF executable nor a script beginning with #!") +
          (f.elf_class != 0 ? " (it is an ELF file of type " + std::to_string(f.type) + ", not an executable)" : "") +
          ": Lambda cannot run it, and every invocation fails (\"exec format error\"). Put the function's executable, "
          "built for Linux on " + arch + ", at the archive's root as bootstrap.");
      return;
    }
    const uint16_t machine = target_.architecture == Architecture::kArm64 ? EM_AARCH64 : EM_X86_64;
    if (f.elf_class != ELFCLASS64 || f.byte_order != ELFDATA2LSB || f.machine != machine) {
      const bool other_lambda_arch = f.elf_class == ELFCLASS64 && f.byte_order == ELFDATA2LSB &&
                                     (f.machine == EM_X86_64 || f.machine == EM_AARCH64);
      const std::string other = f.machine == EM_AARCH64 ? "arm64" : "x86_64";
      out_[kArchitecture].push_back(
          "bootstrap is an ELF executable for " + MachineName(f.machine, f.elf_class) +
          (f.byte_order == ELFDATA2MSB ? " (big-endian)" : "") + ", but the function runs on " + arch +
          ": every invocation fails (\"exec format error\"). Build bootstrap for Linux on " + arch +
          (other_lambda_arch ? ", or set the stage's architecture to " + other : "") + ".");
      return;
    }
    if (!f.cut_short.empty()) {
      out_[kArchitecture].push_back("bootstrap is not a complete program: " + f.cut_short +
                                    ". It was cut short (copied or zipped before it was fully written), and every "
                                    "invocation fails (the kernel refuses it, or it dies at its start). Build it again "
                                    "and zip the whole file.");
      return;
    }
    const std::string loader(DynamicLoader(target_.architecture));
    if (f.interpreter && *f.interpreter != loader) {
      out_[kGlibc].push_back("bootstrap asks for the dynamic loader " + Name(*f.interpreter) + ", which " +
                             Escaped(target_.runtime) + " does not have (its glibc's loader is " + loader +
                             "): every invocation fails (\"no such file or directory\"). Link bootstrap statically, "
                             "or against glibc.");
    }
    if (runtime_ != nullptr && runtime_->glibc && f.newest_glibc && *f.newest_glibc > *runtime_->glibc) {
      out_[kGlibc].push_back("bootstrap needs glibc " + f.newest_glibc->Text() + " (symbol version " +
                             Name(f.newest_glibc_name) + "), but " + Escaped(target_.runtime) + " has glibc " +
                             runtime_->glibc->Text() + ": every invocation fails (\"version `" + f.newest_glibc_name +
                             "' not found (required by /var/task/bootstrap)\"). Build bootstrap on " +
                             std::string(runtime_->system) + " (or against glibc " + runtime_->glibc->Text() +
                             " or older), or link it statically.");
    }
  }

  /// An ELF file the loader loads at the start: the program, or a shipped library.
  struct Loaded {
    /// Its path in the code, links resolved.
    std::string path;
    ExecutableFacts facts;
  };

  // Judges the libraries the program `facts` (at `path`) needs as Lambda's loader finds them:
  // on the runtime's system, or shipped where the loader looks, whose own needs are then judged
  // the same way (each library once, a bounded number of them).
  void JudgeLibraries(const ExecutableFacts& facts, const std::string& path) {
    if (runtime_ == nullptr) return;
    std::vector<Loaded> loaded = {Loaded{path, facts}};
    std::set<std::string> seen = {path};
    for (size_t i = 0; i < loaded.size(); ++i) {
      std::vector<std::string> missing;
      for (const std::string& soname : loaded[i].facts.needed) {
        const LibraryPresence presence = LibraryOnRuntime(*runtime_, soname);
        if (presence == LibraryPresence::kPresent) continue;
        const std::optional<Resolution> shipped = FindLibrary(soname, loaded[i], loaded.front());
        if (!shipped) {
          if (presence == LibraryPresence::kAbsent) missing.push_back(soname);
          continue;
        }
        NeedSearchable(*shipped);
        start_files_.insert(shipped->path);
        if (!seen.insert(shipped->path).second || loaded.size() >= kMaxLibraries) continue;
        if (archive_ != nullptr && !archive_->Openable(*shipped->node)) continue;
        try {
          auto stream = code_.Open(*shipped->node);
          ExecutableFacts library = InspectExecutable(*stream, budget_);
          if (library.kind == ExecutableKind::kElf) loaded.push_back(Loaded{shipped->path, std::move(library)});
        } catch (const CodeReadError&) {
          // A library that cannot be inflated is the archive's fault, told for bootstrap alone.
        }
      }
      if (!missing.empty()) MissingLibraries(loaded[i], i == 0, missing);
      if (i != 0) JudgeLibraryGlibc(loaded[i]);
    }
  }

  void MissingLibraries(const Loaded& by, bool is_program, const std::vector<std::string>& missing) {
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
      list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    }
    const std::string who = is_program ? std::string("bootstrap") : Name(by.path) + " (a library bootstrap loads)";
    std::string text = who + " needs " + list + ", which " + Escaped(target_.runtime) +
                       " does not have and the archive does not ship where the loader looks: every invocation fails "
                       "(\"error while loading shared libraries: " + missing.front() + "\").";
    std::vector<std::string> elsewhere;
    for (const std::string& soname : missing) {
      for (const Node& n : code_.Nodes()) {
        if (n.type != Node::Type::kDirectory && BaseName(n.name) == soname) {
          elsewhere.push_back(Name(n.name));
          break;
        }
      }
    }
    if (!elsewhere.empty()) {
      text += " The archive holds " + List(elsewhere, elsewhere.size()) + ", but the loader looks only at the code's "
              "root, in its lib/ folder and in the folders that " + (is_program ? "bootstrap's" : "the needing file's") +
              " RUNPATH or RPATH names: move " + (elsewhere.size() == 1 ? "it" : "them") + " to lib/.";
    } else {
      text += " Build bootstrap on " + std::string(runtime_->system) + " against its libraries, link them "
              "statically, or ship them in the archive's lib/ folder.";
    }
    out_[kLibraries].push_back(text);
  }

  void JudgeLibraryGlibc(const Loaded& library) {
    const ExecutableFacts& f = library.facts;
    if (!runtime_->glibc || !f.newest_glibc || *f.newest_glibc <= *runtime_->glibc) return;
    out_[kGlibc].push_back(Name(library.path) + " (a library bootstrap loads) needs glibc " + f.newest_glibc->Text() +
                           " (symbol version " + Name(f.newest_glibc_name) + "), but " + Escaped(target_.runtime) +
                           " has glibc " + runtime_->glibc->Text() + ": every invocation fails. Build it on " +
                           std::string(runtime_->system) + ", or ship one built there.");
  }

  // Where the loader finds `soname`, needed by `by`, in the code: the folders of by's RPATH
  // (when it has no RUNPATH; the program's own RPATH too, when the program has no RUNPATH),
  // the code's folders on the library path, then by's RUNPATH. Nothing when none holds it.
  std::optional<Resolution> FindLibrary(const std::string& soname, const Loaded& by, const Loaded& program) {
    if (soname.find('/') != std::string::npos) return AsFile(soname);  // a path, from the working directory
    std::vector<std::string> folders;
    const auto add = [&](const std::optional<std::string>& search, const std::string& origin) {
      if (!search) return;
      for (size_t at = 0; at <= search->size();) {
        const size_t end = std::min(search->find(':', at), search->size());
        if (std::optional<std::string> folder = CodeFolder(search->substr(at, end - at), origin)) folders.push_back(*folder);
        at = end + 1;
      }
    };
    if (!by.facts.runpath) {
      add(by.facts.rpath, Parent(by.path));
      if (&by != &program && !program.facts.runpath) add(program.facts.rpath, Parent(program.path));
    }
    for (const char* folder : kLibraryPath) folders.emplace_back(folder);
    add(by.facts.runpath, Parent(by.path));
    for (const std::string& folder : folders) {
      if (std::optional<Resolution> r = AsFile(JoinPath(folder, soname))) return r;
    }
    return std::nullopt;
  }

  std::optional<Resolution> AsFile(const std::string& path) {
    Resolution r = Resolve(code_, path);
    if (r.status != Resolution::Status::kFound || IsFolder(r)) return std::nullopt;
    return r;
  }

  // The code's folder that the search path entry `entry` names, with $ORIGIN the folder
  // `origin`; nothing for a folder outside the code (the system's, a layer's in /opt).
  static std::optional<std::string> CodeFolder(std::string entry, const std::string& origin) {
    for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
      for (size_t at; (at = entry.find(token)) != std::string::npos;) {
        entry.replace(at, std::strlen(token), std::string(kTaskRoot) + (origin.empty() ? "" : "/" + origin));
      }
    }
    if (entry.find('$') != std::string::npos) return std::nullopt;  // $LIB, $PLATFORM: the system's folders
    if (!entry.starts_with('/')) return entry;                       // from the working directory, /var/task
    if (entry == kTaskRoot) return std::string();
    if (entry.starts_with(std::string(kTaskRoot) + "/")) return entry.substr(kTaskRoot.size() + 1);
    return std::nullopt;
  }

  Code& code_;
  ArchiveCode* archive_;
  const std::string& path_;
  const CodeTarget& target_;
  Contract contract_;
  const RuntimeSchedule* runtime_;
  ReadBudget budget_;
  std::string where_;
  Findings out_;
  /// Permission problems of bootstrap, judged with the rest of the files' modes.
  std::vector<std::string> problems_;
  /// The files the function's start reads (bootstrap and what it runs, the handler's module).
  std::set<std::string> start_files_;
  /// Folders on the way to them that others cannot pass through, with their modes.
  std::map<std::string, uint32_t> closed_folders_;
  /// Data files not readable by all, listed.
  std::string data_text_;
};

std::vector<DeployWarning> Warnings(const Findings& found) {
  std::vector<DeployWarning> warnings;
  for (size_t kind = 0; kind < kKinds; ++kind) {
    if (found[kind].empty()) continue;
    std::string text;
    for (const std::string& part : found[kind]) text += (text.empty() ? "" : " ") + part;
    warnings.push_back(DeployWarning{text, kIds[kind]});
  }
  return warnings;
}

}  // namespace

std::vector<DeployWarning> CheckCode(const AssetContent& content, const std::string& path, const CodeTarget& target,
                                     const std::string& scratch_dir) {
  std::unique_ptr<Code> code;
  if (content.directory) {
    code = std::make_unique<FolderCode>(content);
  } else {
    code = std::make_unique<ArchiveCode>(content.file->fd, path);
  }
  return Warnings(Checker(*code, path, target, scratch_dir).Run());
}

std::vector<DeployWarning> CheckCode(const std::string& path, const CodeTarget& target) {
  const std::string source = AbsolutePath(path);
  const HashedAsset hashed = HashAsset(source, IsDirectory(source), "", "");
  return CheckCode(hashed.content, path, target, Dirname(source));
}

}  // namespace synth::lambda::code
