/*
 * Files one discovered pull request into a State. PutPRDiscovery first settles the key through
 * DiscoveryURL, which prefers a spelling already in use over the canonical one, then merges what
 * the stored discovery knows, decides whether the pull request is the user's own, and only then
 * writes the discovery, its answer and any pending create it resolves. A caller filing many items
 * can pass the indexes, the own set and the row dropper in PutContext; whatever is left out is
 * built for the single call.
 */
#include "forge/pr_filing.h"

#include <memory>

#include "forge/gh_pr.h"
#include "forge/pr_address.h"
#include "forge/pr_records.h"
#include "outputs/state/references.h"
#include "outputs/state/state_ops.h"

namespace kesh::outputs {

namespace {

constexpr Duration kCreateMatchWindow = 24 * kHour;

// Maps each canonical address to the first record's normalised reference, so the order of the
// records decides between two spellings. References that are no pull request address have an empty
// canonical form and are skipped.
template <typename Records>
void FirstReferences(const Records& records, std::map<std::string, std::string, std::less<>>& out) {
  for (const auto& r : records) {
    if (!r) continue;
    std::string c = CanonicalPRURL(r->Ref);
    if (!c.empty()) out.try_emplace(std::move(c), Normalise(r->Ref));
  }
}

}  // namespace

std::string FiledUnder(std::string_view canonical, const Table<Ref<PRDiscovery>>& m) {
  if (!m || canonical.empty()) return {};
  if (m->contains(canonical)) return std::string(canonical);
  for (const auto& [key, d] : *m) {  // in byte order: the first match is the smallest
    if (CanonicalPRURL(key) == canonical) return key;
  }
  return {};
}

FilingIndex BuildFilingIndex(const State& s) {
  FilingIndex idx;
  if (s.PRDiscoveries) {
    for (const auto& [key, d] : *s.PRDiscoveries) {  // byte order: the first is the smallest
      std::string c = CanonicalPRURL(key);
      // Holds just the keys a direct lookup would miss: those spelled differently from their
      // canonical form, with no canonical key beside them.
      if (!c.empty() && c != key && !s.PRDiscoveries->contains(c)) idx.discoveries.try_emplace(std::move(c), key);
    }
  }
  FirstReferences(AnnouncedSorted(s), idx.announced);
  FirstReferences(DetectedSorted(s), idx.detected);
  return idx;
}

// The order of the lookups is the rule: a stored discovery, then a stored answer, then an
// announced and last a detected reference. Keeping the first spelling found stops one pull request
// from being filed under two keys. An address that is no pull request gives an empty string.
std::string DiscoveryURL(const State& s, std::string_view raw, const FilingIndex* index, PRKeyLookup* answers) {
  const std::string canonical = CanonicalPRURL(raw);
  if (canonical.empty()) return {};
  std::optional<FilingIndex> own_index;
  if (index == nullptr) index = &own_index.emplace(BuildFilingIndex(s));
  if (s.PRDiscoveries && s.PRDiscoveries->contains(canonical)) return canonical;
  // The index may be older than the state, as filing a page can erase discoveries, so a hit counts
  // only while its key is still stored.
  if (auto it = index->discoveries.find(canonical);
      it != index->discoveries.end() && s.PRDiscoveries && s.PRDiscoveries->contains(it->second))
    return it->second;
  std::optional<PRKeyLookup> own_answers;
  if (answers == nullptr) answers = &own_answers.emplace(s);
  if (std::string k = answers->Key(canonical); !k.empty()) return k;
  if (auto it = index->announced.find(canonical); it != index->announced.end()) return it->second;
  if (auto it = index->detected.find(canonical); it != index->detected.end()) return it->second;
  return canonical;
}

FiledKeys FiledPRKeys(const State* s) {
  FiledKeys out;
  if (s == nullptr) return out;
  out.reserve((s->PRDiscoveries ? s->PRDiscoveries->size() : 0) + (s->pr_keys ? s->pr_keys->size() : 0));
  if (s->PRDiscoveries) {
    for (const auto& [key, d] : *s->PRDiscoveries) {
      std::string c = CanonicalPRURL(key);
      if (c.empty()) continue;
      auto [it, added] = out.try_emplace(c, key);
      // A key spelled as its canonical form is never displaced; keys come in
      // byte order, so the first other one is the smallest.
      if (!added && it->second != c && key == c) it->second = key;
    }
  }
  const auto fill = [&](const std::map<std::string, std::string, std::less<>>& index) {
    for (const auto& [spelling, key] : index) {
      // Spellings other than the canonical are passed over, and try_emplace leaves the entries
      // from discoveries in place: where the two tables differ, the discovery's key wins.
      if (CanonicalPRURL(spelling) == spelling) out.try_emplace(spelling, key);
    }
  };
  if (s->pr_keys)
    fill(*s->pr_keys);
  else
    fill(IndexPRKeys(s->PRs));
  return out;
}

// Finds creates that returned no address and could have made this pull request: same repository,
// same head branch, unsettled and at most 24 hours old.
std::vector<std::string> MatchingNoURLCreates(const State& s, const PRDiscovery& d, Time request_at, Time now) {
  std::vector<std::string> out;
  if (!s.PendingPRCreates || IsZero(d.CreatedAt)) return out;
  for (const auto& [key, p] : *s.PendingPRCreates) {
    if (!p || p->ResultKind != "no_url" || p->Outcome == "minted" || p->Outcome == "expired") continue;
    if (p->RepositoryID != d.RepositoryID || p->Head != d.Head) continue;
    if (now - p->At > kCreateMatchWindow) continue;
    // The minute allows for clocks that differ. For a create at 12:00:00, a pull request created
    // at 11:59:10 matches and one at 11:58:50 does not; one created after the request was sent
    // never does.
    if (d.CreatedAt < p->At - kMinute || d.CreatedAt > request_at) continue;
    out.push_back(key);
  }
  return out;
}

void PutPRDiscovery(State& s, const DiscoveredPR& item, Time request_at, Time now, PutContext ctx) {
  std::optional<PRKeyLookup> answers_here;
  PRKeyLookup& answers = ctx.answers ? *ctx.answers : answers_here.emplace(s);
  const std::string key = DiscoveryURL(s, item.URL, ctx.filing, &answers);
  if (key.empty() || PRRepositoryID(key) != item.Discovery.RepositoryID) return;
  if (item.State != "open" && item.State != "merged" && item.State != "closed") return;
  PRDiscovery d = item.Discovery;

  const Ref<PRDiscovery>* stored_slot = nullptr;
  if (s.PRDiscoveries)
    if (auto it = s.PRDiscoveries->find(key); it != s.PRDiscoveries->end() && it->second) stored_slot = &it->second;
  // A copy of the reference, so the old record stays readable after its table entry is erased or
  // replaced below.
  const Ref<PRDiscovery> stored = stored_slot ? *stored_slot : nullptr;
  if (stored) {
    if (stored->LastSeenAt > now) return;  // a newer sighting is filed already
    d.FirstSeenAt = stored->FirstSeenAt;
    d.LastStateAskedAt = stored->LastStateAskedAt;
    const bool same_repo = stored->RepositoryID == d.RepositoryID;
    // A pull request first found through a pending branch keeps that source and its PendingKey
    // when a sweep sees it again; otherwise the link to the pending record would be lost.
    if (stored->Source == "pending_branch" && d.Source != "pending_branch" && same_repo) {
      d.Source = "pending_branch";
      d.PendingKey = stored->PendingKey;
    }
    if (d.Author.empty() && same_repo) d.Author = stored->Author;
    // Ownership is only ever added: a later page that does not show it cannot take it away.
    d.Own = d.Own || stored->Own;
    if (d.Source == "pending_branch" && same_repo) {
      if (d.Title.empty()) d.Title = stored->Title;
      // The stored head repository is reused only for the same branch name, since another branch
      // may live in another fork.
      if (d.Head == stored->Head && d.HeadRepositoryID.empty()) d.HeadRepositoryID = stored->HeadRepositoryID;
    }
  }

  // Has to come before the author check, because a matching create marks the pull request as own.
  const std::vector<std::string> minted = MatchingNoURLCreates(s, d, request_at, now);
  if (!minted.empty()) d.Own = true;
  std::optional<OwnPRURLs> own_here;
  OwnPRURLs& own = ctx.own ? *ctx.own : own_here.emplace(s);
  NoteOwn(key, d, own);

  const HandoffHeads none = NoHandoffs();
  const HandoffHeads* handed = ctx.handed;
  // Without handoff heads a stored pull request is not judged, as it may be kept for a handoff
  // that this call knows nothing of. A new one is judged as if there were none.
  const bool judge = handed != nullptr || !stored;
  if (handed == nullptr) handed = &none;
  if (judge && ByAnotherAuthor(key, &d, own, *handed)) {
    // One that was never stored is simply not filed; a stored one goes together with the rows that
    // depend on it.
    if (stored) {
      s.PRDiscoveries->erase(key);
      s.Mark("pr_discoveries", key);
      std::optional<ForgeRowDropper> dropper_here;
      (ctx.dropper ? *ctx.dropper : dropper_here.emplace(s)).Drop(key);
    }
    return;
  }

  if (IsZero(d.FirstSeenAt)) d.FirstSeenAt = now;
  d.LastSeenAt = now;
  if (!s.PRDiscoveries) s.PRDiscoveries.emplace();
  s.PRDiscoveries->insert_or_assign(key, std::make_shared<PRDiscovery>(d));
  s.Mark("pr_discoveries", key);

  Ref<PRState> answer;
  if (s.PRs) {
    if (auto it = s.PRs->find(answers.Key(key)); it != s.PRs->end()) answer = it->second;
    if (!answer)
      if (auto it = s.PRs->find(key); it != s.PRs->end()) answer = it->second;
  }
  // A settled answer is never overwritten by a sweep.
  if (!answer || (answer->At <= request_at && answer->State != "merged" && answer->State != "closed")) {
    // An answer newer than the request stays. With a page requested at 12:00:00 and an answer
    // dated 12:00:05, the page's older view is not written.
    PRState next;
    next.URL = key;
    next.State = item.State;
    // Dated by the request, not by its arrival, so the comparison above stays right for answers
    // that overlap.
    next.At = request_at;
    next.Title = d.Title;
    next.Author = d.Author;
    next.Detail = "the forge reports this pull request is " + item.State;
    if (!item.Mergeable.empty()) {
      next.Mergeable = MergeableWord(item.Mergeable);
      next.HeadSHA = item.HeadSHA;
      next.MergeableAt = request_at;
    } else if (answer) {
      // The mergeable word, the head it was judged on and its time move as one; mixing old and new
      // would tie a verdict to the wrong commit.
      next.Mergeable = answer->Mergeable;
      next.HeadSHA = answer->HeadSHA;
      next.MergeableAt = answer->MergeableAt;
    }
    next.Draft = item.Draft;
    if (answer) {
      if (!next.Draft) next.Draft = answer->Draft;
      // Check results belong to a commit: if the head moves from abc to def they are dropped, and
      // an empty head matches nothing.
      if (!next.HeadSHA.empty() && next.HeadSHA == answer->HeadSHA) {
        next.Checks = answer->Checks;
        next.ChecksAt = answer->ChecksAt;
      }
      // A page does not carry these, so they are copied over or the new record would lose them.
      next.Reviewers = answer->Reviewers;
      next.ReviewersKnown = answer->ReviewersKnown;
      next.Mission = answer->Mission;
      next.Sections = answer->Sections;
      next.SectionsVersion = answer->SectionsVersion;
      next.SectionsKey = answer->SectionsKey;
    }
    RecordPRAnswer(s, key, std::move(next), now);
  }

  // Runs once the discovery is stored. The "minted" outcome keeps MatchingNoURLCreates from
  // matching the same create again. The record is copied and swapped in, so other holders of the
  // old one see no change.
  for (const std::string& k : minted) {
    auto& slot = (*s.PendingPRCreates)[k];
    auto p = std::make_shared<PendingPRCreate>(*slot);
    p->Outcome = "minted";
    p->OutcomeAt = now;
    p->OutcomeDetail = std::string(kMintedByBranchDetail);
    p->URL = key;
    slot = std::move(p);
    s.Mark("pending_pr_creates", k);
  }
}

}  // namespace kesh::outputs
