// The one seam between the synthesis and the file system.
//
// A unit that opens, reads, writes, flushes, names, lists, looks at or locks files does it
// through a `FileSystem`, never by calling the system itself. Each call is the system call of
// the same name and answers as it does: a result, or -1 with errno set, so that the code above
// keeps its own handling of an interrupted call, a name already taken or a missing file. The
// real implementation, `SystemFileSystem`, is made once by the program's entry and handed to
// the application root (synth/app.h), which hands it down with the run's settings; a test hands
// in one of its own, which fails or stops the run at a chosen call (tests/fault_file_system.h).
//
//   synth::SystemFileSystem system;
//   synth::Fd fd(system.Open("cdk.out/manifest.json", O_RDONLY | O_CLOEXEC, 0));
//   struct stat st;
//   if (system.Fstat(fd.fd, &st) != 0) throw synth::Error(synth::SystemMessage("stat", path));
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace synth {

/// The kinds of call, as a test counts them to fail or stop at the Nth call of one kind.
enum class FileCall {
  kOpen,       // open, openat, dup, memfd_create
  kRead,       // read, pread, readlink, getdents
  kWrite,      // write, pwrite
  kSeek,       // lseek
  kClose,      // close
  kStat,       // stat, lstat, fstat, statfs, access, realpath
  kFlush,      // fsync, syncfs, sync_file_range
  kName,       // rename, renameat, renameat2, link, linkat, symlink
  kRemove,     // unlinkat
  kMake,       // mkdir, mkdirat, mkdtemp
  kLock,       // flock
  kMode,       // chmod, fchmod
};
inline constexpr int kFileCallKinds = static_cast<int>(FileCall::kMode) + 1;

/// The name of a kind of call ("open", "read", ...), for test listings and messages.
std::string_view FileCallName(FileCall call);

/// Every file-system call the synthesis makes. Each answers as the system call of its name does.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual int OpenAt(int dir_fd, const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Read(int fd, void* buf, size_t size) = 0;
  virtual ssize_t ReadAt(int fd, void* buf, size_t size, off_t offset) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t size) = 0;
  virtual ssize_t WriteAt(int fd, const void* buf, size_t size, off_t offset) = 0;
  virtual off_t Seek(int fd, off_t offset, int whence) = 0;
  virtual int Close(int fd) = 0;
  virtual int Dup(int fd) = 0;
  virtual int MemoryFile(const char* name, unsigned int flags) = 0;

  virtual int Stat(const char* path, struct stat* st) = 0;
  virtual int Lstat(const char* path, struct stat* st) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int StatFs(const char* path, struct statfs* st) = 0;
  virtual int Access(const char* path, int mode) = 0;
  /// realpath(path, nullptr): the caller frees what it gives.
  virtual char* RealPath(const char* path) = 0;
  virtual ssize_t ReadLink(const char* path, char* buf, size_t size) = 0;
  /// The next entries of the directory open as `fd`, as getdents64 gives them.
  virtual ssize_t ReadDirectory(int fd, void* buf, size_t size) = 0;

  virtual int Fsync(int fd) = 0;
  virtual int SyncFs(int fd) = 0;
  virtual int SyncFileRange(int fd, off_t offset, off_t size, unsigned int flags) = 0;

  virtual int RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) = 0;
  virtual int LinkAt(int from_dir, const char* from, int to_dir, const char* to, int flags) = 0;
  virtual int Symlink(const char* target, const char* path) = 0;
  virtual int UnlinkAt(int dir_fd, const char* path, int flags) = 0;
  virtual int Mkdir(const char* path, mode_t mode) = 0;
  virtual int MkdirAt(int dir_fd, const char* path, mode_t mode) = 0;
  /// mkdtemp: makes a new directory from `pattern` (ending in XXXXXX), which it fills in.
  virtual char* MakeTempDirectory(char* pattern) = 0;

  virtual int Flock(int fd, int operation) = 0;
  virtual int Chmod(const char* path, mode_t mode) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
};

/// The file system of the machine: each call is the system call itself.
class SystemFileSystem final : public FileSystem {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  int OpenAt(int dir_fd, const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buf, size_t size) override;
  ssize_t ReadAt(int fd, void* buf, size_t size, off_t offset) override;
  ssize_t Write(int fd, const void* buf, size_t size) override;
  ssize_t WriteAt(int fd, const void* buf, size_t size, off_t offset) override;
  off_t Seek(int fd, off_t offset, int whence) override;
  int Close(int fd) override;
  int Dup(int fd) override;
  int MemoryFile(const char* name, unsigned int flags) override;
  int Stat(const char* path, struct stat* st) override;
  int Lstat(const char* path, struct stat* st) override;
  int Fstat(int fd, struct stat* st) override;
  int StatFs(const char* path, struct statfs* st) override;
  int Access(const char* path, int mode) override;
  char* RealPath(const char* path) override;
  ssize_t ReadLink(const char* path, char* buf, size_t size) override;
  ssize_t ReadDirectory(int fd, void* buf, size_t size) override;
  int Fsync(int fd) override;
  int SyncFs(int fd) override;
  int SyncFileRange(int fd, off_t offset, off_t size, unsigned int flags) override;
  int RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) override;
  int LinkAt(int from_dir, const char* from, int to_dir, const char* to, int flags) override;
  int Symlink(const char* target, const char* path) override;
  int UnlinkAt(int dir_fd, const char* path, int flags) override;
  int Mkdir(const char* path, mode_t mode) override;
  int MkdirAt(int dir_fd, const char* path, mode_t mode) override;
  char* MakeTempDirectory(char* pattern) override;
  int Flock(int fd, int operation) override;
  int Chmod(const char* path, mode_t mode) override;
  int Fchmod(int fd, mode_t mode) override;
};

/// The machine's file system, for the units that the application root does not yet hand the
/// run's: what they read and write cannot be faulted in a test.
FileSystem& MachineFileSystem();

}  // namespace synth
