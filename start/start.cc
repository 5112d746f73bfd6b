/*
 * Runs one function once on this machine and turns what it does into a status and lines of text.
 * Go turns down what this machine cannot run, places the code in a temporary folder, picks host
 * libraries and programs to show beside it and hands over to Supervise. That makes the sandbox,
 * serves the Runtime API on the socket listening inside it, and only then releases the command, so
 * the function finds its API ready. One poll loop follows process end, API changes and output
 * until something settles the invocation, and Judge words the result. The stages share outcome_,
 * which is moved out on return.
 */
#include "start/start.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <set>

#include "start/code_copy.h"
#include "start/runtime_api.h"
#include "start/sandbox.h"
#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/json.h"
#include "synth/lambda/code/executable.h"

namespace start {
namespace {

using synth::lambda::Architecture;
using Clock = std::chrono::steady_clock;

// The folders where this machine keeps the shared libraries of `architecture`.
std::vector<std::string> LibraryFolders(Architecture architecture) {
  const std::string triple = architecture == Architecture::kArm64 ? "aarch64-linux-gnu" : "x86_64-linux-gnu";
  // HostLibrary takes the first hit, so the folders named for the architecture come before the
  // general ones.
  return {"/lib/" + triple, "/usr/lib/" + triple, "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
}

// The file behind `soname` on this machine (links followed); empty when it has none.
std::string HostLibrary(const std::string& soname, Architecture architecture) {
  for (const std::string& folder : LibraryFolders(architecture)) {
    char resolved[PATH_MAX];
    const std::string path = folder + "/" + soname;
    struct stat st;
    // stat follows links, so a link to a regular file counts. The resolved path is returned
    // because it becomes the source of a mount, while the mount's target keeps the soname the
    // loader asks for.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::realpath(path.c_str(), resolved) != nullptr) {
      return resolved;
    }
  }
  return "";
}

// A file on disk as a stream, for reading what a program of this machine needs.
class FileStream : public synth::lambda::code::ByteStream {
 public:
  explicit FileStream(const std::string& path) : path_(path) {
    struct stat st;
    fd_ = synth::OpenRegularFile(path, st);
    size_ = static_cast<uint64_t>(st.st_size);
  }
  // Sequential reads advance at_, whereas the ReadAt override takes its offset from the caller and
  // leaves at_ alone, so the two can be mixed. The call is qualified because the member ReadAt
  // would otherwise hide the free function.
  size_t Read(char* data, size_t size) override {
    const size_t n = synth::ReadAt(fd_.fd, data, size, at_, path_);
    at_ += n;
    return n;
  }
  uint64_t Size() const override { return size_; }
  bool RandomAccess() const override { return true; }
  size_t ReadAt(char* data, size_t size, uint64_t offset) override { return synth::ReadAt(fd_.fd, data, size, offset, path_); }

