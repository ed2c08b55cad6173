/*
 * Checks how held notices are built, matched and delivered, the last over a real engine and notice
 * store in a temporary state folder. The plain tests call noticesFor and noticeDeliverable on
 * hand-made openers and sessions. The fixture replaces the global automated sender with a recorder
 * that can fail or run a hook in mid-send, so tests can look at the store before, during and after
 * a delivery. Its tests open the engine first, then add sessions and notices, and pass explicit
 * times in place of waiting.
 */
#include "topics/outputs/held_notices.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/testing/tree_home.h"
#include "messaging/automated.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

const Time kHeldT0 = FromUnix(1'800'000'000);

std::string HeldPR(int n) { return "https://github.com/octo/app/pull/" + std::to_string(n); }

// Leaves the agent, the number and the opener fields unset, since noticesFor has to fill them in.
out::HeldNotice HeldBase(int n, Time seen) {
  out::HeldNotice h;
  h.Kind = "pr_state";
  h.URL = HeldPR(n);
  h.From = "open";
  h.To = "merged";
  h.At = seen;
  h.Seen = seen;
  return h;
}

// An empty agent leaves the registry record null, which stands for an opener the registry does not
// know.
opener HeldOpener(const std::string& id, const std::string& native, const std::string& agent, Time started) {
  opener o;
  o.op.Session = id;
  o.op.Native = native;
  // One minute after the start, so a notice that took the opening time for the session's start
  // would fail the comparison.
  o.op.At = started + kMinute;
  o.id = id;
  if (!agent.empty()) {
    registry::Session s;
    s.ID = id;
    s.AgentID = agent;
    s.NativeID = native;
    s.StartedAt = started;
    o.rs = std::make_shared<const registry::Session>(s);
  }
  return o;
}

// Four openers give two notices: two share agt_builder, one has no record, and one belongs to
// agt_other.
TEST(NoticesFor, OneNoticePerAgentWithEveryOpenerAndTheLatestStart) {
  std::vector<opener> openers = {HeldOpener("ses_a", "nat-a", "agt_builder", kHeldT0 - 3 * kHour),
                                 HeldOpener("ses_b", "nat-b", "agt_builder", kHeldT0 - 2 * kHour),
                                 HeldOpener("ses_c", "nat-c", "", kHeldT0 - kHour),
                                 HeldOpener("ses_d", "", "agt_other", kHeldT0 - 4 * kHour)};
  // Makes the session named in op differ from the opener's id, so both must appear in the identity
  // list.
  openers[1].op.Session = "ses_b_named";
  std::vector<out::HeldNotice> got = noticesFor(HeldBase(42, kHeldT0), openers, kHeldT0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AgentID, "agt_builder");
  EXPECT_EQ(got[0].Number, "42");
  EXPECT_EQ(got[0].OpenedBySession, "ses_a");
  EXPECT_EQ(got[0].OpenedByNative, "nat-a");
  // The later of the two builder starts wins, while the opener fields above stay those of ses_a.
  EXPECT_EQ(got[0].OpenerStarted, kHeldT0 - 2 * kHour);
  EXPECT_EQ(got[0].Created, kHeldT0);
  // Ids that occur twice for an opener are listed once, in order of first sight. ses_c is present
  // although it has no record, and ses_d adds no native entry because its native id is empty.
  const std::vector<out::NoticeOpener> all = {
      {.Session = "ses_a"}, {.Native = "nat-a"}, {.Session = "ses_b"}, {.Session = "ses_b_named"},
      {.Native = "nat-b"},  {.Session = "ses_c"}, {.Native = "nat-c"}, {.Session = "ses_d"}};
  EXPECT_EQ(got[0].Openers, all);
  EXPECT_EQ(got[1].AgentID, "agt_other");
  EXPECT_EQ(got[1].OpenerStarted, kHeldT0 - 4 * kHour);
}

// The notice under test has two builder openers, so its OpenerStarted is two hours before the
// fixed time.
TEST(NoticeDeliverable, NeverToAnotherAgentAnOpenerOrAnOlderSession) {
  std::vector<opener> openers = {HeldOpener("ses_a", "nat-a", "agt_builder", kHeldT0 - 3 * kHour),
                                 HeldOpener("ses_b", "nat-b", "agt_builder", kHeldT0 - 2 * kHour)};
  const out::HeldNotice n = noticesFor(HeldBase(42, kHeldT0), openers, kHeldT0).at(0);
  struct Case {
    const char* name;
    std::string id, native, agent;
    Time started;
    bool want;
  };
  // Each refusal case differs from the accepted one in a single respect. 150 minutes lies between
  // the two opener starts, which shows that the later one counts, and a start equal to it is
  // refused too, so the comparison is strict.
  const std::vector<Case> cases = {
      {"next session", "ses_n", "nat-n", "agt_builder", kHeldT0 - kHour, true},
      {"another agent", "ses_n", "nat-n", "agt_other", kHeldT0 - kHour, false},
      {"opener by id", "ses_a", "nat-x", "agt_builder", kHeldT0 - kHour, false},
      {"opener by native id", "ses_x", "nat-b", "agt_builder", kHeldT0 - kHour, false},
      {"started before the later opener", "ses_n", "nat-n", "agt_builder", kHeldT0 - 150 * kMinute, false},
      {"started with the later opener", "ses_n", "nat-n", "agt_builder", kHeldT0 - 2 * kHour, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry::Session s;
    s.ID = c.id;
    s.AgentID = c.agent;
    s.NativeID = c.native;
    s.StartedAt = c.started;
    EXPECT_EQ(noticeDeliverable(n, c.id, s, kHeldT0), c.want);
  }
  out::HeldNotice refused = n;
  refused.Refused = {"ses_n"};
  registry::Session s;
  s.AgentID = "agt_builder";
  s.StartedAt = kHeldT0 - kHour;
  // The record is the same in both checks; only the id passed in differs, and the refusal list is
  // matched against that.
  EXPECT_FALSE(noticeDeliverable(refused, "ses_n", s, kHeldT0));
  EXPECT_TRUE(noticeDeliverable(refused, "ses_m", s, kHeldT0));
}

// The engine over a temp state folder with a recorder for the sends.
class HeldNoticesTest : public engine::TreeHomeTest {
 protected:
  // The sender is global to the process, so the earlier one is saved here and put back in
  // TearDown. Otherwise later tests would call a lambda that points to a destroyed fixture.
  void SetUp() override {
    TreeHomeTest::SetUp();
    savedSend_ = messaging::SendAutomated();
    messaging::SendAutomated() = [this](std::string_view, const messaging::AutomatedQuery& q, Time) {
      // Recorded before the failure check, so sent_ counts attempts and not successes.
      sent_.push_back(q);
      if (during_) {
        // The hook is moved out before it runs because it may deliver again and reach this sender,
        // which would otherwise call it without end.
        std::function<void()> once = std::move(during_);
        during_ = nullptr;
        once();
      }
      if (!fail_.empty()) return messaging::AutomatedResult{.Why = fail_, .Transient = true};
      return messaging::AutomatedResult{.Sent = true, .Channel = "socket"};
    };
  }
  void TearDown() override {
    messaging::SendAutomated() = savedSend_;
    TreeHomeTest::TearDown();
  }
  // With an end after four hours of silence, a quiet session, last heard from ten hours ago,
  // counts as ended, while one heard from at the fixed time is live.
  config::Config HeldCfg() {
    config::Config c = Cfg();
    c.EndAfter = 4 * kHour;
    return c;
  }
  void Open() {
    e_ = engine::Engine::New(HeldCfg());
    InstallHeldNotices(*e_);
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    // Collects the lines the pass would report, so tests can compare them word for word.
    st.say = [this](std::string_view line) { said_.emplace_back(line); };
  }
  // A session of agent; a quiet one counts as ended though it has no end.
  void Session(const std::string& id, const std::string& agent, Time started, bool ended = false,
               bool quiet = false) {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      // The agent is added once, with its first session. Only agt_builder gets a name, the one
      // expected at the start of the delivered lines.
      if (s.FindAgent(agent) == nullptr) {
        registry::Agent a;
        a.ID = agent;
        a.Name = agent == "agt_builder" ? "builder" : "";
        s.PutAgent(a);
        s.Touch(agent);
      }
      registry::Session ses;
      ses.ID = id;
      ses.AgentID = agent;
      ses.NativeID = "nat-" + id;
      ses.Runtime = "claude_code";
      ses.StartedAt = started;
      ses.LastEventAt = quiet ? kHeldT0 - 10 * kHour : kHeldT0;
      if (ended) ses.EndedAt = kHeldT0 - kMinute;
      s.PutSession(ses);
      s.Touch(ses.ID);
    });
    ASSERT_TRUE(st) << st.error().text();
    e_->Reg()->Model().Invalidate();
  }
  void Hold(const out::HeldNotice& n) {
    Status st = out::NewNotices(Cfg().StateDir).Update(kHeldT0, [&](out::Notices& set) {
      out::HoldNotice(set, n, kHeldT0);
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // An opener start five hours back is older than the sessions these tests add, so age alone does
  // not rule any of them out.
  out::HeldNotice ForBuilder(int n, Time seen) {
    out::HeldNotice h = HeldBase(n, seen);
    h.AgentID = "agt_builder";
    h.Number = std::to_string(n);
    h.OpenerStarted = kHeldT0 - 5 * kHour;
    h.Created = kHeldT0;
    return h;
  }
  // Reads the file through a new store object, so the result is what was written and not what a
  // deliverer remembers.
  out::Notices Notices() {
    Result<out::Notices> n = out::NewNotices(Cfg().StateDir).Read();
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : out::Notices{};
  }
  // Runs every slot of the tick, which also proves that InstallHeldNotices filled its own.
  void Tick(Time now) {
    for (const auto& tell : TellSlots(*e_)) tell(now);
  }

  messaging::SendAutomatedFunc savedSend_;
  std::vector<messaging::AutomatedQuery> sent_;
  std::string fail_;
  std::function<void()> during_;
  std::vector<std::string> said_;
  kesh::testing::ScopedEnv env_;
};

// Each case sets up two builder sessions and names the one that must receive: the newest start,
// the smaller id on a tie, or the older session when the newest has gone quiet or recorded its
// end.
TEST_F(HeldNoticesTest, TheTickGivesTheNewestLiveSessionAllItsAgentsNotices) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, Time, bool, bool>> sessions;  // id, start, ended, quiet
    std::string want;
  };
  const std::vector<Case> cases = {
      {"newest", {{"ses_old", kHeldT0 - 3 * kHour, false, false}, {"ses_new", kHeldT0 - kHour, false, false}},
       "ses_new"},
      {"equal starts", {{"ses_b", kHeldT0 - kHour, false, false}, {"ses_a", kHeldT0 - kHour, false, false}},
       "ses_a"},
      {"newest has ended", {{"ses_old", kHeldT0 - 3 * kHour, false, false}, {"ses_new", kHeldT0 - kHour, false, true}},
       "ses_old"},
      {"newest recorded its end", {{"ses_old", kHeldT0 - 3 * kHour, false, false},
                                   {"ses_new", kHeldT0 - kHour, true, false}},
       "ses_old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so sessions and spent notices of the case before
    // cannot affect the choice.
    std::filesystem::remove_all(Cfg().StateDir);
    std::filesystem::create_directories(Cfg().StateDir);
    Open();
    sent_.clear();
    said_.clear();
    for (const auto& [id, at, ended, quiet] : c.sessions) Session(id, "agt_builder", at, ended, quiet);
    // Newer than the builder's sessions but of another agent, so a choice by start time alone
    // would pick it wrongly.
    Session("ses_other", "agt_other", kHeldT0 - 10 * kMinute);
    Hold(ForBuilder(3, kHeldT0 - 10 * kMinute));
    Hold(ForBuilder(1, kHeldT0 - 30 * kMinute));
    Hold(ForBuilder(2, kHeldT0 - 20 * kMinute));
    Tick(kHeldT0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].Session, c.want);
    EXPECT_EQ(sent_[0].Native, "nat-" + c.want);
    EXPECT_EQ(sent_[0].Runtime, "claude_code");
    EXPECT_FALSE(sent_[0].Ended);
    std::istringstream lines(sent_[0].Ask);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 3u) << sent_[0].Ask;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(got[i].starts_with("Since builder last ran: pull request #" + std::to_string(i + 1) + " "))
          << got[i];
    }
    EXPECT_EQ(said_, std::vector<std::string>{"kesh: gave " + c.want + " 3 held notice(s)\n"});
    const out::Notices left = Notices();
    EXPECT_TRUE(left.Held.empty());
    EXPECT_EQ(left.Spent.size(), 3u);
    // A later tick must send nothing, since the notices are now spent.
    Tick(kHeldT0 + kMinute);
    EXPECT_EQ(sent_.size(), 1u);
    // The engine is closed before the next case deletes the folder it works in.
    ASSERT_TRUE(e_->Close());
    e_.reset();
  }
}

