// The toolkit's app command (scripts/app.sh, named by cdk.json): it runs the built program in the
// working directory it is given, builds first only when the program is missing or older than a
// source, keeps standard output for the program alone, and names the README's command in one
// line when the build lacks a tool. A build is quiet: two lines on standard error (that it builds,
// with an estimate and the log's path; and that it is done), or the end of the log when it fails;
// it builds the program alone, configured without the tests. It survives a checkout moved or
// copied after its first build, a source dated in the future, and two synths started together.
//
// Run here on small trees of their own: with a stand-in program where nothing is built, and with a
// stand-in CMake project (real CMake and make, no compiler) where something is. The real build of
// the real program is tests/first_synth_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// Builds, with a stand-in project: its "program" target writes the same stand-in program as above
// after noise such as a real build prints, and records each build in builds.txt beside the
// sources; the project refuses to be configured with the tests unless test-libraries exists (as
// one without the test libraries does), and its "unit_tests" target fails when built.

constexpr const char* kStandInProject = R"cmake(cmake_minimum_required(VERSION 3.25)
project(standin NONE)
option(QUENZEL_TESTS "Build the tests" ON)
if(QUENZEL_TESTS AND NOT EXISTS ${CMAKE_SOURCE_DIR}/test-libraries)
  message(FATAL_ERROR "Could NOT find GTest")
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/aws-quenzel-ziru
  COMMAND /bin/sh ${CMAKE_SOURCE_DIR}/make-program.sh ${CMAKE_BINARY_DIR}/aws-quenzel-ziru
  DEPENDS ${CMAKE_SOURCE_DIR}/aws-quenzel-ziru.cpp ${CMAKE_SOURCE_DIR}/synth/a.cc
          ${CMAKE_SOURCE_DIR}/handlers/log-retention/index.js ${CMAKE_SOURCE_DIR}/make-program.sh)
add_custom_target(aws-quenzel-ziru DEPENDS ${CMAKE_BINARY_DIR}/aws-quenzel-ziru)
add_custom_target(unit_tests ALL COMMAND false)
)cmake";

constexpr const char* kMakeProgram = R"sh(set -e
here=$(dirname "$0")
echo "synth/a.cc:1:1: warning: unused variable 'x' [-Wunused-variable]" >&2
echo "(.text+0x1890): warning: Using 'dlopen' in statically linked applications requires at runtime the shared libraries" >&2
if [ -e "$here/broken" ]; then
  for i in $(seq 1 40); do echo "error line $i" >&2; done
  exit 1
fi
sleep 1
echo "$1" >> "$here/builds.txt"
printf '#!/bin/sh\necho "out from $(pwd)"\necho err >&2\n' > "$1"
chmod +x "$1"
)sh";

class AppBuild : public ::testing::Test {
 protected:
  AppBuild() { MakeProject(root_); }

