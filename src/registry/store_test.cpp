/*
 * Runs registry handles against a real database file in a temporary folder and checks what each
 * update stores, journals and shows to readers. A mutation edits the working State and marks what
 * it changed, Update commits the marked records, and the tests read the result back through a
 * snapshot, another handle or raw SQL. The other handle matters: the writing handle's own snapshot
 * can show an edit that never reached the file. Verify mode is switched on for the whole process
 * during static initialisation, so a change left out of the marks makes Update fail unless a test
 * turns verify off or the update compares every record. One test runs this same binary again as a
 * child, to get commits from a second process.
 */
#include "registry/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/os/env.h"
#include "hooks/event.h"
#include "journal/journal.h"
#include "registry/apply_hooks.h"
#include "registry/schema.h"
#include "registry/testing/store_fixture.h"
#include "registry/testing/store_util.h"
#include "store/db.h"
#include "testing/fake_clock.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

using testutil::At;
using testutil::Count;
using testutil::Exists;
using testutil::FullAgent;
using testutil::FullSession;
using testutil::Text;

// Every handle this component's tests make runs in verify mode.
const bool kVerifyOn = [] { return ::setenv(std::string(kVerifyEnv).c_str(), "1", 1) == 0; }();

// The state folder sits two levels below the temporary one and neither level exists at the start;
// the first-open, reader and unopenable-store tests rely on that.
class RegistryStore : public testutil::StoreTest {
 protected:
  RegistryStore() : StoreTest("state/kesh") {}

  // Reads on the handle's own connection through WithStore. Callers use the size as a running
  // count and back() as the newest row, so they depend on getting the rows from the start and in
  // order.
  std::vector<journal::Row> Journal(Registry& r) {
    std::vector<journal::Row> rows;
    // EXPECT and not ASSERT, because ASSERT can only leave a function that returns void. A failed
    // read marks the test failed and the function still returns.
    EXPECT_TRUE(r.WithStore([&](store::Db& db) -> Status {
      KESH_ASSIGN_OR_RETURN(rows, journal::Read(db, 0, 1000));
      return Ok();
    }));
    return rows;
  }

};

// Puts records into the state, marked whole.
Mutation Put(std::vector<Agent> agents, std::vector<Session> sessions) {
  // Both lists are captured by value: the mutation runs after Put has returned and its arguments
  // are gone, and it can then be run more than once.
  return [agents, sessions](State& st) {
    for (const Agent& a : agents) {
      st.PutAgent(a);
      st.Touch(a.ID);
    }
    for (const Session& s : sessions) {
      st.PutSession(s);
      st.Touch(s.ID);
    }
    // Declares that the marks name every change, so the update can go by them without comparing
    // all records. In verify mode a change they leave out is reported as an error.
    st.MarksComplete();
  };
}

// What one hook event does to a session: its row and one in-flight call.
Mutation Hook(const std::string& id, Time at, const std::string& key) {
  // Copies the id, the time and the key, since the caller's strings may be gone when the mutation
  // runs.
  return [=](State& st) {
    Session* s = st.EditSession(id);
    // An unknown id changes nothing and also skips MarksComplete, so the update counts as one that
    // marked nothing and falls back to the whole comparison.
    if (!s) return;
    s->LastEventAt = at;
    s->LastEventKind = "PreToolUse";
    ToolCall call;
    call.ID = key;
    call.Tool = "Bash";
    call.StartedAt = at;
    s->InFlight[key] = call;
    // The session's own columns and its in-flight calls are marked apart. Both changed here, so
    // both marks are needed; TouchRow alone would not name the call.
    st.TouchRow(id);
    st.TouchInflight(id, key);
    st.MarksComplete();
  };
}

// A session with no child rows, so a test decides for itself which child sets exist. Without an
// agent it is bound as "adhoc", with one as "runtime", and the native id follows from the id:
// ses_1 gets n-ses_1.
Session Plain(const std::string& id, const std::string& agent = "") {
  Session s;
  s.ID = id;
  s.AgentID = agent;
  s.BoundBy = agent.empty() ? "adhoc" : "runtime";
  s.Runtime = "codex";
  s.NativeID = "n-" + id;
  s.Provenance = "observed";
  s.Discovery = "hook";
  s.StartedAt = At(1);
  return s;
}

Agent Named(const std::string& id) {
  Agent a;
  a.ID = id;
  // Cuts off the four characters of "agt_", so agt_a is named "a". An id of fewer than four
  // characters would make substr throw.
  a.Name = id.substr(4);
  a.FirstSeenAt = At(1);
  a.LastSeenAt = At(2);
  return a;
}

// No Update runs here: a first read on a writing handle is enough to make the folder, the database
// and its meta rows.
TEST_F(RegistryStore, FirstOperationCreatesTheStoreInAPrivateFolder) {
  auto r = Open();
  auto snap = r->Model().SnapshotChecked();
  ASSERT_TRUE(snap.status) << snap.status.error().text();
  EXPECT_TRUE(snap.state->Agents.empty());
  EXPECT_TRUE(snap.state->Sessions.empty());
  EXPECT_EQ(testutil::ModeOf(state_), 0700u);
  EXPECT_EQ(r->DBPath(), state_ + "/registry.db");
  auto db = Raw();
  // Key and value are both in the condition, so the count is 1 only if the row exists and holds
  // exactly this text.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM meta WHERE key = 'state_version' AND value = '2'"), 1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM meta WHERE key = 'imported' AND value = "
                       "'2024-01-02T03:04:05.000000000Z'"),
            1);
  auto st = db->Prepare("SELECT value FROM meta WHERE key = 'machine_id'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  // The published machine id has to be the stored one; an id that lived in memory alone would
  // differ at the next open.
  EXPECT_EQ(st->Text(0), snap.state->MachineID);
  EXPECT_TRUE(snap.state->MachineID.starts_with("mac_"));
  EXPECT_TRUE(Journal(*r).empty());  // the first fill is not journalled
}

