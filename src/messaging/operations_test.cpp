#include "messaging/operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::ReadFile;
using ::kesh::testing::TempDir;
using ::kesh::testing::WriteFile;

const Time kOpsNow = FromUnix(1767225600, 123456789);

Operation Op(std::string id, std::string state, Time at, std::string message = "",
             std::string agent = "agt_ostra") {
  return {.id = std::move(id), .verb = "ask", .agent = std::move(agent),
          .message = std::move(message), .state = std::move(state), .at = at};
}

std::string LineOf(const Operation& op) {
  auto s = json::Encode(op);
  EXPECT_TRUE(s);
  return *s + "\n";
}

ino_t InodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Operations, RecordsStatesAndTheLastLineWins) {
  TempDir state;
  Operations ops = NewOperations(state.path());
  EXPECT_EQ(ops.Path, state.Sub("messages/operations/operations.jsonl"));
  ASSERT_TRUE(ops.Record(Op("op-1", "accepted", kOpsNow)));
  ASSERT_TRUE(ops.Record(Op("op-1", "running", kOpsNow + kSecond, "m")));
  ASSERT_TRUE(ops.Record(Op("op-1", "completed", kOpsNow + 2 * kSecond, "m")));
  ASSERT_TRUE(ops.Record({.id = "op-2", .verb = "ask", .state = "accepted"}));

  Result<std::optional<Operation>> got = ops.Get("op-1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, Op("op-1", "completed", kOpsNow + 2 * kSecond, "m"));
  EXPECT_TRUE((*got)->Settled());
  Result<std::optional<Operation>> fresh = ops.Get("op-2");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE(IsZero((*fresh)->at)) << "a zero time becomes the current one";
  EXPECT_FALSE((*fresh)->Settled());
  EXPECT_FALSE(*ops.Get("op-3"));

  struct stat st {};
  ASSERT_EQ(::stat(state.Sub("messages/operations").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(HasPrefix(ReadFile(ops.Path),
                        R"({"id":"op-1","verb":"ask","agent":"agt_ostra","state":"accepted",)"
                        R"("at":"2026-01-01T00:00:00.123456789Z"})"
                        "\n"));

  Operations none;
  Status s = none.Record(Op("x", "accepted", kOpsNow));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no state directory, so there is nowhere to keep this operation");
  OperationMap all;
  EXPECT_TRUE(none.All(all));
  EXPECT_TRUE(all.empty());
}

TEST(Operations, BadLinesAreSkippedAndALongLineStopsTheRead) {
  TempDir state;
  Operations ops = NewOperations(state.path());
  WriteFile(ops.Path, LineOf(Op("a", "accepted", kOpsNow)) + "not json\n" +
                          R"({"id":"","verb":"ask","state":"running","at":"2026-01-01T00:00:00Z"})"
                          "\n" +
                          R"({"id":7})" "\n" + LineOf(Op("b", "accepted", kOpsNow)) +
                          std::string((1 << 20) + 1, 'x') + "\n" +
                          LineOf(Op("c", "accepted", kOpsNow)));
  OperationMap all;
  Status s = ops.All(all);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("longer than"), std::string::npos) << s.error().text();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.contains("a") && all.contains("b"));
  EXPECT_FALSE(ops.Get("a")) << "Get returns the read's failure";
}

TEST(Operations, ReconcileSettlesWhatARestartLeftOpen) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  Entry ask{.kind = "ask", .agent_id = "agt_ostra", .agent = "ostra", .id = "m-held",
            .at = kOpsNow};
  ask.ask = AskEntry{.text = "q"};
  ASSERT_TRUE(threads.Append(ask));
  {
    Operations before = NewOperations(state.path());
    ASSERT_TRUE(before.Record(Op("op-a", "accepted", kOpsNow - kHour)));
    ASSERT_TRUE(before.Record(Op("op-a", "running", kOpsNow - kHour, "m-held")));
    ASSERT_TRUE(before.Record(Op("op-b", "running", kOpsNow - kHour, "m-lost")));
    ASSERT_TRUE(before.Record(Op("op-c", "accepted", kOpsNow - kHour)));
    ASSERT_TRUE(before.Record(Op("op-d", "completed", kOpsNow - kHour, "m-1")));
    ASSERT_TRUE(before.Record(Op("op-old", "completed", kOpsNow - 31 * 24 * kHour, "m-0")));
    ASSERT_TRUE(before.Record(Op("op-e", "running", kOpsNow - 40 * 24 * kHour)));
  }

  // A new daemon.
  Operations ops = NewOperations(state.path());
  Reconciled r = ops.Reconcile(threads, kOpsNow);
  ASSERT_TRUE(r.status) << r.status.error().text();
  Operation a = Op("op-a", "completed", kOpsNow, "m-held");
  Operation b = Op("op-b", "unknown", kOpsNow, "m-lost");
  b.error = std::string(kRestartedWhileSending);
  Operation c = Op("op-c", "failed", kOpsNow);
  c.error = std::string(kRestartedBeforeSending);
  Operation e = Op("op-e", "failed", kOpsNow);  // running without a message
  e.error = std::string(kRestartedBeforeSending);
  EXPECT_EQ(r.settled, (std::vector<Operation>{a, b, c, e}));

  OperationMap all;
  ASSERT_TRUE(ops.All(all));
  EXPECT_FALSE(all.contains("op-old")) << "31 days settled: compacted away";
  EXPECT_EQ(all.at("op-a"), a);
  EXPECT_EQ(all.at("op-e"), e) << "settled just now, so kept with this moment's time";
  EXPECT_EQ(all.at("op-d").state, "completed");
  // Rewritten in time order, one line per operation.
  std::vector<std::string> lines = ::kesh::Split(TrimRight(ReadFile(ops.Path), "\n"), "\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(HasPrefix(lines[0], R"({"id":"op-d",)")) << lines[0];
  EXPECT_TRUE(HasPrefix(lines[1], R"({"id":"op-a",)")) << lines[1];
  EXPECT_TRUE(HasPrefix(lines[4], R"({"id":"op-e",)")) << lines[4];
  struct stat st {};
  ASSERT_EQ(::stat(ops.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Nothing left open: a second reconcile settles nothing and rewrites nothing.
  const ino_t ino = InodeOf(ops.Path);
  Reconciled again = ops.Reconcile(threads, kOpsNow + kMinute);
  EXPECT_TRUE(again.status);
  EXPECT_TRUE(again.settled.empty());
  EXPECT_EQ(InodeOf(ops.Path), ino);
}

TEST(Operations, CompactRewritesOnlyWhenTheLogHoldsMoreThanItKeeps) {
  TempDir state;
  Operations ops = NewOperations(state.path());
  const std::string three = LineOf(Op("x", "completed", kOpsNow, "m")) +
                            LineOf(Op("y", "accepted", kOpsNow)) +
                            LineOf(Op("z", "failed", kOpsNow - kHour));
  WriteFile(ops.Path, three);
  WriteFile(ops.Path + ".tmp-abc123", "half a rewrite");
  WriteFile(ops.Path + ".tmp-", "");
  const ino_t ino = InodeOf(ops.Path);
  ASSERT_TRUE(ops.Compact(kOpsNow));
  EXPECT_EQ(InodeOf(ops.Path), ino);
  EXPECT_EQ(ReadFile(ops.Path), three) << "three whole lines of three ids: untouched";
  EXPECT_FALSE(std::filesystem::exists(ops.Path + ".tmp-abc123"));
  EXPECT_FALSE(std::filesystem::exists(ops.Path + ".tmp-"));
  EXPECT_TRUE(std::filesystem::exists(ops.LockPath()));

  // Four lines, one id twice: three kept, that id's later line.
  WriteFile(ops.Path, three + LineOf(Op("y", "running", kOpsNow + kSecond, "m2")));
  ASSERT_TRUE(ops.Compact(kOpsNow));
  EXPECT_EQ(ReadFile(ops.Path), LineOf(Op("z", "failed", kOpsNow - kHour)) +
                                    LineOf(Op("x", "completed", kOpsNow, "m")) +
                                    LineOf(Op("y", "running", kOpsNow + kSecond, "m2")));
  struct stat st {};
  ASSERT_EQ(::stat(ops.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A torn last line goes.
  const std::string whole = ReadFile(ops.Path);
  WriteFile(ops.Path, whole + R"({"id":"w","verb":"ask","sta)");
  ASSERT_TRUE(ops.Compact(kOpsNow));
  EXPECT_EQ(ReadFile(ops.Path), whole);

  // A missing log is no failure.
  TempDir empty;
  EXPECT_TRUE(NewOperations(empty.path()).Compact(kOpsNow));
}

TEST(Operations, WholeLines) {
  const std::string a = LineOf(Op("a", "accepted", kOpsNow));
  struct Case {
    std::string name;
    std::string contents;
    int64_t want;
  } cases[] = {
      {"empty", "", 0},
      {"two", a + a, 2},
      {"no final newline", a + a.substr(0, a.size() - 1), -1},
      {"a blank line", a + "\n", -1},
      {"no id", a + R"({"verb":"ask"})" "\n", -1},
      {"not json", "{\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WholeLines(c.contents), c.want);
  }
}

TEST(Operations, ThreadHoldsSearchesTheAgentsThreads) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  auto ask = [&](std::string agent_id, std::string agent, std::string id) {
    Entry e{.kind = "ask", .agent_id = std::move(agent_id), .agent = std::move(agent),
            .id = std::move(id), .at = kOpsNow};
    e.ask = AskEntry{.text = "q"};
    ASSERT_TRUE(threads.Append(e));
  };
  ask("agt_ostra@main", "ostra", "m-scoped");
  ask("", "Ostra", "m-name");
  ask("agt_kelp", "kelp", "m-kelp");
  Entry receipt{.kind = "receipt", .agent_id = "agt_ostra", .id = "m-receipt", .at = kOpsNow};
  ASSERT_TRUE(threads.Append(receipt));
  struct Case {
    std::string agent, id;
    bool want;
  } cases[] = {
      {"agt_ostra@main", "m-scoped", true}, {"agt_ostra", "m-scoped", false},
      {"OSTRA", "m-scoped", true},          {"Ostra", "m-name", true},
      {"ostra", "m-kelp", false},           {"agt_ostra", "m-receipt", false},
      {"", "m-scoped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.id);
    EXPECT_EQ(ThreadHolds(threads, c.agent, c.id), c.want);
  }
  EXPECT_FALSE(ThreadHolds(Threads{}, "ostra", "m-name"));
}

TEST(Operations, AppendsFromTwoProcessesSurviveACompactingThird) {
  TempDir state;
  Operations ops = NewOperations(state.path());
  constexpr int kPerChild = 150;
  std::vector<pid_t> kids;
  for (int c = 0; c < 3; c++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerChild; i++) {
        Status s = c < 2 ? ops.Record(Op(fmt::format("c{}-{}", c, i), "accepted", kOpsNow))
                         // A duplicate id each time, so every compaction rewrites.
                         : ops.Record(Op("dup", "accepted", kOpsNow));
        if (s && c == 2) s = ops.Compact(kOpsNow);
        if (!s) {
          std::fprintf(stderr, "child %d: %s\n", c, s.error().text().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  OperationMap all;
  ASSERT_TRUE(ops.All(all));
  EXPECT_EQ(all.size(), 2u * kPerChild + 1);
  for (int c = 0; c < 2; c++)
    for (int i = 0; i < kPerChild; i++)
      EXPECT_TRUE(all.contains(fmt::format("c{}-{}", c, i))) << c << "-" << i;
}

}  // namespace
}  // namespace kesh::messaging

namespace kesh::messaging {
namespace {

// A daemon starting on a state folder that never journalled an ask settles
// nothing and leaves no messages folder behind.
TEST(Operations, ReconcileWithoutAJournalWritesNothing) {
  ::kesh::testing::TempDir state;
  Reconciled r = NewOperations(state.path()).Reconcile(NewThreads(state.path()), kOpsNow);
  EXPECT_TRUE(r.status) << r.status.error().text();
  EXPECT_TRUE(r.settled.empty());
  EXPECT_FALSE(std::filesystem::exists(state.path() + "/messages"));
}

}  // namespace
}  // namespace kesh::messaging
