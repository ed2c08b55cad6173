/*
 * Checks whom an answer is told to, what is recorded and what is said, at three levels.
 * TellAnswersTest goes through a real store: it files, claims and asks, then relays the answer and
 * reads back the question row and the notices file. DecideTellTest passes hand-built answers
 * straight to decideTell, for cases that are awkward to reach through the store. The plain tests
 * at the end cover scopes and wording without a world. Sends are captured by RecordedSends, which
 * also sets how they turn out.
 */
#include "worktool/tell_answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "forge/notices.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "selfreport/testing/tell_world.h"
#include "work/core/questions.h"
#include "work/testdata/store_fixture.h"
#include "worktool/testdata/tell_fixture.h"

namespace kesh::worktool {
namespace {

using selfreport::testing::RecordedSends;
using selfreport::testing::TellWorld;

using testdata::TellWorldRegistry;

// A session of the world started `age` before now, alive or ended.
std::string StartedSession(TellWorld& w, const std::string& agent, const std::string& cwd, Duration age,
                           bool ended = false) {
  // The world makes the session first; its start is then changed on a copy that is put back under
  // the same id, so an age of 5 minutes gives a start of now minus 5 minutes.
  const std::string id = w.Session(agent, cwd, Duration{0}, ended);
  registry::Session s = *w.st->FindSession(id);
  s.StartedAt = w.now - age;
  w.st->PutSession(std::move(s));
  return id;
}

// Two separate views of liveness meet in this fixture: the store asks holdFor, while telling asks
// the world's registry. Tests set them apart on purpose to reach each branch of decideTell.
class TellAnswersTest : public work::testdata::StoreFixture {
 public:
  TellAnswersTest() : StoreFixture(FromCivil(2026, 6, 1, 9, 0)), world("mac_tellans") {
    std::filesystem::create_directories(dir.Sub("state"));
    // Notices are written under the configured state folder, so it points into the test's own
    // temporary directory, where Held reads them back.
    world.cfg.StateDir = dir.Sub("state");
    fenlow = world.Agent("acme-widgets", "fenlow");
  }
  void Configure(work::Options& o) override {
    o.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    // The set is looked up at the time of each call, so a test can fill holdFor after the store is
    // open. An asker listed in it gets its task held when the answer comes in.
    o.SessionLive = [this](std::string_view s) { return holdFor.contains(std::string(s)); };
  }

  // A task of fenlow in the world's first repository that `asker` claimed
  // and asked about; its id.
  std::string AskedBy(const std::string& asker, const std::string& key = "k1") {
    lease.reset();
    work::Draft d;
    d.Title = "Wire the client " + key;
    d.Summary = "The client talks to the new endpoint.";
    d.Assignment = "fenlow";
    d.Repository = world.repo_a;
    d.BySession = "ses_filer";
    d.Instruction = "file it";
    // The key also goes into the title. Tests that need several tasks pass different keys, so that
    // each call files a task of its own.
    d.IdempotencyKey = key;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    // Helpers that return a value cannot use ASSERT, so a failed step is reported by EXPECT and
    // then stops here with an empty id.
    if (!t) return "";
    work::ClaimReq c;
    c.Task = t->ID;
    c.Repository = world.repo_a;
    c.Session = asker;
    c.Agent = "fenlow";
    c.Capacity = "available";
    auto claimed = store->Claim(Context::Background(), c);
    EXPECT_TRUE(claimed) << claimed.error().text();
    work::AskReq q;
    q.Task = t->ID;
    q.Session = asker;
    q.Question = "Which endpoint should the client use?";
    auto asked = store->AskHuman(Context::Background(), q);
    EXPECT_TRUE(asked) << asked.error().text();
    return t->ID;
  }
  // The relayer is given twice: to the store as RelayedBy, and to the telling as the session to
  // leave out. It is passed on untrimmed, which one test below uses.
  Result<answerRecordedResult> Relay(const std::string& task, const std::string& relayer) {
    lease.reset();
    work::AnswerReq r;
    r.Task = task;
    r.Answer = "use the v2 endpoint";
    r.Via = "relay";
    r.RelayedBy = relayer;
    TellWorldRegistry reg(world);
    return answerRecorded(Context::Background(), world.cfg, *store, r, relayer);
  }
  // Joins session, how and why with bars and turns NULL into "", so "|none|..." means that no
  // session was recorded and "||" that no tell was recorded at all.
  std::string Told(const std::string& task) {
    auto st = db().Prepare("SELECT COALESCE(told_session, '') || '|' || COALESCE(told_how, '') || '|' || "
                           "COALESCE(told_why, '') FROM human_requests WHERE task_id = ?");
    EXPECT_TRUE(st);
    if (!st) return "";
    EXPECT_TRUE(st->Bind(1, task));
    auto row = st->Step();
    return row && *row ? st->Text(0) : "<no question>";
  }
  std::vector<outputs::HeldNotice> Held() {
    // Reads the file afresh on each call, so the result shows what was really written and not what
    // the telling returned.
    auto n = outputs::NewNotices(world.cfg.StateDir).Read();
    EXPECT_TRUE(n) << n.error().text();
    return n ? n->Held : std::vector<outputs::HeldNotice>{};
  }
  // Built by the code under test, so it equals the Session of a held notice for fenlow in the
  // first repository.
  std::string FenlowID() const { return answerAgentID(world.repo_a, "fenlow"); }

