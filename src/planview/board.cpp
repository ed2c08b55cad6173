/*
 * Derives from one plan view what a board shows: columns, step names, the milestones still ahead
 * and a timeline of endings. planColumns has to run first, because its map gives the board order
 * (column, then position) that planMilestonesOf sorts and breaks ties by. planMilestonesOf walks
 * back from each open milestone to the unfinished steps it depends on, leads with the one needing
 * the fewest, and words it through planStepWord and needsLine. planEnds works on its own from the
 * times in the view.
 */
#include "planview/board.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "wire/plans/plan_rows.h"
#include "work/plans/plan_words.h"
#include "work/plans/strips.h"

namespace kesh::planview {

namespace {

bool Live(const work::StepView& s) { return !s.Step.RemovedAt.has_value(); }

int64_t ColumnOf(const ColumnMap& columns, const std::string& key) {
  auto it = columns.find(key);
  return it == columns.end() ? 0 : it->second;
}

// Column first, then position.
bool BoardBefore(const ColumnMap& columns, const work::StepView& a, const work::StepView& b) {
  const int64_t ca = ColumnOf(columns, a.Step.Key), cb = ColumnOf(columns, b.Step.Key);
  if (ca != cb) return ca < cb;
  return a.Step.Position < b.Step.Position;
}

// A cased letter with no upper-case form of its own other than itself.
bool UpperRune(char32_t r) { return ToLowerRune(r) != r && ToUpperRune(r) == r; }

}  // namespace

ColumnMap planColumns(const work::PlanView& view) {
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::string>, std::less<>> after;
  for (const work::StepView& s : view.Steps) {
    if (!Live(s)) continue;
    keys.push_back(s.Step.Key);
    // The list is passed as stored, so it may still name a removed step that is not among keys.
    after[s.Step.Key] = s.Step.After;
  }
  return wire::PlanColumns(keys, after);
}

std::string planStepLane(const work::StepView& step) {
  if (step.Step.Kind == "task" || step.Step.Kind == "launch") {
    std::string_view lane = TrimSpace(step.Step.Lane);
    return lane.empty() ? "nobody yet" : std::string(lane);
  }
  return "you";
}

std::string lowerFirst(std::string_view text) {
  DecodedRune first = DecodeRune(text);
  if (first.size == 0 || !UpperRune(first.rune)) return std::string(text);
  std::string_view rest = text.substr(static_cast<size_t>(first.size));
  if (!rest.empty()) {
    DecodedRune second = DecodeRune(rest);
    // A second capital, digit or hyphen means the first letter belongs to a fixed form. "Review
    // it" becomes "review it", and "A plan" becomes "a plan" because a space follows.
    if (UpperRune(second.rune) || IsDigit(second.rune) || second.rune == U'-') return std::string(text);
  }
  std::string out;
  AppendRune(out, ToLowerRune(first.rune));
  out += rest;
  return out;
}

std::string planStepWord(const work::StepView& step) {
  const std::string title(TrimSpace(step.Step.Title));
  if (step.Step.Kind == "task") {
    std::string id = step.Task && !step.Task->ID.empty() ? step.Task->ID : step.Step.TaskID;
    if (!id.empty()) return id;
    return title.empty() ? step.Step.Key : title;
  }
  // A launch normally shows its title alone, but one whose lane is literally "you" gets the prefix
  // too.
  if (planStepLane(step) == "you") return "you: " + lowerFirst(title);
  return title;
}

std::string planThread(std::string_view key) {
  if (HasPrefix(key, "beta-")) key.remove_prefix(5);
  // A key with no hyphen left is its own thread, as with deploy. "beta-" alone leaves an empty
  // thread, which planMilestonesOf tests for.
  return std::string(key.substr(0, key.find('-')));
}

std::string needsLine(const std::vector<std::string>& words) {
  std::string out = "needs ";
  // An empty list would give a bare "needs ", so planMilestonesOf calls this only when it has
  // words.
  const size_t shown = std::min<size_t>(words.size(), 4);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", then ";
    out += words[i];
  }
  if (words.size() > 4) out += ", and " + std::to_string(words.size() - 4) + " more";
  return out;
}

