#include "synth/outdir_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "synth/atomic_file.h"
#include "synth/error.h"

namespace synth {

Fd LockDirectory(const std::string& dir, const OwnNames& own) {
  Fd fd = OpenDirectory(dir);
  while (::flock(fd.fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // A file system without flock (NFS emulates it with byte-range locks, which a directory
    // opened for reading cannot take): runs here do not take turns, and a temporary there may
    // be another run's.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EBADF || errno == ENOSYS) return fd;
    throw Error(SystemMessage("lock", dir));
  }
  // Locked: a temporary here is one a killed run left.
  RemoveLeftoverTemporaries(fd.fd, dir, own);
  return fd;
}

}  // namespace synth
