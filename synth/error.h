// The one error type of the construct library.
//
// Every refusal of the library (a bad identifier, an invalid policy, a failed validation, a
// file that cannot be written) throws `synth::Error` carrying the library's own message. The
// program's entry turns it into exit status 2; nothing inside the library catches it.
//
//   if (id.empty()) throw synth::Error("Only root constructs may have an empty ID");
#pragma once

#include <stdexcept>
#include <string>

namespace synth {

/// A refusal of the construct library; what() is the library's message.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace synth
