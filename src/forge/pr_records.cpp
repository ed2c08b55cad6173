/*
 * Stores what the forge answers about pull requests and keeps the records that hang off those
 * answers in step: state changes, merge-conflict notices, openers and announced references. An
 * address may be stored under several spellings, so lookups go through PRComparisonKey and the
 * pr_keys and pr_twins indexes, which Publish builds and readers rebuild for themselves when they
 * are unset. RecordPRAnswer is the main way in: it merges a new answer with the previous one,
 * stores it, then records a notice and a transition. The repair functions at the end move
 * announced records from bare numbers to full addresses.
 */
#include "forge/pr_records.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "outputs/state/internal/records_json.h"
#include "forge/pr_address.h"
#include "outputs/state/references.h"
#include "outputs/state/state_ops.h"

namespace kesh::outputs {
namespace pr_internal {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool RecordSettled(const Ref<PRState>& r) { return r != nullptr && SettledPRState(r->State); }

template <class M>
const typename M::mapped_type* Find(const SharedTable<M>& t, std::string_view key) {
  if (!t) return nullptr;
  auto it = t->find(key);
  return it == t->end() ? nullptr : &it->second;
}

constexpr auto kThirtyDays = std::chrono::hours(24 * 30);

}  // namespace pr_internal

using pr_internal::Find;
using pr_internal::RecordSettled;

// "open" counts as settled: the word means the forge gave a definite state, not that the state is
// final. An empty state or "unknown" does not count.
bool SettledPRState(std::string_view state) {
  return state == "open" || state == "merged" || state == "closed";
}

// A reference that is no pull request address still gets a usable key, its normal form in lower
// case, so such references are compared without regard to capitals.
std::string PRComparisonKey(std::string_view ref) {
  std::string canon = CanonicalPRURL(ref);
  if (!canon.empty()) return canon;
  return pr_internal::LowerASCII(Normalise(ref));
}

// Picks one key to stand for all spellings of a pull request. A settled record beats an unsettled
// one; between equals the smaller key wins, so the choice does not depend on the order of the
// table.
std::map<std::string, std::string, std::less<>> IndexPRKeys(const Table<Ref<PRState>>& prs) {
  std::map<std::string, std::string, std::less<>> index;
  if (!prs) return index;
  for (const auto& [key, rec] : *prs) {
    const std::string ck = PRComparisonKey(key);
    auto it = index.find(ck);
    if (it == index.end()) {
      index.emplace(ck, key);
      continue;
    }
    const bool mine = RecordSettled(rec);
    const bool theirs = RecordSettled(prs->at(it->second));
    if ((mine && !theirs) || (mine == theirs && key < it->second)) it->second = key;
  }
  return index;
}

std::map<std::string, std::vector<std::string>, std::less<>> IndexPRTwins(
    const Table<Ref<PRState>>& prs) {
  std::map<std::string, std::vector<std::string>, std::less<>> groups;
  if (!prs) return groups;
  for (const auto& [key, rec] : *prs) groups[PRComparisonKey(key)].push_back(key);
  std::erase_if(groups, [](const auto& kv) { return kv.second.size() < 2; });
  for (auto& [ck, keys] : groups) std::sort(keys.begin(), keys.end());
  return groups;
}

void Publish(State& s) {
  s.pr_keys = IndexPRKeys(s.PRs);
  s.pr_twins = IndexPRTwins(s.PRs);
}

std::string FoldedPRKey(const State& s, std::string_view ref) {
  // No record to fold to: the comparison key, the costly part, is not made.
  if (s.pr_keys ? s.pr_keys->empty() : !s.PRs || s.PRs->empty()) return {};
  const std::string ck = PRComparisonKey(ref);
  if (s.pr_keys) {
    const std::string* k = Find(s.pr_keys, ck);
    return k ? *k : std::string();
  }
  const auto index = IndexPRKeys(s.PRs);
  auto it = index.find(ck);
  return it == index.end() ? std::string() : it->second;
}

// An exact match on the normal form wins even when its record is unsettled and another spelling
// has a settled one. Empty means that no spelling is stored.
std::string PRKey(const State* s, std::string_view ref) {
  if (s == nullptr) return {};
  std::string n = Normalise(ref);
  if (Find(s->PRs, n) != nullptr) return n;
  return FoldedPRKey(*s, n);
}

// Unlike PRKey, an unsettled record under the exact spelling does not hide a settled one under
// another: the second lookup goes through the index, which prefers settled records. Null means no
// settled answer was found.
Ref<PRState> ForgeAnswer(const State* s, std::string_view ref) {
  if (s == nullptr || !s->PRs || s->PRs->empty()) return nullptr;
  if (const Ref<PRState>* r = Find(s->PRs, Normalise(ref)); r && RecordSettled(*r)) return *r;
  const std::string folded = FoldedPRKey(*s, ref);
  if (const Ref<PRState>* r = Find(s->PRs, folded); r && RecordSettled(*r)) return *r;
  return nullptr;
}

std::vector<std::string> PRSpellings(const State& s, std::string_view ref) {
  const std::string key = PRKey(&s, ref);
  if (key.empty()) return {};
  std::vector<std::string> out = {key};
  const std::string ck = PRComparisonKey(key);
  auto add_group = [&](const std::vector<std::string>& group) {
    for (const std::string& k : group) {
      if (k != key) out.push_back(k);
    }
  };
  if (s.pr_twins) {
    if (const auto* g = Find(s.pr_twins, ck)) add_group(*g);
  } else {
    const auto twins = IndexPRTwins(s.PRs);
    if (auto it = twins.find(ck); it != twins.end()) add_group(it->second);
  }
  return out;
}

// Asks the record's state, then the state remembered from before an unsettled answer, then the
// transition seen last. The key must be spelled as stored; no folding happens here.
std::string LastKnownPRState(const State& s, std::string_view key) {
  if (const Ref<PRState>* r = Find(s.PRs, key); r && *r) {
    if (SettledPRState((*r)->State)) return (*r)->State;
    if (SettledPRState((*r)->LastKnown)) return (*r)->LastKnown;
  }
  if (const TransitionList* list = Find(s.PRTransitions, key)) {
    const PRTransition* latest = nullptr;
    for (const Ref<PRTransition>& t : *list) {
      if (t && (latest == nullptr || t->Seen > latest->Seen)) latest = t.get();
    }
    if (latest && SettledPRState(latest->To)) return latest->To;
  }
  return {};
}

void RecordPRAnswer(State& s, std::string_view url, PRState answer, Time now) {
  if (!s.PRs) s.PRs.emplace();
  std::string key = PRKey(&s, url);
  if (key.empty()) {
    key = std::string(url);
  } else {
    answer.URL = key;
  }
  // Has to be read before the new record is stored, since storing overwrites the state it comes
  // from.
  const std::string known = LastKnownPRState(s, key);
  const bool settled = SettledPRState(answer.State);
  bool change = false;
  std::string from;
  if (settled) {
    // A pull request first met as open is no news. First met as merged gives a transition with an
    // empty From; known open and now merged gives one from open to merged.
    if (known.empty()) {
      change = answer.State != "open";
    } else if (known != answer.State) {
      change = true;
      from = known;
    }
  }

  answer.LastKnown.clear();
  const Ref<PRState>* found = Find(s.PRs, key);
  const PRState* prev = found ? found->get() : nullptr;
  if (prev) {
    if (answer.Head.empty()) answer.Head = prev->Head;
    if (answer.HeadRepositoryID.empty()) answer.HeadRepositoryID = prev->HeadRepositoryID;
    if (IsZero(answer.CreatedAt)) answer.CreatedAt = prev->CreatedAt;
    if (answer.Author.empty()) answer.Author = prev->Author;
  }
  const Time taken = IsZero(answer.At) ? now : answer.At;
  if (settled) {
    // A head with no checks yet often gains them moments later: "none" is
    // believed only on the second look at the same head.
    if (answer.Checks == "none") {
      // Say head abc is answered with "none" twice. The first time Checks is cleared and
      // ChecksEmptyHead becomes abc; the second time the previous ChecksEmptyHead equals the head,
      // so "none" is kept. Without a head it cannot stand.
      const bool stands = prev && !answer.HeadSHA.empty() && answer.HeadSHA == prev->HeadSHA &&
                          (prev->Checks == "none" || prev->ChecksEmptyHead == answer.HeadSHA);
      if (!stands) {
        answer.Checks.clear();
        answer.ChecksEmptyHead = answer.HeadSHA;
      }
    }
    // Keeps the branch below from refilling Checks with the previous result for the same head,
    // which would also overwrite the marker just set.
    const bool held_back = !answer.ChecksEmptyHead.empty() && answer.Checks.empty();
    if (!held_back) {
      // Earlier checks are carried over for the same head only, since a new commit has not earned
      // them. The marker goes along, so that an answer silent about checks does not restart the
      // wait for a second "none".
      if (answer.Checks.empty() && prev && !answer.HeadSHA.empty() &&
          prev->HeadSHA == answer.HeadSHA) {
        answer.Checks = prev->Checks;
        answer.ChecksAt = prev->ChecksAt;
        answer.ChecksEmptyHead = prev->ChecksEmptyHead;
      } else if (!answer.Checks.empty() && IsZero(answer.ChecksAt)) {
        answer.ChecksAt = taken;
      }
    }
    if (!answer.Mergeable.empty() && IsZero(answer.MergeableAt)) answer.MergeableAt = taken;
  } else {
    // An unsettled answer must not erase what is known. If open is followed by unknown, LastKnown
    // becomes open, and a later merged is still seen as a change from open.
    answer.LastKnown = known;
    if (prev) {
      if (answer.Title.empty()) answer.Title = prev->Title;
      if (answer.SectionsVersion == 0) {
        answer.Sections = prev->Sections;
        answer.SectionsVersion = prev->SectionsVersion;
        answer.SectionsKey = prev->SectionsKey;
      }
      // The verdict, its head and its time move together: a verdict paired with another head would
      // describe a commit it was not given for.
      if (answer.Mergeable.empty()) {
        answer.Mergeable = prev->Mergeable;
        answer.HeadSHA = prev->HeadSHA;
        answer.MergeableAt = prev->MergeableAt;
      }
      if (!answer.Draft) answer.Draft = prev->Draft;
      if (answer.Checks.empty()) {
        answer.Checks = prev->Checks;
        answer.ChecksAt = prev->ChecksAt;
      }
    }
  }

  auto stored = std::make_shared<const PRState>(std::move(answer));
  if (s.PRs->insert_or_assign(key, stored).second) {
    // A key alone under its spelling stands for it and joins no twins; any
    // other new key makes the carried-over indexes stale, and readers build
    // them on the spot until the next publish.
    const std::string ck = PRComparisonKey(key);
    if (s.pr_keys && s.pr_twins && !s.pr_keys->contains(ck) && !s.pr_twins->contains(ck)) {
      s.pr_keys->emplace(ck, key);
    } else {
      s.pr_keys.reset();
      s.pr_twins.reset();
    }
  }
  s.Mark("prs", key);
  RecordMergeConflict(s, key, *stored, now);

  if (change) {
    auto t = std::make_shared<PRTransition>();
    t->From = from;
    t->To = stored->State;
    // At is when the forge says the state changed, Seen when it was learned here. Ordering and
    // pruning go by Seen, so a change reported late still counts as new.
    t->At = IsZero(stored->ChangedAt) ? now : stored->ChangedAt;
    t->Seen = now;
    t->SHA = stored->MergeCommit;
    if (!s.PRTransitions) s.PRTransitions.emplace();
    (*s.PRTransitions)[key].push_back(std::move(t));
    PrunePRTransitions(s, now);
  }
}

// Rebuilds the whole shelf from the entries worth keeping. Unsettled transitions do not go by age;
// settled ones go after thirty days, or at once when they have no settling time. A key left
// without entries vanishes.
void PrunePRTransitions(State& s, Time now) {
  s.MarkShelf("pr_transitions");
  struct Held {
    std::string key;
    Ref<PRTransition> t;
  };
  std::vector<Held> kept;
  if (s.PRTransitions) {
    for (const auto& [key, list] : *s.PRTransitions) {
      for (const Ref<PRTransition>& t : list) {
        if (!t) continue;
        const bool old = !t->Settled.empty() &&
                         (IsZero(t->SettledAt) || now - t->SettledAt > pr_internal::kThirtyDays);
        if (!old) kept.push_back({key, t});
      }
    }
  }
  if (kept.size() > kMaxPRTransitions) {
    // Sorts what may be lost first to the front: settled before unsettled, then the earliest seen.
    // With two entries over the limit the first two are erased, so unsettled ones are touched once
    // the settled ones run out.
    std::stable_sort(kept.begin(), kept.end(), [](const Held& a, const Held& b) {
      const bool sa = !a.t->Settled.empty();
      const bool sb = !b.t->Settled.empty();
      if (sa != sb) return sa;
      return a.t->Seen < b.t->Seen;
    });
    kept.erase(kept.begin(), kept.end() - kMaxPRTransitions);
  }
  std::map<std::string, TransitionList, std::less<>> rebuilt;
  for (Held& h : kept) rebuilt[h.key].push_back(std::move(h.t));
  for (auto& [key, list] : rebuilt) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a->Seen < b->Seen; });
  }
  s.PRTransitions = std::move(rebuilt);
}

