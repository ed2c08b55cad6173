/*
 * Runs UpgradeRulebook and RunRulebookStart against a temporary home, with fake plugin runtimes
 * that keep a list of the commands they were given. The fixture's fields feed the dependencies, so
 * a test changes a field, calls Upgrade again and compares the commands, log lines, notes and
 * saved records. Records stay on disk between the calls of one test, and several tests depend on
 * that: what one run saved decides what the next one does.
 */
#include "daemon/rulebook_upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "integrate/rulebook_steps.h"
#include "integrate/testing/plugin_runtimes.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

using FakeRuntimes = integrate::fixture::PluginRuntimes;

class RulebookUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Moves "~" into the temporary folder, so the Codex files the tests look for are read and
    // written there.
    env_.Set("HOME", home_.path());
    env_.Set("KESH_SKIP_RUNTIMES", "");
    ASSERT_TRUE(MkdirAll(home_.Sub(".codex"), 0755).has_value());
    WriteFile(Market() + "/.claude-plugin/marketplace.json", "{}");
    WriteFile(Market() + "/kesh-protocol/.claude-plugin/plugin.json", R"({"version":"0.1.0"})");
    // Matches the plugin.json written above in version; the tree is a made-up fingerprint that a
    // test can change to make accounts due.
    folder_ = RulebookFolder{.dir = Market(), .from_install = true, .version = "0.1.0", .tree = "t1"};
  }

  std::string Market() const { return home_.Sub("prefix/share/kesh/kesh-marketplace"); }
  std::string State() const { return home_.Sub("state"); }

  // The folder and resolve functions capture the fixture, not copies of its fields, so they see
  // what a test has set by the time they are called.
  RulebookDeps Deps() {
    RulebookDeps d;
    d.folder = [this] { return RulebookRead{folder_, folder_status_}; };
    d.resolve = [this] {
      return runtimechoice::BothChoices{runtimes::Choice{.Name = "claude", .Exe = claude_exe_},
                                        runtimes::Choice{.Name = "codex", .Exe = codex_exe_}};
    };
    d.run = fake_.runner();
    // A fixed clock, so that the time in a saved record can be compared exactly.
    d.now = [] { return FromCivil(2026, 5, 1, 9, 0, 0); };
    return d;
  }
  // Clears the command list first, so that each expectation covers one run alone.
  RulebookStart Upgrade() {
    fake_.calls.clear();
    return UpgradeRulebook(State(), Deps());
  }
  // An empty home asks for the runtime's default account. The result is also empty when the file
  // cannot be loaded, but then the test has already been marked as failed.
  std::optional<integrate::RulebookRecord> Recorded(const std::string& runtime,
                                                    const std::string& home = "") {
    Result<integrate::RulebookRecords> r = integrate::LoadRulebookRecords(State());
    EXPECT_TRUE(r.has_value());
    return r ? r->Get(runtime, home) : std::nullopt;
  }

  TempDir home_;
  ScopedEnv env_;
  FakeRuntimes fake_;
  RulebookFolder folder_;
  // Starts as success; a test assigns an error to act out an unreadable folder.
  Status folder_status_;
  std::string claude_exe_ = "/bin/claude";
  std::string codex_exe_;  // not found unless a test sets it
};

