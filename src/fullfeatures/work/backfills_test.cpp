// The repository and summary backfills over a real work.db, a real
// registry.db and real git checkouts; the model is a replaceable runner or
// the compiled fake runtime.
#include "topics/work/backfills.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "fullfeatures/testing/work_engine.h"
#include "daemon/testing/engine_features.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "registry/store.h"
#include "runtimes/testing/fake_runtime.h"
#include "store/db.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "workbridge/repository_index.h"

namespace kesh::topics::work {
namespace {

using kesh::testing::TempDir;

// The fixed start shared by the fixture's clock and the filing times of its tasks, so a test moves
// a pass forward by adding to it instead of waiting.
Time FillT0() { return FromCivil(2026, 8, 3, 9, 0, 0); }

// An engine over real stores in one temporary directory that can be closed and opened again
// mid-test. The directory, the log, the index count and the settings outlive Close, so a second
// Open finds the same work.db and picks up changed settings. The callbacks capture this, so the
// object has to stay where it was built.
struct Backfilled {
  TempDir dir;
  Time now = FillT0();
  bool goals = true;
  Duration goal_interval{};
  kesh::work::SQLite* store = nullptr;
  std::unique_ptr<engine::Engine> e;
  std::mutex mu;  // the log and the lease, touched from model calls too
  std::vector<std::string> log;
  // A second connection to the engine's own work.db, through which the helpers run raw SQL past
  // the store's API. It is used under mu because a model call may count rows while the test thread
  // is in the database.
  std::optional<store::Pool::Lease> lease;
  int index_builds = 0;

  Backfilled() { Open(); }
  ~Backfilled() { Close(); }

  void Open() {
    engine::EngineOptions o;
    o.open_work = [this](const config::Config&, const engine::WorkHooks&) {
      kesh::work::Options wo;
      wo.Now = [this] { return now; };
      auto s = kesh::work::SQLite::Open(path::Join({dir.path(), "work.db"}), std::move(wo));
      EXPECT_TRUE(s) << s.error().text();
      if (!s) return engine::WorkOpened{nullptr, s.error()};
      // The raw pointer is taken before the move below hands ownership to the WorkStore; the
      // object itself stays put, so the pointer is good until the engine closes.
      store = s->get();
      return engine::WorkOpened{std::make_unique<engine::WorkStore>(std::move(*s)), std::nullopt};
    };
    config::Config cfg = engine::ConfigIn(dir.path());
    cfg.Goals = goals;
    cfg.GoalInterval = goal_interval;
    e = engine::Engine::New(std::move(cfg), engine::WithFeatures(std::move(o)));
    (void)e->Needs().RepositoryFiller();  // opens the store
    // A fatal failure here leaves Open but not the test that called it, since the constructor
    // carries on.
    ASSERT_NE(store, nullptr);
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    lease.emplace(std::move(*c));
    // The seams are looked up by engine, so a reopened one needs its test's resolve and runner
    // installed again; the log and the index counter are put back here.
    BackfillSeams& s = BackfillSeamsOf(*e);
    s.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    };
    s.on_index = [this] { ++index_builds; };
  }
  // The lease goes back first, while the store it came from still exists; only then is the engine
  // closed. A second call does nothing, as the destructor relies on when a test has closed by
  // hand.
  void Close() {
    lease.reset();
    if (e) {
      EXPECT_TRUE(e->Close());
    }
    e.reset();
    store = nullptr;
  }

