// First-look allowances on a real registry.db: the stored forms of a grant,
// a late grant and a close; when an allowance is open by time and by the
// first-look rows the tick reserved under any spelling of the repository;
// an unreadable value; and the pass granting one with the first page that
// wants a check.
#include "topics/scratchpad/allowance.h"

#include <gtest/gtest.h>

#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/judge.h"
#include "topics/scratchpad/reuse.h"
#include "topics/scratchpad/testing/engine_fixture.h"
#include "work/core/repository.h"

namespace kesh::topics::scratchpad::allowance_cases {
namespace {

using scratchtest::kRepo;
constexpr Duration kDay = 24 * kHour;
// 09:00 in Berlin.
const Time kGrant = FromCivil(2024, 3, 7, 8, 0, 0);

// Stored shows the raw setting text, while Read goes through readScratchAllowances, so a case can
// check the written form and its meaning separately.
class ScratchAllowanceStore : public scratchtest::EngineFixture {
 protected:
  // The member tz_ is set before this body runs, so tzset picks up the Berlin zone and the cases
  // do not depend on the machine's own.
  ScratchAllowanceStore() : tz_("TZ", "Europe/Berlin") { tzset(); }
  void SetUp() override {
    EngineFixture::SetUp();
    Built();
  }
  // Clears the seams that some cases set, which would otherwise add their lines to builds in later
  // tests.
  void TearDown() override { SetBuildSeamsForTesting({}); }

  // A missing setting and an empty one both come back as an empty string.
  std::string Stored(const std::string& repo = kRepo) {
    Result<std::optional<std::string>> got = ScratchpadTables(Reg()).ScratchpadSettingFor(repo, kScratchAllowanceSetting);
    EXPECT_TRUE(got) << got.error().text();
    return got && *got ? **got : "";
  }

  // Rows are read from 30 days back, which covers the first looks made around kGrant.
  std::map<std::string, scratchAllowance> Read(Time now) {
    Result<std::vector<ScratchpadJudgement>> rows = ScratchpadTables(Reg()).ScratchpadJudgementsSince(now - 30 * kDay);
    EXPECT_TRUE(rows) << rows.error().text();
    const std::vector<ScratchpadJudgement> none;
    Result<std::map<std::string, scratchAllowance>> got = readScratchAllowances(*e_, rows ? *rows : none);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::map<std::string, scratchAllowance>{};
  }

  // n first-look reservations of the repository, as the tick makes them.
  void FirstLooks(int from, int n, const std::string& repo, Time at) {
    // The number i makes both the input hash and the fingerprint, so calls in one test use ranges
    // that do not overlap: 0 to 148, then 149, 150 and 151.
    for (int i = from; i < from + n; ++i) {
      ScratchpadJudgement j{.InputSHA = scratchSHA("input " + std::to_string(i)),
                                      .RepoKey = repo,
                                      .Fingerprint = "line-" + std::to_string(i),
                                      .Day = FormatDate(at, 3600),
                                      .At = at};
      // The cap given here is 150 + 10 = 160, so the reservation does not stop at the real limit
      // and the test sees open apply it.
      Result<JudgeTake> t =
          ScratchpadTables(Reg()).BeginScratchpadJudgementWithin(j, 40, {.Since = kGrant, .Cap = scratchJudgeFirstCap + 10});
      // A fatal assertion leaves only this helper; the calling test carries on.
      ASSERT_TRUE(t) << t.error().text();
      ASSERT_EQ(*t, JudgeTake::JudgeTaken);
    }
  }

