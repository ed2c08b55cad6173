// End-to-end tests of `kesh daemon`: the real binary under a temp HOME and
// state folder, spoken to over its socket.

#include "cli/daemon/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json_record.h"
#include "base/strings.h"
#include "blindlog/log.h"
#include "integrate/hook_entries.h"
#include "journal/journal.h"
#include "cli/common/testing/e2e_home.h"
#include "registry/store.h"
#include "server/lock.h"
#include "testing/background.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"
#include "wire/envelope.h"
#include "wire/lines.h"
#include "wire/topics_sessions.h"

namespace kesh::cli {
namespace {

using kesh::testing::Background;
using kesh::testing::ReadFile;
using kesh::testing::RunProgram;
using kesh::testing::SocketClient;
using kesh::testing::TempDir;
using SteadyClock = std::chrono::steady_clock;
using namespace kesh::cli::e2e;  // NOLINT

// Standard error without the line that says this checkout has no rulebook
// folder (the built-in agents' plugin is installed separately).
std::string ErrWithoutRulebook(const std::string& err) {
  std::string out;
  for (const std::string& line : Split(LogText(err), "\n")) {
    if (line.empty() || line.starts_with("kesh: rulebook not found: ")) continue;
    out += line + "\n";
  }
  return out;
}

// A session started in a checkout whose configuration (which whoever works
// in it may write) names every program git can be made to start: the
// daemon places the session in its repository, reading it with git, and
// none of those programs runs.
TEST(DaemonVerb, GitInASessionsCheckoutRunsNothingItsConfigurationNames) {
  Home h;
  const std::string repo = h.home() + "/repo";
  const std::string marks = h.home() + "/marks";
  kesh::testing::InitRepo(repo);
  kesh::testing::PlantConfiguredPrograms(repo, h.home() + "/planted", marks);
  kesh::testing::Git(repo, {"config", "remote.origin.url", "https://github.com/octo/app.git"});
  // The daemon's git, seen through a stand-in that logs each call.
  const std::string bin = h.home() + "/bin";
  const std::string calls = h.home() + "/git-calls";
  kesh::testing::WriteFile(bin + "/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls +
                                             "'\nexec /usr/bin/git \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  auto d = h.Daemon({}, {"PATH=" + bin + ":/usr/bin:/bin", "KESH_REPOS_INTERVAL=1s"});
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  SessionsWatcher watcher(h.socket());
  ASSERT_TRUE(watcher.WaitSnapshot(10 * kSecond));
  const std::string native = "7f3c2a9e-1b4d-4c8e-9a2f-3d5e6f708199";
  testing::ProgramResult r =
      h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"}, StartPayload(native, repo));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto placed = watcher.WaitSession(
      native, [](const wire::Session& row) { return !row.repositories.empty(); }, 30 * kSecond);
  ASSERT_TRUE(placed) << d->Err();
  EXPECT_EQ(placed->row.repositories[0].id, "remote:github.com/octo/app");
  // The session writes a tracked file the checkout's filter is routed to:
  // the daemon reads the file's state and history with git.
  kesh::testing::WriteFile(repo + "/a.txt", "alpha, rewritten\n");
  r = h.Kesh({"hook", "PostToolUse", "--runtime", "claude_code"},
             R"({"session_id":")" + native + R"(","cwd":")" + repo +
                 R"(","hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":")" + repo +
                 R"(/a.txt","content":"alpha, rewritten\n"},"tool_use_id":"toolu_01"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The reader's status of the checkout (b.dat's time moved, so git hashes
  // it again, through its filter were it not blanked).
  auto ran_status = [&] {
    return std::filesystem::exists(calls) && ReadFile(calls).find(" status ") != std::string::npos;
  };
  for (auto until = SteadyClock::now() + std::chrono::seconds(30); !ran_status() && SteadyClock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ran_status()) << ReadFile(calls);
  StopAndExpectDrain(*d);
  ASSERT_TRUE(std::filesystem::exists(calls)) << "the daemon ran no git";
  EXPECT_FALSE(std::filesystem::exists(marks)) << ReadFile(marks) << "\nafter:\n" << ReadFile(calls);
}

TEST(DaemonVerb, StartsInOrderServesAndDrainsOnSigterm) {
  Home h;
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();

  // The rulebook upgrade logs from its own thread, at any point of the start.
  ASSERT_TRUE(d->WaitErr("rulebook: ", kStartWithin)) << d->Err();
  const std::string log = LogText(d->Err());
  EXPECT_NE(log.find("\nrulebook: running from a build folder, not an installed copy — this daemon does not keep the "
                     "rulebook up to date\n"),
            std::string::npos)
      << log;
  std::vector<std::string> lines;
  for (std::string& l : Split(log, "\n"))
    if (!l.starts_with("rulebook: ")) lines.push_back(std::move(l));
  const std::vector<std::string> want_prefixes = {
      "kesh daemon listening on " + h.socket(),
      "  claude: " + h.home() + "/.claude/projects",
      "  codex:  " + h.home() + "/.codex/sessions",
      "  index:  " + h.state() + "/registry.db",
      "  freshness budget: 15m0s · refresh every 2m0s",
      "  registry: " + h.state() + "/registry.db",
      "  hooks Claude Code: not installed on this machine",
      "  hooks Codex:       not installed on this machine",
      // A fresh state folder names no gap: nothing was watched before.
      // No claude here: the start's limits refresh fails and says so.
      "limits refresh failed (1 in a row): no claude found: ",
      "initial scan: ",
  };
  ASSERT_GE(lines.size(), want_prefixes.size()) << log;
  for (size_t i = 0; i < want_prefixes.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(want_prefixes[i])) << "line " << i << ": " << lines[i];
  }
  EXPECT_EQ(log.find("not watching"), std::string::npos) << log;
  // The first passes may log before the hand-over line.
  EXPECT_NE(log.find(std::string(kServing) + "\n"), std::string::npos);
  // The index the banner names is a file there once the first scan ran.
  const std::string index = lines[3].substr(std::string_view("  index:  ").size());
  EXPECT_TRUE(std::filesystem::is_regular_file(index)) << index;

