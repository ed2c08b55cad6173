// The project manager's tells on a real engine over a real work.db and
// registry.db, with its live sessions in a real git repository: through the
// real delivery into stand-in messaging sockets, or a fake sender where a
// send must fail.
#include "topics/work/tells.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/feature_state.h"
#include "engine/family_needs.h"
#include "fullfeatures/testing/work_engine.h"
#include "messaging/credentials.h"
#include "messaging/testing/session.h"
#include "platform/env.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::topics::work {
namespace {

using kesh::work::testdata::PlanStart;

class TellsTest : public kesh::work::testdata::PlanFixture {
 public:
  void SetUp() override {
    PlanFixture::SetUp();
    // Both variables are set before the engine is made, so it starts with them. Their members are
    // declared before e_ and so are destroyed after it.
    home_.Set("HOME", dir.path());
    messaging_.Set("KESH_MESSAGING", "on");
    repo_ = dir.Sub("shop");
    kesh::testing::InitRepo(repo_);
    kesh::testing::Git(repo_, {"remote", "add", "origin", "https://github.com/acme/shop.git"});
    config::Config c = engine::ConfigIn(dir.path());
    c.EndAfter = 4 * kHour;
    e_ = engine::Engine::New(c, engine::WithFeatures());
    TellSeams& s = TellSeamsOf(*e_);
    // The seams have a mutex of their own, which is held whenever a test swaps one.
    std::lock_guard lock(s.mu);
    // The line is a view, so it is copied into said_. It arrives with its newline, which is why
    // Said adds one before comparing.
    s.say = [this](std::string_view line) { said_.emplace_back(line); };
  }
  void TearDown() override {
    if (e_) {
      ASSERT_TRUE(e_->Close());
    }
  }

  // The build that publishes the plans and work topics.
  void Build() {
    // The passes start from the published topics, so a change in the database means nothing to
    // them until another Build. The lease goes first, as in the other fixtures, before the engine
    // reads.
    lease.reset();
    (void)e_->Snapshot(now);
  }
  // Returns how many sessions were told in this pass, not how many step ends: two ends sent to two
  // sessions give 2, and two plans in one message to one session give 1.
  int Plans() { return TellPlanStepEnds(*e_, now); }
  int Queue() { return TellMirelQueue(*e_, now); }

  // A live (or ended) session of the project manager in the repository.
  void Mirel(const std::string& id, bool ended = false, const std::string& cwd = "") {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      // The agent is put once; later calls add sessions to it.
      if (s.FindAgent("agt_mirel") == nullptr) {
        registry::Agent a;
        a.ID = "agt_mirel";
        a.Name = "mirel";
        s.PutAgent(a);
        s.Touch(a.ID);
      }
      registry::Session ses;
      ses.ID = id;
      ses.AgentID = "agt_mirel";
      // The same "cc-" form is used by Credential, and that is how a session and its credential
      // find each other.
      ses.NativeID = "cc-" + id;
      ses.Runtime = "claude_code";
      // An empty cwd means the repository. Another folder makes a live session that is not in it.
      ses.Cwd = cwd.empty() ? repo_ : cwd;
      ses.StartedAt = PlanStart() - kHour;
      ses.LastEventAt = now;
      if (ended) ses.EndedAt = now - kMinute;
      s.PutSession(ses);
      s.Touch(ses.ID);
    });
    ASSERT_TRUE(st) << st.error().text();
    e_->Reg()->Model().Invalidate();
  }
  // The session's messaging credential, as its hook keeps it.
  void Credential(const std::string& id, const std::string& socket) {
    // A second store on the same folder the engine was given, so what is captured here is there
    // for the engine's own delivery. The socket and token come from a map, not from the process
    // environment.
    messaging::Store store = messaging::NewStore(dir.path());
    store.Env = platform::MapEnv(
        {{std::string(messaging::kSocketEnv), socket}, {std::string(messaging::kTokenEnv), "tok-" + id}});
    store.Capture("SessionStart", "cc-" + id, "claude_code", repo_, now);
  }
  // Every send goes to the fake, which fails for the sessions in fail_.
  void FakeSender() {
    TellSeams& s = TellSeamsOf(*e_);
    std::lock_guard lock(s.mu);
    s.sendAutomated = [this](std::string_view, const messaging::AutomatedQuery& q, Time) {
      // Recorded before the outcome is chosen, so sent_ counts failed tries too.
      sent_.push_back(q);
      // The number is how many sends still fail: 3 fails three times and then lets the fourth
      // through. A session without an entry never fails.
      if (auto it = fail_.find(q.Session); it != fail_.end() && it->second > 0) {
        --it->second;
        return messaging::AutomatedResult{.Why = "the socket hung up", .Transient = transient_};
      }
      return messaging::AutomatedResult{.Sent = true, .Channel = "socket"};
    };
  }
  // P-3 in motion with task steps build (T-4), test (T-5) and review (T-6),
  // all open.
  void PlanP3() {
    Plan("P-3", "in_motion", PlanStart());
    Task("T-4", "ready");
    Task("T-5", "ready");
    Task("T-6", "ready");
    Step("P-3", "build", "task", 1, "task_id = 'T-4'");
    Step("P-3", "test", "task", 2, "task_id = 'T-5'");
    Step("P-3", "review", "task", 3, "task_id = 'T-6'");
  }
  // updated_at is written along with the state because a completed step is told with this time.
  void TaskTo(const std::string& task, const std::string& state, Time at) {
    Run("UPDATE tasks SET state = '" + state + "', updated_at = '" + kesh::work::stamp(at) + "' WHERE id = '" + task +
        "'");
  }
  // Matches a whole line, not a part of one.
  bool Said(const std::string& line) const {
    return std::find(said_.begin(), said_.end(), line + "\n") != said_.end();
  }
  std::vector<std::string> SentTo() const {
    std::vector<std::string> got;
    for (const messaging::AutomatedQuery& q : sent_) got.push_back(q.Session);
    return got;
  }

  std::string repo_;
  kesh::testing::ScopedEnv home_, messaging_;
  std::unique_ptr<engine::Engine> e_;
  std::vector<std::string> said_;
  std::vector<messaging::AutomatedQuery> sent_;
  std::map<std::string, int> fail_;
  bool transient_ = true;
};

