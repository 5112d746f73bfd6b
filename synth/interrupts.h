// Interrupts while the program owns a named temporary.
//
// A run that is interrupted (SIGINT, SIGTERM, SIGHUP) while it owns a named temporary removes
// it before it ends: the signal handler only notes the signal while one exists, the copy loops
// notice (ThrowIfInterrupted) and throw, the unwinding removes the temporaries, and the last one
// gone ends the process by the signal. Outside such stretches the signal ends the process at
// once: an unnamed file vanishes with it, and every named file is whole.
//
//   synth::HoldInterrupts();     // a temporary name now exists
//   ...                          // loops call synth::ThrowIfInterrupted()
//   synth::ReleaseInterrupts();  // it is gone or final; a held signal ends the process here
#pragma once

namespace synth {

/// Notes that a named temporary exists (installing the handlers the first time): a signal
/// that arrives now waits until every such temporary is released.
void HoldInterrupts();

/// Notes that a named temporary is gone or has become a final file; when it was the last and
/// a signal arrived meanwhile, ends the process by that signal.
void ReleaseInterrupts();

/// Throws synth::Error when SIGINT, SIGTERM or SIGHUP arrived while a temporary name existed:
/// the unwinding removes the temporaries, and the signal then ends the process.
void ThrowIfInterrupted();

}  // namespace synth