TEST_F(RegistryStore, RecordsRoundTripThroughAnotherHandle) {
  Session s = FullSession();
  {
    // The inner block destroys the writing handle before the next one opens, so everything
    // compared below has come from the file.
    auto r = Open();
    ASSERT_TRUE(r->Model().Update([&](State& st) {
      // Calls the mutation Put returns directly on this state, so the records and the "ours" entry
      // land in one commit. The entry is added after MarksComplete and without a Touch, and must
      // be stored all the same.
      Put({FullAgent()}, {s})(st);
      st.MarkOursAt("native-own", At(30));
    }));
  }
  auto r = Open();
  auto snap = r->Model().Snapshot();
  ASSERT_EQ(snap->Agents.size(), 1u);
  EXPECT_EQ(*snap->Agents.at("agt_reviewer@acme-widgets"), FullAgent());
  ASSERT_EQ(snap->Sessions.size(), 1u);
  EXPECT_EQ(Text(*snap->Sessions.at(s.ID)), Text(s));
  EXPECT_EQ(snap->Ours.count("native-own"), 1u);
  auto db = Raw();
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM ours WHERE at = '2025-02-19T21:20:30.000000000Z'"), 1);
}

// A session a handle holds no row for is written without clearing its
// child sets first. The rows it then leaves must be its own alone, also when
// another handle wrote the session meanwhile, or when this handle forgot it
// and the session comes back.
TEST_F(RegistryStore, ASessionWrittenAsNewLeavesOnlyItsOwnChildRows) {
  Session before = FullSession();
  Session after = FullSession();
  // Leaves one child row in total: 1 background task + 0 calls + 0 threads. A final count above 1
  // therefore means rows of the earlier version stayed behind.
  after.Rare.Edit().BackgroundTasks = {"bg3"};
  after.InFlight.clear();
  after.Threads.clear();
  // Counts whole tables with no session filter, which works because each case stores a single
  // session.
  const std::string children =
      "SELECT (SELECT COUNT(*) FROM session_background_tasks) + (SELECT COUNT(*) FROM "
      "session_inflight) + (SELECT COUNT(*) FROM session_threads)";
  struct Case {
    const char* name;
    // True: the second handle stores the session while the first still holds an empty state.
    // False: the first handle stores the session itself and then removes it.
    bool other_handle;
    bool reconcile;  // the write compares every record instead of the marked ones
  } cases[] = {{"written by another handle meanwhile", true, false},
               {"forgotten, then back", false, false},
               {"written by another handle meanwhile, then reconciled", true, true},
               {"forgotten, then back in a reconciliation", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a store, so child rows of the case before cannot enter the count.
    ASSERT_EQ(::system(("rm -rf '" + state_ + "'").c_str()), 0);
    auto a = Open();
    // Loads the empty state now, before the other handle writes; that is what makes this handle
    // believe it has no row for the session.
    ASSERT_TRUE(a->Model().Snapshot());
    if (c.other_handle) {
      auto b = Open();
      ASSERT_TRUE(b->Model().Update(Put({}, {before})));
    } else {
      ASSERT_TRUE(a->Model().Update(Put({}, {before})));
      ASSERT_TRUE(a->Model().Update([&](State& st) {
        // The Touch names an id that is no longer in the state, and that mark is what tells the
        // update to delete the row.
        st.RemoveSession(before.ID);
        st.Touch(before.ID);
        st.MarksComplete();
      }));
      ASSERT_TRUE(a->Model().Snapshot()->Sessions.empty());
    }
    ASSERT_TRUE(a->Model().Update([&](State& st) {
      Put({}, {after})(st);
      // Comes after the MarksComplete inside Put and still asks for the whole comparison, so the
      // same write is tested on both paths.
      if (c.reconcile) st.ReconcileAll();
    }));
    auto fresh = Open();
    auto snap = fresh->Model().Snapshot();
    ASSERT_EQ(snap->Sessions.size(), 1u);
    EXPECT_EQ(Text(*snap->Sessions.at(after.ID)), Text(after));
    EXPECT_EQ(Count(*Raw(), children), 1);
  }
}

TEST_F(RegistryStore, AHeldSnapshotStandsUntilThisHandleChangesOrDropsIt) {
  auto a = Open();
  ASSERT_TRUE(a->Model().Update(Put({}, {Plain("ses_1")})));
  a->Model().HoldSnapshot();
  // Taken after the hold begins; the checks below compare this pointer, so they ask for the very
  // same object and not just equal contents.
  const std::shared_ptr<const State> held = a->Model().Snapshot();
  ASSERT_EQ(held->Sessions.size(), 1u);
  // The version and the journal position are read before the other handle commits, to show that
  // the hold freezes these two answers as well as the snapshot.
  const Result<int64_t> version = a->ExternalVersion();
  const Result<int64_t> seq = a->LastJournalSeq();
  ASSERT_TRUE(version && seq);
  // Another process's commit is not looked for while the snapshot is held.
  auto b = Open();
  ASSERT_TRUE(b->Model().Update(Put({}, {Plain("ses_2")})));
  EXPECT_EQ(a->Model().Snapshot(), held);
  EXPECT_EQ(a->Model().SnapshotChecked().state, held);
  EXPECT_EQ(*a->ExternalVersion(), *version);
  EXPECT_EQ(*a->LastJournalSeq(), *seq);
  // This handle's own update ends the hold: both commits are seen.
  ASSERT_TRUE(a->Model().Update(Put({}, {Plain("ses_3")})));
  // Three sessions: ses_1 and ses_3 from this handle and ses_2, which was committed by the other
  // one during the hold.
  EXPECT_EQ(a->Model().Snapshot()->Sessions.size(), 3u);
  EXPECT_GT(*a->LastJournalSeq(), *seq);
  a->Model().HoldSnapshot();
  ASSERT_TRUE(b->Model().Update(Put({}, {Plain("ses_4")})));
  // The renewed hold hides ses_4, so the count stays at 3 until Invalidate drops the hold and the
  // next snapshot finds 4.
  EXPECT_EQ(a->Model().Snapshot()->Sessions.size(), 3u);
  a->Model().Invalidate();
  EXPECT_EQ(a->Model().Snapshot()->Sessions.size(), 4u);
  a->Model().HoldSnapshot();
  ASSERT_TRUE(b->Model().Update(Put({}, {Plain("ses_5")})));
  // Close ends a hold too: the snapshot after it reopens the store and sees ses_5.
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(a->Model().Snapshot()->Sessions.size(), 5u);
}

TEST_F(RegistryStore, JournalRowsNameWhatChanged) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({Named("agt_a"), Named("agt_b")}, {Plain("ses_1", "agt_a")})));
  // The baseline includes whatever the setup update journalled; each step is then judged by how
  // far the count moves from here.
  size_t seen = Journal(*r).size();

  // In these steps a change to a single record is named in entity with an empty detail. When
  // several records or kinds are involved, entity is empty and detail lists the ids by kind in
  // JSON.
  struct Step {
    const char* name;
    Mutation fn;
    const char* kind;  // nullptr: no row
    const char* entity;
    const char* detail;
  };
  std::vector<Session> many;
  // Adding 100 gives each id three digits, ses_m100 to ses_m124, so text order and number order
  // agree. The journal detail names the first 20, up to ses_m119, and gives the full number, 25,
  // as session_count.
  for (int i = 0; i < 25; ++i) many.push_back(Plain("ses_m" + std::to_string(100 + i)));
  const Step steps[] = {
      {"nothing changed", [](State& st) { st.MarksComplete(); }, nullptr, "", ""},
      {"marked but equal", [](State& st) { st.Touch("ses_1"); st.MarksComplete(); }, nullptr, "", ""},
      {"one session", Hook("ses_1", At(10), "k1"), "registry.session", "ses_1", ""},
      {"session moves to another agent",
       [](State& st) {
         // The steps share one store and build on each other. This one moves ses_1 from agt_a to
         // agt_b, which is why the later removal of ses_1 reports agt_b as the previous agent.
         st.EditSession("ses_1")->AgentID = "agt_b";
         st.TouchRow("ses_1");
         st.MarksComplete();
       },
       "registry.prev_agent+session", "", R"({"prev_agent":["agt_a"],"session":["ses_1"]})"},
      {"only last seen",
       [](State& st) {
         // A change to the last-seen time alone gets a kind of its own, so it can be told apart
         // from other changes to an agent.
         st.EditAgent("agt_b")->LastSeenAt = At(99);
         st.Touch("agt_b");
         st.MarksComplete();
       },
       "registry.agent_seen", "agt_b", ""},
      {"twenty-five sessions", Put({}, many), "registry.session", "",
       R"({"session":["ses_m100","ses_m101","ses_m102","ses_m103","ses_m104","ses_m105","ses_m106","ses_m107","ses_m108","ses_m109","ses_m110","ses_m111","ses_m112","ses_m113","ses_m114","ses_m115","ses_m116","ses_m117","ses_m118","ses_m119"],"session_count":25})"},
      {"a bound session is forgotten",
       [](State& st) {
         st.RemoveSession("ses_1");
         st.Touch("ses_1");
         st.MarksComplete();
       },
       "registry.forget_session+prev_agent", "", R"({"forget_session":["ses_1"],"prev_agent":["agt_b"]})"},
      {"an agent is forgotten",
       [](State& st) {
         // No session points at agt_a by now, so its removal touches a single record and the row
         // can name it in entity.
         st.RemoveAgent("agt_a");
         st.Touch("agt_a");
         st.MarksComplete();
       },
       "registry.forget_agent", "agt_a", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(r->Model().Update(s.fn));
    auto rows = Journal(*r);
    if (!s.kind) {
      EXPECT_EQ(rows.size(), seen);
      continue;
    }
    // One update gives one journal row however many records it wrote, also for the twenty-five
    // sessions.
    ASSERT_EQ(rows.size(), seen + 1);
    seen = rows.size();
    EXPECT_EQ(rows.back().kind, s.kind);
    EXPECT_EQ(rows.back().entity, s.entity);
    EXPECT_EQ(rows.back().detail.bytes, s.detail);
  }
  auto db = Raw();
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sessions WHERE id = 'ses_1'"), 0);
  // Only agt_b is left, as agt_a was removed in the last step.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM agents"), 1);
}

