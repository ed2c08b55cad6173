/*
 * Runs recordMirrorSwitchesOnce over real git checkouts and a saved workspaces file, then checks
 * what reached the store, the journal, the log and the in-memory poll and status state.
 * SaveWorkspaces lays down the input, Scan makes one run, and Switches and SwitchOf read the rows
 * back from the real store. The runs write through a CountingMirror, so a test can count write
 * attempts or plant a failure without disturbing its own reads. The helpers drop the fixture's
 * lease before they touch the store, and a test that bypasses them does so itself where it needs
 * to.
 */
#include "issuesync/switches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "issuesync/health_rows.h"
#include "issuesync/testdata/host.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "work/core/repository.h"
#include "work/testdata/store_fixture.h"
#include "workspaces/store.h"

namespace kesh::issuesync {
namespace {

using kesh::testing::Git;
using kesh::testing::InitRepo;
using kesh::testing::WriteFile;

const std::string kWebTarget = "remote:github.com/acme/web";

// Two repositories, app and lib, plus a linked worktree of app called side. The host keeps a plain
// pointer to the mirror, and the mirror a reference to the fixture's store, so the three must go
// away in the order host, mirror, store.
class SwitchesTest : public work::testdata::StoreFixture {
 public:
  SwitchesTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}

  // The base SetUp comes first because the mirror wraps the store it opens. The ids are asked
  // last, once the checkouts they are read from exist.
  void SetUp() override {
    StoreFixture::SetUp();
    mirror = std::make_unique<testdata::CountingMirror>(*store->Capabilities().mirror);
    host = std::make_unique<testdata::TestHost>(mirror.get(), dir.Sub("state"), dir.path());
    std::filesystem::create_directories(dir.Sub("state"));
    app = dir.Sub("src/app");
    lib = dir.Sub("src/lib");
    InitRepo(app);
    InitRepo(lib);
    // The second checkout of app sorts before its main one.
    Git(app, {"worktree", "add", "-q", "-b", "side", dir.Sub("src/aaa-side")});
    side = dir.Sub("src/aaa-side");
    appID = host->RepositoryIDOf(app);
    libID = host->RepositoryIDOf(lib);
  }

  // Saves a file holding exactly one workspace, so a second call replaces the first setting
  // instead of adding to it. A nullopt mirror keeps the repositories listed but unmirrored. The
  // ASSERT leaves only this helper: a failed save marks the test failed, yet the test body goes
  // on.
  void SaveWorkspaces(std::optional<workspaces::Mirror> m, std::vector<std::string> repos) {
    workspaces::Store s;
    s.Version = 1;
    workspaces::Workspace w;
    w.Key = "ws:00000001";
    w.Name = "Shop";
    w.Mirror = std::move(m);
    w.Repositories = std::move(repos);
    s.Workspaces.push_back(std::move(w));
    ASSERT_TRUE(workspaces::Save(host->StateDir(), s));
  }
  // Through the main checkout, as the standing pass reads a root.
  static std::string MainOf(const std::string& root) {
    // In a linked worktree the common dir is the main checkout's .git, so side gives src/app/.git
    // and its parent src/app. In a main checkout git may answer with a relative path, hence the
    // absolute format. The trim takes off the newline that git prints.
    std::string common = Git(root, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    return std::filesystem::path(std::string(TrimSpace(common))).parent_path().string();
  }
  // True means the workspace generation moved during the run. False covers a finished run as well
  // as one whose read or write failed, so tests of failures look at the log and the rows.
  bool Scan(const std::vector<std::string>& roots) {
    lease.reset();
    return recordMirrorSwitchesOnce(*host, roots, MainOf, now);
  }
  // Asks the real store, not the counting wrapper, so these reads add nothing to calls and still
  // work while failSwitches is set. Passing false for onlyOn brings back the rows that are
  // switched off too. A failed read is reported as a test failure and gives an empty list.
  std::vector<work::MirrorRepo> Switches() {
    lease.reset();
    auto got = store->Capabilities().mirror->MirrorRepos(Context::Background(), false);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<work::MirrorRepo>{};
  }
  // Rows are stored under the repository key, so the id is converted before comparing. The cast
  // copies just the switch part of the row. No value means that no row was ever written, which
  // differs from a row with an empty Store, a switch that is off.
  std::optional<work::MirrorSwitch> SwitchOf(const std::string& id) {
    for (const work::MirrorRepo& r : Switches()) {
      if (r.Key == work::RepositoryKey(id)) return static_cast<const work::MirrorSwitch&>(r);
    }
    return std::nullopt;
  }
  // Tests compare this count before and after a scan: an equal count shows that the scan
  // journalled no switch.
  int64_t SwitchJournal() { return Count("SELECT count(*) FROM journal WHERE kind = 'work.mirror_switch'"); }

  // Declared before host so that it is destroyed after it, since host points to it.
  std::unique_ptr<testdata::CountingMirror> mirror;
  std::unique_ptr<testdata::TestHost> host;
  std::string app, lib, side, appID, libID;
};

TEST_F(SwitchesTest, AMirroredWorkspaceGivesEachRepositoryASwitchNamingTheTarget) {
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID, libID});
  // An hour ahead serves as a marker: a scan that writes a switch resets it to Time{}, one that
  // writes nothing leaves it alone.
  host->mem.issuePoll.setNextDue(now + kHour);
  EXPECT_FALSE(Scan({side, app, lib}));
  for (const std::string& id : {appID, libID}) {
    auto sw = SwitchOf(id);
    ASSERT_TRUE(sw) << id;
    EXPECT_EQ(sw->Store, "github");
    EXPECT_EQ(sw->TargetKey, work::RepositoryKey(kWebTarget));
    EXPECT_EQ(sw->FileReason, "");
  }
  EXPECT_EQ(SwitchOf(appID)->MainCheckout, app) << "the main checkout, not the worktree sorting first";
  EXPECT_EQ(SwitchOf(libID)->MainCheckout, lib);
  EXPECT_EQ(host->mem.issuePoll.nextDue(), Time{}) << "a written switch asks for a whole pass";
  EXPECT_TRUE(host->logs.empty());

