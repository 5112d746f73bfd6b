/*
 * Runs the start command from its words to its exit status. Parse turns the words into a
 * CommandLine; Start builds the context, checks a given event, has the caller's Synthesizer write
 * an assembly, and reads it back with ReadAssembly. Choose then picks one function of the template
 * and fills a FunctionToStart and a default event for StartFunction. The assembly's folder has to
 * outlive that run, since the staged code is normally taken from there. Bad input travels as
 * UsageError, and RunStartCommand turns exceptions into statuses.
 */
#include "start/command.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

#include "start/code_copy.h"
#include "start/runtime_api.h"
#include "start/start.h"
#include "synth/error.h"
#include "synth/excerpt.h"
#include "synth/files.h"
#include "synth/json.h"
#include "synth/json_writer.h"
#include "synth/text.h"

namespace start {

// Printed as it stands by --help. It repeats defaults and statuses that the code holds elsewhere,
// so a change to one of them has to be made here too.
const char* const kStartUsage = R"(Usage: aws-quenzel-ziru start -c stage=STAGE [--event FILE|-] [--function NAME]
                             [--init-timeout SECONDS] [--timeout SECONDS]

Starts the stage's function locally, as Lambda would start it, and gives it one
event. Run it in the application folder (where cdk.json is): it reads the
context of cdk.json, then the -c values, synthesizes as `cdk synth` does (into a
temporary folder unless CDK_OUTDIR is set; CDK_DEFAULT_ACCOUNT,
CDK_DEFAULT_REGION and SENDGRID_PW as for a synth), and starts the code that
ships (the staged asset, not the source) in a sandbox shaped like its runtime:
the code read-only at /var/task, a writable /tmp, an empty /opt, a user of its
own that owns none of the files, Lambda's environment and the function's own
variables only, the runtime's libraries only, and no network but the local
Runtime API. A plain synth never runs any of the function's code.

Options:
  -c, --context KEY=VALUE  a context value, after cdk.json's (as cdk takes it)
  --event FILE             the event, a JSON document; "-" reads standard input;
                           default: the scheduled event the stack's rule sends
  --function NAME          the function's construct id, as the tree shows it;
                           default: the function the schedule rule starts
  --init-timeout SECONDS   the init limit (default 10, as Lambda's)
  --timeout SECONDS        the function's timeout (default: its Timeout in the
                           template, else Lambda's 3)
  -h, --help               this text

Standard output holds the function's answer (or its error), as it gave it.
Standard error holds what came of the start, one fact a line.

Exit status:
  0   the function started and answered
  1   the synthesis stopped on its own input (its line on standard error)
  2   the construct library refused what it was given (its message)
  3   the function did not start: it exited, could not be run, posted an init
      error, or asked for no event within the init limit
  4   it started, but its invocation failed: an error answer, a timeout, an
      exit, an answer too large
  5   it cannot be started on this machine (no bubblewrap, no user namespaces,
      or another architecture without an emulator)
  64  the command line was not understood
)";

namespace {

constexpr const char* kFunctionType = "AWS::Lambda::Function";

// A refusal of the command line: its line, and the usage status.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// An optional without a value means the option was not given, and a later step's default applies,
// such as the template's timeout or the scheduled function.
struct CommandLine {
  // Kept in the order given: ContextJson assigns them one by one, so the last value of a repeated
  // key wins.
  std::vector<std::pair<std::string, std::string>> context;
  std::optional<std::string> event_file;
  std::optional<std::string> function;
  std::optional<std::chrono::milliseconds> init_timeout, timeout;
  bool help = false;
};

// Converts seconds to whole milliseconds, rounded up so that a tiny positive value does not become
// a limit of 0: 0.0004 gives 1 ms and 1.5 gives 1500 ms.
std::chrono::milliseconds SecondsValue(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so a rest, as in 5s, is refused. It also
  // accepts inf and nan, which isfinite catches. The upper bound is one day.
  if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    throw UsageError(option + " takes a number of seconds above 0, got " + synth::Quoted(text));
  }
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// Goes through the words once. A repeated option replaces its earlier value, except -c, whose
// pairs add up. --help does not end the parse, so a bad word after it is still refused.
CommandLine Parse(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i], value;
    bool has_value = false;
    // Only long options are split, and at their first equals sign: --context=a=b gives the value
    // a=b. With -c the pair is the next word.
    if (option.rfind("--", 0) == 0 && option.find('=') != std::string::npos) {
      value = option.substr(option.find('=') + 1);
      option = option.substr(0, option.find('='));
      has_value = true;
    }
    // Gives the value joined to the option, or else uses up the next word by moving i on. That
    // word is not examined, so a lone "-" can follow --event.
    const auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
      return args[++i];
    };
    if (option == "-h" || option == "--help") {
      line.help = true;
    } else if (option == "-c" || option == "--context") {
      const std::string pair = take();
      const size_t eq = pair.find('=');
      // The pair is cut at its first equals sign. The key must not be empty, but the value may be,
      // as in k=.
      if (eq == std::string::npos || eq == 0) throw UsageError("-c takes KEY=VALUE, got " + synth::Quoted(pair));
      line.context.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (option == "--event") {
      line.event_file = take();
    } else if (option == "--function") {
      line.function = take();
    } else if (option == "--init-timeout") {
      line.init_timeout = SecondsValue(option, take());
    } else if (option == "--timeout") {
      line.timeout = SecondsValue(option, take());
    } else {
      throw UsageError("unknown option " + synth::Quoted(args[i]) + " (see aws-quenzel-ziru start --help)");
    }
  }
  return line;
}

