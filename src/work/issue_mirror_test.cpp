/*
 * Checks how mirror switches and the poll state of their targets are stored. A switch lives in
 * mirror_repos under its repository key, and the target it points at has a row in mirror_targets
 * with the gate and the poll cursors. The tests write through RecordMirrorSwitch and
 * RecordMirrorPoll, then read back through the store or with plain SQL, and a journal count shows
 * whether a call really wrote. Two tests pass an outdated read to the inner write methods to play
 * a lost race.
 */
#include "work/internal.h"
#include "work/mirror/issue_mirror.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "testing/process.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"
#include "work/testdata/store_fixture.h"
#include "base/strings.h"

namespace kesh::work::mirror_switch_test {
namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// By key these sort app, hub, shop, which the tests that index into a list or join ordered rows
// rely on.
const std::string kShop = "remote:github.com/acme/shop";
const std::string kApp = "remote:github.com/acme/app";
const std::string kHub = "remote:github.com/acme/hub";

class MirrorStoreTest : public testdata::StoreFixture {
 public:
  // The stamp test compares against this exact start time.
  MirrorStoreTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}

  int64_t Journal(const std::string& kind) {
    return Count(fmt::format("SELECT count(*) FROM journal WHERE kind = '{}'", kind));
  }
  // True means a row was written, false that nothing had to change. An error gives false too, but
  // it also fails the test.
  bool Switch(const MirrorSwitch& sw) {
    lease.reset();
    auto got = store->Capabilities().mirror->RecordMirrorSwitch(bg(), now, sw);
    EXPECT_TRUE(got) << got.error().text();
    return got && *got;
  }
  // ASSERT_TRUE in a void helper ends just the helper, so the test goes on. Success does not prove
  // a write: a target without a row is accepted too.
  void Poll(const std::string& target, const MirrorPoll& p) {
    lease.reset();
    auto st = store->Capabilities().mirror->RecordMirrorPoll(bg(), target, p);
    ASSERT_TRUE(st) << st.error().text();
  }
  std::optional<MirrorRepo> Read(const std::string& repo) {
    lease.reset();
    auto got = store->Capabilities().mirror->MirrorRepo(bg(), repo);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::nullopt;
  }
  // Columns are joined by a bar and rows by a comma. No rows give (none), which cannot be taken
  // for one empty value.
  std::string Row(const std::string& sql) {
    auto rows = testdata::Column(db(), sql);
    return rows.empty() ? "(none)" : Join(rows, ",");
  }
};

// Fills the aggregate by position: repository, store, target, file reason, main checkout. The
// fixed default checkout keeps two calls for the same pair equal.
MirrorSwitch Github(const std::string& repo, const std::string& target, const std::string& reason = "",
                    const std::string& checkout = "/src/x") {
  return {repo, "github", target, reason, checkout};
}

TEST_F(MirrorStoreTest, TheSameSwitchTwiceWritesOnce) {
  // Spaces and capitals go in first, the plain key second. The second call is no change only if
  // both were trimmed and lowered before they were compared.
  EXPECT_TRUE(Switch(Github(" Remote:GitHub.com/Acme/Shop ", "Remote:GitHub.com/Acme/Shop")));
  EXPECT_FALSE(Switch(Github(kShop, kShop)));
  EXPECT_EQ(Journal("work.mirror_switch"), 1);
  auto r = Read(kShop);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Key, kShop);
  EXPECT_EQ(r->TargetKey, kShop);
  EXPECT_EQ(r->ReadAt, now);
  // The new target's bare row: its gate is undecided, so the switch is not on.
  EXPECT_EQ(r->GateReason, "pending");
  EXPECT_FALSE(r->On);
  EXPECT_EQ(Row("SELECT target_key, gate_reason, gated_at IS NULL FROM mirror_targets"), kShop + "|pending|1");
}

TEST_F(MirrorStoreTest, AFirstSwitchWritesARowOnlyWhenItSaysSomething) {
  // A checkout path alone earns no row: there is no store, target or file reason to remember.
  EXPECT_FALSE(Switch({kShop, "", "", "", "/src/shop"}));
  EXPECT_FALSE(Read(kShop));
  EXPECT_EQ(Count("SELECT count(*) FROM mirror_repos"), 0);
  EXPECT_EQ(Journal("work.mirror_switch"), 0);

  // A file reason is enough for a row, but with no target named nothing goes into mirror_targets.
  EXPECT_TRUE(Switch({kApp, "", "", "not-github", "/src/app"}));
  auto r = Read(kApp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FileReason, "not-github");
  EXPECT_FALSE(r->On);
  EXPECT_EQ(Count("SELECT count(*) FROM mirror_targets"), 0);
  EXPECT_EQ(store->Capabilities().mirror->RecordMirrorSwitch(bg(), now, {" ", "github", kShop, "", ""}).error().text(),
            "work: a mirror switch with no repository");
}

