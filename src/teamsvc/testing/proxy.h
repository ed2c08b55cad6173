#pragma once
// A loopback HTTP proxy in front of a team service, for the misbehaving
// cases of its clients: it counts the requests of each route, can rewrite
// the team id of a check-in's board, answer the plan-copy routes 404 with
// or without Kesh-Plan-Copies, or go dark (every call answered 502 after an
// optional stall, as an absent service would look to a client).
//
// Threads: the proxy serves on a thread of its own; every setter and
// reader is safe from any thread while it serves.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "http/server.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc::testing {

class Proxy {
 public:
  // upstream: "http://127.0.0.1:<port>" of the service.
  [[nodiscard]] static Result<std::unique_ptr<Proxy>> Start(std::string upstream);
  ~Proxy();

  // "http://127.0.0.1:<port>".
  std::string url() const;

  // How plan-copy routes are answered.
  enum class Copies { kPass, kNotFoundBare, kNotFoundMarked };
  void SetCopies(Copies c);
  // A non-empty id replaces the team_id of every check-in's board.
  void RewriteTeamID(std::string id);
  // Every call (only those whose "METHOD /path" contains `only`, when not
  // empty) waits `stall` (ended early by Light) and is answered 502.
  void Dark(bool dark, Duration stall = Duration::zero(), std::string only = "");
  // Ends the dark and any stall.
  void Light() { Dark(false); }

  // Requests seen whose "METHOD /path" contains the text ("" counts all).
  int64_t Count(std::string_view contains) const;
  // Every "METHOD /path" seen, in order.
  std::vector<std::string> Seen() const;
  // Every request passed on, whole, in order: what left a client.
  struct Recorded {
    std::string method;
    std::string target;  // the path with its query
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;
  };
  std::vector<Recorded> Requests() const;
  void ResetCounts();

 private:
  Proxy() = default;
  void serve(http::Request& req, http::Response& res);

  std::string upstream_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  mutable kesh::Mutex mu_;
  kesh::CondVar cv_;
  std::vector<std::string> seen_ KESH_GUARDED_BY(mu_);
  std::vector<Recorded> requests_ KESH_GUARDED_BY(mu_);
  Copies copies_ KESH_GUARDED_BY(mu_) = Copies::kPass;
  std::string team_id_ KESH_GUARDED_BY(mu_);
  bool dark_ KESH_GUARDED_BY(mu_) = false;
  Duration stall_ KESH_GUARDED_BY(mu_){};
  std::string only_ KESH_GUARDED_BY(mu_);
  uint64_t lights_ KESH_GUARDED_BY(mu_) = 0;  // bumped by each Dark call
};

}  // namespace kesh::teamsvc::testing
