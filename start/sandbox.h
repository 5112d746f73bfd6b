// A sandbox shaped like Lambda's execution environment, made with bubblewrap: the function's
// code read-only at /var/task, a writable /tmp of its own, an empty /opt, the runtime's files
// and nothing else of this machine, a user of its own that owns none of the files, and a
// network of its own whose one listener is the local Runtime API at 127.0.0.1:9001.
//
// The sandbox is made stopped: Launch returns once bubblewrap has made the namespaces, with a
// socket listening inside them; the command runs only when Release is called, so the Runtime API
// is there before the function first asks for it.
//
//   SandboxSpec spec{.code_dir = dir, .environment = {"PATH=/usr/bin"}, .command = {"/var/task/bootstrap"}};
//   Sandbox sandbox(spec);           // throws SandboxError when this machine cannot make it
//   ServeOn(sandbox.ListenFd());     // the Runtime API
//   sandbox.Release();               // the command runs
//   poll on sandbox.ExitFd() and sandbox.OutputFd(); sandbox.Wait() gives its status
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/files.h"

namespace start {

/// This machine cannot make the sandbox (no bubblewrap, no user namespaces); what() says why.
class SandboxError : public std::runtime_error {
 public:
  explicit SandboxError(const std::string& message) : std::runtime_error(message) {}
};

/// A file or folder of this machine, shown read-only at `target` in the sandbox.
struct Mount {
  std::string source;
  std::string target;
};

/// A symbolic link made in the sandbox: `path` points at `target`.
struct Link {
  std::string target;
  std::string path;
};

/// The user id the function has inside the sandbox (Lambda's sbx_user1051).
inline constexpr uid_t kFunctionUid = 993;
/// The port of the Runtime API inside the sandbox, as Lambda has it.
inline constexpr int kRuntimeApiPort = 9001;

/// What the sandbox shows and runs.
struct SandboxSpec {
  /// Shown read-only at /var/task, the working directory.
  std::string code_dir;
  /// The runtime's files and links, made in this order after the sandbox's own folders.
  std::vector<Mount> mounts;
  std::vector<Link> links;
  /// Empty folders made (read-only) in the sandbox, such as /opt.
  std::vector<std::string> folders = {"/opt"};
  /// The command's whole environment, "NAME=value" each.
  std::vector<std::string> environment;
  /// The command and its arguments.
  std::vector<std::string> command;
  /// The size of /tmp.
  uint64_t tmp_bytes = uint64_t{512} << 20;
  /// The bubblewrap program.
  std::string bwrap = "/usr/bin/bwrap";
  /// The user this machine runs the sandbox as when the caller is root: the function is then
  /// neither the owner nor in the group of any file of the caller's. Ignored for other callers.
  uid_t outside_uid = 1000000000 + kFunctionUid;
};

/// One sandbox, made at construction and killed (if still running) at destruction.
class Sandbox {
 public:
  /// Makes the sandbox, its command held back. Throws SandboxError when it cannot be made.
  explicit Sandbox(const SandboxSpec& spec);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// A socket listening on the sandbox's 127.0.0.1:9001, owned by the caller.
  int ListenFd() const { return listen_.fd; }
  /// Lets the command run.
  void Release();
  /// Readable (non-blocking) with what the command and bubblewrap write on standard output
  /// and standard error; at its end when the sandbox has ended.
  int OutputFd() const { return output_.fd; }
  /// Readable once the sandbox has ended (a pidfd).
  int ExitFd() const { return exit_.fd; }
  /// The process id (in this machine's view) of the sandbox's first process.
  pid_t SandboxPid() const { return sandbox_pid_; }
  /// Ends everything in the sandbox at once.
  void Kill();
  /// Waits for the sandbox's end: bubblewrap's exit status (the command's status; 128 + the
  /// signal's number when a signal ended it).
  int Wait();

 private:
  void Make(const SandboxSpec& spec);

  pid_t bwrap_pid_ = -1;
  pid_t sandbox_pid_ = -1;
  std::optional<int> status_;
  synth::Fd listen_, output_, exit_, release_, status_pipe_;
};

}  // namespace start
