// The program's helpers on their own: the stage and its settings from a context, the policy
// directory's listing, one policy file's decoding, and the fatal line.
#include "cdkutils/cdkutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "synth/error.h"
#include "tests/support.h"

namespace cdkutils {
namespace {
namespace QUENZEL_FILE_LOCAL {

namespace fs = std::filesystem;
using synth::Json;
using ::testing::HasSubstr;

/// How reading `context` ended: "" when it succeeded, else "fatal: " or "refused: " and the message.
std::string Outcome(const Json& context) {
  // A prefix marks which of the two exception types was caught, so a failure reads as non-empty
  // even if its message were empty, and "" can mean nothing but success. An exception of another
  // type passes through and fails the calling test.
  try {
    NewCDKEnvironment(context);
  } catch (const FatalError& e) {
    return std::string("fatal: ") + e.what();
  } catch (const synth::Error& e) {
    return std::string("refused: ") + e.what();
  }
  return "";
}

TEST(NewCDKEnvironment, MissingEntriesAreFatalAndIllTypedOnesRefused) {
  // A brace list of pairs that start with a string becomes a JSON object, so this is {"rolename":
  // "r"}; the nested braces in the rows below build their contexts the same way.
  const Json dev = {{"rolename", "r"}};
  // The rows also fix the order of the checks: "null stage" has no environments either, yet the
  // stage is what gets reported. An empty stage counts as present, so "null environments" gets
  // past the stage check and its message ends in the blank where the stage name would stand.
  const struct {
    const char* name;
    Json context;
    std::string outcome;
  } cases[] = {
      {"no stage", {{"environments", {{"dev", dev}}}}, "fatal: application stage was nil -- pass a stage to CDK via context"},
      {"null stage", {{"stage", nullptr}}, "fatal: application stage was nil -- pass a stage to CDK via context"},
      {"stage a number", {{"stage", 3}}, "refused: type mismatch: context value \"stage\" must be a string, got a number"},
      {"no environments", {{"stage", "dev"}}, "fatal: no environments context found dev"},
      {"null environments", {{"stage", ""}, {"environments", nullptr}}, "fatal: no environments context found "},
      {"environments a list", {{"stage", "dev"}, {"environments", Json::array()}},
       "refused: type mismatch: context value \"environments\" must be an object, got an array"},
      {"a stage that is a text", {{"stage", "dev"}, {"environments", {{"dev", dev}, {"prod", "p"}}}},
       "refused: type mismatch: environments[\"prod\"] must be an object, got a string"},
      // Every stage is read, not only this run's.
      {"a number in another stage", {{"stage", "dev"}, {"environments", {{"dev", dev}, {"prod", {{"rolename", 5}}}}}},
       "refused: type mismatch: environments[\"prod\"][\"rolename\"] must be a string, got a number"},
      {"complete", {{"stage", "dev"}, {"environments", {{"dev", dev}}}}, ""},
      {"an empty table", {{"stage", "dev"}, {"environments", Json::object()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.context), c.outcome);
  }
}

TEST(NewCDKEnvironment, EveryStageWithItsSettingsAndEmptyTextsForWhatIsMissing) {
  const Stage stage = NewCDKEnvironment(Json::parse(R"({
      "stage": "dev",
      "environments": {"dev": {"rolename": "role-dev", "extra": "kept", "empty": ""},
                       "prod": {"rolename": "role-prod"}, "bare": {}}})"));
  EXPECT_EQ(stage.name, "dev");
  EXPECT_EQ(stage.environments.All().size(), 3u);
  EXPECT_EQ(stage.Settings().Get("rolename"), "role-dev");
  EXPECT_EQ(stage.Settings().Get("extra"), "kept");
  EXPECT_EQ(stage.Settings().Get("empty"), "");
  // A setting that is absent reads the same as "empty" above, which is present with no text; Get
  // alone cannot tell them apart.
  EXPECT_EQ(stage.Settings().Get("functionname"), "");
  EXPECT_EQ(stage.environments.Of("prod").Get("rolename"), "role-prod");
  EXPECT_TRUE(stage.environments.Of("bare").Env.empty());
  // Looking up what is not there changes nothing.
  EXPECT_TRUE(stage.environments.Of("staging").Env.empty());
  EXPECT_EQ(stage.environments.All().size(), 3u);
}

// Unlike a context without "environments", a stage that the table lacks is no failure:
// construction succeeds and the lookups fall back to empty settings.
TEST(NewCDKEnvironment, StageWithoutAnEntryHasEmptySettings) {
  const Stage stage = NewCDKEnvironment(Json::parse(R"({"stage": "qa", "environments": {"dev": {"rolename": "r"}}})"));
  EXPECT_EQ(stage.name, "qa");
  EXPECT_TRUE(stage.Settings().Env.empty());
  EXPECT_EQ(stage.Settings().Get("rolename"), "");
}

class PolicyDirectory : public ::testing::Test {
 protected:
  // The listing takes a path relative to the working directory, as the program gives it.
  std::string Relative(const std::string& sub = "") const {
    // fs::relative resolves both paths but accepts a last part that does not exist, which the
    // missing-directory test relies on. From /work/build, a directory /tmp/t would come out as
    // ../../tmp/t.
    return fs::relative(fs::path(dir_.path()) / sub, fs::current_path()).string();
  }
  void Write(const std::string& name, const std::string& content) const {
    // The temporary stream is destroyed at the end of the statement, so the content is flushed and
    // the file closed before a test lists the directory.
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << content;
  }
  // googletest builds a new fixture object for each test, so files written by one test do not show
  // up in another's listing.
  testing_support::TempDir dir_;
};

TEST_F(PolicyDirectory, ListsFilesInByteOrderAndPassesOverDirectories) {
  for (const char* name : {"b.json", "a.json", "10", "9", ".hidden", "Z"}) Write(name, "{}");
  // This has to come before the next Write, because an ofstream does not create parent
  // directories.
  fs::create_directory(dir_.path() + "/sub");
  Write("sub/inner.json", "{}");
  // The target is resolved from the link's own directory, so the link does lead to the
  // sub-directory; a listing that followed links would drop it.
  fs::create_symlink("sub", dir_.path() + "/link-to-sub");  // a link counts as a file

  std::vector<std::string> names;
  for (const PolicyFile& file : ListPolicyFiles(synth::MachineFileSystem(), Relative())) {
    names.push_back(file.name);
    EXPECT_EQ(file.path, Relative() + "/" + file.name);
  }
  // Byte order is neither numeric nor alphabetical: '.' (0x2E), '1' (0x31), '9' (0x39), 'Z'
  // (0x5A), 'a' (0x61), hence "10" before "9" and "Z" before "a.json". The files were written in
  // another order, so the listing has to sort them.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "10", "9", "Z", "a.json", "b.json", "link-to-sub"}));
}

TEST_F(PolicyDirectory, MissingDirectoryIsFatalAndNamesIt) {
  try {
    ListPolicyFiles(synth::MachineFileSystem(), Relative("missing"));
    // Reached when nothing was thrown; without it the test would pass on a listing that quietly
    // came back empty.
    FAIL() << "listed a missing directory";
  } catch (const FatalError& e) {
    EXPECT_THAT(e.what(), HasSubstr(Relative("missing")));
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
}

TEST(DecodePolicy, ContentThatIsNotAnObjectIsFatalAndTheLibrarysRefusalsAreNot) {
  const struct {
    const char* name;
    const char* content;
    std::string outcome;
  } cases[] = {
      {"invalid JSON", "not json", "fatal: p.json: "},
      {"empty file", "", "fatal: p.json: "},
      {"a list", "[]", "fatal: p.json: the policy must be a JSON object, got an array"},
      {"a text", "\"x\"", "fatal: p.json: the policy must be a JSON object, got a string"},
      {"a number", "5", "fatal: p.json: the policy must be a JSON object, got a number"},
      // null decodes to an empty table, which the library refuses for want of statements.
      {"null", "null", "refused: Unable to build a policy document: it has no \"Statement\""},
      {"statement not a list", R"({"Statement": {}})", "refused: Statement must be an array"},
      {"valid", R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when DecodePolicy returns, which is what the "valid" row expects.
    std::string outcome;
    try {
      DecodePolicy(c.content, "p.json");
    } catch (const FatalError& e) {
      outcome = std::string("fatal: ") + e.what();
    } catch (const synth::Error& e) {
      outcome = std::string("refused: ") + e.what();
    }
    // Reader messages carry the reader's own text after the path.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    // The prefix comparison above accepts anything when the expected text is empty, since it then
    // compares zero characters. This check makes "valid" fail on a refusal.
    EXPECT_EQ(outcome.empty(), c.outcome.empty()) << outcome;
  }
}

TEST(FatalLine, DateTimeBlankMessageAndOneLineBreak) {
  // Checks the shape of the stamp and not its digits, because the line is in local time and the
  // digits depend on the machine's time zone.
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  const struct {
    const char* name;
    std::string message;
    std::string shown;  // a regular expression
  } cases[] = {
      {"plain", "no stage", "no stage"},
      // Whatever a message holds, the stop is one line: breaks and controls are shown escaped.
      {"line breaks", "no environments context found a\nb\r\n", R"(no environments context found a\\nb\\r\\n)"},
      {"escape sequence", "stage \x1b[31mred", R"(stage \\u001b\[31mred)"},
      {"bytes that are no UTF-8", "file \xff.json", R"(file \\xFF\.json)"},
      {"quotes stay", "got \"x\"", R"(got "x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = FatalLine(c.message, 1700000000);
    // regex_match has to cover the whole line, so a second line break or trailing text fails. In
    // the patterns, \\n stands for a backslash followed by the letter n, while the "\n" added here
    // is the real break that ends the line.
    EXPECT_TRUE(std::regex_match(line, std::regex(stamp + c.shown + "\n"))) << line;
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace cdkutils
