/*
 * Checks what the session picture answers through its callbacks, and how many sessions it decides
 * afresh to get there. The smaller tests feed it states, topics or path maps and read the answers
 * back, while LiveSetDecided, a running total, shows what was reused. Two longer tests drive one
 * picture through a series of changes and compare it after each with a second one that had to take
 * a longer way to the same answer. The last reads from one thread while another writes. Process
 * owners follow from the sessions and recovered pids, so they are worked out again before a
 * changed state or input is handed over.
 */
#include "workbridge/liveness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "registry/ends.h"
#include "registry/testing/book_fixture.h"

namespace kesh::workbridge {
namespace {

namespace fix = registry::bookfix;
using registry::Session;

// Takes the const off the published state, since the reuse cases hand it to a function that wants
// a mutable one.
std::shared_ptr<registry::State> StateOf(const std::vector<Session>& sessions) {
  return std::const_pointer_cast<registry::State>(fix::Publish(sessions));
}

// The picture compares the owner map with the last one to find claims that moved, so the map has
// to match the sessions in st.
registry::Inputs InputsFor(const registry::State& st) {
  registry::Inputs in = fix::In().Inputs;
  in.PIDOwner = registry::PIDOwnersOf(st.Sessions, in.RecoveredPID);
  return in;
}

TEST(SessionPicture, BeforeTheFirstDecisionEverySessionIsSeenQuietAndNotLive) {
  SessionPicture p;
  // The hooks hold a pointer to p, so p has to outlive them.
  WorkHooks h = p.Hooks();
  EXPECT_FALSE(h.SessionLive("ses_any"));
  EXPECT_TRUE(h.SessionSeen("ses_any"));
  // A known zero, not an empty answer: with nothing published yet, silence reads as zero. After a
  // decision an unknown id gets no value at all.
  EXPECT_EQ(h.SessionQuiet("ses_any"), Duration{0});
  EXPECT_FALSE(h.SessionEnded("ses_any"));
  EXPECT_FALSE(h.ObservedCapped("ses_any"));
  // The verdict hooks answer from the ids they are given and never look at the picture.
  auto verdicts = h.SessionVerdicts({"ses_a"});
  EXPECT_EQ(verdicts.at("ses_a").State, "no_verdict");
  auto helpers = h.HelperVerdicts({work::SlotRef{.ID = "slot_1"}});
  EXPECT_EQ(helpers.at("slot_1").State, "no_verdict");
}

TEST(SessionPicture, AfterADecisionOnlyRecordedEndsAnswerEnded) {
  Session live = fix::Live("n-live", 10 * kSecond);
  Session ended = fix::Ended("n-ended", kHour);
  Session silent = fix::Live("n-silent", 5 * kHour);  // judged ended, never recorded
  auto st = StateOf({live, ended, silent});
  SessionPicture p;
  p.RememberEnds(st, InputsFor(*st));
  WorkHooks h = p.Hooks();

  EXPECT_TRUE(h.SessionLive(live.ID));
  EXPECT_FALSE(h.SessionEnded(live.ID));
  ASSERT_TRUE(h.SessionQuiet(live.ID));
  EXPECT_EQ(*h.SessionQuiet(live.ID), 10 * kSecond);

  EXPECT_FALSE(h.SessionLive(ended.ID));
  auto e = h.SessionEnded(ended.ID);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->At, ended.EndedAt);
  EXPECT_EQ(e->Proof, "completed");

  // Neither published list holds this one: the live rows leave it out because it was decided
  // ended, and the ended rows take only ends a runtime reported.
  EXPECT_FALSE(h.SessionLive(silent.ID));
  EXPECT_FALSE(h.SessionEnded(silent.ID));

  EXPECT_TRUE(h.SessionSeen(live.ID));
  EXPECT_FALSE(h.SessionSeen("ses_unknown"));
  EXPECT_FALSE(h.SessionQuiet("ses_unknown"));

