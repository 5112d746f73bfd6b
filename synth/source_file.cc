#include "synth/source_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string_view>

#include "synth/excerpt.h"
#include "synth/fingerprint.h"
#include "synth/interrupts.h"
#include "synth/test_hook.h"

namespace synth {
namespace {

// How much of a copy is written before the disk is asked to start on it.
constexpr uint64_t kWritebackWindow = 8 << 20;
// A file this small is read in pieces of kSmallPiece: each page of the buffer a run touches
// first costs a page fault, more than the extra reads cost a file of a few MiB.
constexpr uint64_t kSmallFile = 8 << 20;
constexpr size_t kSmallPiece = 32 << 10;

bool SameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Reads `in` from its start to its end in pieces of `piece` bytes through `buf`, handing each to
// `observe`, and writing it to `out` when that is open; returns the bytes read.
uint64_t StreamThrough(FileSystem& fs, char* buf, size_t piece, int in, const std::string& from, int out, const std::string& to,
                       const std::function<void(std::string_view)>& observe) {
  if (fs.Seek(in, 0, SEEK_SET) != 0) throw Error(SystemMessage("seek", from));
  uint64_t done = 0, written_back = 0;
  for (;;) {
    if (out >= 0) ThrowIfInterrupted();
    const size_t n = ReadSome(fs, in, buf, piece, from);
    if (n == 0) return done;
    observe(std::string_view(buf, n));
    done += n;
    if (out < 0) continue;
    WriteAll(fs, out, std::string_view(buf, n), to);
    if (done == n) TestHook("copying", from);
    if (done - written_back >= kWritebackWindow) {
      // Only a hint: the flush before the copy is named is what makes it durable.
      fs.SyncFileRange(out, static_cast<off_t>(written_back), static_cast<off_t>(done - written_back),
                       SYNC_FILE_RANGE_WRITE);
      written_back = done;
    }
  }
}

// A large file's pieces on the stack: a heap buffer this large is mapped, zeroed and unmapped
// again for every file. In a frame of its own, so that a small file's reading and hashing run
// no deeper on the stack than they need: each page of it they reach first costs a fault.
[[gnu::noinline]] uint64_t StreamLarge(FileSystem& fs, int in, const std::string& from, int out, const std::string& to,
                                       const std::function<void(std::string_view)>& observe) {
  char large[kCopySize];
  return StreamThrough(fs, large, sizeof large, in, from, out, to, observe);
}

// Reads `in` (of `size` bytes when opened) from its start to its end in pieces, handing each to
// `observe`, and writing it to `out` when that is open; returns the bytes read. A small file's
// pieces are on the heap, whose pages the run has in memory already.
uint64_t Stream(FileSystem& fs, int in, uint64_t size, const std::string& from, int out, const std::string& to,
                const std::function<void(std::string_view)>& observe) {
  if (size >= kSmallFile) return StreamLarge(fs, in, from, out, to, observe);
  const auto small = std::make_unique_for_overwrite<char[]>(kSmallPiece);
  return StreamThrough(fs, small.get(), kSmallPiece, in, from, out, to, observe);
}

}  // namespace

Error ChangedWhileStaged(const std::string& source) {
  return Error("Asset " + Escaped(source, kPathChars) +
               " changed while it was being staged, so it was not staged: run the synthesis again once nothing "
               "writes to it");
}

SourceFile::SourceFile(FileSystem& fs, const std::string& path, const std::string& source)
    : fs_(&fs), path_(path), source_(source), fd_(fs.Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0)) {
  if (fd_.fd < 0) throw Error(SystemMessage("open", path));
  if (fs.Fstat(fd_.fd, &opened_) != 0) throw Error(SystemMessage("stat", path));
  if (!S_ISREG(opened_.st_mode)) {
    if (path == source) throw Error("Asset " + Escaped(source, kPathChars) + " is expected to be either a directory or a regular file");
    throw ChangedWhileStaged(source);
  }
}

struct stat SourceFile::CheckUnchanged(const struct stat& before, uint64_t read, bool change_time) const {
  struct stat now;
  if (fs_->Fstat(fd_.fd, &now) != 0) throw Error(SystemMessage("stat", source_));
  if (now.st_dev != before.st_dev || now.st_ino != before.st_ino || now.st_size != before.st_size ||
      read != static_cast<uint64_t>(before.st_size) || !SameTime(now.st_mtim, before.st_mtim) ||
      (change_time && !SameTime(now.st_ctim, before.st_ctim))) {
    throw ChangedWhileStaged(source_);
  }
  return now;
}

Fingerprinted SourceFile::Fingerprint() {
  ContentFingerprinter fingerprint;
  const uint64_t n = Stream(*fs_, fd_.fd, Size(), path_, -1, "", [&](std::string_view bytes) { fingerprint.Update(bytes); });
  CheckUnchanged(opened_, n, /*change_time=*/true);
  return Fingerprinted{n, fingerprint.Finish()};
}

Fingerprinted SourceFile::CopyTo(int out, const std::string& to, const Fingerprinted* expected) {
  ContentFingerprinter copied;
  const uint64_t n = Stream(*fs_, fd_.fd, Size(), path_, out, to, [&](std::string_view bytes) { copied.Update(bytes); });
  // The change time aside: a rename over the file moves it without changing what was read.
  const struct stat now = CheckUnchanged(opened_, n, /*change_time=*/false);
  const Fingerprinted copy{n, copied.Finish()};
  if (expected != nullptr) {
    if (copy.size != expected->size || copy.fingerprint != expected->fingerprint) throw ChangedWhileStaged(source_);
    return copy;
  }
  if (SameTime(now.st_ctim, opened_.st_ctim)) return copy;
  // Read again while nothing changes the file: the copy is whole when it holds what the file
  // holds now.
  ContentFingerprinter again;
  const uint64_t m = Stream(*fs_, fd_.fd, Size(), path_, -1, "", [&](std::string_view bytes) { again.Update(bytes); });
  CheckUnchanged(now, m, /*change_time=*/true);
  if (again.Finish() != copy.fingerprint) throw ChangedWhileStaged(source_);
  return copy;
}

}  // namespace synth
