// The toolkit's app command (scripts/app.sh, named by cdk.json): it runs the built program in the
// working directory it is given, builds first only when the program is missing or its sources are
// not those it was built from (the list of sources at any depth, with sizes and modification
// times, compared for equality: no clock fools it), keeps standard output for the program alone,
// and names the README's command in one line when the build lacks a tool. A build is quiet: two
// lines on standard error (that it builds, first build or rebuild, with an estimate and the log's
// path; and that it is done), or the end of the log when it fails; it builds the program alone,
// configured without the tests. It survives a checkout moved or copied after its first build, a
// source dated in the future, a read-only checkout and two synths started together.
//
// Run here on small trees of their own: with a stand-in CMake that writes a stand-in program,
// and with a stand-in CMake project (real CMake and make, no compiler). The real build of the
// real program is tests/first_synth_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "synth/files.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

namespace fs = std::filesystem;
using testing_support::RunProgram;
using testing_support::SourceDir;
using testing_support::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `root`'s app command from `cwd` with `path` to find tools in, with `root` mounted
// read-only: a read-only bind mount in a mount namespace of its own when running as root (for
// whom permissions do not stop a write), else the write permissions taken away. Empty `why`
// when it could run.
testing_support::RunResult RunReadOnly(const std::string& root, const std::string& cwd, const std::string& path,
                                       std::string& why) {
  const std::string app = root + "/scripts/app.sh";
  if (::geteuid() != 0) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all, fs::perm_options::remove);
      fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
    fs::permissions(root, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    return RunProgram("/bin/sh", cwd, {{"PATH", path}}, 60, {"-c", app});
  }
  const auto run = RunProgram("/usr/bin/unshare", cwd, {{"PATH", path + ":/usr/bin:/bin"}}, 60,
                              {"--mount", "/bin/sh", "-c",
                               "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
                               "PATH=$1 exec /bin/sh -c \"$0/scripts/app.sh\"",
                               root, path});
  if (run.status != 0 && run.err.find("aws-quenzel-ziru:") == std::string::npos) why = run.err;
  return run;
}

class AppCommand : public ::testing::Test {
 protected:
  AppCommand() {
    fs::create_directories(root_ + "/scripts");
    fs::copy_file(SourceDir() + "/scripts/app.sh", root_ + "/scripts/app.sh");
    for (const char* source : {"aws-quenzel-ziru.cpp", "CMakeLists.txt", "synth/a.cc", "synth/iam/b.h",
                               "synth/a_test.cc", "cdkutils/c.cc", "synth/x/y/z/deep.h",
                               "handlers/log-retention/index.js"}) {
      Write(source, "// source\n");
      Age(source, 3600);
    }
    // A stand-in for CMake, on a path with the system's tools: configuring does nothing, and
    // building writes a stand-in program that says where it ran, on both streams.
    Put(tools_ + "/cmake",
        "#!/bin/sh\n"
        "[ \"$1\" = --build ] || exit 0\n"
        "echo \"$2\" >> " + dir_.path() + "/builds.txt\n"
        "printf '#!/bin/sh\\necho \"out from $(pwd)\"\\necho err >&2\\n' > \"$2/aws-quenzel-ziru\"\n"
        "chmod +x \"$2/aws-quenzel-ziru\"\n");
    fs::permissions(tools_ + "/cmake", fs::perms::owner_all);
    // The one tool deciding whether to build takes: with nothing else, a synth that tries to
    // build says that the build tools are missing.
    fs::create_directories(check_only_);
    fs::create_symlink("/usr/bin/find", check_only_ + "/find");
    fs::create_directories(cwd_);
    const auto built = Run(with_tools_);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(Builds(), 1);
  }