 private:
  std::string path_;
  synth::Fd fd_;
  uint64_t size_ = 0;
  uint64_t at_ = 0;
};

// The library names the executable at `path` asks for directly; FilesOf follows them further. A
// file that cannot be opened or inspected yields none, so one odd program does not stop the start.
std::vector<std::string> NeededLibraries(const std::string& path, const std::string& scratch) {
  try {
    FileStream stream(path);
    synth::lambda::code::ReadBudget budget{.scratch_dir = scratch};
    return synth::lambda::code::InspectExecutable(stream, budget).needed;
  } catch (const std::exception&) {
    return {};
  }
}

// The programs of the runtime's system that a bootstrap script may call (bash and coreutils,
// which every Amazon Linux image has), where this machine has them.
constexpr const char* kSystemPrograms[] = {
    "bash", "cat", "cp", "cut", "date", "dirname", "basename", "echo", "env", "false", "head", "id", "ls",
    "mkdir", "mv", "printf", "rm", "sleep", "tail", "touch", "tr", "true", "uname", "wc"};

// What the sandbox holds of the runtime: its libraries and programs, from this machine.
struct RuntimeFiles {
  std::vector<Mount> mounts;
  std::vector<Link> links;
  // Notes for the user about libraries the runtime has and this machine lacks; Go puts them ahead
  // of the outcome's other lines.
  std::vector<std::string> lines;
};

// Builds the set in two passes: first the libraries the runtime is known to have, then the system
// programs with everything they need in turn. `runtime` may be null, in which case only the second
// pass adds mounts. Libraries are mounted in /usr/lib64, where the /lib64 link and the
// architecture's own folder also lead.
RuntimeFiles FilesOf(const synth::lambda::RuntimeSchedule* runtime, Architecture architecture, const std::string& scratch) {
  RuntimeFiles files;
  // Amazon Linux keeps its libraries in /usr/lib64 and links /lib64, /bin and /lib there; this
  // machine's loader also looks in its own folder, which leads to the same place.
  files.links = {{"usr/lib64", "/lib64"}, {"usr/bin", "/bin"}, {"usr/lib", "/lib"}, {"usr/sbin", "/sbin"},
                 {"/usr/lib64", std::string("/usr/lib/") + (architecture == Architecture::kArm64 ? "aarch64" : "x86_64") + "-linux-gnu"}};
  // Sonames already decided, whether mounted or ruled out as absent. Each is checked against this
  // set before a program's library is added, so no target is mounted twice.
  std::set<std::string> placed;
  const std::string loader_other = architecture == Architecture::kArm64 ? "ld-linux-x86-64.so.2" : "ld-linux-aarch64.so.1";
  if (runtime != nullptr) {
    // A program of this machine never brings in what the runtime's system is known to lack.
    for (const std::string_view name : synth::lambda::LibrariesOf(*runtime).absent) placed.insert(std::string(name));
    for (const std::string_view name : synth::lambda::LibrariesOf(*runtime).present) {
      const std::string soname(name);
      // The list of present libraries can name the loader of the other architecture; it is passed
      // over without a note, since this function has no use for it.
      if (soname == loader_other) continue;
      const std::string host = HostLibrary(soname, architecture);
      if (host.empty()) {
        files.lines.push_back("this machine has no " + soname + ", which " + std::string(runtime->system) +
                              " has: a function that needs it does not load here, though it may on Lambda");
        continue;
      }
      files.mounts.push_back({host, "/usr/lib64/" + soname});
      placed.insert(soname);
    }
  }
  // The system's programs, and what they need beyond the runtime's libraries.
  std::deque<std::string> programs;
  for (const char* name : kSystemPrograms) {
    // The first folder that has the program wins, and the inner loop ends there, so each name is
    // mounted at most once. The mounted file is the resolved one, under the name scripts call it
    // by.
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
      struct stat st;
      const std::string path = std::string(folder) + name;
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) == nullptr) break;
        files.mounts.push_back({resolved, std::string("/usr/bin/") + name});
        programs.push_back(resolved);
        break;
      }
    }
  }
  // The target is relative to the link's own folder, so sh leads to the bash mounted beside it in
  // /usr/bin.
  files.links.push_back({"bash", "/usr/bin/sh"});
  // Follows needs through to the end: a library that gets mounted is queued like a program, so
  // that its own needs are looked up too. The walk ends even when two libraries need each other,
  // because a soname enters the queue only the first time it is placed.
  while (!programs.empty()) {
    const std::string program = programs.front();
    programs.pop_front();
    for (const std::string& soname : NeededLibraries(program, scratch)) {
      // The name is marked before the host is searched, so a library this machine lacks is looked
      // for once here and then left out without a note.
      if (!placed.insert(soname).second) continue;
      const std::string host = HostLibrary(soname, architecture);
      if (host.empty()) continue;
      files.mounts.push_back({host, "/usr/lib64/" + soname});
      programs.push_back(host);
    }
  }
  return files;
}

std::string RandomHex(std::mt19937_64& random, size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // The low four bits of each draw give an index from 0 to 15, one hex digit.
  for (size_t i = 0; i < digits; ++i) text.push_back(kHex[random() & 15]);
  return text;
}

// Gives a random id the form of a version 4 UUID. The positions count digits before the dashes go
// in: digit 12 opens the third group and holds the version, 4, and digit 16 opens the fourth and
// holds the variant, one of 8, 9, a or b. The groups of 8, 4, 4, 4 and 12 digits make 36
// characters with their dashes.
std::string RequestId(std::mt19937_64& random) {
  std::string id = RandomHex(random, 32);
  id[12] = '4';
  id[16] = "89ab"[random() & 3];
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
}

