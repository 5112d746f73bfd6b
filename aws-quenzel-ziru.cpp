// The deployment of the aws-quenzel-plus mail-processing service, as code.
//
// The AWS CDK toolkit starts this program with its context and output directory in the
// environment; the program declares one stack for the stage the context names and writes its
// cloud assembly. Exit status: 0 after a completed synthesis, 1 after a fatal stop (a line with
// the local time on standard error), 2 when the construct library or the context refuse what
// they are given.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdkutils/cdkutils.h"
#ifdef QUENZEL_START_COMMAND
#include "start/command.h"
#endif
#include "synth/app.h"
#include "synth/cloudwatch/alarm.h"
#include "synth/date.h"
#include "synth/dynamodb/table.h"
#include "synth/error.h"
#include "synth/events/rule.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/iam/role.h"
#include "synth/lambda/function.h"
#include "synth/logs/logs.h"
#include "synth/process.h"
#include "synth/stack.h"
#include "synth/text.h"

namespace {

// What lies beside the program, relative to the working directory (the repository's root when
// the toolkit runs it).
constexpr const char* kPolicyDirectory = "infrastructure/iampolicy/kvtawsquenzelplus";
constexpr const char* kCodeArchive = "vuzizeviva/aws-quenzel-ziru.zip";

constexpr const char* kFailsafeEmail = "failsafe@example.com";
constexpr const char* kMailBucket = "mail.example.com";

/// The stack's identifier is this and the stage.
constexpr const char* kStackIdPrefix = "VuzIzevivaZiru-";

/// Everything the toolkit and the process hand one run, read once, before anything else.
struct Inputs {
  /// The context with its overflow file, the output directory and the debugging switches.
  synth::AppOptions app;
  /// CDK_DEFAULT_ACCOUNT and CDK_DEFAULT_REGION; unset gives the empty text.
  std::string account, region;
  /// SENDGRID_PW: the encrypted mail-delivery password; never printed.
  std::optional<std::string> sendgrid_password;
  /// SOURCE_DATE_EPOCH: the time the run takes as now, for a build repeated byte for byte.
  std::optional<std::string> source_date_epoch;
  /// The clock, read once as the run starts.
  std::chrono::system_clock::time_point now;
};

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The one place that reads the process environment. Throws synth::Error when the context cannot
// be read.
Inputs ReadInputs(std::chrono::system_clock::time_point now, synth::FileSystem& files) {
  Inputs in;
  in.now = now;
  in.app.file_system = &files;
  // Of the context, only what this run reads: the stage, the stages' settings and the library's
  // switches. The toolkit's other entries (and all of a large overflow file) are checked but not
  // kept.
  in.app.context = synth::LoadContext(
      files, Variable("CDK_CONTEXT_JSON").value_or(""), Variable("CONTEXT_OVERFLOW_LOCATION_ENV").value_or(""),
      [](std::string_view key) { return key == "stage" || key == "environments" || synth::IsSwitch(key); });
  in.app.outdir = Variable("CDK_OUTDIR");
  in.app.temp_dir = Variable("TMPDIR").value_or("");
  const std::string debug = Lowered(Variable("CDK_DEBUG").value_or(""));
  in.app.debug.debug = debug == "1" || debug == "on" || debug == "true";
  in.app.debug.disable_stack_trace = !Variable("CDK_DISABLE_STACK_TRACE").value_or("").empty();
  // Texts of the assembly: bytes that are not UTF-8 become U+FFFD, as Node.js reads them.
  in.account = synth::ToWellFormedUtf8(Variable("CDK_DEFAULT_ACCOUNT").value_or(""));
  in.region = synth::ToWellFormedUtf8(Variable("CDK_DEFAULT_REGION").value_or(""));
  in.sendgrid_password = Variable("SENDGRID_PW");
  in.source_date_epoch = Variable("SOURCE_DATE_EPOCH");
  return in;
}

// The encrypted mail-delivery password: the base64 text of a KMS ciphertext, handed to the
// function unchanged. A value that is not UTF-8 text could reach the template only rewritten,
// so it stops the run; the message never repeats the value.
std::string SendgridPassword(const Inputs& inputs) {
  if (!inputs.sendgrid_password || inputs.sendgrid_password->empty()) {
    throw cdkutils::FatalError(
        "SENDGRID_PW is not set: set it to the base64 text of the KMS-encrypted SendGrid password "
        "(see the README) and run the synthesis again");
  }
  if (synth::ToWellFormedUtf8(*inputs.sendgrid_password) != *inputs.sendgrid_password) {
    throw cdkutils::FatalError(
        "SENDGRID_PW is not UTF-8 text: set it to the base64 text of the KMS-encrypted SendGrid password "
        "(see the README) and run the synthesis again");
  }
  return *inputs.sendgrid_password;
}

// The day the run takes as today (UTC), against which runtimes are checked for deprecation:
// SOURCE_DATE_EPOCH when set, so that a build can be repeated byte for byte, else the clock.
synth::Day Today(const Inputs& inputs) {
  if (!inputs.source_date_epoch) return synth::DayOf(inputs.now);
  const auto day = synth::DayFromEpochText(*inputs.source_date_epoch);
  if (!day) {
    throw cdkutils::FatalError("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970-01-01 00:00:00 UTC, got " +
                               synth::Quoted(*inputs.source_date_epoch, 40));
  }
  return *day;
}

}  // namespace

