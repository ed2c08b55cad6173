#pragma once
// The attention counts: for every scope (the machine, each workspace, each
// repository, loose work) what waits on the owner and what is theirs to
// review, and the one needs-you sentence of the workspaces view. Computed
// afresh from the build's topics; nothing is kept between calls. Pure
// functions of their arguments, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "places/scopes.h"
#include "places/workspace_builder.h"
#include "wire/topics_outputs.h"
#include "wire/topics_workspaces.h"

namespace kesh::places {

// The engine's view of a scope's needs-you breakdown.
using needsYouCounts = wire::ScopeNeedsYou;

// Adds one output to the breakdown: a teammate's ("team") output to the
// team's part and its teammate's entry, any other to the owner's part.
void addRow(needsYouCounts& counts, const wire::Output& output, bool pull_request);

// What the workspaces build knows of work that lies in no workspace; only
// Known is read here.
using unplacedWork = UnplacedList;

// Waiting questions, plan waits, teammates' plan steps, project-manager
// sessions and explorations that wait.
int64_t waitingOnYou(const wire::ScopeCounts& c);
// What is the owner's own to act on.
int64_t yoursThings(const wire::ScopeCounts& c);
// "waiting", "review" or empty.
std::string ScopeTier(int64_t waiting, int64_t review);
// The breakdown, made empty when absent.
needsYouCounts& needsYouOf(wire::ScopeCounts& c);

// Completes the counts in place (tier, breakdown, teammates in order) and
// gives the scope's lead sentence and rail.
std::pair<std::string, std::optional<wire::ScopeRail>> finishCounts(std::string_view kind,
                                                                    wire::ScopeCounts& counts);

AttentionCounts attention(const AttentionInputs& in);

// "Nothing needs you.", "1 thing waits on you and 1 is yours to review." …
std::string needsYouLead(int64_t waiting, int64_t review);

// The workspaces topic's needs-you record over the finished scopes.
wire::NeedsYou needsYouWithStrays(const wire::Scopes& scopes,
                                  const std::vector<wire::WorkspaceEntry>& entries,
                                  const unplacedWork& unplaced);

}  // namespace kesh::places
