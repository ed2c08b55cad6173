/*
 * Issues the counted ids of work items, puts task ids in number order and looks for circles among
 * "waits on" links. A new id comes from the highest number in its table, so no counter is stored
 * apart from the rows. Ordering goes through idCounter on both sides of a comparison, and
 * WouldCircle asks reaches about its candidates in turn.
 */
#include "work/core/ids.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "store/db.h"

namespace kesh::work {

bool IsPlanID(std::string_view id) {
  static const re2::RE2 kPlanID("^P-[1-9][0-9]*$");
  return re2::RE2::FullMatch(TrimSpace(id), kPlanID);
}

Result<std::string> nextCounterID(store::Db& tx, std::string_view table, std::string_view prefix) {
  // The table names a counted table of the store, never outside input; it
  // is checked all the same, since it is spliced into the statement.
  static const std::set<std::string, std::less<>> kCounted = {"tasks", "plans", "explorations",
                                                              "worker_slots"};
  const std::string what = fmt::format("work: issuing the next {}n id", prefix);
  if (!kCounted.count(table))
    return ::kesh::Fail(Wrap(Error(Code::kInvalidArgument, fmt::format("{} is not a counted table", table)), what));
  // SQLite's cast reads the leading digits of the text after the prefix.
  auto n = tx.QueryInt64(fmt::format("SELECT COALESCE(MAX(CAST(substr(id, 3) AS INTEGER)), 0) FROM {}", table));
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), what));
  // An empty table gives 0, so its first id ends in 1. With T-9 and T-10 stored the numeric
  // maximum is 10 and the result T-11; a maximum over the text would pick T-9. The substr start
  // fits prefixes of two characters.
  return fmt::format("{}{}", prefix, *n + 1);
}

int64_t idCounter(std::string_view id) {
  if (HasPrefix(id, "T-")) id.remove_prefix(2);
  bool negative = false;
  if (!id.empty() && (id[0] == '+' || id[0] == '-')) {
    negative = id[0] == '-';
    id.remove_prefix(1);
  }
  if (id.empty()) return kNotATaskNumber;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : id) {
    if (c < '0' || c > '9') return kNotATaskNumber;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: under the positive limit 9223372036854775807, v
    // = 922337203685477580 accepts d = 7 and refuses d = 8.
    if (v > (limit - d) / 10) return kNotATaskNumber;  // out of range
    v = v * 10 + d;
  }
  // Negating while unsigned lets the magnitude 2^63 through without a signed overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool IDLess(std::string_view a, std::string_view b) { return idCounter(a) < idCounter(b); }

void sortIDs(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return IDLess(a, b); });
}

bool reaches(const BlockGraph& graph, std::string_view from, std::string_view target) {
  std::set<std::string, std::less<>> entered;
  std::vector<std::string> stack = {std::string(from)};
  while (!stack.empty()) {
    std::string node = std::move(stack.back());
    stack.pop_back();
    // A node pushed by two waiters is expanded once, which is what ends the walk on a circle.
    if (!entered.insert(node).second) continue;
    if (node == target) return true;
    auto it = graph.find(node);
    if (it == graph.end()) continue;
    // Pushed in reverse so the walk follows each list in its stored order.
    for (auto w = it->second.rbegin(); w != it->second.rend(); ++w)
      if (!entered.count(*w)) stack.push_back(*w);
  }
  return false;
}

std::optional<std::string> WouldCircle(const BlockGraph& graph, std::string_view task,
                                       const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (c == task || reaches(graph, c, task)) return c;
  return std::nullopt;
}

}  // namespace kesh::work
