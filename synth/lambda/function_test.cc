// Functions: the body they render, the names Lambda refuses, the one log-retention handler a
// stack shares, and the warnings that land on the function. (What the code check finds in an
// archive is code/check_test.cc's; the runtime table's dates are runtime_test.cc's.)
#include "synth/lambda/function.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "synth/error.h"
#include "synth/logs/logs.h"
#include "tests/stack_fixture.h"

namespace synth::lambda {
namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::StackFixture;
using ::testing::HasSubstr;

/// The repository's sample archive: a `#!` script named bootstrap, mode 755.
Code SampleCode() { return Code::FromAsset(testing_support::SourceDir() + "/vuzizeviva/aws-quenzel-ziru.zip"); }

// The base is constructed before the members, so the stack exists when the role's initializer uses
// it. Each test makes its own fixture, and nothing a test adds to the stack reaches another.
struct FunctionFixture : StackFixture {
  iam::Role* role = new iam::Role(stack, "Role", {.assumed_by = iam::ServicePrincipal("lambda.amazonaws.com")});
  // Leaves the environment, log retention and day unset, so each test turns on only what it is
  // about.
  FunctionProps Props(std::string name) const {
    return FunctionProps{.function_name = std::move(name),
                         .runtime = Runtime::ProvidedAl2023(),
                         .handler = "bootstrap",
                         .code = SampleCode(),
                         .role = role};
  }
};

TEST(Function, RendersCodeRoleRuntimeAndTheEnvironmentInNameOrder) {
  FunctionFixture f;
  FunctionProps props = f.Props("mailer");
  // The expected order, A, _x, b, tells apart ways of comparing: folding to lower case would put
  // _x first, and folding to upper case would put it last.
  props.environment = {{"b", "2"}, {"A", "1"}, {"_x", "3"}};
  auto* fn = new Function(f.stack, "Mailer", std::move(props));
  const Json body = StackFixture::ResourceOf(*fn).Properties();
  const auto* asset = dynamic_cast<const Asset*>(fn->FindChild("Code"));
  ASSERT_NE(asset, nullptr);
  // Comparing the written text checks the order of the keys as well as their values. The object
  // key is taken from the asset, so a changed sample archive does not break the test.
  EXPECT_EQ(WriteJson(body["Code"], 0), R"({"S3Bucket":"cdk-hnb659fds-assets-123456789012-eu-west-1","S3Key":")" +
                                            asset->Location().object_key + R"("})");
  EXPECT_EQ(WriteJson(body["Environment"], 0), R"({"Variables":{"A":"1","_x":"3","b":"2"}})");
  EXPECT_EQ(body["FunctionName"], "mailer");
  EXPECT_EQ(body["Handler"], "bootstrap");
  EXPECT_EQ(body["Runtime"], "provided.al2023");
  EXPECT_EQ(body["Role"], f.role->Arn());
  // x86_64 is Lambda's default and is not written.
  EXPECT_FALSE(body.contains("Architectures"));
  // The function waits for its role, and the tree never shows the environment's values.
  EXPECT_THAT(StackFixture::Entry(*fn), HasSubstr(R"("DependsOn":[")" + StackFixture::ResourceOf(*f.role).LogicalId()));
  EXPECT_FALSE(StackFixture::ResourceOf(*fn).TreeAttributes()["aws:cdk:cloudformation:props"].contains("environment"));
  // No day is set, so the runtime is not checked, and the sample's executable bootstrap script
  // gives the code check nothing to report.
  EXPECT_TRUE(StackFixture::Warnings(*fn).empty());
}

// The empty name also takes the path where the name check is skipped.
TEST(Function, Arm64IsWrittenAndNoEnvironmentLeavesItOut) {
  FunctionFixture f;
  FunctionProps props = f.Props("");
  props.architecture = Architecture::kArm64;
  auto* fn = new Function(f.stack, "Fn", std::move(props));
  const Json body = StackFixture::ResourceOf(*fn).Properties();
  EXPECT_EQ(WriteJson(body["Architectures"], 0), R"(["arm64"])");
  EXPECT_FALSE(body.contains("Environment"));
  EXPECT_FALSE(body.contains("FunctionName"));  // CloudFormation names it
}

