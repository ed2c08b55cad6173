// The owner's two writes on the board from the terminal, through the real
// binary over a real work.db: answering a task's question and folding
// tasks into the one that goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/plan_writes.h"
#include "cli/work/work_fold.h"
#include "testing/socket_client.h"
#include "wire/topics_work.h"
#include "work/store.h"

namespace kesh::cli::work_answer_test {
namespace {

using e2e::Home;

constexpr const char* kRepo = "remote:github.com/acme/ostra";

// Tasks T-1..T-n for ostra; T-1 is claimed by ses_asker1234 and waits on
// its question.
void PlantBoard(const std::string& state, int tasks = 1) {
  // No kesh process has run in this home yet, so the folder has to be made before the store can
  // open a file in it.
  std::filesystem::create_directories(state);
  auto s = work::SQLite::Open(state + "/work.db");
  // A failed ASSERT in a helper returns from the helper only. The calling test carries on, and its
  // own checks then fail on a board that was not fully planted.
  ASSERT_TRUE(s) << s.error().text();
  for (int i = 1; i <= tasks; ++i) {
    work::Draft d;
    d.Title = "Upload the build " + std::to_string(i);
    d.Summary = "The build goes to a bucket, try " + std::to_string(i) + ".";
    d.Assignment = "ostra";
    d.Repository = kRepo;
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    // Every draft has its own key, so the store has no reason to take a later task for a repeat of
    // an earlier one.
    d.IdempotencyKey = "answer-e2e-" + std::to_string(i);
    auto t = (*s)->Create(Context::Background(), d);
    ASSERT_TRUE(t) << t.error().text();
  }
  // The order matters: the session claims T-1 first and then asks on it under the same name, which
  // leaves the task waiting on an answer.
  work::ClaimReq c;
  c.Task = "T-1";
  c.Repository = kRepo;
  c.Session = "ses_asker1234";
  c.Agent = "ostra";
  c.Capacity = "available";
  auto claimed = (*s)->Claim(Context::Background(), c);
  ASSERT_TRUE(claimed) << claimed.error().text();
  work::AskReq q;
  q.Task = "T-1";
  q.Session = "ses_asker1234";
  q.Question = "Which bucket should the build go to?";
  auto asked = (*s)->AskHuman(Context::Background(), q);
  ASSERT_TRUE(asked) << asked.error().text();
  // Closed before the kesh process opens the same file, and before a test reads its bytes to
  // compare them later.
  ASSERT_TRUE((*s)->core().Close());
}

// These refusals come from reading the arguments or from matching the words to a round's options.
// Exit 2 sets them apart from the store's refusals, which exit 1.
TEST(WorkAnswerE2E, RefusalsExitTwoAndLeaveTheStoreAsItWas) {
  Home h;
  PlantBoard(h.state());
  const std::string before = testing::ReadFile(h.state() + "/work.db");
  const std::string usage = "kesh work answer: it takes <id> \"<your words>\"\n"
       "Run \"kesh work answer --help\" for the usage.\n";
  const std::string not_door_web =
      "kesh work answer: \"web\" is not a door an answer comes through — app | cli | relay.\n";
  // A lone "-" counts as a plain word, so "T-1 yes -" has three and gets the usage. With two --via
  // flags the later one is judged: app is fine, but web is refused. No E-2 was planted, so its
  // refusals show that the option is checked before the exploration is looked up.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"T-1", "yes", "--via"}, "kesh work answer: --via needs a door: app, cli, relay.\n"},
      {{"T-1", "yes", "-x"},
       "kesh work answer: flag provided but not defined: -x\nRun \"kesh work answer --help\" for the usage.\n"},
      {{"T-1"}, usage},
      {{"T-1", "yes", "more"}, usage},
      {{"T-1", "yes", "-"}, usage},
      {{"T-1", "yes", "--via", "web"}, not_door_web},
      {{"T-1", "yes", "--via=app", "--via=web"}, not_door_web},
      {{"T-1", "yes", "--via="}, "kesh work answer: \"\" is not a door an answer comes through — app | cli | relay.\n"},
      {{"T-1", "   "}, "kesh work answer: an answer needs your words.\n"},
      {{"E-2", "maybe"},
       "kesh work answer: E-2 is an exploration's round — answer it go_on, shelve or hand, with your words after "
       "shelve.\n"},
      {{"E-2/round-1", "gone fishing"},
       "kesh work answer: E-2/round-1 is an exploration's round — answer it go_on, shelve or hand, with your words "
       "after shelve.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"work", "answer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = h.Kesh(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after all the cases, so a write by any one of them shows here.
  EXPECT_EQ(testing::ReadFile(h.state() + "/work.db"), before);
}

TEST(WorkAnswerE2E, ATaskAnsweredWithItsAskerGoneIsReadyAgainAndShowsTheAnswer) {
  Home h;
  PlantBoard(h.state());
  // The flag is given twice and the later one counts: the show below reports "answered (app)". Had
  // relay counted, the store would have refused, because a relayed answer must name its session.
  const auto r = h.Kesh({"work", "answer", "T-1", "use the staging bucket", "--via", "relay", "--via", "app"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "answered T-1 — it is ready again, and the next session of ostra reads your words with it.\n"))
      << r.out;
  // Nobody is there to be told, so the second sentence says where the message waits instead of
  // naming a session that received it.
  EXPECT_NE(r.out.find("it is held for ostra's next session."), std::string::npos) << r.out;
  const auto show = h.Kesh({"work", "show", "T-1"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_NE(show.out.find("answered (app): use the staging bucket"), std::string::npos) << show.out;

  // The question is answered now: a second answer is the store's refusal.
  const auto again = h.Kesh({"work", "answer", "T-1", "the other one"});
  // The arguments are well formed this time, so the exit is 1 and not 2, and nothing is printed to
  // out.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("kesh work answer: ")) << again.err;
}

// T-1's state on a board, or "" when the board does not show it.
std::string StateOfT1(const wire::Work& w) {
  // Looks through the tasks of each agent on the board and stops at the first T-1.
  for (const wire::WorkAgent& a : w.agents)
    for (const wire::WorkTask& t : a.tasks)
      if (t.id == "T-1") return t.state;
  return "";
}

TEST(WorkAnswerE2E, WithTheDaemonRunningASubscriberSeesTheBoardChange) {
  Home h;
  PlantBoard(h.state());
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  auto c = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  // Subscribed before the answer is given, so the change arrives on a connection that is already
  // listening.
  c->Send(R"({"type":"subscribe","topics":["work"],"client":"e2e"})");
  // Boards that do not show T-1 are passed over, so the state remembered below is never empty.
  std::optional<wire::Work> before = e2e::WaitTopic<wire::Work>(
      *c, [](const wire::Work& w) { return !StateOfT1(w).empty(); }, 10 * kSecond);
  ASSERT_TRUE(before) << "the daemon never showed T-1";
  // The state is compared and not spelled out, so the test holds whatever word the board uses for
  // a waiting task.
  const std::string waiting = StateOfT1(*before);

  const auto r = h.Kesh({"work", "answer", "T-1", "use the staging bucket"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The answer's poke, not the next tick, brings the change.
  std::optional<wire::Work> after = e2e::WaitTopic<wire::Work>(
      *c, [&](const wire::Work& w) { return StateOfT1(w) != waiting; }, 2 * kSecond);
  ASSERT_TRUE(after) << "T-1 stayed " << waiting;
  // A board without T-1 gives "", which also differs from the waiting state and would end the wait
  // above. This check makes sure the task is still shown, with a new state.
  EXPECT_NE(StateOfT1(*after), "");
}

// Both calls pass the argument checks and fail in the store, so they exit 1. relay is a valid
// door, yet this command has no way to name the relaying session, and the store insists on one.
TEST(WorkAnswerE2E, StoreRefusalsShowAsTheyComeWithExitOne) {
  Home h;
  PlantBoard(h.state());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"T-1", "yes", "--via", "relay"},
       "kesh work answer: a relayed answer must name the session relaying it — the words are the person's, and "
       "the record has to say who carried them.\n"},
      {{"T-99", "yes"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"work", "answer"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    const auto r = h.Kesh(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // An empty err means the wording is left open: for T-99 only the prefix below is checked.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(r.err.starts_with("kesh work answer: ")) << r.err;
  }
}

TEST(WorkAnswerE2E, StepsAndRoundsGoToTheirOwnPaths) {
  Home h;
  PlantBoard(h.state());
  // No plan P-1 exists: the plan path's own refusal, not the task path's.
  const auto gate = h.Kesh({"work", "answer", "P-1/set-in-motion", "approve"});
  // "approve" is a valid option, so the call gets as far as looking for the plan, and the message
  // names the missing P-1.
  EXPECT_EQ(gate.exit_code, 1) << gate.err;
  EXPECT_TRUE(gate.err.starts_with("kesh work answer: ")) << gate.err;
  EXPECT_NE(gate.err.find("P-1"), std::string::npos) << gate.err;
  // The same missing plan, but "maybe" is refused with 2 before the plan is looked for, just as
  // with a round's options.
  const auto bare = h.Kesh({"work", "answer", "P-1/set-in-motion", "maybe"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.err,
            "kesh work answer: P-1/set-in-motion is a plan's gate — answer it approve, revise or stop, with your "
            "words after revise or stop.\n");

  // A round's option is read ("Go On:" is go_on) and the explore answer
  // path records it: no exploration E-1 is its refusal, not the task path's.
  const auto round = h.Kesh({"work", "answer", "E-1", "Go On: one more round"});
  EXPECT_EQ(round.exit_code, 1);
  EXPECT_EQ(round.out, "");
  EXPECT_EQ(round.err, "kesh work answer: there is no exploration E-1.\n");
}

TEST(WorkFoldE2E, ParseRefusalsExitTwo) {
  // No board is planted here, and the check at the end relies on that.
  Home h;
  const std::string usage = "kesh work fold <id> [<id>…] --into <id> [--instruction \"your words\"]";
  const std::string name = "kesh work fold: name the tasks to fold and the task they are folded into. " + usage + "\n";
  // Unlike in work answer, a lone "-" is refused as a flag here. A blank --into value counts as
  // none, and so gets the same message as leaving the flag or the tasks out.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"T-8", "--into"}, "kesh work fold: --into needs a value. " + usage + "\n"},
      {{"T-8", "--into", "T-7", "--instruction"}, "kesh work fold: --instruction needs a value. " + usage + "\n"},
      {{"T-8", "-", "--into", "T-7"}, "kesh work fold: `-` is not a `kesh work fold` flag. " + usage + "\n"},
      {{"T-8", "--bogus"},
       "kesh work fold: flag provided but not defined: --bogus\nRun \"kesh work fold --help\" for the usage.\n"},
      {{"--into", "T-7"}, name},
      {{"T-8", "T-9"}, name},
      {{"T-8", "--into", "  "}, name},
      // Bare, the dispatcher says what is missing.
      {{}, "kesh work fold: missing the tasks to fold and --into\nRun \"kesh work fold --help\" for the usage.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"work", "fold"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = h.Kesh(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Not one refusal went as far as opening the store, since the file was never made.
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));
}

// Calls the parser directly, without the binary, because these argument lists are valid and would
// go on to fold real tasks.
TEST(WorkFoldArgs, FlagsStandAnywhereAndTheLaterWins) {
  // --into takes exactly one word: in "--into T-1 T-8 T-9" the other two are the tasks to fold.
  // The word after --instruction is taken as its value even when it looks like a flag, so "-v"
  // becomes the instruction.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> tasks;
    std::string into, instruction;
  } cases[] = {
      {{"--into", "T-1", "T-8", "T-9"}, {"T-8", "T-9"}, "T-1", ""},
      {{"T-8", "--into", "T-1", "T-9"}, {"T-8", "T-9"}, "T-1", ""},
      {{"T-8", "T-9", "--into=T-1", "--into", "T-7"}, {"T-8", "T-9"}, "T-7", ""},
      {{"T-8", "--into", "T-7", "--instruction", "-v"}, {"T-8"}, "T-7", "-v"},
      {{"T-8", "--into", "T-7", "--instruction=a", "--instruction=keep b"}, {"T-8"}, "T-7", "keep b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const workFoldArgs f = parseWorkFoldArgs(c.args);
    ASSERT_EQ(f.refusal, "");
    EXPECT_EQ(f.req.Tasks, c.tasks);
    EXPECT_EQ(f.req.Into, c.into);
    EXPECT_EQ(f.req.Instruction, c.instruction);
    // A fold from the terminal is the owner's own, so the request carries the door "cli" and no
    // session, agent or fence.
    EXPECT_EQ(f.req.Via, "cli");
    EXPECT_EQ(f.req.Session, "");
    EXPECT_EQ(f.req.Agent, "");
    EXPECT_TRUE(f.req.Fence.empty());
  }
}

TEST(WorkFoldE2E, FoldsIntoTheSurvivorAndShowsItOnTheFolded) {
  Home h;
  PlantBoard(h.state(), 3);
  // Two tasks go into one survivor, T-1, which PlantBoard has left claimed and waiting on its
  // question.
  const auto r = h.Kesh({"work", "fold", "T-2", "T-3", "--into", "T-1", "--instruction", "the same upload"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("T-2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("T-1"), std::string::npos) << r.out;
  const auto show = h.Kesh({"work", "show", "T-2"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  // The folded task stays readable under its own id and points to the survivor and to who folded
  // it.
  EXPECT_NE(show.out.find("folded into T-1"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("by you, in the terminal"), std::string::npos) << show.out;

  // Folding again is the store's refusal, shown as it comes.
  const auto again = h.Kesh({"work", "fold", "T-1", "--into", "T-1"});
  // T-1 stands on both sides of --into here. The parser lets that through, so the refusal exits 1
  // and not 2.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(again.err.starts_with("kesh work fold: ")) << again.err;
}

// Tasks T-1..T-n of scribe's lane in octo/app, the first claimed by
// scribe's live session (a Codex thread of this test's parent process),
// which asked on it when ask is set.
void PlantLiveBoard(const testing_plan::PlanWrites& w, int tasks, bool ask) {
  auto s = w.Store();
  ASSERT_NE(s, nullptr);
  const Context ctx = Context::Background();
  for (int i = 1; i <= tasks; ++i) {
    work::Draft d;
    d.Title = "Upload the build " + std::to_string(i);
    d.Summary = "The build goes to a bucket, try " + std::to_string(i) + ".";
    d.Assignment = "scribe";
    d.Repository = testing_plan::kAppRepo;
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    d.IdempotencyKey = "live-e2e-" + std::to_string(i);
    auto t = s->Create(ctx, d);
    ASSERT_TRUE(t) << t.error().text();
  }
  work::ClaimReq c;
  c.Task = "T-1";
  c.Repository = testing_plan::kAppRepo;
  // This claim is what sets the board apart from PlantBoard's: the holder is a session that counts
  // as alive, so it can be told and the task can be held for it.
  c.Session = testing_plan::kScribeSession;
  c.Agent = "scribe";
  c.Capacity = "available";
  auto claimed = s->Claim(ctx, c);
  ASSERT_TRUE(claimed) << claimed.error().text();
  // Without the question T-1 is simply claimed and in work, which is what the fold test needs; the
  // answer test needs the question.
  if (ask) {
    work::AskReq q;
    q.Task = "T-1";
    q.Session = testing_plan::kScribeSession;
    q.Question = "Which bucket should the build go to?";
    auto asked = s->AskHuman(ctx, q);
    ASSERT_TRUE(asked) << asked.error().text();
  }
  ASSERT_TRUE(s->core().Close());
}

// The counterpart of the test with the asker gone: the same command now reserves the task for its
// asker and queues the words for that session.
TEST(WorkAnswerE2E, ATaskAnsweredWithItsAskerAliveIsHeldForItAndItIsTold) {
  testing_plan::PlanWrites w;
  PlantLiveBoard(w, 1, true);
  const auto r = w.Kesh({"work", "answer", "T-1", "use the staging bucket"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first sentence gives the whole session id, the second a shortened one.
  EXPECT_EQ(r.out, std::string("answered T-1 — it is held for ") + testing_plan::kScribeSession +
                       ", the session that asked, and no other session of scribe is offered it until that session "
                       "ends.\n"
                       "Kesh told the session that asked (ses_0000…) on its own queue.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(w.tap().WaitPokes(1));
  // Exactly one message, so the session is not told twice. The ASSERT also guards the index on the
  // next line.
  ASSERT_EQ(w.Queued().size(), 1u);
  EXPECT_NE(w.Queued()[0].find("use the staging bucket"), std::string::npos) << w.Queued()[0];

  // Read with no daemon: the stand-in in front of the tap answers no task
  // detail, so the verb reads the store itself.
  const auto show = w.home().Kesh({"work", "show", "T-1"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_NE(show.out.find("answered (cli): use the staging bucket"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find(std::string("told ") + testing_plan::kScribeSession + " by queue"), std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find(std::string("held for ") + testing_plan::kScribeSession), std::string::npos) << show.out;
}

TEST(WorkAnswerE2E, APlanGateGoesToThePlanAnswerAndSaysWhatItDid) {
  testing_plan::PlanWrites w;
  // Draft returns the new plan's id, and the expected texts below are built from it and not from a
  // fixed P-1.
  const std::string p = w.Draft("Faster imports", {{.key = "build", .kind = "task", .lane = "scribe"}});
  const auto r = w.Kesh({"work", "answer", p + "/set-in-motion", "approve"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Approving records the answer but does not start the plan; the sentence leaves that step to the
  // project manager.
  EXPECT_EQ(r.out, "answered " + p + "/set-in-motion — approved; " + p +
                       " is set in motion when its project manager starts it.\n"
                       "Kesh told the session that asked (ses_0000…) on its own queue.\n");
  EXPECT_TRUE(w.tap().WaitPokes(1));
  const work::PlanView v = w.Plan(p);
  // Both parts may be absent, so the test stops here before the lines below reach into them.
  ASSERT_TRUE(v.SetInMotion && v.SetInMotion->Question);
  // No --via was given, so the default door must have travelled through the plan's path as well.
  EXPECT_EQ(v.SetInMotion->Question->AnsweredVia, "cli");
  EXPECT_EQ(v.SetInMotion->Question->ChosenOptions, std::vector<std::string>{"approve"});
}

TEST(WorkFoldE2E, TheLiveSessionHoldingTheSurvivorIsTold) {
  testing_plan::PlanWrites w;
  // No question is asked, so the session holds T-1 only through its claim, and that alone must be
  // enough for it to be told.
  PlantLiveBoard(w, 3, false);
  const auto r = w.Kesh({"work", "fold", "T-2", "T-3", "--into", "T-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the closing line is compared, so the wording of the fold itself can change without
  // breaking this test.
  EXPECT_TRUE(r.out.ends_with(std::string("\n") + testing_plan::kScribeSession + ", which holds it, was told.\n"))
      << r.out;
  EXPECT_TRUE(w.tap().WaitPokes(1));
  // Two tasks were folded in one call, yet the holder gets one message that lists both, not one
  // for each.
  ASSERT_EQ(w.Queued().size(), 1u);
  EXPECT_NE(w.Queued()[0].find("T-2, T-3 was folded into T-1, which you hold."), std::string::npos)
      << w.Queued()[0];
}

}  // namespace
}  // namespace kesh::cli::work_answer_test
