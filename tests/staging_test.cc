// Staging end to end, as the program runs for the toolkit: the bytes under an asset's name are
// the bytes that gave it, whatever the source does meanwhile; what already stands at that name
// is reused only when it is what the name promises; a new asset reaches the disk before its
// name does; an interrupted or killed run leaves nothing in a later run's way; a folder asset
// with links stages exactly what was hashed, and one with a link loop is refused; memory stays
// flat; a repeated run rewrites nothing.
//
// Races with the source are made deterministic by the test build of the program
// (aws-quenzel-ziru-hooked, tests/staging_hooks.cc), which runs a shell command at named points:
// "hashed" (between hashing and copying, when something of the archive's size is staged
// already), "copying" (after the first piece of a copy is written; for the handler's folder,
// which the program carries, as each of its files is made, at the file's path in the folder being
// built), "staged" (after an asset is staged), and "tmpfile" (when set, the program acts as on a
// file system without unnamed files).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "synth/asset.h"
#include "synth/error.h"
#include "synth/files.h"
#include "synth/lambda/code/fixtures_test.h"
#include "tests/run_checks.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

namespace fs = std::filesystem;
using synth::Json;
using testing_support::RunResult;
using testing_support::Workspace;
using Env = std::map<std::string, std::string>;

constexpr const char* kArchive = "vuzizeviva/aws-quenzel-ziru.zip";
/// The log-retention handler's folder in the source tree, which the program carries inside itself.
std::string HandlerSource() { return testing_support::SourceDir() + "/handlers/log-retention"; }
constexpr size_t kMiB = 1 << 20;

std::string HookedProgram() { return QUENZEL_HOOKED_PROGRAM; }

RunResult RunIn(const Workspace& ws, const Env& env, const std::string& program = testing_support::ProgramPath(),
              const std::vector<std::string>& args = {}) {
  return testing_support::RunProgram(program, ws.path(), env, 120, args);
}

Env DevEnv(const Workspace& ws) { return ws.ToolkitEnv(testing_support::ToolkitContext("dev")); }

/// `size` bytes of a binary archive (a zero byte first); another `seed` gives other bytes.
std::string ArchiveBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 1; i < size; ++i) bytes[i] = static_cast<char>(random());
  return bytes;
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

/// The shell command that runs `command` only when the hook is at a path matching `pattern`.
std::string When(const std::string& pattern, const std::string& command) {
  return "case \"$QUENZEL_HOOK_PATH\" in " + pattern + ") " + command + ";; esac";
}

using testing_support::Snapshot;

/// "asset." entries of `outdir` that are not what their name says: anything but a regular file
/// or a real folder, or content whose asset hash is not the one in the name.
std::vector<std::string> AssetsUnlikeTheirNames(const std::string& outdir) {
  std::vector<std::string> wrong;
  for (const auto& entry : fs::directory_iterator(outdir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("asset.")) continue;
    const fs::file_status status = entry.symlink_status();
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
      wrong.push_back(name + " (neither a file nor a folder)");
    } else if (testing_support::AssetHash(entry.path().string(), "") != name.substr(6, 64)) {
      wrong.push_back(name);
    }
  }
  return wrong;
}

/// Temporary entries (".name.tmp-...") directly in `dir`.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

/// Names in `dir` that end with `ending` and begin with "asset.".
std::vector<std::string> AssetsEndingIn(const std::string& dir, const std::string& ending) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("asset.") && name.ends_with(ending)) found.push_back(name);
  }
  return found;
}

/// The staged names of the function's code (the archive, or a folder given in its place) and of
/// the log-retention handler's folder, from the asset metadata of their functions in a run's
/// template, found by their places in the tree.
struct StagedNames {
  std::string archive, folder;
};

StagedNames ReadStagedNames(const Workspace& ws, const std::string& outdir) {
  const Json tmpl = e2e::ReadJson(ws, outdir + "/VuzIzevivaZiru-dev.template.json");
  StagedNames names;
  for (const auto& [id, resource] : tmpl["Resources"].items()) {
    if (resource["Type"] != "AWS::Lambda::Function") continue;
    const std::string path = resource["Metadata"]["aws:cdk:path"];
    if (path == "VuzIzevivaZiru-dev/aws-quenzel-plus/Resource") names.archive = resource["Metadata"]["aws:asset:path"];
    if (path.starts_with("VuzIzevivaZiru-dev/LogRetention")) names.folder = resource["Metadata"]["aws:asset:path"];
  }
  return names;
}

/// Puts a folder in the place of the code archive, holding the handler's files and `extra`
/// (path, content): a folder asset read from disk.
void MakeCodeFolder(const Workspace& ws, const std::map<std::string, std::string>& extra = {}) {
  fs::remove(ws.PathOf(kArchive));
  fs::create_directories(ws.PathOf(kArchive));
  fs::copy(HandlerSource(), ws.PathOf(kArchive), fs::copy_options::recursive);
  for (const auto& [path, content] : extra) WriteFile(ws.PathOf(kArchive) + "/" + path, content);
}

std::string AssetHashOf(const std::string& content) {
  testing_support::TempDir dir;
  WriteFile(dir.path() + "/a.zip", content);
  return testing_support::AssetHash(dir.path() + "/a.zip", "");
}

bool CanUsePidNamespaces() {
  static const bool can = testing_support::RunProgram("/usr/bin/unshare", "/", {{"PATH", "/usr/bin:/bin"}}, 30,
                                                       {"--pid", "--fork", "/bin/true"})
                              .status == 0;
  return can;
}

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// ---------------------------------------------------------------------------------------------
// 1. The source changes while it is staged.

struct SourceChange {
  const char* name;
  /// An asset of the archive's size but other bytes is staged already: the program hashes the
  /// archive, finds it is not that one, and copies it ("hashed" comes between). Otherwise it
  /// copies while it hashes ("copying" comes after the first piece).
  bool same_size_asset_there;
  /// What happens to the archive, $A, at the hook.
  std::string command;
  /// 0: the original archive is staged under its own name; 2: the run refuses.
  int status;
};

void PrintTo(const SourceChange& c, std::ostream* os) { *os << c.name; }

std::vector<SourceChange> SourceChanges() {
  const std::string replace = "head -c 1048576 /dev/urandom > \"$A.new\" && mv \"$A.new\" \"$A\"";
  const std::string rewrite = "dd if=/dev/urandom of=\"$A\" bs=1024 seek=512 count=1 conv=notrunc status=none";
  const std::string keep_time = "touch -r \"$A\" \"$A.time\" && " + rewrite + " && touch -r \"$A.time\" \"$A\"";
  const std::string keep_time_at_start = "touch -r \"$A\" \"$A.time\" && dd if=/dev/urandom of=\"$A\" bs=1024 count=1 "
                                         "conv=notrunc status=none && touch -r \"$A.time\" \"$A\"";
  const std::string truncate = "truncate -s 200K \"$A\"";
  const std::string append = "printf more >> \"$A\"";
  return {
      {"ReplacedWhileCopied", false, replace, 0},
      {"RewrittenInPlaceWhileCopied", false, rewrite, 2},
      // Bytes already copied rewritten, the modification time set back (rsync --inplace -t):
      // only the change time tells.
      {"RewrittenInPlaceKeepingItsTimeWhileCopied", false, keep_time_at_start, 2},
      // Only the change time moves, the bytes stay: the copy is whole.
      {"PermissionsChangedWhileCopied", false, "chmod 600 \"$A\"", 0},
      {"TruncatedWhileCopied", false, truncate, 2},
      {"AppendedToWhileCopied", false, append, 2},
      {"ReplacedBetweenHashAndCopy", true, replace, 0},
      {"RewrittenInPlaceBetweenHashAndCopy", true, rewrite, 2},
      {"RewrittenInPlaceKeepingItsTimeBetweenHashAndCopy", true, keep_time, 2},
      {"TruncatedBetweenHashAndCopy", true, truncate, 2},
  };
}