// The words a stand-in socket received, out of its frame.
std::string TellReceived(messaging::testing::FakeSession& s, size_t n = 0) {
  // Waits up to two minutes for the message with index n, since the delivery to the socket is
  // real.
  std::optional<std::string> got = s.Received(n, std::chrono::minutes(2));
  if (!got) return "<nothing>";
  // The JSON frame is on the second line received. Each thing that can be missing returns a marker
  // instead of failing here, so the caller's check fails and prints what was wrong.
  const std::vector<std::string> lines = Split(*got, "\n");
  if (lines.size() < 2) return "<no frame>";
  Result<json::Document> frame = json::Document::Parse(lines[1]);
  if (!frame) return "<bad frame>";
  return std::string(frame->root().Get("message").Get("content").String().value_or("<no content>"));
}

TEST_F(TellsTest, StartUpIsSilentAndALaterPairOfEndsReachesEachLiveSessionOnce) {
  PlanP3();
  // build has ended before the engine ever looks, which makes it the end that must be recorded but
  // not told.
  TaskTo("T-4", "completed", PlanStart() + 10 * kMinute);
  messaging::testing::FakeSession a(dir.path(), 5101), b(dir.path(), 5102);
  Mirel("ses_a");
  Mirel("ses_b");
  Mirel("ses_gone", /*ended=*/true);
  Credential("ses_a", a.socket());
  Credential("ses_b", b.socket());
  now = PlanStart() + kHour;

  // Nothing published yet: nothing done, nothing remembered.
  EXPECT_EQ(Plans(), 0);
  // Had this early pass marked P-3 as seen, the next one would be a second look and would tell
  // build's end as news.
  EXPECT_TRUE(e_->Needs().StateOf<planTellState>().told.empty());

  // The first sight records build's end and tells nobody.
  Build();
  EXPECT_EQ(Plans(), 0);
  EXPECT_TRUE(said_.empty());
  // An end is remembered per plan as the step's key and its outcome, so the same step can be news
  // again only with another outcome.
  EXPECT_EQ(e_->Needs().StateOf<planTellState>().told.at("P-3"), (std::set<std::string>{"build|done"}));

  // review ends before test; both are told in time order in one message.
  TaskTo("T-6", "completed", PlanStart() + 70 * kMinute);
  // With the plan starting at 08:00, 70 and 80 minutes are 09:10 and 09:20. review stands third
  // and test second in the plan, so the order in the message is that of time and not of position.
  TaskTo("T-5", "completed", PlanStart() + 80 * kMinute);
  now = PlanStart() + 2 * kHour;
  Build();
  EXPECT_EQ(Plans(), 2);
  const std::string want =
      "Project plan P-3 · plan P-3 — since Kesh last told you: step review (Step review, T-6) completed at 09:10 "
      "UTC; step test (Step test, T-5) completed at 09:20 UTC. `kesh plan show P-3` has the whole plan.\n\n"
      "Nothing is asked of you here; what you do next is in your own instructions.";
  // Looks for the words inside what arrived, so text the delivery puts around them does not
  // matter.
  EXPECT_NE(TellReceived(a).find(want), std::string::npos) << TellReceived(a);
  EXPECT_NE(TellReceived(b).find(want), std::string::npos) << TellReceived(b);
  EXPECT_TRUE(Said("kesh: plans: told ses_a 2 step ends on P-3"));
  EXPECT_TRUE(Said("kesh: plans: told ses_b 2 step ends on P-3"));

  // Nothing is told twice.
  Build();
  EXPECT_EQ(Plans(), 0);
  // One connection each: the quiet pass did not even open the socket.
  EXPECT_EQ(a.Connections(), 1u);
  EXPECT_EQ(b.Connections(), 1u);
  EXPECT_EQ(said_.size(), 2u);
}

