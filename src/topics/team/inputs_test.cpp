/*
 * Checks how team inputs are gathered, using topics and a registry built in memory, a fixed clock
 * and a fake reader of recent work. Most tests fill a world, let run turn it into a snapshot and
 * call teamInputsAt with a fresh folder memo, then compare the rows that come out. Tests that need
 * their own resolver or count folder walks make the memo themselves. One test uses a temporary
 * folder, because the check of touched paths looks at the disk. The world keeps its sources
 * between runs, and the test of the last-ended memo depends on that.
 */
#include "topics/team/inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "testing/temp_dir.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"
#include "work/board/recent.h"
#include "work/mirror/issue_facts.h"

namespace kesh::topics::team {
namespace {

// Fixed, so that ages and the 24 hour windows can be compared exactly.
const Time kNow = FromUnix(1'800'000'000);

// Folders and the checkouts that hold them: a folder is in the checkout
// whose top it is or lies under.
std::optional<wire::RepositoryRef> resolveFolder(const std::string& folder) {
  // One checkout with capitals in its remote, to show the lower-casing, a second repository for
  // what must stay apart, and one whose id is not a remote and so reaches no team.
  static const std::map<std::string, wire::RepositoryRef> known = {
      {"/src/app", {"remote:github.com/Acme/App", "app", "acme", "/src/app"}},
      {"/src/secret", {"remote:github.com/acme/secret", "secret", "acme", "/src/secret"}},
      {"/src/local", {"git:/src/local", "local", "", "/src/local"}},
  };
  for (const auto& [top, ref] : known) {
    // The added slash keeps a sibling such as "/src/application" from counting as inside
    // "/src/app".
    if (folder == top || folder.starts_with(top + "/")) return ref;
  }
  return std::nullopt;
}

// The id serves as the name too, so a row made as "agt_Here" also shows that the prefix and the
// capitals are removed from the name.
wire::Agent agentRow(std::string id, std::string state, std::optional<std::string> current = std::nullopt,
                     std::string declared_in = "") {
  wire::Agent a;
  a.id = id;
  a.name = id;
  a.status.state = std::move(state);
  a.status.since = kNow - kMinute;
  a.last_seen_at = kNow - 10 * kSecond;
  a.current_session = std::move(current);
  a.declared_in = std::move(declared_in);
  return a;
}

// The session started an hour before kNow and has no end, so it counts as live. Without goal_at
// its goal is dated by that start.
wire::Session sessionRow(std::string id, std::string agent, std::string cwd, std::string goal = "",
                         Time goal_at = Time{}) {
  wire::Session s;
  s.id = std::move(id);
  s.agent = std::move(agent);
  s.cwd = std::move(cwd);
  s.rare.Edit().goal = std::move(goal);
  s.rare.Edit().goal_at = goal_at;
  s.started_at = kNow - kHour;
  return s;
}

// A recent reader answering from what the test sets.
class fakeRecent : public kesh::work::RecentReader {
 public:
  std::map<std::string, kesh::work::EndedTask> last;
  std::vector<kesh::work::CompletedTask> completed;
  // Keeps the start of the window it was asked for, so a test can check the 24 hours although the
  // fake does not filter by time.
  Time asked_since{};
  Result<kesh::work::Counted<kesh::work::AnsweredRow>> AnsweredWithoutYou(const Context&, Time,
                                                                          const std::vector<std::string>&,
                                                                          int) override {
    return kesh::work::Counted<kesh::work::AnsweredRow>{};
  }
  Result<std::vector<kesh::work::CompletedTask>> Completed(const Context&, Time since, int) override {
    asked_since = since;
    return completed;
  }
  Result<kesh::work::Counted<kesh::work::EndedRow>> Ended(const Context&, Time, int) override {
    return kesh::work::Counted<kesh::work::EndedRow>{};
  }
  int last_reads = 0;
  bool last_fails = false;
  Result<std::map<std::string, kesh::work::EndedTask>> LastEnded(const Context&) override {
    // Counted before the failure is decided, so a failed read counts as a read as well.
    ++last_reads;
    if (last_fails) return ::kesh::Fail(Error("work: reading what each agent last finished: disk I/O error"));
    return last;
  }
};

// Holds what one test sets up. The sources stay between calls of run, while the snapshot and the
// folder memo are made anew on each call.
struct world {
  wire::Agents agents;
  wire::Sessions sessions;
  // When left unset, the snapshot has no work topic at all, which differs from an empty one.
  std::optional<wire::Work> work;
  std::shared_ptr<registry::State> reg = std::make_shared<registry::State>();
  teamSources src;

  // Stored under the id as given, so ids that differ only in case stay two agents in the registry
  // and meet only once their names are folded.
  void declare(const std::string& id, const std::string& declared_in) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = id;
    a->Name = id;
    a->DeclaredIn = declared_in;
    reg->Agents[id] = a;
  }
  // These sessions give the folders behind the remote to top folder map. They are separate from
  // the rows in sessions, which decide which agents are live, so a test that needs both sets both.
  void regSession(const std::string& id, const std::string& cwd) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->Cwd = cwd;
    reg->Sessions[id] = s;
  }
  ::kesh::team::Inputs run(dirRemotes* memo_out = nullptr) {
    wire::Snapshot snap;
    snap.Set(std::make_shared<const wire::Agents>(agents));
    snap.Set(std::make_shared<const wire::Sessions>(sessions));
    if (work) snap.Set(std::make_shared<const wire::Work>(*work));
    src.reg = reg;
    dirRemotes memo(resolveFolder);
    ::kesh::team::Inputs in = teamInputsAt(kNow, memo, snap, src);
    // A copy, which lets a test look at the memo after the local one is gone.
    if (memo_out) *memo_out = memo;
    return in;
  }
};

// Of three working agents only one is shown: the first has no session, and the second runs in a
// checkout without a remote. The third runs in a subfolder of the app checkout and is placed by
// the remote of its top.
TEST(TeamInputs, AgentsNeedALiveSessionInARepositoryWithARemote) {
  world w;
  w.agents.agents = {agentRow("agt_alone", "working"), agentRow("agt_local", "working", "ses_l"),
                     agentRow("agt_Here", "working", "ses_h")};
  w.sessions.sessions = {sessionRow("ses_l", "agt_local", "/src/local"),
                         sessionRow("ses_h", "agt_here", "/src/app/sub", "fix the login")};
  w.src.login = "ana";
  w.src.display_name = "Ana Lima";
  w.src.machine_name = "studio";
  w.src.build = "b1";
  dirRemotes memo(resolveFolder);
  const ::kesh::team::Inputs in = w.run(&memo);
  ASSERT_EQ(in.agents.size(), 1u);
  EXPECT_EQ(in.agents[0].name, "here");
  EXPECT_EQ(in.agents[0].repo, "github.com/acme/app");
  EXPECT_EQ(in.agents[0].goal, "fix the login");
  // No session has a capacity word here, so the row falls back to the default.
  EXPECT_EQ(in.agents[0].capacity, "available");
  EXPECT_EQ(in.agents[0].state_since, kNow - kMinute);
  EXPECT_EQ(in.person, (::kesh::team::SummaryPerson{"ana", "Ana Lima", "studio", "b1"}));
  EXPECT_EQ(in.capacity, "available");
}

// Two rows whose names differ only in case merge into one agent. The cases change only whether the
// second row has a current session, and with it which row speaks.
TEST(TeamInputs, WhoSpeaksForAnAgentAndItsCapacity) {
  struct Case {
    std::string name;
    bool both_current;
    // With one current session the idle row speaks although "waiting" ranks higher. With two, rank
    // 7 beats rank 2.
    std::string want_state;
  } cases[] = {{"only one has a current session", false, "idle"},
               {"both have one: the higher state", true, "waiting"}};
  for (const Case& c : cases) {
    world w;
    w.agents.agents = {agentRow("agt_x", "idle", "ses_1"),
                       agentRow("agt_X", "waiting", c.both_current ? std::optional<std::string>("ses_2")
                                                                   : std::nullopt)};
    w.sessions.sessions = {sessionRow("ses_1", "agt_x", "/src/app"), sessionRow("ses_2", "agt_x", "/src/app")};
    // Both sessions belong to the same agent id once folded, so "exhausted" is found in either
    // case, whichever row speaks.
    w.src.capacities = {{"ses_1", "draining"}, {"ses_2", "exhausted"}};
    const ::kesh::team::Inputs in = w.run();
    ASSERT_EQ(in.agents.size(), 1u) << c.name;
    EXPECT_EQ(in.agents[0].state, c.want_state) << c.name;
    EXPECT_EQ(in.agents[0].capacity, "exhausted") << c.name;
    EXPECT_EQ(in.capacity, "exhausted") << c.name;
  }
}

// The agent has two live sessions, and the newer goal, a minute old, lies in the other repository.
// The hour-old goal from its own repository must be the one shown, or text from the second
// checkout would reach the wrong team.
TEST(TeamInputs, GoalsComeOnlyFromTheAgentsOwnRepository) {
  world w;
  // Declared in app; its only newer goal is written in the secret checkout.
  w.regSession("ses_1", "/src/app");
  w.declare("agt_dev", "/src/app/.kesh/agent.toml");
  w.agents.agents = {agentRow("agt_dev", "working", "ses_1", "/src/app/.kesh/agent.toml")};
  w.sessions.sessions = {sessionRow("ses_1", "agt_dev", "/src/app", "old goal", kNow - kHour),
                         sessionRow("ses_2", "agt_dev", "/src/secret", "fix /home/ana/.ssh/config",
                                    kNow - kMinute)};
  const ::kesh::team::Inputs in = w.run();
  ASSERT_EQ(in.agents.size(), 1u);
  EXPECT_EQ(in.agents[0].repo, "github.com/acme/app");
  EXPECT_EQ(in.agents[0].goal, "old goal");
  // Only the registry session feeds this map. The second checkout appears in the sessions topic
  // alone and is therefore absent.
  EXPECT_EQ(in.dirs, (std::map<std::string, std::string>{{"github.com/acme/app", "/src/app"}}));
}

// With no filing time and an age of 60 seconds, since comes out as kNow minus one minute.
wire::WorkTask task(std::string id, std::string state = "ready", std::string lease = "") {
  wire::WorkTask t;
  t.id = std::move(id);
  t.title = "title of " + t.id;
  t.state = std::move(state);
  t.lease = std::move(lease);
  t.age_s = 60;
  return t;
}

// An empty task makes a loose question, one that names no task. An answered one must not be listed
// or mark a task as waiting.
wire::Question question(std::string task, bool answered = false) {
  wire::Question q;
  q.task = std::move(task);
  q.question = "which way?";
  q.asked_at = kNow - kMinute;
  if (answered) q.answer = wire::QuestionAnswer{};
  return q;
}

// Covers the three ways a work row is placed: no repository and two declared ones, a repository
// with a remote, and a repository without one. Only the second gives rows.
TEST(TeamInputs, WorkRowsQuestionsAndWithheld) {
  world w;
  w.declare("agt_two", "/src/app/.kesh/agent.toml");
  // Folds to the same name as the line above with a different repository, which makes "two"
  // ambiguous.
  w.declare("agt_Two", "/src/secret/.kesh/agent.toml");
  w.work = wire::Work{};
  wire::WorkAgent two;
  two.agent = "two";
  two.tasks = {task("T-1"), task("T-2"), task("T-3")};
  two.questions = {question("T-1")};
  wire::WorkAgent app;
  app.agent = "Dev";
  app.repository = "remote:github.com/Acme/App";
  app.tasks = {task("T-4", "active", "L1"), task("T-5"), task("T-6")};
  app.tasks[0].summary = "declared summary";
  app.tasks[0].summary_tier = "declared";
  app.tasks[1].summary = "derived summary";
  // A derived summary must be blanked while its task stays in the list.
  app.tasks[1].summary_tier = "derived";
  // Two open loose questions and one answered, against three tasks, so the third task must be left
  // without one.
  app.questions = {question(""), question(""), question("", true)};
  wire::WorkAgent local;
  local.agent = "loc";
  local.repository = "git:/src/local";
  local.tasks = {task("T-7")};
  w.work->agents = {two, app, local};
  // The agent row of Dev, live in app: the active task is matched although
  // the store spells the repository with capitals.
  w.agents.agents = {agentRow("agt_dev", "working", "ses_1")};
  w.sessions.sessions = {sessionRow("ses_1", "agt_dev", "/src/app")};

  const ::kesh::team::Inputs in = w.run();
  // The three tasks of the ambiguous agent. T-7, whose repository has no remote, disappears
  // without being counted.
  EXPECT_EQ(in.withheld, 3);
  ASSERT_EQ(in.tasks.size(), 3u);
  EXPECT_EQ(in.tasks[0].id, "T-4");
  // The stored spelling is passed on as it is. Lower-casing is used only to compare.
  EXPECT_EQ(in.tasks[0].repo, "github.com/Acme/App");
  EXPECT_EQ(in.tasks[0].summary, "declared summary");
  EXPECT_TRUE(in.tasks[0].held);
  EXPECT_EQ(in.tasks[0].since, kNow - kMinute);
  EXPECT_EQ(in.tasks[1].summary, "");
  // Two loose questions go to the first two tasks.
  EXPECT_TRUE(in.tasks[0].waiting_on_owner);
  EXPECT_TRUE(in.tasks[1].waiting_on_owner);
  EXPECT_FALSE(in.tasks[2].waiting_on_owner);
  EXPECT_EQ(in.questions.size(), 2u);  // the answered one and those of the withheld agent stay
  // Questions keep the agent's name as the work topic spells it, unlike agent rows, which carry
  // the folded name.
  EXPECT_EQ(in.questions[0].agent, "Dev");
  ASSERT_EQ(in.agents.size(), 1u);
  EXPECT_EQ(in.agents[0].task, "T-4");
}

TEST(TeamInputs, ATaskCountsFromItsFilingTimeAsTheBoardStandsStill) {
  // The work topic as last built, an hour before the pass: its ages are an
  // hour behind.
  const Time filed = kNow - 3 * kHour;
  // Gives the filing time and the age separately, so a case can make them disagree and show which
  // one is used.
  struct Case {
    std::string name;
    std::optional<Time> created_at;
    int64_t age_s;
    Time want;
  };
  const std::vector<Case> cases = {
      {"filing time known", filed, 2 * 3600, filed},
      {"no filing time", std::nullopt, 60, kNow - kMinute},
      {"zero filing time", Time{}, 60, kNow - kMinute},
      {"filed ahead of the clock", kNow + kHour, 0, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world w;
    w.work = wire::Work{};
    wire::WorkAgent app;
    app.agent = "Dev";
    app.repository = "remote:github.com/Acme/App";
    app.tasks = {task("T-1")};
    app.tasks[0].created_at = c.created_at;
    app.tasks[0].age_s = c.age_s;
    w.work->agents = {app};
    const ::kesh::team::Inputs in = w.run();
    ASSERT_EQ(in.tasks.size(), 1u);
    EXPECT_EQ(in.tasks[0].since, c.want);
  }
}

// Follows four free tasks of one repository through the sorting: one is open to anyone, one is
// taken elsewhere, one was filed here and one has no mirror fact.
TEST(TeamInputs, MirroredTasks) {
  world w;
  w.work = wire::Work{};
  wire::WorkAgent app;
  app.agent = "dev";
  app.repository = "remote:github.com/acme/app";
  app.tasks = {task("T-1"), task("T-2"), task("T-3"), task("T-4")};
  w.work->agents = {app};
  std::map<std::string, kesh::work::TeamMirrorFact> facts;
  // Filed on another machine, not taken, not held: untaken, and listed.
  facts["T-1"] = {.Mirrored = true, .IssueRepo = "github.com/acme/app", .Number = 11, .Author = "bo",
                  .URL = "https://github.com/acme/app/issues/11"};
  // Taken elsewhere: only the issue row.
  facts["T-2"] = {.Mirrored = true, .TakenElsewhere = true, .IssueRepo = "github.com/acme/app", .Number = 12};
  // Filed here: a root task.
  facts["T-3"] = {.Mirrored = true, .FiledHere = true, .IssueRepo = "github.com/acme/app", .Number = 13};
  // The sources only borrow the map, so it has to live until run returns.
  w.src.mirror = &facts;
  const ::kesh::team::Inputs in = w.run();
  // The three tasks with a fact each list their issue, the one taken elsewhere among them.
  ASSERT_EQ(in.issues.size(), 3u);
  EXPECT_EQ(in.issues[0].full_name, "acme/app");
  ASSERT_EQ(in.untaken_mirrored.size(), 1u);
  EXPECT_EQ(in.untaken_mirrored[0].id, "T-1");
  EXPECT_EQ(in.untaken_mirrored[0].author, "bo");
  EXPECT_EQ(in.untaken_mirrored[0].issue_number, 11);
  ASSERT_EQ(in.tasks.size(), 2u);
  EXPECT_EQ(in.tasks[0].id, "T-3");
  // A mirrored root task keeps the number of its issue, so the summary can still link the two.
  EXPECT_EQ(in.tasks[0].issue_number, 13);
  EXPECT_EQ(in.tasks[1].id, "T-4");  // no fact: a root task
}

// Runs references and touched paths through a task, with real files behind the paths.
TEST(TeamInputs, RefsAndTouchedPaths) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.Sub("app/dir"));
  // The temporary stream closes at the end of the statement, so the file exists before the paths
  // are checked.
  std::ofstream(tmp.Sub("app/kept.go")) << "x";
  world w;
  w.regSession("ses_1", "/src/app");
  w.work = wire::Work{};
  wire::WorkAgent app;
  app.agent = "dev";
  app.repository = "remote:github.com/acme/app";
  app.tasks = {task("T-1")};
  w.work->agents = {app};
  topics::work::taskAbout about;
  // One reference for each outcome: a bare owner and name takes the host, an empty repository
  // becomes the task's own, and a commit is dropped.
  about.Refs = {{"issue", "acme/app", "4", "text", {}},
                {"pull_request", "", "9", "session", {}},
                {"commit", "acme/app", "abc", "", {}}};
  // One path for each outcome: a file seen in text is kept, a missing one and a folder are
  // dropped, and a path from a session is kept although no such file exists.
  about.Touched = {{"kept.go", "text", kNow}, {"gone.go", "text", kNow}, {"dir", "text", kNow},
                   {"gone-but-seen.go", "session", kNow}};
  // Passed through unchanged. The two paths dropped by the disk check are not added to it.
  about.PathsMore = 5;
  w.src.facts = {{"T-1", about}};
  // The checkout's top as the memo gives it is the temp folder.
  wire::Snapshot snap;
  snap.Set(std::make_shared<const wire::Agents>(w.agents));
  snap.Set(std::make_shared<const wire::Sessions>(w.sessions));
  snap.Set(std::make_shared<const wire::Work>(*w.work));
  w.src.reg = w.reg;
  // The shared resolver would give a top folder of "/src/app", so this one points the same remote
  // at the temporary folder, where the files are.
  dirRemotes memo([&](const std::string& f) -> std::optional<wire::RepositoryRef> {
    if (f == "/src/app") return wire::RepositoryRef{"remote:github.com/acme/app", "app", "acme", tmp.Sub("app")};
    return std::nullopt;
  });
  const ::kesh::team::Inputs in = teamInputsAt(kNow, memo, snap, w.src);
  ASSERT_EQ(in.tasks.size(), 1u);
  EXPECT_EQ(in.tasks[0].refs,
            (std::vector<::kesh::team::Ref>{{"issue", "github.com/acme/app", "4", "text"},
                                            {"pull_request", "github.com/acme/app", "9", "session"}}));
  EXPECT_EQ(in.tasks[0].paths, (std::vector<std::string>{"kept.go", "gone-but-seen.go"}));
  EXPECT_EQ(in.tasks[0].paths_more, 5);
  // One question per folder: the session folder, asked once for the dirs.
  EXPECT_EQ(memo.Asked(), 1u);
}

