/*
 * Drives ownMerges, oneGroup, mergedKey and completeOne against an in-memory state and a fake work
 * store. The fixture puts a say callback and a work seam on the engine, so a test fills s_ with
 * pull requests and fakes_ with hand-offs, then compares the lines said and the calls recorded.
 * Try counts and said-once warnings live in the engine's memo, not in a pass, which is why tests
 * repeat passes on one engine. A test that calls completeOne without going through Own() has to
 * publish s_ itself first.
 */
#include "topics/outputs/merge_complete.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/testing/tree_home.h"
#include "outputs/state/records.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

// The fixture's helpers offset from this instant: a hand-off starts 1 hour before it, its pull
// request is created at it, the merge comes 30 minutes after, the forge's answer 1 hour after and
// Own() reads 2 hours after.
const Time kMT0 = FromUnix(1'800'000'000);
constexpr const char* kMRepo = "remote:github.com/acme/app";

std::string MPR(int n) { return "https://github.com/acme/app/pull/" + std::to_string(n); }

// The work store's side, answering as told and recording what was asked.
class MergeFakes : public FoldStore, public kesh::work::MergeCompleter, public kesh::work::GroupReader {
 public:
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context&, const std::vector<std::string>&) override {
    // No session has attempts here; hand-offs reach the code through HandedOffBranches instead.
    return std::map<std::string, std::vector<kesh::work::HeldAttempt>>{};
  }
  Status RecordTouched(const Context&, std::string_view task, const std::vector<std::string>&,
                       const std::vector<kesh::work::Ref>& refs, std::string_view source, Time) override {
    // The error is checked before anything is noted, so recorded lists successful records only.
    if (recordErr) return Fail(Code::kIoError, *recordErr);
    // at(0) throws when no ref is passed, so a call without one fails the test. An entry reads
    // like "T-5 42 session".
    recorded.push_back(std::string(task) + " " + refs.at(0).ID + " " + std::string(source));
    return Ok();
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context&) override { return branches; }
  Result<std::optional<kesh::work::Task>> CompleteByMerge(const Context&, std::string_view task,
                                                    const kesh::work::RefStateChange& c) override {
    // Noted before the error check, unlike RecordTouched: changes counts failed attempts too, and
    // the give-up test counts tries by it.
    changes.push_back(c);
    if (completeErr) return Fail(Code::kIoError, *completeErr);
    // A second completion of one task succeeds but returns no task, so a caller can tell "already
    // done" from both a failure and a fresh completion.
    if (done.contains(std::string(task))) return std::optional<kesh::work::Task>();
    done.insert(std::string(task));
    kesh::work::Task t;
    t.ID = std::string(task);
    return std::optional<kesh::work::Task>(t);
  }
  Result<kesh::work::Groups> GroupsOf(const Context&, const std::vector<std::string>&) override {
    if (groupsErr) return Fail(Code::kIoError, *groupsErr);
    return groups;
  }
  std::vector<kesh::work::HandedOffBranch> branches;
  kesh::work::Groups groups;
  std::vector<std::string> recorded;
  std::vector<kesh::work::RefStateChange> changes;
  std::set<std::string> done;
  // Unset means the call succeeds; a set text becomes the error and turns up in the lines said.
  std::optional<std::string> recordErr, completeErr, groupsErr;
};

class MergeCompleteTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    e_ = engine::Engine::New(Cfg());
    {
      ScanState& st = StateOf(*e_);
      std::lock_guard lock(st.mu);
      st.say = [this](std::string_view line) { said_.emplace_back(line); };
    }
    MergeMemoOf(*e_).work = [this] {
      // mc and groups are bare pointers into the object that fold shares, so fakes_ has to outlive
      // their use.
      return MergeWork{.fold = fakes_, .mc = fakes_.get(), .groups = fakes_.get()};
    };
  }
  // A pull request from branch of the app, in state.
  void PR(int n, const std::string& branch, const std::string& state, const std::string& spelling = "") {
    // A spelling replaces the usual link as the map key, so one pull request can be entered under
    // two texts.
    const std::string url = spelling.empty() ? MPR(n) : spelling;
    if (!s_.PRDiscoveries) s_.PRDiscoveries.emplace();
    if (!s_.PRs) s_.PRs.emplace();
    out::PRDiscovery d;
    d.RepositoryID = kMRepo;
    // The head repository equals the base one, so the pull request does not come from a fork.
    d.HeadRepositoryID = kMRepo;
    d.Head = branch;
    d.CreatedAt = kMT0;
    (*s_.PRDiscoveries)[url] = std::make_shared<const out::PRDiscovery>(d);
    out::PRState a;
    a.URL = url;
    a.State = state;
    a.At = kMT0 + kHour;
    // Only a merged answer gets a change time and commit. The change time differs from At so that
    // a test can tell which of the two was used.
    if (state == "merged") {
      a.ChangedAt = kMT0 + 30 * kMinute;
      a.MergeCommit = "1a2b3c4d5e";
    }
    (*s_.PRs)[url] = std::make_shared<const out::PRState>(a);
  }
  // With recorded false the hand-off carries no ref, which makes ownMerges record the pull request
  // itself.
  void Handoff(const std::string& task, const std::string& branch, const std::string& session,
               bool recorded = true, int pr = 42) {
    kesh::work::HandedOffBranch b;
    b.TaskID = task;
    b.Repository = kMRepo;
    b.Branch = branch;
    b.FirstStartedAt = kMT0 - kHour;
    b.Session = session;
    // Padded on purpose: tests expect "ses_asker", so the blanks must be trimmed on the way.
    b.HeldFor = " ses_asker ";
    if (recorded) b.Refs.push_back({.Kind = "pull_request", .Repo = "github.com/acme/app",
                                    .ID = std::to_string(pr), .Source = "session"});
    fakes_->branches.push_back(b);
  }
  std::map<std::string, ownMerge> Own() {
    out::Publish(s_);
    auto got = ownMerges(*e_, &s_, kMT0 + 2 * kHour);
    EXPECT_TRUE(got);
    // An unset result has already failed the expectation above; the empty map lets the caller's
    // remaining checks run without dereferencing nothing.
    return got ? *got : std::map<std::string, ownMerge>{};
  }
  out::State s_ = out::State{};
  std::shared_ptr<MergeFakes> fakes_ = std::make_shared<MergeFakes>();
  std::vector<std::string> said_;
};

// T-1 has 42 merged and 43 closed, and the closed one does not count, so 42 is its own. T-4 has 50
// merged and 51 open, which makes two, so it gets none. T-6 has 60 under two spellings, which
// count as one. Three passes yield a single warning.
TEST_F(MergeCompleteTest, TheOwnPullRequestIsTheOneNotClosedAndSaysOnceWhenThereAreTwo) {
  PR(42, "feat/a", "merged");
  PR(43, "feat/a", "closed");
  PR(50, "feat/b", "merged");
  PR(51, "feat/b", "open");
  PR(60, "feat/c", "merged");
  PR(60, "feat/c", "merged", "https://github.com/ACME/app/pull/60");
  Handoff("T-1", "feat/a", "ses_1");
  Handoff("T-4", "feat/b", "ses_2");
  Handoff("T-6", "feat/c", "ses_3", true, 60);
  for (int pass = 0; pass < 3; ++pass) {
    std::map<std::string, ownMerge> own = Own();
    ASSERT_TRUE(own.contains("T-1"));
    EXPECT_EQ(own["T-1"].ref.ID, "42");
    EXPECT_EQ(own["T-1"].heldFor, "ses_asker");
    EXPECT_TRUE(own["T-1"].names("https://GITHUB.com/acme/app/pull/42"));
    EXPECT_FALSE(own.contains("T-4"));
    EXPECT_TRUE(own.contains("T-6"));
  }
  EXPECT_EQ(said_, std::vector<std::string>{"kesh: T-4 names 2 pull requests as its own; Kesh completes it on none\n"});
}

TEST_F(MergeCompleteTest, NoMergedCandidateLeavesTheHandoffReadInPlace) {
  PR(42, "feat/a", "open");
  Handoff("T-1", "feat/a", "ses_1");
  auto read = std::make_shared<HandoffRead>(HandoffRead{.list = fakes_->branches, .done = true});
  StateOf(*e_).scanHandoffs.store(read);
  EXPECT_TRUE(Own().empty());
  // Shared pointers compare by identity, so this proves the very same read is still there to be
  // taken, not an equal copy.
  EXPECT_EQ(TakeHandoffs(*e_), read);
}

