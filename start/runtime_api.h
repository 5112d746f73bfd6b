// A local Runtime API (version 2018-06-01) for one invocation: it hands the function one event
// and records what the function says back (its init error, its answer or its error, its next
// request for an event), as Lambda's own Runtime API would take it.
//
//   RuntimeApi api(sandbox.ListenFd(), Invocation{.request_id = id, .event = "{}", ...});
//   poll on api.NotifyFd(); ApiState now = api.State();
//   if (now.answer == ApiState::Answer::kResponse) print(now.answer_body);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "synth/files.h"

namespace start {

/// Lambda's limit on an event and on an answer: 6 MiB and 100 bytes.
inline constexpr size_t kMaxPayloadBytes = (size_t{6} << 20) + 100;

/// The one invocation the function is given.
struct Invocation {
  std::string request_id;
  std::string event;
  std::string function_arn;
  std::string trace_id;
  /// The function's timeout: the deadline the function is told is its first request for an
  /// event plus this.
  std::chrono::milliseconds timeout{3000};
};

/// An error the function reported: its type (the Lambda-Runtime-Function-Error-Type header)
/// and body, as given (up to kMaxPayloadBytes).
struct PostedError {
  std::string type;
  std::string body;
};

/// What the function has asked of the Runtime API so far.
struct ApiState {
  enum class Answer { kNone, kResponse, kError, kTooLarge };
  /// Set when the function asked for its first event: it has started.
  std::optional<std::chrono::steady_clock::time_point> started_at;
  /// The deadline the function was told, in milliseconds since 1970.
  int64_t deadline_ms = 0;
  std::optional<PostedError> init_error;
  Answer answer = Answer::kNone;
  std::optional<std::chrono::steady_clock::time_point> answered_at;
  /// The answer's body (kResponse), or its error (kError); the size of a refused answer
  /// (kTooLarge) in answer_size.
  std::string answer_body;
  std::string error_type;
  size_t answer_size = 0;
  /// Set when the function asked for an event again: after its answer, the invocation is done.
  bool asked_again = false;
};

/// Serves the Runtime API on a listening socket, on threads of its own, until destroyed.
class RuntimeApi {
 public:
  /// Serves on `listen_fd` (which it takes over) the one `invocation`.
  RuntimeApi(synth::Fd listen_fd, Invocation invocation);
  ~RuntimeApi();
  RuntimeApi(const RuntimeApi&) = delete;
  RuntimeApi& operator=(const RuntimeApi&) = delete;

  /// Readable after each change of State(); State() empties it.
  int NotifyFd() const { return notify_.fd; }
  /// What the function has said so far.
  ApiState State();

 private:
  class Server;
  void Changed();

  Invocation invocation_;
  synth::Fd notify_;
  std::mutex mutex_;
  std::condition_variable ending_;
  bool stopping_ = false;
  ApiState state_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> listening_done_ = false;
  std::thread thread_;
};

}  // namespace start
