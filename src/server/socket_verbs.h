#pragma once
// The socket's verb table as the server starts with it, and the handlers
// the daemon gives the nudges and counts it answers. Fill the table through
// Server::verbs() before Serve.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire/commands/side.h"
#include "verbs/verb.h"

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
// upkeep_spent's handler, called only when the report decodes and spent
// something.
verbs::Handler UpkeepHandler(std::function<void(const wire::UpkeepSpent&)> fn);
// accept_loss's handler: the count the reply carries.
verbs::Handler AcceptLossHandler(std::function<int64_t()> fn);

}  // namespace kesh::server
