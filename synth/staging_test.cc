// Staging: staged names, folders held in memory, and the modes a staged copy keeps.
#include "synth/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "synth/asset_hash.h"
#include "synth/error.h"
#include "synth/memory_files.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

namespace fs = std::filesystem;

class StagingTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& relative, const std::string& content) { return dir_.Write(relative, content); }
  void Link(const std::string& target, const std::string& relative) {
    fs::create_symlink(target, fs::path(dir_.path()) / relative);
  }

  testing_support::TempDir dir_;
};

// One asset staged into `outdir` and named, as a run stages and commits.
StagedAsset StageAsset(const std::string& source, bool is_directory, const std::string& outdir, const std::string& salt) {
  Staging staging(outdir, salt);
  StagedAsset asset = staging.Stage(source, is_directory);
  staging.Commit();
  return asset;
}

StagedAsset StageMemoryFolder(const std::vector<MemoryFile>& files, const std::string& outdir, const std::string& salt) {
  Staging staging(outdir, salt);
  StagedAsset asset = staging.StageMemory(files);
  staging.Commit();
  return asset;
}

// The bytes of the file open as `fd`, read by offset as a check reads what ships.
std::string ReadContent(const Fd& fd) {
  std::string bytes(FileSize(fd.fd, "staged"), '\0');
  bytes.resize(ReadAt(fd.fd, bytes.data(), bytes.size(), 0, "staged"));
  return bytes;
}

// A folder held in memory has the hash of the same files on disk, whatever order they are given
// in, and is staged as they would be: the same entries, reused by a later run.
TEST_F(StagingTest, MemoryFolderIsHashedAndStagedAsTheSameFilesOnDisk) {
  const std::string big(3 * kBlockSize, 'x');
  const std::vector<MemoryFile> files = {
      {"sub/c.txt", "c\r\n"},           // text: CRLF hashed as LF, written as it is
      {"b.txt", "b"},
      {"a.js", big},
      {"a/z", std::string_view("\0bin", 4)},  // "a" comes before "a.js", and its files with it
      {"sub/deeper/d", ""},
      {"\xEE\x80\x80", "U+E000"},       // after U+1F600 in UTF-16 order, before it in bytes
      {"\xF0\x9F\x98\x80", "U+1F600"},
      {".is_custom_resource", "left out"},
  };
  for (const MemoryFile& f : files) {
    if (f.path != ".is_custom_resource") Write("disk/" + std::string(f.path), std::string(f.content));
  }
  const std::string on_disk = testing_support::AssetHash(dir_.path() + "/disk", "salt");
  fs::create_directories(dir_.path() + "/reversed");
  fs::create_directories(dir_.path() + "/unsalted");
  EXPECT_EQ(StageMemoryFolder({files.rbegin(), files.rend()}, dir_.path() + "/reversed", "salt").hash, on_disk);
  EXPECT_NE(StageMemoryFolder(files, dir_.path() + "/unsalted", "").hash, on_disk);

  fs::create_directories(dir_.path() + "/out");
  const StagedAsset first = StageMemoryFolder(files, dir_.path() + "/out", "salt");
  EXPECT_EQ(first.hash, on_disk);
  EXPECT_EQ(first.name, "asset." + on_disk);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(testing_support::Snapshot(dir_.path() + "/out/" + first.name), testing_support::Snapshot(dir_.path() + "/disk"));
  const StagedAsset again = StageMemoryFolder(files, dir_.path() + "/out", "salt");
  EXPECT_EQ(again.name, first.name);
  EXPECT_FALSE(again.created);

  // Something else at the name is replaced by a correct copy.
  Write("out/" + first.name + "/b.txt", "bb");
  EXPECT_TRUE(StageMemoryFolder(files, dir_.path() + "/out", "salt").created);
  EXPECT_EQ(testing_support::Snapshot(dir_.path() + "/out/" + first.name), testing_support::Snapshot(dir_.path() + "/disk"));
}

// The permission bits of every file and folder under `root` (the root's own as ""), links
// not followed.
std::map<std::string, unsigned> Modes(const std::string& root) {
  std::map<std::string, unsigned> modes = {{"", static_cast<unsigned>(fs::status(root).permissions())}};
  if (!fs::is_directory(root)) return modes;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    modes[fs::relative(e.path(), root).string()] = static_cast<unsigned>(fs::symlink_status(e.path()).permissions());
  }
  return modes;
}

