#include "synth/outdir_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "synth/error.h"

namespace synth {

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

}  // namespace synth
