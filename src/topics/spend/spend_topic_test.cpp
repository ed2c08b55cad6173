/*
 * Checks how spend figures are made: SpendBounds turns plan-limit readings into time windows per
 * runtime, FoldSpend adds token samples and the tally into those windows and prices them, and
 * SortRows orders the rows. The fold tests fill a SpendFoldInputs by hand, with bounds taken at
 * 10:00 UTC on 8 June 2026, and compare the resulting rows, bounds and newest sample time with
 * worked figures. The inputs take the addresses of the table, samples, tally and index, so those
 * locals must stay alive until FoldSpend returns. The fixture pins the process to UTC, because
 * "today" is expected to run between UTC midnights.
 */
#include "topics/spend/spend_topic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "limits/limits.h"
#include "sessioncost/session_tally.h"
#include "topics/runtimes/limits.h"
#include "txindex/store.h"

namespace kesh::engine {
namespace {

using sessioncost::RoundCents;
using upkeep::UpkeepView;
using topics::runtimes::BillingBasis;
using topics::spend::FoldSpend;
using topics::spend::SlotOverlaps;
using topics::spend::SortRows;
using topics::spend::SpendBound;
using topics::spend::SpendBounds;
using topics::spend::SpendFold;
using topics::spend::SpendFoldInputs;
using topics::spend::WindowRank;

Time SpAt(std::string_view s) { return ParseRFC3339(s).value(); }

// Prices are per million tokens: 1,000,000 input tokens of claude-opus-5 come to 5.00. The haiku
// entry is the one unverified price, which the verification checks below rely on. The entries
// leave "unknown" unpriced, and gpt-6 is priced under codex alone.
prices::Table SpTable(std::string_view currency = "USD") {
  // The currency is joined in outside the raw string so that a test can price in something other
  // than USD.
  std::string text = "effective = \"2026-06-01\"\ncurrency = \"" + std::string(currency) + "\"\n" + R"(
[[model]]
runtime = "claude"
model = "claude-opus-5"
input = 5
output = 25
verified = true
[[model]]
runtime = "claude"
model = "claude-haiku-4-5"
input = 1
output = 5
verified = false
[[model]]
runtime = "codex"
model = "gpt-6"
input = 1
output = 10
verified = true
)";
  // The file name and the effective date come back in the missing-price sentence, as
  // "prices.toml@2026-06-01", so changing either one changes expected strings below.
  return prices::Parse(text, "/p/prices.toml").value();
}

// Fills the sample by position, and the two trailing counts stay zero, so the costs expected below
// come from input and output tokens alone.
txindex::Sample SpSample(std::string rt, std::string model, std::string session, std::string_view at,
                  int64_t input, int64_t output = 0) {
  return txindex::Sample{std::move(rt), std::move(model), std::move(session), SpAt(at), input, output, 0, 0};
}

// Takes the reset time as raw text rather than a Time, so that a test can pass one that does not
// parse.
limits::ClaudeLimit SpLim(std::string kind, std::string resets) {
  limits::ClaudeLimit l;
  l.Kind = std::move(kind);
  l.ResetsAt = std::move(resets);
  return l;
}

// Saves, replaces and restores TZ around each test, because the variable belongs to the whole
// process and would otherwise leak into tests that run later in the same binary.
class SpendTopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv runs, since the pointer from getenv may no
    // longer be valid once the environment changes.
    if (const char* tz = getenv("TZ")) was_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library keeps its own copy of the zone, and tzset makes it read TZ again. TearDown
    // needs the same call after putting the old value back.
    tzset();
  }
  void TearDown() override {
    // An empty optional means TZ was not set at all, which is different from set but empty, so
    // that case removes the variable instead of writing "".
    if (was_) setenv("TZ", was_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> was_;
};

TEST_F(SpendTopicTest, BoundsFromTheReadings) {
  const Time now = SpAt("2026-06-08T10:00:00Z");
  struct Case {
    std::string name;
    std::optional<limits::Claude> claude;
    std::optional<limits::Codex> codex;
    std::vector<std::string> want;  // runtime/window from–to
  };
  limits::Claude two_sessions;
  // The unparsable weekly_all entry must not produce a window, so the week comes from SevenDay: 10
  // June minus seven days is 3 June. Of the two sessions, the one resetting at 12:30:00.5 is used,
  // and five hours earlier is 07:30:00.5. The half second checks that fractions survive.
  two_sessions.Limits = {SpLim("session", "2026-06-08T11:00:00Z"), SpLim("weekly_all", "bad"),
                         SpLim("session", "2026-06-08T12:30:00.5Z")};
  two_sessions.SevenDay = limits::ClaudeWindow{.ResetsAt = "2026-06-10T00:00:00Z"};
  limits::Claude fixed_only;
  fixed_only.FiveHour = limits::ClaudeWindow{.ResetsAt = "2026-06-08T13:00:00Z"};
  limits::Codex codex;
  codex.Obs = codextx::Observation{};
  // 1780920000 is 12:00 UTC on 8 June 2026, so a length of 300 minutes puts the start of the
  // session at 07:00.
  codex.Obs->Limits.Primary = codextx::Limit{.WindowMinutes = 300, .ResetsAt = 1780920000};
  codex.Obs->Limits.Secondary = codextx::Limit{.WindowMinutes = 10080, .ResetsAt = 1781300000};
  limits::Codex unplaced;
  unplaced.Obs = codextx::Observation{};
  // The reset time is valid but the length is zero, so no start can be worked out and the reading
  // has to add no window.
  unplaced.Obs->Limits.Primary = codextx::Limit{.WindowMinutes = 0, .ResetsAt = 1780920000};
  const std::vector<Case> cases = {
      {"no readings", std::nullopt, std::nullopt, {"claude/today", "codex/today"}},
      // The later session entry wins; the week falls back to the fixed window.
      {"two session entries", two_sessions, std::nullopt,
       {"claude/today", "codex/today", "claude/week 2026-06-03T00:00:00Z",
        "claude/session 2026-06-08T07:30:00.5Z"}},
      {"fixed windows only", fixed_only, std::nullopt,
       {"claude/today", "codex/today", "claude/session 2026-06-08T08:00:00Z"}},
      {"codex week before session", std::nullopt, codex,
       {"claude/today", "codex/today", "codex/week", "codex/session"}},
      {"codex window of no length", std::nullopt, unplaced, {"claude/today", "codex/today"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null pointer stands for a runtime without a reading. Both runtimes still get their "today"
    // bound in that case.
    auto got = SpendBounds(now, c.claude ? &*c.claude : nullptr, c.codex ? &*c.codex : nullptr);
    std::vector<std::string> names;
    for (const SpendBound& b : got) {
      std::string n = b.runtime + "/" + b.window;
      // The start is added for Claude's plan windows alone. The ends and lengths of the Codex
      // windows are checked after the loop.
      if (b.window != "today" && b.runtime == "claude") n += " " + FormatRFC3339Nano(b.bounds.From);
      names.push_back(n);
    }
    EXPECT_EQ(names, c.want);
  }
  // Positions follow the order checked above: both "today" bounds, then week, then session. The
  // longer window comes before the shorter one here, while SortRows places session rows ahead of
  // week rows.
  auto cx = SpendBounds(now, nullptr, &codex);
  ASSERT_EQ(cx.size(), 4u);
  EXPECT_EQ(cx[2].bounds.To - cx[2].bounds.From, 10080 * kMinute);
  EXPECT_EQ(cx[3].bounds.To, FromUnix(1780920000));
  EXPECT_EQ(cx[0].bounds.From, SpAt("2026-06-08T00:00:00Z"));
  EXPECT_EQ(cx[0].bounds.To, SpAt("2026-06-09T00:00:00Z"));
}

// The basis depends on the runtime's own reading: a Codex observation does not help Claude, and a
// Codex reading without an observation counts as unknown. A runtime word other than the two known
// ones, such as "claude_code", is unknown even when both readings are present.
TEST_F(SpendTopicTest, BillingBasisOfEachRuntime) {
  limits::Claude pct;
  limits::Claude dollars;
  // Zero dollars used is still a published dollar figure, so its presence, not its size, selects
  // "plan_dollars".
  dollars.SevenDay = limits::ClaudeWindow{.UsedDollars = 0.0};
  limits::Codex no_obs;
  limits::Codex obs;
  obs.Obs = codextx::Observation{};
  struct Case {
    std::string runtime;
    const limits::Claude* claude;
    const limits::Codex* codex;
    std::string basis;
  };
  for (const Case& c : std::vector<Case>{{"claude", nullptr, &obs, "unknown"},
                                         {"claude", &pct, nullptr, "list_price_valuation"},
                                         {"claude", &dollars, nullptr, "plan_dollars"},
                                         {"codex", &pct, &no_obs, "unknown"},
                                         {"codex", nullptr, &obs, "list_price_valuation"},
                                         {"claude_code", &pct, &obs, "unknown"}}) {
    SCOPED_TRACE(c.runtime + " " + c.basis);
    EXPECT_EQ(BillingBasis(c.runtime, c.claude, c.codex).first, c.basis);
  }
  EXPECT_EQ(BillingBasis("claude", nullptr, nullptr).second,
            "the plan's limits could not be read, so it is not known whether these tokens are billed");
  EXPECT_EQ(BillingBasis("claude", &pct, nullptr).second,
            "the plan limits usage in percentages and publishes no dollar limit: this is what these "
            "tokens would have cost at API list prices, not money billed");
}

TEST_F(SpendTopicTest, SlotOverlapAndRanks) {
  // The slot is given by its start and has a length: it reaches past 09:50 but not beyond 10:00. A
  // window that opens at 10:00 therefore misses it, and so does one that ends at 09:45, because
  // the end of a window is exclusive. Default bounds overlap nothing.
  const Time slot = SpAt("2026-06-08T09:45:00Z");
  windows::Bounds from950{SpAt("2026-06-08T09:50:00Z"), SpAt("2026-06-08T12:00:00Z"), "", true};
  windows::Bounds from1000{SpAt("2026-06-08T10:00:00Z"), SpAt("2026-06-08T12:00:00Z"), "", true};
  windows::Bounds ends945{SpAt("2026-06-08T08:00:00Z"), slot, "", true};
  EXPECT_TRUE(SlotOverlaps(slot, from950));
  EXPECT_FALSE(SlotOverlaps(slot, from1000));
  EXPECT_FALSE(SlotOverlaps(slot, ends945));
  EXPECT_FALSE(SlotOverlaps(slot, windows::Bounds{}));
  EXPECT_EQ(WindowRank("today"), 0);
  EXPECT_EQ(WindowRank("session"), 1);
  EXPECT_EQ(WindowRank("week"), 2);
  // A window name outside the three known ones ranks after them.
  EXPECT_EQ(WindowRank("month"), 3);
  // The initialiser order is runtime, model, window, while the strings compared below read
  // runtime, window, model, which is also the sort order. Window names sort by rank, not by
  // alphabet, so "today" comes before "session".
  std::vector<wire::SpendRow> rows = {{"codex", "b", "week"},   {"claude", "b", "week"},
                                      {"codex", "a", "today"},  {"claude", "z", "session"},
                                      {"claude", "a", "today"}, {"claude", "b", "today"}};
  SortRows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.runtime + "/" + r.window + "/" + r.model);
  EXPECT_EQ(order, (std::vector<std::string>{"claude/today/a", "claude/today/b", "claude/session/z",
                                             "claude/week/b", "codex/today/a", "codex/week/b"}));
}

// With no samples, index or tally the fold still lists the window names and the two "today"
// bounds, but makes no zero-filled rows or totals. The newest time stays zero.
TEST_F(SpendTopicTest, EmptyFold) {
  prices::Table t = SpTable();
  SpendFoldInputs in;
  in.bounds = SpendBounds(SpAt("2026-06-08T10:00:00Z"), nullptr, nullptr);
  in.table = &t;
  SpendFold f = FoldSpend(in);
  EXPECT_EQ(f.spend.windows, (std::vector<std::string>{"today", "week", "session"}));
  EXPECT_TRUE(f.spend.by_model.empty());
  EXPECT_TRUE(f.spend.totals_by_runtime.empty());
  EXPECT_EQ(f.spend.window_bounds.size(), 2u);
  EXPECT_TRUE(IsZero(f.newest));
}

// Samples of a session named in tallied count under "session", while for "today" and "week" the
// tally takes their place. For claude-opus-5 this gives 1,000,000 + 100 = 1,000,100 today and this
// week, and 7 in the session. Adding both sources to one window would count the same work twice.
TEST_F(SpendTopicTest, FoldCountsSamplesAndTallyPerWindow) {
  prices::Table t = SpTable("EUR");
  limits::Claude c;
  c.Limits = {SpLim("session", "2026-06-08T12:00:00Z"), SpLim("weekly_all", "2026-06-12T00:00:00Z")};
  std::vector<txindex::Sample> samples = {
      // Today and the week, not the session (which starts at 07:00).
      SpSample("claude", "claude-opus-5", "a", "2026-06-08T06:00:00Z", 1000000),
      // Today, week and session; unverified haiku.
      SpSample("claude", "claude-haiku-4-5-20251001", "a", "2026-06-08T09:00:00Z", 1000000, 1000000),
      // A tallied session: only under "session".
      SpSample("claude", "claude-opus-5", "t", "2026-06-08T09:30:00Z", 7),
      // No model: "unknown", and no price.
      SpSample("claude", "", "a", "2026-06-08T09:40:00Z", 3),
      // No runtime word: counted nowhere.
      SpSample("", "claude-opus-5", "a", "2026-06-08T09:40:00Z", 99),
      // Codex has no reading: only its today.
      SpSample("codex", "gpt-6", "x", "2026-06-08T11:00:00Z", 2000000),
  };
  // The tally is keyed by slot start and model. Its 100 tokens at 09:45 lie within the session's
  // hours too, yet they must not appear in the session row.
  UpkeepView tally = {{{SpAt("2026-06-08T09:45:00Z"), "claude-opus-5"}, wire::Tokens{100, 0, 0, 0}}};
  SpendFoldInputs in;
  in.bounds = SpendBounds(SpAt("2026-06-08T10:00:00Z"), &c, nullptr);
  in.samples = &samples;
  in.tallied = {"t"};
  in.tally = &tally;
  in.table = &t;
  // Returns the basis first and the note second. The note carries the runtime, so the checks below
  // can tell that the callback was asked about the right one.
  in.billing = [](const std::string& rt) {
    return std::pair<std::string, std::string>{rt == "claude" ? "list_price_valuation" : "unknown",
                                               "note " + rt};
  };
  SpendFold f = FoldSpend(in);
  std::vector<std::string> got;
  for (const auto& r : f.spend.by_model) {
    // std::to_string gives six decimals, and five characters keep "6.000" of "6.000000". A row
    // without a cost shows its reason instead, so one string covers both outcomes.
    std::string cell = r.cost ? std::to_string(r.cost->amount).substr(0, 5) + " " + r.cost->currency
                              : r.cost_unavailable_reason;
    got.push_back(r.runtime + "/" + r.window + "/" + r.model + " " + std::to_string(r.tokens.input) +
                  " " + cell);
  }
  // The dated haiku name is priced from the undated table entry: 1,000,000 input at 1 plus
  // 1,000,000 output at 5 makes 6. The extra 100 opus tokens add 0.0005, which rounding to cents
  // removes.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "claude/today/claude-haiku-4-5-20251001 1000000 6.000 EUR",
                     "claude/today/claude-opus-5 1000100 5.000 EUR",
                     "claude/today/unknown 3 no price for claude/unknown in prices.toml@2026-06-01",
                     "claude/session/claude-haiku-4-5-20251001 1000000 6.000 EUR",
                     "claude/session/claude-opus-5 7 0.000 EUR",
                     "claude/session/unknown 3 no price for claude/unknown in prices.toml@2026-06-01",
                     "claude/week/claude-haiku-4-5-20251001 1000000 6.000 EUR",
                     "claude/week/claude-opus-5 1000100 5.000 EUR",
                     "claude/week/unknown 3 no price for claude/unknown in prices.toml@2026-06-01",
                     "codex/today/gpt-6 2000000 2.000 EUR",
                 }));
  // The newest sample is an hour after the 10:00 at which the bounds were taken. It counts because
  // "today" runs to the next midnight, not up to now.
  EXPECT_EQ(f.newest, SpAt("2026-06-08T11:00:00Z"));
  ASSERT_EQ(f.spend.totals_by_runtime.size(), 4u);
  const wire::SpendRow& today = f.spend.totals_by_runtime[0];
  EXPECT_EQ(today.window, "today");
  // 1,000,000 + 1,000,100 + 3 = 2,000,103. The unpriced tokens remain in the token total, but a
  // single row without a price withholds the cost of the whole total, so a partial sum is not
  // shown as if it were complete.
  EXPECT_EQ(today.tokens.input, 2000103);
  EXPECT_FALSE(today.cost);
  EXPECT_EQ(today.cost_unavailable_reason, "no price for claude/unknown in prices.toml@2026-06-01");
  const wire::SpendRow& codex = f.spend.totals_by_runtime[3];
  ASSERT_TRUE(codex.cost);
  EXPECT_EQ(codex.cost->currency, "USD");
  EXPECT_DOUBLE_EQ(codex.cost->amount, 2.0);
  EXPECT_TRUE(codex.cost->price_verified);
  EXPECT_EQ(codex.cost->billing_basis, "unknown");
  EXPECT_EQ(codex.cost->billing_note, "note codex");
  EXPECT_EQ(f.spend.by_model[0].cost->billing_basis, "list_price_valuation");
  ASSERT_EQ(f.spend.window_bounds.size(), 4u);
  EXPECT_EQ(f.spend.window_bounds[3].note,
            "the plan's 5-hour session window — start assumed at resets_at − 5 h");
}

