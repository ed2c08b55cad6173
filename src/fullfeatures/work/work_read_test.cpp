// The work-board family's reads of the work store in the full build: the
// published board, the coordinator ties, and the optional reads beside them.
#include <gtest/gtest.h>

#include "fullfeatures/testing/work_engine.h"
#include "daemon/testing/engine_features.h"

#include <algorithm>
#include <vector>

#include "engine/assembly/build_inputs.h"
#include "engine/engine.h"
#include "testing/temp_dir.h"
#include "topics/work/work.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_work.h"
#include "work/board/snapshot.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;

// One engine is read twice through the same FakeWork: first with a good board, then with a forced
// failure. Gather gives the raw read and Snapshot the published topic, so both layers are checked
// in each state. WithWork hands the fake back through the pointer, which lets the test change the
// store after the engine is built.
TEST(FullBuild, WorkReadSuccessAndFailureMoveTheAddressedRepositoriesOnlyOnSuccess) {
  TempDir dir;
  FakeWork* work = nullptr;
  auto e = WithWork(dir.path(), &work);
  auto board = std::make_shared<work::WorkTopic>();
  auto queue = [](std::string name, std::string repo, int64_t active, int64_t ready) {
    work::AgentWork a;
    a.Agent = std::move(name);
    a.Repository = std::move(repo);
    a.Active = active;
    a.Ready = ready;
    return a;
  };
  // Queues a and c name one repository in two letter cases and b names none, so the two lists
  // checked below must differ: the addressed list holds both spellings, while work_repos folds
  // them to a single key.
  board->Agents = {queue("a", "remote:github.com/o/r", 1, 2), queue("b", "", 0, 0),
                   queue("c", "REMOTE:github.com/O/R", 0, 1)};
  work->topic.store = board;
  work->topic.NextFlip = Now() + kHour;

  Lap lap(e->clock());
  wire::BuildTiming t;
  BuildInputs in = e->Inputs().Gather(Now(), t, lap);
  ASSERT_TRUE(in.work);
  EXPECT_FALSE(in.work->err);
  EXPECT_EQ(in.seqs.Work, 42);
  // The empty repository of b is left out, and the spellings stand in queue order.
  EXPECT_EQ(in.work->addressed,
            (std::vector<std::string>{"remote:github.com/o/r", "REMOTE:github.com/O/R"}));
  EXPECT_EQ(in.work_repos, (std::vector<std::string>{"remote:github.com/o/r"}));  // one key
  wire::Snapshot snap = e->Snapshot(Now());
  ASSERT_NE(snap.Get<wire::Work>(), nullptr);
  EXPECT_EQ(snap.Get<wire::Work>()->agents.size(), 3u);
  ASSERT_NE(topics::work::WorkPublished(*e), nullptr);
  EXPECT_EQ(topics::work::WorkPublished(*e)->agents, snap.Get<wire::Work>()->agents);
  EXPECT_EQ(snap.Get<wire::Work>()->agents[2].ready, 1);

  // A failed read keeps the engine's previous list.
  work->fail = Error(Code::kUnavailable, "work: database is locked");
  in = e->Inputs().Gather(Now(), t, lap);
  // The failed read still yields a work value: its error is set and the addressed list is the one
  // from the first Gather.
  ASSERT_TRUE(in.work && in.work->err);
  EXPECT_EQ(in.work->addressed,
            (std::vector<std::string>{"remote:github.com/o/r", "REMOTE:github.com/O/R"}));
  snap = e->Snapshot(Now());
  // The note nests its texts from the outside in: the service's sentence, the engine's own prefix,
  // then the store's error.
  EXPECT_EQ(snap.Get<wire::Work>()->note,
            "the work service could not be read: engine: reading the work store: work: database is "
            "locked — what is shown may be stale.");
  ASSERT_TRUE(e->Close());
}

