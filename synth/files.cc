#include "synth/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "synth/error.h"
#include "synth/json.h"

namespace synth {

bool (*g_staging_hook)(std::string_view point, const std::string& path) = nullptr;

namespace {

// ---------------------------------------------------------------------------------------------
// Interrupts. A run that is interrupted while it owns a named temporary removes it before it
// ends: the signal handler only notes the signal while one exists, the copy loops notice and
// throw, the unwinding removes the temporaries, and the last one gone ends the process by the
// signal. Outside such stretches the signal ends the process at once: an unnamed file vanishes
// with it, and every named file is whole.

volatile std::sig_atomic_t g_holding = 0;   // how many named temporaries exist
volatile std::sig_atomic_t g_deferred = 0;  // the signal that arrived meanwhile, or 0

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the process by `sig`, as if it had not been caught.
void DieOf(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
}

void OnInterrupt(int sig) {
  if (g_holding > 0) {
    g_deferred = sig;
    return;
  }
  DieOf(sig);  // delivered when the handler returns
}

// Installed the first time a temporary is named. A signal that the process was started with
// ignored (nohup, a background job) or that someone else handles is left as it is.
void InstallInterruptHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int sig : kInterrupts) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}

void HoldInterrupts() {
  InstallInterruptHandlers();
  g_holding = g_holding + 1;
}

void ReleaseInterrupts() {
  g_holding = g_holding - 1;
  if (g_holding == 0 && g_deferred != 0) DieOf(g_deferred);
}

// ---------------------------------------------------------------------------------------------

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Basename(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("write", path));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

Fd OpenDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) throw Error(SystemMessage("open", dir));
  return fd;
}

void Flush(int fd, const std::string& path) {
  // EINVAL: a file system that keeps nothing to flush.
  if (::fsync(fd) != 0 && errno != EINVAL) throw Error(SystemMessage("fsync", path));
}

// Naming an unnamed file goes through /proc/self/fd: without /proc, files get temporary names.
bool CanNameUnnamedFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Removes `path` with everything under it, following no link.
void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Renames `from` to `to` within `dir_fd`, replacing whatever `to` is: a file, a link, or a
// directory (which a plain rename refuses to replace with a file, or when it is not empty). The
// replaced entry is swapped out in the same step and removed afterwards, so `to` never goes
// missing. `dir` and `to` name the entry in messages.
void ReplaceEntry(int dir_fd, const std::string& dir, const std::string& from, const std::string& to) {
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) return;
  const int err = errno;
  if (err == EISDIR || err == ENOTDIR || err == ENOTEMPTY || err == EEXIST) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_EXCHANGE) == 0) {
      RemoveTree(dir + "/" + from);  // what stood at `to`
      return;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // No exchange here: move the old entry aside first; `to` is missing for a moment.
      const std::string aside = TemporaryName(to);
      if (::renameat(dir_fd, to.c_str(), dir_fd, aside.c_str()) == 0) {
        if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) {
          RemoveTree(dir + "/" + aside);
          return;
        }
        const int failed = errno;
        ::renameat(dir_fd, aside.c_str(), dir_fd, to.c_str());
        errno = failed;
        throw Error(SystemMessage("rename", dir + "/" + to));
      }
    }
  }
  errno = err;
  throw Error(SystemMessage("rename", dir + "/" + to));
}

}  // namespace

bool HoldsExactly(const std::string& path, std::string_view content) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.fd < 0) return false;
  struct stat st;
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != content.size() ||
      st.st_uid != ::geteuid()) {
    return false;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if ((st.st_mode & 07777) != (0644 & ~mask)) return false;
  char buf[kBlockSize];
  size_t offset = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return offset == content.size();
    if (static_cast<size_t>(n) > content.size() - offset || std::memcmp(buf, content.data() + offset, n) != 0) return false;
    offset += static_cast<size_t>(n);
  }
}

namespace {

EntryType TypeOf(unsigned char d_type, const std::string& path) {
  switch (d_type) {
    case DT_REG: return EntryType::kFile;
    case DT_DIR: return EntryType::kDirectory;
    case DT_LNK: return EntryType::kLink;
    case DT_UNKNOWN: break;
    default: return EntryType::kOther;
  }
  // Some file systems leave the type to a stat of the entry.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  return EntryType::kOther;
}

// One read of at most `size` bytes; 0 at the end of the file.
size_t ReadSome(int fd, char* buf, size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw Error(SystemMessage("read", path));
  }
}

