#pragma once
// Two slow passes that fill in what older or terse tasks lack: a repository
// for a task filed without one, where it provably belongs, and a card
// summary written by a small model from the task's own words. The daemon
// runs both as timer passes (BackfillPasses); the remembered times, set and
// fingerprint are read and written under the engine's main lock, held only
// for that, never across a store write or a model call.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "goals/goals.h"
#include "passes/pass.h"
#include "runtimes/choice.h"
#include "work/tasks/backfill.h"
#include "workbridge/repository_index.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

inline constexpr std::string_view kRuleDeclaredInOne = "declared_in_one";
inline constexpr std::string_view kRuleFilingSession = "filing_session_among_candidates";
inline constexpr std::string_view kRuleUnresolved = "unresolved";
inline constexpr std::string_view kRuleMixed = "mixed";

inline constexpr Duration kRepositoryPassEvery = 60 * kSecond;
inline constexpr int kSummariesPerPass = 6;
inline constexpr Duration kSummaryCallLimit = 20 * kSecond;

struct RepositoryBackfillAgent {
  std::string Agent;       // the assignment lower-cased
  std::string Repository;  // empty when its tasks went to different ones
  bool Mixed = false;
  std::string Rule;  // shared by all its tasks, else "mixed"
  int Tasks = 0;
  friend bool operator==(const RepositoryBackfillAgent&, const RepositoryBackfillAgent&) = default;
};

struct RepositoryBackfill {
  int Considered = 0;
  std::map<std::string, int> ByRule;
  std::vector<RepositoryBackfillAgent> ByAgent;  // by agent name
  int Written = 0;
  std::vector<std::string> Unresolved;
};

struct RepositoryDecision {
  std::string repository;  // empty: none
  std::string rule;
};

// A registry session id to its working folder's repository id; "" for none.
using SessionRepositoryFn = std::function<std::string(const std::string& session)>;

RepositoryDecision decideRepository(const kesh::work::RepositorySeed& task, const workbridge::RepositoryIndex& index,
                                    const SessionRepositoryFn& session_repository);

RepositoryBackfill placeRepositories(engine::Engine& e, const Context& ctx, kesh::work::RepositoryFiller& filler,
                                     const std::vector<kesh::work::RepositorySeed>& tasks, bool dry_run, Time now);
// The owner's on-demand run (and its dry run).
Result<RepositoryBackfill> BackfillRepositories(engine::Engine& e, const Context& ctx, Time now, bool dry_run);
// Whether any task was placed.
bool BackfillRepositoriesPass(engine::Engine& e, const Context& ctx, Time now);
bool repositoryPassDue(engine::Engine& e, Time now);
bool repositorySetSettled(engine::Engine& e, const std::vector<kesh::work::RepositorySeed>& tasks,
                          const std::string& fingerprint);
void rememberUnresolved(engine::Engine& e, const std::vector<std::string>& unresolved,
                        const std::string& fingerprint);
// 16 lower-case hex digits over every declared agent; "" without a registry.
std::string declarationFingerprint(engine::Engine& e);

// Whether any summary was stored or any model session recorded.
bool BackfillSummaries(engine::Engine& e, const Context& ctx, Time now);
bool summaryPassDue(engine::Engine& e, Time now, Duration interval);

// The runtime of the machine's small-model calls: claude when found, else
// codex (found or not).
::kesh::runtimes::Choice overviewChoice(engine::Engine& e, Time now);

// The fixed guidance of a card summary's prompt.
std::string_view SummaryGuidance();

// "repository backfill" and "summary backfill".
passes::PassList BackfillPasses(engine::Engine& e);

// What tests replace; set before the passes run.
struct BackfillSeams {
  std::function<void(std::string_view line)> log;  // empty: standard error
  goals::Runner runner;                             // empty: goals::Exec
  Duration call_limit = kSummaryCallLimit;
  // (runtime name, now) → choice; empty: resolved over the registry.
  std::function<::kesh::runtimes::Choice(std::string_view name, Time now)> resolve;
  std::function<void()> on_index;  // each placing run that builds the index
};
BackfillSeams& BackfillSeamsOf(engine::Engine& e);

}  // namespace kesh::topics::work
