// The sessions' repository evidence over a real engine (real registry.db,
// outputs.db and git checkouts), and an agent's repositories as a table.
#include "places/agent_repositories.h"

#include <gtest/gtest.h>

#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "places/state.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::places {
namespace {

using kesh::testing::TempDir;

Time EvAt(int64_t s) { return Time(std::chrono::seconds(s)); }

class SessionEvidence : public ::testing::Test {
 protected:
  // SetUp runs after this constructor, so HOME already points at the temporary folder when the
  // engine is made.
  SessionEvidence() : repos_("/var/tmp"), home_("HOME", home_dir_.path()) {}

  void SetUp() override {
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()));
    ASSERT_TRUE(e_);
    ASSERT_NE(e_->Reg(), nullptr);
    // A borrowed pointer taken from the engine's outputs; the fixture never frees it, and it is
    // checked here because Record and JournalSeq dereference it unchecked.
    out_ = engine::OutputsDb(e_->Outputs());
    ASSERT_NE(out_, nullptr);
  }

  std::string Repo(const std::string& name) {
    const std::string dir = repos_.Sub(name);
    kesh::testing::InitRepo(dir);
    return dir;
  }

  // An empty agent gives an unbound "adhoc" session. The choice reads s.AgentID because the agent
  // argument has already been moved from by then.
  static registry::Session Live(std::string id, std::string cwd, std::string agent, Time cwd_at) {
    registry::Session s;
    s.ID = std::move(id);
    s.Cwd = std::move(cwd);
    s.CwdAt = cwd_at;
    s.AgentID = std::move(agent);
    s.BoundBy = s.AgentID.empty() ? "adhoc" : "env";
    s.StartedAt = EvAt(1);
    return s;
  }

  // Stores all the sessions in one update. A failed ASSERT here ends only this helper, not the
  // test that called it.
  void Put(std::vector<registry::Session> sessions) {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      for (registry::Session& x : sessions) {
        s.Touch(x.ID);
        s.PutSession(x);
      }
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  // Takes a fresh snapshot each time, so whatever Put stored before is seen. The temporary
  // snapshot lives until the scan returns.
  void Scan() { ScanSessionRepositories(*e_, *e_->Reg()->Model().Snapshot()); }

  // Null means either no working-repository shelf or no record for the id. The pointer leads into
  // the snapshot held by snap_, so use it before the next call, which replaces that snapshot.
  const outputs::WorkingRepository* Record(const std::string& id) {
    snap_ = out_->Snapshot();
    if (!snap_->WorkingRepositories) return nullptr;
    auto it = snap_->WorkingRepositories->find(id);
    return it == snap_->WorkingRepositories->end() ? nullptr : it->second.get();
  }

  // The tests compare this number before and after a scan to tell whether the outputs store was
  // written. A failed read is reported and gives -1.
  int64_t JournalSeq() {
    Result<int64_t> seq = out_->LastJournalSeq();
    EXPECT_TRUE(seq) << seq.error().text();
    return seq.value_or(-1);
  }

  // Members are destroyed in reverse order, so the engine goes before the HOME override and the
  // folders it used. home_dir_ must stay above home_, whose construction reads its path.
  TempDir state_;
  TempDir repos_;
  TempDir home_dir_;
  testing::ScopedEnv home_;
  std::unique_ptr<engine::Engine> e_;
  kesh::outputs::Store* out_ = nullptr;
  std::shared_ptr<const outputs::State> snap_;
};

// Two sessions qualify, one at the checkout's root and one in a subfolder. The other two each
// break one condition: ses_free has no agent and ses_ended has an end time.
TEST_F(SessionEvidence, LiveBoundSessionsGetRecordsThatTheRowsRead) {
  const std::string api = Repo("api");
  registry::Session ended = Live("ses_ended", api, "agt_reviewer", EvAt(10));
  ended.EndedAt = EvAt(20);
  Put({Live("ses_one", api, "agt_reviewer", EvAt(10)), Live("ses_two", api + "/src", "agt_reviewer", EvAt(11)),
       Live("ses_free", api, "", EvAt(10)), ended});
  Scan();

  for (const char* id : {"ses_one", "ses_two"}) {
    SCOPED_TRACE(id);
    const outputs::WorkingRepository* r = Record(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Source, "session directory");
    ASSERT_TRUE(r->Repositories);
    ASSERT_EQ(r->Repositories->size(), 1u);
  }
  EXPECT_EQ(Record("ses_free"), nullptr);
  EXPECT_EQ(Record("ses_ended"), nullptr);
  // Copied into a string because later Record calls would replace the snapshot behind the pointer.
  // Both sessions' rows must show this same id, which proves that the subfolder resolves to the
  // root's repository.
  const std::string id = (*Record("ses_one")->Repositories)[0].id;

  StartRowsBuildLocked(*e_, {});
  auto rows = SessionRepositoriesLocked(*e_);
  ASSERT_TRUE(rows);
  for (const char* sid : {"ses_one", "ses_two"}) {
    SCOPED_TRACE(sid);
    auto it = rows->find(sid);
    ASSERT_NE(it, rows->end());
    ASSERT_FALSE(it->second.empty());
    EXPECT_EQ(it->second[0].id, id);
  }
}

