/*
 * Checks the overview texts as complete strings, from the composed sentences to the tier labels
 * and notes. The first test varies the facts, and the second pads one agent's goal so that the
 * text lands exactly on or just past the 600-byte limit. The remaining tests pass a fixed current
 * time where an age is needed, so no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "team/overview_facts.h"
#include "team/summary.h"
#include "team/words.h"

namespace kesh::team {
namespace {

// Sets only the three facts that the sentences are built from; the rest of the struct keeps its
// defaults.
overviewFacts FactsOf(std::vector<overviewAgent> agents, std::vector<overviewDone> done,
                      int64_t ready) {
  overviewFacts f;
  f.agents = std::move(agents);
  f.done = std::move(done);
  f.counts.ready = ready;
  return f;
}

TEST(OverviewWords, ComposeOverviewOverTheBoardsFacts) {
  struct Case {
    std::string name;
    overviewFacts facts;
    std::string want;
  };
  // Two entries are named at most and the rest become "and 1 more", for agents and landed items
  // alike. In the row with "Cy" and no goal, the expected count is 3 although four agents are
  // passed. The "wait.." row keeps one of its two stops, and the sentence's own stop brings it
  // back to two.
  const Case cases[] = {
      {"no facts", {}, "No agents are working. Nothing landed today. Nothing is ready."},
      {"one agent with a goal",
       FactsOf({{"Ana", "Fix the flaky test."}}, {}, 0),
       "1 agent working: Ana on fix the flaky test. Nothing landed today. Nothing is ready."},
      {"two agents",
       FactsOf({{"Ana", "Fixing the login page"}, {"Ben", "the release notes"}}, {}, 0),
       "2 agents working: Ana on fixing the login page and Ben on the release notes. Nothing "
       "landed today. Nothing is ready."},
      {"three agents, one without a goal",
       FactsOf({{"Ana", "Fixing the login page"},
                {"Cy", ""},
                {"Ben", "the release notes"},
                {"Dee", "Écrire la doc"}},
               {}, 0),
       "3 agents working: Ana on fixing the login page, Ben on the release notes and 1 more. "
       "Nothing landed today. Nothing is ready."},
      {"acronyms and single letters keep their capital",
       FactsOf({{"Ana", "CI is red."}, {"Ben", "I am here"}, {"Cy", "X"}}, {}, 0),
       "3 agents working: Ana on CI is red, Ben on I am here and 1 more. Nothing landed today. "
       "Nothing is ready."},
      {"a non-ASCII capital stays", FactsOf({{"Dee", "Écrire la doc"}}, {}, 0),
       "1 agent working: Dee on Écrire la doc. Nothing landed today. Nothing is ready."},
      {"four agents without goals", FactsOf({{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}, {}, 0),
       "4 agents working. Nothing landed today. Nothing is ready."},
      {"only one full stop is dropped", FactsOf({{"Ana", "wait.."}}, {{"1", "Done.."}}, 0),
       "1 agent working: Ana on wait.. Landed today: Done.. Nothing is ready."},
      {"five completed",
       FactsOf({}, {{"1", "Shipped v2."}, {"2", "CI green"}, {"3", "c"}, {"4", "d"}, {"5", "e"}},
               0),
       "No agents are working. Landed today: Shipped v2, CI green and 3 more. Nothing is ready."},
      {"ready 7", FactsOf({}, {}, 7), "No agents are working. Nothing landed today. 7 ready."},
      {"ready below zero", FactsOf({}, {}, -3),
       "No agents are working. Nothing landed today. Nothing is ready."},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since every row goes through the same assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComposeOverview(c.facts), c.want);
  }
}

// An agent whose working sentence is exactly `bytes` long: "1 agent working: A on " is 22
// bytes and the closing "." one more.
overviewAgent AgentWithSentenceOf(size_t bytes) {
  // The goal is one "g" plus bytes - 24 letters, so 22 + 1 + (bytes - 24) + 1 = bytes. The
  // argument must be at least 24 or the unsigned subtraction wraps. The lowercase start and the
  // missing full stop keep the goal from being altered on its way into the sentence.
  return {"A", "g" + std::string(bytes - 24, 'x')};
}

TEST(OverviewWords, ComposeOverviewDropsSentencesPast600Bytes) {
  // The sizes of these two sentences feed the sums below, so their text must match what
  // ComposeOverview writes for nothing landed and 7 ready.
  const std::string landed = "Nothing landed today.";  // 21 bytes
  const std::string ready = "7 ready.";                 // 8 bytes
  struct Case {
    std::string name;
    size_t first;  // bytes of the working sentence
    std::vector<std::string> kept;
  };
  // Each size is worked back from the wanted total, with 1 for each joining space. The first row
  // gives 600 - 1 - 21 - 1 - 8 = 569, which fits with all three sentences. One byte more makes
  // 601, so the ready sentence goes and 592 bytes remain. The third row starts at 578: all three
  // make 609, and without the last one exactly 600.
  const Case cases[] = {
      {"exactly 600 stays whole", 600 - 1 - landed.size() - 1 - ready.size(),
       {"work", landed, ready}},
      {"601 loses the ready sentence", 601 - 1 - landed.size() - 1 - ready.size(),
       {"work", landed}},
      {"two sentences of exactly 600 stay", 600 - 1 - landed.size(), {"work", landed}},
      {"two of 601 leave the first", 601 - 1 - landed.size(), {"work"}},
      {"a first sentence of exactly 600 stays", 600, {"work"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const overviewAgent agent = AgentWithSentenceOf(c.first);
    const std::string work = "1 agent working: A on " + agent.goal + ".";
    // Stops at once if the padding is off, because the limits tested below would then be missed by
    // a few bytes without notice.
    ASSERT_EQ(work.size(), c.first);
    std::string want;
    for (const std::string& s : c.kept) {
      if (!want.empty()) want += ' ';
      // "work" in kept marks the place of the long sentence, which is only known once the agent
      // has been built.
      want += s == "work" ? work : s;
    }
    EXPECT_EQ(ComposeOverview(FactsOf({agent}, {}, 7)), want);
  }
  // At 601 bytes the first sentence is too long even alone, so the fixed message replaces it.
  EXPECT_EQ(ComposeOverview(FactsOf({AgentWithSentenceOf(601)}, {}, 7)),
            "This board is too large to summarise in three sentences.");
}

TEST(OverviewWords, FirstDueAndLowerFirst) {
  EXPECT_EQ(OverviewFirstDue(), "not written yet — the first one is due after 5 minutes");
  struct Case {
    std::string in, want;
  };
  // "Éa" has a first byte outside A to Z, and "A\xc3\xa9" a second byte outside a to z, so both
  // stay as they are. "Zz top" reaches the end of both letter ranges.
  const Case cases[] = {
      {"Fixing", "fixing"}, {"CI", "CI"},       {"I am", "I am"}, {"X", "X"},
      {"", ""},             {"Éa", "Éa"},       {"A\xc3\xa9", "A\xc3\xa9"},
      {"ok", "ok"},         {"Zz top", "zz top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowerFirst(c.in), c.want);
  }
}

// An empty tier is labelled as composed, and the one-hour age in that row must not show because
// dated is false.
TEST(OverviewWords, TierLabels) {
  EXPECT_EQ(OverviewTierLabel("written", 1, {}, false),
            "overview · written by Kesh from 1 summary");
  EXPECT_EQ(OverviewTierLabel("composed", 3, 2 * kHour, true),
            "overview · composed from 3 summaries · 2 h ago");
  EXPECT_EQ(OverviewTierLabel("", 0, kHour, false), "overview · composed from 0 summaries");

  const Time now = FromCivil(2026, 5, 1, 12, 0, 0);
  SummaryOverview ov{"text", "written", 2, now - 5 * kMinute};
  EXPECT_EQ(OverviewTierLabelAt(ov, now), "overview · written by Kesh from 2 summaries · 5 min ago");
  // Clearing the time must remove the age from the label and change nothing else.
  ov.at = Time{};
  EXPECT_EQ(OverviewTierLabelAt(ov, now), "overview · written by Kesh from 2 summaries");
}

TEST(OverviewWords, OverviewNote) {
  const Time now = FromCivil(2026, 5, 1, 12, 0, 0);
  const SummaryOverview composed{"text", "composed", 1, now};
  // The 3 calls are passed but must not appear, since only the written form reports usage.
  EXPECT_EQ(OverviewNote(composed, 3, "", now), "composed");
  EXPECT_EQ(OverviewNote(composed, 3, "runtime unavailable", now),
            "composed · runtime unavailable");
  const SummaryOverview written{"text", "written", 2, now - 5 * kMinute};
  // The 24 comes from kOverviewCallsPerDay, so changing that constant means changing this text.
  // The reason "ignored" must not show up.
  EXPECT_EQ(OverviewNote(written, 3, "ignored", now),
            "written by Kesh from 2 summaries · 5 min ago · 3 of 24 calls used today");
  EXPECT_EQ(overviewProvenance({"t", "written", 1, now - 90 * kSecond}, now),
            "written by Kesh from 1 summary · 1 min ago");
  EXPECT_EQ(summariesWord(1), "1 summary");
  EXPECT_EQ(summariesWord(0), "0 summaries");
  // Only exactly 1 takes the singular; zero and negative numbers are plural.
  EXPECT_EQ(summariesWord(-1), "-1 summaries");
}

}  // namespace
}  // namespace kesh::team