// A work store with every optional read and none of the journal sequence.
class FullWork : public WorkHandle,
                 public WorkSnapshotter,
                 public PlanStepsReader,
                 public StripStore,
                 public DeclarationsReader {
 public:
  std::optional<Error> fail_strips;
  std::vector<std::string> asked_ids;
  int declared_calls = 0;
  // One object serves each capability it names. The journal sequence is not among them, which is
  // why Gather reports -1 for it below.
  WorkCapabilities Capabilities() override {
    return {.board = this, .plan_steps = this, .strips = this, .declarations = this};
  }
  Result<WorkTopic> Snapshot(const Context&) override {
    WorkTopic t;
    t.store = std::make_shared<const work::WorkTopic>();
    t.NextFlip = next_flip;
    return t;
  }
  Result<std::map<std::string, PlanStep>> PlanStepsOf(const Context&,
                                                      const std::vector<std::string>&) override {
    // This read fails on each call, so a test can see that its error is kept beside a good board
    // read and does not fail the whole read.
    return Fail(Code::kIoError, "plan steps: disk gone");
  }
  Result<StripSet> StripSettings(const Context&) override {
    if (fail_strips) return Fail(*fail_strips);
    return StripSet{true, 3};
  }
  // The ids are views, so they are copied into strings before being kept, and each call replaces
  // the last list. The answer covers the first id alone; front() needs a non-empty list, which
  // holds here because the engine does not ask when no session is live.
  Result<std::map<std::string, Declaration>> DeclaredCapacities(
      const Context& ctx, const std::vector<std::string_view>& ids) override {
    ++declared_calls;
    asked_ids.assign(ids.begin(), ids.end());
    EXPECT_TRUE(ctx.Deadline().has_value());
    return std::map<std::string, Declaration>{{std::string(ids.front()), {"draining", Time{}}}};
  }
  Time next_flip{};
};

TEST(FullBuild, ThePlansTopicListsTheStoresPlansInItsOrderAndIsPublished) {
  TempDir dir;
  FakeWork* work = nullptr;
  auto e = WithWork(dir.path(), &work);
  auto board = std::make_shared<work::WorkTopic>();
  auto plan = [](std::string id, std::string state) {
    work::PlanView v;
    v.Plan.ID = std::move(id);
    v.Plan.Title = "plan " + v.Plan.ID;
    v.Plan.State = std::move(state);
    v.Plan.Repository = "remote:github.com/o/r";
    v.Plan.CreatedAt = v.Plan.UpdatedAt = Now() - kHour;
    return v;
  };
  // The store's order is kept: no sort by id or state.
  board->Plans = {plan("P-2", "draft"), plan("P-10", "stopped"), plan("P-1", "draft")};
  // Marks the plans as read. The foreign store further down leaves it unset and gets a note in
  // place of a list.
  board->PlansRead = true;
  work->topic.store = board;

  wire::Snapshot snap = e->Snapshot(Now());
  const wire::Plans* got = snap.Get<wire::Plans>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->note, "");
  ASSERT_TRUE(got->plans);
  std::vector<std::string> ids;
  for (const wire::PlanRow& r : *got->plans) ids.push_back(r.id);
  // Sorting by id would put P-1 first, and sorting by state would put the two drafts together; the
  // published P-2, P-10, P-1 shows neither happened.
  EXPECT_EQ(ids, (std::vector<std::string>{"P-2", "P-10", "P-1"}));
  EXPECT_FALSE(got->folds);  // no scopes reach the engine yet
  ASSERT_NE(topics::work::PlansPublished(*e), nullptr);
  EXPECT_EQ(*topics::work::PlansPublished(*e), *got);
  // No coordinator runs any of them.
  ASSERT_NE(topics::work::CoordinatorTies(*e), nullptr);
  EXPECT_TRUE(topics::work::CoordinatorTies(*e)->empty());

  // A store that lists no plans is a foreign one: one note, no list.
  TempDir other;
  FakeWork* foreign = nullptr;
  auto f = WithWork(other.path(), &foreign);
  foreign->topic.store = std::make_shared<work::WorkTopic>();
  snap = f->Snapshot(Now());
  ASSERT_NE(snap.Get<wire::Plans>(), nullptr);
  EXPECT_NE(snap.Get<wire::Plans>()->note.find("own work store in this version."), std::string::npos);
  EXPECT_FALSE(snap.Get<wire::Plans>()->plans);
}

