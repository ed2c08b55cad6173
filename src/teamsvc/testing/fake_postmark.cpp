/*
 * Records each request and then replies with the scripted status and body. The server's handler
 * and the test's calls share one mutex and one condition variable, which signals both an arrival
 * and the end of a hold.
 */
#include "teamsvc/testing/fake_postmark.h"

namespace kesh::teamsvc::testing {

FakePostmark::FakePostmark()
    : served_([this](http::Request& req, http::Response& res) {
        Result<std::string> body = req.ReadBody(1 << 20);
        kesh::MutexLock lock(mu_);
        received_.push_back({req.method(), req.path(), req.headers(), body ? *body : ""});
        cv_.NotifyAll();
        while (held_) cv_.Wait(mu_);
        // Read after the wait, so an Answer made during a hold also applies to the requests being
        // held.
        res.SetStatus(status_);
        res.SetHeader("Content-Type", "application/json");
        res.Write(body_);
      }) {}

void FakePostmark::Answer(int status, std::string body) {
  kesh::MutexLock lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

FakePostmark::~FakePostmark() { Release(); }

void FakePostmark::Hold() {
  kesh::MutexLock lock(mu_);
  held_ = true;
}

void FakePostmark::Release() {
  kesh::MutexLock lock(mu_);
  held_ = false;
  cv_.NotifyAll();
}

// The deadline is fixed once, so arrivals short of n don't extend it.
bool FakePostmark::WaitReceived(size_t n, Duration timeout) {
  kesh::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (received_.size() < n)
    if (!cv_.WaitUntil(mu_, until)) return received_.size() >= n;
  return true;
}

std::vector<FakePostmark::Received> FakePostmark::received() const {
  kesh::MutexLock lock(mu_);
  return received_;
}

}  // namespace kesh::teamsvc::testing
