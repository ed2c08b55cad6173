#pragma once
// A stand-in OTLP/HTTP collector on 127.0.0.1 for tests: keeps each request
// body and the value of one header it names, answers with the status it is
// told, and while hang is set holds each answer until the caller gives up.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "http/server.h"
#include "http/testing/served.h"
#include "otlp/testing/decode.h"

namespace kesh::testing {

class StandInCollector {
 public:
  // header: the request header whose values are kept (empty: none).
  explicit StandInCollector(std::string header = "") : header_(std::move(header)) {}

  // "http://127.0.0.1:<port>".
  std::string url() const { return served_.url(""); }
  size_t Count() {
    std::lock_guard l(mu_);
    return bodies_.size();
  }
  // Whether n requests came within the time.
  bool WaitFor(size_t n, Duration within) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(within.count());
    while (Count() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Count() >= n;
  }
  // The i-th body in protobuf's text form.
  std::string Text(size_t i) {
    std::string body;
    {
      std::lock_guard l(mu_);
      body = bodies_.at(i);
    }
    return DecodeTraceRequest(body);
  }
  // The kept header's value on the i-th request.
  std::string HeaderOf(size_t i) {
    std::lock_guard l(mu_);
    return headers_.at(i);
  }

  std::atomic<int> status{200};
  std::atomic<bool> hang{false};

 private:
  const std::string header_;
  std::mutex mu_;
  std::vector<std::string> bodies_;   // guarded by mu_
  std::vector<std::string> headers_;  // guarded by mu_
  // Last: the server stops before the fields its handler uses go.
  Served served_{[this](http::Request& req, http::Response& res) {
    Result<std::string> body = req.ReadBody(1 << 24);
    {
      std::lock_guard l(mu_);
      bodies_.push_back(body ? *body : "?");
      headers_.emplace_back(header_.empty() ? std::string_view() : req.Header(header_));
    }
    while (hang.load() && !req.context().IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.SetStatus(status.load());
  }};
};

}  // namespace kesh::testing
