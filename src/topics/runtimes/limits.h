#pragma once
// The plan limits the engine keeps: one refresh at a time (the usage
// child, then the Claude cache and the newest Codex rate limits), the hold
// after repeated failures, the next planned refresh, and the Codex sign-in
// check; plus the engine's one way of choosing a runtime executable for a
// child. The outcome lives in a LimitsState among the engine's feature
// states.
//
// Locks: LimitsState::mu is a leaf, taken with or without the engine's main
// lock (builders read it with that lock held); refreshing_mu and
// codex_check_mu are taken before any engine lock and never under one.
// Callbacks run with no lock held. Safe for concurrent use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "codexrec/record.h"
#include "limits/limits.h"
#include "registry/state_memo.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::runtimes {

using engine::Engine;

// How long the usage child may run.
inline constexpr Duration kRefreshTimeout = 30 * kSecond;

using RefreshChildFn = std::function<limits::RefreshResult(
    const Context& ctx, Duration timeout, const kesh::runtimes::SeenSessions* sessions,
    const limits::Cache& cache, kesh::runtimes::Children* children)>;
using RefreshFailedFn = std::function<void(const limits::RefreshResult& r, int fails_in_a_row)>;
// (runtime name, the registry's sessions or null, now) → the executable.
using RuntimeResolverFn =
    std::function<kesh::runtimes::Choice(std::string_view name, const kesh::runtimes::SeenSessions*, Time now)>;

struct LimitsState {
  mutable std::mutex mu;  // leaf; guards the members up to the marker below
  std::optional<limits::Claude> claude;
  std::optional<Error> claude_err;
  std::optional<limits::Codex> codex;
  std::optional<Error> codex_err;
  limits::RefreshResult refresh;  // the last pass's, read-only ones too
  int refresh_fails = 0;          // failed refreshes in a row
  Time last_refresh_at{};         // the last pass that ran the child
  Duration refresh_every{};
  uint64_t passes = 0;  // recorded passes: the "limits" memo key
  RefreshChildFn refresh_child;       // empty: limits::Refresh
  RefreshFailedFn on_refresh_failed;  // may be empty
  std::optional<codexrec::Record> codex_rec;
  codexrec::Runner codex_runner;  // empty: the real command
  RuntimeResolverFn resolver;     // empty: kesh::runtimes::Resolve over the registry
  // The children folder the usage child runs in; null: those lent to the
  // engine, else the engine's own.
  kesh::runtimes::Children* children = nullptr;
  std::unique_ptr<kesh::runtimes::Children> own_children;
  // The registry's sessions as a runtime choice reads them: every choice
  // over the same published state shares one copy.
  registry::StateMemo<std::shared_ptr<const kesh::runtimes::SeenSessions>> seen;

  // Read without any lock by other parts of the engine.
  std::atomic<bool> codex_not_found{false};

  std::mutex refreshing_mu;
  std::shared_ptr<Signal> refreshing;  // guarded by refreshing_mu: the pass in flight

  std::mutex codex_check_mu;  // held for a whole Codex check

  // Tests: called when a caller starts waiting for the pass in flight.
  std::function<void()> waiting_for_test;
};

LimitsState& LimitsOf(Engine& e);

// One refresh pass: with run_child, the usage child first (one at a time:
// a second caller waits for the pass in flight, or for its context, and
// records nothing); always the Claude cache and the Codex rollouts, then
// the outcome recorded (which moves the "limits" memo key, so the
// runtimes, spend and health topics rebuild).
void RefreshLimits(Engine& e, const Context& ctx, bool run_child);
// Runs RefreshLimits with the child unless a hold is in force: (zero, true)
// when it ran, (the hold's end, false) when held.
std::pair<Time, bool> RefreshLimitsIfDue(Engine& e, const Context& ctx, Time now);
// Plain setters, called before the first refresh.
void SetOnRefreshFailed(Engine& e, RefreshFailedFn fn);
void SetRefreshEvery(Engine& e, Duration every);
// Tests and the daemon: the pass's outside steps.
void SetRefreshChild(Engine& e, RefreshChildFn fn);
void SetLimitsChildren(Engine& e, kesh::runtimes::Children* children);
void SetCodexRunner(Engine& e, codexrec::Runner runner);
void SetRuntimeResolver(Engine& e, RuntimeResolverFn fn);

// The supervised children the engine's model calls run in: those set here
// (SetLimitsChildren), else those the process lent the engine (the daemon's,
// runtimes::LentChildren), else a set of the engine's own in the state
// folder's "children". Never null; takes LimitsState::mu.
kesh::runtimes::Children* ModelChildren(Engine& e);

// The hold's end after the failures recorded; zero for none.
Time RefreshHoldUntil(const LimitsState& s);
// A hold end exists and at + half a cadence is still before it.
bool RefreshHeld(const LimitsState& s, Time at);
// The next tick of the refresh grid after now that is not held; zero when
// no cadence is set or no refresh has run. Caller holds s.mu.
Time NextRefreshAtLocked(const LimitsState& s, Time now);

// The runtime's executable for a child of the engine's: the resolver when
// one is set, else the runtime layer's resolution over the registry's
// sessions.
kesh::runtimes::Choice ResolveRuntime(Engine& e, std::string_view name, Time now);

// Records whether Codex is installed and signed in; marks health when what
// it prints changed.
void CheckCodex(Engine& e, const Context& ctx);
// The fingerprint of a sign-in record: empty for none.
std::string CodexPrinted(const codexrec::Record* r);

// How a runtime's tokens are billed, as its plan's limit readings say:
// money against a dollar limit, a valuation at list prices, or unknown.
// Shared by the spend figures of the topics and of the agents.
inline constexpr std::string_view kBillingUnknownNote =
    "the plan's limits could not be read, so it is not known whether these tokens are billed";
inline constexpr std::string_view kBillingDollarsNote =
    "the plan publishes a limit in dollars, so this figure is money against that limit";
inline constexpr std::string_view kBillingValuationNote =
    "the plan limits usage in percentages and publishes no dollar limit: this is what these "
    "tokens would have cost at API list prices, not money billed";

// (basis, note) of a runtime from its reading.
std::pair<std::string, std::string> BillingBasis(std::string_view runtime,
                                                 const limits::Claude* claude,
                                                 const limits::Codex* codex);
// The same from the readings held; caller holds the engine's main mutex.
std::pair<std::string, std::string> BillingBasisLocked(Engine& e, std::string_view runtime);

// The memo keys "limits" and "codex", and their registration.
void InstallLimitsMemoKeys(Engine& e);
uint64_t LimitsMemoKey(Engine& e);
uint64_t CodexMemoKey(Engine& e);

}  // namespace kesh::topics::runtimes