  p.RememberEnds(nullptr, InputsFor(*st));  // no state changes nothing
  EXPECT_TRUE(h.SessionLive(live.ID));
}

TEST(SessionPicture, RememberCappedTakesTheUnendedCappedRows) {
  SessionPicture p;
  // A row counts only with the state "capped" and a zero ended_at, so of these three just the
  // first is kept.
  wire::Sessions topic;
  for (auto [id, state, ended] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"ses_capped", "capped", false}, {"ses_done", "capped", true}, {"ses_working", "working", false}}) {
    wire::Session s;
    s.id = id;
    s.status.state = state;
    if (ended) s.ended_at = fix::kNow;
    topic.sessions.push_back(s);
  }
  p.RememberCapped(&topic);
  EXPECT_TRUE(p.ObservedCapped("ses_capped"));
  EXPECT_FALSE(p.ObservedCapped("ses_done"));
  EXPECT_FALSE(p.ObservedCapped("ses_working"));
  // A null topic leaves the earlier set standing, whereas an empty one would replace it with an
  // empty set.
  p.RememberCapped(nullptr);
  EXPECT_TRUE(p.ObservedCapped("ses_capped"));
}

TEST(SessionPicture, EachRememberedCodexPathMapReplacesTheLastWhole) {
  SessionPicture p;
  EXPECT_FALSE(p.CodexPathThread("codex-path:ses_a:/root/w"));
  p.RememberCodexPaths(std::make_shared<const codexPathThreads>(
      codexPathThreads{{"codex-path:ses_a:/root/w", {"t1", fix::kNow}}}));
  ASSERT_TRUE(p.CodexPathThread("codex-path:ses_a:/root/w"));
  EXPECT_EQ(p.CodexPathThread("codex-path:ses_a:/root/w")->thread, "t1");
  p.RememberCodexPaths(std::make_shared<const codexPathThreads>(
      codexPathThreads{{"codex-path:ses_a:/root/x", {"t2", fix::kNow}}}));
  EXPECT_FALSE(p.CodexPathThread("codex-path:ses_a:/root/w"));
  EXPECT_EQ(p.CodexPathThread("codex-path:ses_a:/root/x")->thread, "t2");
  // Null forgets every path here, unlike the null state and null topic, which change nothing.
  p.RememberCodexPaths(nullptr);
  EXPECT_FALSE(p.CodexPathThread("codex-path:ses_a:/root/x"));
}

