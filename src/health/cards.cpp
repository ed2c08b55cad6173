/*
 * Turns one Inputs snapshot, or a single error, into the cards of the health page, each with a
 * state, a headline, a detail and often what the fault means meanwhile and what to run. A builder
 * usually starts from an "ok" card and lets its checks overwrite it, so the order of the checks
 * decides which fault the reader sees. The daemon, Claude Code and Codex cards are made in two
 * steps: a body function picks the state, and a thin wrapper then adds lines that belong to the
 * card whichever branch was taken. Where wording depends on the clock, the moment it would change
 * is handed to At along with in.clk.
 */
#include "health/cards.h"

#include <fmt/format.h>

#include <set>

#include "base/text/outside_text.h"
#include "base/strings.h"
#include "health/words.h"
#include "platform/words.h"

namespace kesh::health {
namespace {

// Turns the zero Time into an empty optional, so a card leaves the field out instead of showing a
// meaningless date.
std::optional<Time> Present(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// Picks the word only; the caller prints the number. Zero takes the plural, as in "0 trees".
std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

wire::Remediation Command(std::string text, std::string note = "") {
  return wire::Remediation{"command", std::move(text), std::move(note)};
}

// A root that cannot be read. A root that does not exist is a runtime never
// used here, which is no fault.
bool Broken(const std::optional<Error>& err) { return err && err->code() != Code::kNotFound; }
// With no error both this and Broken are false, so a root is in one of three conditions: readable,
// broken or missing. The cards below treat the last two differently.
bool Missing(const std::optional<Error>& err) { return err && err->code() == Code::kNotFound; }

// ---- daemon ----

std::string MessagingTokenLine(const Inputs& in) {
  // No hooks in the inputs means nothing is said about tokens, not even that there are none.
  if (in.Hooks.empty()) return "";
  if (in.MessagingTokens == 0) return " · holding no session messaging tokens";
  // The sentence refers to the tokens three times, and all three wordings must agree in number.
  const bool one = in.MessagingTokens == 1;
  return fmt::format(
      " · holding {} session messaging {}, so `kesh ask` can reach {} — which also means anything "
      "that can read Kesh's state directory could speak into {}",
      in.MessagingTokens, one ? "token" : "tokens", one ? "that session" : "those sessions",
      one ? "it" : "them");
}

std::string NoticesHeldLine(const Inputs& in) {
  if (in.NoticesHeld == 0) return "";
  // The line stops being true when the notices expire, so that moment is registered, but only
  // while some are held.
  At(in.clk, in.NoticesExpireAt);
  return fmt::format(" · holding {} pull-request {} for an agent's next session", in.NoticesHeld,
                     Plural(in.NoticesHeld, "notice", "notices"));
}

// The checks run from general to specific and later ones win. Most put their text in front of or
// behind the detail built so far, so the counts survive; the tree check at the end replaces the
// detail outright.
wire::Card DaemonCardBody(const Inputs& in, Time at, bool translated) {
  wire::Card c = NewCard("daemon", "daemon", "ok", at);
  std::string no_events;
  // A zero time means no event was ever recorded. The detail then says so in words and
  // last_event_at stays unset.
  if (IsZero(in.Stats.LastAt)) {
    no_events = " · no events yet";
  } else {
    c.last_event_at = in.Stats.LastAt;
  }
  // The end of the last blind period may be unknown even when periods were counted, and Present
  // then leaves the field empty.
  if (in.BlindPeriods > 0) c.last_blind_at = Present(in.LastBlindTo);
  c.headline = fmt::format("watching {} transcript {} · {} {} · {} agent {} · {} declared",
                           in.TreesWatched, Plural(in.TreesWatched, "tree", "trees"),
                           Comma(in.SessionsKnown), Plural(in.SessionsKnown, "session", "sessions"),
                           Comma(in.AgentsKnown), Plural(in.AgentsKnown, "record", "records"),
                           Comma(in.AgentsDeclared));
  c.detail = fmt::format("{} transcripts indexed · {} usage records kept{}", Comma(in.Stats.Files),
                         Comma(in.Stats.Samples), no_events);
  // Returns before the hook, spool, blind-period and tree checks, so a daemon under translation
  // reports that alone. The usual counts still follow in the detail.
  if (translated) {
    c.state = "degraded";
    c.headline = fmt::format("Kesh is running under {} — built for another processor than {}'s",
                             platform::kWords.translation, platform::kWords.this_machine);
    c.detail =
        fmt::format("scans are several times slower under {}. ", platform::kWords.translation) +
        c.detail;
    c.remediation = wire::Remediation{
        "none", "use the universal daemon that came inside Kesh.app instead of this one",
        fmt::format("the app points the {} at the copy inside Kesh.app and restarts it; your old "
                    "unit file is backed up first",
                    platform::kWords.login_service)};
    c.meanwhile =
        "every scan takes several times longer, so what Kesh shows is further behind your "
        "agents than it looks";
    c.kesh_action = fmt::format(
        "waiting to be asked — pointing the {} at the copy inside Kesh.app rewrites a file, so "
        "Kesh never does it on its own",
        platform::kWords.login_service);
    return c;
  }
  // There are three outcomes: some hooks missing degrades the card, all installed adds a short
  // remark, and an empty in.Hooks says nothing either way.
  const std::vector<std::string> missing = NotInstalled(in.Hooks);
  if (!missing.empty()) {
    c.state = "degraded";
    c.headline = "sessions appear when their transcript is written, not when they start";
    // The earlier detail goes last, so the reader meets the fault before the counts.
    c.detail = "hooks not installed for " + Join(missing, " and ") +
               " — a session found this way arrives late, without its environment (so it cannot "
               "bind to an agent) and without turn boundaries. " +
               c.detail;
    c.remediation = Command("kesh integrate install",
                            "writes a SessionStart hook with an empty matcher, so every session on "
                            "this machine registers itself");
    c.meanwhile =
        "a session you start is missing from every page until its transcript is written, and "
        "cannot be bound to an agent at all";
    c.kesh_action = "nothing for Kesh to fix — the command below is yours to run";
  } else if (!in.Hooks.empty()) {
    c.detail = "hooks installed · " + c.detail;
  }
  if (in.SpoolPending > 0)
    c.detail += " · " + Comma(in.SpoolPending) + " bytes of hook events spooled and not yet folded in";
  // Tested before the plain count below, because a total of zero seconds would otherwise be
  // printed as though the length had been measured.
  if (in.BlindPeriods > 0 && in.BlindS <= 0) {
    // Periods with no record of their start have no length to add up.
    c.detail += fmt::format(" · not watching in {} {} inside the retention window, of a length not known",
                            in.BlindPeriods, Plural(in.BlindPeriods, "period", "periods"));
    if (!IsZero(in.LastBlindTo)) c.detail += " — anything that happened then was not seen";
  } else if (in.BlindPeriods > 0) {
    // BlindS is a plain number of seconds; multiplying by kSecond makes it the Duration that
    // HumanAgo takes.
    c.detail += fmt::format(" · not watching for {} in {} {} inside the retention window",
                            HumanAgo(in.BlindS * kSecond), in.BlindPeriods,
                            Plural(in.BlindPeriods, "period", "periods"));
    if (!IsZero(in.LastBlindTo)) c.detail += " — anything that happened then was not seen";
  }
  // A tree that does not exist belongs to a runtime never used here: it is
  // not watched, and nothing is missing from it.
  const int missing_trees = (Missing(in.ClaudeRootErr) ? 1 : 0) + (Missing(in.CodexRootErr) ? 1 : 0);
  // Two trees are expected, and a missing one counts as accounted for. With one tree watched and
  // Codex never used, 1 + 1 = 2 and the card is left alone. With one watched and the other
  // unreadable, 1 + 0 = 1 and the card says "only 1 of 2".
  if (in.TreesWatched + missing_trees < 2) {
    c.state = "degraded";
    c.headline = "Kesh can only see some of your agents";
    c.detail = fmt::format("only {} of 2 transcript trees is readable — see the transcripts card",
                           in.TreesWatched);
    // This replaces the headline, detail and meanwhile set by the hook check but leaves its
    // remediation, so the install command is still on the card when both faults hold.
    c.meanwhile = "every session count, agent row and spend total is missing one runtime's work entirely";
    c.kesh_action = "re-reading both trees on every scan";
  }
  return c;
}

// ---- Claude Code ----

wire::Remediation ClaudeRemedy() {
  return Command("claude -p \"/usage\"", "Kesh cannot install the CLI for you");
}

// Gathers the goal line of one runtime and, on one card only, the overview line. A runtime with no
// entry in in.Goals is described from a default GoalsStatus.
std::vector<std::string> GoalsNotes(const Inputs& in, const std::string& runtime) {
  std::vector<std::string> notes;
  GoalsStatus g;
  if (auto it = in.Goals.find(runtime); it != in.Goals.end()) g = it->second;
  if (std::string line = GoalsLine(g, in.GoalInterval); !line.empty()) notes.push_back(line);
  // An empty runtime stands for claude, so the overview line is attached to the card of the
  // runtime that writes it and not to both.
  const std::string over = in.Overview.Runtime.empty() ? "claude" : in.Overview.Runtime;
  if (runtime == over)
    if (std::string line = OverviewLine(in.Overview); !line.empty()) notes.push_back(line);
  return notes;
}

// Adds the refresh remarks that the card's own text has not made. The said flag tells whether the
// detail already carries the failure, which keeps it from appearing twice; the refresh's own note
// is added regardless.
std::vector<std::string> RefreshNotes(const Inputs& in, bool failed, bool said, bool rolled) {
  std::vector<std::string> notes;
  if (failed && !said) {
    std::string s = "usage refresh: the last attempt failed — " + in.Refresh.Failure() +
                    ". The percentages above are inside the " + HumanAgo(in.CacheBudget) +
                    " freshness budget";
    // After a window has reset, the ending leaves out the remark that asking again would give no
    // newer figure, since the figures held are from before the reset.
    s += rolled ? ". Kesh tries again on its next pass."
                : "; Claude serves these from its own cache and refetches every few minutes, so "
                  "asking again now would not produce a newer figure. Kesh tries again on its next "
                  "pass.";
    notes.push_back(std::move(s));
  }
  if (!in.Refresh.Note.empty()) notes.push_back("usage refresh: " + in.Refresh.Note);
  return notes;
}

// Must be called once the state is final, because an "ok" card gets no next attempt. It also stays
// unset when periodic refreshing is off or no time has been planned.
void NextAttempt(wire::Card& c, const Inputs& in) {
  if (c.state != "ok" && in.RefreshEvery != Duration::zero() && !IsZero(in.NextRefreshAt))
    c.next_attempt_at = in.NextRefreshAt;
}

// Deals first with having no reading at all, then runs down a chain of reasons to doubt the one it
// has. The first that matches sets the state and headline, so their order is their rank.
wire::Card ClaudeCodeCardBody(const Inputs& in, Time at) {
  wire::Card c = NewCard("claude_code", "Claude Code", "ok", at);
  // Not installed is not a fault, as for Codex: there is nothing to read
  // and nothing for the owner to run.
  if (!in.Claude && !in.ClaudeAbsent.empty()) {
    c.headline = "not found on " + std::string(platform::kWords.this_machine);
    c.detail = in.ClaudeAbsent;
    for (std::string& n : GoalsNotes(in, "claude")) c.notes.push_back(std::move(n));
    return c;
  }
  // Reached when the CLI is not reported absent yet left no reading. This is the one case where
  // the card is blocked and not degraded, since there is no figure to show at all.
  if (!in.Claude) {
    c.state = "blocked";
    c.headline = "Claude's limits are unknown — `kesh usage` cannot show them";
    c.detail = "no usage cache: " + (in.ClaudeErr ? in.ClaudeErr->text() : "no usage cache on disk");
    c.remediation = ClaudeRemedy();
    c.meanwhile = "every Claude percentage " + std::string(platform::kWords.usage_place) + " reads \"unavailable\"";
    c.kesh_action = RetryLine(in);
    NextAttempt(c, in);
    return c;
  }
  // Both branches above return when in.Claude is empty, so it holds a value from here on.
  const limits::Claude& cl = *in.Claude;
  const Duration age = in.Now - cl.ObservedAt;
  if (!IsZero(cl.ObservedAt)) c.read_at = cl.ObservedAt;
  // The age test below is strict, so a reading exactly CacheBudget old still counts as current.
  // The extra nanosecond names the first instant at which it does not.
  At(in.clk, cl.ObservedAt + in.CacheBudget + kNanosecond);
  // A refresh that was never attempted is not a failed one.
  const bool failed = in.Refresh.Attempted && !in.Refresh.OK;
  bool rolled = false;
  for (const limits::ClaudeLimit& l : cl.Limits) {
    std::optional<Time> r = l.Resets();
    if (!r) continue;
    // A window counts as reset from the exact instant of its reset time. One such limit is enough
    // to distrust the whole reading; limits without a reset time are passed over.
    if (*r <= in.Now) rolled = true;
    At(in.clk, *r);
  }
  // Records whether the detail chosen below already tells of the failed refresh, for RefreshNotes
  // to read afterwards.
  bool said = false;
  std::string meanwhile;
  // A missing binary comes first and hides a reset window or an old reading, even when those hold
  // as well.
  if (in.Refresh.Attempted && !in.Refresh.BinaryFound) {
    c.state = "degraded";
    c.headline = "limit percentages are past their freshness budget and may be wrong";
    c.detail = "the usage cache could not be refreshed: " + in.Refresh.Failure();
    meanwhile = "every Claude percentage " + std::string(platform::kWords.usage_place) + " may be wrong";
    said = true;
  } else if (rolled) {
    // The said flag stays false here, because this text is about the reset alone. If the refresh
    // also failed, RefreshNotes adds that as a note.
    c.state = "degraded";
    c.headline = "a limit window has reset since these percentages were read — they are wrong, not just old";
    c.detail = "at least one resets_at is in the past since the cache was read";
    meanwhile = "every Claude percentage " + std::string(platform::kWords.usage_place) + " is wrong: a limit window has reset since they were read";
  } else if (age > in.CacheBudget) {
    c.state = "degraded";
    c.headline = "limit percentages are past their freshness budget and may be wrong";
    c.detail = "older than the " + HumanAgo(in.CacheBudget) +
               " freshness budget. Kesh re-asks every couple of minutes and the answer comes from "
               "Claude's own cache, so this is older than that cache can explain — last refresh " +
               RefreshText(in.Refresh);
    meanwhile = "every Claude percentage " + std::string(platform::kWords.usage_place) + " may be wrong";
    // The detail ends with RefreshText, which covers the last attempt, so a failure counts as told
    // only if there was one.
    said = failed;
  } else if (failed && (in.RefreshEvery == Duration::zero() || in.RefreshFailures >= 2)) {
    // One failure with periodic refreshing on is not enough to get here: the card stays "ok" and
    // the failure becomes a note. From the second failure on, or with refreshing off so that no
    // later pass would mend it, the card degrades.
    c.state = "degraded";
    c.headline = "the usage refresh keeps failing — these percentages are no longer being updated";
    c.detail = "the usage cache could not be refreshed: " + in.Refresh.Failure();
    meanwhile = "Claude's percentages " + std::string(platform::kWords.usage_place) + " are frozen at their last reading and will drift";
    said = true;
  } else {
    c.headline = "limits are current";
    c.detail = "cache refreshed at no token cost" +
               (failed ? std::string() : " · " + RefreshText(in.Refresh)) +
               " · Claude serves these from its own cache, which it refetches every few minutes, "
               "so a few minutes old is as current as this can be";
  }
  if (c.state != "ok") {
    c.remediation = ClaudeRemedy();
    c.meanwhile = meanwhile;
    c.kesh_action = RetryLine(in);
  }
  // This assigns the whole list, so it must come before the goal notes are pushed; the other way
  // round they would be lost.
  c.notes = RefreshNotes(in, failed, said, rolled);
  for (std::string& n : GoalsNotes(in, "claude")) c.notes.push_back(std::move(n));
  NextAttempt(c, in);
  return c;
}

// ---- Codex ----

wire::Card CodexCardBody(const Inputs& in, Time at) {
  wire::Card c = NewCard("codex", "Codex", "ok", at);
  // Null when no record was made. Otherwise it points into the inputs, so it is good only as long
  // as they are.
  const codexrec::Record* rec = in.CodexRecord ? &*in.CodexRecord : nullptr;
  // Notes are gathered before the state is chosen, so every outcome below carries them.
  for (std::string& n : codexrec::Notes(rec)) c.notes.push_back(std::move(n));
  if (!in.StripsLast.empty()) c.notes.push_back("Codex: " + in.StripsLast);
  for (std::string& n : GoalsNotes(in, "codex")) c.notes.push_back(std::move(n));
  // Null unless an observation is there, which lets the branches test a single pointer. It points
  // at the optional, not at what it holds, hence the double dereference further down.
  const std::optional<codextx::Observation>* obs =
      in.Codex && in.Codex->Obs ? &in.Codex->Obs : nullptr;
  const bool not_found = codexrec::NotFound(rec);
  // An observation with a time wins over everything else. If Codex is no longer found, the
  // headline says so, but the last known limits are still described and dated.
  if (obs && !IsZero((*obs)->ObservedAt)) {
    const codextx::Observation& o = **obs;
    c.headline = not_found ? "not found on " + std::string(platform::kWords.this_machine)
                           : "limits are last-known, by design";
    c.detail = fmt::format(
        "Codex publishes no current limits between turns; the newest populated block is from {}, "
        "scanned {} {}.",
        o.Source, o.Scanned, Plural(o.Scanned, "rollout", "rollouts"));
    c.read_at = o.ObservedAt;
  } else if (obs) {
    // The limits were found but cannot be given an age. That degrades the card, whereas old limits
    // with a date do not.
    c.state = "degraded";
    c.headline = "Codex limits carry no readable timestamp";
    c.detail =
        "a rate_limits block was found but its record's timestamp could not be parsed, so Kesh "
        "cannot say how old these limits are";
    c.meanwhile =
        "the Codex percentages " + std::string(platform::kWords.usage_place) + " carry no age, so there is no telling how far "
        "behind they are";
    c.kesh_action = "re-reading the newest rollout logs on every scan";
  } else if (not_found) {
    c.headline = "not found on " + std::string(platform::kWords.this_machine);
    // This reads through rec, so it relies on codexrec::NotFound being false for a null record.
    c.detail = rec->Absent;
  } else if (!in.Codex || in.Codex->Rollouts > 0) {
    // An empty in.Codex lands here too. The milder branch below needs a reading that found zero
    // rollouts, which is the only ground for saying there was nothing to read.
    c.state = "degraded";
    c.headline = "Codex limits are unavailable — spend is still exact";
    c.detail = "scanned the newest rollouts and found no populated rate_limits block";
    c.meanwhile =
        "every Codex percentage " + std::string(platform::kWords.usage_place) + " reads \"unavailable\" — the token counts and "
        "costs beside them are exact";
    c.kesh_action = "re-reading the newest rollout logs on every scan";
  } else {
    c.headline = "no Codex work recorded on this machine";
    c.detail = "no rollout logs under " + in.CodexRoot + " — nothing to read yet, which is not a fault";
  }
  return c;
}

// Applied to the finished card, so each early return in the body functions gets the note as well.
// A runtime with no entry, or an empty one, leaves the card as it was.
wire::Card WithRulebookNote(wire::Card c, const Inputs& in, const std::string& runtime) {
  if (auto it = in.RulebookNotes.find(runtime); it != in.RulebookNotes.end() && !it->second.empty())
    c.notes.push_back(it->second);
  return c;
}

}  // namespace

namespace internal {

// Takes the translation flag as an argument so that both forms of the card can be built on any
// machine; DaemonCard passes false.
wire::Card DaemonCardAs(const Inputs& in, Time at, bool translated) {
  wire::Card c = DaemonCardBody(in, at, translated);
  // These lines are appended after the body has run because some of its branches replace the
  // detail, which would drop them.
  c.detail += MessagingTokenLine(in);
  c.detail += NoticesHeldLine(in);
  for (std::string& n : TraceNotes(in)) c.notes.push_back(std::move(n));
  if (in.OlderCharters == 1) {
    c.notes.push_back(
        "1 charter still carries an older Kesh block — run `kesh integrate install` in a terminal "
        "to bring it up to date");
  } else if (in.OlderCharters > 1) {
    c.notes.push_back(fmt::format(
        "{} charters still carry an older Kesh block — run `kesh integrate install` in a terminal "
        "to bring them up to date",
        in.OlderCharters));
  }
  if (!in.RegistryWriteErr.empty()) {
    // Comes last because it outranks every other daemon fault: if nothing is saved, the rest of
    // the card may be out of date. The detail so far is kept behind the error, and a remediation
    // or notes already set stay.
    c.state = "degraded";
    c.headline = "Kesh cannot write its own state — nothing that happens is being remembered";
    c.detail = "the registry write fails with: " + in.RegistryWriteErr +
               " · hook events are held on disk and will apply once writes succeed · " + c.detail;
    c.meanwhile =
        "nothing Kesh shows has been updated since the writes started failing — sessions, agents "
        "and answers are all as they were";
    c.kesh_action = "holding hook events on disk and applying them the moment a write succeeds";
  }
  return c;
}

}  // namespace internal

// Linux builds run natively: there is no translation layer to detect.
wire::Card DaemonCard(const Inputs& in, Time at) { return internal::DaemonCardAs(in, at, false); }

wire::Card TranscriptsCard(const Inputs& in, Time at) {
  wire::Card c = NewCard("transcripts", "transcripts", "ok", at);
  std::vector<std::string> broken;
  // A root that does not exist is not added, so a machine with only one of the two runtimes is not
  // reported as half blind.
  if (Broken(in.ClaudeRootErr)) broken.push_back(in.ClaudeRoot);
  if (Broken(in.CodexRootErr)) broken.push_back(in.CodexRoot);
  // Built once because every branch ends its detail with it. The unparsed count therefore shows
  // even when a broken root is the headline.
  const std::string summary =
      fmt::format("{} · {} · {} unparsed", in.ClaudeRoot, in.CodexRoot, in.Stats.Unparsed);
  const std::string note = "Kesh cannot grant itself access to your home directory";
  // The cases go from worst to mildest: two broken roots block the card, one degrades it, and
  // unparsed lines are considered only when no root is broken.
  if (broken.size() == 2) {
    c.state = "blocked";
    c.headline = "Kesh cannot see any agent's work";
    c.detail =
        "neither transcript tree is readable. Your agents have not stopped — work on Claude Code "
        "and Codex continues; Kesh is simply blind to it. " +
        summary;
    c.remediation = Command("ls -ld " + in.ClaudeRoot + " " + in.CodexRoot, note);
    c.meanwhile =
        "every session, agent and spend figure Kesh shows is Kesh's memory of before — nothing new "
        "is being read";
    c.kesh_action = "re-reading both trees on every scan";
  } else if (broken.size() == 1) {
    c.state = "degraded";
    c.headline = "spend is missing one runtime's work entirely";
    c.detail = "cannot read " + broken[0] + ". " + summary;
    // The command lists just the one folder that failed, where the blocked case above lists both.
    c.remediation = Command("ls -ld " + broken[0], note);
    c.meanwhile = "every spend total and session count Kesh shows is missing one runtime's work entirely";
    c.kesh_action = "re-reading both trees on every scan";
  } else if (in.Stats.Unparsed == 0) {
    c.headline = "both trees readable";
    c.detail = summary;
  } else {
    c.state = "degraded";
    c.headline = fmt::format("{} transcript {} could not be read, so some spend is missing",
                             in.Stats.Unparsed, Plural(in.Stats.Unparsed, "line", "lines"));
    c.detail = summary;
    c.meanwhile = "every spend total Kesh shows is a little low — the work in those lines is not counted anywhere";
    c.kesh_action = "re-reading them on every scan";
  }
  return c;
}

wire::Card ClaudeCodeCard(const Inputs& in, Time at) {
  return WithRulebookNote(ClaudeCodeCardBody(in, at), in, "claude");
}

wire::Card CodexCard(const Inputs& in, Time at) {
  return WithRulebookNote(CodexCardBody(in, at), in, "codex");
}

// Starts out degraded and tests nothing, so it is for the caller to build it only when there is a
// fix to report. The command and its note are taken from the fix as given.
wire::Card KeshRulebookCard(const RulebookFix& fix, Time at) {
  wire::Card c = NewCard("kesh_rulebook", "Kesh rulebook", "degraded", at);
  c.headline = "Codex's copy of the Kesh rulebook is broken — Codex sessions run on the older rules";
  c.detail = fix.Err;
  c.meanwhile = "Codex sessions read the rulebook installed before this Kesh";
  c.kesh_action = "nothing for Kesh to fix — the command below is yours to run";
  c.remediation = Command(fix.Command, fix.Note);
  return c;
}

// ---- reconciliation, mirel items, drawing, strips ----

wire::Card ReconcileCard(const Inputs& in, Time at) {
  // Dereferenced without a test, so in.Reconcile must hold a value when this is called.
  const ReconcileStatus& st = *in.Reconcile;
  const std::string name = CheckName(st.Every);
  wire::Card c = NewCard("reconciliation", name + " check", "ok", at);
  // A set, so that a topic rebuilt by several checks within the hour is counted once.
  std::set<std::string> topics;
  Time latest{};
  for (const ReconcileFind& f : st.Found) {
    // Skips finds without topics and those an hour old or more. For a find at 11:00, at 12:00 the
    // test 12:00 > 12:00 is false and it drops out, which is the very moment passed to At below.
    if (f.Topics.empty() || !(f.At + kHour > in.Now)) continue;
    topics.insert(f.Topics.begin(), f.Topics.end());
    if (f.At > latest) latest = f.At;
    At(in.clk, f.At + kHour);
  }
  if (!topics.empty()) {
    const size_t n = topics.size();
    c.state = "degraded";
    c.headline = fmt::format(
        "{} {} rebuilt by the {} check in the last hour because a change went unmarked", n,
        n == 1 ? "topic was" : "topics were", name);
    c.detail =
        "the check sent the corrected value each time; until it did, that part of the screen was "
        "behind what Kesh knew";
    c.last_event_at = latest;
    c.meanwhile = "a change can take up to " + Every(st.Every) + " to appear in what Kesh shows";
    c.kesh_action = "correcting what differs at every " + name + " check";
    c.remediation = wire::Remediation{
        "none", "nothing to run: a change that should have marked its topics did not, which is a Kesh defect",
        "the daemon log's `reconcile topics=…` lines name each topic and the fields that differed — "
        "they are what to report"};
    return c;
  }
  std::string span = "in the last hour";
  // A daemon up for less than an hour cannot speak for the whole hour, so the wording covers only
  // its own running time. The switch back to "in the last hour" is registered for when the hour is
  // full.
  if (!IsZero(in.StartedAt) && in.Now < in.StartedAt + kHour) {
    span = "since the daemon started";
    At(in.clk, in.StartedAt + kHour);
  }
  c.headline = "the " + name + " check found no unmarked change " + span;
  c.detail = "every " + Every(st.Every) +
             " Kesh rebuilds every topic once and compares it with what it last sent; a difference "
             "no change had marked would be counted here";
  return c;
}

// Built only from the error, with no "ok" form. The remediation kind "none" still carries advice
// to read, but no command to run.
wire::Card WorkspacesCard(const Error& err, Time at) {
  wire::Card c = NewCard("workspaces", "Workspaces", "degraded", at);
  c.headline = "your workspaces file could not be read";
  c.detail = OutsideText(err.text(), 512);
  c.meanwhile = "none of your workspaces are shown, and no edit is saved over the file";
  c.kesh_action = "reading it again once it changes";
  c.remediation =
      wire::Remediation{"none", "nothing to run: fix the file, or move it aside to start afresh", ""};
  return c;
}

// Like the workspaces card this exists only for a failure, but its advice points to the daemon
// log, as there is no file for the owner to mend.
wire::Card MirelItemsCard(const Error& err, Time at) {
  wire::Card c = NewCard("mirel_items", "Items for mirel", "degraded", at);
  c.headline = "the items waiting for mirel to sort could not be read";
  c.detail = err.text();
  c.meanwhile = "the count of items for mirel on the Project plans line cannot be trusted";
  c.kesh_action = "reading them again at the next change to the board";
  c.remediation = wire::Remediation{"none", "nothing to run: the daemon log names the failed read", ""};
  return c;
}

// Gives the progress line only while drawing is under way. DrawingCard answers for "failed" and
// "stopped", so one run never yields both, and any other state yields neither.
std::optional<wire::HealthDrawing> DrawingOf(const Inputs& in) {
  if (!in.Drawing || in.Drawing->State(in.DrawingAlive) != "running") return std::nullopt;
  const DrawingProgress& p = *in.Drawing;
  wire::HealthDrawing d;
  d.done = p.Done;
  d.total = p.Total;
  d.line = fmt::format("Drawing icons and charts in the background · {} of {}", p.Done, p.Total);
  // Which picture is being drawn may not be known, and the line then ends at the count, as in "3
  // of 8".
  if (p.Current && !p.Current->Agent.empty())
    d.line += std::string(" · now the ") + (p.Current->Kind == "chart" ? "chart" : "icon") +
              " for " + p.Current->Agent;
  return d;
}

// The bool says whether there is a card; when it is false the first member is an empty card to be
// ignored.
std::pair<wire::Card, bool> DrawingCard(const Inputs& in, Time at) {
  if (!in.Drawing) return {{}, false};
  const DrawingProgress& p = *in.Drawing;
  const std::string state = p.State(in.DrawingAlive);
  if (state != "failed" && state != "stopped") return {{}, false};
  const int64_t drawn = p.Drawn();
  wire::Card c = NewCard("icons_and_charts", "Icons and charts", "degraded", at);
  // Set before the two cases part, since drawing again is the answer to both.
  c.remediation = wire::Remediation{"action", "Draw again", ""};
  auto what = [](const std::string& kind) { return kind == "chart" ? "flow chart" : "icon"; };
  if (state == "stopped") {
    c.headline = "Drawing icons and charts stopped before it finished";
    c.detail = fmt::format("{} of {} drawn · its program ended without finishing", drawn, p.Total);
    c.last_tried_at = Present(p.Updated);
    // With 7 drawn of 10, the detail reads "7 of 10 drawn" and this line speaks of the 3 not
    // drawn.
    c.meanwhile = fmt::format("the {} not drawn show no icon or chart", p.Total - drawn);
    c.kesh_action = "nothing until you draw again";
    return {c, true};
  }
  c.headline = fmt::format("{} of {} icons and charts could not be drawn", p.Failures.size(), p.Total);
  c.detail = fmt::format("{} drawn", drawn);
  c.last_tried_at = p.Finished;
  // Needs at least one failure in the list, so the "failed" state must never come with an empty
  // one.
  const DrawingFailure& first = p.Failures.front();
  c.meanwhile = first.Kind == "chart" ? "there is no chart for " + first.Agent
                                      : "there is no icon for " + first.Agent;
  // The first failure is named and the others only counted: three failures end in "and 2 more".
  if (p.Failures.size() > 1) c.meanwhile += fmt::format(" and {} more", p.Failures.size() - 1);
  std::vector<std::string> lines;
  for (const DrawingFailure& f : p.Failures)
    lines.push_back(f.Agent + ", " + what(f.Kind) + " — `" + OneLine(f.Reason) + "`");
  c.kesh_action = Join(lines, "\n");
  return {c, true};
}

// No record at all means nobody has looked, which is kept apart from a record whose sign-in state
// is unclear.
std::string StripsCodexState(const codexrec::Record* r) {
  if (!r) return "not_checked";
  switch (r->State) {
    case codexrec::StateMissing: return "not_found";
    case codexrec::StateSignedIn: return "signed_in";
    case codexrec::StateSignedOut: return "not_signed_in";
    default: return "sign_in_unknown";
  }
}

// Without strip settings there is nothing to show and the result is empty. A missing Codex record
// does not prevent it: the state is then "not_checked" and last_failure stays at its default.
std::optional<wire::HealthStrips> StripsOf(const Inputs& in) {
  if (!in.StripSettings) return std::nullopt;
  const codexrec::Record* rec = in.CodexRecord ? &*in.CodexRecord : nullptr;
  wire::HealthStrips s;
  s.codex.state = StripsCodexState(rec);
  s.codex.line = codexrec::Line(rec);
  if (rec) s.codex.last_failure = rec->LastFailure;
  s.codex.last_draw = in.StripsLast;
  s.on = in.StripSettings->On;
  s.cap = in.StripSettings->Cap;
  // The range goes out along with the cap, so whatever shows the setting need not hold the limits
  // itself. The cap is passed on as stored.
  s.cap_min = 1;
  s.cap_max = 50;
  return s;
}

}  // namespace kesh::health
