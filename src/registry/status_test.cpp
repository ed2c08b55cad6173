/*
 * Checks states, sentences, flip times and cap decisions against one fixed clock, so expected
 * times are plain offsets from noon. The session tests start from Working and StatusIn, a healthy
 * hook session under known limits, and edit the fields a case is about. Check compares the state,
 * the since time and the sentence and also applies the wire contract; other evidence is asserted
 * beside it. NextFlip is given the End that Decide returns for the same session and inputs.
 */
#include "registry/status.h"

#include <gtest/gtest.h>

namespace kesh::registry {
namespace {

const Time kStatusNow = FromCivil(2026, 5, 1, 12, 0, 0);
// A plain working status reports this start as its since, while a quiet one reports the last
// event, so the two expectations differ in most cases below.
const Time kStart = kStatusNow - 5 * kHour;

// A hook-announced session with a turn open and a live process, last heard
// from `quiet` before now.
Session Working(Duration quiet) {
  Session s;
  s.ID = "ses_w";
  s.Runtime = "claude_code";
  s.StartedAt = kStart;
  s.LastEventAt = kStatusNow - quiet;
  // A nonzero pid is enough here, since the Alive function in StatusIn does not look at its value.
  // Cases set it to 0 to get a session without a known process.
  s.PID = 4242;
  s.Discovery = "hook";
  s.TurnOpen = true;
  return s;
}

// Limits of 2 minutes for the gap, 10 minutes for the stall and 4 hours for the end. Alive says
// yes for any pid, so cases remove liveness by clearing PID, not by a dead process.
Inputs StatusIn() {
  Inputs in;
  in.Now = kStatusNow;
  in.WorkingGapS = 120;
  in.StallAfterS = 600;
  in.EndAfterS = 14400;
  in.Alive = [](int64_t) { return true; };
  return in;
}

// The three values that each table of statuses compares. An empty detail is an expectation too:
// the status must give no sentence.
struct Want {
  std::string state;
  Time since;
  std::string detail;
};

void Check(const wire::Status& got, const Want& w) {
  EXPECT_EQ(got.state, w.state);
  EXPECT_EQ(got.since, w.since);
  EXPECT_EQ(got.evidence.detail, w.detail);
  // Run on each status checked, so a case can fail on inconsistent evidence even when its three
  // wanted values match.
  EXPECT_TRUE(wire::CheckStatus(got)) << "the status keeps the contract's rules";
}

// Probes one second below and exactly at the 120 s and 600 s limits, because the comparisons are
// strict and a limit belongs to the band after it.
TEST(SessionStatusTest, GapAndStallBoundaries) {
  struct Case {
    std::string name;
    Session s;
    Want want;
    // An empty optional means the evidence must leave the field out, not report it as 0.
    std::optional<int64_t> expected_gap, quiet_for, threshold;
  };
  // This session and no_pid are silent for the same 600 s that stalls the hook session, so the
  // different result comes from the discovery or the missing pid alone.
  Session transcript = Working(600 * kSecond);
  transcript.Discovery = "transcript";
  Session no_pid = Working(600 * kSecond);
  no_pid.PID = 0;
  // At 119 s there is no quiet_for, as the branch inside the gap leaves it out. From 120 s on it
  // is reported and the expected gap becomes the stall limit. At 600 s the stall began exactly 600
  // s after the last event, so since equals now.
  Case cases[] = {
      {"119 s", Working(119 * kSecond), {"working", kStart, ""}, 120, std::nullopt, std::nullopt},
      {"120 s", Working(120 * kSecond), {"working", kStart, ""}, 600, 120, std::nullopt},
      {"599 s", Working(599 * kSecond), {"working", kStart, ""}, 600, 599, std::nullopt},
      {"600 s",
       Working(600 * kSecond),
       {"stalled", kStatusNow,
        "nothing written for 10m, the process is alive and no tool call is running — this should "
        "be producing and is not"},
       std::nullopt,
       600,
       600},
      {"found in its transcript, never stalled",
       transcript,
       {"quiet", kStatusNow - 600 * kSecond,
        "quiet for 10m; its process is alive, but this session was found in its transcript "
        "rather than announced by a hook, so it has no turn boundaries and a finished turn "
        "cannot be told from a stuck one — run `kesh integrate install`"},
       std::nullopt,
       600,
       std::nullopt},
      {"no pid",
       no_pid,
       {"quiet", kStatusNow - 600 * kSecond,
        "quiet for 10m and no pid is recoverable for this session, so it cannot be shown to be "
        "stuck; it is treated as ended after 4h of silence"},
       std::nullopt,
       600,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Status st = SessionStatus(c.s, StatusIn());
    Check(st, c.want);
    EXPECT_EQ(st.evidence.expected_gap_s, c.expected_gap);
    EXPECT_EQ(st.evidence.quiet_for_s, c.quiet_for);
    // Read for each case, including those that never wrote to the box, so an empty box has to read
    // as default evidence.
    EXPECT_EQ(st.evidence.rare->threshold_s, c.threshold);
    EXPECT_EQ(st.evidence.source, "transcripts:claude_code");
    EXPECT_EQ(st.evidence.last_event_at, std::optional<Time>(c.s.LastEventAt));
  }
  // The end limit shows up only for the session without a pid; the stalled one reports its live
  // pid instead.
  EXPECT_EQ(SessionStatus(no_pid, StatusIn()).evidence.ends_after_s, std::optional<int64_t>(14400));
  EXPECT_EQ(SessionStatus(Working(600 * kSecond), StatusIn()).evidence.pid_alive,
            std::optional<bool>(true));
}

TEST(SessionStatusTest, Table) {
  auto with = [](Duration quiet, auto edit) {
    Session s = Working(quiet);
    edit(s);
    return s;
  };
  // An empty thread makes the question the session's own. A thread id marks it as a sub-agent's,
  // which never makes the session wait.
  auto ask = [](std::string id, Time at, std::string q, std::string thread = "") {
    return ToolCall{.ID = std::move(id),
                    .Tool = "AskUserQuestion",
                    .StartedAt = at,
                    .ThreadID = std::move(thread),
                    .Question = std::move(q)};
  };
  Inputs capped = StatusIn();
  // The reading is from 11:00. The case that uses it was last active at 10:00, so it has done
  // nothing since and counts as capped.
  capped.Capped["claude_code"] = RuntimeCap{"Claude 5-hour window at 100%", {}, kStatusNow - kHour};
  Inputs unreadable = StatusIn();
  unreadable.Sources["transcripts:claude_code"] =
      Source{"transcripts:claude_code", "unreadable", kStatusNow - kHour, ""};
  Inputs pending = StatusIn();
  // Keyed by the session's ID. The same inputs serve a bound and an unbound session, which shows
  // that AgentID decides between idle and quiet.
  pending.PendingWork["ses_w"] = wire::PendingWork{2, "two tasks", {}, "work"};
  Inputs pending_none = StatusIn();
  // An entry that exists but holds 0 items must not make the session idle.
  pending_none.PendingWork["ses_w"] = wire::PendingWork{0, "", {}, "work"};

  struct Case {
    std::string name;
    Session s;
    Inputs in;
    Want want;
    std::string question, signal;
  };
  // The checks after the loop pick cases by position (1, 12 and 16), so add new cases at the end
  // or adjust those numbers.
  Case cases[] = {
      {"40-minute tool call",
       with(40 * kMinute,
            [](Session& s) {
              // The call is four times as old as the stall limit, yet the session is working,
              // since the start of the call.
              s.InFlight["tu1"] =
                  ToolCall{.ID = "tu1", .Tool = "Bash", .StartedAt = kStatusNow - 40 * kMinute};
            }),
       StatusIn(),
       {"working", kStatusNow - 40 * kMinute,
        "a session inside a tool call is busy, not silent, so it is never stalled however long "
        "the call takes"}},
      {"two own questions at one instant cite the smaller id",
       with(kMinute,
            [&](Session& s) {
              // Inserted with the larger key first, so insertion order cannot produce the expected
              // answer. q0 has the smallest key but started earlier and belongs to a thread, so it
              // must not be cited.
              s.InFlight["q2"] = ask("q2", kStatusNow - kMinute, "second?");
              s.InFlight["q1"] = ask("q1", kStatusNow - kMinute, "first?");
              s.InFlight["q0"] = ask("q0", kStatusNow - kHour, "sub-agent?", "th");
            }),
       StatusIn(),
       {"waiting", kStatusNow - kMinute, ""},
       "first?"},
      {"own question without text",
       with(kMinute, [&](Session& s) { s.InFlight["q"] = ask("q", kStatusNow - kMinute, ""); }),
       StatusIn(),
       {"waiting", kStatusNow - kMinute, ""},
       "a question in the session's terminal (the hook that ran predates question capture)"},
      {"own question the conversation moved past",
       with(kMinute,
            [&](Session& s) {
              s.InFlight["q"] = ask("q", kStatusNow - 10 * kMinute, "old?");
              // One second beyond the 120 s gap, which closes the question. The call itself is
              // still in flight, so the session is working since that call's start.
              s.LastConvAt = kStatusNow - 10 * kMinute + 121 * kSecond;
            }),
       StatusIn(),
       {"working", kStatusNow - 10 * kMinute,  // falls to the call in flight
        "a session inside a tool call is busy, not silent, so it is never stalled however long "
        "the call takes"}},
      {"permission prompt",
       with(kMinute,
            [](Session& s) {
              s.Rare.Edit().Question = "Claude needs your permission to use Bash";
              // Later than the last event a minute ago, so the case shows that since comes from
              // the question's own time.
              s.Rare.Edit().QuestionSince = kStatusNow - 30 * kSecond;
            }),
       StatusIn(),
       {"waiting", kStatusNow - 30 * kSecond, ""},
       "Claude needs your permission to use Bash",
       "permission_prompt"},
      {"the plain waiting notice is no question",
       with(kMinute, [](Session& s) { s.Rare.Edit().Question = "Claude is waiting for your input"; }),
       StatusIn(),
       {"working", kStart, ""}},
      {"disconnected beats a question",
       with(kMinute, [](Session& s) { s.Rare.Edit().Question = "Which one?"; }),
       unreadable,
       {"disconnected", kStatusNow - kHour,
        "the daemon cannot read this source, so it cannot say what this session is doing"}},
      {"capped beats a question",
       with(2 * kHour, [](Session& s) { s.Rare.Edit().Question = "Which one?"; }),
       capped,
       {"capped", kStatusNow - 2 * kHour,
        "Claude 5-hour window at 100% · no activity since the reading at 11:00Z"},
       "",
       "usage_cap"},
      {"turn ended with background tasks",
       with(599 * kSecond,
            [](Session& s) {
              // One second short of the stall limit, so the tasks still count as work going on.
              // Their names are joined in the sentence in the order given here.
              s.AtTurnBoundary = true;
              s.TurnOpen = false;
              s.Rare.Edit().BackgroundTasks = {"build", "tests"};
            }),
       StatusIn(),
       {"working", kStatusNow - 599 * kSecond,
        "the turn ended with 2 background task(s) still running (build · tests) — the work "
        "continues outside the transcript, and the next turn's Stop will say whether it is "
        "done"}},
      {"background tasks silent for the stall limit",
       with(600 * kSecond,
            [](Session& s) {
              // The same session one second later: at 600 s it turns quiet, and since stays at the
              // last event.
              s.AtTurnBoundary = true;
              s.TurnOpen = false;
              s.Rare.Edit().BackgroundTasks = {"build", "tests"};
            }),
       StatusIn(),
       {"quiet", kStatusNow - 600 * kSecond,
        "the turn ended with 2 background task(s) still running (build · tests) 10m ago; "
        "nothing has been written since"}},
      {"finished turn",
       with(2 * kMinute,
            [](Session& s) {
              // At a boundary without background tasks the session is quiet at once, with no gap
              // or stall limit to wait for.
              s.AtTurnBoundary = true;
              s.TurnOpen = false;
            }),
       StatusIn(),
       {"quiet", kStatusNow - 2 * kMinute,
        "finished its turn 2m ago and nothing is queued; it is hidden because nothing is running "
        "and nothing is pending"}},
      {"no turn open",
       with(2 * kMinute, [](Session& s) { s.TurnOpen = false; }),
       StatusIn(),
       {"quiet", kStatusNow - 2 * kMinute,
        "quiet 2m and no turn is open — nothing has been asked of this session since it "
        "started, so it is not working and nothing can be stuck"}},
      {"bound with pending work is idle",
       with(2 * kMinute,
            [](Session& s) {
              // Binding the session to an agent is what lets its pending work count. The sentence
              // stays that of the quiet status, and only the state word and the pending work
              // differ.
              s.TurnOpen = false;
              s.AgentID = "agt_a";
            }),
       pending,
       {"idle", kStatusNow - 2 * kMinute,
        "quiet 2m and no turn is open — nothing has been asked of this session since it "
        "started, so it is not working and nothing can be stuck"}},
      {"no items pending is quiet",
       with(2 * kMinute,
            [](Session& s) {
              // Bound as in the case before, so the item count of 0 is the only reason for quiet.
              s.TurnOpen = false;
              s.AgentID = "agt_a";
            }),
       pending_none,
       {"quiet", kStatusNow - 2 * kMinute,
        "quiet 2m and no turn is open — nothing has been asked of this session since it "
        "started, so it is not working and nothing can be stuck"}},
      {"unbound with pending work is quiet",
       with(2 * kMinute, [](Session& s) { s.TurnOpen = false; }),
       pending,
       {"quiet", kStatusNow - 2 * kMinute,
        "quiet 2m and no turn is open — nothing has been asked of this session since it "
        "started, so it is not working and nothing can be stuck"}},
      {"reported end",
       with(kHour,
            [](Session& s) {
              // A recorded end with a reason, which the sentence quotes, beats the live pid and
              // the open turn that Working sets.
              s.EndedAt = kStatusNow - kHour;
              s.EndReason = "killed";
            }),
       StatusIn(),
       {"ended", kStatusNow - kHour, "the runtime reported this session ended (killed)"}},
      {"inactive end",
       with(5 * kHour, [](Session& s) { s.PID = 0; }),
       StatusIn(),
       {"ended", kStatusNow - 5 * kHour,
        "no pid was recoverable and nothing has been written for 5h (the limit is 4h), so this "
        "session is over; nothing recorded why, so the reason is unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Status st = SessionStatus(c.s, c.in);
    Check(st, c.want);
    EXPECT_EQ(st.evidence.rare->question, c.question);
    EXPECT_EQ(st.evidence.rare->signal, c.signal);
    // The box must exist exactly when it holds something other than defaults, so code that calls
    // Edit() without writing a real value would fail here.
    EXPECT_EQ(st.evidence.rare.has_value(), !(*st.evidence.rare == wire::EvidenceRare{}))
        << "a status holds a box only for a question, a signal, a lost link or the like";
  }
  // Case 12 is the bound session with pending work.
  wire::Status idle = SessionStatus(cases[12].s, pending);
  ASSERT_TRUE(idle.evidence.pending_work.has_value());
  EXPECT_EQ(idle.evidence.pending_work->items, 2);
  // Case 16 is the session without a pid, silent for 5 hours under the 4-hour limit.
  wire::Status inactive = SessionStatus(cases[16].s, StatusIn());
  EXPECT_EQ(inactive.evidence.ends_after_s, std::optional<int64_t>(14400));
  EXPECT_EQ(inactive.evidence.ended_by_rule, "inactive");
  // An ended status names no source, unlike the other session states.
  EXPECT_TRUE(inactive.evidence.source.empty());
  // Case 1 again: the call in flight must be the same question the status quotes, and it started
  // one minute before now, hence 60.
  wire::Status asked = SessionStatus(cases[1].s, StatusIn());
  ASSERT_TRUE(asked.evidence.in_flight.has_value());
  EXPECT_EQ(asked.evidence.in_flight->tool_use_id, "q1");
  EXPECT_EQ(asked.evidence.in_flight->for_s, 60);
}

// Each expected time is the last event plus the limit it meets next, or zero when time alone
// changes nothing.
TEST(NextFlipTest, Table) {
  Inputs in = StatusIn();
  Session call = Working(40 * kMinute);
  call.InFlight["tu"] = ToolCall{.ID = "tu", .Tool = "Bash", .StartedAt = kStatusNow - 40 * kMinute};
  // Differs from call only in the missing pid, which adds the inactivity end: the last event 40
  // minutes ago plus 4 hours, or 3 hours 20 minutes from now.
  Session call_no_pid = call;
  call_no_pid.PID = 0;
  // One minute short of the 4-hour limit. With no turn open the session is already quiet, so its
  // end is the only change left.
  Session no_pid = Working(3 * kHour + 59 * kMinute);
  no_pid.PID = 0;
  no_pid.TurnOpen = false;
  // Five minutes of quiet under a 10-minute stall limit leaves five minutes to the flip. TurnOpen
  // is still set, but the boundary is tested first.
  Session tasks = Working(5 * kMinute);
  tasks.AtTurnBoundary = true;
  tasks.Rare.Edit().BackgroundTasks = {"b"};
  Inputs unreadable = StatusIn();
  // Lost a minute ago, so later silence does not count and the session that would end in a minute
  // gets no flip.
  unreadable.Sources["transcripts:claude_code"] =
      Source{"transcripts:claude_code", "unreadable", kStatusNow - kMinute, ""};

  struct Case {
    std::string name;
    Session s;
    Inputs in;
    // Inside the gap, 100 s of quiet flips after 20 s more. Past it, 300 s flips at the stall
    // limit 300 s later, and 700 s has no limit left to cross, because a live pid rules out the
    // inactivity end.
    Time want;
  } cases[] = {
      {"working inside the gap flips at the gap", Working(100 * kSecond), in, kStatusNow + 20 * kSecond},
      {"working inside the stall limit flips at the stall", Working(300 * kSecond), in,
       kStatusNow + 300 * kSecond},
      {"stalled flips no more", Working(700 * kSecond), in, Time{}},
      {"a tool call with a live process never flips", call, in, Time{}},
      {"a tool call without a process flips when it would end", call_no_pid, in,
       kStatusNow - 40 * kMinute + 4 * kHour},
      {"one minute short of inactive", no_pid, in, kStatusNow + kMinute},
      {"no flip while the source cannot be read", no_pid, unreadable, Time{}},
      {"background tasks flip at the stall", tasks, in, kStatusNow + 5 * kMinute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextFlip(c.s, c.in, Decide(c.s, c.in)), c.want);
  }
}

// The hold runs from the end of the session, not from the start of the question, and includes its
// last instant.
TEST(NextFlipTest, LostQuestionHoldsAnEndedRowFor96Hours) {
  Session s = Working(kHour);
  s.EndedAt = kStatusNow - kHour;
  s.InFlight["q"] = ToolCall{.ID = "q", .Tool = "AskUserQuestion", .StartedAt = kStatusNow - kHour};
  Inputs in = StatusIn();
  EXPECT_EQ(NextFlip(s, in, Decide(s, in)), s.EndedAt + 96 * kHour + kNanosecond);
  // Moves the clock to the flip itself, where the hold is over and nothing further is due.
  in.Now = s.EndedAt + 96 * kHour + kNanosecond;
  EXPECT_EQ(NextFlip(s, in, Decide(s, in)), Time{});

  // The two edges, one nanosecond apart: exactly 96 hours still holds, the next instant does not.
  EXPECT_TRUE(HoldsLostQuestion(&s, s.EndedAt, s.EndedAt + 96 * kHour));
  EXPECT_FALSE(HoldsLostQuestion(&s, s.EndedAt, s.EndedAt + 96 * kHour + kNanosecond));
  // A zero end time means no end to count from, so nothing is held.
  EXPECT_FALSE(HoldsLostQuestion(&s, Time{}, kStatusNow));
  EXPECT_FALSE(HoldsLostQuestion(nullptr, s.EndedAt, kStatusNow));
  s.InFlight["q"].ThreadID = "th";  // a sub-agent's question never counts
  EXPECT_FALSE(HoldsLostQuestion(&s, s.EndedAt, kStatusNow));
}

TEST(AgentStatusTest, Table) {
  // Asleep because the wake time is a minute ahead. The next two agents copy it and change just
  // that time, so the schedule stays the same in all three.
  Agent sleeper{.ID = "agt_s",
                .Name = "s",
                .LastSeenAt = kStatusNow - kHour,
                .WrapperSchedule = "hourly",
                .WrapperNextWakeAt = kStatusNow + kMinute,
                .LastRunEndedAt = kStatusNow - kHour};
  Agent overslept = sleeper;
  overslept.WrapperNextWakeAt = kStatusNow - kMinute;
  Agent schedule_only = sleeper;
  // A schedule without a wake time is quiet but needs no attention, since no promised time has
  // passed.
  schedule_only.WrapperNextWakeAt = Time{};
  // Neither declared nor scheduled, and it has run before, so it is quiet with the sentence for no
  // known schedule.
  Agent adhoc{.ID = "agt_a", .Name = "a", .LastSeenAt = kStatusNow - kHour, .SessionCount = 3};
  // SessionCount is left unset, which stands for never run. The second path must appear in the
  // sentence as ignored.
  Agent declared{.ID = "agt_d",
                 .Name = "d",
                 .FirstSeenAt = kStatusNow - kHour,
                 .Declared = true,
                 .DeclaredIn = "/w/one/.kesh/agent.toml",
                 .AlsoDeclaredIn = {"/w/two/.kesh/agent.toml"}};
  // The path is one that builtins::IsCharter accepts, so the sentence says where it comes from
  // without showing the path.
  Agent builtin{.ID = "agt_mirel",
                .Name = "mirel",
                .FirstSeenAt = kStatusNow - kHour,
                .Declared = true,
                .DeclaredIn = "/plugins/kesh-protocol/agents/mirel.md"};
  struct Case {
    std::string name;
    Agent a;
    Want want;
    std::string needs_you;
  } cases[] = {
      {"asleep", sleeper, {"asleep", kStatusNow - kHour, ""}, ""},
      {"wake time passed",
       overslept,
       {"quiet", kStatusNow - kHour,
        "nothing is live and no session started at the declared wake time, so this agent is "
        "not asleep — nothing promises it is coming back"},
       "its declared wake time passed and no session started"},
      {"schedule without a wake time",
       schedule_only,
       {"quiet", kStatusNow - kHour,
        "nothing is live and a schedule is declared with no next wake time, so this agent is "
        "not asleep — nothing promises it is coming back"},
       ""},
      {"ran before",
       adhoc,
       {"quiet", kStatusNow - kHour, "no session is live and no schedule is known"},
       ""},
      {"declared in two checkouts",
       declared,
       {"declared", kStatusNow - kHour,
        "declared in /w/one/.kesh/agent.toml (ALSO declared in /w/two/.kesh/agent.toml — Kesh "
        "used the primary checkout; the others are ignored) · has not run yet"},
       ""},
      {"built in", builtin, {"declared", kStatusNow - kHour, "built into Kesh · has not run yet"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No live session is passed, so the agent's own fields decide.
    Check(AgentStatus(c.a, nullptr, StatusIn()), c.want);
    EXPECT_EQ(AgentNeedsYou(c.a, nullptr, StatusIn()), c.needs_you);
  }
  EXPECT_EQ(AgentStatus(sleeper, nullptr, StatusIn()).evidence.rare->next_wake_at,
            std::optional<Time>(kStatusNow + kMinute));
  EXPECT_EQ(AgentWakeFlip(sleeper, kStatusNow), kStatusNow + kMinute);
  EXPECT_EQ(AgentWakeFlip(overslept, kStatusNow), Time{});
  // The overslept agent again, now with a live session: the session's status replaces the agent's,
  // and the missed wake no longer needs attention.
  Session live = Working(kMinute);
  EXPECT_EQ(AgentStatus(overslept, &live, StatusIn()).state, "working");
  EXPECT_EQ(AgentNeedsYou(overslept, &live, StatusIn()), "");
}

// A runtime with a single 5-hour window, read an hour before noon. Callers vary the percentage and
// the reset time, the values that decide whether the window is a cap.
wire::Runtime Claude(double percent, Time resets) {
  wire::Runtime rt;
  rt.id = "claude";
  rt.label = "Claude";
  rt.state = "ok";
  rt.observed_at = kStatusNow - kHour;
  rt.windows = {wire::Window{"session", "5-hour", percent, resets, "critical", "ok"}};
  return rt;
}

TEST(CappedFromRuntimesTest, Table) {
  // The window is only half used, so no cap covers the runtime as a whole and the model caps are
  // tested alone. Of the two models, the one at 90 must be left out.
  wire::Runtime models = Claude(50, kStatusNow + kHour);
  models.id = "codex";
  models.label = "Codex";
  models.models = {wire::Model{"Claude Opus", 100, kStatusNow + kHour, "critical", true, "ok"},
                   wire::Model{"Sonnet", 90, kStatusNow + kHour, "warning", false, "ok"}};
  wire::Runtime off = Claude(100, kStatusNow + kHour);
  off.state = "unavailable";
  wire::Runtimes topic{{Claude(100, kStatusNow + kHour), models, off}};
  auto got = CappedFromRuntimes(&topic, kStatusNow);
  // Two entries, as the unavailable runtime adds none: "claude" stored as "claude_code", and
  // "codex" under its own id.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("claude_code").Detail, "Claude 5-hour window at 100%");
  EXPECT_EQ(got.at("claude_code").ReadAt, kStatusNow - kHour);
  EXPECT_EQ(got.at("codex").Detail, "");
  EXPECT_EQ(got.at("codex").Models,
            (std::vector<ModelCap>{{"Claude Opus", "Codex Claude Opus window at 100%"}}));

  // At 99.6 the window would print as 100% but is not full, and the second window was reset a
  // second ago. Neither is a current cap, so the runtime gets no entry at all.
  for (const wire::Runtime& rt : {Claude(99.6, kStatusNow + kHour), Claude(100, kStatusNow - kSecond)}) {
    wire::Runtimes one{{rt}};
    EXPECT_TRUE(CappedFromRuntimes(&one, kStatusNow).empty());
  }
  EXPECT_TRUE(CappedFromRuntimes(nullptr, kStatusNow).empty());
}

TEST(CapEvidenceTest, ModelsAndReadings) {
  // The runtime-wide detail is empty, so the sentence has to come from the model whose family
  // matches.
  RuntimeCap cap{"", {{"Claude Opus", "Claude Claude Opus window at 100%"}}, kStatusNow - kHour};
  Session s = Working(kHour);
  s.Model = "claude-opus-4-1";
  // The last activity falls exactly on the reading, which still counts as nothing since. One
  // second later, below, the session is no longer capped.
  auto [sentence, capped] = CapEvidence(s, cap, kStatusNow - kHour);
  EXPECT_TRUE(capped);
  EXPECT_EQ(sentence,
            "Claude Claude Opus window at 100% · no activity since the reading at 11:00Z");
  EXPECT_FALSE(CapEvidence(s, cap, kStatusNow - kHour + kSecond).second);
  // A recorded limit error caps the session even when its last activity is now, well after the
  // reading.
  s.Rare.Edit().LimitHitAt = kStatusNow - 2 * kHour;
  EXPECT_EQ(CapEvidence(s, cap, kStatusNow).first,
            "Claude Claude Opus window at 100% · this session's last turn was a usage-limit "
            "error");
  // The limit error is still recorded, but without a cap that applies to this model there is no
  // sentence, so the session is not capped.
  s.Model = "claude-sonnet-4-5";
  EXPECT_FALSE(CapEvidence(s, cap, kStatusNow).second);

  // Covers the skipped word "claude", differences in letter case, an empty model id and a family
  // word that itself contains a hyphen.
  struct Case {
    std::string family, model;
    bool want;
  } cases[] = {
      {"Claude Opus", "claude-opus-4-1", true},
      {"Claude Opus", "claude-sonnet-4-5", false},
      {"Claude", "claude-opus-4-1", false},
      {"claude sonnet", "Claude-Sonnet-4-5", true},
      {"Opus", "", false},
      {"GPT-5", "gpt-5-codex", false},  // the word is "gpt-5", no part equals it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family + " / " + c.model);
    EXPECT_EQ(ModelMatches(c.family, c.model), c.want);
  }
}

}  // namespace
}  // namespace kesh::registry
