#include "synth/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "synth/error.h"
#include "synth/excerpt.h"

namespace synth {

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

bool TryWriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a write that takes nothing would never end
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteAll(int fd, std::string_view data, const std::string& path) {
  if (!TryWriteAll(fd, data)) throw Error(SystemMessage("write", path));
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

void FlushToDisk(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) throw Error(SystemMessage("open", path));
  Flush(fd.fd, path);
}

void FlushFileSystem(int fd, const std::string& path) {
  if (::syncfs(fd) != 0) throw Error(SystemMessage("syncfs", path));
}

void SetMode(int fd, mode_t mode, const std::string& path) {
  if (::fchmod(fd, mode & 0777) != 0) throw Error(SystemMessage("chmod", path));
}

void SetPathMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode & 0777) != 0) throw Error(SystemMessage("chmod", path));
}

bool OnKernelFileSystem(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) throw Error(SystemMessage("stat", path));
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      break;
  }
  // devtmpfs reports itself as tmpfs: known by being the file system mounted at /dev.
  if (fs.f_type != TMPFS_MAGIC) return false;
  struct stat st, dev, root;
  if (::stat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  return ::stat("/dev", &dev) == 0 && ::stat("/", &root) == 0 && dev.st_dev != root.st_dev && st.st_dev == dev.st_dev;
}

std::string SystemMessage(std::string_view op, const std::string& path) {
  const std::string reason = std::strerror(errno);  // before anything else can change errno
  return std::string(op) + " '" + Escaped(path, kPathChars) + "': " + reason;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  return S_ISDIR(st.st_mode);
}

Fd OpenRegularFile(const std::string& path, struct stat& st) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) throw Error(SystemMessage("open", path));
  if (::fstat(in.fd, &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw Error(SystemMessage("read", path));
  }
  if (!S_ISREG(st.st_mode)) throw Error("read '" + Escaped(path, kPathChars) + "': not a regular file");
  return in;
}

size_t ReadSome(int fd, char* buf, size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    // EAGAIN: a file opened without blocking that has nothing yet; a regular file never does.
    if (errno != EINTR && errno != EAGAIN) throw Error(SystemMessage("read", path));
  }
}

uint64_t FileSize(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Error(SystemMessage("stat", path));
  return static_cast<uint64_t>(st.st_size);
}

size_t ReadAt(int fd, char* buf, size_t size, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw Error(SystemMessage("read", path));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

Fd ScratchFile(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.fd >= 0) return fd;
  fd = Fd(::memfd_create("scratch", MFD_CLOEXEC));
  if (fd.fd < 0) throw Error(SystemMessage("open", dir + "/(scratch)"));
  return fd;
}

std::string ReadFile(const std::string& path) {
  struct stat st;
  Fd in = OpenRegularFile(path, st);
  // Read straight into the text, one byte beyond the size first seen: a file that grew meanwhile
  // is read to its end as well.
  std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == content.size()) content.resize(content.size() + std::max<size_t>(content.size(), kBlockSize));
    const size_t n = ReadSome(in.fd, content.data() + have, content.size() - have, path);
    if (n == 0) break;
    have += n;
  }
  content.resize(have);
  return content;
}

}  // namespace synth
