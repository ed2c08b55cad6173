/*
 * Runs the event answers against a temporary engine whose said lines and automated messages are
 * captured in memory. One test drives a real SQLite work store from filing a task to telling its
 * holder; the others script the store's replies, so that each skip, refusal and failure can be
 * reached directly. The forge's answers and the sessions are written to the engine's own stores,
 * which the code under test and RecordingTells then read.
 */
#include "topics/outputs/event_answers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "forge/pr_records.h"
#include "messaging/automated.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/scan.h"
#include "work/core/questions.h"
#include "work/store.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

// All lower case, so it can stand in a busy set as it is.
const std::string kPR = "https://github.com/acme/shop/pull/42";

// A store that lists the given questions and answers each subject as told.
class ScriptedAnswers : public FoldStore, public kesh::work::DeclaredPRLister, public kesh::work::EventAnswerer {
 public:
  // This and the next two overrides return empty successes: FoldStore requires them, but the
  // answering paths do not call them.
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context&, const std::vector<std::string>&) override {
    return std::map<std::string, std::vector<kesh::work::HeldAttempt>>{};
  }
  Status RecordTouched(const Context&, std::string_view, const std::vector<std::string>&,
                       const std::vector<kesh::work::Ref>&, std::string_view, Time) override {
    return Ok();
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context&) override {
    return std::vector<kesh::work::HandedOffBranch>{};
  }
  // Both roles are this object, so the pointers stay valid as long as the shared store does.
  kesh::work::DeclaredPRLister* Declared() override { return this; }
  kesh::work::EventAnswerer* Answerer() override { return this; }
  Result<std::vector<std::string>> OpenDeclaredPRs(const Context&) override { return std::vector<std::string>{}; }
  Result<std::vector<kesh::work::DeclaredQuestion>> OpenDeclaredQuestions(const Context&) override { return questions; }
  Result<std::optional<kesh::work::Answered>> AnswerByEvent(const Context&, std::string_view subject,
                                                      const kesh::work::RefStateChange& c) override {
    // Recorded before the lookup, so a subject with no scripted answer still counts as asked.
    asked.emplace_back(subject);
    changes.push_back(c);
    auto it = answers.find(std::string(subject));
    // An unscripted subject gives a success holding nothing, which callers must treat differently
    // from an error.
    if (it == answers.end()) return std::optional<kesh::work::Answered>();
    return std::optional<kesh::work::Answered>(it->second);
  }
  // Listed unchanged on each call: answering a question here does not close it, unlike in the
  // SQLite test.
  std::vector<kesh::work::DeclaredQuestion> questions;
  std::map<std::string, kesh::work::Answered> answers;
  std::vector<std::string> asked;
  // Grows in step with asked, so changes[i] is what was sent for asked[i].
  std::vector<kesh::work::RefStateChange> changes;
};

// The tells with the registry's addressing and the store's wording.
class RecordingTells : public EventAnswerTells {
 public:
  explicit RecordingTells(engine::Engine& e) : e_(e) {}
  std::pair<messaging::AutomatedQuery, bool> AutomatedQueryFor(std::string_view session) override {
    // The snapshot is kept in a local so that the iterator into its sessions stays valid while the
    // query is filled.
    std::shared_ptr<const registry::State> rs = e_.Reg()->Model().Snapshot();
    auto it = rs->Sessions.find(std::string(session));
    if (it == rs->Sessions.end()) return {{}, false};
    messaging::AutomatedQuery q;
    q.Session = it->first;
    q.Native = it->second->NativeID;
    q.Runtime = it->second->Runtime;
    return {q, true};
  }
  // Reads own without touching completed, so whatever a test finds in completed came through
  // StoreCompleted.
  std::optional<eventCompletion> CompleteOne(const Context&, std::string_view task) override {
    auto it = own.find(std::string(task));
    if (it == own.end()) return std::nullopt;
    return it->second;
  }
  // Keyed by task id, so the second store, made after a successful send, replaces the first.
  void StoreCompleted(const eventCompletion& c) override { completed[c.task.ID] = c; }
  std::string AskFor(const eventCompletion* c, const kesh::work::Answered& a) override {
    // The wording depends on whether a completion was passed, which lets a test tell from the sent
    // text which path was taken.
    return c ? kesh::work::AnsweredAndCompletedAsk(a.Question, c->line, c->task) : kesh::work::AnsweredAsk(a.Question, a.Task);
  }
  // own is seeded by the test; completed is what the code under test stored.
  std::map<std::string, eventCompletion> own;
  std::map<std::string, eventCompletion> completed;

