#include "synth/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/interrupts.h"
#include "synth/listing.h"
#include "synth/paths.h"
#include "synth/test_hook.h"

namespace synth {
namespace {

// Naming an unnamed file goes through /proc/self/fd: without /proc, files get temporary names.
bool CanNameUnnamedFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Removes `path` with everything under it, following no link.
void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Renames `from` to `to` within `dir_fd`, replacing whatever `to` is: a file, a link, or a
// directory (which a plain rename refuses to replace with a file, or when it is not empty). The
// replaced entry is swapped out in the same step and removed afterwards, so `to` never goes
// missing. `dir` and `to` name the entry in messages.
void ReplaceEntry(int dir_fd, const std::string& dir, const std::string& from, const std::string& to) {
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) return;
  const int err = errno;
  if (err == EISDIR || err == ENOTDIR || err == ENOTEMPTY || err == EEXIST) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_EXCHANGE) == 0) {
      RemoveTree(dir + "/" + from);  // what stood at `to`
      return;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // No exchange here: move the old entry aside first; `to` is missing for a moment.
      const std::string aside = TemporaryName(to);
      if (::renameat(dir_fd, to.c_str(), dir_fd, aside.c_str()) == 0) {
        if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0) {
          RemoveTree(dir + "/" + aside);
          return;
        }
        const int failed = errno;
        ::renameat(dir_fd, aside.c_str(), dir_fd, to.c_str());
        errno = failed;
        throw Error(SystemMessage("rename", dir + "/" + to));
      }
    }
  }
  errno = err;
  throw Error(SystemMessage("rename", dir + "/" + to));
}

// Compares the pieces it takes with the content of an open file, read a block at a time; stops
// the writer at the first difference.
class SameBytes : public TextSink {
 public:
  SameBytes(int fd, size_t size) : fd_(fd), size_(size) {}

  bool Take(std::string_view piece) override {
    if (piece.size() > size_ - taken_) return same_ = false;
    while (!piece.empty()) {
      if (pos_ == have_ && ReadBlock() <= 0) return same_ = false;
      const size_t n = std::min(piece.size(), have_ - pos_);
      if (std::memcmp(piece.data(), buf_ + pos_, n) != 0) return same_ = false;
      pos_ += n;
      taken_ += n;
      piece.remove_prefix(n);
    }
    return true;
  }

  /// True when everything taken matched and the file holds nothing beyond it.
  bool WholeFile() { return same_ && taken_ == size_ && pos_ == have_ && ReadBlock() == 0; }

 private:
  // The next block of the file into the buffer: its size, 0 at the end, -1 on an error.
  ssize_t ReadBlock() {
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    pos_ = 0;
    have_ = n > 0 ? static_cast<size_t>(n) : 0;
    return n;
  }

  int fd_;
  size_t size_;
  size_t taken_ = 0;
  bool same_ = true;
  char buf_[kBlockSize];
  size_t pos_ = 0;
  size_t have_ = 0;
};

}  // namespace

bool HoldsExactly(const std::string& path, std::string_view content) {
  return HoldsExactly(path, [content](TextSink& sink) { return sink.Take(content); });
}

bool HoldsExactly(const std::string& path, const Producer& produce) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.fd < 0) return false;
  struct stat st;
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if ((st.st_mode & 07777) != (0644 & ~mask)) return false;
  SameBytes same(in.fd, static_cast<size_t>(st.st_size));
  return produce(same) && same.WholeFile();
}

std::string TemporaryName(const std::string& name) {
  unsigned char bytes[16];
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("getrandom", name));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (const unsigned char b : bytes) {
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 0xF]);
  }
  return "." + name + ".tmp-" + suffix;
}

