// The output directory's lock: runs into one output directory take turns.
//
// The lock is taken on the directory itself (flock), so it adds no file to it and the
// toolkit's own lock file stays the toolkit's. It lasts as long as the descriptor, and ends
// with the process however the process ends.
//
//   synth::Fd lock = synth::LockDirectory("cdk.out", own);  // waits while another run holds it
#pragma once

#include <string>

#include "synth/atomic_file.h"
#include "synth/files.h"

namespace synth {

/// Takes an exclusive lock on the directory `dir` itself (flock), waiting while another process
/// holds it; the lock lasts until the returned descriptor is closed, or the process ends
/// however it ends. Once locked, it removes the temporaries a killed run left there of the
/// names `own` takes (RemoveLeftoverTemporaries). Where the file system has no such locks (some
/// network file systems), the descriptor comes back unlocked and nothing is removed. Throws
/// synth::Error when `dir` cannot be opened.
Fd LockDirectory(const std::string& dir, const OwnNames& own);

}  // namespace synth
