/*
 * Checks the verdicts against fixed clock times, mostly through tables of cases that sit on or
 * just beside each time limit. Everything is built around 09:05 local time, so whole proof
 * sentences can be compared as text. The tests go from the session verdict, through finding a
 * helper's thread, to the slot verdict that combines the two.
 */
#include "workbridge/verdicts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "registry/testing/book_fixture.h"

namespace kesh::workbridge {
namespace {

namespace fix = registry::bookfix;

// 09:05 local time on the fixture's day.
Time NineOFive() {
  // Proofs are worded in the process's zone, so the same local offset is used both to split the
  // fixture's time and to build the new one. That makes the text read 09:05 wherever the test
  // runs.
  const int off = LocalOffset(fix::kNow);
  const Civil c = ToCivil(fix::kNow, off);
  return FromCivil(c.year, c.month, c.day, 9, 5, 0, 0, off);
}

// Each decision made here shares the time 09:05, so cases differ only in rule and reason.
registry::End Ended(std::string rule, std::string reason = "") {
  registry::End e;
  e.Ended = true;
  e.At = NineOFive();
  e.Rule = std::move(rule);
  e.Reason = std::move(reason);
  return e;
}

TEST(HoldVerdicts, EndedSessionsCarryTheirRuleAndProof) {
  const registry::Session s = fix::Live("n1");
  struct Case {
    registry::End end;
    std::string proof;
  } cases[] = {
      {Ended("inactive", "unknown"), "no process was ever known for it, and it was silent for 4h after 09:05"},
      {Ended("pid_gone", "unknown"), "its process exited at 09:05"},
      {Ended("superseded", "unknown"), "its process now runs a newer session (this one was last seen at 09:05)"},
      {Ended("runtime_reported", "killed"), "its runtime reported the session ended at 09:05 (killed)"},
      {Ended("runtime_reported", "unknown"), "its runtime reported the session ended at 09:05"},
      {Ended("runtime_reported", ""), "its runtime reported the session ended at 09:05"},
      {Ended("something_new"), "the registry ended it at 09:05"},
  };
  // The rule must come through unchanged even when, like "something_new", it has no sentence of
  // its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end.Rule + "/" + c.end.Reason);
    const work::Verdict v = verdictOf(s, c.end, 4 * kHour, fix::kNow);
    EXPECT_EQ(v.State, "ended");
    EXPECT_EQ(v.Rule, c.end.Rule);
    EXPECT_EQ(v.At, NineOFive());
    EXPECT_EQ(v.Proof, c.proof);
    // The four-hour span shows up only in the wording of the "inactive" proof; the verdict's After
    // field stays zero.
    EXPECT_EQ(v.After, Duration::zero());
  }
  // Ninety minutes stays in minutes rather than becoming an hour and a half.
  EXPECT_EQ(verdictOf(s, Ended("inactive"), 90 * kMinute, fix::kNow).Proof,
            "no process was ever known for it, and it was silent for 90m after 09:05");
}

TEST(HoldVerdicts, AUsageLimitEndsTheTurnAfterTenQuietMinutes) {
  const Time hit = NineOFive();
  struct Case {
    std::string name;
    // Added to the hit to give the "now" of the call, so 10 minutes means judging at 09:15.
    Duration since_hit;
    Time conv;  // the last conversation
    std::string state;
  } cases[] = {
      {"9 minutes", 9 * kMinute, hit - kMinute, "alive"},
      {"just under 10", 10 * kMinute - kSecond, hit - kMinute, "alive"},
      {"10 minutes", 10 * kMinute, hit - kMinute, "ended"},
      {"a day", 24 * kHour, Time{}, "ended"},
      {"talk at the hit itself", 20 * kMinute, hit, "ended"},
      {"talk after", 20 * kMinute, hit + kSecond, "alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry::Session s = fix::Live("n1");
    s.Rare.Edit().LimitHitAt = hit;
    s.LastConvAt = c.conv;
    // The default End has not ended, so the call gets past the registry's decision and reaches the
    // usage-limit check.
    const work::Verdict v = verdictOf(s, registry::End{}, 4 * kHour, hit + c.since_hit);
    EXPECT_EQ(v.State, c.state);
    if (c.state == "ended") {
      EXPECT_EQ(v.Rule, "limit_turn");
      EXPECT_EQ(v.At, hit);
      EXPECT_EQ(v.Proof, "its last turn was a usage-limit error at 09:05 and nothing since");
    } else {
      // An alive verdict carries no evidence: rule, proof and time all stay empty.
      EXPECT_EQ(v.Rule, "");
      EXPECT_EQ(v.Proof, "");
      EXPECT_TRUE(IsZero(v.At));
    }
  }
  // No limit hit: alive whatever the time.
  EXPECT_EQ(verdictOf(fix::Live("n2"), registry::End{}, 4 * kHour, fix::kNow + 48 * kHour).State, "alive");
  // The end decision comes first.
  registry::Session capped = fix::Live("n3");
  capped.Rare.Edit().LimitHitAt = hit;
  // An hour is well past kLimitTurnAfter, yet the registry's own rule is reported.
  EXPECT_EQ(verdictOf(capped, Ended("pid_gone"), 4 * kHour, hit + kHour).Rule, "pid_gone");
}

TEST(HoldVerdicts, TheThreadAHelperStandsFor) {
  const Time reserved = NineOFive();
  // Start times lie one second after, one second before and exactly at the reservation, which pins
  // the inclusive comparison. The transparent std::less<> lets the lookup search by string_view
  // without building a string.
  std::map<std::string, codexPathThread, std::less<>> remembered = {
      {"codex-path:ses_root:/root/fixer", {"thr-new", reserved + kSecond}},
      {"codex-path:ses_root:/root/old", {"thr-old", reserved - kSecond}},
      {"codex-path:ses_root:/root/same", {"thr-same", reserved}},
  };
  auto lookup = [&](std::string_view key) -> std::optional<codexPathThread> {
    auto it = remembered.find(key);
    if (it == remembered.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string helper, thread;
  } cases[] = {
      {"codex-child:thr-9", "thr-9"},
      {"reviewer-2", "reviewer-2"},
      {"/root/fixer", "thr-new"},
      {"codex-child:/root/fixer", "thr-new"},
      {" /root/fixer ", "thr-new"},
      {"/root/same", "thr-same"},  // started at the reservation
      {"/root/old", ""},           // started before it: judged by its session
      {"/root/unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    // The session id is the middle part of the lookup key: "ses_root" with "/root/fixer" gives
    // "codex-path:ses_root:/root/fixer".
    const work::SlotRef slot{.ID = "slot_1", .Session = "ses_root", .Helper = c.helper, .ReservedAt = reserved};
    EXPECT_EQ(helperThreadOf(slot, lookup), c.thread);
  }
  // Without a lookup function a path cannot be resolved, so the answer is empty instead of a call
  // through an empty function.
  EXPECT_EQ(helperThreadOf(work::SlotRef{.Session = "ses_root", .Helper = "/root/fixer"}, nullptr), "");
}

TEST(HoldVerdicts, AHelperThatEndedAfterItsReservationFreesItsSlot) {
  // The slot is reserved at 08:05, an hour before the 09:05 end used below.
  const Time reserved = NineOFive() - kHour;
  registry::Session s = fix::Live("n1");
  // Against the 08:05 reservation the four threads end at 09:05, at 08:04, at 08:05 exactly, and
  // not at all. Only the first may free the slot.
  s.Threads["thr-done"] = registry::Thread{.ID = "thr-done", .StartedAt = reserved, .EndedAt = NineOFive()};
  s.Threads["thr-before"] = registry::Thread{.ID = "thr-before", .StartedAt = reserved - kHour,
                                             .EndedAt = reserved - kMinute};
  s.Threads["thr-at"] = registry::Thread{.ID = "thr-at", .StartedAt = reserved - kHour, .EndedAt = reserved};
  s.Threads["thr-open"] = registry::Thread{.ID = "thr-open", .StartedAt = reserved};
  const work::Verdict alive{.State = "alive"};
  // Counts calls of the session callback, to show that it is left alone when the thread alone
  // settles the verdict.
  int asked = 0;
  auto session = [&] {
    ++asked;
    return alive;
  };
  auto slot = [&](const std::string& helper) {
    return work::SlotRef{.ID = "slot_1", .Session = s.ID, .Helper = helper, .ReservedAt = reserved};
  };

  work::Verdict v = helperVerdictOf(&s, slot("codex-child:thr-done"), "thr-done", session);
  EXPECT_EQ(v.State, "ended");
  EXPECT_EQ(v.Rule, "helper_ended");
  EXPECT_EQ(v.At, NineOFive());
  EXPECT_EQ(v.Proof, "its helper codex-child:thr-done ended at 09:05");
  EXPECT_EQ(asked, 0);

  // Each of these falls through to the session, including a thread it does not hold and an empty
  // id.
  for (const char* thread : {"thr-before", "thr-at", "thr-open", "thr-missing", ""}) {
    SCOPED_TRACE(thread);
    EXPECT_EQ(helperVerdictOf(&s, slot(std::string("codex-child:") + thread), thread, session).State, "alive");
  }
  // A null session leaves only the callback, and its verdict must pass through whole, with the
  // "unseen" state and After intact.
  EXPECT_EQ(helperVerdictOf(nullptr, slot("codex-child:thr-done"), "thr-done",
                            [] { return work::Verdict{.State = "unseen", .After = 4 * kHour}; })
                .After,
            4 * kHour);

  // A helper of an ended session: the session's proof, under its own rule.
  const work::Verdict gone{.State = "ended", .Proof = "its process exited at 09:05", .Rule = "pid_gone",
                           .At = NineOFive()};
  // The open thread proves nothing, so the ended session decides; "pid_gone" is replaced as the
  // rule while proof and time are kept.
  v = helperVerdictOf(&s, slot("codex-child:thr-open"), "thr-open", [&] { return gone; });
  EXPECT_EQ(v.State, "ended");
  EXPECT_EQ(v.Rule, "session_ended");
  EXPECT_EQ(v.Proof, "its process exited at 09:05");
  EXPECT_EQ(v.At, NineOFive());
}

}  // namespace
}  // namespace kesh::workbridge
