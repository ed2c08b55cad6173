/*
 * Checks line splitting and diffing on tables of small texts, then one longer diff whose shared
 * lines must stay out of the result.
 */
#include "integrate/linediff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::integrate {
namespace {

TEST(SplitLines, OneFinalNewlineEndsTheLastLine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitLines(c.text), c.lines);
  }
}

TEST(LineDiff, ShowsOnlyChangedLinesRemovalsFirst) {
  struct Case {
    std::string from, to;
    int max;
    std::string want;
  };
  // A max of 0 means no limit. Four changes with max 3 give three lines plus a fourth that counts
  // the rest; exactly three changes give no count line.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", "a\nc\nd", 0, "- b\n+ d"},
      {"", "x\ny\n", 0, "+ x\n+ y"},
      {"x\ny", "", 0, "- x\n- y"},
      {"a\r\nb\r\n", "a\nb", 0, ""},
      {"same\n", "same\n", 0, ""},
      {"a\n", "b\n", 0, "- a\n+ b"},
      {"a\nb\n", "c\nd\n", 3, "- a\n- b\n+ c\n…and 1 more line"},
      {"", "1\n2\n3\n", 1, "+ 1\n…and 2 more lines"},
      {"", "1\n2\n3\n", 3, "+ 1\n+ 2\n+ 3"},
      // Lines compare as bytes: trailing blanks count.
      {"a \n", "a\n", 0, "- a \n+ a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(LineDiff(c.from, c.to, c.max), c.want);
  }
}

// All five lines of from occur in to in the same order, so two additions are the shortest answer.
// Comparing position by position would mark everything after "begin" as changed.
TEST(LineDiff, KeepsTheLongestCommonRun) {
  const std::string from = "begin\none\ntwo\nthree\nend\n";
  const std::string to = "begin\nzero\none\ntwo\nthree\nfour\nend\n";
  EXPECT_EQ(LineDiff(from, to, 0), "+ zero\n+ four");
}

}  // namespace
}  // namespace kesh::integrate
