// The hook fast path end to end: the real `kesh hook` writes hooks.spool,
// ApplyHooks folds it into a real registry.db, and the full build shows it.
#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engine/constants.h"
#include "daemon/testing/engine_features.h"
#include "hooks/spool.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"
#include "config/testing/state_config.h"

namespace kesh::engine {
namespace {

using kesh::testing::ProgramResult;
using kesh::testing::RunProgram;
using kesh::testing::TempDir;
using FastPathSteadyClock = std::chrono::steady_clock;

config::Config FastPathConfigIn(const std::string& dir) { return kesh::testing::StateConfig(dir); }

// A temp HOME and state folder in which the real binary runs.
class HookHome {
 public:
  HookHome() : state_(home_.Sub("state")) {}
  const std::string& state() const { return state_; }
  std::string cwd() const { return home_.path(); }

  ProgramResult Hook(const std::string& event, const std::string& payload) const {
    return RunProgram({KESH_BINARY, "hook", event},
                      {"HOME=" + home_.path(), "KESH_STATE_DIR=" + state_, "PATH=/usr/bin:/bin"},
                      payload);
  }
  ProgramResult SessionStart(const std::string& native) const {
    return Hook("SessionStart", R"({"session_id":")" + native + R"(","cwd":")" + cwd() +
                                    R"(","source":"startup","model":"opus"})");
  }

  // Claimed batches left in the state folder.
  std::vector<std::string> Claimed() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(state_.c_str());
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with("hooks.spool.claimed-")) out.push_back(name);
    }
    ::closedir(d);
    return out;
  }
  // Bytes of hook lines on disk not yet applied: the live spool file's and
  // the claimed batches'.
  int64_t Waiting() const {
    int64_t n = 0;
    struct stat st;
    if (::stat((state_ + "/hooks.spool").c_str(), &st) == 0) n += st.st_size;
    for (const std::string& name : Claimed())
      if (::stat((state_ + "/" + name).c_str(), &st) == 0) n += st.st_size;
    return n;
  }

 private:
  TempDir home_;
  std::string state_;
};

std::string SessionOf(const registry::State& st, const std::string& native) {
  return registry::SessionID(st.MachineID, "claude_code", native);
}

std::unique_ptr<RegistryHandle> ReaderOnly(const config::Config& cfg) {
  return std::make_unique<RegistryStore>(registry::Registry::NewReader(cfg.StateDir));
}

TEST(HookFastPath, RealHookSpoolReachesRegistryAndMarksAtOnce) {
  HookHome h;
  ProgramResult r = h.SessionStart("native-1");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto e = Engine::New(FastPathConfigIn(h.state()), WithFeatures());
  e->Tail().Pass();  // the daemon's start looks once: registry.db is not there yet
  int64_t applied_n = -1;
  e->FastPath().SetOnHooksApplied([&](int64_t n, bool) { applied_n = n; });
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 1);
  EXPECT_EQ(applied_n, 1);
  EXPECT_EQ(e->Reported().RegWriteErr(), "");
  EXPECT_EQ(h.Waiting(), 0);

  // Another handle reads what the engine wrote in registry.db.
  auto st = registry::Registry::ReadSnapshotOf(h.state());
  ASSERT_NE(st->FindSession(SessionOf(*st, "native-1")), nullptr);
  // The journal was read at once: no cadence pass ran.
  EXPECT_EQ(e->Journal().Looks(), 2);
  std::vector<DirtyEntry> marks = e->Journal().DirtyMarks();
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks.front().Store, "registry");

  // The full build over that registry shows the session and its agent.
  wire::Snapshot snap = e->Snapshot(Now());
  const wire::Sessions* ses = snap.Get<wire::Sessions>();
  ASSERT_NE(ses, nullptr);
  ASSERT_EQ(ses->sessions.size(), 1u);
  EXPECT_EQ(ses->sessions[0].id, SessionOf(*st, "native-1"));
  EXPECT_NE(snap.Get<wire::Agents>(), nullptr);
  EXPECT_TRUE(e->Journal().DirtyMarks().empty());  // the build paid them
  EXPECT_EQ(snap.timing->marks, static_cast<int64_t>(marks.size()));

  // Nothing left: no callback, no journal read.
  applied_n = -1;
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 0);
  EXPECT_EQ(applied_n, -1);
  EXPECT_EQ(e->Journal().Looks(), 3);  // the build's own pass only
  ASSERT_TRUE(e->Close());
}

