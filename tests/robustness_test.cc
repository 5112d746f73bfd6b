// The program when the file system and its inputs work against it, end to end.
//
// Every failure ends with its exit status and a message that names what went wrong; it leaves
// no temporary ".*.tmp-*" file and no half-written "asset." entry behind, and every file the
// user had (in the output directory and around it) is still there, unchanged. Runs into one
// output directory at once all succeed and leave one run's assembly. The mail-delivery password
// shows up in the template and nowhere else, whatever fails.
//
// Faults that need more than a file: permission bits (root ignores them, so as root the
// program runs through setpriv without the capabilities that override them), a read-only or
// full file system (a tmpfs in a private mount namespace), and a full disk emulated by the
// file-size limit (RLIMIT_FSIZE, which works anywhere). A case whose fault this machine cannot
// make is skipped with the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "synth/assembly.h"
#include "synth/asset.h"
#include "synth/atomic_file.h"
#include "synth/error.h"
#include "synth/files.h"
#include "synth/json.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"
#include "synth/staging.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::Workspace;

namespace {
namespace QUENZEL_FILE_LOCAL {

constexpr const char* kArchive = "vuzizeviva/aws-quenzel-ziru.zip";
constexpr const char* kPolicies = "infrastructure/iampolicy/kvtawsquenzelplus";
constexpr const char* kTemplate = "VuzIzevivaZiru-dev.template.json";

// ---------------------------------------------------------------------------------------------
// What is on disk.

using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const std::string& root) { return testing_support::Snapshot(root); }

/// Entries of `before` that are gone or changed in `after`.
std::vector<std::string> Lost(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> lost;
  for (const auto& [path, what] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      lost.push_back(path + " (gone)");
    } else if (it->second != what) {
      lost.push_back(path + " (changed)");
    }
  }
  return lost;
}

/// Temporary files of an interrupted write (".name.tmp-pid-n") anywhere under `root`.
std::vector<std::string> TemporaryFiles(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

/// "asset." entries of `outdir` that are not a complete copy of their source: the archive for
/// a file, the log-retention handler's directory for a directory.
std::vector<std::string> IncompleteAssets(const std::string& outdir) {
  std::vector<std::string> incomplete;
  if (!fs::is_directory(outdir)) return incomplete;
  const std::string archive = synth::ReadFile(testing_support::SourceDir() + "/" + kArchive);
  Snapshot handler = Take(testing_support::SourceDir() + "/handlers/log-retention");
  handler.erase(".is_custom_resource");
  for (const auto& entry : fs::directory_iterator(outdir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("asset.")) continue;
    const bool complete = entry.is_directory() ? Take(entry.path().string()) == handler
                          : entry.is_regular_file() && name.ends_with(".zip")
                              ? synth::ReadFile(entry.path().string()) == archive
                              : false;
    if (!complete) incomplete.push_back(name);
  }
  return incomplete;
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

/// Files a user keeps in the output directory: notes, data of their own, and the template and
/// manifest of an earlier run.
void PutUserFiles(const std::string& outdir) {
  WriteFile(outdir + "/notes.txt", "the user's notes\n");
  WriteFile(outdir + "/mine/data.bin", std::string("\x00\x01user data\xff", 12));
  WriteFile(outdir + "/" + kTemplate, R"({"from":"an earlier run"})");
  WriteFile(outdir + "/manifest.json", R"({"version":"36.0.0","artifacts":{}})");
}

// ---------------------------------------------------------------------------------------------
// Making faults.

/// A directory under this process's control that goes away with the process.
TempDir& ScratchDir() {
  static TempDir dir;
  return dir;
}

std::string FindSetpriv() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

std::string WriteScript(const std::string& name, const std::string& body) {
  const std::string path = ScratchDir().path() + "/" + name;
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

/// The program, started so that permission bits bind it: the program itself when they bind
/// this process already; as root, a wrapper that starts it through setpriv without the
/// capabilities that override permission bits. Empty, with `why`, when neither works here.
std::string ProgramBoundByPermissions(std::string& why) {
  static std::string program, reason;
  static bool probed = false;
  if (!probed) {
    probed = true;
    const std::string dir = ScratchDir().path() + "/probe";
    fs::create_directories(dir + "/ro");
    fs::permissions(dir + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    const int fd = ::open((dir + "/ro/x").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      program = testing_support::ProgramPath();  // not privileged: permission bits bind already
    } else {
      ::close(fd);
      const std::string setpriv = FindSetpriv();
      const std::string drop = setpriv + " --bounding-set=-dac_override,-dac_read_search -- ";
      const std::string probe = WriteScript(
          "probe.sh", "exec " + drop + "/bin/sh -c 'echo > \"$1/ok\" && ! (echo > \"$1/ro/y\") 2>/dev/null' probe " + dir);
      if (setpriv.empty()) {
        reason = "running as root, and setpriv (util-linux) is not installed to drop CAP_DAC_OVERRIDE";
      } else if (testing_support::RunProgram(probe, dir, {{"PATH", "/usr/bin:/bin"}}).status != 0) {
        reason = "running as root, and setpriv cannot drop CAP_DAC_OVERRIDE here (no CAP_SETPCAP?)";
      } else {
        program = WriteScript("unprivileged.sh", "exec " + drop + testing_support::ProgramPath());
      }
    }
    fs::permissions(dir + "/ro", fs::perms::owner_all);
  }
  why = reason;
  return program;
}

/// A private mount namespace for this process, so that its mounts vanish with it; false, with
/// `why`, when the machine does not allow one.
bool PrivateMounts(std::string& why) {
  static int state = -1;
  static std::string reason;
  if (state < 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      reason = std::string("cannot make a private mount namespace: unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("cannot make mounts private: ") + std::strerror(errno);
    }
    state = reason.empty() ? 1 : 0;
  }
  why = reason;
  return state == 1;
}

/// A tmpfs mounted on a directory; unmounted when it goes away.
class Tmpfs {
 public:
  Tmpfs(std::string path, const std::string& options) : path_(std::move(path)) {
    fs::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  bool MakeReadOnly(const std::string& options) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()) == 0;
  }

 private:
  std::string path_;
  std::string error_;
};

/// While it lives, files written by this process and its children stop at `bytes`: a write
/// beyond fails with EFBIG, as a full disk fails with ENOSPC (SIGXFSZ is ignored, so the write
/// fails instead of the process being killed).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
};

uintmax_t LargestFile(const std::string& root) {
  uintmax_t largest = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) largest = std::max(largest, entry.file_size());
  }
  return largest;
}

