/*
 * Checks which commands the rulebook planner chooses for a claude or codex account, without
 * starting either program. Each test builds a choice whose environment points into a temporary
 * folder and hands the planner a fake runner, so the list command's answer comes from a table and
 * the call is recorded. The returned status, error and steps are then compared with literal text.
 * Codex tests also write config.toml, because the planner combines that file with the list. The
 * link tests use real symbolic links, since their answers depend on what exists on disk.
 */
#include "integrate/rulebook_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Answers each command line from a table; records every call.
struct ListAnswers {
  // Keyed by the arguments joined with single spaces, without the executable's name: "plugin list
  // --json", not "claude plugin list --json".
  std::map<std::string, RunOutput> answers;
  std::vector<std::string> calls;

  // The returned function keeps a pointer to this object, so the object must outlive it. It reads
  // the table at call time, which lets a test change an answer between two plans.
  Runner runner() {
    return [this](const runtimes::Choice&, const std::vector<std::string>& args) {
      const std::string line = Join(std::span<const std::string>(args), " ");
      calls.push_back(line);
      auto it = answers.find(line);
      // A command missing from the table fails instead of answering with empty text. CodexPlans
      // uses this on purpose to make a list fail.
      if (it == answers.end()) return RunOutput{"", "", Fail(Code::kInternal, "unexpected " + line)};
      return it->second;
    };
  }
};

RunOutput Says(std::string out) { return RunOutput{std::move(out), "", Ok()}; }

// Joins a step's command and its purpose into one string, so that a single vector comparison
// checks the text, the number and the order of the steps.
std::vector<std::string> Lines(const runtimes::Choice& c, const std::vector<RulebookStep>& steps) {
  std::vector<std::string> out;
  for (const RulebookStep& s : steps) out.push_back(s.Line(c) + " — " + s.What);
  return out;
}

class RulebookPlanTest : public ::testing::Test {
 protected:
  runtimes::Choice Claude() const {
    return {.Name = "claude", .Exe = "/bin/claude", .Env = {"CLAUDE_CONFIG_DIR=" + tmp_.Sub("claude")}};
  }
  runtimes::Choice Codex() const {
    return {.Name = "codex", .Exe = "/bin/codex", .Env = {"CODEX_HOME=" + tmp_.Sub("codex")}};
  }
  std::string Dir() const { return tmp_.Sub("market"); }
  // Replaces the whole file, so a test can call it repeatedly. An empty text leaves an empty
  // config file, which is a different state from having none.
  void Config(const std::string& toml) const { WriteFile(tmp_.Sub("codex/config.toml"), toml); }

  // The folder has to exist before a plan is made: SameDir never matches missing folders, and the
  // link tests need a live target.
  void SetUp() override { ASSERT_TRUE(MkdirAll(Dir(), 0755).has_value()); }

  TempDir tmp_;
};

TEST_F(RulebookPlanTest, ClaudeCodePlans) {
  const std::string d = Dir();
  struct Case {
    std::string name;
    std::string list;
    std::string status;
    std::string installed;
    bool repoint;
    std::vector<std::string> steps;
    // How many uninstall steps the plan offers: two for an installed plugin, even a switched-off
    // one, and none when it is absent.
    size_t uninstall;
  };
  // The marketplace is added before the plugin is updated. Claude plans have no remove step, so
  // the same two lines are expected whether or not the marketplace is re-pointed.
  const std::vector<std::string> upgrade = {
      "claude plugin marketplace add " + d + " — point the marketplace at this folder",
      "claude plugin update kesh-protocol@kesh --json — upgrade the plugin"};
  // In the first case 0.1.0 has to win over a project entry listed before it (0.0.9) and a second
  // user entry listed after it (0.0.1), so neither the first nor the last match will do. The third
  // case has no scope at all and still counts as installed; its load error for kesh sets Repoint
  // while the steps stay those of an upgrade.
  const std::vector<Case> cases = {
      {"user scope beats an earlier project scope",
       R"([{"id":"kesh-protocol@kesh","version":"0.0.9","scope":"project"},
           {"id":"other@kesh","version":"9"},
           {"id":"kesh-protocol@kesh","version":"0.1.0","scope":"user"},
           {"id":"kesh-protocol@kesh","version":"0.0.1","scope":"user"}])",
       "on", "0.1.0", false, upgrade, 2},
      {"switched off still upgrades",
       R"([{"id":"kesh-protocol@kesh","version":"0.1.0","scope":"user","enabled":false}])",
       "offClaude", "0.1.0", false, upgrade, 2},
      {"a marketplace that failed to load is re-pointed",
       R"([{"id":"kesh-protocol@kesh","version":"0.1.0","enabled":true,"errors":["x"],
            "errorDetails":[{"type":"marketplace-load-failed","marketplace":"kesh"}]}])",
       "on", "0.1.0", true, upgrade, 2},
      {"nothing installed",
       "[]",
       "absent", "", false,
       {"claude plugin marketplace add " + d + " — add the marketplace",
        "claude plugin install kesh-protocol@kesh --json — install the plugin"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListAnswers fake;
    fake.answers["plugin list --json"] = Says(c.list);
    RulebookPlan p = PlanRulebook(Claude(), d, fake.runner());
    EXPECT_EQ(p.Status, c.status);
    EXPECT_EQ(p.Installed, c.installed);
    EXPECT_EQ(p.Repoint, c.repoint);
    EXPECT_FALSE(p.Err.has_value());
    EXPECT_EQ(Lines(p.Choice, p.Steps), c.steps);
    EXPECT_EQ(p.Uninstall.size(), c.uninstall);
    // Exactly one call: planning only reads the list, and none of the planned steps is run on the
    // way.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"plugin list --json"});
  }
}

