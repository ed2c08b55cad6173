#pragma once
// The health topic's card builders: each takes the build's inputs and the
// check instant and returns one card, advancing the inputs' flip clock where
// its words change by themselves. They keep no state. Called by the tracker
// under the engine's main lock; not meant for concurrent calls on one Inputs.

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "health/inputs.h"
#include "wire/topics_runtimes.h"

namespace kesh::health {

wire::Card DaemonCard(const Inputs& in, Time at);
wire::Card TranscriptsCard(const Inputs& in, Time at);
wire::Card ClaudeCodeCard(const Inputs& in, Time at);
wire::Card CodexCard(const Inputs& in, Time at);
wire::Card KeshRulebookCard(const RulebookFix& fix, Time at);

wire::Card ReconcileCard(const Inputs& in, Time at);
wire::Card MirelItemsCard(const Error& err, Time at);
// The card of a workspaces.json that does not read.
wire::Card WorkspacesCard(const Error& err, Time at);
// The drawing's card, and whether it applies.
std::pair<wire::Card, bool> DrawingCard(const Inputs& in, Time at);
std::optional<wire::HealthDrawing> DrawingOf(const Inputs& in);
std::optional<wire::HealthStrips> StripsOf(const Inputs& in);
std::string StripsCodexState(const codexrec::Record* r);

namespace internal {
// The daemon card as a build that runs translated would give it.
wire::Card DaemonCardAs(const Inputs& in, Time at, bool translated);
}  // namespace internal

}  // namespace kesh::health
