/*
 * Turns the gathered inputs into one scratchpad page, together with what the judge has to read. A
 * build first fills its lookups, then lets each source add entries, and only after that judges
 * them, drops repeated withdrawals and decides which are hidden, held or shown. The shown lines
 * are ranked for the fold before they are moved into their sections, and the counts taken on that
 * move choose the page's opening sentence. Alongside, the set of ids still present separates lines
 * that have left the page from lines that are merely hidden.
 */
#include "topics/scratchpad/build.h"

#include <algorithm>
#include <cstdio>

#include "base/scope_exit.h"
#include "base/sync/shared_slot.h"
#include "topics/scratchpad/unread.h"
#include "places/helpers.h"
#include "platform/words.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/memo.h"

namespace kesh::topics::scratchpad {
namespace {

// A build loads its own shared pointer from the slot, so replacing the seams during a build does
// not free the set in use.
SharedSlot<const scratchBuildSeams>& seams() {
  static SharedSlot<const scratchBuildSeams> s;
  return s;
}

// fmt must hold exactly one %lld, since n is passed as long long. Text beyond 95 characters is cut
// off, so a long name should be joined on afterwards, as the callers do with the rest of their
// sentences.
std::string countOf(const char* fmt, int64_t n) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(n));
  return buf;
}

// The zone function captures loc by value, so it does not depend on the caller's object staying
// alive.
ScratchReads readsOf(const scratchpadInputs& in, const TimeZone& loc) {
  return {.zone = [loc](Time t) { return loc.OffsetAt(t); },
          .releaseErr = in.ReleaseErr,
          .releaseCheckedAt = in.ReleaseCheckedAt,
          .boardErr = in.BoardErr,
          .boardReadBefore = in.BoardReadBefore,
          .registryErr = in.RegistryErr,
          .memoryErr = in.MemoryErr};
}

bool isSectionKind(std::string_view kind) {
  const std::vector<std::string_view>& order = scratchSectionOrder();
  return std::find(order.begin(), order.end(), kind) != order.end();
}

// Lower ranks come first above the fold. A promise ranks 1 only when the person has to act, and a
// still_open line ranks 2 only when cancelled; other lines of those two sections fall to 8, behind
// accepted.
int foldRank(const scratchpadEntry& e) {
  const std::string& s = e.section;
  if (s == "promise" && e.personActs) return 1;
  if (s == "still_open" && e.cancelled) return 2;
  if (s == "not_proven") return 3;
  if (s == "paused") return 4;
  if (s == "agent_promise") return 5;
  if (s == "by_hand") return 6;
  if (s == "accepted") return 7;
  return 8;
}

