// The plan tool over a real work.db, called in process as mirel on a
// repository declaring fenlow and scribe: the preamble's refusals, each
// action's reply, what counts as a write, the branch texts, and the schema
// as listed.
#include "plantool/plan_tool.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "plantool/plan_schema.h"
#include "plantool/plan_start.h"
#include "plantool/preamble.h"
#include "testing/temp_dir.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "work/testdata/forwarding_store.h"
#include "worktool/related.h"

namespace kesh::plantool {
namespace {

// The one repository id shared by the caller, the index and the tasks made directly in the store,
// so lanes and plans all fall in one repository. Replies shorten it to "ledger", and a call may
// name it as "acme/ledger".
constexpr const char* kRepo = "remote:github.com/acme/ledger";

// Fixture with a fresh work.db in a temporary directory for each test, so ids start over: the
// first plan is P-1 and the first filed task T-1, which the expected texts rely on. Tests shape a
// call by changing caller_, readers_ or sessionsStart_ just before making it.
class PlanTool : public ::testing::Test {
 protected:
  PlanTool() {
    work::Options o;
    o.Sponsor = [] { return std::pair<std::string, std::string>{"Ada", "test"}; };
    // fenlow's session is seen to start whenever a sweep asks.
    o.SessionStartedSince = [this](std::string_view lane, std::string_view, Time since) -> std::optional<work::LaunchSeen> {
      // Read when a sweep asks, not when the store is opened, so a test can flip the flag halfway.
      // While it is false no launch is seen, and replies to writes carry no sentence about a
      // started session.
      if (!sessionsStart_ || lane != "fenlow") return std::nullopt;
      // One second past the time asked about, so the session counts as started after that moment
      // and not before it.
      return work::LaunchSeen{.Session = "ses_f", .At = since + kSecond};
    };
    auto s = work::SQLite::Open(dir_.Sub("work.db"), std::move(o));
    EXPECT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    caller_.Session = "ses_m";
    caller_.Agent = "mirel";
    caller_.Repository = kRepo;
    // Both lanes declare the plan's repository, which puts them on the roster that `step` and
    // `route` check. A name absent from this index, such as "nobody", is refused.
    caller_.repos = [] {
      workbridge::RepositoryIndex idx;
      idx.Known = {kRepo};
      idx.Declaring["fenlow"] = {kRepo};
      idx.Declaring["scribe"] = {kRepo};
      return idx;
    };
    cfg_.StateDir = dir_.Sub("state");
  }
  ~PlanTool() override { (void)store_->core().Close(); }

  // Goes through the tool's real entry with the members as they stand at that moment. readers_
  // starts with all its functions empty, so unless a test sets them nothing is served, told or
  // looked up.
  planToolReply Call(const std::string& args) {
    return planToolCall(Context::Background(), cfg_, *store_, caller_, args, readers_);
  }
  // Runs a call that must succeed and prints its arguments and reply if it does not. The check
  // does not stop the test, so the reply is returned either way and later checks still run on it.
  planToolReply Ok(const std::string& args) {
    planToolReply r = Call(args);
    EXPECT_FALSE(r.isError) << args << "\n" << r.text;
    return r;
  }
  // Makes P-1 with two task steps, design and build, both for fenlow and with no order between
  // them. That leaves two steps at the front of one lane, which is what brings out the ordering
  // sentences.
  void Draft() {
    Ok(R"({"action":"create","title":"Faster imports"})");
    Ok(R"({"action":"step","plan":"P-1","key":"design","kind":"task","size":"M","lane":"fenlow",
           "title":"Design the importer","brief":"Imports take a second, so the owner waits less."})");
    Ok(R"({"action":"step","plan":"P-1","key":"build","kind":"task","lane":"fenlow","title":"Build the importer",
           "brief":"Imports run on the new design, so they are quick."})");
  }

  // The draft set in motion: its gate approved and its tasks filed.
  void InMotion() {
    Draft();
    // Must come before the update below: asking is what creates the request row for P-1, and
    // without it the update would match nothing and the plan would stay unapproved.
    Ok(R"({"action":"ask-to-start","plan":"P-1"})");
    // Writes the owner's approval straight into the request row, since the tool's actions ask the
    // question but do not answer it.
    Exec("UPDATE human_requests SET answer = 'approve', answered_at = '2026-03-04T10:00:00.000000000Z', "
         "answered_via = 'cli', answer_options = '[\"approve\"]' WHERE step_plan = 'P-1'");
    work::Started out;
    // Starts the plan on the store itself with its plain Create as the filing callback. The tool's
    // `start` action is not involved, so the related-work judge that PlanStart replaces is not
    // needed here.
    Status st = store_->Capabilities().plans->StartPlan(
        Context::Background(),
        work::StartPlanReq{"P-1", "ses_m", "mirel", std::vector<std::string>{"fenlow"},
                           [this](const Context& c, work::Draft d) { return store_->Create(c, std::move(d)); }},
        out);
    // A failed ASSERT leaves this helper but not the test that called it, so after a failure here
    // the test goes on with a plan that is not in motion.
    ASSERT_TRUE(st) << st.error().text();
  }
  void Exec(const std::string& sql) {
    auto c = store_->core().conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Exec(sql));
  }

  bool sessionsStart_ = false;
  // Declared before store_: members are destroyed in reverse order, so the store object goes
  // before the directory that holds its database file.
  testing::TempDir dir_;
  std::unique_ptr<work::SQLite> store_;
  worktool::WorkCaller caller_;
  config::Config cfg_;
  planToolReaders readers_;
};

// The action list exactly as the refusal prints it, in the order the tool gives. A new or moved
// action has to be changed here and in the schema test's enum list as well.
const std::string kActions = "create, step, after, route, ask-to-start, start, amend, branch, ask, show, list";

