// The rulebook upgrade an installed `kesh daemon` runs at every start: the
// real binary copied into an install prefix beside a small rulebook folder,
// fake `claude` and `codex` written by the test that log their plugin
// commands and answer the plugin lists from files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "integrate/rulebook_steps.h"
#include "cli/common/testing/e2e_home.h"
#include "testing/background.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::Background;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;
using namespace kesh::cli::e2e;  // NOLINT

// Answers `<name> plugin list …` from <name>.list, fails the one command
// named in <name>.fail, and logs every plugin command to calls.log.
constexpr char kFake[] = R"sh(#!/bin/sh
d=$(dirname "$0")
n=$(basename "$0")
[ "$1" = plugin ] || exit 1
echo "$n $*" >> "$d/calls.log"
case "$2" in
  list) cat "$d/$n.list"; exit 0 ;;
esac
if [ -f "$d/$n.fail" ] && [ "$*" = "$(cat "$d/$n.fail")" ]; then
  echo "Error: it broke" >&2
  exit 1
fi
echo '{}'
)sh";

// Each test gets its own temporary home, holding an install prefix, fake runtimes and a state
// folder. A test arranges the plugin lists, calls Start, waits with WaitUpgraded, then compares
// two kinds of evidence: Calls gives what the daemon ran, RulebookLines what it said. The home
// outlives a single daemon, so a second Start in the same test meets the records and list files
// the first one left.
class InstalledDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(Prefix() + "/bin");
    // The program has to run from inside the prefix: started from a build folder, the daemon only
    // logs that it does not keep the rulebook up to date.
    fs::copy_file(KESH_BINARY, Program());
    WriteFile(Market() + "/.claude-plugin/marketplace.json", R"({"name":"kesh"})");
    // The expected messages and the broken cache path below repeat this 0.1.0, so they change
    // together.
    WriteFile(Market() + "/kesh-protocol/.claude-plugin/plugin.json",
              R"({"name":"kesh-protocol","version":"0.1.0"})");
    for (const char* name : {"claude", "codex"}) {
      const std::string p = Fakes() + "/" + name;
      // One script serves both runtimes, because it picks its .list and .fail files by the name it
      // was started under.
      WriteFile(p, kFake);
      ::chmod(p.c_str(), 0755);
    }
    // By default neither runtime has the plugin. The two lists differ in shape: Claude's is a bare
    // array, Codex's an object with an "installed" array.
    List("claude", "[]");
    List("codex", R"({"installed":[]})");
    // Codex counts as present on this machine once its folder exists, and the guard hooks are
    // later written into it.
    fs::create_directories(h_.home() + "/.codex");
  }

  std::string Prefix() const { return h_.home() + "/prefix"; }
  std::string Program() const { return Prefix() + "/bin/kesh"; }
  std::string Market() const { return Prefix() + "/share/kesh/kesh-marketplace"; }
  std::string Fakes() const { return h_.home() + "/fakes"; }
  void List(const std::string& name, const std::string& json) const {
    WriteFile(Fakes() + "/" + name + ".list", json);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (std::string& l : Split(ReadFile(Fakes() + "/calls.log"), "\n"))
      if (!l.empty()) out.push_back(std::move(l));
    return out;
  }
  void ForgetCalls() const { ::unlink((Fakes() + "/calls.log").c_str()); }

  // Returns once the daemon serves, which may be before the upgrade has ended, since that runs on
  // a thread of its own. The check is an EXPECT because an ASSERT cannot be used in a function
  // that returns a value, so a failed start is recorded and the test goes on.
  std::unique_ptr<Background> Start(std::vector<std::string> env = {}) const {
    std::vector<std::string> all = {"KESH_CLAUDE=" + Fakes() + "/claude",
                                    "KESH_CODEX=" + Fakes() + "/codex", "KESH_TEST_PROGRAM=1",
                                    "KESH_LIVE_RUNTIMES=1"};
    all.insert(all.end(), env.begin(), env.end());
    auto d = std::make_unique<Background>(std::vector<std::string>{Program(), "daemon"},
                                          h_.Env(std::move(all)));
    EXPECT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
    return d;
  }
  // The upgrade has ended once its lock can be had; a start that has not
  // reached it yet would say it was skipped.
  void WaitUpgraded(Background& d) const {
    Result<integrate::RulebookLock> lock = integrate::LockRulebook(h_.state(), 20 * kSecond);
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    EXPECT_EQ(d.Err().find("rulebook: skipped"), std::string::npos) << d.Err();
  }
  // Compares the text without the log's time prefix. Failures start with "kesh: rulebook: " and so
  // are not among these lines; look for them in Err().
  std::vector<std::string> RulebookLines(const Background& d) const {
    std::vector<std::string> out;
    for (std::string& l : Split(LogText(d.Err()), "\n"))
      if (l.starts_with("rulebook: ")) out.push_back(std::move(l));
    return out;
  }

  Home h_;
};

