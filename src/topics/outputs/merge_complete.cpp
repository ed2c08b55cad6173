/*
 * Completes handed-off tasks whose own pull request the forge reports as merged. ownMerges ties
 * each hand-off to a single pull request, settles those shared by several tasks, and records the
 * reference before a task may go on. completeOne then works on that result through the pass state,
 * completing a task's predecessors first. MergeMemo outlives the single pass: it holds the
 * attempts per task and the warnings already given, so a failure is retried up to kMergeTries and
 * a warning is not repeated on each pass.
 */
#include "topics/outputs/merge_complete.h"

#include <algorithm>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "forge/pr_records.h"
#include "topics/outputs/handoffs.h"
#include "topics/outputs/scan.h"
#include "work/store.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// The key of the one-time warning about a failed group read; no task id or
// comparison key starts with a NUL byte.
const std::string kMergeGroupsKey = std::string(1, '\0') + "groups";

// Repository names match without regard to case, while kind and id must be equal exactly.
bool MergeSameRef(const kesh::work::Ref& a, const kesh::work::Ref& b) {
  return a.Kind == b.Kind && EqualFold(a.Repo, b.Repo) && a.ID == b.ID;
}

void MergeLine(engine::Engine& e, const std::string& line) { FoldSay(e, line + "\n"); }

std::string MergeObserver(std::string_view url) {
  return url.find("github.com/") != std::string_view::npos ? "GitHub" : "the forge";
}

}  // namespace

// Both sides are brought to the comparison key first, so another spelling of the same pull request
// matches too.
bool ownMerge::names(std::string_view key) const {
  const std::string want = out::PRComparisonKey(key);
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return out::PRComparisonKey(k) == want; });
}

MergeMemo& MergeMemoOf(engine::Engine& e) { return e.Needs().StateOf<MergeMemo>(); }

MergeWork MergeWorkOf(engine::Engine& e) {
  MergeMemo& m = MergeMemoOf(e);
  // A function set in the memo replaces the whole lookup. In either case members may be null, and
  // ownMerges checks them before use.
  if (m.work) return m.work();
  MergeWork w;
  w.fold = FoldStoreOf(e);
  const engine::WorkCapabilities caps = e.Needs().WorkStoreCapabilities();
  w.mc = caps.merges;
  w.groups = caps.groups;
  return w;
}

// The first merged spelling in the order of keys wins. An empty key means that none is merged,
// which is how the callers test for it.
std::pair<std::string, out::Ref<out::PRState>> mergedKey(const out::State* st, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    out::Ref<out::PRState> a = out::ForgeAnswer(st, k);
    if (a && a->State == "merged") return {k, a};
  }
  return {"", nullptr};
}

// Speaks on the first failure and again once the limit is reached; tries in between are counted
// silently. The count goes up even when say is empty. Callers stop trying at kMergeTries, which
// keeps the closing line from coming back on later passes.
void countTry(std::map<std::string, int>& tries, const std::string& task, const std::string& first,
              const std::string& giveUp, const MergeSay& say) {
  const int n = ++tries[task];
  if (!say) return;
  if (n == 1) say(first + " (try 1 of " + std::to_string(kMergeTries) + ")\n");
  if (n >= kMergeTries) say(giveUp + " after " + std::to_string(n) + " tries; a session completes it\n");
}

