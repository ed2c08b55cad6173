// The install's second half in process: the charter lines and the question
// before an edited block is replaced, the sentence about uncommitted
// charters, and the lines an install ends with.

#include "cli/install/install_finish.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integrate/charters.h"
#include "cli/install/repos_question.h"
#include "onboard/selection_file.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

using kesh::testing::Drain;

TEST(UncommittedSentence, CountsChartersAndOrdersRepositoriesAndNames) {
  EXPECT_EQ(UncommittedSentence({}), "");
  EXPECT_EQ(UncommittedSentence({{"/r/one", {"a"}}}),
            "1 charter changed in your working tree (one: a). Nothing was committed — commit "
            "them when you are ready.");
  EXPECT_EQ(UncommittedSentence({{"/r/zed", {"q"}}, {"/r/alpha", {"y", "b"}}}),
            "3 charters changed in your working tree (alpha: b, y; zed: q). Nothing was "
            "committed — commit them when you are ready.");
}

TEST(RepoOfCharter, TheLongestHoldingRepositoryWins) {
  TempDir d;
  WriteFile(d.Sub("outer/inner/.claude/agents/a.md"), "# a\n");
  WriteFile(d.Sub("outerx/.claude/agents/b.md"), "# b\n");
  const std::vector<std::string> repos = {d.Sub("outer"), d.Sub("outer/inner")};
  EXPECT_EQ(RepoOfCharter(d.Sub("outer/inner/.claude/agents/a.md"), repos),
            std::optional<std::string>(d.Sub("outer/inner")));
  EXPECT_EQ(RepoOfCharter(d.Sub("outerx/.claude/agents/b.md"), repos), std::nullopt);
}

TEST(CharterLine, FirstRuleThatApplies) {
  struct Case {
    const char* name;
    integrate::CharterResult r;
    std::string line;
    bool failed;
  };
  const std::string p = "/r/.claude/agents/a.md";
  const std::vector<Case> cases = {
      {"error", {.path = p, .agent = "a", .err = Error(Code::kInternal, "boom")},
       "  a: FAILED: boom\n", true},
      {"present", {.path = p, .agent = "a", .present = true}, "  a: already carries the contract\n",
       false},
      {"declined", {.path = p, .agent = "a", .edited = true, .declined = true},
       "  a: left as you edited it — nothing changed\n", false},
      {"edited", {.path = p, .agent = "a", .edited = true},
       "  /r/.claude/agents/a.md: edited by hand — run `kesh integrate install` in\n        "
       "a terminal to see the difference\n",
       false},
      {"updated", {.path = p, .agent = "a", .wrote = true, .updated = true},
       "  a: brought up to date (/r/.claude/agents/a.md)\n", false},
      {"written", {.path = p, .agent = "a", .wrote = true}, "  a: /r/.claude/agents/a.md\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [line, failed] = CharterLine(c.r);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(failed, c.failed);
  }
}

// Edited charters asked in turn through one reader.
class ReplaceQuestion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The install's end reads the configuration for its report.
    std::filesystem::create_directories(d_.Sub("home"));
    env_.Set("HOME", d_.Sub("home"));
    env_.Set("KESH_STATE_DIR", d_.Sub("state"));
    env_.Set("XDG_STATE_HOME", d_.Sub("home/.local/state"));
    saved_ = TerminalCanAskFn();
    TerminalCanAskFn() = [](int) { return true; };
    ASSERT_EQ(::pipe(fds_), 0);
    in_ = ::fdopen(fds_[0], "r");
    out_ = std::tmpfile();
  }
  void TearDown() override {
    TerminalCanAskFn() = saved_;
    std::fclose(in_);
    std::fclose(out_);
  }
  // A charter of the repository whose block has one line of the owner's.
  std::string Edited(const std::string& agent) {
    const std::string p = d_.Sub("repo/.claude/agents/" + agent + ".md");
    WriteFile(p, "# " + agent + "\n" + edited_);
    return p;
  }
  // The second half with the repository selected and answers typed in;
  // what it printed (the exit code must be 0).
  std::string Finish(const std::string& answers) {
    EXPECT_EQ(::write(fds_[1], answers.data(), answers.size()),
              static_cast<ssize_t>(answers.size()));
    ::close(fds_[1]);
    onboard::Selection sel;
    sel.Confirm({d_.Sub("repo")}, "flag", Now());
    InstallOpts opts;
    opts.stateDir = d_.Sub("state");
    opts.in = in_;
    opts.out = out_;
    opts.failed = std::make_shared<FailedSteps>();
    opts.open = std::make_shared<OpenSettings>();
    EXPECT_EQ(FinishInstall(opts, sel, false, 0), 0);
    return Drain(out_);
  }
  TempDir d_;
  kesh::testing::ScopedEnv env_;
  const std::string edited_ = [] {
    std::string t = integrate::CharterBody();
    t.insert(t.find('\n') + 1, "my own line\n");
    return t;
  }();
  std::function<bool(int)> saved_;
  int fds_[2] = {-1, -1};
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

