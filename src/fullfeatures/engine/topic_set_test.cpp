/*
 * Checks how store marks turn into dirty topics, and how planned clock deadlines turn into marks
 * of their own. A TopicSet takes each mark through the contract, which decides whether a topic is
 * narrowed to some ids or made whole, and keeps the highest sequence per store. JournalTails holds
 * the deadlines that builds plan; MarkClock turns the due ones into dirty entries and topics.
 * Times are fixed instants passed in by the tests, so nothing here waits on a real clock.
 */
#include "engine/marks/topic_set.h"

#include <gtest/gtest.h>

#include "daemon/testing/engine_features.h"

#include "base/log.h"
#include "engine/marks/journal_tails.h"
#include "engine/tables.h"

namespace kesh::engine {
namespace {

Mark TopicSetMark(std::string store, std::string group, std::vector<std::string> ids, int64_t seq = 1,
       bool whole = false) {
  return Mark{std::move(store), std::move(group), std::move(ids), seq, whole, false};
}

// A compact view of a set: topic → "whole" or "kind:id,id;kind:id".
std::map<std::string, std::string> View(const TopicSet& s) {
  std::map<std::string, std::string> out;
  for (const auto& [topic, e] : s.entries()) {
    std::string v;
    // A whole topic shows as just "whole", so a comparison does not tell whether ids are still
    // stored beside it.
    if (e.whole) {
      v = "whole";
    } else {
      for (const auto& [kind, ids] : e.ids) {
        // Kinds are joined by ";" and ids by ",": agent a1 with session s1 reads
        // "agent:a1;session:s1".
        if (!v.empty()) v += ";";
        v += kind + ":";
        bool first = true;
        for (const std::string& id : ids) {
          v += (first ? "" : ",") + id;
          first = false;
        }
      }
    }
    out[topic] = v;
  }
  return out;
}

// Ids narrow a topic where the contract allows it, and whole wins over ids. With an agent mark and
// a session mark together, agents keeps both kinds apart, while runs, which the session mark alone
// would narrow to s1, is whole because the agent mark makes it so.
TEST(TopicSet, MarksReachTopics) {
  std::map<std::string, std::string> registry_whole, outputs_whole;
  // Taken from the contract, so the two cases that dirty a whole store follow it when its topics
  // change.
  for (std::string_view t : Contract()->StoreTopicsOf("registry")) registry_whole[std::string(t)] = "whole";
  for (std::string_view t : Contract()->StoreTopicsOf("outputs")) outputs_whole[std::string(t)] = "whole";
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"sessions narrow three topics",
       {TopicSetMark("registry", "reg.session", {"s1", "s2"})},
       {{"agents", "session:s1,s2"}, {"sessions", "session:s1,s2"}, {"runs", "session:s1,s2"},
        {"flowcharts", "whole"}, {"scratchpad", "whole"}}},
      {"a session mark without ids is whole",
       {TopicSetMark("registry", "reg.session", {})},
       {{"agents", "whole"}, {"sessions", "whole"}, {"runs", "whole"}, {"flowcharts", "whole"},
        {"scratchpad", "whole"}}},
      {"whole stays whole",
       {TopicSetMark("registry", "reg.session", {}), TopicSetMark("registry", "reg.session", {"s1"})},
       {{"agents", "whole"}, {"sessions", "whole"}, {"runs", "whole"}, {"flowcharts", "whole"},
        {"scratchpad", "whole"}}},
      {"an agent mark narrows agents and sessions by agent",
       {TopicSetMark("registry", "reg.agent", {"a1"})},
       {{"agents", "agent:a1"}, {"sessions", "agent:a1"}, {"outputs", "whole"},
        {"definitions", "whole"}, {"runs", "whole"}, {"flowcharts", "whole"}, {"work", "whole"},
        {"onboard", "whole"}, {"scratchpad", "whole"}}},
      {"kinds kept apart",
       {TopicSetMark("registry", "reg.agent", {"a1"}), TopicSetMark("registry", "reg.session", {"s1"})},
       {{"agents", "agent:a1;session:s1"}, {"sessions", "agent:a1;session:s1"},
        {"outputs", "whole"}, {"definitions", "whole"}, {"runs", "whole"},
        {"flowcharts", "whole"}, {"work", "whole"}, {"onboard", "whole"}, {"scratchpad", "whole"}}},
      {"pid probe narrows two topics", {TopicSetMark("probe", "probe.pids", {"s1", "s2"})},
       {{"agents", "session:s1,s2"}, {"sessions", "session:s1,s2"}}},
      {"a whole probe mark reaches nothing", {TopicSetMark("probe", "probe.pids", {}, 1, true)}, {}},
      {"a group with no targets marks nothing", {TopicSetMark("outputs", "out.known_carts", {"x"})}, {}},
      {"an unknown group makes the store whole", {TopicSetMark("outputs", "outputs.bogus", {})}, outputs_whole},
      {"resync makes the store whole", {TopicSetMark("registry", "resync", {}, 9, true)}, registry_whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, since marks accumulate and whole is never narrowed again.
    TopicSet s;
    for (const Mark& m : c.marks) s.Add(m, *Contract());
    EXPECT_EQ(View(s), c.want);
  }
}

TEST(TopicSet, SeqsRiseAndMergeFolds) {
  TopicSet s;
  s.Add(TopicSetMark("registry", "reg.session", {"s1"}, 5), *Contract());
  s.Add(TopicSetMark("registry", "reg.session", {"s2"}, 3), *Contract());
  s.Add(TopicSetMark("outputs", "out.activity", {}, 2), *Contract());
  // Sequence 3 arrives after 5 and does not lower it. The outputs store has its own entry, so the
  // numbers of two stores are never compared.
  EXPECT_EQ(s.Find("sessions")->seqs, (StoreSeqs{{"outputs", 2}, {"registry", 5}}));

  TopicEntry o;
  o.seqs = {{"registry", 9}};
  o.ids["session"] = {"s3"};
  o.clock = {{"s3", FromUnix(100)}};
  // The same entry is merged into an empty set and into one where runs is already whole, to show
  // both outcomes.
  TopicSet fresh;
  fresh.Merge("runs", o);
  s.Merge("runs", o);
  EXPECT_EQ(View(fresh).at("runs"), "session:s3");
  // out.activity made runs whole before: it stays whole.
  EXPECT_EQ(View(s).at("runs"), "whole");
  // Being whole drops the narrowing but not the bookkeeping: the sequence rises from 5 to 9 and
  // the clock instant of s3 is taken over.
  EXPECT_EQ(s.Find("runs")->seqs.at("registry"), 9);
  EXPECT_EQ(s.Find("runs")->clock.at("s3"), FromUnix(100));
}

TEST(TopicSet, ListFollowsTheContractOrder) {
  TopicSet s;
  s.Add(TopicSetMark("registry", "reg.agent", {"a1"}, 4), *Contract());
  s.Add(TopicSetMark("registry", "reg.session", {"s2", "s1"}, 6), *Contract());
  std::vector<TopicMark> got = s.List(*Contract());
  std::vector<std::string> order;
  // A topic narrowed by two kinds is listed once per kind, and a whole topic once with an empty
  // By, hence "outputs/".
  for (const TopicMark& m : got) order.push_back(m.Topic + "/" + m.By);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "agents/agent", "agents/session", "sessions/agent", "sessions/session",
                       "outputs/", "definitions/", "runs/", "flowcharts/", "work/", "onboard/",
                       "scratchpad/"}));
  // The ids were added as s2, s1 and come back sorted.
  EXPECT_EQ(got[1].IDs, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(got[1].Seqs, (StoreSeqs{{"registry", 6}}));
  EXPECT_TRUE(got[4].Whole);
}

