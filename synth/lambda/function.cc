/*
 * Builds the CloudFormation resources for Lambda functions and for the retention of their logs. A
 * function's constructor refuses bad input first, then stages and checks its code, and then
 * creates the resource. Properties come from callbacks that read the constructs they capture when
 * they run, so those constructs must still exist then. A function that asks for log retention gets
 * a LogRetention child, which looks on the stack for a shared handler and creates it if there is
 * none.
 */
#include "synth/lambda/function.h"

#include <algorithm>
#include <set>
#include <vector>

#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/lambda/code/check.h"
#include "synth/lambda/limits.h"
#include "synth/lambda/log_retention_code.h"
#include "synth/lambda/runtime.h"
#include "synth/name_order.h"
#include "synth/staging.h"
#include "synth/text.h"

namespace synth::lambda {
namespace {

// Both the id the handler is created under and the key LogRetention searches the stack for; the
// sharing works only while the two are the same.
constexpr const char* kLogRetentionId = "LogRetentionaae0aa3c5b4d4f87b02d85b201efdd8a";
// The error message in CheckFunctionName spells this number out, so the two change together.
constexpr size_t kMaxFunctionNameLength = 64;

// Tests the length before the characters, so a name that breaks both rules is reported as too
// long. "mail er" passes the first test with 7 characters and fails the second on its space.
void CheckFunctionName(const std::string& name) {
  const size_t length = JsLength(name);
  if (length > kMaxFunctionNameLength) {
    throw Error("Function name can not be longer than 64 characters but has " + std::to_string(length) + " characters.");
  }
  // Explicit ASCII ranges keep the result independent of the locale, and they refuse each byte of
  // a non-ASCII UTF-8 character.
  const bool valid = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid) {
    throw Error("Function name " + Escaped(name) +
                " can contain only letters, numbers, hyphens, or underscores with no spaces.");
  }
}

// The construct that stands for a log group known by name only.
class ImportedLogGroup : public Construct {
 public:
  using Construct::Construct;
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.logs.LogGroupReference"; }
};

// The function that serves every log retention of a stack, made by the first one.
class LogRetentionHandler : public Construct {
 public:
  // The parent is the stack itself, not the retention that asks for the handler, so that later
  // retentions find it with FindChild on the stack.
  LogRetentionHandler(Construct& stack, std::optional<Day> today) : Construct(stack, kLogRetentionId) {
    auto* code = new Asset(*this, "Code", LogRetentionCode());
    // The partition stays a reference because ARNs in the China and GovCloud regions do not start
    // with "arn:aws".
    auto* role = new iam::Role(
        *this, "ServiceRole",
        iam::RoleProps{iam::ServicePrincipal("lambda.amazonaws.com"),
                       {},
                       {Join(Json::array({"arn:", RefPseudo("AWS::Partition"),
                                          ":iam::aws:policy/service-role/AWSLambdaBasicExecutionRole"}))}});
    iam::PolicyStatement statement;
    statement.AddActions({"logs:PutRetentionPolicy", "logs:DeleteRetentionPolicy"});
    // Log group names reach the handler only with each custom resource, so the statement cannot
    // list them here.
    statement.AddResources({"*"});
    role->AddToPolicy(std::move(statement));

    resource_ = new CfnResource(*this, "Resource", "AWS::Lambda::Function");
    resource_->SetAssetMetadata(code->AssetPath(), "Code");
    resource_->AddDependency(*role);
    const std::string region = Stack::Of(*this).Region();
    if (today) {
      if (auto w = RuntimeWarning(LogRetentionRuntime(region), *today)) AddWarning(w->message, w->id);
    }
    // Tags, role and code location are read when the callback runs; the region was copied, so the
    // runtime rendered is the one checked above.
    resource_->SetProperties([this, code, role, region] {
      Json p = Json::object();
      p["Handler"] = "index.handler";
      p["Runtime"] = LogRetentionRuntime(region);
      // In seconds: the longest run Lambda allows.
      p["Timeout"] = 900;
      p["Code"] = Json{{"S3Bucket", code->Location().bucket}, {"S3Key", code->Location().object_key}};
      p["Role"] = role->Arn();
      p["Tags"] = tags_.RenderList();
      return p;
    });
  }

  Json Arn() const { return GetAtt(*resource_, "Arn"); }
  // Hands out the same tags_ that the properties callback renders.
  TagManager* Tags() override { return &tags_; }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.lambda.SingletonFunction"; }

 private:
  TagManager tags_{"AWS::Lambda::Function"};
  CfnResource* resource_ = nullptr;
};

}  // namespace

