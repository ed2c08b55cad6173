// The work topic over a real work.db: the queues, tasks, drafts and
// questions the store reads, the notes of an unavailable store, the
// capacity words and waiting reasons, and the work pass.
#include "topics/work/work_topic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "engine/engine.h"
#include "engine/work_bridge.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "fullfeatures/testing/work_engine.h"
#include "daemon/testing/engine_features.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/work/work.h"
#include "wire/snapshot.h"
#include "work/core/detail.h"
#include "work/explorations/explore.h"
#include "work/plans/plans.h"
#include "work/core/repository.h"
#include "work/store.h"

namespace kesh::topics::work {
namespace {

using kesh::testing::TempDir;

// Repositories are filed with their remote: prefix. The tests expect it gone from
// waiting_repository (github.com/acme/shop), and expect just the last part, shop, in the waiting
// sentence.
const std::string kShop = "remote:github.com/acme/shop";
const std::string kDocs = "remote:github.com/acme/docs";

// A fixed start time, so that ages in seconds can be compared exactly once a test moves the clock.
Time BoardT0() { return FromCivil(2026, 5, 1, 12, 0, 0); }

using engine::Lap;

// The topic is copied into a shared pointer because TopicValue::Of takes one. An encoding error
// fails the test and yields an empty text, so the caller can carry on. Many tests put this text in
// their failure messages.
std::string WorkJSON(const wire::Work& w) {
  Result<std::string> r = wire::TopicValue::Of(std::make_shared<const wire::Work>(w)).JSON();
  EXPECT_TRUE(r);
  return r ? *r : "";
}

// An engine over a real work.db whose clock the test moves.
struct RealBoard {
  // Members are destroyed in reverse order, so the folder that holds work.db outlives the engine
  // declared last. The clock and the flag below also come before the engine, because the store's
  // callbacks read them.
  TempDir dir;
  Time now = BoardT0();
  // Setting this ends the session ses_filer in both callbacks at once; other sessions stay live.
  bool filer_ended = false;
  // RealWork fills this in while the engine is being built. It is a borrowed pointer that the
  // helpers use to write to the store directly, past the engine.
  kesh::work::SQLite* store = nullptr;
  std::unique_ptr<engine::Engine> e;

  // The callbacks capture this, so the object has to stay where it was built. It can be neither
  // copied nor moved: the unique_ptr rules out a copy, and the declared destructor keeps a move
  // from being generated.
  RealBoard() {
    engine::EngineOptions o;
    o.open_work = engine::RealWork(path::Join({dir.path(), "work.db"}), [this] {
      kesh::work::Options wo;
      // The store asks for the time on each call, so raising now moves the store's clock without
      // opening it again.
      wo.Now = [this] { return now; };
      // SessionLive and SessionEnded must agree about ses_filer: both depend on the same flag, so
      // it is either live with no end or not live with one.
      wo.SessionLive = [this](std::string_view s) { return !(filer_ended && s == "ses_filer"); };
      wo.SessionEnded = [this](std::string_view s) -> std::optional<kesh::work::SessionEnd> {
        if (!filer_ended || s != "ses_filer") return std::nullopt;
        // The end is stamped with the start time, not the moved clock. When the draft test scans
        // at two hours past the start, the session therefore ended two hours before.
        return kesh::work::SessionEnd{BoardT0(), "its process exited"};
      };
      wo.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
      return wo;
    }, &store);
    e = engine::Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures(std::move(o)));
  }
  // EXPECT is needed here, since a fatal ASSERT returns from the function and cannot be used in a
  // destructor.
  ~RealBoard() { EXPECT_TRUE(e->Close()); }