class SourceChangeTest : public testing::TestWithParam<SourceChange> {};

TEST_P(SourceChangeTest, StagesWhatItHashedOrRefuses) {
  const SourceChange& c = GetParam();
  Workspace ws;
  const std::string original = ArchiveBytes(kMiB, 1);
  ws.Write(kArchive, original);
  std::string other;
  if (c.same_size_asset_there) {
    other = "asset." + AssetHashOf(ArchiveBytes(kMiB, 2)) + ".zip";
    ws.Write("cdk.out/" + other, ArchiveBytes(kMiB, 2));
  }
  Env env = DevEnv(ws);
  env[c.same_size_asset_there ? "QUENZEL_HOOK_hashed" : "QUENZEL_HOOK_copying"] =
      When("*.zip", "A=\"$QUENZEL_HOOK_PATH\"; " + c.command);

  const RunResult run = RunIn(ws, env, HookedProgram());
  ASSERT_EQ(run.status, c.status) << run.err;
  const std::string outdir = ws.PathOf("cdk.out");
  EXPECT_EQ(AssetsUnlikeTheirNames(outdir), std::vector<std::string>{});
  EXPECT_EQ(Temporaries(outdir), std::vector<std::string>{});
  std::vector<std::string> zips = AssetsEndingIn(outdir, ".zip");
  if (c.status == 0) {
    const std::string staged = "asset." + AssetHashOf(original) + ".zip";
    EXPECT_EQ(ReadStagedNames(ws, "cdk.out").archive, staged);
    EXPECT_EQ(ws.Read("cdk.out/" + staged), original);
  } else {
    EXPECT_NE(run.err.find(ws.PathOf(kArchive) + " changed while it was being staged"), std::string::npos) << run.err;
    EXPECT_EQ(zips, c.same_size_asset_there ? std::vector<std::string>{other} : std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Staging, SourceChangeTest, testing::ValuesIn(SourceChanges()), CaseName<SourceChange>);

// ---------------------------------------------------------------------------------------------
// 2. Something stands at the asset's name already.

struct Occupant {
  const char* name;
  /// Which asset's name it takes.
  bool folder;
  /// Puts it at `at`; `correct` is a correct staged copy, `mine` a directory of the user's.
  std::function<void(const std::string& at, const std::string& correct, const std::string& mine)> place;
};

void PrintTo(const Occupant& c, std::ostream* os) { *os << c.name; }

std::vector<Occupant> Occupants() {
  const auto copy_tree = [](const std::string& from, const std::string& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  return {
      {"EmptyFile", false, [](const std::string& at, const std::string&, const std::string&) { WriteFile(at, ""); }},
      {"TruncatedFile", false,
       [](const std::string& at, const std::string& correct, const std::string&) {
         const std::string bytes = synth::ReadFile(correct);
         WriteFile(at, bytes.substr(0, bytes.size() / 2));
       }},
      {"LinkToACorrectCopy", false,
       [](const std::string& at, const std::string& correct, const std::string& mine) {
         fs::copy_file(correct, mine + "/copy.zip");
         fs::create_symlink(mine + "/copy.zip", at);
       }},
      {"SecondNameOfAFileElsewhere", false,
       [](const std::string& at, const std::string& correct, const std::string& mine) {
         fs::copy_file(correct, mine + "/hard.zip");
         fs::create_hard_link(mine + "/hard.zip", at);
       }},
      {"DanglingLink", false,
       [](const std::string& at, const std::string&, const std::string&) { fs::create_symlink("nowhere.zip", at); }},
      {"Folder", false,
       [](const std::string& at, const std::string&, const std::string&) { WriteFile(at + "/inner/x", "x"); }},
      {"Fifo", false,
       [](const std::string& at, const std::string&, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"EmptyFolder", true,
       [](const std::string& at, const std::string&, const std::string&) { fs::create_directories(at); }},
      {"FolderWithAnExtraFile", true,
       [=](const std::string& at, const std::string& correct, const std::string&) {
         copy_tree(correct, at);
         WriteFile(at + "/extra.js", "");
       }},
      {"FolderWithATruncatedFile", true,
       [=](const std::string& at, const std::string& correct, const std::string&) {
         copy_tree(correct, at);
         fs::resize_file(at + "/index.js", fs::file_size(at + "/index.js") / 2);
       }},
      {"FolderWithALinkForAFile", true,
       [=](const std::string& at, const std::string& correct, const std::string& mine) {
         copy_tree(correct, at);
         fs::copy_file(at + "/index.js", mine + "/index.js");
         fs::remove(at + "/index.js");
         fs::create_symlink(mine + "/index.js", at + "/index.js");
       }},
      {"LinkToACorrectFolder", true,
       [=](const std::string& at, const std::string& correct, const std::string& mine) {
         copy_tree(correct, mine + "/folder");
         fs::create_symlink(mine + "/folder", at);
       }},
      {"FileAtTheFolderName", true,
       [](const std::string& at, const std::string&, const std::string&) { WriteFile(at, "x"); }},
  };
}

class OccupantTest : public testing::TestWithParam<Occupant> {};

TEST_P(OccupantTest, IsReplacedByACorrectCopy) {
  const Occupant& c = GetParam();
  Workspace ws;
  Env reference = DevEnv(ws);
  reference["CDK_OUTDIR"] = "ref.out";
  ASSERT_EQ(RunIn(ws, reference).status, 0);
  const StagedNames names = ReadStagedNames(ws, "ref.out");
  const std::string name = c.folder ? names.folder : names.archive;
  const std::string at = ws.PathOf("cdk.out/" + name), correct = ws.PathOf("ref.out/" + name);
  fs::create_directories(ws.PathOf("cdk.out"));
  fs::create_directories(ws.PathOf("mine"));
  c.place(at, correct, ws.PathOf("mine"));
  const auto mine = Snapshot(ws.PathOf("mine"));

  const RunResult run = RunIn(ws, DevEnv(ws));
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st;
  ASSERT_EQ(::lstat(at.c_str(), &st), 0);
  if (c.folder) {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Snapshot(at), Snapshot(correct));
  } else {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(synth::ReadFile(at), synth::ReadFile(correct));
  }
  // The run ends as it would have, and what the user had elsewhere is untouched.
  for (const char* file : {"VuzIzevivaZiru-dev.template.json", "VuzIzevivaZiru-dev.assets.json", "manifest.json",
                           "tree.json", "cdk.out"}) {
    EXPECT_EQ(ws.Read(std::string("cdk.out/") + file), ws.Read(std::string("ref.out/") + file)) << file;
  }
  EXPECT_EQ(Snapshot(ws.PathOf("mine")), mine);
  EXPECT_EQ(Temporaries(ws.PathOf("cdk.out")), std::vector<std::string>{});
  EXPECT_EQ(AssetsUnlikeTheirNames(ws.PathOf("cdk.out")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Staging, OccupantTest, testing::ValuesIn(Occupants()), CaseName<Occupant>);

// A repeated run finds both assets as they should be and rewrites nothing: no file, folder or
// link in the output directory gets a new inode, modification or change time.
TEST(Staging, RepeatedRunRewritesNothing) {
  Workspace ws;
  ASSERT_EQ(RunIn(ws, DevEnv(ws)).status, 0);
  const auto stamps = [&] {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(ws.PathOf("cdk.out"))) {
      struct stat st;
      ::lstat(entry.path().c_str(), &st);
      std::ostringstream stamp;
      stamp << st.st_ino << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << st.st_ctim.tv_sec << "."
            << st.st_ctim.tv_nsec;
      all[entry.path().string()] = stamp.str();
    }
    return all;
  };
  const auto before = stamps();
  // The stamps cover the whole assembly: its own files and each staged asset.
  size_t top = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(ws.PathOf("cdk.out"))) ++top;
  ASSERT_EQ(top, e2e::Expected().assembly_files + e2e::Expected().staged_assets);
  const RunResult again = RunIn(ws, DevEnv(ws));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(stamps(), before);
}

// ---------------------------------------------------------------------------------------------
// 3. A new asset is on disk before its name is: every file of it is flushed before the name
// appears, and the output directory after. Seen in the system calls (strace).

/// The lines of a trace.
std::vector<std::string> Lines(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Runs `program` in `ws` under strace, following its threads, tracing `calls` with
/// `strace_options` on top, and returns the run and the lines of the trace.
struct TracedRun {
  RunResult run;
  std::vector<std::string> lines;
};
TracedRun RunTraced(Workspace& ws, Env env, const std::string& program, const std::string& calls,
                    std::vector<std::string> strace_options = {}) {
  // The leak checker does not work under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  std::vector<std::string> args = {"-f", "-qq"};
  args.insert(args.end(), strace_options.begin(), strace_options.end());
  for (const std::string& arg : {std::string("-o"), ws.PathOf("trace.txt"), std::string("-e"), "trace=" + calls, program}) {
    args.push_back(arg);
  }
  TracedRun traced{RunIn(ws, env, "/usr/bin/strace", args), {}};
  if (traced.run.status == 0) traced.lines = Lines(ws.Read("trace.txt"));
  return traced;
}

/// The first quoted argument of a strace line.
std::string FirstQuoted(const std::string& line) {
  const size_t open = line.find('"');
  return line.substr(open + 1, line.find('"', open + 1) - open - 1);
}

/// The descriptor a strace line returned ("... = 5</path>").
std::string Returned(const std::string& line) {
  const size_t start = line.rfind("= ") + 2;
  return line.substr(start, line.find_first_not_of("0123456789", start) - start);
}

/// Index of the first line at or after `from` containing every one of `pieces`; npos if none.
size_t Find(const std::vector<std::string>& lines, size_t from, const std::vector<std::string>& pieces) {
  for (size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const std::string& piece : pieces) all = all && lines[i].find(piece) != std::string::npos;
    if (all) return i;
  }
  return std::string::npos;
}

struct DurabilityCase {
  const char* name;
  /// The program acts as on a file system without unnamed files.
  bool temporary_names;
  /// The function's code is a folder (with a subfolder) instead of an archive.
  bool code_folder;
};

void PrintTo(const DurabilityCase& c, std::ostream* os) { *os << c.name; }

class DurabilityTest : public testing::TestWithParam<DurabilityCase> {};

TEST_P(DurabilityTest, AssetsAreFlushedBeforeTheyAreNamed) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is not installed: scripts/setup.sh installs it";
  Workspace ws;
  if (GetParam().code_folder) {
    MakeCodeFolder(ws, {{"lib/util.js", "exports.x = 1;\n"}});
  } else {
    ws.Write(kArchive, ArchiveBytes(kMiB, 3));
  }
  Env env = DevEnv(ws);
  if (GetParam().temporary_names) env["QUENZEL_HOOK_tmpfile"] = "true";
  const TracedRun traced =
      RunTraced(ws, env, HookedProgram(), "openat,fsync,fdatasync,syncfs,linkat,renameat,renameat2,rename,mkdirat,mkdir",
                {"-y"});
  ASSERT_EQ(traced.run.status, 0) << traced.run.err;
  const std::vector<std::string>& lines = traced.lines;
  const StagedNames names = ReadStagedNames(ws, "cdk.out");
  const std::string outdir = fs::canonical(ws.PathOf("cdk.out")).string();
  const auto flushes_outdir_after = [&](size_t i) { return Find(lines, i, {"fsync(", "<" + outdir + ">)"}) != std::string::npos; };
  // Flushed between `made` and `named`: by an fsync that `flush` marks, or one syncfs for all.
  const auto flushed_between = [&](size_t made, size_t named, const std::vector<std::string>& fsync) {
    return std::min(Find(lines, made, fsync), Find(lines, made, {"syncfs("})) < named;
  };

  // The archive: the file that gets its name was flushed after it was made and before.
  if (!GetParam().code_folder) {
    const size_t named = Find(lines, 0, {"\"" + names.archive + "\""});
    ASSERT_NE(named, std::string::npos) << "no call names " << names.archive;
    std::string fd;
    size_t made = 0;
    if (lines[named].find("linkat(") != std::string::npos) {
      ASSERT_FALSE(GetParam().temporary_names) << lines[named];
      const std::string proc = FirstQuoted(lines[named]);
      fd = proc.substr(proc.rfind('/') + 1);
      made = Find(lines, 0, {"O_TMPFILE", "= " + fd});
    } else {
      ASSERT_TRUE(GetParam().temporary_names) << lines[named];
      const std::string temp = FirstQuoted(lines[named]);
      made = Find(lines, 0, {"\"" + temp + "\"", "O_CREAT"});
      ASSERT_NE(made, std::string::npos) << temp;
      fd = Returned(lines[made]);
    }
    ASSERT_LT(made, named);
    EXPECT_TRUE(flushed_between(made, named, {"fsync(" + fd + "<"})) << "the archive's data is not flushed before its name";
    EXPECT_TRUE(flushes_outdir_after(named)) << "the output directory is not flushed after the archive is named";
  }

  // Each folder (the handler's, from memory; the code's, from disk): every file made in it, and
  // every folder, flushed before the rename.
  std::vector<std::string> folders = {names.folder};
  if (GetParam().code_folder) folders.push_back(names.archive);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const size_t renamed = Find(lines, 0, {"rename", "\"" + folder + "\""});
    ASSERT_NE(renamed, std::string::npos) << "no rename to " << folder;
    const std::string temp = FirstQuoted(lines[renamed]);
    std::vector<std::pair<std::string, size_t>> made_here = {{temp, Find(lines, 0, {"mkdir", temp})}};
    for (size_t i = 0; i < renamed; ++i) {
      if (lines[i].find("O_CREAT") == std::string::npos && lines[i].find("mkdir") == std::string::npos) continue;
      const std::string path = FirstQuoted(lines[i]);
      if (path.find("/" + temp + "/") != std::string::npos) made_here.emplace_back(path.substr(path.find(temp)), i);
    }
    EXPECT_EQ(made_here.size(), Snapshot(ws.PathOf("cdk.out/" + folder)).size() + 1) << "the folder and each entry";
    for (const auto& [path, made] : made_here) {
      EXPECT_TRUE(flushed_between(made, renamed, {"fsync(", "/" + path + ">)"})) << path << " is not flushed before the rename";
    }
    EXPECT_TRUE(flushes_outdir_after(renamed)) << "the output directory is not flushed after the folder is named";
  }

  // One flush for all of the run's new data, assets and assembly alike (more than a few files):
  // one syncfs, and no fsync but the output directory's, after the names.
  size_t syncfs = 0;
  for (const std::string& line : lines) {
    syncfs += line.find("syncfs(") != std::string::npos;
    if (line.find("fsync(") == std::string::npos) continue;
    EXPECT_NE(line.find("<" + outdir + ">)"), std::string::npos) << line;
  }
  EXPECT_EQ(syncfs, 1u);
}

// The files of the assembly too: each is on disk (flushed by an fsync of its own or one syncfs
// for several) before it gets its name, and the output directory is flushed after the last.
TEST_P(DurabilityTest, AssemblyFilesAreFlushedBeforeTheyAreNamed) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is not installed: scripts/setup.sh installs it";
  Workspace ws;
  Env env = DevEnv(ws);
  if (GetParam().temporary_names) env["QUENZEL_HOOK_tmpfile"] = "true";
  const TracedRun traced =
      RunTraced(ws, env, HookedProgram(), "openat,fsync,fdatasync,syncfs,linkat,renameat,renameat2,rename", {"-y"});
  ASSERT_EQ(traced.run.status, 0) << traced.run.err;
  const std::vector<std::string>& lines = traced.lines;
  const std::string outdir = fs::canonical(ws.PathOf("cdk.out")).string();
  size_t last_named = 0;
  for (const char* file : {"VuzIzevivaZiru-dev.template.json", "VuzIzevivaZiru-dev.assets.json", "tree.json",
                           "manifest.json", "cdk.out"}) {
    SCOPED_TRACE(file);
    size_t named = std::string::npos;
    for (size_t i = 0; i < lines.size() && named == std::string::npos; ++i) {
      const bool names = lines[i].find("linkat(") != std::string::npos || lines[i].find("rename") != std::string::npos;
      if (names && lines[i].find(", \"" + std::string(file) + "\"") != std::string::npos) named = i;
    }
    ASSERT_NE(named, std::string::npos) << "no call names " << file;
    last_named = std::max(last_named, named);
    std::string fd;
    size_t made = 0;
    if (lines[named].find("linkat(") != std::string::npos) {
      const std::string proc = FirstQuoted(lines[named]);
      fd = proc.substr(proc.rfind('/') + 1);
      for (size_t i = 0; i < named; ++i) {
        if (lines[i].find("O_TMPFILE") != std::string::npos && lines[i].find("= " + fd + "<") != std::string::npos) made = i;
      }
    } else {
      made = Find(lines, 0, {"\"" + FirstQuoted(lines[named]) + "\"", "O_CREAT"});
      ASSERT_NE(made, std::string::npos);
      fd = Returned(lines[made]);
    }
    bool flushed = false;
    for (size_t i = made; i < named; ++i) {
      flushed = flushed || lines[i].find("fsync(" + fd + "<") != std::string::npos ||
                lines[i].find("syncfs(") != std::string::npos;
    }
    EXPECT_TRUE(flushed) << file << " is named before its data is flushed";
  }
  EXPECT_NE(Find(lines, last_named, {"fsync(", "<" + outdir + ">)"}), std::string::npos)
      << "the output directory is not flushed after the files are named";
}

