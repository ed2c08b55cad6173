#pragma once
// The goals pass: every live session whose transcript grew gets, at most
// once per interval, a one-line goal written by a small model of its own
// runtime from the newest turns of its transcript, stored on the session's
// registry record (the sessions topic shows it). The pass runs on the main
// loop every 30 s, single-flight; its model calls run one after another.
//
// The pass's memory (when each session was last tried and how large its
// transcript was then) and its status per runtime (what the health cards
// show) live in a goalsState among the engine's feature states, in memory
// only, guarded by the engine's main lock. That lock is taken briefly to
// touch them and never across a model call, a transcript read or a
// registry write; the registry and outputs snapshots are read without it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "goals/goals.h"
#include "health/inputs.h"
#include "passes/pass.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "runtimes/choice.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::agents {

using engine::Engine;

inline constexpr Duration kGoalsTick = 30 * kSecond;
// Read instead of kGoalsTick when set to a positive duration (end-to-end
// tests).
inline constexpr std::string_view kGoalsTickEnv = "KESH_TEST_GOALS_TICK";
inline constexpr int kGoalsPerPass = 6;
inline constexpr Duration kGoalCallLimit = 20 * kSecond;
inline constexpr std::string_view kGoalWriteFailed =
    "the pass's one registry write failed, so none of its goals were recorded: ";

using GoalsByRuntime = std::map<std::string, kesh::health::GoalsStatus>;

struct goalsState {
  // Guarded by the engine's main mutex; no entry is ever removed.
  std::map<std::string, Time> ranAt;     // registry session id → last attempt
  std::map<std::string, int64_t> size;   // its transcript's size then
  GoalsByRuntime status;                 // "claude", "codex"
  uint64_t published = 0;                // moves with status: the "goals" memo key
  // Tests: set before the pass runs. Empty: goals::Exec over the engine's
  // model children.
  goals::Runner runner;
};
goalsState& GoalsOf(Engine& e);

// One session the pass will summarise.
struct dueSession {
  std::string id;
  std::string runtime;  // the registry's: "claude_code" or "codex"
  std::string transcript;
  int64_t size = 0;
  Time last{};           // its last goal time
  std::string previous;  // its stored goal's text
  Time since{};          // its start when it inherited from another session
  std::string firstPrompt;
};

// One goal to record.
struct goalWrite {
  std::string sessionID;
  std::string text;
  Time at{};
  std::string runtime;
  std::string model;
};

struct summarized {
  std::string child;  // the model child's own session id; may be empty
  std::optional<goalWrite> write;
  Status err;
};

// The transcript's size in bytes; 0 when it cannot be read.
int64_t transcriptSize(const std::string& path);
// The latest of the last attempt, the stored goal's time and the newest
// step the session stated.
Time lastGoalAt(const registry::Session& s, Time step, Time ran);
// The due sessions, oldest last goal first (ties by id), at most
// cfg.PerPass when that is positive. steps: session id → its newest step's
// time; ran, sizes: the pass's memory.
std::vector<dueSession> goalsDue(const registry::State& st, const std::map<std::string, Time>& steps,
                                 const std::map<std::string, Time>& ran,
                                 const std::map<std::string, int64_t>& sizes, Time now,
                                 const registry::Inputs& in, const goals::Config& cfg);

// The first prompt of the session's goal prompt; "" for none.
std::string goalStartedWith(Engine& e, const registry::Session* s);
// One session's prompt and model call; a write only when the answer differs
// from its previous goal.
summarized summarizeOne(Engine& e, const Context& ctx, const kesh::runtimes::Choice& choice,
                        const dueSession& d, const goals::Config& cfg, Time now);

// Copies of the memory (ranAt, size); takes the engine's main lock.
std::pair<std::map<std::string, Time>, std::map<std::string, int64_t>> goalsMemory(Engine& e);
// Sets both entries of the session; takes the engine's main lock.
void noteGoalRun(Engine& e, const std::string& session, int64_t size, Time now);
// Stores each runtime's status of this pass (On true, LastRun now); the
// others keep theirs. Takes the engine's main lock.
void publishGoals(Engine& e, const GoalsByRuntime& counts, Time now);
// Both runtimes' status switched off, their other fields kept; whether
// anything changed. Takes the engine's main lock.
bool publishGoalsOff(Engine& e);

// The goals pass at now: whether it wrote to the registry or moved the
// status. Never fails; every failure is counted on its runtime's status.
bool GoalsTick(Engine& e, const Context& ctx, Time now);

// Registers the "goals" memo key and gives the health build the status.
void InstallGoals(Engine& e);
// The "goals" pass (InstallGoals first).
passes::PassList GoalsPasses(Engine& e);

}  // namespace kesh::topics::agents