// A sample counts only inside its own runtime's bounds, the first instant
// of the earliest in and the end of the latest out.
TEST_F(SpendTopicTest, FoldLeavesSamplesOutsideEveryBound) {
  prices::Table t = SpTable();
  limits::Claude c;
  // The week runs from 5 June 00:00 to 12 June 00:00, and the sample times sit on and just beside
  // those two instants.
  c.Limits = {SpLim("session", "2026-06-08T12:00:00Z"), SpLim("weekly_all", "2026-06-12T00:00:00Z")};
  std::vector<txindex::Sample> samples = {
      SpSample("claude", "claude-opus-5", "a", "2026-06-04T23:59:59Z", 1),
      SpSample("claude", "claude-opus-5", "a", "2026-06-05T00:00:00Z", 10),
      SpSample("claude", "claude-opus-5", "a", "2026-06-11T23:59:59Z", 100),
      SpSample("claude", "claude-opus-5", "a", "2026-06-12T00:00:00Z", 1000),
      // Inside Claude's week, outside Codex's only window.
      SpSample("codex", "gpt-6", "x", "2026-06-06T00:00:00Z", 5),
  };
  SpendFoldInputs in;
  in.bounds = SpendBounds(SpAt("2026-06-08T10:00:00Z"), &c, nullptr);
  in.samples = &samples;
  in.table = &t;
  SpendFold f = FoldSpend(in);
  std::vector<std::string> got;
  for (const auto& r : f.spend.by_model) {
    got.push_back(r.runtime + "/" + r.window + "/" + r.model + " " + std::to_string(r.tokens.input));
  }
  // 10 + 100 = 110. No "today" or "session" row appears, because no sample falls on 8 June. The
  // input counts are powers of ten, so the sum shows which samples were let in.
  EXPECT_EQ(got, (std::vector<std::string>{"claude/week/claude-opus-5 110"}));
  EXPECT_EQ(f.newest, SpAt("2026-06-11T23:59:59Z"));
}

