/*
 * Pins the wording agents read from the text builders: how a prepared reading is parsed or
 * refused, how a question's options, reading and rule key are rendered, and how an offer's addenda
 * are indented. The question tests start from one shared sample question and change only the
 * fields under test, so a literal in an expectation traces back to that sample or to the test
 * itself. The builders take plain records and return strings, so no store or session is set up.
 * Where a whole string is compared, one changed space or newline fails the test.
 */
#include "worktool/offers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace kesh::worktool {
namespace {

// Folds the three outcomes into one string so a table case can compare text alone. An accepted
// argument and an error that is not a Refusal both give text that starts with no expected prefix,
// so either one fails the case and says which it was.
std::string PreparedRefusal(std::string_view raw) {
  Result<std::optional<work::QuestionPrepared>> r = preparedOf(raw);
  if (r) return "no error";
  const Refusal* refusal = AsRefusal(r.error());
  return refusal ? refusal->sentence : "not a refusal: " + r.error().text();
}

// The padded forms show that whitespace around `null` does not turn an absent reading into a
// malformed one.
TEST(PreparedOf, BlankAndNullStoreNoReadingAndAnObjectIsRead) {
  for (const char* raw : {"", "  ", "null", " null "}) {
    SCOPED_TRACE(raw);
    Result<std::optional<work::QuestionPrepared>> r = preparedOf(raw);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->has_value());
  }
  // Two of the four keys are given, so leaving keys out is accepted.
  Result<std::optional<work::QuestionPrepared>> r =
      preparedOf(R"({"decision":"Ship the fix now","reason":" it is small "})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Decision, "Ship the fix now");
  // The words keep their outer spaces: trimming applies to the argument as a whole, not to the
  // text stored from it.
  EXPECT_EQ((*r)->Reason, " it is small ");
  EXPECT_EQ((*r)->Context, "");
}

TEST(PreparedOf, EachWrongShapeIsRefusedWithItsSentence) {
  struct Case {
    const char* raw;
    std::string prefix;
    std::string suffix;
  };
  // Start and end are held separately because the refusals for broken JSON or a wrong type carry a
  // detail in the middle that is not pinned here.
  const std::vector<Case> cases = {
      {R"({"decision":"x","why":"y"})",
       "`prepared` has no `why` — its keys are `decision`, `context`, `reason`, `suggested`, each Mirel's words "
       "as written. Nothing was stored.",
       ""},
      // Keys are compared exactly and the unknown ones are sorted.
      {R"({"zeta":"1","Decision":"x","alpha":"2"})",
       "`prepared` has no `Decision`, `alpha`, `zeta` — its keys are", ""},
      {R"(["decision"])", "`prepared` must be an object with the keys decision, context, reason, suggested: ",
       ". Nothing was stored."},
      {R"({"decision":)", "`prepared` must be an object with the keys decision, context, reason, suggested: ",
       ". Nothing was stored."},
      {R"({"decision":7})", "`prepared`'s decision, context, reason, suggested must each be text: ",
       ". Nothing was stored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string got = PreparedRefusal(c.raw);
    // `rfind` from position 0 can match only at the very start, so 0 means "starts with" and any
    // mismatch gives npos.
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(c.suffix)) << got;
  }
}

// The recommended option is the second one, so a mark tied to first place would show up as a
// failure, and the question holds quotation marks so that escaping is exercised.
work::HumanRequest Question() {
  work::HumanRequest q;
  q.TaskID = "T-1";
  q.Kind = "one_of";
  q.Question = "Which \"way\"?";
  q.Options = {{"a", "keep it", "", ""}, {"b", "drop it", "", ""}};
  q.Recommended = {"b"};
  return q;
}

TEST(AskTexts, OptionsInTheAskersOrderWithTheRecommendationBesideIt) {
  work::HumanRequest q = Question();
  EXPECT_EQ(optionLines(q), "\n  a  keep it\n  b  drop it  (you recommend this one)");
  // Swapping the options shows that the lines follow the list as given and are not sorted by key;
  // clearing the recommendation removes the mark.
  q.Options = {{"b", "drop it", "", ""}, {"a", "keep it", "", ""}};
  q.Recommended = {};
  EXPECT_EQ(optionLines(q), "\n  b  drop it\n  a  keep it");
}

TEST(AskTexts, TheReadingCopiedOntoTheQuestion) {
  work::HumanRequest q = Question();
  EXPECT_EQ(askedPreparedText(q), "");
  work::QuestionPrepared p;
  p.Decision = "Whether to drop it";
  p.Reason = "nobody uses it";
  // The lead stands before the first part too, and the Decision field is labelled "deciding".
  EXPECT_EQ(preparedLines(p, " | "), " | deciding: Whether to drop it | reason: nobody uses it");
  q.Prepared = p;
  // Without a reading number and a storer, both pieces drop out of the heading.
  EXPECT_EQ(readingHeading(q), "Mirel's reading, as filed");
  q.PreparedReading = 7;
  q.PreparedBy = "mirel";
  EXPECT_EQ(readingHeading(q), "Mirel's reading R-7, stored by mirel, as filed");
  EXPECT_EQ(askedPreparedText(q),
            "\nMirel's reading R-7, stored by mirel, as filed:\n  deciding: Whether to drop it\n  reason: nobody uses it");
}

TEST(AskTexts, TheRuleKeyKeptDroppedOrAbsent) {
  work::HumanRequest q = Question();
  EXPECT_EQ(ruleKeyText(q), "");
  q.RuleKey = "gate: open-pr";
  EXPECT_EQ(ruleKeyText(q), "\nFiled under the rule key \"gate: open-pr\".");
  // The key is still set here, so a reason for dropping it takes precedence over the "Filed under"
  // sentence. The reason is placed straight after "because" and has to read on from there.
  q.RuleKeyDropped = "it is longer than 64 characters";
  EXPECT_EQ(ruleKeyText(q),
            "\nThe rule key was not kept, because it is longer than 64 characters. The question is filed without one.");
}

TEST(AskTexts, ADraftsQuestionKeepsTheDraft) {
  work::HumanRequest q = Question();
  q.Recommended = {};
  q.Draft = true;
  q.RuleKey = "k";
  // The question's own quotes come out escaped inside the quoted question, and the rule key
  // sentence closes the text.
  EXPECT_EQ(draftAskedText(q),
            "asked your owner about draft T-1 on the board: \"Which \\\"way\\\"?\"\nKesh attached the choices:\n"
            "  a  keep it\n  b  drop it\nNothing was claimed or released, and T-1 stays a draft until your owner "
            "answers; Kesh carries out their answer itself. Go on with your work — do not wait. If they answer you "
            "in this session instead, relay it with `file`, `withdraw` or `fold`, their words in `instruction`.\n"
            "Filed under the rule key \"k\".");
}

TEST(OffersText, AddendaAlignAtSixSpacesAndAnAnswerIsSaid) {
  work::Offers some;
  work::Offer o;
  o.Task.ID = "T-2";
  o.Task.Title = "Tidy y";
  work::Addendum ad;
  ad.Title = "also the docs";
  o.Addenda = {ad};
  some.Offers = {o};
  some.Taken = {"T-9 is taken by ses_y."};
  // The expected block is built with AddendaText itself, so this test pins where the addenda stand
  // and leaves most of their wording alone.
  const std::string added = work::AddendaText("T-2", o.Addenda);
  ASSERT_FALSE(added.empty());
  const std::string text = offersText("", nullptr, some);
  // The first line gets five spaces plus the one the block opens with, which makes six. Later
  // lines gain four, so the numbered line, which brings two of its own, lands at six as well.
  EXPECT_NE(text.find("  T-2  Tidy y\n     " + ReplaceAll(added, "\n", "\n    ") + "\n"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("T-9 is taken by ses_y.\nTake one with `work claim <id>`. The first is offered first "
                             "for a reason."))
      << text;
  // Every line of the block stands at six spaces.
  size_t at = text.find("\n     ");
  ASSERT_NE(at, std::string::npos);
  // Seven characters are compared, six spaces and the first letter, so an indent that is too deep
  // fails just as a shallow one does.
  EXPECT_EQ(text.substr(at + 1, 7), "      a") << text;
  EXPECT_NE(text.find("\n      1. \"also the docs\""), std::string::npos) << text;
}

}  // namespace
}  // namespace kesh::worktool