TEST_F(PlanTool, PreambleRefusesBeforeAnyStoreCall) {
  struct Case {
    std::string name;
    std::string args;
    std::string session;
    std::string want;
  };
  // Empty arguments read as an empty action, which is why the refusal quotes "". An unknown action
  // is quoted back with its own capitals. The session case uses a valid action, so the missing
  // session is the one thing left to refuse. The JSON case gives a prefix, as the rest is the
  // parser's own message.
  const Case cases[] = {
      {"no arguments", "", "ses_m", "\"\" is not an action of the plan tool — it takes " + kActions + "."},
      {"an action of another tool", R"({"action":"Plan"})", "ses_m",
       "\"Plan\" is not an action of the plan tool — it takes " + kActions + "."},
      {"not JSON", "{nope", "ses_m", "the arguments did not parse as JSON: "},
      {"no session", R"({"action":"list"})", "",
       "Kesh could not work out which session this call came from, so it has nothing to record the project plan "
       "against. Start the session with `kesh run <agent>`, or set KESH_SESSION to its ses_… id (`kesh sessions` "
       "lists them) where the tool server starts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caller_.Session = c.session;
    const planToolReply r = Call(c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_FALSE(r.wrote);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
  }
  // Capitals and blanks around a known action are that action.
  caller_.Session = "ses_m";
  // The answer about P-9 shows that the call passed the preamble and reached the plan lookup. The
  // unknown field `Unknown` did not stop it.
  const planToolReply shown = Call(R"({"action":" SHOW ","plan":"P-9","Unknown":1})");
  EXPECT_EQ(shown.text, "there is no plan P-9.");
  // A store without the plan view refuses every action.
  planToolArgs args;
  // Calls the preamble directly, because the real store does have a plan view. The last argument
  // is the function that finds the view in a store; when it returns null, the preamble refuses
  // with the sentence passed in and adds the closing full stop.
  const preamble<work::PlanStore> pre = toolPreamble<work::PlanStore>(
      store_.get(), R"({"action":"list"})", args, "plan", planToolActions(),
      "plans live on a machine's own work store in this version", "the project plan", caller_,
      [](work::Store&) -> work::PlanStore* { return nullptr; });
  EXPECT_EQ(pre.refusal, "plans live on a machine's own work store in this version.");
  // Reads the store itself, not a reply, to confirm that none of the calls above left a plan
  // behind.
  Result<std::vector<work::PlanView>> plans = store_->Capabilities().plans->ListPlans(Context::Background(), "");
  ASSERT_TRUE(plans);
  EXPECT_TRUE(plans->empty());
}

TEST_F(PlanTool, DraftingRepliesAndWhatCountsAsAWrite) {
  const planToolReply created = Ok(R"({"action":"create","title":"Faster imports"})");
  EXPECT_EQ(created.text,
            "created P-1 \"Faster imports\" in ledger, in draft. Add its steps with `step` (and their order with "
            "`after`), route every task step to an agent, then `ask-to-start` — your owner answers P-1/set-in-motion, "
            "and `start` files the tasks.");
  EXPECT_TRUE(created.wrote);
  struct Case {
    std::string args;
    std::string want;
  };
  // The rows build on one another and must stay in this order. `build` gets design as its
  // predecessor, is told the same again, is cleared, then is cleared again; the last row routes
  // the launch step that an earlier row added without a lane.
  const Case cases[] = {
      {R"({"action":"step","plan":"P-1","key":"design","kind":"task","size":"M","lane":"fenlow",
          "title":"Design the importer","brief":"Imports take a second, so the owner waits less."})",
       "P-1/design is a task step, size M: \"Design the importer\", for fenlow."},
      {R"({"action":"step","plan":"P-1","key":"build","kind":"task","lane":"fenlow","title":"Build the importer",
          "brief":"Imports run on the new design, so they are quick."})",
       "P-1/build is a task step: \"Build the importer\", for fenlow."},
      {R"({"action":"step","plan":"P-1","key":"launch","kind":"launch","title":"Start the helper"})",
       "P-1/launch is a launch step: \"Start the helper\", for nobody yet — route it before the plan can start."},
      {R"({"action":"step","plan":"P-1","key":"ok","kind":"gate","title":"Owner's look","question":"Ship it?"})",
       "P-1/ok is a gate step: \"Owner's look\"."},
      {R"({"action":"after","plan":"P-1","step":"build","after":["design"]})",
       "P-1/build now comes after exactly: design."},
      {R"({"action":"after","plan":"P-1","step":"build","after":["design"]})",
       "P-1/build already comes after exactly: design — nothing changed."},
      {R"({"action":"after","plan":"P-1","step":"build","after":[]})",
       "P-1/build comes after nothing now — removed design."},
      {R"({"action":"after","plan":"P-1","step":"build","after":[]})",
       "P-1/build comes after nothing — nothing changed."},
      {R"({"action":"route","plan":"P-1","step":"launch","lane":"fenlow"})", "P-1/launch is for fenlow."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const planToolReply r = Ok(c.args);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
    // A successful call to a writing action counts as a write even when its reply says "nothing
    // changed", as the two repeated `after` rows do. So `wrote` cannot be read as proof that the
    // plan differs.
    EXPECT_TRUE(r.wrote);
  }
  // Refusals: by the tool before the store, and by the store.
  const planToolReply noAfter = Call(R"({"action":"after","plan":"P-1","step":"build","after":null})");
  // A null `after` decodes to an absent list, which is refused since the wanted order is unknown.
  // The [] in the rows above is present but empty, and clears the order. The two must stay apart,
  // or a forgotten field would wipe a step's order.
  EXPECT_TRUE(noAfter.isError);
  EXPECT_FALSE(noAfter.wrote);
  EXPECT_EQ(noAfter.text, "say which steps P-1/build comes after — `after` is its whole list, and [] clears it.");
  // "nobody" is not in the index, so the route is refused and the launch step keeps the lane
  // fenlow from the table above.
  const planToolReply nobody = Call(R"({"action":"route","plan":"P-1","step":"launch","lane":"nobody"})");
  EXPECT_TRUE(nobody.isError);
  EXPECT_FALSE(nobody.wrote);
}

TEST_F(PlanTool, AnEmptyRosterRefusesEveryLane) {
  // Without an index function there is no roster to check against. `create` still works because
  // the caller's own repository is recorded, but fenlow is then as unknown as any other name: an
  // empty roster lets no lane through.
  caller_.repos = nullptr;
  Ok(R"({"action":"create","title":"Faster imports"})");
  const planToolReply r = Call(R"({"action":"step","plan":"P-1","key":"design","kind":"task","lane":"fenlow",
                                   "title":"Design","brief":"Imports take a second."})");
  EXPECT_TRUE(r.isError) << r.text;
}

