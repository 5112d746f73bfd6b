// Reading what bootstrap is as it streams: the facts of programs the compiler builds, how
// little of them is read, and files laid out so that the tables lie ahead of or behind the
// dynamic section, or outside the file.
#include "synth/lambda/code/executable.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "synth/lambda/code/fixtures_test.h"
#include "tests/support.h"

namespace synth::lambda::code {
namespace {
namespace QUENZEL_FILE_LOCAL {

using code_fixtures::Link;
using code_fixtures::Program;

// Bytes in memory as a stream that goes forward only, as an archive entry inflates.
class MemoryStream : public ByteStream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t Read(char* data, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  uint64_t Size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// Inspects `stream` with a fresh budget, scratch space in the temporary directory.
ExecutableFacts Inspect(ByteStream& stream) {
  static testing_support::TempDir scratch;
  ReadBudget budget{.scratch_dir = scratch.path()};
  return InspectExecutable(stream, budget);
}

template <typename T>
void Store(std::string& file, uint64_t at, const T& value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}

constexpr uint64_t kBase = 0x400000;
const std::string kStrings = std::string("\0libssl.so.10\0libc.so.6\0GLIBC_2.38\0GLIBC_2.2.5\0", 47);

// A dynamic x86_64 executable of `size` bytes, one segment loading all of it, with its string
// table, version needs and dynamic section at the offsets given.
std::string HandmadeElf(uint64_t size, uint64_t strings_at, uint64_t verneed_at, uint64_t dynamic_at) {
  std::string file(size, '\0');
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 3;
  Store(file, 0, eh);
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  Store(file, 64, Elf64_Phdr{PT_LOAD, PF_R, 0, kBase, kBase, size, size, 4096});
  Store(file, 64 + 56, Elf64_Phdr{PT_INTERP, PF_R, 512, kBase + 512, kBase + 512, loader.size() + 1, loader.size() + 1, 1});
  const Elf64_Dyn dynamic[] = {{DT_NEEDED, {1}},
                               {DT_NEEDED, {14}},
                               {DT_STRTAB, {kBase + strings_at}},
                               {DT_STRSZ, {kStrings.size()}},
                               {DT_VERNEED, {kBase + verneed_at}},
                               {DT_VERNEEDNUM, {1}},
                               {DT_NULL, {0}}};
  Store(file, 64 + 112, Elf64_Phdr{PT_DYNAMIC, PF_R, dynamic_at, kBase + dynamic_at, kBase + dynamic_at, sizeof dynamic, sizeof dynamic, 8});
  file.replace(512, loader.size(), loader);
  file.replace(strings_at, kStrings.size(), kStrings);
  Store(file, dynamic_at, dynamic);
  Store(file, verneed_at, Elf64_Verneed{1, 2, 14, 16, 0});
  Store(file, verneed_at + 16, Elf64_Vernaux{0, 0, 2, 24, 16});
  Store(file, verneed_at + 32, Elf64_Vernaux{0, 0, 3, 35, 0});
  return file;
}

TEST(InspectExecutable, ProgramsTheCompilerBuilds) {
  MemoryStream dynamic(Program(Link::kDynamic));
  const ExecutableFacts d = Inspect(dynamic);
  EXPECT_EQ(d.kind, ExecutableKind::kElf);
  EXPECT_EQ(d.elf_class, ELFCLASS64);
  ASSERT_TRUE(d.interpreter);
  EXPECT_TRUE(d.interpreter->starts_with("/lib")) << *d.interpreter;
  EXPECT_EQ(d.needed, std::vector<std::string>{"libc.so.6"});
  ASSERT_TRUE(d.newest_glibc);
  EXPECT_GE(*d.newest_glibc, (GlibcVersion{2, 2}));
  EXPECT_EQ(d.newest_glibc_name, "GLIBC_" + d.newest_glibc->Text());

  MemoryStream libssl(Program(Link::kNeedsLibssl10));
  const ExecutableFacts l = Inspect(libssl);
  EXPECT_NE(std::find(l.needed.begin(), l.needed.end(), "libssl.so.10"), l.needed.end());

  // A static program: its headers alone, the first block of the stream.
  const std::string static_program = Program(Link::kStatic);
  MemoryStream stat(static_program);
  const ExecutableFacts s = Inspect(stat);
  EXPECT_EQ(s.kind, ExecutableKind::kElf);
  EXPECT_FALSE(s.interpreter);
  EXPECT_TRUE(s.needed.empty());
  EXPECT_LE(s.bytes_read, 64u * 1024);
  EXPECT_LT(s.bytes_read, static_program.size());
  EXPECT_FALSE(s.read_to_end);
}

TEST(InspectExecutable, FirstBytesDecide) {
  const struct {
    const char* name;
    std::string bytes;
    ExecutableKind kind;
  } cases[] = {
      {"script", "#!/usr/bin/env python3\nprint(1)\n", ExecutableKind::kScript},
      {"empty", "", ExecutableKind::kOther},
      {"zeros", std::string(1 << 20, '\0'), ExecutableKind::kOther},
      {"shebang without bang", "#/bin/sh\n", ExecutableKind::kOther},
      {"ELF magic alone", "\x7f" "ELF", ExecutableKind::kOther},
      {"ELF object file", [] { std::string o = Program(Link::kDynamic); o[16] = ET_REL; o[17] = 0; return o; }(),
       ExecutableKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.bytes);
    const ExecutableFacts f = Inspect(stream);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_LE(f.bytes_read, 64u * 1024);
  }
}

// Wherever the tables lie, the facts are the same, and the stream is read once, no further than
// the last table: what the dynamic section points at behind it, beyond the first bytes the
// reader keeps, comes from the scratch file.
TEST(InspectExecutable, TablesAheadOfAndBehindTheDynamicSection) {
  const uint64_t mib = 1 << 20;
  const struct {
    const char* name;
    std::string file;
    uint64_t last;
  } cases[] = {
      {"all near the start, as linkers lay them out", HandmadeElf(4 * mib, 1024, 2048, 3 * mib), 3 * mib},
      {"tables behind the dynamic section, past the kept bytes", HandmadeElf(4 * mib, 2 * mib, 2 * mib + 4096, 3 * mib), 3 * mib},
      {"tables ahead of the dynamic section", HandmadeElf(4 * mib, 3 * mib, 3 * mib + 4096, 2 * mib), 3 * mib + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.file);
    const ExecutableFacts f = Inspect(stream);
    EXPECT_LE(f.bytes_read, c.last + 128 * 1024);
    EXPECT_TRUE(f.cut_short.empty()) << f.cut_short;
    EXPECT_EQ(f.kind, ExecutableKind::kElf);
    EXPECT_EQ(f.interpreter, "/lib64/ld-linux-x86-64.so.2");
    EXPECT_EQ(f.needed, (std::vector<std::string>{"libssl.so.10", "libc.so.6"}));
    EXPECT_EQ(f.newest_glibc, (GlibcVersion{2, 38}));
    EXPECT_EQ(f.newest_glibc_name, "GLIBC_2.38");
    EXPECT_FALSE(f.read_to_end);
  }
}

// The tables may end exactly where the file and its one segment end; a segment one byte longer
// than the file means a file cut short.
TEST(InspectExecutable, TablesAtTheFilesEnd) {
  const uint64_t size = 1 << 16;
  const std::string at_end = HandmadeElf(size, size - kStrings.size(), 2048, 4096);
  MemoryStream whole(at_end);
  const ExecutableFacts f = Inspect(whole);
  EXPECT_EQ(f.needed, (std::vector<std::string>{"libssl.so.10", "libc.so.6"}));
  EXPECT_EQ(f.newest_glibc_name, "GLIBC_2.38");
  EXPECT_EQ(f.cut_short, "");

  MemoryStream cut(at_end.substr(0, size - 1));
  EXPECT_EQ(Inspect(cut).cut_short, "a loadable segment reaches past its end (byte 0 + 65536 of 65535)");
}

// A stream of `size` zeros but for `pieces` (offset, bytes), made as it is read: a huge file
// that costs nothing to hold.
class SparseStream : public ByteStream {
 public:
  SparseStream(uint64_t size, std::map<uint64_t, std::string> pieces) : size_(size), pieces_(std::move(pieces)) {}
  size_t Read(char* data, size_t size) override {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, size_ - at_));
    std::memset(data, 0, n);
    for (const auto& [offset, bytes] : pieces_) {
      for (uint64_t i = std::max(offset, at_); i < std::min(offset + bytes.size(), at_ + n); ++i) data[i - at_] = bytes[i - offset];
    }
    at_ += n;
    return n;
  }
  uint64_t Size() const override { return size_; }