TEST(OneGroup, GroupsBySessionClaimOrEndedPartner) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> handedBy;
    kesh::work::Groups groups;
    bool want;
  };
  // A claim is needed for every true case. Tasks of one session that claimed each other form a
  // group; tasks of two sessions do so through the shared partner T-9 only once T-9 is listed in
  // Ended.
  const std::vector<Case> cases = {
      {"one session, claimed together", {{"T-1", "s"}, {"T-2", "s"}}, {.Of = {{"T-1", {"T-2"}}, {"T-2", {"T-1"}}}},
       true},
      {"two sessions, never claimed", {{"T-1", "s"}, {"T-2", "t"}}, {}, false},
      {"one session, no claim", {{"T-1", "s"}, {"T-2", "s"}}, {}, false},
      {"two sessions, ended partner", {{"T-1", "s"}, {"T-2", "t"}},
       {.Of = {{"T-1", {"T-9"}}, {"T-2", {"T-9"}}}, .Ended = {"T-9"}}, true},
      {"two sessions, open partner", {{"T-1", "s"}, {"T-2", "t"}}, {.Of = {{"T-1", {"T-9"}}, {"T-2", {"T-9"}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [after, one] = oneGroup({"T-1", "T-2"}, c.groups, c.handedBy);
    EXPECT_EQ(one, c.want);
    // Only the first case gets here: the other true one has an ended partner, and its after list
    // is not checked.
    if (one && !c.groups.Of.empty() && c.groups.Ended.empty()) {
      EXPECT_EQ(after["T-1"], std::vector<std::string>{"T-2"});
    }
  }
}

TEST_F(MergeCompleteTest, SharedPullRequestsCompleteOnlyAsOneGroup) {
  PR(42, "feat/a", "merged");
  Handoff("T-1", "feat/a", "ses_1");
  Handoff("T-2", "feat/a", "ses_2");
  for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(Own().empty());
  EXPECT_EQ(said_, std::vector<std::string>{"kesh: " + MPR(42) +
                                            " is joined by 2 handed-off tasks (T-1, T-2); Kesh completes none of "
                                            "them on its merge\n"});
  // The claims and the common session are set together, which turns the two hand-offs into the
  // first case of the table above.
  fakes_->groups.Of = {{"T-1", {"T-2"}}, {"T-2", {"T-1"}}};
  fakes_->branches[1].Session = "ses_1";
  std::map<std::string, ownMerge> own = Own();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own["T-1"].after, std::vector<std::string>{"T-2"});

  said_.clear();
  // A failed group read completes nothing, even for tasks that formed a group a moment ago, and is
  // told once over two passes.
  fakes_->groupsErr = "locked";
  EXPECT_TRUE(Own().empty());
  EXPECT_TRUE(Own().empty());
  EXPECT_EQ(said_, std::vector<std::string>{"kesh: reading the groups of the pull requests several hand-offs share: "
                                            "locked; Kesh completes none of their tasks this pass\n"});
}

TEST_F(MergeCompleteTest, RecordsTheOwnPullRequestFirstAndGivesUpAfterThreeTries) {
  PR(42, "feat/a", "merged");
  Handoff("T-5", "feat/a", "ses_1", false);
  std::map<std::string, ownMerge> own = Own();
  ASSERT_TRUE(own.contains("T-5"));
  EXPECT_EQ(fakes_->recorded, std::vector<std::string>{"T-5 42 session"});

  mergePass p{.mc = fakes_.get(), .own = own, .st = &s_};
  auto [done, ok] = completeOne(*e_, Context::Background(), p, "T-5");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->heldFor, "ses_asker");
  ASSERT_EQ(fakes_->changes.size(), 1u);
  // The merge's own change time is used, not the answer's At, which is 30 minutes later.
  EXPECT_EQ(fakes_->changes[0].At, kMT0 + 30 * kMinute);
  EXPECT_EQ(fakes_->changes[0].ObservedBy, "GitHub");
  EXPECT_EQ(fakes_->changes[0].URL, MPR(42));
  EXPECT_EQ(said_.back(), "kesh: T-5 is completed by Kesh — " + done->line + "\n");
  // The commit is cut to seven characters: "1a2b3c4d5e" becomes "1a2b3c4".
  EXPECT_NE(done->line.find("(1a2b3c4)"), std::string::npos) << done->line;

  said_.clear();
  fakes_->recordErr = "disk full";
  // The fake never adds the ref to the hand-off, so each pass needs to record again. Pass 1 says
  // the first line, pass 2 is silent, pass 3 gives up and pass 4 adds nothing.
  for (int pass = 0; pass < 4; ++pass) EXPECT_FALSE(Own().contains("T-5"));
  EXPECT_EQ(said_, (std::vector<std::string>{
                       "kesh: could not record " + MPR(42) + " as T-5's own pull request: disk full (try 1 of 3)\n",
                       "kesh: gave up recording " + MPR(42) +
                           " as T-5's own pull request after 3 tries; a session completes it\n"}));
}

// Each task names the other as its predecessor, so following the lists without a guard would not
// end. The call for A reports false, yet both tasks end up in p.completed.
TEST_F(MergeCompleteTest, AMutualAfterLoopCompletesBothOnce) {
  PR(42, "feat/a", "merged");
  const kesh::work::Ref ref{.Kind = "pull_request", .Repo = "github.com/acme/app", .ID = "42"};
  out::Publish(s_);
  mergePass p{.mc = fakes_.get(), .st = &s_};
  p.own["A"] = ownMerge{.keys = {MPR(42)}, .ref = ref, .after = {"B"}};
  p.own["B"] = ownMerge{.keys = {MPR(42)}, .ref = ref, .after = {"A"}};
  auto [done, ok] = completeOne(*e_, Context::Background(), p, "A");
  EXPECT_FALSE(ok);
  ASSERT_EQ(p.completed.size(), 2u);
  EXPECT_TRUE(p.completed["A"].first);
  EXPECT_TRUE(p.completed["B"].first);
}

TEST_F(MergeCompleteTest, FailedCompletionsAreTriedOncePerPassAndGivenUpAtThree) {
  PR(42, "feat/a", "merged");
  out::Publish(s_);
  const kesh::work::Ref ref{.Kind = "pull_request", .Repo = "github.com/acme/app", .ID = "42"};
  fakes_->completeErr = "busy";
  for (int pass = 0; pass < 4; ++pass) {
    // A fresh mergePass per round clears tried, while the count in the engine's memo stays. Eight
    // calls therefore reach the store three times: once in each of the first three passes and not
    // at all in the fourth.
    mergePass p{.mc = fakes_.get(), .st = &s_};
    p.own["T-5"] = ownMerge{.keys = {MPR(42)}, .ref = ref};
    EXPECT_FALSE(completeOne(*e_, Context::Background(), p, "T-5").second);
    EXPECT_FALSE(completeOne(*e_, Context::Background(), p, "T-5").second);
  }
  EXPECT_EQ(fakes_->changes.size(), 3u);
  EXPECT_EQ(said_, (std::vector<std::string>{
                       "kesh: could not complete T-5 on the merge of " + MPR(42) + ": busy (try 1 of 3)\n",
                       "kesh: gave up completing T-5 on its merge after 3 tries; a session completes it\n"}));
}

TEST_F(MergeCompleteTest, AnAnswerWithoutChangeTimeOnAnotherForgeUsesItsOwnTime) {
  s_.PRs.emplace();
  out::PRState a;
  a.URL = "https://forge.example/acme/app/pull/7";
  a.State = "merged";
  a.At = kMT0;
  (*s_.PRs)[a.URL] = std::make_shared<const out::PRState>(a);
  out::Publish(s_);
  // The first key has no answer in the state and is passed over for the second.
  auto [key, answer] = mergedKey(&s_, {"https://forge.example/acme/app/pull/8", a.URL});
  EXPECT_EQ(key, a.URL);
  EXPECT_TRUE(mergedKey(&s_, {}).first.empty());
  mergePass p{.mc = fakes_.get(), .st = &s_};
  p.own["T-7"] = ownMerge{.keys = {a.URL}, .ref = {.Kind = "pull_request", .Repo = "forge.example/acme/app", .ID = "7"}};
  EXPECT_TRUE(completeOne(*e_, Context::Background(), p, "T-7").second);
  ASSERT_EQ(fakes_->changes.size(), 1u);
  // With no change time, the answer's At stands in for it.
  EXPECT_EQ(fakes_->changes[0].At, kMT0);
  EXPECT_EQ(fakes_->changes[0].ObservedBy, "the forge");
  EXPECT_EQ(fakes_->changes[0].SHA, "");
}

}  // namespace
}  // namespace kesh::topics::outputs
