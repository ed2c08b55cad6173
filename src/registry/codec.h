#pragma once
// The mapping between the registry's records and the rows of registry.db:
// the column values of an agent and a session and how they are read back,
// the statement sets prepared once per connection, the row writer of one
// write transaction (which touches only the child rows a session's marks
// name), and the fingerprints the store keeps for every record so that
// unchanged records are never written.
//
// Pure functions besides the writer and the scanners, which run on the
// caller's connection; the caller (the store, under its mutex) serialises
// their use. Statements borrow the Db that prepared them and must be gone
// before it is.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/memory/inline_key.h"
#include "registry/model.h"
#include "store/db.h"

namespace kesh::journal {
class Touched;
}

namespace kesh::registry {

// A write through a statement the handle did not prepare (a read-only
// handle prepares only the data-version statement).
inline constexpr Sentinel kErrNotPrepared{"registry: statement not prepared", Code::kFailedPrecondition};

// One column value: text or an integer.
using Value = std::variant<std::string, int64_t>;
using Values = std::vector<Value>;

inline int64_t BoolInt(bool b) { return b ? 1 : 0; }

// The child tables of a session, in the order whole-set clears run.
inline constexpr std::array<std::string_view, 5> kChildTables = {
    "session_threads", "session_inflight", "session_closed_calls", "session_pending_briefs",
    "session_background_tasks"};

// The SQL texts built from the column lists.
struct Sql {
  std::string agent_upsert, session_upsert, thread_upsert, inflight_upsert, closed_upsert;
  std::string thread_insert, inflight_insert, closed_insert, brief_insert, task_insert;
  std::string agent_select, session_select, session_select_no_plan;
  std::string thread_select, inflight_select, closed_select;
};
const Sql& SqlTexts();

// "INSERT INTO t (a,b) VALUES (?,?)".
std::string InsertRow(std::string_view table, const std::vector<std::string_view>& columns);
// InsertRow + " ON CONFLICT(keys) DO UPDATE SET c=excluded.c,..." for every
// column that is not a key.
std::string Upsert(std::string_view table, const std::vector<std::string_view>& columns,
                   const std::vector<std::string_view>& keys);

// A set of statements prepared on one connection. Each slot is known by
// its address: prepared now, or left with its text for its first use, so a
// run that writes little prepares little. A set belongs to whoever runs its
// statements and must be gone before the connection is.
struct StatementSet {
  StatementSet() = default;
  // Slots are known by their address (deferred below): never copied or moved.
  StatementSet(const StatementSet&) = delete;
  StatementSet& operator=(const StatementSet&) = delete;

  // Prepares slot when it waits for its first use; nothing when it is
  // prepared. kErrNotPrepared for a slot neither prepared nor waiting (a
  // reader's); "registry: preparing <name>: %w" when the prepare fails, and
  // the slot waits still.
  [[nodiscard]] Status Ready(store::Stmt& slot);
  // Whether slot is prepared or waits for its first use.
  bool Has(const store::Stmt& slot) const { return slot || deferred.contains(&slot); }
  // Leaves slot waiting for its first use with sql; "name" names it in the
  // prepare's error.
  void Later(store::Stmt& slot, std::string name, std::string sql);