INSTANTIATE_TEST_SUITE_P(Staging, DurabilityTest,
                         testing::Values(DurabilityCase{"UnnamedFiles", false, false},
                                         DurabilityCase{"TemporaryNames", true, false},
                                         DurabilityCase{"CodeFolder", false, true}),
                         CaseName<DurabilityCase>);

// A rerun that stages nothing new (the same code, a changed policy) names only the files of
// the assembly: the output directory is flushed after them all the same.
TEST(Staging, OutputDirectoryIsFlushedWhenOnlyTheAssemblyIsNamed) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is not installed: scripts/setup.sh installs it";
  Workspace ws;
  const Env env = DevEnv(ws);
  const RunResult first = RunIn(ws, env);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string policy = "infrastructure/iampolicy/kvtawsquenzelplus/dynamodb-rules-read.json";
  std::string text = ws.Read(policy);
  const std::string table = "table/aws-quenzel-plus-rules";
  ASSERT_NE(text.find(table), std::string::npos);
  text.insert(text.find(table) + table.size(), "-v2");
  ws.Write(policy, text);

  const TracedRun traced = RunTraced(ws, env, testing_support::ProgramPath(),
                                     "fsync,fdatasync,syncfs,linkat,renameat,renameat2,rename,mkdirat,mkdir", {"-y"});
  ASSERT_EQ(traced.run.status, 0) << traced.run.err;
  ASSERT_NE(ws.Read("cdk.out/VuzIzevivaZiru-dev.template.json").find(table + "-v2"), std::string::npos);
  const std::vector<std::string>& lines = traced.lines;
  const std::string trace = ws.Read("trace.txt");
  size_t last_named = std::string::npos;
  bool template_named = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("mkdir"), std::string::npos) << "a folder asset is staged again: " << lines[i];
    if (lines[i].find("linkat(") == std::string::npos && lines[i].find("rename") == std::string::npos) continue;
    EXPECT_EQ(lines[i].find("\"asset."), std::string::npos) << "an asset is staged again: " << lines[i];
    template_named = template_named || lines[i].find(", \"VuzIzevivaZiru-dev.template.json\"") != std::string::npos;
    last_named = i;
  }
  ASSERT_TRUE(template_named) << "the changed template is not named:\n" << trace;
  const std::string outdir = fs::canonical(ws.PathOf("cdk.out")).string();
  EXPECT_NE(Find(lines, last_named, {"fsync(", "<" + outdir + ">)"}), std::string::npos)
      << "the output directory is not flushed after the files are named:\n" << trace;
}

