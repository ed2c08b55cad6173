/*
 * Turns stored model answers about scratchpad lines into decisions: show a line, hide it with a
 * record, drop it, or ask the model. newScratchJudgeIndex makes one ordered pass over the
 * judgement rows, and the builder methods look up its result by input hash or by repo and line.
 * judgeEntry drives each line: it picks a verdict, lets applyVerdict rewrite the entry, then
 * decides whether another question is due. Along the way it collects the hashes it looked at and
 * counts stopped calls, which judgeReads and judgeNote report, so those two belong after the
 * entries have been judged.
 */
#include "topics/scratchpad/judge.h"

#include <algorithm>
#include <cstdio>

#include "base/hash.h"
#include "base/strings.h"
#include "engine/constants.h"
#include "places/helpers.h"
#include "relatedwork/scratchpad_input.h"
#include "relatedwork/scratchpad_judge.h"
#include "topics/scratchpad/allowance.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"

namespace kesh::topics::scratchpad {
namespace {

// Refills the caller's buffer, so a loop over rows can reuse one allocation; the returned
// reference is that buffer and changes on the next call. The byte layout must match
// scratchLineKey, because the maps filled with this key are searched with that one.
const std::string& rowKey(std::string& buf, const ScratchpadJudgement& r) {
  buf.assign(r.RepoKey);
  buf.push_back('\0');
  buf.append(r.Fingerprint);
  return buf;
}

// Any state outside these four counts as still live on the board.
bool ended(std::string_view state) {
  return state == "completed" || state == "failed" || state == "folded" || state == "declined";
}

std::string blanked(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

bool saidByOwner(const scratchpadEntry& e) { return e.Source.Kind == "answer" || e.Source.Kind == "statement"; }

// True for verdicts that mean something only when checked against the board; judgeEntry leaves
// them unapplied while the board could not be read.
bool restsOnBoard(const ScratchpadJudgement& v) {
  return v.Kind == "withdrawal" || v.Kind == "deferred" || !v.KeptBy.empty();
}

scratchJudged judgedOf(const ScratchpadJudgement& v) {
  return {.Model = v.Model, .Confidence = v.Confidence, .At = v.At};
}

// The format must take three %lld and then one %s, in that order. Text beyond 159 characters is
// cut off, not overrun.
std::string countOf(const char* fmt, long long a, long long b, long long c, const char* verb) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b, c, verb);
  return buf;
}

}  // namespace

// The NUL between the parts keeps pairs apart that would otherwise join to the same text, such as
// "ab" + "c" and "a" + "bc".
std::string scratchLineKey(std::string_view repo, std::string_view id) {
  std::string k;
  k.reserve(repo.size() + 1 + id.size());
  k.append(repo);
  k.push_back('\0');
  k.append(id);
  return k;
}

std::string scratchSHA(std::string_view text) { return Sha256Hex(text); }

// Hashes the key plus a fixed suffix, giving a second question on unchanged input its own hash, so
// that askedAlready does not match it to the first answer.
std::string scratchSecondLookSHA(std::string_view key0) {
  std::string t(key0);
  t.push_back('\0');
  t.append("a second look");
  return scratchSHA(t);
}

// A call in progress is stored as a failed row with reason "pending". Once older than
// scratchJudgeInFlight it counts as stopped; at exactly that age it is still in flight, and
// scratchLastFailed draws the line at the same point.
bool scratchPendingStopped(const ScratchpadJudgement& row, Time now) {
  return row.Failed && row.Reason == "pending" && now - row.At > scratchJudgeInFlight;
}

bool scratchLastFailed(const scratchJudgeIndex& idx, Time now) {
  const ScratchpadJudgement* l = idx.last;
  if (l == nullptr || !l->Failed) return false;
  return !(l->Reason == "pending" && now - l->At <= scratchJudgeInFlight);
}

