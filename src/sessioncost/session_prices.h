#pragma once
// Session prices: what each session cost at the price table's list prices,
// from its usage samples, and the writing of that price onto the session
// rows (or the reason none can be given).
//
// Pure functions over their arguments; safe from any thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "prices/prices.h"
#include "registry/model.h"
#include "wire/records.h"
#include "wire/topics_sessions.h"

namespace kesh::sessioncost {

// What a session costs, or why no cost can be given.
struct SessionPrice {
  std::optional<wire::Cost> cost;     // none when reason is set
  std::vector<std::string> runtimes;  // the runtimes the priced tokens came from
  std::string reason;
  friend bool operator==(const SessionPrice&, const SessionPrice&) = default;
};
using SessionPrices = std::map<std::string, SessionPrice>;  // by session id

// One usage sample as the pricing reads it.
struct SessionSample {
  std::string Session;  // session id
  std::string Runtime;  // "claude_code" / "claude" / "codex"; empty: the session's
  std::string Model;
  Time At{};
  wire::Tokens Tokens;
};

inline constexpr std::string_view kNoTokens = "no tokens in this session's spend records";
inline constexpr std::string_view kNoSpendRecords = "no spend records for this session";

// The model-history segments of the listed agents that name each session,
// agent by agent, segment by segment (borrowed from the agents list).
using SegmentsBySession = std::map<std::string, std::vector<const wire::Segment*>>;

// The price of every session with samples over its whole life; none
// without a table. Tokens without a model go over the model history of the
// segments naming the session (session_tally.h), else to its model.
std::shared_ptr<const SessionPrices> PriceSessions(
    const std::vector<SessionSample>& samples,
    const registry::SessionTable& sessions,
    const prices::Table* table, const SegmentsBySession* segments = nullptr, Time now = {});

// (billing basis, billing note) of a runtime.
using BillingFn = std::function<std::pair<std::string, std::string>(const std::string& runtime)>;

// Writes Cost and CostUnavailableReason on each row; nothing without prices.
void ApplySessionPrices(std::vector<wire::Session>& rows, const SessionPrices* prices,
                        const BillingFn& billing);

}  // namespace kesh::sessioncost