TEST(SessionPicture, ReusesTheDecisionOfEverySessionNothingTouched) {
  const Session quiet = fix::Live("n-quiet", 10 * kSecond);
  const Session other = fix::Live("n-other", 20 * kSecond);
  const Session with_pid = fix::Live("n-pid", 10 * kSecond, 4242);
  struct Case {
    std::string name;
    std::vector<Session> sessions;
    // Changes the second pass's state and inputs.
    std::function<void(registry::State&, registry::Inputs&)> first, second;
    // The counter is cumulative, so the first pass's share, one per session, is subtracted before
    // comparing.
    int64_t want;  // fresh decisions in the second pass
  };
  auto none = [](registry::State&, registry::Inputs&) {};
  // In each case that wants 1 of two sessions, the other must have been reused. The case with a
  // single session adds 4 hours to a silence of 10 seconds, so its open decision can't be kept and
  // is made again.
  const std::vector<Case> cases = {
      {"unchanged inputs and records", {quiet, other}, none, none, 0},
      {"a recovered pid that moved",
       {quiet, other},
       [&](registry::State&, registry::Inputs& in) { in.RecoveredPID[quiet.ID] = 100; },
       [&](registry::State&, registry::Inputs& in) { in.RecoveredPID[quiet.ID] = 200; },
       1},
      {"a changed record",
       {quiet, other},
       none,
       [&](registry::State& st, registry::Inputs&) {
         // Same contents in a new object. Only the address differs, and that is enough to count as
         // changed.
         st.Sessions[quiet.ID] = std::make_shared<const Session>(quiet);
       },
       1},
      {"a reused live end whose quiet time reached the end threshold",
       {quiet},
       none,
       [](registry::State&, registry::Inputs& in) { in.Now = in.Now + 4 * kHour; },
       1},
      {"a live end whose pid is known", {with_pid, other}, none, none, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = StateOf(c.sessions);
    registry::Inputs in = fix::In().Inputs;
    c.first(*st, in);
    in.PIDOwner = registry::PIDOwnersOf(st->Sessions, in.RecoveredPID);
    SessionPicture p;
    p.RememberEnds(st, in);
    ASSERT_EQ(p.LiveSetDecided(), int64_t(c.sessions.size()));

    // Even the unchanged case gets a copied state, so the shortcut for an identical state is not
    // taken and the walk over the sessions is what gets tested. The copy shares its record objects
    // with the original.
    auto next = std::make_shared<registry::State>(*st);
    c.second(*next, in);
    in.PIDOwner = registry::PIDOwnersOf(next->Sessions, in.RecoveredPID);
    p.RememberEnds(next, in);
    EXPECT_EQ(p.LiveSetDecided() - int64_t(c.sessions.size()), c.want);
  }
}

TEST(SessionPicture, ChangedThresholdsDecideEverySessionAfresh) {
  auto st = StateOf({fix::Live("n-a"), fix::Live("n-b")});
  registry::Inputs in = InputsFor(*st);
  SessionPicture p;
  p.RememberEnds(st, in);
  // The state is the very same object, but a different threshold rules out both the shortcut and
  // the reuse of single decisions: 2 sessions decided twice make 4.
  in.EndAfterS = 60;
  p.RememberEnds(st, in);
  EXPECT_EQ(p.LiveSetDecided(), 4);
}

// A picture brought forward through added, changed, ended and removed
// sessions and a moving clock answers as one made from the last state alone.
TEST(SessionPicture, BroughtForwardItAnswersAsAFreshOne) {
  // Silences run from 7 to 56 minutes in steps of 7, so each live session has its own.
  std::vector<Session> all;
  for (int i = 0; i < 8; ++i) all.push_back(fix::Live("n-" + std::to_string(i), (i + 1) * 7 * kMinute));
  all.push_back(fix::Ended("n-done", kHour));
  std::vector<std::string> ids;
  for (const Session& s : all) ids.push_back(s.ID);
  struct Step {
    std::string name;
    std::function<void(std::vector<Session>&, registry::Inputs&)> change;
  };
  // The steps add up: each one starts from the sessions and the clock the step before left behind.
  const std::vector<Step> steps = {
      {"nothing moved", [](auto&, auto&) {}},
      {"the clock moved", [](auto&, registry::Inputs& in) { in.Now += 90 * kSecond; }},
      {"a record moved", [](std::vector<Session>& v, auto&) { v[2].LastEventAt += kMinute; }},
      {"a session was removed", [](std::vector<Session>& v, auto&) { v.erase(v.begin() + 3); }},
      {"a session was added", [](std::vector<Session>& v, auto&) { v.push_back(fix::Live("n-new", kSecond)); }},
      {"a runtime reported an end",
       [](std::vector<Session>& v, auto&) {
         v[0].EndedAt = v[0].LastEventAt;
         v[0].EndReason = "completed";
       }},
      {"silence reached the end threshold", [](auto&, registry::Inputs& in) { in.Now += 3 * kHour; }},
      {"the clock moved again", [](auto&, registry::Inputs& in) { in.Now += kSecond; }},
  };
  std::vector<Session> now = all;
  registry::Inputs in = fix::In().Inputs;
  std::shared_ptr<registry::State> st = StateOf(now);
  SessionPicture kept;
  kept.RememberEnds(st, InputsFor(*st));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<Session> next = now;
    step.change(next, in);
    // Unchanged records stay the same objects, as the registry keeps them.
    auto nst = std::make_shared<registry::State>(*st);
    // Copying first and then clearing keeps whatever else the state holds, and only the sessions
    // are filled in again.
    nst->Sessions.clear();
    for (const Session& s : next) {
      auto was = st->Sessions.find(s.ID);
      bool same = was != st->Sessions.end() &&
                  std::find_if(now.begin(), now.end(), [&](const Session& o) {
                    // It is enough to compare these two times, as no step edits an existing record
                    // without moving one of them.
                    return o.ID == s.ID && o.LastEventAt == s.LastEventAt && o.EndedAt == s.EndedAt;
                  }) != now.end();
      nst->Sessions[s.ID] = same ? was->second : std::make_shared<const Session>(s);
    }
    registry::Inputs given = in;
    given.PIDOwner = registry::PIDOwnersOf(nst->Sessions, given.RecoveredPID);
    kept.RememberEnds(nst, given);
    // With no memory of earlier steps, this picture decides from the current state alone and
    // serves as the reference.
    SessionPicture fresh;
    fresh.RememberEnds(nst, given);
    WorkHooks k = kept.Hooks(), f = fresh.Hooks();
    // The ids were gathered before the first step, so the removed session is still asked about
    // afterwards, while the added one needs its own checks below.
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      EXPECT_EQ(k.SessionLive(id), f.SessionLive(id));
      EXPECT_EQ(k.SessionQuiet(id), f.SessionQuiet(id));
      EXPECT_EQ(k.SessionEnded(id).has_value(), f.SessionEnded(id).has_value());
      EXPECT_EQ(k.SessionSeen(id), f.SessionSeen(id));
    }
    EXPECT_EQ(k.SessionLive(fix::Live("n-new").ID), f.SessionLive(fix::Live("n-new").ID));
    EXPECT_EQ(k.SessionQuiet(fix::Live("n-new").ID), f.SessionQuiet(fix::Live("n-new").ID));
    now = std::move(next);
    st = nst;
  }
}

