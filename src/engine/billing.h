#pragma once
// How a runtime's tokens are billed, as its plan's limit readings say
// (money against a dollar limit, a valuation at list prices, or unknown),
// and money rounded to cents: shared by the spend figures of the topics and
// of the agents.

#include <string>
#include <string_view>
#include <utility>

namespace kesh::limits {
struct Claude;
struct Codex;
}

namespace kesh::engine {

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
// Half up to whole cents.
double RoundCents(double amount);

}  // namespace kesh::engine