std::pair<scratchpadPage, scratchJudgeReads> build(const scratchpadInputs& inputs, bool scan) {
  scratchBuild b(inputs);
  b.scanLookups = scan;
  // The memo's generation is given back on every way out.
  std::optional<ScopeExit<std::function<void()>>> memoEnd;
  // memoEnd is declared after b and so is destroyed before it, which its lambda needs because it
  // holds b by reference.
  if (b.in.Memo) {
    b.matchMemo = b.in.Memo.get();
    b.memoGen = b.memoBegin();
    memoEnd.emplace([&b] { b.memoEnd(b.memoGen); });
  }

  b.index();
  b.keepBoardTokens();

  scratchpadPage page;
  page.RepositoryID = b.in.RepoID;
  page.ShortName = b.in.ShortName;
  page.CheckedAt = b.now;
  const ScratchReads reads = readsOf(b.in, b.loc);
  page.StaleBecause = ScratchHeldBecause(reads);
  page.Stale = !page.StaleBecause.empty();
  // Hold is wider than Stale: unread questions also set it, without making the page stale. It
  // later keeps lines that could not be found this time from being recorded as gone.
  page.Hold = page.Stale || b.in.QuestionsUnread;
  page.SkipRecord = b.in.MemoryErr.has_value();

  if (b.in.Sessions.empty() && b.in.Answers.empty() && b.in.Statements.empty() && b.in.LostQuestions.empty()) {
    page.NotOnThisMac = "The scratchpad needs this repository's sessions on " +
                        std::string(platform::kWords.this_machine) + ".";
    return {std::move(page), b.judgeReads()};
  }

  // Only sessions active in the last 72 hours count, and a lost question counts as a session of
  // another runtime. Two recent Codex sessions beside a Claude session from last week therefore
  // give a page with the Codex note alone.
  int64_t codex = 0, other = 0;
  for (const scratchSession& s : b.in.Sessions) {
    if (s.LastEventAt < b.since) continue;
    (s.Runtime == "codex" ? codex : other)++;
  }
  for (const scratchLostQuestion& q : b.in.LostQuestions) {
    if (q.EndedAt >= b.since) other++;
  }
  if (codex > 0) {
    page.CodexNote = "Codex sessions are not read yet.";
    if (other == 0) {
      page.CodexOnly = true;
      return {std::move(page), b.judgeReads()};
    }
  }

  if (!b.in.MemoryErr) page.Actions = {std::string(kScratchPagePin)};

  // Pins go first because the answers depend on them for old lines, and the loop below uses
  // pinShown to avoid showing a pinned line twice.
  b.pins();
  page.EndedPins = b.endedPins;
  b.answers();
  b.statements();
  b.prSections();
  b.paused();
  b.lostQuestions();
  b.release(page);
  // Runs after the regular sources and before the totals and the judging, so entries added here go
  // through the same steps as the others.
  if (const std::shared_ptr<const scratchBuildSeams> s = seams().load(); s && s->extra) s->extra(b);
  page.Totals = b.totals();

  for (const ScratchUnread& u : ScratchUnreadSources(reads)) page.Notes.push_back(u.note);
  if (b.in.WorktreesErr) {
    page.Notes.push_back(IsZero(b.in.WorktreesCheckedAt)
                             ? "Worktrees on disk: not checked."
                             : "Worktrees on disk: not checked since " + b.clock(b.in.WorktreesCheckedAt) + ".");
  }

  // Judge and take back repeated withdrawals.
  std::map<std::string, scratchKeptRecord> hide;
  std::map<std::string, scratchJudgeAsk> ask;
  std::map<std::string, size_t> withdrawals;
  std::set<std::string> dropped;
  std::vector<scratchpadEntry> judged;
  judged.reserve(b.entries.size());
  for (scratchpadEntry& e : b.entries) {
    scratchJudgeOutcome j;
    if (!e.Hints.empty()) j = b.judgeEntry(e);
    // A dropped line is recorded as aged_out when memory does not know it or already has it as
    // such, and then counts as present. One remembered under another kind is left out of both, so
    // it can still be reported as having left.
    if (j.drop) {
      const ScratchpadItem* known = b.itemOf(e.ID);
      if (!known || known->Kind == "aged_out") {
        page.Record.push_back({.Fingerprint = e.ID,
                               .RepoKey = b.in.RepoID,
                               .Kind = "aged_out",
                               .CheckVersion = e.CheckVersion,
                               .Headline = memoryLine(e)});
        dropped.insert(e.ID);
      }
      continue;
    }
    const bool kept = j.kept.has_value();
    if (j.kept) hide.insert_or_assign(e.ID, std::move(*j.kept));
    if (j.ask) ask.insert_or_assign(e.ID, std::move(*j.ask));
    // Lines judged as kept stay out of this, so a kept withdrawal cannot displace an open one for
    // the same task. A true result means e was handled against an earlier line and must not be
    // appended.
    if (!kept && dedupeWithdrawal(judged, withdrawals, e)) continue;
    judged.push_back(std::move(e));
  }

  // Collects the ids accounted for in this build. An id missing here may be reported as having
  // left its section, so hidden and dropped lines have to be entered too.
  std::set<std::string> present = dropped;
  for (const ScratchpadItem& a : b.aliases) {
    if (present.insert(a.Fingerprint).second) page.Record.push_back(a);
  }

  // Decide each line: pinned already, dismissed, kept, held or shown.
  int64_t held = 0;
  std::vector<scratchpadEntry> shown;
  shown.reserve(judged.size());
  for (scratchpadEntry& e : judged) {
    // Noted and recorded before any of the exits below, so a line that is pinned, dismissed, kept
    // or held is not taken for one that went away.
    present.insert(e.ID);
    page.Record.push_back(record(e, b.in.RepoID));
    if (b.pinShown.contains("pin-of:" + e.ID)) continue;
    const ScratchpadMark* mark = b.markOf(e.ID);
    // A mark holds only for the check it was made on. If T-5 was open when the line was dismissed
    // and has completed since, the versions differ and the line comes back.
    const bool holds = mark && mark->Kind != kScratchMarkPinned && mark->CheckVersion == e.CheckVersion;
    if (holds && mark->Kind == kScratchMarkDismissed) {
      if (!e.Hints.empty() && !e.Headline.empty()) e.Words = e.Headline;
      page.Dismissed.push_back(std::move(e));
      continue;
    }
    if (holds) {
      // After a week the line leaves the kept list but stays hidden, as the mark still holds.
      if (scratchOlderThanWeek(b.now, mark->At)) continue;
      page.KeptThisWeek.push_back({.ID = e.ID, .Headline = memoryLine(e), .KeptBy = "you", .At = mark->At});
      continue;
    }
    if (auto h = hide.find(e.ID); h != hide.end()) {
      const scratchKeptRecord& r = h->second;
      if (scratchOlderThanWeek(b.now, r.at)) continue;
      page.KeptThisWeek.push_back({.ID = e.ID,
                                   .Headline = memoryLine(r.entry),
                                   .KeptBy = r.by,
                                   .At = r.at,
                                   .Line = r.line,
                                   .Judged = r.judged});
      continue;
    }
    // Comes before the held test, so a line that is held back is still put to the model.
    if (auto a = ask.find(e.ID); a != ask.end()) page.Asks.push_back(a->second);
    if (e.held && !e.notNeeded) {
      held++;
      continue;
    }
    const bool listable = e.State == kScratchStateItem && !e.notNeeded;
    Time first = b.now;
    if (const ScratchpadItem* item = b.itemOf(e.ID)) {
      // A line that was quiet until now starts afresh. If it was first seen waiting at 10:00, the
      // owner looked at 12:00 and it becomes an item at 13:00, then 13:00 is used and it shows as
      // new; the old 10:00 would have hidden that.
      first = item->Kind.starts_with("quiet:") && listable ? b.now : item->FirstSeen;
    } else if (auto f = b.in.FirstSeen.find(e.ID); f != b.in.FirstSeen.end()) {
      first = f->second;
    }
    e.FirstSeen = first;
    e.New = first > b.in.SeenThrough && listable;
    page.FirstSeen[e.ID] = first;
    e.Actions = scratchSectionActions(e.section, e.Source.Kind);
    // Must be filled before the move below empties e.
    page.Markable[e.ID] = {.Section = e.section, .CheckVersion = e.CheckVersion, .Words = memoryLine(e),
                           .Actions = e.Actions};
    shown.push_back(std::move(e));
  }

  // These were found kept by the records themselves and were not among the entries judged above.
  // The row is written whatever its age; only the visible list ends after a week.
  for (const scratchKeptRecord& r : b.keptByRecords) {
    present.insert(r.entry.ID);
    ScratchpadItem row = record(r.entry, b.in.RepoID);
    if (r.ownFiling) row.Kind = "kept";
    page.Record.push_back(std::move(row));
    if (scratchOlderThanWeek(b.now, r.at)) continue;
    page.KeptThisWeek.push_back({.ID = r.entry.ID, .Headline = memoryLine(r.entry), .KeptBy = r.by, .At = r.at});
  }
  if (held > 0) page.Totals.push_back(scratchHeldTotal(held, b.in.QuestionsUnread));

  // Has to run while the entries are still in shown, since it sets aboveFold on them and the
  // section sort reads that flag.
  page.Fold = scratchRankFold(shown);

  std::vector<scratchpadSection> sections;
  // The vector must not grow after this loop: sectionOf hands out pointers into it, and sizes uses
  // them as keys.
  for (std::string_view kind : scratchSectionOrder()) {
    sections.push_back({.Kind = std::string(kind), .Title = std::string(scratchSectionTitle(kind))});
  }
  const auto sectionOf = [&sections](std::string_view kind) -> scratchpadSection* {
    for (scratchpadSection& s : sections) {
      if (s.Kind == kind) return &s;
    }
    return nullptr;
  };
  // Each list is made once at its size: entries are large to move.
  std::map<std::pair<scratchpadSection*, bool>, size_t> sizes;
  for (const scratchpadEntry& e : shown) {
    if (scratchpadSection* s = sectionOf(e.section)) sizes[{s, e.State == kScratchStateWaiting}]++;
  }
  for (const auto& [at, n] : sizes) (at.second ? at.first->Waiting : at.first->Items).reserve(n);
  int64_t waiting = 0, folded = 0, fresh = 0, listed = 0;
  for (scratchpadEntry& e : shown) {
    scratchpadSection* s = sectionOf(e.section);
    // An entry with a section outside the fixed order is not placed on the page and is not
    // counted.
    if (!s) continue;
    const bool isWaiting = e.State == kScratchStateWaiting;
    if (e.notNeeded) {
      folded++;
    } else if (!isWaiting) {
      fresh += e.New ? 1 : 0;
      listed++;
    }
    if (isWaiting) {
      waiting++;
      s->Waiting.push_back(std::move(e));
    } else {
      s->Items.push_back(std::move(e));
    }
  }

  // When something could not be read, a missing line proves nothing, so its earlier record is
  // carried over unchanged unless it had already left.
  if (page.Hold) {
    for (const ScratchpadItem& it : b.in.Items) {
      if (!present.contains(it.Fingerprint) && IsZero(it.LeftAt)) page.Record.push_back(it);
    }
  }
  for (scratchLeaving& l : b.left(present, page.Hold)) {
    if (scratchpadSection* s = sectionOf(l.section)) s->Left.push_back(std::move(l.left));
  }

  for (scratchpadSection& s : sections) {
    std::stable_sort(s.Items.begin(), s.Items.end(), [](const scratchpadEntry& x, const scratchpadEntry& y) {
      if (x.aboveFold != y.aboveFold) return x.aboveFold;
      return scratchNewer(x, y);
    });
    scratchNewestFirst(s.Waiting);
    const int64_t needed = std::count_if(s.Items.begin(), s.Items.end(),
                                         [](const scratchpadEntry& x) { return !x.notNeeded; });
    // Three needed items are taken as visible. With five needed and two not needed, More is 2.
    s.More = std::max<int64_t>(needed - 3, 0);
    if (!s.Waiting.empty()) {
      s.WaitingNote = countOf("%lld waiting for the model's check", static_cast<int64_t>(s.Waiting.size()));
    }
  }
  page.Sections = scratchPageSections(std::move(sections));

  std::stable_sort(page.KeptThisWeek.begin(), page.KeptThisWeek.end(),
                   [](const scratchpadKept& x, const scratchpadKept& y) { return x.At > y.At; });
  page.KeptFold = scratchKeptFoldOf(static_cast<int64_t>(page.KeptThisWeek.size()));
  scratchNewestFirst(page.Dismissed);
  if (!page.Dismissed.empty()) {
    page.DismissedNote = countOf("%lld dismissed", static_cast<int64_t>(page.Dismissed.size()));
  }
  page.JudgeNote = b.judgeNote(waiting);

  const std::string& name = b.in.ShortName;
  // The first reason that applies is the one given: with one folded line and two waiting, the
  // sentence speaks of the folded one and leaves the waiting ones out.
  if (listed == 0) {
    page.Empty = "Nothing you might forget in " + name + ".";
    if (folded > 0) {
      page.Empty += countOf(" %lld more you may not need ", folded) + (folded == 1 ? "is" : "are") + " folded below.";
    } else if (waiting > 0) {
      page.Empty += countOf(" %lld ", waiting) + (waiting == 1 ? "line waits" : "lines wait") +
                    " for the model's check, folded below.";
    } else if (held > 0) {
      page.Empty += " " + scratchHeldTotal(held, b.in.QuestionsUnread).Text + ".";
    } else if (b.promisesKept > 0) {
      page.Empty += " Kesh checked " + places::CountWord(b.promisesKept, "promise", "promises") +
                    " from the last 3 days; all were kept.";
    }
  } else {
    page.Lead = places::CountWord(listed, "thing", "things") + " you might lose track of in " + name;
    if (fresh > 0) {
      page.LeadNew = countOf("%lld new since you last looked", fresh);
      page.Lead += " \xC2\xB7 " + page.LeadNew;
    }
  }
  page.Support = scratchSupportLine(b.now, b.loc);
  page.SupportPlain = "Last 3 days, and anything older still open \xC2\xB7 against the board, git and GitHub";
  if (fresh > 0) {
    page.Unseen = true;
    page.Notice = "New on the " + name + " scratchpad";
  }
  return {std::move(page), b.judgeReads()};
}

}  // namespace

