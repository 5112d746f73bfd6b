// Writing files that have no name until they are whole, and leaving alone a file that already
// holds the bytes to be written.
#include "synth/atomic_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "synth/error.h"
#include "synth/files.h"
#include "synth/test_hook.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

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

// Content given piece by piece is compared with the file a block at a time: the producer is
// stopped at the first difference (so a large file that differs early costs little), and only
// the whole of the same bytes counts as the same, not a prefix of the file or more than it.
TEST_F(WriteFileAtomicTest, ComparesStreamedContentAndStopsAtTheFirstDifference) {
  const std::string piece(10000, 'x');  // across the blocks the file is read in
  WriteFileAtomic(Path("a.json"), piece + piece + piece);
  const auto pieces = [&](std::vector<std::string> list, int* given) {
    return [list, given](TextSink& sink) {
      for (const std::string& p : list) {
        ++*given;
        if (!sink.Take(p)) return false;
      }
      return true;
    };
  };
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool same;
    int given;  // pieces the producer got to hand over
  } cases[] = {
      {"the same bytes", {piece, piece, piece}, true, 3},
      {"the same bytes, cut elsewhere", {piece + "xx", piece.substr(2) + piece}, true, 2},
      {"a difference in the first piece", {"y" + piece.substr(1), piece, piece}, false, 1},
      {"a difference in the second piece", {piece, piece.substr(1) + "y", piece}, false, 2},
      {"a prefix of the file", {piece, piece}, false, 2},
      {"more than the file", {piece, piece, piece, "x"}, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int given = 0;
    EXPECT_EQ(HoldsExactly(Path("a.json"), pieces(c.pieces, &given)), c.same);
    EXPECT_EQ(given, c.given);
  }
  int given = 0;
  EXPECT_FALSE(HoldsExactly(Path("missing.json"), pieces({piece}, &given)));
  EXPECT_EQ(given, 0);
}

// Only a regular file at the name is replaced: a link (even to the same bytes), a folder or a
// FIFO there is the user's, refused and left as it is.
TEST_F(WriteFileAtomicTest, RefusesAndKeepsAnythingButAFileAtTheName) {
  WriteFileAtomic(Path("target.json"), "{}");
  fs::create_symlink(Path("target.json"), Path("link.json"));
  fs::create_directories(Path("folder.json/inner"));
  ASSERT_EQ(::mkfifo(Path("fifo.json").c_str(), 0644), 0);
  for (const char* name : {"link.json", "folder.json", "fifo.json"}) {
    SCOPED_TRACE(name);
    try {
      WriteFileAtomic(Path(name), "{}");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(Path(name)), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_symlink(Path("link.json")));
  EXPECT_TRUE(fs::is_directory(Path("folder.json/inner")));
  EXPECT_TRUE(fs::is_fifo(Path("fifo.json")));
  EXPECT_EQ(Read(Path("target.json")), "{}");
}

// Committing replaces whatever stands at the name in one step: a file, a link (not what it
// points at), a folder with something in it, an empty folder. With unnamed files and with
// temporary names alike.
TEST_F(WriteFileAtomicTest, CommitReplacesWhateverStandsAtTheName) {
  const struct {
    const char* name;
    std::function<void(const std::string& at)> place;
  } cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a file", [](const std::string& at) { std::ofstream(at) << "old"; }},
      {"a link", [](const std::string& at) { fs::create_symlink("target.txt", at); }},
      {"a folder", [](const std::string& at) { fs::create_directories(at + "/inner"); }},
      {"an empty folder", [](const std::string& at) { fs::create_directories(at); }},
  };
  for (const bool temporary_names : {false, true}) {
    const auto saved = g_test_hook;
    if (temporary_names) g_test_hook = [](std::string_view point, const std::string&) { return point == "tmpfile"; };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (temporary_names ? ", temporary names" : ", unnamed files"));
      fs::remove_all(Path("a"));
      std::ofstream(Path("target.txt")) << "the user's";
      c.place(Path("a"));
      NewFile file(dir_.path(), "a", 0644);
      file.Write("new");
      file.Commit("a", /*durable=*/true);
      EXPECT_FALSE(fs::is_symlink(Path("a")));
      EXPECT_EQ(Read(Path("a")), "new");
      EXPECT_EQ(Read(Path("target.txt")), "the user's");
      EXPECT_EQ(Names(), (std::vector<std::string>{"a", "target.txt"}));
    }
    g_test_hook = saved;
  }
}

TEST_F(WriteFileAtomicTest, UncommittedFilesLeaveNothing) {
  for (const bool temporary_names : {false, true}) {
    const auto saved = g_test_hook;
    if (temporary_names) g_test_hook = [](std::string_view point, const std::string&) { return point == "tmpfile"; };
    {
      NewFile file(dir_.path(), "a", 0644);
      file.Write("never committed");
      EXPECT_EQ(Names().size(), temporary_names ? 1u : 0u);
    }
    {
      NewDirectory folder(dir_.path(), "b");
      std::ofstream(folder.Path() + "/inner") << "never committed";
    }
    g_test_hook = saved;
    EXPECT_EQ(Names(), std::vector<std::string>{});
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
