/*
 * Drives the Health rows over the fixture's store through a wrapper that counts calls and can fail
 * the parked read. The tests write through the store's own mirror and read through the wrapper, so
 * the counts cover what the row builder asks for. They pass the journal's highest sequence as the
 * cache key, and plant scan facts and pickup counts directly in the host's memory.
 */
#include "issuesync/health_rows.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "issuesync/testdata/host.h"
#include "work/testdata/store_fixture.h"

namespace kesh::issuesync {
namespace {

const std::string kWeb = "remote:github.com/acme/web";
const std::string kApi = "remote:github.com/acme/api";
const std::string kLab = "remote:gitlab.com/acme/lab";
const std::string kGone = "remote:github.com/acme/gone";

class HealthRowsTest : public work::testdata::StoreFixture {
 public:
  HealthRowsTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}

  void SetUp() override {
    StoreFixture::SetUp();
    // The base SetUp must come first, because the wrapper is built around the mirror of the store
    // it opens. The host then takes a pointer to the wrapper.
    mirror = std::make_unique<testdata::CountingMirror>(*store->Capabilities().mirror);
    host = std::make_unique<testdata::TestHost>(mirror.get(), dir.Sub("home/.local/state/kesh"), dir.Sub("home"));
  }
  // A failed ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  void Switch(const work::MirrorSwitch& sw) {
    lease.reset();
    auto wrote = store->Capabilities().mirror->RecordMirrorSwitch(Context::Background(), now, sw);
    ASSERT_TRUE(wrote) << wrote.error().text();
  }
  // An empty journal gives 0, which the cache accepts as a real sequence, unlike -1.
  int64_t Seq() { return Count("SELECT COALESCE(MAX(seq), 0) FROM journal"); }
  std::shared_ptr<const mirrorInputs> Rows(int64_t seq) {
    lease.reset();
    return mirrorStatuses(*host, mirror.get(), seq);
  }

  // Declared before host, which keeps a pointer to it, so that host is destroyed first.
  std::unique_ptr<testdata::CountingMirror> mirror;
  std::unique_ptr<testdata::TestHost> host;
};

// The five rows are one workspaces notice, two ignored-file notices and two switches. kGone was
// switched off without a reason and adds none.
TEST_F(HealthRowsTest, RowsInOrderNoticesFirst) {
  Switch({kWeb, "github", kWeb, "", "/src/web"});
  Switch({kLab, "github", kLab, "not-github", "/src/lab"});
  Switch({kGone, "github", kWeb, "", "/src/gone"});
  Switch({kGone, "", "", "", "/src/gone"});  // turned off without a reason: no row
  {
    std::lock_guard lock(host->mem.mirrorStatus.mu);
    host->mem.mirrorStatus.workspacesUnreadable = true;
    // Listed web first on purpose or not, the set sorts them, so api's notice comes out before
    // web's.
    host->mem.mirrorStatus.ignored = {kWeb, kApi};
  }
  auto in = Rows(Seq());
  ASSERT_EQ(in->Statuses.size(), 5u);
  const health::MirrorStatus& first = in->Statuses[0];
  EXPECT_EQ(first.Notice, "the workspaces file could not be read; mirroring is off everywhere until it can.");
  EXPECT_EQ(first.NoticePath, "~/.local/state/kesh/workspaces.json");
  EXPECT_TRUE(first.ScopeAll);
  const std::string ignored =
      "the file .kesh/forge.toml no longer does anything; mirroring is a setting on the workspace now.";
  EXPECT_EQ(in->Statuses[1].Notice, ignored);
  EXPECT_EQ(in->Statuses[1].Repository, kApi);
  EXPECT_EQ(in->Statuses[2].Notice, ignored);
  EXPECT_EQ(in->Statuses[2].Repository, kWeb);
  // Status rows in the store's order, by repository key.
  EXPECT_EQ(in->Statuses[3].Repository, kWeb);
  // A newly recorded switch waits at a pending gate and counts as off until a poll clears the gate
  // reason.
  EXPECT_EQ(in->Statuses[3].GateReason, "pending");
  EXPECT_FALSE(in->Statuses[3].On);
  EXPECT_EQ(in->Statuses[4].Repository, kLab);
  EXPECT_EQ(in->Statuses[4].FileReason, "not-github");
  EXPECT_FALSE(in->Statuses[4].On);
  EXPECT_TRUE(in->pickupTargets.empty()) << "no gate passed yet";
  EXPECT_TRUE(in->PickupLines.empty());
}

