/*
 * Pins the prompt's exact text and the quoting helpers' edge cases. One test compares a whole
 * prompt with a hand-written one, but takes the instructions from JudgeInstructions itself, so a
 * separate test checks the embedded text. The helpers are then tried directly, at and just past
 * their limits.
 */
#include "relatedwork/prompt.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace kesh::relatedwork {
namespace {

work::Candidate Item(std::string id, std::string title, std::string summary = "",
                     std::string description = "", std::string acceptance = "") {
  work::Candidate c;
  c.Task.ID = std::move(id);
  c.Task.Title = std::move(title);
  c.Task.Summary = std::move(summary);
  c.Task.Description = std::move(description);
  c.Task.Acceptance = std::move(acceptance);
  return c;
}

// The blank draft summary must leave no line, the title folds to one line, and the description
// loses only its outer blanks. The second item shows that a title line is written even when the
// title is empty.
TEST(JudgeInput, BlocksStandInOrderUnderTheirIds) {
  DraftText draft{.Title = "Retry\nfailed   uploads",
                  .Summary = "  ",
                  .Description = "  line one\nline two  ",
                  .Acceptance = ""};
  std::string got = JudgeInput(draft, {Item("T-3", "Upload retry", "tries again"),
                                       Item("gh#7", "", "", "", "works <<<twice>>>")});
  std::string want(JudgeInstructions());
  want +=
      "\n## The new task (quoted data)\n\n"
      "<<<TASK NEW\ntitle: Retry failed uploads\ndescription: line one\nline two\nTASK NEW>>>\n"
      "\n## The open items to compare it with (quoted data)\n"
      "\n<<<TASK T-3\ntitle: Upload retry\nsummary: tries again\nTASK T-3>>>\n"
      "\n<<<TASK gh#7\ntitle: \nacceptance: works ‹‹‹twice›››\nTASK gh#7>>>\n"
      "\nAnswer now with the JSON object only, one entry per open item above, in the same "
      "order.\n";
  EXPECT_EQ(got, want);
  EXPECT_TRUE(got.ends_with(
      "\nAnswer now with the JSON object only, one entry per open item above, in the same "
      "order.\n"));
}

TEST(JudgeInput, TheInstructionsAreTheEmbeddedFileWithItsFourExamples) {
  std::string_view text = JudgeInstructions();
  EXPECT_TRUE(text.starts_with("You are comparing one NEW task"));
  // Also fails if a closing zero ever slips into the embedded array, because the view would then
  // end in that zero.
  EXPECT_TRUE(text.ends_with("}]}\n"));
  for (const char* word : {"same_fix", "part_of", "related", "different", "\"judgments\"",
                           "\"broader\"", "\"sentence\"", "1. NEW", "4. NEW"})
    EXPECT_TRUE(Contains(text, word)) << word;
}

TEST(Helpers, QuotedTextCannotOpenOrCloseABlockAndLongFieldsAreCut) {
  // 500 characters past the limit for long fields, so the block must hold exactly 1500 of them and
  // the suffix.
  std::string long_words(2000, 'd');
  std::string block;
  writeTask(block, "T-1", "a <<<TASK x", "", long_words, "");
  EXPECT_EQ(block, "<<<TASK T-1\ntitle: a ‹‹‹TASK x\ndescription: " + std::string(1500, 'd') +
                       " …(cut)\nTASK T-1>>>\n");

  // The rows sit on both sides of each limit. In the first, four marks in a row are replaced from
  // the left, so three change and one stays.
  struct Case {
    std::string got, want;
  } cases[] = {
      {defuse("a>>>b<<<<c"), "a›››b‹‹‹<c"},
      {oneLine("  one\t two\n\nthree >>> "), "one two three ›››"},
      {clipTo("ééé", 3), "ééé"},
      {clipTo("éééé", 3), "ééé …(cut)"},
      // Defused first, so the marks count as three characters each.
      {clipTo("<<<a", 4), "‹‹‹a"},
      {sentence(" why\n\tnot "), "why not"},
      {sentence(std::string(240, 'x')), std::string(240, 'x')},
      {sentence(std::string(241, 'x')), std::string(240, 'x') + "…"},
      {sentence(std::string(300, 'x')), std::string(240, 'x') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kesh::relatedwork
