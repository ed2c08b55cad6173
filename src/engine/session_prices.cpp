/*
 * Turns token samples into one dollar cost per session and writes the results onto session rows,
 * in two steps. PriceSessions sums the samples into buckets by session, runtime and model, then
 * prices the buckets against the table; each sampled session ends up with either a cost or a
 * reason for having none. ApplySessionPrices copies those results onto the rows and adds the
 * billing basis and note, which the first step leaves alone. The computed prices are read only in
 * the second step, so one result can serve several sets of rows.
 */
#include "engine/session_prices.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

namespace kesh::engine {
namespace {

constexpr std::string_view kNoPlanNote =
    "no plan was read, so it is not known whether these tokens are billed";

// The price table's runtime word for a sample's runtime.
std::string TallyRuntime(std::string_view rt) {
  return rt == "claude_code" ? std::string("claude") : std::string(rt);
}

bool AllZero(const wire::Tokens& t) {
  return t.input == 0 && t.output == 0 && t.cache_read == 0 && t.cache_write == 0;
}

// (billing basis, billing note) of the runtimes a cost came from.
std::pair<std::string, std::string> BillingFor(const std::vector<std::string>& runtimes,
                                               const BillingFn& billing) {
  // Several runtimes give "unknown" without asking billing, because a single basis could not speak
  // for all of them. With "a" and "b" the note reads "these tokens come from a and b, ...".
  if (!billing || runtimes.empty()) return {"unknown", std::string(kNoPlanNote)};
  if (runtimes.size() == 1) return billing(runtimes.front());
  std::string names;
  for (size_t i = 0; i < runtimes.size(); ++i) names += (i ? " and " : "") + runtimes[i];
  return {"unknown", fmt::format("these tokens come from {}, which may be billed differently", names)};
}

}  // namespace

std::shared_ptr<const SessionPrices> PriceSessions(
    const std::vector<SessionSample>& samples,
    const std::map<std::string, std::shared_ptr<const registry::Session>>& sessions,
    const prices::Table* table) {
  // Null is not the same as an empty result: ApplySessionPrices leaves the rows untouched on null,
  // but clears the cost of every row it can't find in a map.
  if (table == nullptr) return nullptr;
  // Per session: tokens per (runtime, model), over the session's whole life.
  std::map<std::string, std::map<std::pair<std::string, std::string>, wire::Tokens>> tally;
  for (const auto& s : samples) {
    auto rec = sessions.find(s.Session);
    // Stays null when the session is not in the map or its record is null. An empty runtime or
    // model then remains empty and becomes part of the bucket key as it is.
    const registry::Session* ses = rec == sessions.end() ? nullptr : rec->second.get();
    std::string rt = s.Runtime.empty() && ses ? ses->Runtime : s.Runtime;
    // A sample that names no model counts toward the session's model.
    std::string model = s.Model.empty() && ses ? ses->Model : s.Model;
    // The runtime is mapped before it becomes a key, so samples marked "claude_code" and "claude"
    // add up in one bucket.
    wire::Tokens& t = tally[s.Session][{TallyRuntime(rt), model}];
    t.input += s.Tokens.input;
    t.output += s.Tokens.output;
    t.cache_read += s.Tokens.cache_read;
    t.cache_write += s.Tokens.cache_write;
  }
  auto out = std::make_shared<SessionPrices>();
  for (const auto& [id, buckets] : tally) {
    wire::Tokens all;
    for (const auto& [key, t] : buckets) {
      all.input += t.input;
      all.output += t.output;
      all.cache_read += t.cache_read;
      all.cache_write += t.cache_write;
    }
    // Tested before any price lookup, so a session without tokens reports that, not a missing
    // price.
    if (AllZero(all)) {
      (*out)[id] = SessionPrice{.reason = std::string(kNoTokens)};
      continue;
    }
    double amount = 0;
    bool verified = true;
    // Sets drop repeats: a runtime used with two models is listed once, which keeps BillingFor on
    // its single-runtime path.
    std::set<std::string> runtimes, unpriced;
    for (const auto& [key, t] : buckets) {  // sorted by runtime, then model
      const prices::Model* row = table->Lookup(key.first, key.second);
      // One bucket without a price withholds the whole session's cost, since a partial sum would
      // read as the full one. The loop goes on so that the reason names every missing price.
      if (row == nullptr) {
        unpriced.insert(fmt::format("no price for {}/{} in {}", key.first, key.second,
                                    table->Source()));
        continue;
      }
      // Table prices are per million tokens: 2,000,000 input tokens at an Input price of 3 add
      // 6.0.
      double a = static_cast<double>(t.input) * row->Input / 1e6;
      a += static_cast<double>(t.output) * row->Output / 1e6;
      a += static_cast<double>(t.cache_read) * row->CacheRead / 1e6;
      a += static_cast<double>(t.cache_write) * row->CacheWrite / 1e6;
      amount += a;
      if (!row->Verified) verified = false;
      runtimes.insert(key.first);
    }
    if (!unpriced.empty()) {
      std::string reason;
      for (const auto& u : unpriced) reason += (reason.empty() ? "" : "; ") + u;
      (*out)[id] = SessionPrice{.reason = std::move(reason)};
      continue;
    }
    wire::Cost cost;
    // Rounds to cents once, on the sum: three buckets of 0.004 give 0.012 and so 0.01, where
    // rounding each first would give 0.
    cost.amount = std::floor(amount * 100 + 0.5) / 100;
    cost.currency = "USD";
    cost.basis = "computed";
    cost.price_source = table->Source();
    cost.price_verified = verified;
    (*out)[id] = SessionPrice{.cost = cost,
                              .runtimes = std::vector<std::string>(runtimes.begin(), runtimes.end())};
  }
  return out;
}

void ApplySessionPrices(std::vector<wire::Session>& rows, const SessionPrices* prices,
                        const BillingFn& billing) {
  if (prices == nullptr) return;
  // Asked at most once per runtime in one call.
  std::map<std::string, std::pair<std::string, std::string>> memo;
  // Left empty when billing is empty, so that BillingFor still sees there is nothing to ask; a
  // wrapper set regardless would hide that.
  BillingFn memoised;
  if (billing) {
    // Captures memo and billing by reference, so it must not be kept beyond this call.
    memoised = [&](const std::string& rt) {
      auto it = memo.find(rt);
      if (it == memo.end()) it = memo.emplace(rt, billing(rt)).first;
      return it->second;
    };
  }
  for (auto& row : rows) {
    auto it = prices->find(row.id);
    // A cost already on the row is dropped too, so a row never shows both an old amount and a
    // reason for having none.
    if (it == prices->end()) {
      row.cost.reset();
      row.cost_unavailable_reason = std::string(kNoSpendRecords);
      continue;
    }
    const SessionPrice& p = it->second;
    if (!p.cost) {
      row.cost.reset();
      row.cost_unavailable_reason = p.reason;
      continue;
    }
    // A copy, because the billing fields are filled in per call while the shared prices stay
    // const.
    wire::Cost c = *p.cost;
    std::tie(c.billing_basis, c.billing_note) = BillingFor(p.runtimes, memoised);
    row.cost = std::move(c);
    row.cost_unavailable_reason.clear();
  }
}

}  // namespace kesh::engine
