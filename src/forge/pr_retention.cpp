/*
 * Trims what the state keeps about discovered pull requests and about the repository scans that
 * find them. PrunePRDiscoveries first removes discoveries by authorship and age, then by number,
 * and last the scans. That order matters: a scan's last live time decides whether old discoveries
 * stay, and discoveries removed for lack of room are counted in their scan. PRKeyLookup supplies
 * the forge's answers and ForgeRowDropper removes the records of other authors' pull requests.
 * Changes are marked under their shelf and key as they are made.
 */
#include "forge/pr_retention.h"

#include <algorithm>
#include <memory>

#include "forge/pr_address.h"
#include "forge/pr_discovery.h"
#include "forge/pr_records.h"
#include "outputs/state/references.h"

namespace kesh::outputs {

namespace {

constexpr Duration kKeepFor = 30 * 24 * kHour;
constexpr std::string_view kDiscoveries = "pr_discoveries";
constexpr std::string_view kDiscoveryScans = "pr_discovery_scans";

// An unset time is never too old, and exactly 30 days is still within bounds.
bool Before(Time t, Time now) { return !IsZero(t) && now - t > kKeepFor; }

}  // namespace

std::string PRKeyLookup::Key(std::string_view ref) {
  if (!s_.PRs) return {};
  std::string n = Normalise(ref);
  if (s_.PRs->contains(n)) return n;
  // The state's own index while it lasts (a new key may reset it), else ours.
  const std::map<std::string, std::string, std::less<>>* index = s_.pr_keys ? &*s_.pr_keys : nullptr;
  if (index == nullptr) {
    // Built on the first miss and kept for later calls, since indexing all records for each
    // discovery would be costly.
    if (!index_) index_ = IndexPRKeys(s_.PRs);
    index = &*index_;
  }
  auto it = index->find(PRComparisonKey(n));
  // The index may be older than the last removal and name a key that is gone, hence the second
  // look at the shelf.
  return it == index->end() || !s_.PRs->contains(it->second) ? std::string() : it->second;
}

// The pointer does not own the record: use it before anything replaces or erases that record.
const PRState* PRKeyLookup::Answer(std::string_view ref) {
  const std::string key = Key(ref);
  if (key.empty()) return nullptr;
  return s_.PRs->find(key)->second.get();
}

// Takes one snapshot at the first drop that needs it: the addresses held by announcements, and the
// record keys grouped by comparison key.
void ForgeRowDropper::Build() {
  built_ = true;
  std::optional<std::map<std::string, std::string, std::less<>>> folded;
  if (s_.Announced) {
    for (const auto& [id, a] : *s_.Announced) {
      if (!a || a->Kind != "pull_request") continue;
      const std::string ref = Normalise(a->Ref);
      std::string resolved = ref;
      // An alias stored under the exact reference wins; one that matches by comparison key alone
      // is the second choice.
      if (const auto* alias = s_.PRAlias ? &*s_.PRAlias : nullptr; alias && !alias->empty()) {
        if (auto it = alias->find(ref); it != alias->end()) {
          resolved = it->second;
        } else {
          if (!folded) folded = FoldPRAlias(s_.PRAlias);
          if (auto f = folded->find(PRComparisonKey(ref)); f != folded->end()) resolved = f->second;
        }
      }
      // An announcement that leads to no GitHub address protects nothing.
      if (std::string c = CanonicalPRURL(resolved); !c.empty()) held_.insert(std::move(c));
    }
  }
  if (s_.PRs)
    for (const auto& [key, pr] : *s_.PRs) keys_[PRComparisonKey(key)].push_back(key);
}

// Removes the forge's record under all its spellings, unless an announcement names the pull
// request. Dropping one again finds no keys to erase and marks nothing.
void ForgeRowDropper::Drop(std::string_view key) {
  const std::string canonical = CanonicalPRURL(key);
  if (canonical.empty()) return;
  if (!built_) Build();
  if (held_.contains(canonical) || !s_.PRs) return;
  auto it = keys_.find(PRComparisonKey(key));
  if (it == keys_.end()) return;
  for (const std::string& k : it->second) {
    if (s_.PRs->erase(k) > 0) s_.Mark("prs", k);
  }
}

void PrunePRDiscoveries(State& s, Time now, const HandoffHeads* handed) {
  const HandoffHeads none_given;
  const HandoffHeads& handoff = handed ? *handed : none_given;
  OwnPRURLs own(s);
  ForgeRowDropper dropper(s);
  PRKeyLookup answers(s);
  // Narrower than SettledPRState, which also accepts "open": here it means merged or closed.
  const auto settled_answer = [&](std::string_view key) -> const PRState* {
    const PRState* a = answers.Answer(key);
    return a && (a->State == "closed" || a->State == "merged") ? a : nullptr;
  };
  auto drop = [&](auto& it) {
    // The mark comes first because erasing destroys the key it reads.
    s.Mark(kDiscoveries, it->first);
    it = s.PRDiscoveries->erase(it);
  };
  if (s.PRDiscoveries) {
    for (auto it = s.PRDiscoveries->begin(); it != s.PRDiscoveries->end();) {
      // Empty entries must go here; the counting and sorting further down read every record
      // unchecked.
      if (!it->second) {
        drop(it);
        continue;
      }
      PRDiscovery probe;  // NoteOwn looks at these alone; copy the record only when it marks
      probe.Own = it->second->Own;
      probe.Source = it->second->Source;
      probe.Author = it->second->Author;
      if (NoteOwn(it->first, probe, own)) {
        auto marked = std::make_shared<PRDiscovery>(*it->second);
        marked->Own = true;
        it->second = std::move(marked);
        s.Mark(kDiscoveries, it->first);
      }
      // Bound after the possible replacement above, so the checks below see the new Own mark.
      const PRDiscovery& d = *it->second;
      if (ByAnotherAuthor(it->first, &d, own, handoff)) {
        // Copied because the drop destroys the entry, and the key is needed once more for the
        // forge's record.
        const std::string key = it->first;
        drop(it);
        dropper.Drop(key);
        continue;
      }
      const Ref<PRDiscoveryScan>* scan = nullptr;
      if (s.PRDiscoveryScans)
        if (auto f = s.PRDiscoveryScans->find(d.RepositoryID); f != s.PRDiscoveryScans->end()) scan = &f->second;
      const bool live = scan && *scan && !IsZero((*scan)->LastLiveAt) && now - (*scan)->LastLiveAt < kKeepFor;
      if (const PRState* a = settled_answer(it->first)) {
        // Age counts from the change itself, or from the answer when that time is unknown. Past 30
        // days the discovery goes, even an own one or one in a live repository.
        const Time settled = IsZero(a->ChangedAt) ? a->At : a->ChangedAt;
        if (Before(settled, now)) {
          drop(it);
          continue;
        }
      } else if (!live && (IsZero(d.LastSeenAt) || now - d.LastSeenAt > kKeepFor)) {
        // Unsettled, unseen for 30 days and in a repository without a recent live scan: only own
        // pull requests and pending branches outlast this.
        const bool mine = d.Source == "pending_branch" || d.Own || own.Contains(CanonicalPRURL(it->first));
        if (!mine) {
          drop(it);
          continue;
        }
      }
      ++it;
    }

    // The limits: settled ones first, then the oldest seen.
    struct Entry {
      bool settled;
      Time seen;
      std::string key;
      std::string repo;
    };
    std::map<std::string, size_t, std::less<>> per_repo;
    for (const auto& [key, d] : *s.PRDiscoveries) {
      if (auto f = per_repo.find(d->RepositoryID); f != per_repo.end())
        ++f->second;
      else
        per_repo.emplace(d->RepositoryID, 1);
    }
    if (s.PRDiscoveries->size() > kMaxDiscoveries ||
        std::any_of(per_repo.begin(), per_repo.end(),
                    [](const auto& p) { return p.second > kMaxDiscoveriesPerRepository; })) {
      std::vector<Entry> order;
      order.reserve(s.PRDiscoveries->size());
      for (const auto& [key, d] : *s.PRDiscoveries)
        order.push_back({settled_answer(key) != nullptr, d->LastSeenAt, key, d->RepositoryID});
      std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
        if (a.settled != b.settled) return a.settled;
        if (a.seen != b.seen) return a.seen < b.seen;
        return a.key < b.key;
      });
      size_t total = order.size();
      for (const Entry& e : order) {
        // Skips an entry when its repository and the total are both within limits. With only one
        // repository over, the others lose nothing; with the total over, the next in order goes,
        // wherever it belongs.
        if (per_repo[e.repo] <= kMaxDiscoveriesPerRepository && total <= kMaxDiscoveries) continue;
        s.PRDiscoveries->erase(e.key);
        s.Mark(kDiscoveries, e.key);
        --per_repo[e.repo];
        --total;
        if (!s.PRDiscoveryScans) continue;
        auto f = s.PRDiscoveryScans->find(e.repo);
        if (f == s.PRDiscoveryScans->end() || !f->second) continue;
        auto scan = std::make_shared<PRDiscoveryScan>(*f->second);
        // The scan keeps count of what was left out, so the shortened list is not taken for a
        // complete one.
        ++scan->Omitted;
        scan->CoverageReason = std::string(kCoverageRetainedLimit);
        f->second = std::move(scan);
        s.Mark(kDiscoveryScans, e.repo);
      }
    }
  }

  if (!s.PRDiscoveryScans) return;
  for (auto it = s.PRDiscoveryScans->begin(); it != s.PRDiscoveryScans->end();) {
    // A scan that was never live is judged by its last attempt.
    const Time life = !it->second ? Time{} : IsZero(it->second->LastLiveAt) ? it->second->LastAttemptAt
                                                                            : it->second->LastLiveAt;
    if (!it->second || Before(life, now)) {
      s.Mark(kDiscoveryScans, it->first);
      it = s.PRDiscoveryScans->erase(it);
    } else {
      ++it;
    }
  }
  if (s.PRDiscoveryScans->size() <= kMaxDiscoveryScans) return;
  std::vector<std::pair<Time, std::string>> scans;
  for (const auto& [repo, scan] : *s.PRDiscoveryScans) scans.emplace_back(scan->LastLiveAt, repo);
  std::sort(scans.begin(), scans.end());
  // Removes just the surplus from the front, the longest without a live scan: two over the limit
  // means i = 0 and 1.
  for (size_t i = 0; i + kMaxDiscoveryScans < scans.size(); ++i) {
    s.PRDiscoveryScans->erase(scans[i].second);
    s.Mark(kDiscoveryScans, scans[i].second);
  }
  if (!s.PRPollSchedules) s.PRPollSchedules.emplace();
  // A missing entry is created empty here, so the copy below starts from a blank schedule.
  Ref<PRPollSchedule>& global = (*s.PRPollSchedules)["global"];
  auto copy = std::make_shared<PRPollSchedule>(global ? *global : PRPollSchedule{});
  copy->CoverageReason = std::string(kCoverageScanLimit);
  global = std::move(copy);
  s.Mark("pr_poll_schedule", "global");
}

}  // namespace kesh::outputs
