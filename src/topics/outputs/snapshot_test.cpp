/*
 * Checks how the outputs topic is put together, from the small lookups up to whole builds over a
 * real engine. The first three tests call the helpers on hand-made states. The rest write one
 * transcript, let the engine scan it, run ScanOutputs to fill the outputs store and then build
 * from a snapshot of that store; this order matters, since the build reads only what the earlier
 * steps left behind. Between builds they change the registry, the work store or the outputs state
 * and compare the rows, with now held fixed so that the clock accounts for no difference.
 */
#include "topics/outputs/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "engine/testing/kept_work.h"
#include "engine/testing/tree_home.h"
#include "outputs/state/references.h"
#include "outputs/store.h"
#include "places/state.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/outputs/poll.h"
#include "topics/outputs/scan.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;
using kesh::testing::WriteFile;

// The state is the same for every record, so the detail is all that tells them apart.
out::Ref<out::PRState> PR(std::string url, std::string detail) {
  return std::make_shared<const out::PRState>(
      out::PRState{.URL = url, .State = "open", .Detail = std::move(detail)});
}

// One topic holds all the cases and is filled by a single call, so a row that is skipped or
// already set must not stop the rows after it.
TEST(AttachForgeReason, FillsAMissingDetailFromTheAddressTheRefThenTheAlias) {
  out::State s = out::NewState();
  s.PRs.emplace();
  s.PRs->emplace("https://github.com/a/b/pull/1", PR("https://github.com/a/b/pull/1", "own"));
  // A record that exists but has no detail: the search has to go on past it to the alias rather
  // than end at the first record found.
  s.PRs->emplace("https://github.com/a/b/pull/2", PR("https://github.com/a/b/pull/2", ""));
  s.PRs->emplace("https://github.com/a/b/pull/3", PR("https://github.com/a/b/pull/3", "alias's"));
  s.PRAlias.emplace();
  // The alias is looked up by the normalised ref, so its key is normalised here too; the value is
  // the address of the record that has the detail.
  s.PRAlias->emplace(out::Normalise("https://github.com/a/b/pull/2"),
                     "https://github.com/a/b/pull/3");
  struct Case {
    std::string kind, ref, url, detail, want;
  };
  // In order: found by address with an empty ref, found by ref, found by alias, a detail set
  // before and kept, a pull request with neither record nor alias, and a file row left alone
  // although its ref has a record.
  const std::vector<Case> cases = {
      {"pull_request", "", "https://github.com/a/b/pull/1", "", "own"},
      {"pull_request", "https://github.com/a/b/pull/1", "", "", "own"},
      // Its own record has no detail; its alias's has.
      {"pull_request", "https://github.com/a/b/pull/2", "", "", "alias's"},
      {"pull_request", "https://github.com/a/b/pull/1", "", "set before", "set before"},
      {"pull_request", "https://github.com/a/b/pull/9", "", "", ""},
      {"file", "https://github.com/a/b/pull/1", "", "", ""},
  };
  wire::Outputs topic;
  for (const Case& c : cases) {
    wire::Output o;
    o.kind = c.kind;
    o.ref = c.ref;
    o.pr_url = c.url;
    o.pr_state_detail = c.detail;
    topic.outputs.push_back(o);
  }
  AttachForgeReason(topic, s);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(topic.outputs[i].pr_state_detail, cases[i].want) << i;
}

