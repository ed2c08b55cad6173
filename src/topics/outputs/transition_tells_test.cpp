/*
 * Drives whole telling passes against an engine in a temporary home, with the message sender, log,
 * coordinator ties and work ledger replaced by fakes held in the fixture. A test first seeds
 * sessions, detections and transitions through the fixture's helpers, then calls TellPRTransitions
 * with an explicit time, and finally checks the sent messages, the log lines and the stored
 * records. What one pass stores decides what the next one does, so several tests run further
 * passes to show that a tell is not repeated or that a failure is counted. One test swaps the
 * fakes for a real SQLite work store and must drop the engine before that store goes away.
 */
#include "topics/outputs/transition_tells.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "forge/notices.h"
#include "messaging/automated.h"
#include "outputs/state/records.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/merge_complete.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/tell_words.h"
#include "work/core/questions.h"
#include "work/core/refs.h"
#include "work/store.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

// Falls on a whole minute, so the "15:04 UTC" expected in the message text stands for this exact
// instant. Seeded times and pass times are offsets from it.
const Time kTT0 = FromUnix(1'767'366'240);  // 2026-01-02 15:04 UTC
// The work refs below spell the same pull request as Repo "github.com/octo/app" and ID "42", and
// the expected texts contain "#42", so a change here must be made there too.
constexpr const char* kTTPR = "https://github.com/octo/app/pull/42";

// Names the pull request on the tasks it is given; recording may fail.
class TTLedger : public kesh::work::RefLedger {
 public:
  // The error check comes first, so a failed call leaves nothing in recorded. A success is kept as
  // one line, for example "T-5 merged GitHub": task, new state, observer.
  Result<bool> RecordRefState(const Context&, std::string_view task, kesh::work::RefStateChange c) override {
    if (recordErr) return Fail(Code::kIoError, *recordErr);
    recorded.push_back(std::string(task) + " " + c.To + " " + c.ObservedBy);
    return true;
  }
  // An empty attempt for any task and time: no test using this ledger gets a tie from past
  // attempts.
  Result<kesh::work::AttemptedTask> TaskAttemptedAt(const Context&, std::string_view, Time, const kesh::work::Ref&) override {
    return kesh::work::AttemptedTask{};
  }
  // Ignores the ref it is asked about, so a test must list only tasks meant to name kTTPR.
  Result<std::vector<kesh::work::RefTask>> TasksByRef(const Context&, const kesh::work::Ref&) override { return tasks; }
  std::vector<kesh::work::RefTask> tasks;
  std::vector<std::string> recorded;
  // Stays set until a test clears it, so each later call fails too; the test of three failing
  // passes depends on that.
  std::optional<std::string> recordErr;
};

// The work's answers and merges, as scripted.
class TTScripted : public FoldStore,
                   public kesh::work::DeclaredPRLister,
                   public kesh::work::EventAnswerer,
                   public kesh::work::MergeCompleter,
                   public kesh::work::GroupReader,
                   public kesh::work::PRObservationInspector {
 public:
  // This one object stands behind all the interfaces it hands out as raw pointers, so it must
  // outlive their use; Script keeps it alive through shared pointers.
  kesh::work::PRObservationInspector* Inspector() override { return this; }
  // Tasks listed in legacy get the "ambiguous legacy" status, and others count as independently
  // tied to the pull request.
  kesh::work::RefProvenance PRObservationRefStatus(const Context&, std::string_view task, const kesh::work::Ref&,
                                             std::string_view, Time) override {
    if (legacy.contains(std::string(task))) return {.status = "ambiguous legacy observation; reference retained"};
    return {.status = "independent"};
  }
  std::set<std::string> legacy;
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context&, const std::vector<std::string>&) override {
    return std::map<std::string, std::vector<kesh::work::HeldAttempt>>{};
  }
  Status RecordTouched(const Context&, std::string_view, const std::vector<std::string>&,
                       const std::vector<kesh::work::Ref>&, std::string_view, Time) override {
    return Ok();
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context&) override { return branches; }
  kesh::work::DeclaredPRLister* Declared() override { return this; }
  kesh::work::EventAnswerer* Answerer() override { return this; }
  Result<std::vector<std::string>> OpenDeclaredPRs(const Context&) override { return std::vector<std::string>{}; }
  Result<std::vector<kesh::work::DeclaredQuestion>> OpenDeclaredQuestions(const Context&) override {
    return std::vector<kesh::work::DeclaredQuestion>{};
  }
  // Gives each scripted answer once: the entry is erased as it is returned, so a second call for
  // the same subject yields an empty optional, which is a success and not an error.
  Result<std::optional<kesh::work::Answered>> AnswerByEvent(const Context&, std::string_view subject,
                                                      const kesh::work::RefStateChange&) override {
    auto it = answers.find(std::string(subject));
    if (it == answers.end()) return std::optional<kesh::work::Answered>();
    kesh::work::Answered a = it->second;
    answers.erase(it);
    return std::optional<kesh::work::Answered>(std::move(a));
  }
  Result<std::optional<kesh::work::Task>> CompleteByMerge(const Context&, std::string_view task,
                                                    const kesh::work::RefStateChange&) override {
    // The set insert is the once-only guard. The first call for "T-9" returns the task, and a
    // repeat returns an empty optional. Only the ID is filled in on the returned task.
    if (!done.insert(std::string(task)).second) return std::optional<kesh::work::Task>();
    kesh::work::Task t;
    t.ID = std::string(task);
    return std::optional<kesh::work::Task>(t);
  }
  Result<kesh::work::Groups> GroupsOf(const Context&, const std::vector<std::string>&) override { return kesh::work::Groups{}; }
  std::map<std::string, kesh::work::Answered> answers;
  std::vector<kesh::work::HandedOffBranch> branches;
  std::set<std::string> done;
};

