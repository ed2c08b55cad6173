// `kesh plan supply` and `kesh plan stop` through the real binary over a
// real work.db of plans in motion, a real checkout of the plan's
// repository, and a registry whose sessions are told over their Codex
// queues; the pokes are counted.
#include "cli/work/plan_stop_supply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/common/testing/plan_writes.h"
#include "testing/git_repo.h"

namespace kesh::cli::plan_stop_supply_test {
namespace {

using testing_plan::PlanWrites;
using testing_plan::StepSpec;

// The task waits on the handoff, so ending design has an effect the tests can see: T-1 becomes
// ready for fenlow.
const std::vector<StepSpec> kHandoff = {
    {.key = "design", .kind = "handoff"},
    {.key = "build", .kind = "task", .lane = "fenlow", .after = {"design"}},
};

// Follows one handoff through refused words, the supply that ends it, and two later attempts on
// the ended step. The order matters, since the first part needs the step still open and the last
// part needs it ended.
TEST(PlanSupply, APathInTheCheckoutEndsTheHandoff) {
  PlanWrites w;
  const std::string p = w.InMotion("Faster imports", kHandoff);
  testing::WriteFile(w.repo() + "/docs/design.md", "the design\n");

  // Refused before anything is written: into git's own folder, a word that
  // is no step, the arguments' form.
  w.ExpectRefused({"plan", "supply"}, {
      {{"P-1/design", ".git/config"}, 2, "kesh plan supply: .git/config is inside git's own folder, not the repository.\n"},
      {{"P-1/design", "https://exa\nmple.com"}, 2,
       "kesh plan supply: not a link: \"https://exa\\nmple.com\" — a link names its host and is written on one "
       "line.\n"},
      {{"P-1", "docs/design.md"}, 2, "kesh plan supply: \"P-1\" is not a plan step — a step is P-n/key.\n"},
      {{"P-1/design"}, 2, "kesh plan supply <P-n/key> <path-or-link>\n"},
      {{"P-1/build", "docs/design.md"}, 1, "kesh plan supply: only a handoff is supplied — P-1/build is a task step.\n"},
  });
  // A zero wait looks at the count as it stands: the refusals above poked nobody, and the next
  // line shows that they stored nothing.
  EXPECT_TRUE(w.tap().WaitPokes(0, 0 * kSecond));
  EXPECT_TRUE(w.Plan(p).Steps[0].Step.SuppliedRef.empty());

  // Run from docs/ with a bare file name, to show that the path is stored from the top of the
  // repository: design.md becomes docs/design.md.
  const auto r = w.Kesh({"plan", "supply", "P-1/design", "design.md"}, w.repo() + "/docs");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "supplied P-1/design: docs/design.md — the step ended, and T-1 is ready for fenlow.\n");
  // The one successful supply brings one poke, the base for the count at the end of the test.
  EXPECT_TRUE(w.tap().WaitPokes(1));
  const work::PlanView v = w.Plan(p);
  auto [design, found] = v.Step("design");
  ASSERT_TRUE(found);
  EXPECT_TRUE(design.Ended);
  EXPECT_EQ(design.Step.SuppliedRef, "docs/design.md");
  EXPECT_EQ(design.Step.SuppliedBy, "Ada Owner");

