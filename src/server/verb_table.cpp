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
#include "server/details.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "verbs/verb.h"
#include "wire/commands/side.h"
#include "wire/lines.h"

namespace kesh::server {

namespace {

using verbs::Entry;
using verbs::Kind;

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
  // Nudges. A poke's jobs (the hook drain, the poke) are the daemon's.
  add(Nudge("poke", verbs::Run::kCoalesced));
  add(Nudge("refresh_limits", verbs::Run::kCoalesced));
  add(Nudge("draw_assets", verbs::Run::kThread));
  add(OnboardNudge("onboard_grouping", nullptr));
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
    // Served by the dispatcher off the reader; while stopping, refused
    // with its own reply.
    Entry e = Own("repository_map", Kind::kCommand);
    e.refusal = [](std::string_view line, std::string_view why) -> Result<verbs::Reply> {
      RepositoryMapRequest req =
          wire::DecodeLine<RepositoryMapRequest>(line).value_or(RepositoryMapRequest{});
      return verbs::ReplyOf("repository_map",
                            RepositoryMapFailure(req, "unavailable", std::string(why)));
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

verbs::Entry OnboardNudge(std::string name, std::function<void(const std::vector<std::string>&)> fn) {
  Entry e = Nudge(std::move(name), verbs::Run::kLatest);
  e.check = [](std::string_view line) -> Status {
    Result<wire::OnboardAssetsRequest> req = wire::DecodeLine<wire::OnboardAssetsRequest>(line);
    if (!req) return Fail(verbs::BadRequest(req.error()));
    return Ok();
  };
  if (fn) e.handler = OnboardHandler(std::move(fn));
  return e;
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
