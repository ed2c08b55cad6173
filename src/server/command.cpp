// Commands: every request that changes something. Each passes one gate
// that refuses it while the daemon stops, runs commands of one request id
// one after another, answers a repeat of an id from its kept receipt, and
// sends the reply with the request's id, keeping its receipt when it was
// applied; the folder and workspace checks are answered inside the work
// counter without the gate.

#include <fmt/format.h>

#include <exception>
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
#include "verbs/verb.h"
#include "wire/commands/agents.h"
#include "wire/commands/ask.h"
#include "wire/commands/board.h"
#include "wire/commands/result.h"
#include "wire/commands/side.h"
#include "wire/lines.h"

namespace kesh::server {

// What a command's action gives: its own reply record, encoded with the
// request id when sent (absent: none), and whether the command took effect.
struct CommandOutcome {
  std::function<Result<std::string>(const wire::RequestID&)> line;
  bool applied = false;
  // A WorkspaceApplied: answered as a command result carrying keys.
  bool workspace_applied = false;
  std::vector<std::string> keys;
};

namespace {

using Outcome = CommandOutcome;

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

// What a team or workspace handler gave, as a reply and a done flag.
Outcome TopicVerbReply(wire::VerbReply reply) {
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
                        [](wire::WorkspaceApplied a) {
                          Outcome out;
                          out.applied = true;
                          out.workspace_applied = true;
                          out.keys = std::move(a.keys);
                          return out;
                        },
                        // Refusals and any other record: sent, not done.
                        [](auto r) { return Record(std::move(r), false); },
                    },
                    std::move(reply));
}

constexpr std::string_view kTeamTypes[] = {
    "team_join",       "team_mode",      "team_leave",        "team_login",
    "team_person",     "team_rename",    "team_select",       "team_create",
    "team_delete",     "team_invite",    "team_plan_hide",    "team_repos_add",
    "team_candidates", "team_login_cancel", "team_plans_filter", "team_repos_remove"};
constexpr std::string_view kWorkspaceTypes[] = {
    "folder_check",     "workspace_keep",   "workspace_save",   "workspace_apply",
    "workspace_delete", "workspace_mirror", "workspace_unkeep", "suggestion_dismiss"};

bool IsWorkspaceType(std::string_view type) {
  for (std::string_view t : kWorkspaceTypes)
    if (t == type) return true;
  return false;
}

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