  // Makes a checkout whose origin remote gives it its identity: "shop" is expected to resolve to
  // remote:github.com/acme/shop.
  std::string Checkout(const std::string& name) {
    const std::string root = dir.Sub("src/" + name);
    kesh::testing::InitRepo(root);
    kesh::testing::Git(root, {"remote", "add", "origin", "https://github.com/acme/" + name + ".git"});
    return root;
  }
  // Records an agent as declared inside the checkout. Only the path is stored; no agent.toml is
  // written here. Two ids with the same name make one agent declared in two places.
  void Declare(const std::string& id, const std::string& name, const std::string& checkout) {
    ASSERT_TRUE(e->Reg()->Model().Update([&](registry::State& st) {
      registry::Agent a;
      a.ID = id;
      a.Name = name;
      a.DeclaredIn = checkout + "/.kesh/agent.toml";
      st.Agents[id] = std::make_shared<const registry::Agent>(a);
      st.Touch(id);
    }));
  }
  void SessionIn(const std::string& id, const std::string& cwd) {
    ASSERT_TRUE(e->Reg()->Model().Update([&](registry::State& st) {
      auto s = std::make_shared<registry::Session>();
      s->ID = id;
      s->Cwd = cwd;
      st.Sessions[id] = s;
      st.Touch(id);
    }));
  }
  // A task filed before tasks carried a repository.
  void OldTask(const std::string& id, const std::string& agent, const std::string& by, int minute,
               const std::string& title = "", const std::string& description = "") {
    // The INSERT names no repository column, which leaves it NULL, the state the repository
    // backfill looks for. minute sets the filing order through created_at. An empty title becomes
    // "title of" the id, so a task with no words at all needs Blank afterwards.
    std::lock_guard lock(mu);
    auto r = (**lease).Run(
        "INSERT INTO tasks (id, title, description, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, 'me', 'ready', ?, ?, ?)",
        id, title.empty() ? "title of " + id : title, description, agent, by,
        kesh::work::stamp(FillT0() + minute * kMinute), kesh::work::stamp(FillT0()));
    ASSERT_TRUE(r) << r.error().text();
  }
  void Blank(const std::string& id) {
    std::lock_guard lock(mu);
    ASSERT_TRUE((**lease).Run("UPDATE tasks SET title = '', description = '' WHERE id = ?", id));
  }
  std::string Column(const std::string& id, const std::string& column) {
    std::lock_guard lock(mu);
    auto st = (**lease).Prepare("SELECT COALESCE(" + column + ", '') FROM tasks WHERE id = ?");
    if (!st) return "<error>";
    st->BindAll(id);
    Result<bool> row = st->Step();
    return row && *row ? st->Text(0) : "<none>";
  }
  // A failed query gives -1, which no COUNT can return, so it cannot pass for an empty result.
  int64_t Count(const std::string& sql) {
    std::lock_guard lock(mu);
    auto n = (**lease).QueryInt64(sql);
    return n ? *n : -1;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
};

// solo is declared in one checkout, so T-1 goes there although its session ran elsewhere. twin is
// declared in two, so the filing session's directory decides: T-2 to shop, T-5 to docs, and T-3
// stays open because its session was in neither. ghost is declared nowhere, so T-4 stays open even
// though its session was in shop.
TEST(RepositoryBackfill, PlacesWhereTheTaskProvablyBelongs) {
  Backfilled b;
  const std::string shop = b.Checkout("shop"), docs = b.Checkout("docs");
  const std::string kShop = "remote:github.com/acme/shop", kDocs = "remote:github.com/acme/docs";
  b.Declare("agt_solo", "solo", shop);
  b.Declare("agt_twin", "twin", shop);
  b.Declare("agt_twin@docs", "twin", docs);
  b.SessionIn("ses_shop", shop + "/sub");
  b.SessionIn("ses_docs", docs);
  b.SessionIn("ses_away", b.dir.Sub("elsewhere"));
  b.OldTask("T-1", "solo", "ses_away", 1);
  b.OldTask("T-2", "Twin", "ses_shop", 2);
  b.OldTask("T-3", "twin", "ses_away", 3);
  b.OldTask("T-4", "ghost", "ses_shop", 4);
  b.OldTask("T-5", "twin", "ses_docs", 5);

  // The last argument asks for a dry run: the full report is made, yet Written is 0 and all five
  // rows are still NULL afterwards.
  auto dry = BackfillRepositories(*b.e, Context::Background(), b.now, true);
  ASSERT_TRUE(dry) << dry.error().text();
  EXPECT_EQ(dry->Considered, 5);
  EXPECT_EQ(dry->ByRule, (std::map<std::string, int>{
                             {"declared_in_one", 1}, {"filing_session_among_candidates", 2}, {"unresolved", 2}}));
  EXPECT_EQ(dry->Unresolved, (std::vector<std::string>{"T-3", "T-4"}));
  // "Twin" and "twin" are counted as one agent with three tasks. Its outcomes differ, so the rule
  // reads "mixed" and no single repository is given.
  EXPECT_EQ(dry->ByAgent, (std::vector<RepositoryBackfillAgent>{
                              {"ghost", "", false, "unresolved", 1},
                              {"solo", kShop, false, "declared_in_one", 1},
                              {"twin", "", true, "mixed", 3},
                          }));
  EXPECT_EQ(dry->Written, 0);
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM tasks WHERE repository IS NULL"), 5);

  // The real pass reports true because it placed something; a pass that places nothing returns
  // false, as the next test shows.
  EXPECT_TRUE(BackfillRepositoriesPass(*b.e, Context::Background(), b.now));
  EXPECT_EQ(b.Column("T-1", "repository"), kShop);
  EXPECT_EQ(b.Column("T-2", "repository"), kShop);
  EXPECT_EQ(b.Column("T-5", "repository"), kDocs);
  EXPECT_EQ(b.Column("T-3", "repository"), "");
  EXPECT_EQ(b.Column("T-4", "repository"), "");
  EXPECT_EQ(b.Log(), (std::vector<std::string>{"kesh: work: 5 tasks had no repository; 3 placed, 2 left alone "
                                               "(`kesh work backfill --dry-run` explains)"}));
}

// The number of index builds shows whether a pass did the costly work, since a skipped pass and a
// fruitless one both return false. The passes are 61 seconds apart, just past the interval, so a
// skip at those times comes from the settled set and not from the timer.
TEST(RepositoryBackfill, SettledSetsAreSkippedUntilSomethingCouldChange) {
  Backfilled b;
  const std::string shop = b.Checkout("shop");
  b.Declare("agt_solo", "solo", shop);
  b.OldTask("T-1", "ghost", "", 1);
  b.OldTask("T-2", "ghost", "", 2);
  const Context& ctx = Context::Background();

  EXPECT_FALSE(BackfillRepositoriesPass(*b.e, ctx, b.now));  // places nothing, remembers both
  EXPECT_EQ(b.index_builds, 1);
  EXPECT_FALSE(BackfillRepositoriesPass(*b.e, ctx, b.now + 30 * kSecond));  // not due
  EXPECT_FALSE(BackfillRepositoriesPass(*b.e, ctx, b.now + 61 * kSecond));  // due, settled
  EXPECT_EQ(b.index_builds, 1);

  b.OldTask("T-3", "ghost", "", 3);  // a new awaiting task changes the set
  EXPECT_FALSE(BackfillRepositoriesPass(*b.e, ctx, b.now + 122 * kSecond));
  EXPECT_EQ(b.index_builds, 2);
  EXPECT_FALSE(BackfillRepositoriesPass(*b.e, ctx, b.now + 183 * kSecond));
  EXPECT_EQ(b.index_builds, 2);

  // The fingerprint covers the declarations, so a change there reopens a settled set even when the
  // same tasks are waiting.
  const std::string before = declarationFingerprint(*b.e);
  EXPECT_EQ(before.size(), 16u);
  b.Declare("agt_ghost", "ghost", shop);  // the declarations move
  EXPECT_NE(declarationFingerprint(*b.e), before);
  EXPECT_TRUE(BackfillRepositoriesPass(*b.e, ctx, b.now + 244 * kSecond));
  EXPECT_EQ(b.index_builds, 3);
  // With ghost now declared in one checkout, all three tasks are placed, including the two given
  // up on in the first pass.
  EXPECT_EQ(b.Count("SELECT COUNT(*) FROM tasks WHERE repository = 'remote:github.com/acme/shop'"), 3);
  EXPECT_EQ(b.Log().back(), "kesh: work: 3 tasks had no repository; 3 placed, 0 left alone "
                            "(`kesh work backfill --dry-run` explains)");
}

// A runtime that counts as found because it has an executable path; a Choice with a name alone
// stands for one that is absent. How shows up in the failure line that ACallPastItsLimitIsCut
// checks.
kesh::runtimes::Choice FoundAt(std::string name, std::string exe) {
  kesh::runtimes::Choice c;
  c.Name = std::move(name);
  c.Exe = std::move(exe);
  c.How = "given by the test";
  return c;
}

// Seven tasks wait and a pass takes six, leaving T-7 with no try spent. T-2 has neither title nor
// description, so it uses up a place and a try but no model call: six tries, five questions.
TEST(SummaryBackfill, AsksAboutSixAndKeepsTheFirstLine) {
  Backfilled b;
  for (int i = 1; i <= 7; ++i) {
    b.OldTask(fmt::format("T-{}", i), "solo", "", i, fmt::format("Task {}", i), "Body.");
  }
  b.Blank("T-2");
  BackfillSeams& s = BackfillSeamsOf(*b.e);
  s.resolve = [](std::string_view name, Time) {
    return name == "claude" ? FoundAt("claude", "/opt/claude") : kesh::runtimes::Choice{.Name = "codex"};
  };
  // Guards the two vectors below, as the runner may be called from several threads at once.
  std::mutex calls_mu;
  std::vector<std::string> asked_titles;
  std::vector<int64_t> tried_when_asked;
  s.runner = [&](const Context&, const kesh::runtimes::Choice&, const std::string& model, const std::string& prompt) {
    // Counted before calls_mu is taken, so the fixture's lock and this one are not held together.
    const int64_t tried = b.Count("SELECT COUNT(*) FROM tasks WHERE summary_tries = 1");
    std::lock_guard lock(calls_mu);
    EXPECT_EQ(model, "haiku");
    tried_when_asked.push_back(tried);
    // Cuts the title out of the prompt: 7 is the length of "Title: ", and the text runs to the end
    // of that line. "Task 3" then gives the child id "child-3".
    const size_t at = prompt.find("Title: ");
    const std::string title = prompt.substr(at + 7, prompt.find('\n', at) - at - 7);
    asked_titles.push_back(title);
    goals::Answered a;
    a.answer.SessionID = "child-" + title.substr(5);
    if (title == "Task 3") return a;  // answers with nothing
    // The blank line, the indent, the quotes and the second line are all there to be dropped; the
    // stored summary is the bare sentence.
    a.answer.Text = "\n  \"Owners will see the " + title + " result in one place.\"\nSecond line.";
    return a;
  };
  EXPECT_TRUE(BackfillSummaries(*b.e, Context::Background(), b.now));
  // Sorted because the calls may finish in any order.
  std::sort(asked_titles.begin(), asked_titles.end());
  EXPECT_EQ(asked_titles, (std::vector<std::string>{"Task 1", "Task 3", "Task 4", "Task 5", "Task 6"}));
  // Five calls that each saw six tries already stored: the whole batch is marked before the first
  // question goes out, so a crash in the middle still costs the try.
  EXPECT_EQ(tried_when_asked, std::vector<int64_t>(5, 6));
  EXPECT_EQ(b.Column("T-1", "summary"), "Owners will see the Task 1 result in one place.");
  EXPECT_EQ(b.Column("T-1", "summary_tier"), "derived");
  EXPECT_EQ(b.Column("T-3", "summary"), "");
  EXPECT_EQ(b.Column("T-7", "summary_tries"), "0");
  EXPECT_EQ(b.Log(), (std::vector<std::string>{
                         "kesh: no summary could be derived for T-3 (claude answered with nothing); it keeps "
                         "saying nobody wrote one and is tried again on a later pass"}));
  std::shared_ptr<const registry::State> st = b.e->Reg()->Model().Snapshot();
  ASSERT_TRUE(st);
  // The sessions the calls created are recorded as the program's own, child-3 included, although
  // its answer was empty.
  for (const char* child : {"child-1", "child-3", "child-6"}) EXPECT_TRUE(st->Ours.contains(child)) << child;
  // Not due again within the interval.
  EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now + kMinute));
}

