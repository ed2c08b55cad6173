#pragma once
// The Scratchpad's model-check tick: every 30 seconds it takes the asks the
// last pass left, puts them in a turn order, reserves a few in the
// registry's judgement table within the daily budget and each repository's
// first look, runs the reserved checks at once in an isolated, toolless
// Claude Code, and stores each verdict or failure for the next pass to read.
// It also closes first looks that are spent or whose repository is settled.
//
// Threads: the tick runs on the main loop's thread for its pass (single
// flight) and its checks on up to three threads of their own, each writing
// only its own row; it returns after all have finished. asks and settled
// are copied under scratchpadLast's mu; absent is read and written under
// the judge state's mu, taken alone.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "base/zone.h"
#include "passes/pass.h"
#include "topics/scratchpad/allowance.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/judge.h"
#include "topics/scratchpad/page.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::scratchpad {

// Checks reserved and run in one tick.
inline constexpr int scratchJudgeFirstConcurrent = 3;
// Checks from the daily budget reserved in one tick.
inline constexpr int scratchJudgeDailyPerTick = 1;
// How far back the tick reads judgements for the allowances.
inline constexpr Duration scratchJudgeRead = 30 * 24 * kHour;
inline constexpr Duration kScratchJudgeEvery = 30 * kSecond;
inline constexpr std::string_view scratchJudgePassName = "scratchpad judge";

// Ask groups, lower first in the turn order.
inline constexpr int scratchAskRecheck = 0;
inline constexpr int scratchAskTyped = 1;
inline constexpr int scratchAskPicked = 2;
inline constexpr int scratchAskPR = 3;
inline constexpr int scratchAskAgain = 4;

int scratchAskGroup(const scratchJudgeAsk& a);

// Why no check can run when no Claude Code executable was found.
std::string scratchJudgeNoClaude();

// The tick: true when at least one check ran. Registry errors are logged
// ("scratchpad: …") and never returned.
bool JudgeScratchpad(engine::Engine& e, const Context& ctx, Time now);

// Why the checks cannot run, empty when they can; takes the judge state's
// mu.
std::string judgeAbsent(engine::Engine& e);

// Whether this tick serves each group oldest first: the number of stored
// judgements of the last 24 hours is odd. A read error is logged and gives
// false.
bool scratchJudgeTurn(engine::Engine& e, Time now);
// Every repository's asks in turn order; takes scratchpadLast's mu.
std::vector<scratchJudgeAsk> judgeAsksTurn(ScratchpadState& st, bool oldestFirst);
// One run of one group taken from both ends in turn: first, last, second,
// second-to-last…; each pair the other way round when oldestFirst.
std::vector<scratchJudgeAsk> scratchAlternate(std::vector<scratchJudgeAsk> run, bool oldestFirst);

// Every repository's allowance, with those no longer open at now, or whose
// repository is settled, closed at now (stored and marked in the map).
// None when the judgements or the allowances could not be read (logged).
std::optional<std::map<std::string, scratchAllowance>> settleScratchAllowances(engine::Engine& e, Time now);
// The repository keys whose last pass left them settled; takes
// scratchpadLast's mu.
std::set<std::string> settledRepos(ScratchpadState& st);

// A failure's stored reason: "timeout" for the judges' late error, else the
// trimmed text cut to 200 code points.
std::string scratchJudgeReason(const Error& err);
// The date of t in loc: YYYY-MM-DD.
std::string scratchDay(Time t, const TimeZone& loc);

// The feature's second pass: the tick every 30 s, single flight, no idle
// gate; a tick that ran a check reports a change.
passes::Pass scratchJudgePass(engine::Engine& e);

}  // namespace kesh::topics::scratchpad