  TellWorld world;
  std::string fenlow;
  std::set<std::string> holdFor;
};

// The relayer is a second live session of the same lane. The answer must still go to the asker,
// since the lane is searched only when the asker cannot be used.
TEST_F(TellAnswersTest, TheAskerOfAHeldTaskIsToldOnItsOwnChannel) {
  RecordedSends sends;
  // Set to something other than the default, to show that How comes from the send's own result.
  sends.answer.Channel = "queue";
  const std::string a = world.Session(fenlow, "/a/checkout");
  const std::string b = world.Session(fenlow, "/a/other");
  holdFor = {a};
  const std::string task = AskedBy(a);
  auto r = Relay(task, b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->answered.Task.ReservedFor, a);
  EXPECT_EQ(r->told.Session, a);
  EXPECT_EQ(r->told.How, "queue");
  EXPECT_FALSE(r->told.Other);
  EXPECT_EQ(toldSentence(r->told), "Kesh told the session that asked (" + work::shortSession(a) + ") on its own queue.");
  ASSERT_EQ(sends.got.size(), 1u);
  EXPECT_EQ(sends.got[0].Session, a);
  // These words come from the held-task wording, so they prove that subjectOf saw the hold as the
  // asker's own.
  EXPECT_NE(sends.got[0].Ask.find("HELD FOR THIS SESSION"), std::string::npos) << sends.got[0].Ask;
  EXPECT_NE(sends.got[0].Ask.find("use the v2 endpoint"), std::string::npos);
  // Why stays empty when the asker itself was told: there is nothing to explain.
  EXPECT_EQ(Told(task), a + "|queue|");
  EXPECT_TRUE(Held().empty());
}

// Both halves of the hold rule in one run: the send is tried although the registry has the asker
// as ended, and its failure leads to a notice instead of a search of the lane.
TEST_F(TellAnswersTest, AHoldSkipsTheLivenessQuestionAndAFailedSendIsHeldAsANotice) {
  RecordedSends sends;
  sends.answer = {false, "the write timed out", true, ""};
  // The asker's process is gone as far as the registry is concerned.
  const std::string a = world.Session(fenlow, "/a/checkout", Duration{0}, true);
  const std::string b = world.Session(fenlow, "/b/checkout");
  // The store takes the asker as live and holds the task, while the registry has it as ended.
  // Without this line decideTell would go to the lane and send nothing to the asker.
  holdFor = {a};
  const std::string task = AskedBy(a);
  auto r = Relay(task, b);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(sends.got.size(), 1u);
  EXPECT_EQ(sends.got[0].Session, a);
  const std::string why = "the write to " + a + ", which asked, failed: the write timed out";
  EXPECT_EQ(toldSentence(r->told),
            "Kesh could not reach a running session of fenlow (" + why + "); it is held for fenlow's next session.");
  // For a notice the session column holds the agent's id, not a session's.
  EXPECT_EQ(Told(task), FenlowID() + "|notice|" + why);
  std::vector<outputs::HeldNotice> held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].AgentID, FenlowID());
  EXPECT_EQ(held[0].Kind, "answer");
  EXPECT_EQ(held[0].QuestionID, r->answered.Question.ID);
  EXPECT_EQ(held[0].Subject, task);
  EXPECT_NE(held[0].Text.find("use the v2 endpoint"), std::string::npos) << held[0].Text;
  // The condition is added for notices only; a message sent to a running session carries the next
  // step without it.
  EXPECT_NE(held[0].Text.find(", if it is still open"), std::string::npos) << held[0].Text;
}

