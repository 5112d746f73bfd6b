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
namespace QUENZEL_FILE_LOCAL {

using code_fixtures::Entry;
using code_fixtures::Link;
using code_fixtures::Program;

// The machine the fixtures are built for, and the other one Lambda offers.
Architecture Host() {
  // A statically linked program is built and its ELF header read, so the answer follows the
  // compiler the fixtures use and not the machine's own report of itself.
  const std::string elf = Program(Link::kStatic);
  // Offset 18 is the low byte of the header's 16-bit e_machine field, which is enough because both
  // values fit in one byte: 183 for AArch64, 62 for x86-64. The cast matters where char is signed:
  // 183 would read as -73 and never equal EM_AARCH64. A machine that is not AArch64 counts as
  // x86-64.
  return static_cast<unsigned char>(elf[18]) == EM_AARCH64 ? Architecture::kArm64 : Architecture::kX86_64;
}
// Whatever the host, this yields the architecture the built programs do not fit, so the mismatch
// cases hold on both kinds of build machine.
Architecture Other() { return Host() == Architecture::kArm64 ? Architecture::kX86_64 : Architecture::kArm64; }
// The same choice as Other(), as the number an ELF header stores. WithMachine writes it into a
// program built here, which then looks built for the other machine without a cross compiler.
uint16_t OtherMachine() { return Other() == Architecture::kArm64 ? EM_AARCH64 : EM_X86_64; }

// Collecting into a set drops order and repeats, so a comparison through this says which kinds
// were found and nothing more. WarningsComeInTheirOrderOneForEachKind checks the order and that
// each kind comes once.
std::set<std::string> Ids(const std::vector<DeployWarning>& warnings) {
  std::set<std::string> ids;
  for (const DeployWarning& w : warnings) ids.insert(w.id);
  return ids;
}

// A newline closes each message, so a searched text without a newline cannot match across the end
// of one warning and the start of the next. The result also serves as the failure output of the
// assertions.
std::string AllText(const std::vector<DeployWarning>& warnings) {
  std::string text;
  for (const DeployWarning& w : warnings) text += w.message + "\n";
  return text;
}

// The default mode 0755 carries no file type bits, so the rows built through this helper also
// cover archives that record bare permissions. A row about permissions passes its own mode, such
// as 0644 or 0744.
Entry Bootstrap(std::string data, uint32_t mode = 0755) { return Entry{.name = "bootstrap", .data = std::move(data), .mode = mode}; }

// One row of the table. Rows fill the fields by position, so the order of the members is part of
// the table's format: a field added anywhere but at the end shifts the values of the rows that
// reach past it.
struct Case {
  const char* name;
  std::string runtime;
  // An empty list does not mean an empty archive: the test then writes a short text that is no zip
  // at all.
  std::vector<Entry> entries;
  // The exact set expected, for the zip and for the folder alike. An empty set means the code must
  // give no warning, so an additional finding fails the row just as a missing one does.
  std::set<std::string> ids;
  /// Texts the warnings must hold.
  std::vector<std::string> says = {};
  // Matters to the Node.js rows, whose module is looked up from it. The rows on OS-only runtimes
  // can leave the default, since those runtimes start the file bootstrap whatever the handler
  // says.
  std::string handler = "bootstrap";
  // Makes the target the architecture this machine is not. A program patched to the other machine
  // is then a clean case, where the same program on the host's architecture is a finding.
  bool other_architecture = false;
  /// Cases of what only a zip can be (no modes, lying sizes) are not laid out as a folder.
  bool zip_only = false;
  // Passed on to the archive writer. It has no effect on a folder, so the row that sets it is
  // marked zip_only too.
  bool zip64 = false;
};

// Builds the programs first, then the rows that ship them. Since a row's ids are the whole set of
// findings, a fixture must have the one defect its row is about and no other: a program meant to
// lack a library must also ask for a glibc the runtime has, or a second identifier appears and the
// row fails.
std::vector<Case> Cases() {
  using code_fixtures::Built;
  const std::string dynamic = Program(Link::kDynamic);
  // Programs and libraries for the loader's rules: each needs libssl.so.1.1 (or libwrap.so, which
  // needs it), found through RUNPATH, RPATH or neither.
  const std::string link = "-Wl,-rpath-link,. ";
  // The -rpath-link option tells the linker where to find the libraries that libraries need while
  // it links, and records nothing in the program. This one therefore carries no search path of its
  // own, and its library is found at the code's root or in lib/ but not in vendor/.
  const std::string needs_ssl11 = Built("needs_ssl11", link + "uses_ssl.c libssl.so.1.1");
  // With --enable-new-dtags the linker records the path as RUNPATH instead of the older RPATH. The
  // single quotes keep a shell from expanding $ORIGIN, which must reach the program as written:
  // the loader replaces it with the folder the program lies in.
  const std::string runpath_vendor =
      Built("runpath_vendor", link + "uses_ssl.c libssl.so.1.1 -Wl,--enable-new-dtags,-rpath,'$ORIGIN/vendor'");
  // An absolute path instead of $ORIGIN. Lambda unpacks the code in /var/task, so the check has to
  // read /var/task/vendor as the folder vendor/ of the archive or folder it looks at.
  const std::string runpath_task =
      Built("runpath_task", link + "uses_ssl.c libssl.so.1.1 -Wl,--enable-new-dtags,-rpath,/var/task/vendor");
  // With --disable-new-dtags the path becomes an RPATH, which the loader also applies to what the
  // program's libraries need. Here libwrap.so comes from lib/, and the libssl.so.1.1 it needs in
  // turn is found in vendor/ through the program's RPATH.
  const std::string rpath_wrap = Built("rpath_wrap", link + "uses_wrap.c libwrap.so -Wl,--disable-new-dtags,-rpath,'$ORIGIN/vendor'");
  // The same program and folder as rpath_wrap, differing in the tag alone. A RUNPATH serves just
  // the direct needs of the file that holds it, so the libssl.so.1.1 that libwrap.so needs is not
  // found in vendor/ and the same layout gives a finding.
  const std::string runpath_wrap = Built("runpath_wrap", link + "uses_wrap.c libwrap.so -Wl,--enable-new-dtags,-rpath,'$ORIGIN/vendor'");
  // No search path, and no direct need of libssl.so.1.1. With libwrap.so shipped in lib/, the
  // missing library shows up only if the check goes on from bootstrap to what the shipped
  // libraries need themselves.
  const std::string needs_wrap = Built("needs_wrap", link + "uses_wrap.c libwrap.so");
  // The loader accepts ${ORIGIN} and $ORIGIN alike, so the braced spelling must lead to the same
  // folder.
  const std::string runpath_braces =
      Built("runpath_braces", link + "uses_ssl.c libssl.so.1.1 -Wl,--enable-new-dtags,-rpath,'${ORIGIN}/vendor'");
  // The RPATH twin of runpath_vendor, and the base of the next program: "$ORIGIN" is 7 characters
  // long, so a RUNPATH that starts 7 characters into "$ORIGIN/vendor" reads "/vendor". The tag
  // points into a string the file already holds.
  const std::string rpath_vendor =
      Built("rpath_vendor", link + "uses_ssl.c libssl.so.1.1 -Wl,--disable-new-dtags,-rpath,'$ORIGIN/vendor'");
  // RPATH $ORIGIN/vendor, and a RUNPATH of "/vendor", outside the code: the loader ignores the RPATH.
  const std::string rpath_and_runpath = code_fixtures::WithRunpathToo(rpath_vendor, 7);
  // Needs libssl.so.1.1 itself, found through its RUNPATH, before libwrap.so needs it too.
  const std::string runpath_wrap_and_ssl = Built(
      "runpath_wrap_and_ssl",
      link + "uses_wrap.c -Wl,--no-as-needed libssl.so.1.1 libwrap.so -Wl,--enable-new-dtags,-rpath,'$ORIGIN/vendor'");
  // A name the check has no knowledge of for the runtime. Its message must say "not known to be
  // part of" the runtime, where libssl.so.10 on Amazon Linux 2023 gets the firm "does not have".
  const std::string needs_foo = Built("needs_foo", link + "uses_ssl.c libfoo.so.1");
  // The program itself fits the runtime, so that a glibc finding in the rows using it can come
  // from the library it loads.
  const std::string needs_threads = Built("needs_threads", link + "uses_threads.c libthreads.so");
  // As built, this library asks for GLIBC_2.34, exactly what provided.al2023 has, so the
  // comparison must let an equal version pass. Patched to GLIBC_2.35 it is one minor version too
  // new and must be reported under the library's path, not bootstrap's.
  const std::string threads = Built("libthreads.so", "");
  // The library files the rows ship. This libwrap.so leaves the search for its own need to the
  // program's RPATH; the row about a library's RUNPATH ships libwrap_runpath.so under the same
  // name instead.
  const std::string ssl11 = Built("libssl.so.1.1", ""), wrap = Built("libwrap.so", "");
  // Programs built here ask for glibc 2.34, while provided.al2 has 2.26, so unpatched they would
  // add a glibc finding to the rows about libraries. Lowering the version name to 2.17 leaves the
  // library as the one finding.
  const auto on_al2 = [](const std::string& program) { return code_fixtures::Patched(program, "GLIBC_2.34", "GLIBC_2.17"); };
  // Kept whole here so that a row can ship just its first half. The headers at the front survive
  // the cut, and a loadable segment they describe then reaches past the end of the file.
  const std::string static_program = Program(Link::kStatic);
  // Old and new name are both 10 characters long, so no offset in the file moves and the program
  // differs in the version it asks for alone. The row for a version without a minor keeps the
  // length too, padding the 7 characters of "GLIBC_3" with three zero bytes, hence its explicit
  // length of 10.
  const std::string glibc_238 = code_fixtures::Patched(dynamic, "GLIBC_2.34", "GLIBC_2.38");
  // Taken from the check's own function, so the fixture is patched at the very path the check
  // expects for this architecture.
  const std::string loader(DynamicLoader(Host()));
  // Replaces the last character by 9, so a path ending in .so.2 ends in .so.9. The length stays
  // the same, and the path in the program is overwritten in place.
  const std::string wrong_loader = code_fixtures::Patched(dynamic, loader, loader.substr(0, loader.size() - 1) + "9");
  // Serves both runtimes: provided.al2 has libssl.so.10 and provided.al2023 does not. The row on
  // Amazon Linux 2 lowers the glibc version as on_al2 does; the ones on 2023 use the program as
  // built.
  const std::string libssl10 = Program(Link::kNeedsLibssl10);
  // Values go by position: name, runtime, entries, ids, says, handler, other_architecture,
  // zip_only, zip64. A row that needs a late field spells out those before it, with {} for no ids
  // or texts and "bootstrap" for the default handler. The size rows sit on both sides of the
  // limit: 262143999 + 1 = 262144000 bytes is allowed, 262144001 is one too many. The literal
  // "\x7f" "ELF" is split because the E would otherwise be read as a further hex digit of the
  // escape.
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
      {"a data file not readable by all", "nodejs22.x",
       {{.name = "index.js", .data = "x"}, {.name = "secret.json", .data = "{}", .mode = 0600}},
       {kCodePermissionsId},
       {"a data file is not readable by all: \"secret.json\" (mode 0600). The function starts, but reading them fails"},
       "index.handler"},
      {"the handler's module not readable by all", "nodejs22.x", {{.name = "index.js", .data = "x", .mode = 0640}},
       {kCodePermissionsId},
       {"a file the function's start reads is not readable by all: \"index.js\" (mode 0640)", "fails to start",
        "Give every folder mode 755 and every file at least 644"},
       "index.handler"},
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
       {"bootstrap needs \"libssl.so.10\" (which provided.al2023 does not have, and the code does not ship): Lambda's "
        "loader finds it nowhere it looks", "error while loading shared libraries: libssl.so.10: cannot open shared "
        "object file", "Ship \"libssl.so.10\" in the code's lib/ folder (built on Amazon Linux 2023)"}},
      {"bootstrap, a link to a program in a folder", "provided.al2023",
       {{.name = "bootstrap", .data = "bin/app", .mode = 0120777}, {.name = "bin/app", .data = dynamic, .mode = 0755}},
       {}, {}, "bootstrap", false, true},
      {"bootstrap, a link to an arm64 program", "provided.al2023",
       {{.name = "bootstrap", .data = "./bin/../app", .mode = 0120777},
        {.name = "bin/", .data = "", .mode = 040755},
        {.name = "app", .data = code_fixtures::WithMachine(dynamic, OtherMachine()), .mode = 0755}},
       {kCodeArchitectureId}, {}, "bootstrap", false, true},
      {"bootstrap, a link to nothing in the archive", "provided.al2023",
       {{.name = "bootstrap", .data = "bin/app", .mode = 0120777}}, {kCodeNoEntrypointId},
       {"bootstrap is a link to \"bin/app\", which the archive does not hold"}, "bootstrap", false, true},
      {"bootstrap, a link to a program not executable", "provided.al2023",
       {{.name = "bootstrap", .data = "app", .mode = 0120777}, {.name = "app", .data = dynamic, .mode = 0644}},
       {kCodePermissionsId}, {"bootstrap links to \"app\", which has mode 0644"}, "bootstrap", false, true},
      {"exactly 250 MB unzipped", "python3.13",
       {{.name = "a.bin", .data = "x", .claimed_size = 262143999}, {.name = "b.bin", .data = "", .claimed_size = 1}}, {},
       {}, "bootstrap", false, true},
      {"over 250 MB unzipped, by the central directory", "python3.13",
       {{.name = "a.bin", .data = "x", .claimed_size = 262144001}}, {kCodeSizeId},
       {"unzips to 262144001 bytes, over Lambda's limit of 262144000 bytes", "which counts the function's layers too",
        "container image"},
       "bootstrap", false, true},