TEST_F(MirrorStoreTest, ASwitchIsOnOnlyWithAGithubTargetAndAPassedGate) {
  ASSERT_TRUE(Switch(Github(kShop, kHub)));
  // Both switches share the target kHub and so its gate, which leaves the file reason as what
  // keeps kApp off.
  ASSERT_TRUE(Switch(Github(kApp, kHub, "not-github")));
  // An empty gate reason means the gate passed.
  Poll(kHub, {.GateReason = "", .GatedAt = now});
  EXPECT_TRUE(Read(kShop)->On);
  EXPECT_FALSE(Read(kApp)->On);
  auto on = store->Capabilities().mirror->MirrorRepos(bg(), true);
  ASSERT_TRUE(on) << on.error().text();
  ASSERT_EQ(on->size(), 1u);
  EXPECT_EQ((*on)[0].Key, kShop);
  EXPECT_EQ((*on)[0].GatedAt, now);
  auto all = store->Capabilities().mirror->MirrorRepos(bg(), false);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Key, kApp);  // by repository key
  // A switch to no store keeps its row and is off.
  ASSERT_TRUE(Switch({kShop, "", kHub, "", "/src/x"}));
  EXPECT_FALSE(Read(kShop)->On);
  EXPECT_TRUE(store->Capabilities().mirror->MirrorRepos(bg(), true)->empty());
  // Set by hand, a target row that went missing reads as pending.
  Run("DELETE FROM mirror_targets");
  // Turns the store back to github, so the missing target row is all that keeps the switch off.
  // The second delete clears any row this call put back.
  ASSERT_TRUE(Switch(Github(kShop, kHub, "", "/src/y")));
  Run("DELETE FROM mirror_targets");
  EXPECT_EQ(Read(kShop)->GateReason, "pending");
  EXPECT_FALSE(Read(kShop)->On);
}

TEST_F(MirrorStoreTest, AChangedTargetGetsItsRowAndTheOldKeepsItsState) {
  ASSERT_TRUE(Switch(Github(kShop, kShop)));
  // Gives the first target values a fresh row would not have, so a reset, or a copy to the new
  // target, would show.
  Poll(kShop, {.ETag = "W/\"e1\"", .SinceCursor = 3, .FullCursor = 2, .PolledAt = now});
  now += std::chrono::minutes(5);
  ASSERT_TRUE(Switch(Github(kShop, kHub)));
  EXPECT_EQ(Row("SELECT target_key, gate_reason, etag, since_cursor, full_cursor FROM mirror_targets ORDER BY 1"),
            kHub + "|pending||0|0," + kShop + "|pending|W/\"e1\"|3|2");
  auto r = Read(kShop);
  EXPECT_EQ(r->TargetKey, kHub);
  EXPECT_EQ(r->ETag, "");
  EXPECT_EQ(r->ReadAt, now);
}

TEST_F(MirrorStoreTest, ASwitchChangedBetweenTheReadAndTheWriteStandsAsTheOtherWriterLeftIt) {
  ASSERT_TRUE(Switch(Github(kShop, kShop)));
  auto b = SQLite::Open(dir.Sub("work.db"));
  ASSERT_TRUE(b) << b.error().text();
  // A reads before the other writer moves the target, so this copy still names kShop.
  std::optional<MirrorRepo> readByA = Read(kShop);
  ASSERT_TRUE((*b)->Capabilities().mirror->RecordMirrorSwitch(bg(), now, Github(kShop, kHub, "", "/b")).value());
  // The inner write takes the row as A read it and changes the switch only if that is still what
  // is stored. Here kHub has replaced kShop, so it reports false without an error.
  auto wrote = ::kesh::work::internal::SQLiteAccess::MirrorOf(*store).writeMirrorSwitch(bg(), now, Github(kShop, kApp, "", "/a"), readByA);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_FALSE(*wrote);
  EXPECT_EQ(Read(kShop)->TargetKey, kHub);
  EXPECT_EQ(Read(kShop)->MainCheckout, "/b");
  // A's write touched nothing, so no target row for kApp.
  EXPECT_EQ(Count(fmt::format("SELECT count(*) FROM mirror_targets WHERE target_key = '{}'", kApp)), 0);

  // The same for a first insert that another writer beat.
  ASSERT_TRUE((*b)->Capabilities().mirror->RecordMirrorSwitch(bg(), now, Github(kApp, kApp, "", "/b")).value());
  // nullopt says that A found no row, which stopped being true when the other writer inserted one.
  wrote = ::kesh::work::internal::SQLiteAccess::MirrorOf(*store).writeMirrorSwitch(bg(), now, Github(kApp, kHub, "", "/a"), std::nullopt);
  EXPECT_FALSE(wrote.value());
  EXPECT_EQ(Read(kApp)->TargetKey, kApp);
  // The first switch and the other writer's two make three; A's lost writes are not journaled.
  EXPECT_EQ(Journal("work.mirror_switch"), 3);
}

