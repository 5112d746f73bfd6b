// The application root's output directory, made through the run's file system: the folders on
// the way are made as needed, and one that cannot be made stops the run with the reason.
#include "synth/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "synth/error.h"
#include "tests/fault_file_system.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(App, MakesTheOutputDirectoryOrSaysWhyNot) {
  const struct {
    const char* name;
    const char* outdir;  // below the test's directory; none: a new one in the temporary directory
    int fail_errno;      // of the first call that makes a folder; 0: none fails
    int calls;           // calls that make a folder (a missing one on the way is tried first)
    const char* message;
  } cases[] = {
      {"nested", "a/b/c", 0, 5, nullptr},
      {"already there", ".", 0, 0, nullptr},
      {"nested, no permission", "a/b/c", EACCES, 1, "mkdir '%/a/b/c': "},
      {"temporary", nullptr, 0, 1, nullptr},
      {"temporary, disk full", nullptr, ENOSPC, 1, "mkdtemp '%/cdk.outXXXXXX': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string real = std::filesystem::canonical(dir.path()).string();  // links resolved
    testing_support::FaultFileSystem fs;
    if (c.fail_errno != 0) fs.FailAt(FileCall::kMake, 1, c.fail_errno);
    AppOptions options{.temp_dir = dir.path(), .file_system = &fs};
    if (c.outdir != nullptr) options.outdir = dir.path() + "/" + c.outdir;
    if (c.message == nullptr) {
      App app(options);
      struct stat st;
      EXPECT_EQ(::stat(app.OutDir().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_TRUE(app.OutDir().starts_with(dir.path()) || app.OutDir().starts_with(real)) << app.OutDir();
    } else {
      std::string expected = c.message;
      expected.replace(expected.find('%'), 1, c.outdir != nullptr ? dir.path() : real);
      try {
        App app(options);
        ADD_FAILURE() << "made " << app.OutDir();
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), expected + std::strerror(c.fail_errno));
      }
    }
    EXPECT_EQ(fs.Count(FileCall::kMake), c.calls);
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
