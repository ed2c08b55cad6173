// The engine's maintain pass, with the agents family's two row builders among
// the builds it drives.
#include "engine/maintain/maintain.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/json_record.h"
#include "engine/change_keys.h"
#include "engine/engine.h"
#include "engine/tables.h"
#include "daemon/testing/engine_features.h"
#include "testing/fake_clock.h"
#include "topics/agents/rows.h"

namespace kesh::engine {
namespace passfakes {

// Small stand-in topic records: a list of rows with an id and a status.
struct Row {
  std::string id;
  std::string status;
};
// The field order here and in the topic records below fixes the text of a change key, which
// several tests spell out in full.
KESH_JSON_RECORD(Row, KESH_F(id, "id"), KESH_F(status, "status"));

#define KESH_FAKE_TOPIC(Name, key)                  \
  struct Name {                                     \
    static constexpr std::string_view kTopic = key; \
    std::vector<Row> rows;                          \
    int64_t total = 0;                              \
  };                                                \
  KESH_JSON_RECORD(Name, KESH_F(rows, "rows"), KESH_F(total, "total"))
KESH_FAKE_TOPIC(Sessions, "sessions");
KESH_FAKE_TOPIC(Outputs, "outputs");
KESH_FAKE_TOPIC(Runtimes, "runtimes");
KESH_FAKE_TOPIC(Spend, "spend");
KESH_FAKE_TOPIC(Health, "health");
KESH_FAKE_TOPIC(Scopes, "scopes");
KESH_FAKE_TOPIC(Onboard, "onboard");
KESH_FAKE_TOPIC(Workspaces, "workspaces");
#undef KESH_FAKE_TOPIC

// A sessions record that gives its own key (the rows' JSON) and counts how
// often it is worked out.
struct SteadySessions {
  static constexpr std::string_view kTopic = "sessions";
  // Shared by all instances and not reset between tests, so compare differences, not absolute
  // counts.
  static inline int keyed = 0;
  std::vector<Row> rows;
  int64_t total = 0;
  Result<std::string> SteadyKey() const;
};
KESH_JSON_RECORD(SteadySessions, KESH_F(rows, "rows"), KESH_F(total, "total"));
// Works the text out anew on every call; the count would mean nothing if it were kept here.
Result<std::string> SteadySessions::SteadyKey() const {
  ++keyed;
  return json::Encode(*this);
}

}  // namespace passfakes

namespace {

using passfakes::Row;
using Names = std::vector<std::string>;
using Values = std::vector<std::pair<std::string, wire::TopicValue>>;
using topics::agents::AgentRecordRows;
using topics::agents::AgentRows;

// The engine's stand-ins for units and the agents family's for its two row
// builders, set together.
struct PassSeams {
  // The map key picks the unit to replace. The tests use 0 for runtimes, 1 for spend, 2 for
  // outputs, 4 for sessions, 6 for health, 9 for onboard and 11 for scopes.
  std::map<size_t, std::function<Values(Time now, const FastInputs& f)>> units;
  std::function<AgentRecordRows(Time, FastInputs&, const registry::BookUpdate&)> rows_by_record;
  std::function<AgentRows(Time, FastInputs&)> rows_whole;
};

config::Config MaintainNoState() {
  config::Config c;
  c.Prices = "/nonexistent/prices.toml";
  return c;
}

// Fills T by position, so a record used here must declare rows first and total second.
template <class T>
wire::TopicValue Topic(std::vector<Row> rows, int64_t total = 0) {
  return wire::TopicValue::Of(T{std::move(rows), total});
}

// A topic missing from the snapshot and one that is there without a value both count as absent.
bool Present(const wire::Snapshot& s, std::string_view t) {
  const wire::TopicValue* v = s.Topic(t);
  return v != nullptr && v->present();
}

// Drives one real engine on a fake clock, with builders replaced where a test needs a known value.
// clock_ is declared before e_ because the engine holds a pointer to it and must be destroyed
// first. No test moves the clock, so times can be compared exactly.
class MaintainPassTest : public ::testing::Test {
 protected:
  MaintainPassTest() : clock_(*ParseRFC3339("2026-12-01T10:00:00Z")) {
    EngineOptions o;
    o.clock = &clock_;
    e_ = Engine::New(MaintainNoState(), WithFeatures(o));
  }