// The plans topic lists the newest plan first, and so does the message.
TEST_F(TellsTest, TwoPlansOfOneRepositoryAreTwoParagraphsOfOneMessage) {
  FakeSender();
  PlanP3();
  Plan("P-4", "in_motion", PlanStart());
  Step("P-4", "sign", "gate", 1);
  // The question's id is kept so that the answer below can be written to that very row.
  const int64_t q = Question("P-4", "sign");
  Mirel("ses_a");
  Build();
  EXPECT_EQ(Plans(), 0);

  TaskTo("T-4", "completed", PlanStart() + 30 * kMinute);
  // The answer is written as columns, with a time 40 minutes after the start, and is told as
  // 08:40. A gate ends by its answer; it has no task.
  Run("UPDATE human_requests SET answer = 'approve', answered_at = '" + kesh::work::stamp(PlanStart() + 40 * kMinute) +
      "', answered_via = 'app', answer_options = '[\"approve\"]' WHERE id = " + std::to_string(q));
  Build();
  EXPECT_EQ(Plans(), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].Session, "ses_a");
  EXPECT_EQ(sent_[0].Native, "cc-ses_a");
  // P-3's step ended at 08:30, before P-4's at 08:40, and still comes second: the time orders the
  // ends within one plan, not the plans. The closing sentence stands once for both.
  EXPECT_EQ(sent_[0].Ask,
            "Project plan P-4 · plan P-4 — since Kesh last told you: step sign (Step sign) was answered at 08:40 UTC. "
            "`kesh plan show P-4` has the whole plan.\n\n"
            "Project plan P-3 · plan P-3 — since Kesh last told you: step build (Step build, T-4) completed at 08:30 "
            "UTC. `kesh plan show P-3` has the whole plan.\n\n"
            "Nothing is asked of you here; what you do next is in your own instructions.");
  // The message is one, but the log has a line for each plan.
  EXPECT_TRUE(Said("kesh: plans: told ses_a 1 step end on P-3"));
  EXPECT_TRUE(Said("kesh: plans: told ses_a 1 step end on P-4"));
}

