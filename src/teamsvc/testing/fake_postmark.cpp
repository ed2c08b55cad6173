#include "teamsvc/testing/fake_postmark.h"

namespace kesh::teamsvc::testing {

FakePostmark::FakePostmark()
    : served_([this](http::Request& req, http::Response& res) {
        Result<std::string> body = req.ReadBody(1 << 20);
        kesh::MutexLock lock(mu_);
        received_.push_back({req.method(), req.path(), req.headers(), body ? *body : ""});
        res.SetStatus(status_);
        res.SetHeader("Content-Type", "application/json");
        res.Write(body_);
      }) {}

void FakePostmark::Answer(int status, std::string body) {
  kesh::MutexLock lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<FakePostmark::Received> FakePostmark::received() const {
  kesh::MutexLock lock(mu_);
  return received_;
}

}  // namespace kesh::teamsvc::testing
