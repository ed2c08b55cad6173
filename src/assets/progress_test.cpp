#include "assets/progress.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "assets/background.h"
#include "hooks/liveness.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::assets {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

Time At(int64_t sec) { return Time{} + std::chrono::seconds(sec); }

TEST(DrawingProgress, StateOfRecordAndLiveness) {
  struct Case {
    const char* name;
    bool finished;
    int failures;
    bool alive;
    std::string state;
  };
  const Case cases[] = {
      {"finished with two failures", true, 2, false, "failed"},
      {"finished cleanly", true, 0, false, ""},
      {"unfinished, alive", false, 0, true, "running"},
      {"unfinished, dead", false, 1, false, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p;
    p.done = 3;
    for (int i = 0; i < c.failures; ++i) p.failures.push_back({"a", "icon", "no"});
    if (c.finished) p.finished = At(100);
    EXPECT_EQ(p.State(c.alive), c.state);
    EXPECT_EQ(p.Drawn(), 3 - c.failures);
  }
  Progress over;
  over.done = 1;
  over.failures = {{"a", "icon", "x"}, {"b", "icon", "y"}};
  EXPECT_EQ(over.Drawn(), 0);
}

TEST(DrawingProgress, DeadRecordIsStoppedAndClearedLiveOneStays) {
  TempDir tmp;
  Progress p;
  p.pid = 999999999;  // beyond any pid_max
  p.started = Now();
  p.total = 3;
  ASSERT_TRUE(WriteProgress(tmp.path(), p));
  ASSERT_TRUE(ReadProgress(tmp.path()));
  EXPECT_FALSE(ReadProgress(tmp.path())->Alive());
  EXPECT_FALSE(Running(tmp.path()));
  ASSERT_TRUE(ClearSettled(tmp.path()));
  EXPECT_FALSE(ReadProgress(tmp.path()));
  EXPECT_TRUE(ClearSettled(tmp.path()));  // nothing there is no error

  p.pid = ::getpid();
  ASSERT_TRUE(WriteProgress(tmp.path(), p));
  ASSERT_TRUE(Running(tmp.path()));
  ASSERT_TRUE(ClearSettled(tmp.path()));
  EXPECT_TRUE(ReadProgress(tmp.path()));
}

TEST(DrawingProgress, ReusedPidStartedMuchLaterIsNotAlive) {
  hooks::ScopedLiveness scoped;
  const Time started = At(1'000'000);
  hooks::Liveness().signal0 = [](int64_t) { return 0; };
  struct Case {
    int64_t after;
    bool alive;
  };
  for (const Case c : {Case{299, true}, Case{301, false}}) {
    SCOPED_TRACE(c.after);
    hooks::Liveness().proc_started_at = [&](int64_t) -> std::optional<Time> {
      return started + std::chrono::seconds(c.after);
    };
    Progress p;
    p.pid = 4242;
    p.started = started;
    EXPECT_EQ(p.Alive(), c.alive);
  }
}

TEST(DrawingProgress, WrittenFileIsIndentedAndLeavesOutEmptyMembers) {
  TempDir tmp;
  Progress p;
  p.pid = 7;
  p.started = At(1'767'000'000) + std::chrono::milliseconds(250);
  p.updated = p.started;
  p.total = 2;
  ASSERT_TRUE(WriteProgress(tmp.path(), p));
  const std::string text = ReadFile(ProgressPath(tmp.path()));
  EXPECT_TRUE(text.starts_with("{\n  \"pid\": 7,\n  \"started\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"done\": 0\n}\n")) << text;
  for (const char* key : {"current", "failures", "finished"}) EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_NE(text.find(".25"), std::string::npos) << text;  // the fraction, trailing zeros dropped

  p.current = Item{"ostra", "chart"};
  p.failures = {{"plain", "icon", "refused: two paths"}};
  p.finished = At(1'767'000'100);
  p.done = 2;
  ASSERT_TRUE(WriteProgress(tmp.path(), p));
  std::optional<Progress> back = ReadProgress(tmp.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 7);
  EXPECT_EQ(back->started, p.started);
  EXPECT_EQ(back->finished, p.finished);
  ASSERT_TRUE(back->current);
  EXPECT_EQ(back->current->kind, "chart");
  ASSERT_EQ(back->failures.size(), 1u);
  EXPECT_EQ(back->failures[0].reason, "refused: two paths");
  struct stat st;
  ASSERT_EQ(::stat(ProgressPath(tmp.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(DrawingProgress, DamagedRecordIsAbsentAndNeverBlocks) {
  TempDir tmp;
  const std::string full = "{\"pid\": 1, \"started\": \"2026-01-01T00:00:00Z\", \"total\": 3, \"done\": 1}\n";
  for (size_t n = 0; n < full.size(); n += 7) {
    SCOPED_TRACE(n);
    WriteFile(ProgressPath(tmp.path()), full.substr(0, n));
    EXPECT_FALSE(ReadProgress(tmp.path()));
    EXPECT_FALSE(Running(tmp.path()));
  }
  WriteFile(ProgressPath(tmp.path()), "{\"pid\": \"seven\"}");
  EXPECT_FALSE(ReadProgress(tmp.path()));
  Result<DrawLock> lock = drawLock(tmp.path());
  EXPECT_TRUE(lock) << lock.error().text();
}

TEST(DrawingLock, SecondHolderIsRefusedWithTheRunningRecord) {
  TempDir tmp;
  const std::string state = tmp.Sub("state");
  Result<DrawLock> first = drawLock(state);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st;
  ASSERT_EQ(::stat((state + "/drawing.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Result<DrawLock> none = drawLock(state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "a drawing is already running (pid 0, 0 of 0 done); `kesh health` shows how far it is");

  Progress p;
  p.pid = 4242;
  p.total = 3;
  p.done = 1;
  ASSERT_TRUE(WriteProgress(state, p));
  Result<DrawLock> second = drawLock(state);
  ASSERT_FALSE(second);
  ASSERT_NE(AsDrawRunning(second.error()), nullptr);
  EXPECT_EQ(AsDrawRunning(second.error())->progress.pid, 4242);
  EXPECT_EQ(second.error().text(),
            "a drawing is already running (pid 4242, 1 of 3 done); `kesh health` shows how far it is");

  *first = DrawLock();  // released
  EXPECT_TRUE(drawLock(state));
  EXPECT_EQ(::access((state + "/drawing.lock").c_str(), F_OK), 0);  // never removed
}

TEST(BackgroundDrawing, RunningDrawingStartsNothingAndNamesItsPid) {
  TempDir tmp;
  Progress p;
  p.pid = ::getpid();
  p.started = Now();
  p.total = 4;
  p.done = 2;
  ASSERT_TRUE(WriteProgress(tmp.path(), p));
  testing::ScopedEnv live("KESH_LIVE_RUNTIMES", "1");
  Result<int64_t> pid = startDrawInBackground(tmp.path(), "", "");
  ASSERT_FALSE(pid);
  ASSERT_NE(AsDrawRunning(pid.error()), nullptr);
  EXPECT_NE(pid.error().text().find(fmt::format("(pid {}, 2 of 4 done)", ::getpid())), std::string::npos);
  EXPECT_EQ(::access(LogPath(tmp.path()).c_str(), F_OK), -1);
}

TEST(BackgroundDrawing, TestProgramIsRefusedWithoutTheLiveSwitch) {
  TempDir tmp;
  testing::ScopedEnv live("KESH_LIVE_RUNTIMES", "0");
  Result<int64_t> pid = startDrawInBackground(tmp.path(), "claude", "");
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().text(), "refused inside a test program");
}

// Waits for the started child to write its last line; the bound only keeps a
// broken child from hanging the test.
std::string WaitForLine(const std::string& file, const std::string& line) {
  for (int i = 0; i < 3000; ++i) {
    const std::string text = ReadFile(file);
    if (text.find(line) != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadFile(file);
}

TEST(BackgroundDrawing, DetachedChildHasItsOwnSessionStateAndLog) {
  TempDir tmp;
  const std::string state = tmp.Sub("state");
  const std::string exe = tmp.Sub("child.sh");
  WriteFile(exe,
            "#!/bin/sh\n"
            "echo \"args:$#:$*\"\n"
            "echo \"states:$(env | grep -c '^KESH_STATE_DIR=')\"\n"
            "echo \"state:$KESH_STATE_DIR\"\n"
            "echo \"sid:$(cut -d' ' -f6 /proc/$$/stat) pid:$$\"\n"
            "read line; echo \"stdin:$?\"\n"
            "echo child-done\n");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  WriteFile(state + "/drawing.log", "earlier drawing\n");
  testing::ScopedEnv other("KESH_STATE_DIR", "/elsewhere");
  Result<int64_t> pid = startDetached(state, exe, {"integrate", "draw"});
  ASSERT_TRUE(pid) << pid.error().text();
  const std::string log = WaitForLine(state + "/drawing.log", "child-done");
  EXPECT_TRUE(log.starts_with("earlier drawing\nargs:2:integrate draw\n")) << log;
  EXPECT_NE(log.find("states:1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("state:" + state + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("sid:{} pid:{}\n", *pid, *pid)), std::string::npos) << log;
  EXPECT_NE(log.find("stdin:1\n"), std::string::npos) << log;  // /dev/null: at end at once
}

TEST(BackgroundDrawing, ALogPastItsBoundIsSetAsideAndANewOneBegun) {
  TempDir tmp;
  const std::string state = tmp.Sub("state");
  const std::string exe = tmp.Sub("child.sh");
  WriteFile(exe, "#!/bin/sh\necho child-done\n");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  const struct {
    std::string name;
    int64_t size;
    bool set_aside;
  } cases[] = {{"at the bound", kMaxLogBytes, false}, {"past it", kMaxLogBytes + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string earlier(static_cast<size_t>(c.size), 'x');
    WriteFile(state + "/drawing.log", earlier);
    WriteFile(state + "/drawing.log.old", "older\n");
    ASSERT_TRUE(startDetached(state, exe, {"integrate", "draw"}));
    const std::string log = WaitForLine(state + "/drawing.log", "child-done");
    EXPECT_EQ(log, c.set_aside ? "child-done\n" : earlier + "child-done\n");
    EXPECT_EQ(ReadFile(state + "/drawing.log.old"), c.set_aside ? earlier : "older\n");
  }
}

TEST(BackgroundDrawing, UnstartableExecutableIsReported) {
  TempDir tmp;
  Result<int64_t> pid = startDetached(tmp.path(), tmp.Sub("missing"), {"integrate", "draw"});
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().text().starts_with("could not start the drawing: ")) << pid.error().text();
  WriteFile(tmp.Sub("blocked/x"), "");
  ASSERT_EQ(::chmod(tmp.Sub("blocked").c_str(), 0500), 0);
  if (::geteuid() != 0) {
    Result<int64_t> no_log = startDetached(tmp.Sub("blocked"), "/bin/true", {});
    ASSERT_FALSE(no_log);
    EXPECT_TRUE(no_log.error().text().starts_with("could not open the drawing's log: ")) << no_log.error().text();
  }
  ::chmod(tmp.Sub("blocked").c_str(), 0700);
}

}  // namespace
}  // namespace kesh::assets