// Holds the fakes' state as members that the installed lambdas read through this, so a test can
// change them after SetUp and the next pass sees the change.
class TransitionTellsTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    // The sender is shared by the whole process rather than owned by the engine, so the previous
    // one is kept for TearDown to put back.
    saved_ = messaging::SendAutomated();
    messaging::SendAutomated() = [this](std::string_view, const messaging::AutomatedQuery& q, Time) {
      // The query is stored before the scripted failure is looked at, so sent_ counts attempts and
      // not deliveries: three transient failures leave three entries.
      sent_.push_back(q);
      if (!fail_.empty()) return messaging::AutomatedResult{.Why = fail_, .Transient = transient_};
      return messaging::AutomatedResult{.Sent = true, .Channel = "socket"};
    };
    config::Config c = Cfg();
    // Seeded sessions have their last event at kTT0 and the latest pass in these tests runs two
    // hours after it, inside this four-hour span.
    c.EndAfter = 4 * kHour;
    e_ = engine::Engine::New(c);
    {
      // The extra block ends the lock's life before the next seam is installed, so the scan lock
      // is not held across that call.
      ScanState& st = StateOf(*e_);
      std::lock_guard lock(st.mu);
      st.say = [this](std::string_view line) { said_.emplace_back(line); };
    }
    // Reads ties_ at call time and not when installed, which lets a test set it to null after
    // SetUp to stand for ties not yet published.
    InstallPRTransitionTells(*e_, [this] { return ties_; });
    TransitionTellState& st = TransitionTellStateOf(*e_);
    std::lock_guard lock(st.mu);
    st.ledger = [this] { return &ledger_; };
  }
  // The fake sender captures this, so leaving it installed would let a later caller reach a
  // destroyed fixture.
  void TearDown() override {
    messaging::SendAutomated() = saved_;
    TreeHomeTest::TearDown();
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  // A failed ASSERT leaves only this helper, not the calling test, which carries on with its seed
  // missing. Closures passed here must mark the shelf or record they changed, as the helpers below
  // do.
  void Change(const std::function<void(out::State&)>& fn) {
    Status s = Out().Update(fn);
    ASSERT_TRUE(s) << s.error().text();
  }
  // Appends, so two calls build a history in call order. At is kTT0 for each of them and only Seen
  // differs. A SHA is stored for a merge alone; a close or reopening has none.
  void Transition(const std::string& to, Time seen, const std::string& sha = "1a2b3c4d5e") {
    Change([&](out::State& s) {
      if (!s.PRTransitions) s.PRTransitions.emplace();
      auto t = std::make_shared<out::PRTransition>();
      t->From = to == "merged" ? "open" : "merged";
      t->To = to;
      t->At = kTT0;
      t->Seen = seen;
      t->SHA = to == "merged" ? sha : "";
      (*s.PRTransitions)[kTTPR].push_back(std::move(t));
      s.MarkShelf("pr_transitions");
    });
  }
  // Records that the session opened the pull request an hour before the transition. The ID comes
  // from the session, as in "det-ses_open", so a second call for the same session replaces the
  // first.
  void OpenedBy(const std::string& session) {
    Change([&](out::State& s) {
      if (!s.Detected) s.Detected.emplace();
      out::Detected d;
      d.ID = "det-" + session;
      d.Kind = "pull_request";
      d.Ref = kTTPR;
      d.Session = session;
      d.At = kTT0 - kHour;
      (*s.Detected)[d.ID] = std::make_shared<const out::Detected>(d);
      s.Mark("detected", d.ID);
    });
  }
  // Adds the agent only if the registry lacks it, so several sessions can share one. An empty
  // agent leaves the session without one. An ended session stops a minute before kTT0, so it is
  // already over when the merge happens.
  void Session(const std::string& id, const std::string& agent, bool ended) {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      if (!agent.empty() && s.FindAgent(agent) == nullptr) {
        registry::Agent a;
        a.ID = agent;
        a.Name = "builder";
        s.PutAgent(a);
        s.Touch(agent);
      }
      registry::Session ses;
      ses.ID = id;
      ses.AgentID = agent;
      ses.NativeID = "nat-" + id;
      ses.Runtime = "claude_code";
      ses.StartedAt = kTT0 - 2 * kHour;
      ses.LastEventAt = kTT0;
      if (ended) ses.EndedAt = kTT0 - kMinute;
      s.PutSession(ses);
      s.Touch(ses.ID);
    });
    ASSERT_TRUE(st) << st.error().text();
    e_->Reg()->Model().Invalidate();
  }
  // Returns copies in stored order, which later passes do not alter. With no state, shelf or entry
  // the result is empty, and the tests' at(0) then throws instead of reading past the end.
  std::vector<out::PRTransition> Records() {
    std::vector<out::PRTransition> got;
    std::shared_ptr<const out::State> s = Out().Snapshot();
    if (s && s->PRTransitions)
      if (auto it = s->PRTransitions->find(kTTPR); it != s->PRTransitions->end())
        for (const auto& t : it->second) got.push_back(*t);
    return got;
  }
  // Puts the same scripted object behind both the fold and the merge work. Call it before the
  // pass; answers and branches may be filled in afterwards, because the lambdas share the object
  // and do not copy it. The raw mc and groups pointers stay valid as long as fold shares
  // ownership.
  void Script() {
    {
      ScanState& st = StateOf(*e_);
      std::lock_guard lock(st.mu);
      st.foldStore = [w = scripted_] { return w; };
    }
    MergeMemoOf(*e_).work = [w = scripted_] { return MergeWork{.fold = w, .mc = w.get(), .groups = w.get()}; };
  }
  // Tests also call this to build the expected text through askFor, so the scripted answer and the
  // expectation come from the same values.
  static kesh::work::Answered AnsweredOn(const std::string& task, const std::string& reservedFor) {
    kesh::work::Answered a;
    a.Task.ID = task;
    a.Task.ReservedFor = reservedFor;
    a.Question.Question = "Should it wait?";
    return a;
  }
  // Matches a whole log line, not a part of one, and adds the newline that say receives with it.
  bool Said(const std::string& line) { return std::find(said_.begin(), said_.end(), line + "\n") != said_.end(); }

  messaging::SendAutomatedFunc saved_;
  std::vector<messaging::AutomatedQuery> sent_;
  std::string fail_;
  bool transient_ = true;
  std::vector<std::string> said_;
  // An empty list means the ties were published and there are none. Null means they have not been
  // published, which keeps a merge from settling.
  std::shared_ptr<const std::vector<coordinatorTie>> ties_ = std::make_shared<const std::vector<coordinatorTie>>();
  TTLedger ledger_;
  std::shared_ptr<TTScripted> scripted_ = std::make_shared<TTScripted>();
};