  // The socket is the daemon's, private, and answers.
  struct stat st {};
  ASSERT_EQ(::lstat(h.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto c = SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send(R"({"type":"ping"})"));
  std::optional<std::string> pong = c->ReadLine(5 * kSecond);
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("\"type\":\"pong\""), std::string::npos) << *pong;

  StopAndExpectDrain(*d);
  EXPECT_TRUE(LogText(d->Err()).find("\nkesh: shutting down\n") != std::string::npos) << d->Err();
  EXPECT_TRUE(c->WaitClosed(5 * kSecond));
  EXPECT_NE(::lstat(h.socket().c_str(), &st), 0) << "socket left behind";
  // Every line of the run, from the banner to the drain, came through the
  // one logger: each carries its time, and nothing went to standard output.
  EXPECT_EQ(d->Out(), "");
  for (const std::string& line : Split(d->Err(), "\n")) {
    if (!line.empty()) {
      EXPECT_TRUE(HasLogPrefix(line)) << line;
    }
  }
}

// A start after the daemon was down names the gap once, its cause in words,
// with its time as every line of the log has.
TEST(DaemonVerb, AStartAfterAGapNamesItInWordsWithItsTime) {
  Home h;
  blindlog::State before;
  before.first_start = Now() - 2 * kHour;
  before.last_beat = Now() - kHour;
  std::filesystem::create_directories(h.state());
  Result<std::string> text = json::Encode(before);
  ASSERT_TRUE(text.has_value());
  kesh::testing::WriteFile(h.state() + "/watch.json", *text);
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  StopAndExpectDrain(*d);
  int named = 0;
  for (const std::string& line : Split(d->Err(), "\n")) {
    if (!line.contains("not watching ")) continue;
    ++named;
    EXPECT_TRUE(HasLogPrefix(line)) << line;
    EXPECT_TRUE(line.ends_with(" (daemon not running)")) << line;
  }
  EXPECT_EQ(named, 1) << d->Err();
}

