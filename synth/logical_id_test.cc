// Logical identifiers from construct path components.
//
// The eight-digit hashes were computed outside the program, e.g.
//   printf '%s' 'ab/b/Resource' | md5sum | cut -c1-8 | tr a-f A-F     # 3DCAA65D
#include "synth/logical_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "synth/error.h"

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

struct IdCase {
  std::vector<std::string> components;
  std::string id;
};

TEST(MakeUniqueId, Examples) {
  const IdCase cases[] = {
      // md5("LogRetentionaae0aa3c5b4d4f87b02d85b201efdd8a/Resource") = fd4bfc8a...
      {{"LogRetentionaae0aa3c5b4d4f87b02d85b201efdd8a", "Resource"},
       "LogRetentionaae0aa3c5b4d4f87b02d85b201efdd8aFD4BFC8A"},
      // "b" adds nothing after "ab"; "Resource" leaves the human part but stays in the hash:
      // md5("ab/b/Resource") = 3dcaa65d...
      {{"ab", "b", "Resource"}, "ab3DCAA65D"},
      // md5("quenzel-role-dev/Resource") = ecbfc23b...
      {{"quenzel-role-dev", "Resource"}, "quenzelroledevECBFC23B"},
      // "Default" is dropped from the hash too: md5("a/b") = a7e86136...
      {{"a", "Default", "b"}, "abA7E86136"},
      {{"CDKMetadata", "Default"}, "CDKMetadata"},
      {{"BootstrapVersion"}, "BootstrapVersion"},
      {{"aws-quenzel-plus.rules"}, "awsquenzelplusrules"},
      // A lone surrogate (U+D800, held in its three-byte form) is hashed as Node.js hashes the
      // text, with U+FFFD in its place: md5("a\uFFFDb/Resource") = 326aaba1..., where the
      // bytes as held would give 5AEE0BD7.
      {{"a\xED\xA0\x80" "b", "Resource"}, "ab326AABA1"},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(MakeUniqueId(c.components), c.id);
  }
}

TEST(MakeUniqueId, NothingLeftAfterDroppingDefault) {
  for (const std::vector<std::string>& components :
       {std::vector<std::string>{"Default"}, {"Default", "Default"}, {}}) {
    try {
      MakeUniqueId(components);
      ADD_FAILURE() << "no error for " << components.size() << " components";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Unable to calculate a unique id for an empty set of components");
    }
  }
}

TEST(MakeUniqueId, HumanPartIsCutTo240) {
  const std::string long_name(300, 'x');
  const std::string id = MakeUniqueId({long_name, "Resource"});
  ASSERT_EQ(id.size(), 248u);
  EXPECT_EQ(id.substr(0, 240), std::string(240, 'x'));
  // md5 of 300 "x" followed by "/Resource"
  EXPECT_EQ(id.substr(240), "891426F4");
}

TEST(MakeUniqueId, LongSingleComponentFallsBackToTheHashedForm) {
  EXPECT_EQ(MakeUniqueId({std::string(255, 'a')}), std::string(255, 'a'));
  // 256 letters (the hyphens are stripped before the length counts).
  const std::string name = std::string(128, 'a') + "-" + std::string(128, 'b');
  const std::string id = MakeUniqueId({name});
  ASSERT_EQ(id.size(), 248u);
  EXPECT_EQ(id.substr(0, 240), std::string(128, 'a') + std::string(112, 'b'));
  EXPECT_EQ(id.substr(240), "14F406C2");  // md5 of the component as given, hyphen included
  EXPECT_EQ(MakeUniqueId({std::string(200, 'a') + std::string(100, '-')}), std::string(200, 'a'));
}

TEST(MakeUniqueId, IdentifierWithoutLettersOrDigitsIsRefused) {
  try {
    MakeUniqueId({"--", "Default"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Logical ID must adhere to the regular expression: /^[A-Za-z0-9]{1,255}$/, got ''");
  }
}

TEST(Md5Prefix8, UpperCaseFirstEightDigits) {
  // md5("") = d41d8cd98f00b204e9800998ecf8427e
  EXPECT_EQ(Md5Prefix8(""), "D41D8CD9");
  EXPECT_EQ(Md5Prefix8("ab/b/Resource"), "3DCAA65D");
}

TEST(RemoveNonAlphanumeric, KeepsAsciiLettersAndDigitsOnly) {
  EXPECT_EQ(RemoveNonAlphanumeric("aws-quenzel_plus 2/\xC3\xA9Z"), "awsquenzelplus2Z");
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
