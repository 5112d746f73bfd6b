#include "synth/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "synth/error.h"
#include "synth/files.h"
#include "synth/interrupts.h"
#include "synth/test_hook.h"

namespace synth {
namespace {

// How much of a durable copy is written before the disk is asked to start on it.
constexpr uint64_t kWritebackWindow = 8 << 20;

}  // namespace


uint64_t CopyContent(int in, const std::string& from, int out, const std::string& to,
                     const std::function<void(std::string_view)>& observe, bool durable) {
  // On the stack: a heap buffer this large is mapped, zeroed and unmapped again for every file.
  char buf[kCopySize];
  uint64_t copied = 0, written_back = 0;
  for (;;) {
    ThrowIfInterrupted();
    const size_t n = ReadSome(in, buf, sizeof buf, from);
    if (n == 0) break;
    observe(std::string_view(buf, n));
    WriteAll(out, std::string_view(buf, n), to);
    if (copied == 0) TestHook("copying", from);
    copied += n;
    if (durable && copied - written_back >= kWritebackWindow) {
      // Only a hint: the flush at the end is what makes the copy durable.
      ::sync_file_range(out, static_cast<off_t>(written_back), static_cast<off_t>(copied - written_back),
                        SYNC_FILE_RANGE_WRITE);
      written_back = copied;
    }
  }
  return copied;
}

uint64_t ReadThrough(int in, const std::string& path, const std::function<void(std::string_view)>& observe) {
  char buf[kCopySize];
  uint64_t total = 0;
  for (;;) {
    const size_t n = ReadSome(in, buf, sizeof buf, path);
    if (n == 0) return total;
    observe(std::string_view(buf, n));
    total += n;
  }
}

}  // namespace synth
