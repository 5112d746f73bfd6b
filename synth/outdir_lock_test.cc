// The lock that makes runs into one output directory take turns.
#include "synth/outdir_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include "tests/support.h"

namespace synth {
namespace {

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

}  // namespace
}  // namespace synth
