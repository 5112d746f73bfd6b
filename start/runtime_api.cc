/*
 * Plays Lambda's Runtime API for a single invocation, on a listening socket made by the caller.
 * Its handlers run on the server's threads and move one ApiState from init, through the event
 * being handed out, to an answer or an init error. mutex_ guards that state, and each change
 * raises notify_, so a watcher can wait on the descriptor and then fetch a copy with State. The
 * destructor releases a request still waiting for a second event, then stops the server and joins
 * its thread.
 */
#include "start/runtime_api.h"

#include <httplib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace start {
namespace {

constexpr const char* kBase = "/2018-06-01/runtime";

// Lambda's answer to a request in the wrong state or with a bad request id.
void Refuse(httplib::Response& res, int status, const std::string& type, const std::string& message) {
  // Both texts go into the JSON without escaping, so pass them free of quotes and backslashes, as
  // the literals below are.
  res.status = status;
  res.set_content("{\"errorMessage\":\"" + message + "\",\"errorType\":\"" + type + "\"}", "application/json");
}

void Accepted(httplib::Response& res) {
  res.status = 202;
  res.set_content("{\"status\":\"OK\"}", "application/json");
}

// Wall-clock time, because the deadline header is an absolute time. The moments kept in the state
// use steady_clock, which a clock change does not move.
int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// httplib's server, serving on a socket made elsewhere (inside the sandbox's network).
class RuntimeApi::Server : public httplib::Server {
 public:
  // Takes over the descriptor; the -1 keeps the caller's Fd from holding it as well.
  explicit Server(synth::Fd fd) { svr_sock_ = fd.fd, fd.fd = -1; }
};

RuntimeApi::RuntimeApi(synth::Fd listen_fd, Invocation invocation)
    : invocation_(std::move(invocation)), notify_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (notify_.fd < 0) throw std::runtime_error("cannot make an event descriptor");
  server_ = std::make_unique<Server>(std::move(listen_fd));
  // Room for a little more than Lambda takes, so that a larger answer is refused as Lambda
  // refuses it rather than by the library.
  server_->set_payload_max_length(kMaxPayloadBytes + 4096);
  server_->Get(std::string(kBase) + "/invocation/next", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    // The first request ends the init phase and starts the timeout: with 3000 ms the deadline is
    // now plus 3000.
    if (!state_.started_at) {
      state_.started_at = std::chrono::steady_clock::now();
      state_.deadline_ms = EpochMs() + invocation_.timeout.count();
      res.set_header("Lambda-Runtime-Aws-Request-Id", invocation_.request_id);
      res.set_header("Lambda-Runtime-Deadline-Ms", std::to_string(state_.deadline_ms));
      res.set_header("Lambda-Runtime-Invoked-Function-Arn", invocation_.function_arn);
      res.set_header("Lambda-Runtime-Trace-Id", invocation_.trace_id);
      res.set_content(invocation_.event, "application/json");
      Changed();
      return;
    }
    // There is no second event: the request waits (a long poll, as Lambda's does) until the
    // sandbox is ended.
    state_.asked_again = true;
    Changed();
    // wait gives up the mutex while it sleeps, so the answer handlers and State can still run.
    ending_.wait(lock, [this] { return stopping_; });
    Refuse(res, 500, "Sandbox.Ended", "the local start is over");
  });
  const auto answer = [this](bool error) {
    return [this, error](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (req.matches[1] != invocation_.request_id) {
        return Refuse(res, 400, "InvalidRequestID", "Invalid request ID");
      }
      // One answer is taken, and only after the event went out. A second gets 403 and leaves the
      // first untouched.
      if (!state_.started_at || state_.answer != ApiState::Answer::kNone) {
        return Refuse(res, 403, "InvalidStateTransition", "State transition is not allowed");
      }
      // Time and size are noted before the limit is checked, so they are known for a too large
      // answer as well, whose body is not kept.
      state_.answered_at = std::chrono::steady_clock::now();
      state_.answer_size = req.body.size();
      if (req.body.size() > kMaxPayloadBytes) {
        state_.answer = ApiState::Answer::kTooLarge;
        Changed();
        return Refuse(res, 413, "RequestEntityTooLarge", "Exceeded maximum allowed payload size (6291556 bytes).");
      }
      state_.answer = error ? ApiState::Answer::kError : ApiState::Answer::kResponse;
      state_.answer_body = req.body;
      state_.error_type = req.get_header_value("Lambda-Runtime-Function-Error-Type");
      Changed();
      Accepted(res);
    };
  };
  server_->Post(std::string(kBase) + "/invocation/([^/]+)/response", answer(false));
  server_->Post(std::string(kBase) + "/invocation/([^/]+)/error", answer(true));
  server_->Post(std::string(kBase) + "/init/error", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // An init error is taken only before the event goes out, and the first one stands.
    if (state_.started_at || state_.init_error) {
      return Refuse(res, 403, "InvalidStateTransition", "State transition is not allowed");
    }
    state_.init_error = PostedError{req.get_header_value("Lambda-Runtime-Function-Error-Type"),
                                    req.body.substr(0, kMaxPayloadBytes)};
    Changed();
    Accepted(res);
  });
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Set even if listening fails at once; otherwise the destructor could wait forever for a
    // server that does not run.
    listening_done_ = true;
  });
}

RuntimeApi::~RuntimeApi() {
  {
    // Set under the mutex, so that a handler about to sleep cannot miss the wake-up. A request
    // left waiting would hold up the join.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ending_.notify_all();
  // The server stops only once it runs.
  while (!server_->is_running() && !listening_done_) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

void RuntimeApi::Changed() {
  const uint64_t one = 1;
  (void)!::write(notify_.fd, &one, sizeof one);
}

ApiState RuntimeApi::State() {
  // Clears the counter before copying the state. A change in between raises it again and costs one
  // extra wake-up; in the other order its signal could be lost.
  uint64_t count;
  (void)!::read(notify_.fd, &count, sizeof count);
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace start
