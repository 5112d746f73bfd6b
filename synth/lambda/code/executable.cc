#include "synth/lambda/code/executable.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "synth/files.h"

namespace synth::lambda::code {
namespace {

constexpr size_t kBlockSize = 64 * 1024;
/// The first bytes are kept as they pass: the headers, the loader's name, and (as the usual
/// linkers lay a file out) the dynamic string table and the version needs lie there.
constexpr uint64_t kKeptBytes = 1024 * 1024;
/// The bytes after those are kept, as they pass, up to this many more (in a scratch file): the
/// tables of the largest programs lie there; a table further back than that is given up on, so
/// that a hostile file costs no more than this to keep.
constexpr uint64_t kSpooledBytes = 64 * 1024 * 1024;
constexpr uint64_t kMaxProgramHeaders = 4096;
constexpr uint64_t kMaxInterpreter = 4096;
constexpr uint64_t kMaxDynamicSection = 1024 * 1024;
constexpr uint64_t kMaxStringTable = 1024 * 1024;
/// The version needs are read from a window of this size from their start.
constexpr uint64_t kVersionNeedWindow = 64 * 1024;
constexpr size_t kMaxNames = 4096;
constexpr uint64_t kMaxNameLength = 256;
/// RUNPATH and RPATH texts are read up to this length.
constexpr uint64_t kMaxSearchPath = 4096;
/// The kernel reads a #! line from the first bytes of the file, this many.
constexpr uint64_t kScriptLine = 256;

/// A byte range of the file.
struct Range {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Serves byte ranges of a stream, each byte taken from it once: a random-access stream where
// the bytes are; a forward-only one from the kept first bytes, from the scratch file for the
// later bytes passed, and by reading on.
class RangeReader {
 public:
  RangeReader(ByteStream& stream, ReadBudget& budget) : stream_(stream), budget_(budget) {}

  // The bytes of `range`; fewer when the file (or the budget) ends first.
  std::string Fetch(Range range) {
    std::string out;
    uint64_t at = range.offset;
    const uint64_t end = range.offset + std::min(range.size, UINT64_MAX - range.offset);
    if (at >= end) return out;
    if (stream_.RandomAccess()) {
      const uint64_t size = stream_.Size();
      if (at >= size) return out;
      const uint64_t n = std::min({end - at, size - at, budget_.bytes});
      out.resize(n);
      out.resize(stream_.ReadAt(out.data(), n, at));
      budget_.bytes -= out.size();
      bytes_read_ += out.size();
      return out;
    }
    // What lies beyond what the budget lets the stream give is not worth inflating up to.
    const uint64_t read_up_to = block_start_ + block_.size();
    if (at >= read_up_to && at - read_up_to >= budget_.bytes) return out;
    if (at < prefix_.size()) {
      const uint64_t n = std::min<uint64_t>(end, prefix_.size()) - at;
      out.append(prefix_, at, n);
      at += n;
    }
    if (at >= end) return out;
    if (at < block_start_) {
      // Passed already, beyond the kept bytes: in the scratch file, as far as it keeps them (a
      // block of zeros is a hole there).
      if (at >= spooled_to_) return out;
      const uint64_t until = std::min({end, block_start_, spooled_to_});
      const size_t before = out.size();
      out.resize(before + (until - at), '\0');
      if (spool_.fd >= 0) ReadAt(spool_.fd, out.data() + before, until - at, at - kKeptBytes, SpoolName());
      if (until < std::min(end, block_start_)) return out;
      at = until;
    }
    while (at < end) {
      if (at >= block_start_ + block_.size()) {
        if (!Advance()) break;
        continue;
      }
      const uint64_t n = std::min<uint64_t>(end, block_start_ + block_.size()) - at;
      out.append(block_.data() + (at - block_start_), n);
      at += n;
    }
    return out;
  }

  // Several ranges, fetched in file order.
  std::vector<std::string> FetchAll(const std::vector<Range>& ranges) {
    std::vector<size_t> order(ranges.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].offset < ranges[b].offset; });
    std::vector<std::string> out(ranges.size());
    for (size_t i : order) out[i] = Fetch(ranges[i]);
    return out;
  }

  uint64_t BytesRead() const { return bytes_read_; }
  uint64_t FileSize() const { return stream_.Size(); }
  bool AtEnd() const { return ended_; }

