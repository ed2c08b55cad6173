/*
 * Turns a task's stored state, attempts, pull requests, questions and working run into the one
 * word and line that say where it stands. TaskStanding is the full path: it clears zero end times,
 * lets taskStanding judge the word and line through judgeInto, then adds the basis and what the
 * session last said. The judging is a chain of early returns on the state, so the order of the
 * branches decides which fact wins. Nothing here reads a store or keeps state between calls;
 * DetailStandingFacts gathers the input from a task detail.
 */
#include "work/core/standing.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/words.h"
#include "work/core/detail.h"
#include "work/core/words.h"
#include "work/core/words.h"

namespace kesh::work {
namespace {

constexpr std::string_view kDot = " \u00b7 ";

bool standingEnded(std::string_view state) {
  const auto& e = endedStates();
  return std::find(e.begin(), e.end(), state) != e.end();
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// An absent time and the zero time both count as no time, so a zero end never marks a run as
// finished.
bool hasTime(const std::optional<Time>& t) { return t && !IsZero(*t); }

// Picks by attempt number, not by position, so the list may come in any order; null for an empty
// list.
const Attempt* lastAttempt(const std::vector<Attempt>& attempts) {
  const Attempt* last = nullptr;
  for (const auto& a : attempts)
    if (!last || a.N > last->N) last = &a;
  return last;
}

std::string withSaid(std::string line, const std::optional<wire::Said>& said) {
  std::string s = lastSaidLine(said);
  if (!s.empty()) line += std::string(kDot) + s;
  return line;
}

// Draft and check status must both be known. Known but empty checks count as ready, so a pull
// request without checks is not held back.
bool readyToMerge(const StandingPR& pr) {
  return pr.draft_known && !pr.draft && pr.checks_known && (pr.checks.empty() || pr.checks == "passing");
}

StandingRun runOf(const WorkingRun& run) {
  StandingRun r;
  r.id = run.ID;
  r.agent = run.Agent;
  r.parts_done = run.PartsDone;
  r.parts_total = run.PartsTotal;
  return r;
}

// Called for a handed-off attempt with a checkpoint once no run is live, so a run given here has
// ended. Open pull requests win over the run, and the run over the note.
Standing pausedStanding(const std::optional<WorkingRun>& run, const StandingFacts& f, const Attempt& last) {
  Standing s;
  s.word = "paused";
  s.since = last.EndedAt;
  if (!f.OpenPRs.empty()) {
    // The first pull request is the fallback; the first one ready to merge replaces it. With a
    // draft first and a passing one second, the line asks to merge the second.
    const StandingPR* pick = &f.OpenPRs.front();
    for (const auto& pr : f.OpenPRs)
      if (readyToMerge(pr)) {
        pick = &pr;
        break;
      }
    if (readyToMerge(*pick)) {
      s.line = "waiting on you: merge " + pick->name;
      s.waits_on = "you";
    } else {
      s.line = "waiting on " + pick->name;
      std::string cw = checksWords(pick->checks);
      if (!cw.empty()) s.line += std::string(kDot) + cw;
      s.waits_on = "pr";
      s.pr = *pick;
    }
  } else if (run && (!blank(f.Agent) || !blank(last.Agent))) {
    // The line of a finished build names who is to pick it up, so this branch needs a name from
    // the task or the last attempt.
    return runStanding(*run, f, last);
  } else if (std::string note = firstLine(last.Note); !note.empty()) {
    s.line = note;
    s.waits_on = "note";
  } else {
    s.line = "handed off with a checkpoint";
  }
  s.line = withSaid(std::move(s.line), f.Said);
  return s;
}

Standing readyAgain(const StandingFacts& f, const Attempt& last) {
  Standing s;
  s.word = "ready again";
  s.since = last.EndedAt;
  std::string said = lastSaidLine(f.Said);
  // An expiry that names who ended it comes first, then the owner's answer, then the last-said
  // words, then a plain expiry. Any other outcome with nothing said leaves the line empty.
  if (last.Outcome == "expired" && !blank(last.EndedBy)) {
    s.line = withSaid(last.HowItEnded(), f.Said);
  } else if (std::string answer = firstLine(f.Answer); last.Outcome == "asked_human" && !answer.empty()) {
    s.line = "you answered: " + answer;
  } else if (!said.empty()) {
    s.line = said;
  } else if (last.Outcome == "expired") {
    s.line = last.HowItEnded();
  }
  return s;
}

Standing activeStanding(const std::optional<WorkingRun>& run, const StandingFacts& f) {
  Standing s;
  s.word = "in hand";
  const Attempt* open = nullptr;
  for (const auto& a : f.Attempts)
    if (!a.EndedAt && !IsZero(a.StartedAt) && (!open || a.N > open->N)) open = &a;
  if (!open) return s;
  s.since = open->StartedAt;
  // Stays as the line when there is no run, or when a live run has nothing to say.
  s.line = fmt::format("attempt {}", open->N);
  if (!run) return s;
  if (hasTime(run->EndedAt)) {
    s.line = "waiting to resume";
    s.waits_on = "run";
    s.run = runOf(*run);
    s.run->ended_at = run->EndedAt;
  } else if (run->NeedsLook) {
    s.line = "stopped \u2014 needs a look";
  } else if (std::string l = inHandLine(*run); !l.empty()) {
    s.line = l;
  }
  return s;
}

}  // namespace

std::string firstLine(std::string_view text) {
  for (const auto& piece : Split(text, "\n")) {
    std::string_view t = TrimSpace(piece);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string lastSaidLine(const std::optional<wire::Said>& said) {
  if (!said) return "";
  std::string first = firstLine(said->line);
  if (first.empty()) return "";
  std::string out = "last said: " + first;
  if (!said->when.empty()) out += std::string(kDot) + said->when;
  return out;
}

std::string attemptBasis(const std::vector<Attempt>& attempts) {
  const Attempt* last = lastAttempt(attempts);
  if (!last) return "";
  return fmt::format("{}:{}", last->N, last->Outcome);
}

std::string checksWords(std::string_view checks) {
  if (checks == "pending") return "checks running";
  if (checks == "failing") return "checks failed";
  if (checks == "passing") return "checks passed";
  return "";
}

std::string inHandLine(const WorkingRun& run) {
  std::vector<std::string> parts;
  if (std::string l = firstLine(run.Line); !l.empty()) parts.push_back(std::move(l));
  // A line "fix the parser" with 2 of 5 parts gives "fix the parser · 2 of 5 done"; a zero total
  // leaves the count out.
  if (run.PartsTotal > 0) parts.push_back(fmt::format("{} of {} done", run.PartsDone, run.PartsTotal));
  return Join(parts, kDot);
}

Standing runStanding(const WorkingRun& run, const StandingFacts& f, const Attempt& last) {
  Standing s;
  s.waits_on = "run";
  s.run = runOf(run);
  if (hasTime(run.EndedAt)) {
    s.word = "paused";
    s.since = run.EndedAt;
    s.run->ended_at = run.EndedAt;
    std::string who(TrimSpace(f.Agent));
    if (who.empty()) who = std::string(TrimSpace(last.Agent));
    s.line = "build finished \u2014 waiting for " + who + " to pick it up";
    return s;
  }
  s.word = "in hand";
  // A run without a real start time falls back to the end of the attempt that handed the task off.
  if (!IsZero(run.Started))
    s.since = run.Started;
  else
    s.since = last.EndedAt;
  if (run.NeedsLook)
    s.line = "stopped \u2014 needs a look";
  else if (run.PartsTotal > 0)
    s.line = fmt::format("build running \u2014 {} of {} parts done", run.PartsDone, run.PartsTotal);
  else
    s.line = "build running";
  return s;
}

namespace {

// Judged into the caller's standing: one return object, so the common words
// (not started, done, blocked) are neither moved nor freed on the way out.
void judgeInto(Standing& s, const std::optional<WorkingRun>& run, const StandingFacts& f) {
  // A view: each comparison with a word then checks the length first.
  const std::string_view state = f.State;
  if (state == "completed") {
    s.word = "done";
    return;
  }
  if (standingEnded(state) || state == "draft") {
    s.word = state;
    return;
  }
  const Attempt* last = lastAttempt(f.Attempts);
  if (state == "ready") {
    // A holder of the mirrored issue outranks the attempts, so a taken task reads as in hand even
    // when its last attempt was handed off.
    if (!f.TakenBy.empty()) {
      s.word = "in hand";
      s.line = "taken by " + f.TakenBy;
      if (hasTime(f.TakenAt)) s.since = f.TakenAt;
      return;
    }
    if (!last) {
      s.word = "not started";
      return;
    }
    if (last->Outcome == "handed_off" && !blank(last->CheckpointPath)) {
      // A live run has already taken up the checkpoint, so the task is in hand; an ended or
      // missing run leaves it paused.
      if (run && !hasTime(run->EndedAt)) {
        s = runStanding(*run, f, *last);
        return;
      }
      s = pausedStanding(run, f, *last);
      return;
    }
    s = readyAgain(f, *last);
    return;
  }
  if (state == "active") {
    s = activeStanding(run, f);
    return;
  }
  if (state == "blocked") {
    s.word = "blocked";
    if (!f.OpenBlockers.empty()) {
      s.line = "blocked by " + f.OpenBlockers.front();
      // Only the first blocker is named: three open blockers read "blocked by A and 2 more".
      if (f.OpenBlockers.size() > 1) s.line += fmt::format(" and {} more", f.OpenBlockers.size() - 1);
    }
    return;
  }
  if (state == "waiting_for_human") {
    s.word = "waiting on you";
    s.waits_on = "you";
    if (f.Question) {
      s.line = firstLine(f.Question->Text);
      if (!IsZero(f.Question->AskedAt)) s.since = f.Question->AskedAt;
    }
    // The attempt that asked gives the time only when the question brought none.
    if (!s.since && last && last->Outcome == "asked_human" && last->EndedAt) s.since = last->EndedAt;
    return;
  }
  s.word = state;
}

}  // namespace

Standing taskStanding(const std::optional<WorkingRun>& run, const StandingFacts& f) {
  Standing s;
  judgeInto(s, run, f);
  return s;
}

Standing TaskStanding(const std::optional<WorkingRun>& run, const StandingFacts& given) {
  // Copied only when an attempt's end is the zero time: the board judges
  // thousands of tasks a change, and nearly all their ends are real or none.
  std::optional<StandingFacts> unzeroed;
  if (std::any_of(given.Attempts.begin(), given.Attempts.end(),
                  [](const Attempt& a) { return a.EndedAt && IsZero(*a.EndedAt); })) {
    unzeroed = given;
    for (auto& a : unzeroed->Attempts)
      if (a.EndedAt && IsZero(*a.EndedAt)) a.EndedAt.reset();
  }
  const StandingFacts& facts = unzeroed ? *unzeroed : given;
  Standing s = taskStanding(run, facts);
  s.basis = attemptBasis(facts.Attempts);
  if (facts.Said && !standingEnded(facts.State)) {
    const bool keepProgress = s.word == "paused" || s.word == "ready again" || s.word == "waiting on you";
    // Progress is kept only for the three resting words. Otherwise it is cut from a copy, and the
    // copy is used only if a line or a finish estimate remains, so a record with progress alone is
    // left out.
    if (facts.Said->progress && !keepProgress) {
      wire::Said copy = *facts.Said;
      copy.progress.reset();
      if (!blank(copy.line) || copy.eta) s.said = std::move(copy);
    } else {
      s.said = facts.Said;
    }
  }
  return s;
}

StandingFacts DetailStandingFacts(const std::vector<StandingPR>& open_prs, const Detail& d) {
  StandingFacts f;
  f.State = d.Task.State;
  f.OpenPRs = open_prs;
  f.Agent = d.Task.Assignment;
  // For an ended state judgeInto looks at nothing but the state, so the attempts, blockers and
  // questions stay empty, and with them the basis.
  if (standingEnded(f.State)) return f;
  if (d.Attempts.Items) {
    for (const auto& da : *d.Attempts.Items) {
      Attempt a;
      a.TaskID = d.Task.ID;
      a.N = da.N;
      a.Session = da.Session;
      a.Agent = da.Agent;
      a.StartedAt = da.StartedAt;
      a.EndedAt = da.EndedAt;
      a.Outcome = da.Outcome;
      a.Note = da.Note.Text;
      a.EndedBy = da.EndedBy;
      if (da.Checkpoint) {
        a.CheckpointPath = da.Checkpoint->Path;
        a.CheckpointBranch = da.Checkpoint->Branch;
      }
      f.Attempts.push_back(std::move(a));
    }
  }
  f.OpenBlockers = d.OpenBlockers;
  if (const auto& q = d.LatestQuestion) {
    // Only the latest question is looked at, so Question and Answer are never both set.
    if (q->Status == "open")
      f.Question = StandingQuestion{q->Question.Text, q->AskedAt};
    else if (q->Answer)
      f.Answer = q->Answer->Text;
  }
  if (const auto& t = d.Task.TakenBy) {
    f.TakenBy = t->own_other_mac ? "your other " + std::string(platform::kWords.machine) : joinAnd(t->logins);
    f.TakenAt = t->claimed_at;
  }
  return f;
}

}  // namespace kesh::work