TEST(AgentName, TheRegisteredNameElseTheNamePartOfTheId) {
  registry::State reg;
  reg.Agents["agt_rev@acme"] = std::make_shared<const registry::Agent>(
      registry::Agent{.ID = "agt_rev@acme", .Name = "Reviewer"});
  // Registered under a name equal to its id, which counts as no name: the answer comes from the
  // id, as it does for an agent not registered at all.
  reg.Agents["agt_same"] = std::make_shared<const registry::Agent>(
      registry::Agent{.ID = "agt_same", .Name = "agt_same"});
  // The id rule drops the agt_ prefix and what follows the last @, so agt_gone@x@y gives gone@x;
  // an id with neither comes back whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"agt_rev@acme", "Reviewer"},
      {"agt_same", "same"},
      {"agt_gone@x@y", "gone@x"},
      {"plain", "plain"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(AgentName(&reg, id), want) << id;
  // Without a registry the registered name Reviewer is out of reach, and the same id falls back to
  // rev.
  EXPECT_EQ(AgentName(nullptr, "agt_rev@acme"), "rev");
}

// Five agents go in and three come out: agt_c is not declared, and the folder of agt_d is not in
// dirs, so it has no home to be listed under.
TEST(DeclaredDiscoveryAgents, DeclaredAgentsUnderTheKeyOfTheirHomeFolder) {
  registry::State reg;
  auto agent = [&](std::string id, std::string name, bool declared, std::string in) {
    reg.Agents[id] = std::make_shared<const registry::Agent>(
        registry::Agent{.ID = id, .Name = name, .Declared = declared, .DeclaredIn = in});
  };
  agent("agt_a", "a", true, "/r/one/kesh.toml");
  // Shares both name and home with agt_a, so the two ids must end up in one list instead of one
  // replacing the other.
  agent("agt_a@x", "a", true, "/r/one/kesh.toml");
  agent("agt_b", "b", true, "/r/two/kesh.toml");
  agent("agt_c", "c", false, "/r/one/kesh.toml");
  agent("agt_d", "d", true, "/r/unknown/kesh.toml");
  // The first value is in mixed case while the result is asked for in lower case: the key is the
  // repository key made from the value, not the value as given.
  const engine::RepositoryDirs dirs = {{"/r/one", "GitHub.com/Acme/One"},
                                       {"/r/two", "github.com/acme/two"}};
  auto got = DeclaredDiscoveryAgents(reg, dirs);
  // Checked before the lookups below, because operator[] on a map adds an entry for a key that is
  // missing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["github.com/acme/one"]["a"], (std::vector<std::string>{"agt_a", "agt_a@x"}));
  EXPECT_EQ(got["github.com/acme/two"]["b"], std::vector<std::string>{"agt_b"});
}

// Gives a JSON string literal with its quotes, ready to paste in as a value.
std::string SnapJs(const std::string& s) { return json::Encode(s).value(); }
// The fields every transcript line shares, without braces or an outer comma; the caller supplies
// both.
std::string SnapHead(const std::string& sid, Time at) {
  return R"("sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" + FormatRFC3339Nano(at) + "\"";
}
// The input is pasted in as it stands and must already be valid JSON, unlike the text given to
// SnapResult, which is encoded there.
std::string SnapTool(const std::string& sid, Time at, const std::string& id, const std::string& name,
                     const std::string& input) {
  return R"({"type":"assistant",)" + SnapHead(sid, at) + R"(,"message":{"id":"m)" + id +
         R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}\n";
}
// The id must be the one given to SnapTool, since tool_use_id is what ties the result to its call.
std::string SnapResult(const std::string& sid, Time at, const std::string& id, const std::string& o) {
  return R"({"type":"user",)" + SnapHead(sid, at) + R"(,"uuid":"r)" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + SnapJs(o) + "}]}}\n";
}

