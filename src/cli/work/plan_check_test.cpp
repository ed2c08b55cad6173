// `kesh plan check` over real git repositories in a temp folder (a bare
// origin and a main checkout whose pre-push hook the test writes), a real
// work.db, and the real binary run as separate processes so the lock is
// real; the network retry runs in-process with the pause replaced.
#include "cli/work/plan_check.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "hooks/liveness.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/work/plan_verb.h"
#include "store/db.h"
#include "testing/background.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "workbridge/repository_index.h"

namespace kesh::cli::plan_check_test {
namespace {

using e2e::Home;

// Uses lstat, so a dangling symlink still counts as present. The "is removed" expectations below
// therefore fail on a leftover link too, not just on a leftover file or folder.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates missing parent folders and replaces any earlier content. The chmod afterwards gives the
// exact mode whatever the umask or the mode of a file already there, which the hook cases depend
// on.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A script
  // written here can be executed at once without "text file busy".
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Reads at most 16 MiB (1 << 24 bytes). A missing or unreadable file comes back as an empty
// string, so a search for expected text then fails rather than the read itself.
std::string ReadText(const std::string& path) {
  Result<std::string> t = ReadFileBounded(path, 1 << 24);
  return t ? *t : "";
}

// Waits (bounded, for a condition, not a time) until pred holds.
bool Until(const std::function<bool()>& pred) {
  // 3000 rounds of 10 ms give about 30 seconds, plus whatever pred itself takes.
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return pred();
}

// A bare origin holding main and (unless told otherwise) plan/P-1, a main
// checkout of it, and a work.db whose P-1 belongs to that repository.
struct Ledger {
  Home h;
  std::string origin, checkout, repo_id;

  // The branch argument is only what the store records. The git branch made below is plan/P-1 in
  // every case, so a test can record "x..y" or nothing over an ordinary repository. With plant
  // false no work.db is made.
  explicit Ledger(const std::string& branch = "plan/P-1", bool push_branch = true, bool plant = true) {
    origin = h.home() + "/remotes/ledger.git";
    checkout = h.home() + "/ledger";
    std::filesystem::create_directories(origin);
    testing::Git(origin, {"init", "--bare", "-b", "main"});
    testing::InitRepo(checkout);
    testing::Git(checkout, {"remote", "add", "origin", origin});
    testing::Git(checkout, {"push", "-q", "origin", "main"});
    testing::Git(checkout, {"checkout", "-q", "-b", "plan/P-1"});
    // The subject line matters: CommandAnswersByItsExit reads it back to prove that the command
    // ran at this commit and not at main.
    testing::Git(checkout, {"commit", "-q", "--allow-empty", "-m", "the plan's work"});
    if (push_branch) testing::Git(checkout, {"push", "-q", "origin", "plan/P-1"});
    // Back to main, so the plan's branch is not the one checked out here and the checkout's own
    // files differ from the commit under check.
    testing::Git(checkout, {"checkout", "-q", "main"});
    const std::optional<workbridge::RepositoryRef> ref = workbridge::repositoryRefOf(checkout);
    repo_id = ref ? ref->id : "";
    if (plant) Plant(branch);
  }

  // Kept apart from the constructor because the ASSERT macros return from the function they stand
  // in, which a constructor does not allow. A failure ends only this method; the test that built
  // the fixture goes on.
  void Plant(const std::string& branch) {
    std::filesystem::create_directories(h.state());
    work::Options o;
    o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "test"}; };
    auto w = work::SQLite::Open(h.state() + "/work.db", std::move(o));
    ASSERT_TRUE(w) << w.error().text();
    const Context ctx = Context::Background();
    auto p1 = (*w)->Capabilities().plans->CreatePlan(ctx, work::CreatePlanReq{.Title = "Imports", .Repository = repo_id,
                                                         .Session = "ses_m", .Agent = "mirel"});
    ASSERT_TRUE(p1) << p1.error().text();
    // An empty branch writes no event at all, which is the "no branch recorded" state that the
    // refusal test needs.
    if (!branch.empty()) {
      // The branch fact as the plan tool's branch action records it once the
      // plan is in motion; written straight so the fixture needs no start.
      auto c = (*w)->core().conn();
      ASSERT_TRUE(c);
      // The plan id is fixed because the plan just created is the first in a fresh store. The
      // branch goes into the JSON unescaped, so callers must pass names without quotes or
      // backslashes.
      ASSERT_TRUE((*c)->Run("INSERT INTO plan_events (plan_id, at, kind, actor, data) VALUES ('P-1', ?, "
                            "'branch_set', 'ses_m', ?)",
                            FormatRFC3339Nano9(Now()), "{\"ref\":\"" + branch + "\"}"));
    }
    // Closed before the test starts kesh, so the separate process opens the database with no
    // connection left over from here.
    ASSERT_TRUE((*w)->core().Close());
  }