  // The connection the statements are prepared on (null on a reader, which
  // prepares none of them), and the texts of those left for their first use
  // by slot.
  store::Db* db = nullptr;
  struct Deferred {
    std::string name, sql;
  };
  std::unordered_map<const store::Stmt*, Deferred> deferred;
};

// The model's statements: its row writer's (RowWriter below) and its
// deletes of records and ours marks.
struct RowStatements : StatementSet {
  store::Stmt agent, agent_also_clear, agent_also;
  store::Stmt session, thread, inflight, closed;
  store::Stmt thread_del, inflight_del, closed_del;
  store::Stmt thread_ins, inflight_ins, closed_ins, brief_ins, task_ins;
  store::Stmt agent_del, session_del, our_del, our_ins;
  // By child table name.
  std::map<std::string, store::Stmt, std::less<>> child_clear;
  // Prepared at their first use: the read of a stored session row's indexed
  // columns against new values, and the row's updates by which of those
  // columns change (bit i: kSessionIndexedColumns[i]).
  store::Stmt session_indexed;
  std::map<uint32_t, store::Stmt> session_update;
};

// The session columns some index of the sessions table holds (id aside). An
// update that sets one rewrites that index's entry even when the value stays,
// so a stored row's update sets them only when they change.
inline constexpr std::array<std::string_view, 7> kSessionIndexedColumns = {
    "agent_id", "runtime", "native_id", "cwd", "pid", "started_at", "last_event_at"};

// The model's statements on db, each left for its first use; on a
// read-only connection none, so that every write through them is
// kErrNotPrepared. Nothing is prepared here, so nothing can fail. The
// journal's and the receipts' statements live in the connection's own cache
// (journal component).
std::unique_ptr<RowStatements> MakeRowStatements(store::Db& db, bool read_only);

// Column values, in the tables' column order.
Values AgentValues(const Agent& a);
Values SessionValues(const Session& s);
Values ThreadValues(const std::string& session_id, const std::string& id, const Thread& t);
Values InflightValues(const std::string& session_id, const std::string& key, const ToolCall& c);
Values ClosedValues(const std::string& session_id, const std::string& key, Time at);
Values SeqValues(const std::string& session_id, int64_t seq, const std::string& text);

// Each value in its plain text form followed by 0x1F.
void RenderValues(std::string& out, const Values& values);
std::string ValuesText(const Values& values);
// The session's child rows as comparison lines ("thread|<id>|<values>", ...).
std::vector<std::string> SessionChildValues(const Session& s);

// The fingerprint of one agent or session.
struct RecordPrint {
  uint64_t row = 0;
  // threads, in-flight calls, closed calls, pending briefs, background
  // tasks; all zero for an agent.
  std::array<uint64_t, 5> kids{};
  // An agent's row hash with last_seen_at written as ''; 0 for a session.
  uint64_t seen = 0;
  friend bool operator==(const RecordPrint&, const RecordPrint&) = default;
};

// A print as the writer holds it: the row hash in place, the other six
// (a session's child sets, an agent's seen hash) apart on the heap only
// while one of them is not zero. A session without children (most of a
// flood of new ones) then costs a node of 48 bytes, not 88; one with
// children pays 48 bytes more. Reads back as the print it was made from.
class HeldPrint {
 public:
  uint64_t row = 0;

  HeldPrint() = default;
  HeldPrint(const RecordPrint& p);  // NOLINT: held as the print it is
  HeldPrint(const HeldPrint& o) : row(o.row), rest_(o.rest_ ? std::make_unique<Rest>(*o.rest_) : nullptr) {}
  HeldPrint(HeldPrint&&) noexcept = default;
  HeldPrint& operator=(const HeldPrint& o) {
    if (this != &o) *this = HeldPrint(o);
    return *this;
  }
  HeldPrint& operator=(HeldPrint&&) noexcept = default;

  RecordPrint get() const;
  uint64_t seen() const { return rest_ ? (*rest_)[5] : 0; }
  // Whether the six are held apart (one of them is not zero).
  bool boxed() const { return rest_ != nullptr; }

  friend bool operator==(const HeldPrint& a, const RecordPrint& b) { return a.get() == b; }
  friend bool operator==(const HeldPrint& a, const HeldPrint& b) { return a.get() == b.get(); }

 private:
  using Rest = std::array<uint64_t, 6>;  // the five child prints, then seen
  std::unique_ptr<Rest> rest_;
};

// The prints of stored rows by record id. An id is held in place (a
// session's id fits), so a print costs one node and no second heap copy of
// the id; the hash is the id's own, so the order of a walk is unchanged.
using PrintMap = std::unordered_map<InlineKey, HeldPrint, InlineKeyHash, InlineKeyEq>;

uint64_t HashRow(std::string_view kind, const Values& values);
uint64_t AgentRowPrint(const Agent& a);
// A session row's text as its print renders it, with where each made
// column (a time's stamp, a JSON text) lies in it, in column order: the
// row's write binds those from here instead of making them again.
struct SessionRowText {
  std::string text;
  std::array<std::pair<uint32_t, uint32_t>, 10> made{};  // offset, length
};
uint64_t SessionRowPrint(const Session& s, SessionRowText* keep = nullptr);
uint64_t ThreadsPrint(const Session& s);
uint64_t InflightPrint(const Session& s);
uint64_t ClosedPrint(const Session& s);
uint64_t BriefsPrint(const Session& s);
uint64_t TasksPrint(const Session& s);
RecordPrint AgentFingerprint(const Agent& a);
// keep, when given, is filled with the row's text (see SessionRowText).
RecordPrint SessionFingerprint(const Session& s, SessionRowText* keep = nullptr);
// The print of a session after a marked change: the row always, and of the
// child sets only those the marks moved, the others kept from previous.
// Without a previous print or with a whole-record mark, SessionFingerprint.
RecordPrint SessionPrintWith(const Session& s, const RecordPrint* previous, const Mark& marks);

// Runs the statements of one set inside a write transaction, each prepared
// at its first use, and counts the rows they change. Borrows everything it
// is given for the length of the transaction.
class SetWriter {
 public:
  // rows may be null.
  SetWriter(store::Db& db, StatementSet& st, int64_t* rows) : db_(db), set_(st), rows_(rows) {}

