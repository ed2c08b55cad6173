/*
 * Checks how noticed outputs are credited to tasks, at three depths. A table of cases runs
 * foldSeen on a real engine and real git checkouts with a store that writes down what it is told;
 * one test runs a whole output scan over written transcripts into the SQLite work store; and a
 * second fixture tests how a helper thread is traced to its launch and agent. Hooks are placed in
 * ScanState under its mutex before the code under test runs. Both fixtures build on a temporary
 * home and keep the engine in e_.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/stores.h"
#include "engine/testing/kept_work.h"
#include "engine/testing/tree_home.h"
#include "engine/family_needs.h"
#include "outputs/store.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"
#include "work/core/stamp.h"
#include "work/store.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;
namespace stdfs = std::filesystem;

// Attempts start here, outputs are dated an hour later and the table test folds two hours later,
// so an attempt covers an output unless it is given an earlier end.
const Time kFT0 = FromUnix(1'800'000'000);

// Serves fixed attempts and records what the folds write.
class HeldFoldStore : public FoldStore {
 public:
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context&, const std::vector<std::string>& sessions) override {
    // Counted so the table test can show that a batch asks one time, however many outputs it
    // holds.
    ++asked;
    // A session without attempts gets no entry, so a batch of unknown sessions yields an empty
    // map, at which foldSeen stops.
    std::map<std::string, std::vector<kesh::work::HeldAttempt>> got;
    for (const std::string& s : sessions)
      if (auto it = held.find(s); it != held.end()) got[s] = it->second;
    return got;
  }
  // Turns each path and ref into one line such as "T-1 path src/a.txt session", so a case can
  // state its result as plain strings.
  Status RecordTouched(const Context&, std::string_view task, const std::vector<std::string>& paths,
                       const std::vector<kesh::work::Ref>& refs, std::string_view source, Time) override {
    for (const std::string& p : paths) wrote.push_back(std::string(task) + " path " + p + " " + std::string(source));
    for (const kesh::work::Ref& r : refs)
      wrote.push_back(std::string(task) + " ref " + r.Repo + "#" + r.ID + " " + std::string(source));
    return Ok();
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context&) override {
    return std::vector<kesh::work::HandedOffBranch>{};
  }
  std::map<std::string, std::vector<kesh::work::HeldAttempt>> held;
  std::vector<std::string> wrote;
  int asked = 0;
};

// Makes an attempt that began at kFT0 and is open unless an end is given. The state belongs to the
// task and the end to the attempt; either can keep an output from being credited, and the cases
// test them apart.
kesh::work::HeldAttempt FoldHeld(std::string task, std::string agent, std::string repo, std::string state = "active",
                       std::optional<Time> ended = std::nullopt) {
  return kesh::work::HeldAttempt{.TaskID = std::move(task), .Title = "t", .Agent = std::move(agent),
                           .TaskState = std::move(state), .Repository = std::move(repo),
                           .StartedAt = kFT0, .EndedAt = ended};
}

// Checkouts live under /var/tmp: the resolver treats /tmp as scratch.
class FoldSeenTest : public engine::TreeHomeTest {
 protected:
  FoldSeenTest() : repos_("/var/tmp") {}
  void SetUp() override {
    TreeHomeTest::SetUp();
    // Resolved up front, so that app_ and the path std::filesystem::canonical yields for a file in
    // it begin alike even when the temporary folder is reached through a link.
    root_ = stdfs::canonical(repos_.path()).string();
    app_ = Checkout("app", "https://github.com/acme/app.git");
    api_ = Checkout("api", "https://github.com/acme/api.git");
    kesh::testing::WriteFile(app_ + "/src/a.txt", "a");
    kesh::testing::WriteFile(api_ + "/x.txt", "x");
    kesh::testing::WriteFile(app_ + "/.kesh/agent.toml", "");
    kesh::testing::WriteFile(api_ + "/.kesh/agent.toml", "");
    // A second way into the app checkout, for the case where an output's path and folder both go
    // through a link.
    link_ = root_ + "/applink";
    stdfs::create_directory_symlink(app_, link_);
  }
  // The origin remote is what gives the checkout its "remote:" id; the cases name their
  // repositories by that id.
  std::string Checkout(const std::string& name, const std::string& origin) {
    const std::string dir = root_ + "/" + name;
    kesh::testing::InitRepo(dir);
    kesh::testing::Git(dir, {"remote", "add", "origin", origin});
    return dir;
  }
  // Called by each test, not by SetUp. The store the engine opens is also handed to work_, which
  // lets a test reach it with SQL.
  void MakeEngine() {
    config::Config c = Cfg();
    c.EndAfter = Duration::zero();
    c.OutputsHorizon = 24 * kHour;
    c.OutputsSessions = 25;
    c.TxMax = 16384;
    engine::EngineOptions o;
    o.open_work = engine::KeepingWork(&work_);
    e_ = engine::Engine::New(c, std::move(o));
    e_->Seams().SetScanWorkers(1);
    engine::ScanSeams s;
    // Answers with an empty list, so the scan gets its hook statuses from here.
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e_->Seams().SetScanSeams(std::move(s));
  }
  // alpha is declared in app, beta in app and api.
  void PutRegistry(const std::string& sessionAgent) {
    // Run again for each case with the same agents and the same session s1, whose agent is what
    // changes. An empty sessionAgent leaves unknown who worked in the session.
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      auto agent = [&](std::string id, std::string name, std::string in) {
        registry::Agent a;
        a.ID = std::move(id);
        a.Name = std::move(name);
        a.Declared = true;
        a.DeclaredIn = std::move(in);
        s.Touch(a.ID);
        s.PutAgent(a);
      };
      agent("agt_alpha", "alpha", app_ + "/.kesh/agent.toml");
      agent("agt_beta", "beta", app_ + "/.kesh/agent.toml");
      // A second agent record with the same name under its own id. It makes beta declared in two
      // repositories, so its name alone cannot settle which one a task belongs to.
      agent("agt_beta@api", "beta", api_ + "/.kesh/agent.toml");
      agent("agt_gamma", "gamma", api_ + "/.kesh/agent.toml");
      registry::Session ses;
      ses.ID = "s1";
      ses.AgentID = sessionAgent;
      ses.StartedAt = kFT0;
      s.Touch(ses.ID);
      s.PutSession(ses);
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // An output of session s1 an hour after kFT0, inside an open attempt. The id includes the
  // thread, so one path written by two threads gives two ids.
  out::Detected File(std::string path, std::string cwd, std::string thread = "") {
    out::Detected d;
    d.ID = "d-" + path + thread;
    d.Kind = "file";
    d.Ref = std::move(path);
    d.Session = "s1";
    d.Thread = std::move(thread);
    d.At = kFT0 + kHour;
    d.Cwd = std::move(cwd);
    return d;
  }
  // Reuses File for the session, time and folder; the address takes the place of the path as the
  // ref.
  out::Detected PR(std::string url) {
    out::Detected d = File(url, app_);
    d.ID = "p-" + url;
    d.Kind = "pull_request";
    return d;
  }

  kesh::testing::TempDir repos_;
  std::string root_, app_, api_, link_;
  kesh::work::SQLite* work_ = nullptr;  // the engine's, once it opens it
};

// Each case sets the attempts of s1 and a batch of outputs, folds them, and compares the sorted
// writes with want. An empty want means nothing may be recorded.
TEST_F(FoldSeenTest, CreditsOnlyTheTaskTheRightAgentHeldInTheOutputsRepository) {
  MakeEngine();
  const std::string app = "remote:github.com/acme/app";
  struct Case {
    std::string name;
    std::string sessionAgent;
    std::vector<kesh::work::HeldAttempt> held;
    std::function<std::vector<out::Detected>()> seen;
    std::vector<std::string> want;
    // Left unset, the credits hook answers with none, and a helper thread then counts as the
    // session's own agent.
    std::optional<ChildCredits> credits = std::nullopt;
  };
  std::vector<Case> cases = {
      {"a repository-less task of an agent declared in two repositories gets no files", "agt_beta",
       {FoldHeld("T-1", "agt_beta", "")}, [&] { return std::vector{File(app_ + "/src/a.txt", app_)}; }, {}},
      {"declared in one repository, it gets that repository's files", "agt_alpha",
       {FoldHeld("T-1", "agt_alpha", "")}, [&] { return std::vector{File(app_ + "/src/a.txt", app_)}; },
       {"T-1 path src/a.txt session"}},
      {"two agents' attempts cover the moment and the agent is unknown", "",
       {FoldHeld("T-1", "agt_alpha", app), FoldHeld("T-2", "agt_beta", app)},
       [&] { return std::vector{File(app_ + "/src/a.txt", app_)}; }, {}},
      {"the known agent's attempt alone counts", "agt_beta",
       {FoldHeld("T-1", "agt_alpha", app), FoldHeld("T-2", "agt_beta", app)},
       [&] { return std::vector{File(app_ + "/src/a.txt", app_)}; }, {"T-2 path src/a.txt session"}},
      {"a helper credited to an agent holding a task gives it to that task", "agt_alpha",
       {FoldHeld("T-1", "agt_alpha", app), FoldHeld("T-2", "agt_beta", app)},
       [&] { return std::vector{File(app_ + "/src/a.txt", app_, "th1")}; }, {"T-2 path src/a.txt session"},
       ChildCredits{.thread = {{"s1|th1", "agt_beta"}}}},
      {"a helper whose agent held nothing goes to the main-thread agent's task", "agt_alpha",
       {FoldHeld("T-1", "agt_alpha", app)}, [&] { return std::vector{File(app_ + "/src/a.txt", app_, "th1")}; },
       {"T-1 path src/a.txt session"}, ChildCredits{.thread = {{"s1|th1", "agt_gamma"}}}},
      {"two outputs of one pull request give one ref", "agt_alpha", {FoldHeld("T-1", "agt_alpha", app)},
       [&] {
         // The addresses differ in letter case alone, so the second is recognised as a ref already
         // listed and one write remains.
         return std::vector{PR("https://github.com/acme/app/pull/7"), PR("https://github.com/Acme/App/pull/7")};
       },
       {"T-1 ref github.com/acme/app#7 session"}},
      {"a pull request of another repository is not recorded", "agt_alpha", {FoldHeld("T-1", "agt_alpha", app)},
       [&] { return std::vector{PR("https://github.com/acme/api/pull/3")}; }, {}},
      {"unless the task has none", "agt_alpha", {FoldHeld("T-1", "agt_alpha", "")},
       [&] { return std::vector{PR("https://github.com/acme/api/pull/3")}; },
       {"T-1 ref github.com/acme/api#3 session"}},
      {"a write in another repository's checkout", "agt_alpha", {FoldHeld("T-1", "agt_alpha", app)},
       [&] { return std::vector{File(api_ + "/x.txt", api_)}; }, {}},
      {"a git: repository never gets files", "agt_alpha", {FoldHeld("T-1", "agt_alpha", "git:/var/tmp/app")},
       [&] { return std::vector{File(app_ + "/src/a.txt", app_)}; }, {}},
      {"a relative path, a vanished file and a folder", "agt_alpha", {FoldHeld("T-1", "agt_alpha", app)},
       [&] {
         // The relative path is refused at once for not starting with a slash. The other two lie
         // inside the checkout by their text and are dropped when the disk shows a missing file
         // and a folder.
         return std::vector{File("src/a.txt", app_), File(app_ + "/src/gone.txt", app_), File(app_ + "/src", app_)};
       },
       {}},
      {"a path reaching the checkout through a symbolic link", "agt_alpha", {FoldHeld("T-1", "agt_alpha", app)},
       [&] { return std::vector{File(link_ + "/src/a.txt", link_)}; }, {"T-1 path src/a.txt session"}},
      {"an output after the attempt ended", "agt_alpha",
       {FoldHeld("T-1", "agt_alpha", app, "active", kFT0 + kMinute)},
       [&] { return std::vector{File(app_ + "/src/a.txt", app_), PR("https://github.com/acme/app/pull/7")}; }, {}},
  };
  // The attempt is left open here, so the state of the task is the sole reason to refuse the
  // outputs.
  for (const char* ended : {"completed", "failed", "folded", "declined"})
    cases.push_back(Case{std::string("an ended task: ") + ended, "agt_alpha", {FoldHeld("T-1", "agt_alpha", app, ended)},
                         [&] {
                           return std::vector{File(app_ + "/src/a.txt", app_),
                                              PR("https://github.com/acme/app/pull/7")};
                         },
                         {}});

  for (const Case& c : cases) {
    PutRegistry(c.sessionAgent);
    // A fresh store per case, so writes and the question count cannot carry over although one
    // engine serves them all.
    auto store = std::make_shared<HeldFoldStore>();
    store->held["s1"] = c.held;
    {
      ScanState& st = StateOf(*e_);
      // The same mutex that FoldStoreOf and openerOf lock to copy these hooks, so the block has to
      // end before foldSeen is called.
      std::lock_guard lock(st.mu);
      st.foldStore = [store] { return store; };
      std::optional<ChildCredits> credits = c.credits;
      st.childCredits = [credits] { return credits; };
    }
    // The time given is an hour after the outputs' own; attempts are matched at the output's time,
    // and this one would serve for an output without any.
    foldSeen(*e_, c.seen(), [this](const std::vector<out::Detected>& kept) { return openerOf(*e_, kept); },
             kFT0 + 2 * kHour);
    std::vector<std::string> got = store->wrote;
    // Sorted because the cases are about what gets recorded and not about the order of the calls.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(store->asked, 1) << c.name << ": one question for the batch";
  }
}

// Covers two helpers directly: the path arithmetic of under and the name an opener gives for an
// agent.
TEST_F(FoldSeenTest, UnderAndTheNameRule) {
  EXPECT_EQ(under("/r", "/r/a/b"), "a/b");
  // A closing slash on the root makes no difference to the result.
  EXPECT_EQ(under("/r/", "/r/a"), "a");
  EXPECT_FALSE(under("/r", "/r"));
  // /rx begins with the letters of /r but is a sibling folder; a plain prefix comparison would let
  // it through.
  EXPECT_FALSE(under("/r", "/rx/a"));
  EXPECT_FALSE(under("/r", "/other/a"));
  // An absolute root and a relative path have no common ground, so there is no answer.
  EXPECT_FALSE(under("/r", "a"));

  MakeEngine();
  Status st = e_->Reg()->Model().Update([&](registry::State& s) {
    registry::Agent a;
    a.ID = "agt_delta@host";
    a.Name = "agt_delta@host";  // the name would equal the id
    s.Touch(a.ID);
    s.PutAgent(a);
    registry::Session ses;
    ses.ID = "s9";
    ses.AgentID = a.ID;
    s.Touch(ses.ID);
    s.PutSession(ses);
  });
  ASSERT_TRUE(st) << st.error().text();
  // With an empty batch there is no helper thread, so no credits are gathered and the name comes
  // from the session's agent alone.
  const AgentOfFn who = openerOf(*e_, {});
  // The record's name is just its id, so a readable name has to be cut out of "agt_delta@host".
  EXPECT_EQ(who("s9", ""), "delta");
  // A session the registry does not know gives an empty name, not an error.
  EXPECT_EQ(who("nobody", ""), "");
}

// Transcript lines of one Claude session working in a folder.
std::string FoldLineHead(const std::string& sid, const std::string& cwd, Time at) {
  // The fields the lines have in common, without the outer braces, to be set inside an object. The
  // folder is JSON-encoded so that characters needing an escape keep the line valid.
  return R"("sessionId":")" + sid + R"(","cwd":)" + json::Encode(cwd).value() + R"(,"timestamp":")" +
         FormatRFC3339Nano(at) + "\"";
}
// One assistant line holding one tool call. The input must already be JSON, since it is put in as
// it stands.
std::string FoldToolLine(const std::string& sid, const std::string& cwd, Time at, const std::string& id,
                         const std::string& name, const std::string& input) {
  return R"({"type":"assistant",)" + FoldLineHead(sid, cwd, at) + R"(,"message":{"id":"m)" + id +
         R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}\n";
}
// Answers the call that has the same id; the two are tied together by tool_use_id, so a pair must
// be given equal ids.
std::string FoldResultLine(const std::string& sid, const std::string& cwd, Time at, const std::string& id,
                           const std::string& text) {
  return R"({"type":"user",)" + FoldLineHead(sid, cwd, at) + R"(,"uuid":"r)" + id +
         R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + json::Encode(text).value() + "}]}}\n";
}
// A short session, one second between lines: a prompt, a file write with its result, then a pull
// request command whose result is the address. The call ids are "w" and "b" followed by the
// session id, which keeps them apart across sessions.
std::string FoldSession(const std::string& sid, const std::string& cwd, Time t0, const std::string& file,
                        const std::string& pr) {
  return R"({"type":"user",)" + FoldLineHead(sid, cwd, t0) + R"(,"uuid":"u)" + sid +
         R"(","message":{"role":"user","content":"ship it"}})" + "\n" +
         FoldToolLine(sid, cwd, t0 + kSecond, "w" + sid, "Write",
                      R"({"file_path":)" + json::Encode(file).value() + R"(,"content":"a"})") +
         FoldResultLine(sid, cwd, t0 + 2 * kSecond, "w" + sid, "File created successfully at: " + file) +
         FoldToolLine(sid, cwd, t0 + 3 * kSecond, "b" + sid, "Bash",
                      R"({"command":"gh pr create --title Ship --body done"})") +
         FoldResultLine(sid, cwd, t0 + 4 * kSecond, "b" + sid,
                        pr);
}

// Takes the real path from transcript to database. Three sessions each hold one task of the app
// repository: s-1 holds T-1 throughout, the attempt of s-2 ended before its outputs, and s-3
// worked in the api checkout, so T-1 alone should gain rows.
TEST_F(FoldSeenTest, OnePassRecordsTheFilesAndPullRequestsOfTheSessionHoldingTheTask) {
  MakeEngine();
  // Puts the folds among the follow-ups before ScanOutputs is called at the end.
  InstallFolds(*e_);
  // Taken from the clock and not from kFT0, so the transcripts fall within the 24-hour horizon set
  // in MakeEngine.
  const Time t0 = SystemClock().Now() - kHour;
  kesh::testing::WriteFile(claude_ + "/-app/s-1.jsonl", FoldSession("s-1", app_, t0, app_ + "/src/a.txt", "https://github.com/Acme/App/pull/7"));
  kesh::testing::WriteFile(claude_ + "/-app/s-2.jsonl", FoldSession("s-2", app_, t0, app_ + "/src/a.txt", "https://github.com/acme/app/pull/8"));
  kesh::testing::WriteFile(claude_ + "/-api/s-3.jsonl", FoldSession("s-3", api_, t0, api_ + "/x.txt", "https://github.com/acme/api/pull/9"));
  e_->ScanAt(SystemClock().Now());
  e_->Reg()->Model().Invalidate();
  // Session ids are built from the machine's id, the tool and the transcript's own session id, so
  // the registry has to be read before the attempts below can name their sessions.
  const std::string machine = e_->Reg()->Model().Snapshot()->MachineID;
  const std::string s1 = registry::SessionID(machine, "claude_code", "s-1");
  const std::string s2 = registry::SessionID(machine, "claude_code", "s-2");
  const std::string s3 = registry::SessionID(machine, "claude_code", "s-3");

  // Asked before work_ is used, because work_ is null until the engine has opened its work store.
  ASSERT_NE(e_->Work(), nullptr);
  ASSERT_NE(work_, nullptr);
  auto exec = [&](const std::string& sql) {
    auto c = work_->core().conn();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->Exec(sql)) << sql;
  };
  // Attempts begin a minute before the first transcript line. The one for T-2 ends at t0, one
  // second before its session writes the file.
  const std::string from = kesh::work::stamp(t0 - kMinute);
  const std::string ended = kesh::work::stamp(t0);
  for (const char* task : {"T-1", "T-2", "T-3"})
    exec(std::string("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, created_at, "
                     "updated_at, repository) VALUES ('") +
         task + "', 'Ship', 'alpha', 'me', 'active', 'x', '" + from + "', '" + from +
         "', 'remote:github.com/acme/app')");
  exec("INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-1', 1, '" + s1 + "', 'alpha', '" +
       from + "')");
  // Same agent and repository as T-1, so the end of the attempt is what keeps this session's file
  // and pull request out.
  exec("INSERT INTO attempts (task_id, n, session, agent, started_at, ended_at, outcome) VALUES ('T-2', 1, '" + s2 +
       "', 'alpha', '" + from + "', '" + ended + "', 'handed_off')");
  // This attempt is open, but the session's file and pull request belong to api while the task is
  // for app.
  exec("INSERT INTO attempts (task_id, n, session, agent, started_at) VALUES ('T-3', 1, '" + s3 + "', 'alpha', '" +
       from + "')");

  (void)ScanOutputs(*e_, SystemClock().Now());

  // Collects the first column of each row as text. A failed step reads as the end of the rows, so
  // a query that breaks midway shows up as a shorter list.
  auto rows = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto c = work_->core().conn();
    EXPECT_TRUE(c);
    if (!c) return out;
    auto st = (*c)->PrepareUncached(sql);
    EXPECT_TRUE(st);
    while (st && st->Step().value_or(false)) out.push_back(st->Text(0));
    return out;
  };
  // The file is stored relative to the checkout although the transcript gives its absolute path.
  EXPECT_EQ(rows("SELECT task_id || ' ' || path || ' ' || source FROM task_paths ORDER BY 1"),
            std::vector<std::string>{"T-1 src/a.txt session"});
  // The address in the transcript says Acme/App; the stored ref has the repository in lower case.
  EXPECT_EQ(rows("SELECT task_id || ' ' || kind || ' ' || repo || ' ' || id || ' ' || source FROM task_refs "
                 "ORDER BY 1"),
            std::vector<std::string>{"T-1 pull_request github.com/acme/app 7 session"});
}

}  // namespace
}  // namespace kesh::topics::outputs

namespace kesh::topics::outputs {
namespace {

// Sets up one session, s1, whose helper thread th1 has a launch on disk. The engine uses the plain
// configuration, and outputs are placed straight into its store.
class ChildLaunchTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    e_ = engine::Engine::New(Cfg());
    const std::string parent = claude_ + "/-w/s1.jsonl";
    kesh::testing::WriteFile(parent, "");
    // The helper's description lies in a folder named after the parent transcript, and its
    // toolUseId is the launch expected for th1. No other thread has such a file, so the rest have
    // no launch to find.
    kesh::testing::WriteFile(claude_ + "/-w/s1/subagents/agent-th1.meta.json", R"({"toolUseId":"toolu_9"})");
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.ID = "s1";
      // No agent record is put for this id, so the name "alpha" expected below has to come from
      // the id itself.
      ses.AgentID = "agt_alpha";
      ses.TranscriptPath = parent;
      s.Touch(ses.ID);
      s.PutSession(ses);
      registry::Agent beta;
      beta.ID = "agt_beta";
      beta.Name = "beta";
      s.Touch(beta.ID);
      s.PutAgent(beta);
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  // Builds a stored output of a helper thread. Launch is empty by default, which is the state
  // storeChildLaunches looks for.
  static out::Ref<out::Detected> Thread(std::string id, std::string session, std::string thread,
                                        std::string launch = "") {
    return std::make_shared<const out::Detected>(out::Detected{.ID = id, .Kind = "file", .Ref = "/w/" + id,
                                                               .Session = std::move(session),
                                                               .Thread = std::move(thread),
                                                               .Launch = std::move(launch), .At = kFT0});
  }
};

// d1 and d2 share a thread and get the same launch. d3 has a thread without a description, d4 has
// no thread, d5 already has a launch that must survive, and the session of d6 is not in the
// registry.
TEST_F(ChildLaunchTest, HelperOutputsGetTheLaunchTheirTranscriptDescribes) {
  ASSERT_TRUE(Out().Update([](out::State& s) {
    // The set of detections is optional in the state, so it is created before anything is put into
    // it.
    s.Detected.emplace();
    for (auto d : {Thread("d1", "s1", "th1"), Thread("d2", "s1", "th1"), Thread("d3", "s1", "th2"),
                   Thread("d4", "s1", ""), Thread("d5", "s1", "th1", "kept"), Thread("d6", "gone", "th1")})
      (*s.Detected)[d->ID] = d;
  }));
  storeChildLaunches(*e_);
  std::map<std::string, std::string> launches;
  for (const auto& [id, d] : *Out().Snapshot()->Detected) launches[id] = d->Launch;
  EXPECT_EQ(launches, (std::map<std::string, std::string>{
                          {"d1", "toolu_9"}, {"d2", "toolu_9"}, {"d3", ""}, {"d4", ""}, {"d5", "kept"}, {"d6", ""}}));
}

// The credit is filed under the launch and not under the thread, so the opener has to get from th1
// to toolu_9 by itself. storeChildLaunches is not run here, which leaves the transcript as the
// source.
TEST_F(ChildLaunchTest, ASpawnCreditFindsTheHelpersAgentThroughItsLaunch) {
  {
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    st.childCredits = [] { return ChildCredits{.spawn = {{"toolu_9", "agt_beta"}}}; };
  }
  // An output with a thread must be in the batch, or openerOf would skip the credits altogether.
  const std::vector<out::Detected> seen = {*Thread("d1", "s1", "th1")};
  const AgentOfFn who = openerOf(*e_, seen);
  EXPECT_EQ(who("s1", "th1"), "beta") << "the launch read from the transcript";
  EXPECT_EQ(who("s1", "th2"), "alpha") << "no launch: the session's own agent";
  EXPECT_EQ(who("s1", ""), "alpha");
}

// Unset, the credits are the engine's, and a launch that names no thread
// reaches it through the thread the run plans recorded for its receipt.
TEST_F(ChildLaunchTest, TheEnginesCreditsReachAHelperThroughItsRunPlansThread) {
  // The fixture's engine is closed first, because the new one is opened on the same configuration
  // with its own resolver.
  ASSERT_TRUE(e_->Close());
  engine::EngineOptions o;
  // Stands in for a checkout on disk: /w/app resolves to the app repository and any other folder
  // to none.
  o.resolve_repository = [](const std::string& folder) -> std::optional<engine::RepositoryRef> {
    if (folder != "/w/app") return std::nullopt;
    return engine::RepositoryRef{.id = "remote:github.com/acme/app", .name = "app", .owner = "acme", .path = folder};
  };
  e_ = engine::Engine::New(Cfg(), std::move(o));
  ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& s) {
    // Starts from the stored session, so its agent and transcript path stay and the folder alone
    // is new.
    registry::Session ses = *s.FindSession("s1");
    ses.Cwd = "/w/app";
    s.Touch(ses.ID);
    s.PutSession(ses);
    registry::Agent builder;
    builder.ID = registry::AgentID("acme-app", "builder");
    builder.Name = "builder";
    builder.Declared = true;
    // Declared in the folder where the session now works, so that the type "builder" of the spawn
    // can be matched to this agent.
    builder.DeclaredIn = "/w/app/.kesh/agent.toml";
    s.Touch(builder.ID);
    s.PutAgent(builder);
  }));
  ASSERT_TRUE(Out().Update([](out::State& s) {
    s.Spawns.emplace();
    (*s.Spawns)["toolu_7"] = std::make_shared<const out::SpawnRecord>(
        out::SpawnRecord{.Receipt = "toolu_7", .Parent = "s1", .Type = "builder", .At = kFT0});
    // The record holds the receipt, the parent session and the type, but no thread. Linking
    // toolu_7 to th7 is left to the run plans.
    s.Mark("spawns", "toolu_7");
  }));
  const std::vector<out::Detected> seen = {*Thread("d7", "s1", "th7")};
  // th7 has no description on disk either, so neither kind of credit reaches it yet.
  EXPECT_EQ(openerOf(*e_, seen)("s1", "th7"), "alpha") << "no thread known for the launch: the session's agent";

  // Set under the engine lock, the same lock engineCredits holds while it reads this function.
  e_->WithLock([&] {
    e_->Needs().StateOf<engine::RunPlanThreads>().thread_of = [](const std::string& run) {
      return run == "toolu_7" ? std::string("th7") : std::string();
    };
  });
  // A new opener is needed: credits are gathered when openerOf runs, so one built earlier would
  // not see the link.
  const AgentOfFn who = openerOf(*e_, seen);
  EXPECT_EQ(who("s1", "th7"), "builder");
  // The link names th7 alone; another thread of the same session still gets the session's agent.
  EXPECT_EQ(who("s1", "th8"), "alpha");
}

}  // namespace
}  // namespace kesh::topics::outputs
