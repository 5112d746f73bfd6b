#include "synth/asset_hash.h"

#include <memory>
#include <string_view>

#include "synth/digest.h"
#include "synth/files.h"
#include "synth/source_file.h"
#include "synth/text.h"

namespace synth {
namespace {

void AddAssetField(Sha256& hash, std::string_view header, std::string_view value) {
  hash.Update("\x01", 1);
  hash.Update(header);
  hash.Update("\x02", 1);
  hash.Update(value);
  hash.Update("\x03", 1);
}

// The fields every asset hash opens with: the salt and how links are followed.
void AddAssetOptions(Sha256& hash, const std::string& salt) {
  // The salt is a text of the context, hashed as Node.js hashes a string.
  AddAssetField(hash, "options.extra", NodeUtf8(salt));
  AddAssetField(hash, "options.follow", "external");
}

}  // namespace

std::string FileAssetHash(const std::string& salt, const std::string& fingerprint) {
  Sha256 hash;
  AddAssetOptions(hash, salt);
  AddAssetField(hash, "file:", fingerprint);
  return hash.HexDigest();
}

std::string FolderAssetHash(const std::vector<TreeEntry>& entries, const std::string& salt) {
  Sha256 hash;
  AddAssetOptions(hash, salt);
  for (const TreeEntry& e : entries) {
    // Names and link targets are the file system's bytes, which Node.js reads as UTF-8 with
    // U+FFFD for what is not.
    if (e.type == EntryType::kFile) AddAssetField(hash, "file:" + ToWellFormedUtf8(e.rel), e.fingerprint);
    if (e.type == EntryType::kLink) AddAssetField(hash, "link:" + ToWellFormedUtf8(e.rel), ToWellFormedUtf8(e.link));
  }
  return hash.HexDigest();
}

HashedAsset HashAsset(FileSystem& fs, const std::string& source, bool is_directory, const std::string& salt,
                      const std::string& outdir) {
  HashedAsset hashed;
  if (is_directory) {
    const TreeWalk walk(fs, source, outdir);
    hashed.hash = FolderAssetHash(walk.Entries(), salt);
    hashed.content.directory = true;
    hashed.content.root_mode = walk.RootMode();
    hashed.content.entries = walk.Entries();
    return hashed;
  }
  SourceFile in(fs, source, source);
  hashed.hash = FileAssetHash(salt, in.Fingerprint().fingerprint);
  hashed.content.file = std::make_shared<Fd>(in.Release());
  return hashed;
}

}  // namespace synth
