// JavaScript's truthiness of a JSON value.
#include "synth/json.h"

#include <gtest/gtest.h>

#include "synth/json_reader.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(Truthy, FollowsJavaScript) {
  EXPECT_FALSE(Truthy(nullptr));
  for (const char* text : {"null", "false", "0", "0.0", "-0", "\"\""}) {
    SCOPED_TRACE(text);
    const Json value = ParseJson(text, "falsy");
    EXPECT_FALSE(Truthy(&value));
  }
  for (const char* text : {"true", "1", "-1", "0.5", "\"0\"", "\"false\"", "[]", "{}"}) {
    SCOPED_TRACE(text);
    const Json value = ParseJson(text, "truthy");
    EXPECT_TRUE(Truthy(&value));
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
