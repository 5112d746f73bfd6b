// Function code archives: the bytes of one code archive, through the code checks that a synth
// runs (synth::lambda::code::CheckCode: the zip's central directory, then bootstrap read as it
// streams, on the OS-only runtime and on Node.js), and the same bytes as bootstrap itself
// (InspectExecutable).
//
// Every outcome is a list of warnings. A crash, a sanitizer report, an exception escaping, a
// hang (libFuzzer's -timeout) or a broken invariant below (abort) is a finding.
//
// Invariants:
//   - the warnings carry the code identifiers only, each at most once, in their order;
//   - the reader of bootstrap reads no more than a few passes over the bytes, and what it keeps
//     of the file's tables stays within its limits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "synth/lambda/code/check.h"
#include "synth/lambda/code/executable.h"

namespace {

using synth::lambda::code::ByteStream;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "code invariant broken: %s\n", what);
  std::abort();
}

class MemoryStream : public ByteStream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(char* out, size_t n) override {
    const size_t k = std::min(n, size_ - at_);
    if (k != 0) std::memcpy(out, data_ + at_, k);
    at_ += k;
    return k;
  }
  uint64_t Size() const override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

const std::string& ArchivePath() {
  static const std::string path = [] {
    char name[] = "/tmp/code-fuzzer-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

void CheckWarnings(const std::vector<synth::DeployWarning>& warnings) {
  const auto order = synth::lambda::code::FindingKinds();
  size_t next = 0;
  for (const auto& w : warnings) {
    while (next < std::size(order) && w.id != order[next].id) ++next;
    Require(next < std::size(order), "a known identifier, each once, in order");
    Require(!w.message.empty(), "a message");
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryStream stream(data, size);
  synth::lambda::code::ReadBudget budget{.scratch_dir = "/tmp"};
  const auto facts = synth::lambda::code::InspectExecutable(stream, budget);
  Require(facts.bytes_read <= 4 * (static_cast<uint64_t>(size) + 1), "a few passes at most");
  Require(facts.needed.size() <= 4096, "needed libraries within the limit");
  Require(!facts.interpreter || facts.interpreter->size() <= 4096, "the loader's name within the limit");
  const bool elf = size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0;
  const bool script = size >= 2 && data[0] == '#' && data[1] == '!';
  Require(elf || facts.kind != synth::lambda::code::ExecutableKind::kElf, "ELF only with the magic");
  Require(script == (facts.kind == synth::lambda::code::ExecutableKind::kScript), "script exactly with #!");

  FILE* file = std::fopen(ArchivePath().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  CheckWarnings(synth::lambda::code::CheckCode(ArchivePath(), {.runtime = "provided.al2023", .handler = "bootstrap"}));
  CheckWarnings(synth::lambda::code::CheckCode(ArchivePath(), {.runtime = "nodejs22.x", .handler = "dir/index.handler"}));
  return 0;
}
