#include "registry/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "journal/journal.h"
#include "registry/schema.h"
#include "registry/testing/store_util.h"
#include "store/db.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

using testutil::At;
using testutil::Count;
using testutil::FullAgent;
using testutil::FullSession;
using testutil::Text;

class Codec : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::Db::Open(dir_.Sub("registry.db"), store::StoreOptions());
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    ASSERT_TRUE(PrepareSchema(*db_, dir_.Sub("registry.db"), clock_));
    st_ = MakeRowStatements(*db_, false);
  }
  void TearDown() override { st_.reset(); }

  // Runs fn with a writer inside one transaction; returns the rows changed.
  template <class Fn>
  int64_t Write(Fn&& fn) {
    int64_t rows = 0;
    auto tx = db_->BeginImmediate();
    EXPECT_TRUE(tx);
    RowWriter w(*db_, *st_, &touched_, &rows);
    Status st = fn(w);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_TRUE(tx->Commit());
    return rows;
  }

  std::string Column(const std::string& sql) {
    auto st = db_->PrepareUncached(sql);
    if (!st) return "<" + st.error().text() + ">";
    auto row = st->Step();
    if (!row || !*row) return "<no row>";
    return st->Text(0);
  }

  AgentRows Agents() {
    AgentRows out;
    Status st = ScanAgents(*db_, out);
    EXPECT_TRUE(st) << st.error().text();
    return out;
  }
  SessionRows Sessions() {
    SessionRows out;
    Status st = ScanSessions(*db_, out);
    EXPECT_TRUE(st) << st.error().text();
    return out;
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<store::Db> db_;
  std::unique_ptr<RowStatements> st_;
  journal::Touched touched_;
};

TEST_F(Codec, RecordsRoundTrip) {
  Agent a = FullAgent();
  Session s = FullSession();
  Session bare;
  bare.ID = "ses_bare";
  bare.Provenance = "observed";
  Write([&](RowWriter& w) -> Status {
    KESH_TRY(w.WriteAgent(a));
    KESH_TRY(w.WriteSession(s));
    return w.WriteSession(bare);
  });
  AgentRows agents = Agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(*agents.at(a.ID), a);
  SessionRows sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(Text(*sessions.at(s.ID)), Text(s));
  EXPECT_EQ(Text(*sessions.at(bare.ID)), Text(bare));
  EXPECT_EQ(Column("SELECT name_slug FROM agents"), "reviewer");
  EXPECT_EQ(Column("SELECT runtime_env FROM sessions WHERE id = 'ses_000000000001'"),
            R"({"A":"\u003cb\u003e","TERM":"xterm"})");
  // No goal and no environment are stored as '' and read back as none.
  EXPECT_EQ(Column("SELECT goal || '|' || runtime_env FROM sessions WHERE id = 'ses_bare'"), "|");
  EXPECT_FALSE(sessions.at("ses_bare")->Goal.has_value());
  // A session without its rare parts reads back without their box; one
  // with them has it.
  EXPECT_FALSE(sessions.at("ses_bare")->Rare.has_value());
  EXPECT_TRUE(sessions.at(s.ID)->Rare.has_value());
  EXPECT_EQ(Column("SELECT questions FROM session_inflight WHERE key = 'tool|Bash|t1'"), "");
}

// A session row bound from its print's text is, column by column, type and
// bytes, the row written alone: times set and zero, JSON texts and none.
TEST_F(Codec, SessionRowFromItsPrintIsTheRowWrittenAlone) {
  std::string columns;
  auto info = db_->PrepareUncached("SELECT name FROM pragma_table_info('sessions')");
  ASSERT_TRUE(info);
  for (;;) {
    auto row = info->Step();
    ASSERT_TRUE(row);
    if (!*row) break;
    columns += (columns.empty() ? "quote(" : " || '|' || quote(") + info->Text(0) + ")";
  }
  Session full = FullSession();
  Session bare;
  bare.ID = "ses_bare";
  bare.Provenance = "observed";
  Session half = FullSession();
  half.ID = "ses_half";
  half.EndedAt = Time{};
  half.Goal.reset();
  for (const Session& s : {full, bare, half}) {
    SCOPED_TRACE(s.ID);
    const std::string row = "SELECT " + columns + " FROM sessions WHERE id = '" + s.ID + "'";
    Write([&](RowWriter& w) { return w.WriteSession(s); });
    const std::string alone = Column(row);
    SessionRowText printed;
    EXPECT_EQ(SessionFingerprint(s, &printed), SessionFingerprint(s));
    Write([&](RowWriter& w) -> Status {
      KESH_TRY(w.WriteSession(bare));  // the writer's own buffers hold another row's
      return w.WriteSession(s, &printed);
    });
    EXPECT_EQ(Column(row), alone);
  }
}