TEST(FullBuild, ThePlansTopicOfARealEmptyStoreAndOfNoStore) {
  TempDir dir;
  // The engine's own work.db, opened on the state folder, holds no plans.
  auto e = Engine::New(ConfigIn(dir.path()), WithFeatures());
  wire::Snapshot snap = e->Snapshot(Now());
  ASSERT_NE(snap.Get<wire::Plans>(), nullptr);
  EXPECT_EQ(snap.Get<wire::Plans>()->note, "");
  // A present but empty list says the plans were read and there are none; the store that failed to
  // open, below, leaves the list absent.
  ASSERT_TRUE(snap.Get<wire::Plans>()->plans);
  EXPECT_TRUE(snap.Get<wire::Plans>()->plans->empty());
  EXPECT_FALSE(snap.Get<wire::Plans>()->folds);

  TempDir other;
  EngineOptions o;
  // A null handle with an error stands for a store that could not be opened. The engine is built
  // all the same, and its snapshot still carries the plans topic.
  o.open_work = [](const config::Config&, const engine::WorkHooks&) {
    return WorkOpened{nullptr, Error(Code::kUnavailable, "work: no disk")};
  };
  auto none = Engine::New(ConfigIn(other.path()), WithFeatures(std::move(o)));
  snap = none->Snapshot(Now());
  ASSERT_NE(snap.Get<wire::Plans>(), nullptr);
  // The text of the open error is not repeated in this note.
  EXPECT_EQ(snap.Get<wire::Plans>()->note, "the work service is unavailable on this machine — no plans are shown.");
  EXPECT_FALSE(snap.Get<wire::Plans>()->plans);
}

TEST(BuildInputs, OptionalReadsOfTheWorkStore) {
  TempDir dir;
  FullWork* work = nullptr;
  EngineOptions o;
  o.open_work = [&work](const config::Config&, const engine::WorkHooks&) {
    auto w = std::make_unique<FullWork>();
    // The raw pointer is taken before the handle is moved away, so the test can go on steering the
    // store while the engine holds it.
    work = w.get();
    return WorkOpened{std::move(w), std::nullopt};
  };
  auto e = Engine::New(ConfigIn(dir.path()), WithFeatures(std::move(o)));
  Time now = Now();
  work->next_flip = now + kHour;
  Lap lap(e->clock());
  wire::BuildTiming t;
  BuildInputs in = e->Inputs().Gather(now, t, lap);
  ASSERT_TRUE(in.work);
  EXPECT_FALSE(in.work->err);
  EXPECT_EQ(in.seqs.Work, -1);  // no journal sequence offered
  ASSERT_TRUE(in.work->plan_steps_err);
  EXPECT_EQ(in.work->plan_steps_err->text(), "plan steps: disk gone");
  ASSERT_TRUE(in.work->strip_set);
  EXPECT_EQ(*in.work->strip_set, (StripSet{true, 3}));
  EXPECT_EQ(in.work->strips->state_dir, dir.path());

  // The build registers the board's own next change; a failed strips read
  // sets none.
  (void)e->Snapshot(now);
  std::vector<ClockDeadline> clocks = e->Journal().ClockDeadlines();
  EXPECT_NE(std::find(clocks.begin(), clocks.end(), ClockDeadline{"work", "", "", now + kHour}),
            clocks.end());
  work->fail_strips = Error(Code::kIoError, "strips: gone");
  in = e->Inputs().Gather(now, t, lap);
  EXPECT_FALSE(in.work->strip_set);
  ASSERT_NE(topics::work::CoordinatorTies(*e), nullptr);
  EXPECT_TRUE(topics::work::CoordinatorTies(*e)->empty());

  // Declarations are asked only for live sessions.
  wire::Sessions ses;
  // With no sessions the store is not called at all, which the counter proves.
  EXPECT_TRUE(e->Inputs().DeclaredLocked(&ses).empty());
  EXPECT_EQ(work->declared_calls, 0);
  // Of the three rows one is live, one has ended and one has no id; just the first may be asked
  // about.
  ses.sessions.resize(3);
  ses.sessions[0].id = "ses_live";
  ses.sessions[1].id = "ses_ended";
  ses.sessions[1].ended_at = now;
  std::map<std::string, Declaration> got = e->Inputs().DeclaredLocked(&ses);
  EXPECT_EQ(work->asked_ids, (std::vector<std::string>{"ses_live"}));
  // DeclaredOf turns the map into a lookup by session id, and an id without a declaration gives an
  // empty word.
  auto of = DeclaredOf(std::make_shared<const std::map<std::string, Declaration>>(got));
  EXPECT_EQ(of("ses_live").first, "draining");
  EXPECT_EQ(of("ses_other").first, "");
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