TEST_F(RulebookPlanTest, ClaudeCodeListsThatCannotBeReadAreUnreadable) {
  ListAnswers fake;
  // The error text is expected to end with "not signed in", the last line of stderr, and to leave
  // out the warning before it.
  fake.answers["plugin list --json"] =
      RunOutput{"", "WARNING: old node\nnot signed in\n", Fail(Code::kIoError, "exit status 1")};
  RulebookPlan p = PlanRulebook(Claude(), Dir(), fake.runner());
  EXPECT_EQ(p.Status, "unreadable");
  ASSERT_TRUE(p.Err.has_value());
  EXPECT_EQ(p.Err->text(), "`claude plugin list --json` failed [" + runtimes::Where(Claude()) +
                               "]: exit status 1: not signed in");
  // With the installed state unknown, the plan must offer nothing to run.
  EXPECT_TRUE(p.Steps.empty());

  // This time the command succeeds but prints no JSON, so a zero exit alone does not make a list.
  // The message quotes just the first output line, "Plugins:", and not "none".
  fake.answers["plugin list --json"] = Says("Plugins:\n  none\n");
  p = PlanRulebook(Claude(), Dir(), fake.runner());
  EXPECT_EQ(p.Status, "unreadable");
  ASSERT_TRUE(p.Err.has_value());
  EXPECT_NE(p.Err->text().find("]: its output is not a plugin list: "), std::string::npos)
      << p.Err->text();
  EXPECT_TRUE(p.Err->text().ends_with(": Plugins:")) << p.Err->text();
}

