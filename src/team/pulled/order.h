#pragma once
// Every order the team page and the board merge put a list in, as named
// comparators for std::stable_sort (elements equal under every key keep the
// order the applying operation produced them in), and the two predicates
// the merge and the plans filter rest on. Strings compare by bytes; times as
// instants; newest first puts the later instant first.
//
// Rules over wire records take them; the others take a small key record
// the applying operation fills. SortByKey works the keys out once per
// element and sorts the elements by them.
//
// Pure, except MineRepos, which remembers its answers; it belongs to the one
// build that made it (not safe for concurrent use).

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "team/topic_inputs.h"
#include "team/summary.h"
#include "wire/plans/plan_details.h"
#include "wire/topics_team.h"
#include "work/core/strength.h"

namespace kesh::team {

using work::StrengthRank;

// Stable-sorts items by the key key_of gives each, compared by less. Each
// key is worked out once.
template <class T, class KeyOf, class Less>
void SortByKey(std::vector<T>& items, KeyOf key_of, Less less) {
  using Key = decltype(key_of(items.front()));
  std::vector<std::pair<Key, size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key_of(items[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const auto& a, const auto& b) { return less(a.first, b.first); });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto& [key, i] : keyed) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// ---------------------------------------------------------------------------
// The team page.

// 1. People of a page: the signed-in person first, the rest in board order.
bool signedInFirst(const wire::TeamPerson& a, const wire::TeamPerson& b);
// 2. Strip cells: by StripRank ascending (working, waited on, the rest).
bool byStripRank(const wire::TeamStripCell& a, const wire::TeamStripCell& b);
// 3. Overlaps: byStrength, beside the overlap record (topics/team/page/overlaps.h).

// 4. Not-taken rows: newest creation first (the mirrored issue's creation
// time when known and set, else the task's Since), then Key ascending.
struct NotTakenKey {
  Time created;
  std::string key;
};
bool newestNotTaken(const NotTakenKey& a, const NotTakenKey& b);

// 5. A person's machines as the page lists them: display name (as handed
// out by the naming), then machine id.
struct MacKey {
  std::string name;
  std::string id;
};
bool byMacName(const MacKey& a, const MacKey& b);

// 6. Repository candidates of the picker: those on this machine first, then
// by remote lower-cased (Unicode tables).
bool candidateOrder(const wire::TeamCandidate& a, const wire::TeamCandidate& b);

// ---------------------------------------------------------------------------
// The board merge.

// 7. A person's reports: the raw name of the report's machine among the
// person's machines (empty when unnamed or not listed: first), then the
// machine id.
struct ReportKey {
  std::string name;
  std::string machine;
};
bool byReportMachine(const ReportKey& a, const ReportKey& b);

// 8. Machines before they are named: by id, so among machines that share a
// name the smallest id keeps the bare name.
struct MachineKey {
  std::string id;
};
bool byMachineID(const MachineKey& a, const MachineKey& b);

// 9. Holders of one mirrored task; the first after sorting keeps it.
struct HolderKey {
  Time claimed_at;      // zero when the row carries no claim time
  std::string machine;  // the reporting machine's id
  int64_t position = 0;  // the person's position on the board
};
// A total order over one task's holders. When every holder carries a claim
// time: earlier claim, then machine id, then board position. Otherwise the
// claim times are set aside: machine id, then board position. (Comparing
// claim times only where both rows have one is not a strict weak order when
// only some holders are timed, and would let the input order pick the
// keeper.)
class earlierClaim {
 public:
  explicit earlierClaim(std::span<const HolderKey> holders);
  bool operator()(const HolderKey& a, const HolderKey& b) const;

 private:
  bool all_timed_ = true;
};

// 10. Tasks nobody on the board holds: newest Since first, then IssueKey.
struct UnheldKey {
  Time since;
  std::string issue_key;
};
bool newestUnheld(const UnheldKey& a, const UnheldKey& b);

// ---------------------------------------------------------------------------
// Teammates' plans.

// 11. Rows of one person's plan group.
struct PlanRowKey {
  bool seal = false;       // a step waits on the signed-in person
  bool in_motion = false;  // the plan's state is "in_motion"
  Time key_time;           // planKeyTime
  std::string mac;
  std::string row;
};
// The change time of a plan in motion; else its end time when set; else its
// change time.
Time planKeyTime(bool in_motion, Time changed_at, const std::optional<Time>& ended_at);
bool planRowOrder(const PlanRowKey& a, const PlanRowKey& b);

// 12. Plan groups, one per person.
struct PlanGroupKey {
  bool mine = false;  // the signed-in person's group (by its flag, not its name)
  bool seal = false;  // some row is marked "seal"
  Time newest;        // the newest change time among the person's plans
  std::string name;
};
bool planGroupOrder(const PlanGroupKey& a, const PlanGroupKey& b);

// 13. The "Most recent" list of a large plans section.
struct RecentKey {
  bool seal = false;
  Time changed;
  std::string row;
};
// Newest change first, then row id (each of the two lists apart).
bool recentOrder(const RecentKey& a, const RecentKey& b);
// Every "seal" row, then at most three of the others, each list in
// recentOrder.
std::vector<RecentKey> mostRecent(std::vector<RecentKey> rows);

// 14. Teammates' plans that stopped arriving: by login/machine/plan.
std::string goneKey(std::string_view login, std::string_view machine, std::string_view plan);
// Their ordering: the keys by bytes. (The plan steps waiting on the
// signed-in person are kept in a map by their plan's key, so already in
// key order.)
bool byKeyText(const std::string& a, const std::string& b);

// 16. Lanes of a teammate's plan detail: "owner" first, the rest in the
// order of their first steps.
bool ownerLaneFirst(const wire::PlanLane& a, const wire::PlanLane& b);

// ---------------------------------------------------------------------------
// Predicates.

// 17. The key of a summary's report: the wire JSON of its capacity, its
// count waiting on the owner and its lists of root tasks, untaken mirrored
// tasks, agents, questions, completed work, deliverables and plans (an empty
// list encodes as an absent one; nothing kept only in memory enters).
// Empty when the encoding fails.
std::string reportKey(const Summary& s);
// a's key is not empty and equals b's.
bool sameReport(const Summary& a, const Summary& b);

// 18. Whether a repository is this person's: on this machine (here holds
// its trimmed, lower-cased form), else its repository key is one of
// scope_keys. Remembers one answer per repository string for its life.
class MineRepos {
 public:
  // here: absent (null) when unknown; borrowed, must outlive the predicate.
  MineRepos(const HereRemotes* here, std::set<std::string> scope_keys);
  bool operator()(std::string_view repo);

 private:
  const HereRemotes* here_;
  std::set<std::string> keys_;
  std::map<std::string, bool, std::less<>> memo_;
};

}  // namespace kesh::team
