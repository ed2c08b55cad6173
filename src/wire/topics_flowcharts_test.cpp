/*
 * Pins the topic's exact JSON and the rules behind its derived values. Inbox items are checked in
 * both directions, rows only as written. Times come from At, counted from one fixed second, so the
 * expected texts are constant; Asked and Board build values that differ only in the arguments
 * under test. The table tests set SCOPED_TRACE, so a failure names its case.
 */
#include "wire/topics_flowcharts.h"

#include <gtest/gtest.h>

#include <memory>

#include "wire/snapshot.h"

namespace kesh::wire {
namespace topics_flowcharts_tests {
namespace {

// At(0) is 2023-11-14T22:13:20Z, the time that recurs in the expected texts.
Time At(int s) { return FromUnix(1700000000 + s); }

// A failed encoding is reported and gives empty text, so the test goes on to its comparison
// instead of stopping.
std::string JSON(const auto& v) {
  Result<std::string> s = json::Encode(v);
  EXPECT_TRUE(s) << s.error().text();
  return s.value_or("");
}

Question Asked(int64_t age) {
  Question q;
  q.task = "T-1";
  q.question = "Which?";
  q.asked_at = At(0);
  q.session = "ses_1";
  q.age_s = age;
  return q;
}

TEST(FlowchartRowRecord, MinimalRowAndChartPassedThroughByteForByte) {
  FlowchartRow r;
  r.agent = "builder";
  r.tier = "none";
  EXPECT_EQ(JSON(r), R"({"agent":"builder","tier":"none"})");
  // Parsing and writing again could alter forms such as 1.50 and 1e+30, so they show that the
  // chart's bytes are copied as they stand.
  const std::string chart =
      R"({"nodes":[{"id":"n1","label":"Prüfen","w":1.50,"big":1e+30}],"edges":[],"v":2})";
  r.id = "agt_b";
  r.built_in = "builder";
  r.tier = "authored";
  r.chart = json::Raw{chart};
  r.definition_repository = RepositoryName{"remote:x", "x"};
  // Index 0 must appear in the text: the field is an optional, and holding zero is not the same as
  // being unset.
  r.declaration_index = 0;
  r.activity = AgentActivity{false, std::nullopt, 86400, "", ""};
  EXPECT_EQ(JSON(r), R"({"definition_repository":{"id":"remote:x","name":"x"},"agent":"builder",)"
                     R"("id":"agt_b","built_in":"builder","tier":"authored","chart":)" +
                         chart +
                         R"(,"declaration_index":0,"activity":{"recent":false,"window_s":86400,)"
                         R"("quiet_words":"","none_words":""}})");
}

TEST(FlowchartRowRecord, RepositoryPageAndAbsence) {
  FlowchartRow r;
  r.agent = "a";
  r.tier = "none";
  AgentRepository repo;
  repo.state = "idle";
  repo.source = "registry";
  // push_back takes a copy, so this first entry keeps its null repository, null sessions and
  // missing at, although repo is filled in below.
  r.repositories.push_back(repo);
  repo.repository = RepositoryRef{"remote:x", "x", "", "/src/x"};
  repo.sessions = {"ses_1"};
  repo.waiting = 1;
  repo.at = At(0);
  r.repositories.push_back(repo);
  r.absent = FlowchartAbsence{"/src/x", "/src/x/.kesh/a.json", "/src/x/AGENTS.md", "no steps", "now"};
  AgentPage p;
  p.state = "idle";
  p.state_because = "no session";
  AgentInstance inst;
  inst.session = "ses_1";
  inst.capacity = "draining";
  inst.burn_series = {0, 5};
  inst.helper_of = HelperOf{std::nullopt, "ses_0", "run_1"};
  p.instances = {inst};
  r.page = p;
  // goal_at was never set and is expected as null, since its table entry has no omit flag; the
  // instance's other unset times leave no key.
  EXPECT_EQ(JSON(r),
            R"({"repositories":[{"repository":null,"sessions":null,"state":"idle","waiting":0,)"
            R"("reviews":0,"unread":0,"source":"registry"},{"repository":{"id":"remote:x",)"
            R"("name":"x","path":"/src/x"},"sessions":["ses_1"],"state":"idle","waiting":1,)"
            R"("reviews":0,"unread":0,"source":"registry","at":"2023-11-14T22:13:20Z"}],)"
            R"("agent":"a","tier":"none","absent":{"repo":"/src/x",)"
            R"("authored_path":"/src/x/.kesh/a.json","charter_path":"/src/x/AGENTS.md",)"
            R"("charter_why":"no steps","checked_at":"now"},"page":{"state":"idle",)"
            R"("state_because":"no session","outputs":{"total":0,"needs_review":0,"documents":0},)"
            R"("spend":{"tokens":0,"price_verified":false},"unread":0,"instances":[{)"
            R"("session":"ses_1","burn_series":[0,5],"capacity":"draining",)"
            R"("goal_at":null,"helper_of":{"parent_session":"ses_0","run":"run_1"}}]}})");
}

TEST(AgentInboxItemCodec, QuestionAsRecordAsWordsOrLeftOut) {
  AgentInboxItem item;
  item.kind = "question";
  item.id = "q-1";
  item.since = At(0);
  item.created_at = At(0);
  // With neither record nor words the question key is gone altogether, not null.
  EXPECT_EQ(JSON(item), R"({"kind":"question","id":"q-1","since":"2023-11-14T22:13:20Z",)"
                        R"("created_at":"2023-11-14T22:13:20Z"})");

  AgentInboxItem words = item;
  words.asked = "Which <port>?";
  const std::string words_json = R"({"kind":"question","id":"q-1","question":"Which \u003cport\u003e?",)"
                                 R"("since":"2023-11-14T22:13:20Z","created_at":"2023-11-14T22:13:20Z"})";
  EXPECT_EQ(JSON(words), words_json);

  AgentInboxItem rec = item;
  rec.question = std::make_shared<const Question>(Asked(5));
  // The record wins over the words, so this text must not show up in rec_json.
  rec.asked = "ignored while the record is there";
  rec.fold = FoldSuggestion{1, "remote:x", "T-1", {{"T-1", "one", ""}}, false, {}};
  const std::string rec_json =
      R"({"kind":"question","id":"q-1","question":{"task":"T-1","question":"Which?",)"
      R"("asked_at":"2023-11-14T22:13:20Z","session":"ses_1","age_s":5},)"
      R"("since":"2023-11-14T22:13:20Z","created_at":"2023-11-14T22:13:20Z",)"
      R"("fold":{"id":1,"repository":"remote:x","survivor":"T-1","members":[{"id":"T-1",)"
      R"("label":"one"}],"across_agents":false}})";
  EXPECT_EQ(JSON(rec), rec_json);

  struct Case {
    std::string text;
    AgentInboxItem want;
  };
  // The words were not written beside the record, so the item read back lacks them.
  AgentInboxItem rec_back = rec;
  rec_back.asked.clear();
  // The first two cases read back what was written above. The last two go one way only: null and
  // an empty string both read as no question, which is written by leaving the key out.
  const Case cases[] = {
      {words_json, words},
      {rec_json, rec_back},
      {R"({"kind":"question","id":"q-1","question":null,"since":"2023-11-14T22:13:20Z",)"
       R"("created_at":"2023-11-14T22:13:20Z"})",
       item},
      {R"({"kind":"question","id":"q-1","question":"","since":"2023-11-14T22:13:20Z",)"
       R"("created_at":"2023-11-14T22:13:20Z"})",
       item},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<AgentInboxItem> got = json::Decode<AgentInboxItem>(c.text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AgentInboxItemCodec, MalformedQuestionFailsTheRead) {
  // An object with a wrongly typed field, a number and a list: none opens with a quote, so each is
  // read as a Question and fails there.
  for (std::string_view text : {R"({"kind":"q","id":"1","question":{"age_s":"old"}})",
                                R"({"kind":"q","id":"1","question":7})",
                                R"({"kind":"q","id":"1","question":[1]})"}) {
    SCOPED_TRACE(text);
    Result<AgentInboxItem> got = json::Decode<AgentInboxItem>(text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("cannot unmarshal"), std::string::npos) << got.error().text();
  }
}

// Items share their question: two items are equal when their questions
// are, wherever each is held.
TEST(AgentInboxItemEquality, ByTheQuestionsValue) {
  AgentInboxItem a;
  a.kind = "question";
  a.question = std::make_shared<const Question>(Asked(5));
  // The copy shares a's question until the next line gives it an equal one of its own; without
  // that line the pointers would match and the values would not be compared.
  AgentInboxItem same = a;
  same.question = std::make_shared<const Question>(Asked(5));
  AgentInboxItem older = a;
  older.question = std::make_shared<const Question>(Asked(6));
  AgentInboxItem none = a;
  none.question = nullptr;
  EXPECT_EQ(a, same);
  EXPECT_NE(a, older);
  // Both orders are checked because either side may hold the null pointer, which the comparison
  // must not follow.
  EXPECT_NE(a, none);
  EXPECT_NE(none, a);
  EXPECT_EQ(none, AgentInboxItem{.kind = "question"});
}

TEST(ActivityWindowWords, Table) {
  struct Case {
    Duration window;
    std::string want;
  };
  // 90 seconds and 90 minutes are not whole in the next larger unit, so they stay in the smaller
  // one; a second and a half is cut to one.
  const Case cases[] = {
      {90 * kSecond, "90\u00a0seconds"},      {2 * kMinute, "2\u00a0minutes"},
      {kHour, "1\u00a0hour"},                  {kSecond / 2, ""},
      {24 * kHour, "24\u00a0hours"},           {kSecond, "1\u00a0second"},
      {kMinute, "1\u00a0minute"},              {90 * kMinute, "90\u00a0minutes"},
      {kSecond + kSecond / 2, "1\u00a0second"}, {Duration::zero(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ActivityWindowWords(c.window), c.want);
  }
  // A half second window still gives a record, but its sentences are empty and window_s is cut to
  // 0.
  std::optional<AgentActivity> half = ActivityOf(At(0), {}, false, kSecond / 2, At(10));
  ASSERT_TRUE(half);
  EXPECT_EQ(half->quiet_words, "");
  EXPECT_EQ(half->none_words, "");
  EXPECT_EQ(half->window_s, 0);
}

TEST(ActivityOf, AroundTheWindowAndTheClockSkew) {
  // This now falls on a full minute, which decides the expected last_at values: 2 h 17 s ago is
  // cut to 2 h 1 min ago, and 59 s ahead to now itself.
  const Time now = At(100000);
  const Duration day = 24 * kHour;
  struct Case {
    std::string name;
    Time seen, event;
    bool live;
    bool present;
    bool recent;
    Time last_at;  // zero: left out
    Time flip;     // zero: none due
  };
  // Flips are reckoned from the full time, not the truncated one: seen 2 h 17 s ago, the agent
  // leaves the 24 hour window in 21 h 59 min 43 s. A time exactly 24 hours old has already left
  // it, so no flip is due.
  const Case cases[] = {
      {"seen 2 h ago, not live", now - 2 * kHour - 17 * kSecond, {}, false, true, true,
       Truncate(now - 2 * kHour - 17 * kSecond, kMinute), now - 2 * kHour - 17 * kSecond + day},
      {"live, seen 3 min ahead: skew", now + 3 * kMinute, {}, true, true, true, {}, now + 2 * kMinute},
      {"not live, seen 3 min ahead: nothing counts yet", now + 3 * kMinute, {}, false, true, false, {},
       now + 2 * kMinute},
      {"59 s ahead still counts", now + 59 * kSecond, {}, false, true, true,
       Truncate(now + 59 * kSecond, kMinute), now + 59 * kSecond + day},
      {"the later of the two", now - 5 * kHour, now - 3 * kHour, false, true, true,
       Truncate(now - 3 * kHour, kMinute), now - 3 * kHour + day},
      {"just outside the window", now - day, {}, false, true, false, Truncate(now - day, kMinute), {}},
      {"just inside the window", now - day + kSecond, {}, false, true, true,
       Truncate(now - day + kSecond, kMinute), now + kSecond},
      {"never seen, live", {}, {}, true, true, true, {}, {}},
      {"never seen, not live", {}, {}, false, true, false, {}, {}},
      {"now is zero", now, {}, false, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case that expects no record gets the zero time as now.
    Time at = c.present ? now : Time{};
    std::optional<AgentActivity> a = ActivityOf(c.seen, c.event, c.live, day, at);
    ASSERT_EQ(a.has_value(), c.present);
    if (a) {
      EXPECT_EQ(a->recent, c.recent);
      EXPECT_EQ(a->last_at.value_or(Time{}), c.last_at);
      EXPECT_EQ(a->window_s, 86400);
      EXPECT_EQ(a->quiet_words, "not active in the last 24\u00a0hours");
      EXPECT_EQ(a->none_words, "none active in the last 24\u00a0hours");
      EXPECT_EQ(ActivityNextFlip(c.seen, c.event, c.live, day, now), c.flip);
    }
  }
}

TEST(BuiltInRowPredicates, Table) {
  struct Case {
    std::string built_in, here_skill;
    bool here_chart;
    bool ships, offers, no_remedy;
  };
  // With here_chart set no predicate holds, whatever the skill. Where a row does ship, exactly one
  // of offers and no_remedy is true.
  const Case cases[] = {
      {"", "", false, false, false, false},      {"", "skill", false, false, false, false},
      {"mirel", "", false, true, false, true},   {"mirel", "skill", false, true, true, false},
      {"mirel", "skill", true, false, false, false}, {"mirel", "", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built_in + "/" + c.here_skill + (c.here_chart ? "/chart" : ""));
    FlowchartRow r;
    r.built_in = c.built_in;
    r.here_skill = c.here_skill;
    r.here_chart = c.here_chart;
    EXPECT_EQ(ShipsWithKesh(r), c.ships);
    EXPECT_EQ(HereSkillOffers(r), c.offers);
    EXPECT_EQ(NoAuthorRemedy(r), c.no_remedy);
  }
}

TEST(CapacityRank, Table) {
  EXPECT_EQ(CapacityRank("available"), 0);
  EXPECT_EQ(CapacityRank("draining"), 1);
  EXPECT_EQ(CapacityRank("exhausted"), 2);
  EXPECT_EQ(CapacityRank("offline"), 3);
  EXPECT_EQ(CapacityRank(""), -1);
  EXPECT_EQ(CapacityRank("Offline"), -1);
}

// One row with the two things the key must ignore, a check time and a question's age, and a
// purpose, which it must not ignore.
Flowcharts Board(std::string checked_at, int64_t age, std::string purpose = "") {
  FlowchartRow r;
  r.agent = "a";
  r.id = "agt_a";
  r.tier = "none";
  r.purpose = std::move(purpose);
  r.absent = FlowchartAbsence{"/x", "/x/a.json", "/x/AGENTS.md", "none", std::move(checked_at)};
  AgentRepository repo;
  AgentInboxItem item;
  item.kind = "question";
  item.id = "q-1";
  item.question = std::make_shared<const Question>(Asked(age));
  repo.items = {item};
  r.repositories = {repo};
  Flowcharts f;
  f.flowcharts = {r};
  return f;
}

TEST(FlowchartsKey, RecheckAndAgeAreNoChangeAndTheJSONKeepsThem) {
  TopicValue a = TopicValue::Of(Board("2023-11-14T22:13:20Z", 5));
  // The second board is 400 seconds on: 22:13:20 becomes 22:20:00 and the age goes from 5 to 405.
  TopicValue b = TopicValue::Of(Board("2023-11-14T22:20:00Z", 405));
  EXPECT_FALSE(a.TakesHeartbeats());
  EXPECT_EQ(*a.ChangeKey(), *b.ChangeKey());
  EXPECT_NE(*a.JSON(), *b.JSON());
  // The blanking stays in the key: the JSON still carries the real age and check time.
  EXPECT_NE(a.JSON()->find(R"("age_s":5)"), std::string::npos);
  EXPECT_NE(a.JSON()->find(R"("checked_at":"2023-11-14T22:13:20Z")"), std::string::npos);
  // The key keeps the rows under the topic's name, as a patch needs.
  EXPECT_EQ(a.ChangeKey()->rfind(R"({"flowcharts":[{)", 0), 0u);
  // Check time and age are the same as in a, so the purpose alone has to make the keys differ.
  TopicValue c = TopicValue::Of(Board("2023-11-14T22:13:20Z", 5, "builds"));
  EXPECT_NE(*a.ChangeKey(), *c.ChangeKey());
}

}  // namespace
}  // namespace topics_flowcharts_tests
}  // namespace kesh::wire
