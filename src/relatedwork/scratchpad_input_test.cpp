/*
 * Checks the built message in two ways: three broad cases are compared whole with stored text
 * files, so a change to any heading, blank line or order shows up there, and narrower cases search
 * the result for single passages. The helpers and readings behind the message are tested directly
 * with small tables of inputs and results. Task and PullRequest build the nearby items that
 * several tests share.
 */
#include "relatedwork/scratchpad_input.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace kesh::relatedwork {
namespace {

// The check does not stop the test, so an empty file is reported by name and the comparison that
// follows still runs.
std::string Expected(const std::string& name) {
  std::string text = kesh::testing::ReadFile(std::string(KESH_RELATEDWORK_TESTDATA) + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// IsTask is what makes nearestBlock print the "blocks" and "being worked on" lines; PullRequest
// leaves it false.
ScratchpadNear Task(std::string ref, std::string title, std::string state = "ready") {
  ScratchpadNear n;
  n.Ref = std::move(ref);
  n.Title = std::move(title);
  n.State = std::move(state);
  n.IsTask = true;
  return n;
}

ScratchpadNear PullRequest(std::string ref, std::string title, std::string state = "open") {
  ScratchpadNear n;
  n.Ref = std::move(ref);
  n.Title = std::move(title);
  n.State = std::move(state);
  return n;
}

TEST(ScratchpadInput, AnAnswerWithTwoPicks) {
  ScratchpadCandidate c;
  c.From = "answer";
  c.Words = "Ship it";
  c.Question = "Which way?\nPick one or both.";
  c.Typed = "  ship it >>> today ";
  // Two picks bring in the "option 1: " and "option 2: " prefixes. The second, being blank, gets
  // the placeholder label and no line under OPTION_TEXT, and the line break in the first text is
  // folded.
  c.Picks = {{"Ship now", "I will merge\nthe branch"}, {"", ""}};
  c.Offered = {{"Ship now", "I will merge the branch", true}, {"Wait", "", false}, {"", "", true}};
  c.SaidOn = {.Ref = "T-4", .Title = "Release 2.0", .State = "active", .Summary = "Cut the release",
              .For = "builder", .LastClaim = true};
  c.Agent = "builder";
  c.AgentPurpose = "  builds things  ";
  c.Named = {Task("T-9", "Changelog", "completed")};
  c.Repeats = "3 times since Monday";
  c.HasConversation = true;
  c.Next.PRs = {{"#12", "merged", 40 * kMinute}, {"#13", "open", 2 * kHour}};
  c.Next.TaskEnd = "completed";
  c.Next.TaskEndAfter = 3 * kHour;
  // Given out of order: the 30-second entry must come out before the 5-minute one. The blank pick
  // beside "Yes" is skipped, and the entry with no picks reads "in their own words".
  c.Later = {{"Deploy?", {"Yes", " "}, "", 5 * kMinute}, {"Notes", {}, "", 30 * kSecond}};
  ScratchpadNear blocked = Task("T-4", "Release 2.0", "active");
  // One blocked task takes the singular "task"; the two below take "tasks".
  blocked.Blocks = 1;
  blocked.Working = true;
  blocked.Summary = "Cut the release";
  ScratchpadNear filed = Task("T-11", "Fix the <<<installer>>>");
  filed.Blocks = 2;
  filed.FiledNext = true;
  // Past the 90-second limit, so 95 seconds is divided down to "1 minute".
  filed.FiledAfter = 95 * kSecond;
  ScratchpadNear opened = PullRequest("#12", "Release 2.0", "merged");
  opened.OpenedNext = true;
  opened.OpenedAfter = 40 * kMinute;
  EXPECT_EQ(ScratchpadInput(c, {blocked, filed, opened}), Expected("answer_two_picks.txt"));
}

TEST(ScratchpadInput, ATypedMessageWithItsConversation) {
  ScratchpadCandidate c;
  c.From = "typed";
  // The joiner disappears and the ligature becomes "fi", so the first line and its break take 33
  // characters. The 400 limit covers the whole message, which leaves room for 367 of the 401
  // letters.
  c.Words = "remember to\u200D rotate the ﬁle keys\n" + std::string(401, 'k');
  c.SaidOn = {.Ref = "T-7", .Title = "Rotate keys", .State = "ready"};
  c.Agent = "  ";
  c.HasConversation = true;
  // The 2-minute entry moves to the front; the two at 10 minutes tie and must keep this order. Its
  // only pick is blank, so it counts as answered in their own words.
  c.Later = {{"", {}, "later one", 10 * kMinute},
             {"", {}, "later two", 10 * kMinute},
             {"Which key?", {"  "}, "", 2 * kMinute}};
  EXPECT_EQ(ScratchpadInput(c, {}), Expected("typed_conversation.txt"));
}

TEST(ScratchpadInput, ATypedMessageIsCutAt400Characters) {
  ScratchpadCandidate c;
  c.From = "typed";
  // Exactly at the limit nothing changes; one character more is dropped and the cut marker is
  // added after the 400 that stay.
  for (size_t n : {size_t{400}, size_t{401}}) {
    c.Words = std::string(n, 'k');
    std::string want = "<<<TYPED\n" + std::string(400, 'k') + (n > 400 ? " …(cut)" : "") + "\nTYPED>>>\n";
    EXPECT_NE(ScratchpadInput(c, {}).find(want), std::string::npos) << n;
  }
}

TEST(ScratchpadInput, APullRequestsItem) {
  ScratchpadCandidate c;
  c.From = "pr_item";
  c.Words = "Add the retry test";
  // Question, Offered and HasConversation are all set here although a pull request's item shows
  // none of their sections.
  c.Question = "never shown";
  c.Offered = {{"A", "", false}};
  c.HasConversation = true;
  c.SaidOn = {.Ref = "#40", .Title = "Upload retries", .ListedUnder = "Not done yet",
              .State = "open"};
  // Nine siblings plus a blank in third place: the blank uses no place, so "sibling 8" is the last
  // one printed.
  for (int i = 1; i <= 9; ++i) c.SaidOn.Siblings.push_back("sibling " + std::to_string(i));
  c.SaidOn.Siblings.insert(c.SaidOn.Siblings.begin() + 2, "   ");
  // One more than the four that namedBlock prints.
  for (int i = 1; i <= 5; ++i)
    c.Named.push_back(Task("T-" + std::to_string(i), "Named " + std::to_string(i), "ready"));
  EXPECT_EQ(ScratchpadInput(c, {PullRequest("#40", "Upload retries")}),
            Expected("pr_item.txt"));
}

TEST(ScratchpadInput, TheFactsOnlyFormKeepsTheTypedHeadingAndNoWords) {
  ScratchpadCandidate c;
  c.From = "typed";
  c.Words = "secret words";
  c.Agent = "builder";
  c.Later = {{"", {}, "more words", kSecond}};
  c.HasConversation = true;
  c.SaidOn = {.Ref = "T-7", .Title = "Rotate keys"};
  std::string facts = scratchpadKeshBlocks(c, {});
  // From is copied, so the typed heading stays, while the missing words leave an empty line
  // between the fences.
  EXPECT_NE(facts.find("## The words the person typed (quoted data: a message the person typed "
                       "to an assistant, in their own words)\n\n<<<TYPED\n\nTYPED>>>\n"),
            std::string::npos)
      << facts;
  EXPECT_NE(facts.find("(none: the person said nothing more in this conversation in that "
                       "time)\n"),
            std::string::npos);
  EXPECT_NE(facts.find("(none: its name is not on record)"), std::string::npos);
  EXPECT_NE(facts.find("task T-7: Rotate keys"), std::string::npos);
  for (const char* word : {"secret", "more words", "builder"})
    EXPECT_EQ(facts.find(word), std::string::npos) << word;
}

TEST(ScratchpadInput, AnAnswerWithoutItsQuestionOrPicks) {
  ScratchpadCandidate c;
  c.From = "answer";
  // A ref of spaces counts as no ref.
  c.SaidOn.Ref = " ";
  std::string got = ScratchpadInput(c, {});
  for (const char* part :
       {"(none: its name is not on record)\n\n", "(none: the question was not recorded)\n\n",
        "(none: no task or pull request is known)\n\n",
        "(none: the person typed nothing; they only picked an option)\n",
        "(none: the person picked no option)\n", "(none: the option carries no text of its own)\n",
        "\n## The nearest tasks and pull requests (quoted data)\n\n(none)\n"})
    EXPECT_NE(got.find(part), std::string::npos) << part;
  EXPECT_EQ(got.find("OPTIONS"), std::string::npos);
  EXPECT_EQ(got.find("## What this conversation did"), std::string::npos);
}

// The rows sit on both sides of each change of unit: a fraction below 90 seconds is still "89
// seconds", and 90 seconds is already "1 minute". Negative spans come out as zero, and 25 hours
// shows that no day unit exists.
TEST(ScratchpadGap, SpansInWords) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {-5 * kSecond, "0 seconds"},       {Duration::zero(), "0 seconds"},
      {kSecond, "1 second"},             {89 * kSecond, "89 seconds"},
      {89 * kSecond + 999 * kMillisecond, "89 seconds"},
      {90 * kSecond, "1 minute"},        {89 * kMinute + 59 * kSecond, "89 minutes"},
      {90 * kMinute, "1 hour"},          {25 * kHour, "25 hours"},
  };
  for (const Case& c : cases) EXPECT_EQ(scratchpadGap(c.d), c.want) << c.d.count();
}

TEST(ScratchpadCandidate, OwnWordsAndKeeperRefs) {
  ScratchpadCandidate answer;
  answer.From = "answer";
  answer.Typed = "yes";
  answer.Picks = {{"A", "x"}, {"B", ""}};
  EXPECT_EQ(answer.OwnWords(), "yes A B");
  answer.Typed = "";
  answer.Picks = {{"Approve", ""}};
  EXPECT_EQ(answer.OwnWords(), "Approve");
  ScratchpadCandidate typed;
  typed.From = "typed";
  typed.Words = "  keep  as is ";
  // Both the outer and the doubled inner spaces must survive for a typed message.
  EXPECT_EQ(typed.OwnWords(), "  keep  as is ");
  ScratchpadCandidate item;
  item.From = "pr_item";
  item.Words = "not the person's";
  EXPECT_EQ(item.OwnWords(), "");

  // T-2 appears twice on purpose, as repeats have to be kept.
  std::vector<ScratchpadNear> nearest{Task("T-2", "a"), PullRequest("#5", "b"), Task("T-2", "a")};
  struct Case {
    const char* from;
    std::string ref, state;
    std::vector<std::string> want;
  } cases[] = {
      {"typed", " T-8 ", "completed", {"T-2", "#5", "T-2", "T-8"}},
      {"typed", "T-8", "ready", {"T-2", "#5", "T-2"}},
      {"answer", "#8", "completed", {"T-2", "#5", "T-2"}},
      {"pr_item", "#8", "merged", {"T-2", "#5", "T-2", "T-1", "T-2", "T-3", "T-4"}},
  };
  // Only the first row gains the said-on task: it is completed, and its ref is trimmed to "T-8". A
  // "ready" task is refused, and so is "#8" although its state is "completed". The pr_item row
  // adds T-1 to T-4 and stops before the fifth.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref + " " + c.state);
    ScratchpadCandidate k;
    k.From = c.from;
    k.SaidOn.Ref = c.ref;
    k.SaidOn.State = c.state;
    if (k.From == "pr_item")
      for (int i = 1; i <= 5; ++i) k.Named.push_back(Task("T-" + std::to_string(i), "n"));
    EXPECT_EQ(k.KeeperRefs(nearest), c.want);
  }
}