TEST_F(RegistryStore, WholeComparisonWritesWhatNoMarkNamed) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1"), Plain("ses_2")})));
  struct Case {
    const char* name;
    bool reconcile_all;
    const char* reason;
  };
  const Case cases[] = {
      {"marked nothing", false, "a mutation that marked nothing"},
      {"hourly backstop", true, "the scan's hourly backstop"},
  };
  // Read after the setup, so the test depends on the increase in each case and not on what the
  // setup did.
  uint64_t reconciles = r->Model().Reconciles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    // The text differs from case to case, so the second case is a real change as well and not a
    // rewrite of an equal value.
    std::string brief = std::string("changed: ") + c.name;
    // Unmarked, and no MarksComplete: verify mode must not complain,
    // because the comparison writes it.
    Status st = r->Model().Update([&](State& s) {
      s.EditSession("ses_2")->Brief = brief;
      if (c.reconcile_all) s.ReconcileAll();
    });
    ASSERT_TRUE(st) << st.error().text();
    // The expected number is raised in the same expression: each case must add exactly one whole
    // comparison.
    EXPECT_EQ(r->Model().Reconciles(), ++reconciles);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0], std::string("kesh: registry: reconcile (") + c.reason +
                               ") wrote 1 unmarked rows: ses_2 — a mutator changed them without a "
                               "mark\n");
    auto other = Open();
    EXPECT_EQ(other->Model().Snapshot()->Sessions.at("ses_2")->Brief, brief);
    // The rewritten record reaches readers of this handle too.
    EXPECT_EQ(r->Model().Snapshot()->Sessions.at("ses_2")->Brief, brief);
  }
  // One unmarked row in each of the two cases makes 2.
  EXPECT_EQ(r->Model().UnmarkedWrites(), 2u);
}