/// The largest file that staging copies: the archive or a file of the handler's directory.
uintmax_t LargestStagedFile() {
  return std::max(fs::file_size(testing_support::SourceDir() + "/" + kArchive),
                  LargestFile(testing_support::SourceDir() + "/handlers/log-retention"));
}

/// Blocks that staging needs on a file system of `block`-byte blocks.
uintmax_t StagedBytes(uintmax_t block) {
  const auto blocks = [&](uintmax_t size) { return (size + block - 1) / block * block; };
  uintmax_t total = blocks(fs::file_size(testing_support::SourceDir() + "/" + kArchive));
  for (const auto& entry : fs::recursive_directory_iterator(testing_support::SourceDir() + "/handlers/log-retention")) {
    if (entry.is_regular_file()) total += blocks(entry.file_size());
  }
  return total;
}

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// ---------------------------------------------------------------------------------------------
// One run of the program with a fault in place.

/// How a case starts the program, and what it must undo afterwards.
struct Launch {
  std::map<std::string, std::string> env;
  std::string outdir = "cdk.out";       // relative to the workspace
  bool bound_by_permissions = false;    // permission bits must bind the program, even as root
  rlim_t file_size_limit = RLIM_INFINITY;
  std::function<void()> apply;          // run once the files are recorded, before the program
  std::function<void()> restore;        // run after the program, before looking at the files
  std::shared_ptr<void> hold;           // kept until the case ends (a mount)
};

/// Starts the program for `launch`; false with `why` when the fault cannot be made here.
bool Start(const Workspace& ws, const Launch& launch, RunResult& result, std::string& why) {
  std::string program = testing_support::ProgramPath();
  if (launch.bound_by_permissions) {
    program = ProgramBoundByPermissions(why);
    if (program.empty()) return false;
  }
  std::unique_ptr<FileSizeLimit> limit;
  if (launch.file_size_limit != RLIM_INFINITY) limit = std::make_unique<FileSizeLimit>(launch.file_size_limit);
  result = testing_support::RunProgram(program, ws.path(), launch.env);
  return true;
}

