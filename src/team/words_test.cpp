#include "team/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::team {
namespace {

constexpr Duration kMs = kMillisecond;
constexpr Duration kDay = 24 * kHour;

struct AgeCase {
  Duration d;
  std::string want;
};

TEST(Words, AgeRoundsToTheSecondThenCutsToItsUnit) {
  const AgeCase cases[] = {
      {Duration::zero(), "0 s"},
      {-5 * kSecond, "0 s"},
      {kMinDuration, "0 s"},
      {59 * kSecond + 400 * kMs, "59 s"},
      {59 * kSecond + 500 * kMs, "1 min"},
      {119 * kSecond, "1 min"},
      {3599 * kSecond, "59 min"},
      {3599 * kSecond + 500 * kMs, "1 h"},
      {3600 * kSecond, "1 h"},
      {5459 * kSecond, "1 h 30 m"},
      {86399 * kSecond, "23 h 59 m"},
      {86399 * kSecond + 500 * kMs, "1 day"},
      {172799 * kSecond, "1 day"},
      {172800 * kSecond, "2 days"},
      {kMaxDuration, "106751 days"},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(Age(c.d), c.want);
  }
}

TEST(Words, ShortAgeTruncatesAndNeverCombinesUnits) {
  const AgeCase cases[] = {
      {-kSecond, "0 s"},
      {59 * kSecond + 900 * kMs, "59 s"},
      {60 * kSecond, "1 min"},
      {3599 * kSecond, "59 min"},
      {5459 * kSecond, "1 h"},
      {86399 * kSecond, "23 h"},
      {86400 * kSecond, "1 d"},
      {3 * kDay + 23 * kHour, "3 d"},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(ShortAge(c.d), c.want);
  }
}

TEST(Words, SpelledTruncatesEveryUnit) {
  const AgeCase cases[] = {
      {Duration::zero(), "0 seconds"},
      {-kHour, "0 seconds"},
      {kSecond, "1 second"},
      {59 * kSecond + 900 * kMs, "59 seconds"},
      {60 * kSecond, "1 minute"},
      {90 * kSecond, "1 minute"},
      {61 * kSecond, "1 minute"},
      {5 * kMinute, "5 minutes"},
      {23 * kHour + 59 * kMinute, "23 hours"},
      {24 * kHour, "1 day"},
      {47 * kHour, "1 day"},
      {48 * kHour, "2 days"},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(spelled(c.d), c.want);
  }
}

TEST(Words, PluralOfUnits) {
  struct Case {
    int64_t n;
    std::string unit, want;
  };
  const Case cases[] = {
      {1, "person", "1 person"},
      {2, "person", "2 people"},
      {2, "more person", "2 more people"},
      {1, "more person", "1 more person"},
      {0, "plan", "0 plans"},
      {-1, "plan", "-1 plans"},
      {2, "summary", "2 summaries"},
      {1, "summary", "1 summary"},
      {3, "completed task", "3 completed tasks"},
      {0, "", "0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit + " " + std::to_string(c.n));
    EXPECT_EQ(plural(c.n, c.unit), c.want);
  }
}

TEST(Words, CountSpellsZeroToTwelveOnly) {
  EXPECT_EQ(count(0), "zero");
  EXPECT_EQ(count(7), "seven");
  EXPECT_EQ(count(12), "twelve");
  EXPECT_EQ(count(13), "13");
  EXPECT_EQ(count(-1), "-1");
  EXPECT_EQ(spelled2(1, "person", "people"), "one person");
  EXPECT_EQ(spelled2(0, "person", "people"), "zero people");
  EXPECT_EQ(spelled2(13, "machine", "machines"), "13 machines");
}

TEST(Words, CapitaliseRaisesTheFirstByteAndSentenceCaseTheFirstCharacter) {
  EXPECT_EQ(capitalise(""), "");
  EXPECT_EQ(capitalise("three people"), "Three people");
  EXPECT_EQ(capitalise("13 people"), "13 people");
  EXPECT_EQ(capitalise("\xc3\xa9tat"), "\xc3\xa9tat");  // bytes past ASCII stay
  EXPECT_EQ(sentenceCase(""), "");
  EXPECT_EQ(sentenceCase("\xc3\xa9tat"), "\xc3\x89tat");  // état -> État
  EXPECT_EQ(sentenceCase("ready now"), "Ready now");
  EXPECT_EQ(sentenceCase("\xff" "ab"), "\xff" "ab");  // an invalid first byte is kept
}

TEST(Words, FirstNameCutsOnlyAtASpaceOrTab) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  Ana Lima  ", "Ana"},
      {"Ana\tLima", "Ana"},
      {"Ana", "Ana"},
      {"", ""},
      {"Ana\nLima", "Ana\nLima"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstName(c.in), c.want);
  }
}

TEST(Words, CommasAndJoinClause) {
  using V = std::vector<std::string>;
  EXPECT_EQ(commas({}), "");
  EXPECT_EQ(commas(V{"a"}), "a");
  EXPECT_EQ(commas(V{"a", "b"}), "a and b");
  EXPECT_EQ(commas(V{"a", "b", "c", "d"}), "a, b, c and d");

  struct Case {
    V items;
    int64_t keep;
    std::string want;
  };
  const Case cases[] = {
      {{"a"}, 2, "a"},
      {{"a", "b"}, 2, "a and b"},
      {{"a", "b", "c"}, 2, "a, b and 1 more"},
      {{"a", "b", "c", "d", "e"}, 2, "a, b and 3 more"},
      {{"a", "b", "c", "d"}, 3, "a, b, c and 1 more"},
      {{}, 2, ""},
      {{"a", "b"}, -1, " and 2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joinClause(c.items, c.keep), c.want);
  }
}

TEST(Words, ShortRepoAndRepoName) {
  struct Case {
    std::string remote, short_repo, name;
  };
  const Case cases[] = {
      {"github.com/a/b", "a/b", "b"},
      {"a/b", "a/b", "b"},
      {"/x", "/x", "x"},
      {"solo", "solo", "solo"},
      {"a.b", "a.b", "a.b"},
      {"owner/name/", "owner/name/", "owner/name/"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(shortRepo(c.remote), c.short_repo);
    EXPECT_EQ(repoName(c.remote), c.name);
  }
}

TEST(Words, ClockShowsTheGivenOffset) {
  const Time t = FromCivil(2026, 5, 1, 3, 35, 59);
  EXPECT_EQ(clock(t, 0), "03:35");
  EXPECT_EQ(clock(t, 5 * 3600 + 30 * 60), "09:05");
  EXPECT_EQ(clock(t, -4 * 3600), "23:35");
  EXPECT_EQ(clock(Time{}, 0), "00:00");
}

}  // namespace
}  // namespace kesh::team
