#pragma once
// The socket's verb table as the server starts with it, and the handlers
// the daemon gives the nudges and counts it answers. Fill the table through
// Server::verbs() before Serve.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verbs/verb.h"
#include "wire/commands/agents.h"
#include "wire/commands/ask.h"
#include "wire/commands/board.h"
#include "wire/commands/result.h"
#include "wire/commands/side.h"

namespace kesh::server {

// Every verb of the socket with its kind, run and today's answer.
verbs::Table SocketVerbs();

// The commands the dispatcher serves through its once-only path, with
// their refusals while stopping.
std::vector<verbs::Entry> CommandVerbs();

// A nudge's handler that ignores the line.
verbs::Handler NudgeHandler(std::function<void()> fn);
// An onboarding read's handler: the repositories the owner picked.
verbs::Handler OnboardHandler(std::function<void(const std::vector<std::string>&)> fn);
// A latest-wins nudge over an onboarding request's repositories (the onboard
// family's icons and charts question, the grouping): a line that does not
// decode is refused at once as a bad request; fn (null: nothing) gets the
// newest waiting list on the verb's own worker.
verbs::Entry OnboardNudge(std::string name, std::function<void(const std::vector<std::string>&)> fn);
// upkeep_spent's handler, called only when the report decodes and spent
// something.
verbs::Handler UpkeepHandler(std::function<void(const wire::UpkeepSpent&)> fn);
// accept_loss's handler: the count the reply carries.
verbs::Handler AcceptLossHandler(std::function<int64_t()> fn);
// assign_mission's handler: its record, sent as it is.
verbs::Handler AssignMissionHandler(
    std::function<wire::AssignMissionResult(const wire::AssignMission&)> fn);

class Server;

// Once-only actions over typed handlers (Server::HandleOnce). A record's
// `ok` says whether the command took effect.
verbs::OnceAction AskAction(std::function<wire::AskResult(const wire::Ask&)> fn);
// For the commands answered with a record of their own: rules, looked,
// mark_read, work_fold, work_fold_dismiss, track_agent and untrack_agent.
// A family's own such command: server/record_command.h.
template <class Req, class Rep>
verbs::OnceAction RecordAction(std::function<Rep(const Req&, journal::Pending*)> fn);
template <class Req, class Rep>
verbs::OnceAction RecordAction(std::function<Rep(const Req&)> fn);
// Nothing means done; a WorkspaceApplied is done and answered as a command
// result with its keys; any other record is sent as the reply and counts as
// not done (VerbReplyOutcome, record_command.h).
verbs::OnceAction WorkspaceAction(
    std::function<wire::VerbReply(const wire::WorkspaceRequest&)> fn);

// Every workspace verb, on the connection's workspace lane. check answers
// "folder_check", and "workspace_apply" with check true, inside the work
// counter outside the once-only path (nothing is written); without it those
// go to apply as commands. Either may be null.
void HandleWorkspaces(Server& srv,
                      std::function<wire::VerbReply(const wire::WorkspaceRequest&)> apply,
                      std::function<wire::CheckReply(const wire::WorkspaceRequest&)> check);
// A poke's two jobs, the hook drain and the poke: each coalesced, a request
// that arrives while one waits is dropped. Either may be null.
void HandlePoke(Server& srv, std::function<void()> hook, std::function<void()> poke);

}  // namespace kesh::server