// Rows must arrive oldest first: for a repeated hash or line the later row replaces the earlier
// one. The maps and last hold pointers into x.rows, which survive moving the index because a moved
// vector keeps its elements in place; a copied index would still point into the original's rows.
scratchJudgeIndex newScratchJudgeIndex(std::vector<ScratchpadJudgement> rows, Time now,
                                       const TimeZone& loc) {
  scratchJudgeIndex x;
  x.rows = std::move(rows);
  x.today = FormatDate(now, loc.OffsetAt(now));
  x.bySHA.reserve(x.rows.size());
  const Time dayAgo = now - 24 * kHour;
  std::string k;
  for (const ScratchpadJudgement& r : x.rows) {
    x.bySHA.insert_or_assign(r.InputSHA, &r);
    rowKey(k, r);
    if (!r.Failed) {
      x.verdict.insert_or_assign(k, &r);
      x.answered[k]++;
      std::string s = r.Kind;
      s.push_back('\0');
      s.append(r.Instructions);
      std::string& of = x.sentenceOf[k];
      std::string& sentence = x.sentence[k];
      // Keeps a line's wording steady: while kind and instructions stay the same, the first
      // non-empty sentence wins, so a second "promise" answer under the same instructions does not
      // reword the line. The first answer always enters this branch, since s holds at least the
      // NUL and the new entry is empty.
      if (of != s) {
        sentence = r.Sentence;
        of = std::move(s);
      } else if (sentence.empty()) {
        sentence = r.Sentence;
      }
    }
    // Days are compared as strings, here and against today, so Day must use a format that sorts by
    // date and matches FormatDate.
    if (std::string& d = x.lineDay[k]; r.Day > d) d = r.Day;
    if (r.Failed) {
      if (std::string& d = x.failDay[k]; r.Day > d) d = r.Day;
    }
    // Failed and pending rows count as used too; only first-build rows are left out. The window is
    // a rolling 24 hours, not the calendar day.
    if (!r.FirstBuild && r.At >= dayAgo) x.used++;
    // On equal times the later row wins.
    if (x.last == nullptr || !(r.At < x.last->At)) x.last = &r;
  }
  return x;
}

// ---- The builder's side ----

void scratchBuild::indexJudgements() {
  // A ready-made index is shared as it is; otherwise one is built from a copy of the input rows.
  if (in.JudgeIndex) {
    judge = in.JudgeIndex;
    return;
  }
  judge = std::make_shared<const scratchJudgeIndex>(newScratchJudgeIndex(in.Judgements, now, loc));
}

bool scratchBuild::ruleTwo(std::string_view line, std::string_view withdraws) const {
  if (!judge) return false;
  auto it = judge->verdict.find(scratchLineKey(in.RepoID, line));
  return it != judge->verdict.end() && it->second->Kind == "withdrawal" && it->second->Task == withdraws;
}

// Finds lines that no verdict may hide: one by hand repeated at least three times, or a
// cancellation whose task is on the board and not ended. The cancellation must be certain, either
// through calledOff or through a withdrawal verdict naming the same task.
bool scratchBuild::alwaysShown(const scratchpadEntry& e, const ScratchpadJudgement* v) const {
  if (e.section == "by_hand" && e.Repeats && e.Repeats->Times > 2) return true;
  if (e.section != "still_open" || e.withdraws.empty()) return false;
  const bool certain = e.calledOff || (v != nullptr && v->Kind == "withdrawal" && v->Task == e.withdraws);
  if (!certain) return false;
  const kesh::work::ScratchpadTask* t = taskOf(e.withdraws);
  return t != nullptr && !ended(t->State);
}

// Leaves the entry untouched when the task is not on the board. A state such as "in_progress"
// reads "in progress" in the headline.
void scratchBuild::showCancelled(scratchpadEntry& e) const {
  const kesh::work::ScratchpadTask* t = taskOf(e.withdraws);
  if (t == nullptr) return;
  std::string name = t->ID;
  if (std::string title(TrimSpace(t->Title)); !title.empty()) name += " (" + title + ")";
  e.State = kScratchStateItem;
  e.Kind = e.section;
  e.cancelled = true;
  e.Headline = "You cancelled " + name + ", but it is still " + blanked(t->State) + " on the board.";
  if (e.Source.Task == t->ID && !e.sourceBare.empty()) e.Source.Label = e.sourceBare;
}

bool scratchBuild::firstBuildBacklog(const scratchpadEntry& e) const {
  if (e.section != "promise" && e.section != "still_open") return false;
  // An empty item list counts as a first build only if memory was read without error; after an
  // error, emptiness proves nothing.
  if (in.Items.empty() && !in.MemoryErr) return true;
  return scratchAllowanceOpen(in.Allowance.get(), now) && !in.Allowance->Late;
}

