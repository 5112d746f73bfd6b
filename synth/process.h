// How the program's one run is set up: a heap whose first part is in memory before the run
// touches it, and a stack large enough for any input the run can write out.
//
//   synth::PopulateHeap();                   // once, before the run allocates
//   return synth::RunOnLargeStack(&Run);     // Run's status
#pragma once

#include <cstddef>

namespace synth {

/// The size of the run's stack: reading and writing JSON take any depth of nesting without
/// recursion, but a JSON value copied whole recurses once per level, and a copy of any input a
/// run can write out does not exhaust this. Only the pages the run touches take memory.
inline constexpr size_t kRunStackBytes = size_t{1} << 30;

/// Grows the heap now by what a synthesis of a small archive fills of it, and has the kernel
/// fill those pages in one call, where the kernel can (MADV_POPULATE_WRITE, Linux 5.14). The
/// first touch of a page costs a page fault, several microseconds apiece on a virtual machine,
/// and such a synthesis fills some forty. The heap then keeps its top rather than giving it
/// back, which would fault the same pages in again.
void PopulateHeap();

/// Calls `run` on a stack of `stack_bytes` on this thread and returns its status: on a stack of
/// its own, with an inaccessible page below it that ends an overflow with SIGSEGV rather than
/// letting it write into whatever lies beneath; on the current stack where no such stack can be
/// made. `run` must not throw. A second thread for the stack's sake cost a tenth of a synthesis
/// of a small archive: it started on a core with cold caches, and the end of the process had
/// to stop the thread left waiting.
int RunOnLargeStack(int (*run)(), size_t stack_bytes = kRunStackBytes);

}  // namespace synth
