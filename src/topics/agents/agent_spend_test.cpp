/*
 * Checks the seven-day spend credited to each agent, the minute when that week next changes, and
 * the hourly burn buckets. The credit tests share one fixture: SetUp points in_ at a registry
 * state, an agent list, a sample list and a price table, a test then adds samples, and
 * AgentSpend(in_) reads them through those pointers. A sample names its session, the session names
 * its agent, and the expected dollars follow from tokens and list prices. The times are fixed UTC
 * instants, so no expected figure depends on when the tests run.
 */
#include "topics/agents/agent_spend.h"

#include <gtest/gtest.h>

#include "sessioncost/testing/tally_fixtures.h"

namespace kesh::engine {
namespace {

using topics::agents::AgentSpend;
using topics::agents::AgentWeekNextFlip;
using topics::agents::AgentSpendInputs;
using topics::agents::JoinedIDs;
using topics::agents::BurnBucket;
using sessioncost::AsAt;
using sessioncost::AsTable;
using sessioncost::SessionSample;
using topics::agents::TrailingSevenDays;

// A time before now changes the week when it drops out, seven days later; a time at or ahead of
// now changes it when it is reached. Both land on the next whole minute after that moment, even
// when the moment is already whole: 01-01 09:30:00 gives 01-08 09:31, and 01-06 10:00:30, still
// ahead, gives 01-06 10:01 with no week added.
TEST(AgentSpendWeek, TheSevenDayFlip) {
  Time now = AsAt("2026-01-05T00:00:00Z");
  EXPECT_EQ(AgentWeekNextFlip(AsAt("2026-01-01T09:30:00Z"), now), AsAt("2026-01-08T09:31:00Z"));
  EXPECT_EQ(AgentWeekNextFlip(AsAt("2026-01-01T09:30:20Z"), now), AsAt("2026-01-08T09:31:00Z"));
  EXPECT_EQ(AgentWeekNextFlip(now, now), AsAt("2026-01-05T00:01:00Z"));
  EXPECT_EQ(AgentWeekNextFlip(AsAt("2026-01-06T10:00:30Z"), now), AsAt("2026-01-06T10:01:00Z"));
}

// Eight buckets follow the clock's hours, with index 7 for the hour that holds now. At 10:30 that
// hour is 10:00, so 03:05 falls in 7 - (10 - 3) = 0 and 02:59 falls outside.
TEST(AgentSpendBurn, HourBuckets) {
  const Time now = AsAt("2026-06-08T10:30:00Z");
  struct Case {
    std::string at;
    int index;
    // When false, index is not compared.
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"2026-06-08T03:05:00Z", 0, true},
                                         {"2026-06-08T02:59:00Z", 0, false},
                                         {"2026-06-08T10:45:00Z", 7, true},
                                         {"2026-06-08T11:10:00Z", 7, true},
                                         {"2026-06-08T09:59:59Z", 6, true}}) {
    SCOPED_TRACE(c.at);
    auto [i, ok] = BurnBucket(AsAt(c.at), now);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(i, c.index);
    }
  }
}

// The one compare that passes over old samples agrees with the buckets at
// every minute around each hour's edge, whatever now's minute.
TEST(AgentSpendBurn, TheFirstInsideTimeIsTheBucketsEdge) {
  using topics::agents::BurnFrom;
  // The minutes cover the middle, the first second and the last second of an hour; the last entry
  // makes the buckets reach back into the previous year.
  for (const char* at_now : {"2026-06-08T10:30:00Z", "2026-06-08T10:00:00Z", "2026-06-08T10:59:59Z",
                             "2026-01-01T00:00:00Z"}) {
    SCOPED_TRACE(at_now);
    const Time now = AsAt(at_now);
    const Time from = BurnFrom(now);
    EXPECT_TRUE(BurnBucket(from, now).second);
    // One nanosecond earlier must already be outside, which makes from the exact edge and not
    // merely a time within the first bucket.
    EXPECT_FALSE(BurnBucket(from - kNanosecond, now).second);
    // Ten hours back passes the oldest edge, which is less than eight hours behind now, and two
    // hours ahead covers samples later than now.
    for (Time t = now - 10 * kHour; t <= now + 2 * kHour; t += kMinute)
      EXPECT_EQ(t >= from, BurnBucket(t, now).second) << FormatRFC3339(t);
  }
}

