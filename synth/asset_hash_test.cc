// Asset hashes of files and folders.
//
// The hard-coded asset hashes were computed outside the program with Python's hashlib, from
// the field layout 0x01 header 0x02 value 0x03 over the same files; the one for a file
// holding "abc" is also the documented example.
#include "synth/asset_hash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

namespace fs = std::filesystem;

class AssetHashTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& relative, const std::string& content) { return dir_.Write(relative, content); }
  void Link(const std::string& target, const std::string& relative) {
    fs::create_symlink(target, fs::path(dir_.path()) / relative);
  }

  testing_support::TempDir dir_;
};

TEST_F(AssetHashTest, FileHashDependsOnContentAndSaltOnly) {
  const std::string kAbc = "92ade820da82ac21e7a9f8b3016c02621b442a0dfc99f1f9982752a1d9378b5e";
  EXPECT_EQ(testing_support::AssetHash(Write("one.zip", "abc"), ""), kAbc);
  EXPECT_EQ(testing_support::AssetHash(Write("deeper/other-name", "abc"), ""), kAbc);
  EXPECT_EQ(testing_support::AssetHash(Write("salted", "abc"), "v2"), "14e20e4bb11224ec36a96875a97008feba6796d7c2ecb0137587b55a67960d2a");
  EXPECT_NE(testing_support::AssetHash(Write("abd", "abd"), ""), kAbc);
}

TEST_F(AssetHashTest, DirectoryHashWalksEntriesInNameOrder) {
  Write("root/b.txt", "b");
  Write("root/a.txt", "abc");
  Write("root/Z", "z");
  Write("root/.is_custom_resource", "left out");
  Write("root/sub/c.txt", "c\r\n");
  Write("root/sub/deeper/d", "d");
  Write("root/sub/.is_custom_resource/e", "left out");
  Write("outside.txt", "outside");
  Link("a.txt", "root/link");              // inside the root: hashed as a link
  Link("nowhere", "root/dangling");        // dangling: hashed as a link
  Link("../outside.txt", "root/ext");      // outside the root: hashed as the file it names
  Link("..", "root/sub/loop");             // back into the root: a link, not walked
  // Fields in order: file:Z, file:a.txt, file:b.txt, link:dangling, file:ext, link:link,
  // file:sub/c.txt (as "c\n"), file:sub/deeper/d, link:sub/loop.
  const std::string expected = "5b64e3bed0d9717d93e7b93c1517dfae2f58df271486c9dd0d8d294626f876e7";
  EXPECT_EQ(testing_support::AssetHash(dir_.path() + "/root", ""), expected);

  // Where the directory lies, and what it is reached through, plays no part.
  fs::rename(dir_.path() + "/root", dir_.path() + "/moved");
  Link(dir_.path() + "/moved", "via-link");
  EXPECT_EQ(testing_support::AssetHash(dir_.path() + "/via-link", ""), expected);
}

// Entries come in the order JavaScript's default sort gives their names: by UTF-16 code units,
// where U+1F600 (D83D DE00) comes before U+E000, although its UTF-8 bytes (F0 ...) come after
// (EE ...). A name that is not UTF-8 counts as Node.js decodes it, U+FFFD for each bad byte;
// names that decode alike keep their byte order.
TEST_F(AssetHashTest, DirectoryHashTakesNamesInUtf16Order) {
  Write("root/a\xFE", "1");
  Write("root/a\xFF", "2");
  Write("root/b", "3");
  Write("root/\xF0\x9F\x98\x80", "4");  // U+1F600
  Write("root/\xEE\x80\x80", "5");      // U+E000
  Write("root/\xFF", "6");
  // Fields in order: file:a\uFFFD (1), file:a\uFFFD (2), file:b, file:U+1F600, file:U+E000,
  // file:\uFFFD. (In byte order the hash would be f72cce7d...)
  EXPECT_EQ(testing_support::AssetHash(dir_.path() + "/root", ""), "bf222329af0ad3e66fc3c1d9de12c81d7fb93301a41ef52cb10c0f117a631b51");
}

// An output directory inside the folder is no part of the folder's asset.
TEST_F(AssetHashTest, DirectoryHashLeavesOutTheOutputDirectory) {
  Write("root/a.txt", "abc");
  const std::string without = testing_support::AssetHash(dir_.path() + "/root", "");
  Write("root/cdk.out/manifest.json", "{}");
  EXPECT_NE(testing_support::AssetHash(dir_.path() + "/root", ""), without);
  EXPECT_EQ(testing_support::AssetHash(dir_.path() + "/root", "", dir_.path() + "/root/cdk.out"), without);
  // Reached through a link, it is still the output directory.
  Link(dir_.path() + "/root/cdk.out", "out-link");
  EXPECT_EQ(testing_support::AssetHash(dir_.path() + "/root", "", dir_.path() + "/out-link"), without);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
