/*
 * Pins, word for word, the sentences the guidance functions return for titles, summaries, pauses
 * over similar work, issue links and drafts, so a change of wording there fails here. Several
 * tests run tables of inputs against the full text wanted, where an empty string means the input
 * passes. Small builders give a valid starting value, which a test then spoils in one place, or in
 * two at once to show which check answers first. The tests share only constants and builders, so
 * they may run in any order.
 */
#include "work/core/guidance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace kesh::work {
namespace {

// n words joined by single spaces, runes code points in all, the letters
// two-byte ones so bytes and code points differ.
std::string CapWords(size_t n, size_t runes) {
  // The n - 1 joining spaces count toward runes, so they come off first. The values are unsigned:
  // n must be at least 1 and runes at least n - 1, or the subtraction wraps.
  const size_t letters = runes - (n - 1);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    // The first letters % n words take one extra letter, so the total is exact. CapWords(8, 60)
    // has 53 letters: five words of 7 and three of 6, plus 7 spaces, make 60.
    const size_t len = letters / n + (i < letters % n ? 1 : 0);
    for (size_t j = 0; j < len; ++j) out += "\u00e9";
  }
  return out;
}

// Gives the tables one string to compare, empty for success. It also checks that a failure is a
// refusal with no task attached, so a storage error fails the test whatever its text.
std::string ShapeRefused(const Status& s) {
  if (s) return "";
  // EXPECT and not ASSERT, because gtest's fatal checks can't be used in a function that returns a
  // value. Execution goes on after a failure, so the pointer is tested again below.
  EXPECT_NE(AsRefusal(s.error()), nullptr) << s.error().text();
  if (const Refusal* r = AsRefusal(s.error())) {
    EXPECT_EQ(r->task, "");
  }
  return s.error().text();
}

// Spelled out in full, so an edit to the title guidance has to be repeated here. The summary cases
// use kSummaryGuidance by name and follow its edits.
const std::string kTitleGuideText =
    "create: a short name for the task — what your owner would call it: at most 8 words and 60 "
    "characters. No cause, no ids, no code, no path; the cause goes in description.";