// Sets the process umask for as long as it lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Lambda runs the code as a user that owns none of its files: a staged copy keeps its source's
// permission bits exactly, whatever the umask would take away, and the program's own files ship
// 0644 in folders of 0755. A copy staged with other modes is not what its name promises: the
// next run replaces it.
TEST_F(StagingTest, StagedModesAreTheSourcesWhateverTheUmask) {
  for (const mode_t mask : {mode_t{077}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    testing_support::TempDir dir;
    const std::string code = dir.path() + "/code", out = dir.path() + "/out";
    fs::create_directories(out);
    const std::map<std::string, unsigned> source = {
        {"", 0755}, {"bootstrap", 0755}, {"data.json", 0644}, {"lib", 0751}, {"lib/libx.so", 0555},
        {"private", 0700}, {"private/key", 0600}, {"shared", 0775}, {"shared/notes", 0664}};
    for (const char* folder : {"lib", "private", "shared"}) fs::create_directories(code + "/" + folder);
    for (const char* file : {"bootstrap", "data.json", "lib/libx.so", "private/key", "shared/notes"}) {
      dir.Write("code/" + std::string(file), file);
    }
    for (const auto& [rel, mode] : source) ::chmod((rel.empty() ? code : code + "/" + rel).c_str(), mode);
    const std::string zip = dir.Write("code.zip", "PK");
    ::chmod(zip.c_str(), 0640);

    const Umask restrictive(mask);
    const StagedAsset folder = StageAsset(code, true, out, "");
    EXPECT_EQ(Modes(out + "/" + folder.name), source);
    const StagedAsset file = StageAsset(zip, false, out, "");
    EXPECT_EQ(Modes(out + "/" + file.name)[""], 0640u);
    const StagedAsset handler = StageMemoryFolder({{"index.js", "x"}, {"lib/util.js", "y"}}, out, "");
    EXPECT_EQ(Modes(out + "/" + handler.name),
              (std::map<std::string, unsigned>{{"", 0755}, {"index.js", 0644}, {"lib", 0755}, {"lib/util.js", 0644}}));

    // What an earlier run staged under this umask, without the modes, heals.
    ::chmod((out + "/" + folder.name + "/bootstrap").c_str(), 0700);
    ::chmod((out + "/" + handler.name + "/lib").c_str(), 0700);
    ::chmod((out + "/" + file.name).c_str(), 0600);
    EXPECT_TRUE(StageAsset(code, true, out, "").created);
    EXPECT_TRUE(StageMemoryFolder({{"index.js", "x"}, {"lib/util.js", "y"}}, out, "").created);
    EXPECT_TRUE(StageAsset(zip, false, out, "").created);
    EXPECT_EQ(Modes(out + "/" + folder.name), source);
    EXPECT_EQ(Modes(out + "/" + handler.name)["lib"], 0755u);
    EXPECT_EQ(Modes(out + "/" + file.name)[""], 0640u);
    // And once right, it stays.
    EXPECT_FALSE(StageAsset(code, true, out, "").created);
    EXPECT_FALSE(StageAsset(zip, false, out, "").created);
  }
}

// A new copy has no name until the run commits, with the assembly's files: what a check reads
// meanwhile is the copy itself. An asset staged twice in a run is copied once. A run that ends
// without its commit (it failed) names the assets it staged all the same, and drops the
// assembly's files that waited beside them.
TEST_F(StagingTest, NewCopiesAreNamedAtTheCommitOnly) {
  const std::string out = dir_.path() + "/out";
  fs::create_directories(out);
  const std::string zip = Write("code.zip", "PK zip bytes");
  Write("code/index.js", "exports.handler = 1;");
  Write("code/lib/util.js", "util");
  const auto entries = [&] { return testing_support::Snapshot(out); };
  const auto named = [&] {
    for (const auto& [path, what] : entries()) {
      if (path.starts_with("asset.")) return true;
    }
    return false;
  };
  std::string memory_name;
  {
    Staging staging(out, "");
    const StagedAsset file = staging.Stage(zip, false);
    const StagedAsset folder = staging.Stage(dir_.path() + "/code", true);
    const StagedAsset memory = staging.StageMemory({{"index.js", "x"}});
    memory_name = memory.name;
    EXPECT_TRUE(file.created && folder.created && memory.created);
    EXPECT_FALSE(named()) << "named before the commit";
    ASSERT_TRUE(file.content.file);
    EXPECT_EQ(ReadContent(*file.content.file), "PK zip bytes");
    for (const TreeEntry& e : folder.content.entries) {
      if (e.type != EntryType::kFile) continue;
      EXPECT_EQ(ReadFile(e.source), ReadFile(dir_.path() + "/code/" + e.rel)) << e.rel;
    }
    const StagedAsset again = staging.Stage(zip, false);
    EXPECT_EQ(again.name, file.name);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(ReadContent(*again.content.file), "PK zip bytes");
    EXPECT_FALSE(staging.Stage(dir_.path() + "/code", true).created);
    // A file of the assembly waits beside them.
    auto manifest = std::make_unique<NewFile>(out, "manifest.json", 0644);
    manifest->Write("{}");
    staging.Names().Add(std::move(manifest), "manifest.json", /*only_files=*/true, OnFailure::kDrop);
  }
  // The failed run's assets: the archive, the folder with its three entries, the memory folder
  // with its one; no manifest, no temporary.
  std::map<std::string, std::string> kept = entries();
  EXPECT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept.count("manifest.json"), 0u);
  EXPECT_EQ(kept[memory_name + "/index.js"], "file:x");

  fs::remove_all(out);
  fs::create_directories(out);
  Staging staging(out, "");
  const StagedAsset file = staging.Stage(zip, false);
  const StagedAsset folder = staging.Stage(dir_.path() + "/code", true);
  staging.Commit();
  EXPECT_EQ(ReadFile(out + "/" + file.name), "PK zip bytes");
  EXPECT_EQ(ReadContent(*file.content.file), "PK zip bytes");  // the same file, now named
  EXPECT_EQ(testing_support::Snapshot(out + "/" + folder.name), testing_support::Snapshot(dir_.path() + "/code"));
  // The archive, the folder and its three entries, no temporary.
  EXPECT_EQ(entries().size(), 5u);
}

