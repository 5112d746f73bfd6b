// Every deploy-time warning quotes what it takes from the input through the messages' one
// escaping, bounded excerpt (synth/excerpt.h): the toolkit prints warnings on the user's
// terminal, so a value that reorders the text (U+202E, U+2066, U+200F), breaks the line
// (U+2028) or starts a terminal control (U+009B) is shown escaped, and a 100 kB value is cut to
// an excerpt with its size. A check that quotes a value its own way (a JSON write, a plain
// copy) fails here.
//
// Kinds that quote nothing of the input get hostile input too, so that a value added to their
// text later is held to the same rule. The deprecated-runtime warning names only runtimes of the
// program's own table, and the template-size warning only figures.
#include "synth/deploy_warning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "synth/iam/limits.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"
#include "synth/lambda/code/check.h"
#include "synth/lambda/code/fixtures_test.h"
#include "synth/lambda/limits.h"
#include "synth/lambda/runtime.h"
#include "synth/text.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

using ::testing::HasSubstr;
using ::testing::Not;

// U+202E, U+2066, U+200F, U+2028 and U+009B between letters.
const std::string kHostile = "a\u202E" "b\u2066" "c\u200F" "d\u2028" "e\u009B" "f";
// What the excerpt shows of kHostile.
const std::string kHostileShown = R"(a\u202eb\u2066c\u200fd\u2028e\u009bf)";
// kHostile followed by 100 kB.
const std::string kLong = kHostile + std::string(100 * 1024, 'x');

std::string CutNote(size_t bytes) { return "... (" + std::to_string(bytes) + " bytes)"; }

// A code archive of `entries` in a directory of its own, checked on `target`.
std::vector<DeployWarning> CheckArchive(const std::vector<code_fixtures::Entry>& entries,
                                        const lambda::code::CodeTarget& target) {
  testing_support::TempDir dir;
  return lambda::code::CheckCode(dir.Write("code.zip", code_fixtures::Zip(entries)), target);
}

lambda::Architecture Host() {
  const std::string elf = code_fixtures::Program(code_fixtures::Link::kStatic);
  return static_cast<unsigned char>(elf[18]) == EM_AARCH64 ? lambda::Architecture::kArm64
                                                           : lambda::Architecture::kX86_64;
}

// A dynamically linked program for this machine asking for the dynamic loader `loader`, of the
// length of glibc's loader's path.
std::string ProgramWithLoader(std::string loader) {
  const std::string glibc(lambda::DynamicLoader(Host()));
  loader.resize(glibc.size(), 'x');
  return code_fixtures::Patched(code_fixtures::Program(code_fixtures::Link::kDynamic), glibc, loader);
}

iam::PolicyDocument Document(const Json& statement) {
  return iam::PolicyDocument::FromJson(Json{{"Statement", Json::array({statement})}});
}

struct HostileCase {
  const char* name;
  const char* id;
  std::function<std::vector<DeployWarning>()> warnings;
  /// What the warning of `id` shows of the input; empty for a kind that quotes nothing.
  std::vector<std::string> shows;
};

std::vector<DeployWarning> Optional(std::optional<DeployWarning> w) {
  return w ? std::vector<DeployWarning>{*w} : std::vector<DeployWarning>{};
}