TEST(HookFastPath, ReadOnlyRegistryLeavesTheEventForTheNextGoodDrain) {
  HookHome h;
  ASSERT_EQ(h.SessionStart("native-ro").exit_code, 0);
  {
    EngineOptions o;
    o.open_registry = ReaderOnly;
    auto ro = Engine::New(FastPathConfigIn(h.state()), WithFeatures(std::move(o)));
    bool called = false;
    ro->FastPath().SetOnHooksApplied([&](int64_t, bool) { called = true; });
    EXPECT_EQ(ro->FastPath().ApplyHooks(Now()), 0);
    EXPECT_FALSE(called);
    EXPECT_NE(ro->Reported().RegWriteErr().find("read-only"), std::string::npos) << ro->Reported().RegWriteErr();
    const int64_t waiting = h.Waiting();
    EXPECT_GT(waiting, 0);
    EXPECT_EQ(ro->FastPath().ApplyHooks(Now()), 0);  // tried again, still waiting
    EXPECT_EQ(h.Waiting(), waiting);
    ASSERT_TRUE(ro->Close());
  }
  ASSERT_EQ(h.SessionStart("native-2").exit_code, 0);
  auto e = Engine::New(FastPathConfigIn(h.state()), WithFeatures());
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 2);  // the waiting line and the new one, once each
  EXPECT_EQ(e->Reported().RegWriteErr(), "");
  EXPECT_EQ(h.Waiting(), 0);
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 0);
  auto st = registry::Registry::ReadSnapshotOf(h.state());
  EXPECT_NE(st->FindSession(SessionOf(*st, "native-ro")), nullptr);
  EXPECT_NE(st->FindSession(SessionOf(*st, "native-2")), nullptr);
  ASSERT_TRUE(e->Close());
}

// A one-shot verb's engine and the daemon's drain one spool at once while
// hooks keep appending: every event is applied exactly once between them.
TEST(HookFastPath, TwoProcessesDrainingOneSpoolApplyEachEventOnce) {
  HookHome h;
  const std::string spool_path = h.state() + "/hooks.spool";
  const int kEvents = 120;
  // The registry exists before the processes race for it.
  {
    auto e = Engine::New(FastPathConfigIn(h.state()), WithFeatures());
    EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 0);
    ASSERT_TRUE(
        e->Reg()->Model().Update([](registry::State& st) { st.MarkOursAt("warm-up", Now()); }));
    ASSERT_TRUE(e->Close());
  }
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The other process: drains until told the appends are done and the
    // spool is empty, then reports how many events it applied.
    ::close(to_child[1]);
    ::close(from_child[0]);
    auto e = Engine::New(FastPathConfigIn(h.state()), WithFeatures());
    int64_t total = 0;
    bool done = false;
    for (;;) {
      int64_t n = e->FastPath().ApplyHooks(Now());
      total += n;
      if (!done) {
        struct timeval tv{0, 0};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(to_child[0], &set);
        if (::select(to_child[0] + 1, &set, nullptr, nullptr, &tv) > 0) done = true;
      } else if (n == 0) {
        break;
      }
    }
    (void)e->Close();
    std::string out = std::to_string(total);
    (void)!::write(from_child[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  auto e = Engine::New(FastPathConfigIn(h.state()), WithFeatures());
  std::atomic<bool> appended{false};
  std::thread appender([&] {
    hooks::Spool spool(spool_path);
    for (int i = 0; i < kEvents; ++i) {
      hooks::Event ev;
      ev.event = "SessionStart";
      ev.runtime = "claude_code";
      ev.at = Now();
      ev.session_id = "race-" + std::to_string(i);
      ASSERT_TRUE(spool.Append(ev));
    }
    appended = true;
  });
  int64_t mine = 0;
  while (!appended.load()) mine += e->FastPath().ApplyHooks(Now());
  appender.join();
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  for (int64_t n; (n = e->FastPath().ApplyHooks(Now())) > 0;) mine += n;
  std::string theirs;
  char buf[64];
  for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) theirs.append(buf, n);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  mine += e->FastPath().ApplyHooks(Now());  // what the other left after its last look

  EXPECT_EQ(mine + std::stoll(theirs), kEvents) << "mine " << mine << ", theirs " << theirs;
  EXPECT_EQ(h.Waiting(), 0);
  auto st = registry::Registry::ReadSnapshotOf(h.state());
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_NE(st->FindSession(SessionOf(*st, "race-" + std::to_string(i))), nullptr) << i;
  }
  ASSERT_TRUE(e->Close());
}