/// A fault, the exit status it must end with and what the message must say.
struct Fault {
  const char* name;
  /// Puts the fault in place; returns why it cannot be made here, or "".
  std::function<std::string(Workspace&, Launch&)> arrange;
  int status;
  std::vector<std::string> message;
};

std::string MakeFifo(const std::string& path) {
  fs::remove(path);
  return ::mkfifo(path.c_str(), 0644) == 0 ? "" : std::string("mkfifo: ") + std::strerror(errno);
}

std::string Symlink(const std::string& target, const std::string& path) {
  fs::remove(path);
  fs::create_symlink(target, path);
  return "";
}

/// Mounts a tmpfs on `outdir` in a private mount namespace, with the user's files in it.
std::string MountOutDir(Workspace& ws, Launch& launch, const std::string& options) {
  std::string why;
  if (!PrivateMounts(why)) return why;
  auto tmpfs = std::make_shared<Tmpfs>(ws.PathOf(launch.outdir), options);
  if (!tmpfs->error().empty()) return "cannot mount a tmpfs: " + tmpfs->error();
  launch.hold = tmpfs;
  PutUserFiles(ws.PathOf(launch.outdir));
  return "";
}

std::vector<Fault> Faults() {
  // Permissions are taken away only once the files are recorded, and given back before they
  // are compared, so that a test that is not root can read everything.
  const auto chmod_restore = [](Launch& launch, const std::string& path, fs::perms perms, fs::perms back) {
    launch.apply = [path, perms] { fs::permissions(path, perms); };
    launch.bound_by_permissions = true;
    launch.restore = [path, back] { fs::permissions(path, back); };
    return std::string();
  };
  return {
      {"OutputDirectoryNotWritable",
       [=](Workspace& ws, Launch& l) {
         return chmod_restore(l, ws.PathOf("cdk.out"), fs::perms::owner_read | fs::perms::owner_exec, fs::perms::owner_all);
       },
       2, {"cdk.out", "Permission denied"}},
      {"OutputDirectoryOnAReadOnlyFileSystem",
       [](Workspace& ws, Launch& l) {
         l.outdir = "ro.out";
         l.env["CDK_OUTDIR"] = l.outdir;
         std::string why = MountOutDir(ws, l, "size=1m");
         if (why.empty() && !std::static_pointer_cast<Tmpfs>(l.hold)->MakeReadOnly("size=1m")) {
           why = std::string("cannot remount the tmpfs read-only: ") + std::strerror(errno);
         }
         return why;
       },
       2, {"ro.out", "Read-only file system"}},
      {"OutputPathThroughARegularFile",
       [](Workspace& ws, Launch& l) {
         WriteFile(ws.PathOf("plans.txt"), "a file of the user's\n");
         l.env["CDK_OUTDIR"] = "plans.txt/sub";
         return std::string();
       },
       2, {"plans.txt/sub", "Not a directory"}},
      {"ArchiveUnreadable",
       [=](Workspace& ws, Launch& l) {
         return chmod_restore(l, ws.PathOf(kArchive), fs::perms::none, fs::perms::owner_read | fs::perms::owner_write);
       },
       2, {"aws-quenzel-ziru.zip", "Permission denied"}},
      {"ArchiveIsAFifo", [](Workspace& ws, Launch&) { return MakeFifo(ws.PathOf(kArchive)); },
       2, {"aws-quenzel-ziru.zip", "is expected to be either a directory or a regular file"}},
      {"ArchiveIsASymlinkLoop",
       [](Workspace& ws, Launch&) { return Symlink("aws-quenzel-ziru.zip", ws.PathOf(kArchive)); },
       2, {"aws-quenzel-ziru.zip", "Too many levels of symbolic links"}},
      {"ArchiveIsADanglingSymlink",
       [](Workspace& ws, Launch&) { return Symlink("gone.zip", ws.PathOf(kArchive)); },
       2, {"Cannot find asset at ", "aws-quenzel-ziru.zip"}},
      {"ArchiveCopyBeyondTheFileSizeLimit",
       [](Workspace&, Launch& l) {
         l.file_size_limit = fs::file_size(testing_support::SourceDir() + "/" + kArchive) / 2;
         return std::string();
       },
       2, {"asset.", "File too large"}},
      {"PolicyEntryIsAFifo",
       [](Workspace& ws, Launch&) { return MakeFifo(ws.PathOf(std::string(kPolicies) + "/zz-pipe.json")); },
       1, {"zz-pipe.json", "not a regular file"}},
      {"PolicyEntryIsADanglingSymlink",
       [](Workspace& ws, Launch&) { return Symlink("nowhere.json", ws.PathOf(std::string(kPolicies) + "/a-link.json")); },
       1, {"a-link.json", "No such file or directory"}},
      {"PolicyFileOfInvalidUtf8",
       [](Workspace& ws, Launch&) {
         WriteFile(ws.PathOf(std::string(kPolicies) + "/latin1.json"),
                   "{\"Statement\":[{\"Action\":\"s3:GetObject\",\"Resource\":\"arn:aws:s3:::caf\xe9\"}]}");
         return std::string();
       },
       1, {"latin1.json", "UTF-8"}},
      {"PolicyFileUnreadable",
       [=](Workspace& ws, Launch& l) {
         const std::string path = ws.PathOf(std::string(kPolicies) + "/s3-mail-inbox-outbox.json");
         return chmod_restore(l, path, fs::perms::none, fs::perms::owner_read | fs::perms::owner_write);
       },
       1, {"s3-mail-inbox-outbox.json", "Permission denied"}},
      {"PolicyDirectoryNotListable",
       [=](Workspace& ws, Launch& l) { return chmod_restore(l, ws.PathOf(kPolicies), fs::perms::none, fs::perms::owner_all); },
       1, {"kvtawsquenzelplus", "Permission denied"}},
      {"DiskFullWhileWritingTheTemplate",
       [](Workspace& ws, Launch& l) {
         l.outdir = "full.out";
         l.env["CDK_OUTDIR"] = l.outdir;
         std::string why = MountOutDir(ws, l, "size=4m");
         if (!why.empty()) return why;
         // Fill the disk with a file of the user's until only the staged assets and one more
         // block fit: the template, larger than a block, is the first write that fails.
         struct statvfs st;
         if (::statvfs(ws.PathOf(l.outdir).c_str(), &st) != 0) return std::string("statvfs failed");
         const uintmax_t free_bytes = uintmax_t{st.f_bavail} * st.f_frsize;
         const uintmax_t keep_free = StagedBytes(st.f_frsize) + st.f_frsize;
         if (free_bytes <= keep_free) return std::string("the tmpfs is too small for the assets");
         WriteFile(ws.PathOf(l.outdir + "/filler.bin"), std::string(free_bytes - keep_free, 'f'));
         return std::string();
       },
       2, {kTemplate, "No space left on device"}},
      {"TemplateBeyondTheFileSizeLimit",
       [](Workspace&, Launch& l) {
         // Staging fits under the limit; the template (larger than every staged file) does not.
         l.file_size_limit = LargestStagedFile() + 1;
         return std::string();
       },
       2, {kTemplate, "File too large"}},
  };
}