TEST_F(InstalledDaemon, BringsBothRuntimesUpToDateOnceAndThenLeavesThem) {
  const std::string elsewhere = h_.home() + "/old-market";
  std::filesystem::create_directories(elsewhere);
  // Codex has an older copy, 0.0.9, whose marketplace points at another existing folder. That is
  // why a marketplace remove comes before the add in the calls expected below.
  List("codex", R"({"installed":[{"pluginId":"kesh-protocol@kesh","version":"0.0.9",
       "marketplaceName":"kesh","installed":true,"enabled":true,
       "marketplaceSource":{"source":")" + elsewhere + R"("}}]})");
  auto d = Start();
  // Codex is handled after Claude Code, so its line shows that both have been dealt with; the lock
  // then shows that the upgrade is over.
  ASSERT_TRUE(d->WaitErr("rulebook: Codex: ", kStartWithin)) << d->Out() << d->Err();
  WaitUpgraded(*d);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "claude plugin list --json",
                         "claude plugin marketplace add " + Market(),
                         "claude plugin install kesh-protocol@kesh --json",
                         "codex plugin list -m kesh --json",
                         "codex plugin marketplace remove kesh --json",
                         "codex plugin marketplace add " + Market() + " --json",
                         "codex plugin add kesh-protocol@kesh --json"}));
  EXPECT_EQ(RulebookLines(*d),
            (std::vector<std::string>{
                "rulebook: Claude Code: Kesh rulebook 0.1.0 installed (kesh-protocol@kesh) — "
                "skills and hooks",
                "rulebook: Codex: Kesh rulebook 0.1.0 up to date (kesh-protocol@kesh), re-pointed "
                "at this folder; re-added 3 guard hooks"}));
  const std::string hooks = ReadFile(h_.home() + "/.codex/hooks.json");
  for (const char* script : {"main-guard.py", "edit-reminders.py", "launch-check.py"}) {
    EXPECT_NE(hooks.find(Market() + "/kesh-protocol/scripts/" + script), std::string::npos)
        << hooks;
  }
  Result<integrate::RulebookRecords> rec = integrate::LoadRulebookRecords(h_.state());
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  ASSERT_TRUE(rec->Get("claude", ""));
  EXPECT_EQ(rec->Get("claude", "")->State, "installed");
  EXPECT_EQ(rec->Get("claude", "")->Dir, Market());
  ASSERT_TRUE(rec->Get("codex", ""));
  StopAndExpectDrain(*d);

  // The fakes never change their lists, which still show Claude without the plugin and Codex at
  // 0.0.9. Only the saved records can keep this second start from running even a list command.
  ForgetCalls();
  d = Start();
  WaitUpgraded(*d);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(RulebookLines(*d).empty()) << d->Err();
  StopAndExpectDrain(*d);
}