 private:
  uint64_t size_, at_ = 0;
  std::map<uint64_t, std::string> pieces_;
};

// In a huge file, tables behind the dynamic section come from the scratch file, and a dynamic
// section beyond what the budget lets the stream give is not read up to at all.
TEST(InspectExecutable, ReadsNoFurtherThanTheBudget) {
  const uint64_t gib = 1ull << 30, mib = 1 << 20;
  const std::string small = HandmadeElf(4096, 1024, 2048, 3072);
  const auto huge = [&](uint64_t dynamic_at) {
    std::string head = small;
    Store<uint64_t>(head, 64 + offsetof(Elf64_Phdr, p_filesz), gib);
    Store<uint64_t>(head, 64 + offsetof(Elf64_Phdr, p_memsz), gib);
    Store<uint64_t>(head, 64 + 112 + offsetof(Elf64_Phdr, p_offset), dynamic_at);
    // The dynamic section names a string table at 6 MiB, behind it and past the kept bytes.
    std::string dynamic = small.substr(3072, 7 * 16);
    Store<uint64_t>(dynamic, 2 * 16 + 8, kBase + 6 * mib);
    return SparseStream(gib, {{0, head}, {6 * mib, kStrings}, {dynamic_at, dynamic}});
  };
  static testing_support::TempDir scratch;

  SparseStream within = huge(7 * mib);
  ReadBudget budget{.bytes = 8 * mib, .scratch_dir = scratch.path()};
  const ExecutableFacts f = InspectExecutable(within, budget);
  EXPECT_EQ(f.needed, (std::vector<std::string>{"libssl.so.10", "libc.so.6"}));
  EXPECT_LE(f.bytes_read, 7 * mib + 64 * 1024);

  SparseStream beyond = huge(gib - 4096);
  ReadBudget small_budget{.bytes = 8 * mib, .scratch_dir = scratch.path()};
  const ExecutableFacts g = InspectExecutable(beyond, small_budget);
  EXPECT_EQ(g.kind, ExecutableKind::kElf);
  EXPECT_TRUE(g.needed.empty());
  EXPECT_LE(g.bytes_read, 64u * 1024);
}

// Headers that point outside the file or claim huge tables end the reading at the file's end,
// with what could be read.
TEST(InspectExecutable, LyingHeaders) {
  const uint64_t mib = 1 << 20;
  std::string phoff_beyond = HandmadeElf(mib, 1024, 2048, 4096);
  Store<uint64_t>(phoff_beyond, offsetof(Elf64_Ehdr, e_phoff), UINT64_MAX - 8);
  std::string huge_dynamic = HandmadeElf(mib, 1024, 2048, 4096);
  Store<uint64_t>(huge_dynamic, 64 + 112 + offsetof(Elf64_Phdr, p_filesz), UINT64_MAX);
  std::string dynamic_beyond = HandmadeElf(mib, 1024, 2048, 4096);
  Store<uint64_t>(dynamic_beyond, 64 + 112 + offsetof(Elf64_Phdr, p_offset), 1ull << 40);
  std::string strings_unmapped = HandmadeElf(mib, 1024, 2048, 4096);
  Store<uint64_t>(strings_unmapped, 4096 + 2 * 16 + 8, 0x10);
  for (const std::string* file : {&phoff_beyond, &huge_dynamic, &dynamic_beyond, &strings_unmapped}) {
    MemoryStream stream(*file);
    const ExecutableFacts f = Inspect(stream);
    EXPECT_EQ(f.kind, ExecutableKind::kElf);
    EXPECT_TRUE(f.needed.empty());
    EXPECT_LE(f.bytes_read, 2 * mib);
  }
}

TEST(InspectExecutable, GlibcVersionNames) {
  const struct {
    std::string name;
    std::optional<GlibcVersion> version;
  } cases[] = {{"GLIBC_2.2.5", GlibcVersion{2, 2, 5}}, {"GLIBC_2.38", GlibcVersion{2, 38}},
               {"GLIBC_ABI_DT_RELR", GlibcVersion{2, 36}}, {"GLIBC_PRIVATE", std::nullopt},
               {"GLIBC_2.", std::nullopt}, {"GLIBCXX_3.4.30", std::nullopt}, {"GLIBC_3", GlibcVersion{3, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = HandmadeElf(1 << 16, 1024, 2048, 4096);
    // The version need's second name, GLIBC_2.2.5, at string offset 35, becomes the case's name.
    const std::string strings = kStrings.substr(0, 35) + c.name + std::string(1, '\0');
    file.replace(1024, strings.size(), strings);
    Store<uint64_t>(file, 4096 + 3 * 16 + 8, strings.size());
    // The first name (GLIBC_2.38) is pointed at the empty text, so the case's name alone counts.
    Store(file, 2048 + 16, Elf64_Vernaux{0, 0, 2, 0, 16});
    MemoryStream stream(file);
    const ExecutableFacts f = Inspect(stream);
    EXPECT_EQ(f.newest_glibc, c.version);
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::lambda::code
