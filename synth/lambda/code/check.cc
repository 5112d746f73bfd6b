#include "synth/lambda/code/check.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "synth/asset_hash.h"
#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/json.h"
#include "synth/json_reader.h"
#include "synth/lambda/code/code_tree.h"
#include "synth/paths.h"

namespace synth::lambda::code {

/// What Lambda needs of the code on a runtime.
enum class Contract {
  /// An OS-only runtime runs /var/task/bootstrap.
  kBootstrap,
  /// A Node.js runtime imports the handler's module.
  kNodeModule,
  /// Other runtimes: the code's size alone is checked.
  kSizeOnly,
};

/// A library an object needs that the loader finds nowhere it looks.
struct MissingLibrary {
  std::string soname;
  /// What the runtime's list says of it.
  LibraryPresence presence = LibraryPresence::kUnknown;
  /// A file of that name where the loader looks that leads nowhere (a link loop, a link to
  /// nothing), and how it ends; empty when there is none.
  std::string broken_path;
  Resolution::Status broken = Resolution::Status::kMissing;
  /// A file of that name elsewhere in the code, in a folder the loader does not search; empty
  /// when there is none.
  std::string elsewhere;
};

/// An ELF file the loader loads at the start: the program, or a shipped library.
struct Loaded {
  /// Its path in the code, links resolved.
  std::string path;
  ExecutableFacts facts;
  /// The object whose need loaded it first (its index in Start::loaded); the program's is 0.
  size_t loader = 0;
  /// The libraries it needs that the loader finds nowhere.
  std::vector<MissingLibrary> missing;
};

/// What the function's start reads, gathered once: the judges read it and write texts.
struct Start {
  CodeTree& code;
  const CodeTarget& target;
  /// The code's path as the user gave it.
  const std::string& path;
  Contract contract;
  /// The runtime's entry in the table; nullptr for a runtime it does not know.
  const RuntimeSchedule* runtime;
  /// "The function's code archive" or "... folder".
  std::string where;

  /// The code was listed and the runtime asks more than its size: the start was gathered.
  bool gathered = false;
  /// bootstrap at the root, as listed; nullptr when there is none (or a folder).
  const CodeNode* bootstrap = nullptr;
  /// bootstrap followed through its links.
  Resolution program;
  /// Why bootstrap's bytes could not be read as the archive promised them; empty when they could.
  std::string read_error;
  /// The program (first) and the libraries it loads from the code, each read; empty when the
  /// program's bytes were not read.
  std::vector<Loaded> loaded;

  /// Node.js: the handler's module ("dir/index"); nothing when the handler names none.
  std::optional<std::string> module;
  /// Node.js: where the runtime finds it; nothing when it does not.
  std::optional<Resolution> module_file;

  /// The files the function's start reads (bootstrap and what it runs, the handler's module).
  std::set<std::string> start_files;
  /// Folders on the way to them that others cannot pass through, with their modes.
  std::map<std::string, uint32_t> closed_folders;
};

namespace {

/// Entry names quoted in a message are cut to this many characters.
constexpr size_t kNameChars = 120;
/// Files a permissions warning names; it counts the rest.
constexpr size_t kNamedFiles = 3;
/// Shipped libraries whose own needs are judged, at most.
constexpr size_t kMaxLibraries = 64;
/// A package.json is read up to this size.
constexpr uint64_t kMaxPackageJson = 1 << 20;
/// The folders of the code on the library path Lambda sets (LD_LIBRARY_PATH holds /var/task and
/// /var/task/lib, after the system's own folders and before /opt/lib).
constexpr const char* kLibraryPath[] = {"", "lib"};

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

// "a, b and 3 more": the names given, and how many of `count` are left out.
std::string List(const std::vector<std::string>& named, size_t count) {
  std::string list;
  for (const std::string& name : named) list += (list.empty() ? "" : ", ") + name;
  if (count > named.size()) list += " and " + std::to_string(count - named.size()) + " more";
  return list;
}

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

// Reads what the function's start reads, as Lambda's loader and runtime would: bootstrap and the
// libraries it loads, or the handler's module.
class StartReader {
 public:
  StartReader(Start& start, const std::string& scratch_dir) : s_(start), budget_{.scratch_dir = scratch_dir} {}

  void Read() {
    if (!s_.code.Unreadable().empty() || s_.contract == Contract::kSizeOnly) return;
    s_.gathered = true;
    if (s_.contract == Contract::kBootstrap) ReadBootstrap();
    if (s_.contract == Contract::kNodeModule) ReadNodeModule();
  }