// The relayer is fenlow's one live session in the repository, so the lane search finds nobody else
// and reports that it left one out.
TEST_F(TellAnswersTest, TheRelayerAsTheLanesOnlyRunningSessionReadsItInTheReply) {
  RecordedSends sends;
  const std::string a = world.Session(fenlow, "/a/checkout", Duration{0}, true);
  const std::string b = world.Session(fenlow, "/a/other");
  const std::string task = AskedBy(a);
  auto r = Relay(task, b);
  ASSERT_TRUE(r) << r.error().text();
  // holdFor is empty here, so the store makes no hold and the asker's liveness decides.
  EXPECT_EQ(r->answered.Task.ReservedFor, "");
  EXPECT_TRUE(sends.got.empty());
  EXPECT_TRUE(r->told.Self);
  EXPECT_EQ(toldSentence(r->told), "");
  // Self silences the sentence but not the record: the question still says why nobody was sent a
  // message.
  EXPECT_EQ(Told(task),
            "|none|the session that asked has ended; the session that relayed the answer is fenlow's only running "
            "session in widgets and reads it in the reply");
}

// The relayer belongs to fenlow too but works in another repository. It therefore does not count
// as left out, and the answer is held instead of being taken as read in the reply.
TEST_F(TellAnswersTest, NobodyRunningInTheRepositoryHoldsANoticeForTheNextSession) {
  RecordedSends sends;
  const std::string a = world.Session(fenlow, "/a/checkout", Duration{0}, true);
  const std::string b = world.Session(fenlow, "/b/checkout");
  const std::string task = AskedBy(a);
  auto r = Relay(task, b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(sends.got.empty());
  EXPECT_EQ(toldSentence(r->told),
            "Kesh could not reach a running session of fenlow (none is running in widgets); it is held for fenlow's "
            "next session.");
  // The recorded reason is that nobody is running; that the asker has ended is not repeated in it.
  EXPECT_EQ(Told(task), FenlowID() + "|notice|none is running in widgets");
  std::vector<outputs::HeldNotice> held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].AgentID, FenlowID());
  EXPECT_EQ(held[0].Kind, "answer");
  // The next session of fenlow there is the one the notice is for.
  outputs::NoticeSession next{FenlowID(), "ses_next", "native-next", world.now};
  EXPECT_TRUE(outputs::NoticeFor(held[0], next, world.now));
}

