#include "wire/snapshot.h"

#include <gtest/gtest.h>

#include "wire/internal/kept_json.h"
#include "wire/records.h"

namespace kesh::wire {
namespace {

// Small stand-ins for topic records, one of each kind the publisher meets.
struct SnapRow {
  std::string id;
  Status status;
  int64_t quiet_s = 0;
};
KESH_JSON_RECORD(SnapRow,
    KESH_F(id, "id"),
    KESH_F(status, "status"),
    KESH_F(quiet_s, "quiet_s"));

struct StandInAgents {  // gives its own key, takes heartbeats
  static constexpr std::string_view kTopic = "agents";
  std::vector<SnapRow> agents;
  Result<std::string> SteadyKey() const {
    StandInAgents copy = *this;
    for (SnapRow& r : copy.agents) r.quiet_s = 0;
    return json::Encode(copy);
  }
};
KESH_JSON_RECORD(StandInAgents, KESH_F(agents, "agents"));

struct StandInWork {  // gives its own key, no heartbeats
  static constexpr std::string_view kTopic = "work";
  std::string note;
  Result<std::string> SteadyKey() const { return std::string("steady"); }
  bool NoHeartbeat() const { return true; }
};
KESH_JSON_RECORD(StandInWork, KESH_F(note, "note"));

struct CountedKey {  // counts how often its key is worked out
  static constexpr std::string_view kTopic = "plans";
  static inline int keyed = 0;
  std::string note;
  Result<std::string> SteadyKey() const {
    ++keyed;
    if (note == "broken") return Fail(Error(Code::kInternal, "no key"));
    return "k:" + note;
  }
};
KESH_JSON_RECORD(CountedKey, KESH_F(note, "note"));

// Offers a JSON of its own making with its key (what a record offers is
// its own encoding; these bytes differ so the test sees which is handed
// out), for itself or, with `other`, for another record.
struct OffersJSON {
  static constexpr std::string_view kTopic = "plans";
  std::string note;
  bool other = false;
  bool broken = false;
  Result<std::string> SteadyKey() const {
    static const int elsewhere = 0;
    internal::OfferJSON(other ? static_cast<const void*>(&elsewhere) : this, "{\"offered\":\"" + note + "\"}");
    if (broken) return Fail(Error(Code::kInternal, "no key"));
    return "k:" + note;
  }
};
KESH_JSON_RECORD(OffersJSON, KESH_F(note, "note"));

struct StandInHealth {  // plain: its key is its JSON
  static constexpr std::string_view kTopic = "health";
  std::vector<std::string> cards;
};
KESH_JSON_RECORD(StandInHealth, KESH_F(cards, "cards", json::kAlwaysArray));

struct StandInPlans {
  static constexpr std::string_view kTopic = "plans";
  std::string note;
};
KESH_JSON_RECORD(StandInPlans, KESH_F(note, "note", json::kOmitEmpty));

struct Pings {  // a topic beyond the contract's
  static constexpr std::string_view kTopic = "pings";
  int64_t n = 0;
};
KESH_JSON_RECORD(Pings, KESH_F(n, "n"));

Status Working() { return Status{"working", FromUnix(100), {}}; }

TEST(TopicTableTest, HoldsTheTwentyTwoTopicsInSnapshotOrder) {
  const std::vector<std::string_view> want = {
      "runtimes", "spend",      "health",       "agents",  "sessions",        "watch",
      "outputs",  "definitions", "runs",        "messages", "flowcharts",     "work",
      "plans",    "mirel",      "explorations", "onboard", "team",            "repository_maps",
      "scopes",   "workspaces", "arrival",      "scratchpad"};
  std::vector<std::string_view> got;
  for (const TopicField& f : TopicTable()) got.push_back(f.key);
  EXPECT_EQ(got, want);
  ASSERT_EQ(got.size(), kTopicCount);
  EXPECT_EQ(FindTopic("repository_maps")->member, &Snapshot::repository_maps);
  EXPECT_EQ(FindTopic("Agents"), nullptr);
  EXPECT_EQ(FindTopic(""), nullptr);
}

TEST(SnapshotTest, SetTopicStoresClearsAndRefuses) {
  Snapshot snap;
  EXPECT_TRUE(snap.Set(std::make_shared<const StandInPlans>(StandInPlans{"n"})));
  EXPECT_TRUE(snap.SetTopic("health", TopicValue::Of(StandInHealth{{"disk"}})));
  EXPECT_EQ(snap.size(), 2u);
  ASSERT_NE(snap.Get<StandInPlans>(), nullptr);
  EXPECT_EQ(snap.Get<StandInPlans>()->note, "n");
  EXPECT_EQ(snap.Topic("plans")->topic(), "plans");

  // A key outside the table, or a value of another topic, changes nothing.
  EXPECT_FALSE(snap.SetTopic("nope", TopicValue::Of(StandInHealth{})));
  EXPECT_FALSE(snap.SetTopic("plans", TopicValue::Of(StandInHealth{})));
  EXPECT_EQ(snap.Get<StandInPlans>()->note, "n");
  EXPECT_EQ(snap.Topic("nope"), nullptr);

  // An absent value clears the topic.
  EXPECT_TRUE(snap.SetTopic("plans", TopicValue()));
  EXPECT_EQ(snap.Topic("plans"), nullptr);
  EXPECT_EQ(snap.Get<StandInPlans>(), nullptr);
  EXPECT_TRUE(snap.Set(std::shared_ptr<const StandInHealth>()));
  EXPECT_EQ(snap.size(), 0u);
  EXPECT_EQ(snap.Topic("runtimes"), nullptr);  // known but absent
}

TEST(SnapshotTest, TopicsBeyondTheContractAreKeptApartFromItsJSON) {
  Snapshot snap;
  EXPECT_TRUE(snap.Set(std::make_shared<const Pings>(Pings{3})));
  EXPECT_TRUE(snap.Set(std::make_shared<const StandInPlans>(StandInPlans{"n"})));
  EXPECT_EQ(snap.size(), 2u);
  ASSERT_NE(snap.Get<Pings>(), nullptr);
  EXPECT_EQ(snap.Get<Pings>()->n, 3);
  ASSERT_EQ(snap.extra.size(), 1u);
  EXPECT_EQ(snap.extra.begin()->first, "pings");
  // Only under its own key.
  EXPECT_FALSE(snap.SetTopic("pongs", TopicValue::Of(Pings{1})));
  EXPECT_EQ(snap.Topic("pongs"), nullptr);
  // The contract's JSON holds the contract's topics only.
  EXPECT_EQ(*json::Encode(snap), R"({"plans":{"note":"n"}})");
  // Clearing it removes it; clearing a key never held changes nothing.
  EXPECT_TRUE(snap.SetTopic("pings", TopicValue()));
  EXPECT_TRUE(snap.extra.empty());
  EXPECT_FALSE(snap.SetTopic("pings", TopicValue()));
  EXPECT_EQ(snap.size(), 1u);
}

TEST(SnapshotTest, CopiesShareTheTopicRecord) {
  auto agents = std::make_shared<const StandInAgents>(StandInAgents{{{"agt_a", Working(), 3}}});
  Snapshot a;
  a.Set(agents);
  Snapshot b = a;
  EXPECT_EQ(b.Get<StandInAgents>(), agents.get());
  EXPECT_EQ(b.agents.Share<StandInAgents>(), agents);
  EXPECT_EQ(b.agents.As<StandInHealth>(), nullptr);
}

TEST(SnapshotTest, WritesPresentTopicsInSnapshotOrder) {
  Snapshot snap;
  snap.Set(std::make_shared<const StandInPlans>(StandInPlans{}));
  snap.Set(std::make_shared<StandInHealth>(StandInHealth{}));
  snap.Set(std::make_shared<const StandInAgents>(StandInAgents{}));
  snap.read_at = FromUnix(5);
  snap.causes = {"c1"};
  EXPECT_EQ(*json::Encode(snap), R"({"health":{"cards":[]},"agents":{"agents":null},"plans":{}})");
  EXPECT_EQ(*json::Encode(Snapshot{}), "{}");
}

TEST(TopicValueTest, ChangeKeyAndHeartbeatsFollowTheRecord) {
  StandInAgents a{{{"agt_a", Working(), 12}}};
  TopicValue agents = TopicValue::Of(a);
  TopicValue work = TopicValue::Of(StandInWork{"w"});
  TopicValue health = TopicValue::Of(StandInHealth{{"c"}});

  a.agents[0].quiet_s = 99;
  EXPECT_EQ(*agents.ChangeKey(), *TopicValue::Of(a).ChangeKey());  // the clock alone moved
  EXPECT_NE(*agents.JSON(), *TopicValue::Of(a).JSON());
  EXPECT_EQ(*work.ChangeKey(), "steady");
  EXPECT_EQ(*health.ChangeKey(), *health.JSON());
  EXPECT_EQ(*health.JSON(), R"({"cards":["c"]})");

  struct Case {
    const char* name;
    const TopicValue& v;
    bool steady, heartbeats;
  };
  const TopicValue absent;
  const Case cases[] = {
      {"agents", agents, true, true},
      {"work", work, true, false},
      {"health", health, false, false},
      {"absent", absent, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.Steady(), c.steady);
    EXPECT_EQ(c.v.TakesHeartbeats(), c.heartbeats);
    // The digest stands for the key: a reader that keeps it tells a move
    // exactly as one that keeps the text.
    EXPECT_EQ(*c.v.ChangeKeyDigest(), Sha256(*c.v.ChangeKey()));
  }
  EXPECT_EQ(*agents.ChangeKeyDigest(), *TopicValue::Of(a).ChangeKeyDigest());
  EXPECT_NE(*agents.ChangeKeyDigest(), *health.ChangeKeyDigest());
  EXPECT_EQ(*absent.JSON(), "null");
}

TEST(TopicValueTest, ChangeKeyIsWorkedOutOncePerRecordWhileHeld) {
  CountedKey::keyed = 0;
  TopicValue v = TopicValue::Of(CountedKey{"a"});
  TopicValue copy = v;
  Snapshot snap;
  snap.SetTopic("plans", v);
  std::shared_ptr<const std::string> held = *v.SharedChangeKey();
  EXPECT_EQ(*v.ChangeKey(), "k:a");
  EXPECT_EQ(*copy.ChangeKey(), "k:a");
  EXPECT_EQ(*snap.plans.ChangeKey(), "k:a");
  EXPECT_EQ(copy.SharedChangeKey()->get(), held.get());  // one text for every reader
  EXPECT_EQ(CountedKey::keyed, 1);
  // Once let go the value keeps only the digest, worked out with the first
  // key; the text is made again when asked for.
  std::weak_ptr<const std::string> gone = held;
  held.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(*copy.ChangeKeyDigest(), Sha256("k:a"));
  EXPECT_EQ(*snap.plans.ChangeKeyDigest(), Sha256("k:a"));
  EXPECT_EQ(CountedKey::keyed, 1);
  EXPECT_EQ(*copy.ChangeKey(), "k:a");
  EXPECT_EQ(CountedKey::keyed, 2);
  // Another record is keyed on its own, and a failure is given every time
  // (the digest's too) but worked out once.
  EXPECT_EQ(*TopicValue::Of(CountedKey{"b"}).ChangeKey(), "k:b");
  TopicValue broken = TopicValue::Of(CountedKey{"broken"});
  EXPECT_FALSE(broken.ChangeKey());
  EXPECT_FALSE(broken.ChangeKey());
  EXPECT_FALSE(broken.ChangeKeyDigest());
  EXPECT_EQ(CountedKey::keyed, 4);
}

TEST(TopicValueTest, TheJSONOfferedWithTheKeyIsKeptForItsOwnRecordOnly) {
  struct Case {
    OffersJSON record;
    std::string want_after_key;
  };
  const Case cases[] = {
      {{"a", false, false}, R"({"offered":"a"})"},
      {{"b", false, false}, R"({"offered":"b"})"},
      {{"c", true, false}, R"({"note":"c"})"},   // offered for another record: dropped
      {{"d", false, true}, R"({"note":"d"})"},   // no key: nothing kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.note);
    TopicValue v = TopicValue::Of(c.record);
    TopicValue copy = v;
    EXPECT_EQ(*v.JSON(), R"({"note":")" + c.record.note + R"("})");  // no key yet
    (void)v.ChangeKey();
    EXPECT_EQ(*v.JSON(), c.want_after_key);
    EXPECT_EQ(*copy.JSON(), c.want_after_key);
    // A fresh value of the same record keys and keeps on its own.
    EXPECT_EQ(*TopicValue::Of(c.record).JSON(), R"({"note":")" + c.record.note + R"("})");
  }
  // Outside a key's working out an offer goes nowhere.
  OffersJSON loose{"e", false, false};
  EXPECT_EQ(*loose.SteadyKey(), "k:e");
  EXPECT_EQ(*TopicValue::Of(loose).JSON(), R"({"note":"e"})");
}

TEST(TopicValueTest, TheSharedKeyAndJSONAreTheKeptBytes) {
  struct Case {
    std::string name;
    TopicValue v;
    bool kept;  // a key kept and handed out without a copy
  };
  const Case cases[] = {
      {"own key", TopicValue::Of(CountedKey{"a"}), true},
      {"own key with its JSON", TopicValue::Of(OffersJSON{"b", false, false}), true},
      {"plain", TopicValue::Of(StandInHealth{{"c"}}), true},
      {"absent", TopicValue(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<const std::string>> key = c.v.SharedChangeKey();
    ASSERT_TRUE(key);
    ASSERT_NE(*key, nullptr);
    EXPECT_EQ(**key, *c.v.ChangeKey());
    Result<std::shared_ptr<const std::string>> again = c.v.SharedChangeKey();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again == *key, c.kept);
    Result<std::shared_ptr<const std::string>> json = c.v.SharedJSON();
    ASSERT_TRUE(json);
    EXPECT_EQ(**json, *c.v.JSON());
  }
  // The JSON offered with the key is the one shared.
  TopicValue offered = TopicValue::Of(OffersJSON{"d", false, false});
  (void)offered.SharedChangeKey();
  EXPECT_EQ(**offered.SharedJSON(), R"({"offered":"d"})");
  EXPECT_EQ(*offered.SharedJSON(), *offered.SharedJSON());
  // A plain record's key is its JSON: one text for the engine's key, the
  // publisher's key and its kept bytes.
  TopicValue plain = TopicValue::Of(StandInHealth{{"e"}});
  EXPECT_EQ(*plain.SharedChangeKey(), *plain.SharedJSON());
  // A record that refuses its key refuses it shared too, every time.
  TopicValue broken = TopicValue::Of(CountedKey{"broken"});
  for (int i = 0; i < 2; ++i) {
    Result<std::shared_ptr<const std::string>> k = broken.SharedChangeKey();
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), "no key");
    EXPECT_FALSE(broken.ChangeKey());
    EXPECT_FALSE(broken.ChangeKeyDigest());
  }
}

TEST(TopicValueTest, AnEqualLargeKeyOrJSONIsHeldOnceWhileTheLastValueLives) {
  const std::string big(100 << 10, 'x');
  struct Case {
    std::string name;
    TopicValue (*make)(const std::string& text);
    std::shared_ptr<const std::string> (*text)(const TopicValue& v);
  };
  const Case cases[] = {
      {"own key", [](const std::string& t) { return TopicValue::Of(CountedKey{t}); },
       [](const TopicValue& v) { return *v.SharedChangeKey(); }},
      {"plain JSON", [](const std::string& t) { return TopicValue::Of(StandInHealth{{t}}); },
       [](const TopicValue& v) { return *v.SharedJSON(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopicValue first = c.make(big);
    std::shared_ptr<const std::string> a = c.text(first);
    // Rebuilt the same: the very text of the value still held.
    TopicValue again = c.make(big);
    EXPECT_EQ(c.text(again), a);
    // Changed: its own text, which the next equal one then shares.
    TopicValue moved = c.make(big + "y");
    std::shared_ptr<const std::string> b = c.text(moved);
    EXPECT_NE(b, a);
    EXPECT_EQ(*b, *moved.ChangeKey());
    EXPECT_EQ(c.text(c.make(big + "y")), b);
    // A small text is not compared: each value keeps its own.
    EXPECT_NE(c.text(c.make("small")), c.text(c.make("small")));
  }
}

TEST(TopicValueTest, BadStatusFailsTheTopicAndTheSnapshot) {
  Status stalled{"stalled", FromUnix(100), {}};  // no pid_alive
  TopicValue agents = TopicValue::Of(StandInAgents{{{"agt_a", Working(), 0}, {"agt_b", stalled, 0}}});
  Result<std::string> json = agents.JSON();
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().text(), StatusRuleText(StatusRule::kStalledNeedsAlive));
  EXPECT_FALSE(agents.ChangeKey());

  Snapshot snap;
  snap.agents = agents;
  EXPECT_FALSE(json::Encode(snap));
}

}  // namespace
}  // namespace kesh::wire