// Covers how completed tasks are placed and how the last ended task reaches an agent row.
TEST(TeamInputs, CompletedAndLastEnded) {
  world w;
  w.declare("agt_two", "/src/app/.kesh/agent.toml");
  w.declare("agt_Two", "/src/secret/.kesh/agent.toml");
  w.declare("agt_one", "/src/app/.kesh/agent.toml");
  fakeRecent recent;
  // In order: an agent that declares nothing, one with two repositories, one with a single
  // repository, and a task that names its own. Only the first is dropped.
  recent.completed = {
      {.ID = "T-1", .Title = "nowhere", .Agent = "ghost", .At = kNow - kHour},
      {.ID = "T-2", .Title = "two homes", .Agent = "agt_two", .At = kNow - kHour},
      {.ID = "T-3", .Title = "one home", .Summary = "s", .SummaryTier = "derived", .Agent = "one",
       .At = kNow - kHour},
      {.ID = "T-4", .Title = "its own", .Agent = "x", .Repository = "remote:github.com/acme/app", .At = kNow},
  };
  // The stored name has a capital and the prefix, so the row finds it only after folding. An empty
  // tier lets the summary through.
  recent.last = {{"agt_One", {.ID = "T-9", .Title = "last", .Summary = "done it", .SummaryTier = "",
                              .Ended = "completed"}}};
  w.src.recent = &recent;
  w.regSession("ses_1", "/src/app");
  w.agents.agents = {agentRow("agt_one", "idle", "ses_1")};
  w.sessions.sessions = {sessionRow("ses_1", "agt_one", "/src/app")};
  const ::kesh::team::Inputs in = w.run();
  EXPECT_EQ(recent.asked_since, kNow - 24 * kHour);
  ASSERT_EQ(in.completed.size(), 3u);
  EXPECT_EQ(in.completed[0].id, "T-2");
  // Two possible repositories leave the place empty, while the row itself stays.
  EXPECT_EQ(in.completed[0].repo, "");
  EXPECT_EQ(in.completed[1].repo, "github.com/acme/app");
  // The derived summary is blanked although the task is placed.
  EXPECT_EQ(in.completed[1].summary, "");
  EXPECT_EQ(in.completed[2].repo, "github.com/acme/app");
  ASSERT_EQ(in.agents.size(), 1u);
  ASSERT_TRUE(in.agents[0].last_task);
  EXPECT_EQ(*in.agents[0].last_task, (::kesh::team::SummaryLastTask{"T-9", "last", "done it", "completed"}));
}