std::vector<HostileCase> Cases() {
  using code_fixtures::Entry;
  using lambda::code::CodeTarget;
  const lambda::Architecture host = Host();
  const std::string provided_long = "provided." + kLong;
  const std::string entry_name = kHostile + std::string(60000, 'x');  // a zip entry's name holds 64 KiB
  const Entry script{.name = "bootstrap", .data = "#!/bin/sh\n", .mode = 0100755};
  return {
      {"unknown runtime", lambda::kRuntimeUnknownId,
       [] { return Optional(lambda::RuntimeWarning(kLong, MakeDay(2026, 12, 1))); },
       {"\"" + kHostileShown, CutNote(kLong.size())}},
      {"policy name", iam::kPolicyNameId, [] { return Optional(iam::PolicyNameWarning(kLong)); },
       {"\"" + kHostileShown, CutNote(kLong.size())}},
      {"statement effect, a text", iam::kStatementEffectId,
       [] { return iam::EffectWarnings(kLong, Document({{"Action", "s3:*"}, {"Resource", "*"}, {"Effect", kLong}})); },
       {"Inline policy \"" + kHostileShown, "the Effect \"" + kHostileShown, CutNote(kLong.size())}},
      {"statement effect, an object", iam::kStatementEffectId,
       [] {
         return iam::EffectWarnings("p", Document({{"Action", "s3:*"}, {"Resource", "*"}, {"Effect", {{kLong, 1}}}}));
       },
       {"the Effect {\"" + kHostileShown, CutNote(WriteJson(Json{{kLong, 1}}, 0).size())}},
      {"inline policies' size", iam::kInlinePoliciesSizeId,
       [] {
         return iam::InlinePolicyWarnings({{"p", Document({{"Action", "s3:*"}, {"Resource", kLong}, {"Effect", "Allow"}})}},
                                          false);
       },
       {}},
      {"environment size", lambda::kEnvironmentSizeId,
       [] { return Optional(lambda::EnvironmentSizeWarning({{kHostile, kLong}})); }, {}},
      {"not a zip, at a hostile path", lambda::code::kCodeNotZipId,
       [=] {
         testing_support::TempDir dir;
         return lambda::code::CheckCode(dir.Write(kHostile + ".zip", kLong),
                                        {.runtime = "provided.al2023", .architecture = host, .handler = "bootstrap"});
       },
       {kHostileShown + ".zip is not a zip archive"}},
      {"no bootstrap at the root on an unknown OS-only runtime", lambda::code::kCodeNoEntrypointId,
       [=] {
         return CheckArchive({{.name = "d" + entry_name + "/bootstrap", .data = "#!/bin/sh\n", .mode = 0100755}},
                             {.runtime = provided_long, .architecture = host, .handler = "bootstrap"});
       },
       {"on provided." + kHostileShown, CutNote(provided_long.size()), "holds \"d" + kHostileShown,
        CutNote(entry_name.size() + 11)}},
      {"a Node.js handler that names no module", lambda::code::kCodeNoEntrypointId,
       [=] {
         return CheckArchive({{.name = "index.js", .data = "", .mode = 0100644}},
                             {.runtime = "nodejs22.x", .architecture = host, .handler = kLong});
       },
       {"The handler \"" + kHostileShown, CutNote(kLong.size())}},
      {"a Node.js handler whose module is missing", lambda::code::kCodeNoEntrypointId,
       [=] {
         return CheckArchive({{.name = "index.js", .data = "", .mode = 0100644}},
                             {.runtime = "nodejs22.x", .architecture = host, .handler = kLong + ".handler"});
       },
       {"no module \"" + kHostileShown, CutNote(kLong.size() + 3), "for the handler \"" + kHostileShown,
        CutNote(kLong.size() + 8)}},
      {"bootstrap, a link to nothing", lambda::code::kCodeNoEntrypointId,
       [=] {
         return CheckArchive({{.name = "bootstrap", .data = kHostile + std::string(3000, 'x'), .mode = 0120777}},
                             {.runtime = "provided.al2023", .architecture = host, .handler = "bootstrap"});
       },
       {"a link to \"" + kHostileShown, CutNote(kHostile.size() + 3000)}},
      {"files not readable by all", lambda::code::kCodePermissionsId,
       [=] {
         return CheckArchive({script, {.name = entry_name, .data = "", .mode = 0100600}},
                             {.runtime = "provided.al2023", .architecture = host, .handler = "bootstrap"});
       },
       {"not readable by all: \"" + kHostileShown, CutNote(entry_name.size())}},
      {"bootstrap, a link to a file not executable", lambda::code::kCodePermissionsId,
       [=] {
         // A link's target is read up to 4 KiB.
         const std::string target = kHostile + std::string(3000, 'x');
         return CheckArchive({{.name = "bootstrap", .data = target, .mode = 0120777},
                              {.name = target, .data = "#!/bin/sh\n", .mode = 0100644}},
                             {.runtime = "provided.al2023", .architecture = host, .handler = "bootstrap"});
       },
       {"links to \"" + kHostileShown, CutNote(kHostile.size() + 3000)}},
      {"a loader of another name, on an unknown OS-only runtime", lambda::code::kCodeGlibcId,
       [=] {
         return CheckArchive({{.name = "bootstrap", .data = ProgramWithLoader("/" + kHostile), .mode = 0100755}},
                             {.runtime = provided_long, .architecture = host, .handler = "bootstrap"});
       },
       {"the dynamic loader \"/" + kHostileShown, "which provided." + kHostileShown, CutNote(provided_long.size())}},
      {"bootstrap neither ELF nor script", lambda::code::kCodeArchitectureId,
       [=] {
         return CheckArchive({{.name = "bootstrap", .data = kLong, .mode = 0100755}},
                             {.runtime = "provided.al2023", .architecture = host, .handler = "bootstrap"});
       },
       {}},
      {"code over Lambda's size", lambda::code::kCodeSizeId,
       [=] {
         return CheckArchive({script, {.name = entry_name, .data = "", .mode = 0100644, .claimed_size = 300000000}},
                             {.runtime = "provided.al2023", .architecture = host, .handler = "bootstrap"});
       },
       {}},
  };
}

TEST(DeployWarning, EveryKindQuotesItsInputEscapedAndCutShort) {
  for (const HostileCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<DeployWarning> warnings = c.warnings();
    bool found = false;
    for (const DeployWarning& w : warnings) {
      SCOPED_TRACE(w.id);
      const std::string& m = w.message;
      EXPECT_LT(m.size(), 4096u) << m.substr(0, 4096);
      EXPECT_EQ(ToWellFormedUtf8(m), m);
      for (const char* raw : {"\u202E", "\u2066", "\u200F", "\u2028", "\u009B"}) EXPECT_THAT(m, Not(HasSubstr(raw)));
      EXPECT_FALSE(std::any_of(m.begin(), m.end(), [](char ch) { return ch >= 0 && ch < 0x20; })) << m;
      if (w.id != c.id) continue;
      found = true;
      for (const std::string& part : c.shows) EXPECT_THAT(m, HasSubstr(part));
    }
    EXPECT_TRUE(found) << "no warning " << c.id;
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
