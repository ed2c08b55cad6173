// How the install ends when it runs in a selected repository: the plan check
// against a real work.db, the rows it leads to, the offer asked on the input
// and the set-up agent's run started on a yes; and the install record left
// untouched when nothing new was written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/install/install_finish.h"
#include "cli/install/repos_question.h"
#include "flowchart/chart.h"
#include "flowchart/stamp.h"
#include "onboard/selection_file.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "work/store.h"
#include "workbridge/repository_index.h"

namespace kesh::cli {
namespace offer_test {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

using kesh::testing::Drain;

// Runs in folder and comes back.
class InFolder {
 public:
  // The old folder is read in the initializer list, before the body changes it. The current folder
  // belongs to the whole process, so two of these must nest and not overlap across threads.
  explicit InFolder(const std::string& dir) : back_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(back_); }

 private:
  std::filesystem::path back_;
};

// A git repository and a state folder inside one temporary directory, with HOME and KESH_STATE_DIR
// pointed there so that the store under test is not the user's own. Plan fills work.db and Check
// asks about it.
class InstallPlanCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Repo());
    testing::InitRepo(Repo());
    std::filesystem::create_directories(State());
    env_.Set("HOME", d_.Sub("home"));
    env_.Set("KESH_STATE_DIR", State());
  }
  std::string Repo() const { return d_.Sub("repo"); }
  std::string State() const { return d_.Sub("state"); }
  // A plan of the repository in work.db, stopped (no longer a draft) when
  // moved.
  void Plan(bool moved) {
    work::Options o;
    o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "test"}; };
    auto w = work::SQLite::Open(State() + "/work.db", std::move(o));
    // An ASSERT in a helper returns from the helper only; the calling test goes on, and its own
    // expectations then fail as well.
    ASSERT_TRUE(w) << w.error().text();
    const Context ctx = Context::Background();
    // The plan is tied to the repository by the ID derived from its path, while the check below is
    // given the path itself.
    auto p = (*w)->Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = "Setup", .Repository = workbridge::RepositoryIDOf(Repo()),
                                                       .Session = "ses_m", .Agent = "mirel"});
    ASSERT_TRUE(p) << p.error().text();
    if (moved) {
      auto s = (*w)->Capabilities().plans->StopPlan(ctx, work::StopPlanReq{.Plan = p->ID, .Words = "enough", .Via = "cli", .By = "Ada"});
      ASSERT_TRUE(s) << s.error().text();
    }
    // Closed before Check opens the same work.db, and before the last stage of the test overwrites
    // that file.
    ASSERT_TRUE((*w)->core().Close());
  }
  // A store that cannot be read is reported on stderr and not in the return value, so both are
  // captured for the test.
  bool Check(std::string* err) {
    ::testing::internal::CaptureStderr();
    const bool got = PlanInMotionHere(State(), Repo());
    *err = ::testing::internal::GetCapturedStderr();
    return got;
  }
  TempDir d_;
  kesh::testing::ScopedEnv env_;
};

// The stages build on one store: first no file, then a draft, then a second plan that was stopped,
// then garbage in place of the database.
TEST_F(InstallPlanCheck, NoStoreADraftAPlanSetInMotionAndAStoreThatCannotBeRead) {
  std::string err;
  EXPECT_FALSE(Check(&err)) << "no work.db";
  EXPECT_EQ(err, "");
  Plan(false);
  EXPECT_FALSE(Check(&err)) << "a draft only";
  EXPECT_EQ(err, "");
  // Adds a plan beside the draft from the stage before, so one plan in motion is enough even while
  // a draft remains.
  Plan(true);
  EXPECT_TRUE(Check(&err));
  EXPECT_EQ(err, "");
  // The write-ahead log and shared-memory files belong to the old database and go first, so SQLite
  // finds only the overwritten file. Removing one that does not exist is no error.
  std::filesystem::remove(State() + "/work.db-wal");
  std::filesystem::remove(State() + "/work.db-shm");
  // 4096 bytes of 'x' lack the header that SQLite expects at the start of a database file.
  WriteFile(State() + "/work.db", std::string(4096, 'x'));
  // An unreadable store answers false, just like a missing one, but says so in one line on stderr.
  EXPECT_FALSE(Check(&err));
  EXPECT_TRUE(err.starts_with("kesh: the plan check could not read work.db: ")) << err;
  EXPECT_TRUE(err.ends_with(" — treating it as no plan\n")) << err;
}

