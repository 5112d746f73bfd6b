// Reading a file through, and copying one, in pieces of a fixed size: memory stays the same
// whatever the file's size, and each piece is shown to an observer (a hash) on its way.
//
//   synth::Sha256 sha;
//   synth::ReadThrough(in.fd, path, [&](std::string_view piece) { sha.Update(piece); });
//   synth::CopyContent(in.fd, from, out.fd(), out.Path(), observe, /*durable=*/true);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace synth {

/// Copies `in` from its current offset to its end into `out` in pieces of kCopySize, handing
/// each piece to `observe` before it is written; returns the bytes copied. With `durable`, the
/// disk starts writing the copy while it is made, so that flushing it at the end finds most of
/// it done. `from` and `to` name the files in messages.
uint64_t CopyContent(int in, const std::string& from, int out, const std::string& to,
                     const std::function<void(std::string_view)>& observe, bool durable);

/// Reads `in` from its current offset to its end in pieces of kCopySize, handing each to
/// `observe`; returns the bytes read.
uint64_t ReadThrough(int in, const std::string& path, const std::function<void(std::string_view)>& observe);

}  // namespace synth
