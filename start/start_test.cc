// Tiny functions built at test time (C with the compiler, shell scripts), started in the sandbox
// against the local Runtime API: what each one does, and what the start says of it.
#include "start/start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>

#include "synth/json.h"
#include "tests/support.h"

namespace {
namespace QUENZEL_FILE_LOCAL {

using testing_support::TempDir;

// A function in C that speaks to the Runtime API over plain sockets, one request a connection.
// MODE picks what it does: answer with what it sees, post an init error, post an error answer,
// take the event and never answer, or exit once it has the event.
constexpr const char* kFunctionSource = R"C(
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
extern char** environ;
static char reply[1 << 16];
static void call(const char* method, const char* path, const char* headers, const char* body) {
  const char* api = getenv("AWS_LAMBDA_RUNTIME_API");
  char host[64];
  snprintf(host, sizeof host, "%s", api ? api : "");
  char* colon = strchr(host, ':');
  if (!colon) exit(90);
  *colon = 0;
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(atoi(colon + 1));
  inet_pton(AF_INET, host, &a.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) { perror("connect"); exit(91); }
  dprintf(fd, "%s /2018-06-01/runtime/%s HTTP/1.1\r\nHost: api\r\nConnection: close\r\n%sContent-Length: %zu\r\n\r\n%s",
          method, path, headers, strlen(body), body);
  size_t n = 0;
  ssize_t r;
  while (n < sizeof reply - 1 && (r = read(fd, reply + n, sizeof reply - 1 - n)) > 0) n += (size_t)r;
  reply[n] = 0;
  close(fd);
}
static const char* header(const char* name) {
  static char value[256];
  char* at = strstr(reply, name);
  value[0] = 0;
  if (at) sscanf(at + strlen(name), ": %255[^\r]", value);
  return value;
}
static void put_escaped(FILE* out, const char* s) {
  fputc('"', out);
  for (; *s; ++s) {
    if (*s == '"' || *s == '\\') fprintf(out, "\\%c", *s);
    else if ((unsigned char)*s < 0x20) fprintf(out, "\\u%04x", *s);
    else fputc(*s, out);
  }
  fputc('"', out);
}
int main(void) {
  fprintf(stderr, "init of mode %d\n", MODE);
  if (MODE == 1) {
    call("POST", "init/error", "Lambda-Runtime-Function-Error-Type: Runtime.ConfigError\r\n",
         "{\"errorMessage\":\"no table named\",\"errorType\":\"Runtime.ConfigError\"}");
    return 2;
  }
  call("GET", "invocation/next", "", "");
  char id[128], path[256];
  snprintf(id, sizeof id, "%s", header("Lambda-Runtime-Aws-Request-Id"));
  if (MODE == 3) for (;;) pause();
  if (MODE == 4) { fprintf(stderr, "giving up\n"); return 7; }
  if (MODE == 2) {
    snprintf(path, sizeof path, "invocation/%s/error", id);
    call("POST", path, "Lambda-Runtime-Function-Error-Type: Handler.Failed\r\n",
         "{\"errorMessage\":\"the rule table is empty\",\"errorType\":\"Handler.Failed\"}");
  } else {
    static char body[1 << 15];
    FILE* out = fmemopen(body, sizeof body, "w");
    char cwd[256] = "";
    getcwd(cwd, sizeof cwd);
    int task = open("/var/task/written", O_WRONLY | O_CREAT, 0644);
    int task_errno = task < 0 ? errno : 0;
    int tmp = open("/tmp/written", O_WRONLY | O_CREAT, 0644);
    struct stat st;
    fprintf(out, "{\"uid\":%d,\"cwd\":", (int)getuid());
    put_escaped(out, cwd);
    fprintf(out, ",\"task_write_errno\":%d,\"tmp_written\":%s,\"opt_mode\":%d,\"deadline\":",
            task_errno, tmp >= 0 ? "true" : "false", stat("/opt", &st) == 0 ? (int)(st.st_mode & 0777) : -1);
    put_escaped(out, header("Lambda-Runtime-Deadline-Ms"));
    fprintf(out, ",\"arn\":");
    put_escaped(out, header("Lambda-Runtime-Invoked-Function-Arn"));
    fprintf(out, ",\"trace\":");
    put_escaped(out, header("Lambda-Runtime-Trace-Id"));
    fprintf(out, ",\"event\":%s,\"env\":[", strstr(reply, "\r\n\r\n") + 4);
    for (char** e = environ; *e; ++e) {
      if (e != environ) fputc(',', out);
      put_escaped(out, *e);
    }
    fprintf(out, "]}");
    fclose(out);
    snprintf(path, sizeof path, "invocation/%s/response", id);
    call("POST", path, "", body);
  }
  call("GET", "invocation/next", "", "");
  return 0;
}
)C";

// The mode is set by chmod because a created file's mode would first pass through the umask, and
// cases such as 0744 need the exact bits. The ASSERT leaves only this helper: a failure marks the
// test failed, but the caller carries on.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are on the file
  // before its mode changes or anything runs it.
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Runs one compiler command through the shell, so paths in `command` are split and expanded there
// and must hold no spaces or shell characters. A nonzero exit fails the test and shows the whole
// command line.
void Compile(const std::string& command) {
  const std::string line = std::string(QUENZEL_C_COMPILER) + " -O1 -w " + command + " 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// A function's code folder, made by `make` in a fresh folder.
struct Case {
  const char* name;
  // Fills `dir`, the code folder that is shipped. `sources` is the test's shared build folder:
  // what is left only there never reaches the sandbox.
  std::function<void(const std::string& dir, const std::string& sources)> make;
  int status;
  std::vector<std::string> lines;  // texts the lines must hold, in this order
};

// Compiles function.c once for each mode and reuses the binary while `sources` lives: mode 2 gives
// `sources`/function2, and a second call finds it by stat. It needs the function.c that SetUp
// writes. The path is returned even when compiling failed, since the failure is recorded in
// Compile.
std::string Built(const std::string& sources, int mode) {
  const std::string out = sources + "/function" + std::to_string(mode);
  struct stat st;
  if (::stat(out.c_str(), &st) != 0) Compile("-DMODE=" + std::to_string(mode) + " -o " + out + " " + sources + "/function.c");
  return out;
}

// The copy gets `mode`, whatever the mode of `from` is, so a cached binary can be shipped with the
// permissions a case asks for.
void Copy(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  WriteFile(to, bytes.str(), mode);
}

// Architecture, memory and timeout keep the defaults of FunctionToStart. PATH is among the
// variables on purpose: Lambda sets one too, which lets a test see whose value wins.
start::FunctionToStart Function(const std::string& code) {
  return start::FunctionToStart{.code = code,
                                .runtime = "provided.al2023",
                                .handler = "bootstrap",
                                .function_name = "tiny",
                                .environment = {{"GREETING", "hello"}, {"PATH", "/usr/bin:/var/task/bin"}},
                                .region = "eu-west-1",
                                .account = "123456789012"};
}

// The timeout given here replaces the function's own default of 3 s. The event holds a nested
// array, so a test can tell that it arrives whole.
start::StartOptions Options(const std::string& work) {
  return start::StartOptions{.event = R"({"source":"test","n":[1,2]})",
                             .init_timeout = std::chrono::milliseconds(2000),
                             .timeout = std::chrono::milliseconds(2000),
                             .work_dir = work};
}

// Each test gets its own fixture object, hence fresh folders and an empty build cache. The folders
// are declared before `opened_` because its initializer already uses the path of `work_`, and
// members are initialized in the order of declaration.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so machines without the sandbox tool
    // report a skip and not a failure.
    if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
    std::ofstream(sources_.path() + "/function.c") << kFunctionSource;
  }
  TempDir sources_, work_;
  // The sandbox's user, foreign to the test's folders, passes through this one to the code.
  bool opened_ = ::chmod(work_.path().c_str(), 0711) == 0;
};

