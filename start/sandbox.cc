#include "start/sandbox.h"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "synth/excerpt.h"

namespace start {
namespace {

// The descriptors bubblewrap is handed: its arguments, where it says it has made the sandbox,
// and what holds the command back.
constexpr int kArgsFd = 3;
constexpr int kStatusFd = 4;
constexpr int kBlockFd = 5;

std::string Reason() { return std::strerror(errno); }

// bubblewrap's options. They travel through a descriptor rather than the command line, where
// every user of this machine could read the function's environment; the command follows on the
// command line.
std::vector<std::string> BwrapArguments(const SandboxSpec& spec) {
  std::vector<std::string> a = {"--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session",
                                "--uid", std::to_string(kFunctionUid), "--gid", std::to_string(kFunctionUid),
                                "--json-status-fd", std::to_string(kStatusFd), "--block-fd", std::to_string(kBlockFd),
                                "--proc", "/proc", "--dev", "/dev",
                                "--size", std::to_string(spec.tmp_bytes), "--tmpfs", "/tmp"};
  for (const std::string& folder : spec.folders) a.insert(a.end(), {"--dir", folder});
  a.insert(a.end(), {"--ro-bind", spec.code_dir, "/var/task"});
  for (const Mount& m : spec.mounts) a.insert(a.end(), {"--ro-bind", m.source, m.target});
  for (const Link& l : spec.links) a.insert(a.end(), {"--symlink", l.target, l.path});
  a.insert(a.end(), {"--chdir", "/var/task", "--remount-ro", "/"});
  for (const std::string& e : spec.environment) {
    const size_t eq = e.find('=');
    a.insert(a.end(), {"--setenv", e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1)});
  }
  return a;
}

synth::Fd ArgumentsFile(const std::vector<std::string>& args) {
  synth::Fd fd(static_cast<int>(::syscall(SYS_memfd_create, "bwrap-args", MFD_CLOEXEC)));
  if (fd.fd < 0) throw SandboxError("cannot hold the sandbox's arguments: " + Reason());
  std::string all;
  for (const std::string& arg : args) all.append(arg).push_back('\0');
  synth::WriteAll(fd.fd, all, "the sandbox's arguments");
  if (::lseek(fd.fd, 0, SEEK_SET) != 0) throw SandboxError("cannot hold the sandbox's arguments: " + Reason());
  return fd;
}

struct Pipe {
  synth::Fd read, write;
};

Pipe NewPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SandboxError("cannot make a pipe: " + Reason());
  return Pipe{synth::Fd(fds[0]), synth::Fd(fds[1])};
}

// A copy of `fd` at 10 or above, so that the child can move it to 3, 4 or 5 without clobbering
// another it still needs.
synth::Fd High(const synth::Fd& fd) {
  synth::Fd copy(::fcntl(fd.fd, F_DUPFD_CLOEXEC, 10));
  if (copy.fd < 0) throw SandboxError("cannot copy a descriptor: " + Reason());
  return copy;
}

// In the forked child: becomes bubblewrap. Only calls that are safe after a fork.
[[noreturn]] void ExecBwrap(const SandboxSpec& spec, char* const* argv, int args, int status, int block, int output,
                           uid_t caller, pid_t parent) {
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0 ||
      ::dup2(args, kArgsFd) < 0 || ::dup2(status, kStatusFd) < 0 || ::dup2(block, kBlockFd) < 0) {
    ::_exit(127);
  }
  ::syscall(SYS_close_range, kBlockFd + 1, ~0U, 0);
  if (caller == 0) {
    // As root, bubblewrap runs as a user of its own, which it maps to the function's: the
    // caller's files (root's) are then foreign to the function, as Lambda's are to it.
    const gid_t gid = spec.outside_uid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(spec.outside_uid, spec.outside_uid, spec.outside_uid) != 0) {
      ::_exit(127);
    }
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  char* const empty[] = {nullptr};
  ::execve(spec.bwrap.c_str(), argv, empty);
  ::_exit(127);
}

// In a forked child: enters the sandbox's network namespace, through the user namespace that
// owns it, and sends back a socket listening on 127.0.0.1:9001 there. The sandbox's process may
// already sit in a user namespace nested below that one (bubblewrap makes one to forbid more),
// whose rights do not reach the network, so the owner is asked of the network namespace itself
// rather than taken from the process. bubblewrap brings the loopback up in its own time, so the
// socket is bound before the address exists.
[[noreturn]] void ListenInside(pid_t sandbox, int channel) {
  const std::string net_path = "/proc/" + std::to_string(sandbox) + "/ns/net";
  const int net = ::open(net_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int user = net < 0 ? -1 : ::ioctl(net, NS_GET_USERNS);
  if (user < 0 || ::setns(user, CLONE_NEWUSER) != 0 || ::setns(net, CLONE_NEWNET) != 0) ::_exit(1);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kRuntimeApiPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(listener, IPPROTO_IP, IP_FREEBIND, &yes, sizeof yes);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    ::_exit(3);
  }
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
  ::_exit(::sendmsg(channel, &message, 0) == 1 ? 0 : 4);
}