// Decides whether tasks sharing a pull request belong together. Either all have the same non-empty
// session and at least one has a group entry, or the group entries link them all. Ended tasks
// outside the list can serve as links: if A and B both name the ended X, parent[A] and parent[B]
// become X and the two are one. The returned map lists, per task, the members among the given
// tasks to complete before it.
std::pair<std::map<std::string, std::vector<std::string>>, bool> oneGroup(
    const std::vector<std::string>& tasks, const kesh::work::Groups& groups,
    const std::map<std::string, std::string>& handedBy) {
  const std::set<std::string> given(tasks.begin(), tasks.end());
  std::map<std::string, std::string> parent;
  auto find = [&parent](std::string id) {
    std::string root = id;
    for (auto it = parent.find(root); it != parent.end() && it->second != root; it = parent.find(root))
      root = it->second;
    // Points every step of the path straight at the root; an id without a parent entry is its own
    // root.
    while (id != root) {
      std::string next = parent.count(id) ? parent[id] : root;
      parent[id] = root;
      id = next;
    }
    return root;
  };
  auto sessionOf = [&handedBy](const std::string& id) {
    auto it = handedBy.find(id);
    return it == handedBy.end() ? std::string() : it->second;
  };
  std::map<std::string, std::vector<std::string>> after;
  bool claimed = false, oneSession = true;
  const std::string firstSession = tasks.empty() ? "" : sessionOf(tasks.front());
  for (const std::string& id : tasks) {
    const std::string s = sessionOf(id);
    // A task with no known session rules out the shared-session case, even if all of them lack
    // one.
    if (s.empty() || s != firstSession) oneSession = false;
    auto of = groups.Of.find(id);
    if (of == groups.Of.end()) continue;
    for (const std::string& m : of->second) {
      // Set before the filters below, so a member that is skipped still counts as a group entry.
      claimed = true;
      if (m == id) continue;
      const bool inside = given.contains(m);
      if (!inside && !groups.Ended.contains(m)) continue;
      // An ended member links tasks but is not a predecessor, as there is nothing left to
      // complete.
      if (inside) after[id].push_back(m);
      const std::string ra = find(id), rb = find(m);
      if (ra != rb) parent[ra] = rb;
    }
  }
  bool one = oneSession && claimed;
  if (!one && !tasks.empty()) {
    const std::string root = find(tasks.front());
    one = std::all_of(tasks.begin(), tasks.end(), [&](const std::string& id) { return find(id) == root; });
  }
  if (!one) return {{}, false};
  return {std::move(after), true};
}

// Returns the pull request when exactly one counts. Both none and several give false, but several
// are also reported, once per task.
std::tuple<std::string, kesh::work::Ref, bool> ownPullRequest(engine::Engine& e, const kesh::work::HandedOffBranch& b,
                                                        const out::State& st, const std::vector<prCandidate>& cands) {
  int count = 0;
  std::string lastURL;
  std::optional<kesh::work::Ref> last;
  for (const prCandidate& c : cands) {
    std::optional<kesh::work::Ref> r = c.joins(b);
    if (!r) continue;
    if (last && MergeSameRef(*last, *r)) continue;
    out::Ref<out::PRState> a = out::ForgeAnswer(&st, out::PRKey(&st, c.url));
    // A closed pull request is passed over unless another spelling of it has a merged answer. One
    // closed and one open candidate thus leave a count of 1.
    if (a && a->State == "closed" && mergedKey(&st, out::PRSpellings(st, c.url)).first.empty()) continue;
    ++count;
    lastURL = c.url;
    last = std::move(*r);
  }
  if (count == 1) return {lastURL, *last, true};
  if (count >= 2 && MergeMemoOf(e).mergeSaid.insert(b.TaskID).second)
    MergeLine(e, "kesh: " + b.TaskID + " names " + std::to_string(count) +
                     " pull requests as its own; Kesh completes it on none");
  return {"", kesh::work::Ref{}, false};
}

