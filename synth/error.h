// The one error type of the construct library.
//
// Every refusal of the library (a bad identifier, an invalid policy, a failed validation, a
// file that cannot be written) throws `synth::Error` carrying the library's own message. The
// program's entry turns it into exit status 2. Inside the library it is caught only where a
// failure has a sound answer of its own: staging takes a directory it cannot list as one that
// may hold the asset (and as a staged folder that is not it), the clean-up of a killed run's
// temporaries gives up on a directory it cannot list, the code check takes a `package.json`
// that is not JSON as Node.js does (no `main`), and the zip reader keeps a read's failure
// across the zip library's C calls to throw it again once they return. Above the library, the
// inline policies (cdkutils) turn it into status 1 for a policy directory or file that cannot
// be read or is not JSON.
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
