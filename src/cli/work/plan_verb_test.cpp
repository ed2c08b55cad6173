// `kesh plan` through the real binary under a temp HOME: the usage and the
// refusals of the dispatch, list and show over a real work.db made with the
// plan store's own calls (daemon running, daemon stopped, a stand-in that
// counts what is asked of it), and the doors' error lines.
#include "cli/work/plan_verb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/stand_in_daemon.h"
#include "store/db.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "work/plans/plans.h"
#include "work/store.h"

namespace kesh::cli::plan_verb_test {
namespace {

using e2e::Home;

// The repository key the planted plans are filed under. LedgerCheckout gives its origin the https
// address of the same repository, and the show test expects the short name "ledger" from it.
constexpr const char* kRepo = "remote:github.com/acme/ledger";
// Longer than the list's title column, so P-3's row proves the cut, which keeps 48 characters and
// adds an ellipsis.
const std::string kLongTitle = std::string("Imports ") + std::string(52, 'y');  // 60 characters

// Tells whether a path can be stat'ed; any failure of stat counts as absent. The tests use it to
// prove that a refusal or a read left no file behind.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Three plans of the ledger: P-1 stopped and replaced by P-2; P-2 in motion,
// its design done and its build in hand; P-3 a draft with a long title whose
// owner was asked to set it in motion.
void PlantThreePlans(const std::string& state) {
  // The fresh home may have no state folder yet, and work.db is made inside it.
  std::filesystem::create_directories(state);
  work::Options o;
  o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "test"}; };
  auto w = work::SQLite::Open(state + "/work.db", std::move(o));
  ASSERT_TRUE(w) << w.error().text();
  // A reference into the store that `w` owns, so `w` has to live until the last call of this
  // function.
  work::SQLite& s = **w;
  const Context ctx = Context::Background();
  // Files one step, with its title and brief built from the key: "build" becomes "Do build" and
  // "The build.". An ASSERT in here returns from the lambda alone, so a failed step marks the test
  // as failed while the planting goes on.
  auto step = [&](const std::string& plan, const std::string& key, const std::string& kind, const std::string& lane,
                  const std::string& question = "", const std::string& size = "") {
    work::PutStepReq r{.Plan = plan, .Key = key, .Kind = kind, .Title = "Do " + key, .Brief = "The " + key + "."};
    r.Lane = lane;
    r.Question = question;
    r.Size = size;
    r.Session = "ses_m";
    // The roster holds the one agent whose name is used as a lane below; gates and milestones pass
    // an empty lane.
    r.Roster = std::vector<std::string>{"fenlow"};
    auto got = s.Capabilities().plans->PutStep(ctx, r);
    ASSERT_TRUE(got) << got.error().text();
  };
  // Makes the step `key` wait on all of `keys`. The steps have to be filed before the edges that
  // name them.
  auto after = [&](const std::string& plan, const std::string& key, std::vector<std::string> keys) {
    auto got = s.Capabilities().plans->PutEdge(ctx, work::PutEdgeReq{.Plan = plan, .Step = key, .After = std::move(keys), .Session = "ses_m"});
    ASSERT_TRUE(got) << got.error().text();
  };
  // Ids count up from 1 in a new store, so the order of the three CreatePlan calls is what makes
  // the ids P-1, P-2 and P-3 written out below and in the tests.
  auto p1 = s.Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = "Old imports", .Repository = kRepo, .Session = "ses_m",
                                                  .Agent = "mirel"});
  ASSERT_TRUE(p1) << p1.error().text();
  step("P-1", "a", "task", "fenlow");
  // The words and the name given here come back in the show of P-1, as "stopped: «too slow»" and
  // in its history line beside Ada.
  auto stopped = s.Capabilities().plans->StopPlan(ctx, work::StopPlanReq{.Plan = "P-1", .Words = "too slow", .Via = "cli", .By = "Ada"});
  ASSERT_TRUE(stopped) << stopped.error().text();

  auto p2 = s.Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = "Faster imports", .Goal = "imports in a second",
                                                  .Repository = kRepo, .Session = "ses_m", .Agent = "mirel",
                                                  .Replaces = "P-1"});
  ASSERT_TRUE(p2) << p2.error().text();
  // Only design has a size, so the show test can see both a key with a size ("design · M") and one
  // without ("build").
  step("P-2", "design", "task", "fenlow", "", "M");
  step("P-2", "build", "task", "fenlow");
  step("P-2", "review", "gate", "", "Ship the build?");
  step("P-2", "done", "milestone", "");
  // One chain: design, build, review, done. Build is held until design ends, and review, the
  // owner's gate, stays unready for as long as build is in hand.
  after("P-2", "build", {"design"});
  after("P-2", "review", {"build"});
  after("P-2", "done", {"review"});
  // AskToStart fills `q`, and its ID is what the UPDATE below needs to find the row of the start
  // question.
  work::HumanRequest q;
  ASSERT_TRUE(s.Capabilities().plans->AskToStart(ctx, work::AskToStartReq{"P-2", "ses_m", "mirel"}, q));
  {
    // The approval is written straight into the question's row instead of going through `plan
    // answer`, so the planting does not lean on a verb under test. The braces end `c` before
    // StartPlan works on the same store.
    auto c = s.core().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Run("UPDATE human_requests SET answer = 'approve', answered_at = ?, answered_via = 'cli', "
                          "answer_options = '[\"approve\"]' WHERE id = ?",
                          FormatRFC3339Nano9(Now()), q.ID));
  }
  // StartPlan files tasks through the function it is given, here the store's own Create. That
  // lambda holds `s` by reference, which is fine because it is used within this call.
  work::Started started;
  Status st = s.Capabilities().plans->StartPlan(
      ctx,
      work::StartPlanReq{"P-2", "ses_m", "mirel", std::vector<std::string>{"fenlow"},
                         [&s](const Context& c, work::Draft d) { return s.Create(c, std::move(d)); }},
      started);
  ASSERT_TRUE(st) << st.error().text();
  // Two tasks for four steps: design and build are filed, while the gate and the milestone get
  // none. The claims below rely on the order, T-1 for design and T-2 for build.
  ASSERT_EQ(started.Filed.size(), 2u);
  // One request serves both claims, with only the task id changed in between. T-1 is completed
  // before T-2 is claimed because build waits on design.
  work::ClaimReq claim{.Task = "T-1", .Repository = kRepo, .Session = "ses_f00000000001", .Agent = "fenlow"};
  auto c1 = s.Claim(ctx, claim);
  ASSERT_TRUE(c1) << c1.error().text();
  auto done = s.Complete(ctx, work::CompleteReq{.Task = "T-1", .Session = "ses_f00000000001"});
  ASSERT_TRUE(done) << done.error().text();
  // T-2 is claimed and left open. That gives the list its "T-2 (in hand)" and the show its "1 of 4
  // ended".
  claim.Task = "T-2";
  auto c2 = s.Claim(ctx, claim);
  ASSERT_TRUE(c2) << c2.error().text();

  auto p3 = s.Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = kLongTitle, .Repository = kRepo, .Session = "ses_m",
                                                  .Agent = "mirel"});
  ASSERT_TRUE(p3) << p3.error().text();
  // A launch step and no task step, which is why a show of P-3 with the daemon stopped carries no
  // note about the store.
  step("P-3", "launch", "launch", "fenlow");
  work::HumanRequest q3;
  // The question is left unanswered, so P-3 stays a draft whose next move is the owner's answer to
  // P-3/set-in-motion.
  ASSERT_TRUE(s.Capabilities().plans->AskToStart(ctx, work::AskToStartReq{"P-3", "ses_m", "mirel"}, q3));
  // Closed before returning, since the callers go on to let the real binary or the daemon open the
  // same work.db.
  ASSERT_TRUE(s.core().Close());
}

