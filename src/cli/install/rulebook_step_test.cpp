// The rulebook plugin step of the install, its dry run, removal and list,
// with both runtimes faked by a runner that keeps their plugin state.

#include "cli/install/rulebook_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "integrate/rulebook_steps.h"
#include "integrate/testing/plugin_runtimes.h"
#include "onboard/canonical.h"
#include "testing/scoped_env.h"
#include "testing/captured_file.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;
namespace fs = std::filesystem;

using Captured = ::kesh::testing::CapturedFile;

using Runtimes = integrate::fixture::PluginRuntimes;

// Gives each test a temp home, a fake runner for both runtimes and a made-up rulebook folder.
// Options made by Opts within one test share the same fake and state folder, so a list or removal
// sees what an earlier install left.
class RulebookStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths the tests build and compare start from this one spelling of the temp folder.
    home_ = onboard::Canonical(tmp_.path());
    env_.Set("HOME", home_);
    // These override what the surrounding shell may have set, so results don't depend on it. Cases
    // that need a value set it themselves.
    env_.Set("KESH_SKIP_RUNTIMES", "");
    env_.Set("CODEX_HOME", "");
    env_.Set("CLAUDE_CONFIG_DIR", "");
    fs::create_directories(home_ + "/.codex");
    // This is a description; SetUp makes nothing at dir.
    folder_ = {.dir = home_ + "/share/kesh/kesh-marketplace", .from_install = true,
               .version = "0.1.0", .tree = "t"};
  }
  // The options hold `this` and out's file, so they must not outlive the fixture or the capture.
  InstallOpts Opts(Captured& out) {
    InstallOpts o;
    o.stateDir = home_ + "/state";
    o.out = out.file();
    o.now = FromCivil(2026, 5, 1, 9);
    o.rulebookRunner = fake_.runner();
    // Read at call time: a change to folder_ after Opts returns is still seen.
    o.rulebookFolder = [this] { return daemon::RulebookRead{folder_, Ok()}; };
    // Whatever name is asked for resolves, "codex" to /bin/codex for instance, matching the paths
    // Claude() and Codex() give.
    o.mcpRuntime = [](std::string_view name) {
      return runtimes::Choice{.Name = std::string(name), .Exe = "/bin/" + std::string(name)};
    };
    o.failed = std::make_shared<FailedSteps>();
    return o;
  }
  runtimes::Choice Claude() const { return {.Name = "claude", .Exe = "/bin/claude"}; }
  runtimes::Choice Codex() const { return {.Name = "codex", .Exe = "/bin/codex"}; }
  // Reads the record back from disk rather than from the step's memory. Records that fail to load
  // and a missing entry both give nullopt.
  std::optional<integrate::RulebookRecord> Recorded(const std::string& runtime,
                                                    const std::string& home = "") {
    Result<integrate::RulebookRecords> r = integrate::LoadRulebookRecords(home_ + "/state");
    return r ? r->Get(runtime, home) : std::nullopt;
  }

  // Declared first and so destroyed last: the folder outlives the members set up from its path.
  TempDir tmp_;
  std::string home_;
  testing::ScopedEnv env_;
  Runtimes fake_;
  daemon::RulebookFolder folder_;
};

