#include "synth/lambda/code/check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/lambda/code/executable.h"
#include "synth/lambda/code/zip_archive.h"

namespace synth::lambda::code {
namespace {

constexpr const char* kIds[] = {kCodeNotZipId,       kCodeNoEntrypointId, kCodePermissionsId, kCodeArchitectureId,
                                kCodeGlibcId,        kCodeLibrariesId,    kCodeSizeId};
constexpr size_t kKinds = std::size(kIds);
enum Kind : size_t { kNotZip, kNoEntrypoint, kPermissions, kArchitecture, kGlibc, kLibraries, kSize };

/// Entry names quoted in a message are cut to this many characters.
constexpr size_t kNameChars = 120;
/// Files a permissions warning names; it counts the rest.
constexpr size_t kNamedFiles = 3;
/// Links from bootstrap followed through the archive.
constexpr int kMaxLinks = 8;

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

/// A file or folder of the code, as its listing gives it.
struct CodeEntry {
  /// The path from the code's root, "/" between parts; a folder's may end in "/".
  std::string_view name;
  bool directory = false;
  /// The Unix mode; none when the archive recorded none.
  std::optional<uint32_t> mode;
  uint64_t size = 0;
};

// What the listing of the code finds, entry by entry; it keeps a few names, never all of them.
class Survey {
 public:
  Survey(Contract contract, const CodeTarget& target, const RuntimeSchedule* runtime) : contract_(contract) {
    if (contract_ == Contract::kNodeModule) module_ = HandlerModule(target.handler);
    if (runtime != nullptr) {
      for (const SystemLibrary& library : KnownLibraries()) {
        if (LibraryOnRuntime(*runtime, library.soname) == LibraryPresence::kAbsent) absent_.insert(std::string(library.soname));
      }
    }
  }

  // Takes in one entry; true when it is the bootstrap at the code's root.
  bool Add(const CodeEntry& e) {
    total_ = e.size > UINT64_MAX - total_ ? UINT64_MAX : total_ + e.size;
    if (e.mode) has_modes_ = true;
    const bool directory = e.directory || e.name.ends_with('/') || (e.mode && S_ISDIR(*e.mode));
    const bool link = e.mode && S_ISLNK(*e.mode);
    if (directory) return false;
    const size_t slash = e.name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? e.name : e.name.substr(slash + 1);
    if (!absent_.empty() && absent_.count(std::string(base)) != 0) shipped_.insert(std::string(base));
    if (e.mode && !link && (*e.mode & 0444) != 0444) {
      if (unreadable_.size() < kNamedFiles) unreadable_.push_back(Name(e.name) + " (mode " + Octal(*e.mode) + ")");
      ++unreadable_count_;
    }
    if (contract_ == Contract::kNodeModule && module_) {
      for (const char* ending : {".js", ".mjs", ".cjs"}) module_found_ = module_found_ || e.name == *module_ + ending;
    }
    if (contract_ != Contract::kBootstrap) return false;
    if (e.name == "bootstrap") {
      bootstrap_ = true;
      bootstrap_mode_ = e.mode;
      bootstrap_link_ = link;
      return true;
    }
    if (base == "bootstrap" && nested_bootstrap_.empty()) nested_bootstrap_ = std::string(e.name);
    return false;
  }