// The context as the toolkit hands it for `cdk synth -c ...`: cdk.json's, then the -c values,
// then the entries the toolkit always adds.
std::string ContextJson(const CommandLine& line) {
  std::string text;
  try {
    text = synth::ReadFile("cdk.json");
  } catch (const synth::Error& e) {
    // Rethrown as UsageError so that the command ends with kStatusUsage and not with the status of
    // the general handler.
    throw UsageError(std::string("cannot read cdk.json (run start in the application folder): ") + e.what());
  }
  synth::Json cdk;
  try {
    cdk = synth::Json::parse(text);
  } catch (const std::exception& e) {
    throw UsageError(std::string("cdk.json is not JSON: ") + synth::OneLine(e.what()));
  }
  // A cdk.json without a context object counts as an empty context rather than an error.
  synth::Json context = cdk.is_object() && cdk.contains("context") && cdk["context"].is_object() ? cdk["context"]
                                                                                                 : synth::Json::object();
  // Values from the command line are stored as strings, so -c n=1 gives "1" and not a number.
  for (const auto& [key, value] : line.context) context[key] = value;
  // These come last, so they win over the same keys from cdk.json or -c.
  context["aws:cdk:enable-path-metadata"] = true;
  context["aws:cdk:enable-asset-metadata"] = true;
  context["aws:cdk:version-reporting"] = true;
  context["aws:cdk:bundling-stacks"] = synth::Json::array({"**"});
  return synth::WriteJson(context, 0);
}

// Gives back the text as it was read, after checking its size and syntax. It is not written anew,
// so the user's spacing and number forms are kept.
std::string ReadEvent(const std::string& source, int stdin_fd) {
  std::string event;
  if (source == "-") {
    char buf[65536];
    for (size_t n; (n = synth::ReadSome(stdin_fd, buf, sizeof buf, "standard input")) > 0;) {
      event.append(buf, n);
      // Stops soon after the limit is passed, so endless input does not fill the memory; the check
      // below then refuses it.
      if (event.size() > kMaxPayloadBytes) break;
    }
  } else {
    try {
      event = synth::ReadFile(source);
    } catch (const synth::Error& e) {
      throw UsageError(std::string("cannot read the event: ") + e.what());
    }
  }
  if (event.size() > kMaxPayloadBytes) {
    throw UsageError("the event is larger than Lambda takes (" + std::to_string(kMaxPayloadBytes) + " bytes)");
  }
  try {
    // accept answers false for bad syntax; the throw sends that case through the same message as
    // any other exception.
    if (!synth::Json::accept(event)) throw std::invalid_argument("syntax error");
  } catch (const std::exception& e) {
    throw UsageError("the event is not a JSON document: " + synth::OneLine(e.what()));
  }
  return event;
}

// The construct id of a resource: the part of its path before "/Resource".
std::string ConstructId(const synth::Json& resource) {
  if (!resource.contains("Metadata") || !resource["Metadata"].contains("aws:cdk:path")) return "";
  std::string path = resource["Metadata"]["aws:cdk:path"].get<std::string>();
  // The suffix is 9 characters long: Stack/Mailer/Resource becomes Stack/Mailer, then Mailer. If
  // no slash is left, rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
  if (path.ends_with("/Resource")) path.resize(path.size() - 9);
  return path.substr(path.rfind('/') + 1);
}

// The logical id a rule's target names (its Arn: {"Fn::GetAtt": [id, "Arn"]}).
std::string TargetId(const synth::Json& target) {
  if (!target.is_object() || !target.contains("Arn")) return "";
  const synth::Json& arn = target["Arn"];
  if (arn.is_object() && arn.contains("Fn::GetAtt") && arn["Fn::GetAtt"].is_array() && !arn["Fn::GetAtt"].empty() &&
      arn["Fn::GetAtt"][0].is_string()) {
    return arn["Fn::GetAtt"][0].get<std::string>();
  }
  return "";
}

