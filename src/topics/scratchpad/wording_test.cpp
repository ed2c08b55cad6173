// The texts an answer's line is made of, and the sentence helpers.
#include "topics/scratchpad/wording.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/zone.h"
#include "topics/scratchpad/build.h"

namespace kesh::topics::scratchpad {
namespace {

const Time kWordingAt = FromUnix(1'800'000'000);  // 15 Jan 2027, 08:00 UTC

// Fields are stored exactly as given, spaces included, so that the cases can prove the trimming.
// Passing "" for question or header, in place of the defaults, reaches the wordings used without
// them.
registry::OwnerAnswerRow WordingRow(std::string agent, std::vector<std::string> labels,
                             std::vector<std::string> descriptions, std::string typed,
                             std::string question = "Which store should we use?",
                             std::string header = "Store") {
  registry::OwnerAnswerRow a;
  a.Agent = std::move(agent);
  a.AnsweredAt = kWordingAt;
  a.Question = std::move(question);
  a.Header = std::move(header);
  a.Labels = std::move(labels);
  a.Descriptions = std::move(descriptions);
  a.FreeText = std::move(typed);
  return a;
}

// A page build in UTC, for the headline methods.
std::unique_ptr<scratchBuild> WordingBuild() {
  scratchpadInputs in;
  in.Now = kWordingAt;
  // The fixed zone keeps the expected "15 Jan" independent of the zone of the machine that runs
  // the tests.
  in.Loc = TimeZone::UTC();
  return std::make_unique<scratchBuild>(in);
}

// Joins label and text with "=", so a pick without text stays visible as "Ship it=" and a swap of
// the two fails the comparison.
std::vector<std::string> PickTexts(const std::vector<relatedwork::ScratchpadPick>& picks) {
  std::vector<std::string> out;
  for (const auto& p : picks) out.push_back(p.Label + "=" + p.Text);
  return out;
}

// Runs each row through the five functions together, because they disagree on purpose about which
// labels count.
TEST(ScratchpadWording, AnswerTexts) {
  struct Case {
    std::string name;
    registry::OwnerAnswerRow row;
    std::string words;
    std::vector<std::string> picks;
    std::vector<std::string> by_hand;
    std::string said_by;
    std::string label;
  };
  // In the first row "C) unread" has no description at its index, so only the headline, which
  // walks the labels, names it. In the second, "yes" is hidden from words and picks but still
  // quoted in the headline. In the fourth the empty question makes the header step in with "asked
  // about". The last has no descriptions, so byHandParts falls back to the label while
  // answerSaidBy finds no pick and says "you".
  const std::vector<Case> cases = {
      {"two marked labels, the second without description",
       WordingRow(" reviewer ", {"A) Use Redis", "B) Keep files (Recommended)", "C) unread"},
           {" a fast cache ", ""}, ""),
       "A) Use Redis: a fast cache \u00b7 B) Keep files",
       {"A) Use Redis=a fast cache", "B) Keep files="},
       {"A) Use Redis=a fast cache", "B) Keep files="},
       "reviewer, as the option you picked",
       "You picked \"A) Use Redis\", \"B) Keep files\" and \"C) unread\" when reviewer asked \"Which store "
       "should we use?\" \u00b7 15 Jan"},
      {"a bare stock answer",
       WordingRow("reviewer", {"yes"}, {""}, ""),
       "",
       {},
       {},
       "you",
       "You picked \"yes\" when reviewer asked \"Which store should we use?\" \u00b7 15 Jan"},
      {"typed words and no pick",
       WordingRow("reviewer", {}, {}, "  use   sqlite  "),
       "",
       {},
       {},
       "you",
       "You answered reviewer's question \"Which store should we use?\" in your own words \u00b7 15 Jan"},
      {"a blank agent, a pick and typed words",
       WordingRow("  ", {"Postgres"}, {"the big one"}, "but pin the version", ""),
       "Postgres: the big one",
       {"Postgres=the big one"},
       {"Postgres=the big one"},
       "you, and an assistant, as the option you picked",
       "You picked \"Postgres\" and wrote \"but pin the version\" when an assistant asked about "
       "\"Store\" \u00b7 15 Jan"},
      {"no description, a label, no question or header",
       WordingRow("", {"Ship it"}, {}, "", "", ""),
       "",
       {},
       {"Ship it="},
       "you",
       "You picked \"Ship it\" from an assistant's options \u00b7 15 Jan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerWords(c.row).words, c.words);
    EXPECT_EQ(PickTexts(answerParts(c.row).picks), c.picks);
    EXPECT_EQ(PickTexts(byHandParts(c.row).picks), c.by_hand);
    EXPECT_EQ(answerSaidBy(c.row), c.said_by);
    // Without a task the two headline texts must be equal, so one expected value serves both.
    const answerLabelResult l = WordingBuild()->answerLabel(c.row, nullptr);
    EXPECT_EQ(l.label, c.label);
    EXPECT_EQ(l.bare, c.label);
  }
}

TEST(ScratchpadWording, OwnByHandQuestionAndTheTask) {
  const registry::OwnerAnswerRow a = WordingRow("reviewer", {" Yes ", "B) Keep files"}, {}, " done by me ");
  // The raw labels are used here, so "Yes" survives and only its outer spaces go.
  EXPECT_EQ(answerOwn(a), "done by me Yes B) Keep files");
  EXPECT_EQ(answerByHand(a), "done by me");
  // Without typed text the labels decide. "Yes" and "Approve" are hidden as bare stock answers,
  // which leaves one label and therefore no separator.
  EXPECT_EQ(answerByHand(WordingRow("r", {"Yes", "B) Keep files", "Approve"}, {}, "")), "B) Keep files");
  EXPECT_EQ(answerQuestion(a), "Store \u2014 Which store should we use?");
  // A blank header must not leave a dash in front of the question.
  EXPECT_EQ(answerQuestion(WordingRow("r", {}, {}, "", " ", " Why? ")), "Why?");
  EXPECT_EQ(answerWords(a).typed, "done by me");

  kesh::work::ScratchpadTask task;
  task.ID = "T-7";
  task.Title = " Move the store ";
  // The row has both picks and typed text, so the headline needs "and wrote"; the task belongs
  // between the question and the day.
  const answerLabelResult l = WordingBuild()->answerLabel(a, &task);
  EXPECT_EQ(l.bare,
            "You picked \"Yes\" and \"B) Keep files\" and wrote \"done by me\" when reviewer asked "
            "\"Which store should we use?\" \u00b7 15 Jan");
  EXPECT_EQ(l.label,
            "You picked \"Yes\" and \"B) Keep files\" and wrote \"done by me\" when reviewer asked "
            "\"Which store should we use?\" \u00b7 on T-7 (Move the store) \u00b7 15 Jan");
  // A title of spaces counts as none, and then the ID is left out as well, not printed with empty
  // brackets.
  task.Title = "  ";
  EXPECT_EQ(WordingBuild()->answerLabel(a, &task).label, l.bare);
}

TEST(ScratchpadWording, PullRequestLabels) {
  struct Case {
    std::string state;
    Time changed;
    std::string want;
  };
  // The two "merged" cases differ only in the time: with the zero Time the whole ending goes, not
  // just the day. "closed" shows that a set time alone adds nothing.
  for (const Case& c : {
           Case{"open", kWordingAt, "Pull request #12 (Fix the port), listed under \"Follow-ups\" \u00b7 open"},
           Case{"merged", kWordingAt, "Pull request #12 (Fix the port), listed under \"Follow-ups\" \u00b7 merged 15 Jan"},
           Case{"merged", Time{}, "Pull request #12 (Fix the port), listed under \"Follow-ups\""},
           Case{"closed", kWordingAt, "Pull request #12 (Fix the port), listed under \"Follow-ups\""},
       }) {
    SCOPED_TRACE(c.state);
    scratchPR pr;
    pr.Number = "12";
    pr.Title = " Fix the port ";
    pr.State = c.state;
    pr.ChangedAt = c.changed;
    EXPECT_EQ(WordingBuild()->prLabel(pr, " Follow-ups "), c.want);
  }
  // With no title the brackets go too, and a State that was not set adds no ending.
  scratchPR untitled;
  untitled.Number = "3";
  EXPECT_EQ(WordingBuild()->prLabel(untitled, "Later"), "Pull request #3, listed under \"Later\"");
}

TEST(ScratchpadWording, Sentences) {
  struct Case {
    std::string text;
    std::string first;
    std::string question;
  };
  // In the first case the "." after "e" is followed by "g" and ends nothing. The one after "g" is
  // followed by a space, so it ends the plain form, while the question form skips it and runs on
  // to "?". "I.E." shows that case is ignored, and the final "etc." that an abbreviation at the
  // very end still closes the text.
  for (const Case& c : {
           Case{"  Use a cache, e.g. Redis? Or not.", "Use a cache, e.g.", "Use a cache, e.g. Redis?"},
           Case{"Compare X vs. Y, I.E. both? Then stop.", "Compare X vs.", "Compare X vs. Y, I.E. both?"},
           Case{"Is v1.2.3 fine? Yes.", "Is v1.2.3 fine?", "Is v1.2.3 fine?"},
           // With a letter before it, "e.g." is no abbreviation.
           Case{"See thee.g. notes", "See thee.g.", "See thee.g."},
           Case{"Stop at the end etc.", "Stop at the end etc.", "Stop at the end etc."},
           Case{"First line\nsecond line?", "First line", "First line"},
           Case{"No end at all", "No end at all", "No end at all"},
           Case{"Wow! Really", "Wow!", "Wow!"},
           Case{"", "", ""},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scratchFirstSentence(c.text), c.first);
    EXPECT_EQ(scratchQuestionSentence(c.text), c.question);
  }
}

TEST(ScratchpadWording, CutWords) {
  // "a " and 25 words "wordNN, " of 8 bytes: the 120th character falls
  // inside the 15th word, so the cut keeps 14 and drops the last comma.
  std::string sentence = "a ";
  // 2 + 14 * 8 = 114 characters stand before "word24", and its six letters and digits fill the
  // limit of 120 exactly.
  for (int i = 10; i < 35; ++i) sentence += "word" + std::to_string(i) + ", ";
  // A text within the limit would come back whole, and the cut would go untested.
  ASSERT_GE(sentence.size(), 200u);
  std::string want = "a";
  // The last kept word, "word23", is expected without its comma.
  for (int i = 10; i < 24; ++i) want += " word" + std::to_string(i) + (i < 23 ? "," : "");
  EXPECT_EQ(scratchCutWords(sentence, 120), want + "\u2026");

  const std::string word(130, 'a');
  // With no space to go back to, the word itself is cut at 120, and the "…" makes 121 characters.
  EXPECT_EQ(scratchCutWords(word, 120), std::string(120, 'a') + "\u2026");
  EXPECT_EQ(scratchCutWords("  short \n\t text  ", 120), "short text");
  // Characters, not bytes: thirteen characters in 25 bytes fit a maximum of 13.
  EXPECT_EQ(scratchCutWords("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 13),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  // The first 8 characters are "go on — ". The cut at the last space leaves "go on —", then the
  // dash goes in one pass and the space before it in the next.
  EXPECT_EQ(scratchCutWords("go on \u2014 and on and on", 8), "go on\u2026");
  // The first two characters are "x ", so the cut falls at the space at index 1 and nothing of the
  // long word is kept.
  EXPECT_EQ(scratchCutWords("x abcdefgh", 2), "x\u2026");
}

}  // namespace
}  // namespace kesh::topics::scratchpad
