// What the tests share: temporary directories and running the real program the way the
// toolkit does (a working directory, an environment of our choosing, no arguments, standard
// input from /dev/null).
//
//   testing_support::Workspace ws;   // temp dir with the repository's policies and archive
//   auto run = ws.RunWithContext(testing_support::ToolkitContext("dev"));  // toolkit variables filled in
//   EXPECT_EQ(run.status, 0) << run.err;
//   ws.Read("cdk.out/manifest.json");
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "synth/json.h"

namespace testing_support {

/// Every entry under `root` by relative path: "dir", "file:" + content, "link:" + target, or
/// "other" (a FIFO): what a test compares to see that nothing was changed or lost.
std::map<std::string, std::string> Snapshot(const std::string& root);

/// A directory under the system's temporary directory, removed with everything in it when
/// the object goes away.
class TempDir {
 public:
  /// Made in `parent`, or in the system's temporary directory when that is empty.
  explicit TempDir(const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// Writes `content` to `relative` inside, making the folders on the way; returns the full path.
  std::string Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

/// How a run of the program ended.
struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;  // standard output
  std::string err;  // standard error
  long max_rss_kib = 0;  // the program's peak resident memory, in KiB
};

/// Runs `program` with exactly `env` as its environment, in `cwd`, with `args` (none, as the
/// toolkit gives); kills it after `timeout_seconds`.
RunResult RunProgram(const std::string& program, const std::string& cwd, const std::map<std::string, std::string>& env,
                     int timeout_seconds = 120, const std::vector<std::string>& args = {});

/// Lower-case hexadecimal SHA-256 of `data`: what a test checks a hash the program made
/// against (the program hashes through synth::Sha256 as it reads).
std::string Sha256Hex(std::string_view data);

/// The asset hash of the file or directory at `path`, as the program makes it: what a test
/// checks a staged name against.
std::string AssetHash(const std::string& path, const std::string& salt, const std::string& outdir = "");

/// The program under test.
std::string ProgramPath();
/// The repository's root.
std::string SourceDir();

/// The context the toolkit hands over for a stage: the repository's cdk.json context, the
/// stage, and the entries the toolkit always adds.
synth::Json ToolkitContext(const std::string& stage);

/// A working directory laid out as an application directory: copies of the policy directory and
/// the sample code archive (the program carries the log-retention handler inside itself).
class Workspace {
 public:
  Workspace();
  const std::string& path() const { return dir_.path(); }
  std::string PathOf(const std::string& relative) const { return dir_.path() + "/" + relative; }

  /// The toolkit's variables for a run with `context`: CDK_CONTEXT_JSON, CDK_OUTDIR=cdk.out,
  /// account 123456789012, region eu-west-1, a sample SENDGRID_PW, PATH.
  std::map<std::string, std::string> ToolkitEnv(const synth::Json& context) const;

  /// Runs the program here with `env`.
  RunResult Run(const std::map<std::string, std::string>& env) const;
  /// Runs the program here with the toolkit's variables for `context`.
  RunResult RunWithContext(const synth::Json& context) const { return Run(ToolkitEnv(context)); }

  std::string Read(const std::string& relative) const;
  void Write(const std::string& relative, const std::string& content) const;
  bool Exists(const std::string& relative) const;
  /// Names in a directory, sorted.
  std::vector<std::string> List(const std::string& relative) const;

 private:
  TempDir dir_;
};

/// The SOURCE_DATE_EPOCH of the expected assembly (2026-12-01, when its runtimes are current): its
/// files do not depend on the day the tests run.
inline constexpr const char* kExpectedAssemblyEpoch = "1796083200";

/// The sample SENDGRID_PW the tests use: shaped like the real value, with its trailing line
/// break and two tabs.
inline constexpr const char* kSamplePassword = "SAMPLE-ONLY-not-a-KMS-ciphertext\n\t\t";

}  // namespace testing_support