// Reading every attempt is the pass's dearest query: it is asked again
// only when the work store's change mark moved or is unknown, and a failed
// read is never kept.
TEST(TeamInputs, LastEndedReadAgainOnlyWhenTheStoreMoved) {
  // Each step works on the memo the step before left behind, so the order of the table is part of
  // the test.
  struct Step {
    const char* name;
    int64_t mark;
    std::string stored;  // the last task's title in the store; "" fails the read
    bool reads;
    std::string seen;  // the title the agent row carries; "" none
  };
  const Step steps[] = {
      {"first pass reads", 5, "first", true, "first"},
      {"unmoved mark reuses", 5, "second", false, "first"},
      {"moved mark reads", 6, "second", true, "second"},
      {"unknown mark reads", -1, "third", true, "third"},
      {"unknown again reads", -1, "fourth", true, "fourth"},
      {"failed read gives none", 7, "", true, ""},
      {"after a failure reads", 7, "fifth", true, "fifth"},
      {"and then reuses", 7, "sixth", false, "fifth"},
  };
  world w;
  w.declare("agt_one", "/src/app/.kesh/agent.toml");
  w.regSession("ses_1", "/src/app");
  w.agents.agents = {agentRow("agt_one", "idle", "ses_1")};
  w.sessions.sessions = {sessionRow("ses_1", "agt_one", "/src/app")};
  fakeRecent recent;
  w.src.recent = &recent;
  lastEndedMemo memo;
  // Lives outside the loop and is only pointed to, so what one run keeps is there for the next.
  w.src.last_ended = &memo;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    recent.last_fails = s.stored.empty();
    // The stored title changes at every step, so the title on the row tells a kept answer from a
    // fresh one.
    recent.last = {{"agt_one", {.ID = "T-1", .Title = s.stored, .Ended = "completed"}}};
    const int before = recent.last_reads;
    w.src.store_mark = s.mark;
    const ::kesh::team::Inputs in = w.run();
    EXPECT_EQ(recent.last_reads - before, s.reads ? 1 : 0);
    ASSERT_EQ(in.agents.size(), 1u);
    if (s.seen.empty()) {
      EXPECT_FALSE(in.agents[0].last_task);
    } else {
      ASSERT_TRUE(in.agents[0].last_task);
      EXPECT_EQ(in.agents[0].last_task->title, s.seen);
    }
  }
  // Eight steps, two of them served from the memo. The failed read is counted among the six.
  EXPECT_EQ(memo.reads, 6u);
}

