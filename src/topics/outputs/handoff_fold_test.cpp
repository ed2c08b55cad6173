/*
 * Checks the hand-off fold at three levels. Table cases build one branch and one pull request,
 * then ask whether they join. The next tests run the candidate list and the fold over hand-made
 * states, with a recording store catching the writes. The fixture tests use a real engine whose
 * scan state is pointed at that store, to check error reporting, reuse of a read and its
 * hand-over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "forge/pr_records.h"
#include "outputs/store.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/handoffs.h"
#include "topics/outputs/scan.h"

namespace kesh::topics::outputs {
namespace {

namespace out = kesh::outputs;

// The first attempt's start in the fixtures; the other times are offsets from it, so the 60-second
// limit can be tested exactly.
const Time kHT0 = FromUnix(1'800'000'000);
// Must name the same repository as kHURL, because answer-only candidates derive their base
// repository from the address and compare it with the branch's.
constexpr const char* kHRepo = "remote:github.com/acme/app";
constexpr const char* kHURL = "https://github.com/acme/app/pull/5";

// Records what the folds write; its hand-off read answers as told.
class RecordingFoldStore : public FoldStore {
 public:
  // Owns copies of the arguments, since the task and source arrive as views that may not outlive
  // the call.
  struct Call {
    std::string task;
    std::vector<std::string> paths;
    std::vector<kesh::work::Ref> refs;
    std::string source;
    Time at;
  };
  // The hand-off fold does not ask for session attempts, so an empty map is enough.
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context&, const std::vector<std::string>&) override {
    return std::map<std::string, std::vector<kesh::work::HeldAttempt>>{};
  }
  Status RecordTouched(const Context&, std::string_view task, const std::vector<std::string>& paths,
                       const std::vector<kesh::work::Ref>& refs, std::string_view source, Time at) override {
    calls.push_back(Call{std::string(task), paths, refs, std::string(source), at});
    return Ok();
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context&) override {
    // Counted before the error check, so failed reads are included.
    ++reads;
    if (readErr) return Fail(*readErr);
    return branches;
  }
  std::vector<Call> calls;
  std::vector<kesh::work::HandedOffBranch> branches;
  std::optional<Error> readErr;
  int reads = 0;
};

// Joins HandoffDiscoveryFixture as it stands; each test then changes what it wants to examine.
kesh::work::HandedOffBranch HandoffBranchFixture() {
  kesh::work::HandedOffBranch b;
  b.TaskID = "T-1";
  b.Repository = kHRepo;
  b.Branch = "feature/x";
  b.CheckpointSHA = "abcdef1234";
  b.FirstStartedAt = kHT0;
  return b;
}
out::PRDiscovery HandoffDiscoveryFixture() {
  out::PRDiscovery d;
  d.RepositoryID = kHRepo;
  d.HeadRepositoryID = kHRepo;
  d.Head = "feature/x";
  // 30 seconds before the first attempt, inside the 60-second allowance.
  d.CreatedAt = kHT0 - 30 * kSecond;
  return d;
}

struct HandoffShelves {
  std::optional<out::PRDiscovery> discovery;
  std::optional<out::PRState> state;  // filed under the same address
};
// Both records go under kHURL, so headOnFile can find the state when the discovery lacks its head.
out::State ShelvesState(const HandoffShelves& h) {
  out::State s;
  if (h.discovery) {
    s.PRDiscoveries.emplace();
    (*s.PRDiscoveries)[kHURL] = std::make_shared<const out::PRDiscovery>(*h.discovery);
  }
  if (h.state) {
    s.PRs.emplace();
    out::PRState st = *h.state;
    st.URL = kHURL;
    (*s.PRs)[kHURL] = std::make_shared<const out::PRState>(st);
  }
  out::Publish(s);
  return s;
}
// The commit id is the parameter because it decides whether an answer-only candidate joins; the
// other fields already agree with the branch fixture.
out::PRState HandoffAnswer(std::string sha) {
  out::PRState st;
  st.State = "open";
  st.Head = "feature/x";
  st.HeadRepositoryID = kHRepo;
  st.CreatedAt = kHT0 - 30 * kSecond;
  st.HeadSHA = std::move(sha);
  return st;
}

TEST(HandoffJoins, WhichPullRequestsBelongToAHandedOffBranch) {
  struct Case {
    const char* name;
    // Left empty for the unchanged fixtures, which is why the loop tests it before calling.
    std::function<void(kesh::work::HandedOffBranch&, HandoffShelves&)> change;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"same head, base and head repository, created 30 s before the first attempt", {}, true},
      {"created 90 s before", [](auto&, auto& h) { h.discovery->CreatedAt = kHT0 - 90 * kSecond; }, false},
      {"created exactly 60 s before", [](auto&, auto& h) { h.discovery->CreatedAt = kHT0 - 60 * kSecond; },
       true},
      {"no creation time", [](auto&, auto& h) { h.discovery->CreatedAt = Time{}; }, false},
      {"a default branch in capitals",
       [](auto& b, auto& h) {
         // Branch and head change together, so the names still agree and the default-branch rule
         // alone rejects the pair.
         b.Branch = "Main";
         h.discovery->Head = "Main";
       },
       false},
      {"an empty branch",
       [](auto& b, auto& h) {
         // Equal empty names would pass the head comparison; the empty branch has to be refused
         // before it.
         b.Branch = "";
         h.discovery->Head = "";
       },
       false},
      {"a head differing only in case", [](auto&, auto& h) { h.discovery->Head = "Feature/X"; }, false},
      {"a fork", [](auto&, auto& h) { h.discovery->HeadRepositoryID = "remote:github.com/someone/app"; }, false},
      {"another base repository",
       [](auto&, auto& h) {
         // Base and head move together, so this is not a fork and the mismatch with the branch's
         // repository is what rejects it.
         h.discovery->RepositoryID = "remote:github.com/acme/other";
         h.discovery->HeadRepositoryID = "remote:github.com/acme/other";
       },
       false},
      {"a task with no repository", [](auto& b, auto&) { b.Repository = ""; }, false},
      {"a discovery lacking its head joins through the state's head",
       [](auto&, auto& h) {
         h.discovery->Head = "";
         h.discovery->HeadRepositoryID = "";
         // This commit does not match the checkpoint "abcdef1234", yet the case joins: commits are
         // not compared when a discovery exists.
         h.state = HandoffAnswer("0000000");
       },
       true},
      {"answer only, head commit a 7-character prefix of the checkpoint",
       [](auto&, auto& h) {
         h.discovery.reset();
         // Upper case on purpose: it is lowered to "abcdef1", the first 7 characters of the
         // checkpoint.
         h.state = HandoffAnswer("ABCDEF1");
       },
       true},
      {"answer only, checkpoint a prefix of the longer head commit",
       [](auto&, auto& h) {
         h.discovery.reset();
         // Here the checkpoint's 10 characters are the prefix, so the match must work in both
         // directions.
         h.state = HandoffAnswer("abcdef1234567890");
       },
       true},
      {"answer only, only 6 characters",
       [](auto& b, auto& h) {
         // Both ids are the same 6 characters, so length is the sole reason to refuse.
         b.CheckpointSHA = "abcdef";
         h.discovery.reset();
         h.state = HandoffAnswer("abcdef");
       },
       false},
      {"answer only, another commit",
       [](auto&, auto& h) {
         h.discovery.reset();
         // Differs from the checkpoint at the sixth character, "e" against "f", with equal
         // lengths.
         h.state = HandoffAnswer("abcdee1234");
       },
       false},
      {"answer only, from a fork",
       [](auto&, auto& h) {
         h.discovery.reset();
         // The commit equals the checkpoint exactly, leaving the foreign head repository as the
         // reason for refusal.
         h.state = HandoffAnswer("abcdef1234");
         h.state->HeadRepositoryID = "remote:github.com/someone/app";
       },
       false},
  };
  for (const Case& c : cases) {
    kesh::work::HandedOffBranch b = HandoffBranchFixture();
    HandoffShelves h{HandoffDiscoveryFixture(), std::nullopt};
    if (c.change) c.change(b, h);
    const out::State s = ShelvesState(h);
    const std::vector<prCandidate> cands = handoffCandidates(&s);
    // A discovery and a state under the same address must merge into one candidate, or the first
    // element would not stand for the whole case.
    ASSERT_EQ(cands.size(), 1u) << c.name;
    std::optional<kesh::work::Ref> r = cands[0].joins(b);
    EXPECT_EQ(r.has_value(), c.joins) << c.name;
    if (r) {
      // Source stays empty in the joined ref; the fold passes it to the store as a separate
      // argument.
      EXPECT_EQ(*r, (kesh::work::Ref{.Kind = "pull_request", .Repo = "github.com/acme/app", .ID = "5"})) << c.name;
    }
  }
}

TEST(HandoffCandidates, DiscoveriesFirstThenAnswersOnlyAndTheShelfIsUntouched) {
  out::State s;
  s.PRDiscoveries.emplace();
  out::PRDiscovery bare = HandoffDiscoveryFixture();
  // Without a head of its own, this entry has to borrow the one from the state for pull/9 below.
  bare.Head = "";
  (*s.PRDiscoveries)["https://github.com/acme/app/pull/9"] = std::make_shared<const out::PRDiscovery>(bare);
  (*s.PRDiscoveries)["https://github.com/acme/app/pull/3"] = nullptr;
  s.PRs.emplace();
  // pull/9 is on both shelves, pull/8 has a state alone, and pull/7 loses its head in the loop.
  for (const char* url : {"https://github.com/acme/app/pull/9", "https://github.com/acme/app/pull/8",
                          "https://github.com/acme/app/pull/7"}) {
    out::PRState st = HandoffAnswer("abcdef1234");
    st.URL = url;
    if (std::string(url).ends_with("/7")) st.Head = "";  // no head: not a candidate
    (*s.PRs)[url] = std::make_shared<const out::PRState>(st);
  }
  out::Publish(s);
  const std::vector<prCandidate> cands = handoffCandidates(&s);
  ASSERT_EQ(cands.size(), 3u);
  // Discoveries come in byte order of their addresses, 3 then 9. pull/8 follows them although it
  // sorts between, because answers are appended afterwards.
  EXPECT_EQ(cands[0].url, "https://github.com/acme/app/pull/3");
  EXPECT_FALSE(cands[0].d) << "an absent shelf entry joins nothing";
  EXPECT_EQ(cands[1].url, "https://github.com/acme/app/pull/9");
  EXPECT_FALSE(cands[1].answerOnly);
  ASSERT_TRUE(cands[1].d);
  EXPECT_EQ(cands[1].d->Head, "feature/x") << "taken from the state on file";
  // The borrowed head went into the candidate's own copy.
  EXPECT_EQ((*s.PRDiscoveries)["https://github.com/acme/app/pull/9"]->Head, "") << "the shelf is not changed";
  EXPECT_EQ(cands[2].url, "https://github.com/acme/app/pull/8");
  EXPECT_TRUE(cands[2].answerOnly);
  EXPECT_EQ(cands[2].d->RepositoryID, kHRepo);
  EXPECT_TRUE(handoffCandidates(nullptr).empty());
}

TEST(FoldHandoffBranches, RecordsJoinedPullRequestsUnlessTheTaskHasThemFromASession) {
  const out::State s = ShelvesState(HandoffShelves{HandoffDiscoveryFixture(), std::nullopt});
  const kesh::work::Ref pr{.Kind = "pull_request", .Repo = "github.com/acme/app", .ID = "5"};
  kesh::work::HandedOffBranch fresh = HandoffBranchFixture();
  kesh::work::HandedOffBranch bySession = HandoffBranchFixture();
  bySession.TaskID = "T-2";
  // Capitals in the repository show that a held ref is recognised whatever its case.
  bySession.Refs = {kesh::work::Ref{.Kind = "pull_request", .Repo = "GitHub.com/Acme/App", .ID = "5", .Source = "session"}};
  kesh::work::HandedOffBranch byText = HandoffBranchFixture();
  byText.TaskID = "T-3";
  byText.Refs = {kesh::work::Ref{.Kind = "pull_request", .Repo = "github.com/acme/app", .ID = "5", .Source = "text"}};
  kesh::work::HandedOffBranch noRepo = HandoffBranchFixture();
  noRepo.TaskID = "T-4";
  // T-4 matches in everything but its repository, so it must produce no write.
  noRepo.Repository = "";

  RecordingFoldStore store;
  foldHandoffBranches(store, {fresh, bySession, byText, noRepo}, &s, kHT0 + kHour);
  // T-2 is skipped as already held and T-4 joins nothing, which leaves T-1 and T-3 in the order
  // given.
  ASSERT_EQ(store.calls.size(), 2u);
  EXPECT_EQ(store.calls[0].task, "T-1");
  EXPECT_EQ(store.calls[1].task, "T-3") << "a text ref is recorded again";
  for (const auto& c : store.calls) {
    EXPECT_EQ(c.refs, std::vector<kesh::work::Ref>{pr});
    EXPECT_TRUE(c.paths.empty());
    EXPECT_EQ(c.source, "session");
    EXPECT_EQ(c.at, kHT0 + kHour);
  }
}

// Runs the slot against a real outputs store, with the spoken lines and the fold store replaced by
// members of the fixture.
class HandoffSlotTest : public engine::TreeHomeTest {
 protected:
  void SetUp() override {
    TreeHomeTest::SetUp();
    e_ = engine::Engine::New(Cfg());
    ScanState& st = StateOf(*e_);
    // The hooks are swapped under the scan state's mutex.
    std::lock_guard lock(st.mu);
    st.say = [this](std::string_view line) { said_.emplace_back(line); };
    // The hook returns the fixture's shared store, so branches and errors set later in a test are
    // seen by the next fold.
    st.foldStore = [this] { return store_; };
  }
  out::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }
  std::vector<std::string> said_;
  std::shared_ptr<RecordingFoldStore> store_ = std::make_shared<RecordingFoldStore>();
};

TEST_F(HandoffSlotTest, TheSameReadErrorIsSaidOnceUntilAReadSucceeds) {
  const Error gone(Code::kUnavailable, "work.db is locked");
  sayHandoffErr(*e_, gone);
  sayHandoffErr(*e_, gone);
  EXPECT_EQ(said_, std::vector<std::string>{"kesh: hand-off branches: work.db is locked\n"});
  // Clears the remembered text, so the next identical error counts as new.
  sayHandoffErr(*e_, std::nullopt);
  EXPECT_EQ(said_.size(), 1u) << "a success says nothing";
  sayHandoffErr(*e_, gone);
  EXPECT_EQ(said_.size(), 2u) << "the error returned after a success";
  // A different text is said at once, with no success needed in between.
  sayHandoffErr(*e_, Error(Code::kUnavailable, "another"));
  EXPECT_EQ(said_.size(), 3u);
}

TEST_F(HandoffSlotTest, AFailedReadLeavesTheBranchesUnfoldedAndTheReadIsKeptForTheCompletion) {
  // The slot returns early when the shelves offer no candidate, so without this discovery the read
  // would never be tried.
  ASSERT_TRUE(Out().Update([](out::State& s) {
    s.PRDiscoveries.emplace();
    (*s.PRDiscoveries)[kHURL] = std::make_shared<const out::PRDiscovery>(HandoffDiscoveryFixture());
  }));
  store_->branches = {HandoffBranchFixture()};
  store_->readErr = Error(Code::kUnavailable, "no such table: attempts");

  HandoffRead read;
  // A failed read still gives an Ok status; the failure shows in read.err and in the line said.
  ASSERT_TRUE(FoldHandoffsSlot(*e_, kHT0, read));
  EXPECT_TRUE(read.done);
  ASSERT_TRUE(read.err);
  EXPECT_TRUE(store_->calls.empty());
  EXPECT_EQ(said_, std::vector<std::string>{"kesh: hand-off branches: no such table: attempts\n"});
  StoreHandoffs(*e_, read);
  std::shared_ptr<const HandoffRead> taken = TakeHandoffs(*e_);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->err);
  EXPECT_FALSE(TakeHandoffs(*e_)) << "the reader empties it";

  store_->readErr.reset();
  // A fresh value is needed to read again, because the first one is already marked done.
  HandoffRead again;
  ASSERT_TRUE(FoldHandoffsSlot(*e_, kHT0, again));
  EXPECT_FALSE(again.err);
  ASSERT_EQ(store_->calls.size(), 1u);
  EXPECT_EQ(store_->calls[0].task, "T-1");

  // A read the poll already made is not made again.
  const int reads = store_->reads;
  // Passing the same value folds from its kept list, so the read count stays put.
  ASSERT_TRUE(FoldHandoffsSlot(*e_, kHT0, again));
  EXPECT_EQ(store_->reads, reads);
}

}  // namespace
}  // namespace kesh::topics::outputs