Outcome TeamRefusal(const wire::TeamRequest& r, std::string_view sentence) {
  if (r.type == "team_invite") {
    wire::TeamInviteResult out;
    out.login = r.login;
    out.sentence = std::string(sentence);
    return Record(std::move(out), false);
  }
  wire::TeamRefused out;
  out.request = r.type;
  out.sentence = std::string(sentence);
  return Record(std::move(out), false);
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

// The commands whose callback gives a record of their own: each one's
// verb, the record it answers with when its callback is unset (the fallback
// sentence) or while the daemon stops (the shutdown sentence), and whether
// the latter is the error line instead.
template <class Req>
struct CommandOf;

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
  static constexpr std::string_view kVerb = "rules";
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
  static constexpr std::string_view kVerb = "looked";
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
  static constexpr std::string_view kVerb = "mark_read";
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
  static constexpr std::string_view kVerb = "work_fold";
  static constexpr std::string_view kFallback = kNoWorkStore;
  static constexpr bool kRefusedByError = false;
  static wire::WorkFoldResult Make(const wire::WorkFoldRequest& r, std::string_view why) {
    return FoldAnswer<wire::WorkFoldResult>(r, why);
  }
};
template <>
struct CommandOf<wire::WorkFoldDismissRequest> {
  static constexpr std::string_view kVerb = "work_fold_dismiss";
  static constexpr std::string_view kFallback = kNoWorkStore;
  static constexpr bool kRefusedByError = false;
  static wire::WorkFoldDismissResult Make(const wire::WorkFoldDismissRequest& r,
                                          std::string_view why) {
    return FoldAnswer<wire::WorkFoldDismissResult>(r, why);
  }
};
template <>
struct CommandOf<wire::TrackAgent> {
  static constexpr std::string_view kVerb = "track_agent";
  static constexpr std::string_view kFallback = "this daemon does not write agent declarations";
  static constexpr bool kRefusedByError = false;
  static wire::TrackAgentResult Make(const wire::TrackAgent& r, std::string_view why) {
    return TrackingAnswer(r, why);
  }
};
template <>
struct CommandOf<wire::UntrackAgent> {
  static constexpr std::string_view kVerb = "untrack_agent";
  static constexpr std::string_view kFallback = "this daemon does not edit agent declarations";
  static constexpr bool kRefusedByError = false;
  // Answered with the tracking record: the app reads one word for both.
  static wire::TrackAgentResult Make(const wire::UntrackAgent& r, std::string_view why) {
    return TrackingAnswer(r, why);
  }
};
template <>
struct CommandOf<wire::ReviewOutput> {
  static constexpr std::string_view kVerb = "review_output";
  static constexpr std::string_view kFallback = "this daemon does not record reviews";
  static constexpr bool kRefusedByError = true;
  static wire::ReviewOutputResult Make(const wire::ReviewOutput&, std::string_view why) {
    wire::ReviewOutputResult out;
    out.detail = std::string(why);
    out.at = Now();
    return out;
  }
};
template <>
struct CommandOf<wire::ScratchpadRequest> {
  static constexpr std::string_view kVerb = "scratchpad";
  static constexpr std::string_view kFallback = "this daemon keeps no scratchpad";
  static constexpr bool kRefusedByError = false;
  static wire::ScratchpadResult Make(const wire::ScratchpadRequest& r, std::string_view why) {
    wire::ScratchpadResult out;
    out.verb = r.verb;
    out.item = r.item;
    out.detail = std::string(why);
    return out;
  }
};

// The reply while the daemon stops, for a request as far as it decoded.
template <class Req>
Result<verbs::Reply> Refused(const Req& r, const wire::RequestID& id) {
  using K = CommandOf<Req>;
  if constexpr (K::kRefusedByError) {
    return Fail(verbs::LineError(std::string(K::kVerb), std::string(wire::kShuttingDown), id));
  } else {
    return AsReply(K::kVerb, wire::ReplyLine(K::Make(r, wire::kShuttingDown), id));
  }
}

template <class Req, class Rep>
std::function<Rep(const Req&, journal::Pending*)> WithoutReceipt(
    const std::function<Rep(const Req&)>& f) {
  if (!f) return nullptr;
  return [&f](const Req& r, journal::Pending*) { return f(r); };
}

template <class Req>
verbs::Entry RefusalEntry() {
  using K = CommandOf<Req>;
  verbs::Entry e;
  e.name = std::string(K::kVerb);
  e.kind = verbs::Kind::kCommand;
  e.refusal = [](std::string_view line, std::string_view) -> Result<verbs::Reply> {
    Result<Req> req = wire::DecodeLine<Req>(line);
    return Refused<Req>(req.value_or(Req{}), req ? req->correlated.id : LineID(line));
  };
  return e;
}

}  // namespace

void Server::SendReply(Client& c, std::string_view verb, const Result<std::string>& line) {
  Answer(c, verb, "", AsReply(verb, line));
}

std::string Server::ClientName(Client& c) {
  std::lock_guard lock(c.mu);
  return c.name;
}

