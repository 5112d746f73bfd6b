/*
 * Turns failed system calls into synth::Error, whose text SystemMessage builds from errno, so
 * errno must still be that of the failed call when it runs. TryWriteAll differs: it returns false
 * and leaves errno for the caller. Opened descriptors are held in Fd, which closes them when a
 * later check throws. A whole-file read goes through OpenRegularFile, which checks the type of
 * what it opened, and then ReadSome until that returns 0.
 */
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

// Without the self-check, a self-move would close the descriptor and then keep its stale number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    // The source is left at -1 so that its destructor closes nothing; otherwise two owners would
    // close the same number.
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
    // A short write drops only what was taken: if 4 of 10 bytes go out, the next turn offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteAll(FileSystem& fs, int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = fs.Write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a write that takes nothing would never end
      throw Error(SystemMessage("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Fd OpenDirectory(FileSystem& fs, const std::string& dir) {
  Fd fd(fs.Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.fd < 0) throw Error(SystemMessage("open", dir));
  return fd;
}

void Flush(FileSystem& fs, int fd, const std::string& path) {
  // EINVAL: a file system that keeps nothing to flush.
  if (fs.Fsync(fd) != 0 && errno != EINVAL) throw Error(SystemMessage("fsync", path));
}

void FlushToDisk(FileSystem& fs, const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link as the last component, and O_NONBLOCK keeps a FIFO
  // from waiting for a writer. Reading access is enough for fsync.
  Fd fd(fs.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
  if (fd.fd < 0) throw Error(SystemMessage("open", path));
  Flush(fs, fd.fd, path);
}

void FlushFileSystem(FileSystem& fs, int fd, const std::string& path) {
  if (fs.SyncFs(fd) != 0) throw Error(SystemMessage("syncfs", path));
}

void SetMode(FileSystem& fs, int fd, mode_t mode, const std::string& path) {
  // The mask lets callers pass a whole st_mode: 0100755 becomes 0755, without the file type or the
  // set-id and sticky bits.
  if (fs.Fchmod(fd, mode & 0777) != 0) throw Error(SystemMessage("chmod", path));
}

void SetPathMode(FileSystem& fs, const std::string& path, mode_t mode) {
  if (fs.Chmod(path.c_str(), mode & 0777) != 0) throw Error(SystemMessage("chmod", path));
}

bool OnKernelFileSystem(FileSystem& files, const std::string& path) {
  struct statfs fs;
  if (files.StatFs(path.c_str(), &fs) != 0) throw Error(SystemMessage("stat", path));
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
  if (files.Stat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  // The device must differ from the root's: where /dev is a plain directory on a tmpfs root, every
  // path on that root would otherwise match. A separate tmpfs mounted below /dev has its own
  // st_dev and gives false. If /dev or / cannot be looked at, the answer is false, not an error.
  return files.Stat("/dev", &dev) == 0 && files.Stat("/", &root) == 0 && dev.st_dev != root.st_dev && st.st_dev == dev.st_dev;
}

std::string SystemMessage(std::string_view op, const std::string& path) {
  const std::string reason = std::strerror(errno);  // before anything else can change errno
  return std::string(op) + " '" + Escaped(path, kPathChars) + "': " + reason;
}

bool IsDirectory(FileSystem& fs, const std::string& path) {
  struct stat st;
  if (fs.Stat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  return S_ISDIR(st.st_mode);
}

Fd OpenRegularFile(FileSystem& fs, const std::string& path, struct stat& st) {
  Fd in(fs.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
  if (in.fd < 0) throw Error(SystemMessage("open", path));
  // The type is checked on the open descriptor, not the path, so the file checked is the file read
  // even if the path is replaced meanwhile.
  if (fs.Fstat(in.fd, &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISDIR(st.st_mode)) {
    // Opening a directory for reading succeeds, so errno is set by hand to give the reason a read
    // of it would.
    errno = EISDIR;
    throw Error(SystemMessage("read", path));
  }
  if (!S_ISREG(st.st_mode)) throw Error("read '" + Escaped(path, kPathChars) + "': not a regular file");
  return in;
}

size_t ReadSome(FileSystem& fs, int fd, char* buf, size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = fs.Read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    // EAGAIN: a file opened without blocking that has nothing yet; a regular file never does.
    if (errno != EINTR && errno != EAGAIN) throw Error(SystemMessage("read", path));
  }
}

uint64_t FileSize(FileSystem& fs, int fd, const std::string& path) {
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) throw Error(SystemMessage("stat", path));
  return static_cast<uint64_t>(st.st_size);
}

size_t ReadAt(FileSystem& fs, int fd, char* buf, size_t size, uint64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = fs.ReadAt(fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw Error(SystemMessage("read", path));
    }
    // The end of the file gives a short count: 100 bytes asked at offset 50 of a 120-byte file
    // return 70.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void WriteAllAt(FileSystem& fs, int fd, std::string_view data, uint64_t offset, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = fs.WriteAt(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
    // A positioned write leaves the descriptor's own offset alone, so the offset must advance in
    // step with the data.
    offset += static_cast<uint64_t>(n);
  }
}

Fd ScratchFile(FileSystem& fs, const std::string& dir) {
  Fd fd(fs.Open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.fd >= 0) return fd;
  // Any failure of the unnamed file leads here, whatever its errno; an error thrown below carries
  // the memory file's reason instead.
  fd = Fd(fs.MemoryFile("scratch", MFD_CLOEXEC));
  if (fd.fd < 0) throw Error(SystemMessage("open", dir + "/(scratch)"));
  return fd;
}

std::string ReadFile(FileSystem& fs, const std::string& path) {
  struct stat st;
  Fd in = OpenRegularFile(fs, path, st);
  // Read straight into the text, one byte beyond the size first seen: a file that grew meanwhile
  // is read to its end as well.
  std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of size 0 returns 0 and would
    // pass for the end. A file of steady size 10 gets 11 bytes and never grows; one reporting size
    // 0 but holding more goes from 1 to 8193, then 16386.
    if (have == content.size()) content.resize(content.size() + std::max<size_t>(content.size(), kBlockSize));
    const size_t n = ReadSome(fs, in.fd, content.data() + have, content.size() - have, path);
    if (n == 0) break;
    have += n;
  }
  // Cuts off the zero bytes that no read filled.
  content.resize(have);
  return content;
}

}  // namespace synth
