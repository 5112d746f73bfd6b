/*
 * Resolves an asset's source, has it staged or hashed in place, and enters the result in the
 * manifest of the enclosing stack. Both constructors fill in the hash, path and kind first and
 * finish in Enter, which reads them.
 */
#include "synth/asset.h"

#include <sys/stat.h>

#include <cerrno>

#include "synth/asset_hash.h"
#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/paths.h"
#include "synth/settings.h"
#include "synth/staging.h"

namespace synth {

Asset::Asset(Construct& scope, std::string_view id, const std::string& path)
    : Construct(scope, id) {
  new Construct(*this, "Stage");
  const std::string source = AbsolutePath(path);
  struct stat st;
  // Follows links, so a link to a directory is taken as a directory.
  if (::stat(source.c_str(), &st) != 0) {
    // These two errors mean nothing exists at the path; others, such as a denied permission, are
    // reported with the system's reason.
    if (errno == ENOENT || errno == ENOTDIR) throw Error("Cannot find asset at " + Escaped(source, kPathChars));
    throw Error(SystemMessage("stat", source));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    throw Error("Asset " + Escaped(source, kPathChars) + " is expected to be either a directory or a regular file");
  }
  is_directory_ = S_ISDIR(st.st_mode);
  if (!is_directory_ && !HasArchiveEnding(source)) {
    throw Error("Asset must be a .zip file or a directory (" + Escaped(path, kPathChars) + ")");
  }

  if (RunSettings().asset_staging) {
    StagedAsset staged = RunStaging().Stage(source, is_directory_);
    hash_ = staged.hash;
    asset_path_ = staged.name;
    content_ = std::move(staged.content);
  } else {
    HashedAsset hashed = HashAsset(source, is_directory_, RunStaging().Salt(), RunStaging().OutDir());
    hash_ = std::move(hashed.hash);
    asset_path_ = source;
    content_ = std::move(hashed.content);
  }
  // The name is worked out even without staging, since a file's object key takes its ending from
  // the last dot: "x.zip" gives ".zip".
  const std::string staged = StagedName(source, hash_, is_directory_);
  Enter(is_directory_ ? ".zip" : staged.substr(staged.rfind('.')));
}

Asset::Asset(Construct& scope, std::string_view id, const std::vector<MemoryFile>& files) : Construct(scope, id) {
  new Construct(*this, "Stage");
  is_directory_ = true;
  const StagedAsset staged = RunStaging().StageMemory(files);
  hash_ = staged.hash;
  asset_path_ = RunSettings().asset_staging ? staged.name : AbsolutePath(RunStaging().OutDir() + "/" + staged.name);
  Enter(".zip");
}

// The object key joins prefix, hash and extension: "p/", "ab12" and ".zip" give "p/ab12.zip".
void Asset::Enter(const std::string& extension) {
  Stack& stack = Stack::Of(*this);
  location_ = stack.AddFileAsset(FileAsset{hash_, asset_path_, is_directory_ ? "zip" : "file",
                                           stack.Synthesizer().object_key_prefix + hash_ + extension});
  new Construct(*this, "AssetBucket");
}

}  // namespace synth
