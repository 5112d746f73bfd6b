/*
 * Writes a function's code into a new folder, from a zip archive or from another folder, and takes
 * such a tree down again. PlaceCode makes the destination and hands one Layout to either Unzip or
 * CopyFolder, which feed it names, modes and bytes. Layout creates folders with mode 0700 and
 * notes the mode each should end with; Finish applies these, so it has to run after the last
 * write. A throw leaves what was written so far in place.
 */
#include "start/code_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/lambda/code/zip_archive.h"

namespace start {
namespace {

namespace fs = std::filesystem;
using synth::lambda::code::ZipArchive;
using synth::lambda::code::ZipEntry;

// Keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky. With
// fold_to_others the bits for others are copied to the group and the owner: 0644 becomes 0444, and
// 0750 becomes 0000.
mode_t Folded(mode_t mode, const PlaceOptions& options) {
  mode &= 0777;
  if (!options.fold_to_others) return mode;
  const mode_t others = mode & 07;
  return others | (others << 3) | (others << 6);
}

// A relative name that stays inside the folder: no empty part, no "." or "..".
bool Contained(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find('/', begin);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + begin, end - begin);
    // An empty part is refused inside a name, as in a//b, but passes at the very end, as in a/,
    // where it begins and ends at the name's size.
    if (part == "." || part == ".." || (part.empty() && end != name.size())) return false;
    begin = end + 1;
  }
  return true;
}

// Builds the tree below dest_. Names are joined to dest_ as they come, which is why Unzip runs
// Contained on each one first.
class Layout {
 public:
  Layout(std::string dest, const PlaceOptions& options) : dest_(std::move(dest)), options_(options) {}

  // Makes the folders of `name` (relative) that are not there yet.
  void Folders(const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      Folder(name.substr(0, slash), std::nullopt);
    }
  }

  void Folder(const std::string& name, std::optional<mode_t> mode) {
    const std::string path = dest_ + "/" + name;
    if (::mkdir(path.c_str(), 0700) != 0) {
      struct stat st;
      // An existing folder is fine, since every entry asks for its parents again. lstat does not
      // follow links, so a link or a file at that path is an error rather than a place to write
      // into.
      if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw synth::Error(synth::SystemMessage("mkdir", path));
      }
    }
    // emplace keeps a mode noted earlier, and 0755 serves for a folder known only as a parent. A
    // mode given with the call replaces it, so a folder's own entry may come before or after its
    // files.
    auto [it, made] = folder_modes_.emplace(name, 0755);
    if (mode) it->second = *mode;
    (void)made;
  }

  // Writes one file from `read` (called with a buffer until it gives 0).
  template <class Read>
  void File(const std::string& name, mode_t mode, Read read) {
    Folders(name);
    const std::string path = dest_ + "/" + name;
    // O_EXCL makes a name that occurs twice an error instead of an overwrite. The final mode is
    // set after the last byte.
    synth::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) throw synth::Error(synth::SystemMessage("open", path));
    std::vector<char> buf(synth::kCopySize);
    for (size_t n; (n = read(buf.data(), buf.size())) > 0;) synth::WriteAll(fd.fd, {buf.data(), n}, path);
    synth::SetMode(fd.fd, Folded(mode, options_), path);
  }

  void Symlink(const std::string& name, const std::string& target) {
    Folders(name);
    const std::string path = dest_ + "/" + name;
    if (::symlink(target.c_str(), path.c_str()) != 0) throw synth::Error(synth::SystemMessage("symlink", path));
  }

  // Gives every folder its mode, the deepest first, once nothing more is written into them.
  void Finish() {
    // A folder's name sorts before the names under it, as a before a/b, so walking the map
    // backwards reaches children first. A parent closed too early, say with 0000, would put its
    // children's paths out of reach.
    for (auto it = folder_modes_.rbegin(); it != folder_modes_.rend(); ++it) {
      synth::SetPathMode(dest_ + "/" + it->first, Folded(it->second, options_));
    }
    synth::SetPathMode(dest_, Folded(0755, options_));
  }

 private:
  std::string dest_;
  PlaceOptions options_;
  std::map<std::string, mode_t> folder_modes_;
};