// While a drain holds its batch (here: stalled resolving the batch's working
// folders, as a slow registry write would stall it), a `kesh hook` appends
// and returns without waiting for that drain.
TEST(HookFastPath, HookIsNotDelayedByADrainInProgress) {
  HookHome h;
  ASSERT_EQ(h.SessionStart("held").exit_code, 0);
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false, release = false;
  EngineOptions o;
  o.resolve_repository = [&](const std::string&) -> std::optional<RepositoryRef> {
    std::unique_lock lock(mu);
    stalled = true;
    cv.notify_all();
    // Released by the test, or after 10 s so a waiting hook cannot hang it.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    return std::nullopt;
  };
  auto e = Engine::New(FastPathConfigIn(h.state()), WithFeatures(std::move(o)));
  int64_t applied = -1;
  std::thread drain([&] { applied = e->FastPath().ApplyHooks(Now()); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stalled; });
  }
  auto started = FastPathSteadyClock::now();
  ProgramResult r = h.SessionStart("meanwhile");
  auto took = FastPathSteadyClock::now() - started;
  bool released_first;
  {
    std::lock_guard lock(mu);
    released_first = release;
    release = true;
  }
  cv.notify_all();
  drain.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(released_first);
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 1);  // the hook's line, in the new live file
  ASSERT_TRUE(e->Close());
}