TEST_F(TellsTest, FailuresAreToldWithTheirReasonOrTheOwnersRefusal) {
  FakeSender();
  PlanP3();
  Mirel("ses_a");
  Build();
  EXPECT_EQ(Plans(), 0);

  TaskTo("T-4", "failed", PlanStart() + 10 * kMinute);
  // Two failures with different reasons: the later one is told, with its outer spaces trimmed, so
  // "  tests red " becomes «tests red» and "flaky" is left out.
  Event("T-4", "failed", R"({"reason":"flaky"})", PlanStart() + 5 * kMinute);
  Event("T-4", "failed", R"({"reason":"  tests red "})", PlanStart() + 10 * kMinute);
  TaskTo("T-5", "failed", PlanStart() + 20 * kMinute);
  // A detail that is not JSON costs the reason and nothing else: the failure is still told, as
  // "T-5 failed".
  Event("T-5", "failed", "not json", PlanStart() + 20 * kMinute);
  // A declined task also makes its step fail, but with the owner's refusal in place of a reason.
  TaskTo("T-6", "declined", PlanStart() + 30 * kMinute);
  Build();
  EXPECT_EQ(Plans(), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_NE(sent_[0].Ask.find("since Kesh last told you: step build (Step build) failed — T-4 failed: «tests red»; "
                              "step test (Step test) failed — T-5 failed; step review (Step review) failed — T-6 was "
                              "declined — your owner said not to file it. "),
            std::string::npos)
      << sent_[0].Ask;
  EXPECT_EQ(taskFailureWords(*e_, "T-4"), "tests red");
  // An unknown task and an empty id both give empty words, not an error.
  EXPECT_EQ(taskFailureWords(*e_, "T-99"), "");
  EXPECT_EQ(taskFailureWords(*e_, ""), "");
}

TEST_F(TellsTest, ThreeTransientFailuresGiveUpAndTheEndsAreNotToldAgain) {
  FakeSender();
  PlanP3();
  Mirel("ses_a");
  Build();
  EXPECT_EQ(Plans(), 0);
  TaskTo("T-4", "completed", PlanStart() + 10 * kMinute);
  Build();
  // Set after the first look, so the three failures fall on the sends about build's end.
  fail_["ses_a"] = 3;
  // No Build in between: a retry needs no new topic. The fourth pass sends nothing, which is why
  // sent_ holds 3.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Plans(), 0);
  EXPECT_EQ(sent_.size(), 3u);
  // The third failure has its own wording, since no try follows it.
  EXPECT_EQ(said_, (std::vector<std::string>{
                       "kesh: plans: could not tell ses_a (try 1 of 3): the socket hung up\n",
                       "kesh: plans: could not tell ses_a (try 2 of 3): the socket hung up\n",
                       "kesh: plans: ses_a cannot be told its plans' step ends: the socket hung up\n",
                   }));
  // A fresh topic does not bring the end back: giving up settles it just as telling does.
  Build();
  EXPECT_EQ(Plans(), 0);
  EXPECT_EQ(sent_.size(), 3u);
  // The count goes when the session is given up, so a later end would start again at try 1.
  EXPECT_TRUE(e_->Needs().StateOf<planTellState>().tries.empty());
}

TEST_F(TellsTest, ASessionThatFailedOnceGetsTheEndsAloneNextPass) {
  FakeSender();
  PlanP3();
  Mirel("ses_a");
  Mirel("ses_b");
  Build();
  EXPECT_EQ(Plans(), 0);
  TaskTo("T-4", "completed", PlanStart() + 10 * kMinute);
  Build();
  // One failure for ses_b while ses_a hears at once. The end then has to stay open for ses_b
  // without being told to ses_a twice.
  fail_["ses_b"] = 1;
  EXPECT_EQ(Plans(), 1);
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"ses_a", "ses_b"}));
  EXPECT_TRUE(Said("kesh: plans: could not tell ses_b (try 1 of 3): the socket hung up"));
  EXPECT_EQ(Plans(), 1);
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"ses_a", "ses_b", "ses_b"}));
  // Both are ses_b's: the retry carries the same words as the failed try.
  EXPECT_EQ(sent_[1].Ask, sent_[2].Ask);
  EXPECT_TRUE(Said("kesh: plans: told ses_b 1 step end on P-3"));
  EXPECT_EQ(Plans(), 0);
  EXPECT_EQ(sent_.size(), 3u);
  const planTellState& st = e_->Needs().StateOf<planTellState>();
  // Both lists are for ends still on their way and are empty once each session has heard.
  EXPECT_TRUE(st.tries.empty());
  EXPECT_TRUE(st.sent.empty());
}