planMilestones planMilestonesOf(const work::PlanView& view, const ColumnMap& columns) {
  planMilestones out;
  std::map<std::string, const work::StepView*> live;
  std::map<std::string, int> per_thread;
  for (const work::StepView& s : view.Steps) {
    if (!Live(s)) continue;
    live.emplace(s.Step.Key, &s);
    // Ended milestones count too, so the last open milestone of a thread keeps its label after the
    // others are done.
    if (s.Step.Kind == "milestone") ++per_thread[planThread(s.Step.Key)];
  }
  if (std::optional<work::StepView> reached = work::LatestReachedMilestone(view)) out.reached = reached->Step.Title;

  struct Ahead {
    const work::StepView* m;
    std::vector<const work::StepView*> path;
  };
  std::vector<Ahead> ahead;
  for (const work::StepView& s : view.Steps) {
    if (!Live(s) || s.Step.Kind != "milestone" || s.Ended) continue;
    Ahead a{&s, {}};
    std::vector<std::string> stack = s.Step.After;
    // Marking the milestone itself as visited keeps it from being walked again if the steps form a
    // cycle.
    std::set<std::string> visited{s.Step.Key};
    while (!stack.empty()) {
      const std::string key = stack.back();
      auto it = live.find(key);
      if (visited.contains(key) || it == live.end()) {
        stack.pop_back();
        continue;
      }
      visited.insert(key);
      const work::StepView* step = it->second;
      // Ended steps and other milestones are not listed, but the walk goes on through them: if M2
      // comes after M1 and M1 after an open t1, M2's path holds t1.
      if (!step->Ended && step->Step.Kind != "milestone") a.path.push_back(step);
      stack.pop_back();
      for (const std::string& k : step->Step.After) stack.push_back(k);
    }
    std::stable_sort(a.path.begin(), a.path.end(), [&](const work::StepView* x, const work::StepView* y) {
      return BoardBefore(columns, *x, *y);
    });
    ahead.push_back(std::move(a));
  }
  if (ahead.empty()) return out;

  // ahead.size() stands for none chosen yet. Milestones with an empty path are passed over at
  // first; if all are empty, the earliest on the board is taken.
  size_t chosen = ahead.size();
  for (size_t i = 0; i < ahead.size(); ++i) {
    if (ahead[i].path.empty()) continue;
    if (chosen == ahead.size() || ahead[i].path.size() < ahead[chosen].path.size() ||
        (ahead[i].path.size() == ahead[chosen].path.size() && BoardBefore(columns, *ahead[i].m, *ahead[chosen].m)))
      chosen = i;
  }
  if (chosen == ahead.size()) {
    chosen = 0;
    for (size_t i = 1; i < ahead.size(); ++i)
      if (BoardBefore(columns, *ahead[i].m, *ahead[chosen].m)) chosen = i;
  }
  std::swap(ahead[0], ahead[chosen]);
  // The swap may have moved an earlier milestone back, so everything behind the leader is sorted
  // again.
  std::stable_sort(ahead.begin() + 1, ahead.end(),
                   [&](const Ahead& x, const Ahead& y) { return BoardBefore(columns, *x.m, *y.m); });

  for (size_t i = 0; i < ahead.size(); ++i) {
    const Ahead& a = ahead[i];
    wire::PlanMilestoneAhead row;
    row.key = a.m->Step.Key;
    std::vector<std::string> words;
    for (const work::StepView* p : a.path) {
      row.path.push_back(p->Step.Key);
      words.push_back(planStepWord(*p));
    }
    const std::string thread = planThread(a.m->Step.Key);
    if (!thread.empty() && per_thread[thread] > 1) row.thread = thread;
    if (i == 0 && !words.empty()) {
      row.line = needsLine(words);
      out.needs = row.line;
    } else {
      // Without a needs line, a milestone names its furthest direct predecessor on the board,
      // ended or not. With no live predecessor the line stays empty.
      const work::StepView* latest = nullptr;
      for (const std::string& k : a.m->Step.After) {
        auto it = live.find(k);
        if (it == live.end()) continue;
        if (latest == nullptr || BoardBefore(columns, *latest, *it->second)) latest = it->second;
      }
      if (latest != nullptr) row.line = "after " + std::string(TrimSpace(latest->Step.Title));
    }
    out.ahead.push_back(std::move(row));
  }
  out.next = ahead[0].m->Step.Title;
  return out;
}

std::vector<planEnd> planEnds(const work::PlanView& view) {
  std::vector<planEnd> out;
  for (size_t i = 0; i < view.Steps.size(); ++i) {
    const work::StepView& s = view.Steps[i];
    if (!Live(s)) continue;
    std::string how;
    Time at{};
    // Ended is tested before a recorded failure, so a step with both appears once, as done.
    // Without EndedAt it is sorted by the default time.
    if (s.Ended) {
      how = "done";
      if (s.EndedAt) at = *s.EndedAt;
    } else if (s.Step.Kind == "task" && s.FailedAt) {
      const std::string word = work::StepKindWord(s);
      if (word == "failed") {
        how = "failed";
      } else if (word == "waits_mirel") {
        how = "folded";
      }
      at = *s.FailedAt;
    }
    // A task with a failure time but some other word, such as one that is ready again, has no
    // ending to show.
    if (how.empty()) continue;
    out.push_back(planEnd{s.Step.Key + "|" + how, s, how, at, static_cast<int64_t>(i)});
  }
  if (view.Plan.State == "stopped") {
    planEnd stop;
    stop.key = "@stopped";
    stop.how = "stopped";
    if (view.Plan.StoppedAt) stop.at = *view.Plan.StoppedAt;
    // One past the last index, so at an equal time the stop follows the steps: five steps hold 0
    // to 4 and the stop holds 5.
    stop.pos = static_cast<int64_t>(view.Steps.size());
    out.push_back(std::move(stop));
  }
  std::stable_sort(out.begin(), out.end(), [](const planEnd& a, const planEnd& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.pos < b.pos;
  });
  return out;
}

}  // namespace kesh::planview