// Lambda's environment for the function, then the function's own variables (which cannot
// replace Lambda's reserved ones).
std::vector<std::string> Environment(const FunctionToStart& fn, std::chrono::milliseconds /*timeout*/) {
  // The names in this list are the reserved ones: a variable of the function's with the same name
  // is dropped below.
  std::vector<std::pair<std::string, std::string>> lambda = {
      {"AWS_LAMBDA_RUNTIME_API", "127.0.0.1:" + std::to_string(kRuntimeApiPort)},
      {"_HANDLER", fn.handler},
      {"LAMBDA_TASK_ROOT", "/var/task"},
      {"LAMBDA_RUNTIME_DIR", "/var/runtime"},
      {"AWS_LAMBDA_FUNCTION_NAME", fn.function_name},
      {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", std::to_string(fn.memory_mb)},
      {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
      {"AWS_LAMBDA_INITIALIZATION_TYPE", "on-demand"},
      {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/" + fn.function_name},
      {"AWS_LAMBDA_LOG_STREAM_NAME", "local/[$LATEST]start"},
      {"AWS_EXECUTION_ENV", "AWS_Lambda_" + fn.runtime},
      {"AWS_REGION", fn.region},
      {"AWS_DEFAULT_REGION", fn.region},
      {"TZ", ":UTC"},
  };
  // Defaults the function may replace with variables of its own.
  std::vector<std::pair<std::string, std::string>> unreserved = {
      {"LANG", "en_US.UTF-8"},
      {"PATH", "/usr/local/bin:/usr/bin/:/bin:/opt/bin"},
      {"LD_LIBRARY_PATH", "/lib64:/usr/lib64:/var/runtime:/var/runtime/lib:/var/task:/var/task/lib:/opt/lib"},
  };
  std::set<std::string> reserved;
  for (const auto& [name, value] : lambda) reserved.insert(name);
  for (const auto& variable : fn.environment) {
    if (reserved.count(variable.first) != 0) continue;
    // Removing an earlier entry of the same name first keeps each name single: a function that
    // sets PATH loses the default PATH, and of two equal names in its own list the later one
    // stands.
    std::erase_if(unreserved, [&](const auto& v) { return v.first == variable.first; });
    unreserved.push_back(variable);
  }
  std::vector<std::string> all;
  for (const auto& [name, value] : lambda) all.push_back(name + "=" + value);
  for (const auto& [name, value] : unreserved) all.push_back(name + "=" + value);
  return all;
}

// The last lines the function wrote (standard output and error together), bounded.
class LastLines {
 public:
  static constexpr size_t kLines = 10;
  static constexpr size_t kLineChars = 240;

  // A read can end in the middle of a line, so the unfinished part waits in partial_ for the next
  // call. It stops growing at 4 * 240 = 960 bytes and the rest of that line is dropped, which
  // bounds memory when a function writes without line ends.
  void Add(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        Push();
      } else if (partial_.size() < 4 * kLineChars) {
        partial_.push_back(c);
      }
    }
  }
  // Counts an unfinished last line as a line, since a process that is killed or crashes may not
  // end its last one. That line can push out the oldest of the ten.
  std::vector<std::string> Take() {
    if (!partial_.empty()) Push();
    return {lines_.begin(), lines_.end()};
  }

 private:
  void Push() {
    lines_.push_back(std::move(partial_));
    // A moved-from string has no specified content, so it is cleared before the next line starts
    // in it.
    partial_.clear();
    if (lines_.size() > kLines) lines_.pop_front();
  }
  std::deque<std::string> lines_;
  std::string partial_;
};

// Reads all that is there now. It relies on the descriptor being non-blocking, as Sandbox sets it:
// an empty pipe then makes read fail and the call return, rather than wait for the function.
// `open` turns false only at the end of the output.
void Drain(int fd, LastLines& lines, bool& open) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      lines.Add({buf, static_cast<size_t>(n)});
      continue;
    }
    if (n == 0) open = false;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::string Seconds(std::chrono::milliseconds ms) {
  char text[32];
  // Three significant digits: 3000 ms reads "3 s", 1500 ms "1.5 s" and 12345 ms "12.3 s".
  std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

std::string Milliseconds(Clock::duration d) {
  // The cast cuts off fractions, so 12.9 ms reads "12 ms".
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The peak memory of the function: the first process under the sandbox's own.
std::string PeakMemory(pid_t sandbox) {
  // The kernel lists the child processes here, and the first number is taken as the function. Both
  // /proc entries go away with their processes, so this has to be read before the sandbox is
  // killed; when they are gone the result is empty and the peak is left out of the report.
  std::ifstream children("/proc/" + std::to_string(sandbox) + "/task/" + std::to_string(sandbox) + "/children");
  pid_t pid = 0;
  if (!(children >> pid)) return "";
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      // Skips the six characters of "VmHWM:"; strtol passes over the blanks that follow. The
      // kernel gives the figure in kB, so 131072 becomes "128.0 MB".
      const long kb = std::strtol(line.c_str() + 6, nullptr, 10);
      char text[32];
      std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kb) / 1024.0);
      return text;
    }
  }
  return "";
}