// Two agents over a small registry: credit, the pool, shares, models and
// the source sentence.
class AgentSpendCredit : public ::testing::Test {
 protected:
  // Leaves samples_ empty; each test adds its own after this has run. Two sessions belong to agt_a
  // and two to agt_b, one of them marked as ours, while agt_gone owns a session but is not in
  // agents_.
  void SetUp() override {
    st_.MachineID = "m";
    Put("ses_a1", "agt_a", "claude_code", "na1");
    Put("ses_a2", "agt_a", "codex", "na2");
    Put("ses_b1", "agt_b", "claude_code", "nb1");
    Put("ses_ours", "agt_b", "claude_code", "nours");
    Put("ses_gone", "agt_gone", "claude_code", "ngone");
    Put("ses_free", "", "claude_code", "nfree");
    st_.Ours["nours"] = true;
    for (std::string id : {"agt_a", "agt_b"}) {
      wire::Agent a;
      a.id = id;
      // Drops the four characters of "agt_", so agt_a is named "a".
      a.name = id.substr(4);
      agents_.push_back(a);
    }
    in_.now = now_;
    // The inputs hold pointers to the fixture's members, so a sample added later is seen by the
    // next AgentSpend call without setting in_ again.
    in_.agents = &agents_;
    in_.state = &st_;
    in_.samples = &samples_;
    in_.week = TrailingSevenDays(now_);
    in_.today[""] = windows::Bounds{AsAt("2026-06-08T00:00:00Z"), AsAt("2026-06-09T00:00:00Z"), "", true};
    in_.table = &table_;
    // The note repeats the runtime word it was asked about, so a test can tell which word reached
    // the billing lookup.
    in_.billing = [](const std::string& rt) {
      return std::pair<std::string, std::string>{"list_price_valuation", "note " + rt};
    };
  }
  void Put(std::string id, std::string agent, std::string rt, std::string native) {
    registry::Session s;
    // Copied, not moved, because id is still needed as the map key below.
    s.ID = id;
    s.AgentID = std::move(agent);
    s.Runtime = std::move(rt);
    s.NativeID = std::move(native);
    st_.Sessions[id] = std::make_shared<const registry::Session>(std::move(s));
  }
  void Sample(std::string ses, std::string rt, std::string model, std::string_view at, wire::Tokens t) {
    samples_.push_back(SessionSample{std::move(ses), std::move(rt), std::move(model), AsAt(at), t});
  }
  const Time now_ = AsAt("2026-06-08T10:00:00Z");
  registry::State st_;
  std::vector<wire::Agent> agents_;
  std::vector<SessionSample> samples_;
  prices::Table table_ = AsTable();
  AgentSpendInputs in_;
};