// Read from the index file by file, where runs of one session and model
// alternate, the fold is the one of the samples gathered and sorted.
TEST_F(SpendTopicTest, FoldFromTheIndexIsTheFoldOfItsSamples) {
  prices::Table t = SpTable();
  limits::Claude c;
  c.Limits = {SpLim("session", "2026-06-08T12:00:00Z"), SpLim("weekly_all", "2026-06-12T00:00:00Z")};
  // The counts are distinct powers of two, so a wrong sum tells exactly which samples were gained
  // or lost. The empty last file checks that a file without samples changes nothing.
  const std::vector<std::vector<txindex::Sample>> files = {
      {SpSample("claude", "claude-opus-5", "a", "2026-06-08T06:00:00Z", 1),
       SpSample("claude", "claude-opus-5", "a", "2026-06-08T09:00:00Z", 2),
       SpSample("claude", "claude-haiku-4-5", "a", "2026-06-08T09:10:00Z", 4),
       SpSample("claude", "claude-opus-5", "a", "2026-06-07T09:10:00Z", 8),
       // The tallied session between two runs of an untallied one.
       SpSample("claude", "claude-opus-5", "t", "2026-06-08T09:20:00Z", 16),
       SpSample("claude", "claude-opus-5", "a", "2026-06-08T09:30:00Z", 32),
       SpSample("claude", "", "a", "2026-06-08T09:40:00Z", 64),
       SpSample("claude", "unknown", "a", "2026-06-08T09:41:00Z", 128),
       SpSample("claude", "", "a", "2026-06-08T09:42:00Z", 256)},
      {SpSample("claude", "claude-opus-5", "t", "2026-06-08T08:00:00Z", 512),
       SpSample("claude", "claude-haiku-4-5", "t", "2026-06-08T09:00:00Z", 1024),
       SpSample("", "claude-opus-5", "t", "2026-06-08T09:00:00Z", 2048)},
      {SpSample("codex", "gpt-6", "x", "2026-06-08T11:00:00Z", 4096),
       SpSample("codex", "gpt-6", "x", "2026-06-01T11:00:00Z", 8192),
       SpSample("claude", "gpt-6", "x", "2026-06-08T11:30:00Z", 16384)},
      {},
  };
  std::unique_ptr<txindex::Store> index = txindex::Store::Load(
      (std::filesystem::path(::testing::TempDir()) / "spend-fold-none.json").string());
  std::vector<txindex::Sample> all;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = "/p/" + std::to_string(i) + ".jsonl";
    txindex::FileState fs;
    fs.Path = path;
    // This copies the samples, because the same vector is read again below to build the gathered
    // list.
    fs.Samples = files[i];
    index->Put(path, std::move(fs));
    all.insert(all.end(), files[i].begin(), files[i].end());
  }
  // A stable sort keeps samples with the same time in the order of their files.
  std::stable_sort(all.begin(), all.end(),
                   [](const txindex::Sample& a, const txindex::Sample& b) { return a.At < b.At; });
  // The two folds differ in where the samples come from and in nothing else. Session "t" is marked
  // as tallied but no tally is given, so its tokens are simply missing from "today" and "week".
  auto fold = [&](bool from_index) {
    SpendFoldInputs in;
    in.bounds = SpendBounds(SpAt("2026-06-08T10:00:00Z"), &c, nullptr);
    if (from_index) in.index = index.get();
    else in.samples = &all;
    in.tallied = {"t"};
    in.table = &t;
    return FoldSpend(in);
  };
  const SpendFold want = fold(false);
  const SpendFold got = fold(true);
  EXPECT_EQ(got.spend, want.spend);
  EXPECT_EQ(got.newest, want.newest);
  // The gathered fold itself: the tallied session only under "session",
  // the empty model beside the one named "unknown".
  std::map<std::string, int64_t> cells;
  // Reading a missing key from the map gives 0, so an absent row fails the comparison below
  // instead of ending the test.
  for (const wire::SpendRow& r : want.spend.by_model)
    cells[r.runtime + "/" + r.window + "/" + r.model] = r.tokens.input;
  EXPECT_EQ(cells["claude/today/claude-opus-5"], 1 + 2 + 32);
  // The sample of 1 is left out because 06:00 is before the session's start at 07:00. The 16 and
  // 512 belong to the tallied session and so appear here alone.
  EXPECT_EQ(cells["claude/session/claude-opus-5"], 2 + 16 + 32 + 512);
  EXPECT_EQ(cells["claude/week/claude-opus-5"], 1 + 2 + 8 + 32);
  EXPECT_EQ(cells["claude/today/unknown"], 64 + 128 + 256);
  EXPECT_EQ(cells["claude/session/claude-haiku-4-5"], 4 + 1024);
  // This model has no price under claude, yet its tokens are still counted, and apart from those
  // of the same model under codex.
  EXPECT_EQ(cells["claude/today/gpt-6"], 16384);
  EXPECT_EQ(cells["codex/today/gpt-6"], 4096);
}

