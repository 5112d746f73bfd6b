// The file layer's basics: open descriptors, whole reads and writes, flushes, and the one form
// of a system error's message.
//
// A call through these repeats an interrupted system call, never blocks the run on a FIFO, and
// throws synth::Error with the operation, the path (escaped) and the system's reason when it
// fails; the units above use them for the reads, writes and flushes they share.
//
// Each takes the run's file system (synth/file_system.h) first.
//
//   synth::Fd dir = synth::OpenDirectory(fs, "cdk.out");
//   std::string text = synth::ReadFile(fs, "cdk.out/manifest.json");
//   synth::FlushToDisk(fs, "cdk.out");
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "synth/file_system.h"

namespace synth {

/// Size of the blocks in which a file already there is read to compare it with what is to be
/// written, and by which a whole read grows its text past the size first seen.
inline constexpr size_t kBlockSize = 8192;
/// Size of the pieces in which a large file is read, hashed and copied (synth/source_file.h).
inline constexpr size_t kCopySize = 16 * kBlockSize;

/// An open file descriptor, closed when it goes out of scope; -1 when none.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

/// The whole content of a file; refuses anything that is not a regular file (a FIFO would
/// otherwise block the run).
std::string ReadFile(FileSystem& fs, const std::string& path);

/// True when `path` (links followed) is a directory; throws synth::Error when it cannot be
/// looked at (nothing there, or no permission).
bool IsDirectory(FileSystem& fs, const std::string& path);

/// Opens the regular file at `path` for reading (links followed, without blocking on a FIFO put
/// in its place) and fills `st`; throws synth::Error when it cannot be opened or is no regular
/// file.
Fd OpenRegularFile(FileSystem& fs, const std::string& path, struct stat& st);

/// One read of at most `size` bytes from `fd` at its offset, repeated when interrupted; 0 at the
/// end of the file. Throws synth::Error naming `path` when the read fails.
size_t ReadSome(FileSystem& fs, int fd, char* buf, size_t size, const std::string& path);

/// The size of the file open as `fd`; throws synth::Error naming `path` when it cannot be had.
uint64_t FileSize(FileSystem& fs, int fd, const std::string& path);

/// Reads up to `size` bytes from `fd` at `offset`, as many as the file holds there; fewer only
/// at the file's end. Throws synth::Error naming `path` when a read fails.
size_t ReadAt(FileSystem& fs, int fd, char* buf, size_t size, uint64_t offset, const std::string& path);

/// Writes all of `data` to `fd` at `offset`, resuming after short writes and interrupted calls;
/// `path` names the file in messages.
void WriteAllAt(FileSystem& fs, int fd, std::string_view data, uint64_t offset, const std::string& path);

/// An unnamed file for reading and writing, in `dir` where its file system makes such files and
/// in memory otherwise: scratch space that disappears with its descriptor, whatever ends the
/// run. Throws synth::Error when neither can be made.
Fd ScratchFile(FileSystem& fs, const std::string& dir);

/// Writes all of `data` to `fd`, resuming after short writes and interrupted calls; `path`
/// names the file in messages.
void WriteAll(FileSystem& fs, int fd, std::string_view data, const std::string& path);

/// WriteAll without the exception, for standard output and error: false (errno says why) when
/// not all of `data` could be written.
bool TryWriteAll(int fd, std::string_view data);

/// Opens the directory `dir` for reading, as an anchor for the *at calls and for flushes.
Fd OpenDirectory(FileSystem& fs, const std::string& dir);

/// Flushes the open file or directory `fd` to disk (fsync); `path` names it in messages.
void Flush(FileSystem& fs, int fd, const std::string& path);

/// Flushes the file or directory at `path` to disk (fsync). A link at `path` is not followed.
void FlushToDisk(FileSystem& fs, const std::string& path);

/// Beyond this many files to flush at once, one flush of the whole file system (syncfs) costs
/// less than a flush of each: each fsync commits the file system's journal on its own.
inline constexpr size_t kFilesFlushedOneByOne = 4;

/// Flushes everything written to the file system that holds `fd` (syncfs); `path` names it in
/// messages. One call, however many files it covers.
void FlushFileSystem(FileSystem& fs, int fd, const std::string& path);

/// Gives the open file or directory `fd` exactly the permission bits `mode` (the low nine),
/// whatever the process umask took away when it was made; `path` names it in messages.
void SetMode(FileSystem& fs, int fd, mode_t mode, const std::string& path);

/// Gives the file or directory at `path` exactly the permission bits `mode`, as SetMode does.
void SetPathMode(FileSystem& fs, const std::string& path, mode_t mode);

/// True when the file or directory at `path` (links followed) lies on a file system of the
/// kernel's own making (procfs, sysfs, debugfs, tracefs, securityfs, cgroup, bpf, or the device
/// tree of /dev): its entries report sizes and contents that no file on a disk has. Throws
/// synth::Error when `path` cannot be looked at.
bool OnKernelFileSystem(FileSystem& fs, const std::string& path);

/// The same calls on the machine's file system, for the units that are not handed the run's.
inline std::string ReadFile(const std::string& path) { return ReadFile(MachineFileSystem(), path); }
inline bool IsDirectory(const std::string& path) { return IsDirectory(MachineFileSystem(), path); }
inline Fd OpenRegularFile(const std::string& path, struct stat& st) {
  return OpenRegularFile(MachineFileSystem(), path, st);
}
inline size_t ReadSome(int fd, char* buf, size_t size, const std::string& path) {
  return ReadSome(MachineFileSystem(), fd, buf, size, path);
}
inline uint64_t FileSize(int fd, const std::string& path) { return FileSize(MachineFileSystem(), fd, path); }
inline size_t ReadAt(int fd, char* buf, size_t size, uint64_t offset, const std::string& path) {
  return ReadAt(MachineFileSystem(), fd, buf, size, offset, path);
}
inline void WriteAllAt(int fd, std::string_view data, uint64_t offset, const std::string& path) {
  WriteAllAt(MachineFileSystem(), fd, data, offset, path);
}
inline Fd ScratchFile(const std::string& dir) { return ScratchFile(MachineFileSystem(), dir); }
inline void WriteAll(int fd, std::string_view data, const std::string& path) {
  WriteAll(MachineFileSystem(), fd, data, path);
}
inline Fd OpenDirectory(const std::string& dir) { return OpenDirectory(MachineFileSystem(), dir); }
inline void Flush(int fd, const std::string& path) { Flush(MachineFileSystem(), fd, path); }
inline void FlushToDisk(const std::string& path) { FlushToDisk(MachineFileSystem(), path); }
inline void FlushFileSystem(int fd, const std::string& path) { FlushFileSystem(MachineFileSystem(), fd, path); }
inline void SetMode(int fd, mode_t mode, const std::string& path) { SetMode(MachineFileSystem(), fd, mode, path); }
inline void SetPathMode(const std::string& path, mode_t mode) { SetPathMode(MachineFileSystem(), path, mode); }
inline bool OnKernelFileSystem(const std::string& path) { return OnKernelFileSystem(MachineFileSystem(), path); }

/// "op 'path': reason" for the current errno.
std::string SystemMessage(std::string_view op, const std::string& path);

}  // namespace synth
