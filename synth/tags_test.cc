// Tags on a small tree of its own: a taggable scope ("aws:cdk:stack"), resources of two types,
// and a plain construct in between that passes tags on without holding any.
#include "synth/tags.h"

#include <gtest/gtest.h>

#include <optional>

#include "synth/app.h"
#include "synth/construct.h"
#include "synth/json_writer.h"
#include "tests/support.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

/// A construct that holds a tag set for `type`.
class Taggable : public Construct {
 public:
  Taggable(Construct& scope, std::string_view id, std::string type) : Construct(scope, id), tags_(std::move(type)) {}
  // A non-null set is what makes ApplyBelow apply the inherited tags here.
  TagManager* Tags() override { return &tags_; }
  /// The value the tag set holds for `key`, if any.
  std::optional<std::string> Value(const std::string& key) const {
    // Sorted returns a temporary that lives as long as the loop, so the match is copied out before
    // the list goes away.
    for (const auto& [k, v] : tags_.Sorted()) {
      if (k == key) return v;
    }
    return std::nullopt;
  }

 private:
  TagManager tags_;
};

// App <- stack <- role
//              <- group (not taggable) <- function
class TagsTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: the directory before the app that takes its
  // path, and each scope before the constructs that name it.
  testing_support::TempDir outdir_;
  App app_{AppOptions{.outdir = outdir_.path()}};
  Taggable& stack_ = *new Taggable(app_, "Stack", "aws:cdk:stack");
  Taggable& role_ = *new Taggable(stack_, "Role", "AWS::IAM::Role");
  Construct& group_ = *new Construct(stack_, "Group");
  Taggable& function_ = *new Taggable(group_, "Function", "AWS::Lambda::Function");
};

TEST_F(TagsTest, StackTagsReachEveryTaggableConstruct) {
  AddTag(stack_, "t_AppId", "SVC58274");
  ApplyTags(app_);
  // The group is left out because it holds no set, yet the function below it must still get the
  // tag.
  for (const Taggable* c : {&stack_, &role_, &function_}) {
    SCOPED_TRACE(c->Path());
    EXPECT_EQ(c->Value("t_AppId"), "SVC58274");
  }
}

// For "equal" both tags have the default 100, and 100 < 100 is false, so the second replaces the
// first. For "lower", 100 < 200 makes Apply return early. For "higher", 300 replaces 100.
TEST_F(TagsTest, PriorityDecidesAndEqualPriorityLaterWins) {
  AddTag(role_, Tag{.key = "equal", .value = "first"});
  AddTag(role_, Tag{.key = "equal", .value = "second"});
  AddTag(role_, Tag{.key = "lower", .value = "high", .priority = 200});
  AddTag(role_, Tag{.key = "lower", .value = "low", .priority = 100});
  AddTag(role_, Tag{.key = "higher", .value = "low", .priority = 100});
  AddTag(role_, Tag{.key = "higher", .value = "high", .priority = 300});
  ApplyTags(app_);
  EXPECT_EQ(role_.Value("equal"), "second");
  EXPECT_EQ(role_.Value("lower"), "high");
  EXPECT_EQ(role_.Value("higher"), "high");
}

TEST_F(TagsTest, AncestorsTagsComeBeforeTheConstructsOwn) {
  // Added to the function first, but applied after the stack's tags all the same.
  AddTag(function_, "owner", "function");
  // The stack's "pinned" has the default 100 and is applied first; 50 < 100 then rejects this one,
  // so being nearer does not beat a higher priority.
  AddTag(function_, Tag{.key = "pinned", .value = "function", .priority = 50});
  AddTag(stack_, "owner", "stack");
  AddTag(stack_, "pinned", "stack");
  ApplyTags(app_);
  EXPECT_EQ(function_.Value("owner"), "function");
  EXPECT_EQ(function_.Value("pinned"), "stack");
  // Tags only travel downwards: the function's "owner" reaches neither its ancestor nor the role
  // in the neighbouring branch.
  EXPECT_EQ(stack_.Value("owner"), "stack");
  EXPECT_EQ(role_.Value("owner"), "stack");
}