// A checkout whose origin is the ledger's.
std::string LedgerCheckout(const Home& h) {
  const std::string repo = h.home() + "/ledger";
  testing::InitRepo(repo);
  // This address, with its scheme and .git ending, has to come down to the key in kRepo; otherwise
  // `plan list` run from here would find none of the planted plans.
  testing::Git(repo, {"remote", "add", "origin", "https://github.com/acme/ledger.git"});
  return repo;
}

// `kesh <args>` run from the folder `cwd`.
testing::ProgramResult KeshIn(const Home& h, const std::string& cwd, std::vector<std::string> args,
                              std::vector<std::string> env = {}) {
  // `env -C` changes the folder in the child alone, so the test process keeps its own working
  // directory and a test can use several folders in turn.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", cwd, KESH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProgram(argv, h.Env(std::move(env)));
}

// Written out in full rather than taken from planUsageText, so a change of the verb's text fails
// the test until it is repeated here. It also serves as the expected error of an unknown sub-verb.
const char* const kUsage =
    "kesh plan                         this help\n"
    "kesh plan list                    every project plan in the repository you stand in\n"
    "kesh plan show <P-n>              one plan: its steps, what each waits on, what is next\n"
    "kesh plan answer <P-n/key> <approve|revise|stop> [\"words\"]\n"
    "                                  answer a gate; revise and stop need your words\n"
    "kesh plan supply <P-n/key> <path-or-link>\n"
    "                                  supply a handoff: a link as given, or a path in this checkout;\n"
    "                                  or, from no checkout, an absolute path inside one\n"
    "kesh plan stop <P-n> --note \"words\" stop a plan; its open tasks fail with your words\n"
    "kesh plan check <P-n> [--run \"<command>\"] [--status | --stop]\n"
    "                                  test the plan's branch at its head before its pull request to main\n"
    "\n"
    "  Plans are DRAFTED by the project-manager agent through its `plan` tool, never\n"
    "  from here; here you answer a gate, supply a handoff, stop a plan, and look.\n"
    "  `kesh work answer P-n/key approve` reaches the same answer.\n";

