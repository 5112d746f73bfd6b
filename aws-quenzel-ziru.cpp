// The deployment of the aws-quenzel-plus mail-processing service, as code.
//
// The AWS CDK toolkit starts this program with its context and output directory in the
// environment; the program declares one stack for the stage the context names and writes its
// cloud assembly. Exit status: 0 after a completed synthesis, 1 after a fatal stop (a line with
// the local time on standard error), 2 when the construct library or the context refuse what
// they are given.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "cdkutils/cdkutils.h"
#include "synth/app.h"
#include "synth/cloudwatch/alarm.h"
#include "synth/date.h"
#include "synth/dynamodb/table.h"
#include "synth/error.h"
#include "synth/events/rule.h"
#include "synth/iam/role.h"
#include "synth/lambda/function.h"
#include "synth/logs/logs.h"
#include "synth/stack.h"

namespace {

constexpr const char* kPolicyDirectory = "infrastructure/iampolicy/kvtawsquenzelplus";
constexpr const char* kCodeArchive = "vuzizeviva/aws-quenzel-ziru.zip";
constexpr const char* kFailsafeEmail = "failsafe@example.com";
constexpr const char* kMailBucket = "mail.example.com";

// The encrypted mail-delivery password: the base64 text of a KMS ciphertext, handed to the
// function unchanged. It is never printed.
std::string SendgridPassword() {
  const char* value = std::getenv("SENDGRID_PW");
  if (value == nullptr || *value == '\0') {
    cdkutils::Fatal(
        "SENDGRID_PW is not set: set it to the base64 text of the KMS-encrypted SendGrid password "
        "(see the README) and run the synthesis again");
  }
  return value;
}

// The day the run takes as today (UTC), against which runtimes are checked for deprecation:
// SOURCE_DATE_EPOCH when set, so that a build can be repeated byte for byte, else the clock.
synth::Day Today() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr) return synth::DayOf(std::chrono::system_clock::now());
  const auto day = synth::DayFromEpochText(epoch);
  if (!day) {
    std::string shown = synth::ToWellFormedUtf8(epoch);
    if (shown.size() > 40) shown = synth::ToWellFormedUtf8(shown.substr(0, 40)) + "...";
    cdkutils::Fatal("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970-01-01 00:00:00 UTC, got " +
                    synth::WriteJson(synth::Json(shown), 0));
  }
  return *day;
}

}  // namespace

/// The deployment environment from the toolkit's variables; unset ones give empty texts.
synth::Environment env() {
  const char* account = std::getenv("CDK_DEFAULT_ACCOUNT");
  const char* region = std::getenv("CDK_DEFAULT_REGION");
  return synth::Environment{account != nullptr ? account : "", region != nullptr ? region : ""};
}

