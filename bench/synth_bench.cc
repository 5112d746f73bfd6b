// synth_bench: a whole synth of the dev stage, process start to exit, beside what it cannot
// beat: starting Node.js, hashing the archive once, hashing it and copying it, and that copy
// flushed to disk.
//
// For each archive size it prepares (once, kept under the data directory) a file of random
// bytes and a working directory that holds the policy files and, as
// vuzizeviva/aws-quenzel-ziru.zip, a symbolic link to that file. Then, in rounds so that a
// drift of the machine's load touches every variant alike, it times:
//
//   synth, empty output directory     the program into a directory made empty before each run
//   synth, assets already staged      the program into a directory a previous run filled
//   openssl dgst -sha256 ARCHIVE      reading and hashing the archive once
//   ... then cp ARCHIVE DIR/          hashing it, then copying it into an empty directory
//   ... then sync DIR/ARCHIVE DIR     and flushing the copy and its directory entry to disk,
//                                     as a synth does with a new asset
//   node -e 0                         starting Node.js and doing nothing
//   merely large inputs               after the rounds, a few runs of the smallest synth, already
//                                     staged, with a context of 1 MiB and of 100 MiB of small
//                                     objects (an overflow file, as the toolkit hands a large
//                                     context over), with a policy of 100,000 resources and with
//                                     one whose Condition holds 100,000 keys: reading them must
//                                     cost no more than reading them; with a 14 KB policy whose
//                                     Condition value is nested 7,000 deep, whose indented
//                                     template and tree file take some 150 MB: memory must follow
//                                     the policy, time the bytes written; and with a 2 MB policy
//                                     nested 1,000,000 deep, whose template would take 10^12
//                                     bytes, which the program refuses (status 2) before writing
//                                     it: within 10 s and 1 GiB; the large policies beside
//                                     python3 reading them (json.load) and writing them
//                                     (json.dumps, indent 1), as whole processes
//   function-shaped archive           a 64 MiB zip whose bootstrap is a 30 MiB dynamically linked
//                                     ELF (its dynamic section past its 30 MiB of read-only data,
//                                     as in a large program), already staged, beside hashing the
//                                     archive and inflating bootstrap once (unzip -p): the code
//                                     check reads bootstrap up to its dynamic section
//   app command, already staged       with --app: the toolkit's "app" command (/bin/sh -c
//                                     scripts/app.sh, which checks the build and runs
//                                     build/aws-quenzel-ziru) beside /bin/sh -c of that program
//
// and prints the median of each, the ratios that the targets speak of (PASS or MISS, for
// information only) and the peak memory (max RSS from wait4) of every synth. The page cache is
// warm: every archive is read once before anything is timed, and every variant runs once,
// untimed, before the rounds. The exit status is 0 unless a timed command failed.
//
//   synth_bench --program build-bench/aws-quenzel-ziru --repo . --data bench/data --reps 15
//
// The toolkit's variables (CDK_CONTEXT_JSON, CDK_DEFAULT_ACCOUNT, CDK_DEFAULT_REGION,
// SENDGRID_PW) come from the environment; CDK_OUTDIR is set for each run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;
// I/O buffer of the driver. Kept small on purpose: Linux carries the spawning process's peak
// RSS into the child's ru_maxrss across exec, so the driver must stay lean for the figures of
// the program to be its own.
constexpr size_t kChunk = 128 * 1024;
char g_chunk[kChunk];

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "synth_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// One finished command: wall time from spawn to reaped exit, its peak memory, and the CPU
/// time (user + system) it used, which the machine's load moves less than wall time.
struct Sample {
  double seconds = 0;
  long max_rss_kib = 0;
  double cpu_seconds = 0;
};

