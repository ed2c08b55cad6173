/*
 * Comparators here compare one field at a time and move to the next only on equality, which keeps
 * them strict weak orders as std::stable_sort requires; pairs left equal keep their input order.
 * Two pieces carry state: earlierClaim scans the holders before it compares any, and MineRepos
 * fills a memo as it is asked. sameReport rests on reportKey's text, and mostRecent on
 * recentOrder.
 */
#include "team/pulled/order.h"

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "work/core/repository.h"

namespace kesh::team {

// Two signed-in entries compare as equal, since testing a.me alone would put each before the
// other.
bool signedInFirst(const wire::TeamPerson& a, const wire::TeamPerson& b) { return a.me && !b.me; }

bool byStripRank(const wire::TeamStripCell& a, const wire::TeamStripCell& b) {
  return a.strip_rank < b.strip_rank;
}

bool newestNotTaken(const NotTakenKey& a, const NotTakenKey& b) {
  if (a.created != b.created) return a.created > b.created;
  return a.key < b.key;
}

bool byMacName(const MacKey& a, const MacKey& b) {
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

bool candidateOrder(const wire::TeamCandidate& a, const wire::TeamCandidate& b) {
  if (a.on_this_machine != b.on_this_machine) return a.on_this_machine;
  // Remotes that differ only in case tie here and keep their input order.
  return ToLower(a.remote) < ToLower(b.remote);
}

bool byReportMachine(const ReportKey& a, const ReportKey& b) {
  if (a.name != b.name) return a.name < b.name;
  return a.machine < b.machine;
}

bool byMachineID(const MachineKey& a, const MachineKey& b) { return a.id < b.id; }

// Must be given the same holders that will be sorted, because one untimed row switches the rule
// for the whole list.
earlierClaim::earlierClaim(std::span<const HolderKey> holders) {
  for (const HolderKey& h : holders) {
    if (IsZero(h.claimed_at)) all_timed_ = false;
  }
}

bool earlierClaim::operator()(const HolderKey& a, const HolderKey& b) const {
  // Comparing times only where both exist could loop: 10:00 on m3 beats 10:05 on m1, m1 beats an
  // untimed m2, and m2 beats m3.
  if (all_timed_ && a.claimed_at != b.claimed_at) return a.claimed_at < b.claimed_at;
  if (a.machine != b.machine) return a.machine < b.machine;
  return a.position < b.position;
}

bool newestUnheld(const UnheldKey& a, const UnheldKey& b) {
  if (a.since != b.since) return a.since > b.since;
  return a.issue_key < b.issue_key;
}

Time planKeyTime(bool in_motion, Time changed_at, const std::optional<Time>& ended_at) {
  if (in_motion) return changed_at;
  // A zero end time counts as unset, like a missing one.
  if (ended_at && !IsZero(*ended_at)) return *ended_at;
  return changed_at;
}

bool planRowOrder(const PlanRowKey& a, const PlanRowKey& b) {
  if (a.seal != b.seal) return a.seal;
  if (a.in_motion != b.in_motion) return a.in_motion;
  if (a.key_time != b.key_time) return a.key_time > b.key_time;
  if (a.mac != b.mac) return a.mac < b.mac;
  return a.row < b.row;
}

bool planGroupOrder(const PlanGroupKey& a, const PlanGroupKey& b) {
  if (a.mine != b.mine) return a.mine;
  if (a.seal != b.seal) return a.seal;
  if (a.newest != b.newest) return a.newest > b.newest;
  return a.name < b.name;
}

bool recentOrder(const RecentKey& a, const RecentKey& b) {
  if (a.changed != b.changed) return a.changed > b.changed;
  return a.row < b.row;
}

std::vector<RecentKey> mostRecent(std::vector<RecentKey> rows) {
  constexpr size_t kOthers = 3;
  std::vector<RecentKey> seal;
  std::vector<RecentKey> others;
  // rows was taken by value, so its elements can be moved out.
  for (RecentKey& r : rows) (r.seal ? seal : others).push_back(std::move(r));
  std::stable_sort(seal.begin(), seal.end(), recentOrder);
  std::stable_sort(others.begin(), others.end(), recentOrder);
  // Only the others are capped: five seal rows and four others give eight rows.
  if (others.size() > kOthers) others.resize(kOthers);
  for (RecentKey& r : others) seal.push_back(std::move(r));
  return seal;
}

std::string goneKey(std::string_view login, std::string_view machine, std::string_view plan) {
  std::string key;
  // The two extra bytes are for the slashes.
  key.reserve(login.size() + machine.size() + plan.size() + 2);
  key.append(login).append("/").append(machine).append("/").append(plan);
  return key;
}

bool byKeyText(const std::string& a, const std::string& b) { return a < b; }

bool ownerLaneFirst(const wire::PlanLane& a, const wire::PlanLane& b) {
  return a.id == "owner" && b.id != "owner";
}

std::string reportKey(const Summary& s) {
  std::string out;
  json::Writer w(out);
  // An array keeps the members' order without naming them; an empty list
  // is written null, as an absent one.
  w.BeginArray();
  json::Write(w, s.capacity);
  json::Write(w, s.counts.waiting_on_owner);
  json::Write(w, s.root_tasks);
  json::Write(w, s.untaken_mirrored);
  json::Write(w, s.agents);
  json::Write(w, s.questions);
  json::Write(w, s.completed);
  json::Write(w, s.deliverables);
  json::Write(w, s.plans);
  w.EndArray();
  // Empty text marks a failed encoding; sameReport then answers false, even for a summary compared
  // with itself.
  if (!w.ok()) return "";
  return out;
}

bool sameReport(const Summary& a, const Summary& b) {
  const std::string key = reportKey(a);
  return !key.empty() && key == reportKey(b);
}

MineRepos::MineRepos(const HereRemotes* here, std::set<std::string> scope_keys)
    : here_(here), keys_(std::move(scope_keys)) {}

bool MineRepos::operator()(std::string_view repo) {
  // The memo is keyed by the text as given, before any trimming or lower-casing, so two spellings
  // of one repository are worked out separately.
  if (const auto it = memo_.find(repo); it != memo_.end()) return it->second;
  bool mine = seenIn(here_, repo);
  if (!mine) {
    const std::string key = work::RepositoryKey(repo);
    // A repository without a key never matches, even if the scope set holds an empty string.
    mine = !key.empty() && keys_.contains(key);
  }
  memo_.emplace(std::string(repo), mine);
  return mine;
}

}  // namespace kesh::team