TEST_F(TellsTest, EndsWithNoLiveSessionAreLoggedAndNeverToldLater) {
  FakeSender();
  PlanP3();
  Task("T-8", "ready");
  Step("P-3", "ship", "task", 4, "task_id = 'T-8'");
  Mirel("ses_old", /*ended=*/true);
  // The test's top folder holds the repository but is not inside it, so this live session does not
  // count.
  Mirel("ses_elsewhere", false, dir.path());  // not in the repository
  Build();
  EXPECT_EQ(Plans(), 0);

  TaskTo("T-4", "completed", PlanStart() + 10 * kMinute);
  TaskTo("T-6", "failed", PlanStart() + 20 * kMinute);
  // The stop closes test and ship with it; they did not complete.
  Run("UPDATE plans SET state = 'stopped', stopped_at = '" + kesh::work::stamp(PlanStart() + 30 * kMinute) +
      "' WHERE id = 'P-3'");
  // The four steps are over by now, but test and ship were cut by the stop and must not be named.
  Build();
  EXPECT_EQ(Plans(), 0);
  // The log lists what was lost in order of time: build at 10 minutes, review at 20 with its
  // failure marked, and the stop at 30.
  EXPECT_EQ(said_, (std::vector<std::string>{"kesh: plans: steps build, review (failed), the stop ended on P-3; no "
                                             "live mirel session in shop to tell\n"}));
  // Comes too late: the ends were settled when they were logged, so there is neither a send nor a
  // second line.
  Mirel("ses_new");
  Build();
  EXPECT_EQ(Plans(), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(said_.size(), 1u);
}

// The stop closes the open steps with it: a failure told before is not told
// again, and the steps the stop cut are not told as completed.
TEST_F(TellsTest, AStopAfterAFailureTellsTheStopAlone) {
  FakeSender();
  PlanP3();
  Mirel("ses_a");
  Build();
  EXPECT_EQ(Plans(), 0);
  TaskTo("T-4", "failed", PlanStart() + 10 * kMinute);
  Build();
  EXPECT_EQ(Plans(), 1);
  // The plan's row is changed directly, and test and review are still open, so the stop closes
  // them.
  Run("UPDATE plans SET state = 'stopped', stopped_at = '" + kesh::work::stamp(PlanStart() + 30 * kMinute) +
      "', stop_reason = 'no budget' WHERE id = 'P-3'");
  Build();
  EXPECT_EQ(Plans(), 1);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_NE(sent_[0].Ask.find("since Kesh last told you: step build (Step build) failed — T-4 failed. "),
            std::string::npos)
      << sent_[0].Ask;
  // 30 minutes after 08:00, with the stop's reason. Neither build's failure nor the two cut steps
  // appear again.
  EXPECT_NE(sent_[1].Ask.find("since Kesh last told you: the plan was stopped at 08:30 UTC: «no budget». "),
            std::string::npos)
      << sent_[1].Ask;
}

TEST_F(TellsTest, AQuietPlanIsNotReadAgainAndAnUnreadableOneIsReadNextPass) {
  std::map<std::string, int> reads;
  std::map<std::string, int> failing;
  {
    TellSeams& s = TellSeamsOf(*e_);
    std::lock_guard lock(s.mu);
    // Counts reads per plan, and otherwise goes to the real store, so the ends found are true
    // ones.
    s.getPlan = [&](const Context& ctx, std::string_view id) -> Result<kesh::work::PlanView> {
      ++reads[std::string(id)];
      // Each plan read must come with a deadline.
      EXPECT_TRUE(ctx.Deadline().has_value());
      // The count goes down on every look: with 1 the first read fails and the later ones pass.
      if (auto it = failing.find(std::string(id)); it != failing.end() && it->second-- > 0)
        return Fail(Code::kIoError, "disk gone");
      return store->Capabilities().plans->GetPlan(ctx, id);
    };
  }
  FakeSender();
  PlanP3();
  Plan("P-4", "in_motion", PlanStart());
  Task("T-9", "ready");
  Step("P-4", "fix", "task", 1, "task_id = 'T-9'");
  Mirel("ses_a");
  failing["P-4"] = 1;
  Build();
  EXPECT_EQ(Plans(), 0);
  // The first look reads each plan once. P-4's failure does not keep P-3 from being recorded.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"P-3", 1}, {"P-4", 1}}));
  EXPECT_EQ(said_, (std::vector<std::string>{"kesh: plans: could not read P-4 to tell its step ends: disk gone\n"}));

  // Unread, P-4 is read again; P-3's row did not change.
  EXPECT_EQ(Plans(), 0);
  // The kept hash spares P-3 a read. P-4 has not been taken in yet, so it is tried again even
  // without a new Build, and this read is its silent first look.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"P-3", 1}, {"P-4", 2}}));

  TaskTo("T-9", "completed", PlanStart() + 10 * kMinute);
  Build();
  EXPECT_EQ(Plans(), 1);
  // The finished task changed P-4's row, which brings its third read. P-3 stays at 1 throughout.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"P-3", 1}, {"P-4", 3}}));
  EXPECT_TRUE(Said("kesh: plans: told ses_a 1 step end on P-4"));
  EXPECT_EQ(Plans(), 0);
  EXPECT_EQ(reads, (std::map<std::string, int>{{"P-3", 1}, {"P-4", 3}}));

  // A plan that leaves the topic is forgotten.
  Run("DELETE FROM plan_steps WHERE plan_id = 'P-3'");
  Run("DELETE FROM plans WHERE id = 'P-3'");
  Build();
  EXPECT_EQ(Plans(), 0);
  const planTellState& st = e_->Needs().StateOf<planTellState>();
  // What was told and the kept hash go together. A hash left behind would let a plan that came
  // back unchanged be skipped with nothing recorded for it.
  EXPECT_FALSE(st.told.contains("P-3"));
  EXPECT_FALSE(st.hashes.contains("P-3"));
  EXPECT_TRUE(st.told.contains("P-4"));
}

TEST_F(TellsTest, AFoldedStepIsLeftToTheQueue) {
  FakeSender();
  PlanP3();
  Task("T-9", "ready");
  Mirel("ses_a");
  Build();
  // Both passes take their first look here, as each keeps a state of its own. A queue pass skipped
  // at this point would later take the folded step as its starting point and tell nothing.
  EXPECT_EQ(Plans(), 0);
  EXPECT_EQ(Queue(), 0);
  Run("UPDATE tasks SET state = 'folded', folded_into = 'T-9', updated_at = '" +
      kesh::work::stamp(PlanStart() + 10 * kMinute) + "' WHERE id = 'T-4'");
  Build();
  // Folding is not an end for the plan pass, so the step is told once, by the queue, and not
  // twice.
  EXPECT_EQ(Plans(), 0);
  EXPECT_EQ(Queue(), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sent_[0].Ask.starts_with("For you to sort in kesh — since Kesh last told you: P-3/build — folded into "
                                       "T-9, waits on you to settle it «Step build» at 08:10 UTC"))
      << sent_[0].Ask;
}

// ---- The project manager's queue ----

class QueueTellsTest : public TellsTest {
 public:
  // P-2 in motion; its step build's task T-7 is open.
  void PlanP2() {
    Plan("P-2", "in_motion", PlanStart());
    Task("T-7", "ready");
    // T-9 belongs to no step; it is there to be folded into.
    Task("T-9", "ready");
    Step("P-2", "build", "task", 1, "task_id = 'T-7'");
  }
  void Draft(const std::string& id, const std::string& from, const std::string& agent, Time at) {
    // Made as a plain task first and then given its origin. The from value names a plan and a
    // step, as in P-2/x, and an empty agent is told as "an ad-hoc session".
    Task(id, "draft");
    Run("UPDATE tasks SET drafted_from = '" + from + "', drafted_by = 'ses_f', created_by_agent = '" + agent +
        "', created_at = '" + kesh::work::stamp(at) + "' WHERE id = '" + id + "'");
  }
  // The time given here is the one the item is told with and sorted by.
  void Fold(const std::string& task, const std::string& into, Time at) {
    Run("UPDATE tasks SET state = 'folded', folded_into = '" + into + "', updated_at = '" + kesh::work::stamp(at) +
        "' WHERE id = '" + task + "'");
  }
};

TEST_F(QueueTellsTest, StartUpIsSilentAndLaterItemsAreToldOldestFirstInOneMessage) {
  FakeSender();
  PlanP2();
  // Already waiting at the first look, so they are recorded and never told.
  Draft("T-20", "P-2/x", "scout", PlanStart());
  Draft("T-21", "P-2/x", "scout", PlanStart());
  Mirel("ses_a");
  Mirel("ses_b");
  Build();
  EXPECT_EQ(Queue(), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(said_.empty());

  // Written first but dated later: 11:00 against 10:00 for the folded step. The order in the
  // message must therefore come from the times.
  Draft("T-11", "P-2/x", "", PlanStart() + 3 * kHour);
  Fold("T-7", "T-9", PlanStart() + 2 * kHour);
  Build();
  EXPECT_EQ(Queue(), 2);
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"ses_a", "ses_b"}));
  // The folded step also says how to settle it, and the command shown takes its task from the
  // first item, T-7.
  EXPECT_EQ(sent_[0].Ask,
            "For you to sort in kesh — since Kesh last told you: P-2/build — folded into T-9, waits on you to settle "
            "it «Step build» at 10:00 UTC — the plan tool's amend settles it: settle \"build\", outcome follow or "
            "free; T-11 «work T-11», for builder, filed by an ad-hoc session from P-2/x at 11:00 UTC. `kesh work "
            "show T-7` has each item; `kesh work` lists everything waiting for you.\n\n"
            "Nothing is asked of you here; what you do next is in your own instructions.");
  EXPECT_EQ(sent_[1].Ask, sent_[0].Ask);
  // The log counts items for each session, where the plan tells log per plan.
  EXPECT_EQ(said_, (std::vector<std::string>{"kesh: mirel: told ses_a 2 items for mirel\n",
                                             "kesh: mirel: told ses_b 2 items for mirel\n"}));
  EXPECT_EQ(Queue(), 0);
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(QueueTellsTest, AQueueItemReachesARealSessionSocket) {
  PlanP2();
  messaging::testing::FakeSession a(dir.path(), 5201);
  Mirel("ses_a");
  Credential("ses_a", a.socket());
  Build();
  EXPECT_EQ(Queue(), 0);
  // Dated an hour after the start, so it is told as 09:00, and the agent's name stands where an
  // empty one gave "an ad-hoc session".
  Draft("T-11", "P-2/x", "scout", PlanStart() + kHour);
  Build();
  EXPECT_EQ(Queue(), 1);
  EXPECT_NE(TellReceived(a).find("since Kesh last told you: T-11 «work T-11», for builder, filed by scout from "
                                 "P-2/x at 09:00 UTC. `kesh work show T-11` has each item;"),
            std::string::npos)
      << TellReceived(a);
  EXPECT_EQ(said_, (std::vector<std::string>{"kesh: mirel: told ses_a 1 item for mirel\n"}));
}

