// Stack names derived from construct identifiers.
#include "synth/stack.h"

#include <gtest/gtest.h>

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(StackNameFromId, KeptStrippedOrShortenedWithAHash) {
  const std::string prefix = "VuzIzevivaZiru-";
  const std::string over = prefix + std::string(60, 'a') + std::string(60, 'b') + std::string(20, 'c');
  const struct {
    const char* name;
    std::string id;
    std::string stack_name;
  } cases[] = {
      {"short", "VuzIzevivaZiru-dev", "VuzIzevivaZiru-dev"},
      // Kept as it is, even where the stack name check will refuse it later.
      {"128 characters", prefix + std::string(113, '_'), prefix + std::string(113, '_')},
      // Length counts UTF-16 code units: é is one, 😀 two.
      {"128 code units", prefix + "\xC3\xA9" + std::string(112, 'x'), prefix + "\xC3\xA9" + std::string(112, 'x')},
      {"129 code units", prefix + "\xF0\x9F\x98\x80" + std::string(112, 'x'), "VuzIzevivaZiru" + std::string(112, 'x')},
      {"129 characters", prefix + "d_e" + std::string(111, 'v'), "VuzIzevivaZirude" + std::string(111, 'v')},
      // Stripped to 154 letters: the first 60, the last 60 and the MD5 of the identifier,
      // obtained with: printf '%s' "$id" | md5sum   -> 976233a4...
      {"still too long", over, "VuzIzevivaZiru" + std::string(46, 'a') + std::string(40, 'b') + std::string(20, 'c') +
                                   "976233A4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StackNameFromId(c.id), c.stack_name);
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