TEST_F(TellAnswersTest, ARelayByTheAskerSendsAndSaysNothing) {
  RecordedSends sends;
  const std::string a = world.Session(fenlow, "/a/checkout");
  // The hold alone would make decideTell send to the asker, so an empty send list shows that the
  // self check comes first.
  holdFor = {a};
  const std::string task = AskedBy(a);
  // The spaces check that the relayer is trimmed before it is compared with the asker.
  auto r = Relay(task, " " + a + " ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(sends.got.empty());
  EXPECT_TRUE(r->told.Self);
  EXPECT_EQ(toldSentence(r->told), "");
  EXPECT_EQ(Told(task), "|none|the session that asked relayed the answer and reads it in the reply");
}

TEST_F(TellAnswersTest, AStoreRefusalTellsNobody) {
  RecordedSends sends;
  const std::string a = world.Session(fenlow, "/a/checkout");
  const std::string task = AskedBy(a);
  // The first relay succeeds and leaves one tell on the question. Its sends and its record are the
  // baseline that the second relay must not change.
  ASSERT_TRUE(Relay(task, "ses_b"));
  const size_t sent = sends.got.size();
  const std::string told = Told(task);
  auto again = Relay(task, "ses_b");
  ASSERT_FALSE(again);
  // A match at position 0 would mean that the error was not a refusal, so the test wants npos.
  EXPECT_EQ(work::testdata::RefusalSentence(again.error()).rfind("not a refusal", 0), std::string::npos);
  EXPECT_EQ(sends.got.size(), sent);
  EXPECT_EQ(Told(task), told);
}

// Only the top answer is passed in, yet all three must be sent and recorded, while the reply has
// one sentence.
TEST_F(TellAnswersTest, ClosedAnswersAreToldAndRecordedButOnlyTheGivenOnesAreSaid) {
  RecordedSends sends;
  const std::string a = world.Session(fenlow, "/a/checkout");
  const std::string t1 = AskedBy(a, "k1"), t2 = AskedBy(a, "k2"), t3 = AskedBy(a, "k3");
  std::vector<work::Answered> answered;
  for (const std::string& t : {t1, t2, t3}) {
    lease.reset();
    work::AnswerReq r;
    r.Task = t;
    r.Answer = "yes";
    r.Via = "cli";
    // Goes to the store directly, so nothing is told until tellAnswers is called below.
    auto got = store->Answer(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
    answered.push_back(*got);
  }
  // t1 closed t2, which closed t3.
  answered[1].Closed = {answered[2]};
  // Closed holds copies, so t2 must already carry t3 when it is copied here. With the two
  // assignments swapped, t3 would be missing from the chain and only two sends would be made.
  answered[0].Closed = {answered[1]};
  lease.reset();
  TellWorldRegistry reg(world);
  const std::string said = tellAnswers(Context::Background(), world.cfg, *store, {answered[0]}, "");
  const std::string told = "Kesh told the session that asked (" + work::shortSession(a) + ") on its own socket.";
  EXPECT_EQ(said, told);
  ASSERT_EQ(sends.got.size(), 3u);
  for (const std::string& t : {t1, t2, t3}) EXPECT_EQ(Told(t), a + "|socket|") << t;

  // Two given answers are said one after the other.
  lease.reset();
  // t3 is told twice in this call, once as closed by t2 and once as given, but the reply counts
  // only the two given answers.
  EXPECT_EQ(tellAnswers(Context::Background(), world.cfg, *store, {answered[1], answered[2]}, ""), told + " " + told);
  EXPECT_EQ(tellAnswers(Context::Background(), world.cfg, *store, {}, ""), "");
}

// An id the store does not know makes the record fail, while id 0 returns before the store is
// asked. Comparing the whole log shows that the second call adds no line.
TEST_F(TellAnswersTest, AFailedRecordIsReportedAndIgnored) {
  answerTold t;
  t.How = "none";
  t.Why = "x";
  lease.reset();
  kesh::LogCapture captured_log;
  recordTold(Context::Background(), *store, 424242, t);
  recordTold(Context::Background(), *store, 0, t);
  const std::string err = captured_log.Text();
  EXPECT_EQ(err,
            "kesh: could not record what became of the tell on question 424242: question 424242 is not an answered "
            "question, so there is no tell to record.\n");
}

// decideTell over answers built by hand, for the records the store makes in
// other verbs (a reroute, a plan step, a draft).
class DecideTellTest : public ::testing::Test {
 public:
  DecideTellTest() : world("mac_decide") {
    std::filesystem::create_directories(dir.Sub("state"));
    world.cfg.StateDir = dir.Sub("state");
  }
  // A plain task answer with no hold, not a draft and not moved. Tests change just the fields that
  // lead to the branch they want.
  work::Answered TaskAnswer(const std::string& asker, const std::string& assignment) {
    work::Answered a;
    a.Task.ID = "T-4";
    a.Task.Assignment = assignment;
    a.Task.Repository = world.repo_a;
    a.Task.State = "ready";
    a.Repository = world.repo_a;
    a.Question.ID = 7;
    a.Question.TaskID = "T-4";
    a.Question.AskedBySession = asker;
    a.Question.Question = "Which endpoint?";
    a.Question.Answer = "v2";
    a.Question.AnsweredAt = world.now;
    a.Question.AnsweredVia = "cli";
    return a;
  }
  work::Answered StepAnswer(const std::string& asker, const std::string& kind) {
    work::Answered a = TaskAnswer(asker, "fenlow");
    a.Question.StepPlan = "P-2";
    // A gate gets the key "launch" as well; the key only shapes the subject, "P-2/launch", while
    // the step's Kind chooses the branch.
    a.Question.StepKey = kind == "round" ? "round-1" : "launch";
    if (kind == "round") {
      a.Question.StepPlan = "E-3";
      // A round leaves without a Step view, so subjectOf has to recognise it from the subject
      // alone.
      return a;
    }
    // A launch step's question is its asker's; a gate's is the plan's maker's.
    a.Question.AskAgent = kind == "launch" ? "kesh-coordinator" : "mirel";
    work::StepView v;
    v.Step.Kind = kind;
    a.Step = v;
    return a;
  }
  answerTold Decide(const work::Answered& a, const std::string& relaying = "") {
    // A new registry for each decision, so sessions added between two calls are seen and no
    // liveness verdict is carried over.
    selfreport::TellRegistry tr = world.Registry();
    return decideTell(tr, a, relaying);
  }
  std::vector<outputs::HeldNotice> Held() {
    auto n = outputs::NewNotices(world.cfg.StateDir).Read();
    return n ? n->Held : std::vector<outputs::HeldNotice>{};
  }

  kesh::testing::TempDir dir;
  TellWorld world;
};

// The asker is still running, so only AskerMoved can turn the answer away from it. Of scribe's
// sessions the newest is in another repository and must be passed over, and the one of 30 minutes
// is too old.
TEST_F(DecideTellTest, AMovedTaskGoesToTheNewestSessionOfItsNewLane) {
  RecordedSends sends;
  const std::string fenlow = world.Agent("acme-widgets", "fenlow");
  const std::string scribe = world.Agent("acme-widgets", "scribe");
  const std::string asker = world.Session(fenlow, "/a/checkout");
  StartedSession(world, scribe, "/a/checkout", 30 * kMinute);
  const std::string s1 = StartedSession(world, scribe, "/a/one", 5 * kMinute);
  const std::string s2 = StartedSession(world, scribe, "/a/two", 5 * kMinute);
  StartedSession(world, scribe, "/b/checkout", Duration{0});  // another repository
  work::Answered a = TaskAnswer(asker, "scribe");
  a.AskerMoved = true;
  answerTold t = Decide(a);
  // s1 and s2 started at the same moment, so the smaller id is expected. Ids are generated, which
  // is why the test works out which of them that is.
  const std::string first = std::min(s1, s2);
  EXPECT_EQ(t.Session, first);
  EXPECT_TRUE(t.Other);
  EXPECT_EQ(t.Why, "the task moved to scribe after it was asked");
  EXPECT_EQ(toldSentence(t), "Kesh told scribe's running session " + work::shortSession(first) +
                                 ", which did not ask; the task moved to scribe after it was asked.");
  ASSERT_EQ(sends.got.size(), 1u);
  // The new session is given the words for someone who did not ask, including who did, and not the
  // asker's own text.
  EXPECT_EQ(sends.got[0].Ask, work::AnsweredOtherAsk(asker, "scribe", "T-4", a.Question, work::AnswerContinue(a)));
}

TEST_F(DecideTellTest, PlanStepsRoundsDraftsAndRecordsWithoutARepository) {
  const std::string mirel = world.Agent("acme-widgets", "mirel");
  const std::string wrenfold = world.Agent("acme-widgets", "wrenfold");
  const std::string fenlow = world.Agent("acme-widgets", "fenlow");
  // Shared by most cases as an asker that cannot be reached, so the kind of subject alone decides
  // where the answer goes.
  const std::string ended = world.Session(fenlow, "/a/checkout", Duration{0}, true);
  const std::string pm = world.Session(mirel, "/a/checkout");
  const std::string explorer = world.Session(wrenfold, "/a/checkout");
  const std::string maker = world.Session(fenlow, "/a/checkout");
  work::Answered fenlows = StepAnswer(ended, "gate");
  fenlows.Question.AskAgent = "fenlow";
  work::Answered unnamed = StepAnswer(ended, "gate");
  // A blank maker counts as none, which makes mirel the lane.
  unnamed.Question.AskAgent = " ";

  work::Answered draft = TaskAnswer(ended, "fenlow");
  draft.WasDraft = true;
  work::Answered bare = TaskAnswer("", "fenlow");
  // With no repository the lane search finds nobody, although fenlow has a live session, and no
  // agent id can be formed for a notice. The outcome is "none" for both reasons.
  bare.Repository = "";
  // Gives the same sentence as the empty asker, because askedBy turns the phrase into "".
  work::Answered unbound = TaskAnswer("an unbound session", "fenlow");
  unbound.Repository = "";

  struct Case {
    const char* name;
    work::Answered a;
    std::string session;  // the session sent to, or ""
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"a gate's answer goes to mirel's lane", StepAnswer(ended, "gate"), pm,
       "Kesh told mirel's running session " + work::shortSession(pm) +
           ", which did not ask; the session that asked has ended."},
      {"a gate of a plan fenlow made goes to fenlow's lane", fenlows, maker,
       "Kesh told fenlow's running session " + work::shortSession(maker) +
           ", which did not ask; the session that asked has ended."},
      {"a gate that names no maker goes to mirel's lane", unnamed, pm,
       "Kesh told mirel's running session " + work::shortSession(pm) +
           ", which did not ask; the session that asked has ended."},
      {"a round's answer goes to wrenfold's lane", StepAnswer(ended, "round"), explorer,
       "Kesh told wrenfold's running session " + work::shortSession(explorer) +
           ", which did not ask; the session that asked has ended."},
      {"a launch step is told only to its asker", StepAnswer(ended, "launch"), "",
       "Kesh told nobody: the session that asked has ended; a launch step's answer is told only to the session "
       "that asked, so no session outside P-2 acts on it — it stays on P-2/launch."},
      {"a draft whose asker ended", draft, "",
       "Kesh told nobody: the session that asked has ended; a filed draft reaches its agent's board as a task."},
      {"no repository and no asker", bare, "",
       "Kesh told nobody: none is running in its repository; the record names no repository, so no next session "
       "of fenlow can be addressed."},
      {"an unbound asker is no asker", unbound, "",
       "Kesh told nobody: none is running in its repository; the record names no repository, so no next session "
       "of fenlow can be addressed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the count of sends starts from zero every time.
    RecordedSends sends;
    answerTold t = Decide(c.a);
    EXPECT_EQ(toldSentence(t), c.sentence);
    if (c.session.empty()) {
      EXPECT_TRUE(sends.got.empty());
    } else {
      ASSERT_EQ(sends.got.size(), 1u);
      EXPECT_EQ(sends.got[0].Session, c.session);
    }
  }
  // Covers all the cases together: each ended in a send or in "none", and none may leave a notice
  // behind.
  EXPECT_TRUE(Held().empty());
}

// An ordinary answer would become a notice after a failed write. These two kinds must not, since
// their answers are meant for the asker alone.
TEST_F(DecideTellTest, ALaunchStepsFailedWriteAndADraftsFailedWriteHoldNothing) {
  RecordedSends sends;
  sends.answer = {false, "no socket", true, ""};
  const std::string fenlow = world.Agent("acme-widgets", "fenlow");
  const std::string asker = world.Session(fenlow, "/a/checkout");
  work::Answered launch = StepAnswer(asker, "launch");
  // The hold makes decideTell try the asker without asking whether it is live, which leads
  // straight to the failed write.
  launch.Task.ReservedFor = asker;
  EXPECT_EQ(toldSentence(Decide(launch)),
            "Kesh told nobody: the write to " + asker +
                ", which asked, failed: no socket; a launch step's answer is told only to the session that asked — "
                "it stays on P-2/launch.");
  work::Answered draft = TaskAnswer(asker, "fenlow");
  draft.WasDraft = true;
  EXPECT_EQ(toldSentence(Decide(draft)),
            "Kesh told nobody: the write to the session that asked (" + asker + ") failed: no socket.");
  // One attempt for each answer: neither failure is followed by a try at another session.
  EXPECT_EQ(sends.got.size(), 2u);
  EXPECT_TRUE(Held().empty());
}

TEST_F(DecideTellTest, ABuiltInsNoticeWaitsUnderItsLocalName) {
  RecordedSends sends;
  // The repository declares an agent of its own named mirel, so the
  // built-in goes by kesh-mirel there.
  world.Agent(answerScope(world.repo_a), "mirel", "/a/checkout/.kesh/agents.toml");
  // No asker and no running session of the lane, so the answer falls through to the notice, where
  // the local name matters.
  work::Answered gate = StepAnswer("", "gate");
  answerTold t = Decide(gate);
  EXPECT_EQ(t.How, "notice");
  EXPECT_EQ(t.Agent, "kesh-mirel");
  // The id is formed from the local name as well; one formed from "mirel" would belong to the
  // repository's own agent.
  EXPECT_EQ(t.Session, answerAgentID(world.repo_a, "kesh-mirel"));
  std::vector<outputs::HeldNotice> held = Held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Subject, "P-2/launch");
  EXPECT_EQ(held[0].QuestionID, 7);
}

TEST_F(DecideTellTest, ANoticeThatCannotBeWrittenIsSaidAndNothingFails) {
  RecordedSends sends;
  kesh::testing::WriteFile(dir.Sub("not-a-folder"), "x");
  // The state folder is now a plain file, so nothing can be created beneath it and the notice
  // write has to fail.
  world.cfg.StateDir = dir.Sub("not-a-folder");
  answerTold t = Decide(TaskAnswer("", "fenlow"));
  EXPECT_EQ(t.How, "none");
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(t.Why.rfind("none is running in widgets; the notice could not be written: ", 0), 0u) << t.Why;
  EXPECT_EQ(toldSentence(t).rfind("Kesh told nobody: none is running in widgets; the notice could not be written: ", 0),
            0u);
}

TEST(AnswerScope, RemoteIdsByOwnerAndNameOthersByHash) {
  EXPECT_EQ(answerScope("  "), "");
  // Owner and name are joined in lower case, so differently written forms of one remote share a
  // scope.
  EXPECT_EQ(answerScope("remote:github.com/Acme/Widgets"), "acme-widgets");
  const std::string git = answerScope("git:/src/widgets/.git");
  // An id with no remote is not spelled out in its scope; the test fixes only its length of eight
  // characters.
  EXPECT_EQ(git.size(), 8u);
  EXPECT_EQ(answerAgentID("remote:github.com/acme/widgets", " fenlow "), registry::AgentID("acme-widgets", "fenlow"));
  EXPECT_EQ(answerAgentID("", "fenlow"), "");
  EXPECT_EQ(answerAgentID("remote:github.com/acme/widgets", " "), "");
}

// The initialisers follow the field order of answerTold: Session, How, Why, Self, Other, Agent. In
// the expected texts an id is trimmed and cut to eight characters plus an ellipsis, so "ses_0123"
// stays whole and a blank agent reads "its agent".
TEST(ToldSentence, EachWayATellEnds) {
  struct Case {
    const char* name;
    answerTold t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"self", {"", "none", "x", true, false, "fenlow"}, ""},
      {"the asker, long id cut", {" ses_0123456789abcdef ", "socket", "", false, false, "fenlow"},
       "Kesh told the session that asked (ses_0123…) on its own socket."},
      {"the asker, short id whole", {"ses_0123", "queue", "", false, false, "fenlow"},
       "Kesh told the session that asked (ses_0123) on its own queue."},
      {"another session", {"ses_0123456789", "queue", "it moved", false, true, ""},
       "Kesh told its agent's running session ses_0123…, which did not ask; it moved."},
      {"a notice", {"agt_fenlow@x", "notice", "none is running in app", false, false, " fenlow "},
       "Kesh could not reach a running session of fenlow (none is running in app); it is held for fenlow's next "
       "session."},
      {"nobody", {"", "none", "the record names nothing", false, false, "fenlow"},
       "Kesh told nobody: the record names nothing."},
      {"nothing decided", {"", "", "", false, false, "fenlow"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toldSentence(c.t), c.want);
  }
}

// One answer is changed step by step, so each check differs from the one before in the field that
// should change the sentence. The first has no Step, which gives the opening sentence alone.
TEST(StepAnsweredText, SaysWhatTheAnswerDidToTheStep) {
  work::Answered a;
  const std::string head =
      "recorded on P-3/launch as a RELAY: these are your owner's words, carried by ses_b, never your own decision.";
  EXPECT_EQ(stepAnsweredText("P-3/launch", "ses_b", a), head);
  work::StepView v;
  v.Step.Kind = "launch";
  // Set together with the launch kind to show that launch wins; the next check changes only the
  // kind, and the ended sentence appears.
  v.Ended = true;
  a.Step = v;
  EXPECT_EQ(stepAnsweredText("P-3/launch", "ses_b", a),
            head + " P-3/launch is a launch step: the answer moves nothing in the plan.");
  a.Step->Step.Kind = "gate";
  EXPECT_EQ(stepAnsweredText("P-3/launch", "ses_b", a), head + " P-3/launch has ended, and what waited on it is freed.");
  a.Step->Ended = false;
  // State is reported only once Ended is false, since an ended step is described by what it freed.
  a.Step->State = "ready";
  EXPECT_EQ(stepAnsweredText("P-3/launch", "ses_b", a), head + " P-3/launch is now: ready.");
}

}  // namespace
}  // namespace kesh::worktool