TEST_F(SpendTopicTest, TotalsAreVerifiedOnlyWhenEveryRowIs) {
  prices::Table t = SpTable();
  std::vector<txindex::Sample> samples = {
      SpSample("claude", "claude-opus-5", "a", "2026-06-08T06:00:00Z", 1),
      SpSample("claude", "claude-haiku-4-5", "a", "2026-06-08T06:00:00Z", 2500000),
  };
  SpendFoldInputs in;
  in.bounds = SpendBounds(SpAt("2026-06-08T10:00:00Z"), nullptr, nullptr);
  in.samples = &samples;
  in.table = &t;
  SpendFold f = FoldSpend(in);
  ASSERT_EQ(f.spend.totals_by_runtime.size(), 1u);
  const auto& total = *f.spend.totals_by_runtime[0].cost;
  // One unverified row, haiku, is enough to make the total unverified, although the opus price is
  // verified.
  EXPECT_FALSE(total.price_verified);
  // 2.50 + 0.00 (one token, still a cost).
  EXPECT_DOUBLE_EQ(total.amount, 2.5);
  // No billing callback was set, and the basis then reads "unknown".
  EXPECT_EQ(total.billing_basis, "unknown");
  // Models sort by name, so index 1 is opus. Its single token costs 0.000005, which rounds to 0
  // but must remain a present cost and not turn into a missing one.
  ASSERT_TRUE(f.spend.by_model[1].cost);
  EXPECT_DOUBLE_EQ(f.spend.by_model[1].cost->amount, 0);
}

TEST(SpendTopicRounding, HalfUpToCents) {
  // 1.0049 must become 1.00: rounding first to 1.005 and then to cents would wrongly give 1.01.
  // The 0.005 case fixes that an exact half goes up.
  for (auto [in, want] : std::vector<std::pair<double, double>>{{0.004, 0}, {0.005, 0.01}, {12.5, 12.5},
                                                                {1.0049, 1.0}}) {
    SCOPED_TRACE(in);
    EXPECT_DOUBLE_EQ(RoundCents(in), want);
  }
}

}  // namespace
}  // namespace kesh::engine