  // Another reference for an ended step gets past the command's own check for a repeat and is
  // refused by the store, hence the shorter message than the one below.
  const auto again = w.Kesh({"plan", "supply", "P-1/design", "https://docs.example/design"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "kesh plan supply: P-1/design was already supplied (docs/design.md).\n");
  // The same supply again changes nothing, and is no success: the step had
  // ended already.
  const auto same = w.Kesh({"plan", "supply", "P-1/design", "design.md"}, w.repo() + "/docs");
  EXPECT_EQ(same.exit_code, 1) << same.out;
  EXPECT_EQ(same.out, "");
  EXPECT_EQ(same.err,
            "kesh plan supply: P-1/design was already supplied (docs/design.md) and has ended, so nothing was "
            "changed.\n");
  // Still one poke in all, so neither of the two later attempts reached a session.
  EXPECT_TRUE(w.tap().WaitPokes(1, 0 * kSecond));
  EXPECT_EQ(w.Plan(p).Steps[0].Step.SuppliedBy, "Ada Owner");
}

// Two plans are needed because a handoff can be supplied only once: P-1 takes the absolute path
// and P-2 the link.
TEST(PlanSupply, FromNoCheckoutAnAbsolutePathOrALink) {
  PlanWrites w;
  w.InMotion("Faster imports", kHandoff);
  w.InMotion("Slower imports", kHandoff);
  testing::TempDir elsewhere;
  // A relative path has no repository to be read against here. The refusal leaves P-1/design open,
  // which the next supply of the same step depends on.
  const auto relative = w.Kesh({"plan", "supply", "P-1/design", "README.md"}, elsewhere.path());
  EXPECT_EQ(relative.exit_code, 2);
  EXPECT_EQ(relative.err, "kesh plan supply: this directory is no checkout, and P-1 belongs to app — run this from "
                          "a checkout of app, or supply a link.\n");
  // The top folder of the checkout is itself a valid path and is stored as a single dot.
  const auto top = w.Kesh({"plan", "supply", "P-1/design", w.repo()}, elsewhere.path());
  ASSERT_EQ(top.exit_code, 0) << top.err;
  EXPECT_TRUE(top.out.starts_with("supplied P-1/design: . — the step ended")) << top.out;
  // The flag and its value stand between the step and the link, so this also shows that they are
  // not taken for the reference.
  const auto link = w.Kesh({"plan", "supply", "P-2/design", "--via", "app", "HTTPS://Example.com/doc"},
                           elsewhere.path());
  ASSERT_EQ(link.exit_code, 0) << link.err;
  EXPECT_TRUE(link.out.starts_with("supplied P-2/design: HTTPS://Example.com/doc — the step ended")) << link.out;
  // The capitals in the scheme and the host are kept as they were typed.
  EXPECT_EQ(w.Plan("P-2").Steps[0].Step.SuppliedRef, "HTTPS://Example.com/doc");
  // One poke for each of the two supplies that went through; the refused one added none.
  EXPECT_TRUE(w.tap().WaitPokes(2));
}

// The steps give the stop one open task to fail and two questions to answer. The review gate's
// question comes from the plan itself and the one on go from a session, so only one session is
// there to be told.
TEST(PlanStop, FailsOpenTasksAnswersQuestionsAndTellsTheAsker) {
  PlanWrites w;
  const std::string p = w.InMotion("Faster imports", {{.key = "build", .kind = "task", .lane = "fenlow"},
                                                      {.key = "review", .kind = "gate", .question = "Ship it?"},
                                                      {.key = "go", .kind = "launch", .lane = "scribe"}});
  {
    // The question is put straight into the store under the scribe session's id, since no agent
    // runs in this test. The block closes this handle before the binary opens the same database.
    auto s = w.Store();
    auto asked = s->Capabilities().plans->AskOnStep(Context::Background(),
                              work::AskStepReq{.Plan = p, .Step = "go", .Session = testing_plan::kScribeSession,
                                               .Agent = "scribe", .Question = "Which data set do I start on?"});
    ASSERT_TRUE(asked) << asked.error().text();
    ASSERT_TRUE(s->core().Close());
  }
  // Both refusals come from reading the arguments, so they exit 2, and the plan is still in motion
  // after them.
  const auto bare = w.Kesh({"plan", "stop", "P-1", "--note"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.err, "kesh plan stop: --note needs your words. kesh plan stop <P-n> --note \"your words\"\n");
  const auto step = w.Kesh({"plan", "stop", "P-1/build", "--note", "x"});
  EXPECT_EQ(step.exit_code, 2);
  EXPECT_EQ(step.err, "kesh plan stop: \"P-1/build\" is not a plan — a plan is P-n. kesh plan stop <P-n> --note "
                      "\"your words\"\n");
  EXPECT_EQ(w.Plan(p).Plan.State, "in_motion");

  const auto r = w.Kesh({"plan", "stop", "P-1", "--note", "no longer needed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Two questions were counted and two steps found, so both are named, in the plan's order. The
  // reply shortens the session's id.
  EXPECT_EQ(r.out, "P-1 stopped: 1 task failed with your words, 2 questions answered (P-1/review, P-1/go). Kesh "
                   "told the session that asked (ses_0000…) on its own queue.\n");
  EXPECT_TRUE(w.tap().WaitPokes(1));
  // The queue holds one message, about P-1/go; the answered review gate sends none.
  const std::vector<std::string> queued = w.Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].find("P-1/go"), std::string::npos) << queued[0];
  const work::PlanView v = w.Plan(p);
  EXPECT_EQ(v.Plan.State, "stopped");
  EXPECT_EQ(v.Plan.StopReason, "no longer needed");
  EXPECT_EQ(v.StoppedBy, "Ada Owner");
  auto [build, found] = v.Step("build");
  // Asserted rather than expected, because the next line reads through build.Task.
  ASSERT_TRUE(found && build.Task);
  EXPECT_EQ(build.Task->State, "failed");

  // Words without --note are accepted too, so this call reaches the store, and the refusal exits 1
  // instead of 2.
  const auto again = w.Kesh({"plan", "stop", "P-1", "still", "no"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "kesh plan stop: P-1 is already stopped.\n");
  // The refused second stop adds no poke to the first one.
  EXPECT_TRUE(w.tap().WaitPokes(1, 0 * kSecond));
}

// Neither task waits on the other, so both are open and fail: the plural for tasks and the
// singular for the question appear in one reply. No session asked anything, so no sentence about
// telling one follows.
TEST(PlanStop, CountsInTheSingular) {
  PlanWrites w;
  w.InMotion("Faster imports", {{.key = "build", .kind = "task", .lane = "fenlow"},
                                {.key = "docs", .kind = "task", .lane = "scribe"},
                                {.key = "review", .kind = "gate", .question = "Ship it?"}});
  const auto r = w.Kesh({"plan", "stop", "P-1", "we", "are", "done"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "P-1 stopped: 2 tasks failed with your words, 1 question answered (P-1/review).\n");
}

// The questions a stop answers are named, and a gate or check no question
// was asked on is said to be so, never counted as answered.
TEST(PlanStop, NamesTheQuestionsItAnsweredAndTheGatesNeverAsked) {
  struct Case {
    const char* name;
    bool in_motion;
    std::vector<StepSpec> steps;
    std::string reply;
  };
  // What was asked depends on how far each plan has come. A draft has no tasks to fail, and its
  // only question is whether it may start. Once in motion, a gate is asked when nothing holds it
  // back: design waits on nothing and is asked, while review waits on build, and launch on review,
  // so neither is.
  const Case cases[] = {
      {"a draft: only its start gate was asked",
       false,
       {{.key = "build", .kind = "task", .lane = "fenlow"},
        {.key = "review", .kind = "gate", .after = {"build"}, .question = "Ship it?"}},
       "P-1 stopped: 0 tasks failed with your words, 1 question answered (P-1/set-in-motion, whether it may start); "
       "P-1/review was never asked.\n"},
      {"in motion: the gate after an open task was never asked",
       true,
       {{.key = "build", .kind = "task", .lane = "fenlow"},
        {.key = "review", .kind = "gate", .after = {"build"}, .question = "Ship it?"}},
       "P-1 stopped: 1 task failed with your words, 0 questions answered; P-1/review was never asked.\n"},
      {"in motion: one gate asked, two waiting",
       true,
       {{.key = "build", .kind = "task", .lane = "fenlow"},
        {.key = "design", .kind = "gate", .question = "Does the design hold?"},
        {.key = "review", .kind = "gate", .after = {"build"}, .question = "Ship it?"},
        {.key = "launch", .kind = "gate", .after = {"review"}, .question = "Launch it?"}},
       "P-1 stopped: 1 task failed with your words, 1 question answered (P-1/design); P-1/review and P-1/launch "
       "were never asked.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so that every plan is P-1, as the expected replies have it.
    PlanWrites w;
    if (c.in_motion)
      w.InMotion("Faster imports", c.steps);
    else
      w.Draft("Faster imports", c.steps);
    const auto r = w.Kesh({"plan", "stop", "P-1", "--note", "not now"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.reply);
    // A gate that was never asked is part of the reply on stdout, not a warning on stderr.
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kesh::cli::plan_stop_supply_test
