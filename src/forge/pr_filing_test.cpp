/*
 * Seeds an in-memory state with pull request records, runs the discovery calls on it and checks
 * what is left on its shelves. The fixture helpers write straight into the tables, so a test can
 * set up spellings and ages that the calls must then cope with. Pages go in through
 * ApplyDiscoveryPage, single sightings through PutPRDiscovery, and retention runs through
 * PrunePRDiscoveries. Times are offsets from one fixed instant, so ages come out the same on each
 * run.
 */
#include "forge/pr_filing.h"

#include <memory>

#include <gtest/gtest.h>

#include "forge/pr_discovery.h"
#include "forge/pr_retention.h"

namespace kesh::outputs {
namespace {

const Time kFileNow = FromCivil(2026, 3, 10, 12, 0, 0);
const std::string kOcto = "remote:github.com/octo/app";

std::string URL(int n) { return "https://github.com/octo/app/pull/" + std::to_string(n); }

// The default author is the login SetUp notes as the owner, so a plain Sighting(n) is the owner's
// own pull request and passing "eve" makes it somebody else's. It was created an hour before
// kFileNow, which the no-address create test counts from.
DiscoveredPR Sighting(int n, std::string author = "ann", std::string state = "open") {
  DiscoveredPR pr;
  pr.URL = URL(n);
  pr.State = std::move(state);
  pr.Mergeable = "mergeable";
  pr.HeadSHA = "abc";
  pr.Discovery = {.RepositoryID = kOcto, .Head = "b" + std::to_string(n), .Author = std::move(author),
                  .Title = "T " + std::to_string(n), .CreatedAt = kFileNow - kHour, .Source = "repository_sweep"};
  return pr;
}

class FilingTest : public ::testing::Test {
 protected:
  // These tables are optional, and File, Answer and Filed use them without a check, so they must
  // exist before a test body runs. Scans, Announced and Detected are not made here; a test that
  // needs them makes them.
  void SetUp() override {
    s_ = NewState();
    s_.PRs.emplace();
    s_.PRDiscoveries.emplace();
    s_.PendingPRCreates.emplace();
    NoteOwnerLogin(s_, "ann");
  }
  const PRDiscovery* Filed(const std::string& key) {
    auto it = s_.PRDiscoveries->find(key);
    return it == s_.PRDiscoveries->end() ? nullptr : it->second.get();
  }
  // Bypasses RecordPRAnswer: no transition is recorded and nothing is carried over from an earlier
  // answer. The key is taken as spelled, which lets a test store two spellings of one pull
  // request.
  void Answer(const std::string& key, std::string state, Time at, Time changed = {}) {
    auto pr = std::make_shared<PRState>();
    pr->URL = key;
    pr->State = std::move(state);
    pr->At = at;
    pr->ChangedAt = changed;
    s_.PRs->insert_or_assign(key, pr);
  }
  void File(const std::string& key, PRDiscovery d) {
    s_.PRDiscoveries->insert_or_assign(key, std::make_shared<PRDiscovery>(std::move(d)));
  }
  void ScanOf(const std::string& repo, PRDiscoveryScan scan) {
    if (!s_.PRDiscoveryScans) s_.PRDiscoveryScans.emplace();
    s_.PRDiscoveryScans->insert_or_assign(repo, std::make_shared<PRDiscoveryScan>(std::move(scan)));
  }