std::vector<PendingPRTransition> UnsettledPRTransitions(const State& s) {
  std::vector<PendingPRTransition> out;
  if (!s.PRTransitions) return out;
  for (const auto& [key, list] : *s.PRTransitions) {
    for (const Ref<PRTransition>& t : list) {
      if (t && t->Settled.empty()) out.push_back({key, *t});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.T.Seen != b.T.Seen) return a.T.Seen < b.T.Seen;
    return a.URL < b.URL;
  });
  return out;
}

Ref<PRTransition> FindPRTransition(const State& s, const PendingPRTransition& p) {
  if (const TransitionList* list = Find(s.PRTransitions, p.URL)) {
    for (const Ref<PRTransition>& t : *list) {
      if (t && t->To == p.T.To && t->Seen == p.T.Seen) return t;
    }
  }
  return nullptr;
}

bool NewerPRTransition(const State& s, const PendingPRTransition& p) {
  if (const TransitionList* list = Find(s.PRTransitions, p.URL)) {
    for (const Ref<PRTransition>& t : *list) {
      if (t && t->Seen > p.T.Seen) return true;
    }
  }
  return false;
}

bool WasTold(const PRTransition& t, std::string_view session) {
  return std::find(t.Told.begin(), t.Told.end(), session) != t.Told.end();
}

