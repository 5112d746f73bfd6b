// What Lambda refuses in a function's settings at deploy time, checked while the function is
// declared (the runtime's dates have their own table, in runtime.h).
//
//   auto w = synth::lambda::EnvironmentSizeWarning({{"BIG", std::string(5000, 'x')}});
//   w->message;  // "The function's environment variables take 5010 bytes ... 4 KB (4096 bytes) ..."
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "synth/deploy_warning.h"

namespace synth::lambda {

/// Lambda's limit on a function's environment variables together, in bytes (4 KB).
inline constexpr size_t kMaxEnvironmentBytes = 4096;

/// Acknowledgement identifier of the environment warning.
inline constexpr const char* kEnvironmentSizeId = "@aws-quenzel-ziru/lambda:Function.environmentSize";

/// The size Lambda measures for `environment`: the bytes of the variables written as one
/// compact JSON object of names and values.
size_t EnvironmentBytes(const std::map<std::string, std::string>& environment);

/// A warning when `environment` takes more than kMaxEnvironmentBytes; nothing otherwise.
std::optional<DeployWarning> EnvironmentSizeWarning(const std::map<std::string, std::string>& environment);

}  // namespace synth::lambda
