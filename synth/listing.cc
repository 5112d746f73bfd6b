#include "synth/listing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "synth/error.h"
#include "synth/files.h"

namespace synth {
namespace {

EntryType TypeOf(unsigned char d_type, const std::string& path) {
  switch (d_type) {
    case DT_REG: return EntryType::kFile;
    case DT_DIR: return EntryType::kDirectory;
    case DT_LNK: return EntryType::kLink;
    case DT_UNKNOWN: break;
    default: return EntryType::kOther;
  }
  // Some file systems leave the type to a stat of the entry.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  return EntryType::kOther;
}


}  // namespace

std::vector<DirEntry> ListDirectory(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw Error(SystemMessage("open", dir));
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      // The end of the listing and a failure look alike but for errno.
      if (errno != 0) throw Error(SystemMessage("readdir", dir));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(DirEntry{name, TypeOf(e->d_type, dir + "/" + name)});
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string ReadLink(const std::string& path) {
  // The link's size is only a hint (it can change, and some file systems report 0): grow the
  // buffer until the target fits.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throw Error(SystemMessage("readlink", path));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace synth