TEST(DaemonVerb, TheDrainLeavesItsLastBeatInTheWatchFile) {
  Home h;
  const Time before = Now();
  auto d = h.Daemon();
  ASSERT_TRUE(Answers(h.socket())) << d->Out() << d->Err();
  StopAndExpectDrain(*d);
  const Time after = Now();
  auto s = json::Decode<blindlog::State>(ReadFile(h.state() + "/watch.json"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_GE(s->last_beat, before);
  EXPECT_LE(s->last_beat, after);
}

TEST(DaemonVerb, UpkeepReportsLandInTheRegistrysTally) {
  Home h;
  auto d = h.Daemon();
  ASSERT_TRUE(Answers(h.socket())) << d->Out() << d->Err();
  auto c = SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  const Time before = Now();
  // A negative count would subtract from the owner's figures: dropped whole.
  c->Send(R"({"type":"upkeep_spent","session":"bad","spent":{"minus":{"input_tokens":5,"output_tokens":-9}}})");
  c->Send(R"({"type":"upkeep_spent","session":"s1","spent":{"opus":{"input_tokens":10,"cache_creation_input_tokens":1,"cache_read_input_tokens":2,"output_tokens":3},"haiku":{"input_tokens":4}}})");
  std::vector<registry::UpkeepRow> rows;
  for (int i = 0; i < 200 && rows.size() < 2; ++i) {
    auto reader = registry::Registry::NewReader(h.state());
    if (auto got = reader->Upkeep().Upkeep(Time{}); got) rows = *got;
    if (rows.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Time after = Now();
  ASSERT_EQ(rows.size(), 2u) << d->Err();
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Model < b.Model; });
  EXPECT_EQ(rows[0].Model, "haiku");
  EXPECT_EQ(rows[0].Tokens, (wire::Tokens{4, 0, 0, 0}));
  EXPECT_EQ(rows[1].Model, "opus");
  EXPECT_EQ(rows[1].Tokens, (wire::Tokens{10, 3, 2, 1}));
  for (const auto& r : rows) {
    EXPECT_GE(r.Slot, registry::UpkeepSlot(before));
    EXPECT_LE(r.Slot, registry::UpkeepSlot(after));
  }
  StopAndExpectDrain(*d);
}

TEST(DaemonVerb, BannerSaysWhichRuntimesHaveTheHookEntries) {
  Home h;
  // Claude Code with the entries and another tool's hook, Codex present
  // without them.
  testing::WriteFile(h.home() + "/.claude/settings.json",
                     R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"other-tool"}]}]}})");
  std::filesystem::create_directories(h.home() + "/.codex");
  integrate::Account account{h.home()};
  std::vector<integrate::HookResult> done = integrate::Install(KESH_BINARY, h.state(), account);
  ASSERT_EQ(done.size(), 2u);
  ASSERT_FALSE(done[0].err) << done[0].err->text();
  std::filesystem::remove(h.home() + "/.codex/hooks.json");
  const std::vector<integrate::HookStatus> listed = integrate::List(account);
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(listed[0].Installed());

  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  const std::string out = LogText(d->Err());
  EXPECT_NE(out.find("\n  hooks Claude Code: installed (" + std::to_string(listed[0].ours.size()) +
                     " entries, 1 other tools' left alone)\n"),
            std::string::npos)
      << out;
  // Until the entries are there, the line points at the install.
  EXPECT_NE(out.find("\n  hooks Codex:       NOT INSTALLED — sessions will appear when their "
                     "transcript is written, not when they start. run: kesh integrate install\n"),
            std::string::npos)
      << out;
  StopAndExpectDrain(*d);
}