  // Nothing changed: nothing written and the due time stands.
  const int64_t journal = SwitchJournal();
  // Armed again because the first scan cleared it; otherwise an untouched value could not be told
  // from a reset one.
  host->mem.issuePoll.setNextDue(now + kHour);
  EXPECT_FALSE(Scan({side, app, lib}));
  EXPECT_EQ(SwitchJournal(), journal);
  EXPECT_EQ(host->mem.issuePoll.nextDue(), now + kHour);

  // The mirror taken away: both off, checkouts kept.
  SaveWorkspaces(std::nullopt, {appID, libID});
  EXPECT_FALSE(Scan({side, app, lib}));
  for (const std::string& id : {appID, libID}) {
    auto sw = SwitchOf(id);
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->Store, "");
    EXPECT_EQ(sw->TargetKey, "");
  }
  EXPECT_EQ(SwitchOf(appID)->MainCheckout, app);
  EXPECT_EQ(host->mem.issuePoll.nextDue(), Time{});
}

TEST_F(SwitchesTest, MainCheckoutIsTheOneSortingFirstAmongTheRoots) {
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID});
  // The roots' own folders stand for their main checkouts here.
  lease.reset();
  // Bypasses Scan to put an identity function in place of MainOf, so side counts as a main
  // checkout of its own. app is passed first, yet src/aaa-side wins because it sorts before
  // src/app: the order of the roots does not decide.
  EXPECT_FALSE(recordMirrorSwitchesOnce(*host, {app, side}, [](const std::string& r) { return r; }, now));
  EXPECT_EQ(SwitchOf(appID)->MainCheckout, side);
}

// The target is kept on the row with its reason instead of being dropped, so Store and TargetKey
// are filled just as for a usable target and only FileReason tells them apart.
TEST_F(SwitchesTest, ATargetNotOnGitHubIsRecordedWithItsReason) {
  SaveWorkspaces(workspaces::Mirror{"github", "remote:gitlab.com/acme/web"}, {appID});
  EXPECT_FALSE(Scan({app}));
  auto sw = SwitchOf(appID);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->Store, "github");
  EXPECT_EQ(sw->FileReason, "not-github");
  EXPECT_EQ(sw->TargetKey, "remote:gitlab.com/acme/web");
}