// A record taken out of the working model without a mark still loses its
// row at the whole comparison, also when another record came in unmarked.
TEST_F(RegistryStore, WholeComparisonForgetsWhatWentUnmarked) {
  struct Case {
    const char* name;
    bool add;
    const char* named;
  };
  const Case cases[] = {
      {"one gone", false, "ses_2"},
      {"one gone and one new", true, "ses_2, ses_3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open();
    // Both cases use the same store, so each first empties it. The maps are cleared directly with
    // no marks, and the whole comparison is what removes the rows.
    ASSERT_TRUE(r->Model().Update([](State& s) {
      s.Sessions.clear();
      s.Agents.clear();
      s.ReconcileAll();
    }));
    ASSERT_TRUE(
        r->Model().Update(Put({Named("agt_a")}, {Plain("ses_1", "agt_a"), Plain("ses_2")})));
    // Emptying the store can itself be reported as unmarked rows, so earlier notices are dropped
    // to leave only the one under test.
    notices_.clear();
    ASSERT_TRUE(r->Model().Update([&](State& s) {
      s.RemoveSession("ses_2");
      // With this addition the state goes from two sessions to two, ses_1 and ses_3, so comparing
      // sizes alone would not reveal that ses_2 is gone.
      if (c.add) s.PutSession(Plain("ses_3"));
      s.ReconcileAll();
    }));
    ASSERT_EQ(notices_.size(), 1u);
    // The dash after the names pins the end of the list, so a further id in the notice would fail
    // the check.
    EXPECT_NE(notices_[0].find(std::string("unmarked rows: ") + c.named + " —"), std::string::npos)
        << notices_[0];
    auto db = Raw();
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sessions WHERE id = 'ses_2'"), 0);
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM sessions WHERE id = 'ses_3'"), c.add ? 1 : 0);
    // agt_a was neither edited nor removed and must survive the comparison.
    EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM agents"), 1);
  }
}

TEST_F(RegistryStore, VerifyReportsAnUnmarkedChangeAfterCommitting) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1"), Plain("ses_2")})));
  // Edits two sessions, marks one and then declares the marks complete; it is this false
  // declaration that verify mode has to catch.
  Status st = r->Model().Update([](State& s) {
    s.EditSession("ses_1")->Brief = "marked";
    s.TouchRow("ses_1");
    s.EditSession("ses_2")->Brief = "not marked";
    s.MarksComplete();
  });
  // The failure is reported after the commit, so here a failed Status does not mean that nothing
  // was written: the marked change to ses_1 is in the store.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "KESH_REGISTRY_VERIFY=1: the store does not match the state after this Update — a mutator "
      "changed a record without marking it with Touch:\n  session ses_2 differs:"))
      << st.error().text();
  auto other = Open();
  auto snap = other->Model().Snapshot();
  EXPECT_EQ(snap->Sessions.at("ses_1")->Brief, "marked");  // committed
  EXPECT_EQ(snap->Sessions.at("ses_2")->Brief, "");        // never written
}

TEST_F(RegistryStore, WithoutVerifyAnUnmarkedChangeWaitsForTheNextComparison) {
  RegistryOptions o;
  o.clock = &clock_;
  // The handle is built by hand because verify has to be off here; the option takes precedence
  // over the variable set for the process.
  o.verify = false;
  auto r = Registry::New(state_, o);
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1")})));
  ASSERT_TRUE(r->Model().Update([](State& s) {
    s.EditSession("ses_1")->Brief = "quiet change";
    s.MarksComplete();
  }));
  // Nothing was marked and the marks were declared complete, so another handle still reads the
  // old, empty brief.
  EXPECT_EQ(Open()->Model().Snapshot()->Sessions.at("ses_1")->Brief, "");
  // Makes no edit of its own. The earlier one stayed in this handle's working model, and the
  // comparison finds it there and writes it.
  ASSERT_TRUE(r->Model().Update([](State& s) { s.ReconcileAll(); }));
  EXPECT_EQ(Open()->Model().Snapshot()->Sessions.at("ses_1")->Brief, "quiet change");
}

TEST_F(RegistryStore, SnapshotWithNothingChangedReadsOnlyTheDataVersion) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1")})));
  // This first snapshot publishes the update above, so the traced one has nothing left to do.
  auto first = r->Model().Snapshot();
  std::vector<std::string> ran;
  r->SetStatementTrace([&](std::string_view sql) { ran.emplace_back(sql); });
  auto second = r->Model().Snapshot();
  // The trace callback refers to ran, which is destroyed before the handle is, so it is taken off
  // while ran still exists.
  r->SetStatementTrace(nullptr);
  EXPECT_EQ(first.get(), second.get());
  // SQLite's data_version changes on a connection when another one has committed, so this one
  // statement is enough to know that the held state is current.
  EXPECT_EQ(ran, std::vector<std::string>{"PRAGMA data_version"});
}

TEST_F(RegistryStore, SnapshotAfterAnUpdateCopiesOnlyTheMarkedRecord) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({Named("agt_a")}, {Plain("ses_1"), Plain("ses_2")})));
  auto before = r->Model().Snapshot();
  ASSERT_TRUE(r->Model().Update(Hook("ses_1", At(5), "k")));
  auto after = r->Model().Snapshot();
  ASSERT_NE(before.get(), after.get());
  // Compares addresses: records without a mark are shared between the two snapshots, and only
  // ses_1 gets a new object. Both snapshots are still held, so a freed address cannot be reused
  // and mislead the check.
  EXPECT_EQ(before->Sessions.at("ses_2").get(), after->Sessions.at("ses_2").get());
  EXPECT_EQ(before->Agents.at("agt_a").get(), after->Agents.at("agt_a").get());
  EXPECT_NE(before->Sessions.at("ses_1").get(), after->Sessions.at("ses_1").get());
  EXPECT_EQ(after->Sessions.at("ses_1")->InFlight.count("k"), 1u);
  EXPECT_EQ(before->Sessions.at("ses_1")->InFlight.count("k"), 0u);  // never changed
}

// A record as loaded is held beside its print only while it is still the
// model's: once a write replaced or removed it, it is let go, not kept
// beside its successor until the next whole comparison. The one left as
// loaded is still held, so an edit of it copies it first.
TEST_F(RegistryStore, ALoadedRecordIsLetGoOnceAWriteReplacedIt) {
  {
    // Stored by a handle that is then destroyed, so that the next one starts with records it
    // loaded from the file and did not make itself.
    auto r = Open();
    ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1"), Plain("ses_2"), Plain("ses_3")})));
  }
  auto r = Open();
  // Weak pointers watch the records without keeping them alive; a shared pointer here would make
  // the expiry checks fail by itself.
  std::weak_ptr<const Session> edited, removed, kept;
  {
    // The loaded snapshot lives only in this block. After it, any reference left to these records
    // belongs to the handle.
    auto loaded = r->Model().Snapshot();
    ASSERT_EQ(loaded->Sessions.size(), 3u);
    edited = loaded->Sessions.at("ses_1");
    removed = loaded->Sessions.at("ses_2");
    kept = loaded->Sessions.at("ses_3");
  }
  ASSERT_TRUE(r->Model().Update(Hook("ses_1", At(5), "k")));
  ASSERT_TRUE(r->Model().Update([](State& st) {
    st.RemoveSession("ses_2");
    st.Touch("ses_2");
    st.MarksComplete();
  }));
  // Must come before the expiry checks: the state published earlier still refers to the old
  // records until this snapshot replaces it.
  auto now = r->Model().Snapshot();
  EXPECT_TRUE(edited.expired());
  EXPECT_TRUE(removed.expired());
  EXPECT_FALSE(kept.expired());
  EXPECT_EQ(now->Sessions.at("ses_1")->InFlight.count("k"), 1u);
  EXPECT_FALSE(now->Sessions.contains("ses_2"));
  // The record left as loaded still compares as printed, and an edit of it
  // is written.
  ASSERT_TRUE(r->Model().Update(Hook("ses_3", At(6), "k3")));
  auto other = Open();
  EXPECT_EQ(other->Model().Snapshot()->Sessions.at("ses_3")->InFlight.count("k3"), 1u);
}