  // Files one task or draft as the planner in ses_filer and returns its id, or an empty string
  // after a reported failure. A draft says why it is separate work; an ordinary task carries an
  // instruction instead. The title doubles as the idempotency key, so each filing in a test needs
  // a title of its own.
  std::string File(const std::string& title, const std::string& agent, const std::string& repo,
                   bool draft = false) {
    kesh::work::Draft d;
    d.Title = title;
    d.Summary = "It reads better.";
    d.Assignment = agent;
    d.Repository = repo;
    d.BySession = "ses_filer";
    d.ByAgent = "planner";
    if (draft) {
      d.WhySeparate = "It belongs to the builder's lane.";
    } else {
      d.Instruction = "file it";
    }
    d.IdempotencyKey = title;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  // A failed ASSERT leaves this helper but not the test that called it, so later checks still run
  // after a claim that was refused.
  void Claim(const std::string& task, const std::string& session, const std::string& agent,
             const std::string& repo) {
    kesh::work::ClaimReq r;
    r.Task = task;
    r.Repository = repo;
    r.Session = session;
    r.Agent = agent;
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  // Agents are held as shared const records, so one is added by storing a new pointer under its
  // id. Touch(id) follows in the same Update, so the record and its mark go in together. The agent
  // is given no declaring file, which leaves its name as the link to a queue.
  void AddAgent(const std::string& id, const std::string& name) {
    ASSERT_NE(e->Reg(), nullptr);
    ASSERT_TRUE(e->Reg()->Model().Update([&](registry::State& st) {
      registry::Agent a;
      a.ID = id;
      a.Name = name;
      st.Agents[id] = std::make_shared<const registry::Agent>(a);
      st.Touch(id);
    }));
  }
  // The store's raw read, as a build makes it.
  engine::WorkRead Read() {
    Lap lap(e->clock());
    wire::BuildTiming t;
    engine::BuildInputs in = e->Inputs().Gather(now, t, lap);
    EXPECT_TRUE(in.work);
    // An absent read has already been reported; the empty value spares the caller a null
    // dereference.
    return in.work ? *in.work : engine::WorkRead{};
  }
  // Builds the topic from a read the caller supplies instead of gathering a new one, so one read
  // can be combined with different sessions, declarations and folders. A null ses stands for a
  // build without a sessions topic, while a null declared is replaced by an empty map. That local
  // map outlives its use, because WithLock has run the build by the time it returns the result.
  std::shared_ptr<const wire::Work> Build(const wire::Sessions* ses, const engine::WorkRead& read,
                                          const std::map<std::string, engine::Declaration>* declared = nullptr,
                                          const engine::RepositoryDirs* dirs = nullptr) {
    const std::map<std::string, engine::Declaration> none;
    return e->WithLock([&] {
      return workLockedWith(*e, now, ses, dirs, declared ? declared : &none, &read, nullptr);
    });
  }
};

// Five rows are filed and pushed into different states, then one snapshot is checked field by
// field. The builder's queue ends with one ready task, one held, one waiting on a person and one
// draft; the reviewer's has a single untouched task.
TEST(WorkTopic, TheQueuesOfARealStoreCarryTheirTasksQuestionsAndDrafts) {
  RealBoard b;
  const std::string t1 = b.File("Cache the prices", "builder", kShop);
  const std::string t2 = b.File("Proofread the guide", "reviewer", kDocs);
  const std::string t3 = b.File("Tidy the build", "builder", kShop);
  const std::string t5 = b.File("Name the jobs", "builder", kShop);
  const std::string d1 = b.File("Split the cart", "builder", kShop, /*draft=*/true);
  // The two clock steps make the ages tell filing from asking: tasks filed at the start are 60 +
  // 3600 = 3660 seconds old at the snapshot, while the question, asked after the first step, is
  // 3600.
  b.now += kMinute;
  b.Claim(t3, "ses_b", "builder", kShop);
  b.Claim(t5, "ses_c", "builder", kShop);
  kesh::work::AskReq ask;
  ask.Task = t3;
  ask.Session = "ses_b";
  ask.Question = "Which cache should it use?";
  // Asking moves t3 out of the active count. Two tasks were claimed, yet the queue reports one
  // active and one waiting for a human.
  ASSERT_TRUE(b.store->AskHuman(Context::Background(), ask));
  // Just the builder is registered. The reviewer's queue therefore has an empty agent id and gives
  // a reason for waiting.
  b.AddAgent("agt_builder", "builder");
  b.now += kHour;

  wire::Snapshot snap = b.e->Snapshot(b.now);
  const wire::Work* w = snap.Get<wire::Work>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->note, "");
  ASSERT_EQ(w->agents.size(), 2u) << WorkJSON(*w);
  SCOPED_TRACE(WorkJSON(*w));
  const wire::WorkAgent& builder = w->agents[0];
  const wire::WorkAgent& reviewer = w->agents[1];
  EXPECT_EQ(builder.agent, "builder");
  EXPECT_EQ(builder.repository, kShop);
  EXPECT_EQ(builder.agent_id, "agt_builder");
  EXPECT_EQ(builder.ready, 1);
  EXPECT_EQ(builder.active, 1);
  EXPECT_EQ(builder.waiting_for_human, 1);
  ASSERT_TRUE(builder.oldest_ready_s);
  EXPECT_EQ(*builder.oldest_ready_s, 3660);
  // Four rows were filed for the builder, but the draft is listed under drafts and is not among
  // the tasks.
  ASSERT_EQ(builder.tasks.size(), 3u);
  // Looks a task up by id, so the checks do not depend on the order of the queue. It must return a
  // reference, so after a miss it reports the failure and falls back to the first task; the size
  // check above guarantees there is one.
  auto task = [&](const std::string& id) -> const wire::WorkTask& {
    for (const wire::WorkTask& t : builder.tasks)
      if (t.id == id) return t;
    ADD_FAILURE() << "no " << id;
    return builder.tasks.front();
  };
  const wire::WorkTask& ready = task(t1);
  const wire::WorkTask& asked = task(t3);
  const wire::WorkTask& held = task(t5);
  EXPECT_EQ(held.lease, "ses_c");
  EXPECT_EQ(held.state, "active");
  ASSERT_EQ(held.attempts.size(), 1u);
  EXPECT_EQ(held.attempts[0].session, "ses_c");
  EXPECT_EQ(held.attempts[0].n, 1);
  EXPECT_FALSE(held.attempts[0].closed);
  ASSERT_TRUE(held.standing);
  EXPECT_FALSE(held.standing->word.empty());
  ASSERT_TRUE(asked.standing);
  EXPECT_EQ(asked.standing->word, "waiting on you");
  // The standing line of a task that waits on a person is the text of its question.
  EXPECT_EQ(asked.standing->line, "Which cache should it use?");
  ASSERT_TRUE(ready.standing);
  EXPECT_EQ(ready.standing->word, "not started");
  EXPECT_EQ(ready.age_s, 3660);
  EXPECT_EQ(ready.created_at, BoardT0());
  ASSERT_EQ(builder.questions.size(), 1u);
  // The database is new, so its first question gets the first number.
  EXPECT_EQ(builder.questions[0].id, "q-1");
  EXPECT_EQ(builder.questions[0].task, t3);
  EXPECT_EQ(builder.questions[0].agent_id, "agt_builder");
  EXPECT_EQ(builder.questions[0].durability, "task");
  EXPECT_EQ(builder.questions[0].kind, "words");
  EXPECT_EQ(builder.questions[0].age_s, 3600);
  ASSERT_EQ(builder.drafts.size(), 1u);
  EXPECT_EQ(builder.drafts[0].id, d1);
  EXPECT_EQ(builder.drafts[0].filed_by.session, "ses_filer");
  EXPECT_EQ(builder.drafts[0].filed_by.agent, "planner");
  EXPECT_EQ(reviewer.agent, "reviewer");
  EXPECT_EQ(reviewer.agent_id, "");
  ASSERT_EQ(reviewer.tasks.size(), 1u);
  EXPECT_EQ(reviewer.tasks[0].id, t2);
  // Nobody named reviewer was seen in the docs repository.
  EXPECT_EQ(reviewer.waiting_reason, "waiting — no agent named \"reviewer\" has been seen in docs");
  EXPECT_EQ(reviewer.waiting_repository, "github.com/acme/docs");
  EXPECT_EQ(builder.waiting_reason, "");
  // A sessions topic was at hand: queues without a fold are offline.
  EXPECT_EQ(builder.capacity, "offline");

  // The team summary's memos.
  EXPECT_TRUE(sessionCapacities(*b.e).empty());
  (void)taskFacts(*b.e);
}

// Two agents of one name declared in two checkouts of the test's home:
// each queue names the agent whose home its repository is.
TEST(WorkTopic, EachQueueNamesTheDeclaredAgentWhoseHomeItIs) {
  TempDir repos("/var/tmp");
  // Symlinks are resolved first, so the checkout paths and the DeclaredIn paths built from this
  // root use one real spelling.
  const std::string root = std::filesystem::canonical(repos.path()).string();
  const std::string shop = root + "/shop", docs = root + "/docs";
  kesh::testing::InitRepo(shop);
  // The origin is what ties a checkout to a queue: this https address, without its .git ending,
  // names the same repository as kShop.
  kesh::testing::Git(shop, {"remote", "add", "origin", "https://github.com/acme/shop.git"});
  kesh::testing::InitRepo(docs);
  kesh::testing::Git(docs, {"remote", "add", "origin", "https://github.com/acme/docs.git"});
  RealBoard b;
  // Both queues are for the same agent name, so the name alone cannot tell the two agents apart.
  b.File("Cache the prices", "builder", kShop);
  b.File("Proofread the guide", "builder", kDocs);
  ASSERT_TRUE(b.e->Reg()->Model().Update([&](registry::State& st) {
    for (const auto& [id, dir] : {std::pair{std::string("agt_shop"), shop}, std::pair{std::string("agt_docs"), docs}}) {
      // DeclaredIn is a file inside the checkout, and the agent's home follows from where that
      // file lies.
      registry::Agent a{.ID = id, .Name = "builder", .Declared = true, .DeclaredIn = dir + "/AGENTS.md"};
      st.Agents[id] = std::make_shared<const registry::Agent>(a);
      st.Touch(id);
    }
  }));
  b.now += kMinute;

  wire::Snapshot snap = b.e->Snapshot(b.now);
  const wire::Work* w = snap.Get<wire::Work>();
  ASSERT_NE(w, nullptr);
  SCOPED_TRACE(WorkJSON(*w));
  std::map<std::string, std::string> byRepository;
  for (const wire::WorkAgent& q : w->agents) byRepository[q.repository] = q.agent_id;
  // Comparing the whole map also catches a missing queue or one too many, which a check of each id
  // would let through.
  EXPECT_EQ(byRepository, (std::map<std::string, std::string>{{kDocs, "agt_docs"}, {kShop, "agt_shop"}}));
}

// A task a plan's step filed names that step in its queue row.
TEST(WorkTopic, ATaskFiledForAPlanStepCarriesItsStep) {
  // The calls follow the life of a plan and cannot be reordered: create it, add a step, ask to
  // start, have a person approve, then start. Starting is what files the step's task, and the
  // snapshot must lead from that task back to the step.
  RealBoard b;
  // The control case: a task filed by hand lands in the same queue and must carry no step.
  const std::string loose = b.File("Tidy the build", "builder", kShop);
  const Context bg = Context::Background();
  auto plan = b.store->Capabilities().plans->CreatePlan(
      bg, kesh::work::CreatePlanReq{.Title = "Ship the shop", .Repository = kShop, .Session = "ses_m", .Agent = "pm"});
  ASSERT_TRUE(plan) << plan.error().text();
  kesh::work::PutStepReq step;
  step.Plan = plan->ID;
  step.Key = "cart";
  step.Kind = "task";
  step.Title = "Build the cart";
  step.Brief = "The shop will have a cart.";
  step.Lane = "builder";
  step.Session = "ses_m";
  // The step's lane is the builder, so the roster names the builder too, as does the list given to
  // StartPlan.
  step.Roster = {"builder"};
  ASSERT_TRUE(b.store->Capabilities().plans->PutStep(bg, step));
  kesh::work::HumanRequest gate;
  ASSERT_TRUE(b.store->Capabilities().plans->AskToStart(bg, kesh::work::AskToStartReq{plan->ID, "ses_m", "pm"}, gate));
  kesh::work::AnswerReq yes;
  // The approval is addressed by a step name made from the plan's id and /set-in-motion, not by
  // anything read from gate.
  yes.Step = plan->ID + "/set-in-motion";
  yes.Options = {"approve"};
  yes.Via = "app";
  auto approved = b.store->Answer(bg, yes);
  ASSERT_TRUE(approved) << approved.error().text();
  kesh::work::Started started;
  ASSERT_TRUE(b.store->Capabilities().plans->StartPlan(
      bg,
      kesh::work::StartPlanReq{plan->ID, "ses_m", "pm", std::vector<std::string>{"builder"},
                               [&b](const Context& ctx, kesh::work::Draft d) { return b.store->Create(ctx, std::move(d)); }},
      started));
  b.now += kMinute;

  wire::Snapshot snap = b.e->Snapshot(b.now);
  const wire::Work* w = snap.Get<wire::Work>();
  ASSERT_NE(w, nullptr);
  SCOPED_TRACE(WorkJSON(*w));
  // One queue is expected because the loose task and the step's task share both agent and
  // repository.
  ASSERT_EQ(w->agents.size(), 1u);
  // Counting matters: without it the loop would pass when no task had been filed for the step.
  int stepped = 0;
  for (const wire::WorkTask& t : w->agents[0].tasks) {
    if (t.id == loose) {
      EXPECT_FALSE(t.plan_step);
      continue;
    }
    ASSERT_TRUE(t.plan_step) << t.id;
    EXPECT_EQ(t.plan_step->plan, plan->ID);
    EXPECT_EQ(t.plan_step->key, "cart");
    EXPECT_EQ(t.plan_step->title, "Build the cart");
    EXPECT_EQ(t.plan_step->plan_title, "Ship the shop");
    ++stepped;
  }
  EXPECT_EQ(stepped, 1);
}

TEST(WorkTopic, AnUnavailableOrUnreadableStoreShowsOneNoteAndNoQueues) {
  // No store and no kept error.
  {
    TempDir dir;
    engine::EngineOptions o;
    o.open_work = [](const config::Config&, const engine::WorkHooks&) {
      // With neither a handle nor an error there is nothing to quote, so the note falls back to
      // its general sentence.
      return engine::WorkOpened{nullptr, std::nullopt};
    };
    auto e = engine::Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures(std::move(o)));
    const wire::Snapshot snap = e->Snapshot(BoardT0());
    const wire::Work* w = snap.Get<wire::Work>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->note, "the work service is unavailable on this machine — no work is being offered.");
    EXPECT_TRUE(w->agents.empty());
    ASSERT_TRUE(e->Close());
  }
  // A kept open error.
  {
    TempDir dir;
    engine::EngineOptions o;
    o.open_work = [](const config::Config&, const engine::WorkHooks&) {
      // Here the open error was kept, and the note quotes it in the middle of the sentence.
      return engine::WorkOpened{nullptr, Error(Code::kIoError, "work: opening work.db: disk gone")};
    };
    auto e = engine::Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures(std::move(o)));
    const wire::Snapshot snap = e->Snapshot(BoardT0());
    const wire::Work* w = snap.Get<wire::Work>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->note,
              "the work service is unavailable: work: opening work.db: disk gone — no work is being offered.");
    ASSERT_TRUE(e->Close());
  }
  // Failed reads, through the store's failure seam.
  struct Case {
    std::string name;
    Error err;
    std::string note;
  };
  for (const Case& c : std::vector<Case>{
           {"unreadable", Error(Code::kIoError, "work: database is locked"),
            "the work service could not be read: engine: reading the work store: work: database is locked — "
            "what is shown may be stale."},
           {"unreachable", Error(kesh::work::kErrUnreachable),
            "the work service is unreachable — work is not being offered. (engine: reading the work store: the "
            "work service is unreachable)"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    engine::FakeWork* work = nullptr;
    auto e = engine::WithWork(dir.path(), &work);
    // The failure is set after the engine is built, so opening succeeds and just the read fails.
    work->fail = c.err;
    const wire::Snapshot snap = e->Snapshot(BoardT0());
    const wire::Work* w = snap.Get<wire::Work>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->note, c.note);
    EXPECT_TRUE(w->agents.empty());
    // The agent list is written, empty, never absent.
    const std::string json = WorkJSON(*w);
    // The JSON is checked as text because an empty list and an absent one look alike in the parsed
    // topic.
    EXPECT_NE(json.find("\"agents\":[]"), std::string::npos) << json;
    ASSERT_TRUE(e->Close());
  }
}