// The names of 64 and 65 characters sit on either side of the limit; the others cover the
// permitted punctuation, a space and a dot.
TEST(Function, NamesLambdaRefusesAndAMissingRoleStopTheRun) {
  const struct {
    std::string name;
    const char* message;  // "" when accepted
  } cases[] = {
      {std::string(64, 'f'), ""},
      {"aws-quenzel_plus-9", ""},
      {std::string(65, 'f'), "Function name can not be longer than 64 characters but has 65 characters."},
      {"mail er", "can contain only letters, numbers, hyphens, or underscores with no spaces."},
      {"mail.er", "can contain only letters, numbers, hyphens, or underscores with no spaces."},
  };
  FunctionFixture f;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted functions stay in the shared stack, so each case needs an id of its own; otherwise
    // the lookup after a refusal could find an earlier function.
    const std::string id = "F" + std::to_string(n++);
    if (*c.message == '\0') {
      EXPECT_NO_THROW(new Function(f.stack, id, f.Props(c.name)));
    } else {
      // The exception is caught by hand so that its message can be compared; ADD_FAILURE is
      // reached only when the constructor returns normally.
      try {
        new Function(f.stack, id, f.Props(c.name));
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
      EXPECT_EQ(f.stack.FindChild(id), nullptr);  // the refused function left the stack as it was
    }
  }
  // The name is valid, so the error can come only from the missing role.
  FunctionProps no_role = f.Props("x");
  no_role.role = nullptr;
  EXPECT_THROW(new Function(f.stack, "NoRole", std::move(no_role)), Error);
}

// Two functions with retention must leave one handler directly under the stack, and each retention
// must point to it.
TEST(Function, LogRetentionFunctionsShareOneHandler) {
  FunctionFixture f;
  for (const char* id : {"A", "B"}) {
    FunctionProps props = f.Props(std::string("fn-") + id);
    props.log_retention_days = logs::kOneMonth;
    new Function(f.stack, id, std::move(props));
  }
  int handlers = 0;
  const Construct* handler = nullptr;
  // Only the stack's direct children are counted. Each function's own "LogRetention" child lies
  // one level deeper and does not add to the number.
  for (const Construct* child : f.stack.Children()) {
    if (child->Id().starts_with("LogRetention")) {
      ++handlers;
      handler = child;
    }
  }
  // Stops the test here, because the handler pointer is dereferenced next and is null when none
  // was found.
  ASSERT_EQ(handlers, 1);
  const Json handler_body = StackFixture::ResourceOf(*handler).Properties();
  EXPECT_EQ(handler_body["Handler"], "index.handler");
  EXPECT_EQ(handler_body["Runtime"], LogRetentionRuntime("eu-west-1"));
  // Each function's retention asks that handler to keep its own log group for 30 days.
  const Construct* retention = f.stack.FindChild("A")->FindChild("LogRetention");
  ASSERT_NE(retention, nullptr);
  const std::string fn_id = StackFixture::ResourceOf(*f.stack.FindChild("A")).LogicalId();
  // The text fixes the key order too: ServiceToken comes first, as the callback inserts it, not in
  // alphabetical order.
  EXPECT_EQ(StackFixture::Body(*retention),
            R"({"ServiceToken":{"Fn::GetAtt":[")" + StackFixture::ResourceOf(*handler).LogicalId() +
                R"(","Arn"]},"LogGroupName":{"Fn::Join":["",["/aws/lambda/",{"Ref":")" + fn_id +
                R"("}]]},"RetentionInDays":30})");
}

// ElementsAre with one matcher demands exactly one warning, so each function must trigger its own
// check and no other.
TEST(Function, DeployWarningsLandOnTheFunction) {
  FunctionFixture f;
  FunctionProps unknown = f.Props("unknown");
  unknown.runtime = Runtime{"provided.al2099"};
  // Without a day the constructor skips the runtime check, and the unknown name would bring no
  // warning from it.
  unknown.today = MakeDay(2026, 12, 1);
  auto* a = new Function(f.stack, "Unknown", std::move(unknown));
  EXPECT_THAT(StackFixture::Warnings(*a),
              ::testing::ElementsAre(HasSubstr("[ack: @aws-quenzel-ziru/lambda:Function.runtimeUnknown]")));

  FunctionProps large = f.Props("large");
  // The value alone is 5,000 bytes, past the 4 KB limit of 4,096. No day is set here, so the
  // runtime check stays out of the result.
  large.environment = {{"BIG", std::string(5000, 'x')}};
  auto* b = new Function(f.stack, "Large", std::move(large));
  EXPECT_THAT(StackFixture::Warnings(*b),
              ::testing::ElementsAre(HasSubstr("[ack: @aws-quenzel-ziru/lambda:Function.environmentSize]")));
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::lambda