TEST_F(HealthRowsTest, AnOpenGateIsOnAndParkedRowsNameTheirRepositories) {
  Switch({kWeb, "github", kWeb, "", "/src/web"});
  Switch({kApi, "github", kWeb, "", "/src/api"});
  lease.reset();
  const Context bg = Context::Background();
  // An empty GateReason opens the gate of web alone. The switch of api gets no poll, although it
  // has the same target.
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorPoll(bg, kWeb, work::MirrorPoll{.GateReason = "", .GatedAt = now}));
  // A task of api whose issue lives in web, offered to nobody.
  const std::string task = FileFor("k1", kApi);
  work::IssueLink l;
  l.Key = kWeb;
  l.Number = 7;
  l.URL = "https://github.com/acme/web/issues/7";
  l.State = "open";
  l.AgentLabels = {"agent:a", "agent:b"};
  l.AgentLabelsSeen = true;
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg, task, l));
  // This state is what brings the task into ParkedLabels.
  ASSERT_TRUE(store->Capabilities().mirror->MarkLabelState(bg, task, "parked"));
  auto queued = store->Capabilities().mirror->EnqueueOutbox(
      bg, nullptr, work::OutboxRow{.Task = task, .Key = kWeb, .Op = "comment", .Payload = "{}", .IdempotencyKey = "c|1"});
  ASSERT_TRUE(queued);
  ASSERT_TRUE(store->Capabilities().mirror->OutboxFailed(bg, queued->ID, "gh said no", now, true));

  auto in = Rows(Seq());
  ASSERT_EQ(in->Statuses.size(), 2u);
  // The rows come by repository key, so api is at index 0 and web, the one that was polled, at
  // index 1.
  EXPECT_TRUE(in->Statuses[1].On) << in->Statuses[1].Repository;
  EXPECT_EQ(in->pickupTargets, (std::set<std::string>{kWeb}));
  ASSERT_EQ(in->Parked.size(), 1u);
  EXPECT_EQ(in->Parked[0].Task, task);
  EXPECT_EQ(in->Parked[0].Op, "comment");
  EXPECT_EQ(in->Parked[0].Repository, kWeb);
  EXPECT_EQ(in->Parked[0].LastError, "gh said no");
  EXPECT_EQ(in->Parked[0].ParkedAt, now);
  ASSERT_EQ(in->ParkedLabels.size(), 1u);
  EXPECT_EQ(in->ParkedLabels[0].Task, task);
  // The task was filed for api, but its row names web, the key of the link.
  EXPECT_EQ(in->ParkedLabels[0].Repository, kWeb) << "the repository that linked the issue";
  EXPECT_EQ(in->ParkedLabels[0].Labels, (std::vector<std::string>{"agent:a", "agent:b"}));
}