// The columns an "UPDATE sessions SET a=?,b=? WHERE id=?" sets.
std::vector<std::string> SetColumns(const std::string& sql) {
  // Takes the text between SET and WHERE, splits it at commas and keeps what stands before each
  // equals sign. This fits plain placeholders; a value expression with a comma inside would be
  // split too.
  std::vector<std::string> cols;
  size_t from = sql.find(" SET ");
  size_t to = sql.find(" WHERE ");
  if (from == std::string::npos || to == std::string::npos) return cols;
  // Five is the length of " SET " with both its spaces. In the example above SET is found at 15
  // and WHERE at 27, which leaves 27 - 15 - 5 = 7 characters, "a=?,b=?".
  std::string list = sql.substr(from + 5, to - from - 5);
  // The last item has no comma after it, so the end of the list stands in for one. For "a=?,b=?"
  // the starts are 0 and 4, then 8, which is past the size of 7 and ends the loop. An empty list
  // gives one empty name.
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(at, comma - at);
    cols.push_back(item.substr(0, item.find('=')));
    at = comma + 1;
  }
  return cols;
}

TEST_F(RegistryStore, AStoredSessionRowSetsOnlyTheIndexedColumnsThatMove) {
  struct Case {
    const char* name;
    std::function<void(Session&)> change;
    std::vector<std::string> indexed;  // the indexed columns the update sets
  };
  // The cases run in order on one session. The last relies on this: the folder is already
  // "/elsewhere" by then, so assigning it again moves no indexed column.
  const std::vector<Case> cases = {
      {"a plain column", [](Session& s) { s.Model = "m2"; }, {}},
      {"the folder", [](Session& s) { s.Cwd = "/elsewhere"; }, {"cwd"}},
      {"a hook event", [](Session& s) {
         s.LastEventAt = At(50);
         s.LastEventKind = "PreToolUse";
       }, {"last_event_at"}},
      {"agent, pid and start", [](Session& s) {
         s.AgentID = "agt_b";
         s.PID = 4242;
         s.StartedAt = At(7);
       }, {"agent_id", "pid", "started_at"}},
      {"the same value again", [](Session& s) {
         s.Cwd = "/elsewhere";
         s.Model = "m3";
       }, {}},
  };
  auto r = Open();
  Session base = Plain("ses_1", "agt_a");
  base.Cwd = "/work/repo";
  ASSERT_TRUE(r->Model().Update(Put({Named("agt_a"), Named("agt_b")}, {base, Plain("ses_2")})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    r->SetStatementTrace([&](std::string_view sql) { ran.emplace_back(sql); });
    Status st = r->Model().Update([&](State& s) {
      Session* ses = s.EditSession("ses_1");
      c.change(*ses);
      s.TouchRow("ses_1");
      s.MarksComplete();
    });
    r->SetStatementTrace(nullptr);
    ASSERT_TRUE(st) << st.error().text();
    std::vector<std::string> updates;
    for (const std::string& sql : ran)
      if (sql.starts_with("UPDATE sessions ")) updates.push_back(sql);
    ASSERT_EQ(updates.size(), 1u);
    std::vector<std::string> set = SetColumns(updates[0]);
    // The model column is expected in every case, also where only the folder moved: it is set
    // whether or not it changed, while an indexed column is left out when its value is the same.
    EXPECT_NE(std::find(set.begin(), set.end(), "model"), set.end());
    std::vector<std::string> indexed;
    // Collects in the order of kSessionIndexedColumns and not of the statement, so the expected
    // lists have to follow that order.
    for (std::string_view col : kSessionIndexedColumns)
      if (std::find(set.begin(), set.end(), std::string(col)) != set.end())
        indexed.emplace_back(col);
    EXPECT_EQ(indexed, c.indexed);

    // The row read back is the record, and every index agrees with the rows.
    auto fresh = Open(true);
    EXPECT_EQ(Text(*fresh->Model().Snapshot()->Sessions.at("ses_1")),
              Text(*r->Model().Snapshot()->Sessions.at("ses_1")));
    auto db = Raw();
    // SQLite's integrity check also compares index entries with table rows, so it would show an
    // indexed column that changed without its index. It answers with the single row "ok" when it
    // finds nothing wrong.
    auto check = db->Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->Step().value_or(false));
    EXPECT_EQ(check->Text(0), "ok");
  }
}

TEST_F(RegistryStore, AChangeToChildRowsAloneLeavesTheSessionRowAndStillJournals) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1")})));
  const size_t journalled = Journal(*r).size();
  std::vector<std::string> ran;
  r->SetStatementTrace([&](std::string_view sql) { ran.emplace_back(sql); });
  ASSERT_TRUE(r->Model().Update([](State& st) {
    Session* s = st.EditSession("ses_1");
    ToolCall call;
    call.ID = "k";
    call.Tool = "Bash";
    call.StartedAt = At(9);
    s->InFlight["k"] = call;
    // Marks the one call and not the session row, since no column of the row has changed.
    st.TouchInflight("ses_1", "k");
    st.MarksComplete();
  }));
  r->SetStatementTrace(nullptr);
  // Covers inserting, updating, and reading or deleting the session row. The space after the table
  // name keeps longer names that begin the same way from matching.
  for (const std::string& sql : ran) {
    EXPECT_EQ(sql.find("INTO sessions "), std::string::npos) << sql;
    EXPECT_EQ(sql.find("UPDATE sessions "), std::string::npos) << sql;
    EXPECT_EQ(sql.find("FROM sessions "), std::string::npos) << sql;
  }
  auto rows = Journal(*r);
  // The journal still names the session although its row was left alone, so a follower of the
  // journal learns of the new call.
  ASSERT_EQ(rows.size(), journalled + 1);
  EXPECT_EQ(rows.back().kind, "registry.session");
  EXPECT_EQ(rows.back().entity, "ses_1");
  EXPECT_EQ(Open(true)->Model().Snapshot()->Sessions.at("ses_1")->InFlight.count("k"), 1u);
}