      // Where Lambda's loader finds a library: the root, lib/, the folders of RUNPATH and RPATH.
      {"a library in lib/", "provided.al2023", {Bootstrap(needs_ssl11), {.name = "lib/libssl.so.1.1", .data = ssl11}}, {}},
      {"a library at the root", "provided.al2023", {Bootstrap(needs_ssl11), {.name = "libssl.so.1.1", .data = ssl11}}, {}},
      {"a library in a folder the loader does not search", "provided.al2023",
       {Bootstrap(needs_ssl11), {.name = "vendor/libssl.so.1.1", .data = ssl11}}, {kCodeLibrariesId},
       {"bootstrap needs \"libssl.so.1.1\" (shipped only at \"vendor/libssl.so.1.1\", a folder the loader does not "
        "search)", "Move \"vendor/libssl.so.1.1\" to the code's lib/ folder, or link bootstrap with a RUNPATH of "
        "$ORIGIN/vendor."}},
      {"RUNPATH $ORIGIN/vendor", "provided.al2023",
       {Bootstrap(runpath_vendor), {.name = "vendor/libssl.so.1.1", .data = ssl11}}, {}},
      {"RUNPATH /var/task/vendor", "provided.al2023",
       {Bootstrap(runpath_task), {.name = "vendor/libssl.so.1.1", .data = ssl11}}, {}},
      {"the program's RPATH serves its libraries' needs", "provided.al2023",
       {Bootstrap(rpath_wrap), {.name = "lib/libwrap.so", .data = wrap}, {.name = "vendor/libssl.so.1.1", .data = ssl11}},
       {}},
      {"the program's RUNPATH serves only its own needs", "provided.al2023",
       {Bootstrap(runpath_wrap), {.name = "lib/libwrap.so", .data = wrap}, {.name = "vendor/libssl.so.1.1", .data = ssl11}},
       {kCodeLibrariesId},
       {"\"lib/libwrap.so\" (a library bootstrap loads) needs \"libssl.so.1.1\" (shipped only at",
        "link \"lib/libwrap.so\" with a RUNPATH of $ORIGIN/../vendor."}},
      {"a shipped library's own need missing", "provided.al2023",
       {Bootstrap(needs_wrap), {.name = "lib/libwrap.so", .data = wrap}}, {kCodeLibrariesId},
       {"\"lib/libwrap.so\" (a library bootstrap loads) needs \"libssl.so.1.1\" (which provided.al2023 does not have"}},
      {"RUNPATH ${ORIGIN}/vendor", "provided.al2023",
       {Bootstrap(runpath_braces), {.name = "vendor/libssl.so.1.1", .data = ssl11}}, {}},
      {"RPATH $ORIGIN/vendor", "provided.al2023", {Bootstrap(rpath_vendor), {.name = "vendor/libssl.so.1.1", .data = ssl11}},
       {}},
      {"RPATH and RUNPATH: the RUNPATH wins, the RPATH is ignored", "provided.al2023",
       {Bootstrap(rpath_and_runpath), {.name = "vendor/libssl.so.1.1", .data = ssl11}}, {kCodeLibrariesId},
       {"(shipped only at \"vendor/libssl.so.1.1\", a folder the loader does not search)"}},
      {"RPATH and RUNPATH: the program's RPATH serves none of its libraries' needs", "provided.al2023",
       {Bootstrap(code_fixtures::WithRunpathToo(rpath_wrap, 7)), {.name = "lib/libwrap.so", .data = wrap},
        {.name = "vendor/libssl.so.1.1", .data = ssl11}},
       {kCodeLibrariesId}, {"\"lib/libwrap.so\" (a library bootstrap loads) needs \"libssl.so.1.1\""}},
      {"a library's RUNPATH: no RPATH serves its needs, not even the program's", "provided.al2023",
       {Bootstrap(rpath_wrap), {.name = "lib/libwrap.so", .data = Built("libwrap_runpath.so", "")},
        {.name = "vendor/libssl.so.1.1", .data = ssl11}},
       {kCodeLibrariesId}, {"\"lib/libwrap.so\" (a library bootstrap loads) needs \"libssl.so.1.1\""}},
      {"a name already loaded serves a library's need", "provided.al2023",
       {Bootstrap(runpath_wrap_and_ssl), {.name = "lib/libwrap.so", .data = wrap},
        {.name = "vendor/libssl.so.1.1", .data = ssl11}},
       {}},
      {"a library shipped nowhere, not known to be part of the runtime", "provided.al2023", {Bootstrap(needs_foo)},
       {kCodeLibrariesId},
       {"bootstrap needs \"libfoo.so.1\" (not shipped, and not known to be part of provided.al2023)",
        "Ship \"libfoo.so.1\" in the code's lib/ folder (built on Amazon Linux 2023), link it statically, or build "
        "bootstrap on Amazon Linux 2023"}},
      {"a library that is a link to itself", "provided.al2023",
       {Bootstrap(needs_ssl11), {.name = "lib/libssl.so.1.1", .data = "libssl.so.1.1", .mode = 0120777}},
       {kCodeLibrariesId},
       {"(shipped at \"lib/libssl.so.1.1\" as a link loop: the kernel gives up after 40 links)",
        "Put the library itself at \"lib/libssl.so.1.1\", not a link that leads back to it."},
       "bootstrap", false, true},
      {"a library that is a link to nothing", "provided.al2023",
       {Bootstrap(needs_ssl11), {.name = "lib/libssl.so.1.1", .data = "libssl.so.1.1.0", .mode = 0120777},
        {.name = "vendor/libssl.so.1.1", .data = ssl11}},
       {kCodeLibrariesId}, {"(shipped at \"lib/libssl.so.1.1\" as a link to nothing the code holds)"}, "bootstrap", false,
       true},
      {"a shipped library needing exactly the runtime's glibc", "provided.al2023",
       {Bootstrap(needs_threads), {.name = "lib/libthreads.so", .data = threads}}, {}},
      {"a shipped library needing a newer glibc", "provided.al2023",
       {Bootstrap(needs_threads),
        {.name = "lib/libthreads.so", .data = code_fixtures::Patched(threads, "GLIBC_2.34", "GLIBC_2.35")}},
       {kCodeGlibcId}, {"\"lib/libthreads.so\" (a library bootstrap loads) needs glibc 2.35"}},
      {"lib/ not searchable by all", "provided.al2023",
       {Bootstrap(needs_ssl11), {.name = "lib/", .mode = 040700}, {.name = "lib/libssl.so.1.1", .data = ssl11}},
       {kCodePermissionsId}, {"not searchable by all (no x for others): \"lib\" (mode 0700)"}},
      {"a library not readable by all", "provided.al2023",
       {Bootstrap(needs_ssl11), {.name = "lib/libssl.so.1.1", .data = ssl11, .mode = 0640}}, {kCodePermissionsId},
       {"a file the function's start reads is not readable by all: \"lib/libssl.so.1.1\""}},
      {"OpenSSL 1.0.0 on Amazon Linux 2023", "provided.al2023",
       {Bootstrap(Built("needs_ssl100", link + "uses_ssl.c libssl.so.1.0.0"))}, {kCodeLibrariesId},
       {"bootstrap needs \"libssl.so.1.0.0\""}},
      {"OpenSSL 1.1 on Amazon Linux 2", "provided.al2", {Bootstrap(on_al2(needs_ssl11))}, {kCodeLibrariesId},
       {"bootstrap needs \"libssl.so.1.1\" (which provided.al2 does not have"}},
      {"OpenSSL 3 on Amazon Linux 2", "provided.al2",
       {Bootstrap(on_al2(Built("needs_ssl3", link + "uses_ssl.c libssl.so.3")))}, {kCodeLibrariesId},
       {"bootstrap needs \"libssl.so.3\" (which provided.al2 does not have"}},