// Moves a promise to its own section when the assistant was to act and the session it came from is
// no longer live. It reads State and section as applyVerdict leaves them, so it has to run
// afterwards.
void scratchBuild::agentPromise(scratchpadEntry& e, const ScratchpadJudgement& v) const {
  if (e.State != kScratchStateItem || e.section != "promise" || v.Acts != "assistant" || !saidByOwner(e)) return;
  if (e.Source.Session.empty() || liveNative.contains(e.Source.Session)) return;
  e.section = "agent_promise";
  e.Kind = "agent_promise";
  e.Check.Text = std::string(TrimSpace("Its run has ended. " + e.Check.Text));
}

// Tells whether a nearby task was created, or a nearby pull request changed, strictly after the
// given time. Other references are ignored.
bool scratchBuild::newKeeperSince(const std::vector<relatedwork::ScratchpadNear>& near, Time at) const {
  for (const relatedwork::ScratchpadNear& n : near) {
    if (n.IsTask) {
      if (const kesh::work::ScratchpadTask* t = taskOf(n.Ref); t && t->CreatedAt > at) return true;
    } else if (n.Ref.starts_with("#")) {
      if (const scratchPR* p = pr(n.Ref); p && p->ChangedAt > at) return true;
    }
  }
  return false;
}

// Returns a record when the line should be hidden, and nullopt when it stays, with the entry
// rewritten in place. Only high confidence hides a line; a weaker verdict leaves it visible, at
// most with a changed section or check text.
std::optional<scratchKeptRecord> scratchBuild::applyVerdict(scratchpadEntry& e,
                                                            const ScratchpadJudgement& v) {
  const scratchJudged judged = judgedOf(v);
  const bool high = v.Confidence == "high";
  e.withdraws.clear();
  const auto keepLine = [&] {
    e.State = kScratchStateItem;
    e.Kind = e.section;
    e.Judged = judged;
    e.Headline = e.worded.empty() ? e.Words : e.worded;
  };
  // Copies the entry as it is at the moment of the call, so changes made before it end up in the
  // record.
  const auto hideWith = [&](std::string line) {
    return scratchKeptRecord{.entry = e, .at = v.At, .line = std::move(line), .judged = judged};
  };
  constexpr std::string_view kDot = " \xC2\xB7 ";

  std::string text = e.Words;
  std::string withdrawn;
  if (v.Kind == "none") {
    if (high) return hideWith(memoryLine(e) + std::string(kDot) + "not something left open");
    keepLine();
    return std::nullopt;
  }
  if (v.Kind == "withdrawal") {
    const kesh::work::ScratchpadTask* t = taskOf(v.Task);
    if (t == nullptr) {
      keepLine();
      e.Check.Text = v.Task + " is not on this repository's board.";
      e.MayBeKeptBy.clear();
      return std::nullopt;
    }
    const std::string state = blanked(t->State);
    if (ended(t->State)) {
      if (high) return hideWith(memoryLine(e) + std::string(kDot) + "called off; " + v.Task + " is " + state);
      e.section = "still_open";
      keepLine();
      e.Check.Text = v.Task + " is " + state + " on the board.";
      e.MayBeKeptBy.clear();
      e.withdraws = v.Task;
      return std::nullopt;
    }
    // For a live task, the task's ID replaces the line's words as the text to place.
    text = v.Task;
    withdrawn = v.Task;
  }

  std::vector<std::string> hints;
  if (std::string_view h = engine::ScratchKindHint(v.Kind); !h.empty()) hints.emplace_back(h);
  const scratchPlacement p = placeWordCandidate(hints, text, e.task ? &*e.task : nullptr, e.at);
  if (!p.ok) {
    keepLine();
    return std::nullopt;
  }
  if (p.section == "shipped") {
    if (high && e.task) {
      return hideWith(memoryLine(e) + std::string(kDot) + "the work shipped; " + e.task->ID + " is " +
                      blanked(e.task->State));
    }
    keepLine();
    return std::nullopt;
  }
  // The old check and possible keeper belonged to the previous section, so they go when the
  // section changes.
  if (p.section != e.section) {
    e.Check = p.check;
    e.MayBeKeptBy.clear();
  }
  e.section = p.section;
  keepLine();
  if (!withdrawn.empty()) e.withdraws = withdrawn;
  if (p.section == "promise" && !v.KeptBy.empty()) {
    if (high) {
      // A kept promise is counted only if the line is not older than since, though older ones are
      // still hidden with a record.
      if (!(e.at < since)) promisesKept++;
      return scratchKeptRecord{.entry = e, .by = v.KeptBy, .at = v.At, .judged = judged};
    }
    e.MayBeKeptBy = v.KeptBy;
    e.Check.Text = "May be kept by " + v.KeptBy + ".";
  }
  return std::nullopt;
}