TEST(DaemonVerb, ServeIsTheSameVerb) {
  Home h;
  auto d = std::make_unique<Background>(std::vector<std::string>{KESH_BINARY, "serve"}, h.Env());
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  StopAndExpectDrain(*d);
}

TEST(DaemonVerb, SigintDrainsToo) {
  Home h;
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  d->Kill(SIGINT);
  EXPECT_TRUE(d->WaitErr("kesh: drained in ", 15 * kSecond)) << d->Out() << d->Err();
  EXPECT_EQ(d->Wait(15 * kSecond), std::optional<int>(0)) << d->Err();
}

// Started as a shell's background job is (SIGINT ignored at start), the
// daemon still drains on SIGINT.
TEST(DaemonVerb, SigintDrainsWhenIgnoredAtStart) {
  Home h;
  auto d = std::make_unique<Background>(
      std::vector<std::string>{"/bin/sh", "-c", "trap '' INT; exec \"$0\" daemon", KESH_BINARY}, h.Env());
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  d->Kill(SIGINT);
  EXPECT_TRUE(d->WaitErr("kesh: shutting down", 15 * kSecond)) << d->Out() << d->Err();
  EXPECT_TRUE(d->WaitErr("kesh: drained in ", 15 * kSecond)) << d->Out() << d->Err();
  EXPECT_EQ(d->Wait(15 * kSecond), std::optional<int>(0)) << "signal " << d->signal() << "\n" << d->Err();
}

TEST(DaemonVerb, StopsWhenTheParentLifelineCloses) {
  Home h;
  int lifeline[2];
  ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
  auto d = std::make_unique<Background>(std::vector<std::string>{KESH_BINARY, "daemon"},
                                        h.Env({"KESH_EXIT_WITH_PARENT_FD=3"}),
                                        std::vector<int>{lifeline[0]});
  ::close(lifeline[0]);
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  ::close(lifeline[1]);
  EXPECT_TRUE(d->WaitErr("kesh: the process that started this daemon is gone — stopping",
                         10 * kSecond))
      << d->Err();
  EXPECT_TRUE(d->WaitErr("kesh: drained in ", 15 * kSecond)) << d->Out();
  EXPECT_EQ(d->Wait(15 * kSecond), std::optional<int>(0));
}

TEST(DaemonVerb, QuietPrintsNothingOnACleanStartAndStop) {
  Home h;
  // Words after the flags are ignored.
  auto d = h.Daemon({"--quiet", "left", "over"});
  ASSERT_TRUE(Answers(h.socket())) << d->Err();
  d->Kill(SIGTERM);
  ASSERT_EQ(d->Wait(15 * kSecond), std::optional<int>(0)) << d->Err();
  EXPECT_EQ(d->Out(), "");
  EXPECT_EQ(ErrWithoutRulebook(d->Err()), "");
}

TEST(DaemonVerb, SecondDaemonWaitsAndTakesOverWhenTheFirstDrains) {
  Home h;
  auto first = h.Daemon();
  ASSERT_TRUE(first->WaitErr(kServing, kStartWithin)) << first->Out() << first->Err();

  auto second = h.Daemon({}, {"KESH_TEST_CLAIM_WAIT=60s"});
  const std::string waiting = "kesh: " + h.state() +
                              "/kesh-daemon.lock is held by another daemon — waiting up to 90s "
                              "in case it is shutting down.";
  ASSERT_TRUE(second->WaitErr(waiting, kStartWithin)) << second->Err();
  EXPECT_EQ(second->Err().find("kesh daemon listening on"), std::string::npos)
      << "the second started before the first let go";

  first->Kill(SIGTERM);
  // The first lets go of the lock right after its drain's report.
  auto drained = first->WaitErr("kesh: drained in ", 15 * kSecond);
  ASSERT_TRUE(drained) << first->Out() << first->Err();
  ASSERT_EQ(first->Wait(15 * kSecond), std::optional<int>(0)) << first->Err();
  auto banner = second->WaitErr("kesh daemon listening on " + h.socket(), 10 * kSecond);
  ASSERT_TRUE(banner) << second->Out() << second->Err();
  // The lock is tried every 400 ms; a loaded machine gets some slack.
  const double took = Ms(banner->at - drained->at);
  EXPECT_LT(took, 2000.0);
  std::printf("second daemon's banner %.0f ms after the first drained\n", took);
  ASSERT_TRUE(second->WaitErr(kServing, kStartWithin)) << second->Out();
  StopAndExpectDrain(*second);
}

