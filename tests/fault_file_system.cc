/*
 * Forwards each file-system call to the machine's own through `system_`, unless the test has
 * picked that call to fail. Every override first asks `Allow`, which counts the call by kind and
 * compares the count with the picks. When refused, the override returns -1, or nullptr where it
 * yields a pointer, with errno already set, so callers see an ordinary system failure. The counts
 * run for the object's whole life, so a pick has to be set before its call number has gone by.
 */
#include "tests/fault_file_system.h"

#include <cerrno>
#include <utility>

namespace testing_support {

using synth::FileCall;

// There is one slot for a failure, so a second `FailAt` replaces the first, while an action or a
// stop can be set beside it.
void FaultFileSystem::FailAt(FileCall kind, int nth, int error) {
  fail_ = Pick{kind, nth};
  fail_errno_ = error;
}

void FaultFileSystem::BeforeCall(FileCall kind, int nth, std::function<void()> action) {
  before_ = Pick{kind, nth};
  action_ = std::move(action);
}

void FaultFileSystem::StopAt(FileCall kind, int nth) { stop_ = Pick{kind, nth}; }

// Counts before deciding, so refused calls use up numbers too. After FailAt(kWrite, 2, ENOSPC),
// the first write has n = 1 and passes, the second has n = 2 and fails, and the third passes
// again.
bool FaultFileSystem::Allow(FileCall kind) {
  const int n = ++counts_[static_cast<size_t>(kind)];
  const auto picked = [&](const std::optional<Pick>& p) { return p && p->kind == kind && p->nth == n; };
  // The stop stays set and covers all kinds. It is tested first, so once stopped no action runs
  // and EIO wins over the errno given to `FailAt`.
  if (picked(stop_)) stopped_ = true;
  if (stopped_) {
    errno = EIO;
    return false;
  }
  // Runs before errno is set below, so the action's own calls cannot overwrite the chosen error.
  // If both picks name the same call, the action happens and the call then fails.
  if (picked(before_)) action_();
  if (picked(fail_)) {
    errno = fail_errno_;
    return false;
  }
  return true;
}

// A failed stat may leave `st` unfilled, so the hook sees successful results only.
int FaultFileSystem::StatDone(int result, struct stat* st) {
  if (result == 0 && on_stat) on_stat(*st);
  return result;
}

// A refused open never reaches the system, so flags such as O_CREAT or O_TRUNC have no effect on
// the disk.
int FaultFileSystem::Open(const char* path, int flags, mode_t mode) {
  return Allow(FileCall::kOpen) ? system_.Open(path, flags, mode) : -1;
}
int FaultFileSystem::OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  return Allow(FileCall::kOpen) ? system_.OpenAt(dir_fd, path, flags, mode) : -1;
}
ssize_t FaultFileSystem::Read(int fd, void* buf, size_t size) {
  return Allow(FileCall::kRead) ? system_.Read(fd, buf, size) : -1;
}
ssize_t FaultFileSystem::ReadAt(int fd, void* buf, size_t size, off_t offset) {
  return Allow(FileCall::kRead) ? system_.ReadAt(fd, buf, size, offset) : -1;
}
ssize_t FaultFileSystem::Write(int fd, const void* buf, size_t size) {
  return Allow(FileCall::kWrite) ? system_.Write(fd, buf, size) : -1;
}
ssize_t FaultFileSystem::WriteAt(int fd, const void* buf, size_t size, off_t offset) {
  return Allow(FileCall::kWrite) ? system_.WriteAt(fd, buf, size, offset) : -1;
}
off_t FaultFileSystem::Seek(int fd, off_t offset, int whence) {
  return Allow(FileCall::kSeek) ? system_.Seek(fd, offset, whence) : -1;
}
int FaultFileSystem::Close(int fd) {
  // A stopped process's descriptors are closed all the same, by its end.
  const bool allowed = Allow(FileCall::kClose);
  // Closes even when refused, so after a -1 from here the descriptor is gone and must not be used
  // again.
  const int result = system_.Close(fd);
  return allowed ? result : -1;
}
// Shares the open count: after an open and a dup, the next open is number 3.
int FaultFileSystem::Dup(int fd) { return Allow(FileCall::kOpen) ? system_.Dup(fd) : -1; }
int FaultFileSystem::MemoryFile(const char* name, unsigned int flags) {
  return Allow(FileCall::kOpen) ? system_.MemoryFile(name, flags) : -1;
}
int FaultFileSystem::Stat(const char* path, struct stat* st) {
  return Allow(FileCall::kStat) ? StatDone(system_.Stat(path, st), st) : -1;
}
int FaultFileSystem::Lstat(const char* path, struct stat* st) {
  return Allow(FileCall::kStat) ? StatDone(system_.Lstat(path, st), st) : -1;
}
int FaultFileSystem::Fstat(int fd, struct stat* st) {
  return Allow(FileCall::kStat) ? StatDone(system_.Fstat(fd, st), st) : -1;
}
// Counted with the stats, but `on_stat` is not called, since it takes a `struct stat`.
int FaultFileSystem::StatFs(const char* path, struct statfs* st) {
  return Allow(FileCall::kStat) ? system_.StatFs(path, st) : -1;
}
int FaultFileSystem::Access(const char* path, int mode) {
  return Allow(FileCall::kStat) ? system_.Access(path, mode) : -1;
}
char* FaultFileSystem::RealPath(const char* path) {
  return Allow(FileCall::kStat) ? system_.RealPath(path) : nullptr;
}
// Link and directory reads advance the same count as file reads, which matters when choosing `nth`
// for kRead.
ssize_t FaultFileSystem::ReadLink(const char* path, char* buf, size_t size) {
  return Allow(FileCall::kRead) ? system_.ReadLink(path, buf, size) : -1;
}
ssize_t FaultFileSystem::ReadDirectory(int fd, void* buf, size_t size) {
  return Allow(FileCall::kRead) ? system_.ReadDirectory(fd, buf, size) : -1;
}
int FaultFileSystem::Fsync(int fd) { return Allow(FileCall::kFlush) ? system_.Fsync(fd) : -1; }
int FaultFileSystem::SyncFs(int fd) { return Allow(FileCall::kFlush) ? system_.SyncFs(fd) : -1; }
int FaultFileSystem::SyncFileRange(int fd, off_t offset, off_t size, unsigned int flags) {
  return Allow(FileCall::kFlush) ? system_.SyncFileRange(fd, offset, size, flags) : -1;
}
// Renames, hard links and symlinks are numbered together in the order they are made.
int FaultFileSystem::RenameAt(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  return Allow(FileCall::kName) ? system_.RenameAt(from_dir, from, to_dir, to, flags) : -1;
}
int FaultFileSystem::LinkAt(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return Allow(FileCall::kName) ? system_.LinkAt(from_dir, from, to_dir, to, flags) : -1;
}
int FaultFileSystem::Symlink(const char* target, const char* path) {
  return Allow(FileCall::kName) ? system_.Symlink(target, path) : -1;
}
int FaultFileSystem::UnlinkAt(int dir_fd, const char* path, int flags) {
  return Allow(FileCall::kRemove) ? system_.UnlinkAt(dir_fd, path, flags) : -1;
}
int FaultFileSystem::Mkdir(const char* path, mode_t mode) {
  return Allow(FileCall::kMake) ? system_.Mkdir(path, mode) : -1;
}
int FaultFileSystem::MkdirAt(int dir_fd, const char* path, mode_t mode) {
  return Allow(FileCall::kMake) ? system_.MkdirAt(dir_fd, path, mode) : -1;
}
// When refused, `pattern` is left as the caller passed it.
char* FaultFileSystem::MakeTempDirectory(char* pattern) {
  return Allow(FileCall::kMake) ? system_.MakeTempDirectory(pattern) : nullptr;
}
int FaultFileSystem::Flock(int fd, int operation) {
  return Allow(FileCall::kLock) ? system_.Flock(fd, operation) : -1;
}
int FaultFileSystem::Chmod(const char* path, mode_t mode) {
  return Allow(FileCall::kMode) ? system_.Chmod(path, mode) : -1;
}
int FaultFileSystem::Fchmod(int fd, mode_t mode) { return Allow(FileCall::kMode) ? system_.Fchmod(fd, mode) : -1; }

}  // namespace testing_support