// "Runtime.ExitError: message" from an error document of the runtime's shape; the text itself
// (escaped, bounded) when it has not that shape.
std::string ErrorSummary(const std::string& type, const std::string& body) {
  // The type from the header is the starting point; an errorType in the body takes its place.
  std::string kind = type, message;
  try {
    const synth::Json doc = synth::Json::parse(body);
    if (doc.is_object()) {
      if (doc.contains("errorType") && doc["errorType"].is_string()) kind = doc["errorType"].get<std::string>();
      if (doc.contains("errorMessage") && doc["errorMessage"].is_string()) message = doc["errorMessage"].get<std::string>();
    }
  } catch (const std::exception&) {
    // A body that does not parse as JSON is shown itself as the message.
    message = body;
  }
  return synth::Escaped(kind.empty() ? "(no type)" : kind, 100) + ": " + synth::Escaped(message, 300);
}

std::string ExitText(int status) {
  // Sandbox::Wait reports a signal as 128 plus its number, so 137 reads as signal 9 (SIGKILL). The
  // range covers signals 1 to 64; a status such as 200 lies beyond it and is shown as a plain exit
  // status.
  if (status > 128 && status < 128 + 65) {
    // Null for a signal without an abbreviation, which is then shown by number alone.
    const char* name = sigabbrev_np(status - 128);
    return "was ended by signal " + std::to_string(status - 128) + (name != nullptr ? std::string(" (SIG") + name + ")" : "");
  }
  return "exited with status " + std::to_string(status);
}

// True when this machine can run code of `architecture`: its own, or one an emulator is
// registered for.
bool Runnable(Architecture architecture) {
  utsname u{};
  ::uname(&u);
  const std::string machine = u.machine;
  const bool arm = architecture == Architecture::kArm64;
  // Compares two yes-or-no answers: is this machine arm, and is the code arm. They agree for arm
  // code on aarch64 and for x86_64 code on a machine of any other name.
  if ((machine == "aarch64") == arm) return true;
  const std::string entry = arm ? "/proc/sys/fs/binfmt_misc/qemu-aarch64" : "/proc/sys/fs/binfmt_misc/qemu-x86_64";
  std::ifstream in(entry);
  std::string first;
  // The first line of a binfmt_misc entry tells whether it is active. When no emulator is
  // registered the file does not exist, getline fails and the answer is false.
  return std::getline(in, first) && first == "enabled";
}

// What the sandbox could not run, from bubblewrap's own line ("bwrap: execvp PATH: reason").
std::optional<std::string> ExecFailure(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // The prefix is 14 characters long, so what remains is the path and the reason, such as
    // "/var/task/bootstrap: No such file or directory".
    if (line.rfind("bwrap: execvp ", 0) == 0) return line.substr(14);
  }
  return std::nullopt;
}

// One start of one function. It keeps references to its arguments, which must outlive it, and its
// outcome is moved out at the end, so Go is called once per object.
class Run {
 public:
  Run(const FunctionToStart& fn, const StartOptions& options) : fn_(fn), options_(options) {}

