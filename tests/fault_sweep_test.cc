// A synth in which any one file-system call fails, or which is killed at that call, loses
// nothing: the output directory holds each file of the assembly whole, old or new, and every
// staged asset is what its name says; the failed run exits 2 (1 for the user's own policy files)
// with one line naming what failed; and a clean run afterwards completes the new assembly and
// leaves nothing else behind, no temporary either.
//
// The faults come from strace (`-e inject=CALL:error=E:when=N`, and `signal=KILL` at the same
// call) on the release program as it ships, statically linked and unchanged. A seam inside the
// program would see only the calls routed through it; strace fails every call the process makes,
// those of the C library's directory reading, of std::filesystem and of minizip too, and kills
// the process exactly at a call, as a power loss or an OOM kill would stop it. Which calls to
// fail is learned from a first traced run of each case, so that a call the program adds is
// swept without a change here.
//
// The cases: an output directory holding the assembly of an earlier archive, with the archive
// changed; an empty output directory; and a code folder of a few files, one changed and one
// added since the assembly in the output directory was written.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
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
using testing_support::TempDir;
using testing_support::Workspace;
using Env = std::map<std::string, std::string>;
using Entries = std::map<std::string, std::string>;

constexpr const char* kArchive = "vuzizeviva/aws-quenzel-ziru.zip";
constexpr const char* kPolicyDir = "infrastructure/iampolicy/kvtawsquenzelplus";
constexpr const char* kAssetManifest = "VuzIzevivaZiru-dev.assets.json";

/// The file-system calls failed in turn (pread64 too: the code check reads the archive with it).
const std::vector<std::string> kCalls = {
    "openat", "read",  "pread64", "write",  "pwrite64", "fsync",  "fdatasync", "syncfs",    "rename",     "renameat",
    "renameat2", "link", "linkat", "mkdir", "mkdirat", "unlink", "unlinkat", "fchmod", "ftruncate", "close",
    "getdents64", "flock"};

/// The error a failed call gives: no room for what writes data, a failing disk for the rest.
int ErrorOf(const std::string& call) { return call == "write" || call == "pwrite64" ? ENOSPC : EIO; }

/// Calls whose failure must fail the run: the data they write or flush is not known to be on disk.
bool MustFail(const std::string& call) {
  return call == "write" || call == "pwrite64" || call == "fsync" || call == "fdatasync" || call == "syncfs";
}

/// strace, which the test command's packages include (scripts/setup.sh).
std::string Strace() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/strace";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

/// A temporary of the program's own: "." + name + ".tmp-" + 32 hexadecimal digits, or inside one.
bool IsTemporary(const std::string& relative) {
  static const std::regex kTemporary(R"((^|.*/)\.[^/]*\.tmp-[0-9a-f]{32}(/.*)?)");
  return std::regex_match(relative, kTemporary);
}

/// How `now` differs from `want`, entry by entry (empty when they are the same): what a failure
/// shows instead of two whole directories.
std::string Differences(const Entries& now, const Entries& want) {
  std::string out;
  for (const auto& [relative, content] : now) {
    const auto it = want.find(relative);
    if (it == want.end()) {
      out += " extra: " + relative + ";";
    } else if (it->second != content) {
      out += " different: " + relative + ";";
    }
  }
  for (const auto& [relative, content] : want) {
    if (now.count(relative) == 0) out += " missing: " + relative + ";";
  }
  return out;
}

/// The archive with a zip comment of `comment` added: another archive, of other bytes, that
/// still reads as a zip.
std::string WithComment(std::string zip, const std::string& comment) {
  const size_t end = zip.size() - 22;  // the end of central directory record, without a comment
  if (zip.size() < 22 || zip.compare(end, 4, "PK\x05\x06") != 0 || zip[zip.size() - 2] != 0 || zip.back() != 0) {
    throw std::runtime_error("the sample archive carries a comment already");
  }
  zip[zip.size() - 2] = static_cast<char>(comment.size());
  return zip + comment;
}

/// One way into the sweep: the inputs before and after, and whether the output directory holds
/// the assembly of the inputs before.
struct SweepCase {
  const char* name;
  bool old_assembly;
  std::function<void(const Workspace&)> before;
  std::function<void(const Workspace&)> change;
};