TEST_F(Codec, AgentBlocksAreEmptyOnlyWhenEveryFieldIs) {
  struct Case {
    const char* name;
    void (*set)(Agent&);
    const char* column;
    const char* want;
  };
  const Case cases[] = {
      {"no wrapper facts", [](Agent&) {}, "wrapper", ""},
      {"only restarts", [](Agent& a) { a.WrapperRestarts = 2; }, "wrapper",
       R"({"next_wake_at":"0001-01-01T00:00:00Z","restarts":2})"},
      {"a reason but no time", [](Agent& a) { a.LastRunEndReason = "killed"; }, "last_run",
       R"({"ended_at":"0001-01-01T00:00:00Z","end_reason":"killed"})"},
      {"mission title", [](Agent& a) { a.MissionTitle = "T"; }, "mission", R"({"title":"T"})"},
      {"no mission", [](Agent&) {}, "mission", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    a.ID = "agt_x";
    a.Name = "x";
    c.set(a);
    Write([&](RowWriter& w) { return w.WriteAgent(a); });
    EXPECT_EQ(Column(std::string("SELECT ") + c.column + " FROM agents"), c.want);
    EXPECT_EQ(*Agents().at("agt_x"), a);
  }
}

TEST_F(Codec, UnreadableColumnsReadAsEmpty) {
  // Orphan child rows need the foreign keys off, as an older build's file
  // might have them.
  ASSERT_TRUE(db_->Exec(
      "PRAGMA foreign_keys=OFF;"
      "INSERT INTO agents (id, name_slug, name, wrapper, first_seen_at) VALUES "
      "('agt_x', 'x', 'x', 'not json', 'yesterday');"
      "INSERT INTO sessions (id, goal, runtime_env) VALUES ('ses_x', '{', '[1]');"
      "INSERT INTO session_inflight (session_id, key, questions) VALUES ('ses_x', 'k', 'nope');"
      "INSERT INTO session_threads (session_id, id) VALUES ('ses_gone', 't');"
      "INSERT INTO session_pending_briefs VALUES ('ses_gone', 0, 'b');"));
  AgentRows agents = Agents();
  const Agent& a = *agents.at("agt_x");
  EXPECT_TRUE(a.WrapperProvenance.empty());
  EXPECT_EQ(a.WrapperRestarts, 0);
  EXPECT_TRUE(IsZero(a.FirstSeenAt));
  SessionRows sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);  // child rows without a session are skipped
  const Session& s = *sessions.at("ses_x");
  EXPECT_FALSE(s.Goal.has_value());
  EXPECT_TRUE(s.Rare->RuntimeEnv.empty());
  ASSERT_EQ(s.InFlight.size(), 1u);
  EXPECT_EQ(s.InFlight.at("k").ID, "k");
  EXPECT_TRUE(s.InFlight.at("k").Questions.empty());
}

TEST(CodecRead, FileWithoutThePlanColumnReads) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto db = store::Db::Open(dir.Sub("registry.db"), store::StoreOptions());
  ASSERT_TRUE(db);
  // Migrations only: the column additions never ran on this file.
  ASSERT_TRUE(Migrate(**db, clock));
  ASSERT_TRUE((*db)->Exec("INSERT INTO sessions (id, brief) VALUES ('ses_x', 'b')"));
  SessionRows out;
  Status st = ScanSessions(**db, out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out.at("ses_x")->Brief, "b");
  EXPECT_EQ(out.at("ses_x")->Rare->Plan, "");
}