// Test listings show a case by its name rather than by its bytes.
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class FileSystemFault : public testing::TestWithParam<Fault> {};

TEST_P(FileSystemFault, EndsWithItsStatusAndLosesNothing) {
  const Fault& fault = GetParam();
  Workspace ws;
  Launch launch;
  launch.env = ws.ToolkitEnv(testing_support::ToolkitContext("dev"));
  PutUserFiles(ws.PathOf("cdk.out"));
  if (const std::string why = fault.arrange(ws, launch); !why.empty()) GTEST_SKIP() << why;
  const Snapshot before = Take(ws.path());
  if (launch.apply) launch.apply();

  RunResult run;
  std::string why;
  const bool started = Start(ws, launch, run, why);
  if (launch.restore) launch.restore();
  if (!started) GTEST_SKIP() << why;

  EXPECT_EQ(run.status, fault.status) << run.err;
  for (const std::string& piece : fault.message) EXPECT_NE(run.err.find(piece), std::string::npos) << piece << " in:\n" << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Lost(before, Take(ws.path())), std::vector<std::string>{});
  EXPECT_EQ(TemporaryFiles(ws.path()), std::vector<std::string>{});
  EXPECT_EQ(IncompleteAssets(ws.PathOf(launch.outdir)), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Robustness, FileSystemFault, testing::ValuesIn(Faults()),
                         CaseName<Fault>);

// ---------------------------------------------------------------------------------------------
// The file writers themselves, when the source goes away or the disk fills up mid-copy.

struct WriterFault {
  const char* name;
  /// Does the failing write inside `dir`, whose "out" directory holds "old.json".
  std::function<void(const std::string& dir)> act;
  std::vector<std::string> message;
};

