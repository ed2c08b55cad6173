/*
 * Drives a Supervisor with real shell scripts and programs and checks what a caller sees: the
 * output, the exact error text, the log, and the state of pools and breakers afterwards. Scripts
 * leave traces in a temp folder, such as a pid or a marker file, so a test can tell whether a
 * child ran and whether it is dead. Where a test depends on two threads reaching a point, it polls
 * for that state before it goes on, rather than trusting a fixed sleep.
 */
#include "supervise/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::supervise {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Short enough to keep the tests quick. The test of a held-open pipe expects at least 300
// milliseconds, so the two have to change together.
constexpr Duration kTestWaitDelay = 300 * kMillisecond;

// Gives each test its own folder and its own supervisor. The second matters because Shutdown is
// for good: on a shared supervisor one test's shutdown would refuse the runs of the tests after
// it.
class RunnerTest : public ::testing::Test {
 protected:
  // Writes a shell script into the temp folder and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.Sub(name);
    testing::WriteFile(path, "#!/bin/sh\n" + body);
    return path;
  }
  // Passes the script to /bin/sh as an argument, so the file needs no execute permission. The
  // extra args reach the script as $1, $2 and so on. Both are captured by copy, so the function
  // stays valid after the caller's strings are gone.
  static BuildFunc Sh(const std::string& script, std::vector<std::string> args = {}) {
    return [script, args](const Context&) {
      Command c;
      c.argv = {"/bin/sh", script};
      c.argv.insert(c.argv.end(), args.begin(), args.end());
      return c;
    };
  }
  // Runs a program without a shell between, so a program that can't be started fails in the
  // runner; through sh it would come back as the shell's exit status.
  static BuildFunc Argv(std::vector<std::string> argv) {
    return [argv](const Context&) { return Command{argv}; };
  }
  std::string Sub(const std::string& rel) const { return dir_.Sub(rel); }
  bool Exists(const std::string& rel) const { return access(dir_.Sub(rel).c_str(), F_OK) == 0; }

  testing::TempDir dir_;
  Supervisor sup_{Supervisor::Options{.wait_delay = kTestWaitDelay}};
};

// Alive and not a zombie.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return false;
  // The state letter comes two characters after the command name's closing parenthesis. The name
  // may hold parentheses of its own, hence the search from the end. In "42 (sh) Z" the parenthesis
  // is at index 6 and the state at 8.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Polls up to 200 times with 10ms between, about two seconds in all, because a signal sent to a
// process takes effect a little later than the call that sent it.
bool EventuallyDead(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Counts messages and not occurrences: a message that holds the needle twice adds one.
int CountContaining(const LogCapture& log, std::string_view needle) {
  int n = 0;
  for (const std::string& m : log.Messages()) n += Contains(m, needle) ? 1 : 0;
  return n;
}

// The script prints 25 bytes against a cap of 10. It exits once with 0 and once with 3, to show
// that cutting the output neither fails a good run nor hides the status of a bad one.
TEST_F(RunnerTest, StdoutOverItsCapIsCutMarkedAndLoggedOnce) {
  for (int code : {0, 3}) {
    SCOPED_TRACE(code);
    const std::string s = Script("print.sh", "printf 0123456789abcdefghijklmno\nexit " + std::to_string(code) + "\n");
    LogCapture log;
    RunResult r = sup_.Run(Context::Background(), {.kind = "gh", .max_stdout = 10}, Sh(s));
    EXPECT_EQ(r.output, "0123456789\n[kesh: output cut at 10 bytes — the rest was discarded]\n");
    // The log line must come once for the run, not once for each piece of output that was dropped.
    EXPECT_EQ(CountContaining(log, "printed more than"), 1);
    EXPECT_TRUE(log.Contains("supervise: a gh call printed more than 10 bytes; the rest was discarded"));
    if (code == 0) {
      EXPECT_TRUE(r.status);
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().text(), "exit status 3");
    }
  }
}