  static void Put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void Write(const std::string& relative, const std::string& content) const { Put(root_ + "/" + relative, content); }
  // Sets the file's time `seconds` into the past.
  void Age(const std::string& relative, int seconds) const {
    fs::last_write_time(root_ + "/" + relative, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }
  // Runs the command the way the toolkit does, from `cwd_`, with only `path` to find tools in.
  testing_support::RunResult Run(const std::string& path) const {
    return RunProgram("/bin/sh", cwd_, {{"PATH", path}}, 60, {"-c", root_ + "/scripts/app.sh"});
  }
  // The builds the stand-in CMake ran.
  int Builds() const {
    std::ifstream in(dir_.path() + "/builds.txt");
    int builds = 0;
    for (std::string line; std::getline(in, line);) ++builds;
    return builds;
  }

  TempDir dir_;
  const std::string root_ = dir_.path() + "/repo";
  const std::string cwd_ = dir_.path() + "/elsewhere";
  const std::string tools_ = dir_.path() + "/tools";
  const std::string with_tools_ = tools_ + ":/usr/bin:/bin";
  const std::string check_only_ = dir_.path() + "/check-only";
};

TEST_F(AppCommand, RunsTheBuiltProgramInTheGivenDirectoryWhenItIsCurrent) {
  // No build tool on the path: nothing may be built, or even looked for.
  const auto run = Run(check_only_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "out from " + cwd_ + "\n");
  EXPECT_EQ(run.err, "err\n");
}

TEST_F(AppCommand, TestsChangedOrAddedNeedNoBuild) {
  Age("synth/a_test.cc", -60);
  Write("synth/x/new_test.cc", "// test\n");
  const auto run = Run(check_only_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "err\n");
}

// Any change to the sources' list makes the program stale, whatever the clock says: a stale one
// on a path without the build tools gives the one line that names the setup command. Each change
// is then built (with the tools), after which the program is current again.
TEST_F(AppCommand, EveryChangeOfASourceMakesTheProgramStale) {
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"a header dated later", [&] { Age("synth/iam/b.h", -60); }},
      {"the build file dated later", [&] { Age("CMakeLists.txt", -60); }},
      {"a source four folders deep edited", [&] { Write("synth/x/y/z/deep.h", "// edited\n"); }},
      {"a source given an earlier date", [&] { Age("synth/a.cc", 7200); }},
      {"a source dated in the future", [&] { Age("cdkutils/c.cc", -3600); }},
      {"a new source four folders deep", [&] { Write("synth/x/y/z/new.cc", "// new\n"); }},
      {"a source deleted", [&] { fs::remove(root_ + "/synth/a.cc"); }},
      {"the handler's code edited", [&] { Write("handlers/log-retention/index.js", "// other\n"); }},
  };
  int builds = Builds();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto run = Run(check_only_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find("cmake"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("./scripts/synth.sh"), std::string::npos) << run.err;

    const auto build = Run(with_tools_);
    EXPECT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(Builds(), ++builds);
    EXPECT_NE(build.err.find("rebuilding the program"), std::string::npos) << build.err;
    const auto later = Run(check_only_);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.err, "err\n");
  }
}