// Each read carries err_gen, the generation of the kept error at the time it was gathered. The
// test holds on to reads from before and after a failure and applies them by hand through
// workLockedWith, which fixes an order that would otherwise depend on timing.
TEST(WorkTopic, AKeptUnreachableErrorIsClearedOnlyByAReadThatBeganAfterIt) {
  TempDir dir;
  engine::FakeWork* work = nullptr;
  auto e = engine::WithWork(dir.path(), &work);
  work->topic.store = std::make_shared<const kesh::work::WorkTopic>();
  // The sentinel is wrapped under a prefix, so this also shows that it is recognised inside a
  // longer error.
  const Error unreachable = Wrap(Error(kesh::work::kErrUnreachable), "work: the hold look");

  // A read that began before the judge kept its failure does not clear it.
  engine::WorkRead before;
  {
    Lap lap(e->clock());
    wire::BuildTiming t;
    before = *e->Inputs().Gather(BoardT0(), t, lap).work;
  }
  // JudgeHolds records the failure after the first read was taken. That read was successful, but
  // it says nothing about the service after this moment, so applying it must leave the error in
  // place.
  e->Needs().JudgeHolds(Fail(unreachable));
  ASSERT_TRUE(e->WorkErr());
  e->WithLock([&] { (void)workLockedWith(*e, BoardT0(), nullptr, nullptr, nullptr, &before, nullptr); });
  ASSERT_TRUE(e->WorkErr());

  // The next successful read clears it.
  engine::WorkRead after;
  {
    Lap lap(e->clock());
    wire::BuildTiming t;
    after = *e->Inputs().Gather(BoardT0(), t, lap).work;
  }
  // The generations differ because an error was kept between the two reads; the newer one is
  // allowed to clear it.
  EXPECT_NE(after.err_gen, before.err_gen);
  e->WithLock([&] { (void)workLockedWith(*e, BoardT0(), nullptr, nullptr, nullptr, &after, nullptr); });
  EXPECT_FALSE(e->WorkErr());

  // Another kept failure is not cleared by a read without the unreachable
  // sentinel; a deadline is never kept.
  e->Needs().JudgeHolds(Fail(Code::kIoError, "work: disk gone"));
  Lap lap(e->clock());
  wire::BuildTiming t;
  // This read began after the disk error was kept and it succeeded, so its age is no obstacle. The
  // error stays because it is not the unreachable one.
  engine::WorkRead third = *e->Inputs().Gather(BoardT0(), t, lap).work;
  e->WithLock([&] { (void)workLockedWith(*e, BoardT0(), nullptr, nullptr, nullptr, &third, nullptr); });
  ASSERT_TRUE(e->WorkErr());
  EXPECT_EQ(e->WorkErr()->text(), "work: disk gone");
  // The deadline neither replaces the disk error nor clears it.
  e->Needs().JudgeHolds(Fail(Code::kDeadlineExceeded, "context deadline exceeded"));
  EXPECT_EQ(e->WorkErr()->text(), "work: disk gone");
  // A good status from JudgeHolds itself clears the kept error, whatever its kind.
  e->Needs().JudgeHolds(Status{});
  EXPECT_FALSE(e->WorkErr());
  ASSERT_TRUE(e->Close());
}

