/*
 * Sizes a function's environment by serializing it to JSON, and turns a size over the limit into a
 * returned warning.
 */
#include "synth/lambda/limits.h"

#include "synth/json.h"
#include "synth/json_writer.h"

namespace synth::lambda {

size_t EnvironmentBytes(const std::map<std::string, std::string>& environment) {
  Json variables = Json::object();
  for (const auto& [name, value] : environment) variables[name] = value;
  // Measuring the written text counts quotes, separators and escapes too: an empty map gives 2 for
  // {}, and {"A":"x"} gives 9.
  return WriteJson(variables, 0).size();
}

std::optional<DeployWarning> EnvironmentSizeWarning(const std::map<std::string, std::string>& environment) {
  const size_t bytes = EnvironmentBytes(environment);
  // The limit itself is allowed: 4096 bytes pass, 4097 warn.
  if (bytes <= kMaxEnvironmentBytes) return std::nullopt;
  return DeployWarning{"The function's environment variables take " + std::to_string(bytes) +
                           " bytes, measured as Lambda does (names and values as one JSON object); Lambda refuses "
                           "more than 4 KB (" + std::to_string(kMaxEnvironmentBytes) +
                           " bytes) for a function's environment variables together.",
                       kEnvironmentSizeId};
}

}  // namespace synth::lambda
