// What a refusal shows of the input it refuses: a status-1 stop is exactly one line, whatever the
// stage name, a file name or the reason holds; no message repeats unbounded input, only a short
// escaped excerpt; and nothing reaches standard error that is not UTF-8.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "synth/json_writer.h"
#include "synth/text.h"
#include "tests/run_checks.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

using synth::Json;
using testing_support::RunResult;
using testing_support::ToolkitContext;
using testing_support::Workspace;
using Env = std::map<std::string, std::string>;

// Far beyond any excerpt: a message that repeats this much of its input repeats it whole.
const std::string kHuge(1 << 20, 'x');
// Large, but small enough that CDK_CONTEXT_JSON holds two of it (one variable holds 128 KiB).
const std::string kLong(50 * 1024, 'y');

using e2e::ReplacePolicies;

const std::string kStatement = R"({"Action": "s3:GetObject", "Resource": "*"})";

// One refused input and the refusal expected for it. `setup` may change the context, the
// environment and the workspace's files. It runs before the context is serialized, so a change it
// makes to CDK_CONTEXT_JSON itself would be overwritten.
struct Case {
  const char* name;
  std::function<void(Json& context, Env& env, const Workspace& ws)> setup;
  int status;
  // Matched as a substring. Where it is a raw string, its backslashes are literal: `de\nv\r` there
  // is seven characters, the escaped form of the five-character stage.
  std::string shows;  // the message holds this
};

TEST(Messages, RefusalsAreBoundedEscapedAndStatusOneIsOneLine) {
  const std::vector<Case> cases = {
      {"a stage with line breaks, no environments",
       [](Json& c, Env&, const Workspace&) {
         c["stage"] = "de\nv\r";
         c.erase("environments");
       },
       1, R"(no environments context found de\nv\r)"},
      {"a stage with an escape sequence, no environments",
       [](Json& c, Env&, const Workspace&) {
         // The hex escape ends at "[", which is no hex digit, so the stage is the ESC byte and
         // then "[2J". Only ESC has to be escaped in the message.
         c["stage"] = "\x1b[2J";
         c.erase("environments");
       },
       1, R"(no environments context found \u001b[2J)"},
      {"a long stage, no environments",
       [](Json& c, Env&, const Workspace&) {
         // 51,200 bytes, of which the message must show the start; the size check below proves
         // that the rest was cut.
         c["stage"] = kLong;
         c.erase("environments");
       },
       1, "no environments context found yyyy"},
      {"a policy file named with a line break",
       [](Json&, Env&, const Workspace& ws) { ReplacePolicies(ws, {{"a\nb.json", "not json"}}); }, 1, R"(a\nb.json)"},
      {"a policy file whose name is no UTF-8",
       [](Json&, Env&, const Workspace& ws) { ReplacePolicies(ws, {{"a\xff.json", "[]"}}); }, 1, R"(a\xFF.json)"},
      {"a policy of an unterminated 1 MiB string",
       [](Json&, Env&, const Workspace& ws) { ReplacePolicies(ws, {{"a.json", "{\"Statement\": \"" + kHuge}}); }, 1,
       "a.json"},
      {"a policy whose content is no UTF-8",
       [](Json&, Env&, const Workspace& ws) { ReplacePolicies(ws, {{"a.json", "{\"Statement\": \"\xC0\xAF\"}"}}); }, 1,
       "a.json"},
      {"a long invalid action",
       [](Json&, Env&, const Workspace& ws) {
         // The action is 1,048,576 x's and a blank, with no colon. The file is still valid JSON,
         // so it gets past the reader and is refused with status 2, not 1.
         ReplacePolicies(ws, {{"a.json", R"({"Statement": [{"Action": ")" + kHuge + R"( ", "Resource": "*"}]})"}});
       },
       2, "Action 'xxxx"},
      {"a long principal that is no object",
       [](Json&, Env&, const Workspace& ws) {
         ReplacePolicies(ws, {{"a.json", R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Principal": [")" +
                                             kHuge + R"("]}]})"}});
       },
       2, "JSON IAM principal should be an object, got [\"xxxx"},
      {"a long role name that clashes with the function",
       [](Json& c, Env&, const Workspace&) {
         // Equal names make the role and the function clash. Both copies together take 102,400
         // bytes of the context variable. The name is also over the function's 64 characters, yet
         // the clash is what must be reported.
         c["environments"]["dev"]["rolename"] = kLong;
         c["environments"]["dev"]["functionname"] = kLong;
       },
       2, "There is already a Construct with name 'yyyy"},
      {"a function name with a line break",
       [](Json& c, Env&, const Workspace&) { c["environments"]["dev"]["functionname"] = "aws-\nquenzel"; }, 2,
       R"(Function name aws-\nquenzel can contain only)"},
      {"a setting of the wrong type under a long stage name",
       [](Json& c, Env&, const Workspace&) { c["environments"][kLong] = Json{{"rolename", 5}}; }, 2,
       "type mismatch: environments[\"yyyy"},
      {"a long account",
       [](Json&, Env& env, const Workspace&) {
         // The account travels in a variable of its own, so this case edits `env` and leaves the
         // context alone.
         env["CDK_DEFAULT_ACCOUNT"] = kLong + "/";
         env.erase("CDK_DEFAULT_REGION");
       },
       2, "Unable to parse environment specification \"aws://yyyy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new workspace for each case, since a setup may replace the policy files.
    Workspace ws;
    Json context = ToolkitContext("dev");
    Env env = ws.ToolkitEnv(context);
    c.setup(context, env, ws);
    // Must follow `setup`: `env` was made from the context as it was before the edits, which would
    // otherwise not reach the program.
    env["CDK_CONTEXT_JSON"] = synth::WriteJson(context, 0);
    const RunResult run = ws.Run(env);
    // The output is cut here too, so that a message that fails the size check does not flood the
    // test log.
    EXPECT_EQ(run.status, c.status) << run.err.substr(0, 2000);
    EXPECT_EQ(run.out, "");
    EXPECT_LT(run.err.size(), 2000u) << run.err.substr(0, 2000);
    // Unchanged by the conversion means well-formed already: the file name's byte 0xFF has to
    // arrive as the four characters `\xFF`.
    EXPECT_EQ(synth::ToWellFormedUtf8(run.err), run.err) << "standard error holds bytes that are no UTF-8";
    EXPECT_NE(run.err.find(c.shows), std::string::npos) << run.err.substr(0, 2000);
    // Status 2 refusals are held to the size, encoding and content checks only, not to the
    // one-line form.
    if (c.status == 1) {
      EXPECT_TRUE(e2e::FatalMessage(run.err).has_value()) << "not one fatal line: " << run.err;
    }
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