TEST_F(SwitchesTest, ARepositoryInTwoMirroredWorkspacesTakesTheLaterTarget) {
  workspaces::Store s;
  s.Version = 1;
  // The braces fill the workspace's fields in their declared order, with the mirror ahead of the
  // name. The second workspace is later both in the list and by key.
  s.Workspaces.push_back({"ws:00000001", workspaces::Mirror{"github", kWebTarget}, "A", {appID}, {}, {}});
  s.Workspaces.push_back(
      {"ws:00000002", workspaces::Mirror{"github", "remote:github.com/acme/api"}, "B", {appID}, {}, {}});
  ASSERT_TRUE(workspaces::Save(host->StateDir(), s));
  EXPECT_FALSE(Scan({app}));
  EXPECT_EQ(SwitchOf(appID)->TargetKey, "remote:github.com/acme/api");
}

TEST_F(SwitchesTest, ACorruptWorkspacesFileTurnsEverySwitchOff) {
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID, libID});
  EXPECT_FALSE(Scan({app, lib}));
  // Replaces the good file that SaveWorkspaces left in the state folder, after the first scan has
  // switched both repositories on.
  WriteFile(host->StateDir() + "/workspaces.json", "{ not json");
  // lib is not among the roots any more: its switch still goes off.
  EXPECT_FALSE(Scan({app}));
  for (const std::string& id : {appID, libID}) {
    auto sw = SwitchOf(id);
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->Store, "") << id;
  }
  EXPECT_EQ(SwitchOf(libID)->MainCheckout, lib) << "its own checkout kept";
  {
    // Held for this block only, as the next Scan changes the same flag.
    std::lock_guard lock(host->mem.mirrorStatus.mu);
    EXPECT_TRUE(host->mem.mirrorStatus.workspacesUnreadable);
  }
  // Readable again: the switches come back.
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID, libID});
  // Only app is a root here, yet lib comes back as well: its row already knows the main checkout,
  // so the setting alone is enough to turn it on.
  EXPECT_FALSE(Scan({app}));
  EXPECT_EQ(SwitchOf(libID)->Store, "github");
  std::lock_guard lock(host->mem.mirrorStatus.mu);
  EXPECT_FALSE(host->mem.mirrorStatus.workspacesUnreadable);
}

TEST_F(SwitchesTest, AWorkspaceChangeWhileItRunsAnswersTrueWithNothingWritten) {
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID});
  // The owner turns the mirror to another target between the first and
  // the second look at the generation.
  host->inSection = [&](int section) {
    if (section == 2) ++host->generation;
  };
  const int64_t journal = SwitchJournal();
  EXPECT_TRUE(Scan({app}));
  EXPECT_EQ(SwitchJournal(), journal);
  // Stronger than the journal count: no write was even attempted.
  EXPECT_EQ((*mirror).calls["RecordMirrorSwitch"], 0);
  host->inSection = nullptr;
  EXPECT_FALSE(Scan({app}));
  EXPECT_EQ(SwitchOf(appID)->Store, "github");

  // A move after the writes: answered true, the cache's facts untouched.
  WriteFile(app + "/.kesh/forge.toml", "");
  // Section numbers run on across scans, so the third section of the next scan is before + 3 and
  // not 3.
  const int before = host->sections;
  host->inSection = [&, before](int section) {
    if (section == before + 3) ++host->generation;
  };
  EXPECT_TRUE(Scan({app}));
  std::lock_guard lock(host->mem.mirrorStatus.mu);
  // app does have a forge file by now, so an empty set shows that the overtaken run left its
  // findings out of the shared status.
  EXPECT_TRUE(host->mem.mirrorStatus.ignored.empty());
}