// ses_01 is the newer session, so it is tried first. Its failure is recorded on the notice, the
// reservation is cleared, and one second later ses_00 receives the same notice.
TEST_F(HeldNoticesTest, AFailedSendRefusesThatSessionOnlyAndRefusalsStopAtTwenty) {
  Open();
  Session("ses_01", "agt_builder", kHeldT0 - kHour);
  Session("ses_00", "agt_builder", kHeldT0 - 2 * kHour);
  Hold(ForBuilder(7, kHeldT0));
  fail_ = "the session's channel is busy";
  EXPECT_EQ(DeliverHeldNotices(*e_, kHeldT0), 0);
  EXPECT_EQ(said_, std::vector<std::string>{"kesh: could not give ses_01 its held notices: the session's channel is "
                                            "busy\n"});
  out::Notices n = Notices();
  ASSERT_EQ(n.Held.size(), 1u);
  EXPECT_EQ(n.Held[0].Refused, std::vector<std::string>{"ses_01"});
  EXPECT_EQ(n.Held[0].ReservedBy, "");
  fail_.clear();
  EXPECT_EQ(DeliverHeldNotices(*e_, kHeldT0 + kSecond), 1);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].Session, "ses_00");

  Hold(ForBuilder(8, kHeldT0));
  // Adds ses_02 to ses_23, each starting one second after the one before, which makes 24 sessions
  // able to take notice 8.
  for (int i = 2; i < 24; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "ses_%02d", i);
    Session(id, "agt_builder", kHeldT0 - kHour + i * kSecond);
  }
  fail_ = "no";
  // One failing pass per session: without the limit the notice would gather 24 refusals, but it
  // ends with 20.
  for (int i = 0; i < 24; ++i) (void)DeliverHeldNotices(*e_, kHeldT0 + (i + 2) * kSecond);
  n = Notices();
  ASSERT_EQ(n.Held.size(), 1u);
  EXPECT_EQ(n.Held[0].Refused.size(), 20u);
}