// A pass asks for the sessions' folders three times (the page before and
// after, the inputs): the memo walks a registry state once, and walks
// again for a state that moved.
TEST(TeamInputs, SessionsWalkedOncePerRegistryState) {
  auto first = std::make_shared<registry::State>();
  const auto add = [](registry::State& st, const std::string& id, const std::string& cwd) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->Cwd = cwd;
    st.Sessions[id] = s;
  };
  add(*first, "s1", "/src/app");
  add(*first, "s2", "/src/app/sub");
  // A copy with one more session, so it is a different object. The memo goes by the object and not
  // by its content.
  auto moved = std::make_shared<registry::State>(*first);
  add(*moved, "s3", "/src/other");
  dirRemotes memo([](const std::string& f) -> std::optional<wire::RepositoryRef> {
    if (f.starts_with("/src/app")) return wire::RepositoryRef{"remote:github.com/acme/app", "", "", "/src/app"};
    if (f == "/src/other") return wire::RepositoryRef{"remote:github.com/acme/other", "", "", "/src/other"};
    return std::nullopt;
  });
  struct Step {
    const char* name;
    std::shared_ptr<const registry::State> reg;
    std::vector<std::string> remotes;
    size_t walks;
  };
  // The empty state walks nothing but replaces the remembered one, so the first state costs a
  // third walk when it returns.
  const Step steps[] = {
      {"first state", first, {"github.com/acme/app"}, 1},
      {"same state again", first, {"github.com/acme/app"}, 1},
      {"a moved state", moved, {"github.com/acme/app", "github.com/acme/other"}, 2},
      {"none", nullptr, {}, 2},
      {"the first again", first, {"github.com/acme/app"}, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(remotesHere(s.reg, memo), s.remotes);
    EXPECT_EQ(memo.Walks(), s.walks);
  }
  // The inputs' checkouts come from the same walk.
  world w;
  w.reg = moved;
  w.src.reg = w.reg;
  dirRemotes pass(resolveFolder);
  (void)remotesHere(w.src.reg, pass);
  // Even with no topics in the snapshot, the inputs ask for the session folders to map remotes to
  // their top folders.
  wire::Snapshot snap;
  (void)teamInputsAt(kNow, pass, snap, w.src);
  (void)remotesHere(w.src.reg, pass);
  // Three requests over the same state object, one of them inside teamInputsAt, share a single
  // walk.
  EXPECT_EQ(pass.Walks(), 1u);
}