// Links are followed as the compiler follows them. Each row makes its links and builds; then its
// change must make the program stale (one line naming the setup command, without the tools), and
// a build makes it current again. A row's links stay for the rows after it.
TEST_F(AppCommand, ALinkedSourceCountsWithWhatItLeadsTo) {
  const std::string outside = dir_.path() + "/outside";
  Put(outside + "/f.cc", "// linked file\n");
  Put(outside + "/folder/g.h", "// in a linked folder\n");
  Put(outside + "/one.cc", "// same\n");
  Put(outside + "/two.cc", "// same\n");
  const auto same_time = fs::last_write_time(outside + "/one.cc");
  fs::last_write_time(outside + "/two.cc", same_time);
  const struct {
    const char* name;
    std::function<void()> link;
    std::function<void()> change;
  } rows[] = {
      {"a linked file's target edited", [&] { fs::create_symlink(outside + "/f.cc", root_ + "/synth/linked.cc"); },
       [&] { Put(outside + "/f.cc", "// edited\n"); }},
      {"a linked file's target dated later", [] {},
       [&] { fs::last_write_time(outside + "/f.cc", fs::file_time_type::clock::now() + std::chrono::seconds(60)); }},
      {"a file in a linked folder edited",
       [&] { fs::create_symlink("../../outside/folder", root_ + "/cdkutils/folder"); },
       [&] { Put(outside + "/folder/g.h", "// edited\n"); }},
      {"a file added to a linked folder", [] {}, [&] { Put(outside + "/folder/x/new.h", "// new\n"); }},
      {"a link pointed at a file of the same size and time",
       [&] { fs::create_symlink(outside + "/one.cc", root_ + "/synth/x/switch.cc"); },
       [&] {
         fs::remove(root_ + "/synth/x/switch.cc");
         fs::create_symlink(outside + "/two.cc", root_ + "/synth/x/switch.cc");
       }},
      {"a linked folder pointed at a copy of itself",
       [&] { fs::copy(outside + "/folder", outside + "/copy", fs::copy_options::recursive); },
       [&] {
         for (const auto& entry : fs::recursive_directory_iterator(outside + "/folder")) {
           fs::last_write_time(fs::path(outside + "/copy") / fs::relative(entry.path(), outside + "/folder"),
                               fs::last_write_time(entry.path()));
         }
         fs::remove(root_ + "/cdkutils/folder");
         fs::create_symlink(outside + "/copy", root_ + "/cdkutils/folder");
       }},
  };
  int builds = Builds();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.link();
    ASSERT_EQ(Run(with_tools_).status, 0);
    builds = Builds();
    ASSERT_EQ(Run(check_only_).status, 0);

    row.change();
    const auto run = Run(check_only_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("./scripts/synth.sh"), std::string::npos) << run.err;
    const auto build = Run(with_tools_);
    EXPECT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(Builds(), ++builds);
    EXPECT_EQ(Run(check_only_).err, "err\n");
  }
}

// A link that leads back into itself stops the synth with one line that names it: the sources
// cannot be listed whole, so the program is neither built nor run. Removed, all is as before.
TEST_F(AppCommand, ALinkLoopIsOneLineAndStatusOne) {
  const struct {
    const char* name;
    const char* link;
    const char* target;
    const char* named;  // in the line (of two links in a loop, find meets either first)
  } loops[] = {
      {"a folder linked inside itself", "synth/x/y/up", "..", "synth/x/y/up"},
      {"a link to itself", "handlers/log-retention/self.js", "self.js", "handlers/log-retention/self.js"},
      {"two links to each other", "cdkutils/a", "b", "cdkutils/"},
  };
  fs::create_symlink("a", root_ + "/cdkutils/b");
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.name);
    fs::create_symlink(loop.target, root_ + "/" + loop.link);
    const auto run = Run(with_tools_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(run.err.rfind("aws-quenzel-ziru: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(loop.named), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("loop"), std::string::npos) << run.err;
    EXPECT_EQ(Builds(), 1);
    fs::remove(root_ + "/" + loop.link);
  }
  fs::remove(root_ + "/cdkutils/b");
  const auto after = Run(check_only_);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.err, "err\n");
}

