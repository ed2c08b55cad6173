/*
 * Turns the board and pull-request data of one page build into two results: kept records for items
 * a task already covers, and paused entries for ready tasks left alone since their last attempt.
 * ownFilingTask reads an id from an item, looks it up with taskOf and drops the match on state,
 * title, filing time or a negation; keepOwnFiling records an item under such a task. paused works
 * apart from these: one pass over in.Tasks groups tasks by a shared key, a second appends one
 * entry for each group. The tests run index() before either step.
 */
#include "topics/scratchpad/paused.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "engine/constants.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/context.h"
#include "topics/scratchpad/entry.h"
#include "work/core/records.h"

namespace kesh::topics::scratchpad {
namespace {

// Compares whole words with the engine's list. Case is lowered and a curly apostrophe made
// straight first, so "Don’t" is looked up as "don't" and the list needs only that spelling.
bool pausedNegated(std::string_view clause) {
  const std::string lowered = ToLower(ReplaceAll(clause, "\u2019", "'"));
  const engine::WordList& negations = engine::ScratchFilingNegations();
  const RE2& words = engine::ScratchFilingWords();
  re2::StringPiece word;
  for (size_t pos = 0; pos < lowered.size();) {
    if (!words.Match(lowered, pos, lowered.size(), RE2::UNANCHORED, &word, 1)) break;
    const std::string_view w(word.data(), word.size());
    if (std::find(negations.begin(), negations.end(), w) != negations.end()) return true;
    // A word is never empty; step past one all the same.
    pos = static_cast<size_t>(word.data() - lowered.data()) + std::max<size_t>(word.size(), 1);
  }
  return false;
}

std::string_view pausedPiece(const re2::StringPiece& p) { return {p.data(), p.size()}; }

}  // namespace

// Walks the breaks from left to right and remembers where the last one ended: "a; b: c, d " gives
// " d ". The result is a view into before and lives only as long as that text.
std::string_view scratchFilingClause(std::string_view before) {
  const RE2& breaks = engine::ScratchFilingClauseBreaks();
  re2::StringPiece m;
  size_t after = 0;
  bool found = false;
  for (size_t pos = 0; pos <= before.size();) {
    if (!breaks.Match(before, pos, before.size(), RE2::UNANCHORED, &m, 1)) break;
    found = true;
    after = static_cast<size_t>(m.data() - before.data()) + m.size();
    // The pattern has no empty match; step past one all the same.
    pos = m.empty() ? after + 1 : after;
  }
  return found ? before.substr(after) : before;
}

const kesh::work::ScratchpadTask* scratchBuild::ownFilingTask(std::string_view item, const scratchPR& pr) const {
  if (in.BoardErr) return nullptr;
  std::string id;
  std::string_view before;
  bool says = false;
  const RE2& tail = engine::ScratchFilingTail();
  // With the id in front, before stays empty, so no negation can be found, and says stays false,
  // so the time check below applies.
  if (std::string lead; RE2::PartialMatch(item, engine::ScratchFilingLead(), &lead)) {
    id = std::move(lead);
  } else {
    std::vector<re2::StringPiece> g(static_cast<size_t>(tail.NumberOfCapturingGroups()) + 1);
    if (!tail.Match(item, 0, item.size(), RE2::UNANCHORED, g.data(), static_cast<int>(g.size()))) return nullptr;
    const auto group = [&g](int n) { return n > 0 && static_cast<size_t>(n) < g.size() ? pausedPiece(g[n]) : ""; };
    before = item.substr(0, static_cast<size_t>(g[0].data() - item.data()));
    id = std::string(group(engine::ScratchFilingParen())) + std::string(group(engine::ScratchFilingID()));
    says = !group(engine::ScratchFilingSays()).empty();
  }
  const kesh::work::ScratchpadTask* t = taskOf(id);
  if (!t) return nullptr;
  // A completed task still holds its item; one that closed any other way, such as failed or
  // folded, does not.
  if (t->Closed() && t->State != "completed") return nullptr;
  // A title naming the id: the item speaks of the pull request's own task.
  const std::vector<std::string> titled = scratchTaskIDsIn(pr.Title);
  if (std::find(titled.begin(), titled.end(), id) != titled.end()) return nullptr;
  // Filing words make the time check unnecessary. Otherwise the task must not be older than the
  // pull request: with an opening at 10:00, a task from 11:00 passes and one from 07:00 fails. An
  // open pull request without an opening time uses its last change; any other is refused.
  if (!says) {
    Time opened = pr.OpenedAt;
    if (IsZero(opened) && pr.State == "open") opened = pr.ChangedAt;
    if (IsZero(opened) || t->CreatedAt < opened) return nullptr;
  }
  if (pausedNegated(scratchFilingClause(before))) return nullptr;
  return t;
}

void scratchBuild::keepOwnFiling(const scratchpadEntry& e, std::string_view task, Time at) {
  Time keptAt = now;
  // A line seen kept before keeps the time it was first seen kept.
  if (const ScratchpadItem* item = itemOf(e.ID);
      item && item->Kind == "kept" && IsZero(item->LeftAt) && !IsZero(item->FirstSeen)) {
    keptAt = item->FirstSeen;
  }
  keep(e, task, keptAt, at);
  // Relies on keep having just appended its record, so nothing may come between the two lines.
  keptByRecords.back().ownFiling = true;
}

void scratchBuild::paused() {
  struct group {
    std::string key;
    std::string why;
    std::vector<const kesh::work::ScratchpadTask*> tasks;
    Time since;
    std::string detail;
  };
  std::vector<group> groups;
  std::map<std::string, size_t> at;
  for (const kesh::work::ScratchpadTask& t : in.Tasks) {
    if (t.State != "ready" || t.Attempts.empty()) continue;
    const kesh::work::Attempt& last = t.Attempts.back();
    if (!last.EndedAt) continue;
    const bool handedOff = last.Outcome == "handed_off";
    const bool expired = last.Outcome == "expired" && !last.CheckpointPath.empty();
    if (!handedOff && !expired) continue;

    std::string key, why, detail;
    Time since;
    if (handedOff && !t.Blockers.empty()) {
      const bool allDone = std::all_of(t.Blockers.begin(), t.Blockers.end(), [](const kesh::work::ScratchpadBlocker& b) {
        return kesh::work::IsEndedState(b.State) && b.State != "failed";
      });
      if (allDone) {
        std::vector<std::string> ids;
        Time newest;
        for (const kesh::work::ScratchpadBlocker& b : t.Blockers) {
          ids.push_back(b.ID);
          if (b.ClosedAt > newest) newest = b.ClosedAt;
        }
        // The wait starts at the later of the handoff and the last blocker's close. Handed off 40
        // hours ago with blockers closed 50 and 30 hours ago, it starts 30 hours ago, past the
        // 24-hour limit.
        const Time s = std::max(*last.EndedAt, newest);
        if (now - s > kScratchPausedBlockerAge) {
          key = "paused:blocker:" + Join(ids, ",");
          why = "blocker";
          detail = Join(ids, " and ") + " completed " + day(newest);
          since = s;
        }
      }
    }
    // Also reached by a handoff that got no blocker key above, so its checkpoint can still earn it
    // a line.
    if (key.empty() && !last.CheckpointPath.empty() && now - *last.EndedAt > kScratchPausedCheckpointAge) {
      key = "paused:checkpoint:" + last.CheckpointPath;
      why = "checkpoint";
      since = *last.EndedAt;
    }
    if (key.empty()) continue;
    // The map holds positions, not pointers, because push_back can move the groups. Groups stay in
    // order of first appearance.
    auto [it, added] = at.emplace(key, groups.size());
    if (added) groups.push_back({.key = key, .why = why, .tasks = {}, .since = since, .detail = detail});
    group& g = groups[it->second];
    if (g.tasks.empty() || since < g.since) g.since = since;
    g.tasks.push_back(&t);
  }

  for (const group& g : groups) {
    std::vector<std::string> ids;
    for (const kesh::work::ScratchpadTask* t : g.tasks) ids.push_back(t->ID);
    // String order, so T-10 comes before T-9.
    std::sort(ids.begin(), ids.end());
    const std::string names = JoinAnd(ids);
    const bool plural = ids.size() > 1;

    scratchpadEntry e;
    e.Kind = "paused";
    e.State = std::string(kScratchStateItem);
    e.Source.Kind = "task";
    e.section = "paused";
    e.ID = g.key;
    if (g.why == "blocker") {
      e.Headline = names + (plural ? " are ready again: their blocker " : " is ready again: its blocker ") + g.detail +
                   (plural ? ", and nobody has claimed them since" : ", and nobody has claimed it since");
      e.Check.Text = plural ? "All are ready; nobody claimed any since." : "Ready; nobody claimed it since.";
    } else {
      e.Headline = names + (plural ? " share one checkpoint, handed off on " : " was handed off with a checkpoint on ") +
                   day(g.since) + (plural ? "; nobody has picked them up since" : " and nobody has picked it up since");
      e.Check.Text = plural ? "All untouched since the handoff." : "Untouched since the handoff.";
    }
    const Time handed = *g.tasks.front()->Attempts.back().EndedAt;
    e.Source.Label = ids.front() + " \u00b7 handed off " + day(handed) + " " + clock(handed);
    e.Source.Task = ids.front();
    // This since comes from outside the method; the local of that name ended with the first loop.
    e.OlderThanWindow = g.since < since;
    std::vector<std::string> parts{"paused"};
    parts.insert(parts.end(), ids.begin(), ids.end());
    // Hashing the sorted ids makes the version independent of task order, yet it changes when a
    // task joins or leaves a group whose key stays the same.
    e.CheckVersion = scratchHash(parts);
    e.at = g.since;
    if (plural) e.Group = g.key;
    entries.push_back(std::move(e));
  }
}

}  // namespace kesh::topics::scratchpad
