#include "topics/outputs/conflict_tells.h"

#include <gtest/gtest.h>

#include <deque>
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
#include "forge/pr_records.h"
#include "messaging/automated.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/transition_tells.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

const std::string kConflictPR = "https://github.com/acme/app/pull/12";

TEST(PRMergeConflictAsk, Parts) {
  // Spelled out here and not taken from the code, so a change of wording in prMergeConflictAsk has
  // to be made in this test as well.
  const std::string close =
      "\n\nTo fix it, bring the branch up to date with the branch it merges into: rebase it, or merge that branch "
      "into it. Resolve the conflicting files, run your checks, and push. Kesh tells you once per commit: if your "
      "next commit still conflicts, you will hear once more. When it can merge, the label in the app goes away and "
      "no message is sent.";
  // The commit is cut to seven characters, 1a2b3c4d5e to 1a2b3c4, while the six of "abcdef" below
  // stay whole.
  EXPECT_EQ(prMergeConflictAsk(kConflictPR, "1a2b3c4d5e", {{"T-4", "Fix login", "", "", ""}}, 0),
            "Pull request #12 (" + kConflictPR +
                "), which this session opened, can't be merged: GitHub says it conflicts with the branch it merges "
                "into, at commit 1a2b3c4. Kesh saw this on GitHub itself; nobody relayed it.\nIt is named on T-4 "
                "(Fix login)." + close);
  const std::string forge = "https://git.example.org/acme/app/pull/3";
  // T-1 has no title and so stands bare. Relation 1 picks the holder's wording, and a host other
  // than GitHub is called "the forge".
  EXPECT_EQ(prMergeConflictAsk(forge, "abcdef", {{"T-1", "", "", "", ""}, {"T-2", "B", "", "", ""}, {"T-3", "C", "", "", ""}}, 1),
            "Pull request #3 (" + forge +
                "), which is named on work this session holds, can't be merged: GitHub says it conflicts with the "
                "branch it merges into, at commit abcdef. Kesh saw this on the forge itself; nobody relayed it.\nIt "
                "is named on T-1, T-2 (B) and T-3 (C)." + close);
}

// Answers from its fields whatever the URL or time, so a test sets exactly who has a stake, who is
// live and whether an agent can be left a notice.
class FakeStakeholders : public ConflictStakeholders {
 public:
  Result<std::vector<kesh::work::RefTask>> TasksNamingURL(std::string_view) override { return tasks; }
  std::vector<out::PROpener> HoldersOf(const std::vector<kesh::work::RefTask>&) override { return holders; }
  std::vector<conflictReach> ResolveOpeners(const std::vector<out::PROpener>& ps, Time) override {
    std::vector<conflictReach> v;
    // One result per person in the order given, as the telling pass needs for its offsets. A
    // session outside live keeps its name but is skipped.
    for (const out::PROpener& p : ps) {
      conflictReach r;
      r.session = p.Session;
      r.live = live.contains(p.Session);
      v.push_back(r);
    }
    return v;
  }
  std::vector<out::HeldNotice> NoticesFor(const out::HeldNotice& base, const std::vector<out::PROpener>&,
                                          Time) override {
    // An empty agent gives no notice, which settles as "opener_ended"; a set one returns the base
    // notice under that agent, which settles as "notice_held".
    if (agent.empty()) return {};
    out::HeldNotice n = base;
    n.AgentID = agent;
    return {n};
  }
  std::vector<kesh::work::RefTask> tasks;
  std::vector<out::PROpener> holders;
  std::set<std::string> live;
  std::string agent;
};

class ConflictTellsTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    e_ = engine::Engine::New(Cfg());
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    st.say = [this](std::string_view line) { said_.emplace_back(line); };
    // The sender outlives the fixture and its replacement captures this, so the old one is kept
    // and put back in TearDown.
    saved_ = messaging::SendAutomated();
    messaging::SendAutomated() = [this](std::string_view, const messaging::AutomatedQuery& q, Time) {
      // Recorded before the outcome is chosen, so sent_ counts failed sends as well.
      sent_.push_back(q);
      messaging::AutomatedResult r;
      // Each queued reason fails one send with a transient error; once the queue is empty, sends
      // succeed.
      if (!failures_.empty()) {
        r.Why = failures_.front();
        r.Transient = true;
        failures_.pop_front();
        return r;
      }
      r.Sent = true;
      return r;
    };
  }
  void TearDown() override {
    messaging::SendAutomated() = saved_;
    TreeHomeTest::TearDown();
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  // Records one observed answer for the pull request, with its state and mergeability seen at the
  // same moment. A conflicting answer leaves a notice keyed by URL and head commit.
  void Answer(const std::string& state, const std::string& mergeable, const std::string& head, Time at) {
    ASSERT_TRUE(Out().Update([&](out::State& s) {
      out::PRState a;
      a.State = state;
      a.Mergeable = mergeable;
      a.HeadSHA = head;
      a.At = at;
      a.MergeableAt = at;
      out::RecordPRAnswer(s, kConflictPR, a, at);
    }));
  }
  // Makes session an opener of the pull request through a detected row, dated well before the
  // 1'900'000'000 the tests start from. The row carries no native id.
  void Opener(const std::string& session) {
    ASSERT_TRUE(Out().Update([&](out::State& s) {
      auto d = std::make_shared<out::Detected>();
      d->ID = "d-" + session;
      d->Kind = "pull_request";
      d->Ref = kConflictPR;
      d->Session = session;
      d->At = FromUnix(1'800'000'000);
      if (!s.Detected) s.Detected.emplace();
      (*s.Detected)[d->ID] = d;
      s.Mark("detected", d->ID);
    }));
  }
  const out::PRMergeConflictNotice& Notice(const std::string& head) {
    // Kept in a member because the returned reference points into the snapshot; it holds until the
    // next call. A missing key throws from at().
    snap_ = Out().Snapshot();
    return *snap_->PRMergeConflictNotices->at(kConflictPR + "#" + head);
  }
  bool Said(const std::string& line) const {
    for (const std::string& l : said_)
      if (l == line + "\n") return true;
    return false;
  }

  std::shared_ptr<const out::State> snap_;
  std::vector<std::string> said_;
  std::vector<messaging::AutomatedQuery> sent_;
  std::deque<std::string> failures_;
  messaging::SendAutomatedFunc saved_;
};

TEST_F(ConflictTellsTest, TheOpenerHearsOncePerCommit) {
  const Time t0 = FromUnix(1'900'000'000);
  Opener("ses_o");
  Answer("open", "conflicting", "1a2b3c4d5e", t0);
  FakeStakeholders people;
  people.live = {"ses_o", "ses_h"};
  people.tasks = {{"T-4", "Fix login", "", "", "ses_o"}};
  // ses_o is both opener and holder, so two messages are expected and not three, and ses_o gets
  // the opener's wording.
  people.holders = {out::PROpener{.Session = "ses_o"}, out::PROpener{.Session = "ses_h"}};
  EXPECT_EQ(TellPRMergeConflicts(*e_, &people, t0 + kMinute), 2);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].Session, "ses_o");
  EXPECT_EQ(sent_[0].Ask, prMergeConflictAsk(kConflictPR, "1a2b3c4d5e", people.tasks, 0));
  EXPECT_EQ(sent_[1].Session, "ses_h");
  EXPECT_EQ(sent_[1].Ask, prMergeConflictAsk(kConflictPR, "1a2b3c4d5e", people.tasks, 1));
  EXPECT_EQ(Notice("1a2b3c4d5e").Settled, "told");
  EXPECT_TRUE(Said("kesh: told ses_o that " + kConflictPR + " has a merge conflict at 1a2b3c4d5e"));
  // The notice is already settled, so a second pass has nothing to send.
  EXPECT_EQ(TellPRMergeConflicts(*e_, &people, t0 + 2 * kMinute), 0);

  // Mergeable, then conflicting at a new commit: told once more.
  Answer("open", "mergeable", "1a2b3c4d5e", t0 + kHour);
  Answer("open", "conflicting", "99887766", t0 + 2 * kHour);
  // With the holders gone only the opener is left, so the new commit brings one message.
  people.holders.clear();
  sent_.clear();
  EXPECT_EQ(TellPRMergeConflicts(*e_, &people, t0 + 2 * kHour), 1);
  EXPECT_EQ(Notice("99887766").Settled, "told");
}

