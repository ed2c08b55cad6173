#include "teamsvc/board_texts.h"

#include <gtest/gtest.h>

namespace kesh::teamsvc {
namespace {

// A text is found at its own stamp only, replaced by a newer one, let go
// with its machine or when forgotten, and the teams read longest ago are
// let go past the budget, never the team being read; a reply holding a
// text let go keeps it.
TEST(BoardTexts, HoldsOneTextPerStampWithinItsBudget) {
  BoardTexts texts(10);
  const std::string t1 = "2026-01-01T00:00:00.000000001Z", t2 = "2026-01-01T00:00:00.000000002Z";
  BoardTexts::Text a = texts.Keep("t_a", "m_1", t1, "aaaa");
  EXPECT_EQ(texts.Find("t_a", "m_1", t1), a);
  EXPECT_EQ(texts.Find("t_a", "m_1", t2), nullptr);
  EXPECT_EQ(texts.Find("t_b", "m_1", t1), nullptr);
  BoardTexts::Text a2 = texts.Keep("t_a", "m_1", t2, "AAAA");
  EXPECT_EQ(texts.Find("t_a", "m_1", t1), nullptr);
  EXPECT_EQ(*texts.Find("t_a", "m_1", t2), "AAAA");
  EXPECT_EQ(texts.held_bytes(), 4);

  texts.Keep("t_b", "m_2", "x", "bbbbbb");
  EXPECT_EQ(texts.held_bytes(), 10);
  texts.Retain("t_a", {"m_1"});   // t_a read after t_b
  texts.Keep("t_c", "m_3", "y", "cc");  // past the budget: t_b goes
  EXPECT_EQ(texts.Find("t_b", "m_2", "x"), nullptr);
  EXPECT_NE(texts.Find("t_a", "m_1", t2), nullptr);
  EXPECT_EQ(texts.held_bytes(), 6);

  texts.Keep("t_c", "m_4", "z", "cccccccccccc");  // t_c alone past the budget: kept
  EXPECT_EQ(texts.Find("t_a", "m_1", t2), nullptr);
  EXPECT_NE(texts.Find("t_c", "m_4", "z"), nullptr);
  EXPECT_EQ(*a2, "AAAA");  // still held by whoever took it

  texts.Retain("t_c", {"m_4"});
  EXPECT_EQ(texts.Find("t_c", "m_3", "y"), nullptr);
  EXPECT_EQ(texts.held_bytes(), 12);
  texts.Forget("t_c", "m_4");
  texts.Forget("t_none", "m_4");
  EXPECT_EQ(texts.Find("t_c", "m_4", "z"), nullptr);
  EXPECT_EQ(texts.held_bytes(), 0);
}

}  // namespace
}  // namespace kesh::teamsvc
