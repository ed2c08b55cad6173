/*
 * Runs the thread migration end to end on real files in a temporary folder and compares the
 * resulting bytes. The helpers build entries at fixed times and encode them as Append would, so a
 * test can plant lines through Append or straight into a file and then name exactly which lines
 * each thread must hold. The tests go from the whole of MigrateThreads down to its parts: moving
 * beside a second process, splitting, refusing, merging, and choosing the name a split file is
 * kept under.
 */
#include "messaging/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::FakeClock;
using ::kesh::testing::ReadFile;
using ::kesh::testing::TempDir;
using ::kesh::testing::WriteFile;

// Seconds after one fixed instant, so the order of entries is plain from the offsets and no
// expectation depends on when the test runs.
Time MAt(int64_t s) { return FromUnix(1767225600 + s); }

// An empty to_agent gives a question that carries no agent id, which is what drives the fallback
// to an id made from the name. to_name is what lets a legacy mission thread name its own agent.
Entry MAsk(std::string id, Time at, std::string to_agent, std::string to_name = "ostra") {
  Entry e{.kind = "ask", .id = std::move(id), .at = at};
  e.ask = AskEntry{.text = "q", .to = {.agent = std::move(to_agent), .agent_name = std::move(to_name)}};
  return e;
}
Entry MAnswer(std::string id, Time at) {
  Entry e{.kind = "answer", .id = std::move(id), .at = at};
  e.answer = wire::MessageAnswer{.at = at, .text = "yes", .evidence = "declared"};
  return e;
}
Entry MRead(Time at) { return {.kind = "read", .at = at}; }
Entry MReceipt(std::string id, Time at) {
  Entry e{.kind = "receipt", .id = std::move(id), .at = at};
  e.receipt = wire::MessageReceipt{.at = at, .source = "runtime", .state = "delivered"};
  return e;
}

// The line the threads' append writes for e, under a thread of its own.
std::string MLine(Entry e) {
  // Expected bytes come from the same encoder as the entries, so the comparisons are about which
  // lines land where and in what order, not about the JSON itself.
  auto s = json::Encode(e);
  EXPECT_TRUE(s);
  return *s + "\n";
}

// Sets the field that makes Append write to the legacy mission thread.
Entry WithMission(Entry e, std::string mission) {
  e.mission = std::move(mission);
  return e;
}
// Sets the name that keys the thread when the question itself carries no agent id.
Entry WithAgent(Entry e, std::string agent) {
  e.agent = std::move(agent);
  return e;
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(MigrateThreads, LegacyToNameThreadToIdThreads) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  // Two questions to two ids of one name, then an answer to the first, a read mark, and a receipt
  // for the second. An answer or receipt must follow the question with its id, while the read mark
  // belongs to both.
  const std::vector<Entry> legacy = {
      WithMission(MAsk("m1", MAt(0), "agt_ostra@main"), "harbour"),
      WithMission(MAsk("m2", MAt(10), "agt_ostra@side"), "harbour"),
      WithMission(MAnswer("m1", MAt(20)), "harbour"),
      WithMission(MRead(MAt(30)), "harbour"),
      WithMission(MReceipt("m2", MAt(40)), "harbour"),
  };
  std::vector<std::string> lines;
  for (const Entry& e : legacy) {
    ASSERT_TRUE(threads.Append(e));
    lines.push_back(MLine(e));
  }
  // A legacy thread that names no agent, which the caller can name, and one
  // nobody can.
  ASSERT_TRUE(threads.Append(WithMission(MAsk("r1", MAt(1), "", ""), "reef")));
  // Holds a read mark alone, so neither the thread nor the caller can supply a name and the thread
  // has to stay where it is.
  ASSERT_TRUE(threads.Append(WithMission(MRead(MAt(2)), "shoal")));
  std::vector<std::string> asked;
  // Records each mission it is asked about, so the test can also prove that harbour was settled
  // from its own lines.
  auto agent_of = [&](std::string_view mission) {
    asked.emplace_back(mission);
    return mission == "reef" ? std::string("kelp") : std::string();
  };

  ::testing::internal::CaptureStderr();
  std::vector<Migrated> got = MigrateThreads(threads, agent_of);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Mission, "harbour");
  EXPECT_EQ(got[0].Agent, "ostra");
  EXPECT_EQ(got[1].Agent, "kelp");
  EXPECT_EQ(got[2].Mission, "shoal");
  EXPECT_EQ(got[2].Agent, "");
  EXPECT_EQ(asked, (std::vector<std::string>{"reef", "shoal"})) << "harbour names its agent";

  EXPECT_FALSE(Exists(threads.LegacyPath("harbour")));
  EXPECT_FALSE(Exists(threads.LegacyPath("reef")));
  EXPECT_TRUE(Exists(threads.LegacyPath("shoal")));
  const std::string name_file = threads.KeyPath("ostra");
  EXPECT_FALSE(Exists(name_file));
  // The set-aside file is the complete name thread, all five lines in their order, even though the
  // split spread them over two targets.
  EXPECT_EQ(ReadFile(name_file + ".before-t914"),
            lines[0] + lines[1] + lines[2] + lines[3] + lines[4]);
  // Main gets m1's question, its answer and the read mark. Side gets m2's question, the same read
  // mark and m2's receipt.
  EXPECT_EQ(ReadFile(threads.KeyPath("agt_ostra@main")), lines[0] + lines[2] + lines[3]);
  EXPECT_EQ(ReadFile(threads.KeyPath("agt_ostra@side")), lines[1] + lines[3] + lines[4]);
  // kelp's name file named no id: it went under the id made from the name.
  EXPECT_TRUE(Exists(threads.KeyPath("agt_kelp@")));

  // A second run finds nothing to do.
  got = MigrateThreads(threads, nullptr);
  // Only shoal is still a legacy thread. It is reported again as staying, with no callback to ask.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Mission, "shoal");
  EXPECT_EQ(ReadFile(threads.KeyPath("agt_ostra@main")), lines[0] + lines[2] + lines[3]);
  EXPECT_TRUE(SplitNameThreads(threads).empty());
}