  StartOutcome Go() {
    // May be null for a name that is not in the table; FilesOf allows for that, and the prefix
    // tests below decide whether the runtime can be started.
    const auto* runtime = synth::lambda::FindRuntime(fn_.runtime);
    const bool node = fn_.runtime.rfind("nodejs", 0) == 0;
    const bool provided = fn_.runtime.rfind("provided", 0) == 0;
    if (!node && !provided) {
      return Outcome(kStatusCannotStartHere, "the runtime " + synth::Quoted(fn_.runtime) + " cannot be started here: "
                     "only the provided and nodejs runtimes can");
    }
    if (!Runnable(fn_.architecture)) {
      return Outcome(kStatusCannotStartHere, "the function is built for " + std::string(synth::lambda::ArchitectureName(fn_.architecture)) +
                     " and this machine has no emulator registered for it: it cannot start here");
    }
    // mkdtemp replaces the X's in place, so `work` holds the real folder name afterwards. A
    // failure here is thrown rather than returned as an outcome.
    std::string work = options_.work_dir + "/aws-quenzel-ziru-start.XXXXXX";
    if (::mkdtemp(work.data()) == nullptr) throw synth::Error(synth::SystemMessage("mkdtemp", work));
    // Removes the folder on every way out of Go, thrown errors included. Supervise has by then
    // returned and ended its sandbox, so nothing in it still runs from the code being removed.
    struct Cleanup {
      std::string dir;
      ~Cleanup() { RemoveTree(dir); }
    } cleanup{work};
    // The sandbox's user passes through to the code, and reads nothing else here.
    synth::SetPathMode(work, 0711);
    const std::string task = work + "/task";
    // For root the sandbox runs as a user of its own (spec.outside_uid), to whom the copied files
    // are foreign; for another caller it runs as that caller. The option is therefore set only
    // when the caller is not root.
    PlaceCode(fn_.code, task, PlaceOptions{.fold_to_others = ::geteuid() != 0});

    RuntimeFiles files = FilesOf(runtime, fn_.architecture, work);
    for (std::string& line : files.lines) outcome_.lines.push_back(std::move(line));
    SandboxSpec spec{.code_dir = task, .mounts = std::move(files.mounts), .links = std::move(files.links)};
    // This replaces the default list, so /opt has to be named again. /var/runtime is the folder
    // LAMBDA_RUNTIME_DIR names.
    spec.folders = {"/opt", "/var/runtime"};
    spec.bwrap = options_.bwrap;
    const auto timeout = options_.timeout.value_or(fn_.timeout);
    spec.environment = Environment(fn_, timeout);
    struct stat st;
    // lstat looks at a link itself rather than its target: an absolute link, say into /var/task,
    // leads somewhere only inside the sandbox and would look broken from here.
    if (::lstat((task + "/bootstrap").c_str(), &st) != 0) {
      return Outcome(kStatusNotStarted, "the code has no bootstrap at its root, which the runtime " + fn_.runtime +
                     " starts (Runtime.InvalidEntrypoint)");
    }
    spec.command = {"/var/task/bootstrap"};
    return Supervise(spec, timeout, task);
  }

 private:
  // Ends the start with one last line, after those gathered so far. outcome_ is moved from, so
  // callers return the result at once.
  StartOutcome Outcome(int status, std::string line) {
    outcome_.status = status;
    outcome_.lines.push_back(std::move(line));
    return std::move(outcome_);
  }

