// A commit in a live Claude Code session end to end: its hooks go through
// the real `kesh hook`, the daemon's observe pass reads the session's real
// git worktree, and a client subscribed to "runs" sees the commit first
// among the run's commits ahead.
#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "config/config.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "topics/work/observed_runs.h"

namespace kesh::daemon::observed_runs_socket {
namespace {

namespace fs = std::filesystem;
using testing::DaemonHarness;
using testing::ReadUntil;

// One id serves as the transcript's file name, the session_id of the hook payloads and the input
// to SessionID below. The three must agree, or the test looks for a run that no hook reported.
constexpr char kNative[] = "4b3c2d1e-0f9a-4b8c-9d7e-6f5a4b3c2d1e";

// Builds a hook's stdin by plain joining, with no JSON escaping, so paths must hold no quotes or
// backslashes. The extra text goes in just before the closing brace and must begin with its own
// comma.
std::string Payload(const std::string& event, const std::string& transcript, const std::string& cwd,
                    const std::string& extra = "") {
  return R"({"session_id":")" + std::string(kNative) + R"(","transcript_path":")" + transcript + R"(","cwd":")" +
         cwd + R"(","hook_event_name":")" + event + R"(")" + extra + "}";
}

// The run's observed reading in a runs line, or null.
std::optional<nlohmann::json> ObservedIn(std::string_view line, const std::string& id) {
  std::optional<nlohmann::json> t = testing::TopicOfLine(line, "runs");
  if (!t || !t->contains("runs")) return std::nullopt;
  for (const nlohmann::json& r : (*t)["runs"]) {
    // A run that is listed but not yet read has no "observed" field. It counts as no answer, so
    // the caller goes on to the next line.
    if (r.value("id", "") == id && r.contains("observed")) return r["observed"];
  }
  return std::nullopt;
}