std::function<void()> Server::Claim(const std::string& id, std::string_view verb) {
  for (;;) {
    std::shared_ptr<Signal> busy;
    {
      std::lock_guard lock(inflight_mu_);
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
      std::lock_guard lock(inflight_mu_);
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
                     const std::function<CommandOutcome(journal::Pending*)>& action) {
  std::optional<supervise::Admission::Release> admitted = work_.Enter();
  if (!admitted) {
    Answer(c, verb, "", refuse());
    return;
  }
  ScopeExit leave([&] { (*admitted)(); });
  if (id.empty()) {
    CommandOutcome out = action(nullptr);
    // Without an id there is nothing to answer a command result to.
    if (out.line && !out.workspace_applied) SendReply(c, verb, out.line(id));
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
  CommandOutcome out = action(pending ? &*pending : nullptr);
  if (journal::Held(pending ? &*pending : nullptr)) {
    // The store kept the receipt with the change: its line is the reply.
    SendLine(c, pending->line + "\n");
    return;
  }
  Result<std::string> line;
  if (out.line && !out.workspace_applied) {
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

template <class Req, class Rep>
void Server::Once(Client& c, std::string_view verb, const Req& r,
                  const std::function<Rep(const Req&, journal::Pending*)>& call) {
  using K = CommandOf<Req>;
  const wire::RequestID& id = r.correlated.id;
  Command(
      c, verb, id, [&] { return RequestHash(r); }, [&] { return Refused(r, id); },
      [&](journal::Pending* p) {
        // Unset: answered, not done, so no receipt is kept.
        if (!call) return Record(K::Make(r, K::kFallback), false);
        Rep out = call(r, p);
        const bool ok = out.ok;
        return Record(std::move(out), ok);
      });
}

void Server::HandleCommand(Client& c, std::string_view type, std::string_view line) {
  // Decodes the line into the command's record and runs it through the gate.
  auto once = [&](auto* tag, const auto& call) {
    using Req = std::remove_pointer_t<decltype(tag)>;
    Result<Req> req = wire::DecodeLine<Req>(line);
    if (!req) {
      Answer(c, "", line, Fail(verbs::BadRequest(req.error())));
      return;
    }
    Once(c, type, *req, call);
  };
  if (type == "ask") {
    HandleAsk(c, line);
  } else if (type.starts_with("team_")) {
    HandleTeam(c, line);
  } else if (IsWorkspaceType(type)) {
    HandleWorkspace(c, line);
  } else if (type == "scratchpad") {
    HandleScratchpad(c, line);
  } else if (type == "assign_mission") {
    HandleAssignMission(c, line);
  } else if (type == "rules") {
    once(static_cast<wire::RulesRequest*>(nullptr), WithoutReceipt(OnRules));
  } else if (type == "looked") {
    once(static_cast<wire::Looked*>(nullptr), WithoutReceipt(OnLooked));
  } else if (type == "mark_read") {
    once(static_cast<wire::MarkRead*>(nullptr), WithoutReceipt(OnMarkRead));
  } else if (type == "work_fold") {
    once(static_cast<wire::WorkFoldRequest*>(nullptr), WithoutReceipt(OnWorkFold));
  } else if (type == "work_fold_dismiss") {
    once(static_cast<wire::WorkFoldDismissRequest*>(nullptr), OnWorkFoldDismiss);
  } else if (type == "track_agent") {
    once(static_cast<wire::TrackAgent*>(nullptr), WithoutReceipt(OnTrackAgent));
  } else if (type == "untrack_agent") {
    once(static_cast<wire::UntrackAgent*>(nullptr), WithoutReceipt(OnUntrackAgent));
  } else if (type == "review_output") {
    once(static_cast<wire::ReviewOutput*>(nullptr), OnReviewOutput);
  } else {
    Answer(c, "", line, Fail(verbs::LineError("", "unknown type " + std::string(type))));
  }
}

void Server::HandleAsk(Client& c, std::string_view line) {
  Result<wire::Ask> req = wire::DecodeLine<wire::Ask>(line);
  if (!req) {
    Answer(c, "", line, Fail(verbs::BadRequest(req.error())));
    return;
  }
  const wire::Ask& r = *req;
  const wire::RequestID& id = r.correlated.id;
  Command(
      c, "ask", id, [&] { return RequestHash(r); },
      [&] { return AsReply("ask", AskRefusal(r, wire::kShuttingDown, true).line(id)); },
      [&](journal::Pending*) {
        if (!OnAsk) return AskRefusal(r, "this daemon does not deliver messages", false);
        wire::AskResult out = OnAsk(r);
        bool ok = out.ok;
        return Record(std::move(out), ok);
      });
}

void Server::HandleTeam(Client& c, std::string_view line) {
  Result<wire::TeamRequest> req = wire::DecodeLine<wire::TeamRequest>(line);
  if (!req) {
    Answer(c, "", line, Fail(verbs::BadRequest(req.error())));
    return;
  }
  auto run = [this, &c, r = std::move(*req)] {
    const wire::RequestID& id = r.correlated.id;
    Command(
        c, r.type, id, [&] { return RequestHash(r); },
        [&] { return AsReply(r.type, TeamRefusal(r, wire::kShuttingDown).line(id)); },
        [&](journal::Pending*) {
          if (!OnTeam) {
            wire::TeamRefused out;
            out.request = r.type;
            out.sentence = "this daemon does not do teams";
            return Record(std::move(out), false);
          }
          return TopicVerbReply(OnTeam(r));
        });
  };
  if (!OnTeam) {
    run();
    return;
  }
  // Refused only once the connection is ending: nobody is left to answer.
  (void)c.queues.team.Push([this, &c, run = std::move(run)] {
    try {
      run();
    } catch (const std::exception& e) {
      Log(fmt::format("kesh: a team request failed: {}", e.what()));
      Answer(c, "", "", Fail(verbs::LineError("", "internal error")));
    }
  });
}

void Server::HandleWorkspace(Client& c, std::string_view line) {
  Result<wire::WorkspaceRequest> req = wire::DecodeLine<wire::WorkspaceRequest>(line);
  if (!req) {
    Answer(c, "", line, Fail(verbs::BadRequest(req.error())));
    return;
  }
  const bool check = IsCheck(*req) && OnWorkspaceCheck;
  auto run = [this, &c, check, r = std::move(*req)] {
    if (check) {
      WorkspaceCheck(c, r);
      return;
    }
    // A suggestion_dismiss's id names the suggestion: it runs without a
    // request id, so it is never once-only and its reply echoes no id.
    wire::RequestID id = r.type == "suggestion_dismiss" ? wire::RequestID() : r.id;
    Command(
        c, r.type, id, [&] { return RequestHash(r); },
        [&] { return AsReply(r.type, WorkspaceRefusal(r, wire::kShuttingDown).line(id)); },
        [&](journal::Pending*) {
          if (!OnWorkspace) {
            return WorkspaceRefusal(r, "This version of Kesh does not do workspaces.");
          }
          return TopicVerbReply(OnWorkspace(r));
        });
  };
  if (!check && !OnWorkspace) {
    run();
    return;
  }
  (void)c.queues.workspaces.Push([this, &c, run = std::move(run)] {
    try {
      run();
    } catch (const std::exception& e) {
      Log(fmt::format("kesh: a workspace request failed: {}", e.what()));
      Answer(c, "", "", Fail(verbs::LineError("", "internal error")));
    }
  });
}

void Server::HandleScratchpad(Client& c, std::string_view line) {
  Result<wire::ScratchpadRequest> req = wire::DecodeLine<wire::ScratchpadRequest>(line);
  if (!req) {
    Answer(c, "", line, Fail(verbs::BadRequest(req.error())));
    return;
  }
  if (!OnScratchpad) {
    Once(c, "scratchpad", *req, OnScratchpad);
    return;
  }
  (void)c.queues.scratchpad.Push([this, &c, r = std::move(*req)] {
    try {
      Once(c, "scratchpad", r, OnScratchpad);
    } catch (const std::exception& e) {
      Log(fmt::format("kesh: a scratchpad request failed: {}", e.what()));
      Answer(c, "", "", Fail(verbs::LineError("", "internal error")));
    }
  });
}

void Server::HandleAssignMission(Client& c, std::string_view line) {
  Result<wire::AssignMission> req = wire::DecodeLine<wire::AssignMission>(line);
  if (!req) {
    Answer(c, "", line, Fail(verbs::BadRequest(req.error())));
    return;
  }
  wire::AssignMissionResult out;
  if (OnAssignMission) {
    out = OnAssignMission(*req);
  } else {
    out.session = req->session;
    out.title = req->title;
    out.detail = "this daemon does not assign missions";
    out.at = Now();
  }
  Answer(c, "assign_mission", line, verbs::ReplyOf("assign_mission", out));
}

void Server::WorkspaceCheck(Client& c, const wire::WorkspaceRequest& req) {
  std::optional<supervise::Admission::Release> admitted = work_.Enter();
  if (!admitted) {
    SendReply(c, req.type, WorkspaceRefusal(req, wire::kShuttingDown).line(req.id));
    return;
  }
  ScopeExit leave([&] { (*admitted)(); });
  wire::CheckReply reply = OnWorkspaceCheck(req);
  SendReply(c, req.type,
            std::visit([&](auto r) { return wire::ReplyLine(std::move(r), req.id); },
                       std::move(reply)));
}

namespace {

verbs::Entry CommandEntry(std::string name, verbs::Refusal refusal) {
  verbs::Entry e;
  e.name = std::move(name);
  e.kind = verbs::Kind::kCommand;
  e.refusal = std::move(refusal);
  return e;
}

}  // namespace

std::vector<verbs::Entry> CommandVerbs() {
  std::vector<verbs::Entry> out;
  out.push_back(CommandEntry("ask", [](std::string_view line, std::string_view why) {
    Result<wire::Ask> req = wire::DecodeLine<wire::Ask>(line);
    wire::RequestID id = req ? req->correlated.id : LineID(line);
    return AsReply("ask", AskRefusal(req.value_or(wire::Ask{}), why, true).line(id));
  }));
  for (std::string_view type : kTeamTypes) {
    std::string verb(type);
    out.push_back(CommandEntry(verb, [verb](std::string_view line, std::string_view why) {
      Result<wire::TeamRequest> req = wire::DecodeLine<wire::TeamRequest>(line);
      wire::TeamRequest r = req.value_or(wire::TeamRequest{});
      r.type = verb;
      return AsReply(verb, TeamRefusal(r, why).line(req ? r.correlated.id : LineID(line)));
    }));
  }
  for (std::string_view type : kWorkspaceTypes) {
    std::string verb(type);
    out.push_back(CommandEntry(verb, [verb](std::string_view line, std::string_view why) {
      // A suggestion_dismiss's id names the suggestion, not the request.
      Result<wire::WorkspaceRequest> req = wire::DecodeLine<wire::WorkspaceRequest>(line);
      wire::WorkspaceRequest r = req.value_or(wire::WorkspaceRequest{});
      r.type = verb;
      wire::RequestID id = verb == "suggestion_dismiss" ? wire::RequestID() : r.id;
      return AsReply(verb, WorkspaceRefusal(r, why).line(id));
    }));
  }
  out.push_back(RefusalEntry<wire::RulesRequest>());
  out.push_back(RefusalEntry<wire::Looked>());
  out.push_back(RefusalEntry<wire::MarkRead>());
  out.push_back(RefusalEntry<wire::WorkFoldRequest>());
  out.push_back(RefusalEntry<wire::WorkFoldDismissRequest>());
  out.push_back(RefusalEntry<wire::TrackAgent>());
  out.push_back(RefusalEntry<wire::UntrackAgent>());
  out.push_back(RefusalEntry<wire::ReviewOutput>());
  out.push_back(RefusalEntry<wire::ScratchpadRequest>());
  // Not a command, but refused while stopping: by the error line.
  out.push_back(CommandEntry("assign_mission", nullptr));
  return out;
}

}  // namespace kesh::server
