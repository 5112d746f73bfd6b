#include "synth/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "synth/error.h"

namespace synth {
namespace {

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

// A name beside `path` that no other writer uses: dot-prefixed, with our process id and a
// counter, so concurrent runs into one directory never share a temporary file.
std::string TempNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return Dirname(path) + "/." + Basename(path) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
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

// Closes and renames the temporary file into place; removes it on any failure.
void Commit(Fd& out, const std::string& temp, const std::string& path) {
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) {
    const std::string message = SystemMessage("close", temp);
    ::unlink(temp.c_str());
    throw Error(message);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string message = SystemMessage("rename", path);
    ::unlink(temp.c_str());
    throw Error(message);
  }
}

Fd CreateTemp(const std::string& temp, mode_t mode) {
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.fd < 0) throw Error(SystemMessage("open", temp));
  return Fd(std::exchange(out.fd, -1));
}

// Copies the open file `in` into the open file `out`, preferring the kernel's own copy.
void CopyContent(int in, int out, const std::string& from, const std::string& temp) {
  bool kernel_copy = true;
  while (kernel_copy) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) {
      kernel_copy = false;  // fall back to reading and writing
    } else {
      throw Error(SystemMessage("copy", from + "' to '" + temp));
    }
  }
  char buf[16 * kBlockSize];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("read", from));
    }
    WriteAll(out, buf, static_cast<size_t>(n), temp);
  }
}

// True when `path` is already a regular file of ours, with the permissions a new file would get,
// holding exactly `content`. Any doubt (an error, a link, another owner) answers false.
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

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void CopyDirectoryInto(const std::string& from, const std::string& to, const std::vector<std::string>& skip) {
  if (::mkdir(to.c_str(), 0755) != 0) throw Error(SystemMessage("mkdir", to));
  for (const DirEntry& entry : ListDirectory(from)) {
    if (std::find(skip.begin(), skip.end(), entry.name) != skip.end()) continue;
    const std::string src = from + "/" + entry.name;
    const std::string dst = to + "/" + entry.name;
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) throw Error(SystemMessage("stat", src));
    if (S_ISDIR(st.st_mode)) {
      CopyDirectoryInto(src, dst, skip);
    } else if (S_ISLNK(st.st_mode)) {
      if (::symlink(ReadLink(src).c_str(), dst.c_str()) != 0) throw Error(SystemMessage("symlink", dst));
    } else if (S_ISREG(st.st_mode)) {
      Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.fd < 0) throw Error(SystemMessage("open", src));
      Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
      if (out.fd < 0) throw Error(SystemMessage("open", dst));
      CopyContent(in.fd, out.fd, src, dst);
      if (::close(std::exchange(out.fd, -1)) != 0) throw Error(SystemMessage("close", dst));
    }
    // Sockets, FIFOs and devices have no content to deploy; they are not copied.
  }
}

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

}  // namespace

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

size_t ReadFull(int fd, char* buf, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("read", path));
    }
    got += static_cast<size_t>(n);
  }
  return got;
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
  return std::string(op) + " '" + path + "': " + std::strerror(errno);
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
  if (!S_ISREG(st.st_mode)) throw Error("read '" + path + "': not a regular file");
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

void WriteFileAtomic(const std::string& path, std::string_view content) {
  // A file that already holds these bytes is left as it is, so a repeated synth rewrites
  // nothing. Replacing it would cost far more than reading it: ext4 starts writing the
  // replacing file back at the rename, and waits for the replaced one's write-back to finish.
  if (HoldsExactly(path, content)) return;
  const std::string temp = TempNameFor(path);
  Fd out = CreateTemp(temp, 0644);
  try {
    WriteAll(out.fd, content.data(), content.size(), temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  Commit(out, temp, path);
}

void CopyFileAtomic(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) throw Error(SystemMessage("open", from));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) throw Error(SystemMessage("stat", from));
  if (!S_ISREG(st.st_mode)) throw Error("copy '" + from + "': not a regular file");
  const std::string temp = TempNameFor(to);
  Fd out = CreateTemp(temp, st.st_mode & 0777);
  try {
    CopyContent(in.fd, out.fd, from, temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  Commit(out, temp, to);
}

void CopyDirectoryAtomic(const std::string& from, const std::string& to, const std::vector<std::string>& skip) {
  const std::string temp = TempNameFor(to);
  try {
    CopyDirectoryInto(from, temp, skip);
  } catch (...) {
    RemoveTree(temp);
    throw;
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    RemoveTree(temp);
    struct stat st;
    if ((err == ENOTEMPTY || err == EEXIST) && ::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    errno = err;
    throw Error(SystemMessage("rename", to));
  }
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