// Tries are kept in the task's row, so the count carries over a restart: passes at 0 and 5 minutes
// spend two, the one at 10 minutes on the new engine spends the third, and the one at 15 finds
// nothing left to ask.
TEST(SummaryBackfill, ThreeFailedTriesEndTheAskingAcrossARestart) {
  Backfilled b;
  b.OldTask("T-1", "solo", "", 1, "Fix it", "");
  int calls = 0;
  auto seams = [&] {
    BackfillSeams& s = BackfillSeamsOf(*b.e);
    // The Choice has no executable, so both runtimes read as absent. The try is spent all the
    // same, without the runner being called.
    s.resolve = [](std::string_view name, Time) { return kesh::runtimes::Choice{.Name = std::string(name)}; };
    s.runner = [&](const Context&, const kesh::runtimes::Choice&, const std::string&, const std::string&) {
      ++calls;
      return goals::Answered{};
    };
  };
  seams();
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now + pass * 5 * kMinute));
  }
  b.Close();
  b.Open();
  seams();
  EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now + 10 * kMinute));
  EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now + 15 * kMinute));
  EXPECT_EQ(calls, 0);  // neither runtime was found: no child ran
  EXPECT_EQ(b.Column("T-1", "summary_tries"), "3");
  const std::vector<std::string> log = b.Log();
  ASSERT_EQ(log.size(), 3u);  // three failed tries, then none asked
  // With both runtimes absent, the reason given is the one for codex.
  for (const std::string& line : log) {
    EXPECT_EQ(line, "kesh: no summary could be derived for T-1 (" + kesh::runtimes::Absent(kesh::runtimes::Choice{.Name = "codex"}) +
                        "); it keeps saying nobody wrote one and is tried again on a later pass");
  }
}