// Two inputs break two rules at once and so fix the order: CapWords(9, 70) is over both limits and
// is refused for its words, and the T-7 in backticks is refused for the task id. The refusal
// quotes the whole word with its punctuation, as in "(T-7),".
TEST(Guidance, TitleProfileCapsWordsThenCharactersThenMarks) {
  // Guards the helper: the 60 and 61 character cases sit right at the limit and prove something
  // only if CapWords counts exactly. These 60 characters take 113 bytes, so a byte count would
  // refuse them.
  ASSERT_EQ(RuneCount(CapWords(8, 60)), 60u);
  struct Case {
    std::string title;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {CapWords(8, 60), ""},
      {"Let owners see the price of every plan", ""},
      {"Let owners see the price of every plan today",
       "a work item's title is a name, and this one is 9 words — at most 8.\n\n" + kTitleGuideText},
      {CapWords(8, 61), "a work item's title is a name, and this one is 61 characters — at most 60.\n\n" + kTitleGuideText},
      {CapWords(9, 70), "a work item's title is a name, and this one is 9 words — at most 8.\n\n" + kTitleGuideText},
      {"Finish the price page (T-7), soon",
       "a work item's title may not carry a task id, and this one carries \"(T-7),\".\n\n" + kTitleGuideText},
      {"Fix `T-7` now", "a work item's title may not carry a task id, and this one carries \"`T-7`\".\n\n" + kTitleGuideText},
      {"Fix `price` now", "a work item's title may not carry a backtick, and this one carries \"`price`\".\n\n" + kTitleGuideText},
      {"Fix \u00a74 now", "a work item's title may not carry a section sign, and this one carries \"\u00a74\".\n\n" + kTitleGuideText},
      {"Fix config.yaml now",
       "a work item's title may not carry a path or a file name, and this one carries \"config.yaml\".\n\n" +
           kTitleGuideText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(ShapeRefused(checkCapped(c.title, titleProfile())), c.want);
  }
}

TEST(Guidance, TaskIDsAndPathShapedWords) {
  // A bracket, colon or hyphen may stand before the T, but not a letter or a digit, and a digit
  // has to follow the hyphen. So x-T-1 matches, while ABT-12 and T-x don't.
  for (const char* w : {"T-12", "(T-12)", "see:T-3", "x-T-1"}) EXPECT_TRUE(hasTaskID(w)) << w;
  for (const char* w : {"ABT-12", "t-12", "T-x", "T-", "9T-1"}) EXPECT_FALSE(hasTaskID(w)) << w;
  // These look like paths through a leading /, ./, ../ or ~/, through two slashes, or through a
  // stem with a short extension, which takes in example.com. Punctuation around the word, even the
  // one-character ellipsis, doesn't hide it.
  for (const char* w : {"config.yaml", "docs/guides/setup", "example.com", "report.md:", "notes.txt",
                        "/etc", "./run", "../up", "~/x", "(setup.py).", "main.go\u2026", "\u00e9.md"}) {
    EXPECT_TRUE(pathShaped(w)) << w;
  }
  // Near misses that must stay usable in prose: a single inner slash (docs/setup), a URL or mail
  // address although it contains example.com, a dot with no stem before it (.md), and the
  // six-letter ending of x.abcdef.
  for (const char* w : {"e.g.", "1.2", "https://example.com/x", "someone@example.com", "docs/setup",
                        "plain", ".md", "a..md", "x.abcdef", "v1.2b3", "end."}) {
    EXPECT_FALSE(pathShaped(w)) << w;
  }
}

Draft ShapeFiling() {
  Draft d;
  d.Title = "Let owners see prices";
  d.Summary = "Owners will see what each plan costs before they pick one.";
  d.Repository = "remote:github.com/acme/shop";
  return d;
}

// The rows fix the order repository, title, summary: where two of them are bad at once, the
// earlier one's refusal is wanted. An empty title passes, so CheckShape alone doesn't guarantee
// that a draft has one.
TEST(Guidance, CheckShapeInItsOrder) {
  const std::string missing =
      "a work item needs a summary — one or two sentences written for your owner, and this one carries none.\n\n" +
      std::string(kSummaryGuidance);
  const std::string separate =
      "create: with separate_from — one sentence on how this work differs. It is required: the reason is kept "
      "beside the two tasks, so nobody later folds them into one.";
  struct Case {
    const char* name;
    std::function<void(Draft&)> edit;
    std::string want;
  };
  // The two summary limits are tested apart. CapWords(41, 200) is one word over but well under 300
  // characters; CapWords(40, 301) has 40 words, made of 262 letters and 39 spaces, and is one
  // character over.
  const std::vector<Case> cases = {
      {"good", [](Draft&) {}, ""},
      {"empty title passes here", [](Draft& d) { d.Title = ""; }, ""},
      {"blank repository before a bad title",
       [](Draft& d) {
         d.Repository = "  ";
         d.Title = "one two three four five six seven eight nine";
       },
       "a work item needs the repository it is in"},
      {"title before summary",
       [](Draft& d) {
         d.Title = "Read T-4 first";
         d.Summary = "";
       },
       "a work item's title may not carry a task id, and this one carries \"T-4\".\n\n" + kTitleGuideText},
      {"empty summary", [](Draft& d) { d.Summary = " \n "; }, missing},
      {"summary with a file", [](Draft& d) { d.Summary = "Owners can edit config.yaml by hand."; },
       "a summary may not carry a path or a file name, and this one carries \"config.yaml\".\n\n" +
           std::string(kSummaryGuidance)},
      {"summary with a folder", [](Draft& d) { d.Summary = "Setup lives in docs/guides/setup now."; },
       "a summary may not carry a path or a file name, and this one carries \"docs/guides/setup\".\n\n" +
           std::string(kSummaryGuidance)},
      {"summary with a domain", [](Draft& d) { d.Summary = "Pages load from example.com again."; },
       "a summary may not carry a path or a file name, and this one carries \"example.com\".\n\n" +
           std::string(kSummaryGuidance)},
      {"summary with a colon file", [](Draft& d) { d.Summary = "See report.md: it is short."; },
       "a summary may not carry a path or a file name, and this one carries \"report.md:\".\n\n" +
           std::string(kSummaryGuidance)},
      {"summary with a task id", [](Draft& d) { d.Summary = "Same as T-9 but for shops."; },
       "a summary may not carry a task id, and this one carries \"T-9\".\n\n" + std::string(kSummaryGuidance)},
      {"readable summary",
       [](Draft& d) { d.Summary = "Owners, e.g. shop staff, see version 1.2 at https://example.com/x or ask someone@example.com."; },
       ""},
      {"41 words", [](Draft& d) { d.Summary = CapWords(41, 200); },
       "this summary is 41 words — at most 40.\n\n" + std::string(kSummaryGuidance)},
      {"301 characters", [](Draft& d) { d.Summary = CapWords(40, 301); },
       "this summary is 301 characters — at most 300.\n\n" + std::string(kSummaryGuidance)},
      {"blank separate_from entries only", [](Draft& d) { d.SeparateFrom = {"", "  "}; }, ""},
      {"separate_from without a reason",
       [](Draft& d) {
         // The blank entry is ignored, but T-3 still calls for a reason, and a reason made of
         // spaces counts as none. With blank entries only, as in the row above, no reason is asked
         // for.
         d.SeparateFrom = {"", "T-3"};
         d.SeparateReason = "  ";
       },
       separate},
      {"separate_from with a reason",
       [](Draft& d) {
         d.SeparateFrom = {"T-3"};
         d.SeparateReason = "This one is for the app.";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d = ShapeFiling();
    c.edit(d);
    EXPECT_EQ(ShapeRefused(CheckShape(d)), c.want);
  }
}

TEST(Guidance, StepWordsRefusalPutsTheNoteAfterTheFirstParagraph) {
  // The note goes in before the first blank line, so the guide stays a paragraph of its own, and
  // the refusal keeps its task.
  const Error two = stepWordsRefusal(MakeRefusal("T-4 is too long.\n\nguide line", "T-4"));
  ASSERT_NE(AsRefusal(two), nullptr);
  EXPECT_EQ(two.text(), "T-4 is too long. Longer text, file paths and task numbers go in details.\n\nguide line");
  EXPECT_EQ(AsRefusal(two)->task, "T-4");
  const Error one = stepWordsRefusal(MakeRefusal("a work item needs the repository it is in"));
  EXPECT_EQ(one.text(),
            "a work item needs the repository it is in Longer text, file paths and task numbers go in details.");
  // An error that isn't a refusal comes back with its code and text unchanged, so a disk failure
  // never reads as advice on wording.
  const Error db = stepWordsRefusal(Error(Code::kIoError, "work: reading P-1: disk I/O error"));
  EXPECT_EQ(AsRefusal(db), nullptr);
  EXPECT_EQ(db.code(), Code::kIoError);
  EXPECT_EQ(db.text(), "work: reading P-1: disk I/O error");
}

pauseRow PauseRow(std::string id, std::string label, std::string title, std::string state = "ready",
             std::string sentence = "") {
  pauseRow r;
  // Copied here because id is moved into Task.ID further down; in the other order Label.Task would
  // get a moved-from string.
  r.Label.Task = id;
  r.Label.Label = std::move(label);
  r.Label.Sentence = std::move(sentence);
  r.Task.ID = std::move(id);
  r.Task.Title = std::move(title);
  r.Task.Assignment = "shopkeeper";
  r.Task.State = std::move(state);
  return r;
}

const std::string kPauseAnswersText =
    "If it is the same work, call create again with the same title and add_to naming that task: your words are "
    "added to it — no new task. If it is different, call create again with the same title, separate_from naming "
    "the tasks above, and separate_reason saying how it differs; it is then filed with your reason recorded. If "
    "it is the same work as a GitHub issue a person wrote, call create again with the same title and link_to "
    "naming that issue, like \"#88\": the task is filed as that issue — no new issue.";

// In both full texts the closing example takes its id from the first item: the issue gh#88 gives
// link_to, the task T-2 gives add_to. The repository loses its remote prefix and host, and an item
// with no sentence keeps its label line without the dash.
TEST(Guidance, PauseSentenceListsTheItemsAndNamesTheFirstCloseOne) {
  const std::vector<pauseRow> items = {
      PauseRow("gh#88", "same_fix", "Prices are wrong", "open", "Both fix the price table."),
      PauseRow("T-5", "related", "Show plan names")};
  EXPECT_EQ(PauseSentence("remote:github.com/acme/shop", items),
            "Not filed yet — this looks like work already on the board (repository acme/shop):\n"
            "\n  1. gh#88 · shopkeeper · open · \u201cPrices are wrong\u201d\n"
            "     same fix — Both fix the price table. (Kesh's reading)\n"
            "\n  2. T-5 · shopkeeper · ready · \u201cShow plan names\u201d\n"
            "     related (Kesh's reading)\n"
            "\n" + kPauseAnswersText + " For example link_to: \"#88\".");
  pauseRow part = PauseRow("T-2", "part_of", "Checkout");
  // Broader tells which side is larger: with "candidate" the new task is a piece of the listed
  // one, with "draft" it is the other way round. Left empty, only "part of" is printed.
  part.Label.Broader = "candidate";
  EXPECT_EQ(PauseSentence("", {part}),
            "Not filed yet — this looks like work already on the board (repository no recorded repository):\n"
            "\n  1. T-2 · shopkeeper · ready · \u201cCheckout\u201d\n"
            "     part of — the new task is a piece of this one (Kesh's reading)\n"
            "\n" + kPauseAnswersText + " For example add_to: \"T-2\".");

  ::kesh::work::Label l;
  struct Case {
    const char* label;
    const char* broader;
    const char* want;
  };
  const Case words[] = {{"part_of", "draft", "part of — this one is a piece of the new task"},
                        {"part_of", "", "part of"},
                        {"same_fix", "", "same fix"},
                        {"related", "draft", "related"},
                        {"near_copy_of", "", "near copy of"}};
  for (const Case& c : words) {
    l.Label = c.label;
    l.Broader = c.broader;
    EXPECT_EQ(labelWords(l), c.want) << c.label;
  }
}

// The first list holds the rows already answered, the second those still open. An answered row
// goes under link_to when it is the issue the draft links to, else under separate_from, which is
// why gh#88 changes sides after the reset. One answer gives "was" and "it", two give "were" and
// "them".
TEST(Guidance, PauseNotedSaysWhatWasAnswered) {
  Draft d = ShapeFiling();
  d.LinkTo = LinkTo{"github.com/acme/shop", 88};
  const std::vector<pauseRow> open = {PauseRow("T-6", "related", "x"), PauseRow("T-7", "related", "y")};
  EXPECT_EQ(pauseNoted({}, open, d), "");
  EXPECT_EQ(pauseNoted({PauseRow("gh#88", "same_fix", "x")}, open, d),
            "Your link_to \"#88\" was noted; repeat it with your answer for T-6, T-7.");
  EXPECT_EQ(pauseNoted({PauseRow("T-3", "related", "x"), PauseRow("T-4", "related", "y")}, {PauseRow("T-6", "related", "x")}, d),
            "Your separate_from T-3, T-4 were noted; repeat them with your answer for T-6.");
  EXPECT_EQ(pauseNoted({PauseRow("gh#88", "same_fix", "x"), PauseRow("T-3", "related", "y")}, {PauseRow("T-6", "related", "x")}, d),
            "Your link_to \"#88\" and separate_from T-3 were noted; repeat them with your answer for T-6.");
  d.LinkTo.reset();
  EXPECT_EQ(pauseNoted({PauseRow("gh#88", "same_fix", "x")}, {PauseRow("T-6", "related", "x")}, d),
            "Your separate_from gh#88 was noted; repeat it with your answer for T-6.");
}

TEST(Guidance, IssueLinkRefusals) {
  EXPECT_EQ(OtherAgentIssueRefusal(12, "Designer", "builder"),
            "issue #12 is for designer (its agent label), and this task is for builder — a task is attached only "
            "to an issue for the same agent. File it separately with separate_from: [\"gh#12\"] and a reason, or, "
            "if the work is designer's, file the task for designer with link_to: \"#12\".");
  EXPECT_EQ(InProgressIssueRefusal(9),
            "issue #9 is being worked on (it has the kesh:in-progress label) — it cannot take a second task. File "
            "it separately with separate_from: [\"gh#9\"] and a reason, or wait until it is free.");
}

Task DraftToAsk() {
  Task t;
  t.ID = "T-9";
  t.Title = "Show prices";
  t.Assignment = "shopkeeper";
  t.State = "draft";
  return t;
}

TEST(Guidance, DraftSentences) {
  Task t = DraftToAsk();
  t.DraftedFrom = "P-2/prices";
  EXPECT_EQ(MirelDraftAskRefusal(t), "T-9 waits for the owner's yes; it is not your owner's to answer. Nothing changed.");
  // The state stays draft; this flag alone turns the wait from the owner's yes to mirel's sorting.
  t.StepInMotion = true;
  EXPECT_EQ(MirelDraftAskRefusal(t), "T-9 waits for mirel to sort; it is not your owner's to answer. Nothing changed.");
  EXPECT_EQ(MirelDraftedText("", t),
            "T-9 is filed for mirel to sort — you were on P-2/prices when you found it. Nothing to ask your owner; "
            "carry on.");
  EXPECT_EQ(MirelDraftedText(" the checkout step ", t),
            "T-9 is filed for mirel to sort — you were on P-2/prices when you found it. Nothing to ask your owner; "
            "carry on with the checkout step.");
}

TEST(Guidance, KeshDraftQuestion) {
  // With nothing optional given, the reason and closest-task paragraphs stay and say that there is
  // none, while the summary paragraph is dropped.
  EXPECT_EQ(KeshDraftQuestion("", "ended", std::nullopt, DraftToAsk()),
            "The session that made this draft ended without asking you about this draft, so Kesh is asking."
            "\n\nT-9 — \"Show prices\" (a task for shopkeeper)"
            "\n\nWhy its own task: the session that made it gave no reason."
            "\n\nClosest open task: Kesh found no open task close to it.");
  Task t = DraftToAsk();
  t.CreatedByAgent = "planner";
  t.Summary = " Owners see prices. ";
  Task close;
  close.ID = "T-3";
  close.Title = "Price table";
  close.Assignment = "builder";
  close.State = "waiting_for_human";
  EXPECT_EQ(KeshDraftQuestion(" It is the app's work. ", "quiet", close, t),
            "planner's session has been quiet for an hour without asking you about this draft, so Kesh is asking."
            "\n\nT-9 — \"Show prices\" (a task for shopkeeper)"
            "\n\nWhat it is (planner's summary): Owners see prices."
            "\n\nWhy planner thinks it is its own task: \"It is the app's work.\""
            "\n\nClosest open task: T-3, \"Price table\" (for builder, waiting for an answer). You could add this "
            "to T-3 instead.");
  EXPECT_TRUE(KeshDraftQuestion("", "unseen", std::nullopt, t)
                  .starts_with("planner's session has not asked you about this draft for an hour, so Kesh is asking."));
  // The state folded has no words of its own, so its raw name is printed after "in state".
  for (auto [state, words] : std::vector<std::pair<std::string, std::string>>{
           {"active", "being worked on"}, {"ready", "ready"}, {"blocked", "blocked"}, {"folded", "in state folded"}}) {
    EXPECT_EQ(stateWords(state), words);
  }
}

}  // namespace
}  // namespace kesh::work
