// CDK_CONTEXT_JSON: the bytes of the toolkit's context through what a run does with it before it
// declares any resource: the context is loaded (LoadContext), the application root parses its
// switches (App), NewCDKEnvironment reads "stage" and "environments", and the stack is created
// under "VuzIzevivaZiru-" + stage with its tags.
//
// The real code runs in-process with options built directly, as the entry builds them from the
// environment. cdkutils::FatalError (a missing stage or environments) and synth::Error (an
// ill-typed entry, a refused stack name) are expected outcomes; a crash, a sanitizer report,
// another exception, or a broken invariant (abort) is a finding.
//
// Invariants: the returned stage is the context's "stage"; the table holds exactly the stages
// of "environments", each with exactly its settings; a created stack's name has at most 128
// characters and is one CloudFormation takes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cdkutils/cdkutils.h"
#include "synth/app.h"
#include "synth/error.h"
#include "synth/stack.h"
#include "synth/tags.h"

namespace {

std::string* outdir = nullptr;

void RemoveOutDir() {
  if (outdir != nullptr) ::rmdir(outdir->c_str());
}

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "context invariant broken: %s\n", what);
  std::abort();
}

void Run(const std::string& text) {
  synth::SystemFileSystem files;
  synth::App app(synth::AppOptions{.context = synth::LoadContext(files, text, ""), .outdir = *outdir, .file_system = &files});
  const cdkutils::Stage stage = cdkutils::NewCDKEnvironment(app.Context());
  const synth::Json& context = app.Context();
  Require(context["stage"].is_string() && context["stage"] == stage.name, "the returned stage is the context's");
  const synth::Json& environments = context["environments"];
  Require(environments.is_object() && stage.environments.All().size() == environments.size(), "one entry per stage");
  for (const auto& [name, settings] : environments.items()) {
    const auto it = stage.environments.All().find(name);
    Require(it != stage.environments.All().end() && it->second.Env.size() == settings.size(),
            "every stage with all its settings");
    for (const auto& [key, value] : settings.items()) {
      Require(it->second.Env.count(key) == 1 && it->second.Get(key) == value, "every setting's text");
    }
  }

  const synth::StackProps props{.env = synth::Environment{"123456789012", "eu-west-1"}};
  auto* stack = new synth::Stack(app, "VuzIzevivaZiru-" + stage.name, props);  // the root owns it
  Require(stack->ArtifactId().size() <= 128 && synth::IsValidStackName(stack->ArtifactId()), "a valid stack name");
  synth::AddTag(*stack, "t_AppId", "SVC58274");
  synth::AddTag(*stack, "t_env", "dev");
  synth::AddTag(*stack, "t_dcl", "2");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The root makes its output directory when it is created: give it one that exists already,
  // so nothing is written.
  std::string pattern = "/tmp/quenzel-fuzz-context-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  outdir = new std::string(pattern);
  std::atexit(RemoveOutDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // an environment variable cannot hold one
  try {
    Run(text);
  } catch (const cdkutils::FatalError&) {
    // a missing stage or environments: status 1
  } catch (const synth::Error&) {
    // the context or the library refusing: status 2
  }
  return 0;
}
