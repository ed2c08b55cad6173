#include "teamsvc/testing/fake_postmark.h"

namespace kesh::teamsvc::testing {

FakePostmark::FakePostmark()
    : served_([this](http::Request& req, http::Response& res) {
        Result<std::string> body = req.ReadBody(1 << 20);
        std::unique_lock<std::mutex> lock(mu_);
        received_.push_back({req.method(), req.path(), req.headers(), body ? *body : ""});
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        res.SetStatus(status_);
        res.SetHeader("Content-Type", "application/json");
        res.Write(body_);
      }) {}

void FakePostmark::Answer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

FakePostmark::~FakePostmark() { Release(); }

void FakePostmark::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = true;
}

void FakePostmark::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = false;
  cv_.notify_all();
}

bool FakePostmark::WaitReceived(size_t n, Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

std::vector<FakePostmark::Received> FakePostmark::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

}  // namespace kesh::teamsvc::testing