// A row counts as live because ended_at is left unset. The agent is an id such as agt_builder, not
// a name, and the working folder is for the caller to fill in.
wire::Session LiveRow(const std::string& id, const std::string& agent, const std::string& state = "working") {
  wire::Session s;
  s.id = id;
  s.agent = agent;
  s.status.state = state;
  return s;
}

TEST(WorkTopic, CapacityWordsFoldTheLiveSessionsOfEachQueue) {
  RealBoard b;
  b.File("Cache the prices", "builder", kShop);
  b.File("Proofread the guide", "reviewer", kDocs);
  b.AddAgent("agt_builder", "builder");
  // The store is read once and the result reused, so differences between the builds below come
  // from the sessions, declarations and folders alone.
  const engine::WorkRead read = b.Read();

  // No sessions topic: no capacity at all.
  std::shared_ptr<const wire::Work> w = b.Build(nullptr, read);
  for (const wire::WorkAgent& q : w->agents) {
    // An empty capacity means that sessions were not looked at, unlike offline, which means that
    // none was found for the queue.
    EXPECT_EQ(q.capacity, "");
    EXPECT_EQ(q.capacity_conflict, "");
  }
  EXPECT_TRUE(sessionCapacities(*b.e).empty());

  // A capped session of builder in the shop that declared " Available "
  // after the other's "draining": exhausted, with the conflict; the
  // reviewer has no live session: offline.
  const engine::RepositoryDirs dirs = {{"/src/shop", kShop}};
  wire::Sessions ses;
  ses.sessions = {LiveRow("ses_1", "agt_builder", "capped"), LiveRow("ses_2", "agt_builder")};
  for (wire::Session& s : ses.sessions) s.cwd = "/src/shop";
  // The declaration of ses_1 is one minute old and that of ses_2 an hour old, so the newer one
  // speaks for the queue. Its word is trimmed and lowered to available, and the cap on its session
  // then turns that into exhausted.
  const std::map<std::string, engine::Declaration> declared = {
      {"ses_1", {" Available ", b.now - kMinute}},
      {"ses_2", {"draining", b.now - kHour}},
  };
  w = b.Build(&ses, read, &declared, &dirs);
  ASSERT_EQ(w->agents.size(), 2u);
  EXPECT_EQ(w->agents[0].agent, "builder");
  EXPECT_EQ(w->agents[0].capacity, "exhausted");
  EXPECT_EQ(w->agents[0].capacity_conflict,
            "builder reports available; its session is capped — treating as exhausted.");
  EXPECT_EQ(w->agents[1].capacity, "offline");
  EXPECT_EQ(w->agents[1].capacity_conflict, "");
  const std::map<std::string, std::string> caps = sessionCapacities(*b.e);
  // The memo is kept for each session, not each queue: ses_2 keeps its own draining although the
  // queue as a whole is exhausted.
  EXPECT_EQ(caps, (std::map<std::string, std::string>{{"ses_1", "exhausted"}, {"ses_2", "draining"}}));

  // Outside any repository only the machine-wide room is touched.
  for (wire::Session& s : ses.sessions) s.cwd = "/elsewhere";
  w = b.Build(&ses, read, &declared, &dirs);
  // Both sessions are still live, but neither is in the shop now, so its queue has no one to serve
  // it.
  EXPECT_EQ(w->agents[0].capacity, "offline");

  // A build without a sessions topic clears the memo.
  (void)b.Build(nullptr, read);
  EXPECT_TRUE(sessionCapacities(*b.e).empty());
}

