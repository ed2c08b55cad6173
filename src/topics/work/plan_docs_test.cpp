// A plan's documents over a real work.db, a real outputs.db and a real git
// repository with two linked worktrees.
#include "topics/work/plan_docs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outputs/store.h"
#include "planview/inputs.h"
#include "registry/model.h"
#include "repos/worktrees.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::topics::work {
namespace {

namespace pdtfs = std::filesystem;

// The identity is passed on the command line, so commits work on a machine without a git
// configuration. A failed assertion leaves this helper but not its caller, and git's own output is
// discarded, so the message shows the command.
void PdGit(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Puts the process-wide worktree lister back when a test replaced it.
struct PdListerGuard {
  // Saved when the guard is constructed, so the guard has to be declared before the lister is
  // replaced.
  outputs::ListWorktreesFn saved = outputs::ListWorktrees();
  ~PdListerGuard() { outputs::ListWorktrees() = saved; }
};

// Each test gets a fresh repository on main, two linked worktrees and a registry whose one agent
// is declared in the main checkout. both.md is committed before the worktrees are added, so all
// three checkouts hold it; docs/only.md is written into wt1 afterwards and exists nowhere else.
// That difference decides which of the two refs gets a file link.
class PlanDocsReal : public kesh::work::testdata::PlanFixture {
 public:
  void SetUp() override {
    PlanFixture::SetUp();
    main_ = tmp_.Sub("shop");
    pdtfs::create_directories(main_);
    PdGit(main_, "init -q -b main");
    // Gives the repository its identity, github.com/acme/shop; the git commands of this set-up
    // never contact the remote.
    PdGit(main_, "remote add origin https://github.com/acme/shop.git");
    ::kesh::testing::WriteFile(main_ + "/both.md", "x");
    ::kesh::testing::WriteFile(main_ + "/.kesh/agent.toml", "name = \"builder\"\n");
    PdGit(main_, "add -A");
    PdGit(main_, "commit -q -m one");
    // Has to follow the commit, since both new branches start from it.
    PdGit(main_, "worktree add -q -b one '" + tmp_.Sub("wt1") + "'");
    PdGit(main_, "worktree add -q -b two '" + tmp_.Sub("wt2") + "'");
    ::kesh::testing::WriteFile(tmp_.Sub("wt1") + "/docs/only.md", "only");
    auto agent = std::make_shared<registry::Agent>();
    agent->ID = "a1";
    agent->Name = "builder";
    agent->Declared = true;
    // planLocations starts from this path: its declaring folder leads to the checkout and so to
    // the other worktrees.
    agent->DeclaredIn = main_ + "/.kesh/agent.toml";
    reg_.Agents["a1"] = agent;
    auto o = outputs::Store::Open(tmp_.Sub("state"));
    ASSERT_TRUE(o) << o.error().text();
    outs_ = std::move(*o);
  }

  void ClaimAs(const std::string& task, const std::string& session) {
    lease.reset();
    kesh::work::ClaimReq r;
    r.Task = task;
    r.Repository = kesh::work::testdata::kPlanRepo;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  void Announce(const std::string& id, const std::string& kind, const std::string& ref, const std::string& session,
                Time at) {
    Status s = outs_->Update([&](outputs::State& st) {
      auto a = std::make_shared<outputs::Announced>();
      a->ID = id;
      a->Kind = kind;
      a->Ref = ref;
      a->Session = session;
      a->Agent = "builder";
      a->At = at;
      a->Source = "announce";
      // The map is optional and must exist before it is indexed; one that is already there keeps
      // its entries.
      if (!st.Announced) st.Announced.emplace();
      (*st.Announced)[id] = a;
    });
    ASSERT_TRUE(s) << s.error().text();
  }
  kesh::work::PlanView View(const std::string& plan) {
    lease.reset();
    Result<kesh::work::PlanView> v = store->Capabilities().plans->GetPlan(Context::Background(), plan);
    EXPECT_TRUE(v) << v.error().text();
    // A function that returns a value cannot use a fatal assertion, so a failed read is recorded
    // and an empty view goes back.
    return v ? *v : kesh::work::PlanView{};
  }
  // Builds the inputs as planDocsInOf does, but from the fixture's store, registry and outputs
  // instead of an engine. located counts the runs of the lookup, not the refs asked for. The
  // lookup keeps this pointer and the fixture, so the answer must not outlive either.
  planview::planDocsInAnswer Inputs(const kesh::work::PlanView& v, int* located = nullptr) {
    lease.reset();
    planview::locateFn locate = locateOnce([this, located, repo = v.Plan.Repository] {
      if (located != nullptr) ++*located;
      return planLocations(Context::Background(), &reg_, repo);
    });
    return planview::planDocsInFrom(Context::Background(), store.get(), v, outs_->Snapshot(), locate,
                                    planDocLinks());
  }

  // P-1: task steps a and b, then the hand-off "hand" after both. a's task
  // announced a pull request and finished with a file, an issue and a note;
  // b's task failed as cannot be done, and c, filed later, names it.
  void PlantPlan() {
    ta_ = FileFor("a", kesh::work::testdata::kPlanRepo);
    tb_ = FileFor("b", kesh::work::testdata::kPlanRepo);
    tc_ = FileFor("c", kesh::work::testdata::kPlanRepo);
    now = kesh::work::testdata::PlanStart() + kHour;
    ClaimAs(ta_, "ses_a");
    // One minute after the claim and one before the completion, so the announcement falls within
    // the attempt of ses_a.
    Announce("ann1", "pull_request", "https://github.com/acme/shop/pull/41", "ses_a", now + kMinute);
    now += 2 * kMinute;
    lease.reset();
    auto done = store->Complete(
        Context::Background(),
        kesh::work::CompleteReq{ta_, "ses_a", {"docs/only.md", "https://github.com/acme/shop/issues/3", "both.md"},
                          "Notes are at https://notes.example/cache for the owner.", {}});
    ASSERT_TRUE(done) << done.error().text();
    ClaimAs(tb_, "ses_b");
    now += kMinute;
    lease.reset();
    auto failed = store->Fail(Context::Background(),
                              kesh::work::FailReq{tb_, "ses_b", "CANNOT BE DONE AS WRITTEN: the API (v2.) is gone. Use v3."});
    ASSERT_TRUE(failed) << failed.error().text();
    Plan("P-1", "in_motion", kesh::work::testdata::PlanStart());
    Step("P-1", "a", "task", 1, "task_id = '" + ta_ + "'");
    Step("P-1", "b", "task", 2, "task_id = '" + tb_ + "'");
    Step("P-1", "hand", "handoff", 3);
    // c is linked to b by the id of b's task in its details, and it is created an hour after b
    // failed.
    Step("P-1", "c", "task", 4,
         "task_id = '" + tc_ + "', details = 'Take over from " + tb_ + " with v3.', created_at = '" +
             kesh::work::stamp(now + kHour) + "'");
    // The hand-off follows a and b; c gets no edge, so it adds nothing to the inputs of the
    // hand-off.
    Edge("P-1", "hand", "a");
    Edge("P-1", "hand", "b");
  }

  ::kesh::testing::TempDir tmp_;
  std::string main_;
  registry::State reg_;
  std::unique_ptr<outputs::Store> outs_;
  std::string ta_, tb_, tc_;
};

TEST_F(PlanDocsReal, DocumentsInputsAndReplacementOfAStoredPlan) {
  PlantPlan();
  const kesh::work::PlanView v = View("P-1");
  int located = 0;
  planview::planDocsInAnswer in = Inputs(v, &located);
  ASSERT_FALSE(in.err);
  wire::PlanDetail detail;
  // The rows carry just a key, so whatever else is checked on them later was filled in by
  // attachPlanDocs. c has no row, and b's row must still name it.
  for (const char* key : {"a", "b", "hand"}) {
    wire::PlanStepRow row;
    row.key = key;
    detail.steps.push_back(row);
  }
  planview::planDocs docs = planview::attachPlanDocs(detail, v, in.in);
  std::vector<std::string> got;
  for (const wire::PlanDocument& d : detail.documents)
    got.push_back(d.kind + " " + d.source + " " + d.ref + " -> " + d.url);
  // The temp folder may lie behind a symbolic link; canonical gives the resolved path, which is
  // the one the file link carries.
  const std::string only = "file://" + pdtfs::canonical(tmp_.Sub("wt1") + "/docs/only.md").string();
  // The order counts: the completion's outputs as they were given, then the address named in its
  // note, then the announced pull request. The issue address from the completion gets no entry.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "document completion_output docs/only.md -> " + only,
                     "document completion_output both.md -> ",  // in every worktree
                     "document named https://notes.example/cache -> https://notes.example/cache",
                     "pr announced https://github.com/acme/shop/pull/41 -> https://github.com/acme/shop/pull/41",
                 }));
  EXPECT_EQ(detail.documents_count, 4);
  // Two refs with no scheme asked for the worktrees; they were listed once.
  EXPECT_EQ(located, 1);