TEST_F(Codec, MarkedWriteTouchesOnlyNamedChildRows) {
  Session s = FullSession();
  for (int i = 0; i < 40; ++i) {
    std::string id = "thread" + std::to_string(i);
    s.Threads[id] = Thread{id, "T", "b", At(i), Time{}, ""};
    s.ClosedCalls["closed" + std::to_string(i)] = At(i);
  }
  Write([&](RowWriter& w) { return w.WriteSession(s); });

  // One call finishes: it leaves the in-flight set and joins the closed
  // calls; thread t2 is gone; the brief list shrank.
  s.InFlight.erase("toolu_1");
  s.ClosedCalls["toolu_1"] = At(95);
  s.Threads.erase("t2");
  s.Rare.Edit().PendingBriefs = {"brief b"};
  ChildMarks m;
  m.inflight = {"toolu_1"};
  m.closed = {"toolu_1"};
  m.threads = {"t2"};
  m.briefs_all = true;
  std::vector<std::string> ran;
  db_->SetTrace([&](std::string_view sql) { ran.emplace_back(sql); });
  int64_t rows = Write([&](RowWriter& w) { return w.WriteSessionDelta(s, m); });
  db_->SetTrace(nullptr);

  std::vector<std::string> want = {
      "BEGIN IMMEDIATE",
      SqlTexts().session_upsert,
      "DELETE FROM session_threads WHERE session_id = ? AND id = ?",
      "DELETE FROM session_inflight WHERE session_id = ? AND key = ?",
      SqlTexts().closed_upsert,
      "DELETE FROM session_pending_briefs WHERE session_id = ?",
      SqlTexts().brief_insert,
      "COMMIT",
  };
  EXPECT_EQ(ran, want);
  // session row, one thread, one call, one closed call, two briefs out and
  // one in.
  EXPECT_EQ(rows, 7);
  SessionRows back = Sessions();
  EXPECT_EQ(Text(*back.at(s.ID)), Text(s));
}

TEST_F(Codec, MarkedRowsAreUpsertedOrDeletedByPresence) {
  Session s = FullSession();
  Write([&](RowWriter& w) { return w.WriteSession(s); });
  s.ClosedCalls["zero"] = Time{};
  s.Threads["t1"].EndedAt = At(99);
  s.InFlight.clear();
  s.Rare.Edit().BackgroundTasks = {};
  ChildMarks m;
  m.closed = {"zero", "never-there"};
  m.threads = {"t1"};
  m.inflight_all = true;
  m.tasks_all = true;
  Write([&](RowWriter& w) { return w.WriteSessionDelta(s, m); });
  EXPECT_EQ(Column("SELECT '[' || at || ']' FROM session_closed_calls WHERE key = 'zero'"), "[]");
  EXPECT_EQ(Count(*db_, "SELECT COUNT(*) FROM session_inflight"), 0);
  EXPECT_EQ(Count(*db_, "SELECT COUNT(*) FROM session_background_tasks"), 0);
  EXPECT_EQ(Text(*Sessions().at(s.ID)), Text(s));
  // The ordered lists keep their order through seq.
  EXPECT_EQ(Column("SELECT group_concat(seq || ':' || brief, ',') FROM (SELECT * FROM "
                   "session_pending_briefs ORDER BY seq)"),
            "0:brief a,1:brief b");
}

TEST_F(Codec, WholeMarkRewritesEveryChildSet) {
  Session s = FullSession();
  Write([&](RowWriter& w) { return w.WriteSession(s); });
  s.Rare.Edit().PendingBriefs = {"only"};
  s.Threads.clear();
  Write([&](RowWriter& w) { return w.WriteSessionDelta(s, Mark()); });
  EXPECT_EQ(Count(*db_, "SELECT COUNT(*) FROM session_threads"), 0);
  EXPECT_EQ(Count(*db_, "SELECT COUNT(*) FROM session_pending_briefs"), 1);
  EXPECT_EQ(Text(*Sessions().at(s.ID)), Text(s));
}

TEST_F(Codec, UpsertTextsFollowTheColumnLists) {
  EXPECT_EQ(SqlTexts().closed_upsert,
            "INSERT INTO session_closed_calls (session_id,key,at) VALUES (?,?,?) "
            "ON CONFLICT(session_id,key) DO UPDATE SET at=excluded.at");
  EXPECT_EQ(SqlTexts().brief_insert,
            "INSERT INTO session_pending_briefs (session_id,seq,brief) VALUES (?,?,?)");
}

TEST_F(Codec, ReadOnlyStatementsRefuseWrites) {
  auto reader = store::Db::Open(dir_.Sub("registry.db"), store::StoreOptions(true));
  ASSERT_TRUE(reader);
  auto st = MakeRowStatements(**reader, true);
  RowWriter w(**reader, *st, nullptr, nullptr);
  auto agent = w.WriteAgent(FullAgent());
  ASSERT_FALSE(agent);
  EXPECT_TRUE(Is(agent.error(), kErrNotPrepared));
  EXPECT_EQ(agent.error().text(),
            "registry: writing agent agt_reviewer@acme-widgets: registry: statement not prepared");
  auto session = w.WriteSession(FullSession());
  ASSERT_FALSE(session);
  EXPECT_TRUE(Is(session.error(), kErrNotPrepared));
  AgentRows out;
  EXPECT_TRUE(ScanAgents(**reader, out));
}

