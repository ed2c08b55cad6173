/*
 * Chooses the tasks and pull requests that stand beside one Scratchpad line and returns them as a
 * single list: open tasks, then completed ones, then pull requests. The line's refs, its two token
 * lines and its conversation's sessions each give postings from the build's index, and the union
 * of these is the set of candidates. Each candidate is dropped, placed at the top for being filed
 * or opened next, or scored by name, question cover or word overlap. The groups are sorted and cut
 * separately, so a high score in one never takes a place from another.
 */
#include "topics/scratchpad/near.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/scope_exit.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/context.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/tokens.h"

namespace kesh::topics::scratchpad {
namespace {

// The positions listed under any of the refs, ascending, repeats removed.
std::vector<uint32_t> namedPositions(const scratchStrMap<scratchIndex::posting>& m,
                                     const std::vector<std::string>& refs) {
  std::vector<uint32_t> out;
  for (const std::string& r : refs) {
    const scratchIndex::posting& p = scratchIndex::at(m, r);
    out.insert(out.end(), p.begin(), p.end());
  }
  // The sort comes first because unique removes only neighbouring repeats, and nearHas later needs
  // ascending order for its binary search.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The list must be ascending, as namedPositions returns it; an empty list gives false.
bool nearHas(const std::vector<uint32_t>& sorted, uint32_t p) { return std::binary_search(sorted.begin(), sorted.end(), p); }

// Refs compare as text, so at equal scores "T-12" stands before "T-9", since '1' sorts before '9'.
void bestFirst(std::vector<scored>& list) {
  std::stable_sort(list.begin(), list.end(), [](const scored& x, const scored& y) {
    if (x.score != y.score) return x.score > y.score;
    return x.item.Ref < y.item.Ref;
  });
}

}  // namespace

bool scratchBeingWorked(const kesh::work::ScratchpadTask& t, Time at) {
  // A missing lease counts as not worked, and so does a lease expiring exactly at the instant,
  // since the comparison is strict. With no attempts the answer is false.
  return std::any_of(t.Attempts.begin(), t.Attempts.end(), [at](const kesh::work::Attempt& a) {
    return !a.EndedAt && a.LeaseExpiresAt && *a.LeaseExpiresAt > at;
  });
}

std::vector<relatedwork::ScratchpadNear> scratchBuild::nearFor(const scratchpadEntry& e) {
  // 1. What the line names, and the thing it was said on with the ids in
  // that thing's title.
  std::vector<std::string> named = scratchRefsOf(e);
  // A ref starting with '#' is a pull request's, so neither it nor the ids in its title join the
  // names here.
  if (!e.saidOn.Ref.empty() && !e.saidOn.Ref.starts_with('#')) {
    named.push_back(e.saidOn.Ref);
    for (std::string& id : scratchTaskIDsIn(e.saidOn.Title)) named.push_back(std::move(id));
  }

  // 2. The two lines, given back on every way out.
  scratchIndex& idx = candidates();
  scratchLine question = idx.line(overlapTokens(e.question), true);
  scratchLine words = idx.line(overlapTokens(e.Words), false);
  // The guard is set right after both lines are taken, so any later return or exception still
  // releases them. It captures by reference, so both must be declared before it.
  ScopeExit give_back([&] {
    question.release();
    words.release();
  });

  // 3. The conversation's sessions.
  static const std::vector<std::string_view> kNone;
  const std::vector<std::string_view>* conv = conversationSessions(e);
  // A null result becomes an empty list, so the loops and ofConversation below need no null check.
  if (!conv) conv = &kNone;
  const auto ofConversation = [conv](std::string_view s) {
    return !s.empty() && std::find(conv->begin(), conv->end(), s) != conv->end();
  };
  std::atomic<int64_t>* counter = matchMemo ? &matchMemo->scored : nullptr;
  // The tests run from strongest to weakest and the first that holds decides. With the header's
  // numbers a named item gets 100,000, a question cover of 0.5 gives 1,000.5, and a cover of 0.2
  // is ignored in favour of the word overlap.
  const auto score = [&](bool isNamed, double qShared, double wShared, const scratchToks& toks) {
    if (counter) counter->fetch_add(1, std::memory_order_relaxed);
    if (isNamed) return kScratchNearNamedScore;
    const double cover = question.coverOf(qShared, toks);
    if (cover >= kScratchNearCoverLeast) return kScratchNearCoverScore + cover;
    return words.overlap(wShared, toks);
  };

  // 4. Tasks.
  std::vector<scored> open, done, prs;
  {
    const std::vector<uint32_t> namedTasks = namedPositions(idx.taskRef, named);
    // The list holds pointers, so namedTasks must outlive the union. A task reached only through
    // its session has to be listed too, since it may share no words with the line.
    std::vector<const scratchIndex::posting*> lists{&words.taskHit(), &question.taskHit(), &namedTasks};
    for (std::string_view s : *conv) lists.push_back(&scratchIndex::at(idx.taskBy, s));
    for (uint32_t p : idx.unionOf(lists)) {
      const kesh::work::ScratchpadTask& t = in.Tasks[p];
      // The line's own task and the one it was said on would match trivially, so they are skipped
      // before scoring.
      if (t.ID == e.Source.Task || t.ID == e.saidOn.Ref || (e.saidOnTask && t.ID == e.saidOnTask->ID)) continue;
      const bool completed = t.State == "completed";
      // A closed task stays only when it is completed and was last updated at or after the words;
      // the same instant counts.
      if (t.Closed() && !(completed && !(t.UpdatedAt < e.at))) continue;
      double s = score(nearHas(namedTasks, p), question.task(p), words.task(p), taskToks(p));
      // Both ends of the window are included: a task filed at the very instant of the words or
      // exactly 24 hours later is next, one filed 25 hours later is not.
      const bool next = ofConversation(t.CreatedBySession) && !(t.CreatedAt < e.at) &&
                        t.CreatedAt - e.at <= scratchNearFiledWithin;
      if (next) {
        // This replaces the score already worked out above, so a task filed next is still counted
        // by the memo and stays in even with no shared words.
        s = kScratchNearNextScore;
      } else if (s < kScratchNearLeast) {
        continue;
      }
      relatedwork::ScratchpadNear n;
      n.Ref = t.ID;
      n.Title = t.Title;
      n.Summary = t.Summary;
      if (auto b = blocks.find(t.ID); b != blocks.end()) n.Blocks = b->second;
      n.IsTask = true;
      if (next) {
        n.FiledNext = true;
        n.FiledAfter = t.CreatedAt - e.at;
      }
      if (t.Closed()) {
        n.State = "completed";
        done.push_back({.item = std::move(n), .score = s});
      } else {
        n.State = "open";
        // The lease is measured against the build's now, not the time of the words, because the
        // state shown is the present one.
        n.Working = scratchBeingWorked(t, now);
        open.push_back({.item = std::move(n), .score = s});
      }
    }
  }

  // 5. Pull requests.
  {
    const std::vector<uint32_t> namedPRs = namedPositions(idx.prRef, named);
    std::vector<const scratchIndex::posting*> lists{&words.prHit(), &question.prHit(), &namedPRs};
    for (std::string_view s : *conv) lists.push_back(&scratchIndex::at(idx.prBy, s));
    for (uint32_t p : idx.unionOf(lists)) {
      const scratchPR& pr = in.PRs[p];
      const std::string ref = "#" + pr.Number;
      // The empty check keeps a line without a URL from matching a pull request that has none
      // either.
      if (ref == e.Source.PR || (!e.Source.URL.empty() && e.Source.URL == pr.URL)) continue;
      relatedwork::ScratchpadNear n;
      n.Ref = ref;
      n.Title = pr.Title;
      // Such a pull request is taken whatever its state and leaves before score is called, so the
      // memo's counter does not include it.
      if (std::optional<Duration> after = openedNext(e, pr)) {
        n.State = scratchPRState(pr.State);
        n.OpenedNext = true;
        n.OpenedAfter = *after;
        prs.push_back({.item = std::move(n), .score = kScratchNearNextScore});
        continue;
      }
      // A pull request merely open, or merged before the words, is not near.
      if (pr.State != "merged" || pr.ChangedAt < e.at) continue;
      const double s = score(nearHas(namedPRs, p), question.pr(p), words.pr(p), prToks(p));
      if (s < kScratchNearLeast) continue;
      n.State = "merged";
      prs.push_back({.item = std::move(n), .score = s});
    }
  }

  // 6. Best first, ties by ref as text; 5, 5 and 3.
  std::vector<relatedwork::ScratchpadNear> out;
  for (auto [list, keep] : {std::pair{&open, scratchNearOpen}, std::pair{&done, scratchNearCompleted},
                            std::pair{&prs, scratchNearPRs}}) {
    bestFirst(*list);
    // The bound checks the list's size as well, so a short group gives what it has: 8, 2 and 4
    // candidates yield 5, 2 and 3.
    for (size_t i = 0; i < list->size() && i < keep; ++i) out.push_back(std::move((*list)[i].item));
  }
  return out;
}

}  // namespace kesh::topics::scratchpad