std::vector<WriterFault> WriterFaults() {
  const auto big_file = [](const std::string& path) { WriteFile(path, std::string(64 * 1024, 'x')); };
  return {
      {"ArchiveVanishesBeforeStaging",
       [](const std::string& dir) {
         WriteFile(dir + "/code.zip", "PK\x03\x04 an archive");
         fs::remove(dir + "/code.zip");
         synth::Staging(dir + "/out", "").Stage(dir + "/code.zip", false);
       },
       {"code.zip", "No such file or directory"}},
      {"StageAFifo",
       [](const std::string& dir) {
         ASSERT_EQ(::mkfifo((dir + "/pipe.zip").c_str(), 0644), 0);
         synth::Staging(dir + "/out", "").Stage(dir + "/pipe.zip", false);
       },
       {"pipe.zip", "is expected to be either a directory or a regular file"}},
      {"StageADirectoryAsAFile",
       [](const std::string& dir) {
         fs::create_directories(dir + "/folder.zip");
         synth::Staging(dir + "/out", "").Stage(dir + "/folder.zip", false);
       },
       {"folder.zip", "is expected to be either a directory or a regular file"}},
      {"StageIntoAMissingDirectory",
       [](const std::string& dir) {
         WriteFile(dir + "/code.zip", "PK");
         synth::Staging(dir + "/out/missing", "").Stage(dir + "/code.zip", false);
       },
       {"missing", "No such file or directory"}},
      {"StageBeyondTheFileSizeLimit",
       [=](const std::string& dir) {
         big_file(dir + "/code.zip");
         FileSizeLimit limit(4096);
         synth::Staging(dir + "/out", "").Stage(dir + "/code.zip", false);
       },
       {"out/asset", "File too large"}},
      {"StageBeyondTheFileSizeLimitWithAnAssetOfItsSizeThere",
       [=](const std::string& dir) {
         big_file(dir + "/code.zip");
         const std::string other = dir + "/out/asset." + std::string(64, 'a') + ".zip";
         WriteFile(other, std::string(64 * 1024, 'y'));
         FileSizeLimit limit(4096);
         try {
           synth::Staging(dir + "/out", "").Stage(dir + "/code.zip", false);
         } catch (...) {
           fs::remove(other);
           throw;
         }
       },
       {"out/asset", "File too large"}},
      {"WriteBeyondTheFileSizeLimit",
       [](const std::string& dir) {
         FileSizeLimit limit(4096);
         synth::WriteFileAtomic(dir + "/out/old.json", std::string(64 * 1024, 'x'));
       },
       {"old.json", "File too large"}},
      {"DirectoryOfAVanishedSource",
       [](const std::string& dir) { synth::Staging(dir + "/out", "").Stage(dir + "/handler", true); },
       {"handler", "No such file or directory"}},
      {"DirectoryBeyondTheFileSizeLimit",
       [=](const std::string& dir) {
         WriteFile(dir + "/handler/a.js", "small");
         big_file(dir + "/handler/b.js");
         FileSizeLimit limit(4096);
         synth::Staging(dir + "/out", "").Stage(dir + "/handler", true);
       },
       {"b.js", "File too large"}},
  };
}

void PrintTo(const WriterFault& c, std::ostream* os) { *os << c.name; }

class WriterFaultTest : public testing::TestWithParam<WriterFault> {};

TEST_P(WriterFaultTest, ThrowsAndLeavesTheDirectoryAsItWas) {
  TempDir dir;
  WriteFile(dir.path() + "/out/old.json", R"({"old":true})");
  const Snapshot before = Take(dir.path() + "/out");
  std::string message;
  try {
    GetParam().act(dir.path());
  } catch (const synth::Error& e) {
    message = e.what();
  }
  ASSERT_FALSE(message.empty()) << "the write did not fail";
  for (const std::string& piece : GetParam().message) EXPECT_NE(message.find(piece), std::string::npos) << message;
  EXPECT_EQ(Take(dir.path() + "/out"), before);  // no temporary file, no partial asset, old file intact
}

INSTANTIATE_TEST_SUITE_P(Robustness, WriterFaultTest, testing::ValuesIn(WriterFaults()),
                         CaseName<WriterFault>);

// ---------------------------------------------------------------------------------------------
// Inputs long enough to overflow the stack of a recursive matcher (std::regex recursed once a
// character) end with a status, not a signal.