bool WasTold(const PRMergeConflictNotice& n, std::string_view session) {
  return std::find(n.Told.begin(), n.Told.end(), session) != n.Told.end();
}

// Any state other than closed or merged is worded as a reopening, and the flag is false for that
// case alone. A commit is cut to seven characters: 0123456789 becomes 0123456.
ChangeWords PRChangeWords(std::string_view to, Time at, std::string_view sha) {
  const std::string when = FormatLayout(at, "2006-01-02 15:04") + " UTC";
  if (to == "closed") return {"was closed without merging at " + when, true};
  if (to == "merged") {
    std::string words = "was merged at " + when;
    std::string_view trimmed = TrimSpace(sha);
    if (!trimmed.empty()) words += " as " + std::string(trimmed.substr(0, 7));
    return {words, true};
  }
  return {"was reopened at " + when, false};
}

std::map<std::string, std::string, std::less<>> FoldPRAlias(const Table<std::string>& alias) {
  std::map<std::string, std::string, std::less<>> out;
  if (!alias) return out;
  // Keys come in ascending order: the first of each comparison key is the
  // smallest.
  for (const auto& [key, target] : *alias) out.try_emplace(PRComparisonKey(key), target);
  return out;
}

// Groups the sessions that opened each pull request. Detected records take precedence: once a pull
// request has one with a session, announcements of it are left out. The keys come from
// PRComparisonKey, so lookups must use it too.
std::map<std::string, std::vector<PROpener>, std::less<>> PROpenersIndex(const State& s) {
  struct Entry {
    Time at;
    std::string id;
    std::string session_key;
    PROpener opener;
  };
  std::map<std::string, std::vector<Entry>, std::less<>> groups;
  if (s.Detected) {
    for (const auto& [id, d] : *s.Detected) {
      if (!d || d->Kind != "pull_request" || d->Session.empty()) continue;
      groups[PRComparisonKey(d->Ref)].push_back(
          {d->At, d->ID, d->Session, PROpener{.Session = d->Session, .At = d->At}});
    }
  }
  // A snapshot from before any announcement is added. Testing groups itself would make the first
  // announcement of a pull request shut out the second.
  const std::set<std::string, std::less<>> detected_side = [&] {
    std::set<std::string, std::less<>> keys;
    for (const auto& [ck, g] : groups) keys.insert(ck);
    return keys;
  }();
  if (s.Announced) {
    std::optional<std::map<std::string, std::string, std::less<>>> folded;
    for (const auto& [id, a] : *s.Announced) {
      if (!a || a->Kind != "pull_request") continue;
      const std::string n = Normalise(a->Ref);
      std::string target = n;
      if (const std::string* t = Find(s.PRAlias, n)) {
        target = *t;
      } else if (s.PRAlias && !s.PRAlias->empty()) {
        if (!folded) folded = FoldPRAlias(s.PRAlias);
        if (auto it = folded->find(PRComparisonKey(n)); it != folded->end()) target = it->second;
      }
      const std::string ck = PRComparisonKey(target);
      if (detected_side.contains(ck)) continue;
      // A native session gets a prefix so it is not mistaken for an ordinary one. With neither,
      // the key is the bare "native:", which is skipped below because it names nobody.
      const std::string session_key =
          a->Session.empty() ? "native:" + a->NativeSession : a->Session;
      groups[ck].push_back({a->At, a->ID, session_key,
                            PROpener{.Session = a->Session, .Native = a->NativeSession,
                                     .Runtime = a->Runtime,
                                     .Agent = std::string(TrimSpace(a->Agent)), .At = a->At}});
    }
  }
  std::map<std::string, std::vector<PROpener>, std::less<>> index;
  for (auto& [ck, entries] : groups) {
    // The order decides which record of a session survives, as the loop below keeps the first and
    // skips later ones.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return NewerFirst(a.at, a.id, b.at, b.id);
    });
    std::set<std::string> used;
    std::vector<PROpener>& out = index[ck];
    for (Entry& e : entries) {
      if (e.session_key == "native:" || !used.insert(e.session_key).second) continue;
      out.push_back(std::move(e.opener));
    }
  }
  return index;
}