// Checks the text twice: first as planUsageText returns it, then inside the help the binary
// prints, where kesh adds a heading and indents each line of the verb's own.
TEST(PlanVerb, UsageGoldenAndWhereItGoes) {
  const std::string usage = planUsageText();
  EXPECT_EQ(usage, kUsage);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 15);
  Home h;
  // Bare, a verb that groups sub-verbs shows its usage as --help does.
  const auto bare = h.Kesh({"plan"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_TRUE(bare.out.starts_with("  kesh plan\n")) << bare.out;
  // The verb's own text, every line of it, in kesh's help of the verb.
  for (const std::string& line : kesh::Split(kUsage, "\n")) {
    // Split gives an empty piece for the blank line and another after the last newline; neither is
    // looked for, as no indented text belongs to it.
    if (!line.empty()) {
      EXPECT_NE(bare.out.find("        " + line + "\n"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(bare.err, "");
  // A word after --help changes nothing: the output has to equal the bare verb's, with nothing on
  // the error stream.
  const auto help = h.Kesh({"plan", "--help", "whatever"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, bare.out);
  EXPECT_EQ(help.err, "");
}

// Runs the verb in this process through runPlanTo, so its two streams and its exit code are read
// directly. A usage error is exit code 2, an exact text on the error stream and nothing on the
// other.
TEST(PlanVerb, BadWordsAreRefusedAndOpenNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Some cases guard a finer point: `ls` is answered with the usage line of `list`, `show --json`
  // shows that the switch does not count as a plan id, and `stop P-1 --note` has the flag but no
  // words after it.
  const Case cases[] = {
      {{"P-3"}, "kesh plan: P-3 is a plan id, not a verb — did you mean `kesh plan show P-3`?\n"},
      {{"P-3/design"}, "kesh plan: P-3/design is a step, not a verb — did you mean `kesh plan show P-3`?\n"},
      {{"list", "x"}, "kesh plan list [--json]\n"},
      {{"ls", "x"}, "kesh plan list [--json]\n"},
      {{"show"}, "kesh plan show <P-n> [--json]\n"},
      {{"show", "P-1", "P-2"}, "kesh plan show <P-n> [--json]\n"},
      {{"show", "--json"}, "kesh plan show <P-n> [--json]\n"},
      {{"frobnicate"}, kUsage},
      {{"answer", "P-1", "approve"},
       "kesh plan answer: \"P-1\" is not a plan step — a step is P-n/key, as `kesh plan show` prints it. kesh plan "
       "answer <P-n/key> <approve|revise|stop> [\"your words\"]\n"},
      {{"answer", "P-1/a", "approve", "--via=post"},
       "kesh plan answer: \"post\" is not a door an answer comes through — app | cli | relay.\n"},
      {{"supply", "P-1", "notes.md"}, "kesh plan supply: \"P-1\" is not a plan step — a step is P-n/key.\n"},
      {{"supply", "P-1/a"}, "kesh plan supply <P-n/key> <path-or-link>\n"},
      {{"stop", "P-1", "--note"}, "kesh plan stop: --note needs your words. kesh plan stop <P-n> --note \"your words\"\n"},
      {{"stop"}, "kesh plan stop: it takes <P-n> --note \"your words\"\n"
       "Run \"kesh plan stop --help\" for the usage.\n"},
  };
  // The verb runs in this process, so the environment is pointed at a temp folder here. The state
  // folder is named but deliberately not made, because its absence is what each case checks.
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.Set("HOME", dir.path());
  env.Set("KESH_STATE_DIR", dir.Sub("state"));
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    testing::CapturedFile out, err;
    EXPECT_EQ(runPlanTo(c.args, out.file(), err.file()), 2);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), c.err);
    // Checked after each case, so the first failure names, through the trace, the words that
    // opened the state folder. The folder is shared, so later cases would then fail as well.
    EXPECT_FALSE(Exists(dir.Sub("state")));
  }
}

// A home that has had no work store: the list is an ordinary empty answer with exit code 0, while
// showing a plan that does not exist is a failure with exit code 1.
TEST(PlanVerb, WithoutAWorkStoreListIsEmptyAndShowHasNoPlan) {
  Home h;
  const auto list = h.Kesh({"plan", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "no project plans here — a plan is drafted by the project-manager agent through its `plan` tool.\n");
  const auto show = h.Kesh({"plan", "show", "P-7"});
  EXPECT_EQ(show.exit_code, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_EQ(show.err, "kesh plan show: there is no plan P-7.\n");
  // Neither read may create the database; a missing work.db is taken as a store without plans.
  EXPECT_FALSE(Exists(h.state() + "/work.db"));
}

// Covers failures met on opening or reading the store: exit code 1, nothing on standard output and
// a single line that starts with the verb's words.
TEST(PlanVerb, DoorErrorsAreOneLineAfterTheVerbWords) {
  struct Case {
    std::string name;
    std::string sql;  // a work.db made of this alone; empty: none
    std::vector<std::string> env;
    std::string err_starts;
  };
  // The first case has a plans table with only an id, so reading the list meets a missing column.
  // The second makes no database at all and fails on the environment variable alone.
  const Case cases[] = {
      {"a column this build reads is missing", "CREATE TABLE plans(id TEXT)", {},
       "kesh plan list: this work database lacks a table or column this Kesh expects — it has not yet been opened "
       "for writing by this Kesh;"},
      {"a retired shared board", "", {"KESH_WORK_SERVICE_URL=https://board.example"},
       "kesh plan list: shared work boards were removed in this version of Kesh."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    if (!c.sql.empty()) {
      std::filesystem::create_directories(h.state());
      // Opened as a bare database and not as a work store, so that the case's SQL is the only work
      // table made in it. The handle ends with this block, before the binary opens the file.
      auto d = store::Db::Open(h.state() + "/work.db", store::StoreOptions());
      ASSERT_TRUE(d);
      ASSERT_TRUE((*d)->Exec(c.sql));
    }
    const auto r = h.Kesh({"plan", "list"}, "", c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Only the opening of the message is held fixed, so advice added after it on the same line
    // does not break the test.
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // SQLite words a missing table or column as "no such table" or "no such column"; that raw text
    // must not reach the owner.
    EXPECT_EQ(r.err.find("no such"), std::string::npos) << r.err;
  }
}

// The full reading of both verbs, as text and as JSON, over one store. The plans are planted and
// the store closed before the daemon starts on it.
TEST(PlanVerb, ListAndShowWithTheDaemonRunning) {
  Home h;
  PlantThreePlans(h.state());
  const std::string repo = LedgerCheckout(h);
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);

  const auto list = KeshIn(h, repo, {"plan", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The 60 characters of kLongTitle are cut to the first 48, "Imports " (8) and 40 of the y's,
  // followed by the ellipsis.
  const std::string cut = "Imports " + std::string(40, 'y') + "…";
  EXPECT_NE(list.out.find("P-3  " + cut + "  draft"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("replaced by P-2"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("in motion since "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("waiting on fenlow (P-2/build)"), std::string::npos) << list.out;
  // The spaces are part of the check. The longest cell of the column, "waiting on you
  // (P-3/set-in-motion)", has 34 characters and two spaces follow it; "waiting on fenlow
  // (P-2/build)" has 29, so seven spaces bring `next:` to the same place.
  EXPECT_NE(list.out.find("waiting on fenlow (P-2/build)       next: fenlow — T-2 (in hand)\n"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("waiting on you (P-3/set-in-motion)  next: you — answer P-3/set-in-motion\n"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find("standing from the store alone"), std::string::npos) << list.out;
  // Newest plan first.
  EXPECT_LT(list.out.find("P-3 "), list.out.find("P-2 "));
  // The space after the id matches a row's head and passes over mentions such as "P-2/build".
  EXPECT_LT(list.out.find("P-2 "), list.out.find("P-1 "));

  // The same plans as one JSON document, newest first.
  const auto list_json = KeshIn(h, repo, {"plan", "list", "--json"});
  ASSERT_EQ(list_json.exit_code, 0) << list_json.err;
  {
    auto doc = json::Document::Parse(list_json.out);
    ASSERT_TRUE(doc) << list_json.out;
    const json::Value plans = doc->root().Get("plans");
    ASSERT_EQ(plans.size(), 3u) << list_json.out;
    EXPECT_EQ(plans.At(0).Get("id").String(), "P-3");
    EXPECT_EQ(plans.At(2).Get("id").String(), "P-1");
  }
  // The switch takes a value as the flag sets' switches do.
  EXPECT_EQ(KeshIn(h, repo, {"plan", "list", "--json=true"}).out, list_json.out);
  // The text form's ages count from now: a second may pass between the runs.
  const auto aged = [](std::string text) {
    // Only ages in seconds are blanked, and just where they follow "since"; everything else in the
    // two lists must be equal.
    return std::regex_replace(text, std::regex("since [0-9]+s ago"), "since Ns ago");
  };
  EXPECT_EQ(aged(KeshIn(h, repo, {"plan", "list", "--json=false"}).out), aged(list.out));
  // The JSON form of one plan has the plan itself as its root, unlike the list's, which wraps its
  // plans in a "plans" member.
  const auto show_json = KeshIn(h, repo, {"plan", "show", "P-2", "--json"});
  ASSERT_EQ(show_json.exit_code, 0) << show_json.err;
  {
    auto doc = json::Document::Parse(show_json.out);
    ASSERT_TRUE(doc) << show_json.out;
    EXPECT_EQ(doc->root().Get("id").String(), "P-2");
    EXPECT_EQ(doc->root().Get("title").String(), "Faster imports");
  }

  const auto show = KeshIn(h, repo, {"plan", "show", "P-2"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("P-2  Faster imports  in motion since ")) << show.out;
  // One of four because design alone has ended: build is in hand, and review and done wait behind
  // it. "ledger" is the short name of kRepo.
  EXPECT_NE(show.out.find(" · 1 of 4 ended · ledger\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  replaces: P-1 (stopped "), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  goal: imports in a second\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  set in motion: "), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  coordinator: none\n  mirel: "), std::string::npos) << show.out;
  // Here too the spaces prove the columns: "design · M" fills ten places and "build" is padded to
  // the same width, while "task" is padded to the nine of "milestone".
  EXPECT_NE(show.out.find("  1  design · M  task"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  2  build       task       fenlow"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\nHISTORY\n"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find("standing from the store alone"), std::string::npos) << show.out;

  // A step's id is accepted where a plan's is. The launch step is not what waits on the owner; the
  // page points at the plan's start question with the command that answers it.
  const auto gate = KeshIn(h, repo, {"plan", "show", "P-3/launch"});
  ASSERT_EQ(gate.exit_code, 0) << gate.err;
  EXPECT_NE(gate.out.find("   →  kesh plan answer P-3/set-in-motion approve\n"), std::string::npos) << gate.out;

  // The replaced plan points forward to P-2 by id and title, the other end of the "replaces" line
  // checked above.
  const auto old = KeshIn(h, repo, {"plan", "show", "P-1"});
  ASSERT_EQ(old.exit_code, 0) << old.err;
  EXPECT_NE(old.out.find("  replaced by: P-2 — Faster imports\n"), std::string::npos) << old.out;
  EXPECT_NE(old.out.find("  stopped: «too slow»\n"), std::string::npos) << old.out;
  EXPECT_NE(old.out.find(" · Ada · «too slow»\n"), std::string::npos) << old.out;

  // From a folder of no repository, every plan of the machine.
  testing::TempDir elsewhere;
  const auto all = KeshIn(h, elsewhere.path(), {"plan", "ls"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_NE(all.out.find("P-1 "), std::string::npos) << all.out;
  e2e::StopAndExpectDrain(*serving.daemon);
}

// The plan is named by its id, so no checkout is needed. What only the daemon knows is said to be
// unknown, and a closing note tells where the standings came from.
TEST(PlanVerb, WithTheDaemonStoppedStandingsComeFromTheStore) {
  Home h;
  PlantThreePlans(h.state());
  const auto show = h.Kesh({"plan", "show", "P-2"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_NE(show.out.find("  served by: Kesh cannot tell — "), std::string::npos) << show.out;
  EXPECT_TRUE(show.out.ends_with(
      "\n(standing from the store alone — the daemon was not running; holds not re-checked)\n"))
      << show.out;
  // The step table is as complete as with the daemon running, since the steps and their lanes are
  // in the store.
  EXPECT_NE(show.out.find("  2  build       task       fenlow"), std::string::npos) << show.out;
  // A plan without open task steps has no note.
  const auto old = h.Kesh({"plan", "show", "P-3"});
  ASSERT_EQ(old.exit_code, 0) << old.err;
  EXPECT_EQ(old.out.find("standing from the store alone"), std::string::npos) << old.out;
  // Reading a plan must not create the outputs database as a side effect.
  EXPECT_FALSE(Exists(h.state() + "/outputs.db"));
}

// The list reads a draft's start question alone and the show derives the
// whole plan; both name the same next move before and after the owner
// approves.
TEST(PlanVerb, ListAndShowAgreeOnADraftsNextMove) {
  Home h;
  PlantThreePlans(h.state());
  const std::string repo = LedgerCheckout(h);
  // Takes the text from the first "next: " to the end of its line, or an empty string when there
  // is none. Without a final newline, substr stops at the end of the text.
  const auto next_of = [](const std::string& text) {
    const size_t at = text.find("next: ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  // Narrows the list to P-3's row first, because P-2's row has a "next: " of its own. The two
  // spaces after the id keep "P-3/set-in-motion" from matching.
  const auto p3_row = [](const std::string& list) {
    const size_t at = list.find("P-3  ");
    return at == std::string::npos ? std::string() : list.substr(at, list.find('\n', at) - at);
  };
  auto list = KeshIn(h, repo, {"plan", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto show = h.Kesh({"plan", "show", "P-3"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(next_of(show.out), "next: you — answer P-3/set-in-motion");
  EXPECT_EQ(next_of(p3_row(list.out)), next_of(show.out)) << list.out;
  EXPECT_NE(p3_row(list.out).find("waiting on you (P-3/set-in-motion)"), std::string::npos) << list.out;

  // Answered through the verb with no daemon running, so the approval goes into the store and the
  // next two runs read it from there.
  const auto answer = h.Kesh({"plan", "answer", "P-3/set-in-motion", "approve"});
  ASSERT_EQ(answer.exit_code, 0) << answer.err;
  list = KeshIn(h, repo, {"plan", "list"});
  show = h.Kesh({"plan", "show", "P-3"});
  // Approval does not start the plan. The move passes from the owner to the project manager, and
  // the row loses its "waiting on".
  EXPECT_EQ(next_of(show.out), "next: the project manager — start it") << show.out;
  EXPECT_EQ(next_of(p3_row(list.out)), next_of(show.out)) << list.out;
  EXPECT_EQ(p3_row(list.out).find("waiting on"), std::string::npos) << list.out;
}

// The board shows what waits on the owner in plans beside its questions:
// a gate to answer and a handoff to supply, each with the verb that does it.
TEST(PlanVerb, TheBoardShowsGatesAndHandoffsWaitingOnTheOwner) {
  Home h;
  PlantThreePlans(h.state());
  {
    // Opens the planted store again to add a fourth plan, which gets the next id, P-4.
    // PlantThreePlans has closed its own handle by then.
    work::Options o;
    o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "test"}; };
    auto w = work::SQLite::Open(h.state() + "/work.db", std::move(o));
    ASSERT_TRUE(w) << w.error().text();
    work::SQLite& s = **w;
    const Context ctx = Context::Background();
    auto p4 = s.Capabilities().plans->CreatePlan(
        ctx, work::CreatePlanReq{.Title = "Brand", .Repository = kRepo, .Session = "ses_m", .Agent = "mirel"});
    ASSERT_TRUE(p4) << p4.error().text();
    // A handoff has no lane: it is the owner who supplies it, so no agent is named for it.
    work::PutStepReq r{.Plan = "P-4", .Key = "brand-assets", .Kind = "handoff", .Title = "The brand assets",
                       .Brief = "The logo files."};
    r.Session = "ses_m";
    r.Roster = std::vector<std::string>{"fenlow"};
    ASSERT_TRUE(s.Capabilities().plans->PutStep(ctx, r));
    work::HumanRequest q;
    ASSERT_TRUE(s.Capabilities().plans->AskToStart(ctx, work::AskToStartReq{"P-4", "ses_m", "mirel"}, q));
    {
      auto c = s.core().conn();
      ASSERT_TRUE(c);
      // The start question is approved in its row, as for P-2, so that it drops out of what waits
      // on the owner and the plan can be started.
      ASSERT_TRUE((*c)->Run("UPDATE human_requests SET answer = 'approve', answered_at = ?, answered_via = 'cli', "
                            "answer_options = '[\"approve\"]' WHERE id = ?",
                            FormatRFC3339Nano9(Now()), q.ID));
    }
    work::Started started;
    // Starting P-4 makes its handoff due. Together with P-3's open question this gives the board
    // one entry of each kind.
    ASSERT_TRUE(s.Capabilities().plans->StartPlan(
        ctx,
        work::StartPlanReq{"P-4", "ses_m", "mirel", std::vector<std::string>{"fenlow"},
                           [&s](const Context& c, work::Draft d) { return s.Create(c, std::move(d)); }},
        started));
    ASSERT_TRUE(s.core().Close());
  }
  const auto work = h.Kesh({"work"});
  ASSERT_EQ(work.exit_code, 0) << work.err;
  const size_t at = work.out.find("\nPlan steps waiting on you\n");
  ASSERT_NE(at, std::string::npos) << work.out;
  // Everything from the heading to the end of the output. The leading newline of the heading is
  // kept, and each row's pattern begins with one as well.
  const std::string block = work.out.substr(at);
  // Runs of spaces match with ` +`, so the column widths may change, and `\|` stands for the bars
  // printed in the hint rather than for alternatives.
  EXPECT_TRUE(std::regex_search(block, std::regex(R"(\n  P-3/set-in-motion +gate +.+ +kesh plan answer )"
                                                  R"(P-3/set-in-motion <approve\|revise\|stop>)")))
      << block;
  EXPECT_TRUE(std::regex_search(block, std::regex(R"(\n  P-4/brand-assets +handoff +The brand assets +kesh plan )"
                                                  R"(supply P-4/brand-assets <path-or-link>)")))
      << block;
  // Nothing else waits on the owner: the approved gate and P-2's unready
  // review are not listed.
  EXPECT_EQ(block.find("P-4/set-in-motion"), std::string::npos) << block;
  EXPECT_EQ(block.find("P-2/"), std::string::npos) << block;
}

// The board names plans, their steps and explorations beside tasks, and
// `kesh work show` shows each through the verb that owns it.
// A plan's text with its ages left out: two verbs run a second apart (on a
// loaded machine every pair is) count "since 5s ago" from different
// instants, and the rest is compared to the byte.
std::string AgesOut(const std::string& out) {
  // Ages come in two shapes. In JSON a member such as `"age_s": 12` becomes `"age_s": #`, and in
  // text "since 5s ago" becomes "since #s ago"; the member's name and the unit stay and are still
  // compared.
  static const std::regex kAgeMember(R"re("([a-z_]+_s)": [0-9]+)re");
  static const std::regex kAgeWord(R"re(\b[0-9]+([smhd])\b)re");
  return std::regex_replace(std::regex_replace(out, kAgeMember, R"("$1": #)"), kAgeWord, "#$1");
}

// `kesh work show` picks the verb by the shape of the id: P-n and P-n/key go to plan, E-n to
// explore, and T-n is shown as a task.
TEST(PlanVerb, WorkShowShowsAPlanAStepAndAnExploration) {
  Home h;
  PlantThreePlans(h.state());
  const auto plan = h.Kesh({"work", "show", "P-2"});
  EXPECT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_EQ(AgesOut(plan.out), AgesOut(h.Kesh({"plan", "show", "P-2"}).out));
  EXPECT_TRUE(plan.out.starts_with("P-2  Faster imports  in motion since ")) << plan.out;
  const auto step = h.Kesh({"work", "show", "P-2/build"});
  EXPECT_EQ(step.exit_code, 0) << step.err;
  EXPECT_TRUE(step.out.starts_with("P-2  Faster imports")) << step.out;
  // The error begins with "kesh plan show", which proves the call was passed on and not answered
  // by the work verb in words of its own.
  const auto none = h.Kesh({"work", "show", "P-9"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "kesh plan show: there is no plan P-9.\n");
  const auto exploration = h.Kesh({"work", "show", "E-4"});
  EXPECT_EQ(exploration.exit_code, 1);
  EXPECT_EQ(exploration.err, "kesh explore show: there is no exploration E-4.\n");
  const auto task = h.Kesh({"work", "show", "T-1"});
  EXPECT_EQ(task.exit_code, 0) << task.err;
  EXPECT_NE(task.out.find("T-1"), std::string::npos) << task.out;

  // --json reaches the owning verb: the same document `kesh plan show
  // --json` prints, for the plan and for one of its steps.
  for (const std::string id : {"P-2", "P-2/build"}) {
    SCOPED_TRACE(id);
    const auto json_show = h.Kesh({"work", "show", id, "--json"});
    ASSERT_EQ(json_show.exit_code, 0) << json_show.err;
    EXPECT_EQ(AgesOut(json_show.out), AgesOut(h.Kesh({"plan", "show", id, "--json"}).out));
    auto doc = json::Document::Parse(json_show.out);
    ASSERT_TRUE(doc) << json_show.out;
    // A step's id still gives the whole plan's document, so the root id is P-2 in both rounds.
    EXPECT_EQ(doc->root().Get("id").String(), "P-2");
  }
}

// A reply is one line of JSON, so the newline at the end is part of it.
std::string EmptyWorkSnapshot() {
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":{"agents":[]}}})"
         "\n";
}

// The stand-in answers the work subscription with an empty board and the
// sessions-and-runs one with empty topics, and keeps every request line.
std::vector<std::string> StandInAnswer(const std::string& req) {
  // The quoted word "work" in the request line selects the board; any other request gets the empty
  // sessions and runs.
  if (req.find("\"work\"") != std::string::npos) return {EmptyWorkSnapshot()};
  return {R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"sessions":{"sessions":[]},"runs":{"runs":[]}}})"
          "\n"};
}

// Counts the requests a read sends. Drafts alone cost one; a list with a plan in motion also costs
// one; the page of a plan in motion costs a second request for sessions and runs.
TEST(PlanVerb, OnlyAPlanInMotionAsksForSessionsAndRunsAndAReadNeverPokes) {
  Home h;
  {
    std::filesystem::create_directories(h.state());
    auto w = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(w) << w.error().text();
    // Two drafts that were not asked to start, so there is nothing in motion to look up.
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE((*w)->Capabilities().plans->CreatePlan(Context::Background(), work::CreatePlanReq{.Title = "Draft", .Repository = kRepo,
                                                                               .Session = "ses_m", .Agent = "mirel"}));
    ASSERT_TRUE((*w)->core().Close());
  }
  {
    e2e::StandInDaemonByRequest d(StandInAnswer);
    const auto r = h.Kesh({"plan", "list"}, "", {"KESH_SOCKET=" + d.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("\"work\""), std::string::npos) << reqs[0];
  }
  Home moving;
  PlantThreePlans(moving.state());
  e2e::StandInDaemonByRequest d(StandInAnswer);
  // Its rows never ask who serves P-2; its page does.
  const auto list = moving.Kesh({"plan", "list"}, "", {"KESH_SOCKET=" + d.path()});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(d.requests().size(), 1u);
  const auto r = moving.Kesh({"plan", "show", "P-2"}, "", {"KESH_SOCKET=" + d.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  coordinator: none\n  mirel: none\n"), std::string::npos) << r.out;
  const std::vector<std::string> reqs = d.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[2].find("\"sessions\""), std::string::npos) << reqs[2];
  for (const std::string& q : reqs) EXPECT_EQ(q.find("poke"), std::string::npos) << q;
}

}  // namespace
}  // namespace kesh::cli::plan_verb_test
