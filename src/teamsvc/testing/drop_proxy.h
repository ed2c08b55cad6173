#pragma once
// A loopback TCP proxy that loses a reply on purpose: for one request whose
// "METHOD /path" contains a text, the connection to the client is closed
// either as soon as the request has gone on to the service (before the
// reply; the service still runs it and its reply is read and thrown away)
// or once the service's whole reply has come (after the reply, never
// passed on). Every other request goes through untouched. One request a
// connection, as the machine's client sends them.
//
// Threads: one thread accepts, one per connection relays; the setters and
// readers are safe from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

#include "base/sync/mutex.h"

namespace kesh::teamsvc::testing {

class DropProxy {
 public:
  // upstream: "http://127.0.0.1:<port>".
  [[nodiscard]] static Result<std::unique_ptr<DropProxy>> Start(const std::string& upstream);
  ~DropProxy();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  enum class When { kBeforeReply, kAfterReply };
  // The next request whose "METHOD /path" contains route loses its reply.
  void DropNext(std::string route, When when);
  // Requests whose reply was lost on purpose, and every "METHOD /path" seen.
  int Dropped() const { return dropped_.load(); }
  std::vector<std::string> Seen() const;

 private:
  DropProxy() = default;
  void accept();
  void relay(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::thread acceptor_;
  mutable kesh::Mutex mu_;
  std::vector<std::thread> relays_ KESH_GUARDED_BY(mu_);
  std::string route_ KESH_GUARDED_BY(mu_);  // empty: nothing to drop
  When when_ KESH_GUARDED_BY(mu_) = When::kBeforeReply;
  std::vector<std::string> seen_ KESH_GUARDED_BY(mu_);
  std::atomic<int> dropped_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace kesh::teamsvc::testing