// A picture given the same state again answers as one given an equal copy
// of it each time (which walks every session), over random moves: the clock
// running forward, back and past the end threshold, records, processes
// dying and coming back, a source turning unreadable, recovered process ids.
TEST(SessionPicture, SameStateAgainEqualsAWalkOverRandomLooks) {
  // A fixed seed, with a plain remainder in place of a library distribution, gives the same moves
  // on every run.
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The inputs share this set, so pids put in or taken out later change which processes count as
  // dead.
  auto dead = std::make_shared<std::set<int64_t>>();
  std::vector<Session> now;
  // Sessions 0, 3, 6 and 9 start with pids 100, 103, 106 and 109, the others with none; silences
  // run from 13 to 130 minutes.
  for (int i = 0; i < 10; ++i)
    now.push_back(fix::Live("n-" + std::to_string(i), (i + 1) * 13 * kMinute, i % 3 == 0 ? 100 + i : 0));
  now.push_back(fix::Ended("n-done", kHour));
  std::vector<std::string> ids;
  for (const Session& s : now) ids.push_back(s.ID);
  registry::Inputs in = fix::In(dead).Inputs;
  std::shared_ptr<registry::State> st = StateOf(now);
  SessionPicture kept, walked;
  int same = 0, live = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    bool moved = false;
    Session& s = now[size_t(pick(int(now.size())))];
    // Of the twelve values, 9 to 11 fall to the default and change nothing. Only 3 and 8 edit a
    // record.
    switch (pick(12)) {
      case 0: in.Now += pick(600) * kSecond; break;
      case 1: in.Now += pick(3) * kHour; break;
      // Running back can put the clock before a session's last activity, where its silence has to
      // read zero.
      case 2: in.Now -= pick(900) * kSecond; break;
      // Up to 5 hours back, so the new activity can lie on either side of a 4 hour threshold.
      case 3: s.LastEventAt = in.Now - pick(5 * 3600) * kSecond; moved = true; break;
      case 4: {
        // Recovered pids and the records' own are drawn from the same 100 to 109, so sessions come
        // to share a pid and a dead one is often in use.
        const int64_t pid = 100 + pick(10);
        // erase returns 0 when the pid was not in the set, so this line flips it between dead and
        // alive.
        if (!dead->erase(pid)) dead->insert(pid);
        break;
      }
      case 5:
        if (pick(3) == 0) {
          in.Sources.clear();
        } else {
          // The source's Since, up to 2 hours back, caps how far the silence of its sessions is
          // measured.
          in.Sources[registry::SourceOf(s)] = registry::Source{
              .ID = registry::SourceOf(s), .State = "unreadable", .Since = in.Now - pick(7200) * kSecond};
        }
        break;
      case 6:
        if (pick(2) == 0) {
          in.RecoveredPID.erase(s.ID);
        } else {
          in.RecoveredPID[s.ID] = 100 + pick(10);
        }
        break;
      // 14400 seconds are 4 hours. With 0 the picture sets no instant at which a silence would end
      // a session.
      case 7: in.EndAfterS = pick(2) == 0 ? 14400 : 0; break;
      case 8: s.PID = s.PID > 0 ? 0 : 100 + pick(10); moved = true; break;
      default: break;  // nothing: the same state again
    }
    // A new state is made only when a record changed. Otherwise kept gets the same object again
    // and can take its shortcut, even if the clock or other inputs moved.
    if (moved) {
      auto nst = std::make_shared<registry::State>(*st);
      nst->Sessions[s.ID] = std::make_shared<const Session>(s);
      st = nst;
    } else {
      ++same;
    }
    registry::Inputs given = in;
    given.PIDOwner = registry::PIDOwnersOf(st->Sessions, given.RecoveredPID);
    kept.RememberEnds(st, given);
    // The picture still holds the previous state, so this copy can't have the same address and is
    // always walked.
    walked.RememberEnds(std::make_shared<registry::State>(*st), given);
    WorkHooks k = kept.Hooks(), w = walked.Hooks();
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      ASSERT_EQ(k.SessionLive(id), w.SessionLive(id));
      ASSERT_EQ(k.SessionQuiet(id), w.SessionQuiet(id));
      ASSERT_EQ(k.SessionEnded(id).has_value(), w.SessionEnded(id).has_value());
      if (k.SessionLive(id)) {
        // A live one's silence runs to the watch clock of this look.
        const Session& rec = *st->Sessions.at(id);
        // The clamp matches what the picture does when the watch clock is before the last
        // activity.
        ASSERT_EQ(k.SessionQuiet(id), std::max(Duration{0}, given.WatchNow(rec) - rec.LastActivity()));
      }
    }
    // The shortcut also decides sessions with a known process again and counts each, so both
    // pictures must arrive at the same total.
    ASSERT_EQ(kept.LiveSetDecided(), walked.LiveSetDecided());
    // Session 1 starts without a pid, so at first only its silence decides whether it is live.
    if (k.SessionLive(ids[1])) ++live;
  }
  // Both sides of the end threshold were seen.
  EXPECT_GT(live, 100);
  EXPECT_LT(live, 2900);
  // Shows that the unchanged state, which the shortcut needs, came up often enough to mean
  // something.
  EXPECT_GT(same, 1000);
}