TEST_F(RegistryStore, EachChangeOfAChildlessSessionIsWrittenAndEachNoChangeSkipped) {
  // A session's prints move between none held apart (no children) and some:
  // each step either changes the stored rows, and writes and journals once,
  // or changes nothing, and writes nothing.
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1")})));
  // Begins or ends the call "k" and marks just that call. MarksComplete is left to the loop that
  // runs the steps.
  auto call = [](State& st, bool on) {
    Session* s = st.EditSession("ses_1");
    if (on) {
      ToolCall c;
      c.ID = "k";
      c.Tool = "Bash";
      c.StartedAt = At(9);
      s->InFlight["k"] = c;
    } else {
      s->InFlight.erase("k");
    }
    st.TouchInflight("ses_1", "k");
  };
  auto thread = [](State& st, bool on) {
    Session* s = st.EditSession("ses_1");
    if (on) {
      // The first access creates the thread and the second finds the same entry, so both fields
      // land on one record.
      s->Threads["t1"].ID = "t1";
      s->Threads["t1"].StartedAt = At(4);
    } else {
      s->Threads.erase("t1");
    }
    st.TouchThread("ses_1", "t1");
  };
  struct Step {
    const char* name;
    std::function<void(State&)> change;
    bool writes;
    size_t calls, threads;  // as read back from the store after the step
  };
  // Each step starts from what the one before left, so the order matters: both child sets fill,
  // empty again, and the call set then fills a second time.
  const Step steps[] = {
      {"a row touched unchanged", [](State& st) { st.TouchRow("ses_1"); }, false, 0, 0},
      {"a call begins", [&](State& st) { call(st, true); }, true, 1, 0},
      {"the call touched unchanged", [](State& st) { st.TouchInflight("ses_1", "k"); }, false, 1, 0},
      {"a thread begins", [&](State& st) { thread(st, true); }, true, 1, 1},
      {"the call ends", [&](State& st) { call(st, false); }, true, 0, 1},
      {"the thread ends", [&](State& st) { thread(st, false); }, true, 0, 0},
      {"every set touched, all empty", [](State& st) { st.Touch("ses_1"); }, false, 0, 0},
      {"the model moves", [](State& st) {
         st.EditSession("ses_1")->Model = "m";
         st.TouchRow("ses_1");
       }, true, 0, 0},
      {"the call begins again", [&](State& st) { call(st, true); }, true, 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t before = Journal(*r).size();
    ASSERT_TRUE(r->Model().Update([&](State& st) {
      step.change(st);
      st.MarksComplete();
    }));
    // The journal count is the witness for a write: one more row when the step changed something,
    // none when it only touched.
    EXPECT_EQ(Journal(*r).size(), before + (step.writes ? 1 : 0));
    auto read = Open(true)->Model().Snapshot();
    const Session& got = *read->Sessions.at("ses_1");
    EXPECT_EQ(got.InFlight.size(), step.calls);
    EXPECT_EQ(got.Threads.size(), step.threads);
    // Compares the stored session with the handle's own, to catch a write that was skipped though
    // the model had moved.
    EXPECT_EQ(Text(got), Text(*r->Model().Snapshot()->Sessions.at("ses_1")));
  }
}

TEST_F(RegistryStore, AStoredRowGoneFromUnderTheHandleIsWrittenWhole) {
  auto r = Open();
  Session s = Plain("ses_1");
  s.Model = "m1";
  ASSERT_TRUE(r->Model().Update(Put({}, {s})));
  // On the handle's own connection, so the handle does not reload.
  ASSERT_TRUE(r->WithStore([](store::Db& db) { return db.Exec("DELETE FROM sessions"); }));
  // Changes one field of a session the handle still takes for stored. An UPDATE by id would match
  // no row, so the write has to put the whole record back.
  ASSERT_TRUE(r->Model().Update([](State& st) {
    st.EditSession("ses_1")->Model = "m2";
    st.TouchRow("ses_1");
    st.MarksComplete();
  }));
  s.Model = "m2";
  auto fresh = Open(true);
  ASSERT_EQ(fresh->Model().Snapshot()->Sessions.count("ses_1"), 1u);
  // Compares the full record and not only the model: the fields this update did not change must
  // have returned too.
  EXPECT_EQ(Text(*fresh->Model().Snapshot()->Sessions.at("ses_1")), Text(s));
}

TEST_F(RegistryStore, WaitsSurviveInvalidateAndFailedUpdates) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1")})));
  ThreadWait wait;
  wait.ids = {"task-1"};
  wait.since = At(3);
  ASSERT_TRUE(r->Model().Update([&](State& st) {
    // The waits live only in the handle's working model. Mutations can read them, while published
    // snapshots show them empty.
    st.EditSession("ses_1")->waits.Edit()["t1"] = wait;
    st.TouchRow("ses_1");
    st.MarksComplete();
  }));
  EXPECT_TRUE(r->Model().Snapshot()->Sessions.at("ses_1")->waits->empty());  // never published

  // Reads the waits from inside an Update, where they can be seen. MarksComplete keeps this read
  // from counting as a mutation that marked nothing, which would start a whole comparison.
  auto waits_seen = [&]() {
    std::map<std::string, ThreadWait> out;
    EXPECT_TRUE(r->Model().Update([&](State& st) {
      out = *st.FindSession("ses_1")->waits;
      st.MarksComplete();
    }));
    return out;
  };
  // The daemon invalidates after every hook batch.
  r->Model().Invalidate();
  EXPECT_EQ(waits_seen(), (std::map<std::string, ThreadWait>{{"t1", wait}}));

  // A failed update loses its own changes, waits included, and nothing else.
  Status failed = r->Model().Update([&](State& st) {
    // Clears the waits before throwing, so the check afterwards shows that the edit was undone and
    // not merely never made. Update catches the exception and returns its text behind a prefix of
    // its own.
    st.EditSession("ses_1")->waits.reset();
    st.TouchRow("ses_1");
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "registry: the mutation failed: boom");
  EXPECT_EQ(waits_seen(), (std::map<std::string, ThreadWait>{{"t1", wait}}));

  // A commit that clears them clears them.
  ASSERT_TRUE(r->Model().Update([&](State& st) {
    st.EditSession("ses_1")->waits.reset();
    st.TouchRow("ses_1");
    st.MarksComplete();
  }));
  r->Model().Invalidate();
  EXPECT_TRUE(waits_seen().empty());
}

TEST_F(RegistryStore, FailedReloadShowsTheLastPublishedState) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({Named("agt_a")}, {Plain("ses_1", "agt_a")})));
  // Held so that the failing calls below can be compared with this exact object.
  auto shown = r->Model().Snapshot();
  // Another process leaves the file in a state this build cannot load.
  ASSERT_TRUE(Raw()->Exec("DROP TABLE ours"));
  auto snap = r->Model().SnapshotChecked();
  ASSERT_FALSE(snap.status);
  // rfind with position 0 looks only at the start of the text, so this is a test for a prefix;
  // what SQLite adds after it is left open.
  EXPECT_EQ(snap.status.error().text().rfind("registry: reading ours: ", 0), 0u)
      << snap.status.error().text();
  // A failed reload returns an error together with the old state, so a caller that looks only at
  // the state cannot tell that it is stale.
  EXPECT_EQ(snap.state.get(), shown.get());
  EXPECT_EQ(r->Model().Snapshot()->Agents.size(), 1u);

  // A write fails the same way; readers still see the last state.
  EXPECT_FALSE(r->Model().Update(Hook("ses_1", At(9), "k")));
  EXPECT_EQ(r->Model().Snapshot().get(), shown.get());
}