TEST_F(RulebookUpgradeTest, AnAbsentPluginIsInstalledOnceAndThenLeftCurrent) {
  RulebookStart out = Upgrade();
  // The exact list matters: the plugin is looked up first, and the marketplace must be added
  // before anything can be installed from it.
  EXPECT_EQ(fake_.calls,
            (std::vector<std::string>{"claude plugin list --json",
                                      "claude plugin marketplace add " + Market(),
                                      "claude plugin install kesh-protocol@kesh --json"}));
  EXPECT_EQ(out.Lines, std::vector<std::string>{
                           "rulebook: Claude Code: Kesh rulebook 0.1.0 installed "
                           "(kesh-protocol@kesh) — skills and hooks"});
  EXPECT_TRUE(out.Failed.empty());
  std::optional<integrate::RulebookRecord> rec = Recorded("claude");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->State, "installed");
  EXPECT_EQ(rec->Tree, "t1");
  EXPECT_EQ(rec->At, FromCivil(2026, 5, 1, 9, 0, 0));
  EXPECT_FALSE(Recorded("codex"));  // Codex was not found: skipped without a line

  // The record now has the same version, tree, folder and home, so the run ends before it even
  // lists the plugins.
  out = Upgrade();
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_TRUE(out.Lines.empty());

  // A new folder fingerprint makes the account due again.
  folder_.tree = "t2";
  // The fake must now list the plugin. With a record on disk, an empty list would read as removed
  // by the owner, not as due for an update.
  fake_.claude_list = R"([{"id":"kesh-protocol@kesh","version":"0.1.0","scope":"user"}])";
  out = Upgrade();
  EXPECT_EQ(fake_.calls.back(), "claude plugin update kesh-protocol@kesh --json");
  EXPECT_EQ(out.Lines, std::vector<std::string>{
                           "rulebook: Claude Code: Kesh rulebook 0.1.0 up to date "
                           "(kesh-protocol@kesh)"});
}

TEST_F(RulebookUpgradeTest, APluginTheOwnerRemovedIsRecordedAndNotPutBack) {
  // The old version and tree make the account due, while the fake's list has no such plugin:
  // together they mean the owner removed it.
  ASSERT_TRUE(integrate::SaveRulebookRecord(
                  State(), "claude",
                  {.Version = "0.0.9", .Tree = "old", .Dir = Market(), .State = "installed"})
                  .has_value());
  RulebookStart out = Upgrade();
  // Only the listing may run; an install command after it would put back what was removed.
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"claude plugin list --json"});
  EXPECT_EQ(out.Lines, std::vector<std::string>{
                           "rulebook: Claude Code: not installed — removed by you, so it is not "
                           "put back (`kesh integrate install` installs it again)"});
  ASSERT_TRUE(Recorded("claude"));
  EXPECT_EQ(Recorded("claude")->State, "removed");
  // The "removed" record was saved with the current key, so the second run is silent and does not
  // repeat the line.
  out = Upgrade();
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_TRUE(out.Lines.empty());
}

TEST_F(RulebookUpgradeTest, CodexAccounts) {
  // Leaves Codex as the only runtime found, so commands and lines below are Codex's alone.
  claude_exe_.clear();
  codex_exe_ = "/bin/codex";
  const std::string other = home_.Sub("elsewhere");
  ASSERT_TRUE(MkdirAll(other, 0755).has_value());

  // Switched off: left alone, nothing recorded.
  fake_.codex_list =
      R"({"installed":[{"pluginId":"kesh-protocol@kesh","version":"0.0.8","enabled":false}]})";
  RulebookStart out = Upgrade();
  EXPECT_EQ(out.Lines, std::vector<std::string>{
                           "rulebook: Codex: Kesh rulebook 0.0.8 is switched off — left alone"});
  // No record for a switched-off plugin, which is why the next run in this test looks at the
  // account again.
  EXPECT_FALSE(Recorded("codex"));
  EXPECT_NE(::access(home_.Sub(".codex/hooks.json").c_str(), F_OK), 0);

  // On, with its marketplace elsewhere: re-pointed, and its guard hooks written.
  fake_.codex_list = R"({"installed":[{"pluginId":"kesh-protocol@kesh","version":"0.0.8",
      "marketplaceSource":{"source":")" + other + R"("}}]})";
  out = Upgrade();
  // The marketplace name is taken by the other folder, so it is removed first and then added with
  // this one, before the plugin is added from it.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{
                             "codex plugin list -m kesh --json",
                             "codex plugin marketplace remove kesh --json",
                             "codex plugin marketplace add " + Market() + " --json",
                             "codex plugin add kesh-protocol@kesh --json"}));
  ASSERT_EQ(out.Lines.size(), 1u);
  EXPECT_EQ(out.Lines[0],
            "rulebook: Codex: Kesh rulebook 0.1.0 up to date (kesh-protocol@kesh), re-pointed at "
            "this folder; re-added 3 guard hooks");
  nlohmann::json hooks = nlohmann::json::parse(ReadFile(home_.Sub(".codex/hooks.json")));
  // The hooks must point into the new folder; a path into the old one would outlive the
  // re-pointing.
  EXPECT_NE(hooks.dump().find(Market() + "/kesh-protocol/scripts/main-guard.py"), std::string::npos);
  ASSERT_TRUE(Recorded("codex"));
  EXPECT_EQ(Recorded("codex")->State, "installed");
}