// The questions flag: a session's own AskUserQuestion call or question text
// moving; a sub-agent's call does not count, nor do unknown sessions.
TEST(HookFastPath, QuestionsFlagFollowsTheNamedSessionsOwnQuestions) {
  TempDir dir;
  auto e = Engine::New(FastPathConfigIn(dir.path()), WithFeatures());
  hooks::Spool spool(dir.path() + "/hooks.spool");
  auto ev = [](std::string event, std::string tool, std::string thread) {
    hooks::Event x;
    x.event = std::move(event);
    x.runtime = "claude_code";
    x.at = Now();
    x.session_id = "q-1";
    x.tool_use_id = "tu-" + tool + "-" + thread;
    x.tool_name = std::move(tool);
    x.thread_id = std::move(thread);
    return x;
  };
  std::optional<bool> flag;
  e->FastPath().SetOnHooksApplied([&](int64_t, bool q) { flag = q; });
  struct Case {
    std::string name;
    hooks::Event event;
    bool want;
  };
  const Case cases[] = {
      {"a new session asks nothing", ev("SessionStart", "", ""), false},
      {"a sub-agent's ask", ev("PreToolUse", "AskUserQuestion", "sub-1"), false},
      {"another tool", ev("PreToolUse", "Bash", ""), false},
      {"the session's own ask", ev("PreToolUse", "AskUserQuestion", ""), true},
      {"its answer", ev("PostToolUse", "AskUserQuestion", ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flag.reset();
    ASSERT_TRUE(spool.Append(c.event));
    EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 1);
    ASSERT_TRUE(flag.has_value());
    EXPECT_EQ(*flag, c.want);
  }
  ASSERT_TRUE(e->Close());
}

// One drain of many events: the flag compares the named sessions' questions
// before and after the whole batch, each session once however often named.
TEST(HookFastPath, QuestionsFlagOfABatchComparesItsSessionsBeforeAndAfter) {
  TempDir dir;
  auto e = Engine::New(FastPathConfigIn(dir.path()), WithFeatures());
  hooks::Spool spool(dir.path() + "/hooks.spool");
  auto ev = [](std::string session, std::string event, std::string tool, std::string use) {
    hooks::Event x;
    x.event = std::move(event);
    x.runtime = "claude_code";
    x.at = Now();
    x.session_id = std::move(session);
    x.tool_use_id = std::move(use);
    x.tool_name = std::move(tool);
    return x;
  };
  std::optional<bool> flag;
  e->FastPath().SetOnHooksApplied([&](int64_t, bool q) { flag = q; });
  struct Case {
    std::string name;
    std::vector<hooks::Event> batch;
    bool want;
  };
  const Case cases[] = {
      {"three sessions start",
       {ev("b-3", "SessionStart", "", ""), ev("b-1", "SessionStart", "", ""),
        ev("b-2", "SessionStart", "", "")},
       false},
      {"one of three asks, named last",
       {ev("b-2", "PreToolUse", "Bash", "u-1"), ev("b-1", "PreToolUse", "Bash", "u-2"),
        ev("b-3", "PreToolUse", "AskUserQuestion", "u-3")},
       true},
      {"a session named twice asks and is answered",
       {ev("b-1", "PreToolUse", "AskUserQuestion", "u-4"), ev("b-2", "PostToolUse", "Bash", "u-1"),
        ev("b-1", "PostToolUse", "AskUserQuestion", "u-4")},
       false},
      {"the open ask answered beside another session's tool",
       {ev("b-1", "PostToolUse", "Bash", "u-2"), ev("b-3", "PostToolUse", "AskUserQuestion", "u-3"),
        ev("b-1", "PreToolUse", "Bash", "u-5")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flag.reset();
    for (const hooks::Event& x : c.batch) ASSERT_TRUE(spool.Append(x));
    EXPECT_EQ(e->FastPath().ApplyHooks(Now()), static_cast<int64_t>(c.batch.size()));
    ASSERT_TRUE(flag.has_value());
    EXPECT_EQ(*flag, c.want);
  }
  ASSERT_TRUE(e->Close());
}

TEST(HookFastPath, BatchesWithoutAReadableEventAreRemovedWithoutAnApply) {
  TempDir dir;
  auto e = Engine::New(FastPathConfigIn(dir.path()), WithFeatures());
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 0);  // no spool at all
  kesh::testing::WriteFile(dir.path() + "/hooks.spool.claimed-1-2-3", "not json\n{\"event\":7}\n");
  bool called = false;
  e->FastPath().SetOnHooksApplied([&](int64_t, bool) { called = true; });
  int64_t looks = e->Journal().Looks();
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 0);
  EXPECT_FALSE(called);
  EXPECT_EQ(e->Journal().Looks(), looks);
  struct stat st;
  EXPECT_NE(::stat((dir.path() + "/hooks.spool.claimed-1-2-3").c_str(), &st), 0);
  ASSERT_TRUE(e->Close());
}

// A one-shot verb keeps out of privacy-protected folders: an event naming
// one stays on disk for the daemon, which applies it.
TEST(HookFastPath, KeptOutFolderLeavesTheEventForTheDaemon) {
  HookHome h;
  ASSERT_EQ(h.SessionStart("private").exit_code, 0);
  {
    EngineOptions o;
    std::vector<std::string> asked;
    o.keep_out = [&asked](const std::string& folder) {
      asked.push_back(folder);
      return true;
    };
    auto verb = Engine::New(FastPathConfigIn(h.state()), WithFeatures(std::move(o)));
    EXPECT_EQ(verb->FastPath().ApplyHooks(Now()), 0);
    EXPECT_EQ(asked, (std::vector<std::string>{h.cwd()}));
    EXPECT_GT(h.Waiting(), 0);
    auto st = registry::Registry::ReadSnapshotOf(h.state());
    EXPECT_TRUE(st->Sessions.empty());
    ASSERT_TRUE(verb->Close());
  }
  auto daemon = Engine::New(FastPathConfigIn(h.state()), WithFeatures());
  EXPECT_EQ(daemon->FastPath().ApplyHooks(Now()), 1);
  EXPECT_EQ(h.Waiting(), 0);
  ASSERT_TRUE(daemon->Close());
}

TEST(HookFastPath, NoStateFolderDrainsNothing) {
  TempDir dir;
  config::Config cfg = FastPathConfigIn(dir.path());
  cfg.StateDir = "";
  auto e = Engine::New(cfg, WithFeatures());
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 0);
  ASSERT_TRUE(e->Close());
}

