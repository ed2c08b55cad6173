/*
 * Takes token tallies per session to a map of prices by session id, then writes those prices onto
 * session rows. PriceSessions tallies the samples, PriceTallies makes the map, and
 * PriceTalliesInto resolves tokens without a model, prices the buckets, and stores either a cost
 * or a reason. The billing basis is left unsettled there, because the billing function is first
 * known to ApplySessionPrices.
 */
#include "sessioncost/session_prices.h"

#include "base/maps.h"
#include "base/strings.h"
#include "sessioncost/session_tally.h"

namespace kesh::sessioncost {

std::shared_ptr<const SessionPrices> PriceSessions(
    const std::vector<SessionSample>& samples,
    const registry::SessionTable& sessions,
    const prices::Table* table, const SegmentsBySession* segments, Time now) {
  if (table == nullptr) return nullptr;
  // Every sample counts toward its session's whole life.
  return PriceTallies(TallySamples(samples, sessions,
                                   [](const std::string&, const SessionSample&) {
                                     // Pricing reads the week buckets, so a whole life is tallied
                                     // as "week" and today stays empty.
                                     return std::pair{true, false};
                                   }),
                      sessions, table, segments, now);
}

std::shared_ptr<const SessionPrices> PriceTallies(
    std::map<std::string, SessionTally> tally,
    const registry::SessionTable& sessions,
    const prices::Table* table, const SegmentsBySession* segments, Time now) {
  if (table == nullptr) return nullptr;
  auto out = std::make_shared<SessionPrices>();
  PriceTalliesInto(*out, std::move(tally), sessions, *table, segments, now);
  return out;
}

void PriceTalliesInto(SessionPrices& into, std::map<std::string, SessionTally> tally,
                      const registry::SessionTable& sessions,
                      const prices::Table& table, const SegmentsBySession* segments, Time now) {
  SessionPrices* out = &into;
  PriceMemo memo(table);
  // The tallies and the records are both in id order.
  AscendingFinder records(sessions, tally.size());
  for (auto& [id, t] : tally) {
    const auto* rec = records.Find(id);
    const registry::Session* ses = rec == nullptr ? nullptr : rec->get();
    const std::vector<const wire::Segment*>* segs = nullptr;
    if (segments != nullptr) {
      auto it = segments->find(id);
      if (it != segments->end()) segs = &it->second;
    }
    // Must precede PriceBuckets, which sees named buckets and would miss tokens still held as
    // unnamed.
    ResolveTally(t, ses, segs, now);
    Priced p = PriceBuckets(t.week, memo);
    // Tested before the unpriced list, so a session with zero tokens reports that rather than a
    // missing price.
    if (p.tokens == wire::Tokens{}) {
      out->emplace_hint(out->end(), id, SessionPrice{.reason = std::string(kNoTokens)});
      continue;
    }
    // One unpriced bucket withholds the whole cost, since a partial sum would read as the full
    // price.
    if (!p.unpriced.empty()) {
      out->emplace_hint(out->end(), id, SessionPrice{.reason = Join(p.unpriced, "; ")});
      continue;
    }
    // The null billing function leaves a placeholder basis and note, which ApplySessionPrices
    // overwrites.
    out->emplace_hint(out->end(), id,
                      SessionPrice{.cost = Money(p, table, nullptr), .runtimes = p.runtimes});
  }
}

void ApplySessionPrices(std::vector<wire::Session>& rows, const SessionPrices* prices,
                        const BillingFn& billing) {
  if (prices == nullptr) return;
  // Asked at most once per runtime in one call.
  std::map<std::string, std::pair<std::string, std::string>> memo;
  BillingFn memoised;
  // An empty billing stays an empty memoised, which BillingFor checks for; wrapping it would hide
  // that.
  if (billing) {
    memoised = [&](const std::string& rt) {
      auto it = memo.find(rt);
      if (it == memo.end()) it = memo.emplace(rt, billing(rt)).first;
      return it->second;
    };
  }
  for (auto& row : rows) {
    auto it = prices->find(row.id.str());
    if (it == prices->end()) {
      // Clears any cost the row already carried, so cost and reason never stand together.
      row.cost.reset();
      static const SharedText kNone(kNoSpendRecords);
      row.cost_unavailable_reason = kNone;
      continue;
    }
    const SessionPrice& p = it->second;
    if (!p.cost) {
      row.cost.reset();
      row.cost_unavailable_reason = p.reason;
      continue;
    }
    // A copy, because the price map is const and may be shared.
    wire::Cost c = *p.cost;
    std::tie(c.billing_basis, c.billing_note) = BillingFor(p.runtimes, memoised);
    row.cost = std::move(c);
    row.cost_unavailable_reason.clear();
  }
}

}  // namespace kesh::sessioncost
