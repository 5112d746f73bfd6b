// What a function's `bootstrap` is, read from its first byte on as it streams out of the code
// archive: a script, or an ELF executable with its machine, dynamic loader, needed libraries and
// glibc symbol versions.
//
// The reader asks for only the bytes it needs, in file order where it can: the first bytes
// decide script or ELF; a static ELF needs its headers alone; a dynamic one is read up to its
// dynamic section, and then its version needs and the names they point at. A stream that can
// only go forward (an archive entry as it inflates) is read once: the reader keeps the first
// bytes it passes (where these usually lie) and puts the next 64 MiB it passes into an unnamed
// scratch file, so that what the dynamic section points at behind it is read from there rather
// than by inflating the entry again (a table further back is given up on). Memory stays small
// whatever the file holds; a file whose headers lie is read no further than its end, and no
// stream past the budget's bytes.
//
//   ReadBudget budget{.scratch_dir = "cdk.out"};
//   // stream: a ByteStream over a file on disk or an archive entry as it inflates
//   ExecutableFacts facts = InspectExecutable(stream, budget);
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

/// A file's bytes, read forward from the first one (an archive entry as it inflates), or at any
/// offset (a file on disk).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Reads up to `size` bytes at the current place into `data`; returns how many, 0 at the
  /// end. Throws CodeReadError when the bytes cannot be read.
  virtual size_t Read(char* data, size_t size) = 0;
  /// The file's size as its listing gives it (the central directory, the file system).
  virtual uint64_t Size() const = 0;
  /// True when ReadAt works: bytes behind are then read where they are.
  virtual bool RandomAccess() const { return false; }
  /// Reads up to `size` bytes at `offset`, fewer only at the end; only where RandomAccess().
  virtual size_t ReadAt(char* /*data*/, size_t /*size*/, uint64_t /*offset*/) { return 0; }
};

/// Lambda's limit on a function's code unzipped, in bytes (250 MB): beyond it the code cannot
/// deploy, so no reading of it goes further.
inline constexpr uint64_t kMaxUnzippedBytes = 262144000;

/// What reading the code's executables may cost, shared by every file one check reads.
struct ReadBudget {
  /// Bytes that may still be taken from streams, all files together.
  uint64_t bytes = kMaxUnzippedBytes;
  /// Where passed bytes that may be wanted again are kept (an unnamed file there).
  std::string scratch_dir = ".";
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
  /// PT_INTERP: the dynamic loader the kernel starts; none for a static executable. For a
  /// script: the interpreter named on its #! line (up to its first space or line end), with
  /// `line_ends_in_cr` when that line ends in a carriage return (the kernel then takes the
  /// carriage return as part of the interpreter's name or its argument).
  std::optional<std::string> interpreter;
  bool line_ends_in_cr = false;
  /// For a script: the rest of its #! line after the interpreter, the one argument the kernel
  /// passes it (spaces and tabs at either end taken off, a carriage return kept); none when the
  /// line names the interpreter alone.
  std::optional<std::string> interpreter_argument;
  /// DT_NEEDED: the shared libraries, in the order the file lists them.
  std::vector<std::string> needed;
  /// DT_RUNPATH and DT_RPATH: the folders the loader searches for the needed libraries, as
  /// written (":" between folders, $ORIGIN unexpanded).
  std::optional<std::string> runpath, rpath;
  /// Set when the file ends before what its headers say it holds (its program headers, a
  /// loadable segment, its section headers): it is not a complete program. Says what reaches
  /// past the end.
  std::string cut_short;
  /// The newest GLIBC_x.y symbol version among the version needs, and its name as written
  /// (GLIBC_ABI_DT_RELR counts as glibc 2.36, the first release that has it).
  std::optional<GlibcVersion> newest_glibc;
  std::string newest_glibc_name;
  /// Bytes taken from the stream, passes over the same bytes counted again.
  uint64_t bytes_read = 0;
  /// True when the stream was read to its end.
  bool read_to_end = false;
};

/// Reads what `stream` is, taking as few bytes as the answer needs and no more than `budget`
/// allows (what it takes is taken from the budget). Only a little-endian 64-bit ELF for x86_64
/// or arm64 is read beyond its first header. Throws CodeReadError when the stream's bytes cannot
/// be read, synth::Error when the scratch file cannot be written.
ExecutableFacts InspectExecutable(ByteStream& stream, ReadBudget& budget);

/// A printable name for an ELF machine ("x86_64", "arm64 (aarch64)", "machine 4660").
std::string MachineName(uint16_t machine, int elf_class);

}  // namespace synth::lambda::code