TEST_F(MirrorStoreTest, PollFieldsAreWrittenAsGivenAndNothingWhenNoneIs) {
  ASSERT_TRUE(Switch(Github(kShop, kShop)));
  const int64_t before = Journal("work.mirror_poll");
  Poll(kShop, {});
  Poll(kShop, {.GatedAt = std::nullopt});
  Poll(kHub, {.GateReason = "", .GatedAt = now});  // no row: nothing, no error
  EXPECT_EQ(Journal("work.mirror_poll"), before);
  EXPECT_EQ(Count("SELECT count(*) FROM mirror_targets"), 1);

  Poll(kShop, {.ETag = "e", .Since = "2026-06-01T00:00:00Z", .SinceCursor = 4, .FullCursor = 9,
               .PolledAt = now, .FullReadAt = Time{}, .Error = "boom", .ErrorAt = now});
  auto r = Read(kShop);
  EXPECT_EQ(r->ETag, "e");
  EXPECT_EQ(r->Since, "2026-06-01T00:00:00Z");
  EXPECT_EQ(r->SinceCursor, 4);
  EXPECT_EQ(r->FullCursor, 9);
  EXPECT_EQ(r->PolledAt, now);
  EXPECT_EQ(r->PollError, "boom");
  EXPECT_EQ(r->PollErrorAt, now);
  EXPECT_EQ(Row("SELECT full_read_at IS NULL, gate_reason FROM mirror_targets"), "1|pending");
  // Only what is given moves.
  Poll(kShop, {.Error = "", .ErrorAt = Time{}});
  // A given empty error clears the column and a given zero time becomes NULL, while the ETag,
  // which was left out, keeps its e.
  EXPECT_EQ(Row("SELECT etag, poll_error, poll_error_at IS NULL FROM mirror_targets"), "e||1");
  // Without a gate reason a gated time alone is written.
  Poll(kShop, {.GatedAt = now});
  EXPECT_EQ(Row("SELECT gate_reason, gated_at FROM mirror_targets"), "pending|" + stamp(now));
  // A gate decision without a time empties gated_at.
  Poll(kShop, {.GateReason = "public"});
  EXPECT_EQ(Row("SELECT gate_reason, gated_at IS NULL FROM mirror_targets"), "public|1");
  // One row for each of the four polls that changed something; the three at the top left none.
  EXPECT_EQ(Journal("work.mirror_poll"), 4);
}