TEST_F(RunnerTest, AChildPrintingPastItsBoundIsEndedAndTheCallFails) {
  // One that never stops, and one that stops just past the bound.
  for (const std::string body : {"while :; do printf 0123456789; done\n", "printf 0123456789abc\nsleep 30\n"}) {
    SCOPED_TRACE(body);
    // The pid is written before the flood begins, so the file is there however early the child is
    // ended.
    const std::string s = Script("flood.sh", "echo $$ > \"$1\"\n" + body);
    LogCapture log;
    const auto began = Clock::now();
    RunResult r = sup_.Run(Context::Background(),
                           {.kind = "gh", .deadline = 60 * kSecond, .max_stdout = 10, .end_past_max = true},
                           Sh(s, {Sub("pid")}));
    // The second body prints 13 bytes and then sleeps for 30s, and the deadline is 60s. Only an
    // end at the bound itself can come in under 10s.
    EXPECT_LT(Clock::now() - began, 10s) << "ended at the bound, not at its deadline";
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(Is(r.status.error(), kErrOutputPastBound));
    EXPECT_EQ(r.status.error().text(), "the gh call printed more than 10 bytes, more than it can need, so Kesh ended it");
    EXPECT_EQ(r.output, "") << "nothing of a cut answer is handed on";
    EXPECT_TRUE(log.Contains("supervise: a gh call printed more than 10 bytes; it was ended"));
    EXPECT_TRUE(EventuallyDead(std::stoi(testing::ReadFile(Sub("pid")))));
    EXPECT_EQ(sup_.LiveGroups(), 0u);
  }
}

TEST_F(RunnerTest, GrandchildHoldingStdoutIsKilledAfterTheWaitDelay) {
  // The background sleep inherits standard output, so the pipe stays open after the shell has
  // exited with 0. The script records the pid of that sleep, not its own.
  const std::string s = Script("hold.sh", "sleep 30 &\necho $! > \"$1\"\necho answered\nexit 0\n");
  LogCapture log;
  const auto began = Clock::now();
  RunResult r = sup_.Run(Context::Background(), {.kind = "gh"}, Sh(s, {Sub("pid")}));
  const auto took = Clock::now() - began;
  EXPECT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.output, "answered\n");
  // The lower limit shows that the pipe was still read for the whole wait delay; the upper one
  // shows that the run did not wait for the 30s sleep.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(log.Contains(
      "supervise: a gh call answered, but something it started held its output open; that was killed"));
  const pid_t grandchild = std::stoi(testing::ReadFile(Sub("pid")));
  EXPECT_TRUE(EventuallyDead(grandchild));
  EXPECT_EQ(sup_.LiveGroups(), 0u);
}

TEST_F(RunnerTest, LongStderrKeepsHeadOmissionLineAndTail) {
  std::string all;
  // Counting numbers make the text differ along its length, so a head or tail taken from the wrong
  // place would not compare equal.
  for (int i = 0; all.size() < 100000; ++i) all += std::to_string(i) + ",";
  all.resize(100000);
  testing::WriteFile(Sub("stderr.txt"), all);
  const std::string s = Script("err.sh", "cat \"$1\" >&2\necho done\nexit 1\n");
  RunResult r = sup_.Run(Context::Background(), {.kind = "gh"}, Sh(s, {Sub("stderr.txt")}));
  EXPECT_EQ(r.output, "done\n");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "exit status 1");
  const ExitError* x = As<ExitError>(r.status.error());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->exit_code, 1);
  // The capture keeps 32768 bytes at each end, so of 100000 bytes the middle 100000 - 65536 =
  // 34464 are omitted.
  EXPECT_EQ(x->stderr_text,
            all.substr(0, 32768) + "\n... omitting 34464 bytes ...\n" + all.substr(100000 - 32768));
}