// Holds the start shared by the engine tests. StartOverOneSession only scans; a test has to call
// ScanOutputs itself before the outputs store has rows to build from.
class OutputsSnapshot : public engine::TreeHomeTest {
 protected:
  // An engine over one Claude session "s-1" that wrote a file and opened a
  // pull request an hour ago, scanned once.
  void StartOverOneSession(engine::EngineOptions opts = {}) {
    config::Config c = Cfg();
    c.EndAfter = Duration::zero();
    c.OutputsHorizon = 24 * kHour;
    c.OutputsSessions = 25;
    c.OutputsWindow = 100;
    c.OutputsWorkingWindow = 50;
    e_ = engine::Engine::New(c, std::move(opts));
    e_->Seams().SetScanWorkers(1);
    engine::ScanSeams seams;
    // No hook statuses are supplied, so the scan does not depend on what the machine running the
    // test has installed.
    seams.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e_->Seams().SetScanSeams(std::move(seams));
    // An hour back is inside the 24-hour horizon set above, so the pass picks the session up.
    t0_ = SystemClock().Now() - kHour;
    const std::string sid = "s-1";
    const Time t0 = t0_;
    // Two calls, each followed by its result: the Write gives the file row, and the address
    // printed by the Bash call gives the pull request row.
    WriteFile(claude_ + "/-w/s-1.jsonl",
              R"({"type":"user",)" + SnapHead(sid, t0) + R"(,"uuid":"u1","message":{"role":"user","content":"go"}})" "\n" +
                  SnapTool(sid, t0 + kSecond, "tw", "Write", R"({"file_path":"/w/notes.md","content":"hi"})") +
                  SnapResult(sid, t0 + 2 * kSecond, "tw", "File created successfully at: /w/notes.md") +
                  SnapTool(sid, t0 + 3 * kSecond, "tb", "Bash", R"({"command":"gh pr create --title Ship"})") +
                  SnapResult(sid, t0 + 4 * kSecond, "tb", "https://github.com/acme/app/pull/7"));
    e_->ScanAt(SystemClock().Now());
  }
  // Binds session sid to a new agent "agt_scout" in the engine's registry.
  Status BindToScout(const std::string& sid) {
    // Registry entries are shared and const, so the session is copied, changed and put back as a
    // new object. The session must already be registered, as at() throws on an unknown id.
    return e_->Reg()->Model().Update([&](registry::State& st) {
      st.Agents["agt_scout"] = std::make_shared<const registry::Agent>(
          registry::Agent{.ID = "agt_scout", .Name = "scout", .FirstSeenAt = t0_, .LastSeenAt = t0_});
      registry::Session ses = *st.Sessions.at(sid);
      ses.AgentID = "agt_scout";
      st.Sessions[sid] = std::make_shared<const registry::Session>(std::move(ses));
    });
  }
  Time t0_;
};

TEST_F(OutputsSnapshot, OnePassGivesBothRowsWithTheCapsRuleAndThePassRecord) {
  StartOverOneSession();
  const Time now = SystemClock().Now();
  const wire::OutputScan pass = ScanOutputs(*e_, now);

  auto& store = *engine::OutputsDb(e_->Outputs());
  const out::HorizonBuild b = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
  std::vector<std::string> rows;
  for (const wire::Output& o : b.topic.outputs) rows.push_back(o.kind + " " + o.ref + " " + o.class_);
  // The topic orders rows by its own rule, so they are sorted by text here; file comes before
  // pull_request.
  std::sort(rows.begin(), rows.end());
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
  EXPECT_TRUE(rows[0].starts_with("file /w/notes.md ")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("pull_request https://github.com/acme/app/pull/7 ")) << rows[1];
  for (const wire::Output& o : b.topic.outputs) EXPECT_FALSE(o.class_.empty()) << o.ref;
  EXPECT_EQ(b.topic.window, 100);
  EXPECT_EQ(b.topic.rule, wire::OutputOrderRuleFor(100, 50));
  EXPECT_TRUE(b.topic.rule.starts_with("four shelves, each with its own limit and none able to take "
                                       "another's places: "))
      << b.topic.rule;
  // The build takes the record from LastScan, so this holds only when the pass has stored the same
  // record it returned.
  EXPECT_EQ(b.topic.scanned, pass);
  EXPECT_GT(b.topic.fresh_window_hours, 0);
  // These are the rows before the caps; with two rows and limits of 100 and 50 nothing is cut, so
  // both lists have the same length.
  EXPECT_EQ(b.rows.size(), 2u);
  for (const wire::Output& o : b.topic.outputs) EXPECT_FALSE(o.session.empty());
}

