/*
 * Checks how judged links between pairs of tasks turn into fold groups and related groups. Link
 * and Facts build the input, group() is run on it, and the tests compare survivors, member order
 * and the Cut marks that group leaves in the caller's pairs. A table covers the grouping rules,
 * while the tests after it look at the details of a member, at refused related links, at the
 * comparison of assignees and at the ordering helpers. Ids are expected to sort by their number,
 * so T-9 comes before T-10.
 */
#include <gtest/gtest.h>

#include "relatedwork/sweep.h"

namespace kesh::relatedwork {
namespace {

using V = std::vector<std::string>;
using Tasks = std::map<std::string, work::SweepTask>;

SweepPair Link(std::string a, std::string b, std::string label, double score,
               std::string broader = "") {
  SweepPair p;
  p.A = std::move(a);
  p.B = std::move(b);
  p.Label = std::move(label);
  p.Score = score;
  p.Broader = std::move(broader);
  p.Judged = true;
  // Reads p.A and p.B because a and b were moved from above. The member test below expects this
  // exact text, such as "because T-1 and T-2".
  p.Sentence = "because " + p.A + " and " + p.B;
  return p;
}

// Gives each id an open task, assigned to "claude" and without a creation stamp unless the maps
// say otherwise. The contains checks tell an absent id from one mapped to an empty value, so a
// test can ask for a blank assignee and not get the default.
Tasks Facts(const V& ids, std::map<std::string, std::string> created = {},
            std::map<std::string, std::string> assigned = {}) {
  Tasks out;
  for (const std::string& id : ids)
    out[id] = work::SweepTask{id, assigned.contains(id) ? assigned[id] : "claude", "t", "open",
                              created.contains(id) ? created[id] : ""};
  return out;
}

// Keeps the order of the members, so comparing its result also checks their order.
V MemberTasks(const work::Suggestion& s) {
  V out;
  for (const auto& m : s.Members) out.push_back(m.Task);
  return out;
}

TEST(Grouping, TheCasesOfTheBoard) {
  struct Case {
    std::string name;
    std::vector<SweepPair> pairs;
    Tasks tasks;
    work::SweepExclusions ex;
    std::vector<std::pair<std::string, V>> folds;  // survivor, members
    std::vector<V> related;
    std::map<std::string, std::string> cuts;  // "A B" → why
  };
  std::vector<SweepPair> chain;
  V nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("T-" + std::to_string(i));
  // Eight links join nine tasks, with scores falling from 0.89 for T-1–T-2 to 0.82 for T-8–T-9.
  // The last link is therefore the weakest, and it is the one the limit of eight tasks must cut.
  for (int i = 1; i < 9; ++i)
    chain.push_back(Link("T-" + std::to_string(i), "T-" + std::to_string(i + 1), "same_fix",
                         0.9 - 0.01 * i));
  work::SweepExclusions separate;
  // The case that uses this has no link between T-1 and T-3. T-1–T-2 joins first at 0.9, and
  // T-2–T-3 at 0.8 must then be refused because it would bring T-3 to T-1.
  separate.Separate[work::PairOf("T-1", "T-3")] = "";
  work::SweepExclusions dismissedRel;
  // The T-4–T-5 link of the last case must yield no related group, and no cut mark either.
  dismissedRel.DismissedRelated.insert(work::PairOf("T-4", "T-5"));

  // In the first case T-2 is the oldest task, but the mark for T-3 makes it narrower and rules it
  // out. T-1 and T-3 remain, and T-3 survives because its stamp is one day earlier. In the circle
  // all three tasks are narrower, so none is ruled out and T-2, stamped 2025, survives.
  std::vector<Case> cases = {
      {"a broader mark makes the other narrower; the oldest of the rest survives",
       {Link("T-1", "T-2", "same_fix", 0.8), Link("T-2", "T-3", "part_of", 0.7, "T-3")},
       Facts({"T-1", "T-2", "T-3"}, {{"T-1", "2026-03-02T00:00:00Z"}, {"T-2", "2026-01-01T00:00:00Z"},
                                     {"T-3", "2026-03-01T00:00:00Z"}}),
       {},
       {{"T-3", {"T-1", "T-2"}}},
       {},
       {}},
      {"a chain stops at eight tasks",
       chain,
       Facts(nine),
       {},
       {{"T-1", {"T-2", "T-3", "T-4", "T-5", "T-6", "T-7", "T-8"}}},
       {},
       {{"T-8 T-9", "its group would pass 8 tasks, and this was among the weakest links"}}},
      {"separated tasks never share a fold, even through a third",
       {Link("T-1", "T-2", "same_fix", 0.9), Link("T-2", "T-3", "same_fix", 0.8)},
       Facts({"T-1", "T-2", "T-3"}),
       separate,
       {{"T-1", {"T-2"}}},
       {},
       {{"T-2 T-3", "joining would put T-1 and T-3 together, which must stay apart"}}},
      {"broader marks in a circle: every task is narrower and age decides",
       {Link("T-1", "T-2", "part_of", 0.9, "T-1"), Link("T-2", "T-3", "part_of", 0.8, "T-2"),
        Link("T-1", "T-3", "part_of", 0.7, "T-3")},
       Facts({"T-1", "T-2", "T-3"}, {{"T-2", "2025-01-01T00:00:00Z"}, {"T-1", "2026-01-01T00:00:00Z"},
                                     {"T-3", "2026-01-01T00:00:00Z"}}),
       {},
       {{"T-2", {"T-1", "T-3"}}},
       {},
       {}},
      {"without stamps T-9 is older than T-10",
       {Link("T-9", "T-10", "same_fix", 0.9)},
       Facts({"T-9", "T-10"}),
       {},
       {{"T-9", {"T-10"}}},
       {},
       {}},
      {"a related link inside one fold is dropped; others group",
       {Link("T-1", "T-2", "same_fix", 0.9), Link("T-1", "T-2", "related", 0.5),
        Link("T-2", "T-3", "related", 0.4), Link("T-4", "T-5", "related", 0.3),
        Link("T-6", "T-7", "different", 0.9)},
       Facts({"T-1", "T-2", "T-3", "T-4", "T-5", "T-6", "T-7"}),
       dismissedRel,
       {{"T-1", {"T-2"}}},
       {{"T-2", "T-3"}},
       {}},
  };
  // The repeated T-1–T-2 pair above stands for a fold link and a related
  // link between the same tasks of one fold.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is held by non-const reference and its pairs are passed directly, since the cut
    // marks are read from them below.
    Grouped g = group(c.pairs, c.tasks, c.ex);
    // The loop below indexes both lists, so a difference in size has to end the test here.
    ASSERT_EQ(g.Folds.size(), c.folds.size());
    for (size_t i = 0; i < c.folds.size(); ++i) {
      EXPECT_EQ(g.Folds[i].Kind, "fold");
      EXPECT_EQ(g.Folds[i].Survivor, c.folds[i].first);
      EXPECT_EQ(MemberTasks(g.Folds[i]), c.folds[i].second);
    }
    ASSERT_EQ(g.Related.size(), c.related.size());
    for (size_t i = 0; i < c.related.size(); ++i) {
      EXPECT_EQ(g.Related[i].Kind, "related");
      EXPECT_EQ(g.Related[i].Survivor, "");
      EXPECT_EQ(MemberTasks(g.Related[i]), c.related[i]);
    }
    std::map<std::string, std::string> cuts;
    for (const SweepPair& p : c.pairs)
      if (p.Cut) cuts[p.A + " " + p.B] = p.CutWhy;
    // Comparing whole maps also catches a cut that no case expects.
    EXPECT_EQ(cuts, c.cuts);
  }
}

// T-3 has no usable link to the survivor T-1: their direct link is the strongest at 0.95 but says
// "different", so it must neither join nor be credited. T-3 enters through T-2 and must carry that
// link's label, sentence and score, with T-2 as the task it was reached through.
TEST(Grouping, AMemberReachedThroughAnotherNamesThatMember) {
  std::vector<SweepPair> pairs = {Link("T-1", "T-2", "same_fix", 0.9),
                                  Link("T-2", "T-3", "part_of", 0.8, "T-2"),
                                  Link("T-1", "T-3", "different", 0.95)};
  Grouped g = group(pairs, Facts({"T-1", "T-2", "T-3"}), {});
  ASSERT_EQ(g.Folds.size(), 1u);
  const work::Suggestion& f = g.Folds[0];
  EXPECT_EQ(f.Survivor, "T-1");
  ASSERT_EQ(f.Members.size(), 2u);
  EXPECT_EQ(f.Members[0], (work::SuggestionMember{"T-2", "claude", "same_fix", "", "because T-1 and T-2",
                                                  "T-1", 0.9}));
  EXPECT_EQ(f.Members[1], (work::SuggestionMember{"T-3", "claude", "part_of", "T-2", "because T-2 and T-3",
                                                  "T-2", 0.8}));
}

TEST(Grouping, ARefusedRelatedLinkLeavesNoMark) {
  std::vector<SweepPair> pairs;
  for (int i = 1; i < 9; ++i)
    pairs.push_back(Link("T-" + std::to_string(i), "T-" + std::to_string(i + 1), "related", 0.9 - 0.01 * i));
  Grouped g = group(pairs, Facts({"T-1", "T-2", "T-3", "T-4", "T-5", "T-6", "T-7", "T-8", "T-9"}), {});
  ASSERT_EQ(g.Related.size(), 1u);
  // A related group has no survivor, so all eight tasks count as members. The ninth was refused by
  // the same limit as in a fold, but here the refused pair stays unmarked.
  EXPECT_EQ(g.Related[0].Members.size(), 8u);
  for (const SweepPair& p : pairs) EXPECT_FALSE(p.Cut) << p.A << " " << p.B;
}

TEST(Grouping, AcrossAgentsIgnoresLetterCase) {
  Tasks t = Facts({"T-1", "T-2", "T-3"}, {}, {{"T-1", "Claude"}, {"T-2", "claude"}, {"T-3", "codex"}});
  EXPECT_FALSE(acrossAgents({"T-1", "T-2"}, t));
  EXPECT_TRUE(acrossAgents({"T-1", "T-3"}, t));
  // T-2 keeps the default "claude", so a blank assignee counts as a different agent.
  Tasks blank = Facts({"T-1", "T-2"}, {}, {{"T-1", ""}});
  EXPECT_TRUE(acrossAgents({"T-1", "T-2"}, blank));
}

// a and b tie at 0.5, and b must come first because 2 is less than 10. Compared as text, "T-10"
// would come before "T-2".
TEST(Grouping, StrengthIsStableOnPairOrderAndGroupsAreInIdOrder) {
  SweepPair a = Link("T-10", "T-11", "same_fix", 0.5), b = Link("T-2", "T-30", "same_fix", 0.5),
            c = Link("T-3", "T-4", "same_fix", 0.7);
  Links links = {&a, &b, &c};
  byStrength(links);
  EXPECT_EQ(links[0], &c);
  EXPECT_EQ(links[1], &b);
  EXPECT_EQ(links[2], &a);

  unionFind uf;
  EXPECT_EQ(uf.join("T-10", "T-9"), "");
  EXPECT_EQ(uf.join("T-2", "T-3"), "");
  // Joining two tasks that already share a group is no refusal: the reason stays empty and the
  // group does not change.
  EXPECT_EQ(uf.join("T-3", "T-2"), "");
  EXPECT_EQ(uf.groups(), (std::vector<V>{{"T-2", "T-3"}, {"T-9", "T-10"}}));
}

}  // namespace
}  // namespace kesh::relatedwork
