// Every context switch, given as the toolkit gives it (in CDK_CONTEXT_JSON), reaches the settings
// of a run of the real program: what the entry keeps of the context and what ParseSettings reads
// both come from the one table of switches. A row whose switch is dropped on the way fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "synth/json_reader.h"
#include "synth/settings.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

using synth::Json;

// The settings of a run of the test build of the program with `context`, as it reports them
// once it has read them.
Json SettingsOfARun(const testing_support::Workspace& ws, const Json& context) {
  auto env = ws.ToolkitEnv(context);
  env["QUENZEL_HOOK_settings"] = "printf %s \"$QUENZEL_HOOK_PATH\" > settings.json";
  const testing_support::RunResult run = testing_support::RunProgram(QUENZEL_HOOKED_PROGRAM, ws.path(), env);
  if (!ws.Exists("settings.json")) {
    ADD_FAILURE() << "the run reported no settings; status " << run.status << ": " << run.err;
    return Json::object();
  }
  Json settings = synth::ParseJson(ws.Read("settings.json"), "settings.json");
  std::remove((ws.path() + "/settings.json").c_str());
  return settings;
}

TEST(ContextSwitches, EachGivenThroughTheToolkitsContextReachesTheRunsSettings) {
  const testing_support::Workspace ws;
  // The toolkit's context of the stage dev without any switch: what each row changes.
  Json plain = testing_support::ToolkitContext("dev");
  for (const synth::ContextSwitch& row : synth::ContextSwitches()) plain.erase(std::string(row.key));
  const Json before = SettingsOfARun(ws, plain);

  for (const synth::ContextSwitch& row : synth::ContextSwitches()) {
    const std::string key(row.key);
    SCOPED_TRACE(key);
    const Json value = synth::ParseJson(row.example, "example");
    Json context = plain;
    context[key] = value;
    const Json after = SettingsOfARun(ws, context);
    EXPECT_NE(after.value(key, Json()), before.value(key, Json()));
    EXPECT_EQ(after.value(key, Json()), row.setting(synth::ParseSettings(Json{{key, value}}, {})));
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
