/*
 * Bends a healthy Inputs from testing::Healthy one fault at a time, runs a card builder on it and
 * compares state and sentences with literal text. The table tests take fresh inputs for each row.
 * The longer tests keep editing one Inputs, so their later checks rest on the edits before them.
 * Where a card's words change by themselves, a FlipClock is hung on in.clk and its next field
 * shows the instant the builder planned for. A change of wording in a builder has to be matched
 * here.
 */
#include "health/cards.h"

#include <gtest/gtest.h>

#include "health/testing/inputs.h"
#include "health/words.h"

namespace kesh::health {
namespace {


// A present integration target with its hooks either filled in or left out. The installed form
// asks h.Missing() which events are lacking and adds one entry for each, so the helper needs no
// event list of its own.
integrate::HookStatus Hooks(std::string label, bool installed) {
  integrate::HookStatus h;
  h.target.label = std::move(label);
  h.target.runtime = "claude_code";
  h.present = true;
  if (installed)
    for (const std::string& e : h.Missing()) h.ours.push_back({e, "kesh hook", true, false});
  return h;
}

// An absent root and a refused one differ in code and in message. The root cases below turn on
// that difference: an absent Codex tree leaves a card "ok", an unreadable one degrades it.
Error NotThere(const std::string& root) { return Error(Code::kNotFound, "stat " + root + ": No such file or directory"); }
Error Refused(const std::string& root) { return Error(Code::kPermissionDenied, "open " + root + ": Permission denied"); }

// The headline and detail of a row are prefixes, so a row pins the words that open each line and
// leaves what follows open.
TEST(DaemonCard, BranchesAndTheirOverrides) {
  struct Case {
    std::string name;
    std::function<void(Inputs&)> set;
    std::string state, headline, detail_starts;
    std::string remedy;  // "" for none
  } cases[] = {
      {"all well", [](Inputs& in) { in.Hooks = {Hooks("Claude Code", true)}; }, "ok",
       "watching 2 transcript trees · 0 sessions · 0 agent records · 0 declared",
       "hooks installed · 10 transcripts indexed · 20 usage records kept · holding no session messaging tokens", ""},
      {"hooks missing", [](Inputs& in) { in.Hooks = {Hooks("Claude Code", false)}; }, "degraded",
       "sessions appear when their transcript is written, not when they start",
       "hooks not installed for Claude Code — a session found this way arrives late", "kesh integrate install"},
      {"a missing tree is no fault",
       [](Inputs& in) {
         // The watched count and the root's error are separate inputs, so both are set. One tree
         // also checks the singular in the headline, "1 transcript tree".
         in.TreesWatched = 1;
         in.CodexRootErr = NotThere(in.CodexRoot);
       },
       "ok", "watching 1 transcript tree · 0 sessions · 0 agent records · 0 declared", "10 transcripts indexed", ""},
      {"one tree unreadable",
       [](Inputs& in) {
         // Missing hooks and 5 spooled bytes are set as well, to show what the unreadable tree
         // pushes aside: the detail goes from the tree sentence straight to the token line with
         // neither between them, yet the remedy is still the one for the hooks.
         in.TreesWatched = 1;
         in.CodexRootErr = Refused(in.CodexRoot);
         in.Hooks = {Hooks("Claude Code", false)};
         in.SpoolPending = 5;
       },
       "degraded", "Kesh can only see some of your agents",
       "only 1 of 2 transcript trees is readable — see the transcripts card · holding no session messaging tokens",
       "kesh integrate install"},
      {"a failed write overrides and keeps the remedy",
       [](Inputs& in) {
         // The write error takes the headline and opens the detail. The hooks line moves behind it
         // and still supplies the remedy.
         in.Hooks = {Hooks("Claude Code", false)};
         in.RegistryWriteErr = "disk I/O error";
       },
       "degraded", "Kesh cannot write its own state — nothing that happens is being remembered",
       "the registry write fails with: disk I/O error · hook events are held on disk and will apply once "
       "writes succeed · hooks not installed for Claude Code",
       "kesh integrate install"},
      {"no hook statuses", [](Inputs& in) { in.MessagingTokens = 3; }, "ok", "watching 2",
       "10 transcripts indexed · 20 usage records kept", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = testing::Healthy(kT);
    c.set(in);
    wire::Card card = DaemonCard(in, kT);
    EXPECT_EQ(card.state, c.state);
    EXPECT_TRUE(card.headline.starts_with(c.headline)) << card.headline;
    EXPECT_TRUE(card.detail.starts_with(c.detail_starts)) << card.detail;
    // A card without a remedy and one whose remedy text is empty compare alike here.
    EXPECT_EQ(card.remediation ? card.remediation->text : "", c.remedy);
    // A prefix cannot show that nothing follows, so this row compares the whole detail: with no
    // hook statuses, the three messaging tokens add no line.
    if (c.name == "no hook statuses") {
      EXPECT_EQ(card.detail, "10 transcripts indexed · 20 usage records kept");
    }
    // A card that is not "ok" must also say what is lost meanwhile. The words are left open; only
    // silence fails.
    if (c.state != "ok") {
      EXPECT_FALSE(card.meanwhile.empty());
    }
  }
}

// Several trailing lines are switched on at once, so comparing the full detail pins their order
// and the separators between them as well as their words.
TEST(DaemonCard, LinesAfterTheBody) {
  Inputs in = testing::Healthy(kT);
  FlipClock clock{kT, Time{}};
  in.clk = &clock;
  in.Hooks = {Hooks("Claude Code", true)};
  in.MessagingTokens = 1;
  in.NoticesHeld = 2;
  in.NoticesExpireAt = kT + kHour;
  // Four digits, so that the thousands separator shows: 1234 is printed as "1,234 bytes".
  in.SpoolPending = 1234;
  in.BlindPeriods = 2;
  // 90 * 60 is 5,400 seconds, which the detail gives as "1h 30m".
  in.BlindS = 90 * 60;
  in.LastBlindTo = kT - kHour;
  in.OlderCharters = 2;
  wire::Card c = DaemonCard(in, kT);
  EXPECT_EQ(c.detail,
            "hooks installed · 10 transcripts indexed · 20 usage records kept · 1,234 bytes of hook events "
            "spooled and not yet folded in · not watching for 1h 30m in 2 periods inside the "
            "retention window — anything that happened then was not seen · holding 1 session "
            "messaging token, so `kesh ask` can reach that session — which also means anything that "
            "can read Kesh's state directory could speak into it · holding 2 pull-request notices "
            "for an agent's next session");
  EXPECT_EQ(c.last_blind_at, kT - kHour);
  // The held notices expire at kT + kHour and their line goes with them, so that instant is the
  // next planned change of the card.
  EXPECT_EQ(clock.next, kT + kHour);
  {
    // A period with no record of its start has no length: never "for 0s".
    Inputs open = in;
    // The edits go to a copy, because in is used again below with its first blind periods.
    open.BlindPeriods = 1;
    open.BlindS = 0;
    const std::string d = DaemonCard(open, kT).detail;
    EXPECT_NE(d.find(" · not watching in 1 period inside the retention window, of a length not known — "),
              std::string::npos)
        << d;
    EXPECT_EQ(d.find("for 0"), std::string::npos) << d;
  }
  // An ASSERT, because notes[0] is read next and must exist.
  ASSERT_EQ(c.notes.size(), 1u);
  EXPECT_TRUE(c.notes[0].starts_with("2 charters still carry an older Kesh block"));

  // Translated, the emulation words win over the hooks and trees; the lines
  // after the body still come.
  in.Hooks = {Hooks("Claude Code", false)};
  in.TreesWatched = 0;
  wire::Card r = internal::DaemonCardAs(in, kT, true);
  EXPECT_EQ(r.headline,
            "Kesh is running under emulation — built for another processor than this machine's");
  EXPECT_TRUE(r.detail.starts_with("scans are several times slower under emulation. ")) << r.detail;
  EXPECT_EQ(r.kesh_action,
            "waiting to be asked — pointing the systemd user unit at the copy inside Kesh.app "
            "rewrites a file, so Kesh never does it on its own");
  EXPECT_EQ(r.detail.find("hooks"), std::string::npos);
  // The spool still holds 1,234 bytes, but its line goes together with the hooks line when the
  // emulation words take over the body. The notices line stays.
  EXPECT_EQ(r.detail.find("spooled"), std::string::npos);
  EXPECT_NE(r.detail.find("holding 2 pull-request notices"), std::string::npos);
}

// An absent Codex root counts as readable. A refused root degrades the card when it is alone and
// blocks it when both are refused. Unparsed lines degrade it even with both roots readable.
TEST(TranscriptsCard, RootsThatAreBroken) {
  struct Case {
    std::string name;
    std::optional<Error> claude, codex;
    int64_t unparsed;
    std::string state, headline;
  } cases[] = {
      {"both readable", {}, {}, 0, "ok", "both trees readable"},
      {"codex never used", {}, NotThere("/h/.codex/sessions"), 0, "ok", "both trees readable"},
      {"one unreadable", {}, Refused("/h/.codex/sessions"), 0, "degraded", "spend is missing one runtime's work entirely"},
      {"both unreadable", Refused("/h/.claude/projects"), Refused("/h/.codex/sessions"), 0, "blocked",
       "Kesh cannot see any agent's work"},
      {"unparsed lines", {}, {}, 3, "degraded", "3 transcript lines could not be read, so some spend is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = testing::Healthy(kT);
    in.ClaudeRootErr = c.claude;
    in.CodexRootErr = c.codex;
    in.Stats.Unparsed = c.unparsed;
    wire::Card card = TranscriptsCard(in, kT);
    EXPECT_EQ(card.state, c.state);
    EXPECT_EQ(card.headline, c.headline);
    if (c.name == "one unreadable") {
      // The detail lists both roots and the unparsed count though only one root failed; the remedy
      // names the failing root alone.
      EXPECT_EQ(card.detail, "cannot read /h/.codex/sessions. /h/.claude/projects · /h/.codex/sessions · 0 unparsed");
      EXPECT_EQ(card.remediation->text, "ls -ld /h/.codex/sessions");
    }
  }
}

// The budget includes its own edge: a reading exactly CacheBudget old is still good, and one
// nanosecond more is too old.
TEST(ClaudeCodeCard, FreshnessBudgetEdge) {
  Inputs in = testing::Healthy(kT);
  in.Claude->ObservedAt = kT - in.CacheBudget;
  FlipClock clock{kT, Time{}};
  in.clk = &clock;
  EXPECT_EQ(ClaudeCodeCard(in, kT).state, "ok");
  // On the edge the words are still right now and wrong one nanosecond later, so the planned
  // instant is the first one past the budget. Planning for kT itself would only find the same card
  // again.
  EXPECT_EQ(clock.next, kT + kNanosecond);
  in.Claude->ObservedAt -= kNanosecond;
  wire::Card past = ClaudeCodeCard(in, kT);
  EXPECT_EQ(past.state, "degraded");
  EXPECT_EQ(past.headline, "limit percentages are past their freshness budget and may be wrong");
  // read_at is the time of the reading, not of the check, so it moves back with ObservedAt.
  EXPECT_EQ(past.read_at, kT - in.CacheBudget - kNanosecond);
}

// One Inputs goes through a first failed refresh, a second, a window reset and the loss of the
// reading. One failure is only a note on an "ok" card; a count of two degrades it.
TEST(ClaudeCodeCard, RefreshFailuresAndResets) {
  Inputs in = testing::Healthy(kT);
  in.Refresh.Attempted = true;
  in.Refresh.BinaryFound = true;
  in.Refresh.Err = Error("exit status 1");
  in.RefreshFailures = 1;
  in.NextRefreshAt = kT + kMinute;
  wire::Card once = ClaudeCodeCard(in, kT);
  EXPECT_EQ(once.state, "ok");
  // NextRefreshAt is already set, but the card gives a next attempt only once the failures have
  // degraded it, as the second part shows.
  EXPECT_FALSE(once.next_attempt_at.has_value());
  ASSERT_FALSE(once.notes.empty());
  EXPECT_TRUE(once.notes[0].starts_with("usage refresh: the last attempt failed — exit status 1. The "
                                        "percentages above are inside the 10h freshness budget; Claude"))
      << once.notes[0];

  in.RefreshFailures = 2;
  wire::Card twice = ClaudeCodeCard(in, kT);
  EXPECT_EQ(twice.state, "degraded");
  EXPECT_EQ(twice.headline, "the usage refresh keeps failing — these percentages are no longer being updated");
  EXPECT_EQ(twice.next_attempt_at, kT + kMinute);
  EXPECT_EQ(twice.kesh_action, "retrying every 2m");
  EXPECT_EQ(twice.remediation->text, "claude -p \"/usage\"");

  // A window reset since the reading: the reset is said, and the failed
  // attempt's note ends shortly.
  in.RefreshFailures = 1;
  limits::ClaudeLimit l;
  l.Kind = "session";
  // ResetsAt is text, so the instant is formatted first. One second before the check is enough for
  // the window to count as reset.
  l.ResetsAt = FormatRFC3339(kT - kSecond);
  in.Claude->Limits = {l};
  wire::Card rolled = ClaudeCodeCard(in, kT);
  EXPECT_EQ(rolled.state, "degraded");
  EXPECT_TRUE(rolled.headline.starts_with("a limit window has reset"));
  // The full stop after "budget" matters: in the first part the same note went on with a semicolon
  // and a clause about Claude, which a reset window drops.
  EXPECT_TRUE(rolled.notes[0].ends_with("freshness budget. Kesh tries again on its next pass.")) << rolled.notes[0];

  // No reading at all.
  in.Claude.reset();
  in.ClaudeErr = Error(std::string(limits::kNoCache));
  wire::Card none = ClaudeCodeCard(in, kT);
  EXPECT_EQ(none.state, "blocked");
  EXPECT_EQ(none.detail, "no usage cache: " + std::string(limits::kNoCache));
  // The failed refresh is still in the inputs, but its note goes with the reading, so the blocked
  // card carries none.
  EXPECT_TRUE(none.notes.empty());
}

// Without an observation, the second value of limits::Codex decides: 4 degrades the card, while 0
// means that no Codex work is recorded and stays "ok". No limits::Codex at all degrades it like
// the 4 does.
TEST(CodexCard, EveryRow) {
  codextx::Observation dated;
  dated.ObservedAt = kT - kHour;
  dated.Source = "rollout-1.jsonl";
  dated.Scanned = 1;
  // A record saying that Codex is missing wins the headline even over a dated reading. Without a
  // reading, its Absent text becomes the detail.
  codexrec::Record gone;
  gone.State = codexrec::StateMissing;
  gone.Absent = "no codex found: searched PATH";
  struct Case {
    std::string name;
    std::optional<limits::Codex> codex;
    std::optional<codexrec::Record> rec;
    std::string state, headline;
  } cases[] = {
      {"dated", limits::Codex{dated, 3}, {}, "ok", "limits are last-known, by design"},
      {"dated, not found", limits::Codex{dated, 3}, gone, "ok", "not found on this machine"},
      {"undated", limits::Codex{codextx::Observation{}, 3}, {}, "degraded", "Codex limits carry no readable timestamp"},
      {"not found", limits::Codex{std::nullopt, 0}, gone, "ok", "not found on this machine"},
      {"no block in rollouts", limits::Codex{std::nullopt, 4}, {}, "degraded",
       "Codex limits are unavailable — spend is still exact"},
      {"no reading", std::nullopt, {}, "degraded", "Codex limits are unavailable — spend is still exact"},
      {"nothing recorded", limits::Codex{std::nullopt, 0}, {}, "ok", "no Codex work recorded on this machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = testing::Healthy(kT);
    in.Codex = c.codex;
    in.CodexRecord = c.rec;
    wire::Card card = CodexCard(in, kT);
    EXPECT_EQ(card.state, c.state);
    EXPECT_EQ(card.headline, c.headline);
    if (c.name == "dated") {
      EXPECT_EQ(card.detail, "Codex publishes no current limits between turns; the newest populated "
                             "block is from rollout-1.jsonl, scanned 1 rollout.");
    }
    if (c.name == "not found") {
      EXPECT_EQ(card.detail, gone.Absent);
      // at(0) throws on an empty list, so a missing note fails the test instead of reading past
      // the end.
      EXPECT_EQ(card.notes.at(0), "Codex: not found on this machine");
    }
    if (c.name == "nothing recorded") {
      EXPECT_EQ(card.detail, "no rollout logs under /h/.codex/sessions — nothing to read yet, which is not a fault");
    }
  }
}

// The team overview line sits on one card at a time: first on the Claude card, then on the Codex
// card once Overview.Runtime says "codex".
TEST(RuntimeCards, TeamOverviewLinePlacement) {
  auto has_overview = [](const wire::Card& c) {
    for (const std::string& n : c.notes)
      if (n.starts_with("team overview:")) return true;
    return false;
  };
  Inputs in = testing::Healthy(kT);
  in.Overview = {"", 1, 24, "runtime unavailable"};
  EXPECT_TRUE(has_overview(ClaudeCodeCard(in, kT)));
  EXPECT_FALSE(has_overview(CodexCard(in, kT)));
  in.Claude.reset();  // no reading: no notes on the Claude card
  EXPECT_FALSE(has_overview(ClaudeCodeCard(in, kT)));
  in.Overview.Runtime = "codex";
  EXPECT_TRUE(has_overview(CodexCard(in, kT)));
  in.RulebookNotes["codex"] = "rulebook: upgraded";
  // The overview line is still on this card, so back() also checks that the rulebook note comes
  // after it.
  EXPECT_EQ(CodexCard(in, kT).notes.back(), "rulebook: upgraded");
}

TEST(SmallCards, ReconciliationDrawingAndStrips) {
  Inputs in = testing::Healthy(kT);
  FlipClock clock{kT, Time{}};
  in.clk = &clock;
  in.StartedAt = kT - 10 * kMinute;
  // Neither entry counts as a find: the one naming "work" is two hours old, outside the last hour,
  // and the one from a minute ago names no topic.
  in.Reconcile = ReconcileStatus{90 * kSecond, {{kT - 2 * kHour, {"work"}}, {kT - kMinute, {}}}};
  wire::Card quiet = ReconcileCard(in, kT);
  EXPECT_EQ(quiet.title, "1m30s check");
  EXPECT_EQ(quiet.headline, "the 1m30s check found no unmarked change since the daemon started");
  // The daemon started ten minutes ago, so "since the daemon started" stays the right phrase for
  // fifty minutes more, until a full hour has passed.
  EXPECT_EQ(clock.next, in.StartedAt + kHour);

  // "work" appears in both entries and "runs" in one. The headline counts different topics, so it
  // says 2, not 3.
  in.Reconcile = ReconcileStatus{5 * kMinute, {{kT - 30 * kMinute, {"work", "runs"}}, {kT - 10 * kMinute, {"work"}}}};
  wire::Card found = ReconcileCard(in, kT);
  EXPECT_EQ(found.state, "degraded");
  EXPECT_EQ(found.headline, "2 topics were rebuilt by the 5-minute check in the last hour because a change went unmarked");
  EXPECT_EQ(found.meanwhile, "a change can take up to 5 min to appear in what Kesh shows");
  EXPECT_EQ(found.last_event_at, kT - 10 * kMinute);

  DrawingProgress p;
  p.Total = 4;
  p.Done = 1;
  // With Done at 1 and three failures, the detail has to read "0 drawn", not a number below zero.
  p.Failures = {{"ada", "chart", "WARNING: x\nbad `svg`"}, {"bo", "icon", "no"}, {"cy", "icon", "no"}};
  p.Finished = kT;
  in.Drawing = p;
  auto [failed, applies] = DrawingCard(in, kT);
  ASSERT_TRUE(applies);
  EXPECT_EQ(failed.headline, "3 of 4 icons and charts could not be drawn");
  EXPECT_EQ(failed.detail, "0 drawn");
  EXPECT_EQ(failed.meanwhile, "there is no chart for ada and 2 more");
  // Of the first failure's text the WARNING line is dropped, and its backquotes become single
  // quotes, which keeps the code span around it whole.
  EXPECT_EQ(failed.kesh_action, "ada, flow chart — `bad 'svg'`\nbo, icon — `no`\ncy, icon — `no`");
  in.Drawing->Failures.clear();
  // A finished drawing with no failures left has neither a card nor a progress line.
  EXPECT_FALSE(DrawingCard(in, kT).second);
  EXPECT_FALSE(DrawingOf(in).has_value());
  in.Drawing->Finished.reset();
  in.Drawing->Current = DrawingItem{"ada", "chart"};
  // Unfinished and alive is plain progress: DrawingOf gives a line and there is no card. The same
  // progress with DrawingAlive false turns into the card saying that it stopped.
  in.DrawingAlive = true;
  EXPECT_FALSE(DrawingCard(in, kT).second);
  EXPECT_EQ(DrawingOf(in)->line, "Drawing icons and charts in the background · 1 of 4 · now the chart for ada");
  in.DrawingAlive = false;
  EXPECT_EQ(DrawingCard(in, kT).first.headline, "Drawing icons and charts stopped before it finished");

  EXPECT_FALSE(StripsOf(in).has_value());
  // Recorded settings are what makes the strips appear; just before, StripsOf gave nothing.
  in.StripSettings = StripSettingsRecord{true, 3};
  std::optional<wire::HealthStrips> s = StripsOf(in);
  EXPECT_EQ(s->codex.state, "not_checked");
  EXPECT_EQ(s->cap_max, 50);
}

}  // namespace
}  // namespace kesh::health
