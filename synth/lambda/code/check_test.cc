// The code checks, one case per finding and a clean case per runtime family, on archives and
// folders made here: programs the compiler builds for this machine, some patched (another
// machine, a newer glibc version, another loader), and zips with and without Unix modes.
#include "synth/lambda/code/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "synth/error.h"
#include "synth/lambda/code/fixtures_test.h"
#include "tests/support.h"

namespace synth::lambda::code {
namespace {

using code_fixtures::Entry;
using code_fixtures::Link;
using code_fixtures::Program;

// The machine the fixtures are built for, and the other one Lambda offers.
Architecture Host() {
  const std::string elf = Program(Link::kStatic);
  return static_cast<unsigned char>(elf[18]) == EM_AARCH64 ? Architecture::kArm64 : Architecture::kX86_64;
}
Architecture Other() { return Host() == Architecture::kArm64 ? Architecture::kX86_64 : Architecture::kArm64; }
uint16_t OtherMachine() { return Other() == Architecture::kArm64 ? EM_AARCH64 : EM_X86_64; }

std::set<std::string> Ids(const std::vector<DeployWarning>& warnings) {
  std::set<std::string> ids;
  for (const DeployWarning& w : warnings) ids.insert(w.id);
  return ids;
}

std::string AllText(const std::vector<DeployWarning>& warnings) {
  std::string text;
  for (const DeployWarning& w : warnings) text += w.message + "\n";
  return text;
}

Entry Bootstrap(std::string data, uint32_t mode = 0755) { return Entry{.name = "bootstrap", .data = std::move(data), .mode = mode}; }

struct Case {
  const char* name;
  std::string runtime;
  std::vector<Entry> entries;
  std::set<std::string> ids;
  /// Texts the warnings must hold.
  std::vector<std::string> says = {};
  std::string handler = "bootstrap";
  bool other_architecture = false;
  /// Cases of what only a zip can be (no modes, lying sizes) are not laid out as a folder.
  bool zip_only = false;
  bool zip64 = false;
};

std::vector<Case> Cases() {
  const std::string dynamic = Program(Link::kDynamic);
  const std::string glibc_238 = code_fixtures::Patched(dynamic, "GLIBC_2.34", "GLIBC_2.38");
  const std::string loader(DynamicLoader(Host()));
  const std::string wrong_loader = code_fixtures::Patched(dynamic, loader, loader.substr(0, loader.size() - 1) + "9");
  const std::string libssl10 = Program(Link::kNeedsLibssl10);
  return {
      // One clean case per runtime family.
      {"provided.al2023, dynamic ELF", "provided.al2023", {Bootstrap(dynamic)}, {}},
      {"provided.al2023, static ELF, zip64 with data descriptors", "provided.al2023",
       {[&] { Entry e = Bootstrap(Program(Link::kStatic)); e.descriptor = true; return e; }(),
        {.name = "lib/", .data = "", .mode = 040755}},
       {}, {}, "bootstrap", false, true, true},
      {"provided.al2, static ELF", "provided.al2", {Bootstrap(Program(Link::kStatic))}, {}},
      {"provided.al2023, script, mode without type bits", "provided.al2023", {Bootstrap("#!/bin/sh\nexit 0\n")}, {}},
      {"provided.al2023 on the other architecture", "provided.al2023",
       {Bootstrap(code_fixtures::WithMachine(Program(Link::kStatic), OtherMachine()))}, {}, {}, "bootstrap", true},
      {"nodejs22.x, module in a folder", "nodejs22.x", {{.name = "src/app.mjs", .data = "export const run = 1;\n"}}, {},
       {}, "src/app.run"},
      {"python3.13, size alone", "python3.13", {{.name = "app.py", .data = "x = 1\n", .mode = 0600}}, {}},
      {"provided.al2 has libssl.so.10", "provided.al2",
       {Bootstrap(code_fixtures::Patched(libssl10, "GLIBC_2.34", "GLIBC_2.17"))}, {}},
      {"provided.al2023, libssl.so.10 shipped", "provided.al2023",
       {Bootstrap(libssl10), {.name = "lib/libssl.so.10", .data = "\x7f" "ELF"}}, {}},

      // One case per finding.
      {"not a zip", "provided.al2023", {}, {kCodeNotZipId}, {"no readable central directory"}, "bootstrap", false, true},
      {"bootstrap's CRC", "provided.al2023",
       {[&] { Entry e = Bootstrap("#!/bin/sh\n"); e.claimed_crc = 1; return e; }()},
       {kCodeNotZipId}, {"CRC does not match"}, "bootstrap", false, true},
      {"no bootstrap", "provided.al2023", {{.name = "main", .data = dynamic, .mode = 0755}}, {kCodeNoEntrypointId},
       {"no file bootstrap at its root"}},
      {"bootstrap in a folder", "provided", {{.name = "dist/bootstrap", .data = dynamic, .mode = 0755}},
       {kCodeNoEntrypointId}, {"holds \"dist/bootstrap\": zip the folder's contents"}},
      {"node module missing", "nodejs20.x", {{.name = "index.ts", .data = "x"}}, {kCodeNoEntrypointId},
       {"no module \"dir/index.js\", .mjs or .cjs for the handler \"dir/index.handler\""}, "dir/index.handler"},
      {"node handler names no module", "nodejs24.x", {{.name = "index.js", .data = "x"}}, {kCodeNoEntrypointId},
       {"names no module"}, "handler"},
      {"bootstrap not executable", "provided.al2023", {Bootstrap(dynamic, 0644)}, {kCodePermissionsId},
       {"bootstrap has mode 0644, not executable by all"}},
      {"a file not readable by all", "nodejs22.x",
       {{.name = "index.js", .data = "x"}, {.name = "secret.json", .data = "{}", .mode = 0600}},
       {kCodePermissionsId}, {"a file is not readable by all: \"secret.json\" (mode 0600)"}, "index.handler"},
      {"no Unix modes at all", "provided.al2023",
       {{.name = "bootstrap", .data = dynamic, .mode = std::nullopt}}, {kCodePermissionsId},
       {"records no Unix permissions at all"}, "bootstrap", false, true},
      {"ELF for the other machine", "provided.al2023",
       {Bootstrap(code_fixtures::WithMachine(dynamic, OtherMachine()))}, {kCodeArchitectureId},
       {"set the stage's architecture to " + std::string(ArchitectureName(Other()))}},
      {"neither ELF nor script", "provided.al2023", {Bootstrap(std::string(4096, '\0'))}, {kCodeArchitectureId},
       {"neither an ELF executable nor a script beginning with #!"}},
      {"newer glibc version, patched", "provided.al2023", {Bootstrap(glibc_238)}, {kCodeGlibcId},
       {"needs glibc 2.38 (symbol version \"GLIBC_2.38\"), but provided.al2023 has glibc 2.34",
        "version `GLIBC_2.38' not found (required by /var/task/bootstrap)"}},
      {"this machine's glibc on Amazon Linux 2", "provided.al2", {Bootstrap(dynamic)}, {kCodeGlibcId},
       {"but provided.al2 has glibc 2.26"}},
      {"another dynamic loader", "provided.al2023", {Bootstrap(wrong_loader)}, {kCodeGlibcId},
       {"asks for the dynamic loader \"" + loader.substr(0, loader.size() - 1) + "9\""}},
      {"libssl.so.10 on Amazon Linux 2023", "provided.al2023", {Bootstrap(libssl10)}, {kCodeLibrariesId},
       {"bootstrap needs libssl.so.10, which provided.al2023 does not have and the archive does not ship"}},
      {"bootstrap, a link to a program in a folder", "provided.al2023",
       {{.name = "bootstrap", .data = "bin/app", .mode = 0120777}, {.name = "bin/app", .data = dynamic, .mode = 0755}},
       {}, {}, "bootstrap", false, true},
      {"bootstrap, a link to an arm64 program", "provided.al2023",
       {{.name = "bootstrap", .data = "./bin/../app", .mode = 0120777},
        {.name = "app", .data = code_fixtures::WithMachine(dynamic, OtherMachine()), .mode = 0755}},
       {kCodeArchitectureId}, {}, "bootstrap", false, true},
      {"bootstrap, a link to nothing in the archive", "provided.al2023",
       {{.name = "bootstrap", .data = "bin/app", .mode = 0120777}}, {kCodeNoEntrypointId},
       {"bootstrap is a link to \"bin/app\", which the archive does not hold"}, "bootstrap", false, true},
      {"bootstrap, a link to a program not executable", "provided.al2023",
       {{.name = "bootstrap", .data = "app", .mode = 0120777}, {.name = "app", .data = dynamic, .mode = 0644}},
       {kCodePermissionsId}, {"bootstrap links to \"app\", which has mode 0644"}, "bootstrap", false, true},
      {"over 250 MB unzipped, by the central directory", "python3.13",
       {{.name = "a.bin", .data = "x", .claimed_size = 262144001}}, {kCodeSizeId},
       {"unzips to 262144001 bytes, over Lambda's limit of 262144000 bytes"}, "bootstrap", false, true},
  };
}

void LayOut(const std::string& dir, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    const std::string path = dir + "/" + e.name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (e.name.ends_with('/')) continue;
    code_fixtures::WriteFile(path, e.data);
    ::chmod(path.c_str(), *e.mode & 07777);
  }
}

TEST(CheckCode, ArchivesAndFolders) {
  for (const Case& c : Cases()) {
    const CodeTarget target{.runtime = c.runtime, .architecture = c.other_architecture ? Other() : Host(), .handler = c.handler};
    testing_support::TempDir dir;
    {
      SCOPED_TRACE(std::string(c.name) + " (zip)");
      const std::string zip = dir.path() + "/code.zip";
      code_fixtures::WriteFile(zip, c.entries.empty() ? std::string("PK not a zip") : code_fixtures::Zip(c.entries, c.zip64));
      const auto warnings = CheckCode(zip, target);
      EXPECT_EQ(Ids(warnings), c.ids) << AllText(warnings);
      for (const std::string& text : c.says) EXPECT_NE(AllText(warnings).find(text), std::string::npos) << text << "\n" << AllText(warnings);
    }
    if (c.zip_only) continue;
    SCOPED_TRACE(std::string(c.name) + " (folder)");
    const std::string folder = dir.path() + "/code";
    std::filesystem::create_directories(folder);
    LayOut(folder, c.entries);
    const auto warnings = CheckCode(folder, target);
    EXPECT_EQ(Ids(warnings), c.ids) << AllText(warnings);
  }
}

TEST(CheckCode, WarningsComeInTheirOrderOneForEachKind) {
  // No bootstrap, two unreadable files, over 250 MB: each kind once, in the identifiers' order.
  testing_support::TempDir dir;
  const std::string zip = dir.path() + "/code.zip";
  code_fixtures::WriteFile(zip, code_fixtures::Zip({{.name = "a", .data = "x", .mode = 0600, .claimed_size = 262144000},
                                                    {.name = "b", .data = "x", .mode = 0640}}));
  const auto warnings = CheckCode(zip, {.runtime = "provided.al2023"});
  ASSERT_EQ(warnings.size(), 3u) << AllText(warnings);
  EXPECT_EQ(warnings[0].id, kCodeNoEntrypointId);
  EXPECT_EQ(warnings[1].id, kCodePermissionsId);
  EXPECT_NE(warnings[1].message.find("files are not readable by all: \"a\" (mode 0600), \"b\" (mode 0640)"),
            std::string::npos) << warnings[1].message;
  EXPECT_EQ(warnings[2].id, kCodeSizeId);
}

// Archives made to cost: each ends with its warning, and what is read stays small (the
// benchmark measures the time and memory of a synth of them).
TEST(CheckCode, HostileArchives) {
  testing_support::TempDir dir;
  std::vector<Entry> many;
  for (int i = 0; i < 100000; ++i) many.push_back({.name = "f" + std::to_string(i), .data = "", .deflate = false});
  many.push_back(Bootstrap("#!/bin/sh\n"));
  const std::string truncated = code_fixtures::Zip({Bootstrap(Program(Link::kDynamic))});
  const std::string broken_data = [] {
    std::string zip = code_fixtures::Zip({Bootstrap(std::string(100000, 'x'))});
    zip[40] = '\xff';  // inside the deflated data
    zip[41] = '\xff';
    return zip;
  }();
  const struct {
    const char* name;
    std::string zip;
    std::set<std::string> ids;
  } cases[] = {
      {"300 MiB bootstrap of zeros", code_fixtures::Zip({code_fixtures::Zeros("bootstrap", 300, 0755)}),
       {kCodeArchitectureId, kCodeSizeId}},
      {"100,000 entries", code_fixtures::Zip(many, /*zip64=*/true), {}},
      {"cut short", truncated.substr(0, truncated.size() / 2), {kCodeNotZipId}},
      {"bytes cut out of the data", truncated.substr(0, 100) + truncated.substr(1100), {kCodeNotZipId}},
      {"broken deflated data", broken_data, {kCodeNotZipId}},
      {"sizes that lie: 4 GiB claimed of 10 bytes",
       code_fixtures::Zip({[] { Entry e = Bootstrap("#!/bin/sh\n"); e.claimed_size = 0xfffffff0; return e; }()}),
       {kCodeNotZipId, kCodeSizeId}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = dir.path() + "/code.zip";
    code_fixtures::WriteFile(zip, c.zip);
    const auto warnings = CheckCode(zip, {.runtime = "provided.al2023", .architecture = Host()});
    EXPECT_EQ(Ids(warnings), c.ids) << AllText(warnings);
  }
}

TEST(CheckCode, MissingPathIsRefused) {
  EXPECT_THROW(CheckCode("/nonexistent/code.zip", {.runtime = "provided.al2023"}), synth::Error);
}

}  // namespace
}  // namespace synth::lambda::code