  State s_;
};

TEST_F(FilingTest, PagesWalkTheRepositoryFrontThenContinuation) {
  const HandoffHeads none = NoHandoffs();
  PRPage front{.PRs = {Sighting(1)}, .HasNext = true, .EndCursor = "c1", .TotalCount = 150, .Viewer = "Ann"};
  // The request time and now differ by a second so that the checks below can tell which of the two
  // is stored: LastFrontAt takes the request time.
  ApplyDiscoveryPage(s_, kOcto, front, false, kFileNow - kSecond, kFileNow, &none);
  const PRDiscoveryScan* scan = s_.PRDiscoveryScans->at(kOcto).get();
  EXPECT_TRUE(scan->NeedContinuation);
  EXPECT_EQ(scan->Cursor, "c1");
  EXPECT_EQ(scan->NextKind, "continuation");
  EXPECT_EQ(scan->CoverageReason, kCoverageMoreToCheck);
  EXPECT_EQ(scan->LastFrontAt, kFileNow - kSecond);
  EXPECT_EQ(OwnerLogin(s_), "Ann");

  // A front page while the continuation is pending leaves the cursor.
  PRPage again{.PRs = {}, .HasNext = true, .EndCursor = "other", .TotalCount = 150};
  ApplyDiscoveryPage(s_, kOcto, again, false, kFileNow, kFileNow, &none);
  EXPECT_EQ(s_.PRDiscoveryScans->at(kOcto)->Cursor, "c1");

  PRPage last{.PRs = {}, .HasNext = false, .EndCursor = "", .TotalCount = 150};
  // A continuation page with nothing after it ends the walk: the cursor empties, the next page is
  // a front one again, and FullScanAt takes now, a second after the request.
  ApplyDiscoveryPage(s_, kOcto, last, true, kFileNow, kFileNow + kSecond, &none);
  scan = s_.PRDiscoveryScans->at(kOcto).get();
  EXPECT_FALSE(scan->NeedContinuation);
  EXPECT_EQ(scan->FullScanAt, kFileNow + kSecond);
  EXPECT_EQ(scan->Cursor, "");
  EXPECT_EQ(scan->CoverageReason, "");
  EXPECT_EQ(scan->NextKind, "front");
  ASSERT_NE(Filed(URL(1)), nullptr);
  EXPECT_EQ(s_.PRs->at(URL(1))->Detail, "the forge reports this pull request is open");
}

TEST_F(FilingTest, SomebodyElsesPullRequestIsNotFiledAndAnEarlierOneLosesItsAnswers) {
  const HandoffHeads none = NoHandoffs();
  PutPRDiscovery(s_, Sighting(2, "eve"), kFileNow, kFileNow, {.handed = &none});
  EXPECT_EQ(Filed(URL(2)), nullptr);
  EXPECT_TRUE(s_.PRs->empty());

  File(URL(3), Sighting(3, "ann").Discovery);
  Answer(URL(3), "open", kFileNow - kHour);
  Answer("https://github.com/Octo/App/pull/3/", "open", kFileNow - kHour);
  File(URL(4), Sighting(4, "ann").Discovery);
  Answer(URL(4), "open", kFileNow - kHour);
  auto announced = std::make_shared<Announced>();
  announced->Kind = "pull_request";
  // Announced under another spelling than the answer's key, so the match has to go by the
  // canonical address.
  announced->Ref = "https://github.com/OCTO/app/pull/4";
  s_.Announced.emplace();
  s_.Announced->insert_or_assign("out_1", announced);

  PutPRDiscovery(s_, Sighting(3, "eve"), kFileNow, kFileNow, {.handed = &none});
  PutPRDiscovery(s_, Sighting(4, "eve"), kFileNow, kFileNow, {.handed = &none});
  EXPECT_EQ(Filed(URL(3)), nullptr);
  EXPECT_EQ(Filed(URL(4)), nullptr);
  // Three answers were seeded; the two spellings of number 3 go and number 4 stays.
  EXPECT_EQ(s_.PRs->size(), 1u) << "only the announced one keeps its answer";
  EXPECT_TRUE(s_.PRs->contains(URL(4)));

  // Handed to this machine, or with no handoff facts for a filed one: kept.
  const HandoffHeads all = [](const std::string&, const PRDiscovery&) { return true; };
  PutPRDiscovery(s_, Sighting(5, "eve"), kFileNow, kFileNow, {.handed = &all});
  ASSERT_NE(Filed(URL(5)), nullptr);
  PutPRDiscovery(s_, Sighting(5, "eve"), kFileNow, kFileNow + kSecond);
  EXPECT_NE(Filed(URL(5)), nullptr);
}

TEST_F(FilingTest, ASweepKeepsWhatABranchQuestionFiledAndNeverReopensASettledAnswer) {
  const std::string key = "https://github.com/Octo/App/pull/6";  // filed under another spelling
  File(key, {.RepositoryID = kOcto, .Head = "b6", .Title = "from the branch", .FirstSeenAt = kFileNow - kHour,
             .Source = "pending_branch", .PendingKey = "pk"});
  Answer(key, "merged", kFileNow - kMinute, kFileNow - kMinute);
  // Eve's sighting comes with no handed function, so the filed record is updated instead of
  // dropped, and the blank title must not wipe the stored one.
  DiscoveredPR sweep = Sighting(6, "eve");
  sweep.Discovery.Title = "";
  PutPRDiscovery(s_, sweep, kFileNow, kFileNow);
  const PRDiscovery* d = Filed(key);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Filed(URL(6)), nullptr);
  EXPECT_EQ(d->Source, "pending_branch");
  EXPECT_EQ(d->PendingKey, "pk");
  EXPECT_EQ(d->Title, "from the branch");
  EXPECT_EQ(d->FirstSeenAt, kFileNow - kHour);
  EXPECT_EQ(d->LastSeenAt, kFileNow);
  EXPECT_EQ(s_.PRs->at(key)->State, "merged");
}

TEST_F(FilingTest, ANoURLCreateIsMintedOnlyWhenItWasOpenedAroundTheCreation) {
  const Time created = kFileNow - kHour;
  // Sighting 7 was created at the time held in created. The early create came 30 seconds after
  // that, within the minute allowed; the late one came 120 seconds after, too long for the pull
  // request to be its result.
  for (const auto& [key, at] : {std::pair{"early", created + 30 * kSecond}, std::pair{"late", created + 2 * kMinute}})
    s_.PendingPRCreates->insert_or_assign(key, std::make_shared<PendingPRCreate>(PendingPRCreate{
                                                   .RepositoryID = kOcto, .ResultKind = "no_url", .At = at,
                                                   .Head = "b7"}));
  PutPRDiscovery(s_, Sighting(7, "eve"), kFileNow, kFileNow);
  const PendingPRCreate& early = *s_.PendingPRCreates->at("early");
  EXPECT_EQ(early.Outcome, "minted");
  EXPECT_EQ(early.URL, URL(7));
  EXPECT_EQ(early.OutcomeDetail, kMintedByBranchDetail);
  EXPECT_EQ(s_.PendingPRCreates->at("late")->Outcome, "");
  ASSERT_NE(Filed(URL(7)), nullptr);
  EXPECT_TRUE(Filed(URL(7))->Own) << "minted, so kept although eve opened it";
}

TEST_F(FilingTest, FilingKeysPreferWhatOtherShelvesAlreadyUse) {
  File("https://github.com/Octo/App/pull/8", {});
  File("https://github.com/OCTO/App/pull/8", {});
  Answer("https://github.com/octo/APP/pull/9", "open", kFileNow);
  // Neither key is the canonical lower-case form, so the smallest one wins: "OCTO" sorts before
  // "Octo" because capitals come before small letters.
  EXPECT_EQ(DiscoveryURL(s_, "https://github.com/octo/app/pull/8"), "https://github.com/OCTO/App/pull/8");
  EXPECT_EQ(DiscoveryURL(s_, URL(9)), "https://github.com/octo/APP/pull/9");
  EXPECT_EQ(DiscoveryURL(s_, URL(10)), URL(10));
  EXPECT_EQ(DiscoveryURL(s_, "not an address"), "");
  File(URL(8), {});
  const auto keys = FiledPRKeys(&s_);
  // The canonical address is a key itself now and wins, though both older spellings sort before
  // it.
  EXPECT_EQ(keys.at(URL(8)), URL(8));
  EXPECT_EQ(keys.at(URL(9)), "https://github.com/octo/APP/pull/9");
  EXPECT_TRUE(FiledPRKeys(nullptr).empty());
}

TEST_F(FilingTest, RetentionDropsSettledAndForgottenOnesButKeepsThisMachines) {
  // This repository is live, so pull requests 1 and 2 are decided by how long ago they settled.
  // Both answers were taken at kFileNow; what differs is ChangedAt, 31 days back for the one
  // dropped and 29 for the one kept.
  ScanOf(kOcto, {.LastLiveAt = kFileNow - kHour});
  File(URL(1), {.RepositoryID = kOcto, .LastSeenAt = kFileNow});
  Answer(URL(1), "merged", kFileNow, kFileNow - 31 * 24 * kHour);
  File(URL(2), {.RepositoryID = kOcto, .LastSeenAt = kFileNow});
  Answer(URL(2), "merged", kFileNow, kFileNow - 29 * 24 * kHour);

  const std::string dead = "remote:github.com/old/repo";
  ScanOf(dead, {.LastLiveAt = kFileNow - 40 * 24 * kHour, .LastAttemptAt = kFileNow});
  // Pull requests 1 to 5 of the old repository were last seen equally long ago, and each after the
  // first has one reason to stay: a branch question as its source, the Own flag, a minted create,
  // a detected reference. Number 6 has no such reason and stays because it was seen 29 days ago.
  const Time unseen = kFileNow - 31 * 24 * kHour;
  auto old = [&](int n) { return "https://github.com/old/repo/pull/" + std::to_string(n); };
  File(old(1), {.RepositoryID = dead, .LastSeenAt = unseen});
  File(old(2), {.RepositoryID = dead, .LastSeenAt = unseen, .Source = "pending_branch"});
  File(old(3), {.RepositoryID = dead, .LastSeenAt = unseen, .Own = true});
  File(old(4), {.RepositoryID = dead, .LastSeenAt = unseen});
  s_.PendingPRCreates->insert_or_assign("m", std::make_shared<PendingPRCreate>(
                                                 PendingPRCreate{.Outcome = "minted", .URL = old(4)}));
  File(old(5), {.RepositoryID = dead, .LastSeenAt = unseen});
  auto det = std::make_shared<Detected>();
  det->Kind = "pull_request";
  det->Ref = old(5);
  s_.Detected.emplace();
  s_.Detected->insert_or_assign("d", det);
  File(old(6), {.RepositoryID = dead, .LastSeenAt = kFileNow - 29 * 24 * kHour});
  ScanOf("remote:github.com/never/alive", {});

  PrunePRDiscoveries(s_, kFileNow, nullptr);
  std::vector<std::string> kept;
  for (const auto& [key, d] : *s_.PRDiscoveries) kept.push_back(key);
  EXPECT_EQ(kept, (std::vector<std::string>{URL(2), old(2), old(3), old(4), old(5), old(6)}));
  // Its last sign of life is LastLiveAt, not the later attempt.
  EXPECT_FALSE(s_.PRDiscoveryScans->contains(dead));
  EXPECT_TRUE(s_.PRDiscoveryScans->contains(kOcto));
  EXPECT_TRUE(s_.PRDiscoveryScans->contains("remote:github.com/never/alive"));
}

TEST_F(FilingTest, TheLimitsDropSettledAndOldestSeenFirst) {
  ScanOf(kOcto, {.LastLiveAt = kFileNow});
  // Files one record more than the limit allows. LastSeenAt cycles through 0 to 6 seconds before
  // kFileNow, so others were seen earlier than number 500, which has 500 % 7 = 3. It is still the
  // one to go, because its answer is settled.
  for (size_t i = 1; i <= kMaxDiscoveriesPerRepository + 1; ++i)
    File(URL(static_cast<int>(i)), {.RepositoryID = kOcto, .LastSeenAt = kFileNow - kSecond * (i % 7)});
  // Closed an hour ago is too recent for the age rule, so its removal comes from the limit.
  Answer(URL(500), "closed", kFileNow, kFileNow - kHour);
  PrunePRDiscoveries(s_, kFileNow, nullptr);
  EXPECT_EQ(s_.PRDiscoveries->size(), kMaxDiscoveriesPerRepository);
  EXPECT_FALSE(s_.PRDiscoveries->contains(URL(500)));
  EXPECT_EQ(s_.PRDiscoveryScans->at(kOcto)->Omitted, 1);
  EXPECT_EQ(s_.PRDiscoveryScans->at(kOcto)->CoverageReason, kCoverageRetainedLimit);

  s_.PRDiscoveries->clear();
  s_.PRDiscoveryScans->clear();
  // Again one too many; the highest index was live longest ago and is the one dropped.
  for (size_t i = 0; i <= kMaxDiscoveryScans; ++i)
    ScanOf("remote:github.com/r/" + std::to_string(i), {.LastLiveAt = kFileNow - kMinute * static_cast<int>(i)});
  PrunePRDiscoveries(s_, kFileNow, nullptr);
  EXPECT_EQ(s_.PRDiscoveryScans->size(), kMaxDiscoveryScans);
  EXPECT_FALSE(s_.PRDiscoveryScans->contains("remote:github.com/r/" + std::to_string(kMaxDiscoveryScans)));
  EXPECT_EQ(s_.PRPollSchedules->at("global")->CoverageReason, kCoverageScanLimit);
  EXPECT_EQ(OwnerLogin(s_), "ann") << "the login survives";
}

}  // namespace
}  // namespace kesh::outputs
