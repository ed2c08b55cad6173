/*
 * Tests the state file through real files in a temporary folder, then the words for a miss, then
 * Job::Pass. The state tests write a file by hand or with writeState and read it back, so reader
 * and writer are checked against each other as well as against fixed text. The draw counts and the
 * words are tables of cases compared with plain values. The last test takes one Job through a bad
 * file, its repair and two walks, and its steps depend on that order.
 */
#include "strips/state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "strips/job.h"
#include "strips/words.h"
#include "testing/temp_dir.h"

namespace kesh::strips {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

TEST(StripsState, MissingFileIsEmptyAndAbsent) {
  TempDir dir;
  Result<ReadAnswer> r = ReadState(dir.path());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->exists);
  EXPECT_EQ(r->state, State{});
}

TEST(StripsState, ReadsKnownMembersAndPassesUnknownOnes) {
  TempDir dir;
  // The unknown members shiny and extra have to be passed over, and a null attempts has to read as
  // an empty list, since that is how writeState stores one.
  WriteFile(StatePath(dir.path()), R"({"cursor": 7, "shiny": [1, 2],
    "rows": [{"plan": "P-1", "step": "m1", "k": 1, "file": "/s/P-1/m1.jpg", "seconds": 12,
              "session": "th-1", "at": "2026-03-04T10:00:00+01:00", "account": "chatgpt", "extra": 1}],
    "missed": [{"plan": "P-2", "step": "m2", "kind": "cap", "n": 6, "at": "2026-03-04T09:00:00Z"}],
    "attempts": null, "fails_in_row": 2, "last_draw": "last draw: P-1/m1 drawn"})");
  Result<ReadAnswer> r = ReadState(dir.path());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->exists);
  EXPECT_EQ(r->state.cursor, 7);
  ASSERT_EQ(r->state.rows.size(), 1u);
  EXPECT_EQ(r->state.rows[0].account, "chatgpt");
  // 10:00 at +01:00 is 09:00 UTC, which is 1772614800, so the offset has to be applied.
  EXPECT_EQ(r->state.rows[0].at, FromUnix(1772614800));
  ASSERT_EQ(r->state.missed.size(), 1u);
  EXPECT_EQ(r->state.missed[0].n, 6);
  EXPECT_TRUE(r->state.attempts.empty());
  EXPECT_EQ(r->state.last_draw, "last draw: P-1/m1 drawn");
}

TEST(StripsState, TruncatedFilesDoNotRead) {
  TempDir dir;
  const std::string whole = R"({"cursor": 1, "rows": [{"plan": "P-1", "step": "m", "k": 1}]})";
  // n stays below the full length of 61, so each text is cut short: 1, 8, 15 and so on up to 57
  // bytes.
  for (size_t n = 1; n < whole.size(); n += 7) {
    SCOPED_TRACE(n);
    WriteFile(StatePath(dir.path()), whole.substr(0, n));
    Result<ReadAnswer> r = ReadState(dir.path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("strips: " + StatePath(dir.path()) + " does not read: "), std::string::npos)
        << r.error().text();
  }
}

TEST(StripsState, KeptIsTheLargerOfPicturesAndRows) {
  TempDir dir;
  // Makes n rows for P-1 and one more for P-9, so a count that ignored the plan would come out one
  // too high.
  auto rows = [](int n) {
    State st;
    for (int i = 0; i < n; ++i) st.rows.push_back(Row{.plan = "P-1", .step = "m"});
    st.rows.push_back(Row{.plan = "P-9", .step = "m"});
    return st;
  };
  // Only the first three names count: notes.txt and m4.png have another ending, xm5.jpg another
  // first letter.
  for (const char* f : {"m1.jpg", "m2.jpg", "m3.jpg", "notes.txt", "m4.png", "xm5.jpg"})
    WriteFile(PlanFolder(dir.path(), "P-1") + "/" + f, "x");
  EXPECT_EQ(Kept(dir.path(), "P-1", rows(1)), 3);
  EXPECT_EQ(Kept(dir.path(), "P-1", rows(5)), 5);
  EXPECT_EQ(Kept(dir.path(), "P-2", rows(1)), 0);  // no folder, no rows
  // P-9 has a row but no folder, so the row alone gives 1.
  EXPECT_EQ(Kept(dir.path(), "P-9", rows(0)), 1);
  EXPECT_TRUE(Drawn(rows(1), "P-1", "m"));
  EXPECT_FALSE(Drawn(rows(1), "P-1", "n"));
}