// Memos made for separate builds share the folders kept across them: a
// later build over the same registry state walks no session, and one over a
// moved state walks it once.
TEST(TeamInputs, MemosSharingKeptFoldersWalkEachStateOnce) {
  auto first = std::make_shared<registry::State>();
  const auto add = [](registry::State& st, const std::string& id, const std::string& cwd) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->Cwd = cwd;
    st.Sessions[id] = s;
  };
  add(*first, "s1", "/src/app");
  auto moved = std::make_shared<registry::State>(*first);
  add(*moved, "s2", "/src/other");
  const auto resolve = [](const std::string& f) -> std::optional<wire::RepositoryRef> {
    if (f == "/src/app") return wire::RepositoryRef{"remote:github.com/acme/app", "", "", "/src/app"};
    if (f == "/src/other") return wire::RepositoryRef{"remote:github.com/acme/other", "", "", "/src/other"};
    return std::nullopt;
  };
  // Declared before the memos, since they hold a pointer to it and must not outlive it.
  registry::StateMemo<std::vector<std::string>> kept;
  using Remotes = std::vector<std::string>;

  dirRemotes a(resolve, &kept);
  EXPECT_EQ(remotesHere(first, a), (Remotes{"github.com/acme/app"}));
  EXPECT_EQ(a.Walks(), 1u);
  dirRemotes b(resolve, &kept);
  EXPECT_EQ(remotesHere(first, b), (Remotes{"github.com/acme/app"}));
  // The walk was done through the first memo, so the second gets the folders without one of its
  // own.
  EXPECT_EQ(b.Walks(), 0u);
  EXPECT_EQ(remotesHere(moved, b), (Remotes{"github.com/acme/app", "github.com/acme/other"}));
  EXPECT_EQ(b.Walks(), 1u);
  // Asking for no state gives no folders and is not counted as a walk.
  dirRemotes c(resolve, &kept);
  EXPECT_EQ(remotesHere(nullptr, c), Remotes{});
  EXPECT_EQ(c.Walks(), 0u);
}

