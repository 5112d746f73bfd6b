// What AWS would refuse when the stack is deployed, found while it is declared.
//
// The checks that find them are plain functions of a construct's settings (a runtime and the
// day, an environment, a role's inline policies). The construct concerned turns each finding
// into a warning entry of the manifest, which the toolkit prints and which fails
// `cdk synth --strict`; the run itself still succeeds.
//
//   if (auto w = synth::lambda::EnvironmentSizeWarning(environment)) AddWarning(w->message, w->id);
#pragma once

#include <string>

namespace synth {

/// One deploy-time refusal, as a warning: what AWS would refuse and its documented limit.
struct DeployWarning {
  std::string message;
  /// The acknowledgement identifier the warning carries ("[ack: id]").
  std::string id;

  bool operator==(const DeployWarning&) const = default;
};

}  // namespace synth