TEST_F(SwitchesTest, ForgeFilesAreNotedWithoutWritingASwitch) {
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID, libID});
  EXPECT_FALSE(Scan({app, lib}));
  {
    std::lock_guard lock(host->mem.mirrorStatus.mu);
    // Stands for a status already gathered. The scan must set it back to false when the forge
    // files it finds differ from those noted, because no journal row is written that could show
    // the status to be stale.
    host->mem.mirrorStatus.read = true;
  }
  const int64_t journal = SwitchJournal();
  WriteFile(app + "/.kesh/forge.toml", "[mirror]\n");
  std::filesystem::create_directories(lib + "/.kesh");
  // The link's target is never created, so a check that follows links would miss this file.
  std::filesystem::create_symlink(dir.Sub("nowhere"), lib + "/.kesh/forge.toml");  // a dangling link counts
  EXPECT_FALSE(Scan({app, lib}));
  EXPECT_EQ(SwitchJournal(), journal);
  {
    std::lock_guard lock(host->mem.mirrorStatus.mu);
    EXPECT_FALSE(host->mem.mirrorStatus.read);
    EXPECT_EQ(host->mem.mirrorStatus.ignored,
              (std::set<std::string>{work::RepositoryKey(appID), work::RepositoryKey(libID)}));
  }
  // The next gathering, at the same journal sequence, shows them first.
  lease.reset();
  // The sequence has not moved since the scan, so the notices can only come from the cleared read
  // flag. COALESCE gives 0 for an empty journal.
  auto in = mirrorStatuses(*host, mirror.get(), Count("SELECT COALESCE(MAX(seq), 0) FROM journal"));
  lease.reset();
  // Two notices come first, in key order, then one ordinary status for each of the two
  // repositories, which is why entry i + 2 has no Notice.
  ASSERT_EQ(in->Statuses.size(), 4u);
  std::vector<std::string> keys = {work::RepositoryKey(appID), work::RepositoryKey(libID)};
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(in->Statuses[i].Notice,
              "the file .kesh/forge.toml no longer does anything; mirroring is a setting on the workspace now.");
    EXPECT_EQ(in->Statuses[i].Repository, keys[i]);
    EXPECT_EQ(in->Statuses[i + 2].Notice, "");
  }
}

TEST_F(SwitchesTest, AFailedSwitchReadChangesNothing) {
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID});
  mirror->failSwitches = true;
  // The due time must outlive a failed read: nothing was written, so there is no reason to bring
  // the next pass forward.
  host->mem.issuePoll.setNextDue(now + kHour);
  EXPECT_FALSE(Scan({app}));
  EXPECT_EQ(mirror->calls["RecordMirrorSwitch"], 0);
  ASSERT_EQ(host->logs.size(), 1u);
  EXPECT_EQ(host->logs[0], "issues: reading mirror settings: work: reading the mirror switches: planted");
  EXPECT_EQ(host->mem.issuePoll.nextDue(), now + kHour);
}

TEST_F(SwitchesTest, AFailedWriteIsLoggedAndTriedAgainAtTheNextScan) {
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID, libID});
  // The planted failure is matched against the row's key, not the repository id, and hits app
  // alone.
  mirror->failWriteOf = work::RepositoryKey(appID);
  EXPECT_FALSE(Scan({app, lib}));
  ASSERT_EQ(host->logs.size(), 1u);
  EXPECT_EQ(host->logs[0], "issues: recording the mirror setting for " + work::RepositoryKey(appID) +
                               ": work: recording the mirror switch: planted");
  // No row at all, not one that is off: the failed call never reached the store.
  EXPECT_FALSE(SwitchOf(appID));
  EXPECT_EQ(SwitchOf(libID)->Store, "github") << "the other change is still written";
  mirror->failWriteOf.clear();
  // Nothing has to remember the failure. The scan compares the wanted setting with the stored
  // rows, finds app still without one and writes it.
  EXPECT_FALSE(Scan({app, lib}));
  EXPECT_EQ(SwitchOf(appID)->Store, "github");
}

TEST_F(SwitchesTest, AStoreWithoutTheMirrorWritesNothing) {
  // A null mirror stands for a store without that side. The host shares the state folder, so it
  // sees the mirrored workspace saved below and still has nowhere to write.
  testdata::TestHost bare(nullptr, host->StateDir(), dir.path());
  SaveWorkspaces(workspaces::Mirror{"github", kWebTarget}, {appID});
  EXPECT_FALSE(recordMirrorSwitchesOnce(bare, {app}, MainOf, now));
  EXPECT_TRUE(Switches().empty());
}

}  // namespace
}  // namespace kesh::issuesync
