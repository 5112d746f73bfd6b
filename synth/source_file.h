// An asset's source files: each opened once, read whole, copied exactly, and checked unchanged.
//
// This file owns change detection for everything an asset reads from its source. A source may
// be rewritten while a run reads it; what the run hashes and what it ships must then be refused
// rather than mixed: a file is read through one descriptor, and after each read or copy its
// state (which file, size, modification and change time) is compared with its state when it was
// opened, and a copy's own fingerprint with the one it must have. Memory stays the same
// whatever a file's size: it is read and copied in pieces.
//
//   synth::SourceFile in(fs, "/repo/build/function/bootstrap", "/repo/build/function");
//   synth::Fingerprinted read = in.Fingerprint();            // hashed, checked unchanged
//   synth::NewFile out(outdir, name, in.Mode());
//   in.CopyTo(out.fd(), out.Path(), &read);                   // the same bytes, or it throws
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "synth/error.h"
#include "synth/files.h"

namespace synth {

/// A file's content fingerprint (fingerprint.h) and the number of bytes it was read from.
struct Fingerprinted {
  uint64_t size = 0;
  std::string fingerprint;
};

/// The error for an asset `source` that changed while it was being staged.
Error ChangedWhileStaged(const std::string& source);

/// A regular file of an asset, open for reading, with its state when it was opened.
class SourceFile {
 public:
  /// Opens the file at `path` of the asset `source` for reading, refusing anything but a
  /// regular file (a FIFO put in its place must not block the run): as no file or directory
  /// when `path` is the asset itself, as changed otherwise (the walk saw a file there).
  SourceFile(FileSystem& fs, const std::string& path, const std::string& source);
  /// The same on the machine's file system, for the units that are not handed the run's.
  SourceFile(const std::string& path, const std::string& source) : SourceFile(MachineFileSystem(), path, source) {}

  int fd() const { return fd_.fd; }
  /// The file's size and permission bits (the low nine) when it was opened.
  uint64_t Size() const { return static_cast<uint64_t>(opened_.st_size); }
  uint32_t Mode() const { return opened_.st_mode & 0777; }

  /// Reads the file whole, from its start, into its content fingerprint. Throws
  /// ChangedWhileStaged when it is not as it was opened once read: another file, its size,
  /// modification or change time changed, or the reads did not see all of it. The change time
  /// catches a file rewritten in place whose modification time was set back afterwards (rsync
  /// --inplace -t, cp -p, builds with fixed times): no one can set it back.
  Fingerprinted Fingerprint();

  /// Copies the file whole, from its start, to `out` (the path `to` in messages), the disk
  /// starting on the copy as it is made, and makes sure the copy holds the file's bytes as they
  /// were: with `expected`, the fingerprint of an earlier read of the file, that the copy has
  /// it; without, that the file is as it was opened, and, when only its change time moved (it
  /// was renamed over, its permissions changed, or it was rewritten in place with its times set
  /// back), that it still holds what was copied. Throws ChangedWhileStaged otherwise. Returns
  /// the copy's fingerprint.
  Fingerprinted CopyTo(int out, const std::string& to, const Fingerprinted* expected = nullptr);

  /// The descriptor, for reading the file as it was hashed once this object is done with it.
  Fd Release() { return std::move(fd_); }

 private:
  /// Throws ChangedWhileStaged when the file is not as `before` after `read` bytes of it were
  /// read (the change time aside, unless `change_time`); returns its state now.
  struct stat CheckUnchanged(const struct stat& before, uint64_t read, bool change_time) const;

  FileSystem* fs_;
  std::string path_;
  std::string source_;
  Fd fd_;
  struct stat opened_;
};

}  // namespace synth