  kesh::testing::ScopedEnv tz_;
};

TEST_F(ScratchAllowanceStore, StoredForms) {
  // The half second shows that fractions are stored with trailing zeros cut: 500 ms becomes ".5".
  const Time granted = kGrant + 500 * kMillisecond;
  grantScratchAllowance(*e_, kRepo, granted, false);
  EXPECT_EQ(Stored(), R"({"granted":"2024-03-07T08:00:00.5Z"})");
  // The second grant replaces the first under the same setting, and "late" shows up only now that
  // it is true.
  grantScratchAllowance(*e_, kRepo, granted, true);
  EXPECT_EQ(Stored(), R"({"granted":"2024-03-07T08:00:00.5Z","late":true})");

  std::map<std::string, scratchAllowance> read = Read(kGrant + kHour);
  ASSERT_TRUE(read.contains(kesh::work::RepositoryKey(kRepo)));
  const scratchAllowance a = read.at(kesh::work::RepositoryKey(kRepo));
  EXPECT_EQ(a.repo, kRepo);
  EXPECT_TRUE(a.Late);
  EXPECT_TRUE(a.open(kGrant + kHour));
  // The close reuses the allowance just read, so the stored text keeps the grant time and the late
  // mark. The odd nanoseconds show that the close time is stored in full.
  closeScratchAllowance(*e_, a, kGrant + 2 * kHour + 123456789 * kNanosecond);
  EXPECT_EQ(Stored(), R"({"granted":"2024-03-07T08:00:00.5Z","closed":"2024-03-07T10:00:00.123456789Z","late":true})");
  // Three hours after the grant is well within the day, so only the close can make this false.
  EXPECT_FALSE(Read(kGrant + 3 * kHour).at(kesh::work::RepositoryKey(kRepo)).open(kGrant + 3 * kHour));
}

TEST_F(ScratchAllowanceStore, OpenForADayAndA150FirstLooks) {
  // The grant is stored under the plain id and the checks under a spelling with a leading blank
  // and capitals, so the count is right only if both are taken as one repository.
  const std::string spelled = " Remote:GitHub.com/o/kesh";
  const std::string id = "remote:github.com/o/kesh";
  grantScratchAllowance(*e_, id, kGrant, false);
  FirstLooks(0, 149, spelled, kGrant + kHour);
  // A first look before the grant and another repository's do not count.
  FirstLooks(149, 1, spelled, kGrant - kHour);
  FirstLooks(150, 1, "remote:github.com/o/other", kGrant + kHour);
  const Time t = kGrant + 2 * kHour;
  scratchAllowance a = Read(t).at(id);
  // 151 rows are stored by now. The one an hour before the grant and the one of the other
  // repository drop out, which leaves 149.
  EXPECT_EQ(a.Used, 149);
  EXPECT_TRUE(a.open(t));
  // Used was fixed by the read, so these two lines test time alone: a minute short of 24 hours is
  // open, exactly 24 hours is not.
  EXPECT_TRUE(a.open(kGrant + 24 * kHour - kMinute));
  EXPECT_FALSE(a.open(kGrant + 24 * kHour));
  // The 150th counted check shuts the allowance, although only two hours have passed at t.
  FirstLooks(151, 1, spelled, kGrant + kHour);
  a = Read(t).at(id);
  EXPECT_EQ(a.Used, 150);
  EXPECT_FALSE(a.open(t));
}

TEST(ScratchAllowance, ParsingAndCounting) {
  struct Case {
    std::string text;
    bool open;
  };
  const Time t = kGrant + kHour;
  // Only the first text has a grant and no close. Text that is not JSON, empty text, an empty
  // grant and a missing grant must all read as not open.
  const std::vector<Case> cases = {
      {R"({"granted":"2024-03-07T08:00:00Z"})", true},
      {R"({"granted":"2024-03-07T08:00:00Z","closed":"2024-03-07T08:30:00Z"})", false},
      {"yes", false},
      {"", false},
      {R"({"granted":""})", false},
      {R"({"late":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseScratchAllowance(c.text).open(t), c.open);
  }
  EXPECT_FALSE(scratchAllowanceOpen(nullptr, t));
  const std::vector<ScratchpadJudgement> rows = {
      {.RepoKey = "", .At = t, .FirstBuild = true},
      {.RepoKey = kRepo, .At = t, .FirstBuild = true},
      {.RepoKey = kRepo, .At = t, .FirstBuild = false},
  };
  // An empty id matches nothing, not even the row whose key is empty as well.
  EXPECT_EQ(allowanceUsed(rows, "", kGrant), 0);
  // Of the two rows under kRepo only the one marked FirstBuild counts.
  EXPECT_EQ(allowanceUsed(rows, kRepo, kGrant), 1);
}

TEST_F(ScratchAllowanceStore, AnUnreadableValueIsNeverOpenAndNeverRewritten) {
  ASSERT_TRUE(ScratchpadTables(Reg()).PutScratchpadSetting(kRepo, kScratchAllowanceSetting, "yes", kGrant));
  Session("ses_1", "claude_code", kGrant);
  // The unreadable value still gives an entry under its key instead of being left out, so at()
  // finds it.
  const scratchAllowance a = Read(kGrant).at(kesh::work::RepositoryKey(kRepo));
  EXPECT_FALSE(a.open(kGrant));
  EXPECT_TRUE(IsZero(a.Granted));
}

// A line wanting a check, added to every build.
scratchpadEntry Hinted() {
  scratchpadEntry e;
  // The same form that scratchBuild::answers gives its lines: session, tool use and index after
  // "answer:".
  e.ID = "answer:native-ses_1/toolu_1/0";
  e.section = "promise";
  e.State = "waiting";
  e.Hints = {"promise"};
  e.Words = "Add the retry tests later";
  e.at = kGrant - kHour;
  e.Source.Kind = "answer";
  return e;
}

TEST_F(ScratchAllowanceStore, TheFirstPassWantingACheckGrantsIt) {
  Session("ses_1", "claude_code", kGrant - kHour);
  // Each pass reads the shared data again at its own time, so a later pass can see a grant stored
  // by an earlier one.
  const auto pass = [&](Time now) {
    const scratchpadShared shared = readScratchpadShared(*e_, now);
    return scratchpadForPass(*e_, Context::Background(), Repo(), "", now, shared);
  };
  // No line wants a check: nothing is granted.
  EXPECT_TRUE(pass(kGrant - 30 * kMinute).page.Asks.empty());
  EXPECT_EQ(Stored(), "");

  const std::vector<scratchpadEntry> lines = {Hinted()};
  // The lines are captured by copy because the seam stays set until TearDown, after the locals of
  // this test are gone.
  SetBuildSeamsForTesting({.extra = [lines](scratchBuild& b) {
    b.entries.insert(b.entries.end(), lines.begin(), lines.end());
  }});
  // The pass with one line to check gives one ask and stores a grant stamped with its own time,
  // not that of the pass 30 minutes before.
  EXPECT_EQ(pass(kGrant).page.Asks.size(), 1u);
  EXPECT_EQ(Stored(), R"({"granted":"2024-03-07T08:00:00Z"})");
  // Granted once: a later pass leaves the record as it is.
  (void)pass(kGrant + 11 * kMinute);
  EXPECT_EQ(Stored(), R"({"granted":"2024-03-07T08:00:00Z"})");
}

TEST_F(ScratchAllowanceStore, AGrantIsLateWhenTheRepositoryHadItems) {
  Session("ses_1", "claude_code", kGrant - kHour);
  ScratchpadItem old{.Fingerprint = "answer:native-ses_1/toolu_0/0", .RepoKey = kRepo,
                               .Kind = "promise", .Headline = "An older line"};
  // This item, two days older than the pass, is what sets the case apart from the one above, where
  // none is recorded and the grant is not late.
  ASSERT_TRUE(ScratchpadTables(Reg()).RecordScratchpadItems(kRepo, {old}, kGrant - 2 * kDay));
  const std::vector<scratchpadEntry> lines = {Hinted()};
  SetBuildSeamsForTesting({.extra = [lines](scratchBuild& b) {
    b.entries.insert(b.entries.end(), lines.begin(), lines.end());
  }});
  const scratchpadShared shared = readScratchpadShared(*e_, kGrant);
  EXPECT_EQ(scratchpadForPass(*e_, Context::Background(), Repo(), "", kGrant, shared).page.Asks.size(), 1u);
  EXPECT_EQ(Stored(), R"({"granted":"2024-03-07T08:00:00Z","late":true})");
}

}  // namespace
}  // namespace kesh::topics::scratchpad::allowance_cases