  // The findings of the listing, into `out`; `zip` tells whether the code is an archive.
  void Judge(const CodeTarget& target, bool zip, std::array<std::vector<std::string>, kKinds>& out) const {
    const std::string where = zip ? "The function's code archive" : "The function's code folder";
    if (total_ > kMaxUnzippedBytes) {
      out[kSize].push_back(where + (zip ? " unzips to " : " holds ") + std::to_string(total_) +
                           " bytes, over Lambda's limit of 262144000 bytes (250 MB) for a function's code "
                           "unzipped: Lambda refuses to create or update the function. Make the code smaller (strip "
                           "binaries, leave out what does not run), or move large parts to a layer.");
    }
    if (contract_ == Contract::kSizeOnly) return;
    if (contract_ == Contract::kBootstrap && !bootstrap_) {
      std::string text = where + " has no file bootstrap at its root: on " + Escaped(target.runtime) +
                         " Lambda starts the function by running /var/task/bootstrap, so every invocation fails "
                         "(Runtime.InvalidEntrypoint). Put the function's executable at the archive's root, named "
                         "bootstrap.";
      if (!nested_bootstrap_.empty()) {
        text += " The archive holds " + Name(nested_bootstrap_) + ": zip the folder's contents, not the folder.";
      }
      out[kNoEntrypoint].push_back(text);
    }
    if (contract_ == Contract::kNodeModule) {
      if (!module_) {
        out[kNoEntrypoint].push_back(
            "The handler " + Name(target.handler) + " names no module (a Node.js handler is the module's path, a "
            "\".\" and the function's name, such as index.handler): every invocation fails "
            "(Runtime.MalformedHandlerName). Set the stage's lambdahandler to module.function.");
      } else if (!module_found_) {
        out[kNoEntrypoint].push_back(
            where + " has no module " + Name(*module_ + ".js") + ", .mjs or .cjs for the handler " +
            Name(target.handler) + ": every invocation fails (Runtime.ImportModuleError). Put the handler's module "
            "at that path in the code, or set the stage's lambdahandler to where it is.");
      }
    }

    std::vector<std::string> problems;
    if (zip && !has_modes_) {
      problems.push_back("the archive records no Unix permissions at all (it was zipped on Windows, or by a tool "
                         "that leaves them out), so Lambda cannot know that its files are executable or readable");
    } else if (bootstrap_ && !bootstrap_link_) {
      if (!bootstrap_mode_) {
        problems.push_back("bootstrap carries no Unix permissions, so Lambda cannot know that it is executable");
      } else if ((*bootstrap_mode_ & 0111) != 0111) {
        problems.push_back("bootstrap has mode " + Octal(*bootstrap_mode_) + ", not executable by all");
      }
    }
    if (unreadable_count_ != 0) {
      std::string list;
      for (const std::string& name : unreadable_) list += (list.empty() ? "" : ", ") + name;
      if (unreadable_count_ > unreadable_.size()) {
        list += " and " + std::to_string(unreadable_count_ - unreadable_.size()) + " more";
      }
      problems.push_back(std::string(unreadable_count_ == 1 ? "a file is" : "files are") + " not readable by all: " +
                         list);
    }
    if (!problems.empty()) {
      std::string text = where + ": ";
      for (size_t i = 0; i < problems.size(); ++i) text += (i == 0 ? "" : "; ") + problems[i];
      text += ". Lambda runs the code as a user that does not own its files, so the function fails to start "
              "(\"permission denied\"). Give bootstrap (and every program) mode 755 and every other file at "
              "least 644, and zip on Linux or macOS, which keeps the modes.";
      out[kPermissions].push_back(text);
    }
  }

  bool Ships(const std::string& soname) const { return shipped_.count(soname) != 0; }