TEST_F(TransitionTellsTest, TheOpenerHearsOnceAndTheMergeSettlesTold) {
  Session("ses_open", "agt_builder", false);
  OpenedBy("ses_open");
  Transition("merged", kTT0 + kMinute);
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].Session, "ses_open");
  EXPECT_EQ(sent_[0].Native, "nat-ses_open");
  // The time shown is the transition's At (15:04), not when it was seen (15:05) or told (15:06).
  // The commit "1a2b3c4d5e" is cut to its first seven characters, "1a2b3c4".
  EXPECT_EQ(sent_[0].Ask,
            "Pull request #42 (https://github.com/octo/app/pull/42), which this session opened, was merged at "
            "2026-01-02 15:04 UTC as 1a2b3c4. Kesh saw this on GitHub itself; nobody relayed it.\n\n"
            "If your instructions have post-merge steps — ending the task, a lesson, a worktree, a screenshot — "
            "this is the time to do them.");
  std::vector<out::PRTransition> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Settled, "told");
  EXPECT_EQ(recs[0].Told, std::vector<std::string>{"ses_open"});
  EXPECT_TRUE(Said(std::string("kesh: told ses_open that ") + kTTPR + " is merged"));
  // The stored "told" makes the next pass skip the record, so neither the count nor sent_ grows.
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 3 * kMinute), 0);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(TransitionTellsTest, AnOpenerThatHoldsANamingTaskIsToldOnceAndTheTaskRecordsIt) {
  Session("ses_open", "agt_builder", false);
  OpenedBy("ses_open");
  // Gives the session two stakes, as opener and as holder of a task naming the pull request. They
  // must fold into one message that uses the opener's wording and adds the task.
  ledger_.tasks = {{.ID = "T-5", .Title = "Fix login", .LeasedTo = "ses_open"}};
  Transition("merged", kTT0 + kMinute);
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_NE(sent_[0].Ask.find("which this session opened"), std::string::npos);
  EXPECT_NE(sent_[0].Ask.find("\nIt is named on T-5 (Fix login).\n"), std::string::npos);
  EXPECT_EQ(ledger_.recorded, std::vector<std::string>{"T-5 merged GitHub"});
  EXPECT_TRUE(Said("kesh: wrote on T-5 that " + std::string(kTTPR) + " is merged"));
}