// Covers three kinds of work at a shutdown: a child that is running, a run still blocked on its
// slot, and calls that arrive afterwards. The first is killed, the others are refused.
TEST_F(RunnerTest, ShutdownKillsLiveGroupsAndRefusesLaterWork) {
  const std::string s = Script("long.sh", "echo started\ntouch \"$1\"\nexec sleep 30\n");
  RunResult running;
  std::thread t([&] { running = sup_.Run(Context::Background(), {.kind = "model"}, Sh(s, {Sub("up")})); });
  // The runner registers the group once the spawn returns, and the child may
  // touch its file before that: wait for both.
  while (!Exists("up") || sup_.LiveGroups() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sup_.LiveGroups(), 1u);

  // The test holds the only slot itself, so the second run can't start and has to wait in Take
  // until the shutdown wakes it.
  Pool pool("model", 1);
  ASSERT_TRUE(pool.TryTake());
  RunResult waiting;
  std::thread w([&] { waiting = sup_.Run(Context::Background(), {.kind = "model", .pool = &pool}, Sh(s)); });
  // Shut down while the second run is blocked on its slot, not before it came.
  while (pool.Waiting() == 0) std::this_thread::sleep_for(1ms);

  // One group was reached: the run waiting for a slot has no child yet, so it adds nothing.
  EXPECT_EQ(sup_.Shutdown(), 1);
  t.join();
  w.join();
  EXPECT_TRUE(sup_.Stopping());
  EXPECT_TRUE(sup_.Stopped().IsClosed());

  ASSERT_FALSE(running.status);
  const Error& killed = running.status.error();
  EXPECT_TRUE(HasPrefix(killed.text(), "model call killed with its whole process group after ")) << killed.text();
  EXPECT_TRUE(HasSuffix(killed.text(), " (Kesh is shutting down): signal: killed")) << killed.text();
  EXPECT_TRUE(Is(killed, kErrShutdown));
  EXPECT_FALSE(Is(killed, kErrNotStarted));
  ASSERT_NE(As<KilledError>(killed), nullptr);
  // What the child printed before it was killed is still handed back.
  EXPECT_EQ(running.output, "started\n");

  const std::string refusal = "no model call was started: this process is shutting down";
  ASSERT_FALSE(waiting.status);
  EXPECT_EQ(waiting.status.error().text(), refusal);
  EXPECT_EQ(pool.InUse(), 1);  // the waiter gave back nothing it did not take

  const std::string marker = Script("marker.sh", "touch \"$1\"\n");
  // No pool is given, so this refusal can't come from a slot wait; it comes from the check at the
  // top of Run.
  RunResult later = sup_.Run(Context::Background(), {.kind = "model"}, Sh(marker, {Sub("ran")}));
  ASSERT_FALSE(later.status);
  EXPECT_EQ(later.status.error().text(), refusal);
  EXPECT_TRUE(Is(later.status.error(), kErrNotStarted));
  EXPECT_TRUE(Is(later.status.error(), kErrShutdown));
  EXPECT_FALSE(Exists("ran"));

  bool acted = false;
  // The null pool does the same for Do: the action must be refused although no slot is asked for.
  Status d = sup_.Do(Context::Background(), nullptr, "message", [&] { acted = true; });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "no message call was started: this process is shutting down");
  EXPECT_FALSE(acted);
}

TEST_F(RunnerTest, FullPoolUntilTheDeadlineIsNotStarted) {
  // One fake clock drives both the caller's deadline and the measured wait, so the second passes
  // without sleeping and the message can be compared exactly.
  testing::FakeClock clock;
  Supervisor sup(Supervisor::Options{.wait_delay = kTestWaitDelay, .clock = &clock});
  Pool pool("model", 2);
  ASSERT_TRUE(pool.TryTake());
  ASSERT_TRUE(pool.TryTake());
  const BuildFunc build = Sh(Script("x.sh", "touch \"$1\"\n"), {Sub("ran")});
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSecond, clock);
  RunResult r;
  std::thread run([&] { r = sup.Run(ctx, {.kind = "model", .pool = &pool}, build); });
  while (pool.Waiting() == 0) std::this_thread::sleep_for(1ms);
  // Advanced only after the run is seen waiting. By then it has read its starting time, so the
  // wait it reports is exactly 1s.
  clock.Advance(kSecond);
  run.join();
  cancel();
  ASSERT_FALSE(r.status);
  const Error& e = r.status.error();
  EXPECT_EQ(e.text(), "no model call was started: it waited 1s for one of the 2 model slots and none came free");
  EXPECT_TRUE(Is(e, kErrNotStarted));
  // The error answers to both sentinels: nothing was started, and the reason was the caller's
  // deadline.
  EXPECT_TRUE(Is(e, kErrDeadlineExceeded));
  const NotStartedError* ns = As<NotStartedError>(e);
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->kind, "model");
  EXPECT_FALSE(Exists("ran"));
  // Both slots belong to the test and were never given back, so a run that timed out must leave
  // the count at 2.
  EXPECT_EQ(pool.InUse(), 2);
}