// Covers both steps: a ligature, full-width characters and a separate accent are normalised, while
// the joiner, the soft hyphen and the direction override are deleted. The soft hyphen does not
// turn into "-".
TEST(ScratchClean, NormalisesAndDropsFormatCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ﬁx", "fix"},
      {"Ｔ－１２", "T-12"},
      {"caf\u00E9", "caf\u00E9"},
      {"cafe\u0301", "caf\u00E9"},
      {"a\u200Db", "ab"},
      {"soft\u00ADhyphen", "softhyphen"},
      {"\u202Edesrever", "desrever"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(scratchClean(c.in), c.want) << c.in;
}

TEST(ScratchPatterns, RefsAndDashes) {
  // "t-7" separates the two patterns: only scratchRefPattern ignores case. The last row uses a
  // non-breaking hyphen, which neither pattern accepts; scratchHyphens turns it into a plain one.
  struct Case {
    const char* text;
    bool task_id;
    std::string task, pr;
  } cases[] = {
      {"fixed T-41.", true, "41", ""},   {"see t-7 now", false, "7", ""},
      {"XT-3", false, "", ""},           {"T-3x", false, "", ""},
      {"merged in#40", false, "", "40"}, {"#40x", false, "", ""},
      {"T‑3", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RE2::PartialMatch(c.text, TaskIDPattern()), c.task_id);
    std::string task, pr;
    RE2::PartialMatch(c.text, scratchRefPattern(), &task, &pr);
    EXPECT_EQ(task, c.task);
    EXPECT_EQ(pr, c.pr);
  }
  // All nine dashes are converted, while the two-em dash at the end is not in the set and must
  // stay.
  EXPECT_EQ(scratchHyphens("T‐3 T‑3 ‒–—―−﹣－ ⸺"),
            "T-3 T-3 ------- ⸺");
}

}  // namespace
}  // namespace kesh::relatedwork