struct OverlongInput {
  const char* name;
  std::function<void(Workspace&, std::map<std::string, std::string>&)> arrange;
  int status;
  std::string message;
};

TEST(Robustness, OverlongInputsEndWithAStatusNotASignal) {
  const std::string many(60000, '1');
  const std::vector<OverlongInput> cases = {
      {"an action in a policy file",
       [&](Workspace& ws, std::map<std::string, std::string>&) {
         ws.Write(std::string(kPolicies) + "/long.json",
                  R"({"Statement":[{"Action":"s3:)" + many + R"( ","Resource":"*"}]})");
       },
       2, "is invalid. An action string consists of"},
      {"the deployment account",
       [&](Workspace&, std::map<std::string, std::string>& env) { env["CDK_DEFAULT_ACCOUNT"] = many + "!"; },
       2, "Unable to parse environment specification"},
      {"the resource limit's text",
       [&](Workspace&, std::map<std::string, std::string>& env) {
         synth::Json context = testing_support::ToolkitContext("dev");
         context["@aws-cdk/core:stackResourceLimit"] = std::string(60000, ' ') + "5";
         env["CDK_CONTEXT_JSON"] = synth::WriteJson(context, 0);
       },
       2, "Number of resources in stack 'VuzIzevivaZiru-dev'"},
  };
  for (const OverlongInput& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    auto env = ws.ToolkitEnv(testing_support::ToolkitContext("dev"));
    c.arrange(ws, env);
    const RunResult run = ws.Run(env);
    EXPECT_EQ(run.status, c.status) << run.err.substr(0, 2000);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err.substr(0, 2000);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs into one output directory at once.

/// Problems with the assembly in `outdir`: files that do not parse, artifacts or assets that
/// are missing, temporary files.
std::vector<std::string> AssemblyProblems(const std::string& outdir) {
  std::vector<std::string> problems;
  const auto parse = [&](const std::string& file) {
    try {
      return synth::ParseJson(synth::ReadFile(outdir + "/" + file), file);
    } catch (const synth::Error& e) {
      problems.push_back(e.what());
      return synth::Json();
    }
  };
  const synth::Json manifest = parse("manifest.json");
  try {
    synth::CheckManifest(manifest);
  } catch (const synth::Error& e) {
    problems.push_back(e.what());
    return problems;
  }
  for (const auto& [id, artifact] : manifest["artifacts"].items()) {
    const synth::Json& properties = artifact["properties"];
    parse(properties.contains("templateFile") ? properties["templateFile"].get<std::string>()
                                              : properties["file"].get<std::string>());
  }
  const synth::Json assets = parse("VuzIzevivaZiru-dev.assets.json");
  if (assets.is_object()) {
    for (const auto& [hash, asset] : assets["files"].items()) {
      if (!fs::exists(outdir + "/" + asset["source"]["path"].get<std::string>())) problems.push_back("missing " + hash);
    }
  }
  if (synth::ReadFile(outdir + "/cdk.out") != R"({"version":"36.0.0"})") problems.push_back("cdk.out");
  for (const std::string& name : TemporaryFiles(outdir)) problems.push_back("left behind " + name);
  return problems;
}

/// What keeps the assembly in `outdir` from being one run's whole: the template, the asset
/// manifest, the tree file and the manifest must name the same archive, one of `archives` (asset
/// hashes); every hash in the manifests must match the file it names; every staged asset must
/// hold what its name says; nothing temporary may be left.
std::vector<std::string> Inconsistencies(const std::string& outdir, const std::set<std::string>& archives) {
  std::vector<std::string> problems = AssemblyProblems(outdir);
  if (!problems.empty()) return problems;
  const auto json = [&](const std::string& file) { return synth::ParseJson(synth::ReadFile(outdir + "/" + file), file); };
  const std::string template_text = synth::ReadFile(outdir + "/" + kTemplate);
  const synth::Json tmpl = synth::ParseJson(template_text, kTemplate);
  // Every function's code: its object key names the asset, its asset metadata the staged
  // name (a folder's without an ending). The service's own function names the archive.
  const std::string template_hash = testing_support::Sha256Hex(template_text);
  synth::Json expected_files = synth::Json::object();
  std::string archive;
  for (const auto& [id, resource] : tmpl["Resources"].items()) {
    if (resource["Type"] != "AWS::Lambda::Function") continue;
    const std::string hash = resource["Properties"]["Code"]["S3Key"].get<std::string>().substr(0, 64);
    expected_files[hash] = resource["Metadata"]["aws:asset:path"];
    if (resource["Metadata"]["aws:cdk:path"] == "VuzIzevivaZiru-dev/aws-quenzel-plus/Resource") archive = hash;
  }
  if (archive.empty()) return {"the template has no function of the service"};
  expected_files[template_hash] = kTemplate;  // the asset manifest lists the template last
  if (archives.count(archive) == 0) problems.push_back("the template names no run's archive: " + archive);
  const synth::Json asset_manifest = json("VuzIzevivaZiru-dev.assets.json");
  synth::Json files = synth::Json::object();
  for (const auto& [hash, entry] : asset_manifest["files"].items()) files[hash] = entry["source"]["path"];
  if (files != expected_files) problems.push_back("the asset manifest lists " + files.dump() + " for " + expected_files.dump());
  const std::string url = json("manifest.json")["artifacts"]["VuzIzevivaZiru-dev"]["properties"]["stackTemplateAssetObjectUrl"];
  if (!url.ends_with("/" + template_hash + ".json")) problems.push_back("the manifest names another template: " + url);
  if (synth::ReadFile(outdir + "/tree.json").find(archive + ".zip") == std::string::npos) {
    problems.push_back("the tree file names another archive");
  }
  for (const auto& entry : fs::directory_iterator(outdir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("asset.") && testing_support::AssetHash(entry.path().string(), "") != name.substr(6, 64)) {
      problems.push_back(name + " holds something else");
    }
  }
  return problems;
}

/// `size` bytes of a binary archive (a zero byte first); another `seed` gives other bytes.
std::string ArchiveBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 1; i < size; ++i) bytes[i] = static_cast<char>(random());
  return bytes;
}