// Pickup lines live in memory, outside the journal, so they must change without a new sequence and
// without a store read.
TEST_F(HealthRowsTest, PickupLinesFollowTheTargetsThatAreOnWithoutARead) {
  const Context bg = Context::Background();
  Switch({kWeb, "github", kWeb, "", "/src/web"});
  host->mem.pickupMem.set(kWeb, {.older = 1});
  // api is never switched on as a target here, so its count must not show up in the lines checked
  // below.
  host->mem.pickupMem.set(kApi, {.undeclared = 4});
  const int64_t seq = Seq();
  EXPECT_TRUE(Rows(seq)->PickupLines.empty()) << "the gate is still pending";

  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorPoll(bg, kWeb, work::MirrorPoll{.GateReason = "", .GatedAt = now}));
  auto on = Rows(Seq());
  EXPECT_EQ(on->PickupLines,
            std::vector<std::string>{"1 issue opened by an older Kesh is not picked up on this machine"});
  // Taken after the gate opened and the rows were rebuilt. The login set next leaves the journal
  // alone, so the count must stay the same.
  const int reads = mirror->calls["MirrorRepos"];
  host->mem.pickupMem.setLogin("Your GitHub login (bob) is not your Kesh sign-in (Ada)");
  auto later = Rows(Seq());
  EXPECT_EQ(mirror->calls["MirrorRepos"], reads) << "new lines need no new read";
  EXPECT_EQ(later->PickupLines.back(), "Your GitHub login (bob) is not your Kesh sign-in (Ada)");
}

// The expected counts add up: one read for two calls at the first sequence, a second after the api
// switch moves the journal, and two more for the calls with -1, making four.
TEST_F(HealthRowsTest, TheCacheReadsTheStoreOncePerSequence) {
  Switch({kWeb, "github", kWeb, "", "/src/web"});
  const int64_t seq = Seq();
  auto a = Rows(seq);
  auto b = Rows(seq);
  EXPECT_EQ(mirror->calls["MirrorRepos"], 1);
  // Compares pointers, not contents. It holds because there are no pickup lines, so mirrorStatuses
  // makes no copy.
  EXPECT_EQ(a, b) << "the cached record itself";

  Switch({kApi, "github", kWeb, "", "/src/api"});
  auto c = Rows(Seq());
  EXPECT_EQ(mirror->calls["MirrorRepos"], 2);
  EXPECT_EQ(c->Statuses.size(), 2u);

  (void)Rows(-1);
  (void)Rows(-1);
  EXPECT_EQ(mirror->calls["MirrorRepos"], 4) << "no sequence: read every time";

  // A scan's facts changing clears read: rebuilt at the same sequence.
  const int64_t now_seq = Seq();
  (void)Rows(now_seq);
  const int reads = mirror->calls["MirrorRepos"];
  {
    std::lock_guard lock(host->mem.mirrorStatus.mu);
    // Stands in for a scan that learned new facts: the sequence is the same, yet one more read
    // must follow.
    host->mem.mirrorStatus.read = false;
  }
  (void)Rows(now_seq);
  EXPECT_EQ(mirror->calls["MirrorRepos"], reads + 1);
}

// The parked read comes second, so the switches, now two, have already been read when it fails.
// That partial result is dropped and the record with one row is answered again.
TEST_F(HealthRowsTest, AFailedReadAnswersThePreviousRows) {
  Switch({kWeb, "github", kWeb, "", "/src/web"});
  auto good = Rows(Seq());
  ASSERT_EQ(good->Statuses.size(), 1u);
  Switch({kApi, "github", kWeb, "", "/src/api"});
  mirror->failParked = true;
  auto stale = Rows(Seq());
  EXPECT_EQ(stale, good);
  ASSERT_EQ(host->logs.size(), 1u);
  EXPECT_EQ(host->logs[0], "issues: reading the parked sends for Health: work: reading the parked outbox: planted");
  mirror->failParked = false;
  // The journal has not moved since the failure. The rebuild happens because the failed build did
  // not record its sequence in the cache.
  auto fresh = Rows(Seq());
  EXPECT_EQ(fresh->Statuses.size(), 2u) << "the next build tries again";
}

// Without a store the call returns the shared empty record before it touches the cache or the
// pickup memory, so the sequence 3 plays no part.
TEST_F(HealthRowsTest, AStoreWithoutTheMirrorGivesEmptyInputs) {
  auto in = mirrorStatuses(*host, nullptr, 3);
  EXPECT_TRUE(in->Statuses.empty());
  EXPECT_TRUE(in->Parked.empty());
  EXPECT_EQ(mirror->calls["MirrorRepos"], 0);
}

}  // namespace
}  // namespace kesh::issuesync
