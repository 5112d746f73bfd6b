// Policy documents read from policy-file JSON, checked, and rendered as the template holds
// them: plain, and minimised (merged and sorted).
#include "synth/iam/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "synth/app.h"
#include "synth/cfn.h"
#include "synth/error.h"
#include "synth/json_reader.h"
#include "synth/json_writer.h"
#include "synth/stack.h"
#include "tests/support.h"

namespace synth::iam {
namespace {
namespace QUENZEL_FILE_LOCAL {

using ::testing::HasSubstr;

// Reads policy text the way a policy file is read: parse, then build and check. Nothing is caught
// here, so a refused text ends the calling test with the exception; a test that expects a refusal
// goes through Refusal instead.
PolicyDocument Doc(const std::string& json) { return PolicyDocument::FromJson(ParseJson(json, "policy.json")); }

/// The document rendered compactly.
std::string Rendered(const std::string& json, bool minimize = false) { return WriteJson(Doc(json).Render(minimize), 0); }

/// The document with the given statements rendered compactly, without its Version.
std::string Statements(const std::string& statements, bool minimize = false) {
  // Render returns a reference into the document, and "Statement" is an element inside that. The
  // temporary document lives until the end of the full expression, so WriteJson has made its own
  // string before either goes away; keeping the reference in a variable would leave it dangling.
  return WriteJson(Doc(R"({"Statement": )" + statements + "}").Render(minimize)["Statement"], 0);
}

/// The message FromJson refuses `json` with, or "" when it accepts it.
std::string Refusal(const std::string& json) {
  // Only synth::Error counts as a refusal. An exception of another type passes through and fails
  // the test, so a crash in parsing cannot be mistaken for a checked message.
  try {
    // The built document is dropped, as only whether building it throws matters here.
    Doc(json);
  } catch (const Error& e) {
    // The text is copied into the returned string while the exception is still alive.
    return e.what();
  }
  // No test expects an empty message, so a document that is wrongly accepted shows up as a
  // mismatch.
  return "";
}

// One message serves Action, NotAction, Resource and NotResource and does not say which member was
// wrong, so a case that expects it should hold a single member of a wrong type.
constexpr const char* kFields = "Fields must be either a string or an array of strings";
// Expected when both members are missing, when both are empty lists, and when the statement is a
// bare text rather than an object.
constexpr const char* kNoAction =
    "Incorrect Policy Statement: A PolicyStatement must specify at least one 'action' or 'notAction'.";

// Whole messages are compared, which also fixes the order of the checks. {"Principal": 5} has no
// action either, yet the principal is what gets reported, so types are judged before the missing
// action. The offending principal is quoted as compact JSON, with 2.0 written as 2. In a document
// of several statements one bad statement is enough: the last case has a good first statement and
// is still refused.
TEST(PolicyDocumentFromJson, Refusals) {
  // A table of policy texts, each with the exact message it must be refused with. A new check in
  // FromJson needs a row here, and a row with two faults documents which of them wins.
  const struct {
    const char* json;
    std::string message;
  } cases[] = {
      {R"({"Statement": {"Action": "s3:GetObject"}})", "Statement must be an array"},
      {R"({"Statement": "s3:GetObject"})", "Statement must be an array"},
      {R"({"Statement": [{"Action": 5}]})", kFields},
      {R"({"Statement": [{"Action": ["s3:GetObject", 1]}]})", kFields},
      {R"({"Statement": [{"Action": "s3:GetObject", "Resource": {"a": "b"}}]})", kFields},
      {R"({"Statement": [{"NotAction": true}]})", kFields},
      {R"({"Statement": [{"Action": "s3:GetObject", "NotResource": [null]}]})", kFields},
      // Every member's type is checked before any content: the bad action is not reported.
      {R"({"Statement": [{"Action": "no colon", "NotResource": 7}]})", kFields},
      {R"({"Statement": [{"Action": "s3:GetObject", "Principal": 5}]})", "JSON IAM principal should be an object, got 5"},
      {R"({"Statement": [{"Action": "s3:GetObject", "Principal": ["a", "b"]}]})",
       R"(JSON IAM principal should be an object, got ["a","b"])"},
      {R"({"Statement": [{"Action": "s3:GetObject", "NotPrincipal": true}]})",
       "JSON IAM principal should be an object, got true"},
      {R"({"Statement": [{"Action": "s3:GetObject", "Principal": 2.0}]})", "JSON IAM principal should be an object, got 2"},
      {R"({"Statement": [{"Principal": 5}]})", "JSON IAM principal should be an object, got 5"},
      {R"({"Statement": [{"Action": "s3:Get Object"}]})",
       "Action 's3:Get Object' is invalid. An action string consists of a service namespace, a colon, and the name "
       "of an action. Action names can include wildcards."},
      {R"({"Statement": [{"Action": ["s3:GetObject", "s3:"]}]})",
       "Action 's3:' is invalid. An action string consists of a service namespace, a colon, and the name of an "
       "action. Action names can include wildcards."},
      {R"({"Statement": [{"NotAction": "**"}]})",
       "Action '**' is invalid. An action string consists of a service namespace, a colon, and the name of an "
       "action. Action names can include wildcards."},
      {R"({"Statement": [{"Action": "s3:GetObject", "NotAction": "s3:PutObject"}]})",
       "Cannot add 'NotActions' to policy statement if 'Actions' have been added"},
      {R"({"Statement": [{"Action": "s3:GetObject", "Principal": "*", "NotPrincipal": {"AWS": "x"}}]})",
       "Cannot add 'NotPrincipals' to policy statement if 'Principals' have been added"},
      {R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "NotResource": "arn:x"}]})",
       "Cannot add 'NotResources' to policy statement if 'Resources' have been added"},
      {R"({"Statement": [{"Action": "s3:GetObject", "Condition": {"StringLike": ["x"]}}]})",
       "A Condition should be represented as a map of operator to value"},
      {R"({"Statement": [{"Action": "s3:GetObject", "Condition": {"StringLike": "x"}}]})",
       "A Condition should be represented as a map of operator to value"},
      {R"({"Statement": [{"Action": "s3:GetObject", "Condition": ["x"]}]})",
       "A Condition should be represented as a map of operator to value"},
      // null is a value, not an absence: judged like any other value that is not allowed.
      {R"({"Statement": null})", "Statement must be an array"},
      {R"({"Statement": [{"Action": null, "Resource": "*"}]})", kFields},
      {R"({"Statement": [{"Action": "s3:GetObject", "Resource": null}]})", kFields},
      {R"({"Statement": [{"NotAction": null, "Resource": "*"}]})", kFields},
      {R"({"Statement": [{"Action": "s3:GetObject", "NotResource": null}]})", kFields},
      {R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Principal": null}]})",
       "JSON IAM principal should be an object, got null"},
      {R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "NotPrincipal": null}]})",
       "JSON IAM principal should be an object, got null"},
      {R"({"Statement": [{"Resource": "*"}]})", kNoAction},
      {R"({"Statement": [{"Action": [], "NotAction": []}]})", kNoAction},
      {R"({"Statement": ["s3:GetObject"]})", kNoAction},
      {R"({"Statement": [{"Action": "s3:GetObject"}, {"Effect": "Allow"}]})", kNoAction},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the input is attached to a failure to tell which row
    // broke.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Refusal(c.json), c.message);
  }
}

