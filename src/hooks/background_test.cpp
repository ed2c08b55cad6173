/*
 * Feeds hand-built JSON through two halves of the background-work code and checks what comes out.
 * One half decodes a runtime's task list into ids and running or finished states. The other folds
 * transcript lines into a record of launched tasks and subagents, and then matches that record
 * against the running ids. The waiting tests write transcripts into one temporary folder, because
 * a nested subagent's launches are found in a sibling file named after its id. The line builders
 * at the top supply most of the transcript text.
 */
#include "hooks/background.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

using V = std::vector<std::string>;

// Transcript lines as Claude Code writes them.
std::string LaunchedAgent(const std::string& agent) {
  // fmt reads doubled braces as single ones, and {0} is used twice: agent s2 gives tool_use_id
  // call-s2 and agentId s2.
  return fmt::format(
      R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"call-{0}"}}]}},"toolUseResult":{{"agentId":"{0}","isAsync":true}}}})",
      agent);
}
// Carries backgroundTaskId where the agent line has agentId, so its id lands in the launch ids but
// not among the agents.
std::string LaunchedTask(const std::string& task) {
  return fmt::format(
      R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"bash-{0}"}}]}},"toolUseResult":{{"backgroundTaskId":"{0}","stdout":""}}}})",
      task);
}
// A call alone reports nothing; it takes a HandbackResult with the same id and success true.
std::string HandbackCall(const std::string& id) {
  return fmt::format(
      R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"{0}","name":"SubagentHandback","input":{{}}}}]}}}})",
      id);
}
// success is pasted in without quotes, so it has to be a JSON literal such as true or false.
std::string HandbackResult(const std::string& id, const std::string& success) {
  return fmt::format(
      R"({{"type":"user","message":{{"content":[{{"type":"tool_result","tool_use_id":"{0}"}}]}},"toolUseResult":{{"success":{1}}}}})",
      id, success);
}