  // Runs one statement of the writer's set with values; returns the rows it
  // changed (also added to the row counter).
  [[nodiscard]] Result<int64_t> ExecN(store::Stmt& stmt, const Values& values) {
    return ExecN(set_, stmt, values);
  }
  [[nodiscard]] Status Exec(store::Stmt& stmt, const Values& values);
  // The same for a statement of another set on the same connection (the
  // connection's own, conn.h).
  [[nodiscard]] Result<int64_t> ExecN(StatementSet& of, store::Stmt& stmt, const Values& values);

 protected:
  store::Db& db_;
  StatementSet& set_;
  int64_t* rows_;
};

// One write transaction's row writer: the model's records through its
// statements.
class RowWriter : public SetWriter {
 public:
  // touched and rows may be null.
  RowWriter(store::Db& db, RowStatements& st, journal::Touched* touched, int64_t* rows)
      : SetWriter(db, st, rows), st_(st), touched_(touched) {}

  // Notes the id under the category in the journal's touched set.
  void Note(std::string_view category, std::string_view id);
  // "forget_agent" for an agent id, "forget_session" for any other.
  void NoteForget(std::string_view id);

  // "registry: writing agent <id>: %w".
  [[nodiscard]] Status WriteAgent(const Agent& a);
  // The row and every child row ("registry: writing session <id>: %w").
  // printed, when given, is the session's row text as printed just before.
  [[nodiscard]] Status WriteSession(const Session& s, const SessionRowText* printed = nullptr);
  [[nodiscard]] Status WriteSessionRow(const Session& s, const SessionRowText* printed = nullptr);
  // The row and the child rows the marks name; a whole-record mark writes
  // every child set.
  [[nodiscard]] Status WriteSessionDelta(const Session& s, const Mark& marks);
  // WriteSessionDelta for a session the store holds a row for: the row is
  // left alone when row_same (its stored print is the record's), else
  // updated in the columns that are not indexed and in the indexed ones
  // whose value moves; a row that turns out missing is written whole. The
  // stored bytes are those WriteSessionDelta leaves.
  [[nodiscard]] Status WriteSessionChange(const Session& s, const Mark& marks, bool row_same);
  // WriteSession for a session the store holds no row for: its child rows
  // reference that row, so there are none to clear first.
  [[nodiscard]] Status WriteNewSession(const Session& s, const SessionRowText* printed = nullptr);

  // Agents a session left that this transaction already noted.
  std::set<std::string>& prev_agents() { return prev_agents_; }

 private:
  Status WriteChildren(const Session& s, bool clear = true);
  Status UpdateSessionRow(const Session& s);
  Status WriteDelta(const Session& s, const ChildMarks& m);
  Status RewriteSeq(std::string_view table, store::Stmt& insert, const std::string& session_id,
                    const std::vector<std::string>& list);
  Status DeleteChildSet(std::string_view table, const std::string& session_id);

  RowStatements& st_;
  journal::Touched* touched_;
  std::set<std::string> prev_agents_;
  // A session row's times as bound, kept from row to row (a session has 8).
  std::array<std::string, 8> stamps_;
};

// Runs a query and calls fn for each row; a failing query, row or fn is
// "registry: reading <what>: %w". EachRowOf takes the statement already
// prepared, or its preparation's error.
using RowFn = std::function<Status(store::Stmt& row)>;
[[nodiscard]] Status EachRow(store::Db& db, std::string_view what, std::string_view query,
                             const RowFn& fn);
[[nodiscard]] Status EachRowOf(Result<store::Stmt> st, std::string_view what, const RowFn& fn);

// Reading. Records are made mutable so the loader can finish them before
// they are shared.
using AgentRows = std::map<std::string, std::shared_ptr<Agent>, std::less<>>;
using SessionRows = std::map<std::string, std::shared_ptr<Session>, std::less<>>;
[[nodiscard]] Status ScanAgents(store::Db& db, AgentRows& out);
// The sessions with their child rows; copes with a file without the plan
// column (a read-only handle on a file no writer has opened yet).
[[nodiscard]] Status ScanSessions(store::Db& db, SessionRows& out);

}  // namespace kesh::registry