// Eight runs at once into one output directory, each with an archive of its own (of one size, so
// that runs find another's asset of their archive's size), half of them in a pid namespace of
// their own where the machine allows (pid 1 there, as in a container), in rounds into new and
// into filled directories: every run completes, and the assembly is always all of one run. The
// toolkit's own lock file stays as it was, and no file is added for taking turns.
TEST(Robustness, RunsIntoOneOutputDirectoryAtOnceLeaveOneRunsAssembly) {
  constexpr int kRuns = 8, kRounds = 10;
  const bool namespaces = testing_support::RunProgram("/usr/bin/unshare", "/", {{"PATH", "/usr/bin:/bin"}}, 30,
                                                      {"--pid", "--fork", "/bin/true"})
                              .status == 0;
  TempDir shared;
  std::vector<std::unique_ptr<Workspace>> workspaces;
  std::set<std::string> archives;
  for (int i = 0; i < kRuns; ++i) {
    workspaces.push_back(std::make_unique<Workspace>());
    workspaces.back()->Write(kArchive, ArchiveBytes(256 * 1024, i));
    archives.insert(testing_support::AssetHash(workspaces.back()->PathOf(kArchive), ""));
  }
  for (int round = 0; round < kRounds; ++round) {
    // Even rounds stage into a new directory, odd ones into the assembly of the round before.
    const std::string outdir = shared.path() + "/out" + std::to_string(round / 2);
    SCOPED_TRACE("round " + std::to_string(round) + " into " + outdir);
    if (round % 2 == 0) WriteFile(outdir + "/synth.lock", "the toolkit's\n");
    std::vector<RunResult> runs(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        auto env = workspaces[i]->ToolkitEnv(testing_support::ToolkitContext("dev"));
        env["CDK_OUTDIR"] = outdir;
        const std::string program = testing_support::ProgramPath();
        runs[i] = namespaces && i % 2 == 1
                      ? testing_support::RunProgram("/usr/bin/unshare", workspaces[i]->path(), env, 120,
                                                    {"--pid", "--fork", program})
                      : testing_support::RunProgram(program, workspaces[i]->path(), env);
      });
    }
    for (std::thread& t : threads) t.join();
    for (const RunResult& run : runs) EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Inconsistencies(outdir, archives), std::vector<std::string>{});
    EXPECT_EQ(synth::ReadFile(outdir + "/synth.lock"), "the toolkit's\n");
    for (const auto& entry : fs::directory_iterator(outdir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.starts_with("asset.") || name == "synth.lock" || name == "manifest.json" || name == "tree.json" ||
                  name == "cdk.out" || name.starts_with("VuzIzevivaZiru-dev."))
          << name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The mail-delivery password: in the template, nowhere else.

constexpr const char* kPasswordCore = "QZ-distinctive-password-7c1e5a93";

struct PasswordCase {
  const char* name;
  std::function<void(Workspace&, synth::Json& context, std::map<std::string, std::string>& env, rlim_t& limit)> arrange;
  int status;
};

std::vector<PasswordCase> PasswordCases() {
  using Env = std::map<std::string, std::string>;
  const auto policy = [](Workspace& ws, const std::string& text) { ws.Write(std::string(kPolicies) + "/zz.json", text); };
  return {
      {"Completes", [](Workspace&, synth::Json&, Env&, rlim_t&) {}, 0},
      {"CompletesWithTraces", [](Workspace&, synth::Json&, Env& env, rlim_t&) { env["CDK_DEBUG"] = "1"; }, 0},
      {"StageMissing", [](Workspace&, synth::Json& c, Env&, rlim_t&) { c.erase("stage"); }, 1},
      {"StageNotAText", [](Workspace&, synth::Json& c, Env&, rlim_t&) { c["stage"] = 3; }, 2},
      {"SettingNotAText", [](Workspace&, synth::Json& c, Env&, rlim_t&) { c["environments"]["prod"]["rolename"] = 5; }, 2},
      {"StackNameRefused",
       [](Workspace&, synth::Json& c, Env&, rlim_t&) {
         c["stage"] = "dev_1";
         c["environments"]["dev_1"] = c["environments"]["dev"];
       },
       2},
      {"FunctionNameRefused",
       [](Workspace&, synth::Json& c, Env&, rlim_t&) { c["environments"]["dev"]["functionname"] = "aws quenzel plus"; }, 2},
      {"PolicyNotJson", [=](Workspace& ws, synth::Json&, Env&, rlim_t&) { policy(ws, "not json"); }, 1},
      {"PolicyRefused",
       [=](Workspace& ws, synth::Json&, Env&, rlim_t&) { policy(ws, R"({"Statement":[{"Action":"s3 get","Resource":"*"}]})"); },
       2},
      {"PolicyFailsValidation",
       [=](Workspace& ws, synth::Json&, Env&, rlim_t&) { policy(ws, R"({"Statement":[{"Action":"s3:GetObject"}]})"); }, 2},
      {"ArchiveMissing", [](Workspace& ws, synth::Json&, Env&, rlim_t&) { fs::remove(ws.PathOf(kArchive)); }, 2},
      {"OutputDirectoryIsAFile",
       [](Workspace& ws, synth::Json&, Env& env, rlim_t&) {
         ws.Write("out.file", "x");
         env["CDK_OUTDIR"] = "out.file";
       },
       2},
      {"AccountUnsetAfterEveryFileIsWritten", [](Workspace&, synth::Json&, Env& env, rlim_t&) { env.erase("CDK_DEFAULT_ACCOUNT"); },
       2},
      {"TemplateBeyondTheFileSizeLimit",
       [](Workspace&, synth::Json&, Env&, rlim_t& limit) { limit = LargestStagedFile() + 1; }, 2},
  };
}

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordTest : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordTest, AppearsInTheTemplateOnly) {
  const PasswordCase& c = GetParam();
  Workspace ws;
  synth::Json context = testing_support::ToolkitContext("dev");
  auto env = ws.ToolkitEnv(context);
  rlim_t limit = RLIM_INFINITY;
  c.arrange(ws, context, env, limit);
  env["CDK_CONTEXT_JSON"] = synth::WriteJson(context, 0);
  env["SENDGRID_PW"] = std::string(kPasswordCore) + "+AbC/==\n\t\t";

  RunResult run;
  std::string why;
  Launch launch{.env = env, .file_size_limit = limit};
  ASSERT_TRUE(Start(ws, launch, run, why)) << why;
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.err.find(kPasswordCore), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find(kPasswordCore), std::string::npos) << run.out;
  for (const auto& [path, what] : Take(ws.path())) {
    if (path == std::string("cdk.out/") + kTemplate) {
      if (c.status == 0) {
        EXPECT_NE(what.find(kPasswordCore), std::string::npos) << "the template lacks the password";
      }
    } else {
      EXPECT_EQ(what.find(kPasswordCore), std::string::npos) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Robustness, PasswordTest, testing::ValuesIn(PasswordCases()),
                         CaseName<PasswordCase>);

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
