/*
 * Forwards file operations one to one to Linux system calls and C library functions. Results come
 * back as the call gave them, with errno left for the caller: nothing here retries an interrupted
 * call, completes a short read or write, or throws. Callers reach these methods through the
 * FileSystem interface, and MachineFileSystem hands out the one shared instance.
 */
#include "synth/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

namespace synth {

// Gives a short word for each kind of call. The switch has no default, so a compiler that warns
// about unhandled enumerators can point out a new one.
std::string_view FileCallName(FileCall call) {
  switch (call) {
    case FileCall::kOpen: return "open";
    case FileCall::kRead: return "read";
    case FileCall::kWrite: return "write";
    case FileCall::kSeek: return "seek";
    case FileCall::kClose: return "close";
    case FileCall::kStat: return "stat";
    case FileCall::kFlush: return "flush";
    case FileCall::kName: return "name";
    case FileCall::kRemove: return "remove";
    case FileCall::kMake: return "make";
    case FileCall::kLock: return "lock";
    case FileCall::kMode: return "mode";
  }
  return "?";
}

int SystemFileSystem::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
// A relative path is resolved against dir_fd; an absolute one ignores it.
int SystemFileSystem::OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}
ssize_t SystemFileSystem::Read(int fd, void* buf, size_t size) { return ::read(fd, buf, size); }
// Reads at the given offset and leaves the descriptor's own position alone, unlike Read.
ssize_t SystemFileSystem::ReadAt(int fd, void* buf, size_t size, off_t offset) {
  return ::pread(fd, buf, size, offset);
}
ssize_t SystemFileSystem::Write(int fd, const void* buf, size_t size) { return ::write(fd, buf, size); }
ssize_t SystemFileSystem::WriteAt(int fd, const void* buf, size_t size, off_t offset) {
  return ::pwrite(fd, buf, size, offset);
}
off_t SystemFileSystem::Seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int SystemFileSystem::Close(int fd) { return ::close(fd); }
// The copy shares its file position and any flock lock with the original descriptor.
int SystemFileSystem::Dup(int fd) { return ::dup(fd); }
int SystemFileSystem::MemoryFile(const char* name, unsigned int flags) { return ::memfd_create(name, flags); }
int SystemFileSystem::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int SystemFileSystem::Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int SystemFileSystem::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int SystemFileSystem::StatFs(const char* path, struct statfs* st) { return ::statfs(path, st); }
int SystemFileSystem::Access(const char* path, int mode) { return ::access(path, mode); }
// With a null buffer realpath allocates the result, so the caller has to release it with free;
// null means failure.
char* SystemFileSystem::RealPath(const char* path) { return ::realpath(path, nullptr); }
// The link's text is not null-terminated and is cut silently at size, so only the returned length
// tells where it ends.
ssize_t SystemFileSystem::ReadLink(const char* path, char* buf, size_t size) { return ::readlink(path, buf, size); }
// Fills the buffer with raw directory records of varying length; 0 marks the end of the directory.
ssize_t SystemFileSystem::ReadDirectory(int fd, void* buf, size_t size) { return ::getdents64(fd, buf, size); }
int SystemFileSystem::Fsync(int fd) { return ::fsync(fd); }
// Flushes the whole file system that holds fd, not just that file.
int SystemFileSystem::SyncFs(int fd) { return ::syncfs(fd); }
int SystemFileSystem::SyncFileRange(int fd, off_t offset, off_t size, unsigned int flags) {
  return ::sync_file_range(fd, offset, size, flags);
}
int SystemFileSystem::RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  // renameat itself where no flag asks for renameat2: the older kernels' call.
  return flags == 0 ? ::renameat(from_dir, from, to_dir, to) : ::renameat2(from_dir, from, to_dir, to, flags);
}
int SystemFileSystem::LinkAt(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}
int SystemFileSystem::Symlink(const char* target, const char* path) { return ::symlink(target, path); }
int SystemFileSystem::UnlinkAt(int dir_fd, const char* path, int flags) { return ::unlinkat(dir_fd, path, flags); }
int SystemFileSystem::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int SystemFileSystem::MkdirAt(int dir_fd, const char* path, mode_t mode) { return ::mkdirat(dir_fd, path, mode); }
// Overwrites the trailing XXXXXX of pattern in place, so it must be a writable buffer.
char* SystemFileSystem::MakeTempDirectory(char* pattern) { return ::mkdtemp(pattern); }
int SystemFileSystem::Flock(int fd, int operation) { return ::flock(fd, operation); }
int SystemFileSystem::Chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int SystemFileSystem::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

FileSystem& MachineFileSystem() {
  // Built on the first call, which C++ makes safe across threads, and shared by all callers
  // afterwards.
  static SystemFileSystem system;
  return system;
}

}  // namespace synth