// ---- Topic clocks ----

Time TopicSetAt(int h, int m, int s, int64_t ns = 0) { return FromCivil(2025, 3, 4, h, m, s, ns); }

class TopicClocks : public ::testing::Test {
 protected:
  // A new object for each test, so deadlines, dirty marks and the record of refusals already
  // logged do not carry over.
  JournalTails tails_{{}, nullptr, Contract()};
};

TEST_F(TopicClocks, RefusedDeadlinesAreLoggedOncePerTopic) {
  LogCapture log;
  Time now = TopicSetAt(10, 0, 0);
  // A deadline must lie strictly after the build's instant; one equal to it is refused. Accepting
  // it would make the topic due again as soon as it was built.
  tails_.PlanClock(now, {{"spend", ClockTopic{.at = now}}});
  // Refused as well, now a second in the past, but spend has had its log line and gets no second
  // one.
  tails_.PlanClock(now + kSecond, {{"spend", ClockTopic{.at = now}}});
  EXPECT_TRUE(tails_.ClockDeadlines().empty());
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_EQ(log.Messages()[0],
            "clock: refused a spend deadline at 2025-03-04T10:00:00Z, not after its build's "
            "instant 2025-03-04T10:00:00Z (logged once per topic)");
  // A held instant is never refused: it is due at once.
  tails_.PlanClock(now, {{"health", ClockTopic{.held = now - kSecond}}});
  EXPECT_EQ(tails_.MarkClock(now), 1);
}

