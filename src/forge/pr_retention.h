#pragma once

// How long discovered pull requests and repository scans are kept, and the
// forge answers that go with a dropped pull request.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "forge/own_prs.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {

inline constexpr size_t kMaxDiscoveriesPerRepository = 10'000;
inline constexpr size_t kMaxDiscoveries = 50'000;
inline constexpr size_t kMaxDiscoveryScans = 1'000;
inline constexpr std::string_view kCoverageScanLimit = "The repository discovery limit was reached";

// The "prs" key of a reference, like PRKey, with the comparison index built
// at most once for the lookup's life instead of once per question. Keys
// removed since answer as absent.
class PRKeyLookup {
 public:
  explicit PRKeyLookup(const State& s) : s_(s) {}
  std::string Key(std::string_view ref);
  // The answer filed under Key(ref), or null.
  const PRState* Answer(std::string_view ref);

 private:
  const State& s_;
  std::optional<std::map<std::string, std::string, std::less<>>> index_;
};

// Forgets the forge answers of dropped pull requests, sparing those an agent
// announced. Its indexes are built on first use, once per call.
class ForgeRowDropper {
 public:
  explicit ForgeRowDropper(State& s) : s_(s) {}
  void Drop(std::string_view key);

 private:
  void Build();

  State& s_;
  bool built_ = false;
  std::set<std::string> held_;
  std::map<std::string, std::vector<std::string>, std::less<>> keys_;
};

// The retention rules: settled over 30 days, unseen in a repository no live
// session worked in, somebody else's, then the limits per repository and in
// all; scans without a sign of life for 30 days, then the scan limit.
void PrunePRDiscoveries(State& s, Time now, const HandoffHeads* handed);

}  // namespace kesh::outputs