// A value that is there but is not a string, such as a CloudFormation intrinsic, gives the
// fallback too.
std::string Text(const synth::Json& object, const char* key, const std::string& fallback = "") {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : fallback;
}

std::string NowIso() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string Uuid() {
  std::mt19937_64 random(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id.push_back(kHex[random() & 15]);
  // Position 12 opens the third group and 16 the fourth. A version 4 UUID has a 4 in the first
  // place and one of 8, 9, a or b in the second. Both are set before the dashes go in, which would
  // shift the positions.
  id[12] = '4';
  id[16] = "89ab"[random() & 3];
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
}

struct Assembly {
  synth::Json template_json;
  std::string stack_name, account, region;
};

Assembly ReadAssembly(const std::string& outdir) {
  const synth::Json manifest = synth::Json::parse(synth::ReadFile(outdir + "/manifest.json"));
  for (const auto& [name, artifact] : manifest["artifacts"].items()) {
    // The first stack found is returned, so further stacks in the assembly are not looked at.
    if (Text(artifact, "type") != "aws:cloudformation:stack") continue;
    Assembly assembly;
    assembly.stack_name = name;
    assembly.template_json =
        synth::Json::parse(synth::ReadFile(outdir + "/" + artifact["properties"]["templateFile"].get<std::string>()));
    // "aws://ACCOUNT/REGION"
    const std::string environment = Text(artifact, "environment");
    if (environment.rfind("aws://", 0) == 0) {
      const std::string rest = environment.substr(6);
      assembly.account = rest.substr(0, rest.find('/'));
      assembly.region = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
    }
    return assembly;
  }
  throw synth::Error("the assembly in " + synth::Quoted(outdir) + " holds no stack");
}

// The function to start and the event it gets.
struct Chosen {
  FunctionToStart function;
  std::string event;
  // Remarks gathered while choosing, which Start prints before the function runs.
  std::vector<std::string> lines;
};

// Goes over the resources twice, first for rules and then for functions, so their order in the
// template does not matter. A memory size, timeout or architecture that the template does not
// settle leaves FunctionToStart's own default in place.
Chosen Choose(const Assembly& assembly, const std::string& outdir, const CommandLine& line) {
  const synth::Json& resources = assembly.template_json["Resources"];
  // The function a schedule rule starts, with that rule's name.
  std::string scheduled, rule_name;
  for (const auto& [id, resource] : resources.items()) {
    if (Text(resource, "Type") != "AWS::Events::Rule" || !resource["Properties"].contains("Targets")) continue;
    for (const auto& target : resource["Properties"]["Targets"]) {
      // The first target that names a resource through Fn::GetAtt wins; later targets and rules do
      // not replace it.
      if (scheduled.empty() && !TargetId(target).empty()) {
        scheduled = TargetId(target);
        // A rule without a literal Name goes by its logical id, which then ends the ARN in the
        // event.
        rule_name = Text(resource["Properties"], "Name", id);
      }
    }
  }
  std::string logical_id;
  std::vector<std::string> names;
  for (const auto& [id, resource] : resources.items()) {
    if (Text(resource, "Type") != kFunctionType) continue;
    names.push_back(ConstructId(resource));
    // --function is compared with the construct id, while a rule's target holds a logical id, so
    // the two cases test different names.
    if (line.function ? ConstructId(resource) == *line.function : id == scheduled) logical_id = id;
  }
  if (logical_id.empty()) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    throw UsageError(line.function ? "the stack has no function " + synth::Quoted(*line.function) + "; its functions: " + list
                                   : "the stack's schedule rule starts no function; name one with --function: " + list);
  }
  const synth::Json& resource = resources[logical_id];
  const synth::Json& props = resource["Properties"];
  Chosen chosen;
  FunctionToStart& fn = chosen.function;
  const std::string asset = Text(resource["Metadata"], "aws:asset:path");
  if (asset.empty()) throw UsageError("the function " + synth::Quoted(ConstructId(resource)) + " has no staged code to start");
  // A relative asset path is taken from the assembly's folder, not from the folder the command
  // runs in.
  fn.code = asset.front() == '/' ? asset : outdir + "/" + asset;
  fn.runtime = Text(props, "Runtime");
  fn.handler = Text(props, "Handler");
  // If the name is absent or computed at deploy, one is built: stack Mail and logical id Fn1 give
  // Mail-Fn1.
  fn.function_name = Text(props, "FunctionName", assembly.stack_name + "-" + logical_id);
  if (props.contains("Architectures") && props["Architectures"].is_array() && !props["Architectures"].empty() &&
      props["Architectures"][0] == "arm64") {
    fn.architecture = synth::lambda::Architecture::kArm64;
  }
  if (props.contains("MemorySize") && props["MemorySize"].is_number()) fn.memory_mb = props["MemorySize"].get<int>();
  if (props.contains("Timeout") && props["Timeout"].is_number()) {
    fn.timeout = std::chrono::milliseconds(static_cast<long long>(props["Timeout"].get<double>() * 1000));
  }
  if (props.contains("Environment") && props["Environment"].contains("Variables")) {
    for (const auto& [name, value] : props["Environment"]["Variables"].items()) {
      // Only literal strings are known before a deploy. A Ref or another intrinsic is an object:
      // it is reported and left out, so the function does not get its JSON as a value.
      if (value.is_string()) {
        fn.environment.emplace_back(name, value.get<std::string>());
      } else {
        chosen.lines.push_back("the variable " + name + " is a value CloudFormation resolves at deploy: it is unset here");
      }
    }
  }
  fn.account = assembly.account;
  fn.region = assembly.region;
  // This goes by the function, not by how it was picked, so --function naming the scheduled one
  // still brings this event. Other functions get an empty object.
  if (logical_id == scheduled) {
    synth::Json event = synth::Json::object();
    event["version"] = "0";
    event["id"] = Uuid();
    event["detail-type"] = "Scheduled Event";
    event["source"] = "aws.events";
    event["account"] = fn.account;
    event["time"] = NowIso();
    event["region"] = fn.region;
    // Region eu-west-1, account 1234 and rule Nightly give
    // arn:aws:events:eu-west-1:1234:rule/Nightly.
    event["resources"] = synth::Json::array({"arn:aws:events:" + fn.region + ":" + fn.account + ":rule/" + rule_name});
    event["detail"] = synth::Json::object();
    chosen.event = synth::WriteJson(event, 0);
  } else {
    chosen.event = "{}";
  }
  return chosen;
}

