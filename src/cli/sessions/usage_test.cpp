/*
 * Checks the usage report at two levels: its printing functions called directly on topics built by
 * hand, and the built binary run against a seeded home. The direct tests pin the text of cells,
 * tables and notes; where times are printed they switch this process to UTC and back. The binary
 * tests write a limits cache and a transcript dated from the current time, run a verb, then cut
 * the printed tables into cells or decode the JSON envelope and the topics inside it. The last
 * suites go through the hook, agents and sessions verbs, whose answers draw on the same two kinds
 * of file. Seeding comes before the run in all of them, since the child process reads what is on
 * disk.
 */
#include "cli/sessions/usage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_record.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/termout.h"
#include "testing/scoped_env.h"
#include "wire/envelope.h"
#include "wire/topics_work.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

// The basis argument fills billing_basis, which decides the "not billed" or "billing basis
// unknown" wording; the cost's own basis is fixed at "computed". The note is what the spend table
// prints under its title.
wire::Cost UsageCost(double amount, bool verified, std::string basis, std::string note = "") {
  wire::Cost c;
  c.amount = amount;
  c.currency = "USD";
  c.basis = "computed";
  c.price_verified = verified;
  c.billing_basis = std::move(basis);
  c.billing_note = std::move(note);
  return c;
}