// A folder asset of many files (the code, given as a folder) is flushed with a handful of calls,
// not one per file.
TEST(Staging, FolderOfManyFilesIsFlushedWithAHandfulOfCalls) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is not installed: scripts/setup.sh installs it";
  Workspace ws;
  MakeCodeFolder(ws);
  for (int i = 0; i < 10000; ++i) {
    WriteFile(ws.PathOf(std::string(kArchive) + "/lib/" + std::to_string(i % 100) + "/" + std::to_string(i) + ".js"),
              "exports.n = " + std::to_string(i) + ";\n");
  }
  const TracedRun traced =
      RunTraced(ws, DevEnv(ws), testing_support::ProgramPath(), "fsync,fdatasync,syncfs,sync", {"--seccomp-bpf"});
  ASSERT_EQ(traced.run.status, 0) << traced.run.err;
  const size_t flushes = traced.lines.size();
  // The code folder, the handler's folder, the files of the assembly, the output directory.
  EXPECT_LE(flushes, 8u) << ws.Read("trace.txt").substr(0, 2000);
  const StagedNames names = ReadStagedNames(ws, "cdk.out");
  EXPECT_EQ(Snapshot(ws.PathOf("cdk.out/" + names.archive)), Snapshot(ws.PathOf(kArchive)));
}