// The result of the write is dropped, so a remark that cannot be written does not change the exit
// status.
void Say(const std::string& line) { synth::TryWriteAll(STDERR_FILENO, synth::ToWellFormedUtf8(line) + "\n"); }

int Start(const CommandLine& line, const CommandEnvironment& env, Synthesizer synthesize) {
  // Context and event are read before a folder is made or the synthesis runs, so a mistake in them
  // shows at once.
  const std::string context = ContextJson(line);
  std::optional<std::string> event;
  if (line.event_file) event = ReadEvent(*line.event_file, env.stdin_fd);
  const std::string temp = env.temp_dir.empty() ? "/tmp" : env.temp_dir;
  std::string outdir;
  std::optional<std::string> made;
  if (env.outdir) {
    outdir = *env.outdir;
  } else {
    outdir = temp + "/aws-quenzel-ziru-start-out.XXXXXX";
    // mkdtemp replaces the six X in the string itself, so outdir holds the real name afterwards.
    if (::mkdtemp(outdir.data()) == nullptr) throw synth::Error(synth::SystemMessage("mkdtemp", outdir));
    made = outdir;
  }
  // Removes the folder on each way out below, a throw included. dir is set only for a folder made
  // here, so one named by CDK_OUTDIR stays.
  struct Cleanup {
    std::optional<std::string> dir;
    ~Cleanup() {
      if (dir) RemoveTree(*dir);
    }
  } cleanup{made};
  const int synth_status = synthesize(context, outdir);
  // The synthesizer has written its own line by now, so its status goes back without another.
  if (synth_status != 0) return synth_status;
  Chosen chosen = Choose(ReadAssembly(outdir), outdir, line);
  for (const std::string& fact : chosen.lines) Say(fact);
  StartOptions options{.event = event.value_or(chosen.event), .timeout = line.timeout, .work_dir = temp};
  // Assigned only when given, to keep the default that StartOptions carries.
  if (line.init_timeout) options.init_timeout = *line.init_timeout;
  const StartOutcome outcome = StartFunction(chosen.function, options);
  for (const std::string& fact : outcome.lines) Say(fact);
  // Only the answer goes to standard output, so it can be piped on; the facts go to standard
  // error.
  if (outcome.answer) synth::TryWriteAll(STDOUT_FILENO, *outcome.answer + "\n");
  return outcome.status;
}

}  // namespace

int RunStartCommand(const std::vector<std::string>& args, const CommandEnvironment& env, Synthesizer synthesize) {
  try {
    const CommandLine line = Parse(args);
    if (line.help) return synth::TryWriteAll(STDOUT_FILENO, kStartUsage) ? 0 : 1;
    return Start(line, env, synthesize);
  } catch (const UsageError& e) {
    Say(synth::OneLine(e.what()));
    return kStatusUsage;
  } catch (const std::exception& e) {
    Say("cannot start the function: " + synth::OneLine(e.what()));
    return kStatusCannotStartHere;
  }
}

}  // namespace start