/// Runs `argv` in `cwd` with `env_overrides` added to the environment; stdout goes to
/// /dev/null and stderr to `err_path`. Dies when the command does not exit with `status`.
Sample Run(const std::vector<std::string>& argv, const std::string& cwd,
           const std::map<std::string, std::string>& env_overrides, const std::string& err_path, int status_wanted = 0) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (env_overrides.count(name) == 0) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env_overrides) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  pid_t pid = 0;
  const double start = Now();
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  if (rc != 0) {
    errno = rc;
    Die(Errno("cannot start " + argv[0]));
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) Die(Errno("wait4"));
  }
  const double end = Now();
  posix_spawn_file_actions_destroy(&actions);

  if (!WIFEXITED(status) || WEXITSTATUS(status) != status_wanted) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    std::string err;
    if (FILE* f = std::fopen(err_path.c_str(), "r")) {
      size_t n;
      while ((n = std::fread(g_chunk, 1, sizeof g_chunk, f)) > 0) err.append(g_chunk, n);
      std::fclose(f);
    }
    Die("'" + command + "' in " + cwd + " failed (" +
        (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status))) +
        ")" + (err.empty() ? "" : ":\n" + err));
  }
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return Sample{end - start, usage.ru_maxrss, secs(usage.ru_utime) + secs(usage.ru_stime)};
}

/// Reads the whole file once so that it is in the page cache.
void Warm(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die(Errno("open " + path));
  for (;;) {
    const ssize_t n = ::read(fd, g_chunk, sizeof g_chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Die(Errno("read " + path));
    }
  }
  ::close(fd);
}

/// A file of `size` random bytes at `path`, made once: an existing file of the right size is
/// kept. Written under a temporary name, so an interrupted run leaves no short archive behind.
void EnsureRandomFile(const std::string& path, size_t size) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == size) return;
  std::fprintf(stderr, "synth_bench: writing %zu MiB of random bytes to %s\n", size / kMiB, path.c_str());
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(Errno("open " + temp));
  for (size_t left = size; left > 0;) {
    const size_t want = std::min(left, kChunk);
    for (size_t got = 0; got < want;) {
      const ssize_t n = ::getrandom(g_chunk + got, want - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die(Errno("getrandom"));
      }
      got += static_cast<size_t>(n);
    }
    for (size_t put = 0; put < want;) {
      const ssize_t n = ::write(fd, g_chunk + put, want - put);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die(Errno("write " + temp));
      }
      put += static_cast<size_t>(n);
    }
    left -= want;
  }
  if (::close(fd) != 0) Die(Errno("close " + temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) Die(Errno("rename " + temp));
}

/// A working directory as the toolkit gives it to the program: the policy files and the code
/// archive (a link to `archive`) at the paths the program reads.
void PrepareWorkDirectory(const fs::path& work, const fs::path& repo, const fs::path& archive) {
  const fs::path policies = "infrastructure/iampolicy/kvtawsquenzelplus";
  fs::remove_all(work / "infrastructure");
  fs::create_directories(work / policies);
  fs::copy(repo / policies, work / policies, fs::copy_options::recursive);
  fs::remove_all(work / "handlers");  // the program carries the handler inside itself
  fs::create_directories(work / "vuzizeviva");
  const fs::path link = work / "vuzizeviva" / "aws-quenzel-ziru.zip";
  fs::remove(link);
  fs::create_symlink(archive, link);
}

/// The archive of a function as it is built: bootstrap, a dynamically linked program of 30 MiB
/// (a small main linked with 30 MiB of read-only data that deflates about as machine code does,
/// random bytes written as hexadecimal text, so that its dynamic section lies past them), and
/// random data files, zipped with their Unix modes: 64 MiB. Made once under `dir` with the C
/// compiler, ld, objcopy, od and zip; kept.
fs::path EnsureFunctionArchive(const fs::path& dir, const std::string& err_path) {
  const fs::path archive = dir / "function-64MiB.zip";
  if (fs::exists(archive)) return archive;
  fs::create_directories(dir);
  EnsureRandomFile((dir / "random.bin").string(), 15 * kMiB);
  EnsureRandomFile((dir / "assets.bin").string(), 50 * kMiB);
  std::fprintf(stderr, "synth_bench: building %s\n", archive.c_str());
  const std::string script =
      "set -e\n"
      "od -An -v -tx1 random.bin | head -c " + std::to_string(30 * kMiB - 64 * 1024) + " > blob.bin\n"
      "printf '#include <stdio.h>\\nextern const char _binary_blob_bin_start[];\\n"
      "int main(void) { return puts(_binary_blob_bin_start) < 0; }\\n' > main.c\n"
      "ld -r -b binary -o blob.o blob.bin\n"
      "objcopy --rename-section .data=.rodata,alloc,load,readonly,data,contents blob.o\n"
      "cc -O2 -o bootstrap main.c blob.o\n"
      "chmod 755 bootstrap\n"
      "rm -f function.zip.tmp && zip -q -X function.zip.tmp bootstrap assets.bin\n"
      "mv function.zip.tmp function-64MiB.zip\n";
  Run({"/bin/sh", "-c", script}, dir.string(), {}, err_path);
  return archive;
}

