/*
 * Drops held notices of merge conflicts that no longer stand, then settles their records as
 * superseded. The choice is made on one snapshot; the notice store is updated before the outputs
 * store, so a failed drop leaves the records unsettled. On an error, the returned flag tells
 * whether the drop had already gone through.
 */
#include "outputs/settle_conflicts.h"

#include <memory>
#include <set>
#include <string>

#include "forge/pr_records.h"

namespace kesh::outputs {

SettledConflicts SettleGoneMergeConflicts(Store& out, const NoticeStore& notices,
                                          const std::vector<HeldNotice>& held, Time now) {
  if (held.empty()) return {};
  std::set<std::string> gone;
  std::set<std::string> records;
  {
    const std::shared_ptr<const State> snap = out.Snapshot();
    // A stand-in state knows no pull request, so every conflict would look
    // gone: drop nothing on it.
    if (std::string why = out.ReadFailed(); !why.empty())
      return {false, Fail(Code::kUnavailable, "could not read the outputs store: " + why)};
    for (const HeldNotice& h : held) {
      if (h.Kind != "pr_merge_conflict" || MergeConflictStands(*snap, h.URL, h.SHA)) continue;
      gone.insert(NoticeKey(h));
      // The address and SHA form the record's key, so notices sharing both settle one record.
      records.insert(h.URL + "#" + h.SHA);
    }
  }
  if (gone.empty()) return {};

  // Matched again by key inside the update, since the held set may differ from the list passed in.
  Status dropped = notices.Update(now, [&](Notices& set) {
    std::erase_if(set.Held, [&](const HeldNotice& h) { return gone.contains(NoticeKey(h)); });
  });
  if (!dropped) return {false, Fail(Wrap(std::move(dropped).error(), "could not drop them"))};

  Status settled = out.Update([&](State& s) {
    s.Declare();
    if (!s.PRMergeConflictNotices) return;
    for (const std::string& key : records) {
      auto it = s.PRMergeConflictNotices->find(key);
      // A record already superseded keeps its first settling time and is not marked again.
      if (it == s.PRMergeConflictNotices->end() || !it->second || it->second->Settled == "superseded") continue;
      // Changes a copy and swaps it in, because snapshots may share the old record.
      auto n = std::make_shared<PRMergeConflictNotice>(*it->second);
      n->Settled = "superseded";
      n->SettledAt = now;
      it->second = std::move(n);
      s.Mark("pr_merge_conflict_notices", key);
    }
  });
  if (!settled) return {true, Fail(Wrap(std::move(settled).error(), "dropped, but could not settle their records"))};
  return {true, Ok()};
}

}  // namespace kesh::outputs