TEST_F(InstalledDaemon, AFailedCodexAddOverABrokenCopyPrintsTheRepair) {
  const std::string cache = h_.home() + "/.codex/plugins/cache/kesh/kesh-protocol";
  std::filesystem::create_directories(cache);
  // The link's target is never created, so Codex's cached copy dangles.
  ASSERT_EQ(::symlink((h_.home() + "/gone/0.1.0").c_str(), (cache + "/0.1.0").c_str()), 0);
  // The fake compares this with its whole argument string, without the program name, so the list
  // and marketplace commands still succeed and just the last step fails.
  WriteFile(Fakes() + "/codex.fail", "plugin add kesh-protocol@kesh --json");
  auto d = Start();
  ASSERT_TRUE(d->WaitErr("kesh: rulebook: Codex: could not upgrade to 0.1.0: ", kStartWithin))
      << d->Out() << d->Err();
  WaitUpgraded(*d);
  const std::string err = d->Err();
  const std::string want =
      "kesh: rulebook: Codex: could not upgrade to 0.1.0: `codex plugin add kesh-protocol@kesh "
      "--json` failed [" + Fakes() + "/codex (KESH_CODEX) as the default account]: exit status 1: "
      "Error: it broke\n"
      "        Codex's own copy of the Kesh rulebook is broken: "
      "~/.codex/plugins/cache/kesh/kesh-protocol/0.1.0 points to ~/gone/0.1.0, which no longer "
      "exists. Run this, then run `kesh integrate install` again:\n"
      "        " + Fakes() + "/codex plugin remove kesh-protocol@kesh\n";
  // Searched in the raw output: only the first line of a message carries a time, so the repair
  // lines must follow it unprefixed.
  EXPECT_NE(err.find(want), std::string::npos) << err;
  Result<integrate::RulebookRecords> rec = integrate::LoadRulebookRecords(h_.state());
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->Get("codex", ""));  // tried again at the next start
  StopAndExpectDrain(*d);
}

TEST_F(InstalledDaemon, WhatTheUpgradeLeavesAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> env;
    // Must not be empty: the loop waits for the last line before it compares them all.
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  // Keeps the lock beyond the arrange step that takes it, until the loop has checked the daemon's
  // answer.
  std::optional<integrate::RulebookLock> held;
  const std::vector<Case> cases = {
      {"removed by the owner, and Codex switched off",
       [&] {
         // A record saying "installed" beside Claude's empty list is what tells the daemon that
         // the owner removed the plugin.
         ASSERT_TRUE(integrate::SaveRulebookRecord(
                         h_.state(), "claude",
                         {.Version = "0.0.9", .Dir = Market(), .State = "installed"})
                         .has_value());
         List("codex", R"({"installed":[{"pluginId":"kesh-protocol@kesh","version":"0.0.9",
              "enabled":false}]})");
       },
       {},
       {"rulebook: Claude Code: not installed — removed by you, so it is not put back (`kesh "
        "integrate install` installs it again)",
        "rulebook: Codex: Kesh rulebook 0.0.9 is switched off — left alone"},
       {"claude plugin list --json", "codex plugin list -m kesh --json"}},
      {"held by an install",
       [&] {
         // Zero wait, as nobody else should hold the lock between two daemons.
         Result<integrate::RulebookLock> l = integrate::LockRulebook(h_.state(), Duration::zero());
         ASSERT_TRUE(l.has_value());
         held.emplace(std::move(*l));
       },
       {},
       {"rulebook: skipped — kesh integrate install is updating it right now"},
       {}},
      {"runtimes skipped under a home that is not the user's", [] {}, {"KESH_SKIP_RUNTIMES=1"},
       {"rulebook: not checked — skipped: KESH_SKIP_RUNTIMES is set and this is not the "
        "machine's real home, so no runtime was resolved and no `claude plugin` or `codex plugin` "
        "command was run, and no guard hooks were written."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so the call log, the records and the Codex list are reset before
    // each. Claude's list needs no reset, since no case changes it.
    ForgetCalls();
    ::unlink((h_.state() + "/rulebook.json").c_str());
    List("codex", R"({"installed":[]})");
    c.arrange();
    auto d = Start(c.env);
    ASSERT_TRUE(d->WaitErr(c.lines.back(), kStartWithin)) << d->Out() << d->Err();
    // While the test itself holds the lock, waiting for it would run out after 20 seconds, and
    // "skipped" is the expected answer there.
    if (!held) WaitUpgraded(*d);
    EXPECT_EQ(RulebookLines(*d), c.lines);
    EXPECT_EQ(Calls(), c.calls);
    // Released before the next case, whose daemon would otherwise be skipped too.
    held.reset();
    StopAndExpectDrain(*d);
  }
  // The loop removes the records file every round, so this speaks for the last case alone: a start
  // with the runtimes skipped records nothing, and loading still succeeds with an empty set.
  Result<integrate::RulebookRecords> rec = integrate::LoadRulebookRecords(h_.state());
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->empty());
}

}  // namespace
}  // namespace kesh::cli
