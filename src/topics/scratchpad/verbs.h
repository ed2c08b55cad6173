#pragma once
// The owner's and the agents' edits of a Scratchpad page, through the one
// "scratchpad" request: pin a line or free words, unpin, dismiss, keep, and
// mark the page seen. ScratchpadVerb checks a request against the page the
// engine holds, writes the mark or the seen time to the registry (with the
// command's receipt in the same transaction), logs the mark so a pass
// already reading does not lose it, and answers with one sentence.
// ScratchpadRepublish builds the held page again at once, so the app sees
// the edit before the next tick.
//
// Locks: ScratchpadVerb takes the Scratchpad memory's mu only to read the
// held page and to log what it wrote; the registry write runs with no lock
// held. ScratchpadRepublish takes the engine's main lock, then mu, as a
// pass's final step does. Safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "verbs/verb.h"
#include "wire/commands/board.h"
#include "wire/snapshot.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::journal {
struct Pending;
}

namespace kesh::topics::scratchpad {

// What a verb answered, and whether the page changed (only then is it
// republished).
struct scratchpadVerbAnswer {
  wire::ScratchpadResult result;
  bool changed = false;
};

// The answer of a daemon without a registry, and of a request when the
// family's entry is given no action.
inline constexpr std::string_view kNoScratchpad = "this daemon keeps no scratchpad";

// A refusal of req for why, ok false: the answer while the daemon stops and
// of a request no action takes.
wire::ScratchpadResult ScratchpadAnswer(const wire::ScratchpadRequest& r, std::string_view why);

// Answers one request at now; receipt (may be null) is the command's
// pending receipt, written with the registry change. Never fails: a
// refusal is a sentence with ok false.
scratchpadVerbAnswer ScratchpadVerb(engine::Engine& e, Time now, journal::Pending* receipt,
                                    const wire::ScratchpadRequest& req);

// The held page of exactly this repository id built again over the held
// inputs with the seen times and logged marks applied, and published when
// the topic changed: a snapshot holding only the scratchpad topic, or none.
std::optional<wire::Snapshot> ScratchpadRepublish(engine::Engine& e, const std::string& repo);

// Starts the republish of repo on a thread of its own and returns at once;
// when it replaced the topic, the topic is marked for the maintainer to
// send. Nothing starts once the engine is on its way out.
void scratchpadRepublishAside(engine::Engine& e, std::string repo);

// Waits for every republish under way and starts none after it; safe to
// call more than once.
void scratchpadStopRepublish(engine::Engine& e);

// The family's socket verb: the once-only "scratchpad" command.
std::vector<verbs::Entry> scratchpadVerbs(engine::Engine& e);

}  // namespace kesh::topics::scratchpad
