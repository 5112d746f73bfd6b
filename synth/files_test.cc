// The file layer through the run's file system: each call that fails throws synth::Error naming
// the operation, the file and the system's reason, and an interrupted read or write is made again.
#include "synth/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "synth/error.h"
#include "synth/listing.h"
#include "tests/fault_file_system.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

// Each row fails the first call of one kind and expects the exact message. The three ReadFile rows
// break its open, its fstat and its read in turn, showing that each stage reports its own
// operation.
TEST(Files, AFailedCallNamesTheOperationTheFileAndTheReason) {
  testing_support::TempDir dir;
  const std::string file = dir.Write("a.json", "{}");
  const struct {
    const char* name;
    FileCall kind;
    int nth;
    std::function<void(FileSystem&)> call;
    std::string message;
  } cases[] = {
      {"open", FileCall::kOpen, 1, [&](FileSystem& fs) { ReadFile(fs, file); }, "open '" + file + "': "},
      {"stat", FileCall::kStat, 1, [&](FileSystem& fs) { ReadFile(fs, file); }, "stat '" + file + "': "},
      {"read", FileCall::kRead, 1, [&](FileSystem& fs) { ReadFile(fs, file); }, "read '" + file + "': "},
      {"directory", FileCall::kStat, 1, [&](FileSystem& fs) { IsDirectory(fs, dir.path()); }, "stat '" + dir.path() + "': "},
      {"write",
       FileCall::kWrite,
       1,
       [&](FileSystem& fs) {
         // This open counts as kOpen, so it does not use up the fault set for the first kWrite
         // call, which lands in WriteAll.
         Fd out(fs.Open(file.c_str(), O_WRONLY | O_CLOEXEC, 0));
         WriteAll(fs, out.fd, "x", file);
       },
       "write '" + file + "': "},
      {"flush", FileCall::kFlush, 1, [&](FileSystem& fs) { FlushToDisk(fs, file); }, "fsync '" + file + "': "},
      {"mode", FileCall::kMode, 1, [&](FileSystem& fs) { SetPathMode(fs, file, 0600); }, "chmod '" + file + "': "},
      {"listing", FileCall::kRead, 1, [&](FileSystem& fs) { ListDirectory(fs, dir.path()); },
       "readdir '" + dir.path() + "': "},
      {"listing opened", FileCall::kOpen, 1, [&](FileSystem& fs) { ListDirectory(fs, dir.path()); },
       "open '" + dir.path() + "': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::FaultFileSystem fs;
    // EIO is an error that no helper here retries or tolerates, unlike EINTR in reads and writes
    // or EINVAL in Flush, so it must reach the caller.
    fs.FailAt(c.kind, c.nth, EIO);
    try {
      c.call(fs);
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message + std::strerror(EIO));
    }
    // Interrupted, the same call is made again and succeeds.
    testing_support::FaultFileSystem interrupted;
    interrupted.FailAt(c.kind, c.nth, EINTR);
    // Only reads and writes are held to this: ReadSome and WriteAll loop on EINTR, while the open,
    // stat, fsync and chmod helpers throw on it as on other errors. The fault is set for one call,
    // so the repeated one gets through.
    if (c.kind == FileCall::kRead || c.kind == FileCall::kWrite) {
      EXPECT_NO_THROW(c.call(interrupted));
    }
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