// Six announcements, of which two pass. The others fail on one condition each: addressed to the
// owner, no audience, older than a day, or made in a checkout without a remote.
TEST(TeamInputs, DeliverablesForTheTeamOnly) {
  world w;
  auto st = std::make_shared<::kesh::outputs::State>(::kesh::outputs::NewState());
  const auto put = [&](std::string id, std::string audience, Time at, std::string cwd, std::string ref = "r") {
    st->Announced->emplace(id, std::make_shared<const ::kesh::outputs::Announced>(::kesh::outputs::Announced{
                                   .ID = id, .Kind = "doc", .Ref = ref, .Title = "t " + id, .Agent = "dev",
                                   .Cwd = cwd, .At = at, .Audience = audience}));
  };
  put("out_a", "team", kNow - kHour, "/src/app");
  // Capitalised, to show that the owner is recognised whatever the case.
  put("out_b", "Owner", kNow - kHour, "/src/app");
  put("out_c", "", kNow - kHour, "/src/app");
  // One hour past the 24 hour window.
  put("out_d", "team", kNow - 25 * kHour, "/src/app");
  put("out_e", "team", kNow - kMinute, "/src/local");
  // The audience is a person and not the word "team", which is enough to pass, and the folder is a
  // subfolder resolved through its checkout.
  put("out_f", "ana", kNow, "/src/app/sub");
  w.src.outputs = st;
  const ::kesh::team::Inputs in = w.run();
  ASSERT_EQ(in.deliverables.size(), 2u);
  // Newest first: the one made at kNow comes before the one an hour old, although it was put in
  // last.
  EXPECT_EQ(in.deliverables[0].title, "t out_f");
  EXPECT_EQ(in.deliverables[0].addressee, "ana");
  EXPECT_EQ(in.deliverables[1].title, "t out_a");
  EXPECT_EQ(in.deliverables[1].repo, "github.com/acme/app");
}

