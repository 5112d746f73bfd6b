// JavaScript's truthiness of a JSON value, and how an object holds its members.
#include "synth/json.h"

#include <gtest/gtest.h>

#include "synth/json_reader.h"
#include "synth/json_writer.h"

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

// An object keeps its members in the order they were added, whatever key type finds them; a
// member given again keeps its place, and one erased leaves the others in order.
TEST(JsonObject, KeepsMembersInOrder) {
  Json object = Json::object();
  object["b"] = 1;
  object[std::string("a")] = 2;
  object.emplace("c", 3);
  object["b"] = 4;
  object.emplace("a", 5);  // already there: unchanged
  EXPECT_EQ(WriteJson(object, 0), R"({"b":4,"a":2,"c":3})");
  EXPECT_EQ(object.at(std::string_view("c")), 3);
  EXPECT_TRUE(object.contains("a"));
  EXPECT_FALSE(object.contains("z"));
  EXPECT_EQ(object.count("b"), 1u);

  object.erase("a");
  EXPECT_EQ(WriteJson(object, 0), R"({"b":4,"c":3})");
  object.erase(object.find("b"));
  EXPECT_EQ(WriteJson(object, 0), R"({"c":3})");
  EXPECT_EQ(object.erase("z"), 0u);
  EXPECT_THROW(static_cast<void>(object.at("z")), Json::out_of_range);

  Json merged = Json{{"x", 1}, {"c", 9}};
  object.update(merged);
  EXPECT_EQ(WriteJson(object, 0), R"({"c":9,"x":1})");
  EXPECT_EQ(Json(object), object);
}

// A growing object moves its members to their new place: what a member holds stays where it is
// (a copy would be made anew, and the object built member by member would pay for each member
// again at every growth).
TEST(JsonObject, GrowsWithoutCopyingItsMembers) {
  Json object = Json::object();
  object["first"] = Json{{"text", std::string(100, 'x')}};
  const char* const held = object["first"]["text"].get_ref<const std::string&>().data();
  for (int i = 0; i < 100; ++i) object["member" + std::to_string(i)] = i;
  EXPECT_EQ(object["first"]["text"].get_ref<const std::string&>().data(), held);
  EXPECT_EQ(object.begin().key(), "first");
  EXPECT_EQ(object.size(), 101u);
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