TEST_F(TransitionTellsTest, NobodyToldSettlesByWhoOpenedIt) {
  struct Case {
    const char* name;
    std::string opener, agent;
    std::string want;
    size_t notices;
  };
  // Three fallbacks when no live session exists: an ended opener with a known agent gets a held
  // notice, an opener missing from the registry settles as ended, and with no opener there is no
  // session to name.
  const std::vector<Case> cases = {
      {"ended opener with an agent", "ses_gone", "agt_builder", "notice_held", 1},
      {"unregistered opener", "ses_unknown", "", "opener_ended", 0},
      {"no opener", "", "", "no_session", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine and home, so both shelves and the notices file are emptied first.
    // Otherwise an earlier opener or notice would be counted in the next case.
    Change([](out::State& s) {
      if (s.PRTransitions) s.PRTransitions->clear();
      if (s.Detected) s.Detected->clear();
      s.MarkShelf("pr_transitions");
      s.MarkShelf("detected");
    });
    std::filesystem::remove(out::NewNotices(Cfg().StateDir).path());
    // The unregistered case has an opener but no agent, so Session is skipped and the registry
    // knows nothing of the session its detection names.
    if (!c.agent.empty()) Session(c.opener, c.agent, true);
    if (!c.opener.empty()) OpenedBy(c.opener);
    Transition("merged", kTT0 + kMinute);
    EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 0);
    std::vector<out::PRTransition> recs = Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Settled, c.want);
    Result<out::Notices> held = out::NewNotices(Cfg().StateDir).Read();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Held.size(), c.notices);
    if (c.notices == 1) {
      EXPECT_EQ(held->Held[0].AgentID, "agt_builder");
      EXPECT_EQ(held->Held[0].OpenedBySession, "ses_gone");
    }
  }
  EXPECT_TRUE(sent_.empty());
}

// The first two failures raise Tries to 1 and 2 and leave Settled empty, so the next pass tries
// again. The third settles the record with the last reason, which bounds the attempts at three.
TEST_F(TransitionTellsTest, TransientFailuresRetryTwiceThenSettleUnreachable) {
  Session("ses_open", "agt_builder", false);
  OpenedBy("ses_open");
  Transition("merged", kTT0 + kMinute);
  fail_ = "the channel is down";
  const std::string line = std::string("kesh: could not tell ses_open that ") + kTTPR + " is merged";
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 0);
  EXPECT_TRUE(Said(line + " (try 1 of 3): the channel is down"));
  EXPECT_EQ(Records().at(0).Tries, 1);
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 3 * kMinute), 0);
  EXPECT_TRUE(Said(line + " (try 2 of 3): the channel is down"));
  EXPECT_EQ(Records().at(0).Tries, 2);
  EXPECT_EQ(Records().at(0).Settled, "");
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 4 * kMinute), 0);
  EXPECT_EQ(Records().at(0).Settled, "unreachable: the channel is down");
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(TransitionTellsTest, ARefusalSettlesUnreachableAtOnce) {
  Session("ses_open", "agt_builder", false);
  OpenedBy("ses_open");
  Transition("closed", kTT0 + kMinute);
  fail_ = "Kesh holds no messaging credential for this session";
  // A failure that is not transient skips the remaining tries: one pass is enough to settle.
  transient_ = false;
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 0);
  EXPECT_EQ(Records().at(0).Settled, "unreachable: Kesh holds no messaging credential for this session");
}

