// AWS Lambda functions, their code and their log retention. (The permission that lets a rule
// invoke a function is the rule's: synth/events/rule.h.)
//
//   auto* fn = new synth::lambda::Function(stack, "Mailer", {
//       .function_name = "mailer",
//       .runtime = synth::lambda::Runtime::ProvidedAl2023(),
//       .handler = "bootstrap",
//       .code = synth::lambda::Code::FromAsset("build/mailer.zip"),
//       .role = role,
//       .log_retention_days = 30,
//       .today = synth::MakeDay(2026, 12, 1)});  // warns of a deprecated runtime
//   fn->Arn();  // {"Fn::GetAtt": ["MailerXXXXXXXX", "Arn"]}
#pragma once

#include <map>
#include <optional>
#include <string>

#include "synth/asset.h"
#include "synth/cfn.h"
#include "synth/date.h"
#include "synth/iam/role.h"
#include "synth/lambda/runtime.h"

namespace synth::lambda {

/// A Lambda runtime by its identifier.
struct Runtime {
  std::string name;
  /// The OS-only runtime on Amazon Linux 2023, for a function that brings its own bootstrap.
  static Runtime ProvidedAl2023() { return Runtime{"provided.al2023"}; }
};

/// Where a function's code comes from.
struct Code {
  /// A local archive or directory, relative to the working directory.
  std::string asset_path;
  static Code FromAsset(std::string path) { return Code{std::move(path)}; }
};

struct FunctionProps {
  std::string function_name;
  Runtime runtime;
  /// The instruction set; x86_64 (Lambda's default) writes no "Architectures".
  Architecture architecture = Architecture::kX86_64;
  std::string handler;
  Code code;
  std::map<std::string, std::string> environment;
  iam::Role* role = nullptr;
  /// Days to keep the function's own log group; unset leaves it as Lambda makes it.
  std::optional<int> log_retention_days;
  /// The day the runtimes (the function's and its log-retention handler's) are checked
  /// against Lambda's deprecation dates; unset checks none.
  std::optional<Day> today;
};

class Function : public Construct {
 public:
  /// Checks the function name and stages the code; throws synth::Error when either is refused.
  /// Warns of what Lambda would refuse at deploy: a runtime deprecated on `today` or unknown,
  /// environment variables over 4 KB; and of code that would not start on the runtime and
  /// architecture (code/check.h).
  Function(Construct& scope, std::string_view id, FunctionProps props);

  Json Arn() const { return GetAtt(*resource_, "Arn"); }
  Json Name() const { return Ref(*resource_); }
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.lambda.Function"; }

 private:
  FunctionProps props_;
  CfnResource* resource_;
};

/// Keeps a log group for a number of days, through a custom resource served by one handler
/// function per stack, whose code the program carries inside itself (LogRetentionCode).
class LogRetention : public Construct {
 public:
  /// `today` checks the handler's runtime when this retention creates the handler.
  LogRetention(Construct& scope, std::string_view id, Json log_group_name, int retention_days,
               std::optional<Day> today = std::nullopt);
  std::string Fqn() const override { return "aws-quenzel-ziru.synth.logs.LogRetention"; }
};

/// The Node.js runtime that the log-retention handler uses in `region`.
std::string LogRetentionRuntime(const std::string& region);

}  // namespace synth::lambda
