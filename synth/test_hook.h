// The one hook a test build of the program can step in at.
//
// The program itself leaves `g_test_hook` null; the test build (tests/staging_hooks.cc) sets it,
// to make races with a source deterministic, to signal the program in the middle of a copy and
// to see the settings a run reads. Points: "hashed", "copying", "staged" and "tmpfile" (where
// answering true makes the program act as on a file system without unnamed files) during
// staging; "settings" once the run's settings are parsed, with their JSON text as the path.
//
//   if (synth::TestHook("hashed", source)) { ... }
#pragma once

#include <string>
#include <string_view>

namespace synth {

/// Set by a test build of the program; null otherwise.
extern bool (*g_test_hook)(std::string_view point, const std::string& path);

/// Runs the test build's hook for `point`; false when there is none.
inline bool TestHook(std::string_view point, const std::string& path) {
  return g_test_hook != nullptr && g_test_hook(point, path);
}

}  // namespace synth