// Both transitions are unsettled when the pass runs, and only the latest state is worth telling.
// The merge settles with nobody in Told, so the session is not asked for post-merge steps on a
// pull request that is open again.
TEST_F(TransitionTellsTest, AMergeReopenedBeforeThePassIsSupersededAndTheReopeningTold) {
  Session("ses_open", "agt_builder", false);
  OpenedBy("ses_open");
  Transition("merged", kTT0 + kMinute);
  Transition("open", kTT0 + 2 * kMinute);
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 3 * kMinute), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_NE(sent_[0].Ask.find("was reopened at"), std::string::npos);
  EXPECT_EQ(sent_[0].Ask.find("post-merge"), std::string::npos);
  std::vector<out::PRTransition> recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Settled, "superseded");
  EXPECT_TRUE(recs[0].Told.empty());
  EXPECT_EQ(recs[1].Settled, "told");
}

// With ties unknown, the opener can be told but the list of recipients may be incomplete, so the
// merge stays unsettled. Told carries the opener over to the second pass, which therefore sends
// nothing.
TEST_F(TransitionTellsTest, UnpublishedTiesKeepTheMergePendingButRememberWhoWasTold) {
  ties_ = nullptr;
  Session("ses_open", "agt_builder", false);
  OpenedBy("ses_open");
  Transition("merged", kTT0 + kMinute);
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 1);
  EXPECT_EQ(Records().at(0).Settled, "");
  EXPECT_EQ(Records().at(0).Told, std::vector<std::string>{"ses_open"});
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 3 * kMinute), 0);
  EXPECT_EQ(sent_.size(), 1u);
}

// Telling and recording fail apart from each other. The message goes out on the first pass and
// Told stops a repeat, while the ledger write fails on all three passes and its error becomes the
// settled word.
TEST_F(TransitionTellsTest, AFailingRecordOnTheLastTrySettlesUnrecordedWhileTheTellWentOut) {
  Session("ses_open", "agt_builder", false);
  OpenedBy("ses_open");
  ledger_.tasks = {{.ID = "T-2"}};
  ledger_.recordErr = "disk full";
  Transition("merged", kTT0 + kMinute);
  for (int pass = 0; pass < 3; ++pass) (void)TellPRTransitions(*e_, kTT0 + (pass + 2) * kMinute);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Records().at(0).Settled, "unrecorded: writing it on T-2: disk full");
  EXPECT_TRUE(Said(std::string("kesh: could not record on the work that ") + kTTPR +
                   " is merged (try 1 of 3): writing it on T-2: disk full"));
}

// With messaging off the transition keeps an empty Settled, so it is still there for a later pass
// to tell.
TEST_F(TransitionTellsTest, MessagingOffLeavesTransitionsUnsettled) {
  Session("ses_open", "agt_builder", false);
  OpenedBy("ses_open");
  Transition("merged", kTT0 + kMinute);
  kesh::testing::ScopedEnv env;
  env.Set("KESH_MESSAGING", "off");
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Records().at(0).Settled, "");
}

TEST_F(TransitionTellsTest, NoUnsettledTransitionWritesNothing) {
  const std::shared_ptr<const out::State> before = Out().Snapshot();
  EXPECT_EQ(TellPRTransitions(*e_, kTT0), 0);
  // Compares the snapshot pointers and not their contents, so a write that published an equal but
  // new state would fail here too.
  EXPECT_EQ(Out().Snapshot(), before);
}