 private:
  void ReadBootstrap() {
    const CodeNode* bootstrap = s_.code.Find("bootstrap");
    if (bootstrap == nullptr || bootstrap->type == CodeNode::Type::kDirectory) return;
    s_.bootstrap = bootstrap;
    s_.start_files.insert("bootstrap");
    s_.program = s_.code.Resolve("bootstrap");
    const Resolution& r = s_.program;
    if (!r.unreadable.empty()) {
      s_.read_error = r.unreadable;
      return;
    }
    if (r.status != Resolution::Status::kFound || IsFolder(r)) return;
    NeedSearchable(r);
    if (r.node != bootstrap) s_.start_files.insert(r.path);
    if (!s_.code.Openable(*r.node)) return;
    ExecutableFacts facts;
    try {
      auto stream = s_.code.Open(*r.node);
      facts = InspectExecutable(*stream, budget_);
    } catch (const CodeReadError& e) {
      s_.read_error = e.what();
      return;
    }
    s_.loaded.push_back(Loaded{r.path, std::move(facts)});
    if (s_.loaded.front().facts.kind == ExecutableKind::kElf && s_.loaded.front().facts.cut_short.empty()) {
      ReadLibraries();
    }
  }

  // Finds the libraries the program needs as Lambda's loader finds them, breadth first as the
  // loader loads them: a name already loaded is taken as it is; otherwise on the runtime's
  // system, or shipped where the loader looks, whose own needs are then found the same way
  // (each library once, a bounded number of them).
  void ReadLibraries() {
    if (s_.runtime == nullptr) return;
    std::set<std::string> seen = {s_.loaded.front().path};
    std::set<std::string> loaded_names;
    for (size_t i = 0; i < s_.loaded.size(); ++i) {
      const std::vector<std::string> needed = s_.loaded[i].facts.needed;
      for (const std::string& soname : needed) {
        if (loaded_names.count(soname) != 0) continue;
        FoundLibrary found = FindLibrary(soname, i);
        if (found.where == FoundLibrary::Where::kNowhere) {
          s_.loaded[i].missing.push_back(std::move(found.missing));
          continue;
        }
        loaded_names.insert(soname);
        if (found.where != FoundLibrary::Where::kShipped) continue;
        const Resolution& shipped = found.file;
        NeedSearchable(shipped);
        s_.start_files.insert(shipped.path);
        if (!seen.insert(shipped.path).second || s_.loaded.size() >= kMaxLibraries) continue;
        if (!s_.code.Openable(*shipped.node)) continue;
        try {
          auto stream = s_.code.Open(*shipped.node);
          ExecutableFacts library = InspectExecutable(*stream, budget_);
          if (library.kind == ExecutableKind::kElf) s_.loaded.push_back(Loaded{shipped.path, std::move(library), i});
        } catch (const CodeReadError&) {
          // A library that cannot be inflated is the archive's fault, told for bootstrap alone.
        }
      }
    }
  }

  /// Where the loader found a library.
  struct FoundLibrary {
    enum class Where {
      /// On the runtime's system.
      kRuntime,
      /// In the code: `file`.
      kShipped,
      /// Through a link out of the code (the system's file, a layer's): not judged.
      kOutside,
      /// Nowhere: `missing` says what the code holds of it.
      kNowhere,
    };
    Where where = Where::kNowhere;
    Resolution file;
    MissingLibrary missing;
  };

  // Where the loader finds `soname`, needed by the loaded object `i`, in glibc's order: the
  // RPATH of that object and of the objects that loaded it, up to the program (only while the
  // object itself has no RUNPATH, and an object's RPATH only while it has none); then
  // LD_LIBRARY_PATH, which Lambda sets to the runtime's folders, then /var/task and
  // /var/task/lib; then the object's own RUNPATH; then the system's default folders.
  FoundLibrary FindLibrary(const std::string& soname, size_t i) {
    FoundLibrary found;
    found.missing = MissingLibrary{.soname = soname, .presence = LibraryOnRuntime(*s_.runtime, soname)};
    // True when the search ends at `candidate`: a file of the code there, or a link out of it.
    const auto ends_at = [&](const std::string& candidate) {
      Resolution r = s_.code.Resolve(candidate);
      if (r.status == Resolution::Status::kFound && !IsFolder(r)) {
        found.where = FoundLibrary::Where::kShipped;
        found.file = std::move(r);
        return true;
      }
      if (r.status == Resolution::Status::kOutside && !r.via_link.empty()) {
        found.where = FoundLibrary::Where::kOutside;
        return true;
      }
      const bool broken = !r.via_link.empty() && r.status != Resolution::Status::kOutside;
      if (broken && found.missing.broken_path.empty()) {
        found.missing.broken_path = candidate;
        found.missing.broken = r.status;
      }
      return false;
    };
    // A name with a "/" is a path, from the working directory (/var/task).
    if (soname.find('/') != std::string::npos) {
      if (s_.code.Resolve(soname).status == Resolution::Status::kOutside) {
        found.where = FoundLibrary::Where::kOutside;
        return found;
      }
      if (!ends_at(soname)) found.missing.presence = LibraryPresence::kUnknown;
      return found;
    }
    const auto search = [&](const std::optional<std::string>& path, const std::string& object) {
      for (const std::string& folder : CodeFolders(path, ParentPath(object))) {
        if (ends_at(JoinPath(folder, soname))) return true;
      }
      return false;
    };
    const Loaded& by = s_.loaded[i];
    if (!by.facts.runpath) {
      for (size_t j = i;; j = s_.loaded[j].loader) {
        const Loaded& object = s_.loaded[j];
        if (!object.facts.runpath && search(object.facts.rpath, object.path)) return found;
        if (j == 0) break;
      }
    }
    if (found.missing.presence == LibraryPresence::kPresent) {
      found.where = FoundLibrary::Where::kRuntime;
      return found;
    }
    for (const char* folder : kLibraryPath) {
      if (ends_at(JoinPath(folder, soname))) return found;
    }
    if (search(by.facts.runpath, by.path)) return found;
    for (const CodeNode& n : s_.code.Nodes()) {
      if (n.type == CodeNode::Type::kDirectory || LastPart(n.name) != soname || n.name == found.missing.broken_path) continue;
      if (s_.code.ResolveFile(n.name)) {
        found.missing.elsewhere = n.name;
        break;
      }
    }
    return found;
  }

