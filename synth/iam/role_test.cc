// Roles: the trust policy, managed and inline policies, the default policy that statements
// added later go into, and what stops synthesis.
#include "synth/iam/role.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "synth/json_reader.h"
#include "tests/stack_fixture.h"

namespace synth::iam {
namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::StackFixture;

// The second argument only names the source of the text for the parser. A refused document throws
// out of the calling test.
PolicyDocument Document(const std::string& json) { return PolicyDocument::FromJson(ParseJson(json, "test")); }

// The whole trust document in compact form, pasted into larger expected bodies below. It has no
// Resource, because a trust policy says who may assume the role it belongs to.
const char* kTrust =
    R"({"Statement":[{"Action":"sts:AssumeRole","Effect":"Allow","Principal":{"Service":"lambda.amazonaws.com"}}],)"
    R"("Version":"2012-10-17"})";

// The policies are added with s3.json first and must be written with B.json first. The managed
// policy appears as its bare ARN text, since it was made from a text and not from a resource of
// the stack.
TEST(Role, TrustManagedAndInlinePoliciesInNameOrder) {
  StackFixture f;
  auto* managed = ManagedPolicy::FromArn(f.stack, "Basic", "arn:aws:iam::aws:policy/service-role/Basic");
  PolicyDocumentSet inline_policies;
  inline_policies.emplace("s3.json", Document(R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*"}]})"));
  inline_policies.emplace("B.json", Document(R"({"Statement": [{"Action": "kms:Decrypt", "Resource": "*"}]})"));
  auto* role = new Role(f.stack, "FnRole",
                        {.assumed_by = ServicePrincipal("lambda.amazonaws.com"),
                         .inline_policies = std::move(inline_policies),
                         .managed_policies = {managed->Arn()}});
  EXPECT_EQ(StackFixture::Body(*role),
            std::string(R"({"AssumeRolePolicyDocument":)") + kTrust +
                R"(,"ManagedPolicyArns":["arn:aws:iam::aws:policy/service-role/Basic"],"Policies":[)"
                R"({"PolicyDocument":{"Statement":[{"Action":"kms:Decrypt","Effect":"Allow","Resource":"*"}],)"
                R"("Version":"2012-10-17"},"PolicyName":"B.json"},)"
                R"({"PolicyDocument":{"Statement":[{"Action":"s3:GetObject","Effect":"Allow","Resource":"*"}],)"
                R"("Version":"2012-10-17"},"PolicyName":"s3.json"}]})");
  EXPECT_EQ(WriteJson(role->Arn(), 0), R"({"Fn::GetAtt":[")" + StackFixture::ResourceOf(*role).LogicalId() + R"(","Arn"]})");
  EXPECT_TRUE(role->Validate().empty());
}

// Empty lists leave no trace: neither ManagedPolicyArns nor Policies may appear, not even as an
// empty array.
TEST(Role, WithoutPoliciesOnlyTheTrustPolicy) {
  StackFixture f;
  auto* role = new Role(f.stack, "Bare", {.assumed_by = ServicePrincipal("lambda.amazonaws.com")});
  EXPECT_EQ(StackFixture::Body(*role), std::string(R"({"AssumeRolePolicyDocument":)") + kTrust + R"(})");
}

// The first call creates the policy and the second must reuse it; a second construct would leave
// one of the two statements out of the body checked below. Statements keep the order in which they
// were added.
TEST(Role, StatementsAddedLaterGoIntoOneDefaultPolicy) {
  StackFixture f;
  auto* role = new Role(f.stack, "FnRole", {.assumed_by = ServicePrincipal("lambda.amazonaws.com")});
  EXPECT_EQ(role->FindChild("DefaultPolicy"), nullptr);  // none until a statement is added
  for (const char* action : {"logs:PutRetentionPolicy", "logs:DeleteRetentionPolicy"}) {
    PolicyStatement s;
    s.AddActions({action});
    s.AddResources({"*"});
    role->AddToPolicy(std::move(s));
  }
  const Construct* policy = role->FindChild("DefaultPolicy");
  ASSERT_NE(policy, nullptr);
  // Read from the resource, as the same text is expected again as the PolicyName.
  const std::string policy_id = StackFixture::ResourceOf(*policy).LogicalId();
  // Named by its own logical identifier, attached to the role by reference.
  EXPECT_EQ(StackFixture::Body(*policy),
            R"({"PolicyDocument":{"Statement":[{"Action":"logs:PutRetentionPolicy","Effect":"Allow","Resource":"*"},)"
            R"({"Action":"logs:DeleteRetentionPolicy","Effect":"Allow","Resource":"*"}],"Version":"2012-10-17"},)"
            R"("PolicyName":")" + policy_id + R"(","Roles":[{"Ref":")" + StackFixture::ResourceOf(*role).LogicalId() +
                R"("}]})");
}

// Both documents load without complaint, and the faults come up only when the role is validated.
// Each has exactly one: trust.json names a principal but has a resource, and noresource.json lacks
// only the resource. They are added in the opposite order to the one expected, so the result shows
// the sorting by name.
TEST(Role, AnInlinePolicyThatIsNoIdentityPolicyStopsSynthesis) {
  StackFixture f;
  PolicyDocumentSet inline_policies;
  inline_policies.emplace(
      "trust.json",
      Document(R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Principal": {"AWS": "arn:aws:iam::1:root"}}]})"));
  inline_policies.emplace("noresource.json", Document(R"({"Statement": [{"Action": "s3:GetObject"}]})"));
  auto* role = new Role(f.stack, "FnRole",
                        {.assumed_by = ServicePrincipal("lambda.amazonaws.com"), .inline_policies = std::move(inline_policies)});
  const std::vector<std::string> problems = role->Validate();
  // An assertion rather than an expectation: with fewer than two problems the test stops here,
  // before the indexing below reads past the end.
  ASSERT_EQ(problems.size(), 2u);
  // In the order the policies are written.
  EXPECT_THAT(problems[0], ::testing::HasSubstr("resource"));
  EXPECT_THAT(problems[1], ::testing::HasSubstr("principal"));
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::iam