// Each case ends the same sleeping child in another way and then looks at the breaker. Only the
// fair deadline and the runner's own ceiling may count against the tool.
TEST_F(RunnerTest, KillsAreJudgedForTheBreakerByWhoEndedThem) {
  const std::string s = Script("sleep.sh", "sleep 30\n");
  struct Case {
    const char* name;
    Duration caller_deadline;  // 0: none
    Duration cancel_after;     // 0: none
    Duration own_deadline;
    std::string reason;
    bool counts_as_failure;
  };
  // 300ms is below the 1s that Judge calls fair, so that kill is neutral. 1200ms leaves about
  // 200ms for the start before the budget would fall below 1s. The own ceiling counts even at
  // 300ms, because no minimum applies to it.
  const Case cases[] = {
      {"caller's short deadline", 300 * kMillisecond, {}, {}, "its deadline passed", false},
      {"caller's fair deadline", 1200 * kMillisecond, {}, {}, "its deadline passed", true},
      {"own ceiling", {}, {}, 300 * kMillisecond, "it reached the supervisor's ceiling", true},
      {"caller cancelled", {}, 200 * kMillisecond, {}, "its caller cancelled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single failure opens this breaker, so whether it is open afterwards tells how the run was
    // judged.
    Breaker breaker({"model", 1, 30 * kSecond, kMinute}, "claude", "/x/claude");
    auto [ctx, cancel] = c.caller_deadline > Duration::zero()
                             ? WithTimeout(Context::Background(), c.caller_deadline)
                             : WithCancel(Context::Background());
    std::thread canceller;
    // Only the cancelling case starts a thread, which is why the join below first asks joinable.
    if (c.cancel_after > Duration::zero())
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(c.cancel_after);
        cancel();
      });
    LogCapture log;
    const auto began = Clock::now();
    RunResult r = sup_.Run(ctx, {.kind = "model", .deadline = c.own_deadline, .breaker = &breaker}, Sh(s));
    const auto took = Clock::now() - began;
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(r.status);
    const Error& e = r.status.error();
    EXPECT_TRUE(HasPrefix(e.text(), "model call killed with its whole process group after ")) << e.text();
    EXPECT_TRUE(HasSuffix(e.text(), " (" + c.reason + "): signal: killed")) << e.text();
    EXPECT_TRUE(log.Contains("supervise: " + e.text()));
    const KilledError* k = As<KilledError>(e);
    ASSERT_NE(k, nullptr);
    // Set only where the run's own deadline ended the child, not for a deadline or a cancel that
    // came from the caller.
    EXPECT_EQ(k->ceiling, c.own_deadline > Duration::zero());
    EXPECT_LT(took, 3s);  // the whole group went at once; no wait for the pipes
    const auto open = breaker.OpenNow();
    EXPECT_EQ(open.has_value(), c.counts_as_failure);
    if (open) {
      EXPECT_TRUE(HasPrefix(open->last_why, "killed at its deadline after ")) << open->last_why;
    }
  }
}