TEST_F(QueueTellsTest, RetriesGiveUpAfterThreeAndASecondSessionIsRetriedAlone) {
  FakeSender();
  PlanP2();
  Mirel("ses_a");
  Mirel("ses_b");
  Build();
  EXPECT_EQ(Queue(), 0);
  Draft("T-11", "P-2/x", "scout", PlanStart() + kHour);
  Build();
  // ses_a fails three times and ses_b once. Pass one fails for both, pass two reaches ses_b, pass
  // three is ses_a's last try and pass four sends nothing: five sends in all.
  fail_["ses_a"] = 3;
  fail_["ses_b"] = 1;
  EXPECT_EQ(Queue(), 0);
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"ses_a", "ses_b"}));
  EXPECT_EQ(Queue(), 1);  // ses_b hears; ses_a fails again
  EXPECT_EQ(Queue(), 0);  // ses_a's third failure
  EXPECT_EQ(Queue(), 0);
  // ses_b is gone from the list after its second send, while ses_a is still tried alone.
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"ses_a", "ses_b", "ses_a", "ses_b", "ses_a"}));
  EXPECT_EQ(said_, (std::vector<std::string>{
                       "kesh: mirel: could not tell ses_a (try 1 of 3): the socket hung up\n",
                       "kesh: mirel: could not tell ses_b (try 1 of 3): the socket hung up\n",
                       "kesh: mirel: could not tell ses_a (try 2 of 3): the socket hung up\n",
                       "kesh: mirel: told ses_b 1 item for mirel\n",
                       "kesh: mirel: ses_a cannot be told what waits for it to sort: the socket hung up\n",
                   }));
  const mirelTellState& st = e_->Needs().StateOf<mirelTellState>();
  // One session heard and the other was given up; both ways leave nothing pending.
  EXPECT_TRUE(st.tries.empty());
  EXPECT_TRUE(st.sent.empty());
}

