#pragma once
// The owner's review marks on outputs, from the app's review_output, and
// the periodic forgetting of old outputs state.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "outputs/store.h"
#include "wire/commands/agents.h"

namespace kesh::journal {
struct Pending;
}
namespace kesh::registry {
struct State;
}
namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// The answer to a review no action takes.
inline constexpr std::string_view kNoReviews = "this daemon does not record reviews";

// A review that did nothing, for why, at now: ok false, no count.
wire::ReviewOutputResult ReviewRefusal(const wire::ReviewOutput& req, std::string_view why);

// Marks ids reviewed at `at` in one outputs store update carrying the
// receipt (may be null). Ids are taken as given: one that names no output
// is marked too, and one given twice counts once.
wire::ReviewOutputResult ReviewOutputs(engine::Engine& e, const std::vector<std::string>& ids,
                                       Time at, journal::Pending* receipt);

// Forgets outputs records older than before and those of sessions the
// registry state no longer holds (a null state forgets by age alone), in one
// update; a failed update is left for the next call. Expects the engine's
// main lock held.
void ForgetOutputsLocked(engine::Engine& e, Time before, const registry::State* reg);

// Gives the registry scan ForgetOutputsLocked as its outputs forgetting.
// It sets the scan's seams whole: call it before the first scan, on an
// engine whose scan seams are otherwise the real ones.
void WireForget(engine::Engine& e);

// The update both of the above run through; unset: the engine's outputs
// store. Tests give one that fails.
using OutputsUpdateFn =
    std::function<Status(journal::Pending* receipt, const kesh::outputs::ChangeFn& fn)>;
void SetOutputsUpdate(engine::Engine& e, OutputsUpdateFn fn);

}  // namespace kesh::topics::outputs