// Mode 0 answers with a JSON report of what it sees from the inside: user, folder, write attempts,
// invocation headers, event and environment. The checks below compare that report with the values
// passed in and with the runtime's shape.
TEST_F(StartTest, AnswersFromASandboxShapedLikeItsRuntime) {
  TempDir code;
  Copy(Built(sources_.path(), 0), code.path() + "/bootstrap", 0755);
  ::setenv("QUENZEL_CALLER_SECRET", "never-seen", 1);
  // The caller's environment holds an extra variable only during this call. The exact set of names
  // checked below would fail if it were passed on to the function.
  const start::StartOutcome out = start::StartFunction(Function(code.path()), Options(work_.path()));
  ::unsetenv("QUENZEL_CALLER_SECRET");
  // These two are ASSERTs because the lines after them dereference and parse the answer.
  ASSERT_EQ(out.status, start::kStatusAnswered) << testing::PrintToString(out.lines);
  ASSERT_TRUE(out.answer);
  const synth::Json seen = synth::Json::parse(*out.answer);
  EXPECT_EQ(seen["uid"], 993);
  EXPECT_EQ(seen["cwd"], "/var/task");
  // The function reports the errno of its open for writing, or 0 if the open succeeded. EROFS
  // shows that the code folder is mounted read-only; a mere lack of permission would give EACCES.
  EXPECT_EQ(seen["task_write_errno"], EROFS);
  EXPECT_EQ(seen["tmp_written"], true);
  // Both sides are compared as parsed JSON, so spacing and member order do not matter.
  EXPECT_EQ(seen["event"], synth::Json::parse(R"({"source":"test","n":[1,2]})"));
  EXPECT_EQ(seen["arn"], "arn:aws:lambda:eu-west-1:123456789012:function:tiny");
  EXPECT_TRUE(seen["trace"].get<std::string>().starts_with("Root=1-"));
  // The header carries milliseconds since the epoch as text. A deadline given in seconds would
  // have ten digits and fall far below this bound.
  EXPECT_GT(std::stoll(seen["deadline"].get<std::string>()), 1700000000000LL);
  std::map<std::string, std::string> env;
  for (const auto& e : seen["env"]) {
    const std::string text = e.get<std::string>();
    // Splits at the first '=', so a value may itself hold one. For "GREETING=hello" the position
    // is 8: the name is the first 8 characters and the value starts at 9.
    env[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
  }
  std::set<std::string> names;
  for (const auto& [name, value] : env) names.insert(name);
  // Equality of the sets works both ways: a variable that is missing fails the test, and so does
  // one too many.
  EXPECT_EQ(names, (std::set<std::string>{"AWS_DEFAULT_REGION", "AWS_EXECUTION_ENV", "AWS_LAMBDA_FUNCTION_MEMORY_SIZE",
                                          "AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_VERSION",
                                          "AWS_LAMBDA_INITIALIZATION_TYPE", "AWS_LAMBDA_LOG_GROUP_NAME",
                                          "AWS_LAMBDA_LOG_STREAM_NAME", "AWS_LAMBDA_RUNTIME_API", "AWS_REGION",
                                          "GREETING", "LAMBDA_RUNTIME_DIR", "LAMBDA_TASK_ROOT", "LANG",
                                          "LD_LIBRARY_PATH", "PATH", "PWD", "TZ", "_HANDLER"}));
  EXPECT_EQ(env["GREETING"], "hello");
  EXPECT_EQ(env["PATH"], "/usr/bin:/var/task/bin");  // the function's own value wins over Lambda's
  EXPECT_EQ(env["AWS_LAMBDA_RUNTIME_API"], "127.0.0.1:9001");
  EXPECT_EQ(env["_HANDLER"], "bootstrap");
  EXPECT_EQ(env["AWS_REGION"], "eu-west-1");
  // Guards the index below: size() is unsigned, so with fewer than two lines size() - 2 would wrap
  // round to a huge number.
  ASSERT_GE(out.lines.size(), 2u);
  // Counted from the end, so that other lines may come before these two.
  EXPECT_TRUE(out.lines[out.lines.size() - 2].starts_with("started in ")) << out.lines[0];
  EXPECT_TRUE(out.lines.back().starts_with("answered in ")) << out.lines.back();
  EXPECT_NE(out.lines.back().find("peak memory"), std::string::npos) << out.lines.back();
}

TEST_F(StartTest, SaysWhyAFunctionDidNotStartOrDidNotAnswer) {
  // The mode is captured by value because the returned function is called later, from the table,
  // when this call is long over.
  const auto c_function = [](int mode) {
    return [mode](const std::string& dir, const std::string& sources) { Copy(Built(sources, mode), dir + "/bootstrap", 0755); };
  };
  const auto script = [](const std::string& text, mode_t mode) {
    return [text, mode](const std::string& dir, const std::string&) { WriteFile(dir + "/bootstrap", text, mode); };
  };
  // The sandbox's user does not own the files, so the last octal digit of a mode decides: 0 and 4
  // both lack the execute bit and are refused. With a CR at the end of the #! line the kernel
  // looks for an interpreter whose name includes the CR, hence "No such file" though the script is
  // there. The texts with 0.3 s depend on the limits set in the loop below.
  const Case cases[] = {
      {"exits at init", script("#!/bin/sh\necho 'cannot read the \"rules\"' >&2\nexit 3\n", 0755), start::kStatusNotStarted,
       {"did not start: exited with status 3 before it asked for an event", "output: cannot read the \\\"rules\\\""}},
      {"posts an init error", c_function(1), start::kStatusNotStarted,
       {"init error: Runtime.ConfigError: no table named"}},
      {"bootstrap of mode 0700", script("#!/bin/sh\nexit 0\n", 0700), start::kStatusNotStarted,
       {"could not run /var/task/bootstrap: Permission denied"}},
      {"bootstrap of mode 0744", script("#!/bin/sh\nexit 0\n", 0744), start::kStatusNotStarted,
       {"could not run /var/task/bootstrap: Permission denied"}},
      {"#! line ending in CR", script("#!/bin/sh\r\nexit 0\r\n", 0755), start::kStatusNotStarted,
       {"could not run /var/task/bootstrap: No such file or directory", "ends in a carriage return"}},
      {"asks for no event", script("#!/bin/sh\nexec sleep 60\n", 0755), start::kStatusNotStarted,
       {"did not start: asked for no event within the init limit of 0.3 s"}},
      {"answers with an error", c_function(2), start::kStatusInvocationFailed,
       {"started in ", "answered with an error in ", "Handler.Failed: the rule table is empty"}},
      {"times out", c_function(3), start::kStatusInvocationFailed,
       {"started in ", "timed out: no answer within the function's timeout of 0.3 s"}},
      {"exits during the invocation", c_function(4), start::kStatusInvocationFailed,
       {"started in ", "exited with status 7 during the invocation", "output: giving up"}},
      {"needs a library shipped where the loader does not look",
       [](const std::string& dir, const std::string& sources) {
         ::mkdir((dir + "/libs").c_str(), 0755);
         std::ofstream(sources + "/rules.c") << "int rules(void) { return 0; }\n";
         // main really calls rules(), so the linker records the library as needed even where it
         // drops unused ones.
         std::ofstream(sources + "/uses.c") << "int rules(void);\nint main(void) { return rules(); }\n";
         // The soname makes programs linked against this file ask for plain librules.so and not
         // for the path it was linked by. The loader then searches its own folders, and libs/
         // under the code is not one of them.
         Compile("-shared -fPIC -Wl,-soname,librules.so -o " + dir + "/libs/librules.so " + sources + "/rules.c");
         // The program itself can be executed; it is the dynamic loader that gives up before main,
         // with status 127. So the case expects an exit and not "could not run".
         Compile("-o " + dir + "/bootstrap " + sources + "/uses.c " + dir + "/libs/librules.so");
       },
       start::kStatusNotStarted,
       {"did not start: exited with status 127", "librules.so: cannot open shared object file"}},
      {"needs a library not shipped at all",
       [](const std::string& dir, const std::string& sources) {
         std::ofstream(sources + "/ssl.c") << "int SSL_new(void) { return 0; }\n";
         std::ofstream(sources + "/uses_ssl.c") << "int SSL_new(void);\nint main(void) { return SSL_new(); }\n";
         // A stub under this name is enough to link against, as only the loader's search is
         // tested. It is built in `sources` and not in `dir`, so the shipped code lacks it.
         Compile("-shared -fPIC -Wl,-soname,libssl.so.10 -o " + sources + "/libssl.so.10 " + sources + "/ssl.c");
         Compile("-o " + dir + "/bootstrap " + sources + "/uses_ssl.c " + sources + "/libssl.so.10");
       },
       start::kStatusNotStarted,
       {"did not start: exited with status 127", "libssl.so.10: cannot open shared object file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The code folder is new for each case, so no bootstrap of an earlier one is left over, while
    // the build folder is shared and keeps the compiled modes.
    TempDir code;
    c.make(code.path(), sources_.path());
    start::StartOptions options = Options(work_.path());
    // Shorter than in Options, because the cases that never ask or never answer wait out the whole
    // limit. Their expected texts quote this value: 300 ms reads as 0.3 s.
    options.init_timeout = std::chrono::milliseconds(300);
    options.timeout = options.init_timeout;
    const start::StartOutcome out = start::StartFunction(Function(code.path()), options);
    // An EXPECT, so that one failing case does not keep the rest of the table from running.
    EXPECT_EQ(out.status, c.status) << testing::PrintToString(out.lines);
    // The search for each text goes on from the line where the last one was found and never goes
    // back, which enforces the order. `at` is not moved past a match, so one line may satisfy two
    // texts in a row.
    size_t at = 0;
    for (const std::string& text : c.lines) {
      while (at < out.lines.size() && out.lines[at].find(text) == std::string::npos) ++at;
      // When a text is not found, `at` has reached the end and stays there, so the texts after it
      // in the same case are reported as missing too.
      EXPECT_LT(at, out.lines.size()) << "no line with " << text << " in " << testing::PrintToString(out.lines);
    }
  }
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