// Regions in the set get nodejs24.x and any other string gets nodejs22.x: "eu-west-1" is listed,
// "cn-north-1" is not.
std::string LogRetentionRuntime(const std::string& region) {
  static const std::set<std::string> kNode24Regions = {
      "af-south-1",     "ap-east-1",      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1",
      "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4", "ap-southeast-5",
      "ap-southeast-7", "ca-central-1",   "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-north-1",
      "eu-south-1",     "eu-south-2",     "eu-west-1",      "eu-west-2",      "eu-west-3",      "il-central-1",
      "me-central-1",   "me-south-1",     "mx-central-1",   "sa-east-1",      "us-east-1",      "us-east-2",
      "us-west-1",      "us-west-2"};
  return kNode24Regions.count(region) != 0 ? "nodejs24.x" : "nodejs22.x";
}

// The name and the role are checked before any child construct is made, so a refusal there has
// only the base and props_ to unwind. From here on only props_ is valid: the argument has been
// moved from.
Function::Function(Construct& scope, std::string_view id, FunctionProps props)
    : Construct(scope, id), props_(std::move(props)) {
  // An empty name is allowed: FunctionName is then left out and CloudFormation chooses one.
  if (!props_.function_name.empty()) CheckFunctionName(props_.function_name);
  if (props_.role == nullptr) throw Error("Function " + Path() + " needs a role");
  if (props_.today) {
    if (auto w = RuntimeWarning(props_.runtime.name, *props_.today)) AddWarning(w->message, w->id);
  }
  if (auto w = EnvironmentSizeWarning(props_.environment)) AddWarning(w->message, w->id);
  // Must come before the check, which reads the content this asset holds.
  auto* code = new Asset(*this, "Code", props_.code.asset_path);
  // The check reads what ships: the staged copy, or the source as it was hashed.
  const code::CodeTarget target{
      .runtime = props_.runtime.name, .architecture = props_.architecture, .handler = props_.handler};
  // What the check returns becomes warnings on this construct, so synthesis goes on.
  for (const DeployWarning& w : code::CheckCode(code->TakeContent(), props_.code.asset_path, target, RunStaging().OutDir())) {
    AddWarning(w.message, w.id);
  }

  resource_ = new CfnResource(*this, "Resource", "AWS::Lambda::Function");
  resource_->SetAssetMetadata(code->AssetPath(), "Code");
  resource_->AddDependency(*props_.role);
  // Environment values can hold secrets (an encrypted password here); only the template needs them.
  resource_->OmitFromTree("Environment");
  TagManager& tags = resource_->EnableTags();
  // Capturing tags by reference reaches the resource's own tag manager, so tags added before the
  // callback runs are rendered too.
  resource_->SetProperties([this, code, &tags] {
    std::vector<std::string> names;
    for (const auto& [name, value] : props_.environment) names.push_back(name);
    // Json writes keys in insertion order, so this sort decides the order in the template. Names
    // that NameLess holds equal keep the map's byte order.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return NameLess(a, b); });
    Json variables = Json::object();
    for (const std::string& name : names) variables[name] = props_.environment.at(name);

    Json p = Json::object();
    if (props_.architecture != Architecture::kX86_64) {
      p["Architectures"] = Json::array({std::string(ArchitectureName(props_.architecture))});
    }
    p["Code"] = Json{{"S3Bucket", code->Location().bucket}, {"S3Key", code->Location().object_key}};
    if (!props_.environment.empty()) p["Environment"] = Json{{"Variables", std::move(variables)}};
    if (!props_.function_name.empty()) p["FunctionName"] = props_.function_name;
    p["Handler"] = props_.handler;
    p["Role"] = props_.role->Arn();
    p["Runtime"] = props_.runtime.name;
    p["Tags"] = tags.RenderList();
    return p;
  });

  if (props_.log_retention_days) {
    // Name() is a Ref, which gives the function's real name at deploy even when CloudFormation
    // chose it, and Lambda logs to /aws/lambda/ followed by that name. The Ref also makes the
    // retention wait for the function.
    new LogRetention(*this, "LogRetention", Join(Json::array({"/aws/lambda/", Name()})), *props_.log_retention_days,
                     props_.today);
    // Creates no CfnResource: it only adds a node to the construct tree.
    new ImportedLogGroup(*this, "LogGroup");
  }
}

LogRetention::LogRetention(Construct& scope, std::string_view id, Json log_group_name, int retention_days,
                           std::optional<Day> today)
    : Construct(scope, id) {
  Stack& stack = Stack::Of(*this);
  // Only the retention that creates the handler passes on its day: if the first has none and the
  // second has one, the handler's runtime goes unchecked.
  auto* handler = dynamic_cast<LogRetentionHandler*>(stack.FindChild(kLogRetentionId));
  if (handler == nullptr) handler = new LogRetentionHandler(stack, today);
  auto* resource = new CfnResource(*this, "Resource", "Custom::LogRetention");
  // The name and the days are constructor parameters, so they are captured by value: references
  // would dangle once the constructor returns.
  resource->SetProperties([handler, log_group_name, retention_days] {
    Json p = Json::object();
    p["ServiceToken"] = handler->Arn();
    p["LogGroupName"] = log_group_name;
    p["RetentionInDays"] = retention_days;
    return p;
  });
}

}  // namespace synth::lambda
