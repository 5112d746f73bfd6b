#include "synth/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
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

void FlushToDisk(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) throw Error(SystemMessage("open", path));
  Flush(fd.fd, path);
}

void FlushFileSystem(int fd, const std::string& path) {
  if (::syncfs(fd) != 0) throw Error(SystemMessage("syncfs", path));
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

}  // namespace synth