 private:
  Contract contract_;
  std::optional<std::string> module_;
  std::set<std::string> absent_;
  std::set<std::string> shipped_;
  uint64_t total_ = 0;
  bool has_modes_ = false;
  std::vector<std::string> unreadable_;
  uint64_t unreadable_count_ = 0;
  bool module_found_ = false;
  bool bootstrap_ = false;
  bool bootstrap_link_ = false;
  std::optional<uint32_t> bootstrap_mode_;
  std::string nested_bootstrap_;
};

// The findings of what bootstrap is, against the function's architecture and runtime.
void JudgeExecutable(const ExecutableFacts& f, const CodeTarget& target, const RuntimeSchedule* runtime,
                     const Survey& survey, std::array<std::vector<std::string>, kKinds>& out) {
  const std::string arch(ArchitectureName(target.architecture));
  if (f.kind == ExecutableKind::kScript) return;
  if (f.kind == ExecutableKind::kOther) {
    out[kArchitecture].push_back(
        std::string("bootstrap is neither an ELF executable nor a script beginning with #!") +
        (f.elf_class != 0 ? " (it is an ELF file of type " + std::to_string(f.type) + ", not an executable)" : "") +
        ": Lambda cannot run it, and every invocation fails (\"exec format error\"). Put the function's executable, "
        "built for Linux on " + arch + ", at the archive's root as bootstrap.");
    return;
  }
  const uint16_t machine = target.architecture == Architecture::kArm64 ? EM_AARCH64 : EM_X86_64;
  if (f.elf_class != ELFCLASS64 || f.byte_order != ELFDATA2LSB || f.machine != machine) {
    const bool other_lambda_arch = f.elf_class == ELFCLASS64 && f.byte_order == ELFDATA2LSB &&
                                   (f.machine == EM_X86_64 || f.machine == EM_AARCH64);
    const std::string other = f.machine == EM_AARCH64 ? "arm64" : "x86_64";
    out[kArchitecture].push_back(
        "bootstrap is an ELF executable for " + MachineName(f.machine, f.elf_class) +
        (f.byte_order == ELFDATA2MSB ? " (big-endian)" : "") + ", but the function runs on " + arch +
        ": every invocation fails (\"exec format error\"). Build bootstrap for Linux on " + arch +
        (other_lambda_arch ? ", or set the stage's architecture to " + other : "") + ".");
    return;
  }
  const std::string loader(DynamicLoader(target.architecture));
  if (f.interpreter && *f.interpreter != loader) {
    out[kGlibc].push_back("bootstrap asks for the dynamic loader " + Name(*f.interpreter) + ", which " +
                          Escaped(target.runtime) + " does not have (its glibc's loader is " + loader +
                          "): every invocation fails (\"no such file or directory\"). Link bootstrap statically, "
                          "or against glibc.");
  }
  if (runtime != nullptr && runtime->glibc && f.newest_glibc && *f.newest_glibc > *runtime->glibc) {
    out[kGlibc].push_back("bootstrap needs glibc " + f.newest_glibc->Text() + " (symbol version " +
                          Name(f.newest_glibc_name) + "), but " + target.runtime + " has glibc " +
                          runtime->glibc->Text() + ": every invocation fails (\"version `" + f.newest_glibc_name +
                          "' not found (required by /var/task/bootstrap)\"). Build bootstrap on " +
                          std::string(runtime->system) + " (or against glibc " + runtime->glibc->Text() +
                          " or older), or link it statically.");
  }
  if (runtime == nullptr) return;
  std::vector<std::string> missing;
  for (const std::string& soname : f.needed) {
    if (LibraryOnRuntime(*runtime, soname) == LibraryPresence::kAbsent && !survey.Ships(soname)) {
      missing.push_back(soname);
    }
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
      list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    }
    out[kLibraries].push_back("bootstrap needs " + list + ", which " + target.runtime +
                              " does not have and the archive does not ship: every invocation fails (\"error while "
                              "loading shared libraries: " + missing.front() + "\"). Build bootstrap on " +
                              std::string(runtime->system) + " against its libraries, link them statically, or ship "
                              "them in the archive's lib/ folder.");
  }
}

bool IsLink(const std::optional<uint32_t>& mode) { return mode && S_ISLNK(*mode); }

// The archive path a link entry points at, resolved from the link's folder; nothing when it is
// absolute or leaves the archive. Throws CodeReadError when the entry cannot be read.
std::optional<std::string> LinkTarget(ZipArchive& zip, const ZipEntry& link) {
  constexpr size_t kMaxTarget = 4096;
  std::string target(kMaxTarget, '\0');
  auto stream = zip.Open(link);
  target.resize(stream->Read(target.data(), target.size()));
  if (target.empty() || target.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  const size_t slash = link.name.rfind('/');
  std::string path = (slash == std::string::npos ? "" : link.name.substr(0, slash + 1)) + target;
  for (size_t at = 0; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string resolved;
  for (const std::string& part : parts) resolved += (resolved.empty() ? "" : "/") + part;
  return resolved;
}

std::string NotZipText(const std::string& path, const std::string& reason) {
  return "The function's code archive " + Escaped(path, kPathChars) + " is not a zip archive Lambda can read: " +
         reason + ". Lambda refuses it when the function is created or updated (\"Could not unzip uploaded "
         "file\"). Zip the code again.";
}

// A file's bytes through a descriptor.
class FileStream : public ByteStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  ~FileStream() override { ::close(fd_); }
  size_t Read(char* data, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw CodeReadError(std::strerror(errno));
    }
  }
  void Rewind() override {
    if (::lseek(fd_, 0, SEEK_SET) != 0) throw CodeReadError(std::strerror(errno));
  }

 private:
  int fd_;
};

void CheckZip(const std::string& path, const CodeTarget& target, Contract contract, const RuntimeSchedule* runtime,
              std::array<std::vector<std::string>, kKinds>& out) {
  Survey survey(contract, target, runtime);
  std::optional<ZipEntry> bootstrap;
  ZipArchive zip(path);
  const bool listed = zip.ForEachEntry([&](const ZipEntry& e) {
    if (survey.Add(CodeEntry{.name = e.name, .mode = e.unix_mode, .size = e.size})) bootstrap = e;
  });
  if (!listed) {
    out[kNotZip].push_back(NotZipText(path, zip.Error()));
    return;
  }
  survey.Judge(target, /*zip=*/true, out);
  if (!bootstrap) return;
  try {
    // A bootstrap that is a link runs what it points at, when that lies in the archive.
    for (int hop = 0; bootstrap && IsLink(bootstrap->unix_mode); ++hop) {
      const std::optional<std::string> to = hop < kMaxLinks ? LinkTarget(zip, *bootstrap) : std::nullopt;
      bootstrap.reset();
      if (!to) return;  // absolute, out of the archive, or a chain too long: nothing to judge
      zip.ForEachEntry([&](const ZipEntry& e) {
        if (e.name == *to) bootstrap = e;
      });
      if (!bootstrap) {
        out[kNoEntrypoint].push_back("bootstrap is a link to " + Name(*to) +
                                     ", which the archive does not hold: every invocation fails "
                                     "(Runtime.InvalidEntrypoint). Put the program there, or at the archive's root as "
                                     "bootstrap.");
        return;
      }
      if (!IsLink(bootstrap->unix_mode) && bootstrap->unix_mode && (*bootstrap->unix_mode & 0111) != 0111) {
        out[kPermissions].push_back("bootstrap links to " + Name(*to) + ", which has mode " +
                                    Octal(*bootstrap->unix_mode) + ", not executable by all: the function fails to "
                                    "start (\"permission denied\"). Give it mode 755.");
      }
    }
    if (!bootstrap->openable) return;
    auto stream = zip.Open(*bootstrap);
    JudgeExecutable(InspectExecutable(*stream), target, runtime, survey, out);
  } catch (const CodeReadError& e) {
    out[kNotZip].push_back(NotZipText(path, std::string("its entry bootstrap cannot be read, as ") + e.what()));
  }
}

void CheckFolder(const std::string& path, const CodeTarget& target, Contract contract, const RuntimeSchedule* runtime,
                 std::array<std::vector<std::string>, kKinds>& out) {
  namespace fs = std::filesystem;
  Survey survey(contract, target, runtime);
  bool bootstrap = false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string full = it->path().string();
    struct stat st {};
    // A link counts as what it points at, as the folder is zipped when it is published.
    if (::stat(full.c_str(), &st) != 0) continue;
    const std::string name = it->path().lexically_relative(path).generic_string();
    const bool directory = S_ISDIR(st.st_mode);
    if (survey.Add(CodeEntry{.name = name,
                             .directory = directory,
                             .mode = static_cast<uint32_t>(st.st_mode & 07777),
                             .size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0})) {
      bootstrap = S_ISREG(st.st_mode);
    }
  }
  // A folder that could not be listed whole would be judged on part of it.
  if (ec) throw Error("Cannot read the function's code at " + Escaped(path, kPathChars) + ": " + ec.message());
  survey.Judge(target, /*zip=*/false, out);
  if (!bootstrap) return;
  const int fd = ::open((path + "/bootstrap").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  FileStream stream(fd);
  try {
    JudgeExecutable(InspectExecutable(stream), target, runtime, survey, out);
  } catch (const CodeReadError&) {
    // A file that cannot be read here is no fault of the code Lambda gets.
  }
}

}  // namespace

std::vector<DeployWarning> CheckCode(const std::string& path, const CodeTarget& target) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error("Cannot read the function's code at " + Escaped(path, kPathChars) + ": " + std::strerror(errno));
  }
  const Contract contract = ContractOf(target.runtime);
  const RuntimeSchedule* runtime = FindRuntime(target.runtime);
  std::array<std::vector<std::string>, kKinds> found;
  if (S_ISDIR(st.st_mode)) {
    CheckFolder(path, target, contract, runtime, found);
  } else {
    CheckZip(path, target, contract, runtime, found);
  }
  std::vector<DeployWarning> warnings;
  for (size_t kind = 0; kind < kKinds; ++kind) {
    if (found[kind].empty()) continue;
    std::string text;
    for (const std::string& part : found[kind]) text += (text.empty() ? "" : " ") + part;
    warnings.push_back(DeployWarning{text, kIds[kind]});
  }
  return warnings;
}

}  // namespace synth::lambda::code