      // What keeps bootstrap from starting though it is there.
      {"bootstrap, a link loop", "provided.al2023",
       {{.name = "bootstrap", .data = "app", .mode = 0120777}, {.name = "app", .data = "bootstrap", .mode = 0120777}},
       {kCodeNoEntrypointId}, {"bootstrap is a link loop"}, "bootstrap", false, true},
      {"bootstrap, a link to a link to nothing", "provided.al2023",
       {{.name = "bootstrap", .data = "bin/app", .mode = 0120777}, {.name = "bin/app", .data = "../gone", .mode = 0120777}},
       {kCodeNoEntrypointId}, {"bootstrap is a link to \"gone\", which the archive does not hold"}, "bootstrap", false, true},
      {"bootstrap cut short", "provided.al2023", {Bootstrap(static_program.substr(0, static_program.size() / 2))},
       {kCodeArchitectureId}, {"bootstrap is not a complete program: a loadable segment reaches past its end"}},
      {"a #! line with a carriage return", "provided.al2023", {Bootstrap("#!/bin/sh\r\necho started\r\n")},
       {kCodeArchitectureId}, {"the kernel looks for an interpreter named \"/bin/sh\\r\""}},
      {"a #! line with an argument and a carriage return", "provided.al2023", {Bootstrap("#!/bin/sh -e\r\necho started\r\n")},
       {kCodeArchitectureId},
       {"the kernel runs \"/bin/sh\" with the argument \"-e\\r\", carriage return included", "Runtime.ExitError"}},
      {"a #! line through env with a carriage return", "provided.al2023",
       {Bootstrap("#!/usr/bin/env sh\r\necho started\r\n")}, {kCodeArchitectureId},
       {"the kernel runs \"/usr/bin/env\", which looks for a program named \"sh\\r\""}},
      {"a #! line with an argument, Unix line ends", "provided.al2023", {Bootstrap("#!/bin/sh -e\necho started\r\n")},
       {}},
      {"bootstrap of mode 0744", "provided.al2023", {Bootstrap(dynamic, 0744)}, {kCodePermissionsId},
       {"bootstrap has mode 0744, not executable by all"}},
      {"a version name without a minor", "provided.al2023",
       {Bootstrap(code_fixtures::Patched(dynamic, "GLIBC_2.34", std::string("GLIBC_3\0\0\0", 10)))}, {kCodeGlibcId},
       {"needs glibc 3.0 (symbol version \"GLIBC_3\")"}},
      {"bootstrap in a folder beside files at the root", "provided",
       {{.name = "dist/bootstrap", .data = dynamic, .mode = 0755}, {.name = "README", .data = "x"}},
       {kCodeNoEntrypointId}, {"holds \"dist/bootstrap\": move it to the root"}},
      {"zipped on macOS, with modes", "provided.al2023",
       {{.name = "bootstrap", .data = "#!/bin/sh\n", .mode = 0100755, .made_by = 19}}, {}, {}, "bootstrap", false, true},
      {"zipped on macOS, without modes", "provided.al2023",
       {{.name = "bootstrap", .data = "#!/bin/sh\n", .mode = 0, .made_by = 19}}, {kCodePermissionsId},
       {"records no Unix permissions at all"}, "bootstrap", false, true},

