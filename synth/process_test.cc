#include "synth/process.h"

#include <gtest/gtest.h>

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

// Recurses `depth` times with a kibibyte of stack a level, and gives the depth it reached. The
// frame is in use across the call, so the recursion cannot become a loop.
int Descend(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return 0;
  const int below = Descend(depth - 1);
  return below + 1 + (frame[0] & 0);
}

constexpr int kDepth = 100'000;  // about 100 MiB of stack, where a thread starts with 8 MiB
int DeepRun() { return Descend(kDepth) == kDepth ? 7 : 3; }

TEST(RunOnLargeStack, RunsFarDeeperThanAThreadsStackAndGivesItsStatus) {
  EXPECT_EQ(RunOnLargeStack(&DeepRun), 7);
  // Again in the same process: the first run's stack was given back, and a new one is made.
  EXPECT_EQ(RunOnLargeStack(&DeepRun), 7);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
