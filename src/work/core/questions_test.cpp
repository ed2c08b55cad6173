/*
 * Checks the exact wording of the notices that say how a question was answered, from the phrase
 * for who answered up to the whole message. Two small builders make a step view and an answered
 * question; the tests change a few fields, call the notice functions and compare the returned
 * text. The first test covers the opening sentence, the second the clause on what happens next,
 * and the third the complete notices that place such text in context. Nothing is shared between
 * the tests and no database is used, so they can run in any order.
 */
#include "work/core/questions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "work/core/explore_model.h"
#include "work/core/requests.h"

namespace kesh::work {
namespace {

// A step's view as an answer carries it: its kind, state line, whether it
// ended and the task it filed.
StepView View(const std::string& kind, const std::string& state, bool ended, const std::string& task) {
  // Fields not set here keep their defaults, so a view made with an empty state and ended false
  // stands for a step that has nothing to report.
  StepView v;
  v.Step.Kind = kind;
  v.Step.TaskID = task;
  v.State = state;
  v.Ended = ended;
  return v;
}

// An answered question on T-4, asked by ses_1. Kind and options stay empty, so the notices quote
// the answer's own words; a test about options has to set those fields itself.
HumanRequest AnsweredQuestion(std::string via, std::string by = "", std::string relayed = "",
                              std::string answer = "yes") {
  HumanRequest q;
  q.ID = 7;
  q.TaskID = "T-4";
  q.AskedBySession = "ses_1";
  q.Answer = std::move(answer);
  q.AnsweredVia = std::move(via);
  q.AnsweredBy = std::move(by);
  q.RelayedBySession = std::move(relayed);
  return q;
}

// A blank answerer or relaying session counts as none and gets the fallback words. The via decides
// the rest: "event" ignores both names even when they are set, and a via other than app, relay or
// event, such as "rule", reads as the terminal.
TEST(AnswerNotices, WhoAnsweredAndHow) {
  struct Case {
    std::string name;
    HumanRequest q;
    std::string want;
  } cases[] = {
      {"the app without an answerer", AnsweredQuestion("app"), "your owner in the app"},
      {"the app with a blank answerer", AnsweredQuestion("app", " \t"), "your owner in the app"},
      {"the app with an answerer", AnsweredQuestion("app", "Ada"), "Ada in the app"},
      {"a relay without a session", AnsweredQuestion("relay", "", " "), "your owner and relayed by another session"},
      {"a relay names its session in full", AnsweredQuestion("relay", "Ada", "ses_0123456789abcdef"),
       "Ada and relayed by ses_0123456789abcdef"},
      {"the terminal", AnsweredQuestion("cli"), "your owner in the terminal"},
      {"any other door", AnsweredQuestion("rule", "Ada"), "Ada in the terminal"},
      {"a merge says neither who nor how", AnsweredQuestion("event", "Ada", "ses_1"), "the merge, seen by Kesh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsweredByWords(c.q), c.want);
    // The opening sentence has to carry the same who-and-how words unchanged, so each row is
    // checked alone and then inside the sentence.
    EXPECT_EQ(answeredHead("T-4", c.q), "Your question on T-4 was answered by " + c.want + ": \"yes\".");
  }

  // The answer is trimmed at both ends before it is quoted, while the quotes and the line break
  // inside it are escaped, which keeps the sentence on one line.
  HumanRequest q = AnsweredQuestion("app", "", "", "  say \"no\"\nthen stop ");
  EXPECT_EQ(answeredHead("T-4", q),
            "Your question on T-4 was answered by your owner in the app: \"say \\\"no\\\"\\nthen stop\".");
  q.Kind = "one_of";
  q.Options = {{"go", "Go ahead", "", ""}, {"no", "Not now", "", ""}};
  q.ChosenOptions = {"go"};
  // With no words of its own, the answer is told by the label of the chosen option: the id "go" is
  // quoted as "Go ahead".
  q.Answer = "";
  EXPECT_EQ(answeredHead("P-2/api", q), "Your question on P-2/api was answered by your owner in the app: \"Go ahead\".");

  // The clause arrives without capital or full stop and gains both here; one that starts with
  // "T-4" keeps its first byte as it is.
  EXPECT_EQ(AnsweredWith("T-4", AnsweredQuestion("app"), "the words are read"),
            "Your question on T-4 was answered by your owner in the app: \"yes\". The words are read.");
  EXPECT_EQ(AnsweredWith("T-4", AnsweredQuestion("app"), "T-4 is ready again"),
            "Your question on T-4 was answered by your owner in the app: \"yes\". T-4 is ready again.");
}

TEST(AnswerNotices, WhatHappensNext) {
  const std::string asker = "0123abcd-4567-89ef-0123-456789abcdef";
  // The expected texts below show only the first 8 of these 36 bytes, "0123abcd", followed by an
  // ellipsis.
  ASSERT_EQ(asker.size(), 36u);
  auto task = [&](std::string state, std::string held) {
    Answered a;
    a.Question = AnsweredQuestion("app");
    a.Question.AskedBySession = asker;
    a.Task.ID = "T-4";
    a.Task.State = std::move(state);
    // The hold is compared after trimming: the asker's id with spaces around it still matches the
    // asker, and a single space means no hold.
    a.Task.ReservedFor = std::move(held);
    return a;
  };
  auto step = [](std::string key, std::optional<StepView> view, std::string closed_by = "") {
    Answered a;
    a.Question = AnsweredQuestion("app");
    // The builder put T-4 here. It is cleared so that the subject is the step, written as plan and
    // key, for example P-2/api.
    a.Question.TaskID = "";
    a.Question.StepPlan = "P-2";
    a.Question.StepKey = std::move(key);
    a.Step = std::move(view);
    a.ClosedBy = std::move(closed_by);
    return a;
  };
  auto round = [](std::vector<std::string> chosen, std::optional<ExplorationView> e) {
    Answered a;
    a.Question = AnsweredQuestion("app");
    a.Question.TaskID = "";
    // A round uses the same plan and key fields as a step, with the exploration's id as the plan
    // and "round-2" as the key.
    a.Question.StepPlan = "E-4";
    a.Question.StepKey = "round-2";
    a.Question.ChosenOptions = std::move(chosen);
    a.Exploration = std::move(e);
    return a;
  };
  ExplorationView e4;
  e4.Exploration.ID = "E-4";
  e4.Exploration.State = "shelved";
  e4.Exploration.ShelveWords = "kept for spring";
  e4.StateWord = "shelved";
  // Two rounds so far make the next sitting round 3. Without the exploration the number is
  // unknown, and the text says "the next round" instead.
  e4.RoundsTotal = 2;
  // Several rows fix which fact wins when two apply. Failed beats a hold, a stop or removal beats
  // the ended state of a launch step, and "hand" beats "go_on". A stop on a step that is not a
  // launch step changes nothing: its own state is told.
  struct Case {
    std::string name;
    Answered a;
    std::string want;
  } cases[] = {
      {"held for the asker", task("ready", " " + asker + " "),
       "T-4 is held for the session that asked (0123abcd…) until it ends; `work claim T-4` only after that"},
      {"held for another session", task("ready", "ses_other_session"),
       "T-4 is held for session ses_othe… until it ends; `work claim T-4` only after that"},
      {"held for a short id", task("ready", "ses_b"),
       "T-4 is held for session ses_b until it ends; `work claim T-4` only after that"},
      {"failed, even when held", task("failed", asker),
       "T-4 stays failed; the answer is recorded and nothing is to be claimed"},
      {"ready", task("ready", " "), "T-4 is ready again: `work claim T-4` to continue"},
      {"a launch step stopped, ended too", step("launch", View("launch", "done", true, ""), "stop"),
       "P-2 is stopped, so this question is closed; start nothing for P-2/launch"},
      {"a launch step removed", step("launch", View("launch", "", false, ""), "removal"),
       "P-2/launch was removed from the plan, so this question is closed; start nothing for it"},
      {"a launch step answered", step("launch", View("launch", "waiting on you", true, "")),
       "the words are for the helper that needed them; P-2/launch does not move"},
      {"another step's plan stopped: ended", step("api", View("task", "done", true, "T-4"), "stop"),
       "P-2/api is now ended; what waited on it is freed"},
      {"another step's plan stopped: its state", step("api", View("task", "in hand", false, "T-4"), "stop"),
       "P-2/api is now: in hand"},
      {"a step without a state word", step("api", View("task", "", false, "")),
       "P-2/api is answered; the plan reads it"},
      {"no step view", step("api", std::nullopt), "P-2/api is answered; the plan reads it"},
      {"go on after two rounds", round({"go_on"}, e4), "the next sitting is round 3: `explore round E-4`"},
      {"shelved, the exploration known", round({"shelve"}, e4),
       "E-4 is shelved — «kept for spring»; there is no next sitting"},
      {"shelved", round({"shelve"}, std::nullopt), "the exploration is shelved; there is no next sitting"},
      {"handed", round({"hand", "go_on"}, e4), "the next sitting writes the plan document for mirel and hands it over"},
      {"go on, the exploration unknown", round({"go_on"}, std::nullopt), "the next sitting is the next round"},
      {"other words, the exploration known", round({}, e4), "the next sitting is round 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerContinue(c.a), c.want);
  }
}

TEST(AnswerNotices, TheWholeNotices) {
  Task t;
  t.ID = "T-4";
  t.Assignment = "fenlow";
  t.State = "ready";
  const HumanRequest app = AnsweredQuestion("app", "Ada");
  // Here the quoted answer ends the first paragraph without a full stop, unlike in answeredHead,
  // and a blank line follows it.
  EXPECT_EQ(AnsweredAsk(app, t),
            std::string("Your question on T-4 was answered by Ada in the app: \"yes\"\n\n") +
                "T-4 is ready again and it is HELD FOR THIS SESSION — not for any other session of fenlow, because you "
                "are the one that asked and you still have the reasoning behind the question.\n\n" +
                "    work claim T-4\n\n" +
                "Claim it to continue, or run `work available` if you have moved on. The hold lasts as long as this "
                "session does: when it ends the task goes back to the pool for any session of this agent.");
  const HumanRequest merged = AnsweredQuestion("event", "", "", "merged");
  // Only the opening is compared: for a merge it also reminds the asker that this was the answer
  // agreed when asking.
  EXPECT_TRUE(AnsweredAsk(merged, t).starts_with(
      "Your question on T-4 was answered by the merge, seen by Kesh — as you said when you asked: \"merged\"\n\n"));
  EXPECT_EQ(AnsweredAndCompletedAsk(merged, "merged acme/shop#12", t),
            std::string("Your question on T-4 was answered by the merge, seen by Kesh — as you said when you asked: "
                        "\"merged\"\n\n") +
                "Kesh then completed T-4 on that merge (merged acme/shop#12): the pull request was the task's own, "
                "handed off on it, so there is nothing to claim and no session to start." +
                " If it is a plan's step, that step reads done.");

  // The second sentence follows the draft's present state. A folded draft names its target only
  // when one is known, and ready and blocked both read as filed.
  struct DraftCase {
    std::string state, folded_into, second;
  } drafts[] = {
      {"draft", "", "T-4 is still a draft."},
      {"folded", "T-9", "T-4 is folded into T-9; its words are on T-9 now."},
      {"folded", "", "T-4 is folded into another task."},
      {"declined", "", "T-4 is withdrawn: it ends as declined and is never filed."},
      {"ready", "", "T-4 is filed for fenlow and is on its board."},
      {"blocked", "", "T-4 is filed for fenlow and is on its board."},
  };
  const HumanRequest relayed = AnsweredQuestion("relay", "Ada", "ses_1", "yes, file it");
  for (const DraftCase& c : drafts) {
    SCOPED_TRACE(c.state + " " + c.folded_into);
    // A fresh copy for each row, so that a state or fold target set for one draft does not reach
    // the next, nor the task used further down.
    Task d = t;
    d.State = c.state;
    d.FoldedInto = c.folded_into;
    EXPECT_EQ(AnsweredDraftAsk(relayed, d),
              "Your question on draft T-4 was answered by Ada and relayed by ses_1: \"yes, file it\". " + c.second);
  }

  // A blank asker is left out of the sentence, and a blank clause ends it with a full stop instead
  // of a colon. Otherwise both are trimmed: " ses_0123456789 " is cut to "ses_0123…", and the
  // clause gains a full stop but, unlike in AnsweredWith, no capital.
  struct OtherCase {
    std::string asker, clause, want;
  } others[] = {
      {"", "", "A question asked for fenlow on T-4 was answered by Ada in the app: \"yes\". Act only if it is yours."},
      {"  ", " \n", "A question asked for fenlow on T-4 was answered by Ada in the app: \"yes\". Act only if it is yours."},
      {" ses_0123456789 ", "T-4 is ready again: `work claim T-4` to continue",
       "A question ses_0123… asked for fenlow on T-4 was answered by Ada in the app: \"yes\". Act only if it is "
       "yours: T-4 is ready again: `work claim T-4` to continue."},
      {"ses_1", " the next sitting is the next round ",
       "A question ses_1 asked for fenlow on T-4 was answered by Ada in the app: \"yes\". Act only if it is yours: "
       "the next sitting is the next round."},
  };
  for (const OtherCase& c : others) {
    SCOPED_TRACE(c.asker);
    EXPECT_EQ(AnsweredOtherAsk(c.asker, "fenlow", "T-4", app, c.clause), c.want);
  }
}

}  // namespace
}  // namespace kesh::work