// No value means that merges can't be completed here at all, for want of the capability or the
// state; an empty map means there is nothing to complete in this pass.
std::optional<std::map<std::string, ownMerge>> ownMerges(engine::Engine& e, const out::State* st, Time now) {
  MergeWork w = MergeWorkOf(e);
  if (w.mc == nullptr || st == nullptr) return std::nullopt;
  std::map<std::string, ownMerge> got;
  // Most ticks hold no merged answer at all: no candidate can have one then.
  const bool anyMergedAnswer = st->PRs && std::any_of(st->PRs->begin(), st->PRs->end(), [](const auto& kv) {
    return kv.second && kv.second->State == "merged";
  });
  if (!anyMergedAnswer) return got;
  const std::vector<prCandidate> cands = handoffCandidates(st);
  // A merged answer may belong to a pull request no candidate names; checking this first saves
  // reading the hand-offs.
  const bool anyMerged = std::any_of(cands.begin(), cands.end(), [&](const prCandidate& c) {
    return !mergedKey(st, out::PRSpellings(*st, c.url)).first.empty();
  });
  if (!anyMerged) return got;

  std::vector<kesh::work::HandedOffBranch> list;
  // A finished read from elsewhere in the pass is reused. If it failed, the pass ends here with an
  // empty map and no second attempt.
  if (std::shared_ptr<const HandoffRead> read = TakeHandoffs(e); read && read->done) {
    if (read->err) return got;
    list = read->list;
  } else {
    if (!w.fold) return got;
    Result<std::vector<kesh::work::HandedOffBranch>> fresh = w.fold->HandedOffBranches(Context::Background());
    sayHandoffErr(e, fresh ? std::nullopt : std::optional<Error>(fresh.error()));
    if (!fresh) return got;
    list = std::move(*fresh);
  }

  MergeMemo& memo = MergeMemoOf(e);
  std::set<std::string> toRecord;
  std::map<std::string, std::vector<std::string>> byKey;
  std::map<std::string, std::string> handedBy;
  for (const kesh::work::HandedOffBranch& b : list) {
    auto [url, ref, ok] = ownPullRequest(e, b, *st, cands);
    if (!ok) continue;
    std::vector<std::string> keys = out::PRSpellings(*st, url);
    if (keys.empty()) continue;
    got[b.TaskID] = ownMerge{.keys = std::move(keys), .ref = ref, .heldFor = std::string(TrimSpace(b.HeldFor))};
    // The same reference from a source other than "session" does not count as recorded and is
    // written again under that source.
    const bool recorded = std::any_of(b.Refs.begin(), b.Refs.end(), [&](const kesh::work::Ref& have) {
      return have.Source == "session" && MergeSameRef(have, ref);
    });
    if (!recorded) toRecord.insert(b.TaskID);
    // Grouping by comparison key brings tasks together that spell one pull request differently.
    byKey[out::PRComparisonKey(url)].push_back(b.TaskID);
    handedBy[b.TaskID] = b.Session;
  }

  std::vector<std::string> shared;
  for (const auto& [key, tasks] : byKey)
    if (tasks.size() > 1) shared.insert(shared.end(), tasks.begin(), tasks.end());
  kesh::work::Groups groups;
  bool groupsFailed = false;
  if (!shared.empty() && w.groups != nullptr) {
    Result<kesh::work::Groups> g = w.groups->GroupsOf(Context::Background(), shared);
    if (g) {
      // A successful read clears the mark, so a later failure is reported again.
      memo.mergeSaid.erase(kMergeGroupsKey);
      groups = std::move(*g);
    } else {
      groupsFailed = true;
      if (memo.mergeSaid.insert(kMergeGroupsKey).second)
        MergeLine(e, "kesh: reading the groups of the pull requests several hand-offs share: " + g.error().text() +
                         "; Kesh completes none of their tasks this pass");
    }
  }
  for (const auto& [key, tasks] : byKey) {
    if (tasks.size() < 2) continue;
    if (groupsFailed) {
      // With the groups unknown, the tasks sharing a pull request are dropped for this pass; tasks
      // with one to themselves remain.
      for (const std::string& t : tasks) got.erase(t);
      continue;
    }
    auto [after, one] = oneGroup(tasks, groups, handedBy);
    if (one) {
      for (const std::string& t : tasks)
        if (auto it = after.find(t); it != after.end()) got[t].after = it->second;
      continue;
    }
    // Copied before the erase below removes the record. The list of keys is never empty here, as
    // hand-offs without spellings were skipped above.
    const std::string first = got[tasks.front()].keys.front();
    for (const std::string& t : tasks) got.erase(t);
    if (memo.mergeSaid.insert(key).second)
      MergeLine(e, "kesh: " + first + " is joined by " + std::to_string(tasks.size()) + " handed-off tasks (" +
                       Join(tasks, ", ") + "); Kesh completes none of them on its merge");
  }

  // Runs after the shared pull requests are settled, so nothing is recorded for a task dropped
  // there.
  for (const std::string& id : toRecord) {
    auto it = got.find(id);
    if (it == got.end()) continue;
    if (mergedKey(st, it->second.keys).first.empty() || memo.mergeRefTries[id] >= kMergeTries) {
      // The lookup with [] creates a zero entry for an unknown task; it is removed so that the
      // memo holds real failures only.
      if (memo.mergeRefTries[id] == 0) memo.mergeRefTries.erase(id);
      got.erase(it);
      continue;
    }
    const std::string first = it->second.keys.front();
    Status rec = w.fold ? w.fold->RecordTouched(Context::Background(), id, {}, {it->second.ref}, "session", now)
                        : Status(Fail(Code::kFailedPrecondition, "no work store"));
    if (!rec) {
      // Without its recorded reference the task must not reach completeOne. It is gone from this
      // result and gets another try on a later pass.
      got.erase(it);
      countTry(memo.mergeRefTries, id,
               "kesh: could not record " + first + " as " + id + "'s own pull request: " + rec.error().text(),
               "kesh: gave up recording " + first + " as " + id + "'s own pull request",
               [&e](std::string_view l) { FoldSay(e, l); });
      continue;
    }
    memo.mergeRefTries.erase(id);
  }
  return got;
}

