#include "synth/interrupts.h"

#include <csignal>
#include <cstring>
#include <string>

#include "synth/error.h"

namespace synth {
namespace {

volatile std::sig_atomic_t g_holding = 0;   // how many named temporaries exist
volatile std::sig_atomic_t g_deferred = 0;  // the signal that arrived meanwhile, or 0

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the process by `sig`, as if it had not been caught.
void DieOf(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
}

void OnInterrupt(int sig) {
  if (g_holding > 0) {
    g_deferred = sig;
    return;
  }
  DieOf(sig);  // delivered when the handler returns
}

// Installed the first time a temporary is named. A signal that the process was started with
// ignored (nohup, a background job) or that someone else handles is left as it is.
void InstallInterruptHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int sig : kInterrupts) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}
}  // namespace

void HoldInterrupts() {
  InstallInterruptHandlers();
  g_holding = g_holding + 1;
}

void ReleaseInterrupts() {
  g_holding = g_holding - 1;
  if (g_holding == 0 && g_deferred != 0) DieOf(g_deferred);
}

void ThrowIfInterrupted() {
  if (g_deferred != 0) throw Error(std::string("interrupted by ") + ::strsignal(g_deferred));
}

}  // namespace synth