// The store calls the callbacks from its own threads while builds replace
// the picture.
TEST(SessionPicture, CallbacksReadWhileABuildReplacesThePicture) {
  const Session live = fix::Live("n-live");
  auto st = StateOf({live, fix::Ended("n-ended", kHour)});
  registry::Inputs in = InputsFor(*st);
  SessionPicture p;
  WorkHooks h = p.Hooks();
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      // A copy each time makes the picture publish new rows on every pass, so readers meet the
      // swap and not just silences set in place.
      p.RememberEnds(std::make_shared<registry::State>(*st), in);
      wire::Sessions topic;
      p.RememberCapped(&topic);
    }
  });
  int seen = 0;
  for (int i = 0; i < 200; ++i) {
    // Seen is true before the first decision and after it, so all 200 reads must agree however the
    // threads interleave.
    seen += h.SessionSeen(live.ID) ? 1 : 0;
    (void)h.SessionLive(live.ID);
    (void)h.SessionQuiet(live.ID);
    (void)h.SessionEnded(live.ID);
    (void)h.ObservedCapped(live.ID);
  }
  // Joining first ensures a decision has been made, since SessionLive is false until then.
  writer.join();
  EXPECT_EQ(seen, 200);
  EXPECT_TRUE(h.SessionLive(live.ID));
}

}  // namespace
}  // namespace kesh::workbridge
