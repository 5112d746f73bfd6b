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
    const Fd lock = LockDirectory(dir.path());
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Once it holds the lock, a run removes the temporaries of its own names that a killed run left
// (files, and folders with what is in them), and nothing that merely looks like one.
TEST(LockDirectory, RemovesTheTemporariesAKilledRunLeft) {
  const testing_support::TempDir dir;
  const std::string hex(32, 'a');
  const std::vector<std::string> leftovers = {
      ".manifest.json.tmp-" + hex, ".VuzIzevivaZiru-dev.template.json.tmp-" + hex, ".asset.zip.tmp-" + hex,
      ".cdk.out.tmp-0123456789abcdef0123456789abcdef"};
  const std::string folder = ".asset." + std::string(64, 'b') + ".tmp-" + hex;
  const std::vector<std::string> kept = {
      "manifest.json", ".notes.tmp-" + hex, "asset.zip.tmp-" + hex, ".manifest.json.tmp-" + hex.substr(1),
      ".manifest.json.tmp-" + std::string(32, 'A'), ".tree.json.tmp-" + hex + "x", "synth.lock"};
  for (const std::string& name : leftovers) dir.Write(name, "x");
  dir.Write(folder + "/lib/index.js", "x");
  for (const std::string& name : kept) dir.Write(name, "mine");
  const Fd lock = LockDirectory(dir.path());
  std::map<std::string, std::string> expected;
  for (const std::string& name : kept) expected[name] = "file:mine";
  EXPECT_EQ(testing_support::Snapshot(dir.path()), expected);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