 private:
  engine::Engine& e_;
};

class EventAnswersTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    e_ = engine::Engine::New(Cfg());
    ScanState& st = StateOf(*e_);
    // The pass state's mutex is held while its say seam is replaced.
    std::lock_guard lock(st.mu);
    st.say = [this](std::string_view line) { said_.emplace_back(line); };
    // Kept so that TearDown can put it back: the replacement captures this fixture and must not be
    // called after it is gone.
    saved_ = messaging::SendAutomated();
    messaging::SendAutomated() = [this](std::string_view, const messaging::AutomatedQuery& q, Time) {
      // Recorded before the outcome is decided, so sent_ counts attempts, including those that
      // fail when sendOK_ is false.
      sent_.push_back(q);
      messaging::AutomatedResult r;
      r.Sent = sendOK_;
      r.Why = sendOK_ ? "" : "no channel";
      return r;
    };
  }
  void TearDown() override {
    messaging::SendAutomated() = saved_;
    TreeHomeTest::TearDown();
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  void UseStore(std::shared_ptr<FoldStore> s) {
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    // The lambda holds its own shared pointer, keeping the store alive for as long as the seam is
    // set.
    st.foldStore = [s] { return s; };
  }
  void PutSession(const std::string& id) {
    ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.ID = id;
      ses.Runtime = "claude_code";
      // Derived from the id, so "ses_a" gives "native-ses_a" and a test can check that the address
      // came from the registry.
      ses.NativeID = "native-" + id;
      s.Touch(ses.ID);
      s.PutSession(ses);
    }));
  }
  void Merged(const std::string& url, Time at) {
    ASSERT_TRUE(Out().Update([&](out::State& s) {
      out::PRState a;
      a.State = "merged";
      a.At = at;
      // Both times are the same, so the change is expected to carry this time whichever field
      // supplies it.
      a.ChangedAt = at;
      a.MergeCommit = "1a2b3c4d5e";
      out::RecordPRAnswer(s, url, a, at);
    }));
  }
  bool Said(const std::string& line) const {
    // Lines are captured with their closing newline, so it is added here and callers pass the bare
    // text. The whole line must match, not a part of it.
    for (const std::string& l : said_)
      if (l == line + "\n") return true;
    return false;
  }

  std::vector<std::string> said_;
  std::vector<messaging::AutomatedQuery> sent_;
  bool sendOK_ = true;
  messaging::SendAutomatedFunc saved_;
};