TEST(SummaryBackfill, SettingsAndTheRuntimeChoice) {
  {
    Backfilled b;
    // The settings are read in Open, so turning goals off takes a close and a reopen.
    b.Close();
    b.goals = false;
    b.Open();
    b.OldTask("T-1", "solo", "", 1);
    EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now));
    EXPECT_EQ(b.Column("T-1", "summary_tries"), "0");
  }
  Backfilled b;  // GoalInterval 0: every five minutes
  b.OldTask("T-1", "solo", "", 1);
  std::vector<std::string> models;
  BackfillSeams& s = BackfillSeamsOf(*b.e);
  // Only codex can be found here, which moves the choice away from claude and brings codex's own
  // model name with it.
  s.resolve = [](std::string_view name, Time) {
    return name == "codex" ? FoundAt("codex", "/opt/codex") : kesh::runtimes::Choice{.Name = "claude"};
  };
  s.runner = [&](const Context&, const kesh::runtimes::Choice& c, const std::string& model, const std::string&) {
    models.push_back(c.Name + " " + model);
    // An empty answer leaves the task without a summary, so it is still there to be asked about
    // when the next pass is due.
    return goals::Answered{.answer = {.Text = ""}, .err = Ok()};
  };
  EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now));
  // At 4 minutes the pass is not due, at exactly 5 it is; hence two calls and not three.
  EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now + 4 * kMinute));
  EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now + 5 * kMinute));
  EXPECT_EQ(models, (std::vector<std::string>{"codex gpt-5.6-luna", "codex gpt-5.6-luna"}));
}

