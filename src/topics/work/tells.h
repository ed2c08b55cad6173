#pragma once
// What the project manager's live sessions hear in the outputs tick: the
// step ends of the plans of their repository, and the filings that wait for
// them to sort. Each is told once in the daemon's life; what had already
// happened when the daemon started is never told; an unreachable session is
// tried three times; every outcome is one line on standard error.
//
// Runs on the outputs tick's thread (single-flight); each pass holds its
// state's mu throughout and the engine's main lock only for the registry
// snapshot. Lock order: a state's mu, then the engine's main lock.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "messaging/automated.h"
#include "work/core/plan_derive.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

inline constexpr int kTellTries = 3;

// The passes' replaceable operations; unset ones take the engine's own.
struct TellSeams {
  std::mutex mu;
  // The delivery; unset: messaging::SendAutomated().
  messaging::SendAutomatedFunc sendAutomated;  // guarded by mu
  // The addressing of the queue's messages; unset: the registry snapshot's
  // session.
  std::function<std::pair<messaging::AutomatedQuery, bool>(engine::Engine&, const std::string&)>
      mirelQueryFor;  // guarded by mu
  // One plan's read; unset: the work store's GetPlan.
  std::function<Result<kesh::work::PlanView>(const Context&, std::string_view)> getPlan;  // guarded by mu
  // Where the log lines go; unset: standard error, as they stand.
  std::function<void(std::string_view)> say;  // guarded by mu
};
TellSeams& TellSeamsOf(engine::Engine& e);

// What the step-end tells remember, as long as the engine lives.
struct planTellState {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> told;   // plan id -> end keys dealt with
  std::map<std::string, std::string> hashes;           // plan id -> row hash when settled
  std::map<std::string, int> tries;                    // session id -> transient failures in a row
  std::map<std::string, std::set<std::string>> sent;   // session id -> plan id "#" end key
};

// What the queue tells remember, as long as the engine lives.
struct mirelTellState {
  std::mutex mu;
  bool seeded = false;
  std::set<std::string> told;                          // item keys dealt with
  std::map<std::string, int> tries;                    // session id -> transient failures in a row
  std::map<std::string, std::set<std::string>> sent;   // session id -> item keys
};

// The number of sessions told; nothing without a published plans topic
// free of a note, a work store and its plans.
int TellPlanStepEnds(engine::Engine& e, Time now);
// The number of sessions told; nothing without a published work topic free
// of a note whose queue was read.
int TellMirelQueue(engine::Engine& e, Time now);

// The newest "failed" event's reason of the task, trimmed; empty when there
// is none, it does not decode or the task cannot be read in 5 s.
std::string taskFailureWords(engine::Engine& e, std::string_view task);

}  // namespace kesh::topics::work