TEST_F(OutputsSnapshot, RowsShowTheTaskTheirSessionHeldInTheEnginesWorkStore) {
  // A plain pointer into the store the engine owns, set when the engine opens it; it is valid only
  // while that engine lives.
  kesh::work::SQLite* kept = nullptr;
  engine::EngineOptions opts;
  opts.open_work = engine::KeepingWork(&kept);
  StartOverOneSession(std::move(opts));
  const Time now = SystemClock().Now();
  (void)ScanOutputs(*e_, now);
  auto& store = *engine::OutputsDb(e_->Outputs());
  const out::HorizonBuild before = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
  ASSERT_EQ(before.topic.outputs.size(), 2u);
  const std::string sid = before.topic.outputs[0].session;
  // The baseline: with no attempt written yet, a task seen later can only come from the rows
  // inserted below.
  for (const wire::Output& o : before.topic.outputs) EXPECT_FALSE(o.task) << o.ref;

  ASSERT_NE(e_->Work(), nullptr);
  ASSERT_NE(kept, nullptr);
  {
    auto c = kept->core().conn();
    ASSERT_TRUE(c) << c.error().text();
    // A minute before the session's first event, and the attempt is given no end, so both rows
    // fall inside the time the task was held.
    const std::string from = kesh::work::stamp(t0_ - kMinute);
    ASSERT_TRUE((*c)->Exec(
        "INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at) VALUES ('T-1', 'Ship it', 'alpha', 'me', 'active', '" + sid + "', '" + from +
        "', '" + from + "')"));
    ASSERT_TRUE((*c)->Exec(
        "INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-1', 1, '" + sid +
        "', 'alpha', '" + from + "')"));
  }
  // The outputs store and now are as they were for the first build, which shows that the attempts
  // are read anew by each build.
  const out::HorizonBuild b = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
  ASSERT_EQ(b.topic.outputs.size(), 2u);
  for (const wire::Output& o : b.topic.outputs) {
    ASSERT_TRUE(o.task) << o.ref;
    EXPECT_EQ(*o.task, (wire::OutputTask{.id = "T-1", .title = "Ship it"})) << o.ref;
  }

  // Unreadable attempts leave the rows without a task rather than fail.
  {
    auto c = kept->core().conn();
    ASSERT_TRUE(c) << c.error().text();
    // With the table renamed, the query for attempts fails, while the outputs store stays
    // readable.
    ASSERT_TRUE((*c)->Exec("ALTER TABLE attempts RENAME TO attempts_gone"));
  }
  const out::HorizonBuild none = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
  ASSERT_EQ(none.topic.outputs.size(), 2u);
  for (const wire::Output& o : none.topic.outputs) EXPECT_FALSE(o.task) << o.ref;
}

// The engine's own work store behind a handle of another class that passes
// its rooms on, the held attempts' among them or not.
class PassedOnWork : public engine::WorkHandle {
 public:
  PassedOnWork(std::unique_ptr<engine::WorkStore> inner, bool held)
      : inner_(std::move(inner)), held_(held) {}
  // Asks the inner store each time and clears only the held reader, so the engine keeps everything
  // else the store offers in both cases.
  engine::WorkCapabilities Capabilities() override {
    engine::WorkCapabilities c = inner_->Capabilities();
    if (!held_) c.held = nullptr;
    return c;
  }
 private:
  std::unique_ptr<engine::WorkStore> inner_;
  bool held_;
};

