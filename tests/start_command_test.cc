// `aws-quenzel-ziru start`, run as a user runs it in the application folder: the stage's function
// synthesized, started from its staged archive and given the schedule's event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "synth/files.h"
#include "synth/json.h"
#include "synth/lambda/code/fixtures_test.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::RunProgram;
using testing_support::Workspace;

// A bootstrap in bash that speaks HTTP through bash's own /dev/tcp: it answers with the event
// it got and a variable of the function's own, then asks for the next event.
constexpr const char* kBootstrap = R"SH(#!/bin/bash
host=${AWS_LAMBDA_RUNTIME_API%:*} port=${AWS_LAMBDA_RUNTIME_API#*:}
exec 3<>/dev/tcp/$host/$port
printf 'GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n' >&3
id= body= in_body=
while IFS= read -r line || [[ -n $line ]]; do
  line=${line%$'\r'}
  if [[ -n $in_body ]]; then body+=$line
  elif [[ -z $line ]]; then in_body=1
  elif [[ $line == Lambda-Runtime-Aws-Request-Id:* ]]; then id=${line#*: }
  fi
done <&3
answer="{\"event\":$body,\"bucket\":\"$MAIL_BUCKET\"}"
exec 3<>/dev/tcp/$host/$port
printf 'POST /2018-06-01/runtime/invocation/%s/response HTTP/1.1\r\nHost: api\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s' \
  "$id" "${#answer}" "$answer" >&3
cat <&3 >/dev/null
exec 3<>/dev/tcp/$host/$port
printf 'GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: api\r\n\r\n' >&3
cat <&3 >/dev/null
)SH";

// gtest builds a new fixture object for every test, so each one gets a Workspace of its own. SetUp
// fills that folder, Start runs the program in it, and the test judges the returned status, stdout
// and stderr.
class StartCommandTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once and keeps the test body from running, so a machine
  // without /usr/bin/bwrap reports a skip and not a failure.
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
    // The Workspace constructor copies the policies and the archive but no cdk.json, so it is
    // added here.
    ws_.Write("cdk.json", synth::ReadFile(testing_support::SourceDir() + "/cdk.json"));
    // Replaces the archive the constructor copied in with one that holds just kBootstrap. Mode
    // 0100755 marks the entry as a regular file that is executable.
    ws_.Write("vuzizeviva/aws-quenzel-ziru.zip", code_fixtures::Zip({{.name = "bootstrap", .data = kBootstrap, .mode = 0100755}}));
  }
  // emplace adds a default only where the caller's map lacks the key. A test that passes
  // SENDGRID_PW as "" keeps the empty value, which the first failing case below relies on.
  testing_support::RunResult Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("CDK_DEFAULT_ACCOUNT", "123456789012");
    env.emplace("CDK_DEFAULT_REGION", "eu-west-1");
    env.emplace("SENDGRID_PW", "c2FtcGxl");
    args.insert(args.begin(), "start");
    return RunProgram(testing_support::ProgramPath(), ws_.path(), env, 60, args);
  }
  Workspace ws_;
};

// Stdout is parsed whole, so it has to hold the function's answer alone; the timing messages are
// looked for on stderr. The expected account and region are the ones Start puts in the
// environment.
TEST_F(StartCommandTest, StartsTheStagesFunctionWithTheSchedulesEvent) {
  const auto run = Start({"-c", "stage=dev"});
  ASSERT_EQ(run.status, 0) << run.err;
  const synth::Json answer = synth::Json::parse(run.out);
  const synth::Json& event = answer["event"];
  EXPECT_EQ(event["source"], "aws.events");
  EXPECT_EQ(event["detail-type"], "Scheduled Event");
  EXPECT_EQ(event["account"], "123456789012");
  EXPECT_EQ(event["region"], "eu-west-1");
  EXPECT_EQ(event["resources"], synth::Json::array({"arn:aws:events:eu-west-1:123456789012:rule/aws-quenzel-plus-schedule"}));
  EXPECT_EQ(answer["bucket"], "mail.example.com");  // the template's Environment
  EXPECT_NE(run.err.find("started in "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("answered in "), std::string::npos) << run.err;
  // Synthesized into a temporary folder, which is gone.
  EXPECT_FALSE(std::filesystem::exists(ws_.PathOf("cdk.out")));
}

// Relative paths such as event.json and out resolve against the workspace, because RunProgram
// changes to that folder before it starts the program.
TEST_F(StartCommandTest, TakesTheEventFromAFileAndEndsWithTheSynthsOwnStatus) {
  ws_.Write("event.json", R"({"custom":true})");
  auto run = Start({"-c", "stage=dev", "--event", "event.json"}, {{"CDK_OUTDIR", "out"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(synth::Json::parse(run.out)["event"], synth::Json::parse(R"({"custom":true})"));
  EXPECT_TRUE(std::filesystem::exists(ws_.PathOf("out/manifest.json")));  // CDK_OUTDIR is kept

  // env takes precedence over Start's defaults, and err is a part of the message that stderr must
  // contain, not its whole text.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-c", "stage=dev"}, {{"SENDGRID_PW", ""}}, 1, "SENDGRID_PW is not set"},
      {{"-c", "stage=dev", "--function", "nope"}, {}, 64, "the stack has no function \"nope\"; its functions: aws-quenzel-plus, LogRetention"},
      {{"-c", "stage=dev", "--event", "missing.json"}, {}, 64, "cannot read the event"},
      {{"-c", "stage=dev", "--timeout", "soon"}, {}, 64, "--timeout takes a number of seconds above 0, got \"soon\""},
      {{"--frobnicate"}, {}, 64, "unknown option \"--frobnicate\""},
  };
  // The trace adds the expected message to a failure's report, which tells the cases apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    run = Start(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // A failed run must leave stdout empty, so an error can't be mistaken for an answer.
    EXPECT_EQ(run.out, "");
  }
  run = Start({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("Exit status:"), std::string::npos);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