synth::Fd ReceiveFd(int channel) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  ssize_t n;
  do n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  const cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return synth::Fd();
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return synth::Fd(fd);
}

int WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads what `fd` holds until its end, `limit` bytes, or (when given) a text that holds
// `until` and then a closing brace; gives up after 10 s without a byte.
std::string ReadUntilEnd(int fd, size_t limit, std::string_view until = {}) {
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    if (!until.empty()) {
      const size_t at = text.find(until);
      if (at != std::string::npos && text.find('}', at) != std::string::npos) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Sandbox::Sandbox(const SandboxSpec& spec) {
  try {
    Make(spec);
  } catch (...) {
    if (bwrap_pid_ > 0) {
      Kill();
      Wait();
    }
    throw;
  }
}

void Sandbox::Make(const SandboxSpec& spec) {
  if (::access(spec.bwrap.c_str(), X_OK) != 0) {
    throw SandboxError("bubblewrap (" + spec.bwrap + ") is not installed: install the package bubblewrap");
  }
  const synth::Fd args = ArgumentsFile(BwrapArguments(spec));
  Pipe status = NewPipe(), block = NewPipe(), output = NewPipe();
  synth::Fd args_high = High(args), status_high = High(status.write), block_high = High(block.read),
            output_high = High(output.write);
  std::vector<std::string> words = {"bwrap", "--args", std::to_string(kArgsFd), "--"};
  words.insert(words.end(), spec.command.begin(), spec.command.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const uid_t caller = ::geteuid();
  const pid_t parent = ::getpid();
  bwrap_pid_ = ::fork();
  if (bwrap_pid_ < 0) throw SandboxError("cannot start bubblewrap: " + Reason());
  if (bwrap_pid_ == 0) {
    ExecBwrap(spec, argv.data(), args_high.fd, status_high.fd, block_high.fd, output_high.fd, caller, parent);
  }
  // The child's ends, closed here, so that the pipes end with bubblewrap.
  for (synth::Fd* end : {&args_high, &status_high, &block_high, &output_high, &status.write, &block.read, &output.write}) {
    *end = synth::Fd();
  }
  release_ = std::move(block.write);
  output_ = std::move(output.read);
  exit_ = synth::Fd(static_cast<int>(::syscall(SYS_pidfd_open, bwrap_pid_, 0)));

  // bubblewrap says {"child-pid": N} once the namespaces are made; its end before that is a
  // failure, said on its standard error.
  // It writes its status there until its end: the pipe stays open as long as the sandbox.
  status_pipe_ = std::move(status.read);
  const std::string said = ReadUntilEnd(status_pipe_.fd, 4096, "\"child-pid\"");
  const size_t key = said.find("\"child-pid\"");
  const size_t colon = key == std::string::npos ? std::string::npos : said.find(':', key);
  if (colon != std::string::npos) sandbox_pid_ = static_cast<pid_t>(std::strtol(said.c_str() + colon + 1, nullptr, 10));
  if (sandbox_pid_ <= 0) {
    Kill();
    const int code = Wait();
    const std::string message = ReadUntilEnd(output_.fd, 4096);
    throw SandboxError("bubblewrap could not make the sandbox (status " + std::to_string(code) + "): " +
                       synth::Escaped(message.empty() ? std::string("no message") : message, 300));
  }
  if (::fcntl(output_.fd, F_SETFL, O_NONBLOCK) != 0) throw SandboxError("cannot read the sandbox's output: " + Reason());

  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    throw SandboxError("cannot make a socket pair: " + Reason());
  }
  const synth::Fd ours(channel[0]);
  synth::Fd theirs(channel[1]);
  const pid_t helper = ::fork();
  if (helper < 0) throw SandboxError("cannot enter the sandbox's network: " + Reason());
  if (helper == 0) ListenInside(sandbox_pid_, theirs.fd);
  // The helper's end, closed here: a helper that fails ends the wait below rather than leaving it.
  theirs = synth::Fd();
  listen_ = ReceiveFd(ours.fd);
  const int helper_status = WaitStatus(helper);
  if (listen_.fd < 0) {
    throw SandboxError("cannot listen on 127.0.0.1:" + std::to_string(kRuntimeApiPort) +
                       " in the sandbox's network (step " + std::to_string(helper_status) + ")");
  }
}

Sandbox::~Sandbox() {
  if (!status_) {
    Kill();
    Wait();
  }
}

void Sandbox::Release() {
  const char go = 1;
  (void)!::write(release_.fd, &go, 1);
  release_ = synth::Fd();
}

void Sandbox::Kill() {
  if (status_) return;
  // The sandbox's first process takes every other one with it; bubblewrap then ends.
  if (sandbox_pid_ > 0) ::kill(sandbox_pid_, SIGKILL);
  ::kill(bwrap_pid_, SIGKILL);
}

int Sandbox::Wait() {
  if (!status_) status_ = WaitStatus(bwrap_pid_);
  return *status_;
}

}  // namespace start