// The last line gets its newline too, so a test of an unterminated line has to build its text by
// hand.
std::string Lines(const V& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Shows which of two competing keys wins. A non-blank id beats task_id and a non-blank status
// beats state, so status running with state done is still running. Blank values fall through to
// the second key, keys match in either case, and a numeric id counts as no id.
TEST(TaskList, DecodeAndTerminalStates) {
  struct Case {
    const char* element;
    std::string id;
    bool terminal, has_id;
  } cases[] = {
      {R"({"id":" a ","status":"running"})", "a", false, true},
      {R"({"task_id":"t2","state":"Completed"})", "t2", true, true},
      {R"({"id":"","task_id":"t3","status":"","state":"done"})", "t3", true, true},
      {R"({"id":"x","status":"running","state":"done"})", "x", false, true},
      {R"({"ID":"y","STATUS":"KILLED"})", "y", true, true},
      {R"({"id":"z","status":"paused"})", "z", false, true},
      {R"({"id":5})", "", false, false},
      {R"("lint")", "", false, false},
      {R"(null)", "", false, false},
      {R"({"name":"only a name"})", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    TaskInfo t = DecodeTask(c.element);
    EXPECT_EQ(t.id, c.id);
    EXPECT_EQ(t.terminal, c.terminal);
    EXPECT_EQ(t.has_id, c.has_id);
  }
  for (const char* word : {"done", "exited", "failed", "killed", "canceled", "cancelled",
                           "completed", " DONE "})
    EXPECT_TRUE(TaskStatusTerminal(word, "")) << word;
  EXPECT_FALSE(TaskStatusTerminal("", ""));
  // A status of spaces counts as blank, so the state decides.
  EXPECT_TRUE(TaskStatusTerminal("  ", "failed"));
}

// A list is read whole or not at all: one running element without a plain id makes read false and
// drops the ids of its neighbours. A finished element is left out before its id matters, which is
// why a done entry without an id does no harm.
TEST(TaskList, SessionRunning) {
  std::string many;
  // Builds t0 to t32, one id more than the 32 a list may hold. The comma goes before each element
  // except the first.
  for (int i = 0; i < 33; ++i) many += fmt::format("{}{{\"id\":\"t{}\"}}", i ? "," : "", i);
  std::string thirty_two;
  V thirty_two_ids;
  for (int i = 0; i < 32; ++i) {
    // Makes 64 elements but 32 distinct ids, so the case passes only if the limit is counted after
    // duplicates are dropped.
    thirty_two += fmt::format("{}{{\"id\":\"t{}\"}},{{\"id\":\"t{}\"}}", i ? "," : "", i, i);
    thirty_two_ids.push_back(fmt::format("t{}", i));
  }
  struct Case {
    std::string list;
    V ids;
    bool read;
  } cases[] = {
      {R"([{"id":"a"},{"id":"b","status":"done"},{"id":"a"}])", {"a"}, true},
      {"  []  ", {}, true},
      {"[" + many + "]", {}, false},
      {"[" + thirty_two + "]", thirty_two_ids, true},  // 32 distinct ids, each twice
      {R"([{"id":"a b"}])", {}, false},
      {R"([{"id":"a"},"lint"])", {}, false},
      {R"([{"id":"a/b"}])", {}, false},
      {R"([{"status":"running"}])", {}, false},
      {R"([{"status":"done"},{"id":"ok"}])", {"ok"}, true},
      {R"({"id":"a"})", {}, false},
      {"7", {}, false},
      {"", {}, false},
      {"[{", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    SessionTasks got = SessionRunning(c.list);
    // An empty list and an unreadable one both give no ids; read is what tells them apart.
    EXPECT_EQ(got.read, c.read);
    EXPECT_EQ(got.ids, c.ids);
  }
}

// More lenient than SessionRunning: the string element is skipped without spoiling the rest, and
// the id with a space is kept. The caller's own id and the finished x go, and t, given once as
// task_id and once as id, appears once.
TEST(TaskList, RunningTaskIDsLeavesOutSelf) {
  EXPECT_EQ(RunningTaskIDs(R"([{"id":"me"},{"id":"a b"},{"id":"x","status":"done"},"s",{"task_id":"t"},{"id":"t"}])",
                           "me"),
            (V{"a b", "t"}));
  EXPECT_EQ(RunningTaskIDs(R"({"id":"a"})", ""), V{});
  EXPECT_EQ(RunningTaskIDs("", ""), V{});
  EXPECT_EQ(RunningTaskIDs("12", ""), V{});
}

TEST(PlainTaskID, Form) {
  EXPECT_TRUE(IsPlainTaskID("a-B_9"));
  // 128 characters is the longest form accepted; the next line is one over.
  EXPECT_TRUE(IsPlainTaskID(std::string(128, 'a')));
  EXPECT_FALSE(IsPlainTaskID(std::string(129, 'a')));
  EXPECT_FALSE(IsPlainTaskID(""));
  EXPECT_FALSE(IsPlainTaskID("../x"));
  EXPECT_FALSE(IsPlainTaskID("a b"));
}

TEST(Launches, LinesFoldIntoTheRecord) {
  LaunchReader r;
  r.Line(LaunchedAgent("s2"));
  r.Line(LaunchedTask("t1"));
  EXPECT_EQ(r.launches().ids, (V{"s2", "t1"}));
  EXPECT_EQ(r.launches().agents, (V{"s2"}));
  EXPECT_FALSE(r.launches().reported);
  r.Line(HandbackCall("hb1"));
  r.Line(HandbackResult("hb1", "false"));
  EXPECT_FALSE(r.launches().reported);
  // The failed result before this did not use up the call: hb1 can still succeed later.
  r.Line(HandbackResult("hb1", "true"));
  EXPECT_TRUE(r.launches().reported);
  EXPECT_EQ(r.launches().ids.size(), 2u);  // a hand-back result adds nothing
  // A launch after a successful hand-back clears reported, since there is new work to wait for.
  r.Line(LaunchedTask("t2"));
  EXPECT_FALSE(r.launches().reported);
  // Undecodable or off-shape lines change nothing.
  r.Line("not json");
  r.Line(R"({"type":"user","toolUseResult":"Error: boom","message":{"content":[]}})");
  // Here the message itself is a string, so the whole line is dropped, agentId included. Text one
  // level down, in content, does not have that effect.
  r.Line(R"({"type":"user","message":"plain text","toolUseResult":{"agentId":"zz"}})");
  r.Line(R"({"type":"system","toolUseResult":{"agentId":"zz"}})");
  EXPECT_EQ(r.launches().ids, (V{"s2", "t1", "t2"}));
  // A content that does not decode leaves no blocks but the result counts.
  r.Line(R"({"type":"user","message":{"content":"text"},"toolUseResult":{"backgroundTaskId":"t3"}})");
  EXPECT_EQ(r.launches().ids.back(), "t3");
}

TEST(Launches, UnmarkedLinesAreNotDecoded) {
  testing::TempDir dir;
  // Mentions toolUseResult but none of the launch words: never decoded.
  testing::WriteFile(dir.Sub("t.jsonl"),
                     Lines({R"({"type":"user","toolUseResult":{"agentId":"hidden"}})",
                            LaunchedTask("t1")}));
  Launches l;
  ASSERT_TRUE(ReadLaunches(dir.Sub("t.jsonl"), l));
  EXPECT_EQ(l.ids, (V{"t1"}));
}

TEST(Launches, LongLinesAndUnterminatedLastLine) {
  testing::TempDir dir;
  // The launch fields come after 200 KiB of padding, so a reader that cut long lines would lose
  // the id big.
  std::string padding(200 * 1024, 'x');
  std::string big = R"({"type":"user","pad":")" + padding +
                    R"(","message":{"content":[]},"toolUseResult":{"backgroundTaskId":"big","success":true}})";
  testing::WriteFile(dir.Sub("t.jsonl"), big + "\n" + LaunchedTask("last"));
  Launches l;
  ASSERT_TRUE(ReadLaunches(dir.Sub("t.jsonl"), l));
  EXPECT_EQ(l.ids, (V{"big", "last"}));
  EXPECT_FALSE(ReadLaunches(dir.Sub("missing.jsonl"), l));
}

