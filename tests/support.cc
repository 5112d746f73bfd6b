/*
 * Gives the tests temporary folders, comparable pictures of a file tree, and a way to run the
 * program as a child process with its output captured. Workspace lays out an application folder
 * inside a temporary one and hands its path to RunProgram. A test usually passes the JSON from
 * ToolkitContext to ToolkitEnv and the resulting map to Run. The child inherits nothing from the
 * test's environment except the sanitizer settings, so whatever else it needs must be in that map.
 */
#include "tests/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "synth/asset_hash.h"
#include "synth/digest.h"
#include "synth/files.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"

namespace fs = std::filesystem;

namespace testing_support {

// mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string. An
// empty parent selects the system's temporary folder.
TempDir::TempDir(const std::string& parent) {
  std::string pattern = ((parent.empty() ? fs::temp_directory_path() : fs::path(parent)) / "quenzel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given; the full path is returned.
std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  const fs::path path = fs::path(path_) / relative;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

// Uses the error_code overloads throughout, so a failed cleanup doesn't throw out of the
// destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test took away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the folder, so a locked one can still be entered. Links
    // are left out because permissions follows them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator visits what is below the root, not the root itself.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Maps each relative path to its kind and content, so comparing two maps shows added, removed and
// changed entries. Permissions and times are not recorded.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    // symlink_status looks at the link itself; a link to a.txt is stored as "link:a.txt" rather
    // than as that file's content.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      snapshot[relative] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(status)) {
      snapshot[relative] = "dir";
    } else if (fs::is_regular_file(status)) {
      snapshot[relative] = "file:" + synth::ReadFile(entry.path().string());
    } else {
      snapshot[relative] = "other";
    }
  }
  return snapshot;
}

std::string Sha256Hex(std::string_view data) {
  synth::Sha256 hash;
  hash.Update(data);
  return hash.HexDigest();
}

std::string AssetHash(const std::string& path, const std::string& salt, const std::string& outdir) {
  return synth::HashAsset(path, synth::IsDirectory(path), salt, outdir).hash;
}

std::string ProgramPath() { return QUENZEL_PROGRAM; }
std::string SourceDir() { return QUENZEL_SOURCE_DIR; }

RunResult RunProgram(const std::string& program, const std::string& cwd, const std::map<std::string, std::string>& env,
                     int timeout_seconds, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // The flag closes these descriptors on exec. The copies dup2 makes on 1 and 2 don't carry it, so
  // the program keeps just those.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Sanitizer settings pass through, so a sanitized program reports the way the suite asks.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A value in env wins over the inherited one.
    if (const char* v = std::getenv(name); v != nullptr && env.count(name) == 0) env_strings.push_back(std::string(name) + "=" + v);
  }
  // These pointers refer to the buffers in env_strings, which must not change from here until
  // exec.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // With /dev/null as stdin, a program that reads input gets end of file instead of waiting on a
    // terminal.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // 126 means the folder could not be entered, 127 that exec failed. _exit skips the exit
    // handlers and stdio buffers copied from the test process.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  // Ends once both pipes report end of file, which is possible only because the parent closed its
  // own write ends above. Both are polled together, so a child that fills one pipe isn't stuck
  // while the other is read.
  while (open_fds > 0) {
    // Recomputed on every pass, so steady output can't extend the time limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up without data must reach read, whose 0 marks
      // the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors and sets their revents to 0.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Some may still be open when the loop was left early.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  struct rusage usage {};
  ::wait4(pid, &wstatus, 0, &usage);
  // Linux reports ru_maxrss in KiB.
  result.max_rss_kib = usage.ru_maxrss;
  // Tested first so a timeout gets its note in err. The status is 128 + 9 = 137; likewise, a crash
  // by SIGSEGV (11) gives 139 below, as in a shell.
  if (killed) {
    result.status = 128 + SIGKILL;
    result.err += "\n[test harness: killed after timeout]";
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

// Starts from the context in the source folder's cdk.json, or an empty object, then sets the keys
// below over any equal ones.
synth::Json ToolkitContext(const std::string& stage) {
  const synth::Json cdk_json = synth::ParseJson(synth::ReadFile(SourceDir() + "/cdk.json"), "cdk.json");
  synth::Json context = cdk_json.value("context", synth::Json::object());
  context["stage"] = stage;
  context["aws:cdk:enable-path-metadata"] = true;
  context["aws:cdk:enable-asset-metadata"] = true;
  context["aws:cdk:version-reporting"] = true;
  context["aws:cdk:bundling-stacks"] = synth::Json::array({"**"});
  context["@aws-cdk/core:failSynthOnValidationErrors"] = false;
  return context;
}

// Copies rather than links, so a test can overwrite these files without touching the source
// folder. The target folders must exist before the copies.
Workspace::Workspace() {
  const std::string policies = "infrastructure/iampolicy/kvtawsquenzelplus";
  fs::create_directories(PathOf(policies));
  fs::copy(SourceDir() + "/" + policies, PathOf(policies), fs::copy_options::recursive);
  fs::create_directories(PathOf("vuzizeviva"));
  fs::copy_file(SourceDir() + "/vuzizeviva/aws-quenzel-ziru.zip", PathOf("vuzizeviva/aws-quenzel-ziru.zip"));
}

// CDK_OUTDIR is relative and so lands in the workspace, where Run starts the program. PATH has to
// be passed on explicitly, with a fallback when unset.
std::map<std::string, std::string> Workspace::ToolkitEnv(const synth::Json& context) const {
  const char* path = std::getenv("PATH");
  return {
      {"CDK_CONTEXT_JSON", synth::WriteJson(context, 0)},
      {"CDK_OUTDIR", "cdk.out"},
      {"CDK_DEFAULT_ACCOUNT", "123456789012"},
      {"CDK_DEFAULT_REGION", "eu-west-1"},
      {"SENDGRID_PW", kSamplePassword},
      {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
  };
}

RunResult Workspace::Run(const std::map<std::string, std::string>& env) const { return RunProgram(ProgramPath(), path(), env); }

std::string Workspace::Read(const std::string& relative) const { return synth::ReadFile(PathOf(relative)); }

void Workspace::Write(const std::string& relative, const std::string& content) const { dir_.Write(relative, content); }

// Doesn't follow links, so a dangling link counts as existing.
bool Workspace::Exists(const std::string& relative) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(PathOf(relative), ec));
}

// Directory order is unspecified; sorting lets tests compare against a fixed list.
std::vector<std::string> Workspace::List(const std::string& relative) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(PathOf(relative))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
