/*
 * Checks the words used for time spans and session endings, then how a store's tasks room deals
 * with verdicts on sessions: filling in those that are missing, journaling a missing one without
 * repeating itself, and telling when the judge last passed. The fixture's tests reach the room
 * through SQLiteAccess and check its effects in return values and in the journal. Each must call
 * Open first, since the fixture has no store until then.
 */
#include "work/internal.h"
#include "work/core/verdicts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"

namespace kesh::work {
namespace {

using kesh::testing::TempDir;
using testdata::Column;

// The unit is chosen before rounding: 59.6 seconds is under a minute, so it rounds to whole
// seconds and reads "1m0s", while 1m29s rounds to minutes and reads "1m". Hours are used only when
// they come out whole, so 2h30s rounds up to "121m" and 90 minutes stays "90m".
TEST(Words, SpansAndEndings) {
  struct Case {
    Duration span;
    const char* want;
  } cases[] = {
      {std::chrono::milliseconds(59600), "1m0s"},
      {2 * kHour, "2h"},
      {2 * kHour + 30 * kSecond, "121m"},
      {90 * kMinute, "90m"},
      {45 * kSecond, "45s"},
      {Duration::zero(), "0s"},
      {std::chrono::milliseconds(1400), "1s"},
      {kMinute + 29 * kSecond, "1m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SpanWords(c.span), c.want);
  }
  const std::string limit = "its last turn was a usage-limit error at 09:12";
  // Spaces around the sentence are ignored, but a time must follow the final "at"; the bare phrase
  // does not count as a usage limit.
  EXPECT_TRUE(AtUsageLimit("  " + limit));
  EXPECT_FALSE(AtUsageLimit("its last turn was a usage-limit error at "));
  // A usage limit gets its own opening words, and any other proof falls under "ended with its
  // session". The surrounding spaces do not reach the result.
  EXPECT_EQ(EndingWords(" " + limit + " "), "ended at its usage limit: " + limit);
  EXPECT_EQ(EndingWords("its process exited"), "ended with its session: its process exited");
}

class Verdicts : public ::testing::Test {
 protected:
  // Called by each test instead of from SetUp, so that a test can put its own verdict source into
  // the options first. The clock is overwritten here, whatever the caller set.
  void Open(Options o = {}) {
    o.Now = [] { return testdata::FixedTime(); };
    auto s = SQLite::Open(dir_.Sub("work.db"), std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
  }
  // Only the sweep's rows are read, so journal rows of other kinds cannot disturb the counts.
  std::vector<std::string> Notes() {
    auto c = store_->core().conn();
    return Column(**c, "SELECT kind, entity, detail FROM journal WHERE kind = 'work.lease_sweep' ORDER BY seq");
  }
  TempDir dir_;
  std::unique_ptr<SQLite> store_;
};

TEST_F(Verdicts, MissingOrEmptyVerdictsBecomeNoVerdict) {
  std::vector<std::vector<std::string>> asked;
  Options o;
  o.SessionVerdicts = [&](const std::vector<std::string>& ids) {
    asked.push_back(ids);
    std::map<std::string, Verdict> out;
    // The source answers for s1, gives an empty verdict for s2 and leaves s3 out. The last two
    // must end up the same, as no_verdict.
    out["s1"] = Verdict{"alive", "it wrote a line a minute ago", "", {}, {}};
    out["s2"] = Verdict{};
    return out;
  };
  Open(o);
  auto got = ::kesh::work::internal::SQLiteAccess::TasksOf(*store_).verdictsFor({"s1", " s2 ", "s3", "s1", ""});
  ASSERT_EQ(asked.size(), 1u);
  // Five ids go in and four are asked for, in one call: " s2 " is trimmed, the second s1 is
  // dropped, the blank one is kept and first-seen order holds.
  EXPECT_EQ(asked[0], (std::vector<std::string>{"s1", "s2", "s3", ""}));
  EXPECT_EQ(got["s1"].State, "alive");
  // The answer can be found under the id as the caller wrote it and under its trimmed form. A key
  // that was not filled would read back as an empty verdict and fail these checks.
  EXPECT_EQ(got[" s2 "].State, "no_verdict");
  EXPECT_EQ(got["s2"].Proof, "nobody gave the judge a verdict on s2");
  EXPECT_EQ(got["s3"].Proof, "nobody gave the judge a verdict on s3");
  EXPECT_EQ(got[""].Proof, "nobody gave the judge a verdict on this session");
}

TEST_F(Verdicts, NoVerdictIsSaidOncePerAttemptAndReason) {
  Open();
  const Context bg;
  ASSERT_TRUE(::kesh::work::internal::SQLiteAccess::TasksOf(*store_).noVerdictOnce(bg, "T-3", 2, "the engine is starting", testdata::FixedTime()));
  // Same task, attempt and reason as the call before, so it succeeds without writing and one note
  // remains.
  ASSERT_TRUE(::kesh::work::internal::SQLiteAccess::TasksOf(*store_).noVerdictOnce(bg, "T-3", 2, "the engine is starting", testdata::FixedTime()));
  EXPECT_EQ(Notes(), std::vector<std::string>{R"(work.lease_sweep|T-3|{"attempt":2,"verdict":"no verdict: the engine is starting"})"});
  // A new reason for the same attempt is news and gets a second note.
  ASSERT_TRUE(::kesh::work::internal::SQLiteAccess::TasksOf(*store_).noVerdictOnce(bg, "T-3", 2, "the engine lost the session", testdata::FixedTime()));
  EXPECT_EQ(Notes().size(), 2u);
  // No longer due, then due again: said again.
  ::kesh::work::internal::SQLiteAccess::TasksOf(*store_).keepNoVerdictFor({{"T-9", 1}});
  ASSERT_TRUE(::kesh::work::internal::SQLiteAccess::TasksOf(*store_).noVerdictOnce(bg, "T-3", 2, "the engine lost the session", testdata::FixedTime()));
  EXPECT_EQ(Notes().size(), 3u);
  ::kesh::work::internal::SQLiteAccess::TasksOf(*store_).forgetNoVerdict("T-3", 2);
  ASSERT_TRUE(::kesh::work::internal::SQLiteAccess::TasksOf(*store_).noVerdictOnce(bg, "T-3", 2, "the engine lost the session", testdata::FixedTime()));
  EXPECT_EQ(Notes().size(), 4u);
}

TEST_F(Verdicts, TheJudgesLastPassInWords) {
  Open();
  const Context bg;
  auto c = store_->core().conn();
  // A judge that has never passed is a normal answer with known false, not an error, and the
  // clause has words of its own for it.
  auto none = store_->Capabilities().judge->JudgePassedAt(bg);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->known);
  EXPECT_EQ(::kesh::work::internal::SQLiteAccess::TasksOf(*store_).notConfirmedClause(bg, **c),
            "Kesh's daemon has not confirmed that session ended (it has not judged holds on this machine yet)");
  const Time at = testdata::FixedTime();
  // Writes the daemon's mark straight into the table. It has to be in stamp's format, since the
  // time read back must equal the one written.
  ASSERT_TRUE((*c)->Run("INSERT INTO meta (key, value) VALUES ('judge_passed_at', ?)", stamp(at)));
  auto got = store_->Capabilities().judge->JudgePassedAt(bg);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->known);
  EXPECT_EQ(got->at, at);
  EXPECT_EQ(::kesh::work::internal::SQLiteAccess::TasksOf(*store_).notConfirmedClause(bg, **c),
            "Kesh's daemon has not confirmed that session ended (it last judged holds at " + ClockWords(at) + ")");
  // An unreadable mark makes JudgePassedAt fail, yet the clause still yields a full sentence, so
  // wording a refusal does not break on it.
  ASSERT_TRUE((*c)->Run("UPDATE meta SET value = 'soon' WHERE key = 'judge_passed_at'"));
  auto bad = store_->Capabilities().judge->JudgePassedAt(bg);
  ASSERT_FALSE(bad);
  // Finding the prefix at position 0 means the text starts with it; the rest is the time parser's
  // own wording and is left unchecked.
  EXPECT_EQ(bad.error().text().rfind("work: reading the judge's last pass: ", 0), 0u);
  EXPECT_EQ(::kesh::work::internal::SQLiteAccess::TasksOf(*store_).notConfirmedClause(bg, **c),
            "Kesh's daemon has not confirmed that session ended (when it last judged holds could not be read)");
}

}  // namespace
}  // namespace kesh::work