// The week's pool holds 3,000,000 tokens of haiku and 1,000 of opus, of which agt_a owns one
// million and the whole opus part; the rest is credited to agt_b or stays only in the machine's
// total.
TEST_F(AgentSpendCredit, CreditsBoundSessionsAndPoolsTheRest) {
  Sample("ses_a1", "claude", "claude-haiku-4-5", "2026-06-08T09:00:00Z", {1000000, 0, 0, 0});
  Sample("ses_a1", "claude", "claude-opus-5", "2026-06-07T09:00:00Z", {0, 1000, 0, 0});
  // No runtime word: takes the session's.
  Sample("ses_a2", "", "gpt-6", "2026-06-08T09:00:00Z", {0, 0, 0, 0});
  Sample("ses_b1", "claude", "claude-haiku-4-5", "2026-06-08T09:00:00Z", {1000000, 0, 0, 0});
  // Ours, an agent not listed, an unbound session: the machine's pool.
  Sample("ses_ours", "claude", "claude-haiku-4-5", "2026-06-08T09:00:00Z", {1000000, 0, 0, 0});
  Sample("ses_gone", "claude", "claude-haiku-4-5", "2026-06-08T09:00:00Z", {0, 0, 0, 0});
  Sample("ses_free", "claude", "claude-haiku-4-5", "2026-06-08T09:00:00Z", {0, 0, 0, 0});
  // Older than the week.
  Sample("ses_b1", "claude", "claude-opus-5", "2026-05-30T09:00:00Z", {1000000, 0, 0, 0});
  std::map<std::string, wire::AgentSpend> got = AgentSpend(in_);
  ASSERT_EQ(got.size(), 2u);
  const wire::AgentSpend& a = got.at("agt_a");
  EXPECT_EQ(a.window, "7d");
  // Seven days before now to the second, not to midnight, so the sample of 05-30 counts neither
  // for agt_b nor for the machine.
  EXPECT_EQ(a.from, AsAt("2026-06-01T10:00:00Z"));
  EXPECT_EQ(a.to, now_);
  // ses_a2 counts as a session although its sample has no tokens.
  EXPECT_EQ(a.sessions, 2);
  EXPECT_EQ(a.tokens, (wire::Tokens{1000000, 1000, 0, 0}));
  // The opus sample is from 06-07, before today's bounds, so only the haiku tokens remain.
  EXPECT_EQ(a.today, (wire::Tokens{1000000, 0, 0, 0}));
  EXPECT_EQ(a.machine_tokens, (wire::Tokens{3000000, 1000, 0, 0}));
  ASSERT_TRUE(a.cost);
  EXPECT_DOUBLE_EQ(a.cost->amount, 1.03);  // 1.00 haiku + 0.03 opus (0.025 rounded half up)
  EXPECT_EQ(a.cost->billing_basis, "unknown");  // claude and codex both priced
  ASSERT_TRUE(a.machine_cost);
  EXPECT_DOUBLE_EQ(a.machine_cost->amount, 3.03);
  // 1.03 / 3.03 = 0.33993, kept to four decimals.
  EXPECT_DOUBLE_EQ(a.share, 0.3399);
  ASSERT_TRUE(a.today_cost);
  EXPECT_DOUBLE_EQ(a.today_cost->amount, 1.0);
  // Heaviest first; opus is top priced whatever its tokens.
  ASSERT_EQ(a.models.size(), 3u);
  EXPECT_EQ(a.models[0].model, "claude-haiku-4-5");
  // The row carries the registry's runtime word although the sample said "claude".
  EXPECT_EQ(a.models[0].runtime, "claude_code");
  EXPECT_FALSE(a.models[0].top_priced);
  EXPECT_EQ(a.models[1].model, "claude-opus-5");
  EXPECT_TRUE(a.models[1].top_priced);
  // This row comes from the sample with no tokens, so it sorts last and still appears.
  EXPECT_EQ(a.models[2].runtime, "codex");
  EXPECT_DOUBLE_EQ(a.models[0].share + a.models[1].share + a.models[2].share, 1.0);
  EXPECT_EQ(a.source,
            "transcript usage records of 2 sessions bound to this agent in the 7 days ending now, "
            "priced at API list (prices.toml@2026-06-01) against every sample in the same window; "
            "a valuation, not a bill");
  const wire::AgentSpend& b = got.at("agt_b");
  // ses_ours is bound to agt_b too, but it adds to the machine's total only.
  EXPECT_EQ(b.sessions, 1);
  EXPECT_EQ(b.cost->billing_basis, "list_price_valuation");
  // One runtime was priced, so its basis and note are kept, and the lookup was given the sample's
  // word "claude".
  EXPECT_EQ(b.cost->billing_note, "note claude");
  // 1.00 / 3.03 = 0.33003, which is 0.33 at four decimals.
  EXPECT_DOUBLE_EQ(b.share, 0.33);
}