TEST_F(StagingTest, MemoryFolderRefusesPathsNoFolderHolds) {
  const std::string out = dir_.path() + "/out";
  fs::create_directories(out);
  for (const char* path : {"", "/abs", "a//b", "./a", "a/..", "a/"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(StageMemoryFolder({{path, "x"}}, out, ""), Error);
  }
  EXPECT_THROW(StageMemoryFolder({{"a", "x"}, {"a", "y"}}, out, ""), Error);
  EXPECT_THROW(StageMemoryFolder({{"a", "x"}, {"a/b", "y"}}, out, ""), Error);
  EXPECT_TRUE(fs::is_empty(out));  // nothing staged for a refused folder
}

TEST(StagedName, ArchiveEndingOrExtension) {
  const std::string hash = "0123abcd";
  const struct {
    std::string path;
    bool is_directory;
    std::string staged;
    bool archive;
  } cases[] = {
      {"/w/code.tar.gz", false, "asset.0123abcd.tar.gz", true},
      {"/w/Code.Tar.GZ", false, "asset.0123abcd.tar.gz", true},
      {"/w/aws-quenzel-ziru.ZIP", false, "asset.0123abcd.zip", true},
      {"/w/lib.jar", false, "asset.0123abcd.jar", true},
      {"/w/image.tar", false, "asset.0123abcd.tar", true},
      {"/w/code.tgz", false, "asset.0123abcd.tgz", true},
      {"/w/data.gz", false, "asset.0123abcd.gz", false},
      {"/w/notes.JSON", false, "asset.0123abcd.JSON", false},
      {"/w/README", false, "asset.0123abcd", false},
      {"/w/.profile", false, "asset.0123abcd", false},
      {"/w.d/README", false, "asset.0123abcd", false},
      {"/w/handler", true, "asset.0123abcd", false},
      {"/w/handler.zip", true, "asset.0123abcd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(StagedName(c.path, hash, c.is_directory), c.staged);
    EXPECT_EQ(HasArchiveEnding(c.path), c.archive);
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