// A missing "Statement" is told apart from one of the wrong type: {"Statement": null} gives
// "Statement must be an array", while {} must give a message that holds the member's name in
// double quotes. A null in place of the whole document is treated like an object without the
// member.
TEST(PolicyDocumentFromJson, DocumentWithoutStatementsIsRefused) {
  for (const char* json : {"{}", "null", R"({"Version": "2012-10-17"})"}) {
    SCOPED_TRACE(json);
    // The escaped quotes are part of the pattern. Without them the message for a wrong type, which
    // also starts with the word Statement, would pass too.
    EXPECT_THAT(Refusal(json), HasSubstr("\"Statement\""));
  }
  // IAM takes no policy without statements; we refuse it when it is read.
  EXPECT_THAT(Refusal(R"({"Statement": []})"), HasSubstr("\"Statement\" is empty"));
}

// An empty text, false and 0 count as no principal at all, whereas null, 5, true and a list are
// refused in Refusals. The statement is then accepted and behaves as if the member had not been
// written.
TEST(PolicyDocumentFromJson, FalsyPrincipalIsNoPrincipal) {
  for (const char* principal : {R"("")", "false", "0"}) {
    SCOPED_TRACE(principal);
    // The value is pasted in as raw JSON, so the first one arrives as an empty JSON string, two
    // quote characters, and not as a gap that would break the parse.
    const PolicyDocument doc =
        Doc(std::string(R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Principal": )") + principal + "}]}");
    // A principal kept inside the statement, even an empty one that counted, would be reported as
    // a problem here; the next check makes sure that no Principal key is written either.
    EXPECT_TRUE(doc.IdentityPolicyProblems().empty());
    EXPECT_EQ(WriteJson(doc.Render(false)["Statement"], 0), R"([{"Action":"s3:GetObject","Effect":"Allow","Resource":"*"}])");
  }
}

