#pragma once
// The real `kesh team serve` as a child process of a test: started with the
// test's arguments and environment and `--log json`, found ready by its
// start record (whose `addr` is the bound port of `--addr 127.0.0.1:0`),
// stopped by a signal, its output kept.
//
// Threads: one reader thread per output stream; the accessors are safe from
// any thread.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "http/client.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc::testing {

class ServeChild {
 public:
  // binary: the kesh executable; args: after "team serve" (add
  // "--addr", "127.0.0.1:0"); env: the child's whole environment as
  // "NAME=value". Fails with the child's standard error when it exits or
  // says nothing within the wait.
  [[nodiscard]] static Result<std::unique_ptr<ServeChild>> Start(const std::string& binary,
                                                                 std::vector<std::string> args,
                                                                 std::vector<std::string> env,
                                                                 Duration wait = 30 * kSecond);
  ~ServeChild();

  const std::string& addr() const { return addr_; }
  std::string url(const std::string& target = "") const { return "http://" + addr_ + target; }
  pid_t pid() const { return pid_; }

  // Sends sig and waits up to timeout for the child to exit: its exit
  // status, 128 plus the signal for one ended by a signal, -1 when it was
  // still running (it is then killed).
  int Stop(int sig, Duration timeout = 20 * kSecond);
  std::string out() const;
  std::string err() const;
  // Waits up to timeout for the child's standard output to hold text (a log
  // record is written after the reply it follows may have reached the test).
  bool WaitOut(const std::string& text, Duration timeout = 30 * kSecond) const;

 private:
  ServeChild() = default;
  pid_t pid_ = -1;
  std::string addr_;
  mutable kesh::Mutex mu_;
  mutable kesh::CondVar cv_;
  std::string out_ KESH_GUARDED_BY(mu_), err_ KESH_GUARDED_BY(mu_);
  int open_streams_ KESH_GUARDED_BY(mu_) = 2;
  std::thread out_reader_, err_reader_;
  bool reaped_ = false;
  int status_ = -1;
};

// One call to the child's service: the key as a bearer, an idempotency key
// when not empty, a 30 s bound.
[[nodiscard]] Result<http::ClientReply> CallServe(const ServeChild& child, const std::string& method,
                                                  const std::string& target, const std::string& key = "",
                                                  const std::string& body = "", const std::string& idem = "");

// The environment a child needs and no more: PATH, a HOME and state folder
// of the test's, plus extra.
std::vector<std::string> ChildEnv(const std::string& home, std::vector<std::string> extra = {});

}  // namespace kesh::teamsvc::testing