TEST(Launches, FifoIsNotRead) {
  testing::TempDir dir;
  // Asserted because a missing file also makes ReadLaunches return false, and the test would then
  // prove nothing.
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  Launches l;
  EXPECT_FALSE(ReadLaunches(dir.Sub("fifo"), l));  // must not hang
}

// gtest builds a new fixture for each test, so transcripts written by one test do not reach
// another.
class WaitingTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const V& lines) {
    testing::WriteFile(dir_.Sub(name), Lines(lines));
    return dir_.Sub(name);
  }
  testing::TempDir dir_;
};

TEST_F(WaitingTest, OwnTaskAndTaskOfANestedSubagent) {
  std::string self = Write("agent-s1.jsonl", {LaunchedTask("t1"), LaunchedAgent("s2")});
  // t9 is running, but nothing readable yet says who launched it, so it is left out.
  Waiting w = WaitingOn(self, {"t1", "t9"});
  EXPECT_EQ(w.on, (V{"t1"}));
  EXPECT_EQ(w.via, V{});  // s2's transcript is not there yet
  Write("agent-s2.jsonl", {LaunchedTask("t9")});
  w = WaitingOn(self, {"t1", "t9"});
  EXPECT_EQ(w.on, (V{"t1", "t9"}));
  EXPECT_EQ(w.via, (V{"s2"}));
  EXPECT_FALSE(w.cut);
}

// Starting at s1, the transcripts of s2 and s3 are followed but not that of s4, so t4 goes unseen.
// s2 is in via although it launched no task itself, because it leads to s3.
TEST_F(WaitingTest, TwoLevelsDownAndNoFurther) {
  std::string self = Write("agent-s1.jsonl", {LaunchedAgent("s2")});
  Write("agent-s2.jsonl", {LaunchedAgent("s3")});
  Write("agent-s3.jsonl", {LaunchedAgent("s4"), LaunchedTask("t3")});
  Write("agent-s4.jsonl", {LaunchedTask("t4")});
  Waiting w = WaitingOn(self, {"t3", "t4"});
  EXPECT_EQ(w.on, (V{"t3"}));
  EXPECT_EQ(w.via, (V{"s2", "s3"}));
}