  // A warm engine: fast inputs as a full build leaves them.
  std::shared_ptr<FastInputs> Warm() {
    // The engine shares this object until a pass replaces it. The returned pointer then shows the
    // state before the pass, and Fast() the state after it.
    auto f = std::make_shared<FastInputs>();
    e_->SetFastLocked(f);  // single-threaded here
    return f;
  }
  std::shared_ptr<FastInputs> Fast() { return e_->FastLocked(); }

  // Units and row builders go to different owners, so both are set on each call; a builder the
  // test leaves out is passed on empty.
  void Seams(PassSeams s) {
    e_->Seams().SetPassSeamsForTesting({.units = std::move(s.units)});
    topics::agents::SetRowSeamsForTesting(*e_, {std::move(s.rows_by_record), std::move(s.rows_whole)});
  }

  // A failed pass is reported with its site, and the test goes on with an empty result. Tests that
  // expect a failure call Maintain().Pass themselves.
  PassResult Pass(PassPlan p) {
    PassOutcome out = e_->Maintain().Pass(clock_.Now(), p);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().site + ": " + out.error().r);
    return out ? std::move(*out) : PassResult{};
  }

  kesh::testing::FakeClock clock_;
  std::unique_ptr<Engine> e_;
};

// No Warm() here, so there are no fast inputs to build from. Every wanted topic comes back in
// carry, no unit is announced, and the pass is not counted as maintained.
TEST_F(MaintainPassTest, AColdEngineCarriesEverythingAndBuildsNothing) {
  int units = 0;
  PassResult r =
      Pass({.want = {"sessions", "spend"}, .onUnit = [&](std::string_view) { units++; }});
  EXPECT_TRUE(r.cold);
  EXPECT_EQ(r.carry, (TopicNameSet{"sessions", "spend"}));
  EXPECT_EQ(units, 0);
  EXPECT_EQ(e_->Maintain().Maintained(), 0);
  EXPECT_FALSE(e_->Maintain().HeldKeys().has_value());
}

TEST_F(MaintainPassTest, AnEmptyWantStillReplacesTheFastInputs) {
  auto before = Warm();
  PassResult r = Pass({});
  EXPECT_FALSE(r.cold);
  EXPECT_TRUE(r.Rebuilt.empty());
  // Compares pointers: even a pass with nothing to build installs a new object instead of changing
  // the old one in place.
  EXPECT_NE(Fast(), before);
  EXPECT_EQ(e_->Maintain().Maintained(), 1);
  EXPECT_EQ(r.Snap.read_at, clock_.Now());
  EXPECT_EQ(r.All.read_at, clock_.Now());
}

// The stub for unit 1 would produce spend, but spend is not in the interactive lane. The count of
// 0 shows that the lane is checked before the builder runs, not after.
TEST_F(MaintainPassTest, ATopicOutsideTheLaneIsCarried) {
  Warm();
  int units = 0;
  Seams({.units = {{1, [&](Time, const FastInputs&) -> Values {
                      units++;
                      return {{"spend", Topic<passfakes::Spend>({}, 1)}};
                    }}}});
  PassResult r = Pass({.want = {"spend"},
                       .allow = TopicNameSet(Contract()->InteractiveLane().begin(), Contract()->InteractiveLane().end())});
  EXPECT_EQ(r.carry, TopicNameSet{"spend"});
  EXPECT_TRUE(r.Rebuilt.empty());
  EXPECT_EQ(units, 0);
}

// The first pass has no held key to compare with, so health counts as moved. The second builds an
// equal value: it is in Rebuilt and All, but not in Moved or Snap. Naming it in send puts it into
// Snap without making it moved.
TEST_F(MaintainPassTest, AnUnmovedTopicIsRebuiltButSentOnlyWhenAsked) {
  Warm();
  Seams({.units = {{6, [](Time, const FastInputs&) -> Values {
                      return {{"health", Topic<passfakes::Health>({{"a", "ok"}})}};
                    }}}});
  PassResult first = Pass({.want = {"health"}});
  EXPECT_EQ(first.Moved, Names{"health"});
  EXPECT_TRUE(Present(first.Snap, "health"));

  PassResult again = Pass({.want = {"health"}});
  EXPECT_EQ(again.Rebuilt, Names{"health"});
  EXPECT_TRUE(again.Moved.empty());
  EXPECT_TRUE(Present(again.All, "health"));
  EXPECT_FALSE(Present(again.Snap, "health"));

  PassResult sent = Pass({.want = {"health"}, .send = {"health"}});
  EXPECT_TRUE(sent.Moved.empty());
  EXPECT_TRUE(Present(sent.Snap, "health"));
}

TEST_F(MaintainPassTest, DerivedMarksAreBuiltInTheSameWalkOrTheNext) {
  Warm();
  std::vector<std::string> sites;
  Seams({.units = {
             {4,
              [](Time, const FastInputs&) -> Values {
                return {{"sessions", Topic<passfakes::Sessions>({{"ses_a", "working"}})}};
              }},
             {11,
              [](Time, const FastInputs&) -> Values {
                return {{"scopes", Topic<passfakes::Scopes>({{"w", "1"}})}};
              }},
             {9,
              [](Time, const FastInputs&) -> Values {
                return {{"onboard", Topic<passfakes::Onboard>({})}};
              }},
         }});
  // The held sessions key differs from the new one in a row's status only.
  Fast()->keys["sessions"] =
      std::make_shared<const std::string>(R"({"rows":[{"id":"ses_a","status":"idle"}],"total":0})");
  // Asks for sessions alone; every other unit in the list below is reached through marks that
  // moved topics leave on their readers. Outputs is not among them, since a changed status leaves
  // it alone, whereas the changing row ids in the cycle test further down do mark it.
  PassResult r = Pass(
      {.want = {"sessions"}, .onUnit = [&](std::string_view site) { sites.emplace_back(site); }});
  // The flowcharts topic first appears in this pass, so onboard, which
  // reads it, is built right after it, and again after the workspaces.
  EXPECT_EQ(sites,
            (Names{"build agents+sessions", "build runs+flowcharts+work+plans+mirel+explorations",
                   "build onboard", "build scopes", "build workspaces", "build onboard"}));
  EXPECT_TRUE(Has(r.Moved, "sessions"));
  EXPECT_TRUE(Has(r.Moved, "scopes"));
  EXPECT_TRUE(Has(r.Rebuilt, "onboard"));
  // No mark is left over: the second onboard build settles the last one within this pass.
  EXPECT_TRUE(r.carry.empty());
  // The new keys are what the next pass compares against.
  EXPECT_EQ(e_->Maintain().HeldKeys()->at("sessions"),
            R"({"rows":[{"id":"ses_a","status":"working"}],"total":0})");
}

// Steps one engine through five values of the same topic. The held key should be a digest without
// text, and what counts as moved should be the same whether the fields of the last key are still
// kept or must be made again from the old value.
TEST_F(MaintainPassTest, ASteadyKeyIsHeldByItsDigestAndMovesAsItsText) {
  using passfakes::SteadySessions;
  const wire::TopicValue idle = Topic<SteadySessions>({{"ses_a", "idle"}});
  const wire::TopicValue working = Topic<SteadySessions>({{"ses_a", "working"}});
  // A separate object with the same content as working, so the third step shows that equality
  // rests on the key and not on identity.
  const wire::TopicValue working_again = Topic<SteadySessions>({{"ses_a", "working"}});
  const wire::TopicValue counted = Topic<SteadySessions>({{"ses_a", "idle"}}, 1);
  // The stub for unit 4 reads through this pointer at each build, so the loop changes the value
  // without setting the seams again.
  const wire::TopicValue* next = &idle;
  Warm();
  Seams({.units = {
             {4, [&](Time, const FastInputs&) -> Values { return {{"sessions", *next}}; }},
             {11,
              [](Time, const FastInputs&) -> Values {
                return {{"scopes", Topic<passfakes::Scopes>({{"w", "1"}})}};
              }},
         }});
  struct Step {
    const char* name;
    const wire::TopicValue* value;
    bool forget_fields;  // as after a restart of the kept fields: the old text is made again
    bool moved;
    bool scopes;
  };
  const Step steps[] = {
      {"first", &idle, false, true, true},
      {"a status moves", &working, false, true, true},
      {"an equal record", &working_again, false, false, false},
      {"back, fields forgotten", &idle, true, true, true},
      {"only the total, fields forgotten", &counted, true, true, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    next = st.value;
    // Without the kept fields, the pass has to take the old key apart again to learn which fields
    // changed. The last step checks that this is still exact: total goes from 0 to 1, so sessions
    // moves, but the scopes are not rebuilt.
    if (st.forget_fields) Fast()->key_fields.clear();
    PassResult r = Pass({.want = {"sessions"}});
    EXPECT_EQ(Has(r.Moved, "sessions"), st.moved);
    // A status is a field the scopes read, the total none.
    EXPECT_EQ(Has(r.Rebuilt, "scopes"), st.scopes);
    const FastInputs::HeldKey& held = Fast()->keys.at("sessions");
    EXPECT_EQ(held.text, nullptr);  // the value makes it again
    EXPECT_EQ(held.digest, Sha256(*st.value->ChangeKey()));
  }
  // Nothing holds a key's text once the passes end: asking for it works it
  // out again.
  const int before = SteadySessions::keyed;
  EXPECT_EQ(*counted.ChangeKey(), R"({"rows":[{"id":"ses_a","status":"idle"}],"total":1})");
  // One more evaluation for one request: the engine has left no text behind with the value.
  EXPECT_EQ(SteadySessions::keyed, before + 1);
  // The key table's text is made on demand from the held value.
  EXPECT_EQ(e_->Maintain().HeldKeys()->at("sessions"), R"({"rows":[{"id":"ses_a","status":"idle"}],"total":1})");
}

// A moved outputs topic names the rows it touches, so the record builder is tried first; its stub
// returns a result that is not ok, and the pass falls back to the whole build. A moved runtimes
// topic goes straight to the whole build. The counts are therefore 1 and 1 for outputs, 0 and 1
// for runtimes.
TEST_F(MaintainPassTest, MovedOutputsMarkRowsPartiallyAndMovedRuntimesWhole) {
  struct Case {
    size_t unit;
    std::string topic;
    wire::TopicValue value;
    bool whole;
  };
  for (const Case& c : std::vector<Case>{
           {2, "outputs", Topic<passfakes::Outputs>({{"o1", "new"}}), false},
           {0, "runtimes", Topic<passfakes::Runtimes>({}, 3), true},
       }) {
    SCOPED_TRACE(c.topic);
    // Fresh inputs for each row, so keys held from the row before cannot hide a move.
    Warm();
    int by_record = 0, whole = 0;
    Seams({.units = {{c.unit,
                      [&](Time, const FastInputs&) -> Values {
                        return {{c.topic, c.value}};
                      }}},
           .rows_by_record =
               [&](Time, FastInputs&, const registry::BookUpdate&) {
                 by_record++;
                 return AgentRecordRows{};
               },
           .rows_whole =
               [&](Time, FastInputs&) {
                 whole++;
                 return AgentRows{};
               }});
    PassResult r = Pass({.want = {c.topic}});
    EXPECT_TRUE(r.rows.ran);
    EXPECT_EQ(by_record, c.whole ? 0 : 1);
    EXPECT_EQ(whole, 1);  // the record rebuild said no, or sessions was whole
  }
}

// The narrow path: a mark that names one session must reach the record builder as just that id.
// The builder's result is then taken over for sessions, while agents keeps its held value and gets
// no key, because the result reports no change of membership.
TEST_F(MaintainPassTest, ASessionsMarkNamingOneIdRebuildsByRecordAndLeavesAgents) {
  auto f = Warm();
  wire::Agents agents;
  agents.agents.push_back(wire::Agent{.id = "agt_a"});
  f->Hold(std::make_shared<const wire::Agents>(agents));
  // 90 seconds after the fake clock's time; the same value must come back out of the journal at
  // the end.
  Time deadline = clock_.Now() + 90 * kSecond;
  registry::BookUpdate asked;
  int whole = 0;
  Seams({.rows_by_record =
             [&](Time, FastInputs&, const registry::BookUpdate& u) {
               asked = u;
               AgentRecordRows r;
               r.agents = std::make_shared<const wire::Agents>(agents);
               r.sessions = std::make_shared<const wire::Sessions>(wire::Sessions{.total = 1});
               r.changes.Sessions = {{"ses_a", deadline}};
               r.changes.Decided = 1;
               r.ok = true;
               return r;
             },
         .rows_whole =
             [&](Time, FastInputs&) {
               whole++;
               return AgentRows{};
             }});
  PassPlan p{.want = {"sessions"}};
  // The mark is keyed by topic, then by kind of id. The same pair, sessions and session, turns up
  // in the journal entry checked below.
  p.records.Entry("sessions").ids["session"] = {"ses_a"};
  PassResult r = Pass(p);

  EXPECT_EQ(asked.Sessions, Names{"ses_a"});
  EXPECT_TRUE(asked.Natives.empty());
  EXPECT_TRUE(asked.Agents.empty());
  EXPECT_FALSE(asked.AllAgents);
  // ok was true, so the whole build is not used as a fallback.
  EXPECT_EQ(whole, 0);
  EXPECT_TRUE(r.rows.ran);
  EXPECT_TRUE(r.rows.byRecord);
  EXPECT_EQ(r.rows.changes.Decided, 1);
  EXPECT_TRUE(Has(r.Rebuilt, "sessions"));
  EXPECT_FALSE(Has(r.Rebuilt, "agents"));
  EXPECT_EQ(Fast()->Held<wire::Agents>()->agents[0].id, "agt_a");
  EXPECT_FALSE(Fast()->keys.contains("agents"));
  EXPECT_EQ(Fast()->Held<wire::Sessions>()->total, 1);
  // A deadline that the builder reports for a row is recorded in the journal, under the row's own
  // id.
  std::vector<ClockDeadline> clocks = e_->Journal().ClockDeadlines();
  EXPECT_NE(std::find(clocks.begin(), clocks.end(),
                      ClockDeadline{"sessions", "session", "ses_a", deadline}),
            clocks.end());
}

// The counterpart of the test above: the same mark, but the builder reports Membership, so the
// agents it returns are recorded as well and replace the empty list held before.
TEST_F(MaintainPassTest, ARecordRebuildThatMovesMembershipRecordsAgentsToo) {
  auto f = Warm();
  f->Hold(std::make_shared<const wire::Agents>());
  Seams({.rows_by_record = [&](Time, FastInputs&, const registry::BookUpdate&) {
    AgentRecordRows r;
    wire::Agents a;
    a.agents.push_back(wire::Agent{.id = "agt_new"});
    r.agents = std::make_shared<const wire::Agents>(a);
    r.sessions = std::make_shared<const wire::Sessions>();
    r.changes.Membership = true;
    r.ok = true;
    return r;
  }});
  PassPlan p{.want = {"sessions"}};
  p.records.Entry("sessions").ids["session"] = {"ses_a"};
  PassResult r = Pass(p);
  EXPECT_TRUE(Has(r.Rebuilt, "agents"));
  EXPECT_EQ(Fast()->Held<wire::Agents>()->agents.size(), 1u);
  EXPECT_FALSE(topics::agents::MemoOf(*Fast()).week_stale);
}

// The record builder reports no membership change in either row, so a moved spend is the one
// reason left to record agents.
TEST_F(MaintainPassTest, AMovedSpendMakesTheAgentsUnitRecordAgents) {
  struct Case {
    std::string name;
    bool spend_moves;
    bool agents_recorded;
  };
  for (const Case& c :
       std::vector<Case>{{"spend moved", true, true}, {"spend steady", false, false}}) {
    SCOPED_TRACE(c.name);
    auto f = Warm();
    f->Hold(std::make_shared<const wire::Agents>());
    // The held key is made from a total of 0 or 5, and the unit below builds 5. A held 0 makes
    // spend move; a held 5 matches, and the topic is rebuilt without moving.
    f->keys["spend"] = std::make_shared<const std::string>(
        ChangeKeyOf(Topic<passfakes::Spend>({}, c.spend_moves ? 0 : 5)));
    Seams({.units = {{1,
                      [](Time, const FastInputs&) -> Values {
                        return {{"spend", Topic<passfakes::Spend>({}, 5)}};
                      }}},
           .rows_by_record = [](Time, FastInputs&, const registry::BookUpdate&) {
             AgentRecordRows r;
             r.agents = std::make_shared<const wire::Agents>();
             r.sessions = std::make_shared<const wire::Sessions>();
             r.ok = true;
             return r;
           }});
    PassPlan p{.want = {"spend", "sessions"}};
    p.records.Entry("sessions").ids["session"] = {"ses_a"};
    PassResult r = Pass(p);
    EXPECT_EQ(Has(r.Moved, "spend"), c.spend_moves);
    EXPECT_TRUE(r.rows.byRecord);
    EXPECT_EQ(Has(r.Rebuilt, "agents"), c.agents_recorded);
    EXPECT_FALSE(topics::agents::MemoOf(*Fast()).week_stale);
  }
}

// A pass is all or nothing: when a builder throws, the error names the unit and its topics, and
// the engine keeps the inputs, keys and clock deadlines it had. The rows case lists agents and
// sessions although only sessions was asked for, since one unit builds both.
TEST_F(MaintainPassTest, AFailingBuilderLeavesTheFastInputsAndKeysAsTheyWere) {
  struct Case {
    std::string name;
    PassSeams seams;
    std::string want;
    std::string site;
    Names topics;
  };
  std::vector<Case> cases;
  cases.push_back({"health",
                   {.units = {{6,
                               [](Time, const FastInputs&) -> Values {
                                 throw std::runtime_error("the health builder broke");
                               }}}},
                   "health",
                   "build health",
                   {"health"}});
  cases.push_back({"rows",
                   {.rows_whole = [](Time, FastInputs&) -> AgentRows {
                     throw std::runtime_error("the book broke");
                   }},
                   "sessions",
                   "build agents+sessions",
                   {"agents", "sessions"}});
  // Not const, because each row's seams are moved into the engine.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Warm();
    before->keys["health"] = std::make_shared<const std::string>("old");
    // Taken before the pass, as the state that must still be there afterwards.
    auto keys = e_->Maintain().HeldKeys();
    auto clocks = e_->Journal().ClockDeadlines();
    // Runtimes is built first and moves: its key must not survive the
    // failure either.
    c.seams.units[0] = [](Time, const FastInputs&) -> Values {
      return {{"runtimes", Topic<passfakes::Runtimes>({}, 9)}};
    };
    Seams(std::move(c.seams));
    PassOutcome out = e_->Maintain().Pass(clock_.Now(), {.want = {"runtimes", c.want}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().site, c.site);
    EXPECT_EQ(out.error().topics, c.topics);
    EXPECT_NE(out.error().r.find("broke"), std::string::npos);
    EXPECT_FALSE(out.error().stack.empty());
    // The same object, not an equal copy: the failed pass has installed nothing.
    EXPECT_EQ(Fast(), before);
    EXPECT_EQ(e_->Maintain().HeldKeys(), keys);
    EXPECT_EQ(e_->Journal().ClockDeadlines(), clocks);
  }
}

// The six topics come from one unit, so they wait together. Blocking work also defers runs, the
// one topic asked for, and the four others that were neither wanted nor blocked.
TEST_F(MaintainPassTest, AUnitWithABlockedTopicIsDeferredWhole) {
  Warm();
  std::vector<std::string> sites;
  PassResult r = Pass({.want = {"runs"}, .blocked = {"work"}, .onUnit = [&](std::string_view s) {
                         sites.emplace_back(s);
                       }});
  EXPECT_EQ(r.deferred,
            (TopicNameSet{"runs", "flowcharts", "work", "plans", "mirel", "explorations"}));
  EXPECT_TRUE(sites.empty());
  EXPECT_TRUE(r.Rebuilt.empty());
}

TEST_F(MaintainPassTest, ACycleOfDerivedMarksEndsAfterThreeWalks) {
  Warm();
  int n = 0;
  // A new id at every build, r0, r1 and so on, so neither topic ever settles and only the limit on
  // walks ends the pass.
  auto next = [&n]() { return "r" + std::to_string(n++); };
  // Sessions and outputs make each other stale whenever their rows change.
  Seams({.units = {
             {2,
              [&](Time, const FastInputs&) -> Values {
                return {{"outputs", Topic<passfakes::Outputs>({{next(), ""}})}};
              }},
             {4,
              [&](Time, const FastInputs&) -> Values {
                return {{"sessions", Topic<passfakes::Sessions>({{next(), ""}})}};
              }},
         }});
  int outputs_built = 0;
  PassResult r = Pass({.want = {"sessions"}, .onUnit = [&](std::string_view s) {
                         if (s == "build outputs") outputs_built++;
                       }});
  EXPECT_EQ(outputs_built, 2);  // walks two and three
  // The third walk marks outputs once more. That mark is handed back in carry instead of being
  // lost.
  EXPECT_TRUE(r.carry.contains("outputs"));
}

// The order of work_repos carries meaning: the same two repositories the other way round count as
// a change and force a whole row build.
TEST_F(MaintainPassTest, InputsInAnotherOrderMarkTheRowRepositoryReadersWhole) {
  Warm();
  int whole = 0;
  Seams({.rows_whole = [&](Time, FastInputs&) {
    whole++;
    return AgentRows{};
  }});
  auto first = std::make_shared<BuildInputs>();
  first->work_repos = {"remote:a", "remote:b"};
  (void)Pass({.in = first});
  // The first pass just sets the order to compare with; whatever it built is not counted.
  whole = 0;
  auto in = std::make_shared<BuildInputs>();
  in->work_repos = {"remote:b", "remote:a"};
  PassResult r =
      Pass({.allow = TopicNameSet(Contract()->InteractiveLane().begin(), Contract()->InteractiveLane().end()), .in = in});
  EXPECT_EQ(whole, 1);
  // Marked, but outside the interactive lane, so these two come back for a later pass.
  EXPECT_TRUE(r.carry.contains("onboard"));
  EXPECT_TRUE(r.carry.contains("arrival"));
  for (std::string_view t : {"outputs", "runs", "work", "scopes", "workspaces"})
    EXPECT_FALSE(r.carry.contains(t)) << t;
  EXPECT_EQ(topics::agents::WorkReposOf(*Fast()), in->work_repos);

  // The same inputs again change nothing.
  whole = 0;
  r = Pass({.in = in});
  EXPECT_EQ(whole, 0);
  EXPECT_TRUE(r.Rebuilt.empty());
}

// Each feature compares what it reads of the gathered inputs with what it
// holds: a moved input marks exactly the topics that read it, and the same
// inputs again mark nothing. Nothing is allowed, so every mark is carried.
TEST_F(MaintainPassTest, EachGatheredInputMarksTheTopicsThatReadIt) {
  struct Case {
    std::string name;
    std::function<void(BuildInputs&)> change;
    TopicNameSet marked;
  };
  const std::vector<Case> cases = {
      {"repository folders", [](BuildInputs& in) { in.repo_dirs = {{"/src/a", "repo-a"}}; },
       {"outputs", "work", "workspaces"}},
      {"credit scopes", [](BuildInputs& in) { in.credit_scopes = {{"s1", "scope"}}; },
       {"outputs", "runs"}},
      {"rules", [](BuildInputs& in) { in.rules = std::make_shared<const RulesView>(); },
       {"scopes", "work"}},
      {"items error",
       [](BuildInputs& in) {
         in.work = WorkRead{.err = Error(Code::kUnavailable, "work: database is locked")};
       },
       {"health"}},
      {"coordinator limits", [](BuildInputs& in) { in.coordinator_limits = {{"plan", 2}}; },
       {"plans"}},
      {"declaring sessions", [](BuildInputs& in) { in.mirel_declaring = {"s1"}; },
       {"explorations"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Warm();
    // An empty allow set permits no topic, unlike leaving allow out, which sets no limit. This
    // first pass holds empty inputs as the baseline, so that the next one differs in a single
    // field.
    PassResult r = Pass({.allow = TopicNameSet{}, .in = std::make_shared<BuildInputs>()});
    EXPECT_TRUE(r.carry.empty());
    auto in = std::make_shared<BuildInputs>();
    c.change(*in);
    r = Pass({.allow = TopicNameSet{}, .in = in});
    EXPECT_EQ(r.carry, c.marked);
    // The marks of the previous pass are not reported again: the new inputs are already held, and
    // what was carried is the caller's to pass back in.
    r = Pass({.allow = TopicNameSet{}, .in = in});
    EXPECT_TRUE(r.carry.empty());
  }
}

// A refreshed transcript index drops the per-session memos; a refreshed
// week only makes the seven-day spend stale.
TEST_F(MaintainPassTest, ARefreshedIndexDropsTheSessionMemosAndAWeekKeepsThem) {
  // Both refreshes leave the week stale. The index refresh also drops the two memos, which the
  // week refresh keeps.
  for (bool index : {true, false}) {
    SCOPED_TRACE(index ? "index" : "week");
    auto f = Warm();
    // A changed copy is put back through KeepMemo. Empty but non-null contents are enough, since
    // the checks below only ask whether the pointers survive.
    topics::agents::RowsMemo memo = topics::agents::MemoOf(*f);
    memo.prices = std::make_shared<const sessioncost::SessionPrices>();
    memo.burn = std::make_shared<const std::map<std::string, std::vector<int64_t>>>();
    topics::agents::KeepMemo(*f, std::move(memo));
    (void)Pass({.allow = TopicNameSet{}, .refreshIndex = index, .refreshWeek = !index});
    // The reference outlives the temporary pointer because the engine holds the same inputs until
    // another pass replaces them.
    const topics::agents::RowsMemo& now = topics::agents::MemoOf(*Fast());
    EXPECT_EQ(now.prices == nullptr, index);
    EXPECT_EQ(now.burn == nullptr, index);
    EXPECT_TRUE(now.week_stale);
  }
}

// No pass here has been given gathered inputs, which arrival needs. It is carried, and no clock
// deadline is noted for a value that was not built.
TEST_F(MaintainPassTest, ArrivalWithoutAnyInputsIsCarried) {
  Warm();
  PassResult r = Pass({.want = {"arrival"}});
  EXPECT_EQ(r.carry, TopicNameSet{"arrival"});
  for (const ClockDeadline& d : e_->Journal().ClockDeadlines()) EXPECT_NE(d.Topic, "arrival");
}

// Without gathered inputs the pass builds work from what the engine holds and notes that in both
// fastWork and work_held. A later pass that has inputs, even empty ones, builds it in full and
// clears both.
TEST_F(MaintainPassTest, TheRunsUnitWithoutInputsBuildsWorkFromTheHeldBoard) {
  auto f = Warm();
  PassResult r = Pass({.want = {"work"}});
  EXPECT_TRUE(r.fastWork);
  EXPECT_TRUE(Fast()->work_held);
  r = Pass({.want = {"work"}, .in = std::make_shared<BuildInputs>()});
  EXPECT_FALSE(r.fastWork);
  EXPECT_FALSE(Fast()->work_held);
}

// The table has an entry for every topic, with "null" for one that holds no value.
TEST_F(MaintainPassTest, HeldKeysKeepTheKeyOfEveryTopic) {
  auto f = Warm();
  f->Hold(std::make_shared<const wire::Sessions>(wire::Sessions{.total = 2}));
  // The first call works out the keys and keeps them. Replacing a value with Hold alone therefore
  // does not move its key, as the spend check at the end shows.
  auto keys = e_->Maintain().HeldKeys();
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), wire::kTopicCount);
  EXPECT_EQ(keys->at("spend"), "null");
  EXPECT_EQ(keys->at("sessions"), ChangeKeyOf(f->HeldValue("sessions")));
  // Remembered: a later value does not change the held key.
  f->Hold(std::make_shared<const wire::Spend>());
  EXPECT_EQ(e_->Maintain().HeldKeys()->at("spend"), "null");
}

}  // namespace
}  // namespace kesh::engine