/// The deployment environment from the toolkit's variables; unset ones give empty texts.
synth::Environment env(const Inputs& inputs) { return synth::Environment{inputs.account, inputs.region}; }

/// Creates the service's stack under `scope`, tags it and declares its resources.
synth::Stack* NewVuzIzevivaZiruStack(synth::App& scope, const std::string& id, const synth::StackProps* props,
                                     const cdkutils::Stage& stage, const Inputs& inputs) {
  auto* stack = new synth::Stack(scope, id, props != nullptr ? *props : synth::StackProps{});

  synth::AddTag(*stack, "t_AppId", "SVC58274");
  synth::AddTag(*stack, "t_env", "dev");
  synth::AddTag(*stack, "t_dcl", "2");

  const cdkutils::Envs& settings = stage.Settings();

  synth::iam::PolicyDocumentSet policies = cdkutils::GetPolicyDocs(scope.Files(), kPolicyDirectory);

  auto* basic_execution = synth::iam::ManagedPolicy::FromArn(
      *stack, "AWSLambdaBasicExecutionRole", "arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole");

  synth::iam::ServicePrincipal lambda_service("lambda.amazonaws.com", "us-east-1");

  auto* role = new synth::iam::Role(*stack, settings.Get("rolename"),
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
      {"SENDGRID_PW", SendgridPassword(inputs)},
  };

  auto* function = new synth::lambda::Function(*stack, settings.Get("functionname"),
                                               synth::lambda::FunctionProps{
                                                   .function_name = settings.Get("functionname"),
                                                   .runtime = settings.Get("runtime").empty()
                                                                  ? synth::lambda::Runtime::ProvidedAl2023()
                                                                  : synth::lambda::Runtime{settings.Get("runtime")},
                                                   .architecture = cdkutils::FunctionArchitecture(settings),
                                                   .handler = settings.Get("lambdahandler"),
                                                   .code = synth::lambda::Code::FromAsset(kCodeArchive),
                                                   .environment = std::move(environment),
                                                   .role = role,
                                                   .log_retention_days = synth::logs::kOneMonth,
                                                   .today = Today(inputs),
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
                                   .partition_key = {"Id", synth::dynamodb::AttributeType::kNumber},
                                   .point_in_time_recovery = true,
                                   .table_class = synth::dynamodb::TableClass::kStandard,
                               });

  auto* log_group = new synth::logs::LogGroup(*stack, "aws-quenzel-plus-log-group",
                                              synth::logs::LogGroupProps{
                                                  .log_group_name = "/aws/lambda/aws-quenzel-plus",
                                                  .retention = synth::logs::kTwoWeeks,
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
                                   .treat_missing_data = synth::cloudwatch::TreatMissingData::kMissing,
                                   .evaluation_periods = 5.0,
                                   .alarm_name = "aws-quenzel-error",
                                   .threshold = 1.0,
                               });
  return stack;
}