std::vector<PROpener> PROpeners(const State& s, std::string_view url) {
  auto index = PROpenersIndex(s);
  auto it = index.find(PRComparisonKey(url));
  return it == index.end() ? std::vector<PROpener>{} : std::move(it->second);
}

// ---- Merge-conflict notices ---------------------------------------------------

void RecordMergeConflict(State& s, std::string_view key, const PRState& answer, Time now) {
  if (answer.State != "open" || answer.Mergeable != "conflicting") return;
  // One notice per pull request and head: a conflict on head abc is reported once, and a push that
  // makes the head def can raise another.
  const std::string notice_key = std::string(key) + "#" + answer.HeadSHA;
  if (const auto* existing = Find(s.PRMergeConflictNotices, notice_key); existing && *existing) {
    // A notice set aside before any session was told is replaced by a fresh one, otherwise nobody
    // would hear of a conflict that came back.
    const bool unheard = (*existing)->Settled == "superseded" && (*existing)->Told.empty();
    if (!unheard) return;
  }
  auto n = std::make_shared<PRMergeConflictNotice>();
  n->URL = std::string(key);
  n->HeadSHA = answer.HeadSHA;
  n->At = answer.MergeableAt;
  n->Seen = now;
  if (!s.PRMergeConflictNotices) s.PRMergeConflictNotices.emplace();
  s.PRMergeConflictNotices->insert_or_assign(notice_key, std::move(n));
  s.Mark("pr_merge_conflict_notices", notice_key);
}

