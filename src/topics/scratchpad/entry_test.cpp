// The remembered rows and memory lines of entries, the day and clock words,
// the newest-first order, the short hash, clipping, the loose normal form,
// the overlap tokens and the held-lines total.
#include "topics/scratchpad/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "engine/constants.h"

namespace kesh::topics::scratchpad {
namespace {

// Only the state and the two flags vary, so a test can write out the whole expected row. No hints
// are set, so the memory line of such an entry is its headline, not its words.
scratchpadEntry Entry(std::string state, bool not_needed, bool held) {
  scratchpadEntry e;
  e.ID = "answer:1f2e";
  e.section = "promise";
  e.State = std::move(state);
  e.notNeeded = not_needed;
  e.held = held;
  e.CheckVersion = "0123456789abcdef";
  e.Headline = "Add the retry";
  e.Words = "I'll add the retry later";
  return e;
}

// Three separate reasons put "quiet:" in front of the section kind: the state "waiting", the held
// flag and the not-needed flag. Either flag does so even when the state is "item".
TEST(ScratchEntry, RecordsTheKindQuietWhileTheLineWaits) {
  const struct {
    std::string name, state;
    bool not_needed, held;
    std::string kind;
  } cases[] = {
      {"waiting", "waiting", false, false, "quiet:promise"},
      {"item", "item", false, false, "promise"},
      {"held", "item", false, true, "quiet:promise"},
      {"not needed", "item", true, false, "quiet:promise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchpadItem r = record(Entry(c.state, c.not_needed, c.held), "/w/app");
    // Comparing the whole row, its three times written as zero, also fails if record starts to
    // fill one of them.
    const ScratchpadItem want{.Fingerprint = "answer:1f2e",
                                        .RepoKey = "/w/app",
                                        .Kind = c.kind,
                                        .FirstSeen = {},
                                        .LastSeen = {},
                                        .LeftAt = {},
                                        .CheckVersion = "0123456789abcdef",
                                        .Headline = "Add the retry"};
    EXPECT_EQ(r, want);
  }
}

// A headline alone or a hint alone does not keep the whole words. Without a headline they are
// clipped: 119 letters and the ellipsis make up the 120 characters allowed.
TEST(ScratchEntry, MemoryLineKeepsWholeWordsOnlyWithAHintAndAHeadline) {
  const std::string long_words(300, 'w');
  const struct {
    std::string name;
    std::vector<std::string> hints;
    std::string headline, words, line;
  } cases[] = {
      {"hint and headline", {"promise"}, "Retry", long_words, long_words},
      {"headline only", {}, "Retry", long_words, "Retry"},
      {"no headline", {"promise"}, "", long_words, std::string(119, 'w') + "\xE2\x80\xA6"},
      {"short words", {}, "", "  add it  ", "add it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadEntry e;
    e.Hints = c.hints;
    e.Headline = c.headline;
    e.Words = c.words;
    EXPECT_EQ(memoryLine(e), c.line);
    // The remembered row carries the memory line.
    EXPECT_EQ(record(e, "/w/app").Headline, c.line);
  }
}

// The limit includes the ellipsis: "hello world" at 5 keeps 4 characters and adds it, while
// "hello" at 5 fits and stays whole. At 4, "ab cdef" is cut to "ab " and trimmed, so the result is
// one character shorter than allowed.
TEST(ScratchEntry, ClipCountsCharactersAndNeverSplitsOne) {
  const struct {
    std::string text;
    int64_t max;
    std::string want;
  } cases[] = {
      {"  hello world ", 5, "hell\xE2\x80\xA6"},
      {"hello", 5, "hello"},
      {" hello ", 5, "hello"},
      {"ab cdef", 4, "ab\xE2\x80\xA6"},  // the cut is trimmed again
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xFF\xFF\xFF\xFF", 3, "\xFF\xFF\xE2\x80\xA6"},  // an invalid byte counts one
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scratchClip(c.text, c.max), c.want);
  }
}

// Without a separator, "abc" and the pair "ab", "c" would hash alike. A single part gets none,
// which is why the plain SHA-256 of "abc" can serve as the expected value.
TEST(ScratchEntry, HashSeparatesItsPartsAndIsSixteenHexDigits) {
  const std::string one = scratchHash({"abc"});
  const std::string two = scratchHash({"ab", "c"});
  EXPECT_NE(one, two);
  for (const std::string& h : {one, two, scratchHash({})}) {
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  // SHA-256 of "abc" begins ba7816bf8f01cfea.
  EXPECT_EQ(one, "ba7816bf8f01cfea");
  // An empty last part still counts, because the separator before it is hashed.
  EXPECT_NE(scratchHash({"ab", "c"}), scratchHash({"ab", "c", ""}));
}

// The ids go in as b, c, a, d. c is five seconds later than a and b, d five seconds earlier; a and
// b share an instant, so the smaller id comes first.
TEST(ScratchEntry, NewestFirstOrdersOneInstantById) {
  const Time t0 = FromUnix(1'700'000'000);
  std::vector<scratchpadEntry> es(4);
  es[0].ID = "b";
  es[0].at = t0;
  es[1].ID = "c";
  es[1].at = t0 + std::chrono::seconds(5);
  es[2].ID = "a";
  es[2].at = t0;
  es[3].ID = "d";
  es[3].at = t0 - std::chrono::seconds(5);
  scratchNewestFirst(es);
  std::vector<std::string> ids;
  for (const scratchpadEntry& e : es) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_FALSE(scratchNewer(es[1], es[1]));
}

// 23:30 UTC on 6 March is 00:30 on the 7th in Berlin, one hour ahead in winter, so the day changes
// too. In July Berlin is two hours ahead and 07:05 becomes 09:05.
TEST(ScratchEntry, DayAndClockWordsAreOfTheZone) {
  Result<Time> t = ParseRFC3339("2024-03-06T23:30:00Z");
  ASSERT_TRUE(t.has_value());
  Result<TimeZone> berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << berlin.error().text();
  EXPECT_EQ(scratchDay(TimeZone::UTC(), *t), "6 Mar");
  EXPECT_EQ(scratchClock(TimeZone::UTC(), *t), "23:30");
  EXPECT_EQ(scratchDay(*berlin, *t), "7 Mar");
  EXPECT_EQ(scratchClock(*berlin, *t), "00:30");
  Result<Time> summer = ParseRFC3339("2024-07-01T07:05:00Z");
  ASSERT_TRUE(summer.has_value());
  EXPECT_EQ(scratchClock(*berlin, *summer), "09:05");
}

TEST(ScratchEntry, NormalFormJoinsTheLooseTokens) {
  EXPECT_EQ(scratchNorm("  Don\xE2\x80\x99t   DO it! "), "don\xE2\x80\x99t do it");
  EXPECT_EQ(scratchNorm("Yes, later."), scratchNorm("yes later"));
  EXPECT_EQ(scratchNorm(""), "");
}

TEST(ScratchEntry, OverlapTokensDropStopWordsBeforeStemming) {
  // The stop words must be filled before the first call of overlapTokens; nothing else in this
  // test does it.
  scratchFillOverlapStop();
  EXPECT_EQ(engine::OverlapStop().size(), 82u);
  // "wills" is no stop word and is stemmed to "will", which stays because stop words are not
  // tested again after stemming. In the last case the literal is split after \xFF, since the "ba"
  // of "bar" would otherwise be read as more hex digits.
  const struct {
    std::string text;
    std::vector<std::string> tokens;  // in the order first said
  } cases[] = {
      {"The tests pass, see #42 and T-7", {"test", "pass", "see", "#42", "t", "7"}},
      {"test tests testing TEST", {"test"}},  // a word said twice counts once
      {"wills", {"will"}},                    // the stop test comes first
      {"#123#x", {"#123#x"}},
      {"it is what it is", {}},
      {"", {}},
      {"caf\xC3\xA9\xFF" "bar", {"caf\xC3\xA9", "bar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(overlapTokens(c.text), c.tokens);
  }
}

// "testings" loses its "s", then "ing", as 7 bytes are more than 3 plus 3. "fixeds" loses only the
// "s": "fixed" has 5 bytes, not more than 2 plus 3. "seeded" stops at "seed", since one such
// ending is the most that is cut.
TEST(ScratchEntry, StemsCutAtMostOneSuffixFromLongEnoughWords) {
  const struct {
    std::string word, stem;
  } cases[] = {
      {"testings", "test"}, {"seeded", "seed"}, {"bring", "bring"}, {"need", "need"},
      {"class", "class"},   {"tests", "test"},  {"bus", "bus"},     {"running", "runn"},
      {"fixed", "fixed"},   {"fixeds", "fixed"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(overlapStem(c.word), c.stem);
  }
}

// The count chooses singular or plural wording and the unread flag chooses the reason; the check
// text is the same in all four cases.
TEST(ScratchEntry, HeldTotalSaysWhatTheLinesWaitFor) {
  const struct {
    int64_t n;
    bool unread;
    std::string text;
  } cases[] = {
      {1, false, "1 line waits until the conversation it was said in ends"},
      {2, false, "2 lines wait until the conversations they were said in end"},
      {1, true, "1 line waits until Kesh has read which conversations are still going"},
      {2, true, "2 lines wait until Kesh has read which conversations are still going"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scratchHeldTotal(c.n, c.unread),
              (scratchpadTotal{.Text = c.text, .Check = "checked against the sessions still running"}));
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad
