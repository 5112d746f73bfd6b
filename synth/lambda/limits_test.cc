// The function's environment against Lambda's 4 KB, measured on its JSON form.
#include "synth/lambda/limits.h"

#include <gtest/gtest.h>

namespace synth::lambda {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(EnvironmentSizeWarning, OverFourKilobytesOfJsonIsWarnedOf) {
  const std::string password(303, 'p');
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    size_t bytes;
    bool warned;
  } cases[] = {
      {"none", {}, 2, false},
      {"the service's variables",
       {{"FAILED_LOOKUP_RETRY_IN_HRS", "1"}, {"DEBUG", "1"}, {"FAILSAVE_EMAIL", "failsafe@example.com"},
        {"INBOX_LOCATION", "inbox/"}, {"MAIL_BUCKET", "mail.example.com"}, {"OUTBOX_LOCATION", "outbox/"},
        {"RUNMODE", "tolvane"}, {"SENDGRID_PW", password}},
       513, false},
      // {"A":"..."} is 8 bytes around the value.
      {"exactly 4096 bytes", {{"A", std::string(4088, 'x')}}, 4096, false},
      {"4097 bytes", {{"A", std::string(4089, 'x')}}, 4097, true},
      // A line break is written "\n": two bytes of the measure, one of the value.
      {"escapes count as written", {{"A", std::string(2045, '\n')}}, 4098, true},
      {"names count too", {{std::string(4000, 'N'), std::string(90, 'x')}}, 4097, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EnvironmentBytes(c.environment), c.bytes);
    const auto w = EnvironmentSizeWarning(c.environment);
    ASSERT_EQ(w.has_value(), c.warned);
    if (!w) continue;
    EXPECT_EQ(w->message, "The function's environment variables take " + std::to_string(c.bytes) +
                              " bytes, measured as Lambda does (names and values as one JSON object); Lambda refuses "
                              "more than 4 KB (4096 bytes) for a function's environment variables together.");
    EXPECT_EQ(w->id, "@aws-quenzel-ziru/lambda:Function.environmentSize");
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::lambda