/// A JSON object of about `bytes` made of small objects, as a large context is; written once and
/// kept.
void EnsureContextFile(const fs::path& path, size_t bytes) {
  if (fs::exists(path) && fs::file_size(path) >= bytes) return;
  // Written piece by piece: the driver stays lean (see kChunk).
  const fs::path temp = path.string() + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) Die(Errno("open " + temp.string()));
  size_t written = 0;
  const auto put = [&](const std::string& piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) Die(Errno("write " + temp.string()));
    written += piece.size();
  };
  put("{");
  for (size_t i = 0; written < bytes; ++i) {
    put(std::string(i > 0 ? "," : "") + "\"entry" + std::to_string(i) + "\":{\"on\":" + (i % 2 == 0 ? "true" : "false") +
        ",\"n\":" + std::to_string(i % 1000) + "}");
  }
  put("}");
  if (std::fclose(f) != 0) Die(Errno("close " + temp.string()));
  fs::rename(temp, path);
}

/// Writes a policy file of one statement with `resources` resources, piece by piece.
void WritePolicyOfResources(const fs::path& path, size_t resources) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(Errno("open " + path.string()));
  const auto put = [&](const std::string& piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) Die(Errno("write " + path.string()));
  };
  put(R"({"Statement": [{"Action": "s3:GetObject", "Resource": [)");
  for (size_t i = 0; i < resources; ++i) put(std::string(i > 0 ? "," : "") + "\"arn:aws:s3:::mail/object-" + std::to_string(i) + "\"");
  put("]}]}");
  if (std::fclose(f) != 0) Die(Errno("close " + path.string()));
}

/// Writes a policy file of one statement whose Condition holds `keys` keys, piece by piece.
void WritePolicyOfConditionKeys(const fs::path& path, size_t keys) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(Errno("open " + path.string()));
  const auto put = [&](const std::string& piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) Die(Errno("write " + path.string()));
  };
  put(R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Condition": {"StringEquals": {)");
  for (size_t i = 0; i < keys; ++i) {
    put(std::string(i > 0 ? "," : "") + "\"aws:PrincipalTag/k" + std::to_string(i) + "\": \"v" + std::to_string(i) + "\"");
  }
  put("}}}]}");
  if (std::fclose(f) != 0) Die(Errno("close " + path.string()));
}

/// Writes a policy file of one statement whose Condition value is lists nested `depth` deep.
void WritePolicyOfDeepCondition(const fs::path& path, size_t depth) {
  const std::string text = R"({"Statement": [{"Action": "s3:GetObject", "Resource": "*", "Condition": )"
                           R"({"ForAnyValue:StringLike": {"aws:TagKeys": )" +
                           std::string(depth, '[') + "\"x\"" + std::string(depth, ']') + "}}}]}";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die(Errno("open " + path.string()));
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) Die(Errno("write " + path.string()));
  if (std::fclose(f) != 0) Die(Errno("close " + path.string()));
}