TEST_F(WaitingTest, HandedBackWaitsOnNothingUntilItLaunchesAgain) {
  std::string self = Write("agent-s1.jsonl", {LaunchedTask("t1"), HandbackCall("hb"),
                                              HandbackResult("hb", "true")});
  EXPECT_EQ(WaitingOn(self, {"t1"}).on, V{});
  // The new launch brings back t1 as well as t2: waiting resumes for every launch still running,
  // not just the latest.
  Write("agent-s1.jsonl", {LaunchedTask("t1"), HandbackCall("hb"), HandbackResult("hb", "true"),
                           LaunchedTask("t2")});
  EXPECT_EQ(WaitingOn(self, {"t1", "t2"}).on, (V{"t1", "t2"}));
  Write("agent-s1.jsonl", {LaunchedTask("t1"), HandbackCall("hb"), HandbackResult("hb", "false")});
  EXPECT_EQ(WaitingOn(self, {"t1"}).on, (V{"t1"}));
}

TEST_F(WaitingTest, CutAtEight) {
  V lines, running;
  for (int i = 0; i < 10; ++i) {
    lines.push_back(LaunchedTask(fmt::format("t{}", i)));
    // Running order is t9 down to t0, the reverse of launch order. The first eight are kept, t1
    // and t0 fall off, and cut is set.
    running.push_back(fmt::format("t{}", 9 - i));  // the runtime's order wins
  }
  std::string self = Write("agent-s1.jsonl", lines);
  Waiting w = WaitingOn(self, running);
  EXPECT_EQ(w.on, (V{"t9", "t8", "t7", "t6", "t5", "t4", "t3", "t2"}));
  EXPECT_TRUE(w.cut);
}

TEST_F(WaitingTest, ManySubagentsOnThePathAreCut) {
  V lines, running;
  for (int i = 0; i < 9; ++i) {
    std::string s = fmt::format("s{}", i), t = fmt::format("t{}", i);
    lines.push_back(LaunchedAgent(s));
    Write("agent-" + s + ".jsonl", {LaunchedTask(t)});
    running.push_back(t);
  }
  // Nine subagents were launched but only t0 runs, so one is on the path and nothing is cut. The
  // limit counts matches, not launches.
  Waiting w = WaitingOn(Write("agent-top.jsonl", lines), {running.front()});
  EXPECT_EQ(w.on, (V{"t0"}));
  EXPECT_EQ(w.via, (V{"s0"}));
  EXPECT_FALSE(w.cut);
  w = WaitingOn(dir_.Sub("agent-top.jsonl"), running);
  EXPECT_EQ(w.on.size(), 8u);
  EXPECT_EQ(w.via.size(), 8u);
  EXPECT_TRUE(w.cut);
}

TEST_F(WaitingTest, UnsafeSubagentIdsNeverBecomePaths) {
  // A transcript named by a slash-holding id would lie outside the folder.
  ::mkdir(dir_.Sub("sub").c_str(), 0700);
  // Placed in a file name, the first id would spell sub/agent-x/../../evil.jsonl, which folds to
  // evil.jsonl one folder up. The second is one character over the plain-id limit.
  std::string self = Write("sub/agent-s1.jsonl", {LaunchedAgent("x/../../evil"),
                                                  LaunchedAgent(std::string(129, 'a'))});
  Write("evil.jsonl", {LaunchedTask("t1")});
  // This file exists and launches t1, so an empty result means the long id was refused, not that
  // its transcript was absent.
  Write("sub/agent-" + std::string(129, 'a') + ".jsonl", {LaunchedTask("t1")});
  EXPECT_EQ(WaitingOn(self, {"t1"}).on, V{});
}

TEST_F(WaitingTest, NoTranscriptNoWaiting) {
  EXPECT_EQ(WaitingOn("", {"t1"}).on, V{});
  EXPECT_EQ(WaitingOn(dir_.Sub("absent.jsonl"), {"t1"}).on, V{});
}

TEST(OnPath, ReachesRunningThroughSubagents) {
  // Maps each subagent to what it launched. a reaches t1 in three steps through b and c, while d
  // leads only to t9, which is not running.
  std::map<std::string, V> by = {{"a", {"b"}}, {"b", {"c"}}, {"c", {"t1"}}, {"d", {"t9"}}};
  EXPECT_EQ(OnPathToRunning({"a", "b", "c", "d"}, by, {"t1"}), (V{"a", "b", "c"}));
  EXPECT_EQ(OnPathToRunning({"a", "b", "c", "d"}, by, {"t2"}), V{});
}

}  // namespace
}  // namespace kesh::hooks