TEST_F(RulebookUpgradeTest, AFailedCodexAddOverABrokenCacheCopyGivesTheRepair) {
  claude_exe_.clear();
  codex_exe_ = "/opt/codex";
  // The space in the path shows whether the printed commands quote it.
  const std::string codex_home = home_.Sub("codex home");
  // This record's Home is what brings the account into the run: UpgradeRulebook goes through the
  // homes that the records give it.
  ASSERT_TRUE(integrate::SaveRulebookRecord(State(), "codex",
                                            {.Version = "0.0.8", .Home = codex_home,
                                             .State = "installed"})
                  .has_value());
  const std::string cache = codex_home + "/plugins/cache/kesh/kesh-protocol";
  ASSERT_TRUE(MkdirAll(cache, 0755).has_value());
  // A dangling link under the new version, 0.1.0, not the recorded 0.0.8: the broken copy is
  // looked for at the version being installed.
  ASSERT_EQ(::symlink(home_.Sub("gone").c_str(), (cache + "/0.1.0").c_str()), 0);
  fake_.codex_list = R"({"installed":[{"pluginId":"kesh-protocol@kesh","version":"0.0.8",
      "marketplaceSource":{"source":")" + Market() + R"("}}]})";
  // The home is part of the key, so only this account's add fails and the listing before it still
  // works.
  fake_.failing = {"CODEX_HOME=" + codex_home + " codex plugin add kesh-protocol@kesh --json"};

  // Keeps the arguments of both calls in order, to tell the early one from the final one.
  std::vector<std::tuple<std::map<std::string, std::string>, std::vector<engine::RulebookFix>, int>> set;
  std::vector<std::string> logged;
  std::string err;
  RunRulebookStart(
      State(),
      [&](std::map<std::string, std::string> n, std::vector<engine::RulebookFix> f, int c) {
        set.emplace_back(std::move(n), std::move(f), c);
      },
      [&](std::string_view l) { logged.emplace_back(l); },
      [&](std::string_view t) { err += t; }, Deps());

  const std::string install = "CODEX_HOME='" + codex_home + "' kesh integrate install";
  const std::string remove =
      "CODEX_HOME='" + codex_home + "' /opt/codex plugin remove kesh-protocol@kesh";
  // One failure over three lines: the error, the sentence and the command, the last two indented
  // by PrintFailed. The sentence shortens home paths to "~", while the command keeps the full
  // quoted path so it can be pasted.
  EXPECT_EQ(err,
            "kesh: rulebook: Codex: could not upgrade to 0.1.0: `codex plugin add "
            "kesh-protocol@kesh --json` failed [/opt/codex as codex home]: exit status 1: Error: "
            "it broke\n"
            "        Codex's own copy of the Kesh rulebook is broken: ~/codex "
            "home/plugins/cache/kesh/kesh-protocol/0.1.0 points to ~/gone, which no longer "
            "exists. Run this, then run `" + install + "` again:\n"
            "        " + remove + "\n");
  EXPECT_TRUE(logged.empty());
  // The first call comes before the upgrade and has no notes; the second carries the outcome.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_TRUE(std::get<0>(set[0]).empty());
  const std::vector<engine::RulebookFix>& fixes = std::get<1>(set[1]);
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(fixes[0].Note, "~/codex home/plugins/cache/kesh/kesh-protocol/0.1.0 points to ~/gone, "
                           "which no longer exists. After the command above, run `" + install +
                           "` again.");
  EXPECT_EQ(fixes[0].Command, remove);
  EXPECT_EQ(fixes[0].Home, codex_home);
  EXPECT_EQ(fixes[0].CodexNote,
            "Kesh rulebook: could not upgrade to 0.1.0 — Codex's own copy is broken; see the Kesh "
            "rulebook card");
  EXPECT_EQ(std::get<0>(set[1]).at("codex"), fixes[0].CodexNote);
  EXPECT_EQ(Recorded("codex", codex_home)->Version, "0.0.8");  // a failed account keeps its record
}