 private:
  bool Advance() {
    if (ended_) return false;
    Spool();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, budget_.bytes));
    block_start_ += block_.size();
    block_.resize(want);
    const size_t n = want == 0 ? 0 : stream_.Read(block_.data(), want);
    block_.resize(n);
    budget_.bytes -= n;
    bytes_read_ += n;
    if (n == 0) {
      ended_ = true;
      return false;
    }
    if (prefix_.size() == block_start_ && prefix_.size() < kKeptBytes) {
      prefix_.append(block_.data(), std::min<uint64_t>(n, kKeptBytes - prefix_.size()));
    }
    return true;
  }

  // Keeps the part of the block about to be left behind that the kept bytes do not hold.
  void Spool() {
    const uint64_t from = std::max<uint64_t>(block_start_, kKeptBytes);
    const uint64_t to = std::min(block_start_ + block_.size(), kKeptBytes + kSpooledBytes);
    if (from >= to) return;
    const std::string_view bytes(block_.data() + (from - block_start_), to - from);
    if (bytes.find_first_not_of('\0') != std::string_view::npos) {
      if (spool_.fd < 0) spool_ = ScratchFile(budget_.scratch_dir);
      WriteAllAt(spool_.fd, bytes, from - kKeptBytes, SpoolName());
    }
    spooled_to_ = to;
  }

  std::string SpoolName() const { return budget_.scratch_dir + "/(scratch)"; }

  ByteStream& stream_;
  ReadBudget& budget_;
  /// The bytes last read, and the file offset of their first.
  std::string block_;
  uint64_t block_start_ = 0;
  /// The file's first bytes, up to kKeptBytes.
  std::string prefix_;
  /// The bytes from kKeptBytes up to spooled_to_, once passed.
  Fd spool_;
  uint64_t spooled_to_ = kKeptBytes;
  bool ended_ = false;
  uint64_t bytes_read_ = 0;
};

