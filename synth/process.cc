#include "synth/process.h"

#include <malloc.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#ifdef QUENZEL_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace synth {
namespace {

// What a synthesis of a small archive fills of the heap beyond what the C library's start
// took, with room to spare: each page populated that the run never uses is a page for nothing.
constexpr size_t kHeapPopulated = size_t{192} << 10;

// What the switch to the run's stack and back needs: the contexts, the function and its status.
// One run at a time: the switch is made from RunOnLargeStack, and the run returns there.
struct LargeStackRun {
  ucontext_t caller;
  ucontext_t run;
  int (*function)() = nullptr;
  int status = 0;
  // Whether the switch to the run's stack was made: read after the second return of getcontext.
  volatile bool started = false;
#ifdef QUENZEL_SANITIZED
  // AddressSanitizer keeps its own record of the stack in use: each switch is announced to it.
  void* caller_fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
};
LargeStackRun g_run;

void RunOnItsStack() {
#ifdef QUENZEL_SANITIZED
  __sanitizer_finish_switch_fiber(nullptr, &g_run.caller_bottom, &g_run.caller_size);
#endif
  g_run.status = g_run.function();
#ifdef QUENZEL_SANITIZED
  __sanitizer_start_switch_fiber(nullptr, g_run.caller_bottom, g_run.caller_size);  // this stack is done
#endif
}  // back to the caller's context

}  // namespace

void PopulateHeap() {
#ifndef QUENZEL_SANITIZED  // the sanitizers' allocator takes its memory elsewhere
  ::mallopt(M_TOP_PAD, kHeapPopulated);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kHeapPopulated);
  // A request larger than the heap's free top makes the heap grow now, by it and the pad.
  void* const grown = ::malloc(::mallinfo2().keepcost + 1);
  if (grown == nullptr) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(grown) + page - 1) & ~(page - 1);
  const auto to = std::min(reinterpret_cast<uintptr_t>(::sbrk(0)), from + kHeapPopulated);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  ::free(grown);
#endif
}

int RunOnLargeStack(int (*run)(), size_t stack_bytes) {
  const auto guard = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* const mapping =
      ::mmap(nullptr, guard + stack_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return run();
  char* const stack = static_cast<char*>(mapping) + guard;
  g_run.function = run;
  g_run.started = false;
  if (::mprotect(stack, stack_bytes, PROT_READ | PROT_WRITE) != 0 || ::getcontext(&g_run.run) != 0) {
    ::munmap(mapping, guard + stack_bytes);
    return run();
  }
  g_run.run.uc_stack.ss_sp = stack;
  g_run.run.uc_stack.ss_size = stack_bytes;
  g_run.run.uc_link = &g_run.caller;
  ::makecontext(&g_run.run, RunOnItsStack, 0);
  // getcontext returns twice: now, and once more when the run has ended and its context goes on
  // from here. (setcontext rather than swapcontext: AddressSanitizer warns on standard error at
  // every swapcontext, whatever it is told of the switch.)
  if (::getcontext(&g_run.caller) == 0 && !g_run.started) {
    g_run.started = true;
#ifdef QUENZEL_SANITIZED
    __sanitizer_start_switch_fiber(&g_run.caller_fake_stack, stack, stack_bytes);
#endif
    ::setcontext(&g_run.run);
    g_run.started = false;  // setcontext returns only when it failed
  }
  const bool ran = g_run.started;
#ifdef QUENZEL_SANITIZED
  if (ran) __sanitizer_finish_switch_fiber(g_run.caller_fake_stack, nullptr, nullptr);
#endif
  ::munmap(mapping, guard + stack_bytes);
  return ran ? g_run.status : run();
}

}  // namespace synth