TEST_F(TagsTest, IncludeAndExcludeListsMatchTheResourceType) {
  AddTag(stack_, Tag{.key = "roles", .value = "y", .include_resource_types = {"AWS::IAM::Role"}});
  AddTag(stack_, Tag{.key = "not-roles", .value = "y", .exclude_resource_types = {"AWS::IAM::Role"}});
  // One match in the list is enough; no construct here is a bucket.
  AddTag(stack_, Tag{.key = "stack", .value = "y", .include_resource_types = {"aws:cdk:stack", "AWS::S3::Bucket"}});
  // The role passes the include check and is then stopped by the exclude check, so exclusion wins
  // when a type is in both lists.
  AddTag(stack_, Tag{.key = "both",
                     .value = "y",
                     .include_resource_types = {"AWS::IAM::Role"},
                     .exclude_resource_types = {"AWS::IAM::Role"}});
  ApplyTags(app_);
  EXPECT_EQ(role_.Value("roles"), "y");
  EXPECT_EQ(stack_.Value("roles"), std::nullopt);
  EXPECT_EQ(function_.Value("roles"), std::nullopt);

  EXPECT_EQ(role_.Value("not-roles"), std::nullopt);
  EXPECT_EQ(stack_.Value("not-roles"), "y");
  EXPECT_EQ(function_.Value("not-roles"), "y");

  EXPECT_EQ(stack_.Value("stack"), "y");
  EXPECT_EQ(role_.Value("stack"), std::nullopt);

  EXPECT_EQ(role_.Value("both"), std::nullopt);
}

TEST_F(TagsTest, TagsReachConstructsDeclaredBeforeOrAfterThem) {
  AddTag(stack_, "t_env", "dev");
  // Created after the tag was added: a tag meets its constructs when ApplyTags walks the tree, not
  // when AddTag records it.
  auto& late = *new Taggable(group_, "Late", "AWS::Logs::LogGroup");
  ApplyTags(app_);
  EXPECT_EQ(role_.Value("t_env"), "dev");
  EXPECT_EQ(late.Value("t_env"), "dev");
}

// ApplyTags is not called here, so the tag stays pending on the stack and the role's set remains
// empty.
TEST_F(TagsTest, NothingIsTaggedBeforeTheTagsAreApplied) {
  AddTag(stack_, "t_env", "dev");
  EXPECT_EQ(role_.Value("t_env"), std::nullopt);
  EXPECT_TRUE(role_.Tags()->Empty());
}

// The keys go in unsorted and mix case, digits and punctuation. In the expected order "10"
// precedes "9", so digits compare as characters and not as whole numbers.
TEST(TagManager, RendersKeysInLocaleOrder) {
  TagManager tags("AWS::IAM::Role");
  // Byte order would put "A", "B" and "Tb" before the lower-case keys.
  for (const char* key : {"t_env", "b", "Tb", "B", "t_AppId", "a", "A", "10", "9", "_z", "t_dcl"}) {
    tags.Apply(Tag{.key = key, .value = std::string("v") + key});
  }
  // The order Node.js gives with localeCompare in en-US.
  const std::vector<std::string> order = {"_z", "10", "9", "a", "A", "b", "B", "t_AppId", "t_dcl", "t_env", "Tb"};
  const Json list = tags.RenderList();
  const Json object = tags.RenderObject();
  // Sizes are asserted, not just expected, because the loop below indexes both the list and the
  // expected order by position.
  ASSERT_EQ(list.size(), order.size());
  ASSERT_EQ(object.size(), order.size());
  size_t i = 0;
  // Walks the object in its own stored order, so this also checks that it keeps the order in which
  // RenderObject inserted the keys.
  for (const auto& [key, value] : object.items()) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(key, order[i]);
    EXPECT_EQ(value, "v" + order[i]);
    // Comparing the written text also pins "Key" ahead of "Value": the first entry must read
    // {"Key":"_z","Value":"v_z"}.
    EXPECT_EQ(WriteJson(list[i], 0), R"({"Key":")" + order[i] + R"(","Value":"v)" + order[i] + R"("})");
    ++i;
  }
}

TEST(TagManager, EmptySetRendersNull) {
  TagManager tags("AWS::IAM::Role");
  EXPECT_TRUE(tags.Empty());
  EXPECT_TRUE(tags.RenderList().is_null());
  EXPECT_TRUE(tags.RenderObject().is_null());
  // The include list lacks this set's type, so Apply returns before it stores anything and the set
  // still renders as null.
  tags.Apply(Tag{.key = "k", .value = "v", .include_resource_types = {"AWS::Lambda::Function"}});
  EXPECT_TRUE(tags.RenderList().is_null());
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