// On the engine's own work.db: one task asked a question its merge
// answers, another was handed off on the branch the pull request merged.
TEST_F(TransitionTellsTest, AMergeAnswersTheDeclaredQuestionAndCompletesTheHandedOffTask) {
  kesh::work::Options opts;
  opts.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
  opts.Logf = [](std::string_view) {};
  // Stands apart from the engine's registry: the work store sees both sessions as live, though
  // only ses_ask is registered with the engine below.
  opts.SessionLive = [](std::string_view session) { return session == "ses_ask" || session == "ses_hand"; };
  auto opened = kesh::work::SQLite::Open(tmp_.Sub("tt-work.db"), std::move(opts));
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<kesh::work::SQLite> owned = std::move(*opened);
  kesh::work::SQLite& db = *owned;
  // The fold and the seams below refer to db without owning it, so the engine holding them must be
  // gone before owned is destroyed at the end of the test.
  auto fold = WorkDBFold(db);
  {
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    st.foldStore = [fold] { return fold; };
  }
  MergeMemoOf(*e_).work = [fold, &db] { return MergeWork{.fold = fold, .mc = db.Capabilities().merges, .groups = db.Capabilities().groups}; };
  {
    TransitionTellState& st = TransitionTellStateOf(*e_);
    std::lock_guard lock(st.mu);
    st.ledger = [&db] { return db.Capabilities().ref_ledger; };
  }
  const Context ctx = Context::Background();
  const kesh::work::Ref pr{.Kind = "pull_request", .Repo = "github.com/octo/app", .ID = "42", .Source = "session"};
  // Creates, claims and ties one task to the pull request, in that order, since the claim needs
  // the new ID. ASSERT cannot be used in a lambda that returns a value, so failure to create
  // yields an empty ID that the callers check.
  auto file = [&](const std::string& title, const std::string& session) -> std::string {
    kesh::work::Draft d;
    d.Title = title;
    d.Summary = title + ".";
    d.Assignment = "builder";
    d.Repository = "github.com/octo/app";
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    // Differs by title, so the second task is not taken for a repeat of the first.
    d.IdempotencyKey = "key-" + title;
    auto t = db.Create(ctx, d);
    EXPECT_TRUE(t) << t.error().text();
    if (!t) return "";
    kesh::work::ClaimReq c;
    c.Task = t->ID;
    c.Repository = "github.com/octo/app";
    c.Session = session;
    c.Agent = "builder";
    c.Capacity = "available";
    auto claimed = db.Claim(ctx, c);
    EXPECT_TRUE(claimed) << claimed.error().text();
    Status touched = db.RecordTouched(ctx, t->ID, {}, {pr}, "session", Now());
    EXPECT_TRUE(touched) << touched.error().text();
    return t->ID;
  };
  const std::string asked = file("Ship the release", "ses_ask");
  const std::string handed = file("Fix login", "ses_hand");
  ASSERT_FALSE(asked.empty());
  ASSERT_FALSE(handed.empty());
  kesh::work::AskReq ask;
  ask.Task = asked;
  ask.Session = "ses_ask";
  ask.Question = "Should the release wait?";
  // Declares the merge of this pull request as the event that answers the question, so the pass
  // can answer it without a human.
  ask.SatisfiedBy = kesh::work::SatisfiedBy{kTTPR, "", "", ""};
  auto q = db.AskHuman(ctx, ask);
  ASSERT_TRUE(q) << q.error().text();
  kesh::work::HandoffReq h;
  h.Task = handed;
  h.Session = "ses_hand";
  h.Checkpoint = "login fixed, waiting on review";
  h.Branch = "kesh/fix-login";
  h.SHA = "1a2b3c4d5e";
  auto off = db.Handoff(ctx, h);
  ASSERT_TRUE(off) << off.error().text();
  auto branches = db.HandedOffBranches(ctx);
  ASSERT_TRUE(branches) << branches.error().text();
  ASSERT_EQ(branches->size(), 1u);
  const kesh::work::HandedOffBranch b = branches->front();

  Session("ses_ask", "agt_builder", false);
  Change([&](out::State& s) {
    if (!s.PRDiscoveries) s.PRDiscoveries.emplace();
    out::PRDiscovery d;
    d.RepositoryID = b.Repository;
    d.HeadRepositoryID = b.Repository;
    d.Head = b.Branch;
    // Taken from the branch's own recorded start and not from kTT0: Claim is given no time, so the
    // start is the store's. The pull request must appear after work on the branch began to count
    // as the task's own.
    d.CreatedAt = b.FirstStartedAt + kMinute;
    (*s.PRDiscoveries)[kTTPR] = std::make_shared<const out::PRDiscovery>(d);
    s.Mark("pr_discoveries", kTTPR);
    out::PRState a;
    a.URL = kTTPR;
    a.State = "merged";
    a.At = kTT0;
    a.ChangedAt = kTT0;
    a.MergeCommit = "1a2b3c4d5e";
    if (!s.PRs) s.PRs.emplace();
    (*s.PRs)[kTTPR] = std::make_shared<const out::PRState>(a);
    s.Mark("prs", kTTPR);
  });
  Transition("merged", kTT0 + kMinute);

  // A lower bound, because the check that follows concerns only what ses_ask received; the
  // messages are filtered by session before counting.
  EXPECT_GE(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 1);
  std::vector<const messaging::AutomatedQuery*> toAsker;
  for (const messaging::AutomatedQuery& m : sent_)
    if (m.Session == "ses_ask") toAsker.push_back(&m);
  ASSERT_EQ(toAsker.size(), 1u);
  // Waiting on its answer, the task had no holder to hear of the merge
  // itself: the asker hears only of the answer.
  EXPECT_TRUE(toAsker[0]->Ask.starts_with("Your question on " + asked + " was answered by the merge"))
      << toAsker[0]->Ask;
  EXPECT_TRUE(Said("kesh: told ses_ask its question on " + asked + " was answered by the merge"));
  EXPECT_TRUE(Said("kesh: " + std::string(kTTPR) + " is merged — answered the question " + asked +
                   "'s agent declared on it"));

  auto open = db.Capabilities().declared_prs->OpenDeclaredQuestions(ctx);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_TRUE(open->empty());
  auto tasks = db.Capabilities().ref_ledger->TasksByRef(ctx, pr);
  ASSERT_TRUE(tasks) << tasks.error().text();
  // The two tasks part ways on the same merge: the handed-off one is completed, while the other
  // only has its question answered and stays unfinished.
  for (const kesh::work::RefTask& t : *tasks) {
    if (t.ID == handed) {
      EXPECT_EQ(t.State, "completed");
    } else if (t.ID == asked) {
      EXPECT_NE(t.State, "completed");
    }
  }

  std::vector<out::PRTransition> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Settled, "told");
  ASSERT_FALSE(recs[0].Answers.empty());
  EXPECT_EQ(recs[0].Answers[0].Task, asked);
  EXPECT_EQ(recs[0].Answers[0].Session, "ses_ask");
  EXPECT_TRUE(recs[0].Answers[0].Told);

  // Settled: nothing is told or completed again.
  const size_t before = sent_.size();
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 3 * kMinute), 0);
  EXPECT_EQ(sent_.size(), before);
  // Closes and drops the engine while db still exists, because the engine's seams hold references
  // to it.
  ASSERT_TRUE(e_->Close());
  e_.reset();
}

