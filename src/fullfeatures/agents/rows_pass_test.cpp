// The agents and sessions unit of the maintain pass over a real registry.db:
// a journal mark naming one session rebuilds the rows record by record.
#include <gtest/gtest.h>

#include "engine/change_keys.h"
#include "engine/engine.h"
#include "engine/maintain/maintain.h"
#include "daemon/testing/engine_features.h"
#include "topics/agents/rows.h"
#include "registry/testing/book_fixture.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "config/testing/state_config.h"

namespace kesh::topics::agents {
namespace {

using namespace registry::bookfix;
using engine::Engine;
using engine::MovedFields;
using engine::PassOutcome;
using engine::TakenMarks;
using engine::TopicEntry;
using engine::WithFeatures;

bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

config::Config MaintainRowsConfigIn(const std::string& dir) { return kesh::testing::StateConfig(dir); }

class RowsPassTest : public ::testing::Test {
 protected:
  RowsPassTest() : writer_(registry::Registry::New(dir_.path())) {}

  // Puts a session (the writer's machine id) and gives its id.
  std::string Put(registry::Session s) {
    Result<std::string> id = registry::bookfix::PutThrough(*writer_, std::move(s));
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or("");
  }

  kesh::testing::TempDir dir_;
  std::unique_ptr<registry::Registry> writer_;
};

TEST_F(RowsPassTest, ASessionMarkRebuildsByRecordAndLeavesAgentsUnrecorded) {
  std::string a = Put(Live("a", 30 * kSecond));
  std::string b = Put(Live("b", 30 * kSecond));
  auto e = Engine::New(MaintainRowsConfigIn(dir_.path()), WithFeatures());
  (void)e->Snapshot(kNow);
  (void)e->Tail().Pass();
  int64_t record_builds = RowRecordBuilds(*e);

  Status st = writer_->Model().Update([&](registry::State& s) {
    s.EditSession(b)->LastEventAt = kNow - 5 * kSecond;
    s.Touch(b);
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_GT(e->Tail().Pass(), 0);
  TakenMarks taken = e->Journal().Take();
  const TopicEntry* ses = taken.topics.Find("sessions");
  ASSERT_NE(ses, nullptr);
  ASSERT_FALSE(ses->whole);

  PassOutcome out = e->Maintain().Pass(kNow, {.want = {"sessions"}, .records = taken.topics});
  ASSERT_TRUE(out.has_value()) << out.error().site << ": " << out.error().r;
  EXPECT_TRUE(out->rows.ran);
  EXPECT_TRUE(out->rows.byRecord);
  EXPECT_EQ(RowRecordBuilds(*e), record_builds + 1);
  EXPECT_TRUE(out->rows.changes.Sessions.contains(b));
  EXPECT_FALSE(out->rows.changes.Sessions.contains(a));
  EXPECT_TRUE(Has(out->Rebuilt, "sessions"));
  EXPECT_FALSE(Has(out->Rebuilt, "agents"));
  EXPECT_EQ(out->All.Topic("agents"), nullptr);
}

TEST_F(RowsPassTest, AWholeSessionsMarkRebuildsTheBookAnew) {
  Put(Live("a", 30 * kSecond));
  auto e = Engine::New(MaintainRowsConfigIn(dir_.path()), WithFeatures());
  (void)e->Snapshot(kNow);
  int64_t builds = RowBuilds(*e);
  PassOutcome out = e->Maintain().Pass(kNow, {.want = {"sessions"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->rows.byRecord);
  EXPECT_EQ(RowBuilds(*e), builds + 1);
  EXPECT_TRUE(Has(out->Rebuilt, "sessions"));
  EXPECT_TRUE(Has(out->Rebuilt, "agents"));
  // Unchanged rows: rebuilt, not moved.
  EXPECT_FALSE(Has(out->Moved, "sessions"));
}

// The rows of a topic let go wait for the next build; a scan tick frees
// what no build took, and the next build makes its rows anew.
TEST_F(RowsPassTest, AScanTickFreesTheSpareRows) {
  Put(Live("a", 30 * kSecond));
  Put(Live("b", 30 * kSecond));
  auto e = Engine::New(MaintainRowsConfigIn(dir_.path()), WithFeatures());
  (void)e->Snapshot(kNow);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(e->Maintain().Pass(kNow, {.want = {"sessions"}}).has_value());
  SpareSessionRows& spare = *StateOf(*e).spare_rows;
  EXPECT_EQ(LetSpareRowsGo(spare), 2u);
  EXPECT_EQ(LetSpareRowsGo(spare), 0u);
  PassOutcome out = e->Maintain().Pass(kNow, {.want = {"sessions"}});
  ASSERT_TRUE(out.has_value());
  const wire::Sessions* ses = out->All.Get<wire::Sessions>();
  ASSERT_NE(ses, nullptr);
  EXPECT_EQ(ses->sessions.size(), 2u);
}

size_t SpareHeld(SpareSessionRows& spare) {
  std::lock_guard lock(spare.mu);
  return spare.rows.size();
}

// A tick's kick makes one build, whose let-go rows are freed rather than
// kept a second copy of every session until the next tick; builds that come
// in a burst keep handing their rows on to the next.
TEST_F(RowsPassTest, SpareRowsAreKeptThroughABurstOfBuildsAndNotAfterATicksOneBuild) {
  Put(Live("a", 30 * kSecond));
  Put(Live("b", 30 * kSecond));
  auto e = Engine::New(MaintainRowsConfigIn(dir_.path()), WithFeatures());
  (void)e->Snapshot(kNow);
  SpareSessionRows& spare = *StateOf(*e).spare_rows;
  const auto pass = [&] {
    PassOutcome out = e->Maintain().Pass(kNow, {.want = {"sessions"}});
    ASSERT_TRUE(out.has_value());
    const wire::Sessions* ses = out->All.Get<wire::Sessions>();
    ASSERT_NE(ses, nullptr);
    EXPECT_EQ(ses->sessions.size(), 2u);
  };
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(SpareHeld(spare), 2u) << "a burst keeps the let-go rows";

  struct Step {
    const char* what;
    bool tick;  // a scan tick before the build
    size_t held;  // spare rows after the build
  };
  const Step steps[] = {
      {"a tick's one build frees the rows it lets go", true, 0},
      {"a second build since the tick is a burst: its let-go rows are kept", false, 2},
      {"a third takes them and leaves its own", false, 2},
      {"after a quiet tick, one build again holds none", true, 0},
      {"and the next tick finds nothing to free", true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.tick) {
      const size_t held = SpareHeld(spare);
      EXPECT_EQ(LetSpareRowsGo(spare), held);
    }
    pass();
    EXPECT_EQ(SpareHeld(spare), s.held);
  }
  EXPECT_EQ(LetSpareRowsGo(spare), 0u);
}

TEST_F(RowsPassTest, AnEndedSessionMovesSessionsAndRebuildsWhatDerivesFromIt) {
  Put(Live("a", 30 * kSecond));
  std::string b = Put(Live("b", 30 * kSecond));
  auto e = Engine::New(MaintainRowsConfigIn(dir_.path()), WithFeatures());
  (void)e->Snapshot(kNow);
  (void)e->Tail().Pass();
  auto before = e->Maintain().HeldKeys();

  Status st = writer_->Model().Update([&](registry::State& s) {
    registry::Session* rec = s.EditSession(b);
    rec->EndedAt = kNow - 10 * kSecond;
    rec->EndReason = "completed";
    rec->TurnOpen = false;
    s.Touch(b);
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_GT(e->Tail().Pass(), 0);
  TakenMarks taken = e->Journal().Take();
  std::vector<std::string> sites;
  PassOutcome out =
      e->Maintain().Pass(kNow, {.want = {"sessions"},
                             .onUnit = [&](std::string_view s) { sites.emplace_back(s); },
                             .records = taken.topics});
  ASSERT_TRUE(out.has_value()) << out.error().site << ": " << out.error().r;
  EXPECT_TRUE(out->rows.byRecord);
  EXPECT_TRUE(Has(out->Moved, "sessions"));
  // What derives from the rows is built in the same walk, after them;
  // outputs, an earlier unit, in the second.
  EXPECT_EQ(sites, (std::vector<std::string>{
                       "build agents+sessions", "build watch", "build health", "build definitions",
                       "build runs+flowcharts+work+plans+mirel+explorations", "build onboard",
                       "build team", "build scopes", "build workspaces", "build outputs"}));
  EXPECT_TRUE(Has(out->Rebuilt, "runs"));
  EXPECT_TRUE(Has(out->Rebuilt, "work"));
  auto after = e->Maintain().HeldKeys();
  EXPECT_NE(after->at("sessions"), before->at("sessions"));
  // The ended session joined the hidden ones: a new entry of the reasons
  // list, so the set of rows moved too.
  auto fields = MovedFields(before->at("sessions"), after->at("sessions"));
  EXPECT_TRUE(fields.contains("status"));
  EXPECT_TRUE(fields.contains("#rows"));
}

}  // namespace
}  // namespace kesh::topics::agents
