// Linked only into the test build of the program (aws-quenzel-ziru-hooked): lets a test step in
// at the named points of staging, to make races with the source deterministic and to signal the
// program in the middle of a copy, and see the run's settings (point "settings", where
// QUENZEL_HOOK_PATH holds them as JSON).
//
// At point P the program runs the shell command in QUENZEL_HOOK_P, if that variable is set, with
// QUENZEL_HOOK_PATH set to the file or directory being staged (for a folder the program carries
// in memory, the file being written in the folder being built) and its parent process being the
// program ($PPID), and waits for it. The hook answers true when the command ran, which at point
// "tmpfile" makes the program act as on a file system without unnamed files.
//
//   QUENZEL_HOOK_copying='kill -TERM $PPID' aws-quenzel-ziru-hooked
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "synth/files.h"
#include "synth/test_hook.h"

extern char** environ;

namespace {

bool RunHook(std::string_view point, const std::string& path) {
  const std::string variable = "QUENZEL_HOOK_" + std::string(point);
  const char* command = std::getenv(variable.c_str());
  if (command == nullptr) return false;
  ::setenv("QUENZEL_HOOK_PATH", path.c_str(), 1);
  const char* argv[] = {"/bin/sh", "-c", command, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

const bool installed = (synth::g_test_hook = &RunHook, true);

}  // namespace