TEST_F(TransitionTellsTest, AnAnswerFoldsIntoItsHoldersTellAndOneHeldForNobodyIsKeptUntold) {
  Session("ses_h", "agt_builder", false);
  OpenedBy("ses_h");
  Script();
  ledger_.tasks = {{.ID = "T-5", .Title = "Fix login", .LeasedTo = "ses_h"}, {.ID = "T-6"}};
  // The spaces around ses_h check that the holder's name is trimmed before matching: the stored
  // answer below names "ses_h". T-6 is held for nobody.
  scripted_->answers = {{"T-5", AnsweredOn("T-5", " ses_h ")}, {"T-6", AnsweredOn("T-6", "")}};
  Transition("merged", kTT0 + kMinute);
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 1);
  ASSERT_EQ(sent_.size(), 1u);
  const std::string answer = askFor(nullptr, AnsweredOn("T-5", " ses_h "));
  // The answer follows the merge text after a blank line in a single message, so a holder who is
  // owed both hears once.
  EXPECT_TRUE(sent_[0].Ask.ends_with("\n\n" + answer)) << sent_[0].Ask;
  EXPECT_TRUE(sent_[0].Ask.starts_with("Pull request #42")) << sent_[0].Ask;
  EXPECT_TRUE(Said("kesh: T-6 was answered by the merge; it is held for nobody, so nobody is told"));
  std::vector<out::PRTransition> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Settled, "told");
  // Both answers are kept with their wording, and the last field says whether each was told. The
  // untold T-6 does not stop the transition from settling as "told".
  EXPECT_EQ(recs[0].Answers, (std::vector<out::PRAnswerTell>{{"T-5", "ses_h", answer, true},
                                                             {"T-6", "", askFor(nullptr, AnsweredOn("T-6", "")), false}}));
}

