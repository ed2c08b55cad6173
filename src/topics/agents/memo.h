#pragma once
// The agents family's memo in the fast inputs (a slot of engine/slots.h):
// the token tables and prices the rows are priced from, made by the rows
// when empty and dropped by a pass when the transcript index changed, and
// the family's week clocks. The flowcharts' held clock reads the clocks.
//
// A value in the slot is never changed in place: KeepMemo sets a new one,
// so a clone of the fast inputs keeps what it had.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/assembly/fast_inputs.h"
#include "registry/rows.h"
#include "sessioncost/session_prices.h"
#include "wire/runtimes.h"
#include "wire/topics_sessions.h"

namespace kesh::topics::agents {

struct RowsMemo {
  registry::BySession<wire::Tokens> tok;
  registry::BySession<std::map<std::string, wire::Tokens>> threads;
  std::shared_ptr<const sessioncost::SessionPrices> prices;
  // Each session's hourly token burn for the agent pages' instances, with
  // when it next changes and the clock hour its buckets end in; made by the
  // instance inputs when missing.
  std::shared_ptr<const std::map<std::string, std::vector<int64_t>>> burn;
  Time burn_next{};
  Time burn_hour_at{};
  Time week_next{};
  // The seven-day figures wait for the week's refresh.
  bool week_stale = false;
};

// The memo f holds; an empty one when none is set.
const RowsMemo& MemoOf(const engine::FastInputs& f);
void KeepMemo(engine::FastInputs& f, RowsMemo m);

// Each agent's seven-day spend by agent id, as the week's last refresh left
// it (a slot of its own); null before the first.
using AgentSpends = std::map<std::string, wire::AgentSpend>;
std::shared_ptr<const AgentSpends> AgentSpendOf(const engine::FastInputs& f);
void KeepAgentSpend(engine::FastInputs& f, AgentSpends by_agent);

}  // namespace kesh::topics::agents
