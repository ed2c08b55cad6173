/*
 * Runs the move from a legacy registry.json to registry.db against real files in a state folder. A
 * fixture test lays down its files, opens a registry and takes a checked snapshot, then looks at
 * the model, the files left behind, the notices and raw SQL counts. Opening the handle does no
 * store work by itself: the first snapshot does it, so files and the scope resolver must be in
 * place before that call. The fake clock stands still until a test advances it, which lets stamps
 * and file names be compared exactly. Two plain tests call the decoder and the id migration on
 * values in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "registry/ids.h"
#include "registry/legacy.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"
#include "registry/testing/store_util.h"
#include "store/db.h"
#include "store/files.h"
#include "store/stamp.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

using testutil::Count;
using testutil::Exists;

class RegistryImport : public testutil::StoreTest {
 protected:
  // The start is a fixed whole second, so name suffixes and stamps made from the clock come out
  // alike on each run.
  RegistryImport() : StoreTest("kesh", FromUnix(1'750'000'000)) {}
  // Tests write into the folder before any registry is opened, so it has to exist first. A failure
  // here is fatal and the test body does not run.
  void SetUp() override { ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0); }

  std::string Legacy() const { return state_ + "/registry.json"; }

  // A failed stat gives a default Time, so a missing file fails the comparison instead of reading
  // an unset struct. Nanoseconds are kept because the comparison is exact.
  Time ModTime(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Time{};
    return FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }

};

// The oddities are deliberate and checked below: a time with an offset (06:06:07.5 at +01:00 is
// 05:06:07.5 UTC), a key in another letter case, an unknown key, a zero end time and a null
// session.
constexpr const char* kLegacyDoc = R"({
  "version": 2,
  "machine_id": "mac_abcdef",
  "agents": {"agt_rev": {"id": "agt_rev", "name": "rev", "purpose": "reviews",
                         "first_seen_at": "2025-03-04T06:06:07.5+01:00",
                         "Also_Declared_In": ["/r2"], "unknown": 1}},
  "sessions": {"ses_1": {"id": "ses_1", "agent_id": "agt_rev", "runtime": "codex",
                         "native_id": "n1", "provenance": "observed", "discovery": "hook",
                         "threads": {"t": {"id": "t", "started_at": "2025-03-04T05:06:07Z",
                                           "ended_at": "0001-01-01T00:00:00Z"}},
                         "pending_briefs": ["b"]},
               "ses_null": null},
  "ours": {"n-own": true}
})";

// Follows one file through its whole life: imported, renamed aside, kept for a while, swept, and a
// later file of the same name ignored.
TEST_F(RegistryImport, LegacyFileIsImportedOnceAndRenamedAside) {
  testing::WriteFile(Legacy(), kLegacyDoc);
  auto r = Open();
  auto snap = r->Model().SnapshotChecked();
  ASSERT_TRUE(snap.status) << snap.status.error().text();
  const State& st = *snap.state;
  EXPECT_EQ(st.MachineID, "mac_abcdef");
  ASSERT_EQ(st.Agents.size(), 1u);
  const Agent& a = *st.Agents.at("agt_rev");
  EXPECT_EQ(a.Purpose, "reviews");
  EXPECT_EQ(store::Stamp(a.FirstSeenAt), "2025-03-04T05:06:07.500000000Z");
  EXPECT_EQ(a.AlsoDeclaredIn, std::vector<std::string>{"/r2"});
  ASSERT_EQ(st.Sessions.size(), 1u);  // the null record is dropped
  EXPECT_EQ(st.Sessions.at("ses_1")->Threads.size(), 1u);
  EXPECT_EQ(st.Sessions.at("ses_1")->Rare->PendingBriefs, std::vector<std::string>{"b"});
  EXPECT_EQ(st.Ours.count("n-own"), 1u);

  EXPECT_FALSE(Exists(Legacy()));
  std::string renamed = Legacy() + ".premigration";
  ASSERT_TRUE(Exists(renamed));
  // A plain rename leaves the modification time alone, and the file was written at real time.
  // Equality with the fake clock shows that the move also stamps the file.
  EXPECT_EQ(ModTime(renamed), clock_.Now());
  EXPECT_TRUE(notices_.empty());
  auto db = Raw();
  // The pending mark is gone once the rename is done, while the imported mark stays and is what
  // bars a second import.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM meta WHERE key = 'rename_pending'"), 0);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM meta WHERE key = 'imported'"), 1);
  // An import fills the tables, as the thread row below shows, without announcing the records as
  // journal changes.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM journal"), 0);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM session_threads"), 1);

  // Within the week the renamed file stays; after it, the next writable
  // open sweeps it.
  ASSERT_TRUE(r->Close());
  // 6 days fall short of the week; the 2 added below make 8, which is past it.
  clock_.Advance(6 * 24 * kHour);
  ASSERT_TRUE(Open()->Model().SnapshotChecked().status);
  EXPECT_TRUE(Exists(renamed));
  clock_.Advance(2 * 24 * kHour);
  ASSERT_TRUE(Open()->Model().SnapshotChecked().status);
  EXPECT_FALSE(Exists(renamed));

  // A second file of the name is never imported again.
  testing::WriteFile(Legacy(), R"({"agents": {"agt_new": {"id": "agt_new", "name": "new"}}})");
  // This handle was already closed above and not used since, so closing it a second time has to
  // succeed too.
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(Open()->Model().Snapshot()->Agents.count("agt_new"), 0u);
}

// The old file writes zero times and empty texts for the rare parts of
// every session: a session with none of them set holds no box for them.
TEST(RegistryLegacyDecode, ZeroRarePartsHoldNoBox) {
  // The second session has the same zero time beside one real text: a single set field is enough
  // to make the box.
  Result<State> st = DecodeLegacy(R"({"sessions": {
    "ses_bare": {"id": "ses_bare", "limit_hit_at": "0001-01-01T00:00:00Z",
                 "question_since": "0001-01-01T00:00:00Z", "question": "", "plan": ""},
    "ses_asked": {"id": "ses_asked", "limit_hit_at": "0001-01-01T00:00:00Z",
                  "question": "Proceed?"}}})");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->Sessions.at("ses_bare")->Rare.has_value());
  ASSERT_TRUE(st->Sessions.at("ses_asked")->Rare.has_value());
  EXPECT_EQ(st->Sessions.at("ses_asked")->Rare->Question, "Proceed?");
}

// Renaming onto an existing name would replace that file, so the import has to pick another name.
// The older content is read back to prove it survived.
TEST_F(RegistryImport, TakenNameGetsATimeSuffix) {
  testing::WriteFile(Legacy() + ".premigration", "older");
  testing::WriteFile(Legacy(), R"({"version": 2})");
  ASSERT_TRUE(Open()->Model().SnapshotChecked().status);
  // The layout spells a reference time, in the manner of Go: 2006 is the year, 01 the month, 02
  // the day, 15 the hour.
  std::string suffixed = Legacy() + ".premigration." + FormatLayout(clock_.Now(), "20060102T150405Z");
  EXPECT_TRUE(Exists(suffixed)) << suffixed;
  EXPECT_EQ(testing::ReadFile(Legacy() + ".premigration"), "older");
}

// The text is broken twice: an agent is a number, and the outer brace is never closed. The
// snapshot still succeeds, with an empty state, so a bad legacy file does not stop the registry
// from starting.
TEST_F(RegistryImport, UndecodableLegacyFileIsKeptWhereNoSweepRemovesIt) {
  testing::WriteFile(Legacy(), "{\"agents\": {\"agt_x\": 7}");
  auto snap = Open()->Model().SnapshotChecked();
  ASSERT_TRUE(snap.status) << snap.status.error().text();
  EXPECT_TRUE(snap.state->Agents.empty());
  EXPECT_FALSE(Exists(Legacy()));
  EXPECT_FALSE(Exists(Legacy() + ".premigration"));
  std::string kept = Legacy() + ".undecodable";
  ASSERT_TRUE(Exists(kept));
  EXPECT_EQ(testing::ReadFile(kept), "{\"agents\": {\"agt_x\": 7}");
  ASSERT_EQ(notices_.size(), 1u);
  // The decoder's own wording follows the parenthesis and is left out of the match, so a change in
  // it does not break the test.
  EXPECT_TRUE(notices_[0].starts_with("kesh: " + Legacy() + " does not decode as a registry ("))
      << notices_[0];
  EXPECT_NE(notices_[0].find("kept aside as " + kept), std::string::npos) << notices_[0];

  // 30 days is well past the week after which a .premigration file goes, so the other suffix is
  // what keeps this one.
  clock_.Advance(30 * 24 * kHour);
  ASSERT_TRUE(Open()->Model().SnapshotChecked().status);
  EXPECT_TRUE(Exists(kept));
}

// The scope comes from the folder of declared_in, and scope and name are lowered: "Acme" and "Rev"
// give agt_rev@acme. agt_solo has no declared_in, hence no scope, and its id stays.
TEST_F(RegistryImport, OlderIdsAreScopedAndSessionsFollow) {
  testing::WriteFile(Legacy(), R"({
    "version": 1,
    "agents": {
      "agt_rev": {"id": "agt_rev", "name": "Rev", "declared_in": "/src/acme/.kesh/agent.toml"},
      "agt_rev2": {"id": "agt_rev2", "name": "rev", "declared_in": "/src/acme/.kesh/agent.toml"},
      "agt_solo": {"id": "agt_solo", "name": "Solo"}
    },
    "sessions": {
      "ses_a": {"id": "ses_a", "agent_id": "agt_rev"},
      "ses_b": {"id": "ses_b", "agent_id": "agt_rev2"},
      "ses_c": {"id": "ses_c", "agent_id": "agt_solo"}
    }
  })");
  auto r = Open();
  // The resolver must be set before the snapshot below, which runs the import and asks it for
  // scopes.
  r->SetScopeOf([](const std::string& dir) { return dir == "/src/acme/.kesh" ? "Acme" : ""; });
  auto snap = r->Model().SnapshotChecked();
  ASSERT_TRUE(snap.status) << snap.status.error().text();
  const State& st = *snap.state;
  EXPECT_EQ(st.Version, 2);
  std::vector<std::string> ids;
  // Key and record id are joined so that a record moved to a new key but still holding its old id
  // would show. In the map's order '2' sorts before '@', so agt_rev2 comes first.
  for (const auto& [id, a] : st.Agents) ids.push_back(id + "=" + a->ID);
  // Both records come out as agt_rev@acme: the first in id order takes it,
  // the other keeps its old id.
  EXPECT_EQ(ids, (std::vector<std::string>{"agt_rev2=agt_rev2", "agt_rev@acme=agt_rev@acme",
                                           "agt_solo=agt_solo"}));
  // ses_b stays with agt_rev2 although both agents have the same name without regard to case:
  // sessions follow the record, not the name.
  EXPECT_EQ(st.Sessions.at("ses_a")->AgentID, "agt_rev@acme");
  EXPECT_EQ(st.Sessions.at("ses_b")->AgentID, "agt_rev2");
  EXPECT_EQ(st.Sessions.at("ses_c")->AgentID, "agt_solo");
}

// A store that has records but no imported mark counts as the truth: it gets the mark, and the
// legacy file beside it is renamed without being read into it.
TEST_F(RegistryImport, StoreFilledByAnEarlierBuildIsAdopted) {
  {
    auto r = Open();
    ASSERT_TRUE(r->Model().Update([](State& st) {
      Agent a;
      a.ID = "agt_kept";
      a.Name = "kept";
      st.PutAgent(a);
      st.Touch(a.ID);
      st.MarksComplete();
    }));
  }
  // Taking the mark out leaves the store as one that was filled without it being written.
  ASSERT_TRUE(Raw()->Exec("DELETE FROM meta WHERE key = 'imported'"));
  testing::WriteFile(Legacy(), R"({"agents": {"agt_legacy": {"id": "agt_legacy", "name": "l"}}})");
  // The hour sets the adoption apart from the first open, so the stamp checked below can come from
  // the second open alone.
  clock_.Advance(kHour);
  auto snap = Open()->Model().SnapshotChecked();
  ASSERT_TRUE(snap.status) << snap.status.error().text();
  EXPECT_EQ(snap.state->Agents.count("agt_kept"), 1u);
  EXPECT_EQ(snap.state->Agents.count("agt_legacy"), 0u);
  auto db = Raw();
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM meta WHERE key = 'imported' AND value = 'adopted " +
                           store::Stamp(clock_.Now()) + "'"),
            1);
  // The legacy file beside it was marked for the rename, and renamed.
  EXPECT_FALSE(Exists(Legacy()));
  EXPECT_TRUE(Exists(Legacy() + ".premigration"));
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM meta WHERE key = 'rename_pending'"), 0);
}

// The unreadable file is moved and a new store takes its place, filled from the legacy file when
// there is one.
TEST_F(RegistryImport, FileThatIsNotADatabaseIsMovedAside) {
  struct Case {
    const char* name;
    bool legacy;
    size_t notices;
    // Null means that the plain name is taken, so the expected name carries the clock's time.
    const char* aside;
  };
  // The order matters: the first case leaves registry.db.corrupt behind, and that is the taken
  // name of the second.
  const Case cases[] = {
      {"first time", false, 2, "registry.db.corrupt"},
      {"name taken, legacy file beside it", true, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    // The store left by the case before must go, along with its companions, so that each case
    // starts from the text file alone.
    std::string db = state_ + "/registry.db";
    (void)::unlink(db.c_str());
    (void)::unlink((db + "-wal").c_str());
    (void)::unlink((db + "-shm").c_str());
    testing::WriteFile(db, "this is not a database, it is a text file of some length");
    testing::WriteFile(db + "-wal", "w");
    testing::WriteFile(db + "-shm", "s");
    if (c.legacy) testing::WriteFile(Legacy(), R"({"agents": {"agt_l": {"id": "agt_l", "name": "l"}}})");
    auto snap = Open()->Model().SnapshotChecked();
    ASSERT_TRUE(snap.status) << snap.status.error().text();
    EXPECT_EQ(snap.state->Agents.size(), c.legacy ? 1u : 0u);
    std::string aside = c.aside ? state_ + "/" + c.aside
                                : db + ".corrupt." + FormatLayout(clock_.Now(), "20060102T150405Z");
    EXPECT_EQ(testing::ReadFile(aside), "this is not a database, it is a text file of some length");
    // SQLite itself drops the companions of a file it cannot open.
    EXPECT_FALSE(Exists(db + "-wal"));
    // The first and last notices are fixed; with a legacy file there is one more between them.
    ASSERT_EQ(notices_.size(), c.notices);
    EXPECT_TRUE(notices_.front().starts_with("kesh: " + db + " is not a readable registry ("));
    EXPECT_EQ(notices_.back(), "kesh: the old file is at " + aside + "\n");
  }
}

// With quarantine off, the same bad file yields an error, and neither the file nor its name
// changes.
TEST_F(RegistryImport, AOneShotProcessLeavesAFileThatIsNotADatabase) {
  const std::string db = state_ + "/registry.db";
  testing::WriteFile(db, "this is not a database, it is a text file of some length");
  store::SetQuarantineAllowed(false);
  auto snap = Open()->Model().SnapshotChecked();
  // The switch is shared by the whole process. It goes back before the first assertion, since a
  // failed ASSERT returns at once and would leave it off for later tests.
  store::SetQuarantineAllowed(true);
  ASSERT_FALSE(snap.status);
  EXPECT_TRUE(snap.status.error().text().starts_with("registry " + db +
                                                     " is not a readable registry ("))
      << snap.status.error().text();
  EXPECT_TRUE(snap.status.error().text().ends_with(
      "); it is left as it is, since only the Kesh daemon moves a store aside"))
      << snap.status.error().text();
  EXPECT_EQ(testing::ReadFile(db), "this is not a database, it is a text file of some length");
  EXPECT_FALSE(Exists(db + ".corrupt"));
  // The refusal reaches the caller through the status, so no notice repeats it.
  EXPECT_TRUE(notices_.empty());
}

// SQLite takes a file of zero bytes for an empty database, so this must not count as a corrupt
// one.
TEST_F(RegistryImport, EmptyFileOpensAsANewDatabase) {
  testing::WriteFile(state_ + "/registry.db", "");
  auto snap = Open()->Model().SnapshotChecked();
  ASSERT_TRUE(snap.status) << snap.status.error().text();
  EXPECT_FALSE(Exists(state_ + "/registry.db.corrupt"));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(RegistryImport, DatabaseThatFailsToOpenIsKept) {
  // A database header with garbage after it: not moved aside.
  std::string db = state_ + "/registry.db";
  // The length is given because the header's 16th byte is a NUL, at which a plain C string would
  // stop after 15. The header is what makes the file kept rather than moved aside.
  std::string bytes("SQLite format 3\0", 16);
  bytes += std::string(200, '\x7f');
  testing::WriteFile(db, bytes);
  auto snap = Open()->Model().SnapshotChecked();
  ASSERT_FALSE(snap.status);
  EXPECT_NE(snap.status.error().text().find("it looks like a database, so it is being kept as it is"),
            std::string::npos)
      << snap.status.error().text();
  EXPECT_EQ(testing::ReadFile(db), bytes);
  EXPECT_FALSE(Exists(db + ".corrupt"));
}

// A reader gets an error and a filled state together: kErrNoStore says there is no database, and
// the state still shows the legacy records. It neither creates the database nor renames the file.
TEST_F(RegistryImport, ReaderWithOnlyTheLegacyFileShowsIt) {
  testing::WriteFile(Legacy(), kLegacyDoc);
  auto snap = Open(/*reader=*/true)->Model().SnapshotChecked();
  ASSERT_FALSE(snap.status);
  EXPECT_TRUE(Is(snap.status.error(), kErrNoStore));
  EXPECT_EQ(snap.state->Agents.count("agt_rev"), 1u);
  EXPECT_FALSE(Exists(state_ + "/registry.db"));
  EXPECT_TRUE(Exists(Legacy()));
}

// The session names an agent that has no record. The resolver would scope anything, but ids change
// by way of agent records, so the reference stays as it was.
TEST(RegistryLegacy, ScopedIdsLeaveAStateWithoutAgentsAlone) {
  State st;
  Session s;
  s.ID = "ses_1";
  s.AgentID = "agt_x";
  st.PutSession(s);
  MigrateToScopedAgentIDs(st, [](const std::string&) { return std::string("scope"); });
  EXPECT_EQ(st.FindSession("ses_1")->AgentID, "agt_x");
  // An array is valid JSON, yet the document has to be an object.
  EXPECT_FALSE(DecodeLegacy("[]").has_value());
}

}  // namespace
}  // namespace kesh::registry
