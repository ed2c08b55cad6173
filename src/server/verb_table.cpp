// The socket's verb table: every verb a request line may name, with its
// kind, and today's answers. Verbs of subsystems this daemon lacks answer
// with their result record, not done, and a sentence saying what this
// daemon does not do; a subsystem swaps in its own handler. Verbs bound to
// the connection (a subscription, a ping, the transcript reads) and the
// once-only commands are served by the dispatcher's gate (command.cpp).

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "verbs/verb.h"
#include "wire/commands/side.h"
#include "wire/lines.h"

namespace kesh::server {

namespace {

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

using verbs::Entry;
using verbs::Kind;

// A verb the table knows but nothing here answers yet: the line it gets is
// the one an unknown verb gets.
Entry Unserved(std::string name, Kind kind) {
  Entry e;
  e.kind = kind;
  e.handler = [name](std::string_view) -> Result<verbs::Reply> {
    return Fail(verbs::LineError("", "unknown type " + name));
  };
  e.name = std::move(name);
  return e;
}

// Served by the dispatcher itself.
Entry Own(std::string name, Kind kind) {
  Entry e;
  e.name = std::move(name);
  e.kind = kind;
  return e;
}

// A nudge that does nothing until the daemon gives it a handler.
Entry Nudge(std::string name, verbs::Run run) {
  Entry e;
  e.name = std::move(name);
  e.kind = Kind::kNudge;
  e.run = run;
  e.handler = [](std::string_view) -> Result<verbs::Reply> { return verbs::Reply(); };
  return e;
}

}  // namespace

verbs::Table SocketVerbs() {
  verbs::Table t;
  auto add = [&t](Entry e) {
    // The names below are distinct; a repeat is caught by the table's test.
    (void)t.Add(std::move(e));
  };
  // Reads.
  for (const char* v : {"subscribe", "ping", "resync", "transcript", "fetch", "transcript_follow",
                        "transcript_unfollow"}) {
    add(Own(v, Kind::kRead));
  }
  add(Own("receipts", Kind::kRead));
  for (const char* v : {"work_detail", "plan_detail", "plan_documents",
                        "exploration_detail", "team_plan_detail"}) {
    add(Unserved(v, Kind::kRead));
  }
  // Nudges.
  add(Own("poke", Kind::kNudge));
  add(Nudge("refresh_limits", verbs::Run::kCoalesced));
  add(Nudge("draw_assets", verbs::Run::kThread));
  for (const char* v : {"onboard_assets", "onboard_grouping"}) {
    Entry e = Nudge(v, verbs::Run::kLatest);
    e.check = [](std::string_view line) -> Status {
      Result<wire::OnboardAssetsRequest> req = wire::DecodeLine<wire::OnboardAssetsRequest>(line);
      if (!req) return Fail(verbs::BadRequest(req.error()));
      return Ok();
    };
    add(std::move(e));
  }
  add(Nudge("upkeep_spent", verbs::Run::kInline));
  // Commands served by the dispatcher, with their refusals.
  for (Entry e : CommandVerbs()) add(std::move(e));
  // Commands answered here.
  {
    // The count is this daemon's only answer; refused by the error line.
    Entry e;
    e.name = "accept_loss";
    e.kind = Kind::kCommand;
    e.handler = AcceptLossHandler([] { return int64_t{0}; });
    add(std::move(e));
  }
  {
    Entry e = Unserved("repository_map", Kind::kCommand);
    e.refusal = [](std::string_view line, std::string_view why) -> Result<verbs::Reply> {
      RepositoryMapReq req = wire::DecodeLine<RepositoryMapReq>(line).value_or(RepositoryMapReq{});
      RepositoryMapResult out;
      if (req.request_id.size() <= kMaxMapRequestID) out.request_id = req.request_id;
      if (req.repo_id.size() <= kMaxMapRepoID) out.repo_id = req.repo_id;
      out.status = "unavailable";
      out.reason = std::string(why);
      return verbs::ReplyOf("repository_map", out);
    };
    add(std::move(e));
  }
  return t;
}

verbs::Handler NudgeHandler(std::function<void()> fn) {
  return [fn = std::move(fn)](std::string_view) -> Result<verbs::Reply> {
    fn();
    return verbs::Reply();
  };
}

verbs::Handler OnboardHandler(std::function<void(const std::vector<std::string>&)> fn) {
  return [fn = std::move(fn)](std::string_view line) -> Result<verbs::Reply> {
    // Both onboarding reads have this shape.
    Result<wire::OnboardAssetsRequest> req = wire::DecodeLine<wire::OnboardAssetsRequest>(line);
    if (!req) return Fail(verbs::BadRequest(req.error()));
    fn(req->repos);
    return verbs::Reply();
  };
}

verbs::Handler UpkeepHandler(std::function<void(const wire::UpkeepSpent&)> fn) {
  return [fn = std::move(fn)](std::string_view line) -> Result<verbs::Reply> {
    // A report that does not decode, or spent nothing, is dropped unanswered.
    Result<wire::UpkeepSpent> req = wire::DecodeLine<wire::UpkeepSpent>(line);
    if (req && !req->spent.empty()) fn(*req);
    return verbs::Reply();
  };
}

verbs::Handler AcceptLossHandler(std::function<int64_t()> fn) {
  return [fn = std::move(fn)](std::string_view) -> Result<verbs::Reply> {
    wire::AcceptLossResult out;
    out.forgot = fn();
    return verbs::ReplyOf("accept_loss", out);
  };
}

}  // namespace kesh::server