// The order is fixed but not alphabetical: NotAction takes the place of Action at the front, ahead
// of Effect, and NotPrincipal and NotResource likewise stand after Effect. The second statement
// also shows that a missing Effect is written out as Allow.
TEST(PolicyDocumentRender, KeysInFixedOrderWhateverTheFileOrder) {
  EXPECT_EQ(Statements(R"([{"Sid": "Read", "Resource": "arn:aws:s3:::b/*", "Principal": {"AWS": "arn:aws:iam::1:root"},
                            "Effect": "Deny", "Condition": {"Bool": {"aws:SecureTransport": "false"}},
                            "Action": "s3:GetObject"},
                           {"NotResource": "arn:x", "NotPrincipal": "*", "NotAction": "iam:*"}])"),
            R"([{"Action":"s3:GetObject","Condition":{"Bool":{"aws:SecureTransport":"false"}},"Effect":"Deny",)"
            R"("Principal":{"AWS":"arn:aws:iam::1:root"},"Resource":"arn:aws:s3:::b/*","Sid":"Read"},)"
            R"({"NotAction":"iam:*","Effect":"Allow","NotPrincipal":"*","NotResource":"arn:x"}])");
}

// The older version in the input is replaced rather than copied, and the unknown member "Other" is
// neither refused nor written. Only the statements of a file reach the template.
TEST(PolicyDocumentRender, VersionIsAlways20121017AndIdIsDropped) {
  EXPECT_EQ(Rendered(R"({"Id": "x", "Version": "2008-10-17", "Statement": [{"Action": "s3:GetObject", "Resource": "*"}],
                         "Other": 1})"),
            R"({"Statement":[{"Action":"s3:GetObject","Effect":"Allow","Resource":"*"}],"Version":"2012-10-17"})");
}

// Plain rendering, with minimising off. Statements count as repeats by their rendered form: the
// third one in the repeat case lists its members in another order and gives its action as a list
// of one, yet equals the first. Condition keys made of digits go by value and before letters, so
// "9" precedes "10", which a plain text comparison would reverse. 9007199254740993 is 2^53 + 1,
// which a double cannot hold, so it comes out as 9007199254740992.
TEST(PolicyDocumentRender, ListsAndStatements) {
  const struct {
    const char* statements;
    const char* rendered;
  } cases[] = {
      // Effect missing or empty: Allow.
      {R"([{"Action": "s3:GetObject", "Effect": "", "Resource": "*"}])",
       R"([{"Action":"s3:GetObject","Effect":"Allow","Resource":"*"}])"},
      // A single value is bare; repeats go, the first occurrence keeping its place.
      {R"([{"Action": ["s3:GetObject", "s3:GetObject"], "Resource": ["b", "a", "b"]}])",
       R"([{"Action":"s3:GetObject","Effect":"Allow","Resource":["b","a"]}])"},
      {R"([{"Action": ["s3:PutObject", "s3:GetObject", "s3:PutObject"], "Resource": "*"}])",
       R"([{"Action":["s3:PutObject","s3:GetObject"],"Effect":"Allow","Resource":"*"}])"},
      // A repeated statement is written once.
      {R"([{"Action": "s3:GetObject", "Resource": "*"}, {"Action": "s3:PutObject", "Resource": "*"},
           {"Resource": "*", "Action": ["s3:GetObject"]}])",
       R"([{"Action":"s3:GetObject","Effect":"Allow","Resource":"*"},)"
       R"({"Action":"s3:PutObject","Effect":"Allow","Resource":"*"}])"},
      // Condition operators and keys in name order, values as they were; numbers as doubles.
      {R"([{"Action": "s3:GetObject", "Resource": "*",
            "Condition": {"StringLike": {"b": ["z", "y"], "a": "1", "10": "x", "9": "y"},
                          "NumericLessThan": {"s3:max-keys": 10.0, "big": 9007199254740993}}}])",
       R"([{"Action":"s3:GetObject","Condition":{"NumericLessThan":{"big":9007199254740992,"s3:max-keys":10},)"
       R"("StringLike":{"9":"y","10":"x","a":"1","b":["z","y"]}},"Effect":"Allow","Resource":"*"}])"},
      // Principal kinds in name order, each kind's list without repeats.
      {R"([{"Action": "sts:AssumeRole", "Principal": {"Service": "lambda.amazonaws.com", "AWS": ["b", "a", "b"]}}])",
       R"([{"Action":"sts:AssumeRole","Effect":"Allow","Principal":{"AWS":["b","a"],"Service":"lambda.amazonaws.com"}}])"},
      {R"([{"Action": "*", "Principal": "*", "Resource": "*", "Sid": 1.0}])",
       R"([{"Action":"*","Effect":"Allow","Principal":"*","Resource":"*","Sid":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    // The statements are compared as text, so key order, list order and number format all count,
    // not just equal content.
    EXPECT_EQ(Statements(c.statements), c.rendered);
  }
}

// These problems are kept apart from FromJson's refusals: a statement with a principal or without
// a resource is fine in a resource or trust policy, so it must load, and only its use as an
// identity policy is reported.
TEST(PolicyDocument, IdentityPolicyProblemsInStatementOrder) {
  const std::string principal = "A PolicyStatement used in an identity-based policy cannot specify any IAM principals.";
  const std::string resource = "A PolicyStatement used in an identity-based policy must specify at least one resource.";
  // NotAction and NotResource satisfy the check just as Action and Resource do.
  EXPECT_TRUE(Doc(R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*"},
                                    {"NotAction": "s3:GetObject", "NotResource": "*"}]})")
                  .IdentityPolicyProblems()
                  .empty());
  // The first statement has two faults and gives two entries, principal before resource. The
  // second gives none, the third lacks a resource, and the fourth is reported for NotPrincipal,
  // which counts as a principal. That makes principal, resource, resource, principal.
  EXPECT_EQ(Doc(R"({"Statement": [{"Action": "s3:GetObject", "Principal": {"AWS": "*"}},
                                    {"Action": "s3:GetObject", "Resource": "*"},
                                    {"Action": "s3:GetObject"},
                                    {"Action": "s3:GetObject", "NotPrincipal": "*", "Resource": "*"}]})")
                  .IdentityPolicyProblems(),
            (std::vector<std::string>{principal, resource, resource, principal}));
}

// Two statements merge when they share either their actions or their resources and agree in the
// rest; the other list is then united. Merging repeats until nothing changes. In the case of three
// statements, a:x on r1 cannot join a:x and b:x on r2 at first, but takes in b:x on r1, and the
// result then has the same actions as the second, leaving one statement on r1 and r2. In the
// UTF-16 case U+10000 starts with the unit D800, below FFFF, while its UTF-8 bytes would sort
// last.
TEST(PolicyDocumentMinimize, MergesStatementsThatShareActionsOrResources) {
  const struct {
    const char* name;
    const char* statements;
    const char* minimized;
  } cases[] = {
      {"same resources: actions united and sorted",
       R"([{"Action": "s3:PutObject", "Resource": "*"}, {"Action": ["s3:GetObject", "s3:DeleteObject"], "Resource": "*"}])",
       R"([{"Action":["s3:DeleteObject","s3:GetObject","s3:PutObject"],"Effect":"Allow","Resource":"*"}])"},
      // U+10000 sorts before U+FFFF in UTF-16, after it in code-point order.
      {"same actions: resources united in UTF-16 order",
       "[{\"Action\": \"s3:GetObject\", \"Resource\": \"arn:\xEF\xBF\xBF\"},"
       " {\"Action\": \"s3:GetObject\", \"Resource\": [\"arn:\xF0\x90\x80\x80\", \"arn:B\", \"arn:a\"]}]",
       "[{\"Action\":\"s3:GetObject\",\"Effect\":\"Allow\","
       "\"Resource\":[\"arn:B\",\"arn:a\",\"arn:\xF0\x90\x80\x80\",\"arn:\xEF\xBF\xBF\"]}]"},
      {"a merge in one pass enables one in the next",
       R"([{"Action": "a:x", "Resource": "r1"}, {"Action": ["a:x", "b:x"], "Resource": "r2"},
           {"Action": "b:x", "Resource": "r1"}])",
       R"([{"Action":["a:x","b:x"],"Effect":"Allow","Resource":["r1","r2"]}])"},
      {"neither actions nor resources shared",
       R"([{"Action": "a:x", "Resource": "r1"}, {"Action": "b:x", "Resource": "r2"}])",
       R"([{"Action":"a:x","Effect":"Allow","Resource":"r1"},{"Action":"b:x","Effect":"Allow","Resource":"r2"}])"},
      {"a statement with a Sid never merges",
       R"([{"Action": "a:x", "Resource": "*"}, {"Action": "b:x", "Resource": "*", "Sid": "B"}])",
       R"([{"Action":"a:x","Effect":"Allow","Resource":"*"},{"Action":"b:x","Effect":"Allow","Resource":"*","Sid":"B"}])"},
      {"different conditions never merge",
       R"([{"Action": "a:x", "Resource": "*", "Condition": {"Bool": {"k": "true"}}},
           {"Action": "b:x", "Resource": "*", "Condition": {"Bool": {"k": "false"}}}])",
       R"([{"Action":"a:x","Condition":{"Bool":{"k":"true"}},"Effect":"Allow","Resource":"*"},)"
       R"({"Action":"b:x","Condition":{"Bool":{"k":"false"}},"Effect":"Allow","Resource":"*"}])"},
      {"different effects never merge",
       R"([{"Action": "a:x", "Resource": "*"}, {"Action": "b:x", "Resource": "*", "Effect": "Deny"}])",
       R"([{"Action":"a:x","Effect":"Allow","Resource":"*"},{"Action":"b:x","Effect":"Deny","Resource":"*"}])"},
      {"lists are sorted without a merge; NotAction keeps its order",
       R"([{"Action": ["s3:PutObject", "s3:GetObject"], "Resource": ["b", "a"]}, {"NotAction": ["b:x", "a:x"], "Resource": "z"}])",
       R"([{"Action":["s3:GetObject","s3:PutObject"],"Effect":"Allow","Resource":["a","b"]},)"
       R"({"NotAction":["b:x","a:x"],"Effect":"Allow","Resource":"z"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument turns minimising on; the same helper without it gives the plain form.
    EXPECT_EQ(Statements(c.statements, true), c.minimized);
  }
}

// These two statements share their resource and would become one with minimising on. With the
// default they stay two, and PutObject stays ahead of GetObject.
TEST(PolicyDocumentMinimize, OffKeepsStatementsAndOrder) {
  EXPECT_EQ(Statements(R"([{"Action": "s3:PutObject", "Resource": "*"}, {"Action": "s3:GetObject", "Resource": "*"}])"),
            R"([{"Action":"s3:PutObject","Effect":"Allow","Resource":"*"},)"
            R"({"Action":"s3:GetObject","Effect":"Allow","Resource":"*"}])");
}

// A resource policy built in code: the queue a rule sends to, guarded by the rule's ARN. The
// references become logical identifiers of the template; repeats are dropped by their JSON, and
// minimising merges and sorts them like texts.
TEST(PolicyDocumentWithReferences, RendersAndMinimisesLikeTexts) {
  // Declared before the app so that it is destroyed after it: the directory is there for as long
  // as the app that was given its path.
  testing_support::TempDir outdir;
  App app(AppOptions{.outdir = outdir.path()});
  auto* stack = new Stack(app, "S", {});
  auto* queue = new CfnResource(*new Construct(*stack, "Queue"), "Resource", "AWS::SQS::Queue");
  auto* rule = new CfnResource(*new Construct(*stack, "Rule"), "Resource", "AWS::Events::Rule");
  // The identifiers are asked of the resources and built into the expected text, so the test does
  // not depend on how they are formed.
  const std::string queue_id = queue->LogicalId(), rule_id = rule->LogicalId();

  PolicyStatement send;
  send.AddActions({"sqs:SendMessage"});
  // The same reference twice, to be written once. Two separate GetAtt values are equal when their
  // JSON is.
  send.AddResources({GetAtt(*queue, "Arn"), GetAtt(*queue, "Arn")});
  send.AddPrincipal("Service", "events.amazonaws.com");
  send.AddCondition("ArnEquals", {{"aws:SourceArn", GetAtt(*rule, "Arn")}});
  // Copied once `send` is complete, so it has the same resource, principal and condition and
  // differs only by the action added next. `send` itself keeps its single action.
  PolicyStatement purge = send;
  purge.AddActions({"sqs:PurgeQueue"});
  PolicyStatement other;
  other.AddActions({"sqs:GetQueueUrl"});
  // Ref and GetAtt of the same queue are different JSON, so this list does not match the one of
  // the first two statements. With no shared actions either, `other` must stay separate when
  // minimised, although its principal and condition are equal.
  other.AddResources({"arn:aws:sqs:eu-west-1:123456789012:other", Ref(*queue)});
  other.AddPrincipal("Service", "events.amazonaws.com");
  other.AddCondition("ArnEquals", {{"aws:SourceArn", GetAtt(*rule, "Arn")}});

  PolicyDocument doc;
  // AddStatement takes its statement by value, so the document holds copies of all three.
  for (const PolicyStatement& s : {send, purge, other}) doc.AddStatement(s);
  // Pieces of the expected output that recur in it; each is compact JSON, as WriteJson writes it
  // with indent 0.
  const std::string arn = R"({"Fn::GetAtt":[")" + queue_id + R"(","Arn"]})";
  const std::string condition = R"("Condition":{"ArnEquals":{"aws:SourceArn":{"Fn::GetAtt":[")" + rule_id + R"(","Arn"]}}})";
  const std::string principal = R"("Principal":{"Service":"events.amazonaws.com"})";
  // The plain form comes first and is kept by the document, so the minimised one below also shows
  // that the two forms are stored apart. Here `purge` lists SendMessage before PurgeQueue, as
  // added; minimised, the two are sorted the other way round.
  EXPECT_EQ(WriteJson(doc.Render(false)["Statement"], 0),
            R"([{"Action":"sqs:SendMessage",)" + condition + R"(,"Effect":"Allow",)" + principal + R"(,"Resource":)" +
                arn + "}," + R"({"Action":["sqs:SendMessage","sqs:PurgeQueue"],)" + condition +
                R"(,"Effect":"Allow",)" + principal + R"(,"Resource":)" + arn + "}," +
                R"({"Action":"sqs:GetQueueUrl",)" + condition + R"(,"Effect":"Allow",)" + principal +
                R"(,"Resource":["arn:aws:sqs:eu-west-1:123456789012:other",{"Ref":")" + queue_id + R"("}]}])");
  // The first two share resources and principals: one statement. Resources keep texts first.
  EXPECT_EQ(WriteJson(doc.Render(true)["Statement"], 0),
            R"([{"Action":["sqs:PurgeQueue","sqs:SendMessage"],)" + condition + R"(,"Effect":"Allow",)" + principal +
                R"(,"Resource":)" + arn + "}," + R"({"Action":"sqs:GetQueueUrl",)" + condition +
                R"(,"Effect":"Allow",)" + principal +
                R"(,"Resource":["arn:aws:sqs:eu-west-1:123456789012:other",{"Ref":")" + queue_id + R"("}]}])");
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::iam