      // Where the Node.js runtime finds the handler's module.
      {"a handler whose folder name holds a dot", "nodejs22.x", {{.name = "v1.2/index.js", .data = "x"}}, {}, {},
       "v1.2/index.handler"},
      {"a folder with index.js", "nodejs22.x", {{.name = "mypkg/index.js", .data = "x"}}, {}, {}, "mypkg.handler"},
      {"a folder with a package.json main", "nodejs22.x",
       {{.name = "app/package.json", .data = R"({"name": "app", "main": "./server"})"}, {.name = "app/server.js", .data = "x"}},
       {}, {}, "app.handler"},
      {"a package in node_modules", "nodejs20.x",
       {{.name = "node_modules/mypkg/package.json", .data = R"({"main": "lib/main.js"})"},
        {.name = "node_modules/mypkg/lib/main.js", .data = "x"}},
       {}, {}, "mypkg.handler"},
      {"a package in node_modules without main or index", "nodejs20.x",
       {{.name = "node_modules/mypkg/README.md", .data = "x"}}, {kCodeNoEntrypointId},
       {"no folder \"mypkg\" with an index.js or a package.json exports or main that leads to a file, and no package \"mypkg\" in node_modules: the Node.js runtime finds nothing to load"}, "mypkg.handler"},
      {"a package whose exports is a string, without main", "nodejs22.x",
       {{.name = "node_modules/pkg/package.json", .data = R"({"exports": "./dist/entry.js"})"},
        {.name = "node_modules/pkg/dist/entry.js", .data = "x"}},
       {}, {}, "pkg.handler"},
      {"a package whose exports are conditions, the first that resolves taken", "nodejs22.x",
       {{.name = "node_modules/pkg/package.json",
         .data = R"({"exports": {"types": "./index.d.ts", "require": "./cjs/gone.cjs", "import": "./esm/index.mjs"}})"},
        {.name = "node_modules/pkg/index.d.ts", .data = "x"}, {.name = "node_modules/pkg/esm/index.mjs", .data = "x"}},
       {}, {}, "pkg.handler"},
      {"a package whose exports map its subpaths", "nodejs24.x",
       {{.name = "app/package.json", .data = R"({"exports": {".": {"node": {"default": "./lib/main.js"}}, "./x": "./x.js"}})"},
        {.name = "app/lib/main.js", .data = "x"}},
       {}, {}, "app.handler"},
      {"a package whose exports lead nowhere, without main or index", "nodejs22.x",
       {{.name = "node_modules/pkg/package.json", .data = R"({"exports": {"browser": "./browser.js"}})"},
        {.name = "node_modules/pkg/browser.js", .data = "x"}},
       {kCodeNoEntrypointId}, {"and no package \"pkg\" in node_modules"}, "pkg.handler"},
      {"a bare name from the handler's folder's node_modules", "nodejs22.x",
       {{.name = "src/node_modules/pkg/index.js", .data = "x"}}, {}, {}, "src/pkg.handler"},
      {"a bare name from the code's root node_modules", "nodejs22.x", {{.name = "node_modules/pkg.js", .data = "x"}}, {},
       {}, "src/pkg.handler"},
      {"a bare name from the code's root", "nodejs22.x", {{.name = "pkg/index.js", .data = "x"}}, {}, {},
       "src/pkg.handler"},
      {"a bare name in another folder's node_modules", "nodejs22.x",
       {{.name = "other/node_modules/pkg/index.js", .data = "x"}}, {kCodeNoEntrypointId},
       {"and no package \"pkg\" in node_modules of the code's root or of \"src\""}, "src/pkg.handler"},
      {"the module's folder not searchable by all", "nodejs22.x",
       {{.name = "src/", .mode = 040750}, {.name = "src/app.js", .data = "x"}}, {kCodePermissionsId},
       {"\"src\" (mode 0750)"}, "src/app.handler"},
  };
}