TEST_F(ReplaceQuestion, OnAPipeEveryAnswerGivenAheadIsRead) {
  const std::string a = Edited("a"), b = Edited("b");
  // Both answers are there before the first question. Input that is no
  // terminal is not typed ahead: the first answers a, the second b.
  const std::string out = Finish("n\nyes\n");
  EXPECT_NE(out.find("  " + a + ": the Kesh block was edited by hand. The difference:\n    + my own "
                     "line\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Replace this block anyway? [y/N] "), std::string::npos) << out;
  EXPECT_NE(out.find("  a: left as you edited it — nothing changed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  b: brought up to date ("), std::string::npos) << out;
  EXPECT_EQ(ReadFile(a), "# a\n" + edited_);
  EXPECT_EQ(ReadFile(b), "# b\n" + integrate::CharterBody());
}

TEST_F(ReplaceQuestion, YesReplacesTheBlockAndTheRecordNamesTheCharter) {
  const std::string a = Edited("a");
  const std::string out = Finish("y\n");
  EXPECT_NE(out.find("  a: brought up to date (" + a + ")\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(a), "# a\n" + integrate::CharterBody());
  Result<onboard::Selection> saved = onboard::LoadSelection(d_.Sub("state"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->written.size(), 1u);
  EXPECT_EQ(saved->written[0].charters, std::vector<std::string>{".claude/agents/a.md"});
}

TEST(SayFailedList, StepsWithNoteAndFixAndTheDryRunPrefix) {
  for (const bool dry : {false, true}) {
    SCOPED_TRACE(dry);
    std::FILE* out = std::tmpfile();
    InstallOpts opts;
    opts.out = out;
    opts.dryRun = dry;
    opts.failed = std::make_shared<FailedSteps>();
    opts.failed->add("Background daemon (so Kesh is watching)", "FAILED: no", "why it broke",
                     "systemctl --user start x");
    opts.failed->add("Codex hooks", "FAILED: bad", "", "");
    SayFailedList(opts, "a step of this install failed", "next: fix");
    const std::string p = dry ? "would print: " : "";
    EXPECT_EQ(Drain(out), p + "a step of this install failed:\n" + p +
                              "  Background daemon — FAILED: no\n" + p + "        why it broke\n" +
                              p + "        systemctl --user start x\n" + p +
                              "  Codex hooks — FAILED: bad\n" + p + "next: fix\n");
    std::fclose(out);
  }
}

TEST(OfferSetup, EndingsByRowAndCode) {
  struct Case {
    const char* name;
    SetupRow row;
    int code;
    std::string out;
    int exit;
  };
  const std::vector<Case> cases = {
      {"silent after a failure", SetupRow::kSilent, 1, "", 1},
      {"next", SetupRow::kNext, 0, "next: `kesh run setup`\n", 0},
      {"next after a failure", SetupRow::kNext, 1,
       "a step of this install failed.\nnext: fix what failed, then run `kesh integrate install` "
       "again — or go on with `kesh run setup`\n",
       1},
      {"plan in motion", SetupRow::kPlanInMotion, 0, "", 0},
      {"refused", SetupRow::kRefused, 0, "next: fix what stopped `kesh run` above, then `kesh run setup`\n", 0},
      {"no terminal, failed", SetupRow::kNoTerminal, 1,
       "setup was not offered, because a step of this install failed.\nnext: fix what failed, "
       "then run `kesh integrate install` again — or go on with `kesh run setup`\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = std::tmpfile();
    InstallOpts opts;
    opts.out = out;
    const SetupPlan plan{.row = c.row, .why = "no runtime here"};
    EXPECT_EQ(OfferSetupFrom(plan, opts, c.code), c.exit);
    EXPECT_EQ(Drain(out), c.out);
    std::fclose(out);
  }
}

TEST(SetupCommandFrom, TheShortWordUnlessTheBuiltInGoesByAnotherNameHere) {
  struct Case {
    const char* name;
    std::string declarations;  // .kesh/agent.toml; none when empty
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no declarations", "", "kesh run setup"},
      {"other agents", "[[agent]]\nname = \"reviewer\"\n", "kesh run setup"},
      {"the built-in's name taken", "[[agent]]\nname = \"kesh-setup\"\n",
       "kesh run kesh-kesh-setup"},
      {"the short word taken", "[[agent]]\nname = \"setup\"\n", "kesh run kesh-setup"},
      {"unreadable declarations", "[[agent]\nname = \n", "kesh run kesh-setup"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir d;
    testing::InitRepo(d.path());
    if (!k.declarations.empty()) WriteFile(d.Sub(".kesh/agent.toml"), k.declarations);
    EXPECT_EQ(SetupCommandFrom(d.path()), k.want);
  }
  EXPECT_EQ(SetupCommandFrom(""), "kesh run setup");
}

TEST(PlanSetupOffer, RowsByPlaceTerminalAndRun) {
  TempDir d;
  const std::string repo = d.Sub("repo"), plain = d.Sub("plain"), declared = d.Sub("declared");
  for (const std::string& r : {repo, declared}) {
    std::filesystem::create_directories(r);
    testing::InitRepo(r);
  }
  std::filesystem::create_directories(plain);
  WriteFile(declared + "/.kesh/agent.toml", "[[agent]]\nname = \"reviewer\"\n");
  onboard::Selection sel;
  sel.Confirm({repo, declared}, "flag", Now());
  struct Case {
    const char* name;
    std::string cwd;
    bool terminal, dry, failed;
    std::string via, daemonFix;
    SetupRow row;
  };
  const std::vector<Case> cases = {
      {"app", repo, true, false, false, "app", "", SetupRow::kSilent},
      {"daemon fix", repo, true, false, false, "", "systemctl --user start x", SetupRow::kSilent},
      {"outside a checkout", plain, true, false, false, "", "", SetupRow::kNext},
      {"no terminal", repo, false, false, false, "", "", SetupRow::kNoTerminal},
      {"terminal, cannot launch", repo, true, false, false, "", "", SetupRow::kRefused},
      {"terminal after a failure", repo, true, false, true, "", "", SetupRow::kTerminal},
      {"terminal, dry", repo, true, true, false, "", "", SetupRow::kTerminal},
      {"declared, dry", declared, false, true, false, "", "", SetupRow::kDryDeclared},
      {"declared, dry, terminal", declared, true, true, false, "", "",
       SetupRow::kDryDeclaredTerminal},
  };
  const std::string back = std::filesystem::current_path().string();
  const std::function<bool(int)> saved = TerminalCanAskFn();
  const auto saved_launch = setupLaunchFn();
  setupLaunchFn() = [] { return LaunchOrRefusal{.refusal = "no runtime here"}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::current_path(c.cwd);
    TerminalCanAskFn() = [&c](int) { return c.terminal; };
    InstallOpts opts;
    opts.dryRun = c.dry;
    opts.via = c.via;
    opts.open = std::make_shared<OpenSettings>(OpenSettings{.daemonFix = c.daemonFix});
    const SetupPlan plan = PlanSetupOffer(opts, sel, false, c.failed);
    EXPECT_EQ(plan.row, c.row);
    if (c.row == SetupRow::kRefused) {
      EXPECT_EQ(plan.why, "no runtime here");
    }
  }
  setupLaunchFn() = saved_launch;
  TerminalCanAskFn() = saved;
  std::filesystem::current_path(back);
}

}  // namespace
}  // namespace kesh::cli
