// The first synth of a fresh checkout, as a new user meets it: the toolkit runs the app command
// of cdk.json, which builds the real program (a real build, configured and run by the app
// command) and synthesizes. Standard error holds two lines of the app command's own and nothing
// of the compiler's or the linker's; a later synth prints nothing. The program it built stands
// alone: installed, it is one file, statically linked, and from an application directory
// elsewhere that holds no handlers/ it writes the assembly the tested program writes.
//
// One real build in the whole test command: this is its own test program, built for the release
// tests only, never under the sanitizers. Where the environment names a compiler launcher
// (CMAKE_CXX_COMPILER_LAUNCHER, as with ccache), the build uses it: scripts/test.sh passes the
// compiler cache its release build filled, so that the same sources compiled with the same
// flags are not compiled twice.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "synth/files.h"
#include "synth/json_reader.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

namespace fs = std::filesystem;
using testing_support::RunProgram;
using testing_support::RunResult;
using testing_support::Snapshot;
using testing_support::SourceDir;
using Env = std::map<std::string, std::string>;

/// Copies the source tree as a fresh clone has it: without build directories, output
/// directories, the benchmark's data, the version control's files or installed packages.
void CopySources(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("build") || name.starts_with("cdk.out") || name == ".git" || name == "node_modules" ||
        (from.filename() == "bench" && name == "data")) {
      continue;
    }
    if (entry.symlink_status().type() == fs::file_type::directory) {
      CopySources(entry.path(), to / name);
    } else {
      fs::copy(entry.path(), to / name, fs::copy_options::copy_symlinks);
    }
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// True when the ELF file at `path` asks for no program interpreter and no shared libraries.
bool IsStaticallyLinked(const std::string& path) {
  const std::string bytes = synth::ReadFile(path);
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0) return false;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program;
    const size_t at = header.e_phoff + i * header.e_phentsize;
    if (at + sizeof program > bytes.size()) return false;
    std::memcpy(&program, bytes.data() + at, sizeof program);
    if (program.p_type == PT_INTERP || program.p_type == PT_DYNAMIC) return false;
  }
  return true;
}

TEST(FirstSynth, BuildsQuietlyOnceAndTheProgramStandsAlone) {
  // In the release build's folder, below the sources: the compiler cache, whose base folder is
  // the sources' (scripts/test.sh), then sees the copy's paths as it saw the release build's, and
  // the system's headers at the same absolute paths, and serves what that build compiled.
  testing_support::TempDir dir(fs::path(testing_support::ProgramPath()).parent_path().string());
  const std::string base = fs::canonical(dir.path()).string();
  const std::string clone = base + "/clone";
  CopySources(SourceDir(), clone);

  testing_support::Workspace reference;
  Env env = reference.ToolkitEnv(testing_support::ToolkitContext("dev"));
  env["SOURCE_DATE_EPOCH"] = testing_support::kExpectedAssemblyEpoch;
  // The locale too, as a user's shell has it: the compiler cache tells compilations apart by it.
  for (const char* passed : {"CMAKE_CXX_COMPILER_LAUNCHER", "CCACHE_DIR", "CCACHE_BASEDIR", "CCACHE_NOHASHDIR", "HOME",
                             "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
    if (const char* value = std::getenv(passed)) env[passed] = value;
  }
  ASSERT_EQ(reference.Run(env).status, 0);
  const auto expected = Snapshot(reference.PathOf("cdk.out"));

  // The toolkit runs cdk.json's "app" through /bin/sh -c, in the checkout.
  const std::string app = synth::ParseJson(synth::ReadFile(clone + "/cdk.json"), "cdk.json")["app"];
  const RunResult first = RunProgram("/bin/sh", clone, env, 3600, {"-c", app});
  const std::string log = clone + "/build/app-build.log";
  ASSERT_EQ(first.status, 0) << first.err << (fs::exists(log) ? synth::ReadFile(log) : "");
  EXPECT_EQ(first.out, "");
  const std::vector<std::string> lines = Lines(first.err);
  ASSERT_EQ(lines.size(), 2u) << first.err;
  EXPECT_NE(lines[0].find("building the program once, about"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(log)) << lines[0];
  EXPECT_NE(lines[1].find("built in"), std::string::npos) << lines[1];
  std::cout << "[ first synth ] " << lines[1] << "\n";
  EXPECT_EQ(Snapshot(clone + "/cdk.out"), expected);
  // The program alone, without the tests' libraries.
  EXPECT_NE(synth::ReadFile(clone + "/build/CMakeCache.txt").find("QUENZEL_TESTS:BOOL=OFF"), std::string::npos);
  EXPECT_FALSE(fs::exists(clone + "/build/unit_tests"));

  const RunResult later = RunProgram("/bin/sh", clone, env, 120, {"-c", app});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(later.err, "");

  // Installed, it is one file, statically linked.
  const std::string prefix = base + "/prefix";
  const RunResult install = RunProgram("/usr/bin/cmake", clone, env, 120, {"--install", "build", "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  std::vector<std::string> installed_files;
  for (const auto& [path, what] : Snapshot(prefix)) installed_files.push_back(path);
  EXPECT_EQ(installed_files, (std::vector<std::string>{"bin", "bin/aws-quenzel-ziru"}));
  const std::string installed = prefix + "/bin/aws-quenzel-ziru";
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_TRUE(IsStaticallyLinked(installed));

  // From an application directory elsewhere, with no handlers/, as its cdk.json names it; the
  // checkout gone.
  fs::remove_all(clone);
  testing_support::Workspace application;
  ASSERT_FALSE(application.Exists("handlers"));
  const RunResult elsewhere = RunProgram("/bin/sh", application.path(), env, 120, {"-c", installed});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(Snapshot(application.PathOf("cdk.out")), expected);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