  const wire::PlanInputs& hand = detail.steps[2].inputs;
  EXPECT_EQ(hand.inputs_label, "From the steps before it");
  // As many as the plan has documents, since all four go back to a's task.
  EXPECT_EQ(hand.inputs.size(), 4u);

  ASSERT_TRUE(detail.steps[1].replaced_by);
  EXPECT_EQ(detail.steps[1].replaced_by->step, "c");
  // The reason starts after the "CANNOT BE DONE AS WRITTEN: " prefix and is one sentence long. The
  // full stop in "(v2.)" is followed by a bracket and does not end it; the one after "gone" does,
  // so "Use v3." is left out.
  EXPECT_EQ(detail.steps[1].replaced_by->reason, "the API (v2.) is gone.");
  EXPECT_EQ(detail.steps[1].replaced_by->card, tb_ + " \u00b7 replaced by " + tc_);
  EXPECT_FALSE(detail.steps[0].replaced_by);

  // The task detail of b: its step is replaced; the start gate's is not.
  lease.reset();
  auto facts = store->Capabilities().plan_task_facter->PlanTaskFacts(Context::Background(), {tb_});
  ASSERT_TRUE(facts) << facts.error().text();
  kesh::work::Detail d;
  d.Task.ID = tb_;
  d.Task.State = "failed";
  d.PlanStep = kesh::work::DetailPlanStep{"P-1", "b", "Step b", "plan P-1", std::nullopt};
  lease.reset();
  // d was filled by hand with its task and plan step, so the replacement checked below has to come
  // from this call, which can read the plan through the plans capability.
  planview::attachTaskDocs(Context::Background(), &d, &facts->Tasks.at(tb_), {}, store->Capabilities().plans, nullptr, {},
                           planDocLinks());
  ASSERT_TRUE(d.PlanStep->ReplacedBy);
  EXPECT_EQ(d.PlanStep->ReplacedBy->Line, "replaced by Step c (" + tc_ + ")");
  EXPECT_EQ(docs.byTask.count(ta_), 1u);
}

