#pragma once
// The third model step of a repository's agent map: a coding runtime is
// asked, under one time budget, to read the map into roles and flows, with
// the previous accepted reading attached as an anchor; the answer is
// stamped and validated, and the record to store is the new reading with
// the hashes of its cited lines, or the previous one with one sentence
// saying why no new one was made. No state besides the replaceable budget
// function (set it only while no reading runs); safe for concurrent use.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "agentmap/facts.h"
#include "agentmap/records.h"
#include "agentmap/runner.h"
#include "agentmap/walk.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "runtimes/choice.h"

namespace kesh::agentmap {

inline constexpr Sentinel ErrAbstractOutOfTime{
    "the reading ran out of the time the step is given", Code::kDeadlineExceeded};

inline constexpr std::string_view kNoRuntimeToRead =
    "this machine has no runtime to read the map with";
inline constexpr std::string_view kNothingToAbstract =
    "this repository declares no agents \u2014 nothing to abstract";
inline constexpr std::string_view kAbstractRefusedTwice =
    "the runtime's abstraction was refused twice: ";

inline constexpr Duration kAbstractBase = 180 * kSecond;
inline constexpr Duration kAbstractPerBlock = 90 * kSecond;
inline constexpr size_t kAbstractBlockBytes = 102400;
inline constexpr Duration kAbstractCeiling = 600 * kSecond;
// A call needs at least this much of the budget left to start.
inline constexpr Duration kAbstractChildFloor = 30 * kSecond;

inline constexpr size_t kAbstractPurposeBytes = 200;
inline constexpr size_t kAbstractRelationLabelBytes = 160;
inline constexpr size_t kAnchorTextBytes = 300;

std::string AbstractPrompt(std::string_view repository_id, const Facts& facts, const Map& flat);

// Empty without a previous reading (null) or for one with no roles.
std::string anchorBlock(const Abstract* previous);

// 90 s per started 102,400 bytes of the prompt plus the anchor block, plus
// 180 s, at most 600 s.
Duration AbstractBudget(std::string_view repository_id, const Facts& facts, const Map& flat,
                        const Abstract* anchor);

using AbstractBudgetFunc = std::function<Duration(std::string_view repository_id,
                                                  const Facts& facts, const Map& flat,
                                                  const Abstract* anchor)>;
// What DeriveAbstract budgets with; AbstractBudget unless a test swaps it.
extern AbstractBudgetFunc abstractBudget;

// The bound of one runner call: the time left before ctx's deadline (not
// usable under 30 s), or without a deadline the budget of the prompt alone.
std::pair<Duration, bool> childDeadline(const Context& ctx, size_t prompt_bytes,
                                        const Clock& clock = SystemClock());

// ErrAbstractOutOfTime for the runtime's timed-out error under a context
// with a deadline; any other error unchanged.
Error outOfTime(const Context& ctx, Error err);
// "reading this map did not finish inside 4m30s; regenerate to try again".
std::string outOfTimeSentence(Duration budget);

// One reading with up to tries tries (2 or 1); model is the one the runner
// was built with, for the stamp. A runner error ends it (through
// outOfTime); refusals of every try fail with kAbstractRefusedTwice and
// the last one (code kFailedPrecondition).
[[nodiscard]] Result<Abstract> abstractRead(const Context& ctx, const Runner& run,
                                            const runtimes::Choice& choice, std::string_view model,
                                            const Facts& facts, const Map& flat,
                                            const Abstract* anchor, int tries,
                                            const Clock& clock = SystemClock());

// The record to store as abstract.json; never fails. run may be empty.
[[nodiscard]] StoredAbstract DeriveAbstract(const Context& ctx, const Runner& run,
                                            const runtimes::Choice& choice, std::string_view model,
                                            std::string_view state_dir,
                                            std::string_view repository_id, const Facts& facts,
                                            const Map& flat, const Closure& closure,
                                            const Clock& clock = SystemClock());

}  // namespace kesh::agentmap