/// One call of the first traced run: its name and its line (with the paths of its descriptors).
struct Call {
  std::string name;
  std::string line;
};

class FaultSweep : public testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    strace_ = Strace();
    ASSERT_FALSE(strace_.empty()) << "strace is missing: ./scripts/setup.sh installs it";
    outdir_ = ws_.PathOf("cdk.out");
    fs::create_directory(outdir_);
    GetParam().before(ws_);
    if (GetParam().old_assembly) {
      const RunResult run = RunInto();
      ASSERT_EQ(run.status, 0) << run.err;
    }
    old_ = Snapshot(outdir_);
    fs::copy(outdir_, old_dir_.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    GetParam().change(ws_);
    const RunResult run = RunInto();
    ASSERT_EQ(run.status, 0) << run.err;
    new_ = Snapshot(outdir_);
    ASSERT_NE(old_, new_);
  }

  /// Runs the program as the toolkit does, into cdk.out; under strace with `strace_args`.
  RunResult RunInto(const std::vector<std::string>& strace_args = {}) const {
    Env env = ws_.ToolkitEnv(testing_support::ToolkitContext("dev"));
    env["SOURCE_DATE_EPOCH"] = testing_support::kExpectedAssemblyEpoch;
    if (strace_args.empty()) return RunProgram(testing_support::ProgramPath(), ws_.path(), env, 60);
    std::vector<std::string> args = {"-f", "-qq"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.push_back(testing_support::ProgramPath());
    return RunProgram(strace_, ws_.path(), env, 60, args);
  }

  /// Makes the output directory hold what it held before the change: the old assembly, or
  /// nothing.
  void Fresh() const {
    fs::remove_all(outdir_);
    fs::copy(old_dir_.path(), outdir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  /// The swept calls of a clean run, in the order the run's thread makes them.
  std::vector<Call> TracedCalls() const {
    TempDir scratch;
    Fresh();
    const std::string trace = scratch.path() + "/trace";
    std::string set;
    for (const std::string& call : kCalls) set += (set.empty() ? "" : ",") + call;
    const RunResult run = RunInto({"-y", "-o", trace, "-e", "trace=" + set});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Differences(Snapshot(outdir_), new_), "");
    // "PID name(...", or "PID <... name resumed>" for the end of a call another thread interrupted.
    static const std::regex kLine(R"((\d+) +([a-z0-9_]+)\((.*))");
    std::map<std::string, std::vector<Call>> by_thread;
    std::istringstream lines(synth::ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, kLine)) by_thread[m[1].str()].push_back(Call{m[2].str(), line});
    }
    // The run has a thread of its own; the main thread only starts it and waits.
    std::vector<Call> calls;
    for (auto& [thread, made] : by_thread) {
      if (made.size() > calls.size()) calls = std::move(made);
    }
    return calls;
  }

  /// What a run that failed or was killed left: each entry the old or the new one (temporaries
  /// aside, which the clean run after it must clear), each staged asset hashing to its name, and
  /// every file the asset manifest there names present.
  void ExpectOldOrNewWhole() const {
    const Entries now = Snapshot(outdir_);
    for (const auto& [relative, content] : now) {
      if (IsTemporary(relative)) continue;
      const auto old = old_.find(relative), fresh = new_.find(relative);
      EXPECT_TRUE((old != old_.end() && old->second == content) || (fresh != new_.end() && fresh->second == content))
          << relative << " is neither the old one nor the new one";
    }
    for (const auto& entry : fs::directory_iterator(outdir_)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("asset.")) continue;
      const std::string hash = name.substr(6, 64);
      EXPECT_EQ(testing_support::AssetHash(entry.path().string(), ""), hash) << name << " does not hash to its name";
    }
    if (now.count(kAssetManifest) != 0) {
      const synth::Json manifest = synth::ParseJson(now.at(kAssetManifest).substr(5), kAssetManifest);
      for (const auto& [hash, file] : manifest["files"].items()) {
        const std::string path = file["source"]["path"];
        EXPECT_TRUE(now.count(path) != 0) << "the asset manifest names " << path << ", which is missing";
      }
    }
  }

  Workspace ws_;
  std::string strace_;
  std::string outdir_;
  /// A copy of the output directory as it was before the change.
  TempDir old_dir_;
  Entries old_, new_;
};