// The full route with a real work store: file a task, claim it, ask a question tied to the pull
// request, record the merge, then run the catch-up twice. The second run shows that an answered
// question is no longer offered.
TEST_F(EventAnswersTest, AnAlreadyMergedDeclarationIsAnsweredAndTheAskerToldOnce) {
  Time now = FromCivil(2026, 3, 4, 9, 0);
  kesh::work::Options o;
  // Captured by reference, so advancing now further down moves the store's clock as well.
  o.Now = [&now] { return now; };
  o.Sponsor = [] { return std::pair<std::string, std::string>("acme-owner", "the test"); };
  o.Logf = [](std::string_view) {};
  o.SessionLive = [](std::string_view session) { return session == "ses_a"; };
  auto opened = kesh::work::SQLite::Open(tmp_.Sub("answers-work.db"), std::move(o));
  ASSERT_TRUE(opened) << opened.error().text();
  std::unique_ptr<kesh::work::SQLite> db = std::move(*opened);
  kesh::work::Draft d;
  d.Title = "Ship the release";
  d.Summary = "The release goes out.";
  d.Assignment = "builder";
  d.Repository = "github.com/acme/shop";
  // The filer is a different session from the claimer, so the checks below show that the message
  // goes to the holder, ses_a.
  d.BySession = "ses_filer";
  d.Instruction = "file it";
  d.IdempotencyKey = "key-1";
  auto t = db->Create(Context::Background(), d);
  ASSERT_TRUE(t) << t.error().text();
  kesh::work::ClaimReq c;
  c.Task = t->ID;
  c.Repository = "github.com/acme/shop";
  c.Session = "ses_a";
  c.Agent = "builder";
  c.Capacity = "available";
  // The claim must come before the question, since ses_a asks as the session holding the task.
  ASSERT_TRUE(db->Claim(Context::Background(), c));
  kesh::work::AskReq ask;
  ask.Task = t->ID;
  ask.Session = "ses_a";
  ask.Question = "Should the release wait?";
  // Only the link is given. The catch-up compares states exactly, so the count of 1 expected below
  // also relies on the store listing this question with the state "merged".
  ask.SatisfiedBy = kesh::work::SatisfiedBy{kPR, "", "", ""};
  auto q = db->AskHuman(Context::Background(), ask);
  ASSERT_TRUE(q) << q.error().text();

  UseStore(WorkDBFold(*db));
  PutSession("ses_a");
  now += kHour;
  // Dated a minute before the catch-up and 59 minutes after the question, so the merge follows the
  // asking.
  Merged(kPR, now - kMinute);
  RecordingTells tells(*e_);

  auto s = Out().Snapshot();
  EXPECT_EQ(catchUpDeclaredAnswers(*e_, s.get(), {}, &tells, now), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].Session, "ses_a");
  EXPECT_EQ(sent_[0].Native, "native-ses_a");
  EXPECT_TRUE(sent_[0].Ask.starts_with("Your question on " + t->ID + " was answered by the merge")) << sent_[0].Ask;
  EXPECT_TRUE(Said("kesh: " + kPR + " is already merged — answered the question " + t->ID +
                   "'s agent declared on it"));
  EXPECT_TRUE(Said("kesh: told ses_a its question on " + t->ID + " was answered by the merge"));

  // Nothing is open any more.
  EXPECT_EQ(catchUpDeclaredAnswers(*e_, Out().Snapshot().get(), {}, &tells, now), 0);
  EXPECT_EQ(sent_.size(), 1u);
  // The engine goes first because its foldStore seam still holds a view of db, which has to stay
  // open for as long as that view may be used.
  ASSERT_TRUE(e_->Close());
  e_.reset();
  db.reset();
}

