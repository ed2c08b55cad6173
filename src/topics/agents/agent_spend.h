#pragma once
// Two per-subject views of the stored usage samples. An agent's spend: what
// the sessions bound to it used over the trailing seven days (one window
// for every runtime, so a plan's reset does not empty it), what that would
// cost at list prices and its share of the machine's. The token burn: each
// session's tokens in each of the last eight clock hours. Priced through
// the engine's one pricing path (sessioncost/session_tally.h).
//
// The pure parts take every input as an argument; the Locked ones read the
// engine with its main mutex held.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "prices/prices.h"
#include "registry/model.h"
#include "sessioncost/session_prices.h"
#include "sessioncost/session_tally.h"
#include "topics/agents/twins.h"
#include "windows/windows.h"
#include "wire/topics_runtimes.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::agents {

using engine::Engine;
using sessioncost::BillingFn;
using sessioncost::Buckets;
using sessioncost::Priced;
using sessioncost::SegmentsBySession;
using sessioncost::SessionSample;

SegmentsBySession SegmentsOf(const std::vector<wire::Agent>& agents);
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
  // Records joined into another row: their sessions count for that row.
  const JoinedIDs* joined = nullptr;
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
// TallySamples over SessionSamplesLocked with every sample in its
// session's whole life, read where the index keeps the samples.
std::map<std::string, sessioncost::SessionTally> WholeLifeTalliesLocked(Engine& e,
                                                                        const registry::State& st);
struct AgentSpendResult {
  std::map<std::string, wire::AgentSpend> records;  // by agent id, and by name
  Time next{};
};
// Fills each listed agent's spend.
AgentSpendResult AgentSpendLocked(Engine& e, Time now, wire::Agents* agents,
                                  const wire::Spend* spend);

// For a spend sample stamped at: the first whole minute strictly after its
// seven-day anniversary when it is in the past, else strictly after at.
Time AgentWeekNextFlip(Time at, Time now);

// (index 0..7, inside) of a sample's hour; 7 is now's hour.
std::pair<int, bool> BurnBucket(Time at, Time now);
// The earliest time BurnBucket puts inside: the start of the hour seven
// before now's.
Time BurnFrom(Time now);
// Each session's tokens in the eight hour buckets, by session id; a
// session with no sample in them has no row (read it as eight zeros). The
// time is the next hour's start when any bucket holds tokens, else zero.
using Burn = std::map<std::string, std::vector<int64_t>>;
std::pair<Burn, Time> BurnLocked(Engine& e, const registry::State& st, Time now);

}  // namespace kesh::topics::agents
