// `kesh plan answer` through the real binary over a real work.db whose
// gates mirel's live session asked, and a registry whose sessions are told
// over their Codex queues; the pokes are counted. The free-text road the
// work verb takes is run in this process.
#include "cli/work/plan_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/common/testing/plan_writes.h"
#include "testing/captured_file.h"
#include "testing/scoped_env.h"

namespace kesh::cli::plan_answer_test {
namespace {

using testing_plan::PlanWrites;
using testing_plan::StepSpec;

// The list holds only the task: set-in-motion, the start gate the tests answer, is not in it and
// still stands on each drafted plan.
const std::vector<StepSpec> kOneTask = {{.key = "build", .kind = "task", .lane = "fenlow"}};
// The reply cuts the session id short. The scribe's session is cut to the same ses_0000… in the
// free-text test, so this line alone does not tell two sessions apart.
const char* const kToldMirel = "Kesh told the session that asked (ses_0000…) on its own queue.\n";

// Two plans take the same answer in two spellings, and the loop at the end holds both to the same
// stored result. The ids are fixed by the order of the drafts: the first is P-1 and the second
// P-2.
TEST(PlanAnswer, TheStartGateIsApprovedAndTheAskingSessionIsTold) {
  PlanWrites w;
  const std::string p1 = w.Draft("Faster imports", kOneTask);
  const std::string p2 = w.Draft("Slower imports", kOneTask);

  // Approving the start gate does not start the plan. The reply therefore speaks of a later start
  // by the project manager and names no freed task.
  const auto r = w.Kesh({"plan", "answer", "P-1/set-in-motion", "approve"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("answered P-1/set-in-motion — approved; P-1 is set in motion when its project "
                               "manager starts it.\n") +
                       kToldMirel);
  EXPECT_EQ(r.err, "");
  // The number given to WaitPokes is a running total for the fixture: 1 after this answer, 2 after
  // the second one below.
  EXPECT_TRUE(w.tap().WaitPokes(1));
  ASSERT_EQ(w.Queued().size(), 1u);
  // Only the step id is looked for in the queued message, so its wording can change without
  // breaking this test.
  EXPECT_NE(w.Queued()[0].find("P-1/set-in-motion"), std::string::npos) << w.Queued()[0];

  // "Approve." is the same answer, with no words.
  const auto dotted = w.Kesh({"plan", "answer", "P-2/set-in-motion", "Approve."});
  // The option is matched without regard to case, and the full stop after it is dropped rather
  // than kept as the owner's words.
  ASSERT_EQ(dotted.exit_code, 0) << dotted.err;
  EXPECT_TRUE(dotted.out.starts_with("answered P-2/set-in-motion — approved; P-2 is set in motion")) << dotted.out;
  EXPECT_TRUE(w.tap().WaitPokes(2));
  for (const std::string& id : {p1, p2}) {
    const work::PlanView v = w.Plan(id);
    ASSERT_TRUE(v.SetInMotion && v.SetInMotion->Question) << id;
    const work::HumanRequest& q = *v.SetInMotion->Question;
    EXPECT_TRUE(q.Answered()) << id;
    // Empty words here are what shows that the full stop of "Approve." did not end up in the
    // stored answer of P-2.
    EXPECT_EQ(q.Answer, "") << id;
    // No --via was given on either call, so cli is the door recorded by default.
    EXPECT_EQ(q.AnsweredVia, "cli") << id;
    EXPECT_EQ(q.ChosenOptions, std::vector<std::string>{"approve"}) << id;
  }
}

// Every refusal runs against the same plan, and the state is checked once at the end. A refusal
// that did write would show there as an answered gate or a plan that is no longer a draft.
TEST(PlanAnswer, RefusalsWriteNothingAndDoNotPoke) {
  PlanWrites w;
  w.Draft("Faster imports", kOneTask);
  // The number in each case is the exit status. 2 means the words could not be read as an answer,
  // such as P-1 without a step key; 1 means they were well formed but the answer was refused, such
  // as revise without words or a plan that does not exist.
  w.ExpectRefused({"plan", "answer"}, {
      {{"P-1/set-in-motion", "revise"}, 1,
       "kesh plan answer: revise says what to change — P-1/set-in-motion needs your words with it.\n"},
      {{"P-1/set-in-motion", "stop"}, 1,
       "kesh plan answer: stopping P-1 needs your words — they are recorded on the plan and on every "
       "task it ends.\n"},
      {{"P-1", "approve"}, 2,
       "kesh plan answer: \"P-1\" is not a plan step — a step is P-n/key, as `kesh plan show` prints it. kesh plan "
       "answer <P-n/key> <approve|revise|stop> [\"your words\"]\n"},
      {{"P-1/set-in-motion"}, 2,
       "kesh plan answer: it takes <P-n/key> <approve|revise|stop> [\"your words\"]\n"
       "Run \"kesh plan answer --help\" for the usage.\n"},
      {{"P-1/set-in-motion", "later"}, 2,
       "kesh plan answer: a gate is answered approve, revise or stop — \"later\" is none of those. If "
       "P-1/set-in-motion is a launch step, its question takes your words alone: kesh work answer P-1/set-in-motion "
       "\"your words\".\n"},
      {{"P-1/set-in-motion", "approve", "--via"}, 2, "kesh plan answer: --via needs a door: app, cli, relay.\n"},
      {{"P-1/set-in-motion", "approve", "--via="}, 2,
       "kesh plan answer: \"\" is not a door an answer comes through — app | cli | relay.\n"},
      {{"P-1/set-in-motion", "approve", "--note", "x"}, 2,
       "kesh plan answer: flag provided but not defined: --note\nRun \"kesh plan answer --help\" for the usage.\n"},
      {{"P-9/set-in-motion", "approve"}, 1, "kesh plan answer: there is no plan P-9.\n"},
      {{"P-1/build", "approve"}, 1, "kesh plan answer: nothing on P-1/build waits for an answer.\n"},
  });
  // The wait is zero because the refused commands have already returned by now; the count is
  // expected to be 0 at once.
  EXPECT_TRUE(w.tap().WaitPokes(0, 0 * kSecond));
  EXPECT_TRUE(w.Queued().empty());
  const work::PlanView v = w.Plan("P-1");
  ASSERT_TRUE(v.SetInMotion && v.SetInMotion->Question);
  // The gate is still open after all the refusals, including the revise and stop that named a real
  // step and failed only for want of words.
  EXPECT_FALSE(v.SetInMotion->Question->Answered());
  EXPECT_EQ(v.Plan.State, "draft");
}

// The two options differ in what they do to the plan: revise leaves it open and keeps the words on
// the gate, while stop changes its state and keeps the words as the reason.
TEST(PlanAnswer, ReviseAndStopSayWhatTheyDid) {
  PlanWrites w;
  w.Draft("Faster imports", kOneTask);
  w.Draft("Slower imports", kOneTask);
  const auto revise = w.Kesh({"plan", "answer", "P-1/set-in-motion", "revise", "split", "the", "build"});
  ASSERT_EQ(revise.exit_code, 0) << revise.err;
  EXPECT_EQ(revise.out, std::string("answered P-1/set-in-motion — the plan stays open with your words on the gate.\n") +
                            kToldMirel);
  // The words came as three separate arguments, split, the and build, and are stored joined by
  // single spaces.
  EXPECT_EQ(w.Plan("P-1").SetInMotion->Question->Answer, "split the build");
  // Here the option and the words share one argument. The option is read from its front, and the
  // colon and space after it are dropped, which leaves "not this quarter".
  const auto stop = w.Kesh({"plan", "answer", "P-2/set-in-motion", "stop: not this quarter"});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_TRUE(stop.out.starts_with("answered P-2/set-in-motion — the plan is stopped.\n")) << stop.out;
  const work::PlanView p2 = w.Plan("P-2");
  // The stop is checked in the store as well as in the reply, since the reply's sentence is chosen
  // from the option and would read the same if the plan had not changed.
  EXPECT_EQ(p2.Plan.State, "stopped");
  EXPECT_EQ(p2.Plan.StopReason, "not this quarter");
  EXPECT_TRUE(w.tap().WaitPokes(2));
}

// The two tasks after the gate sit in different lanes, so the reply has to pair each task with its
// own lane. Tasks are numbered in step order with the gate left out: design is T-1, build T-2 and
// docs T-3.
TEST(PlanAnswer, AnApprovedGateNamesTheTasksItFreed) {
  PlanWrites w;
  const std::string p = w.InMotion("Faster imports", {{.key = "design", .kind = "task", .lane = "fenlow"},
                                                      {.key = "review", .kind = "gate", .after = {"design"},
                                                       .question = "Does the design hold?"},
                                                      {.key = "build", .kind = "task", .lane = "fenlow",
                                                       .after = {"review"}},
                                                      {.key = "docs", .kind = "task", .lane = "scribe",
                                                       .after = {"review"}}});
  {
    // The store is opened in this process only to end the design step, and is closed at the end of
    // the block before the real binary opens the same database.
    auto s = w.Store();
    const Context ctx = Context::Background();
    // A task is claimed before it is completed, and by the same session. Until T-1 is complete the
    // review gate has nothing to be answered about, because it comes after design.
    auto claimed = s->Claim(ctx, work::ClaimReq{.Task = "T-1", .Repository = testing_plan::kAppRepo,
                                                .Session = "ses_00000000f001", .Agent = "fenlow"});
    ASSERT_TRUE(claimed) << claimed.error().text();
    auto done = s->Complete(ctx, work::CompleteReq{.Task = "T-1", .Session = "ses_00000000f001"});
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_TRUE(s->core().Close());
  }
  const auto r = w.Kesh({"plan", "answer", p + "/review", "approve"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Freed tasks are listed one after another, each joined by ", and" to what went before. The
  // check stops at the end of the first line, as the line on who was told has its own test.
  EXPECT_TRUE(r.out.starts_with("answered P-1/review — the step ended, and T-2 is ready for fenlow, and T-3 is "
                                "ready for scribe.\n"))
      << r.out;
  // One answer makes one poke, however many tasks it freed.
  EXPECT_TRUE(w.tap().WaitPokes(1));
}

// A gate asked when the step before it ended has no asking session: its
// answer goes to a running session of the agent that made the plan, and
// the reply and the message name that agent, never mirel for another's.
TEST(PlanAnswer, AGateNoSessionAskedIsToldToTheLaneOfThePlansMaker) {
  // The lane is the agent expected both on the question and in the reply; the maker is passed to
  // the fixture when the plan is made.
  struct Case {
    testing_plan::Maker maker;
    std::string lane;
  };
  // A default Maker stands for mirel, so the first case is the fixture's usual plan. The second
  // case has the scribe make it, which would fail if the name mirel were fixed in the code.
  const Case cases[] = {
      {{}, "mirel"},
      {{.session = testing_plan::kScribeSession, .agent = "scribe"}, "scribe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lane);
    PlanWrites w;
    const std::string p = w.InMotion("Faster imports",
                                     {{.key = "design", .kind = "task", .lane = "fenlow"},
                                      {.key = "review", .kind = "gate", .after = {"design"}, .question = "Does it hold?"}},
                                     c.maker);
    {
      auto s = w.Store();
      const Context ctx = Context::Background();
      auto claimed = s->Claim(ctx, work::ClaimReq{.Task = "T-1", .Repository = testing_plan::kAppRepo,
                                                  .Session = "ses_00000000f001", .Agent = "fenlow"});
      ASSERT_TRUE(claimed) << claimed.error().text();
      // Completing the step before the gate is what raises its question here; no call in this test
      // asks it on behalf of a session.
      auto done = s->Complete(ctx, work::CompleteReq{.Task = "T-1", .Session = "ses_00000000f001"});
      ASSERT_TRUE(done) << done.error().text();
      ASSERT_TRUE(s->core().Close());
    }
    const work::PlanView v = w.Plan(p);
    auto [review, found] = v.Step("review");
    ASSERT_TRUE(found && review.Question);
    // The agent is already on the question before any answer is given, so the routing below rests
    // on stored data and not on a guess made when answering.
    EXPECT_EQ(review.Question->AskAgent, c.lane);

    const auto r = w.Kesh({"plan", "answer", p + "/review", "approve"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The reply has to say that the session it told did not ask. Wording it like the usual case
    // would claim an asking session that is not recorded.
    EXPECT_EQ(r.out, "answered P-1/review — the step ended.\nKesh told " + c.lane +
                         "'s running session ses_0000…, which did not ask; no session is recorded as having asked.\n");
    EXPECT_TRUE(w.tap().WaitPokes(1));
    const std::vector<std::string> queued = w.Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].find("A question asked for " + c.lane + " on P-1/review was answered by Ada Owner"),
              std::string::npos)
        << queued[0];
  }
}

// The reply's forms in their order, over answers made up here and a plan
// read from a real store.
TEST(PlanAnswer, TheReplysFormsInOrder) {
  // The replies are built from hand-made answers, so no gate is answered in the store and the same
  // plan serves each case. Only the names of freed tasks are read from it.
  PlanWrites w;
  w.InMotion("Faster imports", {{.key = "review", .kind = "gate", .question = "Ship it?"},
                                {.key = "build", .kind = "task", .lane = "fenlow", .after = {"review"}}});
  auto s = w.Store();
  work::PlanStore* plans = s->Capabilities().plans;
  ASSERT_NE(plans, nullptr);
  // Builds an answer that carries nothing but the three fields the reply chooses by: the step's
  // kind, whether it ended and its state.
  auto step = [](const std::string& kind, bool ended, const std::string& state) {
    work::Answered a;
    work::StepView v;
    v.Step.Kind = kind;
    v.Ended = ended;
    v.State = state;
    a.Step = v;
    return a;
  };
  // The build step's task made ready by the standings, as the daemon's
  // board would say.
  const standingFn ready = [](work::PlanView v) {
    for (work::StepView& st : v.Steps)
      if (st.Step.Key == "build" && st.Task) {
        // The task is copied before its state is changed, and the pointer is then swapped. The
        // view holds the task by shared pointer, so changing it in place could reach other
        // holders.
        auto t = std::make_shared<work::Task>(*st.Task);
        t->State = "ready";
        st.Task = t;
      }
    return v;
  };
  // The name is used only in the trace of a failing case; the other fields are the inputs and the
  // expected sentence.
  struct Case {
    std::string name;
    std::string step;
    std::string option;
    work::Answered answered;
    std::string reply;
  };
  // The order of the rules is tested by cases that match more than one. The first is a launch step
  // with the option stop, and the kind wins; the second is a stop on a step still open, and the
  // option wins over the state "waiting on you". An answer with no step view skips the kind and
  // state checks and goes straight to the freed tasks.
  const Case cases[] = {
      {"a launch step, whatever the option", "P-1/go", "stop", step("launch", true, ""),
       "answered P-1/go — your words are on its question."},
      {"stop before an open step", "P-1/review", "stop", step("gate", false, "waiting on you"),
       "answered P-1/review — the plan is stopped."},
      {"revise", "P-1/review", "revise", step("gate", false, "waiting on you"),
       "answered P-1/review — the plan stays open with your words on the gate."},
      {"a gate still open", "P-1/set-in-motion", "approve", step("gate", false, "waiting on you"),
       "answered P-1/set-in-motion — waiting on you."},
      {"the start gate ended", "P-1/set-in-motion", "approve", step("gate", true, "done"),
       "answered P-1/set-in-motion — approved; P-1 is set in motion when its project manager starts it."},
      {"a plan that does not read", "P-9/review", "approve", step("gate", true, "done"),
       "answered P-9/review — the step ended."},
      {"a gate that freed a task", "P-1/review", "approve", step("gate", true, "done"),
       "answered P-1/review — the step ended, and T-1 is ready for fenlow."},
      {"no step view", "P-1/review", "approve", work::Answered{},
       "answered P-1/review — the step ended, and T-1 is ready for fenlow."},
  };
  // The standings are passed in each case, even where the expected reply names no task, so those
  // replies also show that a ready task is not mentioned out of turn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stepAnswerReply(Context::Background(), *plans, c.step, c.option, c.answered, ready), c.reply);
  }
  // Without standings the task's own state decides: blocked frees nobody.
  EXPECT_EQ(stepAnswerReply(Context::Background(), *plans, "P-1/review", "approve", step("gate", true, "done"), {}),
            "answered P-1/review — the step ended.");
  ASSERT_TRUE(s->core().Close());
}

// The work verb's road: free words on a step, in this process.
TEST(PlanAnswer, FreeTextIsALaunchStepsWordsOrAGatesOption) {
  // One launch step and one gate go through the same function, which has to tell them apart before
  // it reads any option from the text.
  PlanWrites w;
  const std::string p = w.InMotion("Faster imports", {{.key = "go", .kind = "launch", .lane = "scribe"}});
  w.Draft("Slower imports", kOneTask);
  {
    // A launch step has no question until its agent asks one, so the scribe asks here; without it
    // there would be nothing for the first answer to land on.
    auto s = w.Store();
    auto asked = s->Capabilities().plans->AskOnStep(Context::Background(),
                              work::AskStepReq{.Plan = p, .Step = "go", .Session = testing_plan::kScribeSession,
                                               .Agent = "scribe", .Question = "Which data set do I start on?"});
    ASSERT_TRUE(asked) << asked.error().text();
    ASSERT_TRUE(s->core().Close());
  }
  testing::ScopedEnv env;
  for (const std::string& kv : w.Env()) {
    // Each entry is split at its first equals sign, so a value may hold more of them. The
    // variables are set on this process because the call below runs here and not in a child that
    // could be given its own environment.
    const size_t eq = kv.find('=');
    env.Set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  {
    testing::CapturedFile out, err;
    // The text begins with the word approve on purpose. On a launch step it is part of the answer
    // and must not be taken as an option; only the spaces at both ends go.
    EXPECT_EQ(runStepAnswerText("kesh work answer", "P-1/go", "  approve the staging set  ", "cli", out.file(),
                                err.file()),
              0)
        << err.text();
    EXPECT_EQ(out.text(), "answered P-1/go — your words are on its question.\n"
                          "Kesh told the session that asked (ses_0000…) on its own queue.\n");
    const work::PlanView v = w.Plan("P-1");
    auto [go, found] = v.Step("go");
    ASSERT_TRUE(found && go.Question);
    EXPECT_EQ(go.Question->Answer, "approve the staging set");
    // No chosen option is the other half of the same rule: the leading approve stayed in the words
    // and was not also counted as a choice.
    EXPECT_TRUE(go.Question->ChosenOptions.empty());
  }
  {
    testing::CapturedFile out, err;
    // The word later names no option, so a gate refuses it with 2, a usage error, and the reply
    // stream stays empty.
    EXPECT_EQ(runStepAnswerText("kesh work answer", "P-2/set-in-motion", "later", "cli", out.file(), err.file()), 2);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "kesh work answer: P-2/set-in-motion is a plan's gate — answer it approve, revise or "
                          "stop, with your words after revise or stop.\n");
  }
  {
    testing::CapturedFile out, err;
    // The same gate takes this answer after the refusal above, which shows that the refusal left
    // it open. The comma after the option is dropped as the colon is elsewhere, so "but watch the
    // dates" is what remains.
    EXPECT_EQ(runStepAnswerText("kesh work answer", "P-2/set-in-motion", "Approve, but watch the dates", "cli",
                                out.file(), err.file()),
              0)
        << err.text();
    const work::HumanRequest q = *w.Plan("P-2").SetInMotion->Question;
    EXPECT_EQ(q.ChosenOptions, std::vector<std::string>{"approve"});
    EXPECT_EQ(q.Answer, "but watch the dates");
  }
  // Three calls were made but only two were recorded; the total of 2 shows that the refused one
  // told nobody.
  EXPECT_TRUE(w.tap().WaitPokes(2));
}

}  // namespace
}  // namespace kesh::cli::plan_answer_test
