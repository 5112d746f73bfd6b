// A file system for tests: the machine's, but for the call a test picks.
//
// Every call passes to the machine's file system and is counted by its kind (synth::FileCall).
// A test picks the Nth call of one kind, and there the file system
//   - fails it with an errno of the test's choosing (`FailAt`), as a full disk or a broken
//     device would, the process going on;
//   - runs an action of the test's first and then makes the call (`BeforeCall`): the source
//     rewritten between two reads, deterministically, where a process of its own would race;
//   - stops (`StopAt`): that call and every later one fails with EIO and changes nothing, so
//     that the disk stays as a process killed at that call leaves it.
// A test that looks at stat results may also change them (`on_stat`), to see what a clock
// finer than the machine's would have given.
//
//   testing_support::FaultFileSystem fs;
//   fs.FailAt(synth::FileCall::kFlush, 1, EIO);
//   EXPECT_THROW(WriteTheAssembly(fs), synth::Error);
//   EXPECT_EQ(fs.Count(synth::FileCall::kName), 0);  // nothing named
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "synth/file_system.h"

namespace testing_support {

class FaultFileSystem final : public synth::FileSystem {
 public:
  /// Fails the `nth` call of `kind` (counted from 1) with `error`.
  void FailAt(synth::FileCall kind, int nth, int error);
  /// Runs `action` before the `nth` call of `kind` is made.
  void BeforeCall(synth::FileCall kind, int nth, std::function<void()> action);
  /// From the `nth` call of `kind` on, every call fails with EIO and changes nothing (closing
  /// a descriptor aside, which a killed process's kernel does too).
  void StopAt(synth::FileCall kind, int nth);
  /// True once a stop was reached.
  bool Stopped() const { return stopped_; }
  /// How many calls of `kind` were made (the failed ones included).
  int Count(synth::FileCall kind) const { return counts_[static_cast<size_t>(kind)]; }

  /// Called with every successful stat's result (stat, lstat, fstat), which it may change.
  std::function<void(struct stat&)> on_stat;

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

 private:
  struct Pick {
    synth::FileCall kind;
    int nth;
  };
  /// Counts a call of `kind`; false (errno set) when the call is to fail.
  bool Allow(synth::FileCall kind);
  int StatDone(int result, struct stat* st);

  synth::SystemFileSystem system_;
  std::array<int, synth::kFileCallKinds> counts_{};
  std::optional<Pick> fail_;
  int fail_errno_ = 0;
  std::optional<Pick> before_;
  std::function<void()> action_;
  std::optional<Pick> stop_;
  bool stopped_ = false;
};

}  // namespace testing_support
