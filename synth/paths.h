// Paths as text: cleaned, made absolute, split into directory and name. Nothing here touches
// the file system but for asking the working directory.
//
//   synth::AbsolutePath("vuzizeviva/../vuzizeviva/a.zip");  // "/repo/vuzizeviva/a.zip"
//   synth::Dirname("cdk.out/manifest.json");                 // "cdk.out"
#pragma once

#include <string>

namespace synth {

/// `path` cleaned lexically: repeated separators, "." and resolvable ".." removed.
std::string CleanPath(const std::string& path);

/// `path` resolved against the working directory and cleaned.
std::string AbsolutePath(const std::string& path);

/// The working directory; throws synth::Error when it cannot be determined.
std::string WorkingDirectory();

/// What precedes the last "/" of `path` ("." when none, "/" for a name at the root).
std::string Dirname(const std::string& path);

/// What follows the last "/" of `path` (all of it when none).
std::string Basename(const std::string& path);

}  // namespace synth
