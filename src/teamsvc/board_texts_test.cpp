#include "teamsvc/board_texts.h"

#include <gtest/gtest.h>

namespace kesh::teamsvc {
namespace {

const std::string kT1 = "2026-01-01T00:00:00.000000001Z";
const std::string kT2 = "2026-01-01T00:00:00.000000002Z";

// A text is found at its own stamp only, on its own team and machine.
TEST(BoardTexts, ATextIsFoundAtItsOwnStampOnly) {
  BoardTexts texts(10);
  BoardTexts::Text a = texts.Keep("t_a", "m_1", kT1, "aaaa");
  EXPECT_EQ(texts.Find("t_a", "m_1", kT1), a);
  EXPECT_EQ(*a, "aaaa");
  EXPECT_EQ(texts.Find("t_a", "m_1", kT2), nullptr);
  EXPECT_EQ(texts.Find("t_b", "m_1", kT1), nullptr);
  EXPECT_EQ(texts.Find("t_a", "m_2", kT1), nullptr);
}

// A newer stamp replaces the text: the old one is no longer found or
// counted.
TEST(BoardTexts, ANewerStampReplacesTheText) {
  BoardTexts texts(10);
  texts.Keep("t_a", "m_1", kT1, "aaaa");
  texts.Keep("t_a", "m_1", kT2, "AAAAA");
  EXPECT_EQ(texts.Find("t_a", "m_1", kT1), nullptr);
  EXPECT_EQ(*texts.Find("t_a", "m_1", kT2), "AAAAA");
  EXPECT_EQ(texts.held_bytes(), 5);
}

// Past the budget, the team read longest ago goes, whole.
TEST(BoardTexts, PastTheBudgetTheTeamReadLongestAgoGoes) {
  BoardTexts texts(10);
  texts.Keep("t_a", "m_1", kT1, "aaaa");
  texts.Keep("t_b", "m_2", "x", "bbbbbb");
  EXPECT_EQ(texts.held_bytes(), 10);
  texts.Retain("t_a", {"m_1"});         // t_a read after t_b
  texts.Keep("t_c", "m_3", "y", "cc");  // past the budget: t_b goes
  EXPECT_EQ(texts.Find("t_b", "m_2", "x"), nullptr);
  EXPECT_NE(texts.Find("t_a", "m_1", kT1), nullptr);
  EXPECT_NE(texts.Find("t_c", "m_3", "y"), nullptr);
  EXPECT_EQ(texts.held_bytes(), 6);
}

// The team being read is never let go, even alone past the budget.
TEST(BoardTexts, TheTeamBeingReadIsKeptEvenPastTheBudget) {
  BoardTexts texts(10);
  texts.Keep("t_a", "m_1", kT1, "aaaa");
  texts.Keep("t_c", "m_4", "z", "cccccccccccc");
  EXPECT_EQ(texts.Find("t_a", "m_1", kT1), nullptr);
  EXPECT_NE(texts.Find("t_c", "m_4", "z"), nullptr);
  EXPECT_EQ(texts.held_bytes(), 12);
}

// A reply holding a text that was let go keeps it.
TEST(BoardTexts, ATextLetGoStaysWithWhoeverTookIt) {
  BoardTexts texts(4);
  BoardTexts::Text a = texts.Keep("t_a", "m_1", kT1, "aaaa");
  texts.Keep("t_b", "m_1", kT1, "bbbb");  // t_a goes
  texts.Forget("t_b", "m_1");
  EXPECT_EQ(texts.Find("t_a", "m_1", kT1), nullptr);
  EXPECT_EQ(*a, "aaaa");
  EXPECT_EQ(texts.held_bytes(), 0);
}

// Retain lets go of the machines no longer present; Forget of one machine;
// forgetting on a team never held does nothing.
TEST(BoardTexts, RetainAndForgetLetGoOfMachines) {
  BoardTexts texts(100);
  texts.Keep("t_c", "m_3", "y", "cc");
  texts.Keep("t_c", "m_4", "z", "cccc");
  texts.Retain("t_c", {"m_4"});
  EXPECT_EQ(texts.Find("t_c", "m_3", "y"), nullptr);
  EXPECT_NE(texts.Find("t_c", "m_4", "z"), nullptr);
  EXPECT_EQ(texts.held_bytes(), 4);
  texts.Forget("t_none", "m_4");
  EXPECT_EQ(texts.held_bytes(), 4);
  texts.Forget("t_c", "m_4");
  EXPECT_EQ(texts.Find("t_c", "m_4", "z"), nullptr);
  EXPECT_EQ(texts.held_bytes(), 0);
}

}  // namespace
}  // namespace kesh::teamsvc
