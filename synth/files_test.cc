// Writing files through a temporary name and a rename, and leaving alone a file that already
// holds the bytes to be written.
#include "synth/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace synth {
namespace {

namespace fs = std::filesystem;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (fs::path(dir_.path()) / name).string(); }
  static std::string Read(const std::string& path) {
    std::ostringstream out;
    out << std::ifstream(path, std::ios::binary).rdbuf();
    return out.str();
  }
  static ino_t Inode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  /// Names in the directory: no temporary file may be left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing_support::TempDir dir_;
};

TEST_F(WriteFileAtomicTest, WritesANewFile) {
  WriteFileAtomic(Path("a.json"), "{}");
  EXPECT_EQ(Read(Path("a.json")), "{}");
  EXPECT_EQ(Names(), std::vector<std::string>{"a.json"});
}

TEST_F(WriteFileAtomicTest, LeavesAFileThatHoldsTheSameBytesAsItIs) {
  WriteFileAtomic(Path("a.json"), "{\"k\": 1}");
  const ino_t before = Inode(Path("a.json"));
  WriteFileAtomic(Path("a.json"), "{\"k\": 1}");
  EXPECT_EQ(Inode(Path("a.json")), before);
  EXPECT_EQ(Read(Path("a.json")), "{\"k\": 1}");
}

TEST_F(WriteFileAtomicTest, ReplacesAFileThatHoldsOtherBytes) {
  WriteFileAtomic(Path("a.json"), "{\"k\": 1}");
  WriteFileAtomic(Path("a.json"), "{\"k\": 2}");
  EXPECT_EQ(Read(Path("a.json")), "{\"k\": 2}");
  WriteFileAtomic(Path("a.json"), "{\"k\": 2, \"l\": 3}");  // longer
  EXPECT_EQ(Read(Path("a.json")), "{\"k\": 2, \"l\": 3}");
  WriteFileAtomic(Path("a.json"), "{}");  // shorter
  EXPECT_EQ(Read(Path("a.json")), "{}");
  WriteFileAtomic(Path("a.json"), std::string(20000, 'x'));  // longer than a block
  WriteFileAtomic(Path("a.json"), std::string(19999, 'x') + "y");
  EXPECT_EQ(Read(Path("a.json")), std::string(19999, 'x') + "y");
  EXPECT_EQ(Names(), std::vector<std::string>{"a.json"});
}

TEST_F(WriteFileAtomicTest, ReplacesTheSameBytesUnderOtherPermissions) {
  WriteFileAtomic(Path("a.json"), "{}");
  ASSERT_EQ(::chmod(Path("a.json").c_str(), 0600), 0);
  WriteFileAtomic(Path("a.json"), "{}");
  struct stat st;
  ASSERT_EQ(::stat(Path("a.json").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
}

TEST_F(WriteFileAtomicTest, ReplacesALinkToTheSameBytesWithAFile) {
  WriteFileAtomic(Path("target.json"), "{}");
  fs::create_symlink(Path("target.json"), Path("a.json"));
  WriteFileAtomic(Path("a.json"), "{}");
  EXPECT_FALSE(fs::is_symlink(Path("a.json")));
  EXPECT_EQ(Read(Path("a.json")), "{}");
}

}  // namespace
}  // namespace synth
