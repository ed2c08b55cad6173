/*
 * Tests the end rules, process ownership and succession on sessions built by S and inputs built by
 * EndsIn, with times counted back from one fixed noon. Most tests replace the process check with a
 * function in Inputs::Alive, so the process ids in them are mere numbers. The last test leaves
 * Alive unset and runs a real child process through the liveness check. Some also pass the
 * decision on to SessionStatus to check the wording a reader gets.
 */
#include "registry/ends.h"

#include <gtest/gtest.h>

#include "platform/procfs.h"
#include "registry/status.h"
#include "testing/process.h"

namespace kesh::registry {
namespace {

const Time kEndsNow = FromCivil(2026, 5, 1, 12, 0, 0);

// Builds an open claude_code session: EndedAt stays unset, and a pid of 0 means that it has no
// process of its own.
Session S(std::string id, Time started, Time last, int64_t pid = 0) {
  Session s;
  s.ID = std::move(id);
  s.Runtime = "claude_code";
  s.NativeID = "n-" + s.ID;
  s.StartedAt = started;
  s.LastEventAt = last;
  s.PID = pid;
  s.Discovery = "hook";
  return s;
}

// By default each process is alive and the silence limit is 14400 seconds, or four hours. Passing
// nullptr leaves Alive unset, which hands the question to the probe or to the hooks check.
Inputs EndsIn(std::function<bool(int64_t)> alive = [](int64_t) { return true; }) {
  Inputs in;
  in.Now = kEndsNow;
  in.WorkingGapS = 120;
  in.StallAfterS = 600;
  in.EndAfterS = 14400;
  in.Alive = std::move(alive);
  return in;
}

// A session's source is its own runtime's transcripts word and no other,
// however the other words begin or end.
TEST(SourceForTest, TheWordOfTheSessionsRuntimeOnly) {
  Inputs in = EndsIn();
  // Near misses of "transcripts:claude_code": shorter, longer, without the head, another runtime,
  // an extra first letter, and the head alone.
  for (const char* w : {"transcripts:claude", "transcripts:claude_code2", "claude_code",
                        "transcripts:codex", "xtranscripts:claude_code", "transcripts:"}) {
    in.Sources[w] = Source{w, "unreadable", kEndsNow - kHour, ""};
  }
  Session s = S("ses_a", kEndsNow - 2 * kHour, kEndsNow - kMinute);
  EXPECT_EQ(in.SourceFor(s), nullptr);
  // All the listed sources are unreadable, so a wrong match would move the watch time back an
  // hour.
  EXPECT_EQ(in.WatchNow(s), kEndsNow);
  in.Sources["transcripts:claude_code"] =
      Source{"transcripts:claude_code", "unreadable", kEndsNow - 3 * kHour, ""};
  ASSERT_NE(in.SourceFor(s), nullptr);
  EXPECT_EQ(in.SourceFor(s)->ID, "transcripts:claude_code");
  EXPECT_EQ(in.WatchNow(s), kEndsNow - 3 * kHour);
  s.Runtime = "codex";
  ASSERT_NE(in.SourceFor(s), nullptr);
  EXPECT_EQ(in.SourceFor(s)->ID, "transcripts:codex");
  // An empty runtime is no special case: the head alone is then the full word, 12 + 0 characters.
  s.Runtime = "";
  ASSERT_NE(in.SourceFor(s), nullptr);
  EXPECT_EQ(in.SourceFor(s)->ID, "transcripts:");
  s.Runtime = "gemini";
  EXPECT_EQ(in.SourceFor(s), nullptr);
}

TEST(DecideTest, Table) {
  struct Case {
    std::string name;
    Session s;
    Inputs in;
    bool ended;
    std::string rule, reason;
    Time at;
    int64_t pid;
  };
  const Time start = kEndsNow - 2 * kHour;
  // Takes the session by value and returns the changed copy, so that a table row can wrap a call
  // of S.
  auto with_end = [](Session s, Time ended, std::string reason) {
    s.EndedAt = ended;
    s.EndReason = std::move(reason);
    return s;
  };
  // "ses_r" gets no PID of its own in its row, so the 77 can only come from this map.
  Inputs recovered = EndsIn();
  recovered.RecoveredPID["ses_r"] = 77;
  // Unreadable for 11 hours, against a last event 14 hours ago in the row that uses it.
  Inputs unreadable = EndsIn();
  unreadable.Sources["transcripts:claude_code"] =
      Source{"transcripts:claude_code", "unreadable", kEndsNow - 11 * kHour, ""};
  Inputs no_limit = EndsIn();
  no_limit.EndAfterS = 0;
  Case cases[] = {
      {"recorded end 4 min before the last event stands",
       with_end(S("ses_a", start, kEndsNow - kHour, 10), kEndsNow - kHour - 4 * kMinute, "completed"), EndsIn(),
       true, "runtime_reported", "completed", kEndsNow - kHour - 4 * kMinute, 10},
      {"activity 6 min after the recorded end undoes it",
       with_end(S("ses_a", start, kEndsNow - kHour, 10), kEndsNow - kHour - 6 * kMinute, "completed"), EndsIn(),
       false, "", "", Time{}, 10},
      {"a recorded end wins over a live process, empty reason is unknown",
       with_end(S("ses_a", start, kEndsNow - kHour, 10), kEndsNow - kHour, ""), EndsIn(), true,
       "runtime_reported", "unknown", kEndsNow - kHour, 10},
      {"recovered process id is used", S("ses_r", start, kEndsNow - kMinute), recovered, false, "", "",
       Time{}, 77},
      {"a process that is gone", S("ses_a", start, kEndsNow - kMinute, 10),
       EndsIn([](int64_t) { return false; }), true, "pid_gone", "unknown", kEndsNow - kMinute, 10},
      {"no process, silent for the limit", S("ses_a", start, kEndsNow - 14400 * kSecond), EndsIn(), true,
       "inactive", "unknown", kEndsNow - 14400 * kSecond, 0},
      {"no process, a second short of the limit", S("ses_a", start, kEndsNow - 14399 * kSecond), EndsIn(),
       false, "", "", Time{}, 0},
      {"no limit never ends for silence", S("ses_a", start, kEndsNow - 1000 * kHour), no_limit, false,
       "", "", Time{}, 0},
      {"a live process never ends for silence", S("ses_a", start, kEndsNow - 1000 * kHour, 10), EndsIn(),
       false, "", "", Time{}, 10},
      {"silence while unreadable does not count", S("ses_a", start, kEndsNow - 14 * kHour), unreadable,
       false, "", "", Time{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End e = Decide(c.s, c.in);
    EXPECT_EQ(e.Ended, c.ended);
    EXPECT_EQ(e.Rule, c.rule);
    EXPECT_EQ(e.Reason, c.reason);
    EXPECT_EQ(e.At, c.at);
    EXPECT_EQ(e.PID, c.pid);
    EXPECT_EQ(e.PIDKnown, c.pid > 0);
    // Holds also for the rows whose last event lies before their start: a last event that is set
    // is the last activity, even when the start is later.
    EXPECT_EQ(e.LastActivity, c.s.LastEventAt);
  }
  // The watch clock stopped at the source's Since: 3 hours of silence, not 14.
  EXPECT_EQ(Decide(cases[9].s, unreadable).Quiet, 3 * kHour);
  // A clock behind the last activity gives no negative silence.
  EXPECT_EQ(Decide(S("ses_a", start, kEndsNow + kHour), EndsIn()).Quiet, Duration::zero());
}

TEST(DecideTest, AliveDecidesAloneAndAnchorsNothing) {
  Inputs in = EndsIn();
  bool probed = false;
  Probe probe = [&](int64_t, Time) {
    probed = true;
    return false;
  };
  // The probe would report the process dead and end the session, so an open result shows that the
  // answer came from Alive.
  EXPECT_FALSE(DecideProbing(S("ses_a", kEndsNow - kHour, kEndsNow, 4242), in, probe).Ended);
  EXPECT_FALSE(probed);
  // With Alive unset the probe is asked, and the lambda below records the anchor it receives.
  in.Alive = nullptr;
  Time anchor_seen;
  probe = [&](int64_t, Time anchor) {
    anchor_seen = anchor;
    return true;
  };
  DecideProbing(S("ses_a", kEndsNow - kHour, kEndsNow - kMinute, 4242), in, probe);
  EXPECT_EQ(anchor_seen, kEndsNow - kMinute) << "the later of start and last event";
  // A zero last event sorts before the start, so the anchor falls back to the start.
  DecideProbing(S("ses_a", kEndsNow - kHour, Time{}, 4242), in, probe);
  EXPECT_EQ(anchor_seen, kEndsNow - kHour);
}

TEST(DecideTest, ClaimantsOfOneProcess) {
  const Time start = kEndsNow - kHour;
  // Both claude_code sessions start at the same time, so the last event alone decides between
  // them: one minute ago beats two. The codex session has the same process id but makes a separate
  // claim.
  Session older = S("ses_b", start, kEndsNow - 2 * kMinute, 4242);
  Session newer = S("ses_c", start, kEndsNow - kMinute, 4242);
  Session codex = S("ses_d", start, kEndsNow - 3 * kMinute, 4242);
  codex.Runtime = "codex";
  State st;
  for (const Session& s : {older, newer, codex}) st.PutSession(s);
  Inputs in = EndsIn();
  // Decide does not work out owners itself; the map has to be filled before the superseded rule
  // can apply.
  in.PIDOwner = PIDOwnersOf(st.Sessions, in.RecoveredPID);
  EXPECT_EQ(in.PIDOwner.size(), 2u) << "one claim per runtime";
  End e = Decide(older, in);
  EXPECT_EQ(e.Rule, "superseded");
  // A superseded session ends at its own last activity, not at the start of the one that replaced
  // it.
  EXPECT_EQ(e.At, older.LastEventAt);
  EXPECT_FALSE(Decide(newer, in).Ended);
  EXPECT_FALSE(Decide(codex, in).Ended);
  EXPECT_EQ(SessionStatus(older, in, e).evidence.detail,
            "process 4242 is running a newer session now, so this one is over; nothing recorded "
            "why, so the reason is unknown");

  // A recorded end of the newer claimant hands the process back.
  Session ended = newer;
  // With the end at the last event the gap is zero, so the recorded end stands and PIDOwners skips
  // this session, although it is the newer claimant.
  ended.EndedAt = ended.LastEventAt;
  EXPECT_EQ(PIDOwners({&older, &ended}, {}).at(PidClaim{"claude_code", 4242}), "ses_b");
}

TEST(DecideTest, NewerClaimOrder) {
  // The two sessions start out equal but for the id, and each later change adds to the ones
  // before, one step higher in the order each time.
  Session a = S("ses_a", kEndsNow - kHour, kEndsNow - kMinute);
  Session b = S("ses_b", kEndsNow - kHour, kEndsNow - kMinute);
  EXPECT_TRUE(NewerClaim(a, b)) << "equal everything: the smaller id";
  EXPECT_FALSE(NewerClaim(b, a));
  b.StartedAt = kEndsNow - 30 * kMinute;
  EXPECT_TRUE(NewerClaim(b, a)) << "equal last activity: the later start";
  // The start of b is still the later one here, so this shows that the last activity outranks it.
  a.LastEventAt = kEndsNow;
  EXPECT_TRUE(NewerClaim(a, b)) << "the later last activity";
  // The owner does not depend on the order of the list.
  b.PID = a.PID = 9;
  // Both now claim process 9, and swapping them in the list must leave the same owner.
  EXPECT_EQ(PIDOwners({&a, &b}, {}), PIDOwners({&b, &a}, {}));
}

TEST(RequietTest, RefreshesOnlySilenceAlone) {
  Inputs in = EndsIn();
  Session s = S("ses_a", kEndsNow - kHour, kEndsNow - kHour);
  End e = Decide(s, in);
  // The decision e was made with one hour of silence; only the clock moves on, as it would between
  // two looks.
  in.Now += 10 * kSecond;
  auto [quieter, ok] = Requiet(s, in, e);
  EXPECT_TRUE(ok);
  EXPECT_EQ(quieter.Quiet, kHour + 10 * kSecond);
  // The silence is now 5 hours and 10 seconds against a limit of 4 hours. Requiet does not end the
  // session itself: it returns e as it was, with false, and leaves the ending to a new Decide.
  in.Now += 4 * kHour;  // crosses the limit
  EXPECT_FALSE(Requiet(s, in, e).second);
  EXPECT_EQ(Requiet(s, in, e).first, e);
  // Open as well, but it has a known process, so silence is not what its decision rests on.
  Session with_pid = S("ses_a", kEndsNow - kHour, kEndsNow - kHour, 5);
  EXPECT_FALSE(Requiet(with_pid, EndsIn(), Decide(with_pid, EndsIn())).second);
  // Nine hours of silence already ended this one in Decide, and an ended decision is not
  // refreshed.
  Session gone = S("ses_a", kEndsNow - 9 * kHour, kEndsNow - 9 * kHour);
  EXPECT_FALSE(Requiet(gone, EndsIn(), Decide(gone, EndsIn())).second);
}

TEST(ReuseTest, SameInputsButPIDsAndRecoveredMoved) {
  Inputs a = EndsIn(), b = EndsIn();
  // The clock, the recovered ids and the body of Alive all differ, and none of them may count.
  b.Now += kHour;
  b.RecoveredPID["x"] = 3;
  b.Alive = [](int64_t) { return false; };
  EXPECT_TRUE(SameDecideInputsButPIDs(a, b));
  // Set on one side and unset on the other is the difference in Alive that does count.
  b.Alive = nullptr;
  EXPECT_FALSE(SameDecideInputsButPIDs(a, b));
  b = EndsIn();
  b.Sources["transcripts:codex"] = Source{"transcripts:codex", "unreadable", kEndsNow, ""};
  EXPECT_FALSE(SameDecideInputsButPIDs(a, b));
  b = EndsIn();
  b.StallAfterS = 601;
  EXPECT_FALSE(SameDecideInputsButPIDs(a, b));

  // "a" went, "b" changed from 2 to 3 and "c" appeared. They are found in the order b, c, a, so
  // the expected list also checks the sort.
  EXPECT_EQ(RecoveredMoved({{"a", 1}, {"b", 2}}, {{"b", 3}, {"c", 4}}),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(RecoveredMoved({{"a", 1}}, {{"a", 1}}).empty());
}

TEST(PredecessorTest, SameRuntimeAndOwnPIDOnly) {
  State st;
  Session me = S("ses_me", kEndsNow, kEndsNow, 50);
  Session ended = S("ses_old", kEndsNow - kHour, kEndsNow - 10 * kMinute, 50);
  ended.EndedAt = kEndsNow - 10 * kMinute;
  Session older = S("ses_older", kEndsNow - 2 * kHour, kEndsNow - kHour, 50);
  // Last active a minute ago, this session and the codex one would both beat "ses_old" if a
  // recovered id or another runtime were let through.
  Session recovered = S("ses_rec", kEndsNow - kHour, kEndsNow - kMinute);  // pid only recovered
  Session codex = S("ses_cx", kEndsNow - kHour, kEndsNow - kMinute, 50);
  codex.Runtime = "codex";
  for (const Session& s : {me, ended, older, recovered, codex}) st.PutSession(s);
  const Session* got = PredecessorOf(st.Sessions, st.FindSession("ses_me"), 50);
  ASSERT_NE(got, nullptr);
  // "ses_old" was last active 10 minutes ago and "ses_older" an hour ago. The asking session is
  // the newest of all, but it is left out by its id.
  EXPECT_EQ(got->ID, "ses_old") << "the newest claimant, ended or not";
  EXPECT_EQ(PredecessorOf(st.Sessions, &me, 0), nullptr);
  EXPECT_EQ(PredecessorOf(st.Sessions, nullptr, 50), nullptr);
}

TEST(LiveSuccessorTest, ChainThenProcess) {
  State st;
  Session root = S("ses_root", kEndsNow - 3 * kHour, kEndsNow - 2 * kHour, 70);
  root.EndedAt = kEndsNow - 2 * kHour;
  Session first = S("ses_1", kEndsNow - 2 * kHour, kEndsNow - kHour, 70);
  first.Rare.Edit().InheritedFrom = "ses_root";
  first.EndedAt = kEndsNow - kHour;
  Session second = S("ses_2", kEndsNow - kHour, kEndsNow, 70);
  second.Rare.Edit().InheritedFrom = "ses_1";
  for (const Session& s : {root, first, second}) st.PutSession(s);
  ASSERT_NE(LiveSuccessor(&st, "ses_root"), nullptr);
  // The first hop finds "ses_1", which has ended; the second finds "ses_2", which is open and is
  // returned.
  EXPECT_EQ(LiveSuccessor(&st, "ses_root")->ID, "ses_2");
  EXPECT_EQ(LiveSuccessor(&st, ""), nullptr);
  EXPECT_EQ(LiveSuccessor(nullptr, "ses_root"), nullptr);

  // Seventeen ended inheritors: the live 17th is never reached by the chain,
  // and the process rule finds only sessions started after the given one.
  State chain;
  // The head runs in process 80 and its inheritors in 81, so the process rule cannot find them and
  // only the chain could.
  Session head = S("ses_h", kEndsNow - 100 * kHour, kEndsNow - 100 * kHour, 80);
  chain.PutSession(head);
  std::string prev = "ses_h";
  // Hop 16 reaches "ses_c116", which has ended, and the loop stops there. Only "ses_c117", one hop
  // further, is open.
  for (int i = 1; i <= 17; ++i) {
    Session s = S("ses_c" + std::to_string(100 + i), kEndsNow - (100 - i) * kHour,
                  kEndsNow - (100 - i) * kHour, 81);
    s.Rare.Edit().InheritedFrom = prev;
    if (i < 17) s.EndedAt = s.StartedAt;
    chain.PutSession(s);
    prev = s.ID;
  }
  EXPECT_EQ(LiveSuccessor(&chain, "ses_h"), nullptr);
  // Open and in process 80, but started 200 hours ago against the head's 100, so it cannot have
  // taken over from it.
  Session before = S("ses_early", kEndsNow - 200 * kHour, kEndsNow, 80);  // same process, earlier
  chain.PutSession(before);
  EXPECT_EQ(LiveSuccessor(&chain, "ses_h"), nullptr);
  // Started after the head in the same process and still open, so the process rule finds it once
  // the chain has given up.
  Session after = S("ses_late", kEndsNow - kHour, kEndsNow, 80);
  chain.PutSession(after);
  ASSERT_NE(LiveSuccessor(&chain, "ses_h"), nullptr);
  EXPECT_EQ(LiveSuccessor(&chain, "ses_h")->ID, "ses_late");
}

// A real child process, so liveness comes from /proc and signal 0.
TEST(DecideTest, RealChildProcess) {
  testing::IdleChild child;
  ASSERT_GT(child.pid(), 0);
  auto started = platform::ProcStartTime(child.pid());
  ASSERT_TRUE(started.has_value());
  const Time start = std::chrono::time_point_cast<Duration>(*started);

  // Now is set from the child's start time and not from the fixed noon, because the process is
  // real.
  Inputs in = EndsIn(nullptr);
  in.Now = start + kMinute;
  // Without a last event, the anchor is the very moment the process started.
  Session s = S("ses_live", start, Time{}, child.pid());
  End e = Decide(s, in);
  EXPECT_FALSE(e.Ended);
  EXPECT_TRUE(e.PIDAlive);
  EXPECT_TRUE(DecideProbing(s, in, PassProbe()).PIDAlive);

  // Anchored 6 minutes before the process started: the id names another
  // program now.
  Session reused = S("ses_reused", start - 6 * kMinute, Time{}, child.pid());
  e = Decide(reused, in);
  EXPECT_TRUE(e.Ended);
  EXPECT_EQ(e.Rule, "pid_gone");
  EXPECT_FALSE(DecideProbing(reused, in, PassProbe()).PIDAlive);

  // The session and the inputs stay as they were; only the process has changed when Decide asks
  // again.
  child.Stop();
  e = Decide(s, in);
  EXPECT_EQ(e.Rule, "pid_gone");
  // With no event recorded, the last activity is the start, and so is the time of the end.
  EXPECT_EQ(e.At, start);
  wire::Status st = SessionStatus(s, in, e);
  EXPECT_EQ(st.state, "ended");
  EXPECT_EQ(st.evidence.detail,
            "process " + std::to_string(child.pid()) +
                " is no longer running, so this session is over; nothing recorded why, so the "
                "reason is unknown");
  // False and not empty: the process is known and was found dead, which differs from having no
  // process to ask about.
  EXPECT_EQ(st.evidence.pid_alive, std::optional<bool>(false));
  EXPECT_EQ(st.evidence.ended_by_rule, "pid_gone");
}

}  // namespace
}  // namespace kesh::registry