TEST(CapacityFold, DeclarationsAndCapsFoldIntoRooms) {
  engine::CapacityLookups look;
  std::map<std::string, engine::DeclaredCapacity> decl;
  // The lookup reads decl by reference, and the loop refills that map for each case. An id without
  // an entry gets an empty declaration.
  look.DeclaredFor = [&decl](const std::string& id) {
    auto it = decl.find(id);
    return it == decl.end() ? engine::DeclaredCapacity{} : it->second;
  };
  // The name comes back with a capital letter while the room is looked up as builder, so the fold
  // has to lower it.
  look.NameOf = [](const std::string& id) { return id == "agt_builder" ? std::string("Builder") : id; };
  // The second value tells whether the session can be used at all; false differs from a usable
  // session that has no repository.
  look.ReposOf = [](const wire::Session& s) -> std::pair<std::vector<std::string>, bool> {
    if (s.cwd == "/unusable") return {{}, false};
    return {{kShop}, true};
  };
  const Time t0 = BoardT0();
  struct Case {
    std::string name;
    std::vector<wire::Session> rows;
    std::map<std::string, engine::DeclaredCapacity> decl;
    engine::CapacityFold want;  // of (builder, shop)
  };
  // Both rows are capped, unlike the plain session beside them, so a cap that leaked into the
  // shop's room would change the available that the case expects.
  wire::Session unusable = LiveRow("ses_u", "agt_builder", "capped");
  unusable.cwd = "/unusable";
  wire::Session ended = LiveRow("ses_e", "agt_builder", "capped");
  ended.ended_at = t0;
  // In the later-declaration case, draining at one minute past t0 beats available at t0. In the
  // equal-times case both stand at t0 and the first row's exhausted stays, so a declaration must
  // be strictly later to replace another.
  for (const Case& c : std::vector<Case>{
           {"capped and declared available", {LiveRow("ses_1", "agt_builder", "capped")},
            {{"ses_1", {" Available ", t0}}},
            {"exhausted", "builder reports available; its session is capped — treating as exhausted."}},
           {"the later declaration wins",
            {LiveRow("ses_1", "agt_builder"), LiveRow("ses_2", "agt_builder")},
            {{"ses_1", {"draining", t0 + kMinute}}, {"ses_2", {"available", t0}}},
            {"draining", ""}},
           {"the first wins on equal times",
            {LiveRow("ses_1", "agt_builder"), LiveRow("ses_2", "agt_builder")},
            {{"ses_1", {"exhausted", t0}}, {"ses_2", {"available", t0}}},
            {"exhausted", ""}},
           {"no declaration", {LiveRow("ses_1", "agt_builder")}, {}, {"available", ""}},
           {"an unusable or ended session touches no room",
            {LiveRow("ses_1", "agt_builder"), unusable, ended}, {}, {"available", ""}},
       }) {
    SCOPED_TRACE(c.name);
    decl = c.decl;
    engine::CapacityFolds got = engine::foldCapacities(c.rows, look);
    // A room is keyed by the lowered agent name and the repository's key, not by the repository as
    // it was written.
    auto it = got.rooms.find({"builder", ::kesh::work::RepositoryKey(kShop)});
    ASSERT_NE(it, got.rooms.end());
    EXPECT_EQ(it->second, c.want);
    // A session in a repository also counts in the machine-wide room, whose repository is empty.
    EXPECT_TRUE(got.rooms.contains({"builder", ""}));
  }
  // A blank name would leave a hole in the sentence, so the words this agent stand in for it.
  EXPECT_EQ(engine::foldCapacityFor("  ", true, "available").Conflict,
            "this agent reports available; its session is capped — treating as exhausted.");
}