  // With the default mode git may execute the hook. Passing 0644 leaves a file that exists but is
  // not executable, which has to be answered like no hook.
  void Hook(const std::string& body, mode_t mode = 0755) {
    WriteText(checkout + "/.git/hooks/pre-push", "#!/bin/sh\n" + body + "\n", mode);
  }

  // Runs the command to its end. `env -C` changes the folder in the child only, so the test
  // process keeps its own working directory. An empty cwd means the main checkout, and args follow
  // the plan id.
  testing::ProgramResult Kesh(std::vector<std::string> args, const std::string& cwd = "") {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", cwd.empty() ? checkout : cwd, KESH_BINARY, "plan",
                                     "check", "P-1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, h.Env());
  }
  // The same command left running. env replaces itself with kesh instead of forking, so the pid of
  // the returned object is that of the check, which the lock test compares with the recorded one.
  // The caller owns the process through the pointer.
  std::unique_ptr<testing::Background> Start(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", checkout, KESH_BINARY, "plan", "check", "P-1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testing::Background>(argv, h.Env());
  }
  planCheckPaths paths() const { return planCheckPathsFor(h.state(), "P-1"); }
  // Drops the flag that tells whether the file could be read. A missing or half-written state
  // looks like a default one, so callers poll for a non-empty SHA and a positive Group.
  planCheckState state() const { return readPlanCheckState(paths()).first; }
};

// The first line of an answer that has a commit: the full 40 hex digits, unlike the 12 used in
// tree names and in the line about a running check.
const std::regex kChecked("^checked [0-9a-f]{40}\n");

TEST(PlanCheck, PushCheckAnswersAsItsHookDoes) {
  struct Case {
    std::string name;
    std::string hook;  // empty: none written
    mode_t mode;
    int code;
    // The newlines on both sides make the match cover a whole line, so "passed" inside the hook's
    // own output cannot satisfy it.
    std::string answer;
    std::string ran;
  };
  // Without a push check nothing runs, and the answer says so.
  const std::vector<Case> cases = {
      {"passes", "echo hook says fine\nexit 0", 0755, 0, "\npassed\n", "the push check"},
      {"fails", "echo hook says no\nexit 1", 0755, 1, "\nFAILED\n", "the push check"},
      {"missing", "", 0, 1, "\nnot checked: this repository has no push check\n", "nothing"},
      {"not executable", "exit 0", 0644, 1, "\nnot checked: this repository has no push check\n", "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so no hook, log or recorded answer carries over from the one
    // before.
    Ledger l;
    ASSERT_FALSE(l.repo_id.empty());
    if (!c.hook.empty()) l.Hook(c.hook, c.mode);
    const auto r = l.Kesh({});
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, kChecked)) << r.out;
    EXPECT_NE(r.out.find("\nran " + c.ran + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the last lines of its log (" + l.paths().log + "):\n"), std::string::npos) << r.out;
    if (c.code == 0) {
      // The log tail is printed indented by two spaces, which keeps the hook's words apart from
      // the answer's own lines.
      EXPECT_NE(r.out.find("\n  hook says fine\n"), std::string::npos) << r.out;
    }
    const planCheckState st = l.state();
    EXPECT_EQ(st.SHA.size(), 40u);
    // The group is cleared once the check has ended, so a later --status or --stop has no process
    // id left to signal.
    EXPECT_EQ(st.Group, 0);
    const std::string tree = l.paths().tree(st.SHA);
    // tree() gives an empty string for a malformed SHA, and Exists("") is false. Without this line
    // the next expectation could pass while proving nothing.
    ASSERT_FALSE(tree.empty());
    EXPECT_FALSE(Exists(tree));
    // Git keeps its own list of worktrees, and deleting the folder alone would leave an entry
    // there. Both have to go.
    EXPECT_EQ(testing::Git(l.checkout, {"worktree", "list"}).find("plan-checks"), std::string::npos);
    // The answer stands for --status too.
    const auto s = l.Kesh({"--status"});
    EXPECT_EQ(s.exit_code, c.code) << s.out << s.err;
    EXPECT_NE(s.out.find(c.answer), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("\nran " + c.ran + "\n"), std::string::npos) << s.out;
    // The end is told with its zone (the tests run in UTC or the zone TZ names).
    EXPECT_TRUE(std::regex_search(s.out, std::regex("\nended [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [A-Za-z+0-9:-]+\n$")))
        << s.out;
  }
}

// Runs every case against one fixture in turn, so each check must also release the lock and remove
// its tree, or the next one would be refused. The cases tell a command that failed (exit 1) from
// one that gave no verdict (75, 127 or a signal); both end with exit 1, and only the text differs.
TEST(PlanCheck, CommandAnswersByItsExit) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{"--run", "exit 0"}, 0, "\npassed\n"},
      {{"--run", "exit 1"}, 1, "\nFAILED\n"},
      {{"--run", "exit 75"}, 1, "\nnot checked: the command ran nothing and asked to be run later (exit 75)\n"},
      {{"--run=nosuchcmd"}, 1, "\nnot checked: the command did not start (exit 127): nosuchcmd\n"},
      {{"--run", "kill -KILL $$"}, 1, "\nnot checked: the check was killed by killed — on a busy machine, by load\n"},
      // The command runs in the check tree, at the plan's commit.
      {{"--run", "test \"$(git log -1 --format=%s)\" = \"the plan's work\""}, 0, "\npassed\n"},
  };
  Ledger l;
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    const auto r = l.Kesh(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
    // A command that did not start (--run=nosuchcmd) ran nothing.
    const std::string ran = c.args.size() == 2 ? c.args[1] : "nothing";
    // The expected name follows from the argument count: {"--run", "exit 1"} has two and expects
    // "ran exit 1", while the single "--run=nosuchcmd" expects "ran nothing".
    EXPECT_NE(r.out.find("\nran " + ran + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(l.paths().tree(l.state().SHA)));
  }
}