// A cell is the amount to two decimals, so 0.004 reads $0.00, followed by its qualifiers in a
// fixed order: computed, then unverified rates, then the billing basis. A plan_dollars cost with
// verified rates adds no qualifier after "computed".
TEST(UsageReport, CostCells) {
  // A case without a cost stands for an unpriced row: the reason is then printed after
  // "unavailable", in place of any amount.
  struct Case {
    std::optional<wire::Cost> cost;
    std::string reason;
    std::string want;
  };
  const std::vector<Case> cases = {
      {UsageCost(12.5, true, "list_price_valuation"), "", "$12.50 (computed · not billed)"},
      {UsageCost(0.004, false, "unknown"), "",
       "$0.00 (computed · unverified rates · billing basis unknown)"},
      {UsageCost(3, true, "plan_dollars"), "", "$3.00 (computed)"},
      {std::nullopt, "no price for claude/x in built-in@2026-08-18",
       "unavailable (no price for claude/x in built-in@2026-08-18)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    wire::SpendRow row;
    row.cost = c.cost;
    row.cost_unavailable_reason = c.reason;
    EXPECT_EQ(CostCell(row), c.want);
  }
}

TEST(UsageReport, LimitsRowsPerRuntime) {
  // Wide enough that no table is fitted: the rows are read cell by cell.
  kesh::testing::ScopedEnv wide("COLUMNS", "250");
  // The display zone is a setting of the whole process, so it goes back to false as soon as the
  // text is built, ahead of the comparison.
  SetUTCDisplay(true);
  const Time now = ParseRFC3339("2026-06-08T10:00:00Z").value();
  wire::Runtimes rt;
  wire::Runtime claude;
  claude.id = "claude";
  claude.state = "ok";
  // Ninety seconds old prints as 1m in the AGE column: the part minute is dropped, not rounded up
  // to 2m.
  claude.observed_at = now - 90 * kSecond;
  // The row shows the label "5-hour", not the id "session", and 42.5 prints as 42%.
  claude.windows = {{"session", "5-hour", 42.5, now + kHour, "normal", "ok"}};
  // A model's limit shares the WINDOW column under the prefix "model ", and its active flag adds
  // "· active" to the severity.
  claude.models = {{"Opus", 81, now + 2 * kHour, "warning", true, "ok"}};
  // A runtime that is ok but has neither windows nor a reading time: it still gets a per-model
  // row, with dashes for reset and age and the reason in the last column.
  wire::Runtime never;
  never.id = "codex";
  never.state = "ok";
  never.models_unavailable_reason = "plan-level only (premium)";
  wire::Runtime gone;
  gone.id = "other";
  gone.state = "unavailable";
  gone.unavailable_reason = "no Codex rollout logs on this machine";
  gone.windows = claude.windows;  // never printed for an unavailable runtime
  rt.runtimes = {claude, never, gone};
  const std::string got = PrintLimits(&rt, now);
  SetUTCDisplay(false);
  EXPECT_EQ(got,
            "PLAN LIMITS\n"
            "  RUNTIME  WINDOW      USED         RESETS             AGE  STATE        SEVERITY\n"
            "  claude   5-hour      42%          2026-06-08 11:00Z  1m   ok           normal\n"
            "  claude   model Opus  81%          2026-06-08 12:00Z  1m   ok           warning · active\n"
            "  codex    per-model   unavailable  —                  —    —            plan-level only (premium)\n"
            "  other    —           unavailable  —                  —    unavailable  no Codex rollout logs on this machine\n"
            "  provenance: Claude from ~/.claude.json (refreshed by `claude -p \"/usage\"`, zero "
            "token cost); Codex from its newest populated rollout block — last-known by design.\n");
}

TEST(UsageReport, SpendFiltersRowsButNotTheNoteOrTheBounds) {
  // Wide enough that no table is fitted: the rows are read cell by cell.
  kesh::testing::ScopedEnv wide("COLUMNS", "250");
  SetUTCDisplay(true);
  wire::Spend sp;
  const std::string note = "the note";
  // The fields run runtime, model, window, tokens (input, output, cache read, cache write), cost,
  // and the reason used when there is no cost. Both rows carry the same note, which must be
  // printed once.
  sp.by_model = {
      {"claude", "claude-opus-5", "today", {1000, 2, 3, 4}, UsageCost(1, true, "unknown", note), ""},
      {"claude", "claude-opus-5", "week", {1234567, 0, 0, 0}, UsageCost(2, true, "unknown", note), ""},
  };
  // The claude week total has no cost, so its cell must give the reason even though the model row
  // above it is priced. The codex total brings a second, different note, which is joined to the
  // first with a semicolon.
  sp.totals_by_runtime = {
      {"claude", "", "today", {1000, 2, 3, 4}, UsageCost(1, true, "unknown", note), ""},
      {"claude", "", "week", {1234567, 0, 0, 0}, std::nullopt, "no price"},
      {"codex", "", "week", {5, 0, 0, 0}, UsageCost(0, true, "unknown", "other note"), ""},
  };
  const Time t0 = ParseRFC3339("2026-06-08T00:00:00Z").value();
  // Given out of order on purpose of the check below: the printed bounds must come sorted by
  // runtime, then window. The week spans 100 + 68 = 168 hours, seven days, and starts at 20:00 on
  // June 3, away from any midnight.
  sp.window_bounds = {{"codex", "today", t0, t0 + 24 * kHour, "c"},
                      {"claude", "week", t0 - 100 * kHour, t0 + 68 * kHour, "w"},
                      {"claude", "today", t0, t0 + 24 * kHour, "d"}};
  // Asking for the week drops the two today rows. The padded blank row that parts models from
  // totals stays.
  const std::string week = PrintSpend(&sp, "week");
  EXPECT_EQ(week,
            "SPEND · tokens are exact from the transcripts; cost is computed from the price table, "
            "never observed\n"
            "        the note; other note\n"
            "  RUNTIME  MODEL          WINDOW  INPUT      OUTPUT  CACHE READ  CACHE WRITE  COST\n"
            "  claude   claude-opus-5  week    1,234,567  0       0           0            $2.00 (computed · billing basis unknown)\n"
            "                                                                              \n"
            "  claude   TOTAL          week    1,234,567  0       0           0            unavailable (no price)\n"
            "  codex    TOTAL          week    5          0       0           0            $0.00 (computed · billing basis unknown)\n");
  // A window that names none leaves the header and the blank row.
  const std::string none = PrintSpend(&sp, "month");
  // The comparison starts at the header, past the title and notes. With no rows the columns shrink
  // to the header's own widths, and the blank row follows them.
  EXPECT_EQ(none.substr(none.find("  RUNTIME")),
            "  RUNTIME  MODEL  WINDOW  INPUT  OUTPUT  CACHE READ  CACHE WRITE  COST\n"
            "                                                                  \n");
  // The bounds take no window argument, so all three are printed whatever window the spend table
  // was asked for.
  const std::string bounds = PrintBounds(&sp);
  SetUTCDisplay(false);
  EXPECT_EQ(bounds,
            "WINDOW BOUNDS · \"this week\" is not a calendar week · times in UTC — the clock `claude "
            "-p \"/usage\"` and Codex `/status` print\n"
            "  RUNTIME  WINDOW  FROM               TO                 NOTE\n"
            "  claude   today   2026-06-08 00:00Z  2026-06-09 00:00Z  d\n"
            "  claude   week    2026-06-03 20:00Z  2026-06-10 20:00Z  w\n"
            "  codex    today   2026-06-08 00:00Z  2026-06-09 00:00Z  c\n");
}

// With the plan limits unread, the session and week windows cannot be
// bounded: the report says they are unknown, why and what would place them,
// and a window asked for alone shows what can be placed, today and the last
// seven days, under their own names; it never reads as nothing spent.
TEST(UsageReport, AWindowThatCannotBeBoundedSaysWhyAndShowsWhatCanBePlaced) {
  // This spend has a bound for today alone. The absent session and week bounds are what make those
  // windows unknown, not the absence of rows for them.
  wire::Spend sp;
  sp.by_model = {{"claude", "m", "today", {10, 2, 0, 0}, UsageCost(1, true, "unknown", ""), ""}};
  sp.totals_by_runtime = {{"claude", "", "today", {10, 2, 0, 0}, UsageCost(1, true, "unknown", ""), ""}};
  const Time t0 = ParseRFC3339("2026-06-08T00:00:00Z").value();
  sp.window_bounds = {{"claude", "today", t0, t0 + 24 * kHour, "d"}};
  // The trailing spend is marked "7d" in its rows and prints as "last 7 days", so it cannot be
  // mistaken for the plan's week.
  wire::Spend seven;
  seven.by_model = {{"claude", "m", "7d", {500, 36688, 0, 0}, UsageCost(3, true, "unknown", ""), ""}};
  seven.totals_by_runtime = {{"claude", "", "7d", {500, 36688, 0, 0}, UsageCost(3, true, "unknown", ""), ""}};
  wire::Runtimes rt;
  wire::Runtime claude;
  claude.id = "claude";
  claude.state = "unavailable";
  claude.unavailable_reason = "open ~/.claude.json: no such file";
  rt.runtimes.push_back(claude);
  // The runtime's unavailable reason is carried word for word into the spend note, in parentheses.
  const std::string why = "its plan limits could not be read (open ~/.claude.json: no such file)";
  const std::string reads = "`claude -p \"/usage\"` reads them (zero token cost).";
  // With no window named, one sentence covers both unknown windows and speaks of when "they
  // began"; the call for the week alone says "it began".
  const std::string all = PrintSpend(&sp, "", &rt);
  EXPECT_NE(all.find("  claude: the session and week windows are unknown — " + why +
                     ", so Kesh cannot tell when they began; " + reads + "\n"),
            std::string::npos)
      << all;
  // Today's row stands in for the week here and keeps the name today. No trailing spend is passed,
  // so the note offers today's spend by itself.
  const std::string week = PrintSpend(&sp, "week", &rt);
  EXPECT_NE(week.find("  claude   m      today"), std::string::npos) << week;
  EXPECT_NE(week.find("  claude: the week window is unknown — " + why + ", so Kesh cannot tell when it began; " +
                      reads + " Today's spend, which Kesh can place, is shown instead.\n"),
            std::string::npos)
      << week;

  // Nothing today, but spend in the last seven days: the week is unknown,
  // never nothing, and the seven days are shown under their own name.
  const wire::Spend none_today;
  // The two last cases differ in what trailing says. An empty trailing spend means seven days were
  // looked at and held nothing, which settles the week as well; a null one means there is no such
  // knowledge, so the spend must be called unknown.
  struct Case {
    const char* name;
    const wire::Spend* spend;
    const wire::Spend* trailing;
    std::string window;
    std::vector<std::string> has;
  } cases[] = {
      {"week, spent days ago", &none_today, &seven, "week",
       {"  claude   m      last 7 days  500    36,688", "  claude   TOTAL  last 7 days  500    36,688",
        "  claude: the week window is unknown — " + why + ", so Kesh cannot tell when it began; " + reads +
            " Today's spend and the last 7 days', which Kesh can place, are shown instead.\n"}},
      {"session, spent days ago", &none_today, &seven, "session",
       {"  claude   TOTAL  last 7 days", "  claude: the session window is unknown — "}},
      {"the whole report", &none_today, &seven, "",
       {"  claude   TOTAL  last 7 days", "  claude: the session and week windows are unknown — "}},
      {"nothing in seven days", &none_today, &none_today, "week",
       {"  nothing was spent in the last 7 days (by the records' own times), so nothing in the week window "
        "either.\n"}},
      {"nothing known at all", &none_today, nullptr, "week",
       {"  the week window cannot be placed here, so what was spent in it is unknown.\n"}},
  };
  // The final check refuses the flat claim "nothing was spent in the week window" for an unbounded
  // week. The wording of the empty seven days passes, because it says "nothing in the week window
  // either" as a conclusion from the longer look.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = PrintSpend(c.spend, c.window, &rt, c.trailing);
    for (const std::string& want : c.has) EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find("nothing was spent in the " + c.window + " window"), std::string::npos) << text;
  }

  // A bounded window with nothing in it says so.
  sp.window_bounds.push_back({"claude", "week", t0 - 100 * kHour, t0 + 68 * kHour, "w"});
  const std::string bounded = PrintSpend(&sp, "week", &rt, &seven);
  EXPECT_NE(bounded.find("  nothing was spent in the week window.\n"), std::string::npos) << bounded;
  EXPECT_EQ(bounded.find("unknown"), std::string::npos) << bounded;
  EXPECT_EQ(bounded.find("last 7 days"), std::string::npos) << bounded;
}