// No transition is seeded here: the merged state, the matching discovery and the handed-off branch
// are enough for the pass to complete the task and tell its holder.
TEST_F(TransitionTellsTest, ATaskCompletedOnAnEarlierMergeIsToldToWhomItWasHeldForOnce) {
  Session("ses_h", "agt_builder", false);
  Script();
  kesh::work::HandedOffBranch b;
  b.TaskID = "T-9";
  b.Repository = "remote:github.com/octo/app";
  b.Branch = "kesh/t-9";
  b.FirstStartedAt = kTT0 - kHour;
  b.HeldFor = "ses_h";
  b.Refs.push_back({.Kind = "pull_request", .Repo = "github.com/octo/app", .ID = "42", .Source = "session"});
  scripted_->branches = {b};
  Change([&](out::State& s) {
    if (!s.PRDiscoveries) s.PRDiscoveries.emplace();
    out::PRDiscovery d;
    d.RepositoryID = b.Repository;
    d.HeadRepositoryID = b.Repository;
    d.Head = b.Branch;
    // Thirty minutes after work on the branch started and thirty before the merge, so the pull
    // request fits the branch's life.
    d.CreatedAt = kTT0 - 30 * kMinute;
    (*s.PRDiscoveries)[kTTPR] = std::make_shared<const out::PRDiscovery>(d);
    s.Mark("pr_discoveries", kTTPR);
    out::PRState a;
    a.URL = kTTPR;
    a.State = "merged";
    a.At = kTT0;
    a.ChangedAt = kTT0;
    a.MergeCommit = "1a2b3c4d5e";
    if (!s.PRs) s.PRs.emplace();
    (*s.PRs)[kTTPR] = std::make_shared<const out::PRState>(a);
    s.Mark("prs", kTTPR);
  });
  const std::shared_ptr<const out::State> before = Out().Snapshot();
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + kHour), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].Session, "ses_h");
  EXPECT_TRUE(sent_[0].Ask.starts_with("T-9, which was held for this session, was completed by Kesh on the merge of "
                                       "its own pull request: "))
      << sent_[0].Ask;
  EXPECT_TRUE(sent_[0].Ask.ends_with(" There is nothing to claim and no session to start.")) << sent_[0].Ask;
  EXPECT_EQ(scripted_->done, std::set<std::string>{"T-9"});
  // The same snapshot pointer shows this tell leaves no mark in the outputs state. On the next
  // pass the scripted completer returns no task for T-9, as it is already in done.
  EXPECT_EQ(Out().Snapshot(), before);
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kHour), 0);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(TransitionTellsTest, ATaskTiedOnlyThroughADisprovedDetectionHearsOnlyItsOwnAnswer) {
  Session("ses_h", "agt_builder", false);
  Script();
  // Makes the task's tie to the pull request ambiguous, which together with the repaired detection
  // below leaves it no proven stake in the merge.
  scripted_->legacy = {"T-7"};
  Change([&](out::State& s) {
    auto r = std::make_shared<out::PRObservationRepair>();
    out::Detected d;
    d.ID = "det-x";
    d.Kind = "pull_request";
    d.Ref = kTTPR;
    d.Session = "ses_x";
    d.At = kTT0 - kHour;
    r->Original = d;
    r->At = kTT0 - 30 * kMinute;
    if (!s.PRObservationRepairs) s.PRObservationRepairs.emplace();
    (*s.PRObservationRepairs)["r-1"] = r;
    s.Mark("pr_observation_repairs", "r-1");
  });
  ledger_.tasks = {{.ID = "T-7", .Title = "Fix login", .LeasedTo = "ses_h"}};
  scripted_->answers = {{"T-7", AnsweredOn("T-7", "ses_h")}};
  Transition("merged", kTT0 + kMinute);
  EXPECT_EQ(TellPRTransitions(*e_, kTT0 + 2 * kMinute), 1);
  // The merge is not written on T-7 and its holder gets no merge text. The declared answer does
  // not depend on the disproved tie, so it makes up the whole message and still settles the
  // transition as told.
  EXPECT_TRUE(ledger_.recorded.empty());
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].Session, "ses_h");
  EXPECT_EQ(sent_[0].Ask, askFor(nullptr, AnsweredOn("T-7", "ses_h")));
  EXPECT_EQ(Records().at(0).Settled, "told");
}

}  // namespace
}  // namespace kesh::topics::outputs