// A writer's statements are prepared at their first use, each on its own;
// one whose prepare fails fails its write, naming it, and is prepared at the
// next use once it can be.
TEST_F(Codec, WriterStatementsArePreparedAtTheirFirstUse) {
  EXPECT_FALSE(st_->agent);
  EXPECT_TRUE(st_->Has(st_->agent));
  EXPECT_TRUE(st_->Has(st_->child_clear.at("session_threads")));
  Write([](RowWriter& w) { return w.WriteAgent(FullAgent()); });
  EXPECT_TRUE(st_->agent);
  EXPECT_TRUE(st_->agent_also_clear);
  EXPECT_FALSE(st_->session);
  EXPECT_FALSE(st_->our_ins);
  Write([](RowWriter& w) { return w.WriteSession(FullSession()); });
  EXPECT_TRUE(st_->session);
  EXPECT_TRUE(st_->child_clear.at("session_threads"));
  EXPECT_EQ(Column("SELECT id FROM agents"), FullAgent().ID);
  EXPECT_EQ(Column("SELECT id FROM sessions"), FullSession().ID);

  // A store without its tables yet: the statements wait, and the first
  // write fails on its own statement.
  auto bare = store::Db::Open(dir_.Sub("bare.db"), store::StoreOptions());
  ASSERT_TRUE(bare);
  std::unique_ptr<RowStatements> st = MakeRowStatements(**bare, false);
  {
    RowWriter w(**bare, *st, nullptr, nullptr);
    Status failed = w.WriteAgent(FullAgent());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with(
        "registry: writing agent agt_reviewer@acme-widgets: registry: preparing the agent upsert: "))
        << failed.error().text();
    EXPECT_NE(failed.error().text().find("agents"), std::string::npos) << failed.error().text();
    EXPECT_FALSE(st->agent);
    EXPECT_TRUE(st->Has(st->agent));
  }
  ASSERT_TRUE(PrepareSchema(**bare, dir_.Sub("bare.db"), clock_));
  {
    RowWriter w(**bare, *st, nullptr, nullptr);
    EXPECT_TRUE(w.WriteAgent(FullAgent()));
    EXPECT_TRUE(st->agent);
  }
  st.reset();
}

TEST(CodecPrints, ChildHashesIgnoreVisitOrderButNotPosition) {
  Session s = FullSession();
  // The set hash is an exclusive or: any visit order gives the same value.
  std::vector<uint64_t> hashes;
  for (const auto& [id, t] : s.Threads) hashes.push_back(HashRow("thread", ThreadValues(s.ID, id, t)));
  uint64_t forward = 0, backward = 0;
  for (uint64_t h : hashes) forward ^= h;
  for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) backward ^= *it;
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(ThreadsPrint(s), forward);

  // Maps filled in another order print the same.
  Session other = s;
  other.Threads.clear();
  other.InFlight.clear();
  for (auto it = s.Threads.rbegin(); it != s.Threads.rend(); ++it) other.Threads.insert(*it);
  for (auto it = s.InFlight.rbegin(); it != s.InFlight.rend(); ++it) other.InFlight.insert(*it);
  EXPECT_EQ(SessionFingerprint(other), SessionFingerprint(s));

  // Two briefs that swap places are a different list.
  Session swapped = s;
  std::swap(swapped.Rare.Edit().PendingBriefs[0], swapped.Rare.Edit().PendingBriefs[1]);
  EXPECT_NE(BriefsPrint(swapped), BriefsPrint(s));
  EXPECT_EQ(ThreadsPrint(swapped), ThreadsPrint(s));
  EXPECT_EQ(ThreadsPrint(Session{}), 0u);
}

TEST(CodecPrints, AgentSeenPrintIgnoresOnlyLastSeen) {
  Agent a = FullAgent();
  Agent later = a;
  later.LastSeenAt = At(500);
  RecordPrint p = AgentFingerprint(a), q = AgentFingerprint(later);
  EXPECT_NE(p.row, q.row);
  EXPECT_EQ(p.seen, q.seen);
  Agent renamed = a;
  renamed.Purpose = "other";
  EXPECT_NE(AgentFingerprint(renamed).seen, p.seen);
  Agent moved = a;
  moved.AlsoDeclaredIn.push_back("/src/third");
  EXPECT_NE(AgentFingerprint(moved).row, p.row);
}