TEST_P(FaultSweep, EachCallFailedOrKilledLeavesTheOldOrTheNewAssemblyWhole) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Call> calls = TracedCalls();
  ASSERT_FALSE(calls.empty());
  std::map<std::string, int> count;
  for (const Call& call : calls) ++count[call.name];

  const std::string policies = ws_.PathOf(kPolicyDir);
  size_t runs = 0;
  std::map<std::string, int> seen;
  for (const Call& call : calls) {
    const int n = ++seen[call.name];
    const int error = ErrorOf(call.name);
    for (const bool kill : {false, true}) {
      const std::string fault = kill ? "signal=KILL" : "error=" + std::string(strerrorname_np(error));
      SCOPED_TRACE(call.name + " #" + std::to_string(n) + " " + fault + ": " + call.line);
      Fresh();
      const std::string inject = "inject=" + call.name + ":" + fault + ":when=" + std::to_string(n);
      const RunResult faulted = RunInto({"-o", "/dev/null", "-e", "trace=" + call.name, "-e", inject});
      ++runs;
      if (kill) {
        EXPECT_EQ(faulted.status, 128 + SIGKILL) << faulted.err;
      } else if (faulted.status == 0) {
        EXPECT_FALSE(MustFail(call.name)) << "the run succeeded although " << call.name << " failed";
        EXPECT_EQ(faulted.err, "");
      } else {
        // The user's own policy files are the program's input: an unreadable one stops it with 1.
        const bool policy_input = call.line.find(policies) != std::string::npos;
        EXPECT_EQ(faulted.status, policy_input ? 1 : 2) << faulted.err;
        EXPECT_EQ(std::count(faulted.err.begin(), faulted.err.end(), '\n'), 1) << faulted.err;
        EXPECT_TRUE(faulted.err.ends_with("\n")) << faulted.err;
        EXPECT_NE(faulted.err.find(std::strerror(error)), std::string::npos)
            << "does not say what failed: " << faulted.err;
      }
      ExpectOldOrNewWhole();

      const RunResult clean = RunInto();
      ++runs;
      EXPECT_EQ(clean.status, 0) << clean.err;
      EXPECT_EQ(clean.err, "");
      EXPECT_EQ(Differences(Snapshot(outdir_), new_), "")
          << "the clean run after it left more or less than the new assembly";
      if (testing::Test::HasFailure()) return;  // the first fault found tells the story
    }
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string swept;
  for (const auto& [name, n] : count) swept += " " + name + " " + std::to_string(n);
  std::cout << "[ sweep ] " << GetParam().name << ": " << calls.size() << " calls (" << swept.substr(1) << "), "
            << runs << " runs, " << seconds << " s\n";
}

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const SweepCase kCases[] = {
    {"ChangedArchive", true, [](const Workspace&) {},
     [](const Workspace& ws) { ws.Write(kArchive, WithComment(ws.Read(kArchive), "built again")); }},
    {"EmptyOutputDirectory", false, [](const Workspace&) {}, [](const Workspace&) {}},
    {"ChangedCodeFolder", true,
     [](const Workspace& ws) {
       fs::remove(ws.PathOf(kArchive));
       ws.Write(std::string(kArchive) + "/bootstrap", "#!/bin/sh\nexec lib/run.sh\n");
       fs::permissions(ws.PathOf(std::string(kArchive) + "/bootstrap"), fs::perms(0755));
       ws.Write(std::string(kArchive) + "/lib/run.sh", "echo started\n");
       ws.Write(std::string(kArchive) + "/lib/rules.json", "[]\n");
     },
     [](const Workspace& ws) {
       ws.Write(std::string(kArchive) + "/lib/rules.json", "[1]\n");
       ws.Write(std::string(kArchive) + "/lib/mail.txt", "hello\n");
     }},
};

std::string CaseName(const testing::TestParamInfo<SweepCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Synth, FaultSweep, testing::ValuesIn(kCases), CaseName);

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
