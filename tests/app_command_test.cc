// The toolkit's app command (scripts/app.sh, named by cdk.json): it runs the built program in the
// working directory it is given, builds first only when the program is missing or older than a
// source, keeps standard output for the program alone, and names the README's command in one
// line when the build lacks a tool. Run here on a small tree of its own with a stand-in program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "synth/files.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RunProgram;
using testing_support::SourceDir;
using testing_support::TempDir;

class AppCommand : public ::testing::Test {
 protected:
  AppCommand() {
    fs::create_directories(root_ + "/scripts");
    fs::copy_file(SourceDir() + "/scripts/app.sh", root_ + "/scripts/app.sh");
    for (const char* source : {"aws-quenzel-ziru.cpp", "CMakeLists.txt", "synth/a.cc", "synth/iam/b.h",
                               "synth/a_test.cc", "cdkutils/c.cc"}) {
      Write(source, "// source\n");
      Age(source, 3600);
    }
    // A stand-in for the built program: says where it ran, on both streams.
    Write("build/aws-quenzel-ziru", "#!/bin/sh\necho \"out from $(pwd)\"\necho err >&2\n");
    fs::permissions(root_ + "/build/aws-quenzel-ziru", fs::perms::owner_all);
    fs::create_directories(cwd_);
  }

  void Write(const std::string& relative, const std::string& content) const {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative, std::ios::binary) << content;
  }
  // Sets the file's time `seconds` into the past.
  void Age(const std::string& relative, int seconds) const {
    fs::last_write_time(root_ + "/" + relative, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }
  // Runs the command the way the toolkit does, from `cwd_`, with only `path` to find tools in.
  testing_support::RunResult Run(const std::string& path) const {
    return RunProgram("/bin/sh", cwd_, {{"PATH", path}}, 60, {"-c", root_ + "/scripts/app.sh"});
  }

  TempDir dir_;
  const std::string root_ = dir_.path() + "/repo";
  const std::string cwd_ = dir_.path() + "/elsewhere";
};

TEST_F(AppCommand, RunsTheBuiltProgramInTheGivenDirectoryWhenItIsCurrent) {
  // No tool on the path: nothing may be built, or even looked for.
  const auto run = Run("/nonexistent");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "out from " + cwd_ + "\n");
  EXPECT_EQ(run.err, "err\n");
}

TEST_F(AppCommand, ATestNewerThanTheProgramNeedsNoBuild) {
  Age("synth/a_test.cc", -60);
  const auto run = Run("/nonexistent");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "err\n");
}

TEST_F(AppCommand, AStaleProgramWithoutTheBuildToolsIsOneLineNamingTheSetupCommand) {
  for (const char* source : {"synth/iam/b.h", "CMakeLists.txt"}) {
    SCOPED_TRACE(source);
    Age(source, -60);
    const auto run = Run("/nonexistent");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find("cmake"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("./scripts/synth.sh"), std::string::npos) << run.err;
    Age(source, 3600);
  }
}

}  // namespace