// Neither the caller nor the limits set a deadline. The error names the supervisor's ceiling, so
// the fallback is treated just like a deadline from the limits.
TEST_F(RunnerTest, FallbackCeilingBoundsARunWithNoDeadlineAtAll) {
  Supervisor sup(Supervisor::Options{.wait_delay = kTestWaitDelay, .fallback_ceiling = 300 * kMillisecond});
  RunResult r = sup.Run(Context::Background(), {.kind = "codex queue"}, Sh(Script("s.sh", "sleep 30\n")));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(HasSuffix(r.status.error().text(), " (it reached the supervisor's ceiling): signal: killed"))
      << r.status.error().text();
}

// A non-zero exit reaches the breaker as a failure only through a judge, while a program that
// can't be started counts without one. The caller's error text is the same with or without a
// judge.
TEST_F(RunnerTest, ExitAndStartFailuresReachTheBreaker) {
  const std::string exit3 = Script("exit3.sh", "exit 3\n");
  struct Case {
    const char* name;
    BuildFunc build;
    ExitJudge judge;
    std::string text;
    std::string last_why;  // empty: the breaker stays closed
  };
  const Case cases[] = {
      {"non-zero exit, no judge", Sh(exit3), nullptr, "exit status 3", ""},
      {"non-zero exit, judged a failure", Sh(exit3),
       [](const Error& e) {
         const ExitError* x = As<ExitError>(e);
         return Judgement{Outcome::kFailure, x ? "code " + std::to_string(x->exit_code) : "?"};
       },
       "exit status 3", "code 3"},
      {"missing program", Argv({"/nonexistent/prog"}), nullptr,
       "fork/exec /nonexistent/prog: no such file or directory", "fork/exec /nonexistent/prog: no such file or directory"},
      {"program not on PATH", Argv({"kesh-no-such-program"}), nullptr,
       "exec: \"kesh-no-such-program\": executable file not found in $PATH",
       "exec: \"kesh-no-such-program\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Breaker breaker({"gh", 1, 30 * kSecond, kMinute}, "GitHub CLI", "/x/gh");
    RunResult r = sup_.Run(Context::Background(), {.kind = "gh", .breaker = &breaker, .exit_judge = c.judge}, c.build);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), c.text);
    // An attempt to start that failed is not the same as a refusal to start, so the sentinel for
    // refused work must be absent.
    EXPECT_FALSE(Is(r.status.error(), kErrNotStarted));
    const auto open = breaker.OpenNow();
    EXPECT_EQ(open.has_value(), !c.last_why.empty());
    if (open) {
      // The breaker keeps the judge's reason for a bad exit and the error's own text for a failed
      // start.
      EXPECT_EQ(open->last_why, c.last_why);
    }
  }
}