// Gathers all entries and adds up their declared sizes first, so that an unreadable listing or too
// large a total is refused before any entry is written.
void Unzip(const std::string& code, Layout& layout) {
  struct stat st;
  const synth::Fd fd = synth::OpenRegularFile(code, st);
  ZipArchive zip(fd.fd, code);
  if (!zip.Error().empty()) throw synth::Error("cannot read the code archive " + synth::Quoted(code) + ": " + zip.Error());
  std::vector<ZipEntry> entries;
  uint64_t total = 0;
  const bool complete = zip.ForEachEntry([&](const ZipEntry& e) {
    entries.push_back(e);
    total += e.size;
  });
  if (!complete) throw synth::Error("cannot read the code archive " + synth::Quoted(code) + ": " + zip.Error());
  if (total > synth::lambda::code::kMaxUnzippedBytes) {
    throw synth::Error("the code archive " + synth::Quoted(code) + " unzips to " + std::to_string(total) +
                       " bytes, more than Lambda's 262144000");
  }
  std::vector<std::pair<std::string, std::string>> links;
  for (const ZipEntry& e : entries) {
    std::string name = e.name;
    const bool folder = name.ends_with('/') || (e.unix_mode && S_ISDIR(*e.unix_mode));
    while (name.ends_with('/')) name.pop_back();
    if (!Contained(name)) throw synth::Error("the code archive holds " + synth::Quoted(e.name) + ", a name outside its folder");
    const mode_t mode = e.unix_mode ? static_cast<mode_t>(*e.unix_mode & 0777) : folder ? 0755 : 0644;
    if (folder) {
      layout.Folders(name + "/");
      // Without a Unix mode the call passes nullopt, which leaves a mode noted earlier as it is.
      layout.Folder(name, e.unix_mode ? std::optional<mode_t>(mode) : std::nullopt);
      continue;
    }
    auto stream = zip.Open(e);
    if (e.unix_mode && S_ISLNK(*e.unix_mode)) {
      std::string target(std::min<uint64_t>(e.size, 4096), '\0');
      target.resize(stream->Read(target.data(), target.size()));
      links.emplace_back(name, target);  // made last, so that no file is written through one
      continue;
    }
    // Stops at the size the entry declares, since the limit above was checked against those sizes.
    // Once left is 0 the reader gives 0, which ends the loop in File.
    uint64_t left = e.size;
    layout.File(name, mode, [&](char* data, size_t size) {
      const size_t n = left == 0 ? 0 : stream->Read(data, static_cast<size_t>(std::min<uint64_t>(size, left)));
      left -= n;
      return n;
    });
  }
  for (const auto& [name, target] : links) layout.Symlink(name, target);
}

void CopyFolder(const std::string& code, Layout& layout) {
  std::error_code error;
  fs::recursive_directory_iterator it(code, fs::directory_options::follow_directory_symlink, error);
  if (error) throw synth::Error("cannot list the code folder " + synth::Quoted(code) + ": " + error.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) throw synth::Error("cannot list the code folder " + synth::Quoted(code) + ": " + error.message());
    // A link back up would be followed without end.
    if (it.depth() > 64) throw synth::Error("the code folder " + synth::Quoted(code) + " nests deeper than 64 folders");
    const std::string name = fs::relative(it->path(), code).string();
    struct stat st;
    // stat follows links, so a linked file is written as a regular file with the mode of what it
    // points to. Sockets, pipes and devices match neither branch and are left out.
    if (::stat(it->path().c_str(), &st) != 0) throw synth::Error(synth::SystemMessage("stat", it->path()));
    if (S_ISDIR(st.st_mode)) {
      layout.Folders(name + "/");
      layout.Folder(name, st.st_mode & 0777);
    } else if (S_ISREG(st.st_mode)) {
      struct stat file_st;
      const synth::Fd in = synth::OpenRegularFile(it->path(), file_st);
      layout.File(name, st.st_mode & 0777, [&](char* data, size_t size) { return synth::ReadSome(in.fd, data, size, it->path()); });
    }
  }
}

}  // namespace

void PlaceCode(const std::string& code, const std::string& dest, const PlaceOptions& options) {
  // Fails when dest already exists, so a layout does not mix with older files.
  if (::mkdir(dest.c_str(), 0700) != 0) throw synth::Error(synth::SystemMessage("mkdir", dest));
  Layout layout(dest, options);
  if (synth::IsDirectory(code)) {
    CopyFolder(code, layout);
  } else {
    Unzip(code, layout);
  }
  layout.Finish();
}

void RemoveTree(const std::string& dir) {
  std::error_code error;
  // Folders the code closed (mode 0555, 0000) are opened up first, so that their files can go.
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    // chmod follows links, so links are passed over to leave their targets alone. The walk enters
    // a folder only when it moves on, after this line has opened it.
    if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(dir.c_str(), 0700);
  fs::remove_all(dir, error);
}

}  // namespace start