TEST_F(RegistryStore, ReaderNeverWritesOrCreates) {
  auto reader = Open(/*reader=*/true);
  Status st = reader->Model().Update(Put({}, {Plain("ses_1")}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrReadOnly));
  EXPECT_EQ(st.error().text(), "registry: a read-only handle cannot write");
  auto snap = reader->Model().SnapshotChecked();
  ASSERT_FALSE(snap.status);
  EXPECT_TRUE(Is(snap.status.error(), kErrNoStore));
  EXPECT_EQ(snap.status.error().text(),
            "registry: no database on this machine yet (" + state_ + "/registry.db)");
  // The state is a usable empty one and not null, even though the status failed.
  EXPECT_TRUE(snap.state->Sessions.empty());
  // Not even the folder may appear, neither from the refused write nor from the failed read.
  EXPECT_FALSE(Exists(state_));
  ASSERT_TRUE(reader->Unreadable().has_value());

  // Once a writer made the store, the reader follows its commits.
  auto writer = Open();
  ASSERT_TRUE(writer->Model().Update(Put({}, {Plain("ses_1")})));
  EXPECT_EQ(reader->Model().Snapshot()->Sessions.size(), 1u);
  // The stored error goes away once a read succeeds, with no need to reopen the handle.
  EXPECT_FALSE(reader->Unreadable().has_value());
  ASSERT_TRUE(writer->Model().Update(Hook("ses_1", At(4), "k")));
  EXPECT_EQ(reader->Model().Snapshot()->Sessions.at("ses_1")->InFlight.count("k"), 1u);
}

TEST_F(RegistryStore, ReadersAndWritersRefuseFilesTheyMustNotTouch) {
  ASSERT_TRUE(Open()->Model().Update(Put({}, {Plain("ses_1")})));
  // Without its row for version 2 the file counts as one of version 1. A reader must report that
  // and leave the migration to a writing handle.
  ASSERT_TRUE(Raw()->Exec("DELETE FROM schema_version WHERE version = 2"));
  auto old = Open(true)->Model().SnapshotChecked();
  ASSERT_FALSE(old.status);
  EXPECT_NE(old.status.error().text().find("is at schema version 1 and this Kesh writes version "
                                           "2 — a read-only handle will not migrate it"),
            std::string::npos);

  // Puts version 2 back and adds 3, so the file now looks as if a newer build had written it. Both
  // kinds of handle must refuse it.
  ASSERT_TRUE(Raw()->Exec("INSERT INTO schema_version VALUES (2, 'x'), (3, 'y')"));
  for (bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "reader" : "writer");
    auto snap = Open(reader)->Model().SnapshotChecked();
    ASSERT_FALSE(snap.status);
    EXPECT_TRUE(Is(snap.status.error(), kErrSchemaFromTheFuture));
    // A newer schema is not damage: the file must stay in place and not be moved aside as corrupt.
    EXPECT_TRUE(Exists(state_ + "/registry.db"));
    EXPECT_FALSE(Exists(state_ + "/registry.db.corrupt"));
  }
}

