// Commands: every request that changes something. Each passes one gate
// that refuses it while the daemon stops, runs commands of one request id
// one after another, answers a repeat of an id from its kept receipt, and
// sends the reply with the request's id, keeping its receipt when it was
// applied; the folder and workspace checks are answered inside the work
// counter without the gate.

#include <fmt/format.h>

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/scope_exit.h"
#include "server/client.h"
#include "journal/receipts.h"
#include "server/receipts.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "supervise/serial_worker.h"
#include "verbs/verb.h"
#include "wire/commands/agents.h"
#include "wire/commands/ask.h"
#include "wire/commands/board.h"
#include "wire/commands/request_types.h"
#include "wire/commands/result.h"
#include "wire/commands/side.h"
#include "wire/lines.h"

namespace kesh::server {

namespace {

using verbs::Outcome;

template <class T>
Outcome Record(T rec, bool applied) {
  Outcome out;
  out.line = [rec = std::move(rec)](const wire::RequestID& id) { return wire::ReplyLine(rec, id); };
  out.applied = applied;
  return out;
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// What a family handler gave, as a reply and a done flag.
verbs::Outcome VerbReplyOutcome(wire::VerbReply reply) {
  return std::visit(Overloaded{
                        [](std::monostate) {
                          Outcome out;
                          out.applied = true;
                          return out;
                        },
                        [](wire::TeamInviteResult r) {
                          bool ok = r.ok;
                          return Record(std::move(r), ok);
                        },
                        // No line of its own: a command result with its keys.
                        [](wire::WorkspaceApplied a) {
                          Outcome out;
                          out.applied = true;
                          out.keys = std::move(a.keys);
                          return out;
                        },
                        // Refusals and any other record: sent, not done.
                        [](auto r) { return Record(std::move(r), false); },
                    },
                    std::move(reply));
}

namespace {

bool IsCheck(const wire::WorkspaceRequest& r) {
  return r.type == "folder_check" || (r.type == "workspace_apply" && r.check);
}

// A workspace refusal for the request.
Outcome WorkspaceRefusal(const wire::WorkspaceRequest& r, std::string_view sentence) {
  wire::WorkspaceRefused out;
  out.request = r.type;
  out.sentence = std::string(sentence);
  return Record(std::move(out), false);
}

// An ask refused with the sentence; with_agent echoes the agent it named.
Outcome AskRefusal(const wire::Ask& r, std::string_view sentence, bool with_agent) {
  wire::AskResult out;
  out.at = Now();
  out.mission = r.mission;
  if (with_agent) {
    out.agent = r.agent;
    out.agent_id = r.agent_id;
  }
  out.error = std::string(sentence);
  return Record(std::move(out), false);
}

// The connection's name, "-" until a subscribe names it.
std::string ClientName(Client& c) {
  kesh::MutexLock lock(c.mu);
  return c.name;
}

// A reply record's line as the dispatcher answers it.
Result<verbs::Reply> AsReply(std::string_view verb, const Result<std::string>& line) {
  if (!line) {
    return Fail(verbs::LineError(std::string(verb),
                                 "could not encode the reply: " + line.error().text()));
  }
  return verbs::Reply(*line + "\n");
}

// The request id a refusal echoes when the whole request does not decode.
wire::RequestID LineID(std::string_view line) { return verbs::LineID(line); }

// The commands whose callback gives a record of their own: the record each
// one answers with when its callback is unset (the fallback sentence) or
// while the daemon stops (the shutdown sentence), and whether the latter is
// the error line instead.
template <class Req>
struct CommandOf;

// A command's verb: the type its request record carries.
template <class Req>
const std::string& VerbOf() {
  static const std::string verb = Req{}.type;
  return verb;
}

// A tracking or untracking answer: both name the agent and say why.
template <class Req>
wire::TrackAgentResult TrackingAnswer(const Req& r, std::string_view why) {
  wire::TrackAgentResult out;
  out.name = r.name;
  out.detail = std::string(why);
  out.at = Now();
  return out;
}

// A fold or fold-dismiss answer: both name the suggestion and say why.
template <class Res, class Req>
Res FoldAnswer(const Req& r, std::string_view why) {
  Res out;
  out.suggestion = r.suggestion;
  out.sentence = std::string(why);
  return out;
}

template <>
struct CommandOf<wire::RulesRequest> {
  static constexpr std::string_view kFallback = "this daemon keeps no standing rules";
  static constexpr bool kRefusedByError = false;
  static wire::RulesResult Make(const wire::RulesRequest& r, std::string_view why) {
    wire::RulesResult out;
    out.verb = r.verb;
    out.offer = r.offer;
    out.rule = r.rule;
    out.detail = std::string(why);
    return out;
  }
};
template <>
struct CommandOf<wire::Looked> {
  static constexpr std::string_view kFallback = "this daemon keeps no mark";
  static constexpr bool kRefusedByError = false;
  static wire::LookedResult Make(const wire::Looked&, std::string_view why) {
    wire::LookedResult out;
    out.detail = std::string(why);
    return out;
  }
};
template <>
struct CommandOf<wire::MarkRead> {
  static constexpr std::string_view kFallback = "this daemon does not record reads";
  static constexpr bool kRefusedByError = false;
  static wire::MarkReadResult Make(const wire::MarkRead& r, std::string_view why) {
    wire::MarkReadResult out;
    out.at = Now();
    out.agent = r.agent;
    out.mission = r.mission;
    out.error = std::string(why);
    return out;
  }
};
constexpr std::string_view kNoWorkStore = "this daemon keeps no work store — nothing was changed";
template <>
struct CommandOf<wire::WorkFoldRequest> {
  static constexpr std::string_view kFallback = kNoWorkStore;
  static constexpr bool kRefusedByError = false;
  static wire::WorkFoldResult Make(const wire::WorkFoldRequest& r, std::string_view why) {
    return FoldAnswer<wire::WorkFoldResult>(r, why);
  }
};
template <>
struct CommandOf<wire::WorkFoldDismissRequest> {
  static constexpr std::string_view kFallback = kNoWorkStore;
  static constexpr bool kRefusedByError = false;
  static wire::WorkFoldDismissResult Make(const wire::WorkFoldDismissRequest& r,
                                          std::string_view why) {
    return FoldAnswer<wire::WorkFoldDismissResult>(r, why);
  }
};
template <>
struct CommandOf<wire::TrackAgent> {
  static constexpr std::string_view kFallback = "this daemon does not write agent declarations";
  static constexpr bool kRefusedByError = false;
  static wire::TrackAgentResult Make(const wire::TrackAgent& r, std::string_view why) {
    return TrackingAnswer(r, why);
  }
};
template <>
struct CommandOf<wire::UntrackAgent> {
  static constexpr std::string_view kFallback = "this daemon does not edit agent declarations";
  static constexpr bool kRefusedByError = false;
  // Answered with the tracking record: the app reads one word for both.
  static wire::TrackAgentResult Make(const wire::UntrackAgent& r, std::string_view why) {
    return TrackingAnswer(r, why);
  }
};

// The reply while the daemon stops, for a request as far as it decoded.
template <class Req>
Result<verbs::Reply> Refused(const Req& r, const wire::RequestID& id) {
  using K = CommandOf<Req>;
  if constexpr (K::kRefusedByError) {
    return Fail(verbs::LineError(VerbOf<Req>(), std::string(wire::kShuttingDown), id));
  } else {
    return AsReply(VerbOf<Req>(), wire::ReplyLine(K::Make(r, wire::kShuttingDown), id));
  }
}

}  // namespace

void Server::SendReply(Client& c, std::string_view verb, const Result<std::string>& line) {
  Answer(c, verb, "", AsReply(verb, line));
}

std::function<void()> Server::Claim(const std::string& id, std::string_view verb) {
  for (;;) {
    std::shared_ptr<Signal> busy;
    {
      MutexLock lock(inflight_mu_);
      auto it = inflight_.find(id);
      if (it == inflight_.end()) {
        inflight_.emplace(id, Running{std::make_shared<Signal>(), std::string(verb), Now()});
        break;
      }
      busy = it->second.done;
    }
    busy->Wait();
  }
  return [this, id] {
    std::shared_ptr<Signal> done;
    {
      MutexLock lock(inflight_mu_);
      auto it = inflight_.find(id);
      if (it == inflight_.end()) return;
      done = std::move(it->second.done);
      inflight_.erase(it);
    }
    done->Close();
  };
}

void Server::Command(Client& c, std::string_view verb, const wire::RequestID& id,
                     const std::function<std::string()>& hash,
                     const std::function<Result<verbs::Reply>()>& refuse,
                     const std::function<verbs::Outcome(journal::Pending*)>& action) {
  std::optional<supervise::Admission::Release> admitted = work_.Enter();
  if (!admitted) {
    Answer(c, verb, "", refuse());
    return;
  }
  ScopeExit leave([&] { (*admitted)(); });
  if (id.empty()) {
    verbs::Outcome out = action(nullptr);
    // Without an id there is nothing to answer a command result to.
    if (out.line) SendReply(c, verb, out.line(id));
    return;
  }
  // Released before the admission is left (reverse order of the guards).
  std::function<void()> release = Claim(id.value, verb);
  ScopeExit unclaim([&] { release(); });
  const std::string request_hash = hash();
  std::optional<journal::Pending> pending;
  if (keeper_) {
    Result<std::optional<journal::Receipt>> kept = keeper_->ReceiptFor(verb, id.value);
    if (!kept) {
      Log(fmt::format("command {} {}: reading its receipt: {}", verb, LoggedID(id.value),
                      kept.error().text()));
      Answer(c, verb, "",
             Fail(verbs::LineError(std::string(verb),
                                   "Kesh could not check whether " + id.value +
                                       " was already carried out, so it did nothing; send it "
                                       "again in a moment",
                                   id)));
      return;
    }
    if (*kept) {
      Replay(c, verb, id, request_hash, **kept);
      return;
    }
    pending.emplace();
    pending->command_id = id.value;
    pending->client_id = ClientName(c);
    pending->verb = std::string(verb);
    pending->request_hash = request_hash;
  }
  verbs::Outcome out = action(pending ? &*pending : nullptr);
  if (journal::Held(pending ? &*pending : nullptr)) {
    // The store kept the receipt with the change: its line is the reply.
    SendLine(c, pending->line + "\n");
    return;
  }
  Result<std::string> line;
  if (out.line) {
    line = out.line(id);
  } else {
    wire::CommandResult result;
    result.id = id;
    result.verb = std::string(verb);
    result.ok = out.applied;
    result.keys = std::move(out.keys);
    line = wire::ReplyLine(std::move(result), id);
  }
  if (!line) {
    SendReply(c, verb, line);
    return;
  }
  if (pending && out.applied) {
    journal::Receipt r;
    r.command_id = pending->command_id;
    r.client_id = pending->client_id;
    r.verb = pending->verb;
    r.request_hash = pending->request_hash;
    r.outcome = std::string(journal::kOutcomeApplied);
    r.at = Now();
    r.result = *line;
    if (Status st = keeper_->KeepReceipt(r); !st) {
      Log(fmt::format("command {} {}: keeping its receipt: {}", verb, LoggedID(id.value),
                      st.error().text()));
    }
  }
  SendLine(c, std::move(*line) + "\n");
}

void Server::Replay(Client& c, std::string_view verb, const wire::RequestID& id,
                    const std::string& hash, const journal::Receipt& kept) {
  if (hash != kept.request_hash) {
    Answer(c, verb, "",
           Fail(verbs::LineError(std::string(verb),
                                 id.value + " was already used for a different request; nothing "
                                            "changed",
                                 id)));
    return;
  }
  if (!kept.result.empty()) {
    SendLine(c, kept.result + "\n");
    return;
  }
  // Aged out: the outcome is all that is left (keys are not kept).
  wire::CommandResult out;
  out.id = id;
  out.verb = kept.verb;
  out.ok = kept.outcome == journal::kOutcomeApplied;
  SendReply(c, verb, wire::ReplyLine(std::move(out), id));
}

supervise::SerialQueue* Server::LaneOf(Client& c, std::string_view lane) {
  return lane.empty() ? nullptr : c.queues.Lane(lane);
}

void Server::RunOnce(Client& c, const verbs::Entry& e, std::string_view line) {
  Result<verbs::OnceRequest> req = e.request(line);
  if (!req) {
    Answer(c, "", line, Fail(std::move(req).error()));
    return;
  }
  // The entry lives as long as the table, which lives as long as the server.
  const verbs::Entry* ep = &e;
  auto run = [this, &c, ep, l = std::string(line), r = std::move(*req)] {
    auto refuse = [&] { return ep->refusal(l, wire::kShuttingDown); };
    if (ep->unclaimed) {
      std::optional<supervise::Admission::Release> admitted = work_.Enter();
      if (!admitted) {
        Answer(c, ep->name, l, refuse());
        return;
      }
      ScopeExit leave([&] { (*admitted)(); });
      if (std::optional<Result<std::string>> got = ep->unclaimed(l)) {
        SendReply(c, ep->name, *got);
        return;
      }
    }
    Command(
        c, ep->name, r.id, [&] { return r.hash; }, refuse,
        [&](journal::Pending* p) { return ep->once(l, p); });
  };
  supervise::SerialQueue* q = e.lane.empty() ? nullptr : LaneOf(c, e.lane);
  if (q == nullptr) {
    run();
    return;
  }
  // Refused only once the connection is ending: nobody is left to answer.
  (void)q->Push([this, &c, lane = e.lane, run = std::move(run)] {
    try {
      run();
    } catch (const std::exception& ex) {
      Log(fmt::format("kesh: a {} request failed: {}", lane, ex.what()));
      Answer(c, "", "", Fail(verbs::LineError("", "internal error")));
    }
  });
}

void Server::HandleOnce(std::string_view verb, verbs::OnceAction action, std::string lane) {
  if (Status st = verbs_.SetOnce(verb, std::move(action), std::move(lane)); !st) {
    Log("kesh: " + st.error().text());
  }
}

namespace {

// A once-only command over its typed request: decoded (a line that does not
// fit is a bad request), run under the id id_of gives, its default action
// answering with fallback, not done.
template <class Req>
verbs::Entry OnceEntry(std::string name, verbs::Refusal refusal,
                       std::function<wire::RequestID(const Req&)> id_of,
                       std::function<Outcome(const Req&)> fallback) {
  verbs::Entry e;
  e.name = std::move(name);
  e.kind = verbs::Kind::kCommand;
  e.run = verbs::Run::kOnce;
  e.refusal = std::move(refusal);
  e.request = [id_of](std::string_view line) -> Result<verbs::OnceRequest> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    if (!req) return Fail(verbs::BadRequest(req.error()));
    return verbs::OnceRequest{id_of(*req), RequestHash(*req)};
  };
  e.once = [fallback = std::move(fallback)](std::string_view line, journal::Pending*) {
    return fallback(wire::DecodeLine<Req>(line).value_or(Req{}));
  };
  return e;
}

template <class Req>
wire::RequestID CorrelatedID(const Req& r) {
  return r.correlated.id;
}

// A suggestion_dismiss's id names the suggestion: it runs without a request
// id, so it is never once-only and its reply echoes no id.
wire::RequestID WorkspaceID(const wire::WorkspaceRequest& r) {
  return r.type == "suggestion_dismiss" ? wire::RequestID() : r.id;
}

// A once-only action over a typed handler; the line was decoded once already.
template <class Req, class F>
verbs::OnceAction TypedAction(F fn) {
  return [fn = std::move(fn)](std::string_view line, journal::Pending* p) -> Outcome {
    return fn(wire::DecodeLine<Req>(line).value_or(Req{}), p);
  };
}

template <class Req>
verbs::Entry RecordEntry() {
  using K = CommandOf<Req>;
  return OnceEntry<Req>(
      VerbOf<Req>(),
      [](std::string_view line, std::string_view) -> Result<verbs::Reply> {
        Result<Req> req = wire::DecodeLine<Req>(line);
        return Refused<Req>(req.value_or(Req{}), req ? req->correlated.id : LineID(line));
      },
      CorrelatedID<Req>, [](const Req& r) { return Record(K::Make(r, K::kFallback), false); });
}

}  // namespace

template <class Req, class Rep>
verbs::OnceAction RecordAction(std::function<Rep(const Req&, journal::Pending*)> fn) {
  return TypedAction<Req>([fn = std::move(fn)](const Req& r, journal::Pending* p) {
    Rep out = fn(r, p);
    const bool ok = out.ok;
    return Record(std::move(out), ok);
  });
}

template <class Req, class Rep>
verbs::OnceAction RecordAction(std::function<Rep(const Req&)> fn) {
  return RecordAction<Req, Rep>(std::function<Rep(const Req&, journal::Pending*)>(
      [fn = std::move(fn)](const Req& r, journal::Pending*) { return fn(r); }));
}

#define KESH_RECORD_ACTION(Req, Rep)                                                           \
  template verbs::OnceAction RecordAction<Req, Rep>(                                           \
      std::function<Rep(const Req&, journal::Pending*)>);                                      \
  template verbs::OnceAction RecordAction<Req, Rep>(std::function<Rep(const Req&)>);
KESH_RECORD_ACTION(wire::RulesRequest, wire::RulesResult)
KESH_RECORD_ACTION(wire::Looked, wire::LookedResult)
KESH_RECORD_ACTION(wire::MarkRead, wire::MarkReadResult)
KESH_RECORD_ACTION(wire::WorkFoldRequest, wire::WorkFoldResult)
KESH_RECORD_ACTION(wire::WorkFoldDismissRequest, wire::WorkFoldDismissResult)
KESH_RECORD_ACTION(wire::TrackAgent, wire::TrackAgentResult)
KESH_RECORD_ACTION(wire::UntrackAgent, wire::TrackAgentResult)
#undef KESH_RECORD_ACTION

verbs::OnceAction AskAction(std::function<wire::AskResult(const wire::Ask&)> fn) {
  return RecordAction<wire::Ask, wire::AskResult>(std::move(fn));
}

verbs::OnceAction WorkspaceAction(
    std::function<wire::VerbReply(const wire::WorkspaceRequest&)> fn) {
  return TypedAction<wire::WorkspaceRequest>(
      [fn = std::move(fn)](const wire::WorkspaceRequest& r, journal::Pending*) {
        return VerbReplyOutcome(fn(r));
      });
}

void HandleWorkspaces(Server& srv,
                      std::function<wire::VerbReply(const wire::WorkspaceRequest&)> apply,
                      std::function<wire::CheckReply(const wire::WorkspaceRequest&)> check) {
  if (!apply && !check) return;
  for (std::string_view type : wire::kWorkspaceRequestTypes) {
    const verbs::Entry* e = srv.verbs().Find(type);
    if (e == nullptr) continue;
    srv.HandleOnce(type, apply ? WorkspaceAction(apply) : e->once, "workspace");
  }
  if (!check) return;
  auto answer = [check](std::string_view line) -> std::optional<Result<std::string>> {
    Result<wire::WorkspaceRequest> r = wire::DecodeLine<wire::WorkspaceRequest>(line);
    if (!r || !IsCheck(*r)) return std::nullopt;
    wire::CheckReply reply = check(*r);
    return std::visit([&](auto rep) { return wire::ReplyLine(std::move(rep), r->id); },
                      std::move(reply));
  };
  for (std::string_view type : {"folder_check", "workspace_apply"}) {
    if (Status st = srv.verbs().SetUnclaimed(type, answer); !st) {
      Log("kesh: " + st.error().text());
    }
  }
}

void HandlePoke(Server& srv, std::function<void()> hook, std::function<void()> poke) {
  std::vector<verbs::Job> jobs;
  // The hook drain on four workers: a burst of hooks is applied while the
  // poke's slower rescan waits on its own.
  if (hook) jobs.push_back({NudgeHandler(std::move(hook)), 4});
  if (poke) jobs.push_back({NudgeHandler(std::move(poke)), 1});
  if (Status st = srv.verbs().SetJobs("poke", std::move(jobs)); !st) {
    Log("kesh: " + st.error().text());
  }
}

verbs::Handler AssignMissionHandler(
    std::function<wire::AssignMissionResult(const wire::AssignMission&)> fn) {
  return verbs::Typed<wire::AssignMission, wire::AssignMissionResult>(
             "assign_mission", verbs::Kind::kCommand,
             [fn = std::move(fn)](const wire::AssignMission& r)
                 -> Result<wire::AssignMissionResult> { return fn(r); })
      .handler;
}

std::vector<verbs::Entry> CommandVerbs() {
  std::vector<verbs::Entry> out;
  out.push_back(OnceEntry<wire::Ask>(
      "ask",
      [](std::string_view line, std::string_view why) {
        Result<wire::Ask> req = wire::DecodeLine<wire::Ask>(line);
        wire::RequestID id = req ? req->correlated.id : LineID(line);
        return AsReply("ask", AskRefusal(req.value_or(wire::Ask{}), why, true).line(id));
      },
      CorrelatedID<wire::Ask>,
      [](const wire::Ask& r) {
        return AskRefusal(r, "this daemon does not deliver messages", false);
      }));
  for (std::string_view type : wire::kWorkspaceRequestTypes) {
    std::string verb(type);
    out.push_back(OnceEntry<wire::WorkspaceRequest>(
        verb,
        [verb](std::string_view line, std::string_view why) {
          Result<wire::WorkspaceRequest> req = wire::DecodeLine<wire::WorkspaceRequest>(line);
          wire::WorkspaceRequest r = req.value_or(wire::WorkspaceRequest{});
          r.type = verb;
          return AsReply(verb, WorkspaceRefusal(r, why).line(WorkspaceID(r)));
        },
        WorkspaceID, [](const wire::WorkspaceRequest& r) {
          return WorkspaceRefusal(r, "This version of Kesh does not do workspaces.");
        }));
  }
  out.push_back(RecordEntry<wire::RulesRequest>());
  out.push_back(RecordEntry<wire::Looked>());
  out.push_back(RecordEntry<wire::MarkRead>());
  out.push_back(RecordEntry<wire::WorkFoldRequest>());
  out.push_back(RecordEntry<wire::WorkFoldDismissRequest>());
  out.push_back(RecordEntry<wire::TrackAgent>());
  out.push_back(RecordEntry<wire::UntrackAgent>());
  {
    // Not a command, but refused while stopping: by the error line.
    verbs::Entry e = verbs::Typed<wire::AssignMission, wire::AssignMissionResult>(
        "assign_mission", verbs::Kind::kCommand,
        [](const wire::AssignMission& r) -> Result<wire::AssignMissionResult> {
          wire::AssignMissionResult out;
          out.session = r.session;
          out.title = r.title;
          out.detail = "this daemon does not assign missions";
          out.at = Now();
          return out;
        });
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kesh::server