// The rows of a selected repository declaring agents, with the plan check
// and the launch replaced.
TEST_F(InstallPlanCheck, APlanInMotionEndsSilentlyAndADryRunNeverAsks) {
  WriteFile(Repo() + "/.kesh/agent.toml", "[[agent]]\nname = \"reviewer\"\n");
  onboard::Selection sel;
  sel.Confirm({Repo()}, "flag", Now());
  // These accessors return references to process-wide hooks. The replacements capture locals of
  // this test, so the saved ones must be back before it returns; the checks in between are
  // EXPECTs, which do not leave early.
  const auto saved_plan = planInMotionHereFn();
  const auto saved_launch = setupLaunchFn();
  const auto saved_terminal = TerminalCanAskFn();
  int checks = 0;
  bool in_motion = true;
  planInMotionHereFn() = [&](const std::string&, const std::string&) {
    ++checks;
    return in_motion;
  };
  setupLaunchFn() = [] { return LaunchOrRefusal{.launch = {.Runtime = "codex", .Agent = "kesh-setup"}}; };
  TerminalCanAskFn() = [](int) { return true; };
  // PlanSetupOffer is not told the current folder, so the test moves into the selected repository
  // before asking.
  InFolder here(Repo());
  InstallOpts opts;
  opts.stateDir = State();
  // With a plan in motion the offer ends in its own row, even though the terminal could ask and a
  // launch is ready.
  EXPECT_EQ(PlanSetupOffer(opts, sel, false, false).row, SetupRow::kPlanInMotion);
  EXPECT_EQ(checks, 1);
  in_motion = false;
  const SetupPlan plan = PlanSetupOffer(opts, sel, false, false);
  EXPECT_EQ(plan.row, SetupRow::kTerminal);
  EXPECT_EQ(plan.launch.Runtime, "codex");
  // Only dryRun changes from the call before. The row becomes the dry-run one and the check
  // counter stays at 2.
  opts.dryRun = true;
  EXPECT_EQ(PlanSetupOffer(opts, sel, false, false).row, SetupRow::kDryDeclaredTerminal);
  EXPECT_EQ(checks, 2) << "a dry run does not read the store";
  planInMotionHereFn() = saved_plan;
  setupLaunchFn() = saved_launch;
  TerminalCanAskFn() = saved_terminal;
}

// The offer itself: the question through the input, and on a yes the set-up
// agent's run started through the run command.
TEST(SetupOffer, YesStartsTheSetUpAgentAndNoPrintsTheNextCommand) {
  TempDir d;
  struct Case {
    const char* name;
    std::string runtime, typed, session;
    bool started;
  };
  // The last case types nothing: end of input counts as a no, in line with the [y/N] default.
  const std::vector<Case> cases = {
      {"claude, yes", "claude", "y\n", "a Claude Code session", true},
      {"codex, yes", "codex", "yes\n", "a Codex session", true},
      {"no", "claude", "n\n", "a Claude Code session", false},
      {"end of input", "claude", "", "a Claude Code session", false},
  };
  const auto saved_exec = execRuntime();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    // Stands in for starting the runtime. It keeps the binary, the arguments and the folder it was
    // called in as one vector, in that order, so one comparison covers them all.
    execRuntime() = [&](const std::string& bin, const std::vector<std::string>& args,
                        const std::vector<std::string>&) -> Status {
      ran = args;
      ran.insert(ran.begin(), bin);
      ran.push_back(std::filesystem::current_path().string());
      return Ok();
    };
    std::FILE* in = std::tmpfile();
    std::fputs(c.typed.c_str(), in);
    // After the write the position is at the end; without going back, the offer would read end of
    // input in every case.
    std::rewind(in);
    std::FILE* out = std::tmpfile();
    InstallOpts opts;
    opts.in = in;
    opts.out = out;
    // The plan is filled in by hand, so this test covers the asking and the start but not how a
    // row is chosen.
    SetupPlan plan;
    plan.row = SetupRow::kTerminal;
    plan.root = d.path();
    plan.cwd = d.path();
    // Args begins with the program's own name, which is why the expected vector holds the runtime
    // twice: "/opt/codex", then "codex".
    plan.launch = {.Runtime = c.runtime, .Agent = "kesh-setup", .Bin = "/opt/" + c.runtime,
                   .Args = {c.runtime, "--agent", "kesh-setup"}, .Dir = d.path()};
    {
      // The offer starts the run from the plan's folder; the guard brings the process back before
      // the next case.
      InFolder stay(std::filesystem::current_path().string());
      EXPECT_EQ(OfferSetupFrom(plan, opts, 0), 0);
    }
    const std::string printed = Drain(out);
    const std::string asked = "kesh-setup sets up this repository: " + d.path() +
                              "\nstart setup now? It opens " + c.session +
                              " that sets up this repository. [y/N] ";
    EXPECT_TRUE(printed.starts_with(asked)) << printed;
    if (c.started) {
      EXPECT_EQ(ran, (std::vector<std::string>{"/opt/" + c.runtime, c.runtime, "--agent", "kesh-setup",
                                               d.path()}));
      // After a yes nothing more is printed, while a no ends with the command to run later.
      EXPECT_EQ(printed, asked);
    } else {
      EXPECT_TRUE(ran.empty());
      EXPECT_TRUE(printed.ends_with("next: `kesh run setup`\n")) << printed;
    }
    std::fclose(in);
    std::fclose(out);
  }
  execRuntime() = saved_exec;
}