// ---------------------------------------------------------------------------------------------
// 4. Interrupted in the middle of a copy.

struct Interruption {
  const char* name;
  /// The hook path at which the copy is interrupted: the archive, the code folder's file, or the
  /// handler's file as it is written.
  const char* pattern;
  int signal;
  bool temporary_names;
  /// The function's code is a folder instead of an archive.
  bool code_folder = false;
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class InterruptionTest : public testing::TestWithParam<Interruption> {};

// Ctrl-C or SIGTERM: the program ends by the signal, and leaves no temporary and no partial
// asset; the next run completes.
TEST_P(InterruptionTest, LeavesNothingOfTheCopyBehind) {
  const Interruption& c = GetParam();
  Workspace ws;
  if (c.code_folder) {
    MakeCodeFolder(ws);
  } else {
    ws.Write(kArchive, ArchiveBytes(kMiB, 4));
  }
  ws.Write("cdk.out/notes.txt", "the user's notes\n");
  Env env = DevEnv(ws);
  if (c.temporary_names) env["QUENZEL_HOOK_tmpfile"] = "true";
  env["QUENZEL_HOOK_copying"] = When(c.pattern, "kill -" + std::to_string(c.signal) + " $PPID");

  const RunResult run = RunIn(ws, env, HookedProgram());
  EXPECT_EQ(run.status, 128 + c.signal) << run.err;
  const std::string outdir = ws.PathOf("cdk.out");
  EXPECT_EQ(Temporaries(outdir), std::vector<std::string>{});
  EXPECT_EQ(AssetsUnlikeTheirNames(outdir), std::vector<std::string>{});
  if (std::string(c.pattern) == "*.zip") {
    EXPECT_EQ(AssetsEndingIn(outdir, ".zip"), std::vector<std::string>{});
  } else {
    for (const std::string& name : AssetsEndingIn(outdir, "")) EXPECT_FALSE(fs::is_directory(outdir + "/" + name)) << name;
  }
  EXPECT_EQ(ws.Read("cdk.out/notes.txt"), "the user's notes\n");

  const RunResult next = RunIn(ws, DevEnv(ws));
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(AssetsUnlikeTheirNames(outdir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Staging, InterruptionTest,
    testing::Values(Interruption{"SigtermWhileCopyingTheArchive", "*.zip", SIGTERM, false},
                    Interruption{"SigintWhileCopyingTheArchiveUnderATemporaryName", "*.zip", SIGINT, true},
                    Interruption{"SigtermWhileCopyingTheCodeFolder", "*.zip/*", SIGTERM, false, true},
                    Interruption{"SighupWhileCopyingTheCodeFolder", "*.zip/*", SIGHUP, false, true},
                    Interruption{"SigtermWhileWritingTheHandlerFolder", "*.tmp-*/index.js", SIGTERM, false}),
    CaseName<Interruption>);

struct Kill {
  const char* name;
  const char* pattern;
  bool temporary_names;
  /// SIGKILL leaves a temporary behind: a folder, or a file with a temporary name.
  bool leaves_a_temporary;
};

void PrintTo(const Kill& c, std::ostream* os) { *os << c.name; }

class KillTest : public testing::TestWithParam<Kill> {};

// SIGKILL in the middle of a copy, in a pid namespace of its own where the machine allows (the
// program is pid 1 there, as in a container); the next run, pid 1 again, completes.
TEST_P(KillTest, WhatAKilledRunLeavesStandsInNoLaterRunsWay) {
  const Kill& c = GetParam();
  Workspace ws;
  ws.Write(kArchive, ArchiveBytes(kMiB, 5));
  const bool namespaced = CanUsePidNamespaces();
  const auto start = [&](const std::string& program) {
    return namespaced ? std::make_pair(std::string("/usr/bin/unshare"), std::vector<std::string>{"--pid", "--fork", program})
                      : std::make_pair(program, std::vector<std::string>{});
  };
  // At the hook, the shell tells the test its own and the program's pid as this side sees them
  // (its /proc is this side's), and sleeps; the test kills both.
  const std::string pids = ws.PathOf("pids");
  Env env = DevEnv(ws);
  if (c.temporary_names) env["QUENZEL_HOOK_tmpfile"] = "true";
  env["QUENZEL_HOOK_copying"] = When(c.pattern, "exec >/dev/null 2>&1; read -r me b c program rest < /proc/self/stat; "
                                                "echo \"$me $program\" > " + pids + ".tmp; mv " + pids + ".tmp " + pids +
                                                "; exec sleep 120");
  const auto [program, args] = start(HookedProgram());
  RunResult killed;
  std::atomic<bool> ended = false;
  std::thread runner([&, program = program, args = args] {
    killed = RunIn(ws, env, program, args);
    ended = true;
  });
  std::optional<std::pair<pid_t, pid_t>> hook;
  while (!hook && !ended) {
    std::ifstream in(pids);
    pid_t shell = 0, target = 0;
    if (in >> shell >> target) {
      hook.emplace(shell, target);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (hook) {
    ::kill(hook->second, SIGKILL);
    ::kill(hook->first, SIGKILL);
  }
  runner.join();
  ASSERT_TRUE(hook) << "the copy never reached the hook: " << killed.err;
  EXPECT_NE(killed.status, 0);
  const std::string outdir = ws.PathOf("cdk.out");
  EXPECT_EQ(Temporaries(outdir).empty(), !c.leaves_a_temporary);

  const auto [again, again_args] = start(testing_support::ProgramPath());
  const RunResult next = RunIn(ws, DevEnv(ws), again, again_args);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(AssetsUnlikeTheirNames(outdir), std::vector<std::string>{});
  const StagedNames names = ReadStagedNames(ws, "cdk.out");
  EXPECT_EQ(ws.Read("cdk.out/" + names.archive), ws.Read(kArchive));
  EXPECT_EQ(Snapshot(ws.PathOf("cdk.out/" + names.folder)), Snapshot(HandlerSource()));
}

INSTANTIATE_TEST_SUITE_P(Staging, KillTest,
                         testing::Values(Kill{"WhileCopyingTheArchive", "*.zip", false, false},
                                         Kill{"WhileCopyingTheArchiveUnderATemporaryName", "*.zip", true, true},
                                         Kill{"WhileWritingTheHandlerFolder", "*.tmp-*/index.js", false, true}),
                         CaseName<Kill>);

// ---------------------------------------------------------------------------------------------
// 5. Where the output directory is.

// The output directory may be a link to a directory, as cdk.out or as CDK_OUTDIR: every run
// completes, the one that stages new assets too.
TEST(Staging, OutputDirectoryMayBeALink) {
  Workspace ws;
  fs::create_directories(ws.PathOf("elsewhere/out"));
  fs::create_symlink(ws.PathOf("elsewhere/out"), ws.PathOf("cdk.out"));
  fs::create_symlink("elsewhere/out", ws.PathOf("linked.out"));
  for (const std::string outdir : {"cdk.out", "linked.out"}) {
    SCOPED_TRACE(outdir);
    Env env = DevEnv(ws);
    env["CDK_OUTDIR"] = outdir;
    for (unsigned seed : {6u, 7u}) {  // a new archive each time: a new asset is staged
      ws.Write(kArchive, ArchiveBytes(64 * 1024, seed + (outdir == "cdk.out" ? 0 : 10)));
      const RunResult run = RunIn(ws, env);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(ws.Read(outdir + "/" + ReadStagedNames(ws, outdir).archive), ws.Read(kArchive));
    }
    EXPECT_TRUE(fs::is_symlink(ws.PathOf(outdir)));
  }
  EXPECT_EQ(AssetsUnlikeTheirNames(ws.PathOf("elsewhere/out")), std::vector<std::string>{});
}

// An output directory inside a folder asset (the code, given as a folder) is not staged into
// the folder's asset: the next run stages the same folder.
TEST(Staging, FolderAssetLeavesOutTheOutputDirectory) {
  Workspace ws;
  MakeCodeFolder(ws);
  Env env = DevEnv(ws);
  const std::string outdir = std::string(kArchive) + "/cdk.out";
  env["CDK_OUTDIR"] = outdir;
  const RunResult first = RunIn(ws, env);
  ASSERT_EQ(first.status, 0) << first.err;
  const StagedNames names = ReadStagedNames(ws, outdir);
  const RunResult second = RunIn(ws, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(ReadStagedNames(ws, outdir).archive, names.archive);
  const auto staged = Snapshot(ws.PathOf(outdir + "/" + names.archive));
  EXPECT_EQ(staged, Snapshot(HandlerSource()));
}

// What stands at the name of a file of the assembly, but a regular file, is the user's: the run
// refuses with status 2, names it, and leaves it (and what it holds) exactly as it is.
struct Squatter {
  const char* name;
  const char* file;
  /// Puts it at `at`; `mine` is a directory of the user's elsewhere.
  std::function<void(const std::string& at, const std::string& mine)> place;
  std::string says;
};

void PrintTo(const Squatter& c, std::ostream* os) { *os << c.name; }

class SquatterTest : public testing::TestWithParam<Squatter> {};

TEST_P(SquatterTest, IsLeftAsItIs) {
  const Squatter& c = GetParam();
  Workspace ws;
  fs::create_directories(ws.PathOf("cdk.out"));
  fs::create_directories(ws.PathOf("mine"));
  WriteFile(ws.PathOf("mine/notes.txt"), "the user's notes\n");
  const std::string at = ws.PathOf(std::string("cdk.out/") + c.file);
  c.place(at, ws.PathOf("mine"));
  const auto before = Snapshot(ws.PathOf("cdk.out")), mine = Snapshot(ws.PathOf("mine"));

  const RunResult run = RunIn(ws, DevEnv(ws));
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("'cdk.out/" + std::string(c.file) + "': " + c.says), std::string::npos) << run.err;
  // The entry, and everything in it, is as it was; so is what it points to.
  auto after = Snapshot(ws.PathOf("cdk.out"));
  for (const auto& [path, what] : before) EXPECT_EQ(after[path], what) << path;
  EXPECT_EQ(Snapshot(ws.PathOf("mine")), mine);
  EXPECT_EQ(Temporaries(ws.PathOf("cdk.out")), std::vector<std::string>{});
}

std::vector<Squatter> Squatters() {
  const auto folder = [](const std::string& at, const std::string&) { WriteFile(at + "/inner/keep.txt", "keep"); };
  const auto link = [](const std::string& at, const std::string& mine) { fs::create_symlink(mine + "/notes.txt", at); };
  const auto fifo = [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
  return {
      {"FolderAtTheTemplate", "VuzIzevivaZiru-dev.template.json", folder, "Is a directory"},
      {"FolderAtTheAssetManifest", "VuzIzevivaZiru-dev.assets.json", folder, "Is a directory"},
      {"FolderAtTheTree", "tree.json", folder, "Is a directory"},
      {"FolderAtTheManifest", "manifest.json", folder, "Is a directory"},
      {"FolderAtTheVersionMarker", "cdk.out", folder, "Is a directory"},
      {"LinkAtTheTemplate", "VuzIzevivaZiru-dev.template.json", link, "a symbolic link stands at the name"},
      {"LinkAtTheManifest", "manifest.json", link, "a symbolic link stands at the name"},
      {"FifoAtTheTree", "tree.json", fifo, "a FIFO stands at the name"},
      {"FifoAtTheVersionMarker", "cdk.out", fifo, "a FIFO stands at the name"},
  };
}

INSTANTIATE_TEST_SUITE_P(Staging, SquatterTest, testing::ValuesIn(Squatters()), CaseName<Squatter>);

// ---------------------------------------------------------------------------------------------
// 6. Links in a folder asset.

struct FolderLinks {
  const char* name;
  /// Makes the links, in the workspace `ws`, in and around the code folder `dir` (which holds a
  /// copy of the handler's files).
  std::function<void(const Workspace& ws, const std::string& dir)> arrange;
  /// Empty: the run completes and the staged folder is `staged`; else the run ends with status
  /// 2 and this in its message.
  std::string refusal;
  std::map<std::string, std::string> staged;
};

void PrintTo(const FolderLinks& c, std::ostream* os) { *os << c.name; }

std::vector<FolderLinks> FolderLinkCases() {
  const std::string index = "file:" + synth::ReadFile(HandlerSource() + "/index.js");
  const auto link = [](const std::string& target, const std::string& at) { fs::create_symlink(target, at); };
  return {
      {"LinkToTheParent", [=](const Workspace&, const std::string& dir) { link("..", dir + "/up"); },
       "holds a link loop: 'up' points to", {}},
      {"LinkToTheFileSystemRoot", [=](const Workspace&, const std::string& dir) { link("/", dir + "/top"); },
       "holds a link loop: 'top' points to /,", {}},
      {"LoopThroughAFolderOutside",
       [=](const Workspace& ws, const std::string& dir) {
         fs::create_directories(ws.PathOf("outside"));
         WriteFile(ws.PathOf("outside/a.js"), "a");
         link(".", ws.PathOf("outside/again"));
         link(ws.PathOf("outside"), dir + "/ext");
       },
       "holds a link loop: 'ext/again' points to", {}},
      {"LinkOutToAFile",
       [=](const Workspace& ws, const std::string& dir) {
         WriteFile(ws.PathOf("shared/lib.js"), "module.exports = 42;\n");
         link("../../shared/lib.js", dir + "/lib.js");
       },
       "", {{"index.js", index}, {"lib.js", "file:module.exports = 42;\n"}}},
      {"LinkOutToAFolder",
       [=](const Workspace& ws, const std::string& dir) {
         WriteFile(ws.PathOf("shared/vendor/a.js"), "a");
         WriteFile(ws.PathOf("shared/vendor/sub/b.js"), "b");
         link(ws.PathOf("shared/vendor"), dir + "/vendor");
       },
       "",
       {{"index.js", index}, {"vendor", "dir"}, {"vendor/a.js", "file:a"}, {"vendor/sub", "dir"}, {"vendor/sub/b.js", "file:b"}}},
      {"LinkInsideTheFolder", [=](const Workspace&, const std::string& dir) { link("index.js", dir + "/alias.js"); }, "",
       {{"alias.js", "link:index.js"}, {"index.js", index}}},
      // What a link to the kernel's files or to a device gives has no end or changes with each
      // read: refused at once, for good (another run would not change it).
      {"LinkToProcPagemap", [=](const Workspace&, const std::string& dir) { link("/proc/self/pagemap", dir + "/pm"); },
       "holds a link that cannot be deployed: 'pm' points to /proc/", {}},
      {"LinkToProcEnviron", [=](const Workspace&, const std::string& dir) { link("/proc/self/environ", dir + "/env"); },
       "holds a link that cannot be deployed: 'env' points to /proc/", {}},
      {"LinkToAFolderOfSysfs", [=](const Workspace&, const std::string& dir) { link("/sys/kernel", dir + "/k"); },
       "holds a link that cannot be deployed: 'k' points to /sys/kernel, which is on a kernel's file system", {}},
      {"LinkToADevice", [=](const Workspace&, const std::string& dir) { link("/dev/zero", dir + "/zero"); },
       "holds a link that cannot be deployed: 'zero' points to /dev/zero, which is neither a regular file nor a directory",
       {}},
      {"LinkToAFifo",
       [=](const Workspace& ws, const std::string& dir) {
         ASSERT_EQ(::mkfifo(ws.PathOf("pipe").c_str(), 0644), 0);
         link(ws.PathOf("pipe"), dir + "/pipe");
       },
       "holds a link that cannot be deployed: 'pipe' points to", {}},
      // Folders beside the code folder whose names begin with its name, or with which its name
      // begins, are outside it: followed and staged as what they hold, no loop.
      {"LinkToASiblingNamedAfterTheFolder",
       [=](const Workspace&, const std::string& dir) {
         WriteFile(dir + "-extra/c.js", "c");
         link("../" + fs::path(dir).filename().string() + "-extra", dir + "/extra");
       },
       "", {{"extra", "dir"}, {"extra/c.js", "file:c"}, {"index.js", index}}},
      {"LinkToASiblingTheFolderIsNamedAfter",
       [=](const Workspace&, const std::string& dir) {
         const std::string shorter = dir.substr(0, dir.rfind('.'));  // "aws-quenzel-ziru" beside "aws-quenzel-ziru.zip"
         WriteFile(shorter + "/d.js", "d");
         link(shorter, dir + "/short");
       },
       "", {{"index.js", index}, {"short", "dir"}, {"short/d.js", "file:d"}}},
  };
}

class FolderLinksTest : public testing::TestWithParam<FolderLinks> {};

TEST_P(FolderLinksTest, StagesWhatWasHashedOrRefusesALoop) {
  const FolderLinks& c = GetParam();
  Workspace ws;
  MakeCodeFolder(ws);
  c.arrange(ws, ws.PathOf(kArchive));
  const RunResult run = RunIn(ws, DevEnv(ws));
  const std::string outdir = ws.PathOf("cdk.out");
  if (!c.refusal.empty()) {
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("Asset " + ws.PathOf(kArchive) + " " + c.refusal), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("run the synthesis again"), std::string::npos) << "no rerun cures it: " << run.err;
    for (const std::string& name : AssetsEndingIn(outdir, "")) EXPECT_FALSE(fs::is_directory(outdir + "/" + name)) << name;
  } else {
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string folder = ReadStagedNames(ws, "cdk.out").archive;
    EXPECT_EQ(Snapshot(outdir + "/" + folder), c.staged);
    EXPECT_EQ(folder, "asset." + testing_support::AssetHash(ws.PathOf(kArchive), ""));
  }
  EXPECT_EQ(AssetsUnlikeTheirNames(outdir), std::vector<std::string>{});
  EXPECT_EQ(Temporaries(outdir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Staging, FolderLinksTest, testing::ValuesIn(FolderLinkCases()), CaseName<FolderLinks>);

// ---------------------------------------------------------------------------------------------
// 7. Memory stays flat whatever the archive holds: 64 MiB of carriage returns (text, to the
// hash, so each block is decoded and CR LF looked for) take no more than the sample archive.

/// The program's peak resident memory in KiB once the archive is staged, read by the hook from
/// /proc (the program's own figure, not one inherited from this process).
long PeakKib(const Workspace& ws) {
  Env env = DevEnv(ws);
  // The sanitizers hold freed memory back for a while; that is not the program's growth.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=1";
  const std::string out = ws.PathOf("hwm.txt");
  env["QUENZEL_HOOK_staged"] = When("*.zip", "grep VmHWM /proc/$PPID/status > " + out);
  const RunResult run = RunIn(ws, env, HookedProgram());
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream in(ws.Read("hwm.txt"));
  std::string label;
  long kib = -1;
  in >> label >> kib;
  return kib;
}

TEST(Staging, MemoryStaysFlatForAnArchiveOfCarriageReturns) {
  Workspace sample, returns;
  returns.Write(kArchive, std::string(64 * kMiB, '\r'));
  const long base = PeakKib(sample), peak = PeakKib(returns);
  ASSERT_GT(base, 0);
  EXPECT_LT(peak - base, 8 * 1024) << "peak " << peak << " KiB against " << base << " KiB with the sample archive";
}

// ---------------------------------------------------------------------------------------------
// 8. The code check judges what ships: the staged copy, never the source read again, and with
// staging turned off the source as it was hashed, opened once.

/// The code warnings on the function in a run's manifest, by their acknowledgement identifiers.
std::vector<std::string> CodeWarningIds(const Workspace& ws) {
  std::vector<std::string> ids;
  const Json manifest = e2e::ReadJson(ws, "cdk.out/manifest.json");
  for (const auto& [key, entries] : manifest["artifacts"]["VuzIzevivaZiru-dev"]["metadata"].items()) {
    for (const Json& entry : entries) {
      if (entry["type"] != "aws:cdk:warning") continue;
      const std::string text = entry["data"];
      const std::string marker = "[ack: @aws-quenzel-ziru/lambda:Function.";
      const size_t ack = text.find(marker + "code");
      if (ack != std::string::npos) ids.push_back(text.substr(ack + marker.size(), text.size() - ack - marker.size() - 1));
    }
  }
  return ids;
}

struct ShippedCase {
  const char* name;
  /// Lays out the code (an archive, or a folder) in the workspace.
  std::function<void(const Workspace& ws)> arrange;
  /// What happens to the source ($A) once it is staged, before the check.
  std::string after_staging;
  /// The code warnings of the run: those of what was staged.
  std::vector<std::string> ids;
};

void PrintTo(const ShippedCase& c, std::ostream* os) { *os << c.name; }

std::vector<ShippedCase> ShippedCases() {
  const std::string good = code_fixtures::Zip({{.name = "bootstrap", .data = "#!/bin/sh\n", .mode = 0755}});
  const std::string no_bootstrap = code_fixtures::Zip({{.name = "main", .data = "#!/bin/sh\n", .mode = 0755}});
  const auto replace_with = [](const std::string& bytes) {
    return "printf '" + [&] {
      std::string octal;
      for (const unsigned char c : bytes) {
        char b[8];
        std::snprintf(b, sizeof b, "\\%03o", c);
        octal += b;
      }
      return octal;
    }() + "' > \"$A.new\" && mv \"$A.new\" \"$A\"";
  };
  return {
      {"ArchiveWithoutBootstrapReplacedByAGoodOne", [=](const Workspace& ws) { ws.Write(kArchive, no_bootstrap); },
       replace_with(good), {"codeNoEntrypoint"}},
      {"GoodArchiveReplacedByOneWithoutBootstrap", [=](const Workspace& ws) { ws.Write(kArchive, good); },
       replace_with(no_bootstrap), {}},
      {"FolderWhoseBootstrapLosesItsModeOnceStaged",
       [](const Workspace& ws) {
         MakeCodeFolder(ws, {{"bootstrap", "#!/bin/sh\n"}});
         fs::permissions(ws.PathOf(kArchive) + "/bootstrap", fs::perms(0755));
       },
       "chmod 644 \"$A/bootstrap\"", {}},
  };
}

class ShippedCodeTest : public testing::TestWithParam<ShippedCase> {};

TEST_P(ShippedCodeTest, TheCheckReadsTheStagedCopy) {
  const ShippedCase& c = GetParam();
  Workspace ws;
  c.arrange(ws);
  Json context = testing_support::ToolkitContext("dev");
  context["environments"]["dev"]["runtime"] = "provided.al2023";
  Env env = ws.ToolkitEnv(context);
  env["QUENZEL_HOOK_staged"] = When("*/aws-quenzel-ziru.zip", "A=\"$QUENZEL_HOOK_PATH\"; " + c.after_staging);
  const RunResult run = RunIn(ws, env, HookedProgram());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(CodeWarningIds(ws), c.ids);
}

INSTANTIATE_TEST_SUITE_P(Staging, ShippedCodeTest, testing::ValuesIn(ShippedCases()), CaseName<ShippedCase>);

// The source archive is opened once: staged, the check reads the staged copy; not staged, the
// hash and the check read through the same descriptor.
TEST(Staging, TheSourceArchiveIsOpenedOnce) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  for (const bool staging : {false, true}) {
    SCOPED_TRACE(staging ? "staged" : "not staged");
    Workspace ws;
    Json context = testing_support::ToolkitContext("dev");
    if (!staging) context["aws:cdk:disable-asset-staging"] = true;
    const TracedRun traced = RunTraced(ws, ws.ToolkitEnv(context), testing_support::ProgramPath(), "openat,open");
    ASSERT_EQ(traced.run.status, 0) << traced.run.err;
    size_t opens = 0;
    for (const std::string& line : traced.lines) {
      if (line.find("aws-quenzel-ziru.zip\"") != std::string::npos) ++opens;
    }
    // Staged, the check reads the staged copy instead.
    EXPECT_EQ(opens, 1u) << ws.Read("trace.txt");
  }
}

// ---------------------------------------------------------------------------------------------
// 8. What a killed run left.

/// An entry of the output directory that looks like a temporary a killed run left.
struct Leftover {
  std::string name;
  enum Kind { kFile, kFolder, kLink } kind;
  /// Removed by the next run (the program's own exact name), or kept.
  bool removed;
};

// The next run into the directory removes the temporaries of the program's own exact names (the
// staged names of assets, the assembly's files for any stage) and keeps everything else, however
// like one it looks; a link goes as a link, what it points to stays. The same through an output
// directory given as a link.
TEST(Staging, TheCleanUpRemovesOnlyTheProgramsOwnTemporaries) {
  const std::string hex = "0123456789abcdef0123456789abcdef", tmp = ".tmp-" + hex;
  const std::string hash(64, 'c');
  const std::string long_stage_name = "VuzIzevivaZiru" + std::string(60, 'x') + "DEV2";
  const std::vector<Leftover> leftovers = {
      {".asset." + hash + ".zip" + tmp, Leftover::kFile, true},
      {".asset." + hash + ".tar.gz" + tmp, Leftover::kFile, true},
      {".asset." + hash + tmp, Leftover::kFolder, true},
      {".asset." + std::string(64, 'd') + ".zip" + tmp, Leftover::kLink, true},
      {".asset." + std::string(64, 'e') + tmp, Leftover::kLink, true},
      {".manifest.json" + tmp, Leftover::kFile, true},
      {".tree.json" + tmp, Leftover::kFile, true},
      {".cdk.out" + tmp, Leftover::kFile, true},
      {".VuzIzevivaZiru-dev.template.json" + tmp, Leftover::kFile, true},
      {".VuzIzevivaZiru-prod.assets.json" + tmp, Leftover::kFile, true},
      {"." + long_stage_name + ".template.json" + tmp, Leftover::kFile, true},
      // Look-alikes, the user's.
      {".assets-backup" + tmp, Leftover::kFile, false},
      {".assetlinks.json" + tmp, Leftover::kFile, false},
      {".other-app.assets.json" + tmp, Leftover::kFile, false},
      {".my-own.template.json" + tmp, Leftover::kFolder, false},
      {".asset.zip" + tmp, Leftover::kFile, false},
      {".asset." + std::string(64, 'C') + ".zip" + tmp, Leftover::kFile, false},
      {".asset." + std::string(63, 'c') + ".zip" + tmp, Leftover::kFile, false},
      {".asset." + hash + ".rar" + tmp, Leftover::kFile, false},
      {".asset." + hash + ".ZIP" + tmp, Leftover::kFile, false},
      {".VuzIzevivaZiru-dev_1.template.json" + tmp, Leftover::kFile, false},
      {".VuzIzevivaZiru-dev.template.json.bak" + tmp, Leftover::kFile, false},
      {".manifest.json.tmp-" + std::string(32, 'A'), Leftover::kFile, false},
      {".tree.json" + tmp + "0", Leftover::kFile, false},
      {"manifest.json" + tmp, Leftover::kFile, false},
  };
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "output directory given as a link" : "output directory");
    Workspace ws;
    const std::string outdir = ws.PathOf(through_link ? "elsewhere/out" : "cdk.out");
    fs::create_directories(outdir);
    if (through_link) fs::create_symlink(outdir, ws.PathOf("cdk.out"));
    WriteFile(ws.PathOf("mine/target.zip"), "the user's");
    WriteFile(ws.PathOf("mine/folder/index.js"), "the user's");
    for (const Leftover& l : leftovers) {
      const std::string at = outdir + "/" + l.name;
      if (l.kind == Leftover::kFile) WriteFile(at, "x");
      if (l.kind == Leftover::kFolder) WriteFile(at + "/lib/index.js", "x");
      if (l.kind == Leftover::kLink) {
        fs::create_symlink(ws.PathOf(l.name.ends_with(".zip" + tmp) ? "mine/target.zip" : "mine/folder"), at);
      }
    }
    const auto mine = Snapshot(ws.PathOf("mine"));

    const RunResult run = RunIn(ws, DevEnv(ws));
    ASSERT_EQ(run.status, 0) << run.err;
    for (const Leftover& l : leftovers) {
      EXPECT_EQ(fs::exists(fs::symlink_status(outdir + "/" + l.name)), !l.removed)
          << l.name << (l.removed ? " is left" : " is removed");
    }
    EXPECT_EQ(Snapshot(ws.PathOf("mine")), mine);
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
