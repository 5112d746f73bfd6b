// CDK_CONTEXT_JSON: the bytes of the toolkit's context through what a run does with it before it
// declares any resource: the application root takes the context (App), the entry checks
// "stage", NewCDKEnvironment turns "stage" and "environments" into the stage table, and the
// stack is created under "VuzIzevivaZiru-" + stage with its tags.
//
// The real code runs in-process, reading the variable as the program does. A missing (or null)
// "stage" or "environments" is a fatal stop that ends the process by design, so those inputs
// stop here before the call, the way the entry checks "stage" before it calls
// NewCDKEnvironment. synth::Error (an ill-typed entry, a refused stack name) is an expected
// outcome; a crash, a sanitizer report, another exception, or a broken invariant (abort) is a
// finding.
//
// Invariants: the returned stage is the context's "stage"; the table holds exactly the stages
// of "environments", each with exactly its settings; a created stack's name has at most 128
// characters and matches ^[A-Za-z][A-Za-z0-9-]*$.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cdkutils/cdkutils.h"
#include "synth/app.h"
#include "synth/error.h"
#include "synth/stack.h"
#include "synth/tags.h"

namespace {

std::string* outdir = nullptr;
std::string* variable = nullptr;  // "CDK_CONTEXT_JSON=...", handed to putenv (which keeps it)

void RemoveOutDir() {
  if (outdir != nullptr) ::rmdir(outdir->c_str());
}

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "context invariant broken: %s\n", what);
  std::abort();
}

bool IsValidStackName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

void Run() {
  synth::App app;
  const synth::Json* stage_value = app.TryGetContext("stage");
  const synth::Json* environments = app.TryGetContext("environments");
  if (stage_value == nullptr || environments == nullptr) return;  // fatal stops

  auto [stage, envs] = cdkutils::NewCDKEnvironment(app, "");
  Require(stage_value->is_string() && *stage_value == stage, "the returned stage is the context's");
  Require(environments->is_object() && envs.size() == environments->size(), "one entry per stage");
  for (const auto& [name, settings] : environments->items()) {
    const auto it = envs.find(name);
    Require(it != envs.end() && it->second.Env.size() == settings.size(), "every stage with all its settings");
    for (const auto& [key, value] : settings.items()) {
      Require(it->second.Env.count(key) == 1 && it->second.Env.at(key) == value, "every setting's text");
    }
  }

  const synth::StackProps props{.env = synth::Environment{"123456789012", "eu-west-1"}};
  auto* stack = new synth::Stack(app, "VuzIzevivaZiru-" + stage, props);  // the root owns it
  Require(IsValidStackName(stack->StackName()), "a valid stack name");
  synth::AddTag(*stack, "t_AppId", "SVC58274");
  synth::AddTag(*stack, "t_env", "dev");
  synth::AddTag(*stack, "t_dcl", "2");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The root makes its output directory when it is created: give it one that exists already,
  // so nothing is written; no overflow file.
  std::string pattern = "/tmp/quenzel-fuzz-context-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  outdir = new std::string(pattern);
  std::atexit(RemoveOutDir);
  ::setenv("CDK_OUTDIR", outdir->c_str(), 1);
  ::unsetenv("CONTEXT_OVERFLOW_LOCATION_ENV");
  variable = new std::string;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // an environment variable cannot hold one
  *variable = "CDK_CONTEXT_JSON=" + text;
  ::putenv(variable->data());
  try {
    Run();
  } catch (const synth::Error&) {
    // the context or the library refusing: status 2
  }
  return 0;
}