// The rows find the held task through the rooms the work handle offers,
// whatever the handle's class: passed on, they show it; withheld, none.
TEST_F(OutputsSnapshot, RowsShowTheHeldTaskOnlyWhereTheWorkHandleOffersTheHeldAttempts) {
  kesh::work::SQLite* kept = nullptr;  // outlives both engines
  for (bool held : {true, false}) {
    SCOPED_TRACE(held);
    engine::EngineOptions opts;
    // Cleared for each round, so that the check below proves this round's engine opened its store
    // and does not pass on a pointer from the last one.
    kept = nullptr;
    // held is copied and kept is taken by reference: the function runs inside the engine but has
    // to set the test's own variable.
    opts.open_work = [held, &kept](const config::Config& cfg, const engine::WorkHooks& hooks) {
      Result<std::unique_ptr<kesh::work::SQLite>> s = workbridge::OpenWorkStore(cfg, hooks);
      if (!s || !*s) return engine::WorkOpened{nullptr, std::nullopt};
      // Taken before the move below empties s; the store object itself stays where it is, so the
      // pointer remains good.
      kept = s->get();
      return engine::WorkOpened{
          std::make_unique<PassedOnWork>(std::make_unique<engine::WorkStore>(std::move(*s)), held),
          std::nullopt};
    };
    StartOverOneSession(std::move(opts));
    const Time now = SystemClock().Now();
    (void)ScanOutputs(*e_, now);
    auto& store = *engine::OutputsDb(e_->Outputs());
    const out::HorizonBuild before = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
    ASSERT_EQ(before.topic.outputs.size(), 2u);
    const std::string sid = before.topic.outputs[0].session;
    // Makes sure the engine really works through the wrapper; otherwise the round with held
    // withheld would prove nothing about the handle.
    ASSERT_NE(dynamic_cast<PassedOnWork*>(e_->Work()), nullptr);
    ASSERT_NE(kept, nullptr);
    {
      auto c = kept->core().conn();
      ASSERT_TRUE(c) << c.error().text();
      const std::string from = kesh::work::stamp(t0_ - kMinute);
      ASSERT_TRUE(
          (*c)->Exec("INSERT INTO tasks (id, title, assignment, sponsor, state, "
                     "created_by_session, created_at, "
                     "updated_at) VALUES ('T-1', 'Ship it', 'alpha', 'me', 'active', '" +
                     sid + "', '" + from + "', '" + from + "')"));
      ASSERT_TRUE((*c)->Exec(
          "INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-1', 1, '" +
          sid + "', 'alpha', '" + from + "')"));
    }
    const out::HorizonBuild b = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
    ASSERT_EQ(b.topic.outputs.size(), 2u);
    for (const wire::Output& o : b.topic.outputs) {
      // The task and its attempt are in the database in this round too; they stay off the rows
      // because the handle offers no reader for them.
      if (!held) {
        EXPECT_FALSE(o.task) << o.ref;
        continue;
      }
      ASSERT_TRUE(o.task) << o.ref;
      EXPECT_EQ(*o.task, (wire::OutputTask{.id = "T-1", .title = "Ship it"})) << o.ref;
    }
    // The next case opens a store of its own.
    ASSERT_TRUE(e_->Close());
    // The engine goes before its state directory is cleared, and the next round starts with empty
    // stores: inserting T-1 again into the old database could clash with the first.
    e_.reset();
    std::filesystem::remove_all(tmp_.Sub("state"));
    std::filesystem::create_directories(tmp_.Sub("state"));
  }
}

// The per-session facts the rows read are kept between builds over one
// registry state: a second build gives the same bytes, and a session bound
// to an agent after the first shows in the next.
TEST_F(OutputsSnapshot, RowsFollowTheRegistryBetweenBuilds) {
  StartOverOneSession();
  const Time now = SystemClock().Now();
  (void)ScanOutputs(*e_, now);
  auto& store = *engine::OutputsDb(e_->Outputs());
  const out::HorizonBuild first = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
  ASSERT_EQ(first.topic.outputs.size(), 2u);
  for (const wire::Output& o : first.topic.outputs) EXPECT_FALSE(o.agent) << o.ref;
  // No registry change lies between these two builds, so this one runs on the kept session maps.
  // They must have come back whole from the first build, or the bytes would differ.
  const out::HorizonBuild again = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
  EXPECT_EQ(json::Encode(again.topic).value(), json::Encode(first.topic).value());

  const std::string sid = first.topic.outputs[0].session;
  ASSERT_TRUE(BindToScout(sid));
  // The binding published a new registry state, so the kept maps no longer match and have to be
  // made again; stale ones would leave the agent empty.
  const out::HorizonBuild bound = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
  ASSERT_EQ(bound.topic.outputs.size(), 2u);
  for (const wire::Output& o : bound.topic.outputs) EXPECT_EQ(o.agent, "agt_scout") << o.ref;
}