// Writes the entries of a zip case as a real folder, in two passes: files and links first, the
// folders' modes last. Each entry must have a mode, since it is dereferenced unchecked; the row
// without modes is therefore marked zip_only.
void LayOut(const std::string& dir, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    const std::string path = dir + "/" + e.name;
    // For a folder entry the parent path is the folder itself: "lib/" gives dir/lib/, whose parent
    // is dir/lib. This one call thus creates the folders that have entries and those that are
    // merely implied by a file's name.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Nothing to write for a folder. Its mode has to wait for the second pass, as a mode without
    // write or search permission would keep later entries from being created in it.
    if (e.name.ends_with('/')) continue;
    // As in a zip, a link's data is the path it points to. The loop must go on without the chmod
    // below, which follows links and would change the target or fail where there is none.
    if (S_ISLNK(*e.mode)) {
      std::filesystem::create_symlink(e.data, path);
      continue;
    }
    // The mode is set by a separate chmod because the mode a file is created with is narrowed by
    // the umask. Masking with 07777 drops the type bits an archive's mode may carry.
    code_fixtures::WriteFile(path, e.data);
    ::chmod(path.c_str(), *e.mode & 07777);
  }
  // Folders get their modes once their files are in them.
  for (const Entry& e : entries) {
    // Folders without an entry of their own are not touched here and keep the mode that
    // create_directories and the umask gave them.
    if (e.name.ends_with('/')) ::chmod((dir + "/" + e.name).c_str(), *e.mode & 07777);
  }
}

