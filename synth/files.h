// The file layer's basics: open descriptors, whole reads and writes, flushes, and the one form
// of a system error's message.
//
// Everything above reads and writes files through these, so that an interrupted system call is
// repeated, a FIFO never blocks the run and every failure throws synth::Error with the
// operation, the path (escaped) and the system's reason.
//
//   synth::Fd dir = synth::OpenDirectory("cdk.out");
//   std::string text = synth::ReadFile("cdk.out/manifest.json");
//   synth::FlushToDisk("cdk.out");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace synth {

/// Size of the blocks in which files are read for hashing.
inline constexpr size_t kBlockSize = 8192;
/// Size of the pieces in which files are copied (and binary content hashed).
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
std::string ReadFile(const std::string& path);

/// Writes all of `data` to `fd`, resuming after short writes and interrupted calls; `path`
/// names the file in messages.
void WriteAll(int fd, std::string_view data, const std::string& path);

/// Opens the directory `dir` for reading, as an anchor for the *at calls and for flushes.
Fd OpenDirectory(const std::string& dir);

/// Flushes the open file or directory `fd` to disk (fsync); `path` names it in messages.
void Flush(int fd, const std::string& path);

/// Flushes the file or directory at `path` to disk (fsync). A link at `path` is not followed.
void FlushToDisk(const std::string& path);

/// Beyond this many files to flush at once, one flush of the whole file system (syncfs) costs
/// less than a flush of each: each fsync commits the file system's journal on its own.
inline constexpr size_t kFilesFlushedOneByOne = 4;

/// Flushes everything written to the file system that holds `fd` (syncfs); `path` names it in
/// messages. One call, however many files it covers.
void FlushFileSystem(int fd, const std::string& path);

/// "op 'path': reason" for the current errno.
std::string SystemMessage(std::string_view op, const std::string& path);

}  // namespace synth