// The cases run from the last gate towards the first, so trouble left over from one case does not
// hide the next: the earlier gate answers before the later one is reached.
TEST_F(RulebookUpgradeTest, WhatStopsTheUpgradeBeforeAnyAccount) {
  // Held by an install: skipped.
  {
    // Lives only in this block. If it were still held below, the next run would be skipped before
    // it read the record file.
    Result<integrate::RulebookLock> held = integrate::LockRulebook(State(), Duration::zero());
    ASSERT_TRUE(held.has_value());
    RulebookStart out = Upgrade();
    EXPECT_EQ(out.Lines, std::vector<std::string>{
                             "rulebook: skipped — kesh integrate install is updating it right now"});
    EXPECT_TRUE(fake_.calls.empty());
  }
  // A record file that cannot be read.
  WriteFile(State() + "/rulebook.json", "[oops");
  RulebookStart out = Upgrade();
  ASSERT_EQ(out.Failed.size(), 1u);
  EXPECT_TRUE(out.Failed[0].starts_with("rulebook: cannot read rulebook.json: ")) << out.Failed[0];
  EXPECT_TRUE(out.Notes.at("codex").starts_with("Kesh rulebook: could not upgrade to 0.1.0 — cannot read"));
  EXPECT_TRUE(out.Notes.at("codex").ends_with(" · Kesh tries again at its next start"));
  EXPECT_TRUE(fake_.calls.empty());

  // A folder from the install that cannot be read.
  folder_status_ = Fail(Code::kNotFound, "no plugin.json");
  // rulebook.json is still broken here, yet the folder's error is the one reported, because the
  // folder is checked before the records.
  out = Upgrade();
  EXPECT_EQ(out.Failed, std::vector<std::string>{"rulebook: no plugin.json"});
  EXPECT_EQ(out.Notes.at("claude"), "Kesh rulebook: no plugin.json");

  // Outside an installed kesh: noted only, whether or not the folder was found.
  ASSERT_TRUE(integrate::SaveRulebookRecord(State(), "claude", {.State = "installed"}).has_value());
  // The folder status is still an error. It must not show up now, since it counts only for an
  // installed copy.
  folder_.from_install = false;
  out = Upgrade();
  EXPECT_EQ(out.Lines, std::vector<std::string>{
                           "rulebook: running from a build folder, not an installed copy — this daemon does not keep the "
                           "rulebook up to date"});
  // Codex gets no note because only a runtime whose latest record says "installed" is told that it
  // is not kept up to date.
  EXPECT_EQ(out.Notes, (std::map<std::string, std::string>{
                           {"claude", "Kesh rulebook: running from a build folder, not an installed copy — this daemon does "
                                      "not keep the rulebook up to date"}}));
  EXPECT_TRUE(out.Failed.empty());
  EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(RulebookUpgradeTest, SkippedRuntimesAreNotCheckedWithTheDefaultRunner) {
  env_.Set("KESH_SKIP_RUNTIMES", "1");
  RulebookDeps d = Deps();
  // One missing dependency is enough: resolve is still supplied, but the default runner would
  // start real commands, so the guard applies.
  d.run = nullptr;
  RulebookStart out = UpgradeRulebook(State(), d);
  EXPECT_EQ(out.Lines, std::vector<std::string>{
                           "rulebook: not checked — skipped: KESH_SKIP_RUNTIMES is set and this is "
                           "not the machine's real home, so no runtime was resolved and no `claude "
                           "plugin` or `codex plugin` command was run, and no guard hooks were "
                           "written."});
  // A caller that gives both is never guarded.
  out = Upgrade();
  EXPECT_FALSE(fake_.calls.empty());
}

TEST(RulebookPrintFailed, ContinuationLinesAreIndented) {
  std::string out;
  // A text of one line gets the prefix alone; in the second text each line after the first is
  // indented and none repeats the prefix.
  PrintFailed([&](std::string_view t) { out += t; }, {"one", "two\nthree\nfour"});
  EXPECT_EQ(out, "kesh: one\nkesh: two\n        three\n        four\n");
}

}  // namespace
}  // namespace kesh::daemon