// Runs each row through the overload of CheckCode that takes a path, first as a zip and then,
// unless it is zip_only, as a folder with the same entries. Both must give the same identifiers;
// the texts are compared for the zip alone.
TEST(CheckCode, ArchivesAndFolders) {
  for (const Case& c : Cases()) {
    // The expected architecture is relative to the build machine: a row passes on x86-64 and on
    // arm64 because its programs are built for the host too.
    const CodeTarget target{.runtime = c.runtime, .architecture = c.other_architecture ? Other() : Host(), .handler = c.handler};
    // A new folder for each row, so that no file of an earlier row can stand in for one this row
    // leaves out.
    testing_support::TempDir dir;
    {
      // The trace lasts to the end of the enclosing block. Without the extra braces a failure in
      // the folder half would carry the "(zip)" label as well.
      SCOPED_TRACE(std::string(c.name) + " (zip)");
      const std::string zip = dir.path() + "/code.zip";
      code_fixtures::WriteFile(zip, c.entries.empty() ? std::string("PK not a zip") : code_fixtures::Zip(c.entries, c.zip64));
      const auto warnings = CheckCode(zip, target);
      // Compares whole sets, so an unexpected warning fails too. The messages are printed with the
      // failure, since identifiers alone rarely show which file or library the check stumbled
      // over.
      EXPECT_EQ(Ids(warnings), c.ids) << AllText(warnings);
      // Each text may stand in any of the row's warnings, and their order does not matter.
      for (const std::string& text : c.says) EXPECT_NE(AllText(warnings).find(text), std::string::npos) << text << "\n" << AllText(warnings);
    }
    if (c.zip_only) continue;
    SCOPED_TRACE(std::string(c.name) + " (folder)");
    const std::string folder = dir.path() + "/code";
    std::filesystem::create_directories(folder);
    LayOut(folder, c.entries);
    // The folder goes in by its path like the zip; the check finds out by itself which of the two
    // it was given.
    const auto warnings = CheckCode(folder, target);
    EXPECT_EQ(Ids(warnings), c.ids) << AllText(warnings);
  }
}