TEST_F(PlanDocsReal, NoFileLinkWhenTheWorktreesCannotBeListed) {
  PlantPlan();
  // Its destructor restores the lister even when a fatal assertion leaves the test early, so later
  // tests list real worktrees.
  PdListerGuard guard;
  outputs::ListWorktrees() = [](const Context&, const std::string&) -> Result<std::vector<outputs::Worktree>> {
    return std::unexpected(Error("git worktree list: exit status 128"));
  };
  // Nothing has been listed yet at this point; the failing lister is met when attachPlanDocs asks
  // for the first ref without a scheme.
  const kesh::work::PlanView v = View("P-1");
  planview::planDocsInAnswer in = Inputs(v);
  wire::PlanDetail detail;
  planview::attachPlanDocs(detail, v, in.in);
  ASSERT_FALSE(detail.documents.empty());
  EXPECT_EQ(detail.documents[0].ref, "docs/only.md");
  EXPECT_EQ(detail.documents[0].url, "");
  // Called directly to see what the empty link hides: the repository is set before the listing, so
  // it survives the failure while the trees stay empty.
  detailLocations loc = planLocations(Context::Background(), &reg_, kesh::work::testdata::kPlanRepo);
  EXPECT_TRUE(loc.trees.empty());
  EXPECT_EQ(loc.repo, "github.com/acme/shop");
}