// Follows one pair of accounts through install, list and removal over the same state folder,
// checking the record after both changes.
TEST_F(RulebookStep, InstallListAndUninstall) {
  const std::string plugin = folder_.dir + "/kesh-protocol";
  Captured out;
  InstallOpts o = Opts(out);
  EXPECT_EQ(InstallRulebookStep(o, Claude(), Codex(), false), 0);
  EXPECT_EQ(out.text(),
            "Kesh rulebook (the kesh-protocol plugin)\n"
            "  " + plugin + "\n"
            "  Claude Code: Kesh rulebook 0.1.0 installed (kesh-protocol@kesh) — skills and hooks\n"
            "  Codex: Kesh rulebook 0.1.0 installed (kesh-protocol@kesh) — skills and hooks; 3\n"
            "        hook entries in ~/.codex/hooks.json need your trust once — they stay\n"
            "        until kesh integrate uninstall\n"
            "\n");
  EXPECT_EQ(Recorded("claude")->State, "installed");
  EXPECT_EQ(Recorded("codex")->Version, "0.1.0");
  // The hook entry must name the script inside the rulebook folder itself.
  EXPECT_NE(ReadFile(home_ + "/.codex/hooks.json").find(plugin + "/scripts/main-guard.py"),
            std::string::npos);

  // Both list answers are set by hand to show the plugin present. The removal below asks for them
  // again before it takes anything away.
  fake_.claude_list = R"([{"id":"kesh-protocol@kesh","version":"0.1.0","scope":"user"}])";
  fake_.codex_list = R"({"installed":[{"pluginId":"kesh-protocol@kesh","version":"0.1.0",
      "marketplaceSource":{"source":")" + folder_.dir + R"("}}]})";
  fs::create_directories(folder_.dir);
  Captured list;
  ListRulebook(Opts(list));
  EXPECT_EQ(list.text(),
            "Kesh rulebook (the kesh-protocol plugin)\n"
            "  " + plugin + " (version 0.1.0)\n"
            "  Claude Code rulebook: kesh-protocol 0.1.0 · on\n"
            "  Codex rulebook: kesh-protocol 0.1.0 · on\n"
            "\n");

  // Drops the commands of the install and the list, so that the comparison below sees the removal
  // alone.
  fake_.calls.clear();
  Captured gone;
  EXPECT_EQ(UninstallRulebookStep(Opts(gone), Claude(), Codex(), false), 0);
  // Order counts here: a runtime is listed first, then loses its plugin, then the marketplace, and
  // Claude Code is finished before Codex starts.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{
                             "claude plugin list --json",
                             "claude plugin uninstall kesh-protocol@kesh",
                             "claude plugin marketplace remove kesh",
                             "codex plugin list -m kesh --json",
                             "codex plugin remove kesh-protocol@kesh --json",
                             "codex plugin marketplace remove kesh --json"}));
  // The expected text spans the wrapped line, so rewording that moves the break fails here too.
  EXPECT_NE(gone.text().find("  Codex: removed kesh-protocol@kesh and the kesh marketplace. Codex "
                             "leaves one\n        empty folder in its plugin cache\n"),
            std::string::npos)
      << gone.text();
  // Removal keeps the entry, marked "removed", with Codex's version emptied.
  EXPECT_EQ(Recorded("claude")->State, "removed");
  EXPECT_EQ(Recorded("codex")->Version, "");
}