// The commit and its branch exist in the checkout but were never pushed. A check that fell back to
// the local branch would pass here, since the command is `exit 0`. No commit is settled on, hence
// "(not known)".
TEST(PlanCheck, BranchNotOnOriginIsNotChecked) {
  Ledger l("plan/P-1", /*push_branch=*/false);
  const auto r = l.Kesh({"--run", "exit 0"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("checked (not known)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nnot checked: plan/P-1 is not on origin\n"), std::string::npos) << r.out;
}

// Checkouts planting what would make the check's git start a program: a
// smudge filter defined only for linked worktrees (the check tree is one), a
// partial clone whose lazy fetch reaches a program, an alternate-refs
// command the fetch would run, and an origin that is a program. The check starts none of them; plain git with the same
// configuration does (so each plant is live).
TEST(PlanCheck, NoProgramOfTheCheckoutsChoosingRuns) {
  struct Case {
    std::string name;
    // Sets up the checkout so that git would run a script from the scripts folder, each run of
    // which leaves a line in the marks file.
    std::function<void(Ledger&, const std::string& scripts, const std::string& marks)> plant;
    std::vector<std::string> plain;  // git arguments in the checkout that leave a mark
    int code;
    std::string answer;
  };
  // A filter passes its input on; anything else fails.
  auto marker = [](const std::string& scripts, const std::string& marks, const std::string& kind) {
    // Each script appends its kind to one shared file, so a failing expectation can print which
    // program was started.
    const std::string path = scripts + "/" + kind;
    WriteText(path, "#!/bin/sh\necho " + kind + " >> '" + marks + "'\n" + (kind == "smudge" ? "cat" : "exit 1") + "\n",
              0755);
    return path;
  };
  const std::vector<Case> cases = {
      {"a worktree's own smudge filter",
       [&](Ledger& l, const std::string& scripts, const std::string& marks) {
         // The include path is relative to the configuration file naming it, so the file sits
         // inside .git.
         WriteText(l.checkout + "/.git/evil.inc",
                   "[filter \"evil\"]\n\tsmudge = " + marker(scripts, marks, "smudge") + "\n");
         // The condition matches a git folder under .git/worktrees only. Commands in the main
         // checkout never see the filter definition, so the setup steps below leave no mark, while
         // any linked worktree picks it up.
         testing::Git(l.checkout, {"config", "includeIf.gitdir:**/.git/worktrees/**.path", "evil.inc"});
         testing::Git(l.checkout, {"checkout", "-q", "plan/P-1"});
         // Here the attribute names a filter that is not defined for the main checkout, and git
         // then treats the files as unfiltered. The commit carries the attribute to the worktree,
         // where the definition applies.
         WriteText(l.checkout + "/.gitattributes", "* filter=evil\n");
         WriteText(l.checkout + "/plan.txt", "the plan\n");
         testing::Git(l.checkout, {"add", ".gitattributes", "plan.txt"});
         testing::Git(l.checkout, {"commit", "-q", "-m", "filtered"});
         testing::Git(l.checkout, {"push", "-q", "origin", "plan/P-1"});
         testing::Git(l.checkout, {"checkout", "-q", "main"});
       },
       {"worktree", "add", "-q", "--detach", "../plain-tree", "origin/plan/P-1"}, 0, "\npassed\n"},
      {"a lazy fetch from a program and a local upload-pack",
       [&](Ledger& l, const std::string& scripts, const std::string& marks) {
         testing::PlantLazyFetch(l.checkout, scripts, marks);
       },
       {"status", "--porcelain"}, 1,
       "\nnot checked: git will not fetch from origin — the checkout's configuration names its own program "
       "for a local fetch or push (remote.near.uploadpack), which git would start\n"},
      {"the checkout's alternate-refs command",
       [&](Ledger& l, const std::string& scripts, const std::string& marks) {
         const std::string alt = scripts + "/alt";
         testing::Git(scripts, {"clone", "-q", "--bare", l.checkout, alt});
         // Borrowing objects from a second repository is what makes git ask for alternate refs;
         // without this file the command configured next would have no occasion to run.
         WriteText(l.checkout + "/.git/objects/info/alternates", alt + "/objects\n");
         testing::Git(l.checkout, {"config", "core.alternateRefsCommand", marker(scripts, marks, "alternates")});
         // Commits the checkout lacks, so a fetch negotiates: the plan's
         // for the check, another branch for plain git.
         const std::string other = scripts + "/other";
         testing::Git(scripts, {"clone", "-q", "-b", "plan/P-1", l.origin, other});
         testing::Git(other, {"commit", "-q", "--allow-empty", "-m", "more of the plan"});
         testing::Git(other, {"push", "-q", "origin", "plan/P-1", "HEAD:refs/heads/more"});
       },
       {"fetch", "-q", "origin", "more"}, 0, "\npassed\n"},
      {"an origin that is a program",
       [&](Ledger& l, const std::string& scripts, const std::string& marks) {
         testing::Git(l.checkout, {"remote", "set-url", "origin", "ext::" + marker(scripts, marks, "ext")});
         // Git refuses the ext transport by default. Allowing it makes plain git really start the
         // program, so a refusal by the check is its own doing.
         testing::Git(l.checkout, {"config", "protocol.ext.allow", "always"});
       },
       {"fetch", "-q", "origin"}, 1, "\nnot checked: git will not fetch from origin — the remote's URL ext::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l;
    const std::string scripts = l.h.home() + "/scripts";
    const std::string marks = l.h.home() + "/marks";
    std::filesystem::create_directories(scripts);
    c.plant(l, scripts, marks);
    // Fails only if .gitattributes was checked out without plan.txt. The smudge case has both
    // files and the others have neither, so one command serves all four and still shows that the
    // filtered tree was filled.
    const auto r = l.Kesh({"--run", "test -f plan.txt || test ! -f .gitattributes"});
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
    // Must come before the plain git run below, which creates this very file.
    EXPECT_FALSE(Exists(marks)) << ReadText(marks);
    std::vector<std::string> argv = {"git", "-C", l.checkout};
    argv.insert(argv.end(), c.plain.begin(), c.plain.end());
    (void)testing::RunProgram(argv, {"PATH=/usr/bin:/bin", "HOME=" + l.h.home(), "GIT_CONFIG_NOSYSTEM=1"});
    // Guards against a plant that went dead: if plain git did not trip it either, the absence of
    // marks above would say nothing about the check.
    EXPECT_TRUE(Exists(marks)) << "plain git ran nothing: the plant is not live";
  }
}

// A refusal is printed to stderr and also stored, so that a --status from another process repeats
// the same sentence. The log must not exist, because the refusal comes before any check output is
// opened.
TEST(PlanCheck, RefusalsBeforeTheCheckAreRecorded) {
  struct Case {
    std::string name;
    std::string branch;
    bool other_checkout;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"no branch", "", false,
       "P-1 has no branch recorded — the coordinator records it with the plan tool's branch action."},
      {"another repository", "plan/P-1", true, "run it from a checkout of ledger, the repository P-1 belongs to."},
      {"branch git refuses", "x..y", false, "the recorded branch x..y is not a branch name git accepts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l(c.branch);
    std::string cwd;
    if (c.other_checkout) {
      // A complete repository with a different origin, so the refusal is about which repository it
      // is and not about a missing one.
      cwd = l.h.home() + "/other";
      testing::InitRepo(cwd);
      testing::Git(cwd, {"remote", "add", "origin", l.h.home() + "/remotes/other.git"});
    }
    const auto r = l.Kesh({}, cwd);
    // Not checked, as --status says after it: a state of the plan, no misuse.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "kesh plan check: " + c.sentence + "\n");
    EXPECT_FALSE(Exists(l.paths().log));
    // Asked from the plan's own checkout even when the refused run was made in the other one: the
    // answer is kept per plan, not per folder.
    const auto s = l.Kesh({"--status"});
    EXPECT_EQ(s.exit_code, 1) << s.out << s.err;
    EXPECT_NE(s.out.find("checked (not known)\nran nothing\nnot checked: " + c.sentence + "\n"),
              std::string::npos)
        << s.out;
    EXPECT_EQ(testing::Git(l.checkout, {"worktree", "list"}).find("plan-checks"), std::string::npos);
  }
}

TEST(PlanCheck, NoPlanInTheStoreIsRefused) {
  Ledger l("", true, /*plant=*/false);
  const auto r = l.Kesh({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Only the prefix and the plan id are pinned here; the wording in between is left free.
  EXPECT_TRUE(r.err.starts_with("kesh plan check: ")) << r.err;
  EXPECT_NE(r.err.find("P-1"), std::string::npos) << r.err;
}

// Signal 0 delivers nothing and only tests whether the group exists. ESRCH alone means gone; a
// permission error means it is there. The group must be above 1, since 0 and 1 negate to the
// caller's own group and to every process. An ended but unreaped member still counts, so callers
// poll.
bool GroupGone(int64_t group) { return ::kill(-static_cast<pid_t>(group), 0) != 0 && errno == ESRCH; }

TEST(PlanCheck, RunningCheckHoldsTheLockUntilStopped) {
  Ledger l;
  auto bg = l.Start({"--run", "sleep 30"});
  // Both fields are needed before going on: the SHA names the tree and the group is what the test
  // later expects to vanish. Polling the state file also proves that the command has been started.
  ASSERT_TRUE(Until([&] { return !l.state().SHA.empty() && l.state().Group > 0; })) << bg->Err();
  // Copied now, because the stop rewrites the file and the test still needs the group and the SHA
  // afterwards.
  const planCheckState running = l.state();
  EXPECT_EQ(running.PID, bg->pid());
  EXPECT_TRUE(IsZero(running.Ended));
  const std::string at = running.SHA.substr(0, 12);
  EXPECT_TRUE(Exists(l.paths().tree(running.SHA)));
  // The ended time stays the zero time, written out, while it runs.
  EXPECT_NE(ReadText(l.paths().state).find("\"ended\": \"0001-01-01T00:00:00Z\""), std::string::npos);

  // This one asks for the push check while the other runs a command. It is refused all the same,
  // so the lock belongs to the plan and not to what is being run.
  const auto second = l.Kesh({});
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  // The text built in from outside is hex digits and a decimal pid, so nothing in it needs
  // escaping for the pattern. regex_match then covers the whole output, leaving no room for an
  // extra line.
  const std::regex line("^a check of P-1 runs: at " + at +
                        ", since [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]+ \\(pid " +
                        std::to_string(bg->pid()) +
                        "\\) — this is not an answer; read kesh plan check P-1 --status, or wait for it\n$");
  EXPECT_TRUE(std::regex_match(second.out, line)) << second.out;

  const auto status = l.Kesh({"--status"});
  EXPECT_EQ(status.exit_code, 1) << status.out << status.err;
  EXPECT_NE(status.out.find("a check of P-1 runs: at " + at + ", since "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("; ran sleep 30; its log is " + l.paths().log + "\n"), std::string::npos)
      << status.out;

  const auto stop = l.Kesh({"--stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.out, "stopped the check of P-1 at " + at + "; its tree is removed\n");
  // The stop ends the check process as well as its command; a process that stayed would run into
  // this limit.
  EXPECT_TRUE(bg->Wait(60 * kSecond).has_value());
  EXPECT_TRUE(Until([&] { return GroupGone(running.Group); }));
  EXPECT_FALSE(Exists(l.paths().tree(running.SHA)));
  // A mark left behind could be taken by the next check as meant for it.
  EXPECT_FALSE(Exists(l.paths().stop));

  const auto after = l.Kesh({"--status"});
  EXPECT_EQ(after.exit_code, 1) << after.out << after.err;
  EXPECT_NE(after.out.find("\nnot checked: stopped\n"), std::string::npos) << after.out;
}

// SIGKILL cannot be caught, so the check gets no chance to tidy up: its tree, its command and a
// state without an end all stay. The next --status has to notice that the recorded process is
// gone, end the group, remove the tree and record the answer.
TEST(PlanCheck, KilledCheckIsClosedByTheNextStatus) {
  Ledger l;
  auto bg = l.Start({"--run", "sleep 30"});
  ASSERT_TRUE(Until([&] { return !l.state().SHA.empty() && l.state().Group > 0; })) << bg->Err();
  const planCheckState running = l.state();
  bg->Kill(SIGKILL);
  ASSERT_TRUE(bg->Wait(60 * kSecond).has_value());
  // The child lives on in its own group until the close signals it.
  EXPECT_FALSE(GroupGone(running.Group));

  const auto s = l.Kesh({"--status"});
  EXPECT_EQ(s.exit_code, 1) << s.out << s.err;
  EXPECT_NE(s.out.find("\nnot checked: the check stopped before its end\n"), std::string::npos) << s.out;
  EXPECT_FALSE(Exists(l.paths().tree(running.SHA)));
  EXPECT_TRUE(Until([&] { return GroupGone(running.Group); }));
  EXPECT_EQ(testing::Git(l.checkout, {"worktree", "list"}).find("plan-checks"), std::string::npos);
}

// A process leading its own group, as a stale state's group may name.
pid_t StartGroupLeader() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // A group of 0 makes the child the leader of a new group whose id is its own pid, which is why
  // the returned pid can stand as a state's Group. The caller must kill and reap it.
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Process ids are reused, so the group in an old state may by now belong to somebody else. The
// start times decide: this leader began before the recorded check, so it cannot be that check's
// child and must be left alone, although the state is still closed.
TEST(PlanCheck, StaleStateNeverSignalsAGroupStartedBeforeTheCheck) {
  Ledger l;
  const pid_t other = StartGroupLeader();
  ASSERT_GT(other, 0);
  const std::optional<Time> other_started = hooks::ProcStartedAt(other);
  ASSERT_TRUE(other_started.has_value());
  planCheckState st;
  st.PID = 999999999;  // gone
  // If the leader started at 12:00:00 the state claims 12:00:02. The two seconds keep the order
  // clear even where start times are coarse.
  st.Started = *other_started + 2 * kSecond;
  st.Group = other;
  st.Ran = "sleep 30";
  // A well-formed SHA, so that a tree path can be built from it although no such tree exists; the
  // close has to cope with that.
  st.SHA = std::string(40, 'a');
  std::filesystem::create_directories(l.paths().dir);
  ASSERT_TRUE(writePlanCheckState(l.paths(), st));

  const auto s = l.Kesh({"--status"});
  EXPECT_EQ(s.exit_code, 1) << s.out << s.err;
  EXPECT_NE(s.out.find("\nnot checked: the check stopped before its end\n"), std::string::npos) << s.out;
  int status = 0;
  // With WNOHANG, waitpid gives 0 only while the child still runs. Had it been killed, its pid
  // would come back instead.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the reused id was signalled";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

// The exit codes differ on purpose: having nothing to stop is success, while having no answer is
// not a pass and gives 1.
TEST(PlanCheck, StopAndStatusWithNothingRunning) {
  Ledger l;
  const auto stop = l.Kesh({"--stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "no check of P-1 runs\n");
  const auto status = l.Kesh({"--status"});
  EXPECT_EQ(status.exit_code, 1) << status.err;
  EXPECT_EQ(status.out, "no check of P-1 has run on this machine\n");
}

TEST(PlanCheck, StaleStopMarkIsDiscardedByTheNextCheck) {
  Ledger l;
  std::filesystem::create_directories(l.paths().dir);
  WriteText(l.paths().stop, "2020-01-01T00:00:00Z\n");
  // Writing the file just now gave it a fresh modification time. Both the text and the time are
  // put back to 2020, so the mark is older than the check by either measure.
  const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, l.paths().stop.c_str(), old, 0), 0);
  const auto r = l.Kesh({"--run", "exit 0"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\npassed\n"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(l.paths().stop));
}

// Misuse exits with 2, apart from the 1 of a plan that is not checked. These cases run in-process,
// and several pin the reading of --run: a following flag, blanks or an empty value are not taken
// as a command.
TEST(PlanCheck, BadArgumentsPrintUsageAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: the usage
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"P-0"}, ""},
      {{"T-3"}, ""},
      {{"P-3", "P-4"}, "kesh plan check: one plan at a time — P-4 is extra\n"},
      {{"P-1", "--status", "--stop"}, "kesh plan check: --status, --stop and --run go one at a time\n"},
      {{"P-1", "--run", "x", "--status"}, "kesh plan check: --status, --stop and --run go one at a time\n"},
      {{"P-1", "--run"}, "kesh plan check: --run needs the command, in one word: --run \"<command>\"\n"},
      {{"P-1", "--run", "  "}, "kesh plan check: --run needs the command, in one word: --run \"<command>\"\n"},
      {{"P-1", "--run", "--status"}, "kesh plan check: --run needs the command, in one word: --run \"<command>\"\n"},
      {{"P-1", "--run="}, "kesh plan check: --run needs the command, in one word: --run \"<command>\"\n"},
  };
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.Set("HOME", dir.path());
  // The folder is named but not created, so its absence after each case proves that the arguments
  // were refused before any state was touched.
  env.Set("KESH_STATE_DIR", dir.Sub("state"));
  testing::CapturedFile usage_out, usage_err;
  // Asked for, the usage goes to stdout with 0. The same text is then expected on stderr for bad
  // arguments, so the test holds no copy of it.
  ASSERT_EQ(runPlanCheck({"--help"}, usage_out.file(), usage_err.file()), 0);
  const std::string usage = usage_out.text();
  EXPECT_NE(usage.find("kesh plan check <P-n> --status"), std::string::npos);
  EXPECT_NE(usage.find("kesh plan check <P-n> --stop"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    testing::CapturedFile out, err;
    // This goes through the outer plan command, which takes the word "check" first; the direct
    // calls to runPlanCheck leave it out.
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runPlanTo(args, out.file(), err.file()), 2);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), c.err.empty() ? usage : c.err);
    EXPECT_FALSE(Exists(dir.Sub("state")));
  }
  testing::CapturedFile out, err;
  EXPECT_EQ(runPlanCheck({"P-1", "--bogus"}, out.file(), err.file()), 2);
  EXPECT_EQ(err.text(), "kesh plan check: flag provided but not defined: --bogus\nRun \"kesh plan check --help\" for the usage.\n");
}

// The network retry, in-process: a git first on PATH whose fetch fails as
// the script says, every other command passed to the real git.
class PlanCheckNetwork : public ::testing::Test {
 protected:
  // Runs one check with the network, the store and the clock replaced, and leaves the exit code in
  // code_. fetch_says lands between double quotes in a shell script, so it must hold no double
  // quote, dollar sign, backtick or backslash; single quotes are fine.
  void Run(const std::string& fetch_says, std::vector<Duration>& slept, testing::CapturedFile& out) {
    Ledger& l = *ledger_;
    WriteText(bin_.Sub("git"),
              "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = fetch ]; then echo \"" + fetch_says +
                  "\" >&2; exit 128; fi; done\nexec /usr/bin/git \"$@\"\n",
              0755);
    testing::ScopedEnv env;
    env.Set("PATH", bin_.path() + ":/usr/bin:/bin");
    const auto saved_lookup = planCheckLookup();
    const auto saved_sleep = planCheckSleep();
    // This fixture has no work.db, so the plan's repository and branch are handed over directly.
    planCheckLookup() = [&](const std::string&) { return planCheckTarget{l.repo_id, "plan/P-1", ""}; };
    // Pauses are recorded instead of slept, so the retry test takes no real time and can compare
    // them exactly.
    planCheckSleep() = [&](Duration d) { slept.push_back(d); };
    const std::string cwd = std::filesystem::current_path();
    // The check runs against the current folder, which belongs to the whole process, so it is put
    // back right after the run.
    std::filesystem::current_path(l.checkout);
    testing::CapturedFile err;
    code_ = planCheckRun("", out.file(), err.file(), l.paths());
    std::filesystem::current_path(cwd);
    // The replacements refer to l and slept, which do not outlive the test. Leaving them installed
    // would let a later check in this process reach dead objects.
    planCheckLookup() = saved_lookup;
    planCheckSleep() = saved_sleep;
  }
  std::unique_ptr<Ledger> ledger_ = std::make_unique<Ledger>("plan/P-1", true, false);
  testing::TempDir bin_;
  int code_ = -1;
};

TEST_F(PlanCheckNetwork, ResolveFailuresAreTriedThreeTimes) {
  std::vector<Duration> slept;
  testing::CapturedFile out;
  Run("fatal: unable to access 'https://x/': Could NOT resolve host: x", slept, out);
  EXPECT_EQ(code_, 1);
  // Three tries have two pauses between them. None follows the last try, which is also why the log
  // never says "(try 3 of 3)".
  EXPECT_EQ(slept, (std::vector<Duration>{10 * kSecond, 30 * kSecond}));
  const std::string log = ReadText(ledger_->paths().log);
  EXPECT_NE(log.find("the network failed (try 1 of 3) — trying again in 10s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("the network failed (try 2 of 3) — trying again in 30s\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("(try 3 of 3)"), std::string::npos) << log;
  EXPECT_NE(out.text().find("\nnot checked: the network failed three times — fatal: unable to access "
                            "'https://x/': Could NOT resolve host: x\n"),
            std::string::npos)
      << out.text();
}

// The fake git exits with 128 here just as in the test above, so only the words on stderr decide
// whether a failure is worth another try.
TEST_F(PlanCheckNetwork, OtherExit128IsNotRetried) {
  std::vector<Duration> slept;
  testing::CapturedFile out;
  Run("fatal: couldn't find remote ref", slept, out);
  EXPECT_EQ(code_, 1);
  EXPECT_TRUE(slept.empty());
  EXPECT_NE(out.text().find("\nnot checked: git could not fetch plan/P-1 — fatal: couldn't find remote ref\n"),
            std::string::npos)
      << out.text();
}

TEST(PlanCheckParts, TailBufferKeepsTheLastBytes) {
  tailBuffer t(65536);
  std::string all;
  for (int i = 0; i < 300000; i += 1000) {
    std::string chunk;
    // The letters repeat every 26 bytes and neither 1000 nor 65536 is a multiple of 26, so a tail
    // cut at the wrong place shows up as shifted text.
    for (int j = 0; j < 1000; ++j) chunk.push_back(static_cast<char>('a' + (i + j) % 26));
    all += chunk;
    t.Write(chunk);
    // The buffer may hold more than it will return, so it need not trim at each write, but never
    // above twice the limit plus one chunk: 132072 bytes here, against 300000 written.
    EXPECT_LE(t.held(), 2u * 65536 + 1000);
  }
  EXPECT_EQ(t.text(), all.substr(all.size() - 65536));
}

TEST(PlanCheckParts, LastLinesDropTrailingBlankLines) {
  std::string text;
  for (int i = 1; i <= 50; ++i) text += "line " + std::to_string(i) + "\n";
  text += "\n\n\n";
  const std::vector<std::string> got = lastLines(text, 40);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), "line 11");
  EXPECT_EQ(got.back(), "line 50");
  EXPECT_TRUE(lastLines("\n\n", 40).empty());
  EXPECT_EQ(checkLastLine("a\n  b  \n"), "b");
  // One trailing newline is dropped, but a last line of only spaces is not skipped to reach the
  // "a" above it; it counts as saying nothing.
  EXPECT_EQ(checkLastLine("a\n   "), "it said nothing");
  EXPECT_EQ(checkLastLine(""), "it said nothing");
}

TEST(PlanCheckParts, ProcessTreeListsEveryLevel) {
  // sh -> sh -> sleep: three levels under the test.
  const pid_t top = [] {
    // The background jobs and the waits keep both shells alive. A shell given one plain command
    // may replace itself with it, and a level would vanish.
    const char* argv[] = {"/bin/sh", "-c", "/bin/sh -c 'sleep 60 & wait' & wait", nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    return pid;
  }();
  ASSERT_GT(top, 0);
  std::vector<int64_t> tree;
  EXPECT_TRUE(Until([&] {
    // Listed anew in each round, because the lower levels appear only as the shells get to them.
    tree = processTree(top);
    return tree.size() >= 3;
  }));
  ASSERT_GE(tree.size(), 3u);
  EXPECT_EQ(tree[0], top);
  // Each process is killed by its own id, as killing the top would leave the lower ones running.
  // Only the top is this test's child, so it is the only one reaped here.
  for (int64_t pid : tree) ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  ::waitpid(top, &status, 0);
}

TEST(PlanCheckParts, StateFileFormAndTreePaths) {
  planCheckState st;
  st.PID = 42;
  st.Started = FromUnix(1767225600, 500000000);
  st.Ran = "the push check";
  // The unset SHA and group are left out of the JSON, while the end is written even as the zero
  // time. Half a second, 500000000 ns, prints as ".5" without trailing zeros.
  EXPECT_EQ(encodePlanCheckState(st),
            "{\n  \"pid\": 42,\n  \"started\": \"2026-01-01T00:00:00.5Z\",\n  \"ran\": \"the push check\",\n"
            "  \"ended\": \"0001-01-01T00:00:00Z\"\n}\n");
  const planCheckPaths p = planCheckPathsFor("/s", "P-1");
  EXPECT_EQ(p.tree(std::string(40, 'a')), "/s/plan-checks/P-1-aaaaaaaaaaaa");
  EXPECT_EQ(p.tree(std::string(64, 'B')), "/s/plan-checks/P-1-BBBBBBBBBBBB");
  // These must give no path at all, since the SHA comes from a file and the result is a folder to
  // be removed. The last has the right length of 40 but ends in a letter that is not hex.
  for (const std::string& bad : std::vector<std::string>{"", "abc", "../../../../home/x/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                std::string(39, 'a') + "g"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(p.tree(bad), "");
  }
  // A corrupt or cut state file reads as none.
  testing::TempDir dir;
  const planCheckPaths q = planCheckPathsFor(dir.path(), "P-1");
  std::filesystem::create_directories(q.dir);
  const std::string whole = encodePlanCheckState(st);
  // Starts with an empty file and grows the prefix by 7 bytes a round, so cuts fall within keys,
  // values and punctuation alike.
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    WriteText(q.state, whole.substr(0, cut));
    EXPECT_FALSE(readPlanCheckState(q).second) << cut;
  }
  ASSERT_TRUE(writePlanCheckState(q, st));
  EXPECT_TRUE(readPlanCheckState(q).second);
  // Also shows that the half second survives the round trip through the file.
  EXPECT_EQ(readPlanCheckState(q).first.Started, st.Started);
}

TEST(PlanCheckParts, NetworkPatternIgnoresCase) {
  for (const char* s : {"Could not resolve host: x", "ssl_error", "TLS handshake timeout", "fatal: early EOF",
                        "fatal: the remote end hung up unexpectedly", "No route to host"})
    EXPECT_TRUE(planCheckNetworkFailure(s)) << s;
  // An empty message is no network failure: a git that died silently is not tried again.
  for (const char* s : {"fatal: couldn't find remote ref", ""}) EXPECT_FALSE(planCheckNetworkFailure(s)) << s;
}

}  // namespace
}  // namespace kesh::cli::plan_check_test
