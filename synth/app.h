// The application root: the top of the construct tree, holding the context and the output
// directory that the toolkit hands over through the environment.
//
// Creating the root reads "CDK_CONTEXT_JSON" and the overflow file named by
// "CONTEXT_OVERFLOW_LOCATION_ENV" into the context and makes the output directory
// ("CDK_OUTDIR", or a fresh one under the system's temporary directory). `Synth` writes the
// whole cloud assembly and reads it back; asking twice writes nothing more.
//
//   synth::App app;
//   auto* stack = new synth::Stack(app, "Demo", {});
//   app.Synth();
#pragma once

#include <optional>
#include <string>

#include "synth/construct.h"

namespace synth {

class App : public Construct {
 public:
  /// Reads the toolkit's environment; throws synth::Error for unreadable context or an
  /// unusable output directory.
  App();

  const Json* ContextValue(std::string_view key) const;
  const Json& Context() const { return context_; }
  const std::string& OutDir() const { return outdir_; }

  /// Synthesizes the assembly into the output directory once; returns its directory.
  const std::string& Synth();

  std::string_view Kind() const override { return "App"; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.App"; }

 private:
  Json context_ = Json::object();
  std::string outdir_;
  bool synthesized_ = false;
};

/// The version of this construct library, as the tree file names it.
inline constexpr const char* kLibraryVersion = "0.1.0";
/// The cloud assembly schema version written into every manifest.
inline constexpr const char* kAssemblyVersion = "36.0.0";

}  // namespace synth
