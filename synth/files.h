// File-system helpers that never leave a half-written file behind.
//
// Every file of the assembly is written under a temporary name in its own directory and then
// renamed into place, so a reader (the toolkit, or a second run writing into the same
// directory) sees either the old file or the whole new one. Errors throw synth::Error with the
// operation, the path and the system's reason.
//
//   synth::WriteFileAtomic("cdk.out/manifest.json", text);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace synth {

/// Size of the blocks in which files are read and copied.
inline constexpr size_t kBlockSize = 8192;

/// An open file descriptor, closed when it goes out of scope; -1 when none.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

/// Reads until `size` bytes are in `buf` or the file ends; returns the count.
size_t ReadFull(int fd, char* buf, size_t size, const std::string& path);

/// The whole content of a file; refuses anything that is not a regular file (a FIFO would
/// otherwise block the run).
std::string ReadFile(const std::string& path);

/// Writes `content` to `path` through a temporary file and a rename; leaves `path` untouched
/// when it is already a regular file of ours, with a new file's permissions, holding `content`.
void WriteFileAtomic(const std::string& path, std::string_view content);

/// Copies the regular file `from` to `to` byte for byte, through a temporary file and a rename.
void CopyFileAtomic(const std::string& from, const std::string& to);

/// Copies the directory `from` to `to` entry by entry, leaving out entries named in `skip`;
/// the copy is built under a temporary name and renamed into place. When another writer put
/// `to` in place first, that copy is kept and ours is discarded.
void CopyDirectoryAtomic(const std::string& from, const std::string& to, const std::vector<std::string>& skip);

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