  StartOutcome Supervise(const SandboxSpec& spec, std::chrono::milliseconds timeout, const std::string& task) {
    std::mt19937_64 random(std::random_device{}());
    Invocation invocation{.request_id = RequestId(random),
                          .event = options_.event,
                          .function_arn = "arn:aws:lambda:" + fn_.region + ":" + fn_.account + ":function:" + fn_.function_name,
                          .trace_id = "Root=1-" + RandomHex(random, 8) + "-" + RandomHex(random, 24) + ";Parent=" +
                                      RandomHex(random, 16) + ";Sampled=0",
                          .timeout = timeout};
    // An optional, so that the sandbox can be made inside the try block and still live after it.
    // It is declared before `api`, so the API's threads stop before the sandbox is destroyed.
    std::optional<Sandbox> sandbox;
    try {
      sandbox.emplace(spec);
    } catch (const SandboxError& e) {
      return Outcome(kStatusCannotStartHere, std::string("cannot make the sandbox: ") + e.what());
    }
    // RuntimeApi takes over the descriptor it is given while the sandbox keeps and closes its own,
    // so the API gets a duplicate.
    RuntimeApi api(synth::Fd(::dup(sandbox->ListenFd())), invocation);
    LastLines log;
    bool output_open = true;
    // Taken before the release, so that the reported init time includes starting the command.
    const Clock::time_point begin = Clock::now();
    sandbox->Release();
    // At first the deadline is the init limit; it is replaced once the function asks for its first
    // event.
    Clock::time_point deadline = begin + options_.init_timeout;
    ApiState state;
    std::string peak;
    // Set only when the sandbox ended by itself. Killing it after the loop leaves this empty,
    // which is how Judge tells an exit from a kill.
    std::optional<int> exit;
    bool timed_out = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd fds[3] = {{sandbox->ExitFd(), POLLIN, 0}, {api.NotifyFd(), POLLIN, 0}, {sandbox->OutputFd(), POLLIN, 0}};
      // The cast drops part of a millisecond, so one is added to avoid waking just short of the
      // deadline: with 5.7 ms left the wait is 6 ms. The cap of 60000 ms keeps the value within an
      // int, and a longer wait simply goes round again. Output is polled only while open, because
      // an ended pipe is always ready and would make the loop spin.
      const int ready = left <= 0 ? 0 : ::poll(fds, output_open ? 3 : 2, static_cast<int>(std::min<long long>(left + 1, 60000)));
      if (ready < 0 && errno == EINTR) continue;
      // Done on each pass, whatever woke the poll, so that a function that writes a lot is not
      // held up by a full pipe.
      if (output_open) Drain(sandbox->OutputFd(), log, output_open);
      if (fds[1].revents & POLLIN) {
        const bool was_started = state.started_at.has_value();
        state = api.State();
        if (state.init_error) break;
        // Happens once, at the first request for an event: the function's timeout counts from that
        // request, not from the release.
        if (state.started_at && !was_started) deadline = *state.started_at + timeout;
        // Read as soon as an answer is seen, while the process still exists.
        if (state.answer != ApiState::Answer::kNone && peak.empty()) peak = PeakMemory(sandbox->SandboxPid());
        if (state.asked_again) break;
      }
      if (fds[0].revents & POLLIN) {
        exit = sandbox->Wait();
        // The function may have answered and exited since the last look, so the state is read once
        // more before the exit is judged.
        state = api.State();
        break;
      }
      if (Clock::now() >= deadline) {
        // An answered function that has not asked again by the deadline still counts as answered;
        // only one without an answer timed out.
        timed_out = state.answer == ApiState::Answer::kNone;
        break;
      }
    }
    // Kill does nothing when Wait has already stored a status, and Wait then returns the stored
    // one, so both are right after each way out of the loop.
    sandbox->Kill();
    sandbox->Wait();
    while (output_open) Drain(sandbox->OutputFd(), log, output_open);
    std::vector<std::string> last = log.Take();
    return Judge(state, exit, timed_out, begin, timeout, last, peak, task);
  }

  // Words the result in two stages: without started_at the init failed, by a reported error, an
  // exit or the init limit; with it, the answer decides, and only when there is none does the way
  // the loop ended.
  StartOutcome Judge(const ApiState& state, std::optional<int> exit, bool timed_out, Clock::time_point begin,
                     std::chrono::milliseconds timeout, const std::vector<std::string>& log, const std::string& peak,
                     const std::string& task) {
    auto& lines = outcome_.lines;
    // Adds the function's last output and moves the outcome out. `lines` refers into that outcome,
    // so nothing may be added after this call.
    const auto with_log = [&](int status) {
      for (const std::string& line : log) lines.push_back("output: " + synth::Escaped(line, LastLines::kLineChars));
      outcome_.status = status;
      return std::move(outcome_);
    };
    if (!state.started_at) {
      if (state.init_error) {
        lines.push_back("init error: " + ErrorSummary(state.init_error->type, state.init_error->body));
        outcome_.answer = state.init_error->body;
      } else if (exit) {
        // Both signs are required: the matching line could also be the function's own output, and
        // status 1 alone could be its own exit. The log is not repeated here, as the line found in
        // it already gives the reason.
        if (const auto failure = ExecFailure(log); failure && *exit == 1) {
          lines.push_back("could not run " + synth::Escaped(*failure, 300));
          if (const auto hint = ScriptHint(task)) lines.push_back(*hint);
          outcome_.status = kStatusNotStarted;
          return std::move(outcome_);
        }
        lines.push_back("did not start: " + ExitText(*exit) + " before it asked for an event");
      } else {
        lines.push_back("did not start: asked for no event within the init limit of " +
                        Seconds(options_.init_timeout) + " (Sandbox.Timeout)");
      }
      return with_log(kStatusNotStarted);
    }
    lines.push_back("started in " + Milliseconds(*state.started_at - begin) + " (init)");
    const std::string memory = peak.empty() ? "" : ", peak memory " + peak;
    switch (state.answer) {
      case ApiState::Answer::kResponse:
        // Relies on the API setting answered_at together with the answer, for a response as well
        // as for an error.
        lines.push_back("answered in " + Milliseconds(*state.answered_at - *state.started_at) + memory);
        outcome_.answer = state.answer_body;
        // An exit after the answer is worth a line but does not change the status: the event was
        // answered.
        if (exit && !state.asked_again) lines.push_back("then " + ExitText(*exit) + " instead of asking for the next event");
        outcome_.status = kStatusAnswered;
        return std::move(outcome_);
      case ApiState::Answer::kError:
        lines.push_back("answered with an error in " + Milliseconds(*state.answered_at - *state.started_at) + memory + ": " +
                        ErrorSummary(state.error_type, state.answer_body));
        outcome_.answer = state.answer_body;
        return with_log(kStatusInvocationFailed);
      case ApiState::Answer::kTooLarge:
        lines.push_back("its answer of " + std::to_string(state.answer_size) + " bytes is larger than Lambda takes (" +
                        std::to_string(kMaxPayloadBytes) + " bytes): Function.ResponseSizeTooLarge");
        return with_log(kStatusInvocationFailed);
      case ApiState::Answer::kNone:
        break;
    }
    // Tested before the exit, as is asking again, so a function that asked again and then ended is
    // reported for skipping the answer.
    if (timed_out) {
      lines.push_back("timed out: no answer within the function's timeout of " + Seconds(timeout) + " (Task timed out)");
    } else if (state.asked_again) {
      lines.push_back("asked for the next event without answering this one");
    } else if (exit) {
      lines.push_back(ExitText(*exit) + " during the invocation (Runtime.ExitError)");
    }
    return with_log(kStatusInvocationFailed);
  }

  // Why the kernel could not run a script bootstrap, where its first line says.
  std::optional<std::string> ScriptHint(const std::string& task) {
    try {
      FileStream stream(task + "/bootstrap");
      // The scratch folder is the parent of the code's folder, Go's temporary one, so nothing is
      // written among the function's files.
      synth::lambda::code::ReadBudget budget{.scratch_dir = task + "/.."};
      const auto facts = synth::lambda::code::InspectExecutable(stream, budget);
      // With a first line of "#!/bin/sh" and a carriage return, the kernel looks for a file whose
      // name includes that character. Its error then reads as if bootstrap itself were missing,
      // which is why the hint is given.
      if (facts.kind == synth::lambda::code::ExecutableKind::kScript && facts.line_ends_in_cr) {
        return "bootstrap's #! line ends in a carriage return (a file saved with CR LF line ends): the kernel looks for "
               "an interpreter whose name ends in it";
      }
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  const FunctionToStart& fn_;
  const StartOptions& options_;
  StartOutcome outcome_;
};

}  // namespace

// A sandbox that cannot be made comes back as an outcome with kStatusCannotStartHere, while a
// failure to make the temporary folder is thrown, so callers have to handle both.
StartOutcome StartFunction(const FunctionToStart& function, const StartOptions& options) {
  return Run(function, options).Go();
}

}  // namespace start
