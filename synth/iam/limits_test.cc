// A role's inline policies against what IAM refuses: names, effects and their size together.
#include "synth/iam/limits.h"

#include <gtest/gtest.h>

#include "synth/excerpt.h"
#include "synth/json.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"

namespace synth::iam {
namespace {
namespace QUENZEL_FILE_LOCAL {

// Builds documents through FromJson rather than by hand, so the tests measure statements with its
// checks and defaults applied.
PolicyDocument Document(const std::string& json) { return PolicyDocument::FromJson(ParseJson(json, "test")); }

// One statement allowing s3:GetObject on `resource`: 95 characters and the resource's.
PolicyDocument OnResource(const std::string& resource) {
  // `resource` is pasted into the JSON text unescaped, so it must hold no quote or backslash. The
  // 95 characters are those of the rendered document, which adds a Version that this input lacks.
  return Document(R"({"Statement": [{"Action": "s3:GetObject", "Effect": "Allow", "Resource": ")" + resource + R"("}]})");
}

// Joins message and identifier so that one comparison covers both, along with the number and order
// of the warnings.
std::vector<std::string> Messages(const std::vector<DeployWarning>& warnings) {
  std::vector<std::string> out;
  for (const DeployWarning& w : warnings) out.push_back(w.message + " [" + w.id + "]");
  return out;
}

TEST(PolicyNameWarning, LettersDigitsAndPlusEqualsCommaDotAtUnderscoreHyphenUpTo128) {
  // The names of 128 and 129 letters stand on both sides of the length limit; the rest vary the
  // characters, or have none.
  const struct {
    std::string name;
    bool warned;
  } cases[] = {
      {"dynamodb-rules-read.json", false},
      {"a", false},
      {"+=,.@_-", false},
      {std::string(128, 'p'), false},
      {std::string(129, 'p'), true},
      {"", true},
      {"mail policy.json", true},
      {"inbox/outbox.json", true},
      {"politik-\xC3\xB6.json", true},
      {"policy.json~", true},
      {"a:b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PolicyNameWarning(c.name).has_value(), c.warned);
  }
  // Dereferencing needs a warning to be there; the table above expects one for the same name. The
  // count is 4 + 1 + 11 = 16.
  EXPECT_EQ(Messages({*PolicyNameWarning("mail policy.json")}),
            std::vector<std::string>{"Inline policy name \"mail policy.json\" is one IAM refuses: a policy name is 1 to "
                                     "128 characters of letters, digits and +=,.@_- (this one has 16 characters). "
                                     "[@aws-quenzel-ziru/iam:Role.inlinePolicyName]"});
}

TEST(EffectWarnings, OnlyAllowAndDenyPass) {
  // Statements 1 to 4 pass and 5 to 8 do not. Messages give the position in the whole list, so the
  // first one names statement 5, not 1.
  const PolicyDocument doc = Document(R"({"Statement": [
      {"Action": "s3:GetObject", "Resource": "*", "Effect": "Allow"},
      {"Action": "s3:GetObject", "Resource": "*", "Effect": "Deny"},
      {"Action": "s3:GetObject", "Resource": "*"},
      {"Action": "s3:GetObject", "Resource": "*", "Effect": ""},
      {"Action": "s3:GetObject", "Resource": "*", "Effect": "allow"},
      {"Action": "s3:GetObject", "Resource": "*", "Effect": "Permit"},
      {"Action": "s3:GetObject", "Resource": "*", "Effect": 1},
      {"Action": "s3:GetObject", "Resource": "*", "Effect": ["Allow"]}]})");
  const std::string id = " [@aws-quenzel-ziru/iam:Role.statementEffect]";
  const std::string allow_or_deny = "; a statement's Effect is \"Allow\" or \"Deny\".";
  // A missing or empty Effect is written as "Allow" and passes.
  EXPECT_EQ(Messages(EffectWarnings("s3.json", doc)),
            (std::vector<std::string>{
                "Inline policy \"s3.json\", statement 5: IAM refuses the Effect \"allow\"" + allow_or_deny + id,
                "Inline policy \"s3.json\", statement 6: IAM refuses the Effect \"Permit\"" + allow_or_deny + id,
                "Inline policy \"s3.json\", statement 7: IAM refuses the Effect 1" + allow_or_deny + id,
                "Inline policy \"s3.json\", statement 8: IAM refuses the Effect [\"Allow\"]" + allow_or_deny + id,
            }));
}

// What a warning quotes of the input is a short escaped excerpt, as refusals quote it: control,
// C1 and bidirectional characters escaped, a long text cut. The toolkit prints warnings on the
// user's terminal.
TEST(Warnings, QuoteInputAsShortEscapedExcerpts) {
  // The literal is split before the b because b is a hex digit: without the split, \xAEb would be
  // read as one escape.
  const std::string hostile = "a\x1B[2J\xE2\x80\xAE" "b\xC2\x85\n";  // ESC, U+202E, U+0085, line break
  // The backslashes are doubled because the message must show each escape as visible text, not the
  // character itself.
  const std::string shown = "a\\u001b[2J\\u202eb\\u0085\\n";
  // Takes the effect as JSON text, so a case can pass a string or an object. Without a warning it
  // returns an empty text, and the case then fails in the loop below instead of indexing an empty
  // vector.
  const auto effect = [](const std::string& json) {
    const auto warnings = EffectWarnings("p.json", Document(R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Effect": )" + json + "}]}"));
    return warnings.empty() ? std::string() : warnings[0].message;
  };
  // The long name is 5000 letters and a "!", hence 5001 bytes, of which the first kExcerptChars
  // are quoted.
  const struct {
    const char* name;
    std::string message;
    std::string quotes;  // what it must hold
  } cases[] = {
      {"policy name", PolicyNameWarning(hostile + ".json")->message, "\"" + shown + ".json\""},
      {"long policy name", PolicyNameWarning(std::string(5000, 'p') + "!")->message,
       "\"" + std::string(kExcerptChars, 'p') + "\"... (5001 bytes)"},
      {"effect", effect(WriteJson(Json(hostile), 0)), "the Effect \"" + shown + "\";"},
      {"effect, not a text", effect(R"({"e": ")" + std::string(5000, 'e') + R"("})"), "... ("},
      {"name beside an effect", EffectWarnings(hostile, Document(R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Effect": 1}]})"))[0].message,
       "Inline policy \"" + shown + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.message.find(c.quotes), std::string::npos) << c.message;
    // Inputs of some 5000 characters must not reach the message whole; 400 leaves room for the
    // fixed wording around an excerpt.
    EXPECT_LT(c.message.size(), 400u);
    // Unsigned, so that bytes from 0x80 up do not compare as negative. Such bytes pass this check,
    // which is why U+202E and U+0085 are searched for separately below.
    for (const unsigned char b : c.message) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << c.message;
    EXPECT_EQ(c.message.find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_EQ(c.message.find("\xC2\x85"), std::string::npos);
  }
}

TEST(PolicyCharacters, CountsTheJsonTextWithoutWhitespace) {
  // An empty resource is still written, as a pair of quotes, and the pair is part of the 95.
  EXPECT_EQ(PolicyCharacters(OnResource("").Render(false)), 95u);
  // The ARN has 16 characters: 95 + 16 = 111.
  EXPECT_EQ(PolicyCharacters(OnResource("arn:aws:s3:::b/*").Render(false)), 111u);
  // Blanks inside texts are not counted either; a non-ASCII letter is one character.
  EXPECT_EQ(PolicyCharacters(OnResource("a b c").Render(false)), 98u);
  EXPECT_EQ(PolicyCharacters(OnResource("\xC3\xB6").Render(false)), 96u);
}

TEST(InlinePolicyWarnings, SizeTogetherAgainstTheRoleLimit) {
  const std::string too_large = "The role's inline policies take 10241 characters without whitespace; IAM refuses more "
                                "than 10240 for one role's inline policies together. "
                                "[@aws-quenzel-ziru/iam:Role.inlinePoliciesSize]";
  // No policies add up to 0 characters, so nothing is reported.
  EXPECT_EQ(Messages(InlinePolicyWarnings({}, false)), std::vector<std::string>{});
  // 2 x (95 + 5025) = 10240, exactly the limit.
  EXPECT_EQ(Messages(InlinePolicyWarnings({{"a", OnResource(std::string(5025, 'r'))},
                                           {"b", OnResource(std::string(5025, 'r'))}},
                                          false)),
            std::vector<std::string>{});
  // One letter more: 5120 + 5121 = 10241.
  EXPECT_EQ(Messages(InlinePolicyWarnings({{"a", OnResource(std::string(5025, 'r'))},
                                           {"b", OnResource(std::string(5026, 'r'))}},
                                          false)),
            std::vector<std::string>{too_large});
  // A single policy can reach the same total: 95 + 10146 = 10241.
  EXPECT_EQ(Messages(InlinePolicyWarnings({{"a", OnResource(std::string(10146, 'r'))}}, false)),
            std::vector<std::string>{too_large});

  // Measured as the template holds the documents: minimising merges these two statements.
  const std::string r(5100, 'r');
  const PolicyDocumentSet mergeable = {
      {"s3", Document(R"({"Statement": [{"Action": "s3:GetObject", "Resource": ")" + r +
                      R"("}, {"Action": "s3:PutObject", "Resource": ")" + r + R"("}]})")}};
  // Two statements of 56 + 5100 characters, the comma between them and 39 characters around them
  // make 10352.
  EXPECT_EQ(InlinePolicyWarnings(mergeable, false).size(), 1u);
  // Merged, the resource is written once: 95 + 5100, and 17 more for the list of two actions, make
  // 5212.
  EXPECT_EQ(InlinePolicyWarnings(mergeable, true).size(), 0u);
}

TEST(InlinePolicyWarnings, PoliciesInNameOrderThenTheSize) {
  // Two resources of this length push the total past the limit: 5196 + 5195 + 96 = 10487.
  const std::string big(5100, 'r');
  const PolicyDocumentSet policies = {
      {"10", Document(R"({"Statement": [{"Action": "s3:GetObject", "Resource": ")" + big + R"(", "Effect": "Permit"}]})")},
      {"9 9", OnResource(big)},
      {"a", OnResource("*")},
  };
  // "10" is a number and comes first; "9 9" is not.
  const std::vector<std::string> messages = Messages(InlinePolicyWarnings(policies, false));
  // ASSERT ends the test on a wrong count, since the lines below index the vector. Policy "a" adds
  // no warning of its own.
  ASSERT_EQ(messages.size(), 3u);
  // Prefixes are enough to show the order; the full wording is compared in the tests above.
  EXPECT_EQ(messages[0].substr(0, 30), "Inline policy \"10\", statement ");
  EXPECT_EQ(messages[1].substr(0, 25), "Inline policy name \"9 9\" ");
  EXPECT_EQ(messages[2].substr(0, 31), "The role's inline policies take");
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::iam