// ---- Through the real binary ----

using e2e::Home;

// Replaces the file's content. The stream is a temporary that closes at the end of its statement,
// so the text is on disk before a child process is started to read it.
void UsageWrite(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// One transcript line, newline included, so calls can be joined into a file. The cache counts are
// fixed at 3 read and 4 written per record; three records therefore total 9 and 12. Callers give
// the records of a file different message ids, so that each counts as its own message.
std::string Assistant(const std::string& session, const std::string& id, const std::string& model,
                      Time at, int64_t in, int64_t out) {
  return fmt::format(
      R"({{"type":"assistant","sessionId":"{}","timestamp":"{}","cwd":"/w/p","message":{{"id":"{}","model":"{}","role":"assistant","content":[{{"type":"text","text":"x"}}],"usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":3,"cache_creation_input_tokens":4}}}}}})",
      session, FormatRFC3339Nano(at), id, model, in, out) + "\n";
}

// The spend topic stays as raw bytes for a second decode, so a failure in it is reported apart
// from one in the envelope or the snapshot. The snapshot's other topic is not read through this
// record.
struct UsageSnapshot {
  json::Raw spend;
};
KESH_JSON_RECORD(UsageSnapshot, KESH_F(spend, "spend"));

// Runs the binary in a seeded home. The test framework builds a new fixture for each test, so no
// test sees the index or the files another one left.
class UsageVerb : public ::testing::Test {
 protected:
  // Places the records inside all three windows. The session resets in 2 hours, so its 5-hour
  // window began 3 hours ago; the week resets in 36 hours, so it began 132 hours ago; the records
  // are 2 seconds old.
  void SetUp() override {
    const Time now = Now();
    // The reading is 3 minutes 10 seconds old, which prints as 3m for another 50 seconds, long
    // enough for the run to start. Doubled braces are the formatter's escape for a literal brace.
    const std::string cache = fmt::format(
        R"({{"numStartups": 4, "cachedUsageUtilization": {{"fetchedAtMs": {}, "utilization": {{
          "limits": [
            {{"kind": "session", "percent": 42, "severity": "normal", "resets_at": "{}"}},
            {{"kind": "weekly_all", "percent": 10, "severity": "normal", "resets_at": "{}"}},
            {{"kind": "weekly_scoped", "percent": 81, "severity": "warning", "resets_at": "{}",
              "is_active": true, "scope": {{"model": {{"display_name": "Opus"}}}}}}
          ]}}}}}})",
        UnixMilli(now - 3 * kMinute - 10 * kSecond), FormatRFC3339(now + 2 * kHour),
        FormatRFC3339(now + 36 * kHour), FormatRFC3339(now + 36 * kHour));
    UsageWrite(h_.home() + "/.claude.json", cache);
    const Time at = now - 2 * kSecond;
    // Two models with a price and one without, at the same instant. Each has its own token counts,
    // so a row that mixed up models would show in the numbers.
    UsageWrite(h_.home() + "/.claude/projects/-w-p/s1.jsonl",
               Assistant("s1", "m1", "claude-opus-5", at, 1000000, 2000) +
                   Assistant("s1", "m2", "claude-sonnet-4-5-20250929", at, 1000000, 100000) +
                   Assistant("s1", "m3", "claude-nimbus-1-20300101", at, 10, 20));
  }
  // Puts the verb in front of the caller's flags. The zone is fixed so that local times end in PST
  // or PDT on whatever machine runs the test.
  testing::ProgramResult Usage(std::vector<std::string> args) {
    args.insert(args.begin(), "usage");
    // Wide enough that no table is fitted: the rows are read cell by cell.
    return h_.Kesh(args, "", {"TZ=America/Los_Angeles", "COLUMNS=250"});
  }
  // `usage --json --no-refresh` with its stages, as at a terminal: standard
  // error goes to a file, so only standard output is read to its end. The
  // exit code, -1 when it did not run or end by itself.
  int UsageErrTo(const std::string& err_path, std::string* out) {
    int pipe[2];
    // Close-on-exec drops both original pipe ends when the child becomes the verb. The copy that
    // dup2 makes as descriptor 1 does not inherit the flag, so standard output stays open.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> args = {KESH_BINARY, "usage", "--json", "--no-refresh"};
    std::vector<std::string> env = h_.Env({"KESH_STAGES=1", "TZ=America/Los_Angeles"});
    // These arrays hold pointers into args and env, so neither may change before the exec. They
    // are filled ahead of the fork, leaving the child nothing but plain system calls.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Truncating matters when the same path is used again: the second run's file must not still
      // hold the first run's stages.
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(pipe[1], 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipe[1]);
    // Reading goes on until the last holder of the write end closes it, which is why the parent
    // gave up its own copy first. It also comes before the wait: a child with more output than the
    // pipe can hold would otherwise block while the parent waited for it to end.
    char buf[65536];
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    // A failed fork also arrives here, after a read that ended at once, and gives -1, as does a
    // child ended by a signal.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  Home h_;
};