TEST_F(QueueTellsTest, ItemsWithNobodyToTellAreLoggedAndSettled) {
  FakeSender();
  PlanP2();
  Plan("P-5", "in_motion", PlanStart(), std::nullopt, "");
  Mirel("ses_old", /*ended=*/true);
  Build();
  EXPECT_EQ(Queue(), 0);
  Draft("T-11", "P-2/x", "scout", PlanStart() + kHour);
  Draft("T-12", "P-5/y", "scout", PlanStart() + 2 * kHour);
  Build();
  EXPECT_EQ(Queue(), 0);
  // Two reasons for telling nobody, each with its own line: T-11 has a plan but no live session,
  // and T-12's plan cannot be found.
  EXPECT_EQ(said_, (std::vector<std::string>{
                       "kesh: mirel: T-11 waits for mirel to sort; no live mirel session in shop to tell\n",
                       "kesh: mirel: T-12 waits for mirel to sort, but its plan (P-5/y) can no longer be found; "
                       "told to nobody\n",
                   }));
  // A new session does not bring them back, as the logged items count as settled.
  Mirel("ses_new");
  Build();
  EXPECT_EQ(Queue(), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(said_.size(), 2u);
}

TEST_F(QueueTellsTest, AnUnknownSessionIsLoggedAndAnEmptyQueueClearsTheRetries) {
  FakeSender();
  PlanP2();
  Mirel("ses_a");
  Mirel("ses_b");
  {
    TellSeams& s = TellSeamsOf(*e_);
    std::lock_guard lock(s.mu);
    // The second value says whether a query could be made. It is false for ses_a, which stands for
    // a session without a credential.
    s.mirelQueryFor = [](engine::Engine&, const std::string& session) {
      messaging::AutomatedQuery q;
      q.Session = session;
      return std::pair<messaging::AutomatedQuery, bool>(q, session != "ses_a");
    };
  }
  Build();
  EXPECT_EQ(Queue(), 0);
  Draft("T-11", "P-2/x", "scout", PlanStart() + kHour);
  Build();
  fail_["ses_b"] = 1;
  EXPECT_EQ(Queue(), 0);
  // ses_a never gets as far as a send. It is given up at once, without three tries, since there is
  // nothing to send with.
  EXPECT_EQ(SentTo(), (std::vector<std::string>{"ses_b"}));
  EXPECT_EQ(said_, (std::vector<std::string>{
                       "kesh: mirel: ses_a cannot be told what waits for it to sort: no credential for the session\n",
                       "kesh: mirel: could not tell ses_b (try 1 of 3): the socket hung up\n",
                   }));
  // ses_b alone has a retry waiting.
  EXPECT_EQ(e_->Needs().StateOf<mirelTellState>().tries, (std::map<std::string, int>{{"ses_b", 1}}));

  // The draft is filed: the queue empties and the retry count goes.
  Run("UPDATE tasks SET state = 'ready' WHERE id = 'T-11'");
  // The Build matters: until the topic is published again, the queue would still list T-11 and
  // ses_b would be tried once more.
  Build();
  EXPECT_EQ(Queue(), 0);
  EXPECT_TRUE(e_->Needs().StateOf<mirelTellState>().tries.empty());
  // Still the one failed send: ses_b's retry was dropped with its item.
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(QueueTellsTest, BeforeAnyWorkTopicNothingIsSeeded) {
  FakeSender();
  PlanP2();
  Mirel("ses_a");
  // Before any build: no work topic.
  EXPECT_EQ(Queue(), 0);
  // seeded tells "no topic yet" apart from "looked, and the queue was empty". Set too early, it
  // would make the items of the first real topic look new and tell them.
  EXPECT_FALSE(e_->Needs().StateOf<mirelTellState>().seeded);
  Build();
  EXPECT_EQ(Queue(), 0);
  EXPECT_TRUE(e_->Needs().StateOf<mirelTellState>().seeded);
}

// A board read that failed, a store without plans or a queue that could not
// be read: the passes do nothing and remember nothing.
TEST(TellsWithoutAPlanStore, NotedOrUnreadTopicsChangeNothing) {
  kesh::testing::TempDir tmp;
  kesh::testing::ScopedEnv home;
  home.Set("HOME", tmp.path());
  engine::FakeWork* work = nullptr;
  std::unique_ptr<engine::Engine> e = engine::WithWork(tmp.path(), &work);
  const Time now = PlanStart();
  // The board read fails from here on, but the snapshot still publishes both topics, with a note
  // in place of their content.
  work->fail = Error(Code::kUnavailable, "work: database is locked");
  (void)e->Snapshot(now);
  ASSERT_NE(PlansPublished(*e), nullptr);
  EXPECT_NE(PlansPublished(*e)->note, "");
  ASSERT_NE(WorkPublished(*e), nullptr);
  EXPECT_NE(WorkPublished(*e)->note, "");
  EXPECT_EQ(TellPlanStepEnds(*e, now), 0);
  EXPECT_EQ(TellMirelQueue(*e, now), 0);
  // A noted topic must not pass for an empty queue, or everything that waits would be told as new
  // after the first good read.
  EXPECT_FALSE(e->Needs().StateOf<mirelTellState>().seeded);

  // The board lists a plan, but the store offers no plan reads; its queue
  // could not be read.
  work->fail.reset();
  auto board = std::make_shared<kesh::work::WorkTopic>();
  kesh::work::PlanView v;
  v.Plan.ID = "P-1";
  v.Plan.Title = "plan";
  v.Plan.State = "in_motion";
  v.Plan.Repository = kesh::work::testdata::kPlanRepo;
  board->Plans = {v};
  // The plans count as read while the queue carries an error, so one board gives a good plans
  // topic and an unread queue.
  board->PlansRead = true;
  board->ForMirelErr = Error(Code::kIoError, "work: reading the items for mirel: disk gone");
  // Stored before the snapshot, which builds the topics from it.
  work->topic.store = board;
  (void)e->Snapshot(now);
  ASSERT_NE(PlansPublished(*e), nullptr);
  EXPECT_EQ(PlansPublished(*e)->note, "");
  ASSERT_TRUE(PlansPublished(*e)->plans);
  EXPECT_EQ(PlansPublished(*e)->plans->size(), 1u);
  ASSERT_NE(WorkPublished(*e), nullptr);
  // The failed queue is marked by a flag of its own, and the plans topic beside it has no note.
  EXPECT_TRUE(WorkPublished(*e)->for_mirel_unread);
  EXPECT_EQ(TellPlanStepEnds(*e, now), 0);
  EXPECT_EQ(TellMirelQueue(*e, now), 0);
  // P-1 is listed, but without plan reads its steps are unknown. Nothing is recorded, so its first
  // real look is still to come.
  EXPECT_TRUE(e->Needs().StateOf<planTellState>().told.empty());
  EXPECT_FALSE(e->Needs().StateOf<mirelTellState>().seeded);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::topics::work
