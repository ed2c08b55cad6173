/*
 * Checks the constants through their public accessors: patterns against texts just inside and just
 * outside their limits, then the lookup tables, confirmations, note kinds and word lists against
 * literal values. The pattern test runs InitConstants first, so a pattern that does not compile
 * aborts the test program. Exact sizes and texts are pinned here, so changing a list or a message
 * means changing its expectation too.
 */
#include "engine/constants.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "supervise/pool.h"

namespace kesh::engine {
namespace {

bool Full(const re2::RE2& re, std::string_view s) { return re2::RE2::FullMatch(s, re); }
bool Partial(const re2::RE2& re, std::string_view s) { return re2::RE2::PartialMatch(s, re); }

TEST(Constants, Patterns) {
  InitConstants();
  // Named strings, because the table below keeps only views of them and they must live until the
  // loop has run.
  const std::string hex64(64, 'a'), hex63(63, 'a');
  struct {
    const char* name;
    // Held by reference, since an RE2 cannot be copied and the accessors' objects outlive the
    // table.
    const re2::RE2& re;
    std::string_view text;
    bool match;
  } cases[] = {
      {"sha 7", ShaLike(), "abcdef0", true},
      {"sha 40", ShaLike(), std::string_view("0123456789abcdef0123456789abcdef01234567"), true},
      {"sha 6", ShaLike(), "abcdef", false},
      {"sha 41", ShaLike(), "0123456789abcdef0123456789abcdef012345678", false},
      {"sha upper", ShaLike(), "ABCDEF0", false},
      {"hex 64", HexSHA(), hex64, true},
      {"hex 63", HexSHA(), hex63, false},
      {"plan word", PlanWordRE(), "see P-12 today", true},
      {"plan word inside", PlanWordRE(), "XP-12", false},
      {"task id", TaskIDPattern(), "fixed T-41.", true},
      {"squash", SquashSubject(), "fix the thing (#123)", true},
      {"squash middle", SquashSubject(), "fix (#123) the thing", false},
      {"url", DetailURLToken(), "see HTTPS://x.y/z", true},
      {"no url", DetailURLToken(), "see x.y/z", false},
      {"filing lead", ScratchFilingLead(), "- T-5: do it", true},
      {"filing lead needs a break", ScratchFilingLead(), "T-5 does it", false},
  };
  // Partial matching leaves the length limits to each pattern's own anchors; the trace names the
  // failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Partial(c.re, c.text), c.match);
  }

  std::string n, role, ext;
  EXPECT_TRUE(re2::RE2::FullMatch("docs/design/P-12-billing-plan.md", PlanOwnRE(), &n, &role, &ext));
  EXPECT_EQ(n + "|" + role + "|" + ext, "12|plan|md");
  EXPECT_TRUE(Full(PlanOwnRE(), "docs/design/P-3-x-design.html"));
  // The number must be followed by a hyphen, and no slash may come before the role, so a plan kept
  // in a subfolder does not count.
  EXPECT_FALSE(Full(PlanOwnRE(), "docs/design/P-12/billing-plan.md"));

  std::string task;
  EXPECT_TRUE(re2::RE2::PartialMatch("Replacement: T-77 is the one", ReplacementRE(), &task));
  EXPECT_EQ(task, "T-77");

  // The filing tail as compiled reads a backticked id; the stored text,
  // with "BT" left in, does not.
  const std::string line = "Will do this later, tracked in `T-12`.";
  // The count leaves out the whole match, which takes slot 0, hence one more slot than groups.
  const int groups = ScratchFilingTail().NumberOfCapturingGroups();
  std::vector<re2::StringPiece> got(groups + 1);
  ASSERT_TRUE(ScratchFilingTail().Match(line, 0, line.size(), re2::RE2::UNANCHORED, got.data(),
                                        groups + 1));
  // Guards the indexing below: -1 would mean the name is absent, and 0 would be the whole match.
  ASSERT_GT(ScratchFilingID(), 0);
  EXPECT_EQ(std::string(got[ScratchFilingID()]), "T-12");
  EXPECT_EQ(std::string(got[ScratchFilingSays()]), "tracked in");
  // The line takes the "tracked in" branch, so the group of the parenthesised branch took no part
  // and comes back empty.
  EXPECT_TRUE(got[ScratchFilingParen()].empty());
  // The braces matter: with parentheses this would declare a function instead of a variable.
  re2::RE2 stored{std::string(ScratchFilingTailStored())};
  ASSERT_TRUE(stored.ok());
  // The stored classes hold the letters B and T but no backtick, so nothing can step over the one
  // before T-12.
  EXPECT_FALSE(re2::RE2::PartialMatch(line, stored));