TEST(WorkTopic, WaitingReasons) {
  // This empty list goes to waitingReason in each case. The flag of the same name in Case is a
  // separate argument.
  const std::vector<std::string> known;
  struct Case {
    std::string name, agent, repo, id;
    bool known;
    SeenSet seen;
    std::string reason, waiting;
  };
  // An id that was found, or a sighting in that very repository, ends the wait. In the second case
  // the agent was seen under an empty repository and its name is known, yet it still waits,
  // because neither says it was in the shop. Without a repository a known name is enough. For
  // git:/src/shop/.git the sentence uses the folder name shop, while the second value keeps the
  // whole key.
  for (const Case& c : std::vector<Case>{
           {"seen in the repository", "Builder", kShop, "", false, {{"builder", ::kesh::work::RepositoryKey(kShop)}}, "",
            ""},
           {"not seen, no id", "Builder", kShop, "", true, {{"builder", ""}},
            "waiting — no agent named \"builder\" has been seen in shop", "github.com/acme/shop"},
           {"an id was found", "Builder", kShop, "agt_builder", true, {}, "", ""},
           {"a checkout without an origin", "builder", "git:/src/shop/.git", "", false, {},
            "waiting — no agent named \"builder\" has been seen in shop", "git:/src/shop/.git"},
           {"no repository, a known name", "builder", "", "", true, {}, "", ""},
           {"no repository, an unknown name", "builder", "", "", false, {},
            "waiting — no agent named \"builder\" has been seen", ""},
           {"a blank name", "  ", kShop, "", false, {}, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto [reason, waiting] = waitingReason(c.agent, c.repo, c.id, c.known, c.seen, known);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(waiting, c.waiting);
  }
}

TEST(WorkTopic, RowFieldsAtTheirEdges) {
  kesh::work::WorkTopic t;
  kesh::work::AgentWork a;
  a.Agent = "builder";
  // This row has no creation time, which must read as unknown: age 0 and no created_at, not an age
  // counted from the zero time.
  kesh::work::TaskRow zero{.ID = "T-1", .State = "ready"};
  kesh::work::TaskRow later{.ID = "T-2", .State = "ready"};
  // A creation time one hour ahead would give an age of -3600 seconds; the row must show 0.
  later.CreatedAt = BoardT0() + kHour;  // in the future
  // None done out of two is a real tally, so its zero has to be sent, unlike the absent tally of
  // the first row.
  later.Findings = kesh::work::FindingsTally{.Done = 0, .Total = 2};
  later.Issue = wire::WorkIssue{.repository = "acme/shop", .number = 4, .stale = true};
  // Copies the row before it and adds a read time to its issue. That is the sole difference that
  // matters here: stale is passed on for this row and dropped for the other.
  kesh::work::TaskRow read = later;
  read.ID = "T-3";
  read.Issue->read_at = BoardT0();
  a.Tasks = {zero, later, read};
  t.Agents = {a};
  wire::Work w = workTopicWith(t, BoardT0(), nullptr, nullptr);
  ASSERT_EQ(w.agents[0].tasks.size(), 3u);
  const wire::WorkTask& z = w.agents[0].tasks[0];
  EXPECT_EQ(z.age_s, 0);
  EXPECT_FALSE(z.created_at);
  EXPECT_FALSE(z.findings_done);
  EXPECT_FALSE(z.findings_total);
  EXPECT_FALSE(z.issue);
  const wire::WorkTask& l = w.agents[0].tasks[1];
  EXPECT_EQ(l.age_s, 0);
  EXPECT_EQ(l.findings_done, 0);
  EXPECT_EQ(l.findings_total, 2);
  ASSERT_TRUE(l.issue);
  EXPECT_FALSE(l.issue->stale);  // no read time
  EXPECT_TRUE(w.agents[0].tasks[2].issue->stale);
  // A card without members is sent with an empty list, and without waits
  // with no waits_on.
  t.FoldCards = {kesh::work::FoldCard{.ID = 7, .Repository = kShop, .Survivor = "T-1"}};
  const wire::Work cards = workTopicWith(t, BoardT0(), nullptr, nullptr);
  ASSERT_EQ(cards.fold_suggestions.size(), 1u);
  EXPECT_EQ(cards.fold_suggestions[0].id, 7);
  const std::string card_json = WorkJSON(cards);
  EXPECT_NE(card_json.find("\"members\":[]"), std::string::npos) << card_json;
  EXPECT_EQ(card_json.find("waits_on"), std::string::npos) << card_json;

  kesh::work::WorkTopic only_zero;
  only_zero.Agents = {a};
  only_zero.Agents[0].Tasks = {zero};
  const std::string json = WorkJSON(workTopicWith(only_zero, BoardT0(), nullptr, nullptr));
  EXPECT_EQ(json.find("created_at"), std::string::npos) << json;
  // The age is written even at zero, while an unknown creation time is left out altogether.
  EXPECT_NE(json.find("\"age_s\":0"), std::string::npos) << json;
}

// Tasks written over a board no longer held equal a fresh build, member by
// member: a member the build leaves unwritten would show the old board's.
TEST(WorkTopic, TasksWrittenOverASpareBoardEqualAFreshBuild) {
  // This row and bare are opposites: one fills the optional members and the attempts, the other
  // has just an id and a state. Writing either over the other shows a value left behind or one not
  // filled in.
  kesh::work::TaskRow full{.ID = "T-7",
                           .Title = "A title long enough to leave the string's own room",
                           .Summary = "A summary long enough to leave the string's own room",
                           .SummaryTier = "written",
                           .Repository = "remote:github.com/acme/shop-of-many-things",
                           .State = "active",
                           .Attempt = 2,
                           .HasCheckpoint = true,
                           .LeasedTo = "ses_0000000000aa11",
                           .ReservedFor = "reviewer-of-long-name",
                           .FoldedInto = "T-1",
                           .CreatedBy = "ses_0000000000bb22",
                           .CreatedAt = BoardT0() - kHour,
                           .AddendaCount = 3,
                           .IsContinuation = true};
  full.Issue = wire::WorkIssue{.repository = "acme/shop", .number = 4, .stale = true};
  full.Taken = wire::TakenBy{.logins = {"octo"}, .mac = "mac-1", .claimed_at = BoardT0()};
  full.FiledBy = wire::TaskFiledBy{.agent = "scribe", .login = "octo", .at = BoardT0()};
  full.Findings = kesh::work::FindingsTally{.Done = 1, .Total = 2};
  full.Attempts = {kesh::work::Attempt{.N = 1, .Session = "ses_0000000000cc33", .StartedAt = BoardT0() - kHour,
                                       .EndedAt = BoardT0(), .Outcome = "handed_off", .Note = "a note"},
                   kesh::work::Attempt{.N = 2, .Session = "ses_0000000000aa11", .StartedAt = BoardT0()}};
  const kesh::work::TaskRow bare{.ID = "T-8", .State = "ready"};
  // Makes one queue for each list of rows, named agent0, agent1 and so on, so a case can be
  // written as nested lists.
  auto board = [](std::vector<std::vector<kesh::work::TaskRow>> queues) {
    kesh::work::WorkTopic t;
    for (size_t i = 0; i < queues.size(); ++i) {
      kesh::work::AgentWork a;
      a.Agent = "agent" + std::to_string(i);
      a.Tasks = std::move(queues[i]);
      t.Agents.push_back(std::move(a));
    }
    return t;
  };
  // The spare's tasks also carry what the build adds after the rows.
  auto spare_of = [](wire::Work w) {
    std::vector<std::vector<wire::WorkTask>> lists;
    for (wire::WorkAgent& a : w.agents) {
      for (wire::WorkTask& task : a.tasks) {
        task.plan_step = wire::DetailPlanStep{.plan = "plan-1", .key = "k", .title = "step"};
        task.standing = wire::Standing{.word = "in hand", .line = "a line long enough to be on the heap"};
      }
      lists.push_back(std::move(a.tasks));
    }
    return lists;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<kesh::work::TaskRow>> old_board, new_board;
  };
  // The cases change the number of tasks as well as of queues. In the first, three old tasks give
  // way to two, so the third must disappear; in the second, one task must grow into five over two
  // queues.
  const std::vector<Case> cases = {
      {"full tasks written over by bare ones", {{full, full, full}}, {{bare, bare}}},
      {"bare tasks written over by full ones", {{bare}}, {{full, full}, {full, bare, full}}},
      {"more queues than the spare had", {{full}}, {{bare}, {full}, {bare, bare}}},
      {"fewer queues than the spare had", {{full}, {full, full}, {full}}, {{bare}}},
      {"an empty board", {{full, full}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The build may use up the spare it is given, so each case makes its own.
    std::vector<std::vector<wire::WorkTask>> spare =
        spare_of(workTopicWith(board(c.old_board), BoardT0(), nullptr, nullptr));
    const kesh::work::WorkTopic t = board(c.new_board);
    const wire::Work over = workTopicWith(t, BoardT0(), nullptr, nullptr, nullptr, &spare);
    const wire::Work fresh = workTopicWith(t, BoardT0(), nullptr, nullptr);
    EXPECT_TRUE(over == fresh);
    // The value comparison above reports just true or false; comparing the JSON as well prints
    // both texts when they differ.
    EXPECT_EQ(WorkJSON(over), WorkJSON(fresh));
  }
}

// A store that offers the four passes and records what they were given.
class PassesWork : public engine::WorkHandle,
                   public kesh::work::Housekeeper,
                   public kesh::work::LeftRemovalSettler {
 public:
  // Each pass adds one entry to ran and one to deadlines, so the two lists match by position.
  std::vector<std::string> ran;
  std::vector<std::optional<Time>> deadlines;
  bool fail_drafts = false;
  engine::WorkCapabilities Capabilities() override {
    engine::WorkCapabilities c;
    c.housekeeper = this;
    c.left_removals = this;
    return c;
  }
  Status Housekeep(const Context& ctx, Time) override {
    ran.push_back("drafts");
    deadlines.push_back(ctx.Deadline());
    // The pass is recorded before it fails, so a failed pass still shows in ran.
    if (fail_drafts) return Fail(Code::kIoError, "work: database is locked");
    return {};
  }
  Status SettleLeftRemovals(const Context& ctx, Time) override {
    ran.push_back("left removals");
    deadlines.push_back(ctx.Deadline());
    return {};
  }
};

TEST(ScanWork, EachPassRunsUnderTheOneDeadlineAndAFailureStopsNoOther) {
  TempDir dir;
  PassesWork* work = nullptr;
  engine::EngineOptions o;
  o.open_work = [&work](const config::Config&, const engine::WorkHooks&) {
    auto w = std::make_unique<PassesWork>();
    work = w.get();
    return engine::WorkOpened{std::move(w), std::nullopt};
  };
  auto e = engine::Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures(std::move(o)));
  std::vector<std::string> logged;
  // The log is captured through the engine's seam, so the exact lines can be compared.
  e->Seams().SetWorkLog([&logged](std::string_view line) { logged.emplace_back(line); });
  work->fail_drafts = true;
  e->Needs().ScanWork(BoardT0());
  EXPECT_EQ(work->ran, (std::vector<std::string>{"drafts", "left removals"}));
  ASSERT_EQ(work->deadlines.size(), 2u);
  // Two missing deadlines would compare equal, so the first is checked to exist before the
  // comparison.
  ASSERT_TRUE(work->deadlines[0]);
  // Equal times show that the deadline was set once for the whole scan; one set for each pass
  // would fall later for the second.
  EXPECT_EQ(work->deadlines[0], work->deadlines[1]);
  // The failing pass leaves a single line, ending in a line break, and the pass that went well
  // leaves none.
  EXPECT_EQ(logged, (std::vector<std::string>{"kesh: the drafts' pass did not finish: work: database is locked\n"}));
  ASSERT_TRUE(e->Close());
}

TEST(ScanWork, AStoreOfferingNoPassesDoesNothingAndLogsNothing) {
  TempDir dir;
  engine::FakeWork* work = nullptr;
  auto e = engine::WithWork(dir.path(), &work);
  std::vector<std::string> logged;
  e->Seams().SetWorkLog([&logged](std::string_view line) { logged.emplace_back(line); });
  e->Needs().ScanWork(BoardT0());
  EXPECT_TRUE(logged.empty());
  ASSERT_TRUE(e->Close());
}

// The store's own drafts' rule: a draft whose filing session ended without
// asking about it gets Kesh's question, which the next board shows.
TEST(ScanWork, TheRealStoreAsksAboutADraftNobodyAskedAbout) {
  // The draft is looked at twice: first while its filing session is live, when it has no question,
  // then after that session has ended and a scan has run.
  RealBoard b;
  std::vector<std::string> logged;
  b.e->Seams().SetWorkLog([&logged](std::string_view line) { logged.emplace_back(line); });
  const std::string d = b.File("Split the cart", "builder", kShop, /*draft=*/true);
  {
    const wire::Snapshot first = b.e->Snapshot(b.now);
    ASSERT_NE(first.Get<wire::Work>(), nullptr);
    ASSERT_EQ(first.Get<wire::Work>()->agents.at(0).drafts.size(), 1u);
    EXPECT_TRUE(first.Get<wire::Work>()->agents.at(0).questions.empty());
  }
  b.now += 2 * kHour;
  // The flag must be set before the scan, since the store asks about the session during the pass.
  b.filer_ended = true;
  b.e->Needs().ScanWork(b.now);
  // The message is evaluated just on failure, when the log has at least one line, so front() is
  // never called on an empty list.
  EXPECT_TRUE(logged.empty()) << logged.front();
  const wire::Snapshot snap = b.e->Snapshot(b.now);
  const wire::Work* w = snap.Get<wire::Work>();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->agents.size(), 1u);
  ASSERT_EQ(w->agents[0].questions.size(), 1u) << WorkJSON(*w);
  // The question hangs on the draft's own id, as questions about tasks hang on theirs.
  EXPECT_EQ(w->agents[0].questions[0].task, d);
  EXPECT_EQ(w->agents[0].questions[0].asked_by, "Kesh");
}

}  // namespace
}  // namespace kesh::topics::work

