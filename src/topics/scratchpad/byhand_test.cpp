// Things done by hand, over hand-made inputs: the keys answers join a
// group under and the folds they cause, the header words and which of
// them are distinctive, the line id a group keeps over remembered items,
// and the fixers that settle or wait.
#include "topics/scratchpad/byhand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/testing/hand_inputs.h"

namespace kesh::topics::scratchpad::byhand_cases {
namespace {

constexpr Duration kDay = 24 * kHour;
// 2027-03-07 12:00 UTC.
const Time kMar7 = FromUnix(1'804'420'800);

// Four of the five parameters are strings, so a swap among them still compiles: the typed words
// come first and the tool id last. Fields not set here keep their defaults, so a row has no picked
// labels and no offered options.
registry::OwnerAnswerRow Said(std::string typed, Time at, std::string header, std::string question,
                              std::string tool) {
  registry::OwnerAnswerRow a;
  a.SessionID = "native-1";
  a.ToolUseID = std::move(tool);
  a.Agent = "builder";
  a.AnsweredAt = at;
  a.Header = std::move(header);
  a.Question = std::move(question);
  a.FreeText = std::move(typed);
  return a;
}

// Spells out the form of a member's fingerprint, so the tests can name the ids they expect without
// running a walk. The words are normalised before hashing, as the build has to do for the two to
// agree.
std::string Member(const std::string& words) { return "by_hand:" + scratchHash({scratchNorm(words)}); }

// What one walk leaves behind, moved out of the build so that it outlives it. Folded groups stay
// in groups, so a test that wants one group per line has to skip those with into set.
struct Walked {
  std::vector<scratchpadEntry> entries;
  std::vector<ScratchpadItem> aliases;
  std::vector<byHandGroup> groups;
};
Walked Walk(const scratchpadInputs& in) {
  // The overlap stop words are filled before anything is built, because the header words are
  // checked against them.
  scratchFillOverlapStop();
  scratchBuild b(in);
  b.index();
  b.pins();
  // Entries made by the earlier steps are thrown away, so that the tests can count lines and know
  // they came from answers().
  b.entries.clear();
  b.answers();
  return {std::move(b.entries), std::move(b.aliases), std::move(b.byHand)};
}

// The headers and questions all differ, so the words are the one key that can join these answers.
TEST(ScratchpadByHand, OneThingSaidThreeTimesIsOneLineThatNeverFades) {
  scratchpadInputs in = scratchtest::HandInputs(kMar7 + 9 * kDay);
  in.Answers = {Said("I restarted the staging db", kMar7 - 2 * kDay, "Staging", "Is staging back?", "t1"),
                Said("I restarted the staging db", kMar7 - kDay, "Deploy", "Can the deploy go on?", "t2"),
                Said("I restarted the staging db", kMar7, "Tests", "Why did the tests pass now?", "t3")};
  const std::string id = Member("I restarted the staging db");
  in.Items = {{.Fingerprint = id, .RepoKey = in.RepoID, .Kind = "by_hand", .FirstSeen = kMar7 - 2 * kDay,
               .LastSeen = kMar7, .LeftAt = {}, .CheckVersion = {}, .Headline = {}}};
  const Walked w = Walk(in);
  ASSERT_EQ(w.entries.size(), 1u);
  const scratchpadEntry& e = w.entries[0];
  EXPECT_EQ(e.ID, id);
  EXPECT_EQ(e.section, "by_hand");
  EXPECT_EQ(e.State, "waiting");
  EXPECT_EQ(e.Hints, std::vector<std::string>{"by_hand"});
  EXPECT_EQ(e.Source.ToolUseID, "t3");
  // The newest answer is nine days old at this build. Being said three times keeps the line
  // listed, and it is marked as older than the window instead of dropped.
  EXPECT_TRUE(e.OlderThanWindow);
  ASSERT_TRUE(e.Repeats);
  EXPECT_EQ(e.Repeats->Times, 3);
  EXPECT_EQ(e.Repeats->Since, kMar7 - 2 * kDay);
  EXPECT_EQ(e.Repeats->Line, "3 times since 5 Mar");
  // Built from the newest answer's time and the fixer's id, empty here because no task is
  // involved. Another answer with a later time therefore gives a new check version under the same
  // line id.
  EXPECT_EQ(e.CheckVersion, scratchHash({"by_hand", FormatRFC3339Nano(kMar7), ""}));
  EXPECT_TRUE(w.aliases.empty());

  // Said twice only, the same line fades after a week.
  in.Answers.pop_back();
  // Without t3 the newest answer is from 6 March, ten days before the build. The item is still
  // remembered, which alone does not keep a line said twice.
  EXPECT_TRUE(Walk(in).entries.empty());
}

TEST(ScratchpadByHand, AnswersJoinByWordsQuestionOrSharedHeaderWord) {
  const Time t = kMar7;
  // 40 recent headed answers, none by hand: "rollout" is in two of them.
  std::vector<registry::OwnerAnswerRow> filler;
  // Two letters make each filler header unique (Headeraa, Headerba and so on), so none of these
  // words is shared. With a case's two answers there are 40 headers, and 2 of 40 is exactly one in
  // twenty; with three there are 41.
  for (int i = 0; i < 38; ++i) {
    filler.push_back(Said("yes", t - kDay, "Header" + std::string(1, static_cast<char>('a' + i % 26)) +
                                                std::string(1, static_cast<char>('a' + i / 26)),
                          "q", "f" + std::to_string(i)));
  }
  struct Case {
    std::string name;
    std::vector<registry::OwnerAnswerRow> answers;
    std::vector<std::vector<std::string>> rootMembers;  // per root group, in creation order
    std::string words;                                   // the first line's words
  };
  // In the fold case the third answer finds the first group by its words and the second by its
  // question, so the second folds into the first. In the canary case the word is in 2 of 41
  // headers and so distinctive, but the answer that brought it had joined by its words; the third
  // answer finds no group under it and opens its own.
  const std::vector<Case> cases = {
      {"same header and question, digits aside",
       {Said("I rebooted the runner", t - 2 * kHour, "Runner 3", "Is runner 3 fine?", "a"),
        Said("I cleared the runner cache", t - kHour, "Runner 4", "Is runner 4 fine?", "b")},
       {{Member("I rebooted the runner"), Member("I cleared the runner cache")}},
       "I cleared the runner cache"},
      {"A, then B, then A under B's question fold into the first",
       {Said("I rotated the key", t - 3 * kHour, "Keys", "Who rotated it?", "a"),
        Said("I flushed the queue", t - 2 * kHour, "Queue", "Is the queue empty?", "b"),
        Said("I rotated the key", t - kHour, "Queue", "Is the queue empty?", "c")},
       {{Member("I rotated the key"), Member("I flushed the queue")}},
       "I rotated the key"},
      {"different words and questions stay apart",
       {Said("I rotated the key", t - 2 * kHour, "Keys", "Who rotated it?", "a"),
        Said("I flushed the queue", t - kHour, "Queue", "Is the queue empty?", "b")},
       {{Member("I rotated the key")}, {Member("I flushed the queue")}},
       "I rotated the key"},
      {"a joining answer's header words are not registered",
       {Said("I paused the deploy", t - 3 * kHour, "Deploy pause", "Shall we wait?", "a"),
        Said("I paused the deploy", t - 2 * kHour, "Canary check", "Is it safe?", "b"),
        Said("I drained the pool", t - kHour, "Canary wait", "Is the pool empty?", "c")},
       {{Member("I paused the deploy")}, {Member("I drained the pool")}},
       "I paused the deploy"},
      {"a distinctive header word joins",
       {Said("I paused the rollout", t - 2 * kHour, "Rollout pause", "Shall we wait?", "a"),
        Said("I resumed it myself", t - kHour, "Rollout resume", "Is it running?", "b")},
       {{Member("I paused the rollout"), Member("I resumed it myself")}},
       "I resumed it myself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = scratchtest::HandInputs(t);
    in.Answers = filler;
    in.Answers.insert(in.Answers.end(), c.answers.begin(), c.answers.end());
    const Walked w = Walk(in);
    std::vector<std::vector<std::string>> roots;
    // A folded group keeps its place in the vector and its members have passed to the group it
    // went into, so counting it as well would list them twice.
    for (const byHandGroup& g : w.groups) {
      if (!g.into) roots.push_back(g.members);
    }
    EXPECT_EQ(roots, c.rootMembers);
    ASSERT_EQ(w.entries.size(), c.rootMembers.size());
    // Lines follow the order in which groups were created, not recency: where two groups stay
    // apart, the older answer's words come first. Within a group the words are those of the newest
    // answer.
    EXPECT_EQ(w.entries[0].Words, c.words);
    EXPECT_EQ(w.entries[0].ID, c.rootMembers[0][0]);
  }
}

TEST(ScratchpadByHand, FoldKeepsTheEarlierGroupAndAddsItsAnswers) {
  const Time t = kMar7;
  scratchpadInputs in = scratchtest::HandInputs(t);
  // The rows are deliberately out of time order, and the walk takes them as listed: a opens the
  // first group, b joins it, c opens the second, and d, though said before b and c, meets both and
  // folds them.
  in.Answers = {Said("I rotated the key", t - 40 * kDay, "Keys", "Who rotated it?", "a"),
                Said("I rotated the key", t - 3 * kHour, "Keys", "Who rotated it?", "b"),
                Said("I flushed the queue", t - 5 * kHour, "Queue", "Is the queue empty?", "c"),
                Said("I rotated the key", t - 6 * kHour, "Queue", "Is the queue empty?", "d")};
  const Walked w = Walk(in);
  ASSERT_EQ(w.groups.size(), 2u);
  const byHandGroup& g = w.groups[0];
  EXPECT_FALSE(g.into);
  // into holds a position in the vector, not a key, which is why groups are never taken out once
  // created.
  EXPECT_EQ(w.groups[1].into, 0u);
  // Only answers of the last 30 days count; the newest is any later one.
  EXPECT_EQ(g.times, 3);
  // Of the three counted answers (b, c and d) the earliest is d, six hours back. The one from 40
  // days ago opened the group but moves neither times nor since.
  EXPECT_EQ(g.since, t - 6 * kHour);
  EXPECT_EQ(g.newest.ToolUseID, "b");
}

TEST(ScratchpadByHand, HeaderWords) {
  struct Case {
    std::string header;
    std::vector<std::string> words;
  };
  // Words are compared after lower-casing and without their punctuation, so "Setup setup." gives
  // one word. A field that looks like a path, file name or address goes as a whole: docs/setup.md
  // adds no "setup" of its own, and the word comes from the end of that header.
  const std::vector<Case> cases = {
      {"Staging database, again!", {"staging", "database", "again"}},
      {"The db and v2 migration", {"migration"}},  // 3 letters, a digit, a stop word
      {"See docs/setup.md or me@x.io for setup", {"setup"}},
      {"my_var path\\to Setup setup.", {"setup"}},
      {"Größe prüfen", {"größe", "prüfen"}},
      {"   ", {}},
      {"docs/setup.md me@x.io C:\\tmp\\x build_dir v1.2", {}},
  };
  // No build is made here, so the stop words have to be filled by hand; "about" and its like would
  // otherwise not be told apart from candidates.
  scratchFillOverlapStop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    registry::OwnerAnswerRow a;
    a.Header = c.header;
    EXPECT_EQ(scratchHeaderWords(a), c.words);
  }
}

TEST(ScratchpadByHand, QuestionKeyDropsWordsWithDigits) {
  registry::OwnerAnswerRow a;
  a.Header = "Runner 3";
  a.Question = "Is runner-3b fine, v2?";
  // The split gives runner, 3, is, runner, 3b, fine, v2, and the three with a digit go. Unlike the
  // header words, the key keeps short words and repeats, so "runner" stays twice.
  EXPECT_EQ(scratchQuestionKey(a), "runner is runner fine");
  a.Header = "";
  a.Question = "42?";
  // Nothing is left when every word holds a digit, so a caller has to be ready for an empty key.
  EXPECT_EQ(scratchQuestionKey(a), "");
  EXPECT_TRUE(scratchNotWordRune(U'-'));
  EXPECT_FALSE(scratchNotWordRune(U'é'));
  // Digits of other scripts belong to words too, so a word holding one is not split at it.
  EXPECT_FALSE(scratchNotWordRune(U'٣'));
}

TEST(ScratchpadByHand, DistinctiveIsSharedByTwoButNoMoreThanOneInTwenty) {
  struct Case {
    std::string name;
    int with;  // of 40 recent headed answers
    std::string word;
    bool distinctive;
  };
  // Both bounds are inclusive: 2 of 40 is just enough and also exactly one in twenty, while 3 of
  // 40 is over and 1 of 40 is not shared. The other rows have the right count and fail because the
  // word is no candidate.
  const std::vector<Case> cases = {
      {"2 of 40", 2, "rollout", true},        {"3 of 40", 3, "rollout", false},
      {"1 of 40", 1, "rollout", false},       {"3 letters", 2, "ops", false},
      {"a digit", 2, "node7", false},         {"a stop word", 2, "about", false},
      {"inside a path", 2, "docs/rollout.md", false}, {"inside an address", 2, "rollout@x.io", false},
  };
  scratchFillOverlapStop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = scratchtest::HandInputs(kMar7);
    for (int i = 0; i < 40; ++i) {
      std::string header = "Header" + std::string(1, static_cast<char>('a' + i % 26)) +
                           std::string(1, static_cast<char>('a' + i / 26));
      if (i < c.with) header += " " + c.word;
      in.Answers.push_back(Said("yes", kMar7 - kDay, header, "q", "t" + std::to_string(i)));
    }
    // Old and blank headers count nowhere.
    in.Answers.push_back(Said("yes", kMar7 - 31 * kDay, c.word, "q", "old"));
    in.Answers.push_back(Said("yes", kMar7 - kDay, "  ", "q", "blank"));
    scratchBuild b(in);
    const scratchDistinct& d = b.distinctiveWords();
    // If the old and blank headers counted, n would be 42 and the "1 of 40" word would be in two
    // headers, which would make it distinctive.
    EXPECT_EQ(d.n, 40);
    registry::OwnerAnswerRow a;
    a.Header = c.word;
    const std::vector<std::string> of = d.of(a);
    EXPECT_EQ(!of.empty(), c.distinctive);
  }
}

TEST(ScratchpadByHand, FixerSettlesOrWaits) {
  struct Case {
    std::string name;
    std::string state;
    Time updated;
    bool listed;
    std::string check;
  };
  // Times are measured from the newest answer, 7 March. A task completed two days before it or
  // after it settles the line; one completed four days before is too early to be its fix, so the
  // line is listed with no fixer. A task that failed or is still open is named as waiting, however
  // long ago it was updated.
  const std::vector<Case> cases = {
      {"completed two days before", "completed", kMar7 - 2 * kDay, false, ""},
      {"completed after", "completed", kMar7 + kHour, false, ""},
      {"completed four days before", "completed", kMar7 - 4 * kDay, true, ""},
      {"failed", "failed", kMar7 - kDay, true, "The fix (T-9) is still waiting."},
      {"open", "ready", kMar7 - 9 * kDay, true, "The fix (T-9) is still waiting."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = scratchtest::HandInputs(kMar7 + kDay);
    in.Answers = {Said("I restarted the staging database", kMar7 - kDay, "Staging", "Up?", "a"),
                  Said("I restarted the staging database again", kMar7, "Staging", "Up?", "b")};
    // Nothing but the title's words ties this task to the answers.
    kesh::work::ScratchpadTask t;
    t.ID = "T-9";
    t.Title = "Restart the staging database automatically";
    t.State = c.state;
    t.UpdatedAt = c.updated;
    in.Tasks = {t};
    // The first wording is remembered, so the line keeps its id and the second wording becomes the
    // alias.
    in.Items = {{.Fingerprint = Member("I restarted the staging database"), .RepoKey = in.RepoID,
                 .Kind = "by_hand", .FirstSeen = kMar7 - kDay, .LastSeen = kMar7, .LeftAt = {},
                 .CheckVersion = {}, .Headline = {}}};
    const Walked w = Walk(in);
    ASSERT_EQ(w.entries.size(), c.listed ? 1u : 0u);
    // The alias goes with a listed line: when the fixer settles the group, no alias is made
    // either.
    EXPECT_EQ(w.aliases.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    EXPECT_EQ(w.entries[0].Check.Text, c.check);
    const std::string fixer = c.check.empty() ? "" : "T-9";
    EXPECT_EQ(w.entries[0].CheckVersion, scratchHash({"by_hand", FormatRFC3339Nano(kMar7), fixer}));
  }
}

TEST(ScratchpadByHand, TheLineIdIsTheRememberedOneFirstSeenEarliest) {
  const std::string a = Member("I rotated the key"), b = Member("I rotated the keys by hand");
  // Defaults give a row that has not left and has no headline. For an alias row the headline
  // carries the id it leads to.
  const auto item = [](std::string fp, std::string kind, Time first, Time left = {}, std::string headline = "") {
    return ScratchpadItem{.Fingerprint = std::move(fp), .RepoKey = scratchtest::kRepo,
                                    .Kind = std::move(kind), .FirstSeen = first, .LastSeen = first,
                                    .LeftAt = left, .CheckVersion = {}, .Headline = std::move(headline)};
  };
  struct Case {
    std::string name;
    std::vector<ScratchpadItem> items;
    std::string id;
    std::vector<std::string> aliases;
  };
  // With nothing remembered the first member gives the id. Otherwise the earliest FirstSeen wins,
  // also through an alias: a leads to an id first seen on 2 March, which beats b's 6 March, and
  // both members then become aliases. Once that alias row has left, the id behind it is out of
  // reach and a itself is used.
  const std::vector<Case> cases = {
      {"none remembered", {}, a, {b}},
      {"both remembered", {item(a, "by_hand", kMar7 - kDay), item(b, "by_hand", kMar7 - 2 * kDay)}, b, {a}},
      {"equal times: byte order",
       {item(a, "by_hand", kMar7 - kDay), item(b, "by_hand", kMar7 - kDay)}, std::min(a, b), {std::max(a, b)}},
      {"left or aged out are not eligible",
       {item(a, "by_hand", kMar7, {}), item(b, "aged_out", kMar7 - 2 * kDay)}, a, {b}},
      {"an alias row leads to its id",
       {item(a, "by_hand_alias", kMar7 - kDay, {}, "by_hand:0000000000000001"),
        item("by_hand:0000000000000001", "by_hand", kMar7 - 5 * kDay), item(b, "by_hand", kMar7 - kDay)},
       "by_hand:0000000000000001",
       {a, b}},
      {"a left alias row leads nowhere",
       {item(a, "by_hand_alias", kMar7 - kDay, kMar7 - kHour, "by_hand:0000000000000001"),
        item("by_hand:0000000000000001", "by_hand", kMar7 - 5 * kDay)},
       a,
       {b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratchpadInputs in = scratchtest::HandInputs(kMar7);
    in.Items = c.items;
    scratchBuild bld(in);
    // byHandID is called directly here, without answers(), so the remembered items have to be
    // indexed first.
    bld.index();
    const scratchBuild::byHandIDs got = bld.byHandID({a, b});
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.aliases, c.aliases);
  }
}

}  // namespace
}  // namespace kesh::topics::scratchpad::byhand_cases