TEST_F(RunnerTest, StartFailuresCarryTheCallPathAndErrorNumber) {
  const std::string text_file = Sub("notaprogram");
  testing::WriteFile(text_file, "plain words\n");
  // The execute permission is needed to get as far as the file's contents. Without it the start
  // would fail with EACCES and not with ENOEXEC.
  ASSERT_EQ(chmod(text_file.c_str(), 0755), 0);
  struct Case {
    const char* name;
    BuildFunc build;
    std::string call;
    int err_no;
    bool not_found;
  };
  // A missing path and a name not found on PATH both give ENOENT, so the call name and the
  // kErrExecNotFound sentinel are what tell them apart. A missing working folder is reported as
  // chdir, not blamed on the program.
  const Case cases[] = {
      {"missing program", Argv({"/nonexistent/prog"}), "fork/exec", ENOENT, false},
      {"not a program", Argv({text_file}), "fork/exec", ENOEXEC, false},
      {"program not on PATH", Argv({"kesh-no-such-program"}), "exec", ENOENT, true},
      {"missing folder", [](const Context&) { return Command{.argv = {"/bin/true"}, .dir = "/nonexistent/dir"}; },
       "chdir", ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = sup_.Run(Context::Background(), {.kind = "gh"}, c.build);
    ASSERT_FALSE(r.status);
    const StartError* se = As<StartError>(r.status.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->call, c.call);
    EXPECT_EQ(se->err_no, c.err_no);
    EXPECT_EQ(Is(r.status.error(), kErrExecNotFound), c.not_found);
  }
}

TEST_F(RunnerTest, NeutralSuccessLeavesFailuresCounted) {
  // With a limit of 3 the one failure recorded next leaves the breaker closed, so both runs below
  // are let through.
  Breaker breaker({"model", 3, 30 * kSecond, kMinute}, "codex", "/x/codex");
  (*breaker.Allow())(Outcome::kFailure, "x");
  RunResult r = sup_.Run(Context::Background(), {.kind = "model", .breaker = &breaker, .success_is_neutral = true},
                         Sh(Script("ok.sh", "echo ok\n")));
  EXPECT_TRUE(r.status);
  // The neutral success left the earlier failure in place; the plain success that follows clears
  // it.
  EXPECT_EQ(breaker.failures(), 1);
  r = sup_.Run(Context::Background(), {.kind = "model", .breaker = &breaker}, Sh(Script("ok.sh", "echo ok\n")));
  EXPECT_EQ(breaker.failures(), 0);
}

TEST_F(RunnerTest, OpenBreakerRefusesBeforeAnythingStarts) {
  Breaker breaker({"gh", 1, 30 * kSecond, kMinute}, "GitHub CLI", "/x/gh");
  (*breaker.Allow())(Outcome::kFailure, "x");
  Pool pool("p", 1);
  RunResult r = sup_.Run(Context::Background(), {.kind = "gh", .pool = &pool, .breaker = &breaker},
                         Sh(Script("m.sh", "touch \"$1\"\n"), {Sub("ran")}));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(Is(r.status.error(), kErrOpen));
  EXPECT_TRUE(Is(r.status.error(), kErrNotStarted));
  EXPECT_FALSE(Exists("ran"));
  // Run takes the slot before it asks the breaker, so this shows that the refusal gave the slot
  // back.
  EXPECT_EQ(pool.InUse(), 0);
}

TEST_F(RunnerTest, CallerWithNoTimeLeftStartsNothingAndEmptyKindIsSubprocess) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The limits are left at their defaults, so the kind is empty and the message has to say
  // "subprocess".
  RunResult r = sup_.Run(ctx, {}, Sh(Script("m.sh", "touch \"$1\"\n"), {Sub("ran")}));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "no subprocess call was started: its caller's time was already up");
  EXPECT_TRUE(Is(r.status.error(), kErrCanceled));
  EXPECT_TRUE(Is(r.status.error(), kErrNotStarted));
  EXPECT_FALSE(Exists("ran"));
}

