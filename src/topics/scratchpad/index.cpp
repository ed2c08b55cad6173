/*
 * Turns one build's inputs into lookup tables and answers the build's questions from them: which
 * mark, item, task or pull request is meant, and whether a line is still in view. The tables hold
 * pointers and views into the build's own copy of the inputs, so those lists must not change once
 * index() has run. pins() comes next, because it looks up marks, tasks and pull requests, and
 * inWindowOrListed comes after it, because it reads the pins that pins() found standing. With
 * scanLookups set, the mark, item, task and attempt lookups walk the inputs instead and must give
 * the same answers.
 */
#include "topics/scratchpad/index.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "registry/pins.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"

namespace kesh::topics::scratchpad {
namespace {

// A number of exactly n decimal digits at s.
std::optional<int> digitsAt(std::string_view s, size_t pos, size_t n) {
  if (s.size() < pos + n) return std::nullopt;
  int v = 0;
  // Each byte is tested, so a sign or a blank is refused rather than skipped: "+7" is not a
  // two-digit number here.
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must already be known to lie in 1 to 12.
int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

bool contains(const std::vector<std::string_view>& s, std::string_view v) {
  return std::find(s.begin(), s.end(), v) != s.end();
}

}  // namespace

std::optional<Time> scratchPinDateEnd(std::string_view date, const TimeZone& loc) {
  // Length and hyphens are settled first, which keeps the three digit reads below within the text.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const auto y = digitsAt(date, 0, 4), m = digitsAt(date, 5, 2), d = digitsAt(date, 8, 2);
  // The order matters: daysIn is reached only after the month has passed its range test.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > daysIn(*y, *m)) return std::nullopt;
  // The day may run past the month: 31 December 2024 asks for day 32, which comes out as 1 January
  // 2025. Asking the zone for a midnight, instead of adding 24 hours, stays right on days when the
  // clocks change.
  return loc.Midnight(*y, *m, *d + 1);
}

std::string scratchPinnedBy(const ScratchpadMark& m) {
  // The name is preferred; the agent's id is shown only when By is empty.
  if (!m.AgentID.empty() || (!m.By.empty() && m.By != "you")) {
    return (m.By.empty() ? m.AgentID : m.By) + ", at your word";
  }
  return "you, in the app";
}

// The result is a view into the caller's text and lives no longer than that. Only one "#" goes, so
// "##12" becomes "#12" and matches no plain number.
std::string_view scratchPRRef(std::string_view ref) {
  ref = TrimSpace(ref);
  if (ref.starts_with('#')) ref.remove_prefix(1);
  return ref;
}

// ---- The build's lookups ----

void scratchBuild::index() {
  // Sorting has to come before the tables are filled: sesOfNative keeps views of the session ids,
  // and a later sort would move the strings under them.
  std::stable_sort(in.PRs.begin(), in.PRs.end(), [](const scratchPR& a, const scratchPR& b) { return a.URL < b.URL; });
  std::stable_sort(in.Sessions.begin(), in.Sessions.end(),
                   [](const scratchSession& a, const scratchSession& b) { return a.ID < b.ID; });
  marks.clear();
  marks.reserve(in.Marks.size());
  for (const ScratchpadMark& m : in.Marks) marks[m.Fingerprint] = &m;  // the later wins
  memory.clear();
  memory.reserve(in.Items.size());
  for (const ScratchpadItem& it : in.Items) memory[it.Fingerprint] = &it;
  tasks.clear();
  blocks.clear();
  attemptsOf.clear();
  tasks.reserve(in.Tasks.size());
  std::vector<std::string_view> seen;
  // Numbers the attempts in board order across all tasks, so latestAttempt can settle equal starts
  // as a walk over the board would.
  size_t order = 0;
  for (const kesh::work::ScratchpadTask& t : in.Tasks) {
    tasks[t.ID] = &t;
    for (const kesh::work::Attempt& a : t.Attempts) {
      attemptsOf[a.Session].push_back({.order = order++, .task = &t, .attempt = &a});
    }
    // A closed task holds nothing up, so its blockers are not counted. Its attempts were indexed
    // above, since an answer may belong to a task that has closed since.
    if (t.Closed()) continue;
    seen.clear();
    for (const kesh::work::ScratchpadBlocker& b : t.Blockers) {
      // A task counts once for each blocker and never for itself: blockers T-5, T-5, T-1 on T-1
      // add one to T-5 and nothing else.
      if (b.ID == t.ID || contains(seen, b.ID)) continue;
      seen.push_back(b.ID);
      blocks[b.ID]++;
    }
  }
  sesOfNative.clear();
  liveNative.clear();
  for (const scratchSession& s : in.Sessions) {
    // Sessions without a native id would otherwise all be gathered under the empty key as one
    // conversation.
    if (s.NativeID.empty()) continue;
    sesOfNative[s.NativeID].push_back(s.ID);
    if (s.Live) liveNative.insert(s.NativeID);
  }
  withdrawn.clear();
  indexJudgements();
}

const ScratchpadMark* scratchBuild::markOf(std::string_view fingerprint) const {
  if (scanLookups) {
    // Walking from the back finds the last mark with this fingerprint, the same one that wins in
    // the map.
    for (auto it = in.Marks.rbegin(); it != in.Marks.rend(); ++it) {
      if (it->Fingerprint == fingerprint) return &*it;
    }
    return nullptr;
  }
  auto it = marks.find(fingerprint);
  return it == marks.end() ? nullptr : it->second;
}

const ScratchpadItem* scratchBuild::itemOf(std::string_view fingerprint) const {
  if (scanLookups) {
    for (auto it = in.Items.rbegin(); it != in.Items.rend(); ++it) {
      if (it->Fingerprint == fingerprint) return &*it;
    }
    return nullptr;
  }
  auto it = memory.find(fingerprint);
  return it == memory.end() ? nullptr : it->second;
}

const kesh::work::ScratchpadTask* scratchBuild::taskOf(std::string_view id) const {
  if (scanLookups) {
    for (auto it = in.Tasks.rbegin(); it != in.Tasks.rend(); ++it) {
      if (it->ID == id) return &*it;
    }
    return nullptr;
  }
  auto it = tasks.find(id);
  return it == tasks.end() ? nullptr : it->second;
}

// Decides in steps: inside the window a line shows; past a week it fades unless it stays or a
// standing pin points at it; in between, the remembered row decides. A pin only prevents the
// fading and does not by itself make the line show.
scratchBuild::inView scratchBuild::inWindowOrListed(const std::string& fp, Time at, std::string_view section,
                                                    bool calledOff, bool stays) {
  if (at >= since) return {.ok = true, .older = false};
  if (scratchOlderThanWeek(now, at) && !stays && !pinShown.contains("pin-of:" + fp)) {
    faded.insert(fp);
    return {.ok = false, .older = false};
  }
  const ScratchpadItem* item = itemOf(fp);
  // A zero LeftAt means the line is still listed. A called-off line in "still_open" shows even if
  // its row has left.
  if ((item && IsZero(item->LeftAt)) || (calledOff && section == "still_open")) return {.ok = true, .older = true};
  if (item) return {.ok = false, .older = true};
  // No row is remembered, so the line was not listed before; only these two sections still take it
  // in this late.
  if (section == "promise" || section == "still_open") return {.ok = true, .older = true};
  return {.ok = false, .older = true};
}

void scratchBuild::pins() {
  for (const ScratchpadMark& m : in.Marks) {
    // Of two marks with one fingerprint only the winning one stands.
    if (m.Kind != kScratchMarkPinned || markOf(m.Fingerprint) != &m) continue;
    bool ended = false;
    if (m.EndsKind == "pr") {
      const scratchPR* p = pr(m.EndsRef);
      // A pull request that is not found leaves the pin standing.
      ended = p && (p->State == "merged" || p->State == "closed");
    } else if (m.EndsKind == "date") {
      const std::optional<Time> end = scratchPinDateEnd(m.EndsDate, loc);
      // The end is the midnight after the named day, so the pin holds through that whole day. A
      // date that cannot be read does not end it.
      ended = end && now >= *end;
    } else if (m.EndsKind == "task") {
      const kesh::work::ScratchpadTask* t = taskOf(m.EndsRef);
      // A missing task ends the pin only when the board was read; after a failed read its absence
      // proves nothing.
      ended = t ? t->Closed() : !in.BoardErr;
    }
    if (ended) {
      endedPins.push_back(m.Fingerprint);
      continue;
    }
    scratchpadEntry e;
    e.ID = m.Fingerprint;
    e.Kind = std::string(kScratchMarkPinned);
    e.State = std::string(kScratchStateItem);
    e.Headline = m.Words;
    e.Words = m.Words;
    e.SaidBy = scratchPinnedBy(m);
    e.Source.Kind = "pin";
    e.Source.Session = m.SessionID;
    e.Source.Label = "Pinned " + day(m.At);
    e.section = "pinned";
    e.at = m.At;
    const registry::PinEnds ends{.Kind = m.EndsKind, .Ref = m.EndsRef, .Date = m.EndsDate};
    e.Pin = scratchpadPin{.By = e.SaidBy, .Words = m.Words, .Ends = ends.Said(now, loc)};
    // Hashes only what ends the pin, so new words alone leave the version unchanged.
    e.CheckVersion = scratchHash({"pin", m.EndsKind, m.EndsRef, m.EndsDate});
    pinShown.insert(m.Fingerprint);
    entries.push_back(std::move(e));
  }
}

const scratchPR* scratchBuild::pr(std::string_view ref) const {
  const std::string_view r = scratchPRRef(ref);
  // An empty reference must stop here, or it would match a pull request whose number is empty.
  if (r.empty()) return nullptr;
  for (const scratchPR& p : in.PRs) {
    if (p.Number == r || p.URL == r) return &p;
  }
  return nullptr;
}

namespace {

// The task of the latest-starting attempt of the sessions that counts (the
// first in board order on equal starts), and that start; null when none
// counts.
template <class Counts>
std::pair<const kesh::work::ScratchpadTask*, Time> latestAttempt(const scratchBuild& b,
                                                                 const std::vector<std::string_view>& sessions,
                                                                 Counts counts) {
  const kesh::work::ScratchpadTask* found = nullptr;
  Time start{};
  if (b.scanLookups) {
    for (const kesh::work::ScratchpadTask& t : b.in.Tasks) {
      for (const kesh::work::Attempt& a : t.Attempts) {
        if (!contains(sessions, a.Session) || !counts(a)) continue;
        // Strictly later, so on equal starts the first in board order stays.
        if (!found || a.StartedAt > start) {
          found = &t;
          start = a.StartedAt;
        }
      }
    }
    return {found, start};
  }
  size_t order = 0;
  for (std::string_view s : sessions) {
    auto it = b.attemptsOf.find(s);
    if (it == b.attemptsOf.end()) continue;
    for (const scratchBuild::sessionAttempt& sa : it->second) {
      const kesh::work::Attempt& a = *sa.attempt;
      if (!counts(a)) continue;
      // Attempts arrive session by session here, not in board order, so equal starts are settled
      // by the stored order.
      if (!found || a.StartedAt > start || (a.StartedAt == start && sa.order < order)) {
        found = sa.task;
        start = a.StartedAt;
        order = sa.order;
      }
    }
  }
  return {found, start};
}

}  // namespace

const kesh::work::ScratchpadTask* scratchBuild::taskOfAnswer(std::string_view native, Time at) const {
  auto s = sesOfNative.find(native);
  if (s == sesOfNative.end()) return nullptr;
  // Both ends count: an attempt that ended exactly at the answer still matches, and one without an
  // end is still running.
  return latestAttempt(*this, s->second, [at](const kesh::work::Attempt& a) {
           return a.StartedAt <= at && !(a.EndedAt && *a.EndedAt < at);
         }).first;
}

const kesh::work::ScratchpadTask* scratchBuild::sessionClaimAt(std::string_view native, Time at) const {
  auto s = sesOfNative.find(native);
  if (s == sesOfNative.end()) return nullptr;
  // Unlike taskOfAnswer this ignores when the attempt ended; only a start within the look-back
  // before the answer matters.
  const auto [found, start] = latestAttempt(*this, s->second, [at](const kesh::work::Attempt& a) {
    return a.StartedAt <= at && at - a.StartedAt <= kScratchClaimLookBack;
  });
  if (!found) return nullptr;
  // Claimed by another session in between: no longer this one's.
  for (const kesh::work::Attempt& a : found->Attempts) {
    if (!contains(s->second, a.Session) && a.StartedAt > start && a.StartedAt <= at) return nullptr;
  }
  return found;
}

std::string scratchBuild::day(Time t) const { return scratchDay(loc, t); }
std::string scratchBuild::clock(Time t) const { return scratchClock(loc, t); }

}  // namespace kesh::topics::scratchpad
