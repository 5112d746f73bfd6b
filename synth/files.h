// File-system helpers that never leave a half-written file behind.
//
// Every file of the assembly is written while it has no name of its own (an unnamed O_TMPFILE
// file, or a random temporary name where the file system has none) and then named in one step,
// so a reader (the toolkit, or a later run) sees either the old file or the whole new one.
// Temporary names carry 128 random bits: processes, pid namespaces and machines that share a
// volume never pick the same one, and what a killed run leaves never stands in a later run's
// way. While a named temporary exists, SIGINT, SIGTERM and SIGHUP wait until it is removed (or
// has become the final file), so an interrupted run leaves nothing behind. Errors throw
// synth::Error with the operation, the path and the system's reason.
//
//   synth::WriteFileAtomic("cdk.out/manifest.json", text);
//
//   synth::NewFile out("cdk.out", "asset.<sha256>.zip", 0644);
//   out.Write(bytes);
//   out.Commit("asset.1f2e....zip", /*durable=*/true);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

/// Writes `content` to `path` through an unnamed file and one rename; leaves `path` untouched
/// when it is already a regular file of ours, with a new file's permissions, holding `content`.
/// Only a regular file at `path` is replaced: anything else there (a folder, a link, a FIFO) is
/// left as it is and the write throws synth::Error naming it. With `durable`, the data reaches
/// the disk before the name exists (the caller flushes the directory). Returns true when it
/// made the name.
bool WriteFileAtomic(const std::string& path, std::string_view content, bool durable = false);

/// True when `path` is already a regular file of ours (not a link), with the permissions a new
/// file would get, holding exactly `content`; any doubt answers false.
bool HoldsExactly(const std::string& path, std::string_view content);

/// Throws synth::Error when something other than a regular file stands at `path` (a folder, a
/// link, a FIFO): a file the program writes there must not take the place of the user's entry.
void RequireFileOrNothing(const std::string& path);

/// A new file in a directory that has no name there until `Commit` gives it one. Where the
/// file system cannot make unnamed files it lives under a random temporary name, which the
/// destructor removes unless the file was committed.
class NewFile {
 public:
  /// Creates the file in `dir` with `mode` (less the umask). `label` is the name that messages
  /// use until the final one is known.
  NewFile(const std::string& dir, const std::string& label, mode_t mode);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.fd; }
  /// The directory and the label: the path messages name.
  const std::string& Path() const { return path_; }
  void Write(std::string_view data);
  /// Flushes what was written to disk (fsync).
  void Flush();
  /// Gives the file the name `name` in its directory, atomically replacing whatever is there
  /// (with `only_files`, only a regular file: anything else there is refused and left as it
  /// is). With `durable`, the data reaches the disk before the name exists; the name itself
  /// reaches it when the caller flushes the directory (FlushToDisk), which can wait until the
  /// run has made all of its new names, so that one flush covers them.
  void Commit(const std::string& name, bool durable, bool only_files = false);

 private:
  std::string dir_;
  std::string path_;
  Fd dir_fd_;
  Fd fd_;
  /// The temporary name, while the file has one.
  std::string temp_;
};

/// A new directory, built under a random temporary name in `dir` and renamed into place by
/// `Commit`; the destructor removes it with everything in it unless it was committed.
class NewDirectory {
 public:
  NewDirectory(const std::string& dir, const std::string& label);
  ~NewDirectory();
  NewDirectory(const NewDirectory&) = delete;
  NewDirectory& operator=(const NewDirectory&) = delete;

  /// Where to build: the temporary directory's path.
  const std::string& Path() const { return temp_path_; }
  /// Renames the directory to `name`, atomically replacing whatever is there. For a durable
  /// copy the caller flushes what it built before (FlushToDisk), and the directory holding the
  /// new name after, as for NewFile::Commit.
  void Commit(const std::string& name);

 private:
  std::string dir_;
  Fd dir_fd_;
  std::string temp_;
  std::string temp_path_;
  bool committed_ = false;
};

/// Copies `in` from its current offset to its end into `out` in pieces of kCopySize, handing
/// each piece to `observe` before it is written; returns the bytes copied. With `durable`, the
/// disk starts writing the copy while it is made, so that flushing it at the end finds most of
/// it done. `from` and `to` name the files in messages.
uint64_t CopyContent(int in, const std::string& from, int out, const std::string& to,
                     const std::function<void(std::string_view)>& observe, bool durable);

/// Reads `in` from its current offset to its end in pieces of kCopySize, handing each to
/// `observe`; returns the bytes read.
uint64_t ReadThrough(int in, const std::string& path, const std::function<void(std::string_view)>& observe);

/// Flushes the file or directory at `path` to disk (fsync). A link at `path` is not followed.
void FlushToDisk(const std::string& path);

/// Flushes the open file or directory `fd` to disk (fsync); `path` names it in messages.
void FlushToDisk(int fd, const std::string& path);

/// Beyond this many files to flush at once, one flush of the whole file system (syncfs) costs
/// less than a flush of each: each fsync commits the file system's journal on its own.
inline constexpr size_t kFilesFlushedOneByOne = 4;

/// Flushes everything written to the file system that holds `fd` (syncfs); `path` names it in
/// messages. One call, however many files it covers.
void FlushFileSystem(int fd, const std::string& path);

/// Takes an exclusive lock on the directory `dir` itself (flock), waiting while another process
/// holds it; the lock lasts until the returned descriptor is closed, or the process ends
/// however it ends. Where the file system has no such locks (some network file systems), the
/// descriptor comes back unlocked. Throws synth::Error when `dir` cannot be opened.
Fd LockDirectory(const std::string& dir);

/// Throws synth::Error when SIGINT, SIGTERM or SIGHUP arrived while a temporary name existed:
/// the unwinding removes the temporaries, and the signal then ends the process.
void ThrowIfInterrupted();

/// A name for a temporary entry beside `name`: "." + name + ".tmp-" + 32 random hex digits.
std::string TemporaryName(const std::string& name);

/// A test build of the program sets this to step in at named points of staging ("hashed",
/// "copying", "staged", and "tmpfile", where answering true makes the program act as on a file
/// system without unnamed files); the program itself leaves it null.
extern bool (*g_staging_hook)(std::string_view point, const std::string& path);

/// Runs the test build's hook for `point`; false when there is none.
inline bool StagingHook(std::string_view point, const std::string& path) {
  return g_staging_hook != nullptr && g_staging_hook(point, path);
}

/// What a directory entry is, as the listing tells without following links.
enum class EntryType { kFile, kDirectory, kLink, kOther };

/// One entry of a directory listing.
struct DirEntry {
  std::string name;
  EntryType type;
};

/// The entries of `dir` but "." and "..", in ascending byte order of name. Throws synth::Error
/// when the directory cannot be opened or read to its end: a listing is whole or refused.
std::vector<DirEntry> ListDirectory(const std::string& dir);

/// The target text of the symbolic link at `path`; throws synth::Error when it is none.
std::string ReadLink(const std::string& path);

/// "op 'path': reason" for the current errno.
std::string SystemMessage(std::string_view op, const std::string& path);

/// `path` cleaned lexically: repeated separators, "." and resolvable ".." removed.
std::string CleanPath(const std::string& path);

/// `path` resolved against the working directory and cleaned.
std::string AbsolutePath(const std::string& path);

/// The working directory; throws synth::Error when it cannot be determined.
std::string WorkingDirectory();

}  // namespace synth