TEST_F(RunnerTest, ChildGetsItsCommandsInputsAndNothingElse) {
  struct Case {
    const char* name;
    std::string body;
    Command extra;
    bool merge;
    std::string want;
  };
  const std::string folder = Sub("work");
  testing::WriteFile(folder + "/f", "");
  // HOME comes out empty in the environment case, which shows that the given entries replace the
  // inherited environment and are not added to it. The process group case leaves its wanted text
  // empty, because its output depends on the child's pid and is checked apart.
  const Case cases[] = {
      {"standard input", "cat\n", {.stdin_data = "hello\nworld"}, false, "hello\nworld"},
      {"no input reads as empty", "cat; echo end\n", {}, false, "end\n"},
      {"environment", "echo \"[$FOO][$HOME]\"\n", {.env = std::vector<std::string>{"FOO=bar"}}, false, "[bar][]\n"},
      {"working folder", "pwd\n", {.dir = folder}, false, folder + "\n"},
      {"merged standard error", "echo out; echo err >&2\n", {}, true, "out\nerr\n"},
      {"own process group", "echo $$; cut -d' ' -f5 /proc/$$/stat\n", {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = Script("c.sh", c.body);
    Command cmd = c.extra;
    // The script is written anew for each case, so the command line is filled in here and the
    // table holds only the other inputs.
    cmd.argv = {"/bin/sh", s};
    RunResult r = sup_.Run(Context::Background(), {.kind = "gh", .stderr_to_stdout = c.merge},
                           [cmd](const Context&) { return cmd; });
    EXPECT_TRUE(r.status) << r.status.error().text();
    if (std::string_view(c.name) == "own process group") {
      const auto lines = Split(TrimSpace(r.output), "\n");
      ASSERT_EQ(lines.size(), 2u) << r.output;
      // The script prints its own pid and then field 5 of its stat line, the process group. Equal
      // numbers mean that the child leads its group; the next check shows that it is not the
      // test's own.
      EXPECT_EQ(lines[0], lines[1]);
      EXPECT_NE(lines[0], std::to_string(getpgrp()));
    } else {
      EXPECT_EQ(r.output, c.want);
    }
  }
}

TEST_F(RunnerTest, ChildGetsDefaultSignalsAndNoInheritedDescriptors) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked mask and an ignored signal both survive exec, so without a reset in the runner the
  // child would start with SIGTERM blocked and SIGINT ignored.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ign {}, old_int {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  // dup2 leaves close-on-exec off on the new descriptor, so 57 would reach the child unless the
  // runner keeps it out.
  const int leaked = dup2(STDERR_FILENO, 57);  // without close-on-exec
  ASSERT_EQ(leaked, 57);

  const std::string s = Script("sig.sh",
                               "grep -E '^Sig(Blk|Ign):' /proc/self/status\n"
                               "[ -e /proc/$$/fd/57 ] && echo leaked || echo clean\n");
  RunResult r = sup_.Run(Context::Background(), {.kind = "gh"}, Sh(s));

  // The mask and the SIGINT handler belong to the whole test process, so they are put back for the
  // tests that run after this one.
  close(57);
  sigaction(SIGINT, &old_int, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_TRUE(r.status);
  // No bit is set in either mask, so nothing at all is blocked or ignored, not merely the two
  // signals changed above.
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nclean\n");
}

TEST_F(RunnerTest, ChildThatIgnoresLargeInputDoesNotHurtTheCaller) {
  Command cmd{{"/bin/sh", Script("q.sh", "exit 0\n")}};
  // 4 << 20 is 4194304 bytes, far more than a Linux pipe holds by default, and the child exits
  // without reading them. Input left unread must neither block the run nor turn a clean exit into
  // an error.
  cmd.stdin_data = std::string(4 << 20, 'x');
  RunResult r = sup_.Run(Context::Background(), {.kind = "gh"}, [cmd](const Context&) { return cmd; });
  EXPECT_TRUE(r.status) << r.status.error().text();
}

TEST_F(RunnerTest, DoHoldsASlotForTheAction) {
  Pool pool("message", 4);
  // Starts at a value the pool can't report, so the check below also shows that the action ran.
  int in_use = -1;
  Status s = sup_.Do(Context::Background(), &pool, "message", [&] { in_use = pool.InUse(); });
  EXPECT_TRUE(s);
  EXPECT_EQ(in_use, 1);
  EXPECT_EQ(pool.InUse(), 0);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The pool has free slots here, so the refusal comes from the cancelled context alone.
  s = sup_.Do(ctx, &pool, "message", [] {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no message call was started: its caller's time was already up");
}

// Eight runs compete for two slots, so at least six have to wait for another run to give one back.
// A wakeup lost in the pool would leave this test hanging.
TEST_F(RunnerTest, ManyRunsAtOnceShareThePoolAndAllFinish) {
  Pool pool("model", 2);
  const std::string s = Script("p.sh", "echo $1\n");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them.
  std::vector<RunResult> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = sup_.Run(Context::Background(), {.kind = "model", .pool = &pool}, Sh(s, {std::to_string(i)}));
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].status);
    // Each child echoes the index it was given, so output that landed in another run's result
    // would show.
    EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
  }
  // After the joins no slot may still be held and no group still registered, whatever order the
  // runs ended in.
  EXPECT_EQ(pool.InUse(), 0);
  EXPECT_EQ(sup_.LiveGroups(), 0u);
}

}  // namespace
}  // namespace kesh::supervise