TEST_F(ConflictTellsTest, SettlingCases) {
  const Time t0 = FromUnix(1'900'000'000);
  // state, mergeable and nowHead form the second answer, given a minute after a first one that
  // always conflicts at 1a2b3c4d5e. want is how the notice for that first commit must settle.
  struct Case {
    std::string name;
    std::string state, mergeable, nowHead;
    bool opener;
    bool live;
    std::string agent;
    std::string want;
  };
  // An answer of "unknown" doesn't undo the conflict, so the opener is still told. A moved head
  // supersedes the old notice even with no word on mergeability.
  const std::vector<Case> cases = {
      {"mergeable", "open", "mergeable", "1a2b3c4d5e", true, true, "", "superseded"},
      {"merged", "merged", "", "1a2b3c4d5e", true, true, "", "superseded"},
      {"moved head", "open", "", "ffff", true, true, "", "superseded"},
      {"unknown last open", "unknown", "", "1a2b3c4d5e", true, true, "", "told"},
      {"no opener", "open", "conflicting", "1a2b3c4d5e", false, false, "", "no_session"},
      {"opener ended", "open", "conflicting", "1a2b3c4d5e", true, false, "", "opener_ended"},
      {"held", "open", "conflicting", "1a2b3c4d5e", true, false, "agt_o", "notice_held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty state directory. The old engine must close before its files
    // are removed and the new one opens.
    ASSERT_TRUE(e_->Close());
    std::filesystem::remove_all(Cfg().StateDir);
    std::filesystem::create_directories(Cfg().StateDir);
    e_ = engine::Engine::New(Cfg());
    {
      ScanState& st = StateOf(*e_);
      std::lock_guard lock(st.mu);
      // The hook belonged to the old engine's state and has to be set again. The replaced sender
      // isn't tied to an engine and stays in place from SetUp.
      st.say = [this](std::string_view line) { said_.emplace_back(line); };
    }
    sent_.clear();
    said_.clear();
    if (c.opener) Opener("ses_o");
    Answer("open", "conflicting", "1a2b3c4d5e", t0);
    Answer(c.state, c.mergeable, c.nowHead, t0 + kMinute);
    FakeStakeholders people;
    if (c.live) people.live = {"ses_o"};
    people.agent = c.agent;
    (void)TellPRMergeConflicts(*e_, &people, t0 + 2 * kMinute);
    // Looked up under the first commit in all cases, including the one where the head moved to
    // "ffff".
    EXPECT_EQ(Notice("1a2b3c4d5e").Settled, c.want);
    EXPECT_EQ(sent_.size(), c.want == "told" ? 1u : 0u);
    EXPECT_TRUE(Said("kesh: " + kConflictPR + " merge conflict at 1a2b3c4d5e — settled " + c.want));
    if (c.want == "notice_held") {
      // Read back through a separate handle on the same directory, which shows that the notice was
      // written out and not just counted in the settle word.
      Result<out::Notices> held = out::NewNotices(Cfg().StateDir).Read();
      ASSERT_TRUE(held);
      ASSERT_EQ(held->Held.size(), 1u);
      EXPECT_EQ(held->Held[0].Kind, "pr_merge_conflict");
      EXPECT_EQ(held->Held[0].AgentID, "agt_o");
      EXPECT_EQ(held->Held[0].SHA, "1a2b3c4d5e");
    }
  }
}

// Tries goes from 0 to 1 to 2 over two passes. In the third, 2 + 1 is no longer below the limit of
// 3, so the failure is final and its reason, "busy 3", goes into the settle word.
TEST_F(ConflictTellsTest, TransientFailuresRetryTwiceThenSettleUnreachable) {
  const Time t0 = FromUnix(1'900'000'000);
  Opener("ses_o");
  Answer("open", "conflicting", "1a2b3c4d5e", t0);
  FakeStakeholders people;
  people.live = {"ses_o"};
  failures_ = {"busy 1", "busy 2", "busy 3"};
  EXPECT_EQ(TellPRMergeConflicts(*e_, &people, t0 + kMinute), 0);
  EXPECT_EQ(Notice("1a2b3c4d5e").Tries, 1);
  EXPECT_EQ(Notice("1a2b3c4d5e").Settled, "");
  EXPECT_TRUE(Said("kesh: could not tell ses_o that " + kConflictPR + " has a merge conflict (try 1 of 3): busy 1"));
  (void)TellPRMergeConflicts(*e_, &people, t0 + 2 * kMinute);
  EXPECT_EQ(Notice("1a2b3c4d5e").Tries, 2);
  (void)TellPRMergeConflicts(*e_, &people, t0 + 3 * kMinute);
  EXPECT_EQ(Notice("1a2b3c4d5e").Settled, "unreachable: busy 3");
  // One attempt per pass, all three failed.
  EXPECT_EQ(sent_.size(), 3u);
}

// Null stakeholders end the call before any notice is looked at, so the pending one stays
// unsettled for a later pass.
TEST_F(ConflictTellsTest, NoStakeholdersNothingTold) {
  Opener("ses_o");
  Answer("open", "conflicting", "1a2b3c4d5e", FromUnix(1'900'000'000));
  EXPECT_EQ(TellPRMergeConflicts(*e_, nullptr, FromUnix(1'900'000'100)), 0);
  EXPECT_EQ(Notice("1a2b3c4d5e").Settled, "");
}

// The work's refs: the given tasks name every pull request.
class ConflictLedger : public kesh::work::RefLedger {
 public:
  Result<bool> RecordRefState(const Context&, std::string_view, kesh::work::RefStateChange) override { return false; }
  Result<kesh::work::AttemptedTask> TaskAttemptedAt(const Context&, std::string_view, Time, const kesh::work::Ref&) override {
    return kesh::work::AttemptedTask{};
  }
  Result<std::vector<kesh::work::RefTask>> TasksByRef(const Context&, const kesh::work::Ref&) override {
    // Setting err makes the task read fail; otherwise the same tasks come back for whichever ref
    // is asked about.
    if (err) return Fail(Code::kIoError, *err);
    return tasks;
  }
  std::vector<kesh::work::RefTask> tasks;
  std::optional<std::string> err;
};

// The installed slot, over the engine's registry and the work's refs.
class InstalledConflictTellsTest : public ConflictTellsTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, since it creates the engine the slot and ledger hook are
    // installed on.
    ConflictTellsTest::SetUp();
    InstallPRMergeConflictTells(*e_);
    TransitionTellState& st = TransitionTellStateOf(*e_);
    std::lock_guard lock(st.mu);
    // Hands out a pointer to a fixture member, so the hook is good only while the fixture lives.
    st.ledger = [this] { return &ledger_; };
  }
  // Writes a session that started an hour before last, and ends it at last when ended is set. An
  // empty agent leaves the session without one.
  void Put(const std::string& id, const std::string& native, const std::string& agent, Time last, bool ended) {
    ASSERT_TRUE(e_->Reg()->Model().Update([&](registry::State& s) {
      // An agent is added only once, so two sessions can share it, as ses_o and ses_h do below.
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
      ses.NativeID = native;
      ses.Runtime = "claude_code";
      ses.StartedAt = last - kHour;
      ses.LastEventAt = last;
      if (ended) ses.EndedAt = last;
      s.PutSession(ses);
      s.Touch(ses.ID);
    }));
    e_->Reg()->Model().Invalidate();
  }
  // Relies on the merge-conflict telling being the second slot; a change to the slot order would
  // have this run another telling.
  void Tick(Time now) { TellSlots(*e_).at(1)(now); }
  ConflictLedger ledger_;
};

TEST_F(InstalledConflictTellsTest, TheLiveOpenerAndHolderAreReachedThroughTheRegistry) {
  const Time t0 = FromUnix(1'900'000'000);
  Put("ses_o", "nat-o", "agt_b", t0, false);
  Put("ses_h", "nat-h", "agt_b", t0, false);
  Opener("ses_o");
  // LeasedTo is what makes ses_h a holder of T-4.
  ledger_.tasks = {{.ID = "T-4", .Title = "Fix login", .LeasedTo = "ses_h"}};
  Answer("open", "conflicting", "1a2b3c4d5e", t0);
  Tick(t0 + kMinute);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].Session, "ses_o");
  // The detected row names only the session, so this native id and the runtime can only have come
  // from the registry.
  EXPECT_EQ(sent_[0].Native, "nat-o");
  EXPECT_EQ(sent_[0].Runtime, "claude_code");
  EXPECT_EQ(sent_[0].Ask, prMergeConflictAsk(kConflictPR, "1a2b3c4d5e", ledger_.tasks, 0));
  EXPECT_EQ(sent_[1].Session, "ses_h");
  EXPECT_EQ(sent_[1].Native, "nat-h");
  EXPECT_EQ(sent_[1].Ask, prMergeConflictAsk(kConflictPR, "1a2b3c4d5e", ledger_.tasks, 1));
  EXPECT_EQ(Notice("1a2b3c4d5e").Settled, "told");
}

// Two things at once: the failed task read is said but doesn't stop the pass, and the opener,
// whose session has ended, is left a notice through its agent.
TEST_F(InstalledConflictTellsTest, AnEndedOpenerGetsANoticeForItsAgentAndAFailedReadOnlySaysSo) {
  const Time t0 = FromUnix(1'900'000'000);
  Put("ses_o", "nat-o", "agt_b", t0 - kHour, true);
  Opener("ses_o");
  ledger_.err = "disk gone";
  Answer("open", "conflicting", "1a2b3c4d5e", t0);
  Tick(t0 + kMinute);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(Notice("1a2b3c4d5e").Settled, "notice_held");
  EXPECT_TRUE(Said("kesh: " + kConflictPR + " merge conflict: reading which tasks name it: disk gone"));
  auto held = out::NewNotices(e_->Config().StateDir).Read();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_EQ(held->Held.size(), 1u);
  EXPECT_EQ(held->Held[0].AgentID, "agt_b");
  EXPECT_EQ(held->Held[0].Kind, "pr_merge_conflict");
  // Taken from the ended session's registry row, which is still found after the session is over.
  EXPECT_EQ(held->Held[0].OpenedByNative, "nat-o");
}

}  // namespace
}  // namespace kesh::topics::outputs