// The end of the central directory is found behind an archive comment of any length a zip can
// hold (the zip library alone finds it behind at most 65,513 bytes), in an archive smaller than
// what is read at once as in a larger one.
TEST(CheckCode, ArchiveComments) {
  testing_support::TempDir dir;
  const std::string zip = dir.path() + "/code.zip";
  // A shell script as bootstrap keeps machine, glibc and libraries out of this test, so a warning
  // here can come only from how the archive is read.
  const std::vector<Entry> small = {Bootstrap("#!/bin/sh\n")};
  const std::vector<Entry> large = {Bootstrap("#!/bin/sh\n"), {.name = "data", .data = std::string(40000, 'x'), .mode = 0644}};
  for (const auto* entries : {&small, &large}) {
    // The lengths sit around the edges. The end record is 22 bytes, so a comment of 65,513 bytes
    // makes 65,535 together, 65,514 is the first length past what the library alone handles, and
    // 65,535 is the most the 16-bit length field can hold.
    for (const size_t comment : {size_t{0}, size_t{1000}, size_t{20000}, size_t{65513}, size_t{65514}, size_t{65535}}) {
      SCOPED_TRACE(std::to_string(entries->size()) + " entries, a comment of " + std::to_string(comment));
      // Built anew for each length, because the two bytes patched below differ every time. The
      // patch relies on the writer adding no comment itself, so that the length field is the last
      // thing in the archive.
      std::string bytes = code_fixtures::Zip(*entries);
      // The end record's last field is the comment's length.
      bytes[bytes.size() - 2] = static_cast<char>(comment & 0xff);
      // The field is little-endian, low byte first: 20000 is 0x4e20, stored as 20 4e. It must
      // equal the number of bytes appended next, or the record would not end where the file does.
      bytes[bytes.size() - 1] = static_cast<char>(comment >> 8);
      code_fixtures::WriteFile(zip, bytes + std::string(comment, 'c'));
      // Leaves the architecture at its default, which is fine on any build machine: a script has
      // no machine to compare.
      const auto warnings = CheckCode(zip, {.runtime = "provided.al2023"});
      EXPECT_TRUE(warnings.empty()) << AllText(warnings);
    }
  }
}

TEST(CheckCode, WarningsComeInTheirOrderOneForEachKind) {
  // No bootstrap, two unreadable files, over 250 MB: each kind once, in the identifiers' order.
  testing_support::TempDir dir;
  const std::string zip = dir.path() + "/code.zip";
  // The size claimed for "a" plus the one byte of "b" makes 262144001, one over the limit. That
  // "a" really holds a single byte goes unnoticed, because its data is not needed and the sum
  // comes from the central directory.
  code_fixtures::WriteFile(zip, code_fixtures::Zip({{.name = "a", .data = "x", .mode = 0600, .claimed_size = 262144000},
                                                    {.name = "b", .data = "x", .mode = 0640}}));
  const auto warnings = CheckCode(zip, {.runtime = "provided.al2023"});
  // A fatal assertion, since the lines below index the vector and would read past its end if a
  // warning were missing.
  ASSERT_EQ(warnings.size(), 3u) << AllText(warnings);
  // The order is that of FindingKinds(): entry point, permissions, size. The kinds between them
  // say nothing, as there is no bootstrap whose machine, glibc or libraries could be judged.
  EXPECT_EQ(warnings[0].id, kCodeNoEntrypointId);
  EXPECT_EQ(warnings[1].id, kCodePermissionsId);
  // Two files with the same trouble share one warning, listed in the order of the archive, each
  // with its mode.
  EXPECT_NE(warnings[1].message.find("files are not readable by all: \"a\" (mode 0600), \"b\" (mode 0640)"),
            std::string::npos) << warnings[1].message;
  // Comes last although the size is known from the directory before anything is unpacked: the
  // table sets the order, not the moment of discovery.
  EXPECT_EQ(warnings[2].id, kCodeSizeId);
}

