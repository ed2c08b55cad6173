#pragma once
// The spend topic: the tokens each runtime and model used today, in the
// plan's week and in the plan's five-hour session, priced at the price
// table's list prices and said for what they are (money against a dollar
// limit, a valuation, or unknown), with the bounds of every window and a
// freshness stamp. Folded from the transcript index's usage samples and
// the upkeep tally of the system's own model children.
//
// The pure parts take every input as an argument; the Locked ones read the
// engine with its main mutex held. The billing basis is the runtimes
// family's (topics/runtimes/limits.h) and the cents the sessions'
// pricing (sessioncost/session_tally.h), both shared with the agents' spend.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "engine/enrich.h"
#include "prices/prices.h"
#include "sessioncost/session_prices.h"
#include "topics/spend/freshness.h"
#include "txindex/state.h"
#include "upkeep/upkeep.h"
#include "windows/windows.h"
#include "wire/topics_runtimes.h"

namespace kesh::limits {
struct Claude;
struct Codex;
}

namespace kesh::engine {
class Engine;
}

namespace kesh::txindex {
class Store;
}

namespace kesh::topics::spend {

using sessioncost::BillingFn;
using engine::Engine;
using engine::EnrichStamp;
using upkeep::UpkeepView;

// The bounds of one runtime's window.
struct SpendBound {
  std::string runtime;  // "claude", "codex"
  std::string window;   // "today", "week", "session"
  windows::Bounds bounds;
};

// Today for both runtimes, then each plan's week and session as its
// reading places them; a null reading places nothing of its runtime.
std::vector<SpendBound> SpendBounds(Time now, const limits::Claude* claude,
                                    const limits::Codex* codex);
// Whether a 15-minute tally slot that starts at slot overlaps the bounds.
bool SlotOverlaps(Time slot, const windows::Bounds& b);
// today 0, session 1, week 2, anything else 3.
int WindowRank(std::string_view window);
// By runtime, then window rank, then model.
void SortRows(std::vector<wire::SpendRow>& rows);

struct SpendFoldInputs {
  std::vector<SpendBound> bounds;
  const std::vector<txindex::Sample>* samples = nullptr;  // borrowed; may be null
  const txindex::Store* index = nullptr;  // borrowed; read instead of samples when set
  std::set<std::string> tallied;      // sessions whose own spend the tally holds
  const UpkeepView* tally = nullptr;  // borrowed; may be null
  const prices::Table* table = nullptr;  // borrowed; never null
  BillingFn billing;
};
struct SpendFold {
  wire::Spend spend;  // without its freshness fields
  Time newest{};      // the newest sample counted; zero for none
};
SpendFold FoldSpend(const SpendFoldInputs& in);

// The spend family's state among the engine's feature states: the last
// stamp of the topic, whose transitions between current and stale are
// logged once. Safe for concurrent use (the stamps' own leaf lock).
struct SpendState {
  SpendStamps stamps;
};
SpendState& SpendOf(Engine& e);

// Caller holds the engine's main mutex.
SpendFold SpendFoldLocked(Engine& e, Time now);
// The spend of the seven days ending now, placed by the records' own times
// and alike for both runtimes, whatever the plans' readings say: what a
// report shows where a plan's window cannot be placed. Its rows and bounds
// carry the window "7d". Caller holds the engine's main mutex.
wire::Spend TrailingSpendLocked(Engine& e, Time now);
// The topic and its stamp (computed at now, the walk's ends, the freshness).
std::pair<std::shared_ptr<const wire::Spend>, EnrichStamp> SpendStampLocked(Engine& e, Time now);

}  // namespace kesh::topics::spend