// Covers the three sources a Codex plan draws on: the plugin list, the marketplace source in
// config.toml, and whether that source folder exists. Unlike Claude, Codex gets a marketplace
// remove step before the add when the old source is another folder.
TEST_F(RulebookPlanTest, CodexPlans) {
  const std::string d = Dir();
  // A second path to the same folder. Comparing the two paths as text would see a move and plan a
  // needless remove and add.
  const std::string link = tmp_.Sub("market-link");
  ASSERT_EQ(::symlink(d.c_str(), link.c_str()), 0);
  const std::string gone = tmp_.Sub("deleted-market");
  const std::string other = tmp_.Sub("other-market");
  ASSERT_TRUE(MkdirAll(other, 0755).has_value());
  // The extra text lands inside the entry's object, right after the version, so it must start with
  // a comma or be empty: ,"enabled":false gives {"pluginId":…,"version":"0.1.0","enabled":false}.
  auto entry = [](const std::string& extra) {
    return R"({"installed":[{"pluginId":"kesh-protocol@kesh","version":"0.1.0")" + extra + "}]}";
  };
  const std::string add = "codex plugin marketplace add " + d + " --json";
  struct Case {
    std::string name;
    std::optional<std::string> list;  // none: the list fails
    std::string config;
    std::string status;
    bool repoint;
    std::vector<std::string> steps;
  };
  // When the list fails, a configured source that no longer exists explains the failure, so the
  // plan goes on from the config: unhook, add, install, then list again. Switched off, it still
  // repairs the marketplace but leaves out the plugin add. An entry without a marketplaceName
  // counts as ours, while one named "mine" does not.
  const std::vector<Case> cases = {
      {"another marketplace's entry and one not installed are ignored",
       R"({"installed":[{"pluginId":"kesh-protocol@kesh","marketplaceName":"mine","version":"1"},
                        {"pluginId":"kesh-protocol@kesh","version":"2","installed":false}]})",
       "", "absent", false,
       {add + " — add the marketplace",
        "codex plugin add kesh-protocol@kesh --json — install the plugin"}},
      {"the same folder through a link only upgrades",
       entry(R"(,"marketplaceName":"kesh","marketplaceSource":{"source":")" + link + R"("})"), "",
       "on", false, {"codex plugin add kesh-protocol@kesh --json — upgrade the plugin"}},
      {"a marketplace elsewhere is re-pointed",
       entry(R"(,"marketplaceSource":{"source":")" + other + R"("})"), "", "on", true,
       {"codex plugin marketplace remove kesh --json — unhook the marketplace from " + other,
        add + " — point the marketplace at this folder",
        "codex plugin add kesh-protocol@kesh --json — upgrade the plugin"}},
      {"switched off is left with no steps", entry(R"(,"enabled":false)"), "", "offCodex", false,
       {}},
      {"absent while the config points elsewhere",
       "{\"installed\":[]}", "[marketplaces.kesh]\nsource = \"" + other + "\"\n", "absent", true,
       {"codex plugin marketplace remove kesh --json — unhook the marketplace from " + other,
        add + " — add the marketplace",
        "codex plugin add kesh-protocol@kesh --json — install the plugin"}},
      {"a failed list with a deleted source folder", std::nullopt,
       "[marketplaces.kesh]\nsource = \"" + gone + "\"\n", "on", true,
       {"codex plugin marketplace remove kesh --json — unhook the marketplace from " + gone +
            ", which no longer exists",
        add + " — point the marketplace at this folder",
        "codex plugin add kesh-protocol@kesh --json — install the plugin from this folder",
        "codex plugin list -m kesh --json — read the plugin list again"}},
      {"the same, switched off", std::nullopt,
       "[marketplaces.kesh]\nsource = \"" + gone +
           "\"\n[plugins.\"kesh-protocol@kesh\"]\nenabled = false\n",
       "offCodex", true,
       {"codex plugin marketplace remove kesh --json — unhook the marketplace from " + gone +
            ", which no longer exists",
        add + " — point the marketplace at this folder",
        "codex plugin list -m kesh --json — read the plugin list again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for every case, also with empty text, so that no case sees the settings of the one
    // before it.
    Config(c.config);
    ListAnswers fake;
    // Without a table entry the fake runner fails the list command, which is what an empty
    // optional stands for.
    if (c.list) fake.answers["plugin list -m kesh --json"] = Says(*c.list);
    RulebookPlan p = PlanRulebook(Codex(), d, fake.runner());
    EXPECT_EQ(p.Status, c.status);
    EXPECT_EQ(p.Repoint, c.repoint);
    // The streamed text is evaluated only when the check fails, so Err is read only when it holds
    // a value.
    EXPECT_FALSE(p.Err.has_value()) << p.Err->text();
    EXPECT_EQ(Lines(p.Choice, p.Steps), c.steps);
  }
}

// The counterpart of the deleted-folder cases: here the configured source exists, so it does not
// explain the failed list and the plan must not guess a state.
TEST_F(RulebookPlanTest, CodexWithAFailedListAndALiveSourceStaysUnreadable) {
  Config("[marketplaces.kesh]\nsource = \"" + Dir() + "\"\n");
  ListAnswers fake;
  RulebookPlan p = PlanRulebook(Codex(), Dir(), fake.runner());
  EXPECT_EQ(p.Status, "unreadable");
  ASSERT_TRUE(p.Err.has_value());
  EXPECT_NE(p.Err->text().find("`codex plugin list -m kesh --json` failed ["), std::string::npos);

  // The list now succeeds and is empty, but broken TOML hides where the marketplace points.
  // Calling that "absent" could plan an add over a marketplace set to another folder, so the
  // status stays unreadable.
  Config("not = [toml");
  fake.answers["plugin list -m kesh --json"] = Says(R"({"installed":[]})");
  p = PlanRulebook(Codex(), Dir(), fake.runner());
  EXPECT_EQ(p.Status, "unreadable");
  ASSERT_TRUE(p.Err.has_value());
  EXPECT_NE(p.Err->text().find("said nothing is installed, but its settings cannot be read to see "
                               "where the kesh marketplace points"),
            std::string::npos)
      << p.Err->text();
  EXPECT_NE(p.Err->text().find("cannot parse " + tmp_.Sub("codex/config.toml")), std::string::npos);
}