TEST(StripsState, AFreshFileHoldsTheCursorAndEmptyListsAsNullInAPrivateFolder) {
  TempDir dir;
  ASSERT_TRUE(writeState(dir.path(), State{.cursor = 7}));
  Result<std::string> text = ReadFileBounded(StatePath(dir.path()), 4096);
  ASSERT_TRUE(text) << text.error().text();
  // Empty rows and attempts are written as null, while missed, hold_until and last_draw are left
  // out when they hold nothing.
  EXPECT_EQ(*text, "{\n  \"cursor\": 7,\n  \"rows\": null,\n  \"attempts\": null,\n  \"fails_in_row\": 0\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(StatePath(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/strips").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // What is written reads back whole, and replaces the file.
  State full{.cursor = 9, .fails_in_row = 3, .hold_until = FromUnix(1772614800), .last_draw = "last draw: x"};
  full.rows.push_back(Row{.plan = "P-1", .step = "m1", .k = 1, .at = FromUnix(1772614000)});
  full.missed.push_back(Miss{.plan = "P-2", .step = "m", .kind = "cap", .n = 6, .at = FromUnix(1772614100)});
  // The 5 nanoseconds must survive the round trip, or the comparison of the whole State below
  // fails.
  full.attempts = {FromUnix(1772614000) + std::chrono::nanoseconds(5)};
  ASSERT_TRUE(writeState(dir.path(), full));
  Result<ReadAnswer> back = ReadState(dir.path());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->state, full);
  EXPECT_EQ(MissOf(full, "P-2", "m"), full.missed[0]);
  // P-2 has a miss, but for step m; plan and step both have to match.
  EXPECT_EQ(MissOf(full, "P-2", "m1"), std::nullopt);
}

TEST(StripsState, TheDrawsLeftCountTheLast24HoursAndTheBackfillLeavesTwo) {
  const Time now = FromUnix(1772614800);
  auto with = [&](int n, Time at) {
    State st;
    for (int i = 0; i < n; ++i) st.attempts.push_back(at);
    return st;
  };
  struct Case {
    const char* name;
    State st;
    int64_t left, backfill;
  };
  // The cap is 10 and a backfill leaves 2 of it, so 7 used gives 3 and 1, and 8 used gives 2 and
  // 0. The last two rows fix the edge of the window: exactly 24 hours still counts, one nanosecond
  // more does not.
  const std::vector<Case> cases = {
      {"none", State{}, 10, 8},
      {"twelve recent", with(12, now - kMinute), 0, 0},
      {"eight", with(8, now - kHour), 2, 0},
      {"seven", with(7, now - kHour), 3, 1},
      {"exactly a day old", with(10, now - 24 * kHour), 0, 0},
      {"a nanosecond older", with(10, now - 24 * kHour - std::chrono::nanoseconds(1)), 10, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DrawsLeft(c.st, now), c.left);
    EXPECT_EQ(BackfillDrawsLeft(c.st, now), c.backfill);
  }
}

TEST(StripsState, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  // A plain file where the folder belongs makes MkdirAll fail.
  WriteFile(dir.path() + "/strips", "not a folder");
  EXPECT_FALSE(writeState(dir.path(), State{}));
}