// Runs the install where Codex ends up without the plugin: switched off, failing, locked or
// skipped. Claude Code gets no program throughout, so the expected commands are Codex's alone.
TEST_F(RulebookStep, Cases) {
  struct Case {
    std::string name;
    // Runs after the loop's reset and after Opts, so it may change the options, the fake, the
    // environment and files.
    std::function<void(InstallOpts&)> arrange;
    int code;
    std::vector<std::string> lines;  // each somewhere in the output
    std::vector<std::string> calls;  // exactly these commands
    // Further checks while the case's files and fake are still in place; null means none.
    std::function<void()> after = nullptr;
  };
  // Lives outside the cases because the lock must stay held during the install call, after arrange
  // has returned.
  std::optional<integrate::RulebookLock> held;
  // The blank in the folder's name makes the printed command need quotes around CODEX_HOME.
  const std::string cache = home_ + "/codex home/plugins/cache/kesh/kesh-protocol";
  const std::vector<Case> cases = {
      {"Codex switched off",
       [&](InstallOpts&) {
         // 0.0.9 differs from the folder's 0.1.0, so there is something to upgrade, yet the
         // listing must be the sole command run.
         fake_.codex_list =
             R"({"installed":[{"pluginId":"kesh-protocol@kesh","version":"0.0.9","enabled":false}]})";
       },
       0,
       {"  Codex: Kesh rulebook 0.0.9 left alone: it is switched off in Codex's settings,\n"
        "        and `codex plugin add` would switch it back on. Switch it on to have it\n"
        "        upgraded; no hook entries written\n"},
       {"codex plugin list -m kesh --json"},
       [&] {
         EXPECT_FALSE(fs::exists(home_ + "/.codex/hooks.json"));
         Captured list;
         ListRulebook(Opts(list));
         EXPECT_NE(list.text().find("  Codex rulebook: kesh-protocol 0.0.9 · off\n"),
                   std::string::npos)
             << list.text();
       }},
      {"Codex's plugins switched off",
       [&](InstallOpts&) {
         // The settings file alone must decide this case: no codex command is expected.
         WriteFile(home_ + "/.codex/config.toml", "model = \"o3\"\n\n[features]\nplugins = false\n");
       },
       0,
       {"  Codex: skipped: Codex's plugins are switched off ([features] plugins = false in\n"
        "        ~/.codex/config.toml), so the Kesh rulebook and its guard hooks were not\n"
        "        installed in Codex; set plugins = true there and run `kesh integrate\n"
        "        install` again\n"},
       {},
       [&] {
         EXPECT_FALSE(fs::exists(home_ + "/.codex/hooks.json"));
         Captured dry;
         DescribeRulebookStep(Opts(dry), runtimes::Choice{.Name = "claude"}, Codex(), false);
         EXPECT_NE(dry.text().find("  Codex: would skip: Codex's plugins are switched off"),
                   std::string::npos)
             << dry.text();
         // Still empty after the install and the dry run together.
         EXPECT_EQ(fake_.calls, std::vector<std::string>{});
         // The loop's reset doesn't touch ~/.codex, so this file would otherwise carry over into
         // the later cases.
         fs::remove(home_ + "/.codex/config.toml");
       }},
      {"a failed plugin add over a dangling cached copy",
       [&](InstallOpts&) {
         env_.Set("CODEX_HOME", home_ + "/codex home");
         fs::create_directories(cache);
         // The link's target is never created, which leaves the cached 0.1.0 dangling.
         ASSERT_EQ(::symlink((home_ + "/gone").c_str(), (cache + "/0.1.0").c_str()), 0);
         // Spelled as the fake logs its calls, with the account variable in front.
         fake_.failing = {"CODEX_HOME=" + home_ + "/codex home codex plugin add kesh-protocol@kesh --json"};
       },
       1,
       {"  Codex: FAILED: `codex plugin add kesh-protocol@kesh --json` failed [/bin/codex as codex "
        "home]: exit status 1: Error: it broke\n"
        "        Codex's own copy of the Kesh rulebook is broken: ~/codex\n"
        "        home/plugins/cache/kesh/kesh-protocol/0.1.0 points to ~/gone, which no\n"
        "        longer exists. Run this, then run `kesh integrate install` again:\n"
        "        CODEX_HOME='" + home_ + "/codex home' /bin/codex plugin remove kesh-protocol@kesh\n"},
       {"CODEX_HOME=" + home_ + "/codex home codex plugin list -m kesh --json",
        "CODEX_HOME=" + home_ + "/codex home codex plugin marketplace add " + folder_.dir + " --json",
        "CODEX_HOME=" + home_ + "/codex home codex plugin add kesh-protocol@kesh --json"}},
      {"the lock held by another kesh",
       [&](InstallOpts& o) {
         Result<integrate::RulebookLock> l = integrate::LockRulebook(o.stateDir, Duration::zero());
         ASSERT_TRUE(l.has_value());
         held.emplace(std::move(*l));
         // Kept short because this case waits it out in full before failing.
         o.rulebookLockWait = 200 * kMillisecond;
       },
       1,
       {"  FAILED: another kesh is updating the rulebook right now\n"},
       {}},
      {"runtimes skipped under another home",
       [&](InstallOpts& o) {
         env_.Set("KESH_SKIP_RUNTIMES", "1");
         // The options' runner is preferred over the guard on runtimes, so the fake must go for
         // the skip to be reached.
         o.rulebookRunner = nullptr;
       },
       0,
       {"Kesh rulebook (the kesh-protocol plugin)\n  skipped: KESH_SKIP_RUNTIMES is set and this "
        "is not the machine's real\n        home, so no runtime was resolved"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake, the lock, the records and both variables are put back before arrange, so no case
    // depends on the one before it.
    fake_ = Runtimes{};
    held.reset();
    fs::remove_all(home_ + "/state");
    env_.Set("CODEX_HOME", "");
    env_.Set("KESH_SKIP_RUNTIMES", "");
    Captured out;
    InstallOpts o = Opts(out);
    c.arrange(o);
    EXPECT_EQ(InstallRulebookStep(o, runtimes::Choice{.Name = "claude"}, Codex(), false), c.code);
    const std::string text = out.text();
    for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(fake_.calls, c.calls);
    // Whatever the outcome, the section closes with a blank line.
    EXPECT_TRUE(text.ends_with("\n\n")) << text;
    EXPECT_FALSE(Recorded("codex").has_value());
    if (c.after) c.after();
  }
}

}  // namespace
}  // namespace kesh::cli