// The install record: written when only a chart was re-stamped, left byte
// for byte when a second install writes nothing new.
TEST(InstallRecord, ARestampAloneSavesItAndNothingNewLeavesItUntouched) {
  TempDir d;
  kesh::testing::ScopedEnv env;
  std::filesystem::create_directories(d.Sub("home"));
  env.Set("HOME", d.Sub("home"));
  env.Set("KESH_STATE_DIR", d.Sub("state"));
  env.Set("XDG_STATE_HOME", d.Sub("home/.local/state"));
  const std::string repo = d.Sub("repo");
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"ostra\"\n");
  const std::string charter = repo + "/.kesh/agents/ostra/charter.md";
  WriteFile(charter, "# ostra\n");
  flowchart::Chart c{.Agent = "ostra", .Title = "ostra"};
  const std::vector<std::string> paths = {charter};
  flowchart::Stamp(c, repo, paths, FromUnix(1'600'000'000));
  // Set after stamping, so the chart on disk names its source by absolute path; the first install
  // is then expected to re-stamp it.
  c.Sources[0].Path = charter;
  WriteFile(repo + "/.kesh/agents/ostra/flowchart.json", *flowchart::MarshalIndent(c));
  onboard::Selection sel;
  sel.Confirm({repo}, "flag", Now());
  const auto saved_terminal = TerminalCanAskFn();
  // No terminal can be asked here, so FinishInstall cannot stop for a question.
  TerminalCanAskFn() = [](int) { return false; };
  // Maps, icons and charts are switched off, which leaves the re-stamp as the one thing that can
  // write. sel is captured by reference, so a later assignment to it reaches the next call.
  auto finish = [&] {
    std::FILE* out = std::tmpfile();
    InstallOpts opts;
    opts.stateDir = d.Sub("state");
    opts.out = out;
    opts.noMaps = true;
    opts.icons = false;
    opts.charts = false;
    opts.failed = std::make_shared<FailedSteps>();
    opts.open = std::make_shared<OpenSettings>();
    const int code = FinishInstall(opts, sel, false, 0);
    const std::string printed = Drain(out);
    std::fclose(out);
    EXPECT_EQ(code, 0) << printed;
    return printed;
  };
  const std::string first = finish();
  EXPECT_NE(first.find("  re-stamped 1 flow chart"), std::string::npos) << first;
  const std::string record = d.Sub("state/repos.json");
  Result<onboard::Selection> saved = onboard::LoadSelection(d.Sub("state"));
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->written.size(), 1u);
  ASSERT_EQ(saved->written[0].files.size(), 1u);
  // The single recorded file is credited to the re-stamp, which shows that it alone was enough to
  // save the record.
  EXPECT_EQ(saved->written[0].files[0].by, "install-restamp");
  struct stat before;
  ASSERT_EQ(::stat(record.c_str(), &before), 0);
  const std::string bytes = ReadFile(record);
  // The second install starts from the record as the first one saved it, as a later run of the
  // command would.
  sel = *saved;
  const std::string second = finish();
  EXPECT_EQ(second.find("re-stamped"), std::string::npos) << second;
  struct stat after;
  ASSERT_EQ(::stat(record.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(record), bytes);
  // Equal bytes alone would also pass if the same content were written to a new file and renamed
  // over the old one; that would change the inode number.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not replaced";
  TerminalCanAskFn() = saved_terminal;
}

}  // namespace
}  // namespace offer_test
}  // namespace kesh::cli
