/*
 * Defines the hook pointer, initially null, so TestHook returns false.
 */
#include "synth/test_hook.h"

namespace synth {

bool (*g_test_hook)(std::string_view point, const std::string& path) = nullptr;

}  // namespace synth