namespace {

// True when `entry` is a temporary of TemporaryName's making for a name `own` takes.
bool IsLeftoverTemporary(std::string_view entry, const OwnNames& own) {
  constexpr size_t kSuffix = std::string_view(".tmp-").size() + 32;
  if (entry.size() <= 1 + kSuffix || entry.front() != '.') return false;
  const std::string_view suffix = entry.substr(entry.size() - kSuffix);
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!suffix.starts_with(".tmp-") || !std::all_of(suffix.begin() + 5, suffix.end(), hex)) return false;
  return own && own(entry.substr(1, entry.size() - 1 - kSuffix));
}

}  // namespace

void RemoveLeftoverTemporaries(int dir_fd, const std::string& dir, const OwnNames& own) {
  std::vector<DirEntry> entries;
  try {
    entries = ListDirectory(dir);
  } catch (const Error&) {
    return;  // tidying up is no reason to stop a run
  }
  for (const DirEntry& entry : entries) {
    if (!IsLeftoverTemporary(entry.name, own)) continue;
    // A link goes as a link: unlinkat follows none.
    if (::unlinkat(dir_fd, entry.name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
      RemoveTree(dir + "/" + entry.name);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// NewFile

NewFile::NewFile(const std::string& dir, const std::string& label, mode_t mode, const std::string& temporary_of)
    : dir_(dir), path_(dir + "/" + label), dir_fd_(OpenDirectory(dir)) {
  if (CanNameUnnamedFiles() && !TestHook("tmpfile", path_)) {
    fd_ = Fd(::openat(dir_fd_.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd_.fd >= 0) return;
    // EOPNOTSUPP: this file system makes no unnamed files; EISDIR: the kernel knows no O_TMPFILE.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw Error(SystemMessage("open", path_));
  }
  HoldInterrupts();
  temp_ = TemporaryName(temporary_of.empty() ? label : temporary_of);
  fd_ = Fd(::openat(dir_fd_.fd, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd_.fd < 0) {
    const int err = errno;
    temp_.clear();
    ReleaseInterrupts();
    errno = err;
    throw Error(SystemMessage("open", path_));
  }
}

NewFile::~NewFile() {
  if (temp_.empty()) return;
  ::unlinkat(dir_fd_.fd, temp_.c_str(), 0);
  ReleaseInterrupts();
}

void NewFile::Write(std::string_view data) { WriteAll(fd_.fd, data, path_); }

void NewFile::Write(const Producer& produce) {
  struct Pieces : TextSink {
    NewFile& file;
    explicit Pieces(NewFile& f) : file(f) {}
    bool Take(std::string_view piece) override {
      file.Write(piece);
      return true;
    }
  } pieces(*this);
  produce(pieces);
}

void NewFile::Flush() { synth::Flush(fd_.fd, path_); }

void NewFile::Commit(const std::string& name, bool durable, bool only_files) {
  path_ = dir_ + "/" + name;
  if (durable) synth::Flush(fd_.fd, path_);
  if (temp_.empty()) {
    // Unnamed: link it in under its name, or, when that name is taken, under a temporary
    // name that then replaces it.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.fd);
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd_.fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno != EEXIST) throw Error(SystemMessage("link", path_));
      if (only_files) RequireFileOrNothing(path_);
      HoldInterrupts();
      temp_ = TemporaryName(name);
      if (::linkat(AT_FDCWD, proc.c_str(), dir_fd_.fd, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int err = errno;
        temp_.clear();
        ReleaseInterrupts();
        errno = err;
        throw Error(SystemMessage("link", path_));
      }
    }
  }
  if (!temp_.empty()) {
    if (::close(std::exchange(fd_.fd, -1)) != 0) throw Error(SystemMessage("close", path_));
    if (only_files) {
      // A plain rename, which refuses to replace a folder; what else might stand there was
      // looked at before.
      RequireFileOrNothing(path_);
      if (::renameat(dir_fd_.fd, temp_.c_str(), dir_fd_.fd, name.c_str()) != 0) {
        throw Error(SystemMessage("write", path_));
      }
    } else {
      ReplaceEntry(dir_fd_.fd, dir_, temp_, name);
    }
    temp_.clear();
    ReleaseInterrupts();
  } else if (::close(std::exchange(fd_.fd, -1)) != 0) {
    throw Error(SystemMessage("close", path_));
  }
}

// ---------------------------------------------------------------------------------------------
// NewDirectory

NewDirectory::NewDirectory(const std::string& dir, const std::string& label)
    : dir_(dir), dir_fd_(OpenDirectory(dir)) {
  HoldInterrupts();
  temp_ = TemporaryName(label);
  temp_path_ = dir + "/" + temp_;
  if (::mkdirat(dir_fd_.fd, temp_.c_str(), 0755) != 0) {
    const int err = errno;
    ReleaseInterrupts();
    errno = err;
    throw Error(SystemMessage("mkdir", dir + "/" + label));
  }
}

NewDirectory::~NewDirectory() {
  if (committed_) return;
  RemoveTree(temp_path_);
  ReleaseInterrupts();
}

void NewDirectory::Commit(const std::string& name) {
  ReplaceEntry(dir_fd_.fd, dir_, temp_, name);
  committed_ = true;
  ReleaseInterrupts();
}

// ---------------------------------------------------------------------------------------------
// NameBatch

void NameBatch::Add(std::unique_ptr<NewFile> file, std::string name, bool only_files, OnFailure on_failure) {
  entries_.push_back(
      Entry{.name = std::move(name), .file = std::move(file), .only_files = only_files, .on_failure = on_failure});
}

void NameBatch::Add(std::unique_ptr<NewDirectory> folder, std::string name, std::vector<std::string> flush,
                    OnFailure on_failure) {
  entries_.push_back(Entry{
      .name = std::move(name), .folder = std::move(folder), .flush = std::move(flush), .on_failure = on_failure});
}

bool NameBatch::CommitKept(int dir_fd, const std::string& dir) {
  std::erase_if(entries_, [](const Entry& e) { return e.on_failure == OnFailure::kDrop; });
  return Commit(dir_fd, dir);
}

bool NameBatch::Commit(int dir_fd, const std::string& dir) {
  if (entries_.empty()) return false;
  // Whatever happens from here on, the entries are this call's: a flush that failed is not
  // tried again (a second fsync after a failed one can succeed with the data lost), and what
  // was not named is removed with them.
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  // A signal held while a temporary waited for its name ends the run here, before any name.
  ThrowIfInterrupted();
  size_t to_flush = 0;
  for (const Entry& e : entries) to_flush += e.file ? 1 : e.flush.size();
  // Each fsync commits the file system's journal on its own; for more than a few entries one
  // syncfs costs less, although it also flushes what other processes wrote there.
  if (to_flush > kFilesFlushedOneByOne) {
    FlushFileSystem(dir_fd, dir);
  } else {
    for (Entry& e : entries) {
      if (e.file) {
        e.file->Flush();
      } else {
        for (const std::string& path : e.flush) FlushToDisk(path);
      }
    }
  }
  ThrowIfInterrupted();
  for (Entry& e : entries) {
    if (e.file) {
      e.file->Commit(e.name, /*durable=*/false, e.only_files);
    } else {
      e.folder->Commit(e.name);
    }
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view content, bool durable) {
  // A file that already holds these bytes is left as it is, so a repeated synth rewrites
  // nothing. Replacing it would cost far more than reading it: ext4 starts writing the
  // replacing file back at the rename, and waits for the replaced one's write-back to finish.
  if (HoldsExactly(path, content)) return false;
  RequireFileOrNothing(path);  // before anything is written
  const std::string name = Basename(path);
  NewFile out(Dirname(path), name, 0644);
  out.Write(content);
  out.Commit(name, durable, /*only_files=*/true);
  return true;
}

void RequireFileOrNothing(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw Error(SystemMessage("stat", path));
  }
  if (S_ISREG(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw Error(SystemMessage("write", path) + " (a folder stands at the name of the file; it is left as it is)");
  }
  const char* what = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  throw Error("write '" + Escaped(path, kPathChars) + "': " + what +
              " stands at the name of the file, not a file; it is left as it is");
}

}  // namespace synth