// How much of a durable copy is written before the disk is asked to start on it.
constexpr uint64_t kWritebackWindow = 8 << 20;

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

std::string TemporaryName(const std::string& name) {
  unsigned char bytes[16];
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("getrandom", name));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (const unsigned char b : bytes) {
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 0xF]);
  }
  return "." + name + ".tmp-" + suffix;
}

void ThrowIfInterrupted() {
  if (g_deferred != 0) throw Error(std::string("interrupted by ") + ::strsignal(g_deferred));
}

// ---------------------------------------------------------------------------------------------
// NewFile

NewFile::NewFile(const std::string& dir, const std::string& label, mode_t mode)
    : dir_(dir), path_(dir + "/" + label), dir_fd_(OpenDirectory(dir)) {
  if (CanNameUnnamedFiles() && !StagingHook("tmpfile", path_)) {
    fd_ = Fd(::openat(dir_fd_.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_.fd >= 0) return;
    // EOPNOTSUPP: this file system makes no unnamed files; EISDIR: the kernel knows no O_TMPFILE.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw Error(SystemMessage("open", path_));
  }
  HoldInterrupts();
  temp_ = TemporaryName(label);
  fd_ = Fd(::openat(dir_fd_.fd, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd_.fd < 0) {
    const int err = errno;
    temp_.clear();
    ReleaseInterrupts();
    errno = err;
    throw Error(SystemMessage("open", path_));
  }
}

NewFile::~NewFile() {
  if (temp_.empty()) return;
  ::unlinkat(dir_fd_.fd, temp_.c_str(), 0);
  ReleaseInterrupts();
}

void NewFile::Write(std::string_view data) { WriteAll(fd_.fd, data.data(), data.size(), path_); }

void NewFile::Flush() { synth::Flush(fd_.fd, path_); }

void NewFile::Commit(const std::string& name, bool durable, bool only_files) {
  path_ = dir_ + "/" + name;
  if (durable) synth::Flush(fd_.fd, path_);
  if (temp_.empty()) {
    // Unnamed: link it in under its name, or, when that name is taken, under a temporary
    // name that then replaces it.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd_.fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) throw Error(SystemMessage("link", path_));
      if (only_files) RequireFileOrNothing(path_);
      HoldInterrupts();
      temp_ = TemporaryName(name);
      if (::linkat(AT_FDCWD, proc.c_str(), dir_fd_.fd, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int err = errno;
        temp_.clear();
        ReleaseInterrupts();
        errno = err;
        throw Error(SystemMessage("link", path_));
      }
    }
  }
  if (!temp_.empty()) {
    if (::close(std::exchange(fd_.fd, -1)) != 0) throw Error(SystemMessage("close", path_));
    if (only_files) {
      // A plain rename, which refuses to replace a folder; what else might stand there was
      // looked at before.
      RequireFileOrNothing(path_);
      if (::renameat(dir_fd_.fd, temp_.c_str(), dir_fd_.fd, name.c_str()) != 0) {
        throw Error(SystemMessage("write", path_));
      }
    } else {
      ReplaceEntry(dir_fd_.fd, dir_, temp_, name);
    }
    temp_.clear();
    ReleaseInterrupts();
  } else if (::close(std::exchange(fd_.fd, -1)) != 0) {
    throw Error(SystemMessage("close", path_));
  }
}

// ---------------------------------------------------------------------------------------------
// NewDirectory

NewDirectory::NewDirectory(const std::string& dir, const std::string& label)
    : dir_(dir), dir_fd_(OpenDirectory(dir)) {
  HoldInterrupts();
  temp_ = TemporaryName(label);
  temp_path_ = dir + "/" + temp_;
  if (::mkdirat(dir_fd_.fd, temp_.c_str(), 0755) != 0) {
    const int err = errno;
    ReleaseInterrupts();
    errno = err;
    throw Error(SystemMessage("mkdir", dir + "/" + label));
  }
}

NewDirectory::~NewDirectory() {
  if (committed_) return;
  RemoveTree(temp_path_);
  ReleaseInterrupts();
}

void NewDirectory::Commit(const std::string& name) {
  ReplaceEntry(dir_fd_.fd, dir_, temp_, name);
  committed_ = true;
  ReleaseInterrupts();
}

// ---------------------------------------------------------------------------------------------

uint64_t CopyContent(int in, const std::string& from, int out, const std::string& to,
                     const std::function<void(std::string_view)>& observe, bool durable) {
  // On the stack: a heap buffer this large is mapped, zeroed and unmapped again for every file.
  char buf[kCopySize];
  uint64_t copied = 0, written_back = 0;
  for (;;) {
    ThrowIfInterrupted();
    const size_t n = ReadSome(in, buf, sizeof buf, from);
    if (n == 0) break;
    observe(std::string_view(buf, n));
    WriteAll(out, buf, n, to);
    if (copied == 0) StagingHook("copying", from);
    copied += n;
    if (durable && copied - written_back >= kWritebackWindow) {
      // Only a hint: the flush at the end is what makes the copy durable.
      ::sync_file_range(out, static_cast<off_t>(written_back), static_cast<off_t>(copied - written_back),
                        SYNC_FILE_RANGE_WRITE);
      written_back = copied;
    }
  }
  return copied;
}

uint64_t ReadThrough(int in, const std::string& path, const std::function<void(std::string_view)>& observe) {
  char buf[kCopySize];
  uint64_t total = 0;
  for (;;) {
    const size_t n = ReadSome(in, buf, sizeof buf, path);
    if (n == 0) return total;
    observe(std::string_view(buf, n));
    total += n;
  }
}

void FlushToDisk(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) throw Error(SystemMessage("open", path));
  Flush(fd.fd, path);
}

void FlushToDisk(int fd, const std::string& path) { Flush(fd, path); }

void FlushFileSystem(int fd, const std::string& path) {
  if (::syncfs(fd) != 0) throw Error(SystemMessage("syncfs", path));
}

void RequireFileOrNothing(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw Error(SystemMessage("stat", path));
  }
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw Error(SystemMessage("write", path) + " (a folder stands at the name of the file; it is left as it is)");
  }
  const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  throw Error("write '" + Escaped(path, kPathChars) + "': " + what +
              " stands at the name of the file, not a file; it is left as it is");
}