// The first scan records the folder seen at 10. The second finds that same sighting already
// covered, so the journal must not advance.
TEST_F(SessionEvidence, AnUnchangedFolderIsNotWrittenAgainAndAMoveIsRecorded) {
  const std::string api = Repo("api"), web = Repo("web");
  Put({Live("ses_one", api, "agt_reviewer", EvAt(10))});
  Scan();
  ASSERT_NE(Record("ses_one"), nullptr);
  const int64_t after_first = JournalSeq();
  Scan();
  EXPECT_EQ(JournalSeq(), after_first);

  // The sighting time has to move along with the folder: 30 is later than the recorded 10, so the
  // record counts as out of date and is written again.
  Put({Live("ses_one", web, "agt_reviewer", EvAt(30))});
  Scan();
  const outputs::WorkingRepository* r = Record("ses_one");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Source, "session directory changed");
  EXPECT_EQ(r->RuntimeDir, web);
  EXPECT_GT(JournalSeq(), after_first);
}

// An agent's repositories.

wire::RepositoryRef Ref(std::string id) { return {.id = std::move(id), .name = "n"}; }

// The list is always set, even when refs is empty, so a record that found no repository stays
// distinct from a session without a record.
std::shared_ptr<const outputs::WorkingRepository> Rec(std::string source,
                                                      std::vector<wire::RepositoryRef> refs, Time at) {
  outputs::WorkingRepository w;
  w.Source = std::move(source);
  w.Repositories = std::move(refs);
  w.At = at;
  return std::make_shared<const outputs::WorkingRepository>(std::move(w));
}

// The default end time marks a live session; any other value makes it an ended one.
wire::Session Sess(std::string id, Time ended = Time{}) {
  wire::Session s;
  s.id = std::move(id);
  s.ended_at = ended;
  return s;
}

// Names its inputs, so each group's state shows what its page was built from.
wire::AgentPage NamingPage(const std::string& agent, const std::vector<wire::Session>& sessions,
                           const InstanceInputs& in) {
  std::string state = agent + ":";
  for (const wire::Session& s : sessions) state += " " + s.id;
  state += " |";
  for (const wire::Run& r : in.SubagentRuns) state += " " + r.id;
  wire::AgentPage p;
  p.state = state;
  return p;
}

// Each case states the whole expected result, including order, source words and time, against the
// shared row and records built first.
TEST(AgentRepositories, GroupsTheEvidenceByRepository) {
  const std::string api = "remote:github.com/acme/api";
  const std::string web = "remote:github.com/acme/web";
  wire::FlowchartRow row;
  row.agent = "reviewer";
  row.page.emplace();
  row.page->state = "working";
  row.page->instances = {{.session = "s1", .unread = 2}, {.session = "s2", .unread = 3}};
  row.definition_repository = wire::RepositoryName{.id = web, .name = "web"};

  InstanceInputs in;
  // s1 and s2 share a repository but differ in source and time. Grouped together, they must give
  // the mixed-evidence words and the later time, 20, while their unread counts add up to 2 + 3 =
  // 5.
  in.Repository["s1"] = Rec("session directory", {Ref(api)}, EvAt(10));
  in.Repository["s2"] = Rec("confirmed file change", {Ref(api)}, EvAt(20));
  in.Repository["parentless"] = Rec("no Git repository found for session directory", {}, EvAt(5));

  wire::Run helper;
  // run1's parent has a record with no repositories, so the run's own list places it, though the
  // time 5 still comes from the parent. run2 has no list and takes s1's repository, source and
  // time.
  helper.id = "run1";
  helper.lineage.Edit().parent = "parentless";
  helper.repositories = {{.id = web, .name = "web"}};
  wire::Run orphan;
  orphan.id = "run2";
  orphan.lineage.Edit().parent = "s1";

  // Inputs are given out of order on purpose. Sessions s2, s1 must be listed as s1, s2 while the
  // page still gets them as given, and run1's web entry must come after run2's api entry, by
  // repository key.
  struct Case {
    const char* name;
    std::vector<wire::Session> sessions;
    std::vector<wire::Run> runs;
    std::vector<wire::AgentRepository> want;
  } cases[] = {
      {"two sessions, two words, one repository",
       {Sess("s2"), Sess("s1")},
       {},
       {{.repository = Ref(api),
         .sessions = {"s1", "s2"},
         .state = "reviewer: s2 s1 |",
         .unread = 5,
         .source = "current session repository evidence",
         .at = EvAt(20)}}},
      {"no record yet",
       {Sess("s9")},
       {},
       {{.sessions = {"s9"}, .state = "reviewer: s9 |", .source = "repository not yet observed"}}},
      {"a run takes its row's repositories when its parent has none, or its parent's",
       {},
       {helper, orphan},
       {{.repository = Ref(api),
         .sessions = {"run2"},
         .state = "reviewer: | run2",
         .source = "session directory",
         .at = EvAt(10)},
        {.repository = wire::RepositoryRef{.id = web, .name = "web"},
         .sessions = {"run1"},
         .state = "reviewer: | run1",
         .source = "the parent session's repository",
         .at = EvAt(5)}}},
      {"only ended sessions",
       {Sess("s1", EvAt(50))},
       {},
       {{.repository = wire::RepositoryRef{.id = web, .name = "web"},
         .state = "working",
         .source = "agent definition (no live sessions)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy per case keeps one case's runs from leaking into the next.
    InstanceInputs scoped = in;
    scoped.SubagentRuns = c.runs;
    EXPECT_EQ(AgentRepositories(row, c.sessions, scoped, NamingPage), c.want);
  }

  // With no page, definition repository, sessions or runs, there is still exactly one entry: state
  // "quiet" and no repository.
  wire::FlowchartRow bare;
  bare.agent = "scout";
  std::vector<wire::AgentRepository> quiet = AgentRepositories(bare, {}, {}, NamingPage);
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].state, "quiet");
  EXPECT_FALSE(quiet[0].repository);
}

}  // namespace
}  // namespace kesh::places