// The session maps are lent to the build only when the state holds some
// record a row comes of: rows of detections alone read them as rows of
// every kind do, and a state with no such record builds no row.
TEST_F(OutputsSnapshot, RowsOfDetectionsAloneReadTheSessionsAgent) {
  StartOverOneSession();
  const Time now = SystemClock().Now();
  (void)ScanOutputs(*e_, now);
  auto& store = *engine::OutputsDb(e_->Outputs());
  const out::HorizonBuild first = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {});
  ASSERT_EQ(first.topic.outputs.size(), 2u);
  const std::string sid = first.topic.outputs[0].session;
  ASSERT_TRUE(BindToScout(sid));

  out::State detected = *store.Snapshot();
  ASSERT_TRUE(detected.Detected && !detected.Detected->empty());
  // Emptied on a copy, so the store keeps its records and only this build sees detections alone.
  detected.Announced = decltype(detected.Announced)();
  detected.PRDiscoveries = decltype(detected.PRDiscoveries)();
  const out::HorizonBuild b = OutputsSnapshotLocked(*e_, now, detected, {});
  ASSERT_FALSE(b.topic.outputs.empty());
  for (const wire::Output& o : b.topic.outputs) EXPECT_EQ(o.agent, "agt_scout") << o.ref;

  out::State none = detected;
  none.Detected = decltype(none.Detected)();
  // Runs between two builds that do have rows: a build without any must neither use up the kept
  // maps nor leave them empty for the next.
  const out::HorizonBuild empty = OutputsSnapshotLocked(*e_, now, none, {});
  EXPECT_TRUE(empty.topic.outputs.empty());
  EXPECT_TRUE(empty.rows.empty());
  // The maps were kept for the next build that has rows.
  const out::HorizonBuild again = OutputsSnapshotLocked(*e_, now, detected, {});
  EXPECT_EQ(json::Encode(again.topic).value(), json::Encode(b.topic).value());
}