// Doubt keeps the conflict standing: an empty verdict, or an unknown state last known as open,
// does not end it, and a row without a head matches any. A row that has moved from head abc to def
// ends the one for abc.
bool MergeConflictStands(const State& s, std::string_view url, std::string_view head) {
  const Ref<PRState>* found = Find(s.PRs, url);
  if (found == nullptr || *found == nullptr) return false;
  const PRState& r = **found;
  const bool open = r.State == "open" || (r.State == "unknown" && r.LastKnown == "open");
  return open && r.Mergeable != "mergeable" && (r.HeadSHA.empty() || r.HeadSHA == head);
}

bool MergeConflictStillNews(const State& s, const PendingPRMergeConflict& p) {
  return MergeConflictStands(s, p.N.URL, p.N.HeadSHA);
}

std::vector<PendingPRMergeConflict> UnsettledPRMergeConflicts(const State& s) {
  std::vector<PendingPRMergeConflict> out;
  if (!s.PRMergeConflictNotices) return out;
  for (const auto& [key, n] : *s.PRMergeConflictNotices) {
    if (n && n->Settled.empty()) out.push_back({key, *n});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.N.Seen != b.N.Seen) return a.N.Seen < b.N.Seen;
    return a.Key < b.Key;
  });
  return out;
}