TEST(StripsWords, ACodexRecordGivesItsMissWithItsOwnLine) {
  struct Case {
    const char* name;
    std::optional<codexrec::Record> rec;
    std::string kind, detail;
  };
  // No record and a record of unknown sign-in share a kind but not a detail. A signed-out record
  // adds its Login words when it has them.
  const std::vector<Case> cases = {
      {"never checked", std::nullopt, "codex_unknown", "Codex: not checked"},
      {"not found", codexrec::Record{.State = codexrec::StateMissing}, "codex_not_found",
       "Codex: not found on this machine"},
      {"signed out, with its words", codexrec::Record{.State = codexrec::StateSignedOut, .Login = "Not logged in"},
       "codex_not_signed_in", "Codex: found, not signed in — codex login status says: Not logged in"},
      {"signed out", codexrec::Record{.State = codexrec::StateSignedOut}, "codex_not_signed_in",
       "Codex: found, not signed in"},
      {"not known", codexrec::Record{.State = codexrec::StateUnknown}, "codex_unknown",
       "Codex: found, sign-in not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Miss> m = codexMiss(c.rec ? &*c.rec : nullptr);
    ASSERT_TRUE(m);
    // The comparison covers plan, step, n and at too, so codexMiss has to leave them at their
    // defaults.
    EXPECT_EQ(*m, (Miss{.kind = c.kind, .detail = c.detail}));
    EXPECT_EQ(m->detail, c.rec ? codexrec::Line(&*c.rec) : "Codex: not checked");
  }
  const codexrec::Record in{.State = codexrec::StateSignedIn};
  EXPECT_EQ(codexMiss(&in), std::nullopt);
}

TEST(StripsWords, EachKindHasItsReasonAndSentence) {
  struct Case {
    Miss m;
    std::string reason, sentence;
  };
  // The reason can carry a detail that the sentence leaves out: held shows "until 10:11:12" in the
  // reason alone. A kind without words of its own, such as weather, gives its detail as the reason
  // and an empty sentence.
  const std::vector<Case> cases = {
      {{.kind = "cap", .n = 6}, "the cap of 6 strips is reached", "no strip — the cap of 6 strips was reached"},
      {{.kind = "held", .n = 4, .detail = "until 10:11:12"},
       "held after 4 failed draws in a row, until 10:11:12",
       "no strip — held after 4 failed draws in a row"},
      {{.kind = "held", .n = 3}, "held after 3 failed draws in a row", "no strip — held after 3 failed draws in a row"},
      {{.kind = "failed", .detail = "no picture came back"}, "no picture came back",
       "no strip — the draw failed: no picture came back"},
      {{.kind = "daily_cap", .n = 10}, "the daily cap of 10 is spent", "no strip — the daily cap of 10 draws was spent"},
      {{.kind = "switch_off"}, "the switch is off", "no strip — comic strips were turned off"},
      {{.kind = "unreadable", .detail = "x"}, "x",
       "no strip — the plan could not be read when it reached this milestone"},
      {{.kind = "codex_unknown", .detail = "Codex: not checked"}, "Codex: not checked",
       "no strip — Codex could not be asked whether it is signed in"},
      {{.kind = "codex_not_found", .detail = "d"}, "d", "no strip — Codex not found on this machine"},
      {{.kind = "codex_not_signed_in", .detail = "d"}, "d", "no strip — Codex is not signed in on this machine"},
      {{.kind = "weather", .detail = "rain"}, "rain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.kind);
    EXPECT_EQ(Words(c.m), std::make_pair(c.reason, c.sentence));
  }
}

TEST(StripsJob, PassLoadsOnceAndReportsABadFileOncePerLine) {
  TempDir dir;
  Job job;
  job.StateDir = dir.path();
  // A lone brace does not parse, so the first Pass has to report the file.
  WriteFile(StatePath(dir.path()), "{");
  auto [line, changed] = job.Pass(Context::Background());
  EXPECT_EQ(line.rfind("strips: the state file cannot be read — strips: ", 0), 0u) << line;
  EXPECT_TRUE(changed);
  // The same bad file gives the same line, which is no longer a change.
  EXPECT_EQ(job.Pass(Context::Background()), std::make_pair(line, false));

  // The file is repaired under the same Job, which has to read it on its next Pass because no load
  // has worked yet.
  WriteFile(StatePath(dir.path()), R"({"cursor": 3, "last_draw": "last draw: P-1/m failed"})");
  int walks = 0;
  job.Walk = [&](Job& j, const Context&) {
    ++walks;
    if (walks == 2) j.St().last_draw = "last draw: P-1/m drawn";
    return false;
  };
  // The line differs from the error returned before it, yet a line that comes from loading the
  // file is not reported as a change.
  EXPECT_EQ(job.Pass(Context::Background()), std::make_pair(std::string("last draw: P-1/m failed"), false));
  // A walk that moves the line is a change even when it says none.
  EXPECT_EQ(job.Pass(Context::Background()), std::make_pair(std::string("last draw: P-1/m drawn"), true));
  EXPECT_EQ(job.St().cursor, 3);
}

}  // namespace
}  // namespace kesh::strips