TEST_F(MirrorStoreTest, AGateDecisionWhoseGateAnotherProcessMovedWritesNothing) {
  ASSERT_TRUE(Switch(Github(kShop, kShop)));
  // The lease is let go before the fork, and the child opens its own store, since an SQLite
  // connection must not be carried across a fork.
  lease.reset();
  const std::string path = dir.Sub("work.db");
  const Time at = now;
  // The other process decides first, between this one's read and write.
  std::vector<int> codes = kesh::testing::RunForked(1, [&](int) {
    auto s = SQLite::Open(path);
    // The child answers 2 if the store did not open, 1 if the poll was refused and 0 on success.
    if (!s) return 2;
    return (*s)->Capabilities().mirror->RecordMirrorPoll(Context::Background(), kShop, {.GateReason = "not-signed-in", .GatedAt = at}) ? 0
                                                                                                                 : 1;
  });
  ASSERT_EQ(codes, std::vector<int>{0});
  // The last argument is the gate reason this process read earlier. The row says not-signed-in by
  // now, so the whole poll is dropped, ETag and poll time included, yet the call succeeds.
  auto st = ::kesh::work::internal::SQLiteAccess::MirrorOf(*store).writeMirrorPoll(bg(), kShop, {.GateReason = "", .GatedAt = now, .ETag = "e", .PolledAt = now},
                                   std::string("pending"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Row("SELECT gate_reason, gated_at, etag, polled_at IS NULL FROM mirror_targets"),
            "not-signed-in|" + stamp(at) + "||1");
  // Read afresh, the same decision lands with all of its columns.
  Poll(kShop, {.GateReason = "", .GatedAt = now, .ETag = "e", .PolledAt = now});
  EXPECT_EQ(Row("SELECT gate_reason, etag, polled_at FROM mirror_targets"), "|e|" + stamp(now));
}

TEST_F(MirrorStoreTest, TargetsAreListedOnceForTheSwitchesThatMayUseThem) {
  ASSERT_TRUE(Switch(Github(kShop, kHub, "", "/src/shop")));
  ASSERT_TRUE(Switch(Github(kApp, kHub, "", "/src/app")));
  ASSERT_TRUE(Switch(Github(kHub, kHub, "", "/src/hub")));
  const std::string lone = "remote:github.com/acme/lone";
  const std::string gone = "remote:github.com/acme/gone";
  // Neither a switch with a file reason nor one whose store was emptied may bring its target into
  // the list.
  ASSERT_TRUE(Switch(Github(lone, lone, "not-github", "/src/lone")));
  ASSERT_TRUE(Switch(Github(gone, gone)));
  ASSERT_TRUE(Switch({gone, "", gone, "", "/src/gone"}));
  ASSERT_TRUE(Switch(Github("remote:github.com/acme/side", kShop)));
  Poll(kHub, {.GateReason = ""});
  auto targets = store->Capabilities().mirror->MirrorTargets(bg());
  ASSERT_TRUE(targets) << targets.error().text();
  // Hub and shop are left of four targets. The shop is listed while its gate is still pending, so
  // the list does not wait for a passed gate.
  ASSERT_EQ(targets->size(), 2u);
  const MirrorRepo& hub = (*targets)[0];
  EXPECT_EQ(hub.Key, kHub);
  EXPECT_EQ(hub.TargetKey, kHub);
  EXPECT_EQ(hub.Store, "github");
  // Taken from the hub's own switch, not from the shop or the app that also point at it.
  EXPECT_EQ(hub.MainCheckout, "/src/hub");
  EXPECT_TRUE(IsZero(hub.ReadAt));
  EXPECT_TRUE(hub.On);
  const MirrorRepo& shop = (*targets)[1];
  EXPECT_EQ(shop.Key, kShop);
  EXPECT_EQ(shop.MainCheckout, "/src/shop");  // the shop's own switch, though it points elsewhere
  EXPECT_EQ(shop.GateReason, "pending");
  EXPECT_FALSE(shop.On);
  // The targets of a file-reason switch and a switched-off one keep their rows.
  EXPECT_EQ(Count("SELECT count(*) FROM mirror_targets"), 4);
}

TEST_F(MirrorStoreTest, TheTargetAFilingUsesIgnoresTheGate) {
  ASSERT_TRUE(Switch(Github(kShop, kHub)));
  Poll(kHub, {.GateReason = "public"});
  // The reason public keeps a switch from being on, yet its target is still returned.
  auto t = mirrorTargetTx(db(), kShop);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, kHub);
}

TEST_F(MirrorStoreTest, StampsThatDoNotReadAreTheZeroTime) {
  // Text that does not parse gives the zero time and no error, so a caller has to test with
  // IsZero.
  EXPECT_TRUE(IsZero(unstampOrZero("")));
  EXPECT_TRUE(IsZero(unstampOrZero("yesterday")));
  EXPECT_EQ(unstampOrZero("2026-06-03T09:00:00Z"), now);
  EXPECT_EQ(unstampOrZero(stamp(now)), now);
}

TEST(MirrorReadOnly, AFileWithoutTheMirrorTablesAnswersNone) {
  kesh::testing::TempDir dir;
  const std::string path = dir.Sub("work.db");
  // A file at version 16 has no mirror tables, and a read-only open cannot add them. The reads
  // must then succeed with nothing in them.
  testdata::BuildAtVersion(path, 16);
  auto s = SQLite::OpenReadOnly(path);
  ASSERT_TRUE(s) << s.error().text();
  auto repos = (*s)->Capabilities().mirror->MirrorRepos(bg(), false);
  ASSERT_TRUE(repos) << repos.error().text();
  EXPECT_TRUE(repos->empty());
  auto one = (*s)->Capabilities().mirror->MirrorRepo(bg(), kShop);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_FALSE(*one);
  auto targets = (*s)->Capabilities().mirror->MirrorTargets(bg());
  ASSERT_TRUE(targets) << targets.error().text();
  EXPECT_TRUE(targets->empty());
}

}  // namespace
}  // namespace kesh::work::mirror_switch_test