// Replaces the whole set, and it stays in force for later builds in the process until the next
// call.
void SetBuildSeamsForTesting(scratchBuildSeams s) {
  seams().store(std::make_shared<const scratchBuildSeams>(std::move(s)));
}

// The 72 hours are also written out as "Last 3 days" in the support lines and in the sentence
// about kept promises, so a change here has to reach those texts.
scratchBuild::scratchBuild(const scratchpadInputs& inputs)
    : in(inputs), loc(inputs.Loc), now(inputs.Now), since(inputs.Now - 72 * kHour), judge(inputs.JudgeIndex) {}

std::pair<scratchpadPage, scratchJudgeReads> buildScratchpadReads(const scratchpadInputs& in) {
  return build(in, false);
}

namespace internal {
std::pair<scratchpadPage, scratchJudgeReads> buildScratchpadScanning(const scratchpadInputs& in) {
  return build(in, true);
}
}  // namespace internal

// Pinned lines are above the fold without using up any of the seven places, and waiting lines take
// no part. With nine listed candidates, Shown is 7 and More is 2. The candidates are pointers into
// shown, so the vector must not change size while this runs.
scratchpadFold scratchRankFold(std::vector<scratchpadEntry>& shown) {
  std::vector<std::pair<int, scratchpadEntry*>> cand;
  int64_t notNeeded = 0;
  for (scratchpadEntry& e : shown) {
    if (e.section == "pinned") {
      e.aboveFold = true;
      continue;
    }
    if (!isSectionKind(e.section)) continue;
    if (e.notNeeded) {
      notNeeded++;
    } else if (e.State == kScratchStateItem) {
      cand.emplace_back(foldRank(e), &e);
    }
  }
  std::stable_sort(cand.begin(), cand.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return scratchNewer(*x.second, *y.second);
  });
  scratchpadFold f;
  f.Shown = std::min<int64_t>(static_cast<int64_t>(cand.size()), 7);
  f.More = static_cast<int64_t>(cand.size()) - f.Shown;
  for (int64_t i = 0; i < f.Shown; ++i) cand[i].second->aboveFold = true;
  if (f.More > 0) f.MoreNote = countOf("%lld more", f.More);
  if (notNeeded > 0) f.NotNeededNote = countOf("%lld you may not need", notNeeded);
  return f;
}

// For n = 8 this shows 5 and folds 3. For 0 both notes stay empty.
scratchpadKeptFold scratchKeptFoldOf(int64_t n) {
  scratchpadKeptFold f;
  f.Shown = std::min<int64_t>(n, 5);
  f.More = n - f.Shown;
  if (n > 0) f.Note = countOf("Kept this week \xC2\xB7 %lld", n);
  if (f.More > 0) f.MoreNote = countOf("%lld more", f.More);
  return f;
}

std::string scratchSupportLine(Time now, const TimeZone& loc) {
  return "Last 3 days, and anything older still open \xC2\xB7 checked " + scratchClock(loc, now) +
         " against the board, git and GitHub";
}

}  // namespace kesh::topics::scratchpad