TEST(HookFastPath, HookPathsStopAtTheCap) {
  TempDir dir;
  auto e = Engine::New(FastPathConfigIn(dir.path()), WithFeatures());
  hooks::Spool spool(dir.path() + "/hooks.spool");
  for (int i = 0; i < 4097; ++i) {
    hooks::Event x;
    x.event = "Notification";
    x.runtime = "claude_code";
    x.at = Now();
    x.session_id = "p";
    x.transcript_path = "/t/" + std::to_string(i) + ".jsonl";
    ASSERT_TRUE(spool.Append(x));
  }
  EXPECT_EQ(e->FastPath().ApplyHooks(Now()), 4097);
  std::vector<std::string> paths = e->FastPath().TakeHookPaths();
  ASSERT_EQ(paths.size(), 4096u);
  EXPECT_EQ(paths.back(), "/t/4095.jsonl");
  EXPECT_TRUE(e->FastPath().TakeHookPaths().empty());
  ASSERT_TRUE(e->Close());
}

TEST(LiveTopics, BeforeAndAfterTheFirstBuild) {
  TempDir dir;
  auto e = Engine::New(FastPathConfigIn(dir.path()), WithFeatures());
  EXPECT_FALSE(e->Topics().LiveTopics(Now()));
  EXPECT_FALSE(e->Topics().HeldTopics({"agents", "sessions"}, {"work"}));
  // A one-shot process without a build falls back on a whole build.
  Result<wire::Snapshot> first = e->Topics().ReadTopics(Now());
  ASSERT_TRUE(first);
  EXPECT_NE(first->timing, nullptr);
  EXPECT_EQ(e->Builds(), 1);
  // With a build: agents and sessions rebuilt, nothing else, no build.
  Result<wire::Snapshot> live = e->Topics().ReadTopics(Now());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->timing, nullptr);
  EXPECT_NE(live->agents.topic(), "");
  EXPECT_NE(live->sessions.topic(), "");
  EXPECT_NE(live->Get<wire::Work>(), nullptr);  // the work board as last built
  EXPECT_EQ(live->size(), 3u);
  EXPECT_EQ(e->Builds(), 1);
  auto team = e->Topics().HeldTopics({"agents", "sessions"}, {"work"});
  ASSERT_TRUE(team);
  EXPECT_EQ(team->Get<wire::Sessions>(),
            e->Topics().HeldTopics({"agents", "sessions"}, {"work"})->Get<wire::Sessions>());
  ASSERT_TRUE(e->Close());
}

TEST(LiveTopics, DaemonWaitsForTheFirstBuildAndSaysSoWhenItDoesNotCome) {
  TempDir dir;
  auto e = Engine::New(FastPathConfigIn(dir.path()), WithFeatures());
  int waits = 0;
  e->FastPath().SetAwaitFirstBuild([&] {
    ++waits;
    return false;
  });
  Result<wire::Snapshot> r = e->Topics().ReadTopics(Now());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kErrNoFirstBuild);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(e->Builds(), 0);
  e->FastPath().SetAwaitFirstBuild([&] {
    (void)e->Snapshot(Now());
    return true;
  });
  EXPECT_TRUE(e->Topics().ReadTopics(Now()));
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