  static void MakeProject(const std::string& root) {
    fs::create_directories(root + "/scripts");
    fs::copy_file(SourceDir() + "/scripts/app.sh", root + "/scripts/app.sh");
    Put(root + "/CMakeLists.txt", kStandInProject);
    Put(root + "/make-program.sh", kMakeProgram);
    for (const char* source : {"aws-quenzel-ziru.cpp", "synth/a.cc", "handlers/log-retention/index.js"}) {
      Put(root + "/" + source, "// source\n");
    }
  }
  static void Put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // Runs `root`'s app command as the toolkit does, from `cwd_`, with the system's tools.
  testing_support::RunResult Run(const std::string& root) const {
    return RunProgram("/bin/sh", cwd_, {{"PATH", "/usr/bin:/bin"}}, 120, {"-c", root + "/scripts/app.sh"});
  }
  testing_support::RunResult Run() const { return Run(root_); }
  // The program's paths that `root`'s builds wrote, one a build.
  static std::vector<std::string> Builds(const std::string& root) {
    std::vector<std::string> builds;
    std::ifstream in(root + "/builds.txt");
    for (std::string line; std::getline(in, line);) builds.push_back(line);
    return builds;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  const std::string root_ = fs::canonical(dir_.path()).string() + "/repo";
  const std::string cwd_ = [this] {
    fs::create_directories(dir_.path() + "/elsewhere");
    return dir_.path() + "/elsewhere";
  }();
};

TEST_F(AppBuild, TheFirstSynthSaysItBuildsAndWhereTheLogIsAndLaterOnesSayNothing) {
  const auto first = Run();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "out from " + cwd_ + "\n");
  const std::vector<std::string> lines = Lines(first.err);
  ASSERT_EQ(lines.size(), 3u) << first.err;
  EXPECT_NE(lines[0].find("building the program once"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("about 3 minutes on 2 cores"), std::string::npos) << lines[0];
  const std::string log = root_ + "/build/app-build.log";
  EXPECT_TRUE(lines[0].ends_with(log)) << lines[0];
  EXPECT_NE(lines[1].find("built in"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "err");
  // The build's own output, warnings included, is in the log and nowhere else.
  EXPECT_NE(synth::ReadFile(log).find("warning: Using 'dlopen'"), std::string::npos);
  // Configured without the tests (the project would refuse them), and only the program built
  // (its "unit_tests" fails).
  EXPECT_NE(synth::ReadFile(root_ + "/build/CMakeCache.txt").find("QUENZEL_TESTS:BOOL=OFF"), std::string::npos);
  EXPECT_EQ(Builds(root_), std::vector<std::string>{root_ + "/build/aws-quenzel-ziru"});

  const auto later = Run();
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(later.err, "err\n");
  EXPECT_EQ(Builds(root_).size(), 1u);
}

TEST_F(AppBuild, AFailedBuildShowsTheEndOfItsLogAndItsPath) {
  Put(root_ + "/broken", "");
  const auto run = Run();
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out, "");
  const std::string log = root_ + "/build/app-build.log";
  EXPECT_NE(run.err.find(log), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("error line 40"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("error line 1\n"), std::string::npos) << "the end of the log, not all of it:\n" << run.err;
  EXPECT_LT(Lines(run.err).size(), 25u) << run.err;
  EXPECT_NE(synth::ReadFile(log).find("error line 1\n"), std::string::npos);

  fs::remove(root_ + "/broken");
  const auto mended = Run();
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(Builds(root_).size(), 1u);
}

// A checkout moved or copied after its first build, with a source changed since: build/ is
// configured anew where it now is, the program lands at build/aws-quenzel-ziru there, and the
// daily loop works in it.
TEST_F(AppBuild, AMovedOrCopiedCheckoutBuildsWhereItIsNow) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied" : "moved");
    const std::string from = root_ + (copied ? "-copied-from" : "-moved-from");
    const std::string to = root_ + (copied ? "-copy" : "-moved");
    MakeProject(from);
    ASSERT_EQ(Run(from).status, 0);
    if (copied) {
      fs::copy(from, to, fs::copy_options::recursive);
    } else {
      fs::rename(from, to);
    }
    Put(to + "/synth/a.cc", "// changed\n");
    fs::last_write_time(to + "/synth/a.cc", fs::file_time_type::clock::now() + std::chrono::seconds(2));

    const auto run = Run(to);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "out from " + cwd_ + "\n");
    EXPECT_EQ(Builds(to).back(), to + "/build/aws-quenzel-ziru");
    const auto again = Run(to);
    EXPECT_EQ(again.err, "err\n");

    // The daily loop, with the tests.
    Put(to + "/test-libraries", "");
    const auto configure = RunProgram("/usr/bin/cmake", to, {{"PATH", "/usr/bin:/bin"}}, 120,
                                      {"-S", ".", "-B", "build", "-DQUENZEL_TESTS=ON"});
    EXPECT_EQ(configure.status, 0) << configure.out << configure.err;
    const auto build = RunProgram("/usr/bin/cmake", to, {{"PATH", "/usr/bin:/bin"}}, 120,
                                  {"--build", "build", "--target", "aws-quenzel-ziru"});
    EXPECT_EQ(build.status, 0) << build.out << build.err;
  }
}

// A source dated an hour ahead stays newer than a program built now: it costs one build, not
// one per synth, and the build's clock-skew complaints stay in its log.
TEST_F(AppBuild, ASourceDatedInTheFutureCostsOneBuild) {
  ASSERT_EQ(Run().status, 0);
  fs::last_write_time(root_ + "/synth/a.cc", fs::file_time_type::clock::now() + std::chrono::hours(1));
  const auto first = Run();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err.find("skew"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("in the future"), std::string::npos) << first.err;
  for (int i = 0; i < 2; ++i) {
    const auto later = Run();
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.err, "err\n");
  }
  EXPECT_EQ(Builds(root_).size(), 2u);
}

TEST_F(AppBuild, TwoSynthsStartedTogetherBuildOnce) {
  testing_support::RunResult a, b;
  std::thread other([&] { b = Run(); });
  a = Run();
  other.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, "out from " + cwd_ + "\n");
  EXPECT_EQ(b.out, "out from " + cwd_ + "\n");
  EXPECT_EQ(Builds(root_).size(), 1u);
}

}  // namespace