// A record joined into another row (its twin) has no row of its own: its
// sessions count for the row it was joined into, not for the machine's pool.
TEST_F(AgentSpendCredit, AJoinedRecordsSessionsCountForItsRow) {
  Sample("ses_b1", "claude", "claude-haiku-4-5", "2026-06-08T09:00:00Z", {1000000, 0, 0, 0});
  Sample("ses_gone", "claude", "claude-haiku-4-5", "2026-06-08T09:00:00Z", {1000000, 0, 0, 0});
  // Maps the joined record's id to the row that takes its sessions; in_ only points at it, so it
  // must outlive both calls.
  const JoinedIDs joined = {{"agt_gone", "agt_b"}};
  for (const bool join : {false, true}) {
    SCOPED_TRACE(join ? "joined" : "not joined");
    in_.joined = join ? &joined : nullptr;
    const std::map<std::string, wire::AgentSpend> got = AgentSpend(in_);
    ASSERT_EQ(got.count("agt_b"), 1u);
    const wire::AgentSpend& b = got.at("agt_b");
    EXPECT_EQ(b.sessions, join ? 2 : 1);
    EXPECT_EQ(b.tokens, (wire::Tokens{join ? 2000000 : 1000000, 0, 0, 0}));
    EXPECT_EQ(got.count("agt_gone"), 0u);
  }
}

// An agent gets an entry only through a session of its own inside the week; tokens elsewhere do
// not create one.
TEST_F(AgentSpendCredit, OnlyOursOrAheadGivesNoRecord) {
  // The only session of b is the system's own; a's only sample lies ahead
  // of now: counted today, but no session in the week.
  Sample("ses_ours", "claude", "claude-haiku-4-5", "2026-06-08T09:00:00Z", {1000000, 0, 0, 0});
  Sample("ses_a1", "claude", "claude-haiku-4-5", "2026-06-08T11:00:00Z", {10, 0, 0, 0});
  EXPECT_TRUE(AgentSpend(in_).empty());
  // A null agent list is accepted and gives an empty map.
  in_.agents = nullptr;
  EXPECT_TRUE(AgentSpend(in_).empty());
}

// Without any priced tokens the cost fields stay unset, and the share is 0 instead of a division
// by a zero machine cost. Tokens and sessions are still reported, and the source sentence names
// the model that has no price.
TEST_F(AgentSpendCredit, UnpricedModelsNameNoDollarFigure) {
  Sample("ses_b1", "claude", "claude-sonnet-4-5-20250929", "2026-06-08T09:00:00Z", {10, 0, 0, 0});
  auto got = AgentSpend(in_);
  ASSERT_EQ(got.size(), 1u);
  const wire::AgentSpend& b = got.at("agt_b");
  EXPECT_FALSE(b.cost);
  EXPECT_FALSE(b.machine_cost);
  EXPECT_FALSE(b.today_cost);
  EXPECT_EQ(b.share, 0);
  EXPECT_EQ(b.source,
            "transcript usage records of 1 session bound to this agent in the 7 days ending now; no "
            "price for claude/claude-sonnet-4-5-20250929 in prices.toml@2026-06-01, so no dollar "
            "figure is named");
  // One priced token is enough to bring the dollar wording back, now with the unpriced model named
  // beside it.
  Sample("ses_b1", "claude", "claude-opus-5", "2026-06-08T09:00:00Z", {1, 0, 0, 0});
  EXPECT_NE(AgentSpend(in_).at("agt_b").source.find(
                "priced at API list (prices.toml@2026-06-01) against every sample in the same "
                "window; no price for claude/claude-sonnet-4-5-20250929 in prices.toml@2026-06-01, "
                "so those tokens are counted and not priced; a valuation, not a bill"),
            std::string::npos);
}

}  // namespace
}  // namespace kesh::engine