// A session that worked in two checkouts of the test's home shows both on
// its rows, its pull request shows the repository it was made for, a pull
// request found on a declared agent's branch is that agent's, and of two
// pull requests by someone else only the handed-off one stays.
TEST_F(OutputsSnapshot, RowsCarryRepositoriesAgentsByBranchAndHandOffs) {
  kesh::testing::TempDir repos("/var/tmp");
  // Resolves symlinks in the temporary path, so the folder the agent is declared in is spelled the
  // way git reports a checkout.
  const std::string root = std::filesystem::canonical(repos.path()).string();
  const std::string app = root + "/app", lib = root + "/lib";
  kesh::testing::InitRepo(app);
  kesh::testing::Git(app, {"remote", "add", "origin", "https://github.com/octo/app.git"});
  kesh::testing::InitRepo(lib);
  kesh::testing::Git(lib, {"remote", "add", "origin", "https://github.com/octo/lib.git"});
  const std::string appID = "remote:github.com/octo/app", libID = "remote:github.com/octo/lib";
  StartOverOneSession();
  const Time now = SystemClock().Now();
  (void)ScanOutputs(*e_, now);
  auto& store = *engine::OutputsDb(e_->Outputs());
  // The id the engine gave the session, read from a row; the working repositories below are stored
  // under it.
  const std::string sid = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), {}).topic.outputs.at(0).session;

  ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& st) {
    // Declared inside the app checkout, which makes that repository the agent's home and lets a
    // branch there starting with builder/ be credited to it.
    registry::Agent a{.ID = "agt_builder", .Name = "builder", .Declared = true, .DeclaredIn = app + "/AGENTS.md"};
    st.Agents[a.ID] = std::make_shared<const registry::Agent>(a);
    st.Touch(a.ID);
  }));
  // All three are on builder/ branches in one repository, so the branch cannot explain why one is
  // left out: mine has no author, and the other two are by someone.
  const std::string mine = "https://github.com/octo/app/pull/9", theirs = "https://github.com/octo/app/pull/10",
                    handed = "https://github.com/octo/app/pull/11";
  ASSERT_TRUE(store.Update([&](out::State& st) {
    auto found = [&](std::string head, std::string author) {
      out::PRDiscovery d;
      d.RepositoryID = d.HeadRepositoryID = appID;
      d.Head = std::move(head);
      d.Author = std::move(author);
      d.Source = "repository_sweep";
      d.CreatedAt = d.FirstSeenAt = d.LastSeenAt = now - kMinute;
      return std::make_shared<const out::PRDiscovery>(d);
    };
    if (!st.PRDiscoveries) st.PRDiscoveries.emplace();
    (*st.PRDiscoveries)[mine] = found("builder/cart", "");
    (*st.PRDiscoveries)[theirs] = found("builder/menu", "someone");
    (*st.PRDiscoveries)[handed] = found("builder/till", "someone");
    for (const std::string& k : {mine, theirs, handed}) st.Mark("pr_discoveries", k);
    if (!st.PRPollSchedules) st.PRPollSchedules.emplace();
    (*st.PRPollSchedules)["global"] = std::make_shared<const out::PRPollSchedule>(out::PRPollSchedule{.OwnerLogin = "me"});
    st.Mark("pr_poll_schedule", "global");
    out::WorkingRepository w;
    // The session worked in both repositories over the same span, so neither can win by time and
    // both belong on its file row.
    w.Entries = {{.Repository = {.id = appID}, .Relation = "worked_in", .First = t0_, .Last = t0_},
                 {.Repository = {.id = libID}, .Relation = "worked_in", .First = t0_, .Last = t0_}};
    if (!st.WorkingRepositories) st.WorkingRepositories.emplace();
    (*st.WorkingRepositories)[sid] = std::make_shared<const out::WorkingRepository>(w);
    st.Mark("working_repositories", sid);
  }));
  // Set directly in the slot the build reads, in place of a poll; it answers yes for builder/till
  // alone, which is the head of handed.
  PollStateOf(*e_).lastHandoffHeads.store(std::make_shared<const out::HandoffHeads>(
      [](const std::string&, const out::PRDiscovery& d) { return d.Head == "builder/till"; }));

  // The folders as a build gathers them, from the registry's declarations.
  engine::Lap lap(e_->clock());
  wire::BuildTiming timing;
  // Other tests pass no folders; here repo_dirs is needed, because without the app folder in it
  // the agent has no home and the branch cannot be matched.
  const engine::BuildInputs in = e_->Inputs().Gather(now, timing, lap);
  // Has to come after the store update and before the snapshot, which takes each row's
  // repositories from this build. The Locked suffix is met by running it under the engine's lock.
  e_->WithLock([&] { places::StartRowsBuildLocked(*e_, {}); });
  const out::HorizonBuild b = OutputsSnapshotLocked(*e_, now, *store.Snapshot(), in.repo_dirs);
  // Returns a pointer into b, valid as long as b is, or null when the topic has no such row.
  auto row = [&](const std::string& ref) -> const wire::Output* {
    for (const wire::Output& o : b.topic.outputs)
      if (o.ref == ref) return &o;
    return nullptr;
  };
  auto ids = [](const wire::Output& o) {
    std::vector<std::string> out;
    for (const wire::RowRepository& r : o.repositories) out.push_back(r.id + " " + r.relation);
    return out;
  };
  // Prints the whole topic if a check below fails, since a missing row says little by itself.
  SCOPED_TRACE(json::Encode(b.topic).value());
  const wire::Output* file = row("/w/notes.md");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ids(*file), (std::vector<std::string>{appID + " worked_in", libID + " worked_in"}));
  const wire::Output* made = row("https://github.com/acme/app/pull/7");
  ASSERT_NE(made, nullptr);
  // Comes from the pull request's own address: the session's two checkouts, octo/app and octo/lib,
  // do not show on this row.
  EXPECT_EQ(ids(*made), std::vector<std::string>{"remote:github.com/acme/app produced_for"});
  const wire::Output* found = row(mine);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->agent, "agt_builder");
  EXPECT_EQ(found->agent_by, "branch_prefix");
  // Same branch prefix and same author as handed, but no hand-off, so the matching agent alone
  // does not keep it.
  EXPECT_EQ(row(theirs), nullptr);
  const wire::Output* kept = row(handed);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->agent, "agt_builder");
}

}  // namespace
}  // namespace kesh::topics::outputs
