// Stopping the server: while the daemon drains, reads are still answered,
// nudges are dropped and every request that would change something gets a
// reply of its own kind saying nothing was done; the drain then waits for
// the admitted work and for every queued line to be written.

#include <array>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "server/client.h"
#include "server/requests.h"
#include "server/server.h"
#include "wire/lines.h"
#include "wire/records.h"

namespace kesh::server {

namespace {

constexpr std::array<std::string_view, 13> kReads = {
    "ping",          "fetch",        "resync",         "receipts",
    "subscribe",     "transcript",   "transcript_follow", "transcript_unfollow",
    "work_detail",   "plan_detail",  "plan_documents", "exploration_detail",
    "team_plan_detail"};
constexpr std::array<std::string_view, 6> kNudges = {
    "poke", "draw_assets", "upkeep_spent", "onboard_assets", "refresh_limits", "onboard_grouping"};
// Refused with an error line carrying the request id.
constexpr std::array<std::string_view, 3> kErrorRefused = {"accept_loss", "review_output",
                                                           "assign_mission"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view t) {
  for (std::string_view s : set) {
    if (s == t) return true;
  }
  return false;
}

struct RepositoryMapReq {
  std::string request_id, repo_id;
};
KESH_JSON_RECORD(RepositoryMapReq, KESH_F(request_id, "request_id"), KESH_F(repo_id, "repo_id"));

struct RepositoryMapResult {
  std::string type = "repository_map_result";
  std::string request_id, repo_id, status, reason;
};
KESH_JSON_RECORD(RepositoryMapResult, KESH_F(type, "type"), KESH_F(request_id, "request_id"),
                 KESH_F(repo_id, "repo_id"), KESH_F(status, "status"),
                 KESH_F(reason, "reason", json::kOmitEmpty));

constexpr size_t kMaxMapRequestID = 128;
constexpr size_t kMaxMapRepoID = 4096;

}  // namespace

void Server::BeginShutdown() { stopping_.store(true, std::memory_order_release); }

int64_t Server::DrainWork(const Context& ctx) { return work_.Drain(ctx); }

int64_t Server::Flush(const Context& ctx) {
  for (;;) {
    int64_t n = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& c : clients_) {
        if (c->out.Unwritten()) ++n;
      }
    }
    if (n == 0 || ctx.IsDone()) return n;
    ctx.Done().WaitFor(10 * kMillisecond);
  }
}

bool Server::AdmitWhileStopping(Client& c, std::string_view type, std::string_view line) {
  if (In(kReads, type)) return true;
  if (!In(kNudges, type)) RefuseShuttingDown(c, type, line);
  return false;
}

void Server::RefuseShuttingDown(Client& c, std::string_view verb, std::string_view line) {
  if (RefuseCommand(c, verb, line)) return;
  if (RefuseFallback(c, verb, line, kShuttingDown)) return;
  if (verb == "repository_map") {
    RepositoryMapReq req =
        wire::DecodeLine<RepositoryMapReq>(line).value_or(RepositoryMapReq{});
    RepositoryMapResult out;
    if (req.request_id.size() <= kMaxMapRequestID) out.request_id = req.request_id;
    if (req.repo_id.size() <= kMaxMapRepoID) out.repo_id = req.repo_id;
    out.status = "unavailable";
    out.reason = std::string(kShuttingDown);
    SendReply(c, verb, wire::ReplyLine(std::move(out), {}));
    return;
  }
  if (In(kErrorRefused, verb)) {
    wire::RequestID id = wire::DecodeLine<wire::Correlated>(line).value_or(wire::Correlated{}).id;
    SendErr(c, verb, kShuttingDown, id);
    return;
  }
  SendErr(c, "", "unknown type " + std::string(verb));
}

}  // namespace kesh::server