Fd LockDirectory(const std::string& dir) {
  Fd fd = OpenDirectory(dir);
  while (::flock(fd.fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // A file system without flock (NFS emulates it with byte-range locks, which a directory
    // opened for reading cannot take): runs here do not take turns.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == ENOSYS) break;
    throw Error(SystemMessage("lock", dir));
  }
  return fd;
}

std::vector<DirEntry> ListDirectory(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw Error(SystemMessage("open", dir));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      // The end of the listing and a failure look alike but for errno.
      if (errno != 0) throw Error(SystemMessage("readdir", dir));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{name, TypeOf(e->d_type, dir + "/" + name)});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string ReadLink(const std::string& path) {
  // The link's size is only a hint (it can change, and some file systems report 0): grow the
  // buffer until the target fits.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throw Error(SystemMessage("readlink", path));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::string SystemMessage(std::string_view op, const std::string& path) {
  const std::string reason = std::strerror(errno);  // before anything else can change errno
  return std::string(op) + " '" + Escaped(path, kPathChars) + "': " + reason;
}

std::string ReadFile(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) throw Error(SystemMessage("open", path));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw Error(SystemMessage("read", path));
  }
  if (!S_ISREG(st.st_mode)) throw Error("read '" + Escaped(path, kPathChars) + "': not a regular file");
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[kBlockSize];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw Error(SystemMessage("read", path));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, bool durable) {
  // A file that already holds these bytes is left as it is, so a repeated synth rewrites
  // nothing. Replacing it would cost far more than reading it: ext4 starts writing the
  // replacing file back at the rename, and waits for the replaced one's write-back to finish.
  if (HoldsExactly(path, content)) return false;
  RequireFileOrNothing(path);  // before anything is written
  const std::string name = Basename(path);
  NewFile out(Dirname(path), name, 0644);
  out.Write(content);
  out.Commit(name, durable, /*only_files=*/true);
  return true;
}

std::string CleanPath(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

std::string WorkingDirectory() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) throw Error("getwd: " + ec.message());
  return cwd.string();
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  return CleanPath(WorkingDirectory() + "/" + path);
}

}  // namespace synth