// The default runner through the compiled fake: a child held past the call
// limit is cut and its try is spent.
TEST(SummaryBackfill, ACallPastItsLimitIsCut) {
  Backfilled b;
  b.OldTask("T-1", "solo", "", 1, "Fix it", "");
  kesh::runtimes::testing::FakeRuntime fake(b.dir.Sub("bin"), "claude");
  fake.Set("hold", "");
  BackfillSeams& s = BackfillSeamsOf(*b.e);
  // Short enough to keep the test quick; the held child gives no answer of its own within it.
  s.call_limit = 300 * kMillisecond;
  s.resolve = [&](std::string_view name, Time) {
    return name == "claude" ? FoundAt("claude", fake.path()) : kesh::runtimes::Choice{.Name = "codex"};
  };
  EXPECT_FALSE(BackfillSummaries(*b.e, Context::Background(), b.now));
  // Released only after the pass has returned, so the pass must have ended by the limit and not by
  // an answer.
  fake.Set("release", "");
  EXPECT_EQ(b.Column("T-1", "summary"), "");
  EXPECT_EQ(b.Column("T-1", "summary_tries"), "1");
  const std::vector<std::string> log = b.Log();
  ASSERT_EQ(log.size(), 1u);
  // rfind from position 0 tests for a prefix; the wording after the colon is left open.
  EXPECT_EQ(log[0].rfind("kesh: no summary could be derived for T-1 (" + fake.path() + " (given by the test): ", 0),
            0u)
      << log[0];
}

TEST(Backfills, TheirPassesAreTheFeatures) {
  Backfilled b;
  passes::PassList list = b.e->Features().PassesOf(*b.e);
  std::map<std::string, Duration> periods;
  for (const passes::Pass& p : list) periods[p.name] = p.period;
  // Checked before the lookups below, because operator[] on a missing name would quietly insert a
  // zero period.
  ASSERT_TRUE(periods.contains("repository backfill"));
  ASSERT_TRUE(periods.contains("summary backfill"));
  EXPECT_EQ(periods["summary backfill"], 5 * kMinute);
  EXPECT_GT(periods["repository backfill"], Duration::zero());
}

}  // namespace
}  // namespace kesh::topics::work
