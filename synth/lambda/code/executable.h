// What a function's `bootstrap` is, read from its first byte on as it streams out of the code
// archive: a script, or an ELF executable with its machine, dynamic loader, needed libraries and
// glibc symbol versions.
//
// The reader asks for only the bytes it needs, in file order where it can: the first bytes
// decide script or ELF; a static ELF needs its headers alone; a dynamic one is read up to its
// dynamic section, and then its version needs and the names they point at. It keeps the first
// bytes it passes (where these usually lie) and starts over once when what it needs lies
// behind it. Memory stays small whatever the file holds; a file whose headers lie is read no
// further than its end.
//
//   FileStream stream(fd);                       // any ByteStream: a file, an archive entry
//   ExecutableFacts facts = InspectExecutable(stream);
//   facts.kind == ExecutableKind::kElf && facts.machine == EM_X86_64;
//   facts.needed;                                 // {"libssl.so.3", "libc.so.6"}
//   facts.newest_glibc;                           // {2, 34}, from GLIBC_2.34
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "synth/lambda/runtime.h"

namespace synth::lambda::code {

/// Bytes that cannot be read as the archive promised them (broken compressed data, a CRC that
/// does not match); what() says which.
class CodeReadError : public std::runtime_error {
 public:
  explicit CodeReadError(const std::string& message) : std::runtime_error(message) {}
};

/// A file's bytes, read forward from the first one (an archive entry as it inflates).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Reads up to `size` bytes at the current place into `data`; returns how many, 0 at the
  /// end. Throws CodeReadError when the bytes cannot be read.
  virtual size_t Read(char* data, size_t size) = 0;
  /// Goes back to the first byte. Throws CodeReadError when it cannot.
  virtual void Rewind() = 0;
};

enum class ExecutableKind {
  /// A text beginning with "#!": the kernel runs the interpreter it names.
  kScript,
  /// An ELF executable (or position-independent executable).
  kElf,
  /// Anything else, the empty file, an ELF object or core file included: nothing the kernel runs.
  kOther,
};

/// What the front of a file says about running it.
struct ExecutableFacts {
  ExecutableKind kind = ExecutableKind::kOther;
  /// For an ELF file: its class (ELFCLASS32, ELFCLASS64), byte order (ELFDATA2LSB, ...),
  /// type (ET_EXEC, ET_DYN, ...) and machine (EM_X86_64, EM_AARCH64, ...).
  int elf_class = 0;
  int byte_order = 0;
  uint16_t type = 0;
  uint16_t machine = 0;
  /// PT_INTERP: the dynamic loader the kernel starts; none for a static executable.
  std::optional<std::string> interpreter;
  /// DT_NEEDED: the shared libraries, in the order the file lists them.
  std::vector<std::string> needed;
  /// The newest GLIBC_x.y symbol version among the version needs, and its name as written
  /// (GLIBC_ABI_DT_RELR counts as glibc 2.36, the first release that has it).
  std::optional<GlibcVersion> newest_glibc;
  std::string newest_glibc_name;
  /// Bytes taken from the stream, passes over the same bytes counted again.
  uint64_t bytes_read = 0;
  /// True when the stream was read to its end.
  bool read_to_end = false;
};

/// Reads what `stream` is, taking as few bytes as the answer needs. Only a little-endian 64-bit
/// ELF for x86_64 or arm64 is read beyond its first header. Throws CodeReadError when the
/// stream's bytes cannot be read.
ExecutableFacts InspectExecutable(ByteStream& stream);

/// A printable name for an ELF machine ("x86_64", "arm64 (aarch64)", "machine 4660").
std::string MachineName(uint16_t machine, int elf_class);

}  // namespace synth::lambda::code