  // The code's folders of the search path `path` (":" between folders) of an object in the
  // folder `origin`.
  static std::vector<std::string> CodeFolders(const std::optional<std::string>& path, const std::string& origin) {
    std::vector<std::string> folders;
    if (!path) return folders;
    for (size_t at = 0; at <= path->size();) {
      const size_t end = std::min(path->find(':', at), path->size());
      if (std::optional<std::string> folder = CodeFolder(path->substr(at, end - at), origin)) folders.push_back(*folder);
      at = end + 1;
    }
    return folders;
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

  void ReadNodeModule() {
    s_.module = HandlerModule(s_.target.handler);
    if (!s_.module) return;
    const std::string& module = *s_.module;
    std::optional<Resolution> found = PathModule(module);
    if (!found && !module.starts_with("../") && !module.starts_with("/")) {
      found = PackageModule(LastPart(module), ParentPath(module));
    }
    if (!found) return;
    NeedSearchable(*found);
    s_.start_files.insert(found->path);
    s_.module_file = std::move(found);
  }

  // The module at `path` as Lambda's Node.js runtime loads it first: require() of the path
  // itself when it is there (a file, with .js, .json or .node, or a folder), then the path with
  // .js, .mjs or .cjs.
  std::optional<Resolution> PathModule(const std::string& path) {
    if (std::optional<Resolution> file = RequiredFile(path)) return file;
    const Resolution r = s_.code.Resolve(path);
    if (r.status == Resolution::Status::kFound && IsFolder(r)) {
      if (std::optional<Resolution> main = FolderModule(r.path)) return main;
    }
    for (const char* ending : {".mjs", ".cjs"}) {
      if (std::optional<Resolution> file = s_.code.ResolveFile(path + ending)) return file;
    }
    return std::nullopt;
  }

  // The package `name` as require.resolve(name, {paths: [/var/task, the handler's folder]})
  // finds it: in the node_modules folders from /var/task and from the handler's folder `folder`
  // up to /var/task, then in /var/task itself, which NODE_PATH names.
  std::optional<Resolution> PackageModule(const std::string& name, const std::string& folder) {
    std::vector<std::string> dirs = {"node_modules"};
    for (std::string dir = folder; !dir.empty(); dir = ParentPath(dir)) {
      if (LastPart(dir) != "node_modules") dirs.push_back(JoinPath(dir, "node_modules"));
    }
    dirs.emplace_back();
    for (const std::string& dir : dirs) {
      const std::string path = JoinPath(dir, name);
      const Resolution r = s_.code.Resolve(path);
      if (r.status == Resolution::Status::kFound && IsFolder(r)) {
        if (std::optional<Resolution> main = FolderModule(r.path)) return main;
      }
      if (std::optional<Resolution> file = RequiredFile(path)) return file;
    }
    return std::nullopt;
  }

  // The file require() takes for `path`: the path itself, or with .js, .json or .node.
  std::optional<Resolution> RequiredFile(const std::string& path) {
    for (const char* ending : {"", ".js", ".json", ".node"}) {
      if (std::optional<Resolution> file = s_.code.ResolveFile(path + ending)) return file;
    }
    return std::nullopt;
  }

  // A folder's module: its package.json's exports (a string, or conditions require, node,
  // import or default), then its main (a file, with .js, .json or .node, or that folder's
  // index), then index.js, index.json or index.node.
  std::optional<Resolution> FolderModule(const std::string& dir) {
    const Package package = ReadPackage(JoinPath(dir, "package.json"));
    for (const std::string& target : package.exports) {
      if (std::optional<Resolution> file = s_.code.ResolveFile(JoinPath(dir, target))) return file;
    }
    if (package.main) {
      const std::string main = JoinPath(dir, *package.main);
      if (std::optional<Resolution> file = RequiredFile(main)) return file;
      for (const char* index : {"/index.js", "/index.json", "/index.node"}) {
        if (std::optional<Resolution> file = s_.code.ResolveFile(main + index)) return file;
      }
    }
    for (const char* index : {"index.js", "index.json", "index.node"}) {
      if (std::optional<Resolution> file = s_.code.ResolveFile(JoinPath(dir, index))) return file;
    }
    return std::nullopt;
  }

  /// What a package.json says of the package's entry, "./" taken off.
  struct Package {
    /// The files its exports name for the package itself, under the conditions Node.js takes.
    std::vector<std::string> exports;
    std::optional<std::string> main;
  };

  // The package.json at `path`; nothing of it when there is none, or it is not JSON (Node.js
  // refuses the package then, as if it said nothing).
  Package ReadPackage(const std::string& path) {
    Package package;
    const std::optional<Resolution> r = s_.code.ResolveFile(path);
    if (!r) return package;
    const std::optional<std::string> text = s_.code.ReadSmall(*r->node, kMaxPackageJson);
    if (!text) return package;
    Json json;
    try {
      json = ParseJson(*text, path, [](std::string_view key) { return key == "main" || key == "exports"; });
    } catch (const Error&) {
      return package;
    }
    if (!json.is_object()) return package;
    const auto relative = [](std::string target) -> std::optional<std::string> {
      while (target.starts_with("./")) target.erase(0, 2);
      if (target.empty()) return std::nullopt;
      return target;
    };
    if (json.contains("main") && json["main"].is_string()) package.main = relative(json["main"]);
    if (json.contains("exports")) {
      const Json* exports = &json["exports"];
      // A map of subpaths: the package itself is ".".
      if (exports->is_object() && !exports->empty() && exports->begin().key().starts_with(".")) {
        exports = exports->contains(".") ? &(*exports)["."] : nullptr;
      }
      if (exports != nullptr) ExportTargets(*exports, 0, package.exports);
    }
    return package;
  }

  // The targets of an exports value, in the order they are tried: a string; an array's, each in
  // turn; of an object of conditions, those of require, node, import and default, in the
  // object's order (which of them Node.js takes depends on how the runtime loads the module, so
  // each counts). Each "./" taken off.
  static void ExportTargets(const Json& value, int depth, std::vector<std::string>& out) {
    if (depth > 16) return;
    if (value.is_string()) {
      std::string target = value;
      if (!target.starts_with("./")) return;
      while (target.starts_with("./")) target.erase(0, 2);
      if (!target.empty()) out.push_back(std::move(target));
    } else if (value.is_array()) {
      for (const Json& item : value) ExportTargets(item, depth + 1, out);
    } else if (value.is_object()) {
      for (const auto& [key, item] : value.items()) {
        if (key == "require" || key == "node" || key == "import" || key == "default") ExportTargets(item, depth + 1, out);
      }
    }
  }

  // Notes the folders on the way to what `r` reached that others cannot pass through: the kernel
  // needs the x bit of each (a folder the archive holds no entry for is made 0755).
  void NeedSearchable(const Resolution& r) {
    for (const std::string& folder : r.folders) {
      const CodeNode* n = s_.code.Find(folder);
      if (n != nullptr && n->type == CodeNode::Type::kDirectory && n->mode && (*n->mode & 0001) == 0) {
        s_.closed_folders.emplace(folder, *n->mode);
      }
    }
  }

  Start& s_;
  ReadBudget budget_;
};

// --- The judges, one for each kind of finding: each writes its texts from what the start gathered.

std::string NotZipText(const Start& s, const std::string& reason) {
  return "The function's code archive " + Escaped(s.path, kPathChars) + " is not a zip archive Lambda can read: " +
         reason + ". Lambda refuses it when the function is created or updated (\"Could not unzip uploaded "
         "file\"). Zip the code again.";
}

std::vector<std::string> JudgeNotZip(const Start& s) {
  if (!s.code.Unreadable().empty()) return {NotZipText(s, s.code.Unreadable())};
  if (!s.read_error.empty()) return {NotZipText(s, "its entry bootstrap cannot be read, as " + s.read_error)};
  return {};
}

std::vector<std::string> JudgeNoBootstrap(const Start& s) {
  if (s.bootstrap == nullptr) {
    std::string text = s.where + " has no file bootstrap at its root: on " + Escaped(s.target.runtime) +
                       " Lambda starts the function by running /var/task/bootstrap, so every invocation fails "
                       "(Runtime.InvalidEntrypoint). Put the function's executable at the archive's root, named "
                       "bootstrap.";
    const std::vector<CodeNode>& nodes = s.code.Nodes();
    for (const CodeNode& n : nodes) {
      if (n.type == CodeNode::Type::kDirectory || LastPart(n.name) != "bootstrap" || n.name == "bootstrap") continue;
      // Zipped as a folder only when everything lies in that one folder.
      const std::string top = n.name.substr(0, n.name.find('/'));
      const bool all_inside = std::all_of(nodes.begin(), nodes.end(),
                                          [&](const CodeNode& m) { return m.name == top || m.name.starts_with(top + "/"); });
      text += (s.code.IsArchive() ? " The archive holds " : " The folder holds ") + Name(n.name) +
              (s.code.IsArchive() && all_inside ? ": zip the folder's contents, not the folder."
                                                : ": move it to the root, where Lambda looks for it.");
      break;
    }
    return {text};
  }
  const Resolution& r = s.program;
  if (r.status == Resolution::Status::kOutside) return {};  // a layer's program, or the system's: not judged
  if (!r.unreadable.empty()) return {};  // the archive is broken there: told as such, not as a missing program
  if (r.status == Resolution::Status::kLoop) {
    return {"bootstrap is a link loop (" + Name(r.via_link) + " leads back, and the kernel gives up after 40 links): "
            "every invocation fails (Runtime.InvalidEntrypoint). Put the program at the archive's root as bootstrap, "
            "or link to it."};
  }
  if (r.status != Resolution::Status::kFound || IsFolder(r)) {
    return {"bootstrap is a link to " + Name(r.path) + ", which the " + (s.code.IsArchive() ? "archive" : "folder") +
            " does not hold" + (r.status == Resolution::Status::kFound ? " as a file" : "") +
            ": every invocation fails (Runtime.InvalidEntrypoint). Put the program there, or at the root as "
            "bootstrap."};
  }
  return {};
}

std::vector<std::string> JudgeNoModule(const Start& s) {
  if (!s.module) {
    return {"The handler " + Name(s.target.handler) + " names no module (a Node.js handler is the module's path, a "
            "\".\" and the function's name, such as index.handler): every invocation fails "
            "(Runtime.MalformedHandlerName). Set the stage's lambdahandler to module.function."};
  }
  if (s.module_file) return {};
  const std::string name = Name(LastPart(*s.module));
  const std::string folder = ParentPath(*s.module);
  return {s.where + " has no module " + Name(*s.module + ".js") + ", .mjs or .cjs for the handler " +
          Name(s.target.handler) + ", no folder " + Name(*s.module) + " with an index.js or a package.json exports "
          "or main that leads to a file, and no package " + name + " in node_modules" +
          (folder.empty() ? "" : " of the code's root or of " + Name(folder)) +
          ": the Node.js runtime finds nothing to load, and every invocation fails (Runtime.ImportModuleError). Put "
          "the handler's module at that path in the code, or set the stage's lambdahandler to where it is."};
}

std::vector<std::string> JudgeNoEntrypoint(const Start& s) {
  if (!s.gathered) return {};
  if (s.contract == Contract::kBootstrap) return JudgeNoBootstrap(s);
  return JudgeNoModule(s);
}

std::vector<std::string> JudgePermissions(const Start& s) {
  if (!s.gathered) return {};
  std::vector<std::string> texts;
  const Resolution& r = s.program;
  if (s.bootstrap != nullptr && r.status == Resolution::Status::kFound && !IsFolder(r) && r.node != s.bootstrap &&
      r.node->mode && (*r.node->mode & 0111) != 0111) {
    texts.push_back("bootstrap links to " + Name(r.path) + ", which has mode " + Octal(*r.node->mode) +
                    ", not executable by all: the function fails to start (\"permission denied\"). Give it mode 755.");
  }
  std::vector<std::string> problems;
  std::string data_text;
  if (s.code.IsArchive() && !s.code.HasModes()) {
    problems.push_back("the archive records no Unix permissions at all (it was zipped on Windows, or by a tool "
                       "that leaves them out), so Lambda cannot know that its files are executable or readable");
  } else {
    const CodeNode* bootstrap = s.bootstrap;
    if (bootstrap != nullptr && bootstrap->type == CodeNode::Type::kFile) {
      if (s.code.HasModes() && !bootstrap->mode) {
        problems.push_back("bootstrap carries no Unix permissions, so Lambda cannot know that it is executable");
      } else if (bootstrap->mode && (*bootstrap->mode & 0111) != 0111) {
        problems.push_back("bootstrap has mode " + Octal(*bootstrap->mode) + ", not executable by all");
      }
    }
    // Files the start reads, and the rest: data files whose reading fails later.
    std::array<std::vector<std::string>, 2> unreadable;
    std::array<size_t, 2> count = {0, 0};
    for (const CodeNode& n : s.code.Nodes()) {
      if (n.type != CodeNode::Type::kFile || !n.mode || (*n.mode & 0004) != 0) continue;
      const size_t data = s.start_files.count(n.name) == 0 ? 1 : 0;
      if (unreadable[data].size() < kNamedFiles) unreadable[data].push_back(Name(n.name) + " (mode " + Octal(*n.mode) + ")");
      ++count[data];
    }
    if (count[0] != 0) {
      problems.push_back(std::string(count[0] == 1 ? "a file the function's start reads is" : "files the function's start reads are") +
                         " not readable by all: " + List(unreadable[0], count[0]));
    }
    if (!s.closed_folders.empty()) {
      std::vector<std::string> named;
      for (const auto& [folder, mode] : s.closed_folders) {
        if (named.size() < kNamedFiles) named.push_back(Name(folder) + " (mode " + Octal(mode) + ")");
      }
      const bool one = s.closed_folders.size() == 1;
      problems.push_back(std::string(one ? "a folder" : "folders") + " on the way to " + (one ? "a file" : "files") +
                         " the function's start reads " + (one ? "is" : "are") +
                         " not searchable by all (no x for others): " + List(named, s.closed_folders.size()));
    }
    if (count[1] != 0) {
      data_text = std::string(count[1] == 1 ? "a data file is" : "data files are") + " not readable by all: " +
                  List(unreadable[1], count[1]);
    }
  }
  std::string text;
  if (!problems.empty()) {
    text = s.where + ": ";
    for (size_t i = 0; i < problems.size(); ++i) text += (i == 0 ? "" : "; ") + problems[i];
    text += std::string(". Lambda runs the code as a user that does not own its files, so the function fails to "
                        "start (\"permission denied\"). ") +
            (s.contract == Contract::kBootstrap
                 ? "Give bootstrap (and every program) mode 755, every folder 755 and every other file at least 644"
                 : "Give every folder mode 755 and every file at least 644") +
            ", and zip on Linux or macOS, which keeps the modes.";
  }
  if (!data_text.empty()) {
    text += (text.empty() ? s.where + ": " : " Also, ") + data_text +
            ". The function starts, but reading them fails (\"permission denied\"), since Lambda runs the code as "
            "a user that does not own its files. Give every file at least mode 644.";
  }
  if (!text.empty()) texts.push_back(text);
  return texts;
}

/// What bootstrap is; nullptr when its bytes were not read.
const ExecutableFacts* Program(const Start& s) { return s.loaded.empty() ? nullptr : &s.loaded.front().facts; }

/// True when the program is an ELF executable for the function's machine and class.
bool ForTheMachine(const Start& s, const ExecutableFacts& f) {
  const uint16_t machine = s.target.architecture == Architecture::kArm64 ? EM_AARCH64 : EM_X86_64;
  return f.elf_class == ELFCLASS64 && f.byte_order == ELFDATA2LSB && f.machine == machine;
}

std::vector<std::string> JudgeArchitecture(const Start& s) {
  const ExecutableFacts* program = Program(s);
  if (program == nullptr) return {};
  const ExecutableFacts& f = *program;
  const std::string arch(ArchitectureName(s.target.architecture));
  if (f.kind == ExecutableKind::kScript) {
    if (!f.line_ends_in_cr) return {};
    const std::string interpreter = f.interpreter.value_or("");
    const std::string start = "bootstrap's #! line ends in a carriage return (the file has Windows line ends): ";
    const std::string fix = " Save bootstrap with Unix line ends (LF).";
    if (!f.interpreter_argument) {
      return {start + "the kernel looks for an interpreter named " + Name(interpreter) + ", carriage return "
              "included, and every invocation fails (\"no such file or directory\")." + fix};
    }
    if (LastPart(interpreter) == "env") {
      return {start + "the kernel runs " + Name(interpreter) + ", which looks for a program named " +
              Name(*f.interpreter_argument) + ", carriage return included, finds none and exits, so every invocation "
              "fails (Runtime.ExitError)." + fix};
    }
    return {start + "the kernel runs " + Name(interpreter) + " with the argument " + Name(*f.interpreter_argument) +
            ", carriage return included, which it takes for an option or a script it cannot find, and exits, so "
            "every invocation fails (Runtime.ExitError)." + fix};
  }
  if (f.kind == ExecutableKind::kOther) {
    return {std::string("bootstrap is neither an ELF executable nor a script beginning with #!") +
            (f.elf_class != 0 ? " (it is an ELF file of type " + std::to_string(f.type) + ", not an executable)" : "") +
            ": Lambda cannot run it, and every invocation fails (\"exec format error\"). Put the function's executable, "
            "built for Linux on " + arch + ", at the archive's root as bootstrap."};
  }
  if (!ForTheMachine(s, f)) {
    const bool other_lambda_arch = f.elf_class == ELFCLASS64 && f.byte_order == ELFDATA2LSB &&
                                   (f.machine == EM_X86_64 || f.machine == EM_AARCH64);
    const std::string other = f.machine == EM_AARCH64 ? "arm64" : "x86_64";
    return {"bootstrap is an ELF executable for " + MachineName(f.machine, f.elf_class) +
            (f.byte_order == ELFDATA2MSB ? " (big-endian)" : "") + ", but the function runs on " + arch +
            ": every invocation fails (\"exec format error\"). Build bootstrap for Linux on " + arch +
            (other_lambda_arch ? ", or set the stage's architecture to " + other : "") + "."};
  }
  if (!f.cut_short.empty()) {
    return {"bootstrap is not a complete program: " + f.cut_short +
            ". It was cut short (copied or zipped before it was fully written), and every invocation fails (the "
            "kernel refuses it, or it dies at its start). Build it again and zip the whole file."};
  }
  return {};
}

std::vector<std::string> JudgeGlibc(const Start& s) {
  const ExecutableFacts* program = Program(s);
  if (program == nullptr) return {};
  const ExecutableFacts& f = *program;
  std::vector<std::string> texts;
  if (f.kind == ExecutableKind::kElf && ForTheMachine(s, f) && f.cut_short.empty()) {
    const std::string loader(DynamicLoader(s.target.architecture));
    if (f.interpreter && *f.interpreter != loader) {
      texts.push_back("bootstrap asks for the dynamic loader " + Name(*f.interpreter) + ", which " +
                      Escaped(s.target.runtime) + " does not have (its glibc's loader is " + loader +
                      "): every invocation fails (\"no such file or directory\"). Link bootstrap statically, or "
                      "against glibc.");
    }
    if (s.runtime != nullptr && s.runtime->glibc && f.newest_glibc && *f.newest_glibc > *s.runtime->glibc) {
      texts.push_back("bootstrap needs glibc " + f.newest_glibc->Text() + " (symbol version " +
                      Name(f.newest_glibc_name) + "), but " + Escaped(s.target.runtime) + " has glibc " +
                      s.runtime->glibc->Text() + ": every invocation fails (\"version `" + f.newest_glibc_name +
                      "' not found (required by /var/task/bootstrap)\"). Build bootstrap on " +
                      std::string(s.runtime->system) + " (or against glibc " + s.runtime->glibc->Text() +
                      " or older), or link it statically.");
    }
  }
  for (size_t i = 1; i < s.loaded.size(); ++i) {
    const Loaded& library = s.loaded[i];
    const ExecutableFacts& l = library.facts;
    if (!s.runtime->glibc || !l.newest_glibc || *l.newest_glibc <= *s.runtime->glibc) continue;
    texts.push_back(Name(library.path) + " (a library bootstrap loads) needs glibc " + l.newest_glibc->Text() +
                    " (symbol version " + Name(l.newest_glibc_name) + "), but " + Escaped(s.target.runtime) +
                    " has glibc " + s.runtime->glibc->Text() + ": every invocation fails. Build it on " +
                    std::string(s.runtime->system) + ", or ship one built there.");
  }
  return texts;
}

// The path from the code's folder `from` to its folder `to`, as a RUNPATH entry of an object in
// `from` names it: "$ORIGIN/../vendor".
std::string OriginPath(const std::string& from, const std::string& to) {
  const auto parts = [](const std::string& path) {
    std::vector<std::string> out;
    for (size_t at = 0; at < path.size();) {
      const size_t end = std::min(path.find('/', at), path.size());
      out.push_back(path.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  const std::vector<std::string> a = parts(from), b = parts(to);
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  std::string path = "$ORIGIN";
  for (size_t i = common; i < a.size(); ++i) path += "/..";
  for (size_t i = common; i < b.size(); ++i) path += "/" + b[i];
  return path;
}

// "a, b and c".
std::string AndList(const std::vector<std::string>& items) {
  std::string list;
  for (size_t i = 0; i < items.size(); ++i) list += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return list;
}

std::string MissingLibrariesText(const Start& s, const Loaded& by, bool is_program) {
  const std::string runtime = Escaped(s.target.runtime);
  const std::string system(s.runtime->system);
  const std::string who = is_program ? std::string("bootstrap") : Name(by.path);
  std::vector<std::string> needs, fixes, to_ship;
  for (const MissingLibrary& m : by.missing) {
    const std::string soname = Name(m.soname);
    if (!m.broken_path.empty()) {
      const bool loop = m.broken == Resolution::Status::kLoop;
      needs.push_back(soname + " (shipped at " + Name(m.broken_path) + " as a link " +
                      (loop ? "loop: the kernel gives up after 40 links)" : "to nothing the code holds)"));
      fixes.push_back("Put the library itself at " + Name(m.broken_path) + (loop ? ", not a link that leads back to it." : ", or a link to a file the code holds."));
    } else if (!m.elsewhere.empty()) {
      needs.push_back(soname + " (shipped only at " + Name(m.elsewhere) + ", a folder the loader does not search)");
      fixes.push_back("Move " + Name(m.elsewhere) + " to the code's lib/ folder, or link " + who + " with a RUNPATH of " +
                      OriginPath(ParentPath(by.path), ParentPath(m.elsewhere)) + ".");
    } else if (m.presence == LibraryPresence::kAbsent) {
      needs.push_back(soname + " (which " + runtime + " does not have, and the code does not ship)");
      to_ship.push_back(soname);
    } else {
      needs.push_back(soname + " (not shipped, and not known to be part of " + runtime + ")");
      to_ship.push_back(soname);
    }
  }
  if (!to_ship.empty()) {
    fixes.push_back("Ship " + AndList(to_ship) + " in the code's lib/ folder (built on " + system + "), link " +
                    (to_ship.size() == 1 ? "it" : "them") + " statically, or build " + (is_program ? "bootstrap" : "it") +
                    " on " + system + " against the libraries it has.");
  }
  std::string text = who + (is_program ? "" : " (a library bootstrap loads)") + " needs " + AndList(needs) +
                     ": Lambda's loader finds " + (needs.size() == 1 ? "it" : "them") + " nowhere it looks (the "
                     "runtime's libraries, the code's root and lib/ folder, the folders of " +
                     (is_program ? "bootstrap's" : "its") + " RUNPATH or RPATH), so bootstrap stops at its start "
                     "(\"error while loading shared libraries: " + by.missing.front().soname +
                     ": cannot open shared object file\") and every invocation fails (Runtime.ExitError).";
  for (const std::string& fix : fixes) text += " " + fix;
  return text;
}

std::vector<std::string> JudgeLibraries(const Start& s) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < s.loaded.size(); ++i) {
    if (!s.loaded[i].missing.empty()) texts.push_back(MissingLibrariesText(s, s.loaded[i], i == 0));
  }
  return texts;
}

std::vector<std::string> JudgeSize(const Start& s) {
  if (!s.code.Unreadable().empty()) return {};
  const uint64_t total = s.code.UnzippedSize();
  if (total <= kMaxUnzippedBytes) return {};
  return {s.where + (s.code.IsArchive() ? " unzips to " : " holds ") + std::to_string(total) +
          " bytes, over Lambda's limit of 262144000 bytes (250 MB) for a function's code "
          "unzipped, which counts the function's layers too: Lambda refuses to create or update the "
          "function. Make the code smaller: leave out what does not run, use smaller or fewer "
          "dependencies, strip the program (strip, or build with -s; for Go -ldflags=\"-s -w\"), or "
          "deploy the function as a container image, which may be up to 10 GB."};
}

constexpr FindingKind kFindingKinds[] = {
    {kCodeNotZipId, "the archive is not a zip Lambda can read", JudgeNotZip},
    {kCodeNoEntrypointId, "Lambda finds nothing to start: no bootstrap, or no module for the handler", JudgeNoEntrypoint},
    {kCodePermissionsId, "a file or folder the start needs is not executable, readable or searchable by all",
     JudgePermissions},
    {kCodeArchitectureId, "bootstrap is nothing this machine runs: another machine, no program, cut short",
     JudgeArchitecture},
    {kCodeGlibcId, "a program or library needs a newer glibc, or another dynamic loader, than the runtime has",
     JudgeGlibc},
    {kCodeLibrariesId, "a library needed is nowhere the loader looks", JudgeLibraries},
    {kCodeSizeId, "the code unzipped is over Lambda's limit", JudgeSize},
};

}  // namespace

std::span<const FindingKind> FindingKinds() { return kFindingKinds; }

std::vector<DeployWarning> CheckCode(const AssetContent& content, const std::string& path, const CodeTarget& target,
                                     const std::string& scratch_dir) {
  const std::unique_ptr<CodeTree> code = CodeTree::Open(content, path);
  Start start{.code = *code,
              .target = target,
              .path = path,
              .contract = ContractOf(target.runtime),
              .runtime = FindRuntime(target.runtime),
              .where = code->IsArchive() ? "The function's code archive" : "The function's code folder"};
  StartReader(start, scratch_dir).Read();
  std::vector<DeployWarning> warnings;
  for (const FindingKind& kind : kFindingKinds) {
    std::string text;
    for (const std::string& part : kind.judge(start)) text += (text.empty() ? "" : " ") + part;
    if (!text.empty()) warnings.push_back(DeployWarning{text, kind.id});
  }
  return warnings;
}

std::vector<DeployWarning> CheckCode(const std::string& path, const CodeTarget& target) {
  const std::string source = AbsolutePath(path);
  const HashedAsset hashed = HashAsset(source, IsDirectory(source), "", "");
  return CheckCode(hashed.content, path, target, Dirname(source));
}

}  // namespace synth::lambda::code