TEST(MigrateThreads, MovingLosesNoLineAppendedMeanwhile) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  ASSERT_TRUE(threads.Append(WithMission(MAsk("first", MAt(0), "agt_ostra"), "harbour")));
  // Enough appends for many moves to fall between them, so that both processes meet on the same
  // file.
  constexpr int kLines = 300;
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  // The child leaves through _exit, which skips the parent's inherited exit handlers and stdio
  // buffers. Status 1 reports a failed append, since a gtest failure in the child would not reach
  // the parent.
  if (kid == 0) {
    for (int i = 0; i < kLines; i++)
      if (!threads.Append(WithMission(MRead(MAt(i)), "harbour"))) ::_exit(1);
    ::_exit(0);
  }
  int st = 0;
  // The mover takes a legacy file only once it holds a line. Taking the
  // appender's freshly created empty file again and again would beat it
  // every time, and an appender that loses eight times running gives up,
  // which a migration that runs once never causes.
  const std::string legacy = threads.LegacyPath("harbour");
  for (;;) {
    struct stat ls {};
    if (::stat(legacy.c_str(), &ls) == 0 && ls.st_size > 0) (void)MoveLegacy(threads, "harbour", "ostra");
    // WNOHANG keeps the loop moving lines while the child still runs. Lines appended after the
    // last move are picked up by the one after the loop.
    if (::waitpid(kid, &st, WNOHANG) == kid) break;
    ::usleep(200);
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  (void)MoveLegacy(threads, "harbour", "ostra");
  EXPECT_FALSE(Exists(threads.LegacyPath("harbour")));
  Result<ThreadRead> moved = threads.Read("ostra");
  ASSERT_TRUE(moved);
  // The 300 appended lines plus the first question. A lost line or a doubled one would change the
  // count.
  EXPECT_EQ(moved->entries.size(), kLines + 1u);
  EXPECT_EQ(moved->unread, 0);
}

TEST(SplitNameThreads, FallbackKeysAndRefusals) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  // No agent id, so the key is made from the name: "Ostra_Two" becomes "ostra-two", then
  // "agt_ostra-two@".
  const Entry two = WithAgent(MAsk("m1", MAt(0), ""), "Ostra_Two");
  ASSERT_TRUE(threads.Append(two));
  // Every character of this name turns into a dash and is trimmed away, leaving nothing to build
  // an id from.
  const std::string dashes = threads.KeyPath("-_-");
  ASSERT_TRUE(threads.Append(WithAgent(MAsk("m2", MAt(0), ""), "-_-")));
  // Its line does carry an id, so the refusal can only come from the file's name.
  const std::string dotted = state.Sub("messages/agents/a.b.jsonl");
  WriteFile(dotted, MLine(MAsk("m3", MAt(0), "agt_ab")));

  kesh::LogCapture captured_log;
  MigrateThreads(threads, nullptr);
  const std::string err = captured_log.Text();
  EXPECT_EQ(err,
            "kesh: the conversation file -_-.jsonl was not split by agent: -_- has lines with no "
            "agent id, and \"-_-\" makes no id to keep them under\n"
            "kesh: the conversation file a.b.jsonl was not split by agent: a.b is not a thread "
            "file Kesh names\n");
  EXPECT_EQ(ReadFile(threads.KeyPath("agt_ostra-two@")), MLine(two));
  EXPECT_TRUE(Exists(dashes));
  EXPECT_TRUE(Exists(dotted));

  std::vector<Split> again = SplitNameThreads(threads);
  // A refused file stays in place and is reported on every run, while Ostra_Two was set aside by
  // the first and is gone from the list.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].Name, "-_-");
  ASSERT_TRUE(again[0].Err);
  EXPECT_EQ(again[0].Err->code(), Code::kInvalidArgument);
  EXPECT_TRUE(again[0].Targets.empty());
}

