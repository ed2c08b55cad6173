// The word rules: loose tokens and phrase matching, the hints of an answer,
// the task ids a sentence calls off, and how an option label is shown.
#include "topics/scratchpad/words.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/constants.h"
#include "topics/scratchpad/entry.h"

namespace kesh::topics::scratchpad {
namespace {

using Strings = std::vector<std::string>;

// Letter case is folded for accented letters as well as ASCII, and an apostrophe, straight or
// curly, stays in the token as it was written. A hyphen cuts, so "T-12" becomes "t" and "12" and a
// task id does not survive as one loose token. Blank text gives no tokens.
TEST(ScratchWords, LooseTokensKeepApostrophesAndCutAtEverythingElse) {
  const struct {
    std::string text;
    Strings tokens;
  } cases[] = {
      {"Don't", {"don't"}},
      {"don\xE2\x80\x99t stop", {"don\xE2\x80\x99t", "stop"}},
      {"T-12", {"t", "12"}},
      {"Gr\xC3\x96\xC3\x9F" "e \xC3\x9C" "berpr\xC3\xBC" "fen", {"gr\xC3\xB6\xC3\x9F" "e", "\xC3\xBC" "berpr\xC3\xBC" "fen"}},
      {"  ", {}},
      {"", {}},
      // An invalid byte reads as U+FFFD: a separator, never part of a token.
      {"ab\xFF" "cd", {"ab", "cd"}},
      {"\xE2\x80", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looseTokens(c.text), c.tokens);
  }
}

// A one-word phrase also accepts its word with a known suffix. A longer phrase needs its exact
// words next to each other and in order. Punctuation is gone after tokenising, so "follow, up"
// matches "follow up".
TEST(ScratchWords, LooseMatchTakesSuffixesOnlyOnOneWordPhrases) {
  const engine::WordList defer = {"defer"};
  const engine::WordList follow = {"follow up"};
  // Neither entry holds a token. Such a phrase must match nothing, or one blank line in a word
  // list would match every text.
  const engine::WordList with_empty = {"", "  "};
  const struct {
    std::string text;
    const engine::WordList* list;
    bool match;
  } cases[] = {
      {"deferring it", &defer, true},  // suffix "ring"
      {"defer", &defer, true},
      {"deferral", &defer, false},  // "ral" is no suffix
      {"we'll follow up", &follow, true},
      {"followed up", &follow, false},  // no suffixes in a longer phrase
      {"follow, up", &follow, true},
      {"up follow", &follow, false},
      {"anything at all", &with_empty, false},
      {"", &defer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looseMatch(looseTokens(c.text), *c.list), c.match);
    // Phrases prepared once must give the same answer as the raw list on each row.
    EXPECT_EQ(loosePhrases(*c.list).Match(looseTokens(c.text)), c.match);
  }
  EXPECT_FALSE(looseMatch(looseTokens("defer"), engine::WordList{}));
}

// The vectors are compared whole, so order counts as well as content: withdrawal comes first, then
// deferred, then promise, with accepted or by_hand after them.
TEST(ScratchWords, HintsComeInTheirFixedOrder) {
  const struct {
    // Each source feeds its own hints. In the "Skip" row the withdrawal comes from own ("never
    // mind T-2"), deferred from words and by_hand from typed.
    std::string words, typed, own;
    Strings hints;
  } cases[] = {
      {"", "I'll do it later", "I'll do it later", {"deferred", "promise", "by_hand"}},
      {"", "please withdraw T-4", "please withdraw T-4", {"withdrawal"}},
      {"", "withdraw it", "withdraw it", {}},
      // The task id and the calling-off word must both be in the own words.
      {"withdraw", "", "T-4", {}},
      {"Not now, it's fine for now", "", "", {"deferred", "promise", "accepted"}},
      {"I fixed it", "", "", {}},  // by hand only from typed words
      {"Skip", "done by hand", "never mind T-2", {"withdrawal", "deferred", "by_hand"}},
      {"", "I\xE2\x80\x99ve restarted it", "", {"by_hand"}},
      {"", "", "", {}},
      {"\xFF\xFE", "\xFF", "T-1 \xFF", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words + " | " + c.typed + " | " + c.own);
    EXPECT_EQ(looseHints(c.words, c.typed, c.own), c.hints);
  }
}

// Twelve texts paired with each other give 144 comparisons. They show only that the two ways
// agree; the fixed rows of the hints test say what the right answers are.
TEST(ScratchWords, PhrasesMadeOnceAgreeWithPhrasesTokenisedEachCall) {
  const Strings texts = {
      "I'll file a ticket",       "never mind, forget about it T-9", "Leave it, good enough",
      "we restarted the runner",  "ok as is",                          "skipping the tests for now",
      "Logged in by hand",        "someday, maybe",                    "Postponed: not now",
      "don\xE2\x80\x99t kill T-3", "live with it",                     "remind me next time",
  };
  for (const std::string& w : texts) {
    for (const std::string& t : texts) {
      SCOPED_TRACE(w + " | " + t);
      // The second text serves as both typed and own, so one string can reach the by-hand rule and
      // the withdrawal rule.
      EXPECT_EQ(looseHints(w, t, t), internal::looseHintsEachCall(w, t, t));
    }
  }
}

// A call-off is a verb, at most three filler words, then a task id. "drop the task on T-7" has
// exactly three; "cancel the report for T-8" also has three, but "report" is no filler. Ids come
// in the order they are met, each once, across the texts: T-3, T-3, T-9 gives T-3, T-9. The verb
// may be in any case, the id may not.
TEST(ScratchWords, CallOffsNameTheTasksUnlessNegatedOrAsked) {
  const struct {
    Strings texts;
    Strings ids;
  } cases[] = {
      {{"please cancel T-12"}, {"T-12"}},
      {{"don't cancel T-12"}, {}},
      {{"don\xE2\x80\x99t cancel T-12"}, {}},
      {{"do not cancel T-12"}, {}},
      {{"should we cancel T-12?"}, {}},
      {{"drop the task on T-7"}, {"T-7"}},
      {{"drop the the task on T-7"}, {}},  // a fourth filler word is one too many
      {{"never mind the task T-4"}, {"T-4"}},
      {{"cancel T-3", "also drop T-3 and scrap T-9"}, {"T-3", "T-9"}},
      {{"Cancelled T-8"}, {"T-8"}},
      {{"cancel t-8"}, {}},  // not a task id
      {{"cancel the report for T-8"}, {}},
      // The negation is looked for only in the three tokens before the verb.
      {{"no, I think we should cancel T-6"}, {"T-6"}},
      {{"no we cancel T-6"}, {}},
      {{"call off T-5 and kill T-1"}, {"T-5", "T-1"}},
      {{""}, {}},
      {{"cancel \xFF T-2"}, {"T-2"}},
  };
  for (const auto& c : cases) {
    // front() needs at least one text in each row, so the empty case is a list holding one empty
    // string and not an empty list.
    SCOPED_TRACE(c.texts.front());
    EXPECT_EQ(strictCallOffs(c.texts), c.ids);
  }
}

TEST(ScratchWords, VerbAndNegationLookAtTheirOwnTokens) {
  const Strings t = {"we", "do", "not", "want", "never", "mind", "T-1"};
  // The result is the number of tokens the verb takes: two for "never mind", zero where no verb
  // starts.
  EXPECT_EQ(strictVerbAt(t, 4), 2u);
  EXPECT_EQ(strictVerbAt(t, 3), 0u);
  // An index past the seven tokens must give zero and not read out of range.
  EXPECT_EQ(strictVerbAt(t, 99), 0u);
  EXPECT_TRUE(strictNegatedBefore(t, 3));   // "do not" consecutive
  EXPECT_TRUE(strictNegatedBefore(t, 4));   // "not" among the three before
  EXPECT_TRUE(strictNegatedBefore({"not", "a", "b", "cancel"}, 3));
  EXPECT_FALSE(strictNegatedBefore({"not", "a", "b", "c", "cancel"}, 4));  // four back
  // The token at the index itself is not looked at, so this "not" does not count, and "do" alone
  // is no negation.
  EXPECT_FALSE(strictNegatedBefore({"do", "x", "not"}, 2));
  EXPECT_FALSE(strictNegatedBefore({"do", "it", "then"}, 3));
  EXPECT_FALSE(strictNegatedBefore(t, 0));
}

// shown is the text for display and core the lower-cased text without option marker or
// recommendation. A separator decides what is split off: "Yes — but add tests" shows its rest,
// while "No, open it" stays whole because a comma does not separate. A stock answer need not
// approve: "No" is stock with approval false.
TEST(ScratchWords, LabelsShowOnlyWhatTheySayBeyondAStockAnswer) {
  const struct {
    std::string label, shown, core;
    bool stock, approval;
  } cases[] = {
      {"Yes", "", "yes", true, true},
      {"Yes \xE2\x80\x94 but add tests", "but add tests", "yes \xE2\x80\x94 but add tests", false, false},
      {"Approve \xE2\x80\x93 open the PR", "", "approve \xE2\x80\x93 open the pr", true, true},
      {"No, open it", "No, open it", "no, open it", false, false},
      {"B) Use Redis (Recommended)", "B) Use Redis", "use redis", false, false},
      {"A", "", "", true, false},
      {"Option 2: keep both", "Option 2: keep both", "keep both", false, false},
      {"No", "", "no", true, false},
      {"1. Yes", "", "yes", true, true},
      {"OK (recommended)", "", "ok", true, true},
      {"a fix first", "a fix first", "a fix first", false, false},  // a lone "a" stays
      {"Go ahead: add docs too.", "add docs too", "go ahead: add docs too", false, false},
      {"Cancel \xC2\xB7 open it", "", "cancel \xC2\xB7 open it", true, false},
      {"Approve-x", "Approve-x", "approve-x", false, false},
      // Lower case is shorter in bytes: nothing is split off.
      {"Yes \xE2\x80\x94 \xC4\xB0stanbul", "Yes \xE2\x80\x94 \xC4\xB0stanbul", "yes \xE2\x80\x94 istanbul",
       false, false},
      {"", "", "", true, false},
      {"Yes \xFF", "Yes \xFF", "yes \xEF\xBF\xBD", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(scratchLabelShown(c.label), c.shown);
    EXPECT_EQ(scratchLabelCore(c.label), c.core);
    EXPECT_EQ(scratchStockLabel(c.label), c.stock);
    EXPECT_EQ(scratchApprovalOnly(c.label), c.approval);
  }
  // A label that is only an option marker has no words left, and its stock part is "-".
  EXPECT_EQ(scratchStockSplit("A"), (scratchStock{.stock = "-", .rest = ""}));
  EXPECT_EQ(scratchStockSplit("Yes \xE2\x80\x94 but add tests."), (scratchStock{.stock = "yes", .rest = "but add tests"}));
  // The marker and the note go whatever their case, but the remaining text keeps its capitals.
  EXPECT_EQ(scratchLabelTrim("option B) Use Redis (RECOMMENDED)"), "Use Redis");
  EXPECT_EQ(scratchLabelTrim("a  fix,  first"), "a fix, first");
}

// A hyphen separates when a space follows it, or when it ends the label after a space. So
// "Approve- x" and "Approve -" are separated, and "Approve -x" and "Approve-" are not. A long dash
// needs no space after it.
TEST(ScratchWords, StockRestsAreSeparatedOnlyByTheirSeparators) {
  const struct {
    std::string label;  // the rest follows "Approve"
    bool separated;
  } cases[] = {
      {"Approve -x", false}, {"Approve-x", false},      {"Approve - x", true},
      {"Approve- x", true},  {"Approve: x", true},      {"Approve \xE2\x80\x94x", true},
      {"Approve", false},    {"Approve -", true},       {"Approve-", false},
      {"Approve, x", false}, {"Approve \xC2\xB7 x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Seven is the length of "Approve", so every label here must start with that word. For
    // "Approve" alone the view is empty, which substr allows.
    EXPECT_EQ(scratchStockSeparated(std::string_view(c.label).substr(7)), c.separated);
  }
}

// Length is counted in characters, not bytes, so a single letter of two bytes is still a marker.
// Letters and digits may not be mixed.
TEST(ScratchWords, OptionMarkersAreOneLetterOrOnlyDigits) {
  for (std::string_view t : {"a", "Z", "7", "12", "\xC3\xA9", "\xD9\xA3"}) EXPECT_TRUE(scratchOptionMarker(t)) << t;
  for (std::string_view t : {"ab", "1a", "", "\xFF", "-", "\xE2\x85\xA0"}) EXPECT_FALSE(scratchOptionMarker(t)) << t;
}

// The counts pin the table, so adding or removing a label means changing them here too. at()
// throws on a missing key, so the last two checks also prove that both words are present.
TEST(ScratchWords, StockTableHoldsItsApprovals) {
  const auto& labels = scratchStockLabels();
  EXPECT_EQ(labels.size(), 29u);
  int approvals = 0;
  for (const auto& [word, approves] : labels) approvals += approves ? 1 : 0;
  EXPECT_EQ(approvals, 18);
  EXPECT_TRUE(labels.at("lgtm"));
  EXPECT_FALSE(labels.at("none"));
}

TEST(ScratchWords, SixteenThreadsShareTheTablesMadeOnce) {
  // The stop table is filled and the expected answers are made on this thread, before any other
  // thread starts.
  scratchFillOverlapStop();
  const Strings texts = {"I'll file a ticket for T-4 later", "never mind T-9, we fixed it by hand",
                         "The tests pass, see #42 and T-7", "Leave it as is, good enough for now"};
  std::vector<std::vector<std::string>> want_tokens;
  std::vector<Strings> want_hints;
  for (const std::string& t : texts) {
    want_tokens.push_back(overlapTokens(t));
    want_hints.push_back(looseHints(t, t, t));
  }
  // Each thread writes only its own element, so the counts need neither a lock nor atomics.
  std::vector<int> wrong(16, 0);
  {
    // The jthreads join when this block ends, so the counts are read only after all the writing is
    // done.
    std::vector<std::jthread> threads;
    for (int k = 0; k < 16; ++k) {
      // k is captured by value because the loop goes on changing it; the rest is captured by
      // reference and outlives the joined threads.
      threads.emplace_back([&, k] {
        for (int round = 0; round < 50; ++round) {
          for (size_t i = 0; i < texts.size(); ++i) {
            if (overlapTokens(texts[i]) != want_tokens[i]) ++wrong[k];
            if (looseHints(texts[i], texts[i], texts[i]) != want_hints[i]) ++wrong[k];
            // No text calls off more than one task, so two ids or more would be a wrong answer.
            if (strictCallOffs({texts[i]}).size() > 1) ++wrong[k];
          }
        }
      });
    }
  }
  for (int k = 0; k < 16; ++k) EXPECT_EQ(wrong[k], 0) << "thread " << k;
}

}  // namespace
}  // namespace kesh::topics::scratchpad