namespace {

// Ends the process once the synthesis is complete: every file of the assembly is flushed and
// named, and the output directory's lock goes with the process. What is left, freeing the
// construct tree and the assembly's values piece by piece, the run's stack and the exit
// handlers, only delays the toolkit, as the system takes the process's memory back at once.
// Built with the sanitizers, the run returns as usual, so that the leak check sees its end.
#ifdef QUENZEL_SANITIZED
int EndCompletedRun() { return EXIT_SUCCESS; }
#else
[[noreturn]] int EndCompletedRun() { ::_exit(EXIT_SUCCESS); }
#endif

// One synthesis with what the toolkit hands the program; its status (0, or 1 or 2 after its line).
int Synthesize() {
  const auto now = std::chrono::system_clock::now();
  try {
    // The machine's file system, the one the run reads and writes through.
    synth::SystemFileSystem files;
    Inputs inputs = ReadInputs(now, files);
    inputs.app.stack_id_prefix = kStackIdPrefix;
    synth::App app(std::move(inputs.app));
    const cdkutils::Stage stage = cdkutils::NewCDKEnvironment(app.Context());
    const synth::StackProps props{.env = env(inputs)};
    NewVuzIzevivaZiruStack(app, kStackIdPrefix + stage.name, &props, stage, inputs);
    app.Synth();
    return 0;
  } catch (const cdkutils::FatalError& e) {
    synth::TryWriteAll(STDERR_FILENO, cdkutils::FatalLine(e.what(), std::chrono::system_clock::to_time_t(now)));
    return 1;
  } catch (const synth::Error& e) {
    // The library's message may span lines (a validation lists each failure); its quotes of
    // outside input are escaped where it was made, and nothing reaches the terminal that is not
    // UTF-8.
    synth::TryWriteAll(STDERR_FILENO, synth::ToWellFormedUtf8(e.what()) + '\n');
  } catch (const std::exception& e) {
    synth::TryWriteAll(STDERR_FILENO, "unexpected failure: " + synth::OneLine(e.what()) + '\n');
  }
  return 2;
}

int Run() {
  const int status = Synthesize();
  return status == 0 ? EndCompletedRun() : status;
}

// `start`: the local start of the function. Its Runtime API serves with a library Debian ships
// shared only, so the static program hands the command to its sibling aws-quenzel-ziru-start,
// built from this same file with the start, installed beside it.
#ifdef QUENZEL_START_COMMAND
std::vector<std::string> start_args;
start::CommandEnvironment start_env;

// The start plays the toolkit's part: it hands the synthesis its context and output directory as
// the toolkit does, in the environment.
int SynthesizeForStart(const std::string& context_json, const std::string& outdir) {
  ::setenv("CDK_CONTEXT_JSON", context_json.c_str(), 1);
  ::unsetenv("CONTEXT_OVERFLOW_LOCATION_ENV");
  ::setenv("CDK_OUTDIR", outdir.c_str(), 1);
  return Synthesize();
}

int RunStart() { return start::RunStartCommand(start_args, start_env, &SynthesizeForStart); }

int StartCommand(int argc, char** argv) {
  start_args.assign(argv + 2, argv + argc);
  start_env.outdir = Variable("CDK_OUTDIR");
  start_env.temp_dir = Variable("TMPDIR").value_or("");
  return synth::RunOnLargeStack(&RunStart);
}
#else
int StartCommand(int /*argc*/, char** argv) {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string sibling = self.substr(0, self.rfind('/') + 1) + "aws-quenzel-ziru-start";
  ::execv(sibling.c_str(), argv);
  synth::TryWriteAll(STDERR_FILENO, "aws-quenzel-ziru start needs the program " + synth::Quoted(sibling) +
                                        " beside this one: " + synth::SystemMessage("exec", sibling) + "\n");
  return 5;
}
#endif

// What `--help` prints: for a person who runs the program by hand to learn what it is. The
// toolkit itself never passes an argument.
constexpr const char* kUsage = R"(Usage: aws-quenzel-ziru [--help | --version]
       aws-quenzel-ziru start -c stage=STAGE [options]   (see start --help)

Synthesizes the cloud assembly of the aws-quenzel-plus service (the stack
VuzIzevivaZiru-<stage>) for the AWS CDK toolkit. The toolkit starts it through the
"app" command of cdk.json, with no arguments, in the application directory:

  cdk synth -c stage=dev
  cdk deploy -c stage=prod

It reads, relative to the working directory, the role's inline policies in
infrastructure/iampolicy/kvtawsquenzelplus/ (one JSON document a file) and the
function's code archive vuzizeviva/aws-quenzel-ziru.zip, and writes the assembly
into the output directory. It prints nothing on standard output.

Environment:
  CDK_CONTEXT_JSON               the context (set by the toolkit)
  CONTEXT_OVERFLOW_LOCATION_ENV  a file with the context entries that did not fit
  CDK_OUTDIR                     the output directory (set by the toolkit)
  CDK_DEFAULT_ACCOUNT            the deployment account, written into the assembly
  CDK_DEFAULT_REGION             the deployment region, written into the assembly
  SENDGRID_PW                    the KMS-encrypted mail-delivery password, base64 (required)
  SOURCE_DATE_EPOCH              the day runtimes are checked against (default: today)
  CDK_DEBUG, CDK_DISABLE_STACK_TRACE   the toolkit's debugging switches

Context:
  stage          the stage to build (-c stage=dev)
  environments   per stage, in cdk.json's "context": the texts
                   rolename       the role's construct name
                   functionname   the function's construct name and function name
                   lambdahandler  the function's handler
                   runtime        optional; default provided.al2023
                   architecture   optional: x86_64 (default) or arm64
  and the toolkit's own switches (@aws-cdk/core:bootstrapQualifier, ...).

Exit status:
  0  the cloud assembly is complete in the output directory
  1  the program stopped on its own input (one time-stamped line on standard error)
  2  the construct library refused what it was given (its message on standard error)
)";

// "--help"/"-h" and "--version" answer on standard output; any other argument is ignored, as
// the toolkit passes none.
std::optional<int> AnswerQuestion(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view arg = argv[1];
  std::string answer;
  if (arg == "--help" || arg == "-h") {
    answer = kUsage;
  } else if (arg == "--version") {
    answer = std::string("aws-quenzel-ziru ") + QUENZEL_VERSION + "\n";
  } else {
    return std::nullopt;
  }
  return synth::TryWriteAll(STDOUT_FILENO, answer) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "start") return StartCommand(argc, argv);
  if (const auto answered = AnswerQuestion(argc, argv)) return *answered;

  synth::PopulateHeap();
  return synth::RunOnLargeStack(&Run);
}
