/*
 * Covers the record from adding times to reading them back: the totals, the exact text of the line
 * and the table, the order of the stages, and what the parser accepts or skips. Many cases write
 * straight into the stage array and do not call Finish, so they show that the writers and the
 * parser take totals as given. The last test joins both directions by parsing what Line wrote.
 */
#include "wire/build_timing.h"

#include <gtest/gtest.h>

#include <random>

namespace kesh::wire {
namespace {

TEST(BuildTimingTest, FinishFormsTheThreeTotals) {
  BuildTiming t;
  t.Add(BuildStage::kTotal, kSecond);  // overwritten
  t.Add(BuildStage::kLockHeld, kSecond);
  t.Add(BuildStage::kJournal, 1 * kMillisecond);
  t.Add(BuildStage::kStoreRead, 2 * kMillisecond);
  t.Add(BuildStage::kLockWait, 3 * kMillisecond);
  t.Add(BuildStage::kAgentSpend, 4 * kMillisecond);
  // Times for one stage add up, so a zero leaves the 4 ms standing instead of replacing it.
  t.Add(BuildStage::kAgentSpend, 0 * kMillisecond);
  t.Finish();
  EXPECT_EQ(t.Get(BuildStage::kPreLock), 3 * kMillisecond);
  EXPECT_EQ(t.Get(BuildStage::kLockHeld), 4 * kMillisecond);
  // 3 ms pre-lock, 3 ms lock wait and 4 ms lock held; the full seconds put into two of the totals
  // are gone.
  EXPECT_EQ(t.Get(BuildStage::kTotal), 10 * kMillisecond);

  BuildTiming all;
  // Each stage gets a bit of its own, so a stage that is left out of a sum, counted twice or put
  // in the wrong one changes the result.
  for (int s = 0; s < kBuildStages; ++s) all.d[s] = Duration(int64_t{1} << s);
  all.Finish();
  int64_t pre = 0, held = 0;
  for (int s : {2, 3, 4, 5, 6, 7, 27, 28}) pre += int64_t{1} << s;
  for (int s = 10; s <= 26; ++s) held += int64_t{1} << s;
  EXPECT_EQ(all.Get(BuildStage::kPreLock).count(), pre);
  EXPECT_EQ(all.Get(BuildStage::kLockHeld).count(), held);
  // Bit 8 is the lock wait, which enters the grand total directly and belongs to neither partial
  // sum.
  EXPECT_EQ(all.Get(BuildStage::kTotal).count(), pre + held + (1 << 8));
}

TEST(BuildTimingTest, LineListsEveryStageInMicroseconds) {
  BuildTiming t;
  // Not a whole number of microseconds, to show the cut: 1999 ns prints as 1. The line also keeps
  // this total beside a journal time of 5000, as nothing is summed here.
  t.d[0] = Duration(1999);
  t.d[2] = 5 * kMillisecond;
  t.d[28] = Duration(-1500);
  t.marks = 12;
  EXPECT_EQ(t.Line("b-7"),
            "build id=b-7 total_us=1 prelock_us=0 journal_us=5000 git_dirs_us=0 forge_us=0 "
            "rules_us=0 upkeep_us=0 scratchpad_pass_us=0 lock_wait_us=0 lock_held_us=0 "
            "t_runtimes_us=0 t_spend_us=0 t_outputs_us=0 t_messages_us=0 "
            "t_agents_sessions_us=0 t_agent_spend_us=0 t_watch_us=0 t_health_us=0 "
            "t_definitions_us=0 t_flowcharts_work_runs_us=0 t_onboard_us=0 t_team_us=0 "
            "t_scopes_us=0 t_workspaces_us=0 t_arrival_us=0 t_where_us=0 t_scratchpad_us=0 "
            "inputs_us=0 store_read_us=-1 marks=12");
  std::string out = "x: ";
  t.AppendLine(out, "1");
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // already in out is kept and the line follows it.
  EXPECT_EQ(out.rfind("x: build id=1 total_us=1 ", 0), 0u);
}

TEST(BuildTimingTest, OddIdsAreWrittenAsDash) {
  struct Case {
    std::string id;
    std::string want;
  };
  // 64 bytes is the longest id kept and 65 the first refused. The accented letter fails because
  // its two UTF-8 bytes lie outside ASCII.
  const Case cases[] = {
      {"a.B-9_z", "a.B-9_z"},          {std::string(64, 'i'), std::string(64, 'i')},
      {std::string(65, 'i'), "-"},     {"", "-"},
      {"two words", "-"},              {"tab\tid", "-"},
      {"caf\xc3\xa9", "-"},            {"a=b", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Nine is the length of "build id=", and the extra one takes in the blank after the id, which
    // proves that nothing follows it.
    EXPECT_EQ(BuildTiming{}.Line(c.id).substr(0, 9 + c.want.size() + 1),
              "build id=" + c.want + " ");
  }
}

TEST(BuildTimingTest, TableInTableOrderWithLabels) {
  BuildTiming t;
  t.d[0] = Duration(1999);          // 1 µs: 0.0 ms
  t.d[28] = 12'345 * kMicrosecond;  // 12.3 ms
  t.d[27] = 250 * kMicrosecond;     // 0.2 ms (0.25 rounds to even)
  // Cut to 1,234,567 µs, which is 1234.567 ms and prints as 1234.6.
  t.d[25] = 1'234'567'891 * kNanosecond;
  std::string table = t.Table();
  std::vector<std::string> rows;
  // Every row ends with a line feed, so find always has one to return and the loop stops exactly
  // at the end.
  for (size_t at = 0; at < table.size();) {
    size_t nl = table.find('\n', at);
    rows.push_back(table.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(rows.size(), 29u);
  EXPECT_EQ(rows[0], "total                                 0.0 ms");
  EXPECT_EQ(rows[7], "  scratchpad pass                     0.0 ms");
  EXPECT_EQ(rows[8], "  store read (holds e.mu)            12.3 ms");
  EXPECT_EQ(rows[9], "  inputs (work store)                 0.2 ms");
  EXPECT_EQ(rows[10], "lock wait                             0.0 ms");
  // The label is longer than the 30 columns, which are a minimum width: it is not cut, and pushes
  // its figure to the right. From row 10 on, the row is the stage number plus 2, so stage 25 is
  // here.
  EXPECT_EQ(rows[27], "  where (none: set by each builder)     1234.6 ms");
  EXPECT_EQ(rows[28], "  scratchpad                          0.0 ms");
}

// The topic builders run in the lock-held stages before the scratchpad,
// each once; the traced stages keep the names the trace prints.
TEST(BuildTimingTest, TopicStagesAndTracedStages) {
  int want = static_cast<int>(BuildStage::kRuntimes);
  // Counts up from 10 with each entry, so a gap, a repeat or a swap fails; after sixteen entries
  // it must have reached 26.
  for (BuildStage s : kTopicBuildStages) EXPECT_EQ(static_cast<int>(s), want++);
  EXPECT_EQ(want, static_cast<int>(BuildStage::kTail));
  std::string traced;
  for (const BuildStageTrace& t : kBuildStageTraces)
    traced += std::string(t.name) + "=" + std::string(BuildStages()[static_cast<int>(t.stage)].key) + ";";
  EXPECT_EQ(traced,
            "snapshot=total_us;  inputs=prelock_us;  spend=t_spend_us;  agent spend=t_agent_spend_us;"
            "  sessions=t_agents_sessions_us;");
}

TEST(ParseBuildLineTest, FindsTheRecordOnlyWhereItStartsAWord) {
  struct Case {
    const char* line;
    bool found;
    const char* id;
    int64_t total_ns;
  };
  // A line is refused when the start is part of "rebuild", when total_us is absent, or when its
  // value is unreadable. 99999999999999999 fits in 64 bits as microseconds but not after the
  // multiplication by 1000.
  const Case cases[] = {
      {"2026/05/01 09:30:00 build id=1 total_us=5", true, "1", 5000},
      {"build id=x total_us=7 prelock_us=2", true, "x", 7000},
      {"\tbuild id=t total_us=+3", true, "t", 3000},
      {"rebuild id=1 total_us=5", false, "", 0},
      {"rebuild id=1 total_us=5 then build id=2 total_us=6", true, "2", 6000},
      {"build id=1 prelock_us=5 marks=2", false, "", 0},
      {"build id=1 total_us=5x", false, "", 0},
      {"build id=1 total_us=99999999999999999", false, "", 0},
      {"build id=", false, "", 0},
      {"no record here", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParsedBuildLine got = ParseBuildLine(c.line);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.timing.Get(BuildStage::kTotal).count(), c.total_ns);
    if (!c.found) {
      // Compares the whole record, so a stage or marks read before the refusal would show up here.
      EXPECT_EQ(got.timing, BuildTiming{});
    }
  }
}

TEST(ParseBuildLineTest, IgnoresWhatItDoesNotKnow) {
  ParsedBuildLine got = ParseBuildLine(
      "build id=9 junk total_us=10 nope=3 marks=x journal_us=abc forge_us=4 marks=6 x= =5");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.id, "9");
  EXPECT_EQ(got.timing.marks, 6);
  EXPECT_EQ(got.timing.Get(BuildStage::kJournal).count(), 0);
  EXPECT_EQ(got.timing.Get(BuildStage::kForge), 4 * kMicrosecond);
}

TEST(ParseBuildLineTest, RoundTripsWholeMicroseconds) {
  // A fixed seed gives the same 200 records on every run.
  std::mt19937_64 rng(7);
  // Up to 2^40 µs, about 1.1e15 ns, so the conversion to nanoseconds stays well within 64 bits.
  std::uniform_int_distribution<int64_t> us(0, int64_t{1} << 40);
  for (int i = 0; i < 200; ++i) {
    BuildTiming t;
    // Whole microseconds only, because the line drops anything finer and the records would then
    // differ.
    for (auto& d : t.d) d = us(rng) * kMicrosecond;
    // The shift clears the top bit, so the value fits a signed 64-bit integer and is not negative.
    t.marks = static_cast<int64_t>(rng() >> 1);
    std::string id = "build-" + std::to_string(i);
    ParsedBuildLine got = ParseBuildLine("kesh: " + t.Line(id));
    ASSERT_TRUE(got.found);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.timing, t);
  }
}

}  // namespace
}  // namespace kesh::wire
