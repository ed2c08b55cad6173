/*
 * Tests the parsers on fixed texts and the readers on live processes: the test program itself and
 * a child it forks. The fixed stat line holds different values in the fields that are read, so a
 * wrong index shows up as a wrong number.
 */
#include "platform/procfs.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

namespace kesh::platform {
namespace {

// A /proc/<pid>/stat line with the given name; fields 14 and 15 are 1 and
// 2, field 22 is 4242.
std::string StatLine(const std::string& head) {
  // The head supplies fields 1 and 2, so "S" is field 3 and 77, the parent, field 4.
  return head + " S 77 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 4242 1000 10 "
                "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcStat, NameRunsToTheLastParenthesis) {
  struct Case {
    std::string text;
    bool ok;
    std::string comm;
  } cases[] = {
      {StatLine("12 (claude)"), true, "claude"},
      {StatLine("12 (a) b (c))"), true, "a) b (c)"},
      {StatLine("12 (node server)"), true, "node server"},
      {StatLine("12 ()"), true, ""},
      {"12 (short) S 1 2\n", false, ""},
      {StatLine("x (claude)"), false, ""},
      {StatLine("12 claude"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = ParseProcStat(c.text);
    ASSERT_EQ(st.has_value(), c.ok);
    // A refused text has no value to look into.
    if (!c.ok) continue;
    EXPECT_EQ(st->pid, 12);
    EXPECT_EQ(st->ppid, 77);
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->user_ticks, 1u);
    EXPECT_EQ(st->system_ticks, 2u);
    EXPECT_EQ(st->start_ticks, 4242u);
  }
}

TEST(ProcStat, BootTimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000);
  EXPECT_EQ(ParseBootTime("cpu 1\nbtime\n"), std::nullopt);
  EXPECT_EQ(ParseBootTime(""), std::nullopt);
}

TEST(ProcStat, CmdlineWords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseCmdline(std::string("/usr/bin/node\0cli.js\0--x\0", 25)),
            (V{"/usr/bin/node", "cli.js", "--x"}));
  // Two NULs in a row enclose an empty argument, which must stay in its place.
  EXPECT_EQ(ParseCmdline(std::string("a\0\0b\0", 5)), (V{"a", "", "b"}));
  EXPECT_EQ(ParseCmdline("claude --resume"), (V{"claude --resume"}));
  EXPECT_EQ(ParseCmdline(""), V{});
}

TEST(ProcStat, ReadsThisProcess) {
  auto st = ReadProcStat(getpid());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pid, getpid());
  EXPECT_EQ(st->ppid, getppid());
  EXPECT_FALSE(st->comm.empty());
  EXPECT_FALSE(ProcCmdline(getpid()).empty());
  // Zero and negative ids are refused before a path is built.
  EXPECT_EQ(ReadProcStat(0), std::nullopt);
  EXPECT_EQ(ReadProcStat(-5), std::nullopt);
}

TEST(ProcExe, NamesThisProcessesExecutable) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not end the text with a NUL; one byte was held back for it.
  self[n] = 0;
  EXPECT_EQ(ProcExe(getpid()), self);
  EXPECT_EQ(ProcExe(0), "");
  EXPECT_EQ(ProcExe(-3), "");
}

TEST(ProcStat, ChildStartTimeIsWhenItWasForked) {
  auto before = std::chrono::system_clock::now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child waits here so that its /proc entry is still there when the parent reads it.
    pause();
    _exit(0);
  }
  // Must come before the kill and the wait, since reaping the child removes its entry.
  auto started = ProcStartTime(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Checked after the child is reaped, so a failure leaves no process behind.
  ASSERT_TRUE(started.has_value());
  // btime is whole seconds and the start a tick count: allow a little slack.
  EXPECT_LT(std::chrono::abs(*started - before), std::chrono::seconds(2));
  EXPECT_EQ(ProcStartTime(child), std::nullopt);
}

}  // namespace
}  // namespace kesh::platform