TEST(CodecPrints, MarkedPrintRehashesOnlyMovedSets) {
  Session s = FullSession();
  RecordPrint before = SessionFingerprint(s);
  s.Threads["t1"].EndedAt = At(99);
  s.Rare.Edit().PendingBriefs.clear();  // changed without a mark: not seen
  ChildMarks m;
  m.threads = {"t1"};
  RecordPrint after = SessionPrintWith(s, &before, m);
  EXPECT_NE(after.kids[0], before.kids[0]);
  EXPECT_EQ(after.kids[3], before.kids[3]);
  EXPECT_EQ(after.kids[1], before.kids[1]);
  // Without a previous print, or with a whole mark, everything is hashed.
  EXPECT_EQ(SessionPrintWith(s, nullptr, m), SessionFingerprint(s));
  EXPECT_EQ(SessionPrintWith(s, &before, Mark()), SessionFingerprint(s));
}

TEST(CodecPrints, AHeldPrintReadsBackAsThePrintItWasMadeFrom) {
  // Each of the six held apart, alone, and none: a held print must compare
  // as its print does, or the writer would skip a change or rewrite a still
  // row.
  std::vector<RecordPrint> cases(1);
  cases[0].row = 7;
  for (size_t i = 0; i < 6; ++i) {
    RecordPrint p;
    p.row = 7;
    (i < 5 ? p.kids[i] : p.seen) = 0x9e3779b97f4a7c15ull >> i;
    cases.push_back(p);
  }
  cases.push_back(SessionFingerprint(FullSession()));
  cases.push_back(AgentFingerprint(FullAgent()));
  cases.push_back(SessionFingerprint(Session{}));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordPrint& p = cases[i];
    const HeldPrint held = p;
    EXPECT_EQ(held.get(), p);
    EXPECT_EQ(held.row, p.row);
    EXPECT_EQ(held.seen(), p.seen);
    EXPECT_EQ(held.boxed(), p.kids != decltype(p.kids){} || p.seen != 0);
    HeldPrint copy = held;
    EXPECT_EQ(copy, held);
    HeldPrint assigned;
    assigned = copy;
    EXPECT_EQ(assigned.get(), p);
    // Every other case differs from it, held or not.
    for (size_t j = 0; j < cases.size(); ++j) {
      if (j == i || cases[j] == p) continue;
      EXPECT_FALSE(held == cases[j]) << j;
      EXPECT_FALSE(held == HeldPrint(cases[j])) << j;
    }
  }
  // A print held again without children lets its box go.
  HeldPrint h = cases[1];
  ASSERT_TRUE(h.boxed());
  h = cases[0];
  EXPECT_FALSE(h.boxed());
  EXPECT_EQ(h.get(), cases[0]);
}

TEST(CodecPrints, RowPrintHashesTheWrittenRowText) {
  // The print hashes the fields in place; it must stay the hash of the very
  // row text written, or a change would go unwritten (or a still row rewritten).
  Session ended = FullSession();
  ended.PID = -42;
  ended.Goal.reset();
  ended.Rare.Edit().RuntimeEnv.clear();
  for (const Session& s : {FullSession(), ended, Session{}}) {
    EXPECT_EQ(SessionRowPrint(s), WordHash(ValuesText(SessionValues(s)))) << s.ID;
  }
  EXPECT_EQ(SessionValues(FullSession()).size(), 34u);
}

TEST(CodecPrints, ComparisonLinesNameEachChild) {
  Session s;
  s.ID = "ses_x";
  s.Threads["t"] = Thread{"t", "", "", Time{}, Time{}, ""};
  s.Rare.Edit().PendingBriefs = {"b"};
  std::vector<std::string> want = {"thread|t|ses_x\x1ft\x1f\x1f\x1f\x1f\x1f\x1f",
                                   "brief|0|ses_x\x1f" "0\x1f" "b\x1f"};
  EXPECT_EQ(SessionChildValues(s), want);
  EXPECT_EQ(ValuesText({std::string("a"), int64_t{-3}}), "a\x1f-3\x1f");
}

}  // namespace
}  // namespace kesh::registry