TEST_F(TopicClocks, KeepLeavesADueDeadline) {
  Time now = TopicSetAt(10, 0, 0);
  tails_.PlanClock(now, {{"spend", ClockTopic{.at = now + kSecond}}});
  Time later = now + 2 * kSecond;
  // The deadline at +1 s is already due at +2 s and has not been marked yet. Without keep, this
  // plan would push it an hour out and the due mark would be lost.
  tails_.PlanClock(later, {{"spend", ClockTopic{.at = later + kHour, .keep = true}}});
  EXPECT_EQ(tails_.MarkClock(later), 1);
  // Not due: keep then replaces as usual.
  tails_.PlanClock(later, {{"spend", ClockTopic{.at = later + kHour}}});
  tails_.PlanClock(later, {{"spend", ClockTopic{.at = later + 2 * kHour, .keep = true}}});
  // The one-hour deadline had not come due, so keep did not protect it and the two-hour one took
  // its place.
  EXPECT_EQ(tails_.ClockDeadlines(),
            (std::vector<ClockDeadline>{{"spend", "", "", later + 2 * kHour}}));
}

TEST_F(TopicClocks, PlansReplaceMergeOrJoin) {
  Time now = TopicSetAt(10, 0, 0);
  // Every case starts from the same entry: whole at +10 s, a at +5 s and b at +6 s. It is planned
  // again in each round because tails_ is shared by the loop.
  auto seed = [&] {
    tails_.PlanClock(now, {{"sessions", ClockTopic{.at = now + 10 * kSecond,
                                                   .by = "session",
                                                   .ids = {{"a", now + 5 * kSecond},
                                                           {"b", now + 6 * kSecond}},
                                                   .all = true}}});
  };
  struct Case {
    const char* name;
    ClockTopic plan;
    std::vector<ClockDeadline> want;
  } cases[] = {
      {"merge keeps other records and takes the plan's whole deadline (none)",
       ClockTopic{.by = "session", .ids = {{"a", now + 7 * kSecond}}, .merge = true},
       {{"sessions", "session", "a", now + 7 * kSecond},
        {"sessions", "session", "b", now + 6 * kSecond}}},
      {"merge withdraws a record with a zero instant",
       ClockTopic{.at = now + 20 * kSecond, .by = "session", .ids = {{"a", Time{}}}, .merge = true},
       {{"sessions", "", "", now + 20 * kSecond}, {"sessions", "session", "b", now + 6 * kSecond}}},
      {"ids without flags join and keep the earlier whole deadline",
       ClockTopic{.at = now + 30 * kSecond, .by = "session", .ids = {{"c", now + 8 * kSecond}}},
       {{"sessions", "", "", now + 10 * kSecond},
        {"sessions", "session", "a", now + 5 * kSecond},
        {"sessions", "session", "b", now + 6 * kSecond},
        {"sessions", "session", "c", now + 8 * kSecond}}},
      {"no ids and no flags replace the entry", ClockTopic{.at = now + 40 * kSecond},
       {{"sessions", "", "", now + 40 * kSecond}}},
      {"a plan with no deadline removes the entry", ClockTopic{}, {}},
      {"a refused record is skipped and the rest kept",
       ClockTopic{.by = "session", .ids = {{"a", now}}, .merge = true},
       {{"sessions", "session", "a", now + 5 * kSecond},
        {"sessions", "session", "b", now + 6 * kSecond}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    // The whole deadline follows different rules. A merge takes the plan's, so a merge without one
    // drops the +10 s; a join keeps the earlier, so +10 s stays and +30 s is ignored. In the last
    // case a is planned at now, which is refused, so it keeps its +5 s while the whole deadline
    // still goes.
    tails_.PlanClock(now, {{"sessions", c.plan}});
    EXPECT_EQ(tails_.ClockDeadlines(), c.want);
  }
}

TEST_F(TopicClocks, MarkClockMarksWhatIsDue) {
  Time now = TopicSetAt(10, 0, 5);
  // Planned as of 10:00:00, when all three instants still lie ahead; planned as of now, the whole
  // deadline and s4 would be refused.
  tails_.PlanClock(TopicSetAt(10, 0, 0), {{"runs", ClockTopic{.at = now,
                                                      .by = "session",
                                                      .ids = {{"s4", TopicSetAt(10, 0, 4)},
                                                              {"s6", TopicSetAt(10, 0, 6)}},
                                                      .all = true}}});
  // Due includes the exact instant: the whole deadline at 10:00:05 and s4 at 10:00:04 count, s6 at
  // 10:00:06 does not.
  EXPECT_EQ(tails_.MarkClock(now), 2);
  EXPECT_EQ(tails_.ClockDeadlines(),
            (std::vector<ClockDeadline>{{"runs", "session", "s6", TopicSetAt(10, 0, 6)}}));
  std::vector<DirtyEntry> dirty = tails_.DirtyMarks();
  ASSERT_EQ(dirty.size(), 1u);
  // Both deadlines fold into one entry for the topic, which is whole, still names s4 and carries
  // the count 2.
  EXPECT_EQ(dirty[0], (DirtyEntry{"clock", "clock.runs", 0, {"s4"}, true, false, 2}));
  std::vector<TopicMark> topics = tails_.DirtyTopics();
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_TRUE(topics[0].Whole);
  EXPECT_EQ(topics[0].Clock, now);
  EXPECT_EQ(topics[0].ClockByID.size(), 2u);
  // A clock mark comes from no store journal, so it brings no sequence.
  EXPECT_TRUE(topics[0].Seqs.empty());
  EXPECT_EQ(tails_.Outstanding(), 2);
  // Marked deadlines are removed from the plan, so asking again at the same instant marks nothing
  // twice.
  EXPECT_EQ(tails_.MarkClock(now), 0);
}

TEST_F(TopicClocks, NextClockRoundsUpToAWholeSecond) {
  Time now = TopicSetAt(10, 0, 0);
  EXPECT_FALSE(tails_.NextClock().has_value());
  tails_.PlanClock(now, {{"spend", ClockTopic{.at = TopicSetAt(10, 0, 5, 200'000'000)}}});
  // 10:00:05.2 becomes 10:00:06. Rounding down would give a wake-up before the deadline, with
  // nothing due yet.
  EXPECT_EQ(tails_.NextClock(), TopicSetAt(10, 0, 6));
  tails_.PlanClock(now, {{"health", ClockTopic{.by = "x", .ids = {{"r", TopicSetAt(10, 0, 5)}}}}});
  // The earliest deadline over all topics counts, including one set for a single record. 10:00:05
  // is already a whole second and stays as it is.
  EXPECT_EQ(tails_.NextClock(), TopicSetAt(10, 0, 5));
}

}  // namespace
}  // namespace kesh::engine