void PruneMergeConflictsWithoutRow(State& s) {
  if (!s.PRMergeConflictNotices) return;
  for (auto it = s.PRMergeConflictNotices->begin(); it != s.PRMergeConflictNotices->end();) {
    const Ref<PRState>* row = it->second ? Find(s.PRs, it->second->URL) : nullptr;
    if (row != nullptr && *row != nullptr) {
      ++it;
      continue;
    }
    s.Mark("pr_merge_conflict_notices", it->first);
    it = s.PRMergeConflictNotices->erase(it);
  }
}

// ---- Repairs -------------------------------------------------------------------

std::string PRObservationKey(const Detected& d) {
  // A record always encodes: it holds no floats and no raw JSON.
  return Sha256Hex(json::Encode(d).value_or(""));
}

// Moves a detected record to the repairs shelf, provided the table still holds exactly what the
// caller judged: the two are compared by the hash of their encoding. Returns false, with nothing
// changed, when the record is null, gone or different, or when the shelf is full.
bool DisprovePRObservation(State& s, const Ref<outputs::Detected>& old, std::string_view why,
                           Time now) {
  if (!old) return false;
  const Ref<outputs::Detected>* current = Find(s.Detected, old->ID);
  if (current == nullptr || *current == nullptr) return false;
  const std::string key = PRObservationKey(*old);
  if (PRObservationKey(**current) != key) return false;
  // At the limit a key already present may still be written, since replacing it does not make the
  // shelf grow.
  if (s.PRObservationRepairs && s.PRObservationRepairs->size() >= kMaxPRObservationRepairs &&
      !s.PRObservationRepairs->contains(key)) {
    return false;
  }
  auto rep = std::make_shared<PRObservationRepair>();
  rep->Original = *old;
  rep->Reason = std::string(why);
  rep->At = now;
  rep->Work = "pending provenance check";
  rep->Notices = "pending notice check";
  if (!s.PRObservationRepairs) s.PRObservationRepairs.emplace();
  s.PRObservationRepairs->insert_or_assign(key, std::move(rep));
  const std::string id = old->ID;
  s.Detected->erase(s.Detected->find(id));
  s.Mark("detected", id);
  s.Mark("pr_observation_repairs", key);
  return true;
}

// Fills gaps in into and leaves what it has, with two exceptions: the longer title wins, a tie
// keeping the present one, and the earlier time wins. ID, Ref and Kind are untouched, so the
// caller decides which identity survives.
void MergeAnnounced(outputs::Announced& into, const outputs::Announced& from) {
  if (TrimSpace(from.Title).size() > TrimSpace(into.Title).size()) into.Title = from.Title;
  if (!IsZero(from.At) && (IsZero(into.At) || into.At > from.At)) into.At = from.At;
  auto fill = [](std::string& to, const std::string& with) {
    if (TrimSpace(to).empty()) to = with;
  };
  fill(into.Agent, from.Agent);
  fill(into.Session, from.Session);
  fill(into.NativeSession, from.NativeSession);
  fill(into.Runtime, from.Runtime);
  fill(into.SessionSource, from.SessionSource);
  fill(into.Cwd, from.Cwd);
  fill(into.Branch, from.Branch);
  fill(into.Audience, from.Audience);
  fill(into.Supersedes, from.Supersedes);
  fill(into.Source, from.Source);
  fill(into.VersionKind, from.VersionKind);
  fill(into.VersionValue, from.VersionValue);
  if (!into.Check) into.Check = from.Check;
  if (into.Authors.empty()) into.Authors = from.Authors;
}

void CarryMarkers(State& s, std::string_view old_id, std::string_view new_id) {
  if (old_id.empty() || new_id.empty() || old_id == new_id) return;
  if (const Time* t = Find(s.Reviewed, old_id); t && !s.Reviewed->contains(new_id)) {
    const Time at = *t;
    s.Reviewed->emplace(std::string(new_id), at);
  }
  if (const Ref<Verdict>* v = Find(s.Verdicts, old_id); v && *v && !s.Verdicts->contains(new_id)) {
    const Ref<Verdict> copy = *v;
    s.Verdicts->emplace(std::string(new_id), copy);
  }
}