TEST_F(PlanTool, ALaneWhoseDeclaringFolderGitCouldNotPlaceIsRefusedAsUnknown) {
  // fenlow's and kit's folder could not be placed; scribe's could.
  caller_.repos = [] {
    workbridge::RepositoryIndex idx;
    idx.Known = {kRepo};
    idx.Declaring["scribe"] = {kRepo};
    // This entry has a folder and git's reason but no repository scope, so whether fenlow belongs
    // to the plan's repository cannot be decided. kit's entry below also carries a scope equal to
    // kRepo, and that is enough to accept kit despite git's failure.
    idx.Unplaced["fenlow"] = {
        {"/home/ada/ledger/.kesh", "git rev-parse: killed after its deadline of 3000ms"}};
    // kit's id carries the scope the daemon placed it in: a last good answer.
    idx.Unplaced["kit"] = {
        {"/home/ada/ledger/.kesh", "git rev-parse: killed", workbridge::RepositoryScope(kRepo)}};
    return idx;
  };
  Ok(R"({"action":"create","title":"Faster imports"})");
  // Added without a lane, so the `route` row below has a step to aim at and the final check can
  // tell whether the refused route left a trace.
  Ok(R"({"action":"step","plan":"P-1","key":"launch","kind":"launch","title":"Start the helper"})");
  const std::string unknown =
      "Kesh could not tell which repository /home/ada/ledger/.kesh, where fenlow is declared, "
      "belongs to (git rev-parse: killed after its deadline of 3000ms), so it cannot check "
      "whether fenlow is declared in ledger — nothing was written; try again once git can read that folder.";
  struct Case {
    std::string args;
    bool refused;
    std::string want;  // the reply's start
  };
  // Three outcomes are told apart. fenlow cannot be placed and is refused as unknown, even when
  // written "Fenlow". scribe is declared and kit is placed by its scope, so both pass. "nobody" is
  // neither declared nor unplaced, so it gets the plain refusal and not the advice to try again.
  const Case cases[] = {
      {R"({"action":"step","plan":"P-1","key":"a","kind":"task","lane":"Fenlow","title":"Read","brief":"Faster."})",
       true, unknown},
      {R"({"action":"route","plan":"P-1","step":"launch","lane":"fenlow"})", true, unknown},
      {R"({"action":"step","plan":"P-1","key":"b","kind":"task","lane":"scribe","title":"Write","brief":"Clearer."})",
       false, "P-1/b is a task step: \"Write\", for scribe."},
      {R"({"action":"step","plan":"P-1","key":"k","kind":"task","lane":"kit","title":"Pack","brief":"Smaller."})",
       false, "P-1/k is a task step: \"Pack\", for kit."},
      {R"({"action":"step","plan":"P-1","key":"c","kind":"task","lane":"nobody","title":"Write","brief":"Clearer."})",
       true, "no agent named \"nobody\" is declared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const planToolReply r = Call(c.args);
    EXPECT_EQ(r.isError, c.refused) << r.text;
    EXPECT_EQ(r.wrote, !c.refused);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
  }
  // Reads the plan back to hold the reply to its word that nothing was written: the refused step
  // `a` must not exist, and the refused route must have left the lane of `launch` empty.
  Result<work::PlanView> v = store_->Capabilities().plans->GetPlan(Context::Background(), "P-1");
  ASSERT_TRUE(v) << v.error().text();
  for (const work::StepView& step : v->Steps) {
    EXPECT_NE(step.Step.Key, "a");
    if (step.Step.Key == "launch") {
      EXPECT_EQ(step.Step.Lane, "");
    }
  }
}

// The session's own folder git could not place: which repository the plan
// belongs to is unknown, not unrecorded, so create refuses with git's reason
// and writes nothing; a repository named in the call is still filed in.
TEST_F(PlanTool, CreateInAFolderGitCouldNotPlaceIsRefusedAsUnknown) {
  // With a repository recorded, `create` would use it and neither refusal below would be reached.
  // The folder is set so that the reply has a path to name.
  caller_.Repository.clear();
  caller_.Cwd = "/home/ada/ledger/src";
  struct Case {
    std::string name;
    // Git's reason when it failed to place the folder, or nullopt when there was no failure to
    // report. The two lead to different refusals although the repository is empty in both.
    std::optional<std::string> unplaced;
    std::string args;
    bool refused;
    std::string want;  // the reply's start
  };
  // The one case that creates a plan comes last, because the store is shared by all three: the
  // plan count after each case is 0, 0 and then 1. Moving it up would make the later counts wrong
  // and change the ids.
  const Case cases[] = {
      {"git failed", "git rev-parse: killed after its deadline of 3000ms",
       R"({"action":"create","title":"Faster imports"})", true,
       "Kesh could not tell which repository /home/ada/ledger/src, where this session works, belongs to (git "
       "rev-parse: killed after its deadline of 3000ms), so it cannot tell where the plan belongs — nothing was "
       "written; try again once git can read that folder, or say which with `repository`."},
      {"no folder recorded", std::nullopt, R"({"action":"create","title":"Faster imports"})", true,
       "Kesh could not work out which repository this work is in: this session's own repository is not "
       "recorded"},
      {"git failed, the repository named", "git rev-parse: killed",
       R"({"action":"create","title":"Faster imports","repository":"acme/ledger"})", false,
       "created P-1 \"Faster imports\" in ledger, in draft."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caller_.RepositoryUnplaced = c.unplaced;
    const planToolReply r = Call(c.args);
    EXPECT_EQ(r.isError, c.refused) << r.text;
    EXPECT_EQ(r.wrote, !c.refused);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
    Result<std::vector<work::PlanView>> plans = store_->Capabilities().plans->ListPlans(Context::Background(), "");
    ASSERT_TRUE(plans) << plans.error().text();
    EXPECT_EQ(plans->size(), c.refused ? 0u : 1u);
  }
}

TEST_F(PlanTool, AskToStartAddsTheOrderingSentences) {
  // The draft's two unordered fenlow steps are what make the reply speak of ordering.
  Draft();
  const planToolReply r = Ok(R"({"action":"ask-to-start","plan":"P-1"})");
  EXPECT_TRUE(r.text.starts_with("asked your owner P-1/set-in-motion: \"")) << r.text;
  EXPECT_NE(r.text.find("\" — approve, revise or stop. It waits for their answer; `start` files the tasks once they "
                        "approve. Do not sit and wait."),
            std::string::npos)
      << r.text;
  // Checks the warning that goes with the ordering advice: an edit after approval asks the gate
  // again, so the cheap moment to order the steps is now, before the owner has answered.
  EXPECT_NE(r.text.find("\nOrdering them now is an edit to the plan: once your owner has approved, an edit asks the "
                        "gate again, and `start` waits for their new answer."),
            std::string::npos)
      << r.text;
  EXPECT_TRUE(r.wrote);
}

TEST_F(PlanTool, ReadsNeverWriteAndListSaysWhenThereAreNone) {
  const planToolReply none = Ok(R"({"action":"list"})");
  EXPECT_EQ(none.text, "there are no project plans here yet — make one with `create`.");
  EXPECT_FALSE(none.wrote);
  Draft();
  const planToolReply list = Ok(R"({"action":"list"})");
  EXPECT_TRUE(list.text.starts_with("P-1  Faster imports  draft")) << list.text;
  EXPECT_FALSE(list.wrote);
  // Counts how often `show` asks each reading, so a second, needless call would be noticed as well
  // as a missing one.
  int served = 0, docs = 0;
  // The readings are set only after the two `list` calls, so those ran with all readers empty and
  // still gave a normal reply.
  readers_.servedBy = [&](const Context&, const config::Config&, work::Store&, const std::vector<work::PlanView>&) {
    ++served;
    return planServed{nullptr, [](const work::PlanView&) { return std::string("  served: here\n"); }};
  };
  readers_.docs = [&](const Context&, const config::Config&, work::Store&, const work::PlanView& v) {
    ++docs;
    planDocsText d;
    d.none = "no documents.";
    d.plan = v.Plan.ID;
    return d;
  };
  readers_.mirelItems = [](const Context&, work::Store&, std::string_view) {
    return std::vector<std::string>{"T-9"};
  };
  const planToolReply show = Ok(R"({"action":"show","plan":"P-1"})");
  EXPECT_FALSE(show.wrote);
  EXPECT_TRUE(show.text.starts_with("P-1  Faster imports  draft")) << show.text;
  // Fixes both place and layout: the served text is put in as it comes, with its own indent and
  // line end, directly before DOCUMENTS, while the "no documents." line is indented by the tool.
  EXPECT_NE(show.text.find("  served: here\nDOCUMENTS\n  no documents.\n"), std::string::npos) << show.text;
  EXPECT_NE(show.text.find("  for mirel to sort: T-9 — `kesh work` lists them\n"), std::string::npos) << show.text;
  EXPECT_EQ(served, 1);
  EXPECT_EQ(docs, 1);
}

TEST_F(PlanTool, BranchTexts) {
  InMotion();
  const planToolReply set = Ok(R"({"action":"branch","plan":"P-1","branch":"plan/P-1"})");
  EXPECT_EQ(set.text, "P-1's branch is plan/P-1.");
  EXPECT_TRUE(set.wrote);
  // Sending the same name again does not read as a branch made again. That wording needs two
  // recorded branch_set events and no merges, as the hand-built plan further down shows.
  const planToolReply again = Ok(R"({"action":"branch","plan":"P-1","branch":"plan/P-1"})");
  EXPECT_EQ(again.text, "P-1's branch is plan/P-1.");
  // The reply takes the number from the end of the link, so .../pull/41 becomes "PR #41", and the
  // count covers the merges recorded so far, here 1.
  const planToolReply merged =
      Ok(R"({"action":"branch","plan":"P-1","merged":"https://github.com/acme/ledger/pull/41"})");
  EXPECT_TRUE(merged.text.starts_with("recorded: PR #41 merged into plan/P-1")) << merged.text;
  EXPECT_TRUE(merged.text.ends_with(" — 1 so far.")) << merged.text;
  // Pure: with both given, the merge is what is reported.
  work::PlanView v;
  v.Plan.ID = "P-1";
  v.Branch = "plan/P-1";
  v.BranchMerged = {"https://github.com/acme/ledger/pull/41", "https://github.com/acme/ledger/pull/42"};
  v.BranchPR = "https://github.com/acme/ledger/pull/50";
  planToolArgs both;
  // The blanks around the link are deliberate: the text must still find number 42. The count of 2
  // comes from the two links in the view's BranchMerged, not from the arguments, and the pull
  // request 50 is left unsaid.
  both.Merged = " https://github.com/acme/ledger/pull/42 ";
  both.PullRequest = "https://github.com/acme/ledger/pull/50";
  EXPECT_EQ(planToolBranchText(v, both), "recorded: PR #42 merged into plan/P-1 — 2 so far.");
  // A branch recorded a second time with nothing merged yet starts a new round.
  work::PlanView remade;
  remade.Plan.ID = "P-1";
  remade.Branch = "plan/P-1";
  remade.Events.resize(2);
  for (work::PlanEvent& e : remade.Events) e.Kind = "branch_set";
  EXPECT_EQ(planToolBranchText(remade, planToolArgs{}),
            "P-1's branch is plan/P-1 — made again; a new round of merges starts.");
  // One merge is enough to drop the "made again" wording, although both branch_set events are
  // still there: by then the new round is under way.
  remade.BranchMerged = {"https://github.com/acme/ledger/pull/41"};
  EXPECT_EQ(planToolBranchText(remade, planToolArgs{}), "P-1's branch is plan/P-1.");
  planToolArgs pr;
  pr.PullRequest = "https://github.com/acme/ledger/pull/50";
  EXPECT_EQ(planToolBranchText(v, pr),
            "recorded: the pull request from plan/P-1 to main is #50; merging it is your owner's.");
}

TEST_F(PlanTool, AWriteEndsTheLaunchStepsWhoseSessionStarted) {
  Ok(R"({"action":"create","title":"Two helpers"})");
  for (const char* key : {"launch-a", "launch-b"})
    Ok(std::string(R"({"action":"step","plan":"P-1","kind":"launch","lane":"fenlow","title":"Start a helper","key":")") +
       key + "\"}");
  Ok(R"({"action":"ask-to-start","plan":"P-1"})");
  Exec("UPDATE human_requests SET answer = 'approve', answered_at = '2026-03-04T10:00:00.000000000Z', "
       "answered_via = 'cli', answer_options = '[\"approve\"]' WHERE step_plan = 'P-1'");
  work::Started out;
  // The plan is started while sessionsStart_ is still false, so both launch steps are left
  // running. Turning the flag on afterwards makes the next write the one whose sweep ends them.
  ASSERT_TRUE(store_->Capabilities().plans->StartPlan(Context::Background(),
                                work::StartPlanReq{"P-1", "ses_m", "mirel", std::vector<std::string>{"fenlow"},
                                                   [this](const Context& c, work::Draft d) {
                                                     return store_->Create(c, std::move(d));
                                                   }},
                                out));
  sessionsStart_ = true;
  // Any write will do to set off the sweep; `branch` is used because its own reply is short and
  // fixed. Both ended steps are named in one sentence added to it.
  const planToolReply r = Ok(R"({"action":"branch","plan":"P-1","branch":"plan/P-1"})");
  EXPECT_EQ(r.text,
            "P-1's branch is plan/P-1. Kesh saw the agent's session start for P-1/launch-a, P-1/launch-b, so that "
            "launch step has ended.");
  // Reads never sweep.
  const planToolReply shown = Ok(R"({"action":"show","plan":"P-1"})");
  EXPECT_EQ(shown.text.find("Kesh saw"), std::string::npos);
}

// Three routed task steps a, b, c (c after b) and an approved gate.
class PlanStart : public PlanTool {
 protected:
  void SetUp() override {
    // relatedRuntime and relatedJudge hand out references to functions that outlive the test. The
    // old values are kept and put back in TearDown; otherwise later tests would call a judge
    // lambda that points at a destroyed fixture.
    savedRuntime_ = worktool::relatedRuntime();
    worktool::relatedRuntime() = [](const config::Config&, const worktool::WorkCaller&) {
      runtimes::Choice c;
      c.Name = "claude";
      c.Exe = "/usr/bin/true";  // never run: the judge is replaced
      return c;
    };
    saved_ = worktool::relatedJudge();
    // Finds nothing related unless the prompt contains judgedTitle_ ("Do b") and one of the
    // candidates has the id sameAs_. As sameAs_ starts empty, no step is paused by default; a test
    // that sets it to a task's id gets exactly step b judged the same as that task. The members
    // are read at each call, so they can be set after SetUp.
    worktool::relatedJudge() = [this](const Context&, const runtimes::Choice&, const std::string& prompt,
                                      const std::vector<work::Candidate>& shown) -> Result<work::Judgment> {
      ++judged_;
      work::Judgment j;
      if (prompt.find(judgedTitle_) == std::string::npos) return j;
      for (const work::Candidate& c : shown)
        if (c.Task.ID == sameAs_) j.Labels.push_back(work::Label{.Task = c.Task.ID, .Label = "same_fix"});
      return j;
    };
    Ok(R"({"action":"create","title":"Three steps"})");
    for (const char* key : {"a", "b", "c"})
      Ok(std::string(R"({"action":"step","plan":"P-1","kind":"task","lane":"fenlow","title":"Do )") + key +
         R"(","brief":"The importer gets quicker.","key":")" + key + "\"}");
    Ok(R"({"action":"after","plan":"P-1","step":"c","after":["b"]})");
    Ok(R"({"action":"ask-to-start","plan":"P-1"})");
    Exec("UPDATE human_requests SET answer = 'approve', answered_at = '2026-03-04T10:00:00.000000000Z', "
         "answered_via = 'cli', answer_options = '[\"approve\"]' WHERE step_plan = 'P-1'");
  }
  // Must run for derived fixtures too: PlanAmend overrides SetUp but not this, so the replaced
  // functions are restored there as well.
  void TearDown() override {
    worktool::relatedJudge() = saved_;
    worktool::relatedRuntime() = savedRuntime_;
  }

  worktool::relatedRuntimeFunc savedRuntime_;
  worktool::relatedJudgeFunc saved_;
  int judged_ = 0;
  std::string sameAs_;
  std::string judgedTitle_ = "Do b";
};

TEST_F(PlanStart, FilesEachTaskStepOnceAndSaysSo) {
  const planToolReply first = Ok(R"({"action":"start","plan":"P-1"})");
  // a and b are both ready for fenlow: the ordering sentence follows on a line of its own.
  EXPECT_TRUE(first.text.starts_with(
      "P-1 is in motion. Filed 3 of 3 task steps; new: P-1/a → T-1, P-1/b → T-2, P-1/c → T-3.\nordering: fenlow has "
      "2 task steps at the front of its lane"))
      << first.text;
  EXPECT_TRUE(first.wrote);
  // A second start must not make new tasks: the same three ids come back, listed as already filed.
  // This is what makes it harmless for an agent to repeat `start`.
  const planToolReply again = Ok(R"({"action":"start","plan":"P-1"})");
  EXPECT_TRUE(again.text.starts_with(
      "P-1 is in motion. Filed 3 of 3 task steps; already filed (replayed, no twin): P-1/a → T-1, P-1/b → T-2, "
      "P-1/c → T-3.\n"))
      << again.text;
  // True although no task was new: like the repeated `after`, a successful start counts as a
  // write.
  EXPECT_TRUE(again.wrote);
  Result<work::PlanView> v = store_->Capabilities().plans->GetPlan(Context::Background(), "P-1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Plan.State, "in_motion");
}

TEST_F(PlanStart, AStepJudgedTheSameAsOpenWorkIsPausedWithTheTwoWaysOn) {
  // Open work from another session, put straight into the store so that it exists before the
  // plan's steps are filed and can be offered to the judge as a candidate.
  work::Draft d;
  d.Title = "Importer speedup";
  d.Summary = "The importer gets quicker.";
  d.Assignment = "fenlow";
  d.Repository = kRepo;
  d.BySession = "ses_x";
  d.IdempotencyKey = "older";
  Result<work::Task> older = store_->Create(Context::Background(), d);
  ASSERT_TRUE(older) << older.error().text();
  // The id is known only once the task exists. From here on the judge labels this task "same_fix"
  // when it is asked about "Do b".
  sameAs_ = older->ID;
  const planToolReply r = Ok(R"({"action":"start","plan":"P-1"})");
  // Without this check a start that skipped the judge would fail further down with a less clear
  // message.
  ASSERT_GT(judged_, 0);
  EXPECT_NE(r.text.find("Filed 2 of 3 task steps"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\nP-1/b was NOT filed: the related-work check paused it as likely the same work as " +
                        older->ID + ". The steps after it are filed waiting on it."),
            std::string::npos)
      << r.text;
  // A paused step suppresses the ordering sentence, so the reply keeps to the decision the owner
  // has to make.
  EXPECT_EQ(r.text.find("ordering:"), std::string::npos) << r.text;
  // c is filed, waiting on the paused b.
  Result<work::PlanView> v = store_->Capabilities().plans->GetPlan(Context::Background(), "P-1");
  ASSERT_TRUE(v);
  const auto [c, found] = v->Step("c");
  ASSERT_TRUE(found);
  ASSERT_FALSE(c.StepTaskID().empty()) << r.text;
  work::TaskDetail detail;
  ASSERT_TRUE(store_->Get(Context::Background(), c.StepTaskID(), detail));
  // b has no task for c to wait on, so the blocker names the step itself: kind "step", value
  // P-1/b. That keeps c from being taken up before the pause is settled.
  ASSERT_EQ(detail.Blockers.size(), 1u);
  EXPECT_EQ(detail.Blockers[0].Kind, "step");
  EXPECT_EQ(detail.Blockers[0].Task, "P-1/b");
}

TEST(PlanStartText, Table) {
  work::Started st;
  st.Plan.Plan.ID = "P-1";
  st.Plan.Plan.State = "in_motion";
  work::StepView a;
  a.Step.Plan = "P-1";
  a.Step.Key = "a";
  a.Step.TaskID = "T-1";
  work::StepView b = a;
  b.Step.Key = "b";
  b.Step.TaskID = "";
  st.Plan.Steps = {a, b};
  // The reply learns which task a paused step resembles from this event: `step` is matched to the
  // step's key and `close_task` gives the id. Values are raw JSON, hence the inner quotes.
  work::PlanEvent paused;
  paused.Kind = "paused";
  paused.Data["step"] = json::Raw::Trusted("\"b\"");
  paused.Data["close_task"] = json::Raw::Trusted("\"T-9\"");
  st.Plan.Events = {paused};
  st.Filed = {"P-1/a"};
  st.Paused = {"P-1/b"};
  // The total of 2 is the argument, while the 1 comes from st.Filed. Both ways on are spelled out
  // with the step's key and the task id filled in, so an agent can copy them into its next call.
  EXPECT_EQ(planToolStartedText("P-1", 2, st, std::nullopt),
            "P-1 is in motion. Filed 1 of 2 task steps; new: P-1/a → T-1.\nP-1/b was NOT filed: the related-work "
            "check paused it as likely the same work as T-9. The steps after it are filed waiting on it. Ask your "
            "owner, then either `amend` with key \"b\", task \"T-9\" and their words to point the step at that task, "
            "or `amend` with key \"b\", separate_from [\"T-9\"], separate_reason and their words to file it "
            "separately — then `start` again.");
  // With the event gone the task id is unknown, and the advice falls back to the placeholder "T-n"
  // instead of leaving a gap.
  st.Plan.Events.clear();
  EXPECT_NE(planToolStartedText("P-1", 2, st, std::nullopt).find("task \"T-n\""), std::string::npos);
  // Step a still has task T-1 in this plan, yet the text says "Filed 0 of 2": the count comes from
  // the lists of this start, which are empty here, not from the steps' task ids. The state is
  // draft, so "is in motion" is left out too.
  work::Started stopped;
  stopped.Plan = st.Plan;
  stopped.Plan.Plan.State = "draft";
  stopped.Stopped = "P-1/b was refused";
  const std::string text = planToolStartedText("P-1", 2, stopped, Error("disk on fire"));
  EXPECT_TRUE(text.starts_with("Filed 0 of 2 task steps.\nThe loop stopped: P-1/b was refused. Running `start` "
                               "again continues from that step. (the work service is unreachable: disk on fire"))
      << text;
  EXPECT_TRUE(text.ends_with(")")) << text;
  work::Started none;
  none.Plan.Plan.ID = "P-2";
  none.Plan.Plan.State = "in_motion";
  EXPECT_EQ(planToolStartedText("P-2", 0, none, std::nullopt), "P-2 is in motion. Filed 0 of 0 task steps.");
}

TEST(PlanStartBudget, ATaskStepEachAndOneMore) {
  work::PlanView v;
  // A plan without steps still gets one share of 30 seconds, so the budget is never zero for it.
  EXPECT_EQ(planToolStartBudget(v), 30 * kSecond);
  for (int i = 0; i < 4; ++i) {
    work::StepView s;
    s.Step.Kind = "task";
    // The fourth task step is marked as removed and must not count, nor must the gate added below.
    // Three live task steps and one more share make 4 × 30 = 120 seconds.
    if (i == 3) s.Step.RemovedAt = Now();
    v.Steps.push_back(s);
  }
  work::StepView gate;
  gate.Step.Kind = "gate";
  v.Steps.push_back(gate);
  EXPECT_EQ(planToolStartBudget(v), 120 * kSecond);
}

// A store whose third Create fails as a store error; the rest is the real
// work.db.
class thirdCreateFails final : public work::testdata::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<work::Task> Create(const Context& c, work::Draft d) override {
    // The counter goes up before the test, so calls 1 and 2 pass, call 3 fails and a fourth would
    // pass again. The failure is thus a single broken filing in the middle of the loop, not a
    // store that stays down.
    if (++creates == 3) return ::kesh::Fail(Error("the disk is full"));
    return ForwardingStore::Create(c, std::move(d));
  }
  int creates = 0;
};

TEST_F(PlanStart, AFilingThatFailsStopsTheLoopAsAnErrorAfterTheSweep) {
  // P-2: three task steps and a launch step whose agent's session is seen to start.
  Ok(R"({"action":"create","title":"Three more"})");
  for (const char* key : {"x", "y", "z"})
    Ok(std::string(R"({"action":"step","plan":"P-2","kind":"task","lane":"fenlow","title":"Make )") + key +
       R"(","brief":"The exporter gets quicker.","key":")" + key + "\"}");
  Ok(R"({"action":"step","plan":"P-2","key":"helper","kind":"launch","lane":"fenlow","title":"Start a helper"})");
  Ok(R"({"action":"ask-to-start","plan":"P-2"})");
  Exec("UPDATE human_requests SET answer = 'approve', answered_at = '2026-03-04T10:00:00.000000000Z', "
       "answered_via = 'cli', answer_options = '[\"approve\"]' WHERE step_plan = 'P-2'");
  // Set once the draft is complete, so that the sweep closing the `start` call finds the helper's
  // session.
  sessionsStart_ = true;
  // Wraps the same store but is used for the start alone, so its counter sees just that call's
  // filings: x, y, then z, which fails. P-1 from SetUp was never started, which is why x and y
  // become T-1 and T-2.
  thirdCreateFails failing(*store_);
  const planToolReply r =
      planToolCall(Context::Background(), cfg_, failing, caller_, R"({"action":"start","plan":"P-2"})", readers_);
  // An error and a write at once: two tasks were filed before the third failed. A caller that took
  // isError to mean "nothing happened" would miss them.
  EXPECT_TRUE(r.isError);
  EXPECT_TRUE(r.wrote);
  EXPECT_TRUE(r.text.starts_with("P-2 is in motion. Filed 2 of 3 task steps; new: P-2/x → T-1, P-2/y → T-2.\n"
                                 "The loop stopped: "))
      << r.text;
  EXPECT_NE(r.text.find(" Running `start` again continues from that step. (the work service is unreachable: "),
            std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find("the disk is full"), std::string::npos) << r.text;
  // No step paused: the lane's ordering sentence follows, and the sweep's last.
  EXPECT_NE(r.text.find(")\nordering: fenlow has 3 task steps"), std::string::npos) << r.text;
  EXPECT_TRUE(r.text.ends_with(" Kesh saw the agent's session start for P-2/helper, so that launch step has ended."))
      << r.text;
  Result<work::PlanView> v = store_->Capabilities().plans->GetPlan(Context::Background(), "P-2");
  ASSERT_TRUE(v);
  const auto [helper, found] = v->Step("helper");
  ASSERT_TRUE(found);
  // Checks the plan itself, since the sweep's sentence is only text. The launch step has to be
  // ended even though the same call failed to file a step.
  EXPECT_TRUE(helper.Ended) << helper.State;
}

TEST_F(PlanStart, APlanWithoutTaskStepsIsInMotionAtOnce) {
  Ok(R"({"action":"create","title":"Only a gate"})");
  Ok(R"({"action":"step","plan":"P-2","key":"look","kind":"gate","title":"Owner's look","question":"Ship?"})");
  Ok(R"({"action":"ask-to-start","plan":"P-2"})");
  Exec("UPDATE human_requests SET answer = 'approve', answered_at = '2026-03-04T10:00:00.000000000Z', "
       "answered_via = 'cli', answer_options = '[\"approve\"]' WHERE step_plan = 'P-2'");
  const planToolReply r = Ok(R"({"action":"start","plan":"P-2"})");
  // The whole text is compared, so neither a list of filed steps nor an ordering sentence may
  // appear when there is nothing to file.
  EXPECT_EQ(r.text, "P-2 is in motion. Filed 0 of 0 task steps.");
  EXPECT_TRUE(r.wrote);
}

TEST_F(PlanStart, AStartTheStoreRefusesWritesNothing) {
  // Takes back the approval that SetUp wrote, so the gate is open again and the start has to be
  // refused before any filing.
  Exec("UPDATE human_requests SET answer = NULL, answered_at = NULL, answered_via = NULL WHERE step_plan = 'P-1'");
  const planToolReply r = Call(R"({"action":"start","plan":"P-1"})");
  EXPECT_TRUE(r.isError);
  EXPECT_FALSE(r.wrote);
  EXPECT_EQ(r.text.find("Filed"), std::string::npos) << r.text;
  const planToolReply missing = Call(R"({"action":"start","plan":"P-9"})");
  EXPECT_TRUE(missing.isError);
  EXPECT_FALSE(missing.wrote);
}

TEST_F(PlanStart, AStepLaneGitCouldNotPlaceFilesNothing) {
  // A fresh caller each time: a caller keeps the index it built first.
  auto callerWith = [](workbridge::RepositoryIndex idx) {
    worktool::WorkCaller c;
    c.Session = "ses_m";
    c.Agent = "mirel";
    c.Repository = kRepo;
    c.repos = [idx] { return idx; };
    return c;
  };
  workbridge::RepositoryIndex unplaced;
  unplaced.Known = {kRepo};
  unplaced.Declaring["scribe"] = {kRepo};
  // No scope is given, as with fenlow in the drafting test, so the lane's repository is unknown.
  // The steps were accepted when fenlow was declared; this shows that `start` checks the lanes
  // again.
  unplaced.Unplaced["fenlow"] = {{"/home/ada/ledger/.kesh", "git rev-parse: killed"}};
  caller_ = callerWith(unplaced);
  const planToolReply r = Call(R"({"action":"start","plan":"P-1"})");
  EXPECT_TRUE(r.isError);
  EXPECT_FALSE(r.wrote);
  EXPECT_TRUE(
      r.text.starts_with("Kesh could not tell which repository /home/ada/ledger/.kesh, where "
                         "fenlow is declared,"))
      << r.text;
  EXPECT_NE(r.text.find("nothing was written"), std::string::npos) << r.text;
  // Once placed again, the same start files every step.
  workbridge::RepositoryIndex placed;
  placed.Known = {kRepo};
  placed.Declaring["fenlow"] = {kRepo};
  caller_ = callerWith(placed);
  const planToolReply started = Ok(R"({"action":"start","plan":"P-1"})");
  // Step a gets T-1, the first task id, which also shows that the refused start had not filed a
  // task.
  EXPECT_NE(started.text.find("P-1/a → T-1"), std::string::npos) << started.text;
}

// P-1 started: a → T-1, b → T-2, c → T-3 (c after b), all for fenlow.
class PlanAmend : public PlanStart {
 protected:
  void SetUp() override {
    PlanStart::SetUp();
    Ok(R"({"action":"start","plan":"P-1"})");
    // Set after the start, so told_ records just what amendments report. tellSays_ is read at each
    // call; left empty, it adds nothing to the reply.
    readers_.tell = [this](const Context&, const config::Config&, work::Store&, const work::PlanView& v) {
      told_.push_back(v.Plan.ID);
      return tellSays_;
    };
  }
  // Counts the plan's recorded events, so a test can see that a refusal left no record. A failed
  // read is reported as a test failure and gives -1, which no real count can equal.
  int64_t Events() {
    Result<work::PlanView> v = store_->Capabilities().plans->GetPlan(Context::Background(), "P-1");
    EXPECT_TRUE(v);
    return v ? static_cast<int64_t>(v->Events.size()) : -1;
  }

  std::vector<std::string> told_;
  std::string tellSays_;
};

TEST_F(PlanAmend, RefusalsSendNothing) {
  const std::string nothing =
      "amend does one thing, with your owner's words in `words`: `remove` a step, `restate` a step whose task "
      "failed, change a step by `key`, order one with `step` and `after`, route one with `step` and `lane`, or "
      "`settle` a step that waits on Mirel with `outcome` follow or free.";
  struct Case {
    std::string name;
    std::string args;
    std::string want;  // a prefix
  };
  // The rows leave out the action, which the loop adds. They cover calls that name no change or
  // two at once, calls with neither words nor reason or with both, and a well-formed call that
  // fails on an unknown step.
  const Case cases[] = {
      {"nothing to do", R"({"plan":"P-1","words":"tidy it"})", nothing},
      {"a lane without a step", R"({"plan":"P-1","lane":"scribe","words":"tidy it"})", nothing},
      {"a step without order or lane", R"({"plan":"P-1","step":"b","words":"tidy it"})", nothing},
      {"both an order and a lane", R"({"plan":"P-1","step":"c","lane":"scribe","after":["a"],"words":"x"})",
       "amend does one thing with `step`: order it with `after`, or route it with `lane` — not both. Nothing "
       "changed."},
      {"no words and no reason", R"({"plan":"P-1","remove":"a"})",
       "an amendment carries your owner's words, verbatim — none were given, and nothing was changed."},
      {"words and a reason outside a route", R"({"plan":"P-1","remove":"a","words":"drop a","reason":"dup"})",
       "send your owner's words in `words`, or your own reason in `reason` — not both."},
      {"a step the plan does not have", R"({"plan":"P-1","remove":"zz","words":"drop it"})", "P-1 has no step"},
  };
  const int64_t before = Events();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the row's opening brace and puts the action in its place: {"plan":"P-1",... becomes
    // {"action":"amend","plan":"P-1",...
    const planToolReply r = Call(R"({"action":"amend",)" + c.args.substr(1));
    EXPECT_TRUE(r.isError);
    EXPECT_FALSE(r.wrote);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text;
  }
  EXPECT_EQ(Events(), before);
  EXPECT_TRUE(told_.empty());
}

TEST_F(PlanAmend, AChangedStepCarriesItsTaskAndTellsThen) {
  tellSays_ = "ses_f, which holds it, was told.";
  // Kept in a variable because the very same call is sent twice: first it changes the step, then
  // it finds nothing left to change.
  const std::string args =
      R"({"action":"amend","plan":"P-1","key":"b","acceptance":"done when imports take 10 ms","words":"tighten b"})";
  const planToolReply r = Ok(args);
  EXPECT_TRUE(r.wrote);
  EXPECT_TRUE(r.text.starts_with("P-1: changed P-1/b; T-2 carries the new words, on your owner's words, recorded "
                                 "verbatim as a RELAY carried by ses_m. ses_f, which holds it, was told.\nordering: "
                                 "fenlow has"))
      << r.text;
  // One call, one notice, for the plan that was amended. The sentence returned by `tell` stands in
  // the reply after the record of the owner's words and before the ordering line.
  EXPECT_EQ(told_, std::vector<std::string>{"P-1"});
  const planToolReply again = Ok(args);
  EXPECT_EQ(again.text, "nothing changed on P-1/b — it already says that.");
  EXPECT_TRUE(again.wrote);
}

TEST_F(PlanAmend, OrdersRoutesAndSaysWhatBecameReady) {
  // A new step d after b, with its order, in one call.
  planToolReply r = Ok(R"({"action":"amend","plan":"P-1","key":"d","kind":"task","lane":"fenlow","title":"Do d",)"
                       R"("brief":"The importer reports its speed.","after":["b"],"words":"add d after b"})");
  EXPECT_TRUE(r.text.starts_with("P-1: added P-1/d; P-1/d now comes after exactly: b, on your owner's words, "
                                 "recorded verbatim as a RELAY carried by ses_m.\nordering: fenlow has"))
      << r.text;
  // Two gates after c: taking c's order off and removing c asks both at once.
  for (const char* key : {"x", "y"})
    Ok(std::string(R"({"action":"amend","plan":"P-1","kind":"gate","question":"Ship it?","title":"Look )") + key +
       R"(","after":["c"],"words":"ask after c","key":")" + key + "\"}");
  // The blanks around the key are trimmed, as the reply's P-1/c shows. Both gates waited for c
  // alone, so removing it leaves them with nothing to wait for and they become ready in the same
  // call.
  r = Ok(R"({"action":"amend","plan":"P-1","remove":" c ","words":"c is not needed"})");
  EXPECT_EQ(r.text, "P-1: removed P-1/c, on your owner's words, recorded verbatim as a RELAY carried by ses_m. Now "
                    "ready: P-1/x, P-1/y — a gate or check is asked, a milestone reached.");
  // A lane with an empty order list is a route; the same route again changes nothing.
  const std::string route =
      R"({"action":"amend","plan":"P-1","step":"d","lane":" Scribe ","after":[],"words":"give d to scribe"})";
  // " Scribe " is trimmed and put in lower case before it is matched. The empty `after` does not
  // make this an order as well; a list with entries beside a lane is refused, as
  // RefusalsSendNothing shows.
  r = Ok(route);
  EXPECT_TRUE(r.text.starts_with("P-1: P-1/d is now for scribe, on your owner's words")) << r.text;
  r = Ok(route);
  EXPECT_EQ(r.text, "nothing changed on P-1/d — it already says that.");
  // An order alone.
  r = Ok(R"({"action":"amend","plan":"P-1","step":"b","after":["a"],"words":"b after a"})");
  EXPECT_TRUE(r.text.starts_with("P-1: P-1/b now comes after exactly: a, on your owner's words")) << r.text;
}

TEST_F(PlanAmend, MirelsOwnSortIsRecordedAsSorted) {
  // Gives a `reason` and no `words`. That is accepted for mirel on a change of order, and the
  // record then says "sorted" on mirel's words and does not claim the owner's.
  const planToolReply r = Ok(R"({"action":"amend","plan":"P-1","step":"c","after":[],"reason":"c need not wait"})");
  EXPECT_TRUE(r.text.starts_with("P-1: P-1/c ")) << r.text;
  EXPECT_NE(r.text.find(", recorded as sorted on mirel's words, carried by ses_m."), std::string::npos) << r.text;
  // Another caller's reason is no sort: the store asks for the owner's words.
  caller_.Agent = "fenlow";
  // The same kind of call with just the caller changed, so the refusal can come only from who is
  // asking.
  const planToolReply refused = Call(R"({"action":"amend","plan":"P-1","step":"b","after":[],"reason":"split"})");
  EXPECT_TRUE(refused.isError);
  EXPECT_TRUE(refused.text.starts_with("an amendment carries your owner's words")) << refused.text;
}

TEST(AmendTexts, TaskNoteAndFrontText) {
  work::PlanView v;
  v.Plan.ID = "P-1";
  // The mark that separates this amendment's events from older ones: events with an id above 5
  // count, and event 5 itself does not, which is why T-1 is never reported.
  v.AmendedAfter = 5;
  // Builds an event and wraps each value in quotes to make it a JSON string. Nothing is escaped,
  // so the values must stay free of quotes and backslashes.
  auto event = [](int64_t id, std::string kind, std::map<std::string, std::string> data) {
    work::PlanEvent e;
    e.ID = id;
    e.Kind = std::move(kind);
    for (auto& [k, val] : data) e.Data[k] = json::Raw::Trusted("\"" + val + "\"");
    return e;
  };
  v.Events = {event(5, "amended", {{"task_amended", "T-1"}}), event(6, "amended", {{"what", "routed"}}),
              event(7, "amended", {{"task_keeps_words", "T-8"}})};
  EXPECT_EQ(amendTaskNote(v), "T-8 keeps its own words (pointed at, not filed from this step)");
  // Events 7 and 8 now both name a task. The note keeps to the first one past the mark, so T-8
  // still stands and T-2 is not mentioned.
  v.Events.push_back(event(8, "amended", {{"task_amended", "T-2"}}));
  EXPECT_EQ(amendTaskNote(v), "T-8 keeps its own words (pointed at, not filed from this step)");
  // Removes event 7, at index 2. Event 6 names no task, so the note moves on to event 8 and T-2.
  v.Events.erase(v.Events.begin() + 2);
  EXPECT_EQ(amendTaskNote(v), "T-2 carries the new words");
  // With the mark at the last event's id, nothing comes after it and the note is empty.
  v.AmendedAfter = 8;
  EXPECT_EQ(amendTaskNote(v), "");

  // The front text names a task step's lane whenever it is crowded.
  auto step = [](std::string key, std::string kind, std::string lane, std::string state) {
    work::StepView s;
    s.Step.Plan = "P-1";
    s.Step.Key = std::move(key);
    s.Step.Kind = std::move(kind);
    s.Step.Lane = std::move(lane);
    s.State = std::move(state);
    return s;
  };
  // fenlow has two ready task steps and is crowded; scribe has one and is not; the gate has no
  // lane. So there is one crowded lane, and only a step in that lane brings out its sentence.
  v.Steps = {step("a", "task", "fenlow", "ready"), step("b", "task", "fenlow", "ready"),
             step("g", "gate", "", "ready"), step("s", "task", "scribe", "ready")};
  const std::vector<work::LaneFront> fronts = work::LanesAtFront(v);
  ASSERT_EQ(fronts.size(), 1u);
  // The text starts with its own line break so it can be appended to a reply as it is. The other
  // cases give an empty string, without a stray blank line: a lane that is not crowded, a gate,
  // and no step at all.
  EXPECT_EQ(planToolAmendFrontText(v, "b"), "\n" + fronts[0].Words());
  EXPECT_EQ(planToolAmendFrontText(v, "s"), "");
  EXPECT_EQ(planToolAmendFrontText(v, "g"), "");
  EXPECT_EQ(planToolAmendFrontText(v, ""), "");
}

TEST(PlanToolSchema, ListsTheActionsKindsSizesAndCheck) {
  auto doc = json::Document::Parse(planToolSchema());
  ASSERT_TRUE(doc);
  json::Value root = doc->root();
  EXPECT_EQ(root.Get("name").String(), std::optional<std::string_view>("plan"));
  json::Value schema = root.Get("inputSchema");
  // Collects a JSON array of strings in order. An element that is not a string becomes "", so it
  // shows up as a mismatch instead of being skipped; returning true keeps the walk going.
  auto strings = [](json::Value v) {
    std::vector<std::string> out;
    v.ForEachElement([&](json::Value e) {
      out.emplace_back(e.String().value_or(""));
      return true;
    });
    return out;
  };
  EXPECT_EQ(strings(schema.Get("required")), std::vector<std::string>{"action"});
  json::Value props = schema.Get("properties");
  // The order counts as well as the names, and it is the same order that kActions gives for the
  // refusal text.
  EXPECT_EQ(strings(props.Get("action").Get("enum")),
            (std::vector<std::string>{"create", "step", "after", "route", "ask-to-start", "start", "amend", "branch",
                                      "ask", "show", "list"}));
  EXPECT_EQ(strings(props.Get("kind").Get("enum")),
            (std::vector<std::string>{"task", "gate", "handoff", "launch", "check", "milestone"}));
  EXPECT_EQ(strings(props.Get("size").Get("enum")), (std::vector<std::string>{"S", "M", "L", "XL"}));
  json::Value check = props.Get("check");
  EXPECT_EQ(check.Get("type").String(), std::optional<std::string_view>("object"));
  EXPECT_EQ(check.Get("properties").Get("url").Get("type").String(), std::optional<std::string_view>("string"));
  EXPECT_EQ(check.Get("properties").Get("state").Get("type").String(), std::optional<std::string_view>("string"));
  // The schema requires neither `url` nor `state` of a check, so a call with half a check is not
  // ruled out by the schema itself.
  EXPECT_FALSE(check.Get("required").valid());
  for (const char* list : {"after", "separate_from"})
    EXPECT_EQ(props.Get(list).Get("items").Get("type").String(), std::optional<std::string_view>("string")) << list;
  const std::string description(root.Get("description").String().value_or(""));
  EXPECT_NE(description.find("task, gate, handoff, launch, check, milestone"), std::string::npos);
  // Four line breaks mean a description of five lines; adding or joining a line there has to be
  // matched here.
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 4);
  const std::string brief(props.Get("brief").Get("description").String().value_or(""));
  EXPECT_NE(brief.find("one or two sentences for the owner, shown first on the task card."), std::string::npos);
}

}  // namespace
}  // namespace kesh::plantool
