// Commands: the ask, team and workspace requests. Each passes one gate that
// refuses it while the daemon stops, runs commands of one request id one
// after another, and sends the reply with the request's id; the folder and
// workspace checks are answered inside the work counter without the gate.

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/scope_exit.h"
#include "server/client.h"
#include "server/requests.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "verbs/verb.h"
#include "wire/commands/ask.h"
#include "wire/commands/result.h"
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

}  // namespace

void Server::SendReply(Client& c, std::string_view verb, const Result<std::string>& line) {
  Answer(c, verb, "", AsReply(verb, line));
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
                     const std::function<CommandOutcome()>& refusal,
                     const std::function<CommandOutcome()>& action) {
  std::optional<supervise::Admission::Release> admitted = work_.Enter();
  if (!admitted) {
    SendReply(c, verb, refusal().line(id));
    return;
  }
  ScopeExit leave([&] { (*admitted)(); });
  if (id.empty()) {
    CommandOutcome out = action();
    // Without an id there is nothing to answer a command result to.
    if (out.line && !out.workspace_applied) SendReply(c, verb, out.line(id));
    return;
  }
  // Released before the admission is left (reverse order of the guards).
  std::function<void()> release = Claim(id.value, verb);
  ScopeExit unclaim([&] { release(); });
  CommandOutcome out = action();
  if (out.line && !out.workspace_applied) {
    SendReply(c, verb, out.line(id));
    return;
  }
  wire::CommandResult result;
  result.id = id;
  result.verb = std::string(verb);
  result.ok = out.applied;
  result.keys = std::move(out.keys);
  SendReply(c, verb, wire::ReplyLine(std::move(result), id));
}

void Server::HandleAsk(Client& c, std::string_view line) {
  Result<wire::Ask> req = wire::DecodeLine<wire::Ask>(line);
  if (!req) {
    Answer(c, "", line, Fail(verbs::BadRequest(req.error())));
    return;
  }
  const wire::Ask& r = *req;
  Command(
      c, "ask", r.correlated.id, [&] { return AskRefusal(r, kShuttingDown, true); },
      [&] {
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
    Command(
        c, r.type, r.correlated.id, [&] { return TeamRefusal(r, kShuttingDown); },
        [&] {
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
        c, r.type, id, [&] { return WorkspaceRefusal(r, kShuttingDown); },
        [&] {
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

void Server::WorkspaceCheck(Client& c, const wire::WorkspaceRequest& req) {
  std::optional<supervise::Admission::Release> admitted = work_.Enter();
  if (!admitted) {
    SendReply(c, req.type, WorkspaceRefusal(req, kShuttingDown).line(req.id));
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
  return out;
}

}  // namespace kesh::server