/// Removes `dir` with everything in it and makes it again, empty; then flushes written data so
/// that the write-back of one run does not fall into the timing of the next.
void MakeEmptyDirectory(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::sync();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// The samples of one variant.
struct Series {
  Series() = default;
  explicit Series(std::string l) : label(std::move(l)) {}

  std::string label;
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  long max_rss_kib = 0;

  void Add(const Sample& s) {
    seconds.push_back(s.seconds);
    cpu_seconds.push_back(s.cpu_seconds);
    max_rss_kib = std::max(max_rss_kib, s.max_rss_kib);
  }
  double MedianMs() const { return Median(seconds) * 1e3; }
  double MedianCpuMs() const { return Median(cpu_seconds) * 1e3; }
};

/// Everything measured for one archive size.
struct SizeCase {
  size_t mib = 0;
  fs::path archive, work, out_empty, out_staged, copy_dir;
  Series empty, staged, hash, hash_copy, hash_copy_sync;
};

std::string SizeLabel(size_t mib) { return std::to_string(mib) + " MiB"; }

struct Options {
  std::string program;
  /// Runs of each merely large input.
  int large_reps = 3;
  /// The toolkit's app command (scripts/app.sh); empty: not measured.
  std::string app;
  fs::path repo = ".";
  fs::path data = "bench/data";
  int reps = 15;
  std::vector<size_t> sizes_mib = {1, 64, 512};
  /// Whether to measure the function-shaped archive.
  bool function_archive = true;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--program") {
      o.program = value();
    } else if (a == "--large-reps") {
      o.large_reps = std::atoi(value().c_str());
    } else if (a == "--app") {
      o.app = value();
    } else if (a == "--repo") {
      o.repo = value();
    } else if (a == "--data") {
      o.data = value();
    } else if (a == "--no-function-archive") {
      o.function_archive = false;
    } else if (a == "--reps") {
      o.reps = std::atoi(value().c_str());
    } else if (a == "--sizes") {
      o.sizes_mib.clear();
      const std::string list = value();
      for (size_t pos = 0; pos <= list.size();) {
        const size_t comma = std::min(list.find(',', pos), list.size());
        o.sizes_mib.push_back(std::strtoul(list.substr(pos, comma - pos).c_str(), nullptr, 10));
        pos = comma + 1;
      }
    } else {
      Die("usage: synth_bench --program PATH [--app PATH] [--repo DIR] [--data DIR] [--reps N] [--sizes 1,64,512] "
          "[--large-reps N] [--no-function-archive]");
    }
  }
  if (o.program.empty()) Die("--program is required");
  if (o.reps < 1) Die("--reps must be at least 1");
  for (size_t mib : o.sizes_mib) {
    if (mib == 0) Die("--sizes: sizes are whole MiB, at least 1");
  }
  return o;
}

void PrintRow(const Series& s) {
  const auto [lo, hi] = std::minmax_element(s.seconds.begin(), s.seconds.end());
  std::printf("  %-44s %10.2f %9.2f %9.2f %10.2f %10.1f\n", s.label.c_str(), s.MedianMs(), *lo * 1e3, *hi * 1e3,
              s.MedianCpuMs(), static_cast<double>(s.max_rss_kib) / 1024.0);
}

