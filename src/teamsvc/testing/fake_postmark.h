#pragma once
// A stand-in for Postmark's single-message endpoint on 127.0.0.1: it keeps
// every request it receives and answers each with the status and body it
// was told to. Safe for concurrent use.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/duration.h"
#include "http/message.h"
#include "http/testing/served.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc::testing {

class FakePostmark {
 public:
  struct Received {
    std::string method, path;
    http::Headers headers;
    std::string body;
  };

  FakePostmark();
  // The address the mailer posts to: "http://127.0.0.1:<port>/email".
  std::string endpoint() const { return served_.url("/email"); }
  ~FakePostmark();
  // The answer to every later request (200 "{}" until told otherwise).
  void Answer(int status, std::string body);
  // While held, a request is kept (and counted as received) but not
  // answered until Release.
  void Hold();
  void Release();
  // Whether n requests have been received within timeout.
  bool WaitReceived(size_t n, Duration timeout);
  std::vector<Received> received() const;

 private:
  mutable kesh::Mutex mu_;
  int status_ KESH_GUARDED_BY(mu_) = 200;
  std::string body_ KESH_GUARDED_BY(mu_) = "{}";
  std::vector<Received> received_ KESH_GUARDED_BY(mu_);
  kesh::CondVar cv_;
  bool held_ KESH_GUARDED_BY(mu_) = false;
  kesh::testing::Served served_;
};

}  // namespace kesh::teamsvc::testing
