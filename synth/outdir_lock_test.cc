// The lock that makes runs into one output directory take turns.
#include "synth/outdir_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

// The lock is on the directory itself: another open of it cannot take it while it is held, and
// can once it is let go; no file is added for it.
TEST(LockDirectory, HoldsUntilItsDescriptorCloses) {
  const testing_support::TempDir dir;
  const auto try_lock = [&] {
    Fd other(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return ::flock(other.fd, LOCK_EX | LOCK_NB) == 0;
  };
  {
    const Fd lock = LockDirectory(dir.path(), nullptr);
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Once it holds the lock, a run removes the temporaries of the names it takes for its own that a
// killed run left: files, links (as links: what they point to stays) and folders with what is in
// them; and nothing that merely looks like one.
TEST(LockDirectory, RemovesTheTemporariesAKilledRunLeft) {
  const testing_support::TempDir dir, elsewhere;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const OwnNames own = [](std::string_view name) { return name == "manifest.json" || name == "folder"; };
  dir.Write(".manifest.json.tmp-" + hex, "x");
  dir.Write(".folder.tmp-" + hex + "/lib/index.js", "x");
  elsewhere.Write("target", "the user's");
  std::filesystem::create_symlink(elsewhere.path(), dir.path() + "/.folder.tmp-" + std::string(32, 'f'));
  const std::vector<std::string> kept = {
      "manifest.json", ".notes.tmp-" + hex, "manifest.json.tmp-" + hex, ".manifest.json.tmp-" + hex.substr(1),
      ".manifest.json.tmp-" + std::string(32, 'A'), ".manifest.json.tmp-" + hex + "x", ".manifest.json.tmp" + hex,
      ".manifest.jsontmp-" + hex, ".folders.tmp-" + hex};
  for (const std::string& name : kept) dir.Write(name, "mine");
  const Fd lock = LockDirectory(dir.path(), own);
  std::map<std::string, std::string> expected;
  for (const std::string& name : kept) expected[name] = "file:mine";
  EXPECT_EQ(testing_support::Snapshot(dir.path()), expected);
  EXPECT_EQ(testing_support::Snapshot(elsewhere.path()), (std::map<std::string, std::string>{{"target", "file:the user's"}}));
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