/// Creates the service's stack under `scope`, tags it and declares its resources.
synth::Stack* NewVuzIzevivaZiruStack(synth::App& scope, const std::string& id, const synth::StackProps* props,
                                     const std::string& stage, cdkutils::StageEnvironments& envs) {
  auto* stack = new synth::Stack(scope, id, props != nullptr ? *props : synth::StackProps{});

  synth::AddTag(*stack, "t_AppId", "SVC58274");
  synth::AddTag(*stack, "t_env", "dev");
  synth::AddTag(*stack, "t_dcl", "2");

  auto& settings = envs[stage].Env;

  synth::iam::PolicyDocumentSet policies = cdkutils::GetPolicyDocs(kPolicyDirectory);

  auto* basic_execution = synth::iam::ManagedPolicy::FromArn(
      *stack, "AWSLambdaBasicExecutionRole", "arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole");

  synth::iam::ServicePrincipal lambda_service("lambda.amazonaws.com", "us-east-1");

  auto* role = new synth::iam::Role(*stack, settings["rolename"],
                                    synth::iam::RoleProps{
                                        .assumed_by = lambda_service,
                                        .inline_policies = std::move(policies),
                                        .managed_policies = {basic_execution->Arn()},
                                    });

  std::map<std::string, std::string> environment = {
      {"FAILED_LOOKUP_RETRY_IN_HRS", "1"},
      {"DEBUG", "1"},
      {"FAILSAVE_EMAIL", kFailsafeEmail},
      {"INBOX_LOCATION", "inbox/"},
      {"MAIL_BUCKET", kMailBucket},
      {"OUTBOX_LOCATION", "outbox/"},
      {"RUNMODE", "tolvane"},
      {"SENDGRID_PW", SendgridPassword()},
  };

  auto* function = new synth::lambda::Function(*stack, settings["functionname"],
                                               synth::lambda::FunctionProps{
                                                   .function_name = settings["functionname"],
                                                   .runtime = settings["runtime"].empty()
                                                                  ? synth::lambda::Runtime::ProvidedAl2023()
                                                                  : synth::lambda::Runtime{settings["runtime"]},
                                                   .handler = settings["lambdahandler"],
                                                   .code = synth::lambda::Code::FromAsset(kCodeArchive),
                                                   .environment = std::move(environment),
                                                   .role = role,
                                                   .log_retention_days = synth::logs::ONE_MONTH,
                                                   .today = Today(),
                                               });

  auto* rule = new synth::events::Rule(*stack, "aws-quenzel-plus-schedule",
                                       synth::events::RuleProps{
                                           .description = "Schedule event every 2 min to fire the aws-quenzel-plus lambda",
                                           .rule_name = "aws-quenzel-plus-schedule",
                                           .enabled = true,
                                           .schedule = synth::events::Schedule::Rate(synth::Duration::Minutes(2.0)),
                                       });
  rule->AddTarget(synth::events::LambdaFunctionTarget{.function = function, .retry_attempts = 2.0});

  new synth::dynamodb::TableV2(*stack, "aws-quenzel-plus-rules",
                               synth::dynamodb::TableProps{
                                   .table_name = "aws-quenzel-plus-rules",
                                   .partition_key = {"Id", synth::dynamodb::AttributeType::NUMBER},
                                   .point_in_time_recovery = true,
                                   .table_class = synth::dynamodb::TableClass::STANDARD,
                               });

  auto* log_group = new synth::logs::LogGroup(*stack, "aws-quenzel-plus-log-group",
                                              synth::logs::LogGroupProps{
                                                  .log_group_name = "/aws/lambda/aws-quenzel-plus",
                                                  .retention = synth::logs::TWO_WEEKS,
                                              });

  const auto pattern = synth::logs::FilterPattern::AnyTermGroup({{"ERROR"}, {"error"}, {"Error"}, {"Critical"}});

  auto* filter = new synth::logs::MetricFilter(*stack, "aws-quenzel-plus-errors-filter",
                                               synth::logs::MetricFilterProps{
                                                   .log_group = log_group,
                                                   .filter_name = "aws-quenzel-plus-errors",
                                                   .filter_pattern = pattern,
                                                   .metric_value = "1",
                                                   .default_value = 0.0,
                                                   .metric_name = "aws-quenzel-plus-errors",
                                                   .metric_namespace = "aws-quenzel-plus",
                                               });

  const synth::cloudwatch::Metric metric{
      .metric_namespace = "aws-quenzel-plus",
      .metric_name = filter->PhysicalName(),
      .statistic = synth::cloudwatch::Stats::kAverage,
  };

  new synth::cloudwatch::Alarm(*stack, "aws-quenzel-plus-error",
                               synth::cloudwatch::AlarmProps{
                                   .metric = metric,
                                   .actions_enabled = true,
                                   .alarm_description = "Looks for \"ERROR\" in the cloudwatch logs and alarms if found",
                                   .datapoints_to_alarm = 1.0,
                                   .treat_missing_data = synth::cloudwatch::TreatMissingData::MISSING,
                                   .evaluation_periods = 5.0,
                                   .alarm_name = "aws-quenzel-error",
                                   .threshold = 1.0,
                               });
  return stack;
}

int main() {
  try {
    synth::App app;

    const synth::Json* stage_value = app.TryGetContext("stage");
    if (stage_value == nullptr) cdkutils::Fatal("application stage was nil -- pass a stage to CDK via context");
    if (!stage_value->is_string()) {
      throw synth::Error("type mismatch: context value \"stage\" must be a string, got " +
                         synth::WriteJson(*stage_value, 0).substr(0, 80));
    }

    auto [stage, envs] = cdkutils::NewCDKEnvironment(app, stage_value->get<std::string>());
    const synth::StackProps props{.env = env()};
    NewVuzIzevivaZiruStack(app, "VuzIzevivaZiru-" + stage, &props, stage, envs);
    app.Synth();
    return EXIT_SUCCESS;
  } catch (const synth::Error& e) {
    std::cerr << e.what() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "unexpected failure: " << e.what() << '\n';
  }
  return 2;
}