// Also records the hash for judgeReads, unless the board failed to load, in which case it answers
// true so that nothing is asked. A successful answer blocks its hash for good, a failure only for
// its own day: one from yesterday may be retried today. Needs the index to be built.
bool scratchBuild::askedAlready(const std::string& h) {
  if (in.BoardErr) return true;
  judgeSHAs.insert(h);
  auto it = judge->bySHA.find(h);
  if (it == judge->bySHA.end()) return false;
  return !it->second->Failed || it->second->Day >= judge->today;
}

scratchJudgeOutcome scratchBuild::judgeEntry(scratchpadEntry& e) {
  if (!judge) indexJudgements();
  judgeInputs j = judgeInput(e);
  const std::string k = scratchLineKey(in.RepoID, e.ID);
  std::string h = j.sha;
  judgeSHAs.insert(h);
  const ScratchpadJudgement* row = nullptr;
  if (auto it = judge->bySHA.find(h); it != judge->bySHA.end()) row = it->second;
  const ScratchpadJudgement* v = nullptr;
  if (auto it = judge->verdict.find(k); it != judge->verdict.end()) v = it->second;
  // An answer to exactly this input beats the line's indexed verdict if it is newer, or if there
  // is none.
  if (row && !row->Failed && (v == nullptr || row->At > v->At)) v = row;

  // Counts calls that stopped today; their hash stays blocked until tomorrow, which is what
  // judgeNote tells the reader.
  if (row && scratchPendingStopped(*row, now) && row->Day >= judge->today) orphaned++;

  const bool always = alwaysShown(e, v);
  e.personActs = always || (v && v->Acts == "person");

  e.held = false;
  if (!e.personActs && saidByOwner(e)) {
    auto m = memory.find(e.ID);
    const bool forgotten = m == memory.end() || m->second->Kind.starts_with("quiet:") ||
                           m->second->Kind == "aged_out" || m->second->Kind == "kept";
    if (forgotten) e.held = liveNative.contains(e.Source.Session);
  }

  // Without a failure this gives an empty view, which sorts before today. Unlike askedAlready it
  // looks at the line, so a failure today also blocks a question whose input has since changed.
  const auto failDayOf = [&]() -> std::string_view {
    auto it = judge->failDay.find(k);
    return it == judge->failDay.end() ? std::string_view() : std::string_view(it->second);
  };
  const auto failedToday = [&] { return failDayOf() >= std::string_view(judge->today); };
  // Moves the input, candidate and near list out of j, so it may only run as the last step before
  // returning. It captures h by reference and therefore picks up a second-look hash set later.
  const auto ask = [&](bool rejudge, bool recheck) {
    scratchJudgeOutcome out;
    out.ask = scratchJudgeAsk{.RepoID = in.RepoID,
                              .Fingerprint = e.ID,
                              .Input = std::move(j.input),
                              .SHA = h,
                              .At = e.at,
                              .Rejudge = rejudge,
                              .Recheck = recheck,
                              .Candidate = std::move(j.candidate),
                              .Near = std::move(j.near)};
    return out;
  };

  // Lines from before since are dropped unless their verdict is a promise, withdrawal or deferral,
  // or they must always be shown. Unjudged first-build backlog stays and may be asked about.
  if (e.at < since) {
    const bool stays = v && (v->Kind == "promise" || v->Kind == "withdrawal" || v->Kind == "deferred");
    if (!stays && !always) {
      if (v == nullptr && firstBuildBacklog(e)) {
        if (!askedAlready(h) && !failedToday()) return ask(false, false);
        return {};
      }
      return {.drop = true};
    }
  }

  if (v == nullptr) {
    if (always && !e.withdraws.empty()) showCancelled(e);
    if (!askedAlready(h) && !failedToday()) return ask(false, false);
    return {};
  }

  if (in.BoardErr && restsOnBoard(*v)) return {};

  // Must be built like the key in newScratchJudgeIndex. If the stored sentence belongs to another
  // kind or instructions version, the verdict's own sentence is used.
  const std::string ver = v->Kind + '\0' + v->Instructions;
  std::string worded;
  if (auto s = judge->sentence.find(k); s != judge->sentence.end()) worded = s->second;
  if (auto of = judge->sentenceOf.find(k); worded.empty() || of == judge->sentenceOf.end() || of->second != ver) {
    worded = v->Sentence;
  }
  e.worded = relatedwork::ScratchpadSentenceAgain(worded, j.candidate, j.near);

  const scratchpadEntry before = e;
  std::optional<scratchKeptRecord> hide = applyVerdict(e, *v);
  // Puts back the entry from before the verdict, keeping just the new wording, and discards any
  // hiding, so a line that must be shown keeps its section.
  if (always) {
    std::string kept = e.worded;
    e = before;
    e.worded = std::move(kept);
    e.State = kScratchStateItem;
    e.Kind = e.section;
    e.Judged = judgedOf(*v);
    e.Headline = e.worded.empty() ? e.Words : e.worded;
    if (!e.withdraws.empty()) {
      showCancelled(e);
      e.Judged = judgedOf(*v);
    }
    hide.reset();
  } else if (!hide && e.State == kScratchStateItem && v->NotWorth) {
    e.notNeeded = true;
  }
  if (!always && !hide) agentPromise(e, *v);
  if (hide) return {.kept = std::move(hide)};

  // Any row for this line today, failed or not, rules out asking again about a line that already
  // has a verdict.
  if (auto d = judge->lineDay.find(k); d != judge->lineDay.end() && d->second >= judge->today) return {};

  // A good answer to this same input would make askedAlready refuse, so such a line skips the
  // recheck for new instructions and goes on to the checks below.
  const bool rowMissingOrFailed = row == nullptr || row->Failed;
  if (v->Instructions != relatedwork::scratchpadInstructionsVersion() && rowMissingOrFailed &&
      e.State == kScratchStateItem && !e.notNeeded) {
    if (!askedAlready(h) && !failedToday()) return ask(true, true);
    return {};
  }

  bool again = false;
  int64_t answers = 0;
  if (auto a = judge->answered.find(k); a != judge->answered.end()) answers = a->second;
  // One low-confidence answer earns one second look; with two answers the count no longer matches
  // and the asking stops. If the input is unchanged its hash is already answered, hence the
  // separate one; a changed input already has a new hash.
  if (v->Confidence == "low" && answers == 1) {
    again = true;
    if (row) h = scratchSecondLookSHA(j.key0);
  } else if (v->Kind == "promise" && row == nullptr && newKeeperSince(j.near, v->At)) {
    again = true;
  } else if (v->NotWorth && row == nullptr && e.notNeeded) {
    again = true;
  }
  if (!again) return {};
  if (!askedAlready(h) && !failedToday()) return ask(true, false);
  return {};
}