TEST_F(AppCommand, AStaleProgramInAReadOnlyCheckoutIsOneLineAndStatusOne) {
  Write("synth/x/y/z/deep.h", "// edited\n");
  std::string why;
  const auto run = RunReadOnly(root_, cwd_, with_tools_, why);
  if (!why.empty()) GTEST_SKIP() << "cannot make the checkout read-only here: " << why;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.err.rfind("aws-quenzel-ziru: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("not writable"), std::string::npos) << run.err;
  EXPECT_EQ(Builds(), 1);
}

// ---------------------------------------------------------------------------------------------
// Builds, with a stand-in project: its "program" target writes the same stand-in program as above
// after noise such as a real build prints, and records each build in builds.txt beside the
// sources; the project refuses to be configured with the tests unless test-libraries exists (as
// one without the test libraries does), and its "unit_tests" target fails when built. Like the
// real build, the program depends on every source below synth/ and on their list. (The program
// is written beside a stamp, the rule's output: ninja refuses a target named as its output.)

constexpr const char* kStandInProject = R"cmake(cmake_minimum_required(VERSION 3.25)
project(standin NONE)
option(QUENZEL_TESTS "Build the tests" ON)
if(QUENZEL_TESTS AND NOT EXISTS ${CMAKE_SOURCE_DIR}/test-libraries)
  message(FATAL_ERROR "Could NOT find GTest")
endif()
file(GLOB_RECURSE SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/synth/* ${CMAKE_SOURCE_DIR}/handlers/*)
file(CONFIGURE OUTPUT sources.txt CONTENT "${SOURCES}")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/program.stamp
  COMMAND /bin/sh ${CMAKE_SOURCE_DIR}/make-program.sh ${CMAKE_BINARY_DIR}/aws-quenzel-ziru
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/program.stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/aws-quenzel-ziru.cpp ${SOURCES} ${CMAKE_BINARY_DIR}/sources.txt
          ${CMAKE_SOURCE_DIR}/make-program.sh)
add_custom_target(aws-quenzel-ziru DEPENDS ${CMAKE_BINARY_DIR}/program.stamp)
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
  EXPECT_NE(lines[0].find("building the program once, about"), std::string::npos) << lines[0];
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

// A source dated an hour ahead costs one build, not one per synth, and the build's clock-skew
// complaints stay in its log; an edit of it made before that hour reaches the program.
TEST_F(AppBuild, ASourceDatedInTheFutureCostsOneBuildAndItsEditIsBuilt) {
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

  Put(root_ + "/synth/a.cc", "// edited\n");
  const auto edited = Run();
  EXPECT_EQ(edited.status, 0) << edited.err;
  EXPECT_NE(edited.err.find("rebuilding the program after a change to synth/a.cc"), std::string::npos) << edited.err;
  EXPECT_EQ(Builds(root_).size(), 3u);
}

// After the first build, a change is a rebuild and says which file it follows, with an estimate
// of what it compiles: an edit of the entry file or the handler (a small source), of one library
// source (its batch), of a header, of several sources, a deleted one. Each is built once (the
// stand-in build runs), and the synth after it builds nothing.
TEST_F(AppBuild, ARebuildSaysSoAndEveryChangeOfTheSourcesIsBuiltOnce) {
  Put(root_ + "/synth/x/y/z/deep.h", "// source\n");
  ASSERT_EQ(Run().status, 0);
  const struct {
    const char* name;
    std::function<void()> change;
    const char* says;
  } changes[] = {
      {"entry edited", [&] { Put(root_ + "/aws-quenzel-ziru.cpp", "// edited\n"); },
       "rebuilding the program after a change to aws-quenzel-ziru.cpp, a few seconds"},
      {"handler edited", [&] { Put(root_ + "/handlers/log-retention/index.js", "// edited\n"); },
       "rebuilding the program after a change to handlers/log-retention/index.js, a few seconds"},
      {"deep header edited", [&] { Put(root_ + "/synth/x/y/z/deep.h", "// edited\n"); },
       "rebuilding the program after a change to synth/x/y/z/deep.h, up to a minute"},
      {"new source", [&] { Put(root_ + "/synth/x/y/z/new.cc", "// new\n"); },
       "rebuilding the program after a change to synth/x/y/z/new.cc, about 20 seconds"},
      {"a source and the entry edited",
       [&] {
         Put(root_ + "/synth/a.cc", "// edited\n");
         Put(root_ + "/aws-quenzel-ziru.cpp", "// edited again\n");
       },
       "rebuilding the program after a change to aws-quenzel-ziru.cpp and others, about 20 seconds"},
      {"two sources edited",
       [&] {
         Put(root_ + "/synth/a.cc", "// edited again\n");
         Put(root_ + "/synth/x/y/z/new.cc", "// edited\n");
       },
       "rebuilding the program after a change to synth/a.cc and others, up to a minute"},
      {"source deleted", [&] { fs::remove(root_ + "/synth/x/y/z/deep.h"); },
       "rebuilding the program after a source was deleted, up to a minute"},
  };
  size_t builds = Builds(root_).size();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto run = Run();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "out from " + cwd_ + "\n");
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 3u) << run.err;
    EXPECT_EQ(lines[0].rfind(std::string("aws-quenzel-ziru: ") + c.says, 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(root_ + "/build/app-build.log")) << lines[0];
    EXPECT_EQ(Builds(root_).size(), ++builds);
    const auto later = Run();
    EXPECT_EQ(later.err, "err\n");
    EXPECT_EQ(Builds(root_).size(), builds);
  }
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

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
