#pragma once
// Hook events into sessions: a drained batch of the runtimes' hook events
// moves sessions through turns, tool calls, questions, sub-agent threads and
// ends, binds them to agents, and decides when a sub-agent thread that
// stopped while its own background work still ran is really over.
//
// Runs on the working State inside one registry mutation (the caller sets
// the scopes of the events' working folders first); never fails, and marks
// every change it makes. Not safe for concurrent use on one State.

#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "hooks/event.h"
#include "registry/model.h"

namespace kesh::registry {

// A thread whose awaited work has not been seen running ends this long after
// it was first seen gone...
inline constexpr Duration kWaitGoneGrace = 10 * kSecond;
// ...unless that sighting is older than this, when the grace starts again.
inline constexpr Duration kWaitGoneStale = 60 * kSecond;

// Applies the events in time order (a stable sort keeps the spool order of
// equal times).
void ApplyHooks(State& st, std::span<const hooks::Event> events);
// Applies one event. Events without a runtime or a native session id are
// ignored; those of the daemon's own sessions only refresh their ours mark.
void ApplyHook(State& st, const hooks::Event& ev);

// The key of a tool event's call: its tool-use id, else
// "tool|" + tool name + "|" + thread id.
std::string CallKey(const hooks::Event& ev);

// The runtime's end reason normalised: "completed", "error", "killed" or
// "unknown".
std::string EndReasonOf(std::string_view reason);

}  // namespace kesh::registry