TEST_F(PlanDocsReal, LocationsNeedAnAgentDeclaredInThePlansRepository) {
  detailLocations found = planLocations(Context::Background(), &reg_, kesh::work::testdata::kPlanRepo);
  // The main checkout plus wt1 and wt2.
  EXPECT_EQ(found.trees.size(), 3u);
  // The first value is compared with the agent's repository and does not match; the second trims
  // to nothing and returns before any agent is looked at.
  for (const std::string repo : {"remote:github.com/acme/other", "  "}) {
    detailLocations none = planLocations(Context::Background(), &reg_, repo);
    EXPECT_TRUE(none.trees.empty());
    EXPECT_EQ(none.reason, "Kesh cannot identify this plan's repository on this machine.");
  }
  EXPECT_TRUE(planLocations(Context::Background(), nullptr, kesh::work::testdata::kPlanRepo).trees.empty());
  // A relative path that climbs out of the worktrees never gets a link.
  planview::locateFn locate = locateOnce([this] {
    return planLocations(Context::Background(), &reg_, kesh::work::testdata::kPlanRepo);
  });
  ::kesh::testing::WriteFile(tmp_.Sub("secret.md"), "s");
  // The file does exist beside the checkouts, so the empty answer is not due to a missing file.
  EXPECT_EQ(locate("../secret.md"), "");
  EXPECT_EQ(locate("both.md"), "");  // in every worktree: no single file
}

TEST_F(PlanDocsReal, AFailedFactsReadLeavesOwnAndSuppliedDocuments) {
  PlantPlan();
  Run("UPDATE plan_steps SET supplied_ref = 'docs/given.md', supplied_at = '" +
      kesh::work::stamp(kesh::work::testdata::PlanStart() + 3 * kHour) + "' WHERE plan_id = 'P-1' AND key = 'hand'");
  // Read before the table is renamed, so that the plan itself loads and the facts read is what
  // fails.
  const kesh::work::PlanView v = View("P-1");
  Run("ALTER TABLE attempts RENAME TO attempts_gone");
  planview::planDocsInAnswer in = Inputs(v);
  // The error comes along with inputs that can still be used, and in.in is passed on below.
  ASSERT_TRUE(in.err);
  wire::PlanDetail detail;
  planview::attachPlanDocs(detail, v, in.in);
  // What a's task produced depends on the facts read and is gone; the supplied ref is stored on
  // the plan step itself.
  ASSERT_EQ(detail.documents.size(), 1u);
  EXPECT_EQ(detail.documents[0].source, "supplied");
  EXPECT_EQ(detail.documents[0].step, "hand");
}

TEST_F(PlanDocsReal, ConcurrentCallersLocateOnce) {
  // Atomic, so that a second run of the lookup would be counted properly and not race.
  std::atomic<int> calls{0};
  planview::locateFn locate = locateOnce([&] {
    ++calls;
    return planLocations(Context::Background(), &reg_, kesh::work::testdata::kPlanRepo);
  });
  // Sized before the threads start: each one writes its own element, so no lock is needed, and the
  // values are read after the joins.
  std::vector<std::string> urls(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { urls[i] = locate("docs/only.md"); });
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
  // Callers that waited for the lookup must get the same link as the one that ran it.
  for (const std::string& u : urls) EXPECT_TRUE(u.starts_with("file://")) << u;
}

}  // namespace
}  // namespace kesh::topics::work