/// Prints one ratio of medians against its target; returns nothing, the verdict is information.
void PrintRatio(const std::string& what, double ratio, std::optional<double> at_most) {
  if (at_most) {
    std::printf("  %-58s %7.3f   <= %4.2f   %s\n", what.c_str(), ratio, *at_most, ratio <= *at_most ? "PASS" : "MISS");
  } else {
    std::printf("  %-58s %7.3f   (information)\n", what.c_str(), ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);
  const fs::path program = fs::absolute(opt.program);
  const fs::path repo = fs::absolute(opt.repo);
  const fs::path data = fs::absolute(opt.data);
  fs::create_directories(data);
  const std::string err_path = (data / "last-stderr.txt").string();

  try {
    std::vector<SizeCase> cases;
    for (size_t mib : opt.sizes_mib) {
      SizeCase c;
      c.mib = mib;
      c.archive = data / ("random-" + std::to_string(mib) + "MiB.zip");
      c.work = data / ("work-" + std::to_string(mib) + "MiB");
      c.out_empty = c.work / "out-empty";
      c.out_staged = c.work / "out-staged";
      c.copy_dir = c.work / "copy";
      const std::string size = SizeLabel(mib);
      c.empty = Series{size + "  synth, empty output directory"};
      c.staged = Series{size + "  synth, assets already staged"};
      c.hash = Series{size + "  openssl dgst -sha256"};
      c.hash_copy = Series{size + "  openssl dgst -sha256, then cp"};
      c.hash_copy_sync = Series{size + "  openssl dgst -sha256, cp, sync"};
      EnsureRandomFile(c.archive.string(), mib * kMiB);
      fs::create_directories(c.work);
      PrepareWorkDirectory(c.work, repo, c.archive);
      cases.push_back(std::move(c));
    }
    Series node{"node -e 0"};
    // The app command runs the program of the repository's own build/ (which scripts/app.sh
    // keeps current), so its baseline is that program started the same way.
    const std::string app = opt.app.empty() ? "" : fs::absolute(opt.app).string();
    const std::string app_program = (repo / "build" / "aws-quenzel-ziru").string();
    Series app_command{SizeLabel(opt.sizes_mib.front()) + "  app command, already staged"};
    Series app_baseline{SizeLabel(opt.sizes_mib.front()) + "  /bin/sh -c program, already staged"};

    const std::map<std::string, std::string> no_env;
    auto synth = [&](const SizeCase& c, const fs::path& out) {
      return Run({program.string()}, c.work.string(), {{"CDK_OUTDIR", out.string()}}, err_path);
    };
    auto hash = [&](const SizeCase& c) {
      return Run({"openssl", "dgst", "-sha256", c.archive.string()}, c.work.string(), no_env, err_path);
    };
    auto copy = [&](const SizeCase& c) {
      return Run({"cp", c.archive.string(), c.copy_dir.string() + "/"}, c.work.string(), no_env, err_path);
    };
    auto flush = [&](const SizeCase& c) {
      const fs::path copied = c.copy_dir / c.archive.filename();
      return Run({"sync", copied.string(), c.copy_dir.string()}, c.work.string(), no_env, err_path);
    };
    auto run_node = [&] { return Run({"node", "-e", "0"}, data.string(), no_env, err_path); };

    // The function-shaped archive: only its already-staged synth, beside hash and inflate.
    SizeCase fn;
    Series inflate{"64 MiB  unzip -p ARCHIVE bootstrap (inflate once)"};
    if (opt.function_archive) {
      fn.archive = EnsureFunctionArchive(data / "function", err_path);
      fn.work = data / "work-function";
      fn.out_staged = fn.work / "out-staged";
      fn.staged = Series{"64 MiB  function-shaped, synth, staged"};
      fn.hash = Series{"64 MiB  function-shaped, openssl dgst -sha256"};
      fs::create_directories(fn.work);
      PrepareWorkDirectory(fn.work, repo, fn.archive);
    }
    auto unzip_bootstrap = [&] {
      return Run({"unzip", "-p", fn.archive.string(), "bootstrap"}, fn.work.string(), no_env, err_path);
    };
    auto shell = [&](const std::string& command) {
      const SizeCase& c = cases.front();
      return Run({"/bin/sh", "-c", command}, c.work.string(), {{"CDK_OUTDIR", c.out_staged.string()}}, err_path);
    };

    // Warm-up, untimed: the archives into the page cache, and every command once (its binary
    // and libraries into the cache, the staged directory filled for the "already staged" runs).
    for (const SizeCase& c : cases) {
      Warm(c.archive.string());
      MakeEmptyDirectory(c.out_empty);
      synth(c, c.out_empty);
      fs::remove_all(c.out_empty);
      MakeEmptyDirectory(c.out_staged);
      synth(c, c.out_staged);
      hash(c);
      MakeEmptyDirectory(c.copy_dir);
      copy(c);
      flush(c);
      fs::remove_all(c.copy_dir);
    }
    run_node();
    if (!app.empty()) {
      shell(app);
      shell(app_program);
    }
    if (opt.function_archive) {
      Warm(fn.archive.string());
      MakeEmptyDirectory(fn.out_staged);
      synth(fn, fn.out_staged);
      hash(fn);
      unzip_bootstrap();
    }

    for (int rep = 0; rep < opt.reps; ++rep) {
      std::fprintf(stderr, "\rsynth_bench: round %d of %d", rep + 1, opt.reps);
      node.Add(run_node());
      if (!app.empty()) {
        app_command.Add(shell(app));
        app_baseline.Add(shell(app_program));
      }
      for (SizeCase& c : cases) {
        // Every copy is removed as soon as it is timed, before its pages reach the disk, and
        // written data is flushed before each timed command: no write-back of one command
        // falls into the timing of another.
        MakeEmptyDirectory(c.out_empty);
        c.empty.Add(synth(c, c.out_empty));
        fs::remove_all(c.out_empty);
        ::sync();
        c.staged.Add(synth(c, c.out_staged));
        ::sync();
        c.hash.Add(hash(c));
        MakeEmptyDirectory(c.copy_dir);
        const Sample h = hash(c);
        const Sample cp = copy(c);
        const Sample sy = flush(c);
        c.hash_copy.Add(
            Sample{h.seconds + cp.seconds, std::max(h.max_rss_kib, cp.max_rss_kib), h.cpu_seconds + cp.cpu_seconds});
        c.hash_copy_sync.Add(Sample{h.seconds + cp.seconds + sy.seconds,
                                    std::max({h.max_rss_kib, cp.max_rss_kib, sy.max_rss_kib}),
                                    h.cpu_seconds + cp.cpu_seconds + sy.cpu_seconds});
        fs::remove_all(c.copy_dir);
      }
      if (opt.function_archive) {
        fn.staged.Add(synth(fn, fn.out_staged));
        fn.hash.Add(hash(fn));
        inflate.Add(unzip_bootstrap());
      }
    }
    std::fprintf(stderr, "\n");

    // Merely large inputs, into the smallest case's staged directory: only the input differs from
    // its "already staged" runs.
    std::vector<Series> large_inputs, python_baselines;
    if (opt.large_reps > 0) {
      const SizeCase& c = cases.front();
      const fs::path context_1 = data / "context-1MiB.json", context_100 = data / "context-100MiB.json";
      EnsureContextFile(context_1, kMiB);
      EnsureContextFile(context_100, 100 * kMiB);
      const fs::path policy_work = data / "work-large-policy";
      fs::create_directories(policy_work);
      PrepareWorkDirectory(policy_work, repo, c.archive);
      const fs::path resources_policy = policy_work / "infrastructure/iampolicy/kvtawsquenzelplus/large.json";
      WritePolicyOfResources(resources_policy, 100000);
      const fs::path condition_work = data / "work-large-condition";
      fs::create_directories(condition_work);
      PrepareWorkDirectory(condition_work, repo, c.archive);
      const fs::path condition_policy = condition_work / "infrastructure/iampolicy/kvtawsquenzelplus/large.json";
      WritePolicyOfConditionKeys(condition_policy, 100000);
      const fs::path deep_work = data / "work-deep-condition";
      fs::create_directories(deep_work);
      PrepareWorkDirectory(deep_work, repo, c.archive);
      WritePolicyOfDeepCondition(deep_work / "infrastructure/iampolicy/kvtawsquenzelplus/deep.json", 7000);
      const fs::path deeper_work = data / "work-deeper-condition";
      fs::create_directories(deeper_work);
      PrepareWorkDirectory(deeper_work, repo, c.archive);
      WritePolicyOfDeepCondition(deeper_work / "infrastructure/iampolicy/kvtawsquenzelplus/deep.json", 1000000);
      const std::string small = SizeLabel(c.mib);
      struct LargeRun {
        std::string label;
        fs::path work;
        std::map<std::string, std::string> env;
        /// 2 for an input the program refuses.
        int status = 0;
      };
      const std::vector<LargeRun> runs = {
          {small + "  staged, context of 1 MiB (overflow file)", c.work,
           {{"CONTEXT_OVERFLOW_LOCATION_ENV", context_1.string()}}},
          {small + "  staged, context of 100 MiB (overflow file)", c.work,
           {{"CONTEXT_OVERFLOW_LOCATION_ENV", context_100.string()}}},
          {small + "  staged, a policy of 100,000 resources", policy_work, {}},
          {small + "  staged, a Condition of 100,000 keys", condition_work, {}},
          {small + "  staged, a Condition nested 7,000 deep (14 KB; 150 MB written)", deep_work, {}},
          {small + "  staged, a Condition nested 1,000,000 deep (2 MB; refused)", deeper_work, {}, 2},
      };
      for (const LargeRun& r : runs) {
        Series series{r.label};
        std::map<std::string, std::string> env = r.env;
        env["CDK_OUTDIR"] = c.out_staged.string();
        for (int rep = 0; rep < opt.large_reps; ++rep) {
          series.Add(Run({program.string()}, r.work.string(), env, err_path, r.status));
        }
        large_inputs.push_back(std::move(series));
      }
      // What reading and writing the large policies costs elsewhere: Python's json module,
      // loading the file and writing it indented by one blank, as a whole process.
      const std::string python = "import json, sys; json.dumps(json.load(open(sys.argv[1])), indent=1)";
      for (const auto& [label, file] : {std::pair<std::string, fs::path>{"python3 json load+dumps, 100,000 resources", resources_policy},
                                        {"python3 json load+dumps, 100,000 keys", condition_policy}}) {
        Series series{label};
        for (int rep = 0; rep < opt.large_reps; ++rep) {
          series.Add(Run({"python3", "-c", python, file.string()}, data.string(), no_env, err_path));
        }
        python_baselines.push_back(std::move(series));
      }
    }
    // The archives are kept for the next run; the staged copies are made again by its warm-up.
    for (const SizeCase& c : cases) fs::remove_all(c.out_staged);
    if (opt.function_archive) fs::remove_all(fn.out_staged);

    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("Whole synth of the dev stage (process start to exit) beside its baselines.\n");
    std::printf("Warm page cache: every archive was read once and every command run once before timing.\n");
    std::printf("%d rounds, variants interleaved in each round; medians, min and max of wall time, and the\n"
                "median of CPU time (user + system, ms) beside them.\n",
                opt.reps);
    std::printf("Other processes on this machine (%ld cores) may have been running.\n", sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("program: %s\n\n", program.c_str());
    std::printf("  %-44s %10s %9s %9s %10s %10s\n", "command", "median ms", "min ms", "max ms", "CPU ms", "max RSS MiB");
    PrintRow(node);
    for (const SizeCase& c : cases) {
      PrintRow(c.empty);
      PrintRow(c.staged);
      PrintRow(c.hash);
      PrintRow(c.hash_copy);
      PrintRow(c.hash_copy_sync);
    }
    if (opt.function_archive) {
      PrintRow(fn.staged);
      PrintRow(fn.hash);
      PrintRow(inflate);
    }
    if (!app.empty()) {
      PrintRow(app_command);
      PrintRow(app_baseline);
    }
    if (!large_inputs.empty()) {
      std::printf("  merely large inputs (%d runs each):\n", opt.large_reps);
      for (const Series& series : large_inputs) PrintRow(series);
      for (const Series& series : python_baselines) PrintRow(series);
    }
    std::printf("  (max RSS of the hash-then-copy rows: the largest of their commands'. The driver's own peak RSS,\n"
                "   %.1f MiB, is a floor of every figure: Linux carries it into the child across exec.)\n\n",
                static_cast<double>(self.ru_maxrss) / 1024.0);

    std::printf("Targets (ratios of medians; PASS/MISS is information, not a test):\n");
    const SizeCase* smallest = &cases.front();
    const SizeCase* largest = &cases.back();
    for (const SizeCase& c : cases) {
      if (c.mib < smallest->mib) smallest = &c;
      if (c.mib > largest->mib) largest = &c;
    }
    const std::string small = SizeLabel(smallest->mib), large = SizeLabel(largest->mib);
    PrintRatio(small + " synth, empty dir / node -e 0", smallest->empty.MedianMs() / node.MedianMs(), 0.1);
    PrintRatio(small + " synth, staged / node -e 0", smallest->staged.MedianMs() / node.MedianMs(), 0.05);
    // A new asset is flushed to disk before the run succeeds, so the empty-directory synth is held
    // against the copy flushed as well; beside the copy alone it is information.
    PrintRatio(large + " synth, empty dir / (hash, cp, sync)", largest->empty.MedianMs() / largest->hash_copy_sync.MedianMs(),
               1.2);
    PrintRatio(large + " synth, empty dir / (hash, then cp)", largest->empty.MedianMs() / largest->hash_copy.MedianMs(),
               std::nullopt);
    PrintRatio(large + " synth, staged / hash alone", largest->staged.MedianMs() / largest->hash.MedianMs(), 1.1);
    for (const SizeCase& c : cases) {
      if (&c == smallest || &c == largest) continue;
      const std::string size = SizeLabel(c.mib);
      PrintRatio(size + " synth, empty dir / (hash, cp, sync)", c.empty.MedianMs() / c.hash_copy_sync.MedianMs(),
                 std::nullopt);
      PrintRatio(size + " synth, staged / hash alone", c.staged.MedianMs() / c.hash.MedianMs(), std::nullopt);
    }
    if (opt.function_archive) {
      PrintRatio("64 MiB function-shaped, staged / (hash + inflate bootstrap)",
                 fn.staged.MedianMs() / (fn.hash.MedianMs() + inflate.MedianMs()), 1.2);
    }
    if (!app.empty()) {
      std::printf("  %-58s %7.2f   (information)\n", "app command beyond the program it runs, ms (medians)",
                  app_command.MedianMs() - app_baseline.MedianMs());
    }
    if (python_baselines.size() == 2 && large_inputs.size() >= 4) {
      // The large policies' synths (the last two large inputs) against Python reading and writing them.
      PrintRatio(small + " synth, 100,000 resources / python3 json", large_inputs[2].MedianMs() / python_baselines[0].MedianMs(),
                 10.0);
      PrintRatio(small + " synth, Condition of 100,000 keys / python3 json",
                 large_inputs[3].MedianMs() / python_baselines[1].MedianMs(), 10.0);
    }
    if (large_inputs.size() >= 6) {
      // A 2 MB input of any depth: its run ends within 10 s and 1 GiB, however long the text its
      // value would give.
      const Series& deepest = large_inputs[5];
      const double seconds = deepest.MedianMs() / 1e3, mib = static_cast<double>(deepest.max_rss_kib) / 1024.0;
      std::printf("  %-58s %7.2f   <= %5.1f   %s\n", "2 MB nested 1,000,000 deep, refused: s (median wall)", seconds, 10.0,
                  seconds <= 10.0 ? "PASS" : "MISS");
      std::printf("  %-58s %7.1f   < %6.0f   %s\n", "2 MB nested 1,000,000 deep, refused: MiB (max RSS)", mib, 1024.0,
                  mib < 1024.0 ? "PASS" : "MISS");
    }
    long peak = 0;
    for (const SizeCase& c : cases) peak = std::max({peak, c.empty.max_rss_kib, c.staged.max_rss_kib});
    peak = std::max(peak, fn.staged.max_rss_kib);
    const double peak_mib = static_cast<double>(peak) / 1024.0;
    std::printf("  %-58s %7.1f   < %5.1f   %s\n", "peak memory of any synth, MiB (max RSS)", peak_mib, 16.0,
                peak_mib < 16.0 ? "PASS" : "MISS");
  } catch (const fs::filesystem_error& e) {
    Die(e.what());
  }
  return 0;
}