TEST_F(RulebookPlanTest, WhatRemainsAfterRemoval) {
  ListAnswers fake;
  // No Codex config at all: nothing left, no error.
  Result<std::vector<RulebookStep>> left = MarketplaceLeft(Codex(), fake.runner());
  ASSERT_TRUE(left.has_value()) << left.error().text();
  EXPECT_TRUE(left->empty());
  Config("[marketplaces.kesh]\nsource = \"/x\"\n");
  left = MarketplaceLeft(Codex(), fake.runner());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(Lines(Codex(), *left),
            std::vector<std::string>{"codex plugin marketplace remove kesh --json — remove the marketplace"});
  // Both Codex answers came from config.toml alone. The check has to stand before the Claude part,
  // which does call the runner.
  EXPECT_TRUE(fake.calls.empty());

  fake.answers["plugin marketplace list --json"] = Says(R"([{"name":"other"},{"name":"kesh"}])");
  left = MarketplaceLeft(Claude(), fake.runner());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(Lines(Claude(), *left),
            std::vector<std::string>{"claude plugin marketplace remove kesh — remove the marketplace"});
  // Valid JSON of the wrong shape, an object where an array is expected, must be an error and not
  // pass for "nothing left".
  fake.answers["plugin marketplace list --json"] = Says("{}");
  left = MarketplaceLeft(Claude(), fake.runner());
  ASSERT_FALSE(left.has_value());
  EXPECT_NE(left.error().text().find("its output is not a marketplace list: "), std::string::npos);
}

TEST_F(RulebookPlanTest, AccountCommands) {
  // The home has blanks at both ends and one inside: the outer ones are trimmed, the inner one
  // stays and forces shell quotes in the printed commands.
  runtimes::Choice spaced{.Name = "codex", .Exe = "/opt/my tools/codex",
                          .Env = {"CODEX_HOME= /home/me/Codex Work "}};
  EXPECT_EQ(RulebookHome(spaced), "/home/me/Codex Work");
  EXPECT_EQ(RulebookAccountCommand(spaced, "kesh integrate install"),
            "CODEX_HOME='/home/me/Codex Work' kesh integrate install");
  EXPECT_EQ(CodexRemoveCommand(spaced),
            "CODEX_HOME='/home/me/Codex Work' '/opt/my tools/codex' plugin remove kesh-protocol@kesh");
  // A claude choice ignores CODEX_HOME, so no account prefix appears.
  runtimes::Choice plain{.Name = "claude", .Exe = "/bin/claude", .Env = {"CODEX_HOME=/x"}};
  EXPECT_EQ(RulebookAccountCommand(plain, "kesh integrate install"), "kesh integrate install");
  // With neither an executable nor a home, the command falls back to the bare name.
  EXPECT_EQ(CodexRemoveCommand(runtimes::Choice{.Name = "codex"}),
            "codex plugin remove kesh-protocol@kesh");
}

TEST_F(RulebookPlanTest, CodexBrokenCopyIsALinkToNothing) {
  const std::string cache = CodexPluginCacheDir(Codex());
  EXPECT_EQ(cache, tmp_.Sub("codex/plugins/cache/kesh/kesh-protocol"));
  ASSERT_TRUE(MkdirAll(cache, 0755).has_value());
  // This path is never created. Making a symbolic link does not check its target, so the link for
  // 0.1.0 dangles from the start.
  const std::string gone = tmp_.Sub("gone/0.1.0");
  ASSERT_EQ(::symlink(gone.c_str(), (cache + "/0.1.0").c_str()), 0);
  ASSERT_EQ(::symlink(Dir().c_str(), (cache + "/0.2.0").c_str()), 0);

  BrokenCopy b = CodexBrokenCopy(Codex(), "0.1.0");
  EXPECT_TRUE(b.broken);
  EXPECT_EQ(b.link, cache + "/0.1.0");
  EXPECT_EQ(b.target, gone);
  EXPECT_FALSE(CodexBrokenCopy(Codex(), "0.2.0").broken);  // a live link
  EXPECT_FALSE(CodexBrokenCopy(Codex(), "0.3.0").broken);  // no entry
  // An empty version would otherwise name the cache folder itself.
  EXPECT_FALSE(CodexBrokenCopy(Codex(), "").broken);
}

// SameDir compares existing folders, not texts: a link and a trailing slash still match, while two
// equal texts do not match when they are empty or name a missing folder.
TEST_F(RulebookPlanTest, SameDirResolvesLinks) {
  const std::string link = tmp_.Sub("l");
  ASSERT_EQ(::symlink(Dir().c_str(), link.c_str()), 0);
  EXPECT_TRUE(SameDir(link, Dir() + "/"));
  EXPECT_FALSE(SameDir("", ""));
  EXPECT_FALSE(SameDir(tmp_.Sub("nope"), tmp_.Sub("nope")));
  EXPECT_FALSE(SameDir(Dir(), tmp_.path()));
}

}  // namespace
}  // namespace kesh::integrate