TEST(ObservedRunsSocket, ACommitHookIsReadInTheNextPassAndReachesTheRunsTopic) {
  kesh::testing::TempDir home;
  // Symlinks in the temporary path are resolved first, so every path built from root is already in
  // its real form.
  const std::string root = fs::canonical(home.path()).string();
  const std::string projects = root + "/.claude/projects";
  const std::string repo = root + "/repo", wt = root + "/wt";
  fs::create_directories(projects + "/-w");
  const std::string transcript = projects + "/-w/" + kNative + ".jsonl";
  kesh::testing::WriteFile(transcript, R"({"type":"user","message":{"role":"user","content":"go"}})" "\n");
  kesh::testing::InitRepo(repo);
  // The session works in a linked worktree on its own branch, so commits made there are ahead of
  // the branch the repository started on.
  kesh::testing::Git(repo, {"worktree", "add", "-q", "-b", "work", wt});
  auto commit = [&](const std::string& file, const std::string& subject) {
    kesh::testing::WriteFile(wt + "/" + file, subject + "\n");
    kesh::testing::Git(wt, {"add", file});
    kesh::testing::Git(wt, {"commit", "-q", "-m", subject});
  };
  // Committed before the daemon starts, so the very first reading already has one commit ahead to
  // show.
  commit("one.txt", "first");

  testing::DaemonHarnessOptions o;
  o.configure = [&](config::Config& c) { c.ClaudeProjects = projects; };
  auto d = DaemonHarness::StartEngine(o);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->server().FullPublished()->WaitFor(60 * kSecond));
  engine::Engine& e = *(*d)->engine();
  // Runs the real binary as a separate process. HOME and KESH_STATE_DIR in its environment point
  // it at this test's folders and daemon, and the payload arrives on its stdin.
  auto fire = [&](const std::string& event, const std::string& extra = "") {
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(
        {KESH_BINARY, "hook", event, "--runtime", "claude_code"},
        {"HOME=" + root, "KESH_STATE_DIR=" + (*d)->state(), "PATH=/usr/bin:/bin"},
        Payload(event, transcript, wt, extra));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  // Poked from the engine's thread, read on this one.
  std::atomic<int> pokes{0};
  // The callback only counts and starts no pass, because the test runs its passes by hand. It
  // refers to a local, so it has to be cleared before the test ends.
  topics::work::SetOnObserveWanted(e, [&] { pokes++; });

  auto sub = (*d)->Subscribe({"runs"}, 5 * kSecond);
  ASSERT_TRUE(sub) << sub.error().text();
  fire("SessionStart", R"(,"source":"startup")");
  // A prompt and a tool call in flight: the session works, its run is live.
  fire("UserPromptSubmit", R"(,"prompt":"go")");
  // No PostToolUse is ever sent for tu_long, so this call stays open through the whole test.
  fire("PreToolUse", R"(,"tool_name":"Bash","tool_use_id":"tu_long","tool_input":{"command":"make"})");
  registry::Registry* reg = e.Reg();
  ASSERT_NE(reg, nullptr);
  const std::string id =
      registry::SessionID(reg->Model().Snapshot()->MachineID, "claude_code", kNative);

  std::vector<std::string> logged;
  // A pass of the test's own over the daemon's engine, so that its log lines land in a vector the
  // test can inspect.
  passes::Pass pass = topics::work::ObservedRunsPass(e, [&](std::string_view l) { logged.emplace_back(l); });
  auto runPass = [&] {
    // The body is called directly, without the pass's gate or period.
    const passes::Outcome out = pass.body(passes::Run{Context::Background(), SystemClock(), SystemClock().Now()});
    if (out.changed) (*d)->paths().Kick();
  };
  // Reads until the run's reading satisfies pred, a pass and a full build
  // at a time.
  auto await = [&](const std::function<bool(const nlohmann::json&)>& pred) {
    std::optional<nlohmann::json> got;
    // At most 30 rounds, each reading for up to one second. If no reading satisfies pred, the
    // result is empty and the caller's assertion reports it.
    for (int i = 0; i < 30 && !got; ++i) {
      runPass();
      (*d)->paths().RequestFull();
      (void)ReadUntil(
          *sub,
          [&](std::string_view l) {
            std::optional<nlohmann::json> ob = ObservedIn(l, id);
            if (ob && pred(*ob)) got = std::move(ob);
            return got.has_value();
          },
          kSecond);
    }
    return got;
  };
  std::optional<nlohmann::json> first = await([](const nlohmann::json& ob) { return ob.value("branch", "") == "work"; });
  // The streamed text is evaluated only when the assertion fails. It lists the engine's run
  // references and readings, taken under the engine's lock.
  ASSERT_TRUE(first) << "no reading of the session's worktree" << [&] {
    std::string why;
    e.WithLock([&] {
      auto& st = topics::work::ObservedOf(e);
      why += " refs=" + std::to_string(st.runRefs.size()) + " readings=" + std::to_string(st.observedRuns.size());
      for (auto& r : st.runRefs) why += " [" + std::string(r.ID) + " live=" + std::to_string(r.Live) + "]";
      for (auto& [k, o] : st.observedRuns) why += " {" + std::string(k) + " why=" + o->why + " dir=" + o->dir + "}";
    });
    return why + " reads=" + std::to_string(topics::work::ObservedOf(e).reads);
  }();
  ASSERT_TRUE((*first)["ahead"].is_array());
  EXPECT_EQ((*first)["ahead"][0].value("subject", ""), "first");

  // A commit hook: the next pass reads the run and serves one line.
  commit("two.txt", "second");
  fire("PostToolUse", R"(,"tool_name":"Bash","tool_use_id":"tu_c1","tool_input":{"command":"git commit -m second"})");
  // The want is polled, since the hook process ending does not by itself show that the daemon has
  // noted it: 100 tries of 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && !topics::work::ObserveWanted(e); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(topics::work::ObserveWanted(e)) << "the commit hooks left no want";
  EXPECT_GE(pokes.load(), 1);
  // Drops the lines of earlier passes, so the count below covers exactly one pass.
  logged.clear();
  runPass();
  const std::string served = "observed: a commit in run " + id + " reached the wire ";
  int lines = 0;
  for (const std::string& l : logged) {
    // The delay between the two matched parts varies from run to run, so only the text around it
    // is compared.
    if (l.starts_with(served) && l.find("after its hook (git read ") != std::string::npos) lines++;
  }
  EXPECT_EQ(lines, 1) << ::testing::PrintToString(logged);
  std::optional<nlohmann::json> second =
      await([](const nlohmann::json& ob) { return ob["ahead"].is_array() && ob["ahead"][0].value("subject", "") == "second"; });
  ASSERT_TRUE(second) << "the commit did not reach the runs topic";
  // Both "first" and "second" are ahead of the base, with the newest at index 0.
  EXPECT_EQ(second->value("ahead_count", 0), 2);

  // The counter is destroyed before the daemon, which was declared earlier, so the callback must
  // be gone by then.
  topics::work::SetOnObserveWanted(e, nullptr);
}

}  // namespace
}  // namespace kesh::daemon::observed_runs_socket