TEST(DaemonVerb, ASignalBeforeServingEndsTheProcessWithoutADrain) {
  Home h;
  auto first = h.Daemon();
  ASSERT_TRUE(first->WaitErr(kServing, kStartWithin)) << first->Out() << first->Err();
  // The second waits for the lock, still under the process-wide gate.
  auto second = h.Daemon({}, {"KESH_TEST_CLAIM_WAIT=60s"});
  ASSERT_TRUE(second->WaitErr("is held by another daemon", kStartWithin)) << second->Err();
  second->Kill(SIGTERM);
  ASSERT_TRUE(second->Wait(10 * kSecond).has_value());
  EXPECT_EQ(second->signal(), SIGTERM);
  EXPECT_EQ(second->Err().find("kesh daemon listening on"), std::string::npos);
  StopAndExpectDrain(*first);
}

TEST(DaemonVerb, SecondDaemonGivesUpWithTheHolderSentence) {
  Home h;
  auto first = h.Daemon();
  ASSERT_TRUE(first->WaitErr(kServing, kStartWithin)) << first->Out() << first->Err();

  testing::ProgramResult r = h.Kesh({"daemon"}, "", {"KESH_TEST_CLAIM_WAIT=500ms"});
  // It gave up: what it was run for did not happen.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string lock = h.state() + "/kesh-daemon.lock";
  EXPECT_EQ(LogText(r.err),
            "kesh: " + lock +
                " is held by another daemon — waiting up to 90s in case it is shutting down.\n"
                "kesh: kesh daemon pid " + std::to_string(first->pid()) +
                " is already running on the state directory " + h.state() + " (it holds " + lock +
                ") — this one is exiting rather than becoming a second writer of the same "
                "registry. A daemon on a DIFFERENT state directory is not refused; point this "
                "one at its own with KESH_STATE_DIR if that is what you meant.\n");

  // Another state folder is another daemon's.
  Home other;
  auto d = std::make_unique<Background>(
      std::vector<std::string>{KESH_BINARY, "daemon"},
      std::vector<std::string>{"HOME=" + other.home(), "KESH_STATE_DIR=" + other.state(),
                               "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Err();
  StopAndExpectDrain(*d);
  StopAndExpectDrain(*first);
}

TEST(DaemonVerb, StartsWithoutALockThatCannotBeChecked) {
  Home h;
  std::filesystem::create_directories(h.state() + "/kesh-daemon.lock");
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  auto said = d->WaitErr("kesh: could not check for another daemon (open " + h.state() +
                             "/kesh-daemon.lock: ",
                         kSecond);
  ASSERT_TRUE(said) << d->Err();
  EXPECT_TRUE(said->text.ends_with(") — starting anyway.")) << said->text;
  StopAndExpectDrain(*d);
}

// Links planted at the lock's and the spool's paths are refused, and the
// start says so for both.
TEST(DaemonVerb, PlantedLinksAreNamedAtStart) {
  Home h;
  std::filesystem::create_directories(h.state());
  kesh::testing::WriteFile(h.home() + "/elsewhere", "");
  for (const char* name : {"/kesh-daemon.lock", "/hooks.spool"}) {
    ASSERT_EQ(::symlink((h.home() + "/elsewhere").c_str(), (h.state() + name).c_str()), 0);
  }
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  EXPECT_TRUE(d->WaitErr("kesh: could not check for another daemon (open " + h.state() +
                             "/kesh-daemon.lock: too many levels of symbolic links) — starting "
                             "anyway.",
                         kSecond))
      << d->Err();
  EXPECT_TRUE(d->WaitErr("kesh: hooks: " + h.state() +
                             "/hooks.spool is a symbolic link, not the spool; hook events are "
                             "lost until it is moved away",
                         kSecond))
      << d->Err();
  StopAndExpectDrain(*d);
  EXPECT_EQ(ReadFile(h.home() + "/elsewhere"), "");
}

TEST(DaemonVerb, FlagsAndStartFailures) {
  Home h;
  testing::ProgramResult bad = h.Kesh({"daemon", "--loud"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "kesh daemon: flag provided but not defined: --loud\nRun \"kesh daemon --help\" for the usage.\n");

  testing::ProgramResult help = h.Kesh({"daemon", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("  --quiet\n    \tlog only errors\n"), std::string::npos) << help.out;

  // A socket whose folder cannot be made ends the daemon with 1, after the
  // engine was built and before anything was served.
  testing::WriteFile(h.home() + "/blocker", "not a folder");
  testing::ProgramResult sock =
      h.Kesh({"daemon"}, "", {"KESH_SOCKET=" + h.home() + "/blocker/kesh.sock"});
  EXPECT_EQ(sock.exit_code, 1);
  EXPECT_TRUE(ErrWithoutRulebook(sock.err).starts_with("kesh: server: ")) << sock.err;
  EXPECT_EQ(sock.out, "");
}

TEST(DaemonVerb, BuildTimingLogsEachFullBuildUnlessQuiet) {
  Home h;
  auto d = h.Daemon({}, {"KESH_BUILD_TIMING=on"});
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  // The timing lines are a diagnostic stream of their own, on standard output.
  EXPECT_TRUE(d->WaitOut("build id=- total_us=", 10 * kSecond)) << d->Out();
  StopAndExpectDrain(*d);

  Home quiet;
  auto q = quiet.Daemon({"--quiet"}, {"KESH_BUILD_TIMING=on"});
  ASSERT_TRUE(server::WaitSocket(quiet.socket(), kStartWithin)) << q->Err();
  auto c = SocketClient::Connect(quiet.socket());
  ASSERT_TRUE(c) << c.error().text();
  // A subscriber's first answer waits for the first full build.
  c->Send(R"({"type":"subscribe","topics":["sessions"]})");
  ASSERT_TRUE(c->ReadLine(10 * kSecond));
  q->Kill(SIGTERM);
  ASSERT_EQ(q->Wait(15 * kSecond), std::optional<int>(0)) << q->Err();
  EXPECT_EQ(q->Out(), "");
}

TEST(DaemonVerb, RetiredVariablesAreNamed) {
  Home h;
  auto d = h.Daemon({}, {"KESH_WALK=", "KESH_MAINTAINED=on"});
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Err();
  EXPECT_TRUE(d->WaitErr("kesh: KESH_MAINTAINED=\"on\" is ignored since responsive phase 7.1 "
                         "(the old path is deleted)",
                         kSecond))
      << d->Err();
  EXPECT_TRUE(d->WaitErr("kesh: KESH_WALK=\"\" is ignored since responsive phase 7.1", kSecond))
      << d->Err();
  StopAndExpectDrain(*d);
}

TEST(DaemonVerb, LaunchdUsesTheStandardPathAndWritesToTheLog) {
  Home h;
  // The PATH file and the log live in the default state folder below HOME,
  // not in KESH_STATE_DIR.
  const std::string fixed = h.home() + "/.local/state/kesh";
  auto d = h.Daemon({"--launchd"});
  ASSERT_TRUE(Answers(h.socket())) << d->Err();
  d->Kill(SIGTERM);
  // Started at login, the daemon writes its standard error to its log:
  // what it said before a bad exit is there.
  ASSERT_EQ(d->Wait(15 * kSecond), std::optional<int>(0)) << d->Err() << ReadFile(fixed + "/log/daemon.log");
  EXPECT_EQ(d->Out(), "");
  EXPECT_EQ(d->Err(), "");
  const std::string log = ReadFile(fixed + "/log/daemon.log");
  const std::string note = "kesh: started at login with no usable PATH file (" + fixed +
                           "/daemon-env.json: ";
  EXPECT_NE(log.find(note), std::string::npos) << log;
  EXPECT_NE(log.find("so PATH is Kesh's standard list: " + h.home() + "/.local/bin:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kesh daemon listening on " + h.socket()), std::string::npos) << log;
  EXPECT_NE(log.find("kesh: drained in "), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat((fixed + "/log/daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(fixed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DaemonVerb, LaunchdTakesThePathFile) {
  Home h;
  const std::string fixed = h.home() + "/.local/state/kesh";
  testing::WriteFile(fixed + "/daemon-env.json", R"({"PATH":"/opt/kesh-test/bin:/usr/bin"})");
  auto d = h.Daemon({"--launchd"});
  ASSERT_TRUE(Answers(h.socket())) << d->Err();
  d->Kill(SIGTERM);
  ASSERT_EQ(d->Wait(15 * kSecond), std::optional<int>(0)) << d->Err() << ReadFile(fixed + "/log/daemon.log");
  const std::string log = ReadFile(fixed + "/log/daemon.log");
  EXPECT_EQ(log.find("no usable PATH file"), std::string::npos) << log;
  EXPECT_NE(log.find("kesh daemon listening on "), std::string::npos) << log;
}


TEST(DaemonVerb, AHookCallReachesASessionsSubscriber) {
  Home h;
  // Like a real user's HOME: the session's transcript tree is there.
  std::filesystem::create_directories(h.home() + "/.claude/projects");
  // Fifty-three hook calls each wait out the gathering of changes: a short
  // one keeps the test's time on the path from hook to subscriber.
  auto d = h.Daemon({}, {"KESH_TEST_COALESCE=20ms"});
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  SessionsWatcher w(h.socket());
  ASSERT_TRUE(w.WaitSnapshot(10 * kSecond));
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);

  auto in_state = [](std::string_view state) {
    return [state](const wire::Session& row) { return row.status.state == state; };
  };
  // A new session with nothing asked of it is quiet; a prompt makes it
  // work; the Stop that ends the turn makes it quiet again.
  testing::ProgramResult r =
      h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"}, StartPayload("e2e-1", cwd));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::optional<SessionsWatcher::Seen> seen =
      w.WaitSession("e2e-1", in_state(wire::kStateQuiet), 10 * kSecond);
  ASSERT_TRUE(seen) << d->Out() << d->Err();
  EXPECT_EQ(seen->type, "update");
  EXPECT_EQ(seen->row.discovery, "hook");
  EXPECT_EQ(seen->row.cwd, cwd);
  EXPECT_TRUE(seen->row.id.starts_with("ses_")) << seen->row.id;

  r = h.Kesh({"hook", "UserPromptSubmit", "--runtime", "claude_code"},
             R"({"session_id":"e2e-1","prompt":"add the tests"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  seen = w.WaitSession("e2e-1", in_state(wire::kStateWorking), 10 * kSecond);
  ASSERT_TRUE(seen) << "the prompt did not make the session work";

  r = h.Kesh({"hook", "Stop", "--runtime", "claude_code"}, R"({"session_id":"e2e-1"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  seen = w.WaitSession(
      "e2e-1",
      [](const wire::Session& row) {
        return row.status.state == wire::kStateQuiet &&
               row.status.evidence.at_turn_boundary.value_or(false);
      },
      10 * kSecond);
  ASSERT_TRUE(seen) << "the Stop did not end the turn";

  // From the hook call's exit to the update line, over 50 new sessions.
  // The line is often read before the hook process has finished exiting,
  // so the time from its start is given too.
  std::vector<double> from_exit, from_start;
  for (int i = 0; i < 50; ++i) {
    const std::string native = "e2e-lat-" + std::to_string(i);
    const auto started = SteadyClock::now();
    r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"}, StartPayload(native, cwd));
    const auto exited = SteadyClock::now();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::optional<SessionsWatcher::Seen> got = w.WaitSession(native, nullptr, 10 * kSecond);
    ASSERT_TRUE(got) << native;
    from_exit.push_back(Ms(got->at - exited));
    from_start.push_back(Ms(got->at - started));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[24] + v[25]) / 2;
  };
  std::printf("hook exit to sessions update: median %.1f ms (slowest %.1f ms); hook start to "
              "update: median %.1f ms\n",
              median(from_exit), *std::max_element(from_exit.begin(), from_exit.end()),
              median(from_start));
  EXPECT_LT(median(from_exit), 2000.0);
  StopAndExpectDrain(*d);

  // The daemon wrote the sessions into the registry under its own name.
  std::unique_ptr<registry::Registry> reg = registry::Registry::NewReader(h.state());
  Result<std::vector<journal::Row>> rows = reg->Journal(0, 1000);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_FALSE(rows->empty());
  for (const journal::Row& row : *rows) EXPECT_EQ(row.by, "daemon") << row.kind;
}

// Events that reached the spool without a poke the daemon heard: spooled
// before it started, or while its socket was elsewhere.
TEST(DaemonVerb, SpooledEventsApplyWithoutAPoke) {
  Home h;
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);
  testing::ProgramResult r =
      h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"}, StartPayload("before", cwd));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto d = h.Daemon({}, {"KESH_SCAN_INTERVAL=200ms"});
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  // In the subscription's snapshot or an update after it.
  SessionsWatcher w(h.socket());
  EXPECT_TRUE(w.WaitSession("before", nullptr, 10 * kSecond)) << d->Out() << d->Err();

  const std::string elsewhere = "KESH_SOCKET=" + h.home() + "/nobody.sock";
  r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"}, StartPayload("unpoked", cwd),
             {elsewhere});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(w.WaitSession("unpoked", nullptr, 10 * kSecond)) << d->Out() << d->Err();
  StopAndExpectDrain(*d);
}

// A state folder made open by an older build, or by hand: the daemon closes
// it to other users, and the stores it makes there are the owner's alone.
TEST(DaemonVerb, StartOverAnOpenStateFolderClosesItAndItsStores) {
  Home h;
  ASSERT_EQ(::mkdir(h.state().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(h.state().c_str(), 0755), 0);
  const mode_t old_mask = ::umask(022);
  auto d = h.Daemon();
  ::umask(old_mask);
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  SessionsWatcher w(h.socket());
  ASSERT_TRUE(w.WaitSnapshot(10 * kSecond));
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);
  testing::ProgramResult r =
      h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"}, StartPayload("modes", cwd));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(w.WaitSession("modes", nullptr, 10 * kSecond)) << d->Out() << d->Err();

  struct stat st {};
  ASSERT_EQ(::stat(h.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int stores = 0;
  for (const auto& e : std::filesystem::directory_iterator(h.state())) {
    const std::string name = e.path().filename().string();
    if (name.find(".db") == std::string::npos) continue;
    SCOPED_TRACE(name);
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ++stores;
  }
  for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    EXPECT_TRUE(std::filesystem::exists(h.state() + "/" + name)) << name;
  }
  EXPECT_GE(stores, 3);
  StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli
