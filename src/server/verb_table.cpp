// The socket's verb table: every verb a request line may name, with its
// kind, and today's answers. Verbs of subsystems this daemon lacks answer
// with their result record, not done, and a sentence saying what this
// daemon does not do; a subsystem swaps in its own handler. Verbs bound to
// the connection (a subscription, a ping, the transcript reads) and the
// once-only commands (ask, team, workspace) are served by the dispatcher.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "server/details.h"
#include "server/requests.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "server/upkeep.h"
#include "verbs/verb.h"
#include "wire/lines.h"
#include "wire/records.h"
#include "wire/scalars.h"

namespace kesh::server {

namespace {

using wire::RequestID;

// Requests: the members the fallback echoes, and enough of the rest that a
// member of the wrong kind still fails the decoding.
struct RulesReq {
  std::string verb, offer, rule;
  RequestID id;
};
KESH_JSON_RECORD(RulesReq, KESH_F(verb, "verb"), KESH_F(offer, "offer"), KESH_F(rule, "rule"),
                 KESH_F(id, "id"));
struct LookedReq {
  Time at;
  RequestID id;
};
KESH_JSON_RECORD(LookedReq, KESH_F(at, "at", wire::kTime), KESH_F(id, "id"));
struct MarkReadReq {
  std::string agent, mission, agent_id;
  std::optional<Time> through;
  RequestID id;
};
KESH_JSON_RECORD(MarkReadReq, KESH_F(agent, "agent"), KESH_F(mission, "mission"),
                 KESH_F(agent_id, "agent_id"), KESH_F(through, "through", wire::kTime),
                 KESH_F(id, "id"));
struct FoldReq {
  int64_t suggestion = 0;
  std::string into;
  std::vector<std::string> tasks;
  RequestID id;
};
KESH_JSON_RECORD(FoldReq, KESH_F(suggestion, "suggestion"), KESH_F(into, "into"),
                 KESH_F(tasks, "tasks"), KESH_F(id, "id"));
struct TrackReq {
  std::string name, repo;
  RequestID id;
};
KESH_JSON_RECORD(TrackReq, KESH_F(name, "name"), KESH_F(repo, "repo"), KESH_F(id, "id"));
struct ReviewReq {
  std::vector<std::string> ids;
  RequestID id;
};
KESH_JSON_RECORD(ReviewReq, KESH_F(ids, "ids"), KESH_F(id, "id"));
struct ScratchReq {
  std::string verb, repository, item, words, ends, agent, agent_id, session;
  RequestID id;
};
KESH_JSON_RECORD(ScratchReq, KESH_F(verb, "verb"), KESH_F(repository, "repository"),
                 KESH_F(item, "item"), KESH_F(words, "words"), KESH_F(ends, "ends"),
                 KESH_F(agent, "agent"), KESH_F(agent_id, "agent_id"),
                 KESH_F(session, "session"), KESH_F(id, "id"));
struct AssignReq {
  std::string session, title;
};
KESH_JSON_RECORD(AssignReq, KESH_F(session, "session"), KESH_F(title, "title"));

// Replies, keys in the contract's order.
struct RulesResult {
  std::string type = "rules_result";
  bool ok = false;
  std::string verb, offer, rule, detail;
  RequestID id;
};
KESH_JSON_RECORD(RulesResult, KESH_F(type, "type"), KESH_F(ok, "ok"), KESH_F(verb, "verb"),
                 KESH_F(offer, "offer", json::kOmitEmpty),
                 KESH_F(rule, "rule", json::kOmitEmpty),
                 KESH_F(detail, "detail", json::kOmitEmpty), KESH_F(id, "id", json::kOmitEmpty));
struct LookedResult {
  std::string type = "looked_result";
  bool ok = false;
  Time mark;
  std::string detail;
  RequestID id;
};
KESH_JSON_RECORD(LookedResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(mark, "mark", wire::kTime), KESH_F(detail, "detail", json::kOmitEmpty),
                 KESH_F(id, "id", json::kOmitEmpty));
struct MarkReadResult {
  std::string type = "mark_read_result";
  Time at;
  bool ok = false;
  std::string agent, mission;
  int64_t unread = 0;
  std::string error;
  RequestID id;
};
KESH_JSON_RECORD(MarkReadResult, KESH_F(type, "type"), KESH_F(at, "at", wire::kTime),
                 KESH_F(ok, "ok"), KESH_F(agent, "agent"),
                 KESH_F(mission, "mission", json::kOmitEmpty), KESH_F(unread, "unread"),
                 KESH_F(error, "error", json::kOmitEmpty), KESH_F(id, "id", json::kOmitEmpty));
struct WorkFoldResult {
  std::string type = "work_fold_result";
  bool ok = false;
  int64_t suggestion = 0;
  std::string into;
  std::vector<std::string> folded, already_folded;
  std::string sentence, task;
  RequestID id;
};
KESH_JSON_RECORD(WorkFoldResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(suggestion, "suggestion"), KESH_F(into, "into", json::kOmitEmpty),
                 KESH_F(folded, "folded", json::kOmitEmpty),
                 KESH_F(already_folded, "already_folded", json::kOmitEmpty),
                 KESH_F(sentence, "sentence"), KESH_F(task, "task", json::kOmitEmpty),
                 KESH_F(id, "id", json::kOmitEmpty));
struct WorkFoldDismissResult {
  std::string type = "work_fold_dismiss_result";
  bool ok = false;
  int64_t suggestion = 0;
  std::string sentence;
  RequestID id;
};
KESH_JSON_RECORD(WorkFoldDismissResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(suggestion, "suggestion"), KESH_F(sentence, "sentence"),
                 KESH_F(id, "id", json::kOmitEmpty));
struct TrackAgentResult {
  std::string type = "track_agent_result";
  bool ok = false;
  std::string name, wrote;
  bool created = false;
  std::optional<std::string> agent_id;
  std::string detail;
  Time at;
  RequestID id;
};
KESH_JSON_RECORD(TrackAgentResult, KESH_F(type, "type"), KESH_F(ok, "ok"), KESH_F(name, "name"),
                 KESH_F(wrote, "wrote", json::kOmitEmpty), KESH_F(created, "created"),
                 KESH_F(agent_id, "agent_id"), KESH_F(detail, "detail"),
                 KESH_F(at, "at", wire::kTime), KESH_F(id, "id", json::kOmitEmpty));
struct ReviewOutputResult {
  std::string type = "review_output_result";
  bool ok = false;
  int64_t count = 0;
  std::string detail;
  Time at;
  RequestID id;
};
KESH_JSON_RECORD(ReviewOutputResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(count, "count"), KESH_F(detail, "detail", json::kOmitEmpty),
                 KESH_F(at, "at", wire::kTime), KESH_F(id, "id", json::kOmitEmpty));
struct ScratchpadResult {
  std::string type = "scratchpad_result";
  bool ok = false;
  std::string verb, repository, item, detail;
  RequestID id;
};
KESH_JSON_RECORD(ScratchpadResult, KESH_F(type, "type"), KESH_F(ok, "ok"), KESH_F(verb, "verb"),
                 KESH_F(repository, "repository", json::kOmitEmpty),
                 KESH_F(item, "item", json::kOmitEmpty),
                 KESH_F(detail, "detail", json::kOmitEmpty), KESH_F(id, "id", json::kOmitEmpty));
struct AssignMissionResult {
  std::string type = "assign_mission_result";
  bool ok = false;
  std::string session, cart, title, detail;
  Time at;
};
KESH_JSON_RECORD(AssignMissionResult, KESH_F(type, "type"), KESH_F(ok, "ok"),
                 KESH_F(session, "session"), KESH_F(cart, "cart", json::kOmitEmpty),
                 KESH_F(title, "title"), KESH_F(detail, "detail"),
                 KESH_F(at, "at", wire::kTime));

struct AcceptLossResult {
  int64_t forgot = 0;
  std::string type = "accept_loss_result";
};
KESH_JSON_RECORD(AcceptLossResult, KESH_F(forgot, "forgot"), KESH_F(type, "type"));

using verbs::Entry;
using verbs::Kind;
using verbs::Typed;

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

// A fallback answer: the reply record made with the fallback's own sentence;
// the same record, with the stopping sentence, as the refusal unless
// refused_by_error (then the refusal is the error line).
template <class Req, class Rep>
Entry Fallback(std::string name, std::string_view own, Rep (*make)(const Req&, Time, std::string_view),
               bool refused_by_error = false) {
  Entry e = Typed<Req, Rep>(
      name, Kind::kCommand,
      [own, make](const Req& r) -> Result<Rep> { return make(r, Now(), own); },
      [make](const Req& r, std::string_view why) { return make(r, Now(), why); });
  if (refused_by_error) e.refusal = nullptr;
  return e;
}

RulesResult MakeRules(const RulesReq& r, Time, std::string_view why) {
  return RulesResult{"rules_result", false, r.verb, r.offer, r.rule, std::string(why), r.id};
}
LookedResult MakeLooked(const LookedReq& r, Time, std::string_view why) {
  LookedResult out;
  out.detail = std::string(why);
  out.id = r.id;
  return out;
}
MarkReadResult MakeMarkRead(const MarkReadReq& r, Time now, std::string_view why) {
  MarkReadResult out;
  out.at = now;
  out.agent = r.agent;
  out.mission = r.mission;
  out.error = std::string(why);
  out.id = r.id;
  return out;
}
WorkFoldResult MakeFold(const FoldReq& r, Time, std::string_view why) {
  WorkFoldResult out;
  out.suggestion = r.suggestion;
  out.sentence = std::string(why);
  out.id = r.id;
  return out;
}
WorkFoldDismissResult MakeFoldDismiss(const FoldReq& r, Time, std::string_view why) {
  return WorkFoldDismissResult{"work_fold_dismiss_result", false, r.suggestion, std::string(why),
                               r.id};
}
TrackAgentResult MakeTrack(const TrackReq& r, Time now, std::string_view why) {
  TrackAgentResult out;
  out.name = r.name;
  out.detail = std::string(why);
  out.at = now;
  out.id = r.id;
  return out;
}
ReviewOutputResult MakeReview(const ReviewReq& r, Time now, std::string_view why) {
  ReviewOutputResult out;
  out.detail = std::string(why);
  out.at = now;
  out.id = r.id;
  return out;
}
ScratchpadResult MakeScratch(const ScratchReq& r, Time, std::string_view why) {
  ScratchpadResult out;
  out.verb = r.verb;
  out.item = r.item;
  out.detail = std::string(why);
  out.id = r.id;
  return out;
}
AssignMissionResult MakeAssign(const AssignReq& r, Time now, std::string_view why) {
  AssignMissionResult out;
  out.session = r.session;
  out.title = r.title;
  out.detail = std::string(why);
  out.at = now;
  return out;
}

constexpr std::string_view kNoWorkStore = "this daemon keeps no work store — nothing was changed";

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
  add(Unserved("receipts", Kind::kRead));
  for (const char* v : {"work_detail", "plan_detail", "plan_documents", "exploration_detail",
                        "team_plan_detail"}) {
    add(Own(v, Kind::kRead));
  }
  // Nudges.
  add(Own("poke", Kind::kNudge));
  add(Nudge("refresh_limits", verbs::Run::kCoalesced));
  add(Nudge("draw_assets", verbs::Run::kThread));
  for (const char* v : {"onboard_assets", "onboard_grouping"}) {
    Entry e = Nudge(v, verbs::Run::kLatest);
    e.check = [](std::string_view line) -> Status {
      Result<OnboardRequest> req = wire::DecodeLine<OnboardRequest>(line);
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
  add(Fallback<RulesReq, RulesResult>("rules", "this daemon keeps no standing rules", MakeRules));
  add(Fallback<LookedReq, LookedResult>("looked", "this daemon keeps no mark", MakeLooked));
  add(Fallback<MarkReadReq, MarkReadResult>("mark_read", "this daemon does not record reads",
                                            MakeMarkRead));
  add(Fallback<FoldReq, WorkFoldResult>("work_fold", kNoWorkStore, MakeFold));
  add(Fallback<FoldReq, WorkFoldDismissResult>("work_fold_dismiss", kNoWorkStore,
                                               MakeFoldDismiss));
  add(Fallback<TrackReq, TrackAgentResult>(
      "track_agent", "this daemon does not write agent declarations", MakeTrack));
  add(Fallback<TrackReq, TrackAgentResult>(
      "untrack_agent", "this daemon does not edit agent declarations", MakeTrack));
  add(Fallback<ReviewReq, ReviewOutputResult>("review_output", "this daemon does not record reviews",
                                              MakeReview, true));
  add(Fallback<ScratchReq, ScratchpadResult>("scratchpad", "this daemon keeps no scratchpad",
                                             MakeScratch));
  add(Fallback<AssignReq, AssignMissionResult>(
      "assign_mission", "this daemon does not assign missions", MakeAssign, true));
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
    Result<OnboardRequest> req = wire::DecodeLine<OnboardRequest>(line);
    if (!req) return Fail(verbs::BadRequest(req.error()));
    fn(req->repos);
    return verbs::Reply();
  };
}

verbs::Handler UpkeepHandler(std::function<void(const UpkeepSpent&)> fn) {
  return [fn = std::move(fn)](std::string_view line) -> Result<verbs::Reply> {
    // A report that does not decode, or spent nothing, is dropped unanswered.
    Result<UpkeepSpent> req = wire::DecodeLine<UpkeepSpent>(line);
    if (req && !req->spent.empty()) fn(*req);
    return verbs::Reply();
  };
}

verbs::Handler AcceptLossHandler(std::function<int64_t()> fn) {
  return [fn = std::move(fn)](std::string_view) -> Result<verbs::Reply> {
    AcceptLossResult out;
    out.forgot = fn();
    return verbs::ReplyOf("accept_loss", out);
  };
}

}  // namespace kesh::server
