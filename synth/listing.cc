#include "synth/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "synth/error.h"
#include "synth/files.h"

namespace synth {
namespace {

EntryType TypeOf(FileSystem& fs, unsigned char d_type, const std::string& path) {
  switch (d_type) {
    case DT_REG: return EntryType::kFile;
    case DT_DIR: return EntryType::kDirectory;
    case DT_LNK: return EntryType::kLink;
    case DT_UNKNOWN: break;
    default: return EntryType::kOther;
  }
  // Some file systems leave the type to a stat of the entry.
  struct stat st;
  if (fs.Lstat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  return EntryType::kOther;
}


}  // namespace

std::vector<DirEntry> ListDirectory(FileSystem& fs, const std::string& dir) {
  Fd d(fs.Open(dir.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY, 0));
  if (d.fd < 0) throw Error(SystemMessage("open", dir));
  std::vector<DirEntry> entries;
  // As many entries a call as the C library's own readdir takes.
  constexpr size_t kListingBytes = 32 << 10;
  const auto buf = std::make_unique_for_overwrite<char[]>(kListingBytes);
  for (;;) {
    const ssize_t n = fs.ReadDirectory(d.fd, buf.get(), kListingBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(SystemMessage("readdir", dir));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      // A record of the kernel's (struct dirent64), read field by field: records are packed
      // at 8-byte steps, shorter than the struct.
      const char* record = buf.get() + at;
      unsigned short length;
      std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
      const auto type = static_cast<unsigned char>(record[offsetof(dirent64, d_type)]);
      const std::string name = record + offsetof(dirent64, d_name);
      at += length;
      if (name == "." || name == "..") continue;
      entries.push_back(DirEntry{name, TypeOf(fs, type, dir + "/" + name)});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string ReadLink(FileSystem& fs, const std::string& path) {
  // The link's size is only a hint (it can change, and some file systems report 0): grow the
  // buffer until the target fits.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = fs.ReadLink(path.c_str(), target.data(), target.size());
    if (n < 0) throw Error(SystemMessage("readlink", path));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace synth
