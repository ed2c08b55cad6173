#include "strips/state.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(r->state.rows[0].at, FromUnix(1772614800));
  ASSERT_EQ(r->state.missed.size(), 1u);
  EXPECT_EQ(r->state.missed[0].n, 6);
  EXPECT_TRUE(r->state.attempts.empty());
  EXPECT_EQ(r->state.last_draw, "last draw: P-1/m1 drawn");
}

TEST(StripsState, TruncatedFilesDoNotRead) {
  TempDir dir;
  const std::string whole = R"({"cursor": 1, "rows": [{"plan": "P-1", "step": "m", "k": 1}]})";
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
  auto rows = [](int n) {
    State st;
    for (int i = 0; i < n; ++i) st.rows.push_back(Row{.plan = "P-1", .step = "m"});
    st.rows.push_back(Row{.plan = "P-9", .step = "m"});
    return st;
  };
  for (const char* f : {"m1.jpg", "m2.jpg", "m3.jpg", "notes.txt", "m4.png", "xm5.jpg"})
    WriteFile(PlanFolder(dir.path(), "P-1") + "/" + f, "x");
  EXPECT_EQ(Kept(dir.path(), "P-1", rows(1)), 3);
  EXPECT_EQ(Kept(dir.path(), "P-1", rows(5)), 5);
  EXPECT_EQ(Kept(dir.path(), "P-2", rows(1)), 0);  // no folder, no rows
  EXPECT_EQ(Kept(dir.path(), "P-9", rows(0)), 1);
  EXPECT_TRUE(Drawn(rows(1), "P-1", "m"));
  EXPECT_FALSE(Drawn(rows(1), "P-1", "n"));
}

TEST(StripsWords, EachKindHasItsReasonAndSentence) {
  struct Case {
    Miss m;
    std::string reason, sentence;
  };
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
  WriteFile(StatePath(dir.path()), "{");
  auto [line, changed] = job.Pass(Context::Background());
  EXPECT_EQ(line.rfind("strips: the state file cannot be read — strips: ", 0), 0u) << line;
  EXPECT_TRUE(changed);
  EXPECT_EQ(job.Pass(Context::Background()), std::make_pair(line, false));

  WriteFile(StatePath(dir.path()), R"({"cursor": 3, "last_draw": "last draw: P-1/m failed"})");
  int walks = 0;
  job.Walk = [&](Job& j, const Context&) {
    ++walks;
    if (walks == 2) j.St().last_draw = "last draw: P-1/m drawn";
    return false;
  };
  EXPECT_EQ(job.Pass(Context::Background()), std::make_pair(std::string("last draw: P-1/m failed"), false));
  // A walk that moves the line is a change even when it says none.
  EXPECT_EQ(job.Pass(Context::Background()), std::make_pair(std::string("last draw: P-1/m drawn"), true));
  EXPECT_EQ(job.St().cursor, 3);
}

}  // namespace
}  // namespace kesh::strips
