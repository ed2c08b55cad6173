/*
 * Sorts a runtime's tokens into a billing basis by whether its limit reading is present and
 * publishes dollars, and rounds money to cents.
 */
#include "engine/billing.h"

#include <cmath>

#include "limits/limits.h"

namespace kesh::engine {

std::pair<std::string, std::string> BillingBasis(std::string_view runtime,
                                                 const limits::Claude* claude,
                                                 const limits::Codex* codex) {
  bool readable = false, dollars = false;
  if (runtime == "claude") {
    readable = claude != nullptr;
    dollars = limits::PublishesDollarLimits(claude);
  } else if (runtime == "codex") {
    // A reading without an observation counts as unreadable, like a null one.
    readable = codex != nullptr && codex->Obs.has_value();
    dollars = limits::PublishesDollarLimits(codex);
  }
  if (!readable) return {"unknown", std::string(kBillingUnknownNote)};
  if (dollars) return {"plan_dollars", std::string(kBillingDollarsNote)};
  return {"list_price_valuation", std::string(kBillingValuationNote)};
}

// 1.236 becomes 123.6, then 124.1, cut to 124 and returned as 1.24.
double RoundCents(double amount) { return std::trunc(amount * 100 + 0.5) / 100; }

}  // namespace kesh::engine