TEST(SplitNameThreads, TargetGainsOnlyMissingLinesInTimeOrder) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  const std::string a = MLine(MAsk("a", MAt(10), "agt_ostra"));
  const std::string b = MLine(MAsk("b", MAt(20), "agt_ostra"));
  const std::string c = MLine(MAsk("c", MAt(30), "agt_ostra"));
  const std::string d = MLine(MAsk("d", MAt(40), "agt_ostra"));
  const std::string target = threads.KeyPath("agt_ostra@");
  // Line a is in both files and must not be doubled. From the name file, b at 20 goes between a at
  // 10 and c at 30, and d at 40 goes last.
  WriteFile(target, a + c);
  WriteFile(threads.KeyPath("ostra"), a + b + d);

  std::vector<Split> s = SplitNameThreads(threads);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0].Err);
  EXPECT_EQ(s[0].Targets, std::vector<std::string>{"agt_ostra@"});
  EXPECT_EQ(s[0].Kept, threads.KeyPath("ostra") + ".before-t914");
  EXPECT_EQ(ReadFile(target), a + b + c + d);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The rewritten target must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same lines again add nothing.
  ASSERT_TRUE(WriteSplitTarget(threads, "agt_ostra@", {a, b, c}));
  EXPECT_EQ(ReadFile(target), a + b + c + d);
}

TEST(SplitNameThreads, TornTailStaysOnlyInTheKeptFile) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  const std::string a = MLine(MAsk("a", MAt(10), "agt_ostra"));
  // Cut off inside a record with no newline after it. Its length is checked because the expected
  // message quotes it.
  const std::string torn = R"({"kind":"ask","id":")";
  ASSERT_EQ(torn.size(), 20u);
  WriteFile(threads.KeyPath("ostra"), a + torn);

  kesh::LogCapture captured_log;
  MigrateThreads(threads, nullptr);
  EXPECT_EQ(captured_log.Text(),
            "kesh: ostra.jsonl was split by agent; its last 20 bytes were not a complete record "
            "and are kept only in ostra.jsonl.before-t914\n");
  EXPECT_EQ(ReadFile(threads.KeyPath("agt_ostra@")), a);
  EXPECT_EQ(ReadFile(threads.KeyPath("ostra") + ".before-t914"), a + torn);
}

TEST(SplitNameThreads, KeptNamesInTheSameSecond) {
  TempDir state;
  // A stopped clock puts both splits in the same second. The part below a second must not show in
  // the kept name.
  FakeClock clock(FromUnix(1767225600, 500));
  Threads threads = NewThreads(state.path());
  threads.Now = &clock;
  const std::string name = threads.KeyPath("ostra");
  // Takes the plain kept name beforehand, so the first split has to fall back to the one with the
  // seconds.
  WriteFile(name + ".before-t914", "older\n");
  const std::string a = MLine(MAsk("a", MAt(10), "agt_ostra"));

  WriteFile(name, a);
  Split first = SplitOne(threads, "ostra");
  ASSERT_FALSE(first.Err) << first.Err->text();
  EXPECT_EQ(first.Kept, name + ".before-t914-1767225600");
  // The first split renamed the name file away, so it has to be written again for the second.
  WriteFile(name, a);
  Split second = SplitOne(threads, "ostra");
  ASSERT_FALSE(second.Err) << second.Err->text();
  EXPECT_EQ(second.Kept, name + ".before-t914-1767225600-1");
  EXPECT_EQ(ReadFile(name + ".before-t914"), "older\n");

  // "-1" is already taken by the second split. Filling "-2" to "-99" uses up the last free names,
  // and KeptName must then fail rather than reuse one.
  for (int n = 2; n <= 99; n++) WriteFile(fmt::format("{}.before-t914-1767225600-{}", name, n), "");
  Result<std::string> none = KeptName(name, clock.Now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "every name to keep " + name + " under is taken");
}

TEST(SplitNameThreads, NameSlug) {
  // "--Ostra.x__" becomes "--ostra-x--" and is trimmed to "ostra-x". In "Öl/2" both bytes of the
  // first letter and the slash are dropped, leaving "l2".
  struct Case {
    std::string_view stem, want;
  } cases[] = {
      {"Ostra_Two", "ostra-two"}, {"agt_Kelp", "kelp"},  {"--Ostra.x__", "ostra-x"},
      {"a b", "a-b"},             {"Öl/2", "l2"},        {"-_-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    EXPECT_EQ(NameSlug(c.stem), c.want);
  }
}

TEST(SplitNameThreads, MergeByAtKeepsUndatedLinesWithTheLineBefore) {
  // Times are e1 10, f1 20, and 30 for both e2 and f2. The junk line takes f1's 20 and so comes
  // before e2.
  const std::string e1 = MLine(MAsk("e1", MAt(10), "")), e2 = MLine(MAsk("e2", MAt(30), ""));
  const std::string f1 = MLine(MAsk("f1", MAt(20), "")), f2 = MLine(MAsk("f2", MAt(30), ""));
  const std::string junk = "not a line\n";
  EXPECT_EQ(MergeByAt({e1, e2}, {f1, junk, f2}),
            (std::vector<std::string>{e1, f1, junk, e2, f2}))
      << "an undated line goes with the one before it; a tie keeps the existing line first";
  EXPECT_EQ(MergeByAt({}, {f1}), std::vector<std::string>{f1});
}

}  // namespace
}  // namespace kesh::messaging