TEST_F(RegistryStore, UnopenableStoreIsNeverReplaced) {
  ASSERT_EQ(::mkdir(tmp_.Sub("state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  // Puts a directory where the database file belongs, so opening must fail. mkdir makes one level
  // at a time, hence the three calls.
  ASSERT_EQ(::mkdir((state_ + "/registry.db").c_str(), 0700), 0);
  auto r = Open();
  Status st = r->Model().Update(Put({}, {Plain("ses_1")}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("registry " + state_ +
                                   "/registry.db is unreadable (open " + state_ +
                                   "/registry.db: is a directory); refusing to overwrite it "
                                   "with an empty state"),
            std::string::npos)
      << st.error().text();
  ASSERT_TRUE(r->Unreadable().has_value());
  // The handle remembers the failure with the same text the update returned.
  EXPECT_EQ(r->Unreadable()->text(), st.error().text());
}

TEST_F(RegistryStore, CloseThenSnapshotReopensAndReloads) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1")})));
  EXPECT_EQ(r->Model().Snapshot()->Sessions.size(), 1u);
  ASSERT_TRUE(r->Close());
  EXPECT_TRUE(r->Close());  // not open: nothing to do
  // Commits through another handle while this one is closed; a count of 2 below shows that
  // reopening loads the file again and does not reuse the old state.
  ASSERT_TRUE(Open()->Model().Update(Put({}, {Plain("ses_2")})));
  EXPECT_EQ(r->Model().Snapshot()->Sessions.size(), 2u);
}

TEST_F(RegistryStore, ExportIsIndentedJSONReadFromTheStore) {
  auto r = Open();
  Session s = Plain("ses_1");
  ASSERT_TRUE(r->Model().Update(Put({}, {s})));
  auto text = r->Model().ExportJSON();
  ASSERT_TRUE(text) << text.error().text();
  // Checks two spaces of indent per level, and that the id is the first field of a session.
  EXPECT_NE(text->find("\n  \"sessions\": {\n    \"ses_1\": {\n      \"id\": \"ses_1\","),
            std::string::npos)
      << *text;
  // A session that has not ended is exported with the zero time; the field is not left out.
  EXPECT_NE(text->find("\"ended_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // An empty "ours" set is left out of the export altogether.
  EXPECT_EQ(text->find("\"ours\""), std::string::npos);
  ASSERT_TRUE(r->Model().Update([](State& st) {
    st.MarkOursAt("n1", At(1));
    st.MarksComplete();
  }));
  text = r->Model().ExportJSON();
  ASSERT_TRUE(text);
  // Only the fact is exported, as true; the time passed to MarkOursAt does not appear in this
  // field.
  EXPECT_NE(text->find("\"ours\": {\n    \"n1\": true\n  }"), std::string::npos) << *text;
}

// Another process's commit: runs this binary again with a filter that picks
// the child below.
constexpr const char* kChildDir = "KESH_REGISTRY_TEST_CHILD_DIR";

// g++ 12 under ThreadSanitizer takes the built strings below for reads
// past their end or overflows (its known false alarms on string +).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
void CommitFromAnotherProcess(const std::string& state, const std::string& brief) {
  // /proc/self/exe is the running binary on Linux, so the child is this same test program,
  // narrowed by the filter to one test.
  auto res = testing::RunProgram(
      {"/proc/self/exe", "--gtest_filter=RegistryChildProcess.CommitsABrief"},
      {std::string(kChildDir) + "=" + state, "KESH_REGISTRY_TEST_CHILD_BRIEF=" + brief,
       std::string(kVerifyEnv) + "=1"});
  ASSERT_EQ(res.exit_code, 0) << res.out << res.err;
  // A zero exit code is not enough, since a run that skips the test or matches none also exits
  // with 0. The summary has to say that one test passed.
  ASSERT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
}
#pragma GCC diagnostic pop

TEST(RegistryChildProcess, CommitsABrief) {
  auto dir = Getenv(kChildDir);
  // In an ordinary run the variable is not set and the test skips itself, as there is no store for
  // it to write to.
  if (!dir) GTEST_SKIP() << "runs only as another process of a registry test";
  std::string brief = Getenv("KESH_REGISTRY_TEST_CHILD_BRIEF").value_or("");
  auto r = Registry::New(*dir);
  ASSERT_TRUE(r->Model().Update([&](State& st) {
    Session* s = st.EditSession("ses_2");
    // Inside the lambda this returns from the mutation only. The failure is recorded, and the
    // missing session is not dereferenced.
    ASSERT_NE(s, nullptr);
    s->Brief = brief;
    st.TouchRow("ses_2");
    st.MarksComplete();
  }));
}

TEST_F(RegistryStore, CommitsOfAnotherProcessAreSeenAndWaitsKept) {
  auto r = Open();
  ASSERT_TRUE(r->Model().Update(Put({}, {Plain("ses_1"), Plain("ses_2")})));
  ThreadWait wait;
  wait.ids = {"job"};
  ASSERT_TRUE(r->Model().Update([&](State& st) {
    st.EditSession("ses_1")->waits.Edit()["t"] = wait;
    st.TouchRow("ses_1");
    st.MarksComplete();
  }));
  // Kept alive, so the pointer comparison below cannot be fooled by a reused address.
  auto before = r->Model().Snapshot();

  CommitFromAnotherProcess(state_, "from the child");
  auto after = r->Model().Snapshot();
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(after->Sessions.at("ses_2")->Brief, "from the child");

  CommitFromAnotherProcess(state_, "again");
  // The next write reloads before its mutation runs, and the reload keeps
  // the in-memory waits.
  std::string brief;
  std::map<std::string, ThreadWait> waits;
  // Reads both values inside the mutation: the brief shows that the reload came first, and the
  // waits can only be seen here.
  ASSERT_TRUE(r->Model().Update([&](State& st) {
    brief = st.FindSession("ses_2")->Brief;
    waits = *st.FindSession("ses_1")->waits;
    st.MarksComplete();
  }));
  EXPECT_EQ(brief, "again");
  EXPECT_EQ(waits.size(), 1u);
}

// The fast path commits the registry before it removes the claimed batch, so
// a crash between the two applies the batch again on the next start: the
// stored state must be as after one application.
TEST_F(RegistryStore, HookBatchAppliedTwiceQueuesEachBriefOnce) {
  auto task = [](const std::string& id, int sec, const std::string& brief) {
    hooks::Event e;
    e.event = "PreToolUse";
    e.runtime = "claude_code";
    e.session_id = "native-1";
    e.at = At(sec);
    e.tool_name = "Task";
    e.tool_use_id = id;
    e.brief = brief;
    return e;
  };
  // Two different calls of one native session, so one application should give two briefs in this
  // order.
  const std::vector<hooks::Event> batch = {task("a1", 10, "one"), task("a2", 11, "two")};
  for (int run = 0; run < 2; ++run) {
    auto r = Open();  // a new daemon after the crash
    ASSERT_TRUE(r->Model().Update([&](State& st) { ApplyHooks(st, batch); }));
  }
  auto snap = Open()->Model().Snapshot();
  // Both events carry the same native session id, so neither the second event nor the second run
  // may create another session.
  ASSERT_EQ(snap->Sessions.size(), 1u);
  const Session& s = *snap->Sessions.begin()->second;
  // Two briefs and not four: the second run used a new handle, so only what the first run stored
  // could tell it that they were already queued.
  EXPECT_EQ(s.Rare->PendingBriefs, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s.InFlight.size(), 2u);
}

}  // namespace
}  // namespace kesh::registry
