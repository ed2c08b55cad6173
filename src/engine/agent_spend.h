#pragma once
// Two per-subject views of the stored usage samples. An agent's spend: what
// the sessions bound to it used over the trailing seven days (one window
// for every runtime, so a plan's reset does not empty it), what that would
// cost at list prices and its share of the machine's. The token burn: each
// session's tokens in each of the last eight clock hours. Also the one
// pricing path the session rows use.
//
// The pure parts take every input as an argument; the Locked ones read the
// engine with its main mutex held.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "engine/session_prices.h"
#include "prices/prices.h"
#include "registry/model.h"
#include "windows/windows.h"
#include "wire/topics_runtimes.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {

class Engine;

// (runtime, model); runtime is the price table's word ("claude", "codex").
using ModelKey = std::pair<std::string, std::string>;
using Buckets = std::map<ModelKey, wire::Tokens>;

// One session's samples inside the windows.
struct SessionTally {
  std::string runtime;
  Buckets week, today;
  wire::Tokens weekUnnamed, todayUnnamed;
  bool sawWeek = false;
};

// (in the week, today) of a sample whose runtime is the one given.
using WindowTest = std::function<std::pair<bool, bool>(const std::string& runtime,
                                                       const SessionSample& s)>;
using RegistrySessions = std::map<std::string, std::shared_ptr<const registry::Session>>;

std::map<std::string, SessionTally> TallySamples(const std::vector<SessionSample>& samples,
                                                 const RegistrySessions& sessions,
                                                 const WindowTest& in_window);
SegmentsBySession SegmentsOf(const std::vector<wire::Agent>& agents);
// Where tokens without a model go: the one segment naming the session, or
// split over several by their lengths (the leftover of the cut to the
// longest), else the session's own model, else "unknown".
Buckets SplitAcrossSegments(const std::string& tally_runtime, const registry::Session* session,
                            const std::vector<const wire::Segment*>* segments,
                            const wire::Tokens& tokens, Time now);
// Adds the split of the unnamed counts into week and today.
void ResolveTally(SessionTally& t, const registry::Session* session,
                  const std::vector<const wire::Segment*>* segments, Time now);

// A priced set of tokens.
struct Priced {
  double amount = 0;  // the sum of the rows' amounts, each rounded to cents
  wire::Tokens tokens;
  int rows = 0;
  bool verified = true;
  std::vector<std::string> runtimes;  // unique, sorted
  std::vector<std::string> unpriced;  // reasons
};
Priced PriceBuckets(const Buckets& b, const prices::Table& table);
Priced Merge(const Priced& a, const Priced& b);
// (basis, note) of the runtimes a cost came from.
std::pair<std::string, std::string> BillingFor(const std::vector<std::string>& runtimes,
                                               const BillingFn& billing);
wire::Cost Money(const Priced& p, const prices::Table& table, const BillingFn& billing);

// From now cut to the minute, seven days back, to now.
windows::Bounds TrailingSevenDays(Time now);

struct AgentSpendInputs {
  Time now{};
  const std::vector<wire::Agent>* agents = nullptr;  // borrowed
  const registry::State* state = nullptr;            // borrowed
  const std::vector<SessionSample>* samples = nullptr;
  windows::Bounds week;
  // "claude", "codex", or "" for the local day when the topic had none.
  std::map<std::string, windows::Bounds> today;
  const prices::Table* table = nullptr;
  BillingFn billing;
};
// Records by agent id, for the agents that had a counted session.
std::map<std::string, wire::AgentSpend> AgentSpend(const AgentSpendInputs& in);
// The week and the today bounds by runtime from the spend topic.
std::pair<windows::Bounds, std::map<std::string, windows::Bounds>> AgentSpendWindows(
    Time now, const wire::Spend* spend);

// Every usage sample of the transcript index resolved to its registry
// session, memoised per index, generation and machine id.
std::shared_ptr<const std::vector<SessionSample>> SessionSamplesLocked(Engine& e,
                                                                       const registry::State& st);
struct AgentSpendResult {
  std::map<std::string, wire::AgentSpend> records;  // by agent id, and by name
  Time next{};
};
// Fills each listed agent's spend.
AgentSpendResult AgentSpendLocked(Engine& e, Time now, wire::Agents* agents,
                                  const wire::Spend* spend);

// (index 0..7, inside) of a sample's hour; 7 is now's hour.
std::pair<int, bool> BurnBucket(Time at, Time now);
using Burn = std::map<std::string, std::vector<int64_t>>;
std::pair<Burn, Time> BurnLocked(Engine& e, const registry::State& st, Time now);

}  // namespace kesh::engine