TEST(TeamInputs, Helpers) {
  // The cases are an empty name, a bare name that takes the host, two own repositories without a
  // usable host, and a name that already has its host.
  struct Forge {
    std::string own, named, want;
  } forge[] = {{"github.com/acme/app", "", "github.com/acme/app"},
               {"github.com/acme/app", "Acme/Lib", "github.com/acme/lib"},
               {"", "acme/lib", "acme/lib"},
               {"/app", "acme/lib", "acme/lib"},
               {"github.com/acme/app", "gitlab.com/acme/lib", "gitlab.com/acme/lib"}};
  for (const Forge& f : forge) EXPECT_EQ(onThisForge(f.own, f.named), f.want) << f.own << " " << f.named;
  EXPECT_EQ(teamStateRank("waiting"), 7);
  EXPECT_EQ(teamStateRank("asleep"), 1);
  // A state outside the table ranks below "asleep".
  EXPECT_EQ(teamStateRank("ended"), 0);
  // The blanks around the id are trimmed before the prefix is checked, and the path is returned
  // untouched.
  EXPECT_EQ(repoAt(wire::RepositoryRef{" remote:GitHub.com/A/B ", "", "", "/x"}),
            (checkoutAt{"github.com/a/b", "/x"}));
  EXPECT_EQ(repoAt(wire::RepositoryRef{"git:/x", "", "", "/x"}), checkoutAt{});
  EXPECT_EQ(repoAt(std::nullopt), checkoutAt{});
  const std::vector<::kesh::team::SummaryPath> paths = {{"a", "text", {}}};
  // With no top folder the path from text is kept, although nothing shows that it exists.
  EXPECT_EQ(reallyThere("", paths), paths);
}

// Checks both branches of teamRemoteOf: the home of a built-in agent and the checkout around an
// ordinary declaration.
TEST(TeamInputs, BuiltInHomes) {
  dirRemotes memo(resolveFolder);
  const auto home = [](const std::string& id) {
    // Only one id has a remote as its home. The others get a local one, which must place them
    // nowhere.
    return id == "agt_mirel" ? std::string("remote:GitHub.com/acme/app") : std::string("git:/x");
  };
  // A built-in's charter: its remembered home, when it is a remote.
  EXPECT_EQ(teamRemoteOf("agt_mirel", "/p/kesh-protocol/agents/mirel.md", memo, home), "github.com/acme/app");
  // Same declaration path as above with another id, so the result shows that the home is looked up
  // by agent.
  EXPECT_EQ(teamRemoteOf("agt_other", "/p/kesh-protocol/agents/mirel.md", memo, home), "");
  EXPECT_EQ(teamRemoteOf("agt_dev", "/src/app/.kesh/agent.toml", memo, home), "github.com/acme/app");
  // A declaration of blanks only names no folder, so there is no remote.
  EXPECT_EQ(teamRemoteOf("agt_dev", "  ", memo, home), "");
}

}  // namespace
}  // namespace kesh::topics::team
