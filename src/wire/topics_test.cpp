// How each of the ten topics meets the publisher: its snapshot key, whether
// it gives its own change key and takes heartbeats, its patch level, and
// whether a reading that differs only by the clock moves its key.

#include <gtest/gtest.h>

#include <functional>

#include "wire/patch_levels.h"
#include "wire/snapshot.h"
#include "wire/steady.h"
#include "wire/topic_test_util.h"
#include "wire/topics_outputs.h"
#include "wire/topics_runs.h"
#include "wire/topics_runtimes.h"
#include "wire/topics_sessions.h"

namespace kesh::wire {
namespace {

// A fixed instant, so the readings do not depend on when the test runs.
const Time kTopicsT = FromCivil(2026, 5, 1, 9, 30, 0);

// Two readings of a topic a minute apart with nothing else changed.
template <class T>
std::pair<TopicValue, TopicValue> Readings(std::function<T(Time)> read) {
  // Each reading is built from scratch by its own call. T has to be named by the caller, because
  // it cannot be deduced from a lambda.
  return {TopicValue::Of(read(kTopicsT)), TopicValue::Of(read(kTopicsT + kMinute))};
}

// The status began ten minutes before kTopicsT in both readings, so since stays put while the
// evidence moves: quiet_for_s is 600 in the first and 660 in the second.
Status QuietFor(Time now) {
  Status s{"quiet", kTopicsT - 10 * kMinute, {}};
  int64_t quiet = (now - s.since) / kSecond;
  s.evidence.quiet_for_s = quiet;
  s.evidence.detail = "nothing written for " + ShortSpan(quiet * kSecond) + " (quiet)";
  return s;
}

TEST(TopicsTest, EachTopicMeetsThePublisherAsItsRecordSays) {
  struct Case {
    std::string_view topic;
    std::pair<TopicValue, TopicValue> readings;
    bool steady;
    bool heartbeats;
    int patch_level;
    // Whether the key of the second reading must differ from that of the first.
    bool clock_moves_key;
  } cases[] = {
      {"runtimes", Readings<Runtimes>([](Time now) {
         Runtime rt;
         rt.id = "claude";
         rt.observed_at = now;
         return Runtimes{{rt}};
       }),
       false, false, 0, true},
      {"spend", Readings<Spend>([](Time now) {
         Spend s;
         s.computed_at = now;
         return s;
       }),
       false, false, 0, true},
      {"health", Readings<Health>([](Time now) {
         Health h;
         h.checked_at = now;
         return h;
       }),
       false, false, 0, true},
      {"agents", Readings<Agents>([](Time now) {
         // Both the evidence of the status and the window of the spend move with the clock here,
         // and the key has to ignore them together.
         Agent a;
         a.id = "agt_a";
         a.status = QuietFor(now);
         a.spend = AgentSpend{};
         a.spend->from = now - 7 * 24 * kHour;
         a.spend->to = now;
         return Agents{{a}};
       }),
       true, true, 2, false},
      {"sessions", Readings<Sessions>([](Time now) {
         Session s;
         s.id = "ses_a";
         s.status = QuietFor(now);
         return Sessions{{s}};
       }),
       true, true, 2, false},
      {"watch", Readings<Watch>([](Time now) {
         Watch w;
         w.observed_at = now;
         return w;
       }),
       false, false, 0, true},
      {"outputs", Readings<Outputs>([](Time now) {
         // Steady without taking heartbeats: the two answers are independent, and this row keeps
         // them apart.
         Outputs o;
         o.outputs = {Output{}};
         o.outputs[0].id = "out_a";
         o.outputs[0].observed_at = now;
         o.scanned = OutputScan{};
         o.scanned->since = now - 24 * kHour;
         return o;
       }),
       true, false, 2, false},
      {"definitions", Readings<Definitions>([](Time now) {
         Definitions d;
         d.definitions = {Definition{}};
         d.definitions[0].runs_since = now - 24 * kHour;
         return d;
       }),
       false, false, 0, true},
      {"runs", Readings<Runs>([](Time now) {
         Runs r;
         r.runs = {wire::Run{}};
         // An id is needed wherever the patch level is above 0, as the loop below asks for at
         // least one. Runs are patched by id and yet not steady, so last_seen moves their key.
         r.runs[0].id = "run_a";
         r.runs[0].last_seen = now;
         return r;
       }),
       false, false, 2, true},
      {"messages", Readings<Messages>([](Time now) {
         Messages m;
         m.threads = {MessageThread{}};
         m.threads[0].last_activity_at = now;
         return m;
       }),
       false, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const auto& [first, second] = c.readings;
    Snapshot snap;
    // Only the first reading is put in the snapshot; the second serves for comparing keys.
    ASSERT_TRUE(snap.SetTopic(c.topic, first));
    ASSERT_NE(snap.Topic(c.topic), nullptr);
    EXPECT_EQ(snap.Topic(c.topic)->topic(), c.topic);
    EXPECT_EQ(first.Steady(), c.steady);
    EXPECT_EQ(first.TakesHeartbeats(), c.heartbeats);
    EXPECT_EQ(PatchLevel(c.topic), c.patch_level);

    Result<std::string> key = first.ChangeKey();
    Result<std::string> body = first.JSON();
    ASSERT_TRUE(key && body);
    // A topic that is not steady has its JSON as its key, so each change in the text counts as a
    // change.
    if (!c.steady) {
      EXPECT_EQ(*key, *body);
    }
    if (c.patch_level > 0) {
      // The key of a patched topic must list the same ids as the body, in step with it, even where
      // it leaves values out.
      EXPECT_EQ(IdsUnder(*key, c.topic), IdsUnder(*body, c.topic));
      EXPECT_FALSE(IdsUnder(*key, c.topic).empty());
    }
    Result<std::string> later = second.ChangeKey();
    ASSERT_TRUE(later);
    EXPECT_EQ(*later != *key, c.clock_moves_key);
    EXPECT_NE(*second.JSON(), *body);  // the rendering itself does move
  }
  // Levels of names outside the table. An unknown name gives 0, as work does, so 0 does not tell
  // whether a topic exists.
  EXPECT_EQ(PatchLevel("flowcharts"), 3);
  EXPECT_EQ(PatchLevel("plans"), 4);
  EXPECT_EQ(PatchLevel("work"), 0);
  EXPECT_EQ(PatchLevel("nonsense"), 0);
}

}  // namespace
}  // namespace kesh::wire