TEST_F(EventAnswersTest, CatchUpCases) {
  const Time now = FromCivil(2026, 3, 4, 10, 0);
  // Shared by all the cases: the pull request is merged on file throughout, so only the fields of
  // Case change the outcome.
  Merged(kPR, now - kHour);
  PutSession("ses_a");
  // Each case fills either task or step and leaves the other empty; an empty step is what makes
  // the catch-up treat the question as a task's.
  auto question = [](std::string task, std::string step) {
    kesh::work::DeclaredQuestion q;
    q.Task = std::move(task);
    q.Step = std::move(step);
    q.SatisfiedBy = kesh::work::SatisfiedBy{kPR, "", "", "merged"};
    return q;
  };
  auto answered = [](std::string task, std::string heldFor) {
    kesh::work::Answered a;
    a.Task.ID = std::move(task);
    a.Task.ReservedFor = std::move(heldFor);
    a.Question.Question = "Wait?";
    return a;
  };
  struct Case {
    std::string name;
    kesh::work::DeclaredQuestion q;
    std::optional<kesh::work::Answered> a;
    std::set<std::string> busy;
    // When set, the task is also seeded in tells.own, as if the merge completed the task itself.
    bool own = false;
    int wantTold;
    size_t wantSent;
    // Empty means that no line is checked.
    std::string wantLine;
    // False only where the question must be passed over before the store is reached.
    bool wantAsked = true;
  };
  // "busy" stops at the link and leaves the question open. "step" ends a check and tells nobody.
  // The next two are answered but not told: one holder is missing from the registry, and the other
  // is a single space, which trims to nobody. In the last, the told count and the sent count are
  // both 1.
  const std::vector<Case> cases = {
      {"busy", question("T-3", ""), answered("T-3", "ses_a"), {kPR}, false, 0, 0, "", false},
      {"step", question("", "P-1/build"), std::nullopt, {}, false, 0, 0,
       "kesh: P-1/build is satisfied by " + kPR + " merged — the check ended"},
      {"unknown asker", question("T-3", ""), answered("T-3", "ses_gone"), {}, false, 0, 0,
       "kesh: T-3 was answered by the merge; Kesh has no record of ses_gone to tell"},
      {"held for nobody", question("T-3", ""), answered("T-3", " "), {}, false, 0, 0,
       "kesh: T-3 was answered by the merge; it is held for nobody, so nobody is told"},
      {"also its own merge", question("T-3", ""), answered("T-3", "ses_a"), {}, true, 1, 1,
       "kesh: told ses_a its question on T-3 was answered by the merge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine and its captures are shared by all the cases, so what an earlier case left is
    // cleared; the store and the tells are built anew.
    said_.clear();
    sent_.clear();
    auto store = std::make_shared<ScriptedAnswers>();
    store->questions = {c.q};
    if (c.a) store->answers[c.q.Subject()] = *c.a;
    // The step case scripts no answer of its own. An empty one is enough, because the step branch
    // checks only that an answer came back.
    if (!c.q.Step.empty()) store->answers[c.q.Step] = kesh::work::Answered{};
    UseStore(store);
    RecordingTells tells(*e_);
    if (c.own) {
      // heldFor and caught keep their defaults here, so the values checked at the end must have
      // been set by the catch-up.
      eventCompletion done;
      done.task.ID = "T-3";
      done.task.Title = "Ship";
      done.line = "PR #42 merged";
      tells.own["T-3"] = done;
    }
    EXPECT_EQ(catchUpDeclaredAnswers(*e_, Out().Snapshot().get(), c.busy, &tells, now), c.wantTold);
    EXPECT_EQ(sent_.size(), c.wantSent);
    EXPECT_EQ(!store->asked.empty(), c.wantAsked);
    if (!c.wantLine.empty()) {
      EXPECT_TRUE(Said(c.wantLine)) << (said_.empty() ? "" : said_.back());
    }
    if (c.wantAsked) {
      ASSERT_EQ(store->changes.size(), 1u);
      EXPECT_EQ(store->changes[0].To, "merged");
      EXPECT_EQ(store->changes[0].SHA, "1a2b3c4d5e");
      EXPECT_EQ(store->changes[0].ObservedBy, "GitHub");
      // The change carries the time of the merge, an hour before now, not the time of the
      // catch-up.
      EXPECT_EQ(store->changes[0].At, now - kHour);
    }
    if (c.own) {
      ASSERT_EQ(tells.completed.count("T-3"), 1u);
      // The entry is stored twice, first with the holder and then, after the send, with caught
      // set; the map shows the second.
      EXPECT_TRUE(tells.completed["T-3"].caught);
      EXPECT_EQ(tells.completed["T-3"].heldFor, "ses_a");
      ASSERT_EQ(sent_.size(), 1u);
      // Matches only if the completion was handed to AskFor; without it the text would be the
      // plain answered wording.
      EXPECT_EQ(sent_[0].Ask, kesh::work::AnsweredAndCompletedAsk(c.a->Question, "PR #42 merged", tells.own["T-3"].task));
    }
  }
}

// With null tells, the task's question must stay open while the step's check still ends. The count
// is 0 because ending a check tells no session.
TEST_F(EventAnswersTest, WithoutTellsOnlyStepChecksEnd) {
  const Time now = FromCivil(2026, 3, 4, 10, 0);
  Merged(kPR, now - kHour);
  auto store = std::make_shared<ScriptedAnswers>();
  kesh::work::DeclaredQuestion task;
  task.Task = "T-3";
  task.SatisfiedBy = kesh::work::SatisfiedBy{kPR, "", "", "merged"};
  kesh::work::DeclaredQuestion step = task;
  // Copied from the task's question, so the task has to be cleared for this to be a step's check.
  step.Task.clear();
  step.Step = "P-1/build";
  store->questions = {task, step};
  store->answers["P-1/build"] = kesh::work::Answered{};
  UseStore(store);
  EXPECT_EQ(catchUpDeclaredAnswers(*e_, Out().Snapshot().get(), {}, nullptr, now), 0);
  // Checks the whole list: T-3 was passed over before the store was asked, not asked and then
  // dropped.
  EXPECT_EQ(store->asked, (std::vector<std::string>{"P-1/build"}));
}

TEST_F(EventAnswersTest, AnswerByEventTakesOnlyMergesAndKeepsTheFirstFailure) {
  auto store = std::make_shared<ScriptedAnswers>();
  kesh::work::Answered a;
  a.Task.ID = "T-2";
  store->answers["T-2"] = a;
  out::PendingPRTransition p;
  p.URL = "https://git.example.org/acme/shop/pull/42";
  p.T.From = "open";
  // The first call uses a state other than merged; the empty asked list shows that it returned
  // before reaching the store, although T-2 has an answer ready.
  p.T.To = "closed";
  const kesh::work::Ref ref{"pull_request", "git.example.org/acme/shop", "42", "", {}};
  EXPECT_TRUE(answerByEvent(*e_, store.get(), {}, p, ref, {"T-1", "T-2"}).answered.empty());
  EXPECT_TRUE(store->asked.empty());
  p.T.To = "merged";
  // One call covers three outcomes: T-1 is in skip and not asked, T-2 is answered, and T-4 is
  // asked but has no scripted answer.
  EventAnswers got = answerByEvent(*e_, store.get(), {"T-1"}, p, ref, {"T-1", "T-2", "T-4"});
  ASSERT_EQ(got.answered.size(), 1u);
  EXPECT_EQ(got.answered[0].Task.ID, "T-2");
  EXPECT_EQ(store->asked, (std::vector<std::string>{"T-2", "T-4"}));
  // The link's host is git.example.org, so the observer is not named as GitHub.
  EXPECT_EQ(store->changes[0].ObservedBy, "the forge");
  // T-4's empty reply is not a failure, so err stays unset.
  EXPECT_FALSE(got.err);
  EXPECT_TRUE(Said("kesh: " + p.URL + " is merged — answered the question T-2's agent declared on it"));
  EXPECT_TRUE(answerByEvent(*e_, nullptr, {}, p, ref, {"T-2"}).answered.empty());
}

// Covers the two ways of not telling: the sender refuses, or the session is unknown. Each must
// give its reason in the result.
TEST_F(EventAnswersTest, AFailedSendSaysWhy) {
  PutSession("ses_a");
  RecordingTells tells(*e_);
  sendOK_ = false;
  EventTold r = tellEventAnswer(*e_, tells, "T-3", "ses_a", "words", FromCivil(2026, 3, 4, 10, 0));
  EXPECT_FALSE(r.told);
  EXPECT_EQ(r.why, "no channel");
  EXPECT_TRUE(Said("kesh: T-3 was answered by the merge; could not tell ses_a: no channel"));
  // ses_x was not registered, so this returns before the sender is called, and the reason is
  // tellEventAnswer's own, not "no channel".
  r = tellEventAnswer(*e_, tells, "T-3", "ses_x", "words", FromCivil(2026, 3, 4, 10, 0));
  EXPECT_EQ(r.why, "Kesh has no record of ses_x");
  EXPECT_FALSE(r.transient);
}

}  // namespace
}  // namespace kesh::topics::outputs