std::pair<std::optional<completedByMerge>, bool> completeOne(engine::Engine& e, const Context& ctx, mergePass& p,
                                                             const std::string& task) {
  if (auto it = p.completed.find(task); it != p.completed.end()) return {it->second, true};
  auto own = p.own.find(task);
  // A task that failed earlier in this pass is not tried again, even when another task lists it as
  // a predecessor.
  if (own == p.own.end() || p.mc == nullptr || p.tried.contains(task)) return {std::nullopt, false};
  if (!own->second.after.empty() && !p.ordering.contains(task)) {
    // Marked before the recursion: if A and B name each other, the second visit to A skips its
    // predecessors and the recursion ends. A predecessor that can't be completed does not hold the
    // task back.
    p.ordering.insert(task);
    const std::vector<std::string> after = own->second.after;
    for (const std::string& id : after) {
      auto [done, ok] = completeOne(e, ctx, p, id);
      if (ok && done && done->told.empty()) {
        done->first = true;
        // The returned record is a copy, so the changed mark has to be written back to the pass.
        p.completed[id] = *done;
      }
    }
  }
  MergeMemo& memo = MergeMemoOf(e);
  auto [key, answer] = mergedKey(p.st, own->second.keys);
  if (key.empty() || (memo.mergeTries.contains(task) && memo.mergeTries[task] >= kMergeTries))
    return {std::nullopt, false};
  kesh::work::RefStateChange c;
  c.Ref = own->second.ref;
  c.URL = key;
  c.To = answer->State;
  // The time of the change is preferred; the answer's own time stands in when that is zero.
  c.At = IsZero(answer->ChangedAt) ? answer->At : answer->ChangedAt;
  c.SHA = answer->MergeCommit;
  c.ObservedBy = MergeObserver(key);
  Result<std::optional<kesh::work::Task>> done = p.mc->CompleteByMerge(ctx, task, c);
  if (!done) {
    p.tried.insert(task);
    countTry(memo.mergeTries, task,
             "kesh: could not complete " + task + " on the merge of " + key + ": " + done.error().text(),
             "kesh: gave up completing " + task + " on its merge", [&e](std::string_view l) { FoldSay(e, l); });
    return {std::nullopt, false};
  }
  memo.mergeTries.erase(task);
  // The call succeeded but completed no task, so the failures are cleared and nothing is reported.
  if (!*done) return {std::nullopt, false};
  const std::string line = c.Line();
  MergeLine(e, "kesh: " + task + " is completed by Kesh — " + line);
  completedByMerge rec{.task = std::move(**done), .line = line, .heldFor = own->second.heldFor};
  p.completed[task] = rec;
  return {rec, true};
}

}  // namespace kesh::topics::outputs