// Archives made to cost: each ends with its warning, and what is read stays small (the
// benchmark measures the time and memory of a synth of them).
TEST(CheckCode, HostileArchives) {
  testing_support::TempDir dir;
  std::vector<Entry> many;
  // More entries than the 65,535 a plain end record can count, which is why this archive is
  // written as zip64. They are empty and stored, so the cost lies in the directory alone.
  for (int i = 0; i < 100000; ++i) many.push_back({.name = "f" + std::to_string(i), .data = "", .deflate = false});
  // Placed last, so that it is found only if the whole directory is walked; a check that gave up
  // early would report a missing bootstrap and fail the row.
  many.push_back(Bootstrap("#!/bin/sh\n"));
  // Whole at this point, and damaged in two ways below. Its first half lacks the central
  // directory, which lies at the end. With 1000 bytes taken out after the first 100, the directory
  // is still there but its recorded offsets no longer match.
  const std::string truncated = code_fixtures::Zip({Bootstrap(Program(Link::kDynamic))});
  const std::string broken_data = [] {
    // The directory stays intact and still lists bootstrap; the damage shows only when its data is
    // inflated.
    std::string zip = code_fixtures::Zip({Bootstrap(std::string(100000, 'x'))});
    // The local header takes 30 bytes and the name "bootstrap" 9, so without an extra field the
    // data starts at offset 39, and these two bytes are its second and third.
    zip[40] = '\xff';  // inside the deflated data
    zip[41] = '\xff';
    return zip;
  }();
  // The bootstrap a link whose local header does not match the central directory: the link's
  // own bytes, the path it holds, cannot be read.
  const std::string broken_link = [] {
    // The link must be the first entry, because byte 0 of the archive, overwritten below, belongs
    // to the first local header.
    std::string zip = code_fixtures::Zip({{.name = "bootstrap", .data = "bin/app", .mode = 0120777},
                                          {.name = "bin/app", .data = "#!/bin/sh\n", .mode = 0755}});
    // Spoils the PK signature of that header. The directory still names both files, so the archive
    // opens and bootstrap is known to be a link, but where it leads cannot be learned. The
    // expected finding is therefore the unreadable archive, not a missing entry point.
    zip[0] = 'X';
    return zip;
  }();
  // Two rows expect two findings. 300 MiB is 314572800 bytes, over the size limit, and zeros are
  // neither ELF nor script. A claim of 0xfffffff0 bytes also breaks the limit, while the 10 bytes
  // really there contradict it; the value stays below 0xffffffff, which in a zip means that the
  // size stands in a zip64 field.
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
      {"a bootstrap link with a broken local header", broken_link, {kCodeNotZipId}},
      {"sizes that lie: 4 GiB claimed of 10 bytes",
       code_fixtures::Zip({[] { Entry e = Bootstrap("#!/bin/sh\n"); e.claimed_size = 0xfffffff0; return e; }()}),
       {kCodeNotZipId, kCodeSizeId}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = dir.path() + "/code.zip";
    code_fixtures::WriteFile(zip, c.zip);
    // The host's architecture is given because some of these archives hold a program built here,
    // and a mismatch would add a finding that has nothing to do with the damage.
    const auto warnings = CheckCode(zip, {.runtime = "provided.al2023", .architecture = Host()});
    // Getting this far is half of the test: the call must return with warnings, where a crash, an
    // exception or an endless loop would end the run.
    EXPECT_EQ(Ids(warnings), c.ids) << AllText(warnings);
  }
}

// A folder's size counts each path as the toolkit's zip gives it: a link to a file inside the
// folder counts the file again, a link to a folder the files below it; a link back to a folder
// above it is not counted round and round.
TEST(CheckCode, FolderSizeCountsEachPathTheZipHolds) {
  testing_support::TempDir dir;
  const std::string code = dir.path() + "/code";
  const uint64_t third = 87381334;  // three times: 262144002 bytes, two over the limit
  std::filesystem::create_directories(code + "/big");
  std::filesystem::resize_file(dir.Write("code/big/data.bin", ""), third);  // sparse: nothing to write
  // Gives the handler index.handler its module, so that size is the one thing left to find, and
  // adds the single byte that shows up at the end of the expected sum.
  dir.Write("code/index.js", "x");
  // Counts data.bin a second time, under the name copy.bin: the zip follows the link and holds the
  // bytes again.
  std::filesystem::create_symlink("big/data.bin", code + "/copy.bin");
  // Counts it a third time, as again/data.bin, the path the file has below the linked folder.
  std::filesystem::create_symlink("big", code + "/again");
  // Resolved from big/, so it points back to the code folder itself. Followed without a stop it
  // would give big/up/big/up and so on; it must add nothing to the size.
  std::filesystem::create_symlink("..", code + "/big/up");
  const auto warnings = CheckCode(code, {.runtime = "nodejs22.x", .handler = "index.handler"});
  EXPECT_EQ(Ids(warnings), std::set<std::string>{kCodeSizeId}) << AllText(warnings);
  // The exact sum is 3 * 87381334 + 1 = 262144003. A link counted once too few or too often would
  // change the number, even where the identifier stayed the same.
  EXPECT_NE(AllText(warnings).find("holds 262144003 bytes"), std::string::npos) << AllText(warnings);

  // Without the link to the folder, 2 * 87381334 + 1 = 174762669 bytes remain, under the limit.
  // The link back up is still in place, so this also shows that it brings no finding of its own.
  std::filesystem::remove(code + "/again");
  EXPECT_EQ(Ids(CheckCode(code, {.runtime = "nodejs22.x", .handler = "index.handler"})), std::set<std::string>{});
}

TEST(CheckCode, MissingPathIsRefused) {
  // A path that cannot be read is an error of the run and not a finding about the code, so it must
  // come as an exception and not as a warning like codeNotZip.
  EXPECT_THROW(CheckCode("/nonexistent/code.zip", {.runtime = "provided.al2023"}), synth::Error);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::lambda::code