namespace kesh::topics::work {
namespace {

// Four tasks differ in what they carry: a reference, a plain path, a path with a count of further
// ones, and a touched path. The build remembers facts for three of them, leaving out the one with
// nothing but plain paths.
TEST(WorkTopic, TaskFactsKeepRefsTouchedPathsOrAMoreCountButNotBarePaths) {
  TempDir dir;
  engine::FakeWork* work = nullptr;
  auto e = engine::WithWork(dir.path(), &work);
  auto t = std::make_shared<kesh::work::WorkTopic>();
  kesh::work::AgentWork a;
  a.Agent = "builder";
  kesh::work::TaskRow refs{.ID = "T-1", .State = "ready"};
  refs.Refs = {kesh::work::Ref{.Kind = "pr", .Repo = "acme/shop", .ID = "4"}};
  kesh::work::TaskRow bare{.ID = "T-2", .State = "ready"};
  bare.Paths = {"src/a.cpp"};
  kesh::work::TaskRow more{.ID = "T-3", .State = "ready"};
  more.Paths = {"src/b.cpp"};
  // The count is what earns this task its place. Its one listed path is then kept along with it,
  // although the same kind of path alone is not enough for T-2.
  more.PathsMore = 2;
  kesh::work::TaskRow touched{.ID = "T-4", .State = "ready"};
  touched.Touched = {kesh::work::Path{.Path = "src/c.cpp"}};
  a.Tasks = {refs, bare, more, touched};
  t->Agents = {a};
  work->topic.store = t;
  (void)e->Snapshot(BoardT0());
  std::map<std::string, taskAbout> facts = taskFacts(*e);
  std::vector<std::string> ids;
  for (const auto& [id, _] : facts) ids.push_back(id);
  // The ids come out of a map and so are sorted. They are collected before facts is indexed below,
  // because indexing adds an empty entry for an id that is missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"T-1", "T-3", "T-4"}));
  EXPECT_EQ(facts["T-3"].PathsMore, 2);
  EXPECT_EQ(facts["T-3"].Paths, (std::vector<std::string>{"src/b.cpp"}));
  EXPECT_EQ(facts["T-1"].Refs.size(), 1u);

  // A failed read keeps the last successful build's facts.
  work->fail = Error(Code::kIoError, "work: database is locked");
  (void)e->Snapshot(BoardT0());
  // The failing build must leave the three facts as they were; clearing them would lose what is
  // known about tasks while the store is locked.
  EXPECT_EQ(taskFacts(*e).size(), 3u);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::topics::work