// Picks one message by priority: AI absent, first-look allowance, daily cap, stopped calls, last
// failure. judgeNoted is set even if none applies and the text comes back empty.
std::string scratchBuild::judgeNote(int64_t waiting) {
  if (waiting == 0 && orphaned == 0) return "";
  judgeNoted = true;
  if (!judge) indexJudgements();
  const bool lastFailed = scratchLastFailed(*judge, now);
  const bool open = scratchAllowanceOpen(in.Allowance.get(), now);
  const char* verb = waiting == 1 ? "is" : "are";
  if (!in.JudgeAbsent.empty()) return "Kesh could not ask your AI today: " + in.JudgeAbsent;
  if (open && !lastFailed) {
    return countOf("First look at this list: %lld of %lld model checks used; %lld more %s waiting.",
                   in.Allowance->Used, scratchJudgeFirstCap, waiting, verb);
  }
  // Prints the cap as the used figure too, so a count that ran past it never shows as more than
  // the cap.
  if (judge->used >= scratchJudgeCap && !open) {
    return countOf("%lld of %lld model checks used today; %lld more %s waiting.", scratchJudgeCap,
                   scratchJudgeCap, waiting, verb);
  }
  if (orphaned > 0) {
    return "Kesh stopped before the model answered about " + places::CountWord(orphaned, "line", "lines") + "; " +
           (orphaned == 1 ? "it is" : "they are") + " asked again tomorrow.";
  }
  // lastFailed is true only when last is non-null, which makes this dereference valid.
  if (lastFailed) return "Kesh could not ask your AI just now: the last call failed at " + clock(judge->last->At) + ".";
  return "";
}

scratchJudgeReads scratchBuild::judgeReads() {
  return {.SHAs = std::vector<std::string>(judgeSHAs.begin(), judgeSHAs.end()), .Noted = judgeNoted};
}

}  // namespace kesh::topics::scratchpad