TEST_F(HeldNoticesTest, AReservedNoticeIsOfferedToNobodyElseUntilItLapses) {
  Open();
  Session("ses_a", "agt_builder", kHeldT0 - kHour);
  Hold(ForBuilder(5, kHeldT0));
  // Starts at -1, so the later check for 0 also proves that the hook ran.
  int second = -1;
  during_ = [&] {
    // Another deliverer over the same files while the first one sends.
    second = DeliverHeldNotices(*e_, kHeldT0 + kSecond);
  };
  EXPECT_EQ(DeliverHeldNotices(*e_, kHeldT0), 1);
  EXPECT_EQ(second, 0);
  // One send in total: the nested delivery found the notice reserved and did not reach the sender.
  EXPECT_EQ(sent_.size(), 1u);
}

// The deliverer dies between reserving and spending: the notice waits out
// the reservation and is then given.
TEST_F(HeldNoticesTest, ADeliverKilledBetweenReserveAndSpendLosesNothing) {
  const config::Config cfg = HeldCfg();
  // Forked before any engine thread exists in this process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child builds the engine and the state, then exits inside the sender, after the reservation
  // is on disk and before it can be spent or released.
  if (pid == 0) {
    Open();
    Session("ses_a", "agt_builder", kHeldT0 - kHour);
    Hold(ForBuilder(5, kHeldT0));
    messaging::SendAutomated() = [](std::string_view, const messaging::AutomatedQuery&, Time) {
      ::_exit(7);
      // Not reached; it gives the lambda its return type.
      return messaging::AutomatedResult{};
    };
    (void)DeliverHeldNotices(*e_, kHeldT0);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Code 7 comes only from the sender; 1 would mean that the delivery returned without sending.
  ASSERT_EQ(WEXITSTATUS(status), 7);
  out::Notices n = Notices();
  ASSERT_EQ(n.Held.size(), 1u);
  EXPECT_EQ(n.Held[0].ReservedBy, "ses_a");

  Open();
  // The two passes lie one second on either side of the 300 s reservation, counted from the
  // child's pass at the fixed time: at 299 the notice is still taken, at 301 it is free.
  EXPECT_EQ(DeliverHeldNotices(*e_, kHeldT0 + 299 * kSecond), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(DeliverHeldNotices(*e_, kHeldT0 + 301 * kSecond), 1);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].Session, "ses_a");
  EXPECT_TRUE(Notices().Held.empty());
}

// The whole file is compared, because a refusal or reservation written to it would leave the
// notice held and so escape a check of the list alone.
TEST_F(HeldNoticesTest, MessagingOffGivesNothingAndLeavesTheFile) {
  Open();
  Session("ses_a", "agt_builder", kHeldT0 - kHour);
  Hold(ForBuilder(5, kHeldT0));
  auto bytes = [&] {
    std::ifstream f(out::NewNotices(Cfg().StateDir).path());
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string before = bytes();
  env_.Set("KESH_MESSAGING", "off");
  EXPECT_EQ(DeliverHeldNotices(*e_, kHeldT0), 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(bytes(), before);
}

}  // namespace
}  // namespace kesh::topics::outputs
