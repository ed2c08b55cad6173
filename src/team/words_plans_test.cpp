#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "team/words.h"

namespace kesh::team {
namespace {

TEST(PlansWords, GroupAndCountLines) {
  EXPECT_EQ(PlanGroupActiveLine("Ana", 0), "Ana");
  EXPECT_EQ(PlanGroupActiveLine("Ana", 2), "Ana · 2 active");
  EXPECT_EQ(groupLine("Ana", 3, plural(3, "plan")), "Ana · 3 plans");
  EXPECT_EQ(groupLine("Ana", -1, "x"), "Ana · x");
  EXPECT_EQ(PlansActive(0), "0 active");
  EXPECT_EQ(PlansCountLine(1, 1), "1 person · 1 plan");
  EXPECT_EQ(PlansCountLine(1, 3), "1 person · 3 plans");
  EXPECT_EQ(PlansCountLine(3, 0), "3 people · 0 plans");
  EXPECT_EQ(PlansCountLineOf(0, 4, 9), "0 of 4 people");
  EXPECT_EQ(PlansCountLineOf(2, 5, 12), "2 of 5 people · 12 plans");
  EXPECT_EQ(PlansCountLineOf(1, 1, 1), "1 of 1 person · 1 plan");
  EXPECT_EQ(PlansHidden(2), "2 hidden");
}

TEST(PlansWords, FoldsReadAlikeForTheOwnerAndNameATeammate) {
  struct Case {
    bool mine;
    std::string more_from, more_of, show_recent;
  };
  const Case cases[] = {
      {true, "3 more of your plans", "3 more of your plans", "Show your 5 most recent"},
      {false, "3 more from Ana", "3 more of Ana's plans", "Show Ana's 5 most recent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mine);
    EXPECT_EQ(PlansMoreFrom(3, "Ana", c.mine), c.more_from);
    EXPECT_EQ(PlansMoreOf(3, "Ana", c.mine), c.more_of);
    EXPECT_EQ(PlansShowRecent("Ana", c.mine, 5), c.show_recent);
  }
  EXPECT_EQ(whose("Ana", false), "Ana's");
  EXPECT_EQ(whose("Ana", true), "your");
  EXPECT_EQ(planFromWhom("", false), "from ");
}

TEST(PlansWords, MorePeople) {
  EXPECT_EQ(PlansMorePeople(1, false), "1 more person with plans");
  EXPECT_EQ(PlansMorePeople(4, true), "4 more people with active plans");
  EXPECT_EQ(PlansMorePeopleDetail(1, 0), "1 plan · none waits on you");
  EXPECT_EQ(PlansMorePeopleDetail(2, 1), "2 plans · 1 waits on you");
  EXPECT_EQ(PlansMorePeopleDetail(6, 2), "6 plans · 2 wait on you");
  EXPECT_EQ(PlansPeopleFold(), "Show the 10 most recent people");
}

TEST(PlansWords, FilterEndLine) {
  struct Case {
    std::vector<std::string> repos;
    int64_t elsewhere;
    std::string want;
  };
  const Case cases[] = {
      {{}, 0, "Only plans in your repositories."},
      {{}, -2, "Only plans in your repositories."},
      {{"a", "b", "c"}, 1, "Only plans in a, b and c. 1 more person has plans elsewhere."},
      {{"api"}, 4, "Only plans in api. 4 more people have plans elsewhere."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PlansFilterEndLine(c.repos, c.elsewhere), c.want);
  }
}

TEST(PlansWords, PlanWaitingLineKeepsTheTitleBetweenTypographicQuotes) {
  EXPECT_EQ(PlanWaitingLine("Ana", "Ship it"), "in Ana's plan \xe2\x80\x9cShip it\xe2\x80\x9d");
  EXPECT_EQ(PlanWaitingLine("Ana", " \"raw\" "), "in Ana's plan \xe2\x80\x9c \"raw\" \xe2\x80\x9d");
}

}  // namespace
}  // namespace kesh::team
