// json_bench: synth::ParseJson on inputs that are merely large, the time it takes and the
// memory it holds at its peak.
//
// Cases (the text is made in memory, the same bytes on every run):
//
//   context-1mb         a context of 1 MiB: one object whose members are small objects
//   keys-100k           one object of 100,000 keys with small numbers
//   document-100mb      100 MiB: an object of 1,000 lists of small records (texts, numbers,
//                       truth values, a short list each)
//   keys-100mb          100 MiB: one object of some 6.7 million keys
//
// Each case runs in a child process of its own (fork), so that the peak memory reported is
// that case's alone: the child makes the text, notes its peak RSS (the text and little else),
// parses it --reps times and notes its peak RSS again. The driver prints, per case, the text's
// size, the median and the fastest parse, the peak RSS before and after, and their difference
// (what the parsed value and the reader held beyond the text). A case that has not finished
// after --timeout seconds is killed and reported as such. No figure is a pass or a fail.
//
//   json_bench [--reps 5] [--timeout 120] [--cases context-1mb,keys-100k,...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "synth/error.h"
#include "synth/json.h"
#include "synth/json_reader.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string ContextOfSmallObjects() {
  std::string text = "{";
  text.reserve(kMiB + 64);
  for (size_t i = 0; text.size() < kMiB; ++i) {
    if (i > 0) text += ',';
    text += "\"e" + std::to_string(i) + "\":{\"on\":" + (i % 2 == 0 ? "true" : "false") + "}";
  }
  text += '}';
  return text;
}

// One object of `keys` keys, or of as many as fill `bytes`, whichever comes first.
std::string ObjectOfKeys(size_t keys, size_t bytes) {
  std::string text = "{";
  text.reserve((keys < bytes / 16 ? keys * 16 : bytes) + 64);
  for (size_t i = 0; i < keys && text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i % 100);
  }
  text += '}';
  return text;
}

std::string DocumentOfRecords(size_t bytes) {
  constexpr size_t kLists = 1000;
  const size_t per_list = bytes / kLists;
  std::string text = "{";
  text.reserve(bytes + kMiB);  // each list ends after the record that crosses its share
  for (size_t list = 0; list < kLists; ++list) {
    if (list > 0) text += ',';
    text += "\"list" + std::to_string(list) + "\":[";
    const size_t start = text.size();
    for (size_t r = 0; text.size() - start < per_list; ++r) {
      if (r > 0) text += ',';
      text += "{\"id\":" + std::to_string(list * 100000 + r) + ",\"name\":\"record " + std::to_string(r) +
              " of list " + std::to_string(list) + "\",\"ratio\":0." + std::to_string(r % 997) +
              ",\"active\":" + (r % 2 == 0 ? "true" : "false") + ",\"tags\":[\"a\",\"bc\"]}";
    }
    text += ']';
  }
  text += '}';
  return text;
}

struct Case {
  const char* name;
  std::function<std::string()> make;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"context-1mb", ContextOfSmallObjects},
      {"keys-100k", [] { return ObjectOfKeys(100000, SIZE_MAX); }},
      {"document-100mb", [] { return DocumentOfRecords(100 * kMiB); }},
      {"keys-100mb", [] { return ObjectOfKeys(SIZE_MAX, 100 * kMiB); }},
  };
  return cases;
}

/// What a child reports through its pipe.
struct Figures {
  size_t bytes = 0;
  double median_s = 0;
  double fastest_s = 0;
  long rss_before_kib = 0;
  long rss_after_kib = 0;
};

[[noreturn]] void RunChild(const Case& c, int reps, int timeout_s, int out_fd) {
  alarm(static_cast<unsigned>(timeout_s));
  const std::string text = c.make();
  Figures f;
  f.bytes = text.size();
  f.rss_before_kib = PeakRssKib();
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const double start = Now();
    const synth::Json value = synth::ParseJson(text, c.name);
    times.push_back(Now() - start);
    if (value.empty()) _exit(3);  // keeps the value observable; every case is a non-empty object
  }
  f.rss_after_kib = PeakRssKib();
  std::sort(times.begin(), times.end());
  f.median_s = times[times.size() / 2];
  f.fastest_s = times.front();
  if (write(out_fd, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(4);
  _exit(0);
}

void RunCase(const Case& c, int reps, int timeout_s) {
  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("json_bench: pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("json_bench: fork");
    std::exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    try {
      RunChild(c, reps, timeout_s, fds[1]);
    } catch (const synth::Error& e) {
      std::fprintf(stderr, "json_bench: %s: %s\n", c.name, e.what());
      _exit(2);
    }
  }
  close(fds[1]);
  Figures f;
  const ssize_t got = read(fds[0], &f, sizeof f);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    std::printf("%-16s not finished after %d s\n", c.name, timeout_s);
    return;
  }
  if (got != static_cast<ssize_t>(sizeof f) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("%-16s failed\n", c.name);
    return;
  }
  std::printf("%-16s %9.1f MiB %10.1f ms %10.1f ms %10.1f MiB %10.1f MiB %10.1f MiB\n", c.name,
              static_cast<double>(f.bytes) / kMiB, f.median_s * 1e3, f.fastest_s * 1e3, f.rss_before_kib / 1024.0,
              f.rss_after_kib / 1024.0, (f.rss_after_kib - f.rss_before_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  int timeout_s = 120;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--timeout" && i + 1 < argc) {
      timeout_s = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--cases" && i + 1 < argc) {
      std::string list = argv[++i];
      for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        wanted.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: json_bench [--reps N] [--timeout SECONDS] [--cases NAME,...]\n");
      return 1;
    }
  }
  std::printf("%-16s %13s %13s %13s %14s %14s %14s\n", "case", "text", "median", "fastest", "peak before",
              "peak after", "held");
  for (const Case& c : Cases()) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
    RunCase(c, reps, timeout_s);
  }
  return 0;
}