void RepairBareNumberPRs(State& s) {
  if (s.PRRefsRepaired) return;
  // Set before the early return below, so a state without announcements counts as repaired too and
  // later calls do nothing.
  s.PRRefsRepaired = true;
  // Bare number to the addresses known with it. If 12 is known for one repository, a bare 12 can
  // take that address; if two repositories have a 12, the number alone settles nothing.
  std::map<std::string, std::set<std::string>> by_number;
  auto index = [&](std::string_view ref) {
    const std::string n = PRNumberOfURL(ref);
    if (!n.empty()) by_number[n].insert(Normalise(ref));
  };
  if (s.Announced) {
    for (const auto& [id, a] : *s.Announced) {
      if (a && a->Kind == "pull_request") index(a->Ref);
    }
  }
  if (s.Detected) {
    for (const auto& [id, d] : *s.Detected) {
      if (d && d->Kind == "pull_request") index(d->Ref);
    }
  }
  if (s.PRAlias) {
    for (const auto& [k, target] : *s.PRAlias) index(target);
  }
  if (!s.Announced) return;

  std::vector<std::string> ids;
  for (const auto& [id, a] : *s.Announced) ids.push_back(id);
  for (const std::string& id : ids) {
    auto it = s.Announced->find(id);
    if (it == s.Announced->end() || !it->second) continue;
    const Ref<outputs::Announced> a = it->second;
    if (a->Kind != "pull_request") continue;
    const std::string n = BarePRNumber(a->Ref);
    if (n.empty()) continue;
    std::string addr;
    if (const std::string* alias = Find(s.PRAlias, Normalise(a->Ref))) {
      addr = *alias;
    } else if (std::string url = PRURLFor(a->Cwd, a->Ref); !url.empty()) {
      addr = url;
    } else if (auto known = by_number.find(n); known != by_number.end() && known->second.size() == 1) {
      addr = *known->second.begin();
    } else {
      continue;
    }
    const std::string new_id = ID(Resolve(a->Cwd, addr));
    // Going on here would erase the record just written under the same id.
    if (new_id == id) continue;
    outputs::Announced moved = *a;
    moved.Ref = addr;
    if (const Ref<outputs::Announced>* there = Find(s.Announced, new_id); there && *there) {
      outputs::Announced merged = **there;
      MergeAnnounced(merged, moved);
      s.Announced->insert_or_assign(new_id, std::make_shared<const outputs::Announced>(merged));
    } else {
      moved.ID = new_id;
      s.Announced->insert_or_assign(new_id, std::make_shared<const outputs::Announced>(moved));
    }
    s.Announced->erase(id);
    CarryMarkers(s, id, new_id);
  }
}

// Stores rec after taking in announcements that gave the same number without an address, from the
// same session or folder. Returns the ids it absorbed. When rec is not a pull request or its
// reference yields no number, nothing is stored.
std::vector<std::string> FoldBareNumberInto(State& s, outputs::Announced rec) {
  std::vector<std::string> folded;
  if (rec.Kind != "pull_request") return folded;
  const std::string n = PRNumberOfURL(rec.Ref);
  if (n.empty()) return folded;
  if (!s.Announced) s.Announced.emplace();
  std::vector<std::string> ids;
  for (const auto& [id, a] : *s.Announced) {
    if (id == rec.ID || !a || a->Kind != "pull_request" || BarePRNumber(a->Ref) != n) continue;
    // Empty fields are no match, otherwise two records that both lack a session would pass for
    // one.
    const bool same_session = !rec.Session.empty() && a->Session == rec.Session;
    const bool same_folder = !rec.Cwd.empty() && a->Cwd == rec.Cwd;
    if (same_session || same_folder) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    MergeAnnounced(rec, *s.Announced->at(id));
    s.Announced->erase(id);
    CarryMarkers(s, id, rec.ID);
    folded.push_back(id);
  }
  // Copied first: rec is moved from in the same call, and the order in which arguments are
  // evaluated is not fixed.
  const std::string id = rec.ID;
  s.Announced->insert_or_assign(id, std::make_shared<const outputs::Announced>(std::move(rec)));
  return folded;
}

}  // namespace kesh::outputs