// The cells of a report row: the text between runs of two or more blanks.
std::vector<std::string> UsageCells(std::string_view line) {
  // For example "  claude   model Opus  81%" gives claude, model Opus and 81%: the single blank
  // inside a cell does not split it. An empty cell leaves no trace, so the cells after it move one
  // place left.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    // Blanks at the end of a line add no cell, and a line of blanks gives none at all.
    if (i >= line.size()) break;
    size_t j = line.find("  ", i);
    if (j == std::string_view::npos) j = line.size();
    out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}
// The cells of every row whose first cells are these.
std::vector<std::vector<std::string>> UsageRows(const std::string& text,
                                                const std::vector<std::string>& lead) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline is still read, up to the end of the text.
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> cells = UsageCells(std::string_view(text).substr(at, nl - at));
    // The length test comes first because std::equal would otherwise read past a short row. An
    // empty lead matches every line, blank ones and titles included, so such a caller has to
    // filter the result.
    if (cells.size() >= lead.size() && std::equal(lead.begin(), lead.end(), cells.begin()))
      rows.push_back(std::move(cells));
    at = nl + 1;
  }
  return rows;
}

TEST_F(UsageVerb, TextReportLimitsSpendAndBounds) {
  testing::ProgramResult r = Usage({"--no-refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_TRUE(out.starts_with("times in local zone (P")) << out;
  EXPECT_NE(out.find(") · --utc for UTC\n\nPLAN LIMITS\n"), std::string::npos) << out;
  // Cut off before the spend table, which also has rows starting with claude and would add to the
  // matches.
  const std::string limits = out.substr(0, out.find("SPEND · "));
  auto five = UsageRows(limits, {"claude", "5-hour"});
  // The counts are asserted, not just expected, because the lines after them index into the row.
  ASSERT_EQ(five.size(), 1u) << limits;
  ASSERT_EQ(five[0].size(), 7u) << limits;
  EXPECT_EQ(five[0][2], "42%");
  // Either suffix is right for this zone, depending on the time of year the test runs.
  EXPECT_TRUE(five[0][3].ends_with(" PST") || five[0][3].ends_with(" PDT")) << five[0][3];
  EXPECT_EQ(five[0][4], "3m");
  EXPECT_EQ(five[0][5], "ok");
  EXPECT_EQ(five[0][6], "normal");
  auto opus = UsageRows(limits, {"claude", "model Opus", "81%"});
  ASSERT_EQ(opus.size(), 1u) << limits;
  EXPECT_EQ(opus[0].back(), "warning · active");
  // The home has no Codex logs, so the runtime gets a single row with the reason, and its window
  // is a dash.
  EXPECT_EQ(UsageRows(limits, {"codex"}),
            (std::vector<std::vector<std::string>>{{"codex", "—", "unavailable", "—", "—",
                                                    "unavailable",
                                                    "no Codex rollout logs on this machine"}}))
      << limits;
  // The unpriced model keeps its exact tokens; the totals carry its reason.
  const std::string spend = out.substr(out.find("SPEND · "), out.find("WINDOW BOUNDS") - out.find("SPEND · "));
  const std::string reason =
      "unavailable (no price for claude/claude-nimbus-1-20300101 in built-in@2026-08-18)";
  // The same records fall in all three windows, so the expected rows differ in the window name
  // alone.
  for (std::string window : {"today", "session", "week"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(UsageRows(spend, {"claude", "claude-nimbus-1-20300101", window}),
              (std::vector<std::vector<std::string>>{
                  {"claude", "claude-nimbus-1-20300101", window, "10", "20", "3", "4", reason}}))
        << spend;
    // The model Claude Code records today is priced: 3.00 + 1.50 per million.
    EXPECT_EQ(UsageRows(spend, {"claude", "claude-sonnet-4-5-20250929", window}),
              (std::vector<std::vector<std::string>>{{"claude", "claude-sonnet-4-5-20250929",
                                                      window, "1,000,000", "100,000", "3", "4",
                                                      "$4.50 (computed · not billed)"}}))
        << spend;
    // One million input tokens cost 5.00 and 2,000 output tokens 0.05, that is 25.00 per million.
    // The 3 and 4 cache tokens are too few to move the cents.
    EXPECT_EQ(UsageRows(spend, {"claude", "claude-opus-5", window}),
              (std::vector<std::vector<std::string>>{{"claude", "claude-opus-5", window,
                                                      "1,000,000", "2,000", "3", "4",
                                                      "$5.05 (computed · not billed)"}}))
        << spend;
    // Tokens add up across all three models: 1,000,000 + 1,000,000 + 10 is 2,000,010 in, and 2,000
    // + 100,000 + 20 is 102,020 out. The cost does not: one unpriced model makes the total
    // unavailable, where a sum of the other two, $9.55, would pass for the whole.
    EXPECT_EQ(UsageRows(spend, {"claude", "TOTAL", window}),
              (std::vector<std::vector<std::string>>{
                  {"claude", "TOTAL", window, "2,000,010", "102,020", "9", "12", reason}}))
        << spend;
  }
  EXPECT_NE(spend.find("\n        the plan limits usage in percentages"), std::string::npos) << spend;
  // Bounds sorted by runtime, then window.
  const std::string b = out.substr(out.find("WINDOW BOUNDS · "));
  std::vector<std::string> order;
  // An empty lead returns all lines of the section. Five cells mark a bounds row, which leaves out
  // the title and the notes, and the header is dropped by its first cell.
  for (const auto& row : UsageRows(b, {})) {
    if (row.size() == 5 && row[0] != "RUNTIME") order.push_back(row[0] + "/" + row[1]);
  }
  // Codex has today alone: a day can be bounded from the clock, while its session and week would
  // need a limits reading that this home does not have.
  EXPECT_EQ(order, (std::vector<std::string>{"claude/session", "claude/today", "claude/week",
                                             "codex/today"}))
      << b;
  EXPECT_NE(b.find("\n\nnote: unverified rates for codex/gpt-6.1-sol, codex/gpt-6-astra, "
                   "codex/gpt-5.6-sol, codex/gpt-5.6-luna — costs for those models are estimates, "
                   "check "),
            std::string::npos)
      << b;
}

TEST_F(UsageVerb, WindowUTCAndFlags) {
  testing::ProgramResult week = Usage({"--no-refresh", "--window", "week", "--utc"});
  ASSERT_EQ(week.exit_code, 0) << week.err;
  EXPECT_TRUE(week.out.starts_with("times in UTC — the clock")) << week.out;
  EXPECT_EQ(week.out.find(" PST"), std::string::npos);
  EXPECT_EQ(week.out.find(" PDT"), std::string::npos);
  // The today rows must be gone from the spend table, so the bounds, which do list today, are cut
  // off before looking.
  const std::string spend = week.out.substr(0, week.out.find("WINDOW BOUNDS"));
  EXPECT_TRUE(UsageRows(spend, {"claude", "TOTAL", "today"}).empty()) << spend;
  EXPECT_TRUE(UsageRows(spend, {"claude", "claude-opus-5", "today"}).empty()) << spend;
  EXPECT_EQ(UsageRows(spend, {"claude", "TOTAL", "week"}).size(), 1u) << spend;
  // Every bound is still printed.
  const std::string bounds = week.out.substr(week.out.find("WINDOW BOUNDS"));
  EXPECT_NE(bounds.find("  claude   today"), std::string::npos) << bounds;
  EXPECT_NE(bounds.find("Z  "), std::string::npos) << bounds;

  // A window that is not kept is refused, not shown as an empty table.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--window", "month"}, {"--window=Week", "--no-refresh"}}) {
    SCOPED_TRACE(args[0]);
    testing::ProgramResult month = Usage(args);
    // A refusal uses exit code 2 and leaves standard output empty, so a script reading it gets no
    // half report. "Week" with a capital is refused too: the names are matched by case.
    EXPECT_EQ(month.exit_code, 2);
    EXPECT_EQ(month.out, "");
    EXPECT_TRUE(month.err.starts_with("kesh usage: there is no \"")) << month.err;
    EXPECT_NE(month.err.find(" window — spend is kept for today, session and week.\nRun \"kesh usage --help\""),
              std::string::npos)
        << month.err;
  }

  // An unknown flag is an error with code 2 on standard error. Asked-for help is a success and
  // goes to standard output.
  testing::ProgramResult bad = Usage({"--nope"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "kesh usage: flag provided but not defined: --nope\nRun \"kesh usage --help\" for the usage.\n");
  const testing::ProgramResult help = Usage({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--window string"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("show only one window: today | session | week"), std::string::npos);
}

// A report makes no work store: without work.db neither form makes one,
// and its JSON carries no board (it is the limits and the spend).
TEST_F(UsageVerb, AReportMakesNoBoard) {
  const std::string db = h_.state() + "/work.db";
  const testing::ProgramResult js = Usage({"--no-refresh", "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  // Searched with its quotes, so that the JSON key is meant and not the letters inside some path
  // or text.
  EXPECT_EQ(js.out.find("\"work\""), std::string::npos) << js.out;
  ASSERT_EQ(Usage({"--no-refresh"}).exit_code, 0);
  // Looked at after both runs, so a file made by the JSON form or the text form fails the test.
  EXPECT_FALSE(std::filesystem::exists(db)) << "a report made the board's file";
}

// A report whose sessions worked in no checkout runs no git: its two
// topics ask no identity, so a look-up begun for them would be two children
// spent on every run for nothing. Cold and warm, both forms.
TEST_F(UsageVerb, AReportAsksNoIdentityOfGit) {
  const std::string bin = h_.home() + "/bin";
  const std::string calls = h_.home() + "/git-calls";
  std::filesystem::create_directories(bin);
  {
    // Stands in for git: it appends its arguments to the calls file, then hands over to the real
    // git, so a caller would notice no difference. The block closes the stream before the script
    // can be run, since Linux refuses to execute a file that is still open for writing.
    std::ofstream git(bin + "/git");
    git << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\nexec /usr/bin/git \"$@\"\n";
  }
  std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"usage", "--no-refresh"}, {"usage", "--no-refresh"},
        {"usage", "--no-refresh", "--json"}}) {
    const testing::ProgramResult r =
        h_.Kesh(args, "", {"TZ=America/Los_Angeles", "COLUMNS=250", "PATH=" + bin + ":/usr/bin:/bin"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The calls file comes into being with the first git call, so failing to open it is the pass. If
  // it does open, its content becomes the failure message and lists what was asked of git.
  std::ifstream in(calls);
  EXPECT_FALSE(in.good()) << std::string(std::istreambuf_iterator<char>(in), {});
}

// The report's two topics, the limits and the spend, and no other.
TEST_F(UsageVerb, JSONIsTheLimitsAndSpendTopicsWithoutATopic) {
  testing::ProgramResult r = Usage({"--no-refresh", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = json::Decode<wire::Envelope>(r.out);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->type, "snapshot");
  EXPECT_TRUE(env->topic.empty());
  // An empty field after decoding could also come from a key with an empty value, so the raw text
  // is searched to show that the key itself is absent.
  EXPECT_EQ(r.out.find("\"topic\""), std::string::npos);
  auto snap = json::Decode<UsageSnapshot>(env->data.bytes);
  ASSERT_TRUE(snap) << snap.error().text();
  Result<json::Document> data = json::Document::Parse(env->data.bytes);
  ASSERT_TRUE(data);
  // Exactly two members: with runtimes and spend both found, there is no room for a third topic.
  EXPECT_EQ(data->root().size(), 2u) << env->data.bytes;
  EXPECT_TRUE(data->root().Get("runtimes").IsObject()) << env->data.bytes;
  auto sp = json::Decode<wire::Spend>(snap->spend.bytes);
  ASSERT_TRUE(sp) << sp.error().text();
  int rows = 0;
  for (const wire::SpendRow& row : sp->by_model) {
    if (row.model != "claude-opus-5") continue;
    ++rows;
    EXPECT_EQ(row.tokens, (wire::Tokens{1000000, 2000, 3, 4})) << row.window;
    ASSERT_TRUE(row.cost);
    EXPECT_EQ(row.cost->billing_basis, "list_price_valuation");
  }
  // The checks in the loop would pass on a table without this model. The count of three, for
  // today, session and week, rules that out.
  EXPECT_EQ(rows, 3);
}

// The process the caller waits on ends only once the report's writes and
// close have: a caller that reads only standard output (standard error to a
// file, as at a terminal) has the whole answer and status, nothing is left
// running when it has them, and the file already holds the close's stages;
// the next run reads the index copy the first one left.
TEST_F(UsageVerb, TheCallerHasTheAnswerOnceTheCloseHasEnded) {
  // On Linux this makes orphaned descendants children of the test process instead of init's.
  // Without it, a process the verb left behind could not be seen by wait. The setting lasts for
  // the rest of this process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string err_path = h_.home() + "/usage-err.txt";
  // What the verb left running would be handed to this process as it ended.
  auto leftovers = [] {
    // Waits until there are no children left and counts those it reaped. UsageErrTo has already
    // reaped the verb itself, so a count above zero means something outlived it.
    int n = 0;
    while (::wait(nullptr) > 0) ++n;
    return n;
  };
  auto slurp = [&] {
    std::ifstream in(err_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  std::string first;
  ASSERT_EQ(UsageErrTo(err_path, &first), 0) << slurp();
  auto env = json::Decode<wire::Envelope>(first);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->type, "snapshot");
  EXPECT_EQ(leftovers(), 0);
  std::string err = slurp();
  EXPECT_NE(err.find("stage     index rows "), std::string::npos) << err;
  EXPECT_NE(err.find("stage engine close "), std::string::npos) << err;
  // A line starting with the program's name would be an error or warning; the stages are the
  // expected content of this file.
  EXPECT_EQ(err.find("kesh:"), std::string::npos) << err;

  // Same home, so the index the first run wrote is there. The stages must now name index entries
  // and no longer index rows.
  std::string second;
  ASSERT_EQ(UsageErrTo(err_path, &second), 0) << slurp();
  EXPECT_EQ(leftovers(), 0);
  err = slurp();
  EXPECT_NE(err.find("stage     index entries "), std::string::npos) << err;
  EXPECT_EQ(err.find("index rows"), std::string::npos) << err;
  EXPECT_NE(err.find("stage engine close "), std::string::npos) << err;
}

}  // namespace
}  // namespace kesh::cli

namespace kesh::cli {
namespace {

// The same spend rows while the daemon runs: the verb builds its own
// engine either way.
TEST_F(UsageVerb, TheSameSpendRowsWithTheDaemonRunning) {
  // Expectations are used here because an assertion cannot return from a lambda that yields a
  // value. A failed decode gives an empty list instead.
  auto rows = [&] {
    testing::ProgramResult r = Usage({"--no-refresh", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto env = json::Decode<wire::Envelope>(r.out);
    if (!env) return std::vector<wire::SpendRow>{};
    auto snap = json::Decode<UsageSnapshot>(env->data.bytes);
    auto sp = snap ? json::Decode<wire::Spend>(snap->spend.bytes) : Result<wire::Spend>(Fail(Error("none")));
    return sp ? sp->by_model : std::vector<wire::SpendRow>{};
  };
  const std::vector<wire::SpendRow> alone = rows();
  // Two failed runs would both give empty lists and compare equal, so the first answer has to hold
  // rows before it can serve as the reference.
  ASSERT_FALSE(alone.empty());
  auto d = h_.Daemon();
  // The second run must start after the daemon is serving; earlier, it would only repeat the case
  // without one.
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  EXPECT_EQ(rows(), alone);
  e2e::StopAndExpectDrain(*d);
}

// A session bound to an agent through the hook's environment, with
// transcript records of two models: the agent's seven-day spend.
TEST(AgentSpendVerb, AgentsCarryTheirSevenDaySpend) {
  Home h;
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);
  // The file is named after the session id that its records and the hook payload both carry. That
  // id is what ties the spend to the session, and the session to the agent.
  const std::string transcript = h.home() + "/.claude/projects/-repo/bound-1.jsonl";
  const Time at = Now() - 2 * kSecond;
  UsageWrite(transcript, Assistant("bound-1", "m1", "claude-opus-5", at, 1000000, 0) +
                             Assistant("bound-1", "m2", "claude-haiku-4-5-20251001", at, 1000000, 0));
  // The agent's name reaches the hook through the environment and not the payload. The hook has to
  // run before the agents verb, or there is no binding to report.
  testing::ProgramResult r = h.Kesh(
      {"hook", "SessionStart", "--runtime", "claude_code"},
      R"({"session_id":"bound-1","cwd":")" + cwd +
          R"(","source":"startup","model":"claude-opus-5","transcript_path":")" + transcript + R"("})",
      {"KESH_AGENT=builder"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = h.Kesh({"agents", "--no-refresh", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = json::Decode<wire::Envelope>(r.out);
  ASSERT_TRUE(env) << env.error().text();
  auto agents = json::Decode<wire::Agents>(env->data.bytes);
  ASSERT_TRUE(agents) << agents.error().text() << env->data.bytes;
  ASSERT_EQ(agents->agents.size(), 1u) << env->data.bytes;
  const wire::Agent& a = agents->agents[0];
  ASSERT_TRUE(a.spend) << env->data.bytes;
  const wire::AgentSpend& s = *a.spend;
  EXPECT_EQ(s.window, "7d");
  EXPECT_EQ(s.sessions, 1);
  // The sum of both records: twice 1,000,000 input, twice 3 cache reads, twice 4 cache writes.
  EXPECT_EQ(s.tokens, (wire::Tokens{2000000, 0, 6, 8}));
  // This transcript is the whole of the machine's spend, so the machine total equals the agent's
  // and the share is 1.
  EXPECT_EQ(s.machine_tokens, s.tokens);
  ASSERT_TRUE(s.cost);
  EXPECT_DOUBLE_EQ(s.cost->amount, 6.0);  // 5.00 opus + 1.00 haiku, cache tokens under a cent
  EXPECT_EQ(s.share, 1);
  ASSERT_EQ(s.models.size(), 2u);
  // The order of the two models is left open. Whichever entry is the opus one must be marked as
  // the top priced, its input costing 5.00 per million against 1.00 for haiku.
  EXPECT_TRUE(s.models[0].model == "claude-opus-5" ? s.models[0].top_priced : s.models[1].top_priced);
  EXPECT_TRUE(s.source.starts_with("transcript usage records of 1 session bound to this agent in "
                                   "the 7 days ending now"))
      << s.source;
}

}  // namespace
}  // namespace kesh::cli

namespace kesh::cli {
namespace {

// The full build hands the agent rows the runtimes topic: a session with no
// activity since a reading that puts its runtime at the limit reads capped.
TEST(CappedRows, ASessionWithNoActivitySinceALimitReadingReadsCapped) {
  Home h;
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);
  // A real user's HOME: without the tree the session reads as disconnected.
  std::filesystem::create_directories(h.home() + "/.claude/projects");
  testing::ProgramResult r = h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                                    e2e::StartPayload("capped-1", cwd));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The reading must be later than the session's last activity for the session to count as capped.
  // The reading is stored in whole milliseconds, so the pause keeps the two from landing on the
  // same one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Time now = Now();
  // Written after the hook with the time taken after the pause. The window is full at 100 percent
  // and its reset lies 2 hours ahead, so the limit still holds when the verb runs.
  UsageWrite(h.home() + "/.claude.json",
             fmt::format(R"({{"cachedUsageUtilization": {{"fetchedAtMs": {}, "utilization": {{"limits": [
  {{"kind": "session", "percent": 100, "severity": "critical", "resets_at": "{}"}}]}}}}}})",
                         UnixMilli(now), FormatRFC3339(now + 2 * kHour)));
  r = h.Kesh({"sessions", "--no-refresh", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = json::Decode<wire::Envelope>(r.out);
  ASSERT_TRUE(env) << env.error().text();
  auto ses = json::Decode<wire::Sessions>(env->data.bytes);
  ASSERT_TRUE(ses) << ses.error().text();
  ASSERT_EQ(ses->sessions.size(), 1u) << env->data.bytes;
  // Both the state and its evidence are checked: the detail has to name the 5-hour window, which
  // shows that the cap came from this reading.
  EXPECT_EQ(ses->sessions[0].status.state, "capped") << env->data.bytes;
  EXPECT_TRUE(ses->sessions[0].status.evidence.detail.starts_with("Claude 5-hour window at 100%"))
      << env->data.bytes;
}

}  // namespace
}  // namespace kesh::cli