template <typename T>
T Load(const std::string& bytes, uint64_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <typename T>
bool Fits(const std::string& bytes, uint64_t at) {
  return at <= bytes.size() && bytes.size() - at >= sizeof(T);
}

uint16_t Half(const std::string& bytes, size_t at, bool little_endian) {
  const auto lo = static_cast<unsigned char>(bytes[little_endian ? at : at + 1]);
  const auto hi = static_cast<unsigned char>(bytes[little_endian ? at + 1 : at]);
  return static_cast<uint16_t>(lo | (hi << 8));
}

// The text at `at` up to its NUL (or the bytes' end).
std::string CString(const std::string& bytes, uint64_t at, uint64_t max_length = kMaxNameLength) {
  if (at >= bytes.size()) return "";
  const size_t length = std::min<uint64_t>(max_length, bytes.size() - at);
  const size_t nul = bytes.find('\0', at);
  return bytes.substr(at, nul == std::string::npos ? length : std::min<size_t>(nul - at, length));
}

// GLIBC_2.34 is {2, 34}; GLIBC_ABI_DT_RELR (packed relative relocations) came with 2.36.
std::optional<GlibcVersion> GlibcOf(const std::string& name) {
  if (name == "GLIBC_ABI_DT_RELR") return GlibcVersion{2, 36};
  if (!name.starts_with("GLIBC_")) return std::nullopt;
  int parts[3] = {0, 0, 0};
  size_t count = 0;
  size_t i = 6;
  while (count < 3) {
    size_t digits = 0;
    int value = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 5) {
      value = value * 10 + (name[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    parts[count++] = value;
    if (i == name.size()) break;
    if (name[i] != '.') return std::nullopt;
    ++i;
  }
  // GLIBC_3 names a release as much as GLIBC_3.0 would: none has it, so it is never found.
  if (i != name.size()) return std::nullopt;
  return GlibcVersion{parts[0], parts[1], parts[2]};
}

/// A loadable segment: where its bytes lie in memory and in the file.
struct Segment {
  uint64_t vaddr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The file offset of the virtual address `vaddr`; nothing when no segment loads it from the file.
std::optional<uint64_t> FileOffset(const std::vector<Segment>& loads, uint64_t vaddr) {
  for (const Segment& s : loads) {
    if (vaddr >= s.vaddr && vaddr - s.vaddr < s.size) return s.offset + (vaddr - s.vaddr);
  }
  return std::nullopt;
}

// What the dynamic section points at.
struct DynamicTable {
  std::vector<uint64_t> needed;
  std::optional<uint64_t> runpath, rpath;
  std::optional<uint64_t> strtab, strsz, verneed;
  uint64_t verneednum = 0;
};

DynamicTable ReadDynamic(const std::string& bytes) {
  DynamicTable table;
  for (uint64_t at = 0; Fits<Elf64_Dyn>(bytes, at); at += sizeof(Elf64_Dyn)) {
    const auto d = Load<Elf64_Dyn>(bytes, at);
    if (d.d_tag == DT_NULL) break;
    switch (d.d_tag) {
      case DT_NEEDED:
        if (table.needed.size() < kMaxNames) table.needed.push_back(d.d_un.d_val);
        break;
      case DT_RUNPATH: table.runpath = d.d_un.d_val; break;
      case DT_RPATH: table.rpath = d.d_un.d_val; break;
      case DT_STRTAB: table.strtab = d.d_un.d_ptr; break;
      case DT_STRSZ: table.strsz = d.d_un.d_val; break;
      case DT_VERNEED: table.verneed = d.d_un.d_ptr; break;
      case DT_VERNEEDNUM: table.verneednum = d.d_un.d_val; break;
      default: break;
    }
  }
  return table;
}

// The string-table offsets of the version names that `window` (the version needs, from their
// first entry on) lists.
std::vector<uint64_t> VersionNames(const std::string& window, uint64_t count) {
  std::vector<uint64_t> names;
  uint64_t need = 0;
  for (uint64_t i = 0; i < count && Fits<Elf64_Verneed>(window, need) && names.size() < kMaxNames; ++i) {
    const auto vn = Load<Elf64_Verneed>(window, need);
    uint64_t aux = need + vn.vn_aux;
    for (uint64_t j = 0; j < vn.vn_cnt && Fits<Elf64_Vernaux>(window, aux) && names.size() < kMaxNames; ++j) {
      const auto va = Load<Elf64_Vernaux>(window, aux);
      names.push_back(va.vna_name);
      if (va.vna_next == 0) break;
      aux += va.vna_next;
    }
    if (vn.vn_next == 0) break;
    need += vn.vn_next;
  }
  return names;
}

// Reads the dynamic section, the version needs and the names they point at.
void ReadDynamicFacts(RangeReader& reader, const std::vector<Segment>& loads, Range dynamic, ExecutableFacts& facts) {
  // A larger dynamic section is no program's: its libraries and versions stay unknown.
  if (dynamic.size > kMaxDynamicSection) return;
  const std::string dyn = reader.Fetch(dynamic);
  const DynamicTable table = ReadDynamic(dyn);
  const std::optional<uint64_t> strtab = table.strtab ? FileOffset(loads, *table.strtab) : std::nullopt;
  if (!strtab) return;
  const std::optional<uint64_t> verneed = table.verneed ? FileOffset(loads, *table.verneed) : std::nullopt;
  const uint64_t strsz = table.strsz.value_or(kMaxStringTable + 1);

  // The string table whole when it is small, with the version needs in the same pass.
  const bool whole_table = strsz <= kMaxStringTable;
  std::vector<Range> ranges = {Range{*strtab, whole_table ? strsz : 0}, Range{verneed.value_or(0), verneed ? kVersionNeedWindow : 0}};
  const std::vector<std::string> fetched = reader.FetchAll(ranges);
  const std::vector<uint64_t> version_names = verneed ? VersionNames(fetched[1], table.verneednum) : std::vector<uint64_t>{};

  std::vector<uint64_t> offsets = table.needed;
  offsets.insert(offsets.end(), version_names.begin(), version_names.end());
  std::vector<std::string> names;
  if (whole_table) {
    for (uint64_t offset : offsets) names.push_back(CString(fetched[0], offset));
  } else {
    std::vector<Range> name_ranges;
    for (uint64_t offset : offsets) {
      name_ranges.push_back(offset < strsz ? Range{*strtab + offset, std::min(kMaxNameLength, strsz - offset)} : Range{});
    }
    for (const std::string& bytes : reader.FetchAll(name_ranges)) names.push_back(CString(bytes, 0));
  }

  facts.needed.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(table.needed.size()));
  const auto search_path = [&](std::optional<uint64_t> offset) -> std::optional<std::string> {
    if (!offset || *offset >= strsz) return std::nullopt;
    if (whole_table) return CString(fetched[0], *offset, kMaxSearchPath);
    return CString(reader.Fetch(Range{*strtab + *offset, std::min(kMaxSearchPath, strsz - *offset)}), 0, kMaxSearchPath);
  };
  facts.runpath = search_path(table.runpath);
  facts.rpath = search_path(table.rpath);
  for (size_t i = table.needed.size(); i < names.size(); ++i) {
    const auto version = GlibcOf(names[i]);
    if (version && (!facts.newest_glibc || *version > *facts.newest_glibc)) {
      facts.newest_glibc = version;
      facts.newest_glibc_name = names[i];
    }
  }
}

void ReadElf(RangeReader& reader, const std::string& head, ExecutableFacts& facts) {
  facts.elf_class = static_cast<unsigned char>(head[EI_CLASS]);
  facts.byte_order = static_cast<unsigned char>(head[EI_DATA]);
  const bool little_endian = facts.byte_order == ELFDATA2LSB;
  facts.type = Half(head, 16, little_endian);
  facts.machine = Half(head, 18, little_endian);
  facts.kind = facts.type == ET_EXEC || facts.type == ET_DYN ? ExecutableKind::kElf : ExecutableKind::kOther;
  const bool ours = facts.machine == EM_X86_64 || facts.machine == EM_AARCH64;
  if (facts.kind != ExecutableKind::kElf || facts.elf_class != ELFCLASS64 || !little_endian || !ours ||
      !Fits<Elf64_Ehdr>(head, 0)) {
    return;
  }
  const auto header = Load<Elf64_Ehdr>(head, 0);
  if (header.e_phentsize != sizeof(Elf64_Phdr)) return;
  const uint64_t count = std::min<uint64_t>(header.e_phnum, kMaxProgramHeaders);
  const std::string table = reader.Fetch(Range{header.e_phoff, count * sizeof(Elf64_Phdr)});

  // What the kernel maps, and the tables the loader reads, must lie inside the file: a file cut
  // short (half of a program, copied or zipped while it was being written) dies at its start.
  const uint64_t size = reader.FileSize();
  const auto past_end = [size](uint64_t offset, uint64_t length) { return offset > size || size - offset < length; };
  if (past_end(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) {
    facts.cut_short = "its program headers reach past its end";
  }

  std::vector<Segment> loads;
  std::optional<Range> interpreter, dynamic;
  for (uint64_t at = 0; Fits<Elf64_Phdr>(table, at); at += sizeof(Elf64_Phdr)) {
    const auto ph = Load<Elf64_Phdr>(table, at);
    if (facts.cut_short.empty() && (ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC || ph.p_type == PT_INTERP) &&
        past_end(ph.p_offset, ph.p_filesz)) {
      facts.cut_short = std::string(ph.p_type == PT_LOAD ? "a loadable segment" : ph.p_type == PT_DYNAMIC ? "its dynamic section" : "its loader's name") +
                        " reaches past its end (byte " + std::to_string(ph.p_offset) + " + " + std::to_string(ph.p_filesz) +
                        " of " + std::to_string(size) + ")";
    }
    if (ph.p_type == PT_LOAD) loads.push_back(Segment{ph.p_vaddr, ph.p_offset, ph.p_filesz});
    if (ph.p_type == PT_INTERP && !interpreter) interpreter = Range{ph.p_offset, std::min(ph.p_filesz, kMaxInterpreter)};
    if (ph.p_type == PT_DYNAMIC && !dynamic) dynamic = Range{ph.p_offset, ph.p_filesz};
  }
  if (interpreter) facts.interpreter = CString(reader.Fetch(*interpreter), 0, kMaxInterpreter);
  if (dynamic) ReadDynamicFacts(reader, loads, *dynamic, facts);
}

}  // namespace

ExecutableFacts InspectExecutable(ByteStream& stream, ReadBudget& budget) {
  RangeReader reader(stream, budget);
  ExecutableFacts facts;
  const std::string head = reader.Fetch(Range{0, sizeof(Elf64_Ehdr)});
  if (head.starts_with("#!")) {
    facts.kind = ExecutableKind::kScript;
    const std::string line = head.size() < sizeof(Elf64_Ehdr) ? head : head + reader.Fetch(Range{head.size(), kScriptLine - head.size()});
    const size_t end = line.find('\n');
    if (end != std::string::npos) {
      facts.line_ends_in_cr = end > 0 && line[end - 1] == '\r';
      const size_t from = line.find_first_not_of(" \t", 2);
      if (from < end) {
        const size_t name_end = line.find_first_of(" \t\n", from);
        facts.interpreter = line.substr(from, name_end - from);
        const size_t rest = line.find_first_not_of(" \t", name_end);
        if (rest < end) {
          const size_t last = line.find_last_not_of(" \t", end - 1);
          facts.interpreter_argument = line.substr(rest, last + 1 - rest);
        }
      }
    }
  } else if (head.size() >= 20 && std::memcmp(head.data(), ELFMAG, SELFMAG) == 0) {
    ReadElf(reader, head, facts);
  }
  facts.bytes_read = reader.BytesRead();
  facts.read_to_end = reader.AtEnd();
  return facts;
}

std::string MachineName(uint16_t machine, int elf_class) {
  const bool bits64 = elf_class == ELFCLASS64;
  switch (machine) {
    case EM_X86_64: return bits64 ? "x86_64" : "x86_64 (32-bit, x32)";
    case EM_AARCH64: return bits64 ? "arm64 (aarch64)" : "arm64 (32-bit, ILP32)";
    case EM_386: return "x86 (32-bit)";
    case EM_ARM: return "ARM (32-bit)";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "PowerPC (64-bit)";
    case EM_S390: return "s390x";
    default: return "machine " + std::to_string(machine);
  }
}

}  // namespace synth::lambda::code