  std::vector<std::string> words;
  re2::StringPiece in("naïve co-op's 42 — done");
  re2::StringPiece w;
  while (ScratchFilingWords().Match(in, 0, in.size(), re2::RE2::UNANCHORED, &w, 1)) {
    words.emplace_back(w);
    // The match points into the input, so this drops everything up to its end. The pattern needs
    // at least one character, so each round moves forward and the loop ends.
    in.remove_prefix(w.data() + w.size() - in.data());
  }
  // A hyphen joins only when word characters stand on both sides, which keeps "co-op's" whole,
  // while the spaced dash separates words. The letter class takes the accented letter as well.
  EXPECT_EQ(words, (std::vector<std::string>{"naïve", "co-op's", "42", "done"}));
  EXPECT_TRUE(Partial(ScratchFilingClauseBreaks(), "a — b"));
  EXPECT_TRUE(Partial(StrictTokenPattern(), "?"));
}

TEST(Constants, MapsMessagesAndLists) {
  EXPECT_EQ(ReceiptHome("review_output"), "outputs.db");
  EXPECT_EQ(ReceiptHome("work_fold_dismiss"), "work.db");
  EXPECT_EQ(ReceiptHome("mark_read"), "");
  EXPECT_EQ(MainOutputWord().at("pr"), "The pull request");
  EXPECT_EQ(ScratchKindHint("by_hand"), "by_hand");
  EXPECT_EQ(ScratchKindHint("pin"), "");
  // Stops the test here on a wrong size, so that the index on the next check stays in range.
  ASSERT_EQ(MirrorLabelLooks().size(), 3u);
  EXPECT_EQ(MirrorLabelLooks()[1].color, "fbca04");

  ASSERT_NE(FindRuleVerb("resume"), nullptr);
  EXPECT_EQ(FindRuleVerb("pause")->confirm("R-3"),
            "paused R-3 — the next such question is asked as usual");
  EXPECT_EQ(FindRuleVerb("resume")->confirm("R-3"),
            "resumed R-3 — it answers the next such question as it is asked");
  EXPECT_EQ(FindRuleVerb("remove")->confirm("R-3"),
            "removed R-3 — it never fires again, and the answers it gave still name it");
  EXPECT_EQ(FindRuleVerb("delete"), nullptr);

  EXPECT_EQ(MessagePool().name(), "message");
  EXPECT_EQ(MessagePool().size(), 4);
  // 64 << 20 is 64 times 1,048,576.
  EXPECT_EQ(kOwnerWordsBytesPerScan, 67108864);

  EXPECT_EQ(ETANotes().states, (std::vector<std::string_view>{"due", "said", "aside"}));
  EXPECT_EQ(PlanNotes().label, "plan");
  EXPECT_EQ(PlanNotes().states, (std::vector<std::string_view>{"due", "said-1", "said-2"}));
  // Both kinds get their states from the hooks module; this ties the two lists to each other.
  EXPECT_EQ(ExploreNotes().states, PlanNotes().states);

  EXPECT_EQ(LooseSuffixes().size(), 15u);
  EXPECT_EQ(LooseSuffixes()[0], "");
  EXPECT_EQ(LooseCallingOff().size(), 17u);
  EXPECT_EQ(ScratchSectionOrder().front(), "pinned");
  EXPECT_EQ(ScratchSectionOrder().back(), "accepted");
  // Holds only while nothing in the same process has called SetOverlapStop with words before this
  // test.
  EXPECT_TRUE(OverlapStop().empty());
}

}  // namespace
}  // namespace kesh::engine
