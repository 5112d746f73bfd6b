#include "synth/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/app.h"
#include "synth/digest.h"
#include "synth/error.h"
#include "synth/files.h"
#include "synth/settings.h"

namespace synth {
namespace {

constexpr const char* kSkippedEntry = ".is_custom_resource";
// Binary content is hashed in larger reads: block boundaries only matter for text.
constexpr size_t kBinaryReadSize = 16 * kBlockSize;

std::string CrlfToLf(std::string text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  return text;
}

void AddField(Sha256& hash, std::string_view header, std::string_view value) {
  hash.Update("\x01", 1);
  hash.Update(header);
  hash.Update("\x02", 1);
  hash.Update(value);
  hash.Update("\x03", 1);
}

bool IsInside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string Canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

void HashDirectory(Sha256& hash, const std::string& root, const std::string& dir, const std::string& relative) {
  for (const DirEntry& entry : ListDirectory(dir)) {
    const std::string& name = entry.name;
    if (name == kSkippedEntry) continue;
    std::string path = dir + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
    if (S_ISLNK(st.st_mode)) {
      const std::string target = Canonical(path);
      if (target.empty() || IsInside(target, root)) {
        AddField(hash, "link:" + rel, ReadLink(path));
        continue;
      }
      path = target;  // a link out of the asset stands for what it points at
      if (::stat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
    }
    if (S_ISDIR(st.st_mode)) {
      HashDirectory(hash, root, path, rel);
    } else if (S_ISREG(st.st_mode)) {
      AddField(hash, "file:" + rel, ContentFingerprint(path));
    }
  }
}

}  // namespace

std::string ContentFingerprint(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw Error(SystemMessage("open", path));
  Sha256 hash;
  size_t hashed = 0;
  // On the stack, as CopyContent's: a heap buffer this large is mapped, zeroed and unmapped
  // again for every file, page faults and all, which cost more than hashing a small file.
  char buf[kBinaryReadSize];

  size_t n = ReadFull(in.fd, buf, kBlockSize, path);
  if (std::memchr(buf, 0, n) != nullptr) {
    // Binary: the bytes as they are.
    while (n > 0) {
      hash.Update(buf, n);
      hashed += n;
      n = ReadFull(in.fd, buf, kBinaryReadSize, path);
    }
  } else {
    // Text: block by block, a block ending in CR joined to the next so CRLF is never split.
    std::string pending;
    while (n > 0) {
      pending.append(buf, n);
      if (pending.back() != '\r') {
        const std::string text = CrlfToLf(ToWellFormedUtf8(pending));
        hash.Update(text);
        hashed += text.size();
        pending.clear();
      }
      n = ReadFull(in.fd, buf, kBlockSize, path);
    }
    if (!pending.empty()) {
      const std::string text = CrlfToLf(ToWellFormedUtf8(pending));
      hash.Update(text);
      hashed += text.size();
    }
  }
  return std::to_string(hashed) + ":" + hash.HexDigest();
}

std::string AssetHash(const std::string& path, const std::string& salt) {
  Sha256 hash;
  AddField(hash, "options.extra", salt);
  AddField(hash, "options.follow", "external");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw Error(SystemMessage("stat", path));
  if (S_ISDIR(st.st_mode)) {
    const std::string root = Canonical(path);
    HashDirectory(hash, root.empty() ? path : root, path, "");
  } else {
    AddField(hash, "file:", ContentFingerprint(path));
  }
  return hash.HexDigest();
}

bool HasArchiveEnding(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* ending : {".tar.gz", ".zip", ".jar", ".tar", ".tgz"}) {
    if (lower.ends_with(ending)) return true;
  }
  return false;
}

std::string StagedName(const std::string& path, const std::string& hash, bool is_directory) {
  if (is_directory) return "asset." + hash;
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* ending : {".tar.gz", ".zip", ".jar", ".tar", ".tgz"}) {
    if (lower.ends_with(ending)) return "asset." + hash + ending;
  }
  // Otherwise the extension: from the last "." of the base name, unless that is its first
  // character.
  const std::string base = path.substr(path.rfind('/') + 1);
  const size_t dot = base.rfind('.');
  return "asset." + hash + (dot == std::string::npos || dot == 0 ? "" : base.substr(dot));
}

Asset::Asset(Construct& scope, std::string_view id, const std::string& path, bool archive_only)
    : Construct(scope, id) {
  new Construct(*this, "Stage");
  const std::string source = AbsolutePath(path);
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw Error("Cannot find asset at " + source);
    throw Error(SystemMessage("stat", source));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    throw Error("Asset " + source + " is expected to be either a directory or a regular file");
  }
  is_directory_ = S_ISDIR(st.st_mode);
  if (archive_only && !is_directory_ && !HasArchiveEnding(source)) {
    throw Error("Asset must be a .zip file or a directory (" + path + ")");
  }

  const Settings& settings = RunSettings();
  hash_ = AssetHash(source, settings.asset_hash_salt);
  const std::string staged = StagedName(source, hash_, is_directory_);
  if (!settings.asset_staging) {
    asset_path_ = source;
  } else {
    asset_path_ = staged;
    const std::string target = Root().OutDir() + "/" + staged;
    struct stat existing;
    if (::lstat(target.c_str(), &existing) != 0) {
      if (is_directory_) {
        CopyDirectoryAtomic(source, target, {kSkippedEntry});
      } else {
        CopyFileAtomic(source, target);
      }
    }
  }

  Stack& stack = Stack::Of(*this);
  const std::string extension = is_directory_ ? ".zip" : staged.substr(staged.rfind('.'));
  location_ = stack.AddFileAsset(FileAsset{hash_, asset_path_, is_directory_ ? "zip" : "file",
                                           stack.Synthesizer().object_key_prefix + hash_ + extension});
  new Construct(*this, "AssetBucket");
}

}  // namespace synth
