/*
 * Turns agents and sessions into database rows and back, and into hashes that tell whether a row
 * has changed. Column lists fix the order of each table's columns; the SQL texts, the value
 * builders and the scans rely on that order by position. Writes prepare each statement at its
 * first use, write the main row, then bring the child tables in line, either whole or just the
 * marked entries. Fingerprints render the values a write would store and hash them. No transaction
 * is opened here, so a write that fails halfway leaves its earlier statements to the caller's
 * rollback.
 */
#include "registry/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "journal/journal.h"
#include "registry/ids.h"
#include "store/rows.h"
#include "store/stamp.h"

namespace kesh::registry {
namespace {

using Columns = std::vector<std::string_view>;

// Position is the contract: AgentValues lists its values in this order and ScanAgents reads by the
// same index, so a column added or moved here must be added or moved in both.
const Columns kAgentColumns = {
    "id",           "name_slug",     "name",        "purpose",        "kind",
    "owner_type",   "owner_id",      "owner_display", "charter_ref",  "charter_version",
    "charter_state", "first_seen_at", "last_seen_at", "session_count", "bound_by",
    "declared",     "declared_in",   "wrapper",     "last_run",       "mission"};
// Index of last_seen_at in kAgentColumns, counting from 0 (id is 0, first_seen_at is 11).
// AgentFingerprint blanks this value, so the number must follow any change of the list.
constexpr size_t kAgentLastSeen = 12;

// The order is shared with EachSessionField and with the indexes in ScanSessions, 0 for id to 33
// for plan. The plan column must stay last, because the select for a store without it is made by
// dropping the last entry.
const Columns kSessionColumns = {
    "id",          "agent_id",       "bound_by",        "bound_at",      "bound_was",
    "inherited_from", "runtime",     "native_id",       "provenance",    "model",
    "cwd",         "cwd_at",         "brief",           "brief_source",  "goal",
    "pid",         "transcript_path", "config_path",    "runtime_exe",   "runtime_env",
    "bind_note",   "started_at",     "ended_at",        "end_reason",    "last_event_at",
    "last_event_kind", "at_turn_boundary", "turn_open", "last_conv_at",  "question",
    "question_since", "discovery",   "limit_hit_at",    "plan"};

const Columns kThreadColumns = {"session_id", "id",         "type",    "brief",
                                "brief_source", "started_at", "ended_at"};
const Columns kInflightColumns = {"session_id", "key",      "tool",     "started_at",
                                  "thread_id",  "question", "questions"};
const Columns kClosedColumns = {"session_id", "key", "at"};
const Columns kBriefColumns = {"session_id", "seq", "brief"};
const Columns kTaskColumns = {"session_id", "seq", "task"};

std::string JoinColumns(const Columns& cols, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += sep;
    out += cols[i];
  }
  return out;
}

// The columns are named rather than selected with a star, so the index a scan reads depends on the
// list above and not on how the table was created.
std::string Select(const Columns& cols, std::string_view table) {
  return "SELECT " + JoinColumns(cols, ",") + " FROM " + std::string(table);
}

// The three JSON blocks of an agent row. Every key is omit-when-empty,
// which never drops a time.
struct WrapperBlock {
  std::string provenance;
  std::string schedule;
  Time next_wake_at;
  int64_t restarts = 0;
};
KESH_JSON_RECORD(WrapperBlock,
    KESH_F(provenance, "provenance", json::kOmitEmpty),
    KESH_F(schedule, "schedule", json::kOmitEmpty),
    KESH_F(next_wake_at, "next_wake_at", json::kTimeNano, json::kOmitEmpty),
    KESH_F(restarts, "restarts", json::kOmitEmpty));

struct LastRunBlock {
  Time ended_at;
  std::string end_reason;
};
KESH_JSON_RECORD(LastRunBlock,
    KESH_F(ended_at, "ended_at", json::kTimeNano, json::kOmitEmpty),
    KESH_F(end_reason, "end_reason", json::kOmitEmpty));

struct MissionBlock {
  std::string cart;
  std::string title;
  std::string name;
  std::string title_by;
};
KESH_JSON_RECORD(MissionBlock,
    KESH_F(cart, "cart", json::kOmitEmpty),
    KESH_F(title, "title", json::kOmitEmpty),
    KESH_F(name, "name", json::kOmitEmpty),
    KESH_F(title_by, "title_by", json::kOmitEmpty));

// '' when every field is zero (or the block cannot be encoded).
template <class B>
std::string BlockJSON(const B& b, bool all_zero) {
  if (all_zero) return "";
  auto text = json::Encode(b);
  return text ? std::move(*text) : std::string();
}

template <class T>
T DecodeOrZero(std::string_view text) {
  // The reading side of BlockJSON and QuestionsJSON: '' and text that does not decode both give a
  // default value, so one malformed block costs its own fields and not the whole scan.
  if (text.empty()) return T{};
  auto v = json::Decode<T>(text);
  return v ? std::move(*v) : T{};
}

std::string GoalJSON(const Session& s) {
  if (!s.Goal) return "";
  auto text = json::Encode(*s.Goal);
  return text ? std::move(*text) : std::string();
}

// Stores the map as one JSON object. An empty map gives '' rather than {}, and a writer that
// reports failure gives '' too, so half-written JSON does not reach the row.
std::string EnvJSON(const Session& s) {
  if (s.Rare->RuntimeEnv.empty()) return "";
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [k, v] : s.Rare->RuntimeEnv) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  return w.status() ? out : std::string();
}

std::string QuestionsJSON(const ToolCall& c) {
  if (c.Questions.empty()) return "";
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& q : c.Questions) json::Write(w, q);
  w.EndArray();
  return w.status() ? out : std::string();
}

// Each value ends with the byte 0x1f, which keeps neighbours apart: "ab","c" and "a","bc" would
// otherwise both render as "abc". The type is not marked, so the number 5 and the text "5" render
// alike; a column has to keep one type for its print to mean anything.
void AppendValue(std::string& out, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    out += *s;
  } else {
    // The longest int64_t in decimal, the lowest one, takes 20 characters with its sign, so 24
    // bytes are enough and to_chars cannot run out of room; its error code is not looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v));
    out.append(buf, r.ptr);
  }
  out += '\x1f';
}

void BindValues(store::Stmt& stmt, const Values& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    // SQL parameters count from 1, while the values count from 0.
    int idx = static_cast<int>(i) + 1;
    if (const auto* s = std::get_if<std::string>(&values[i])) {
      stmt.Bind(idx, std::string_view(*s));
    } else {
      stmt.Bind(idx, std::get<int64_t>(values[i]));
    }
  }
}

}  // namespace

// ---- rows ----

Status EachRowOf(Result<store::Stmt> st, std::string_view what, const RowFn& fn) {
  // Takes the prepare result itself, so a query that fails to prepare and one that fails while
  // stepping or inside fn come back with the same "registry: reading ..." prefix.
  auto fail = [&](Error e) { return Fail(Wrap(std::move(e), fmt::format("registry: reading {}", what))); };
  if (!st) return fail(std::move(st).error());
  // The callback ignores the const statement it is given and passes *st on, because RowFn takes a
  // statement it may modify.
  if (Status s = store::EachRow(*st, [&](const store::Stmt&) { return fn(*st); }); !s)
    return fail(std::move(s).error());
  return Ok();
}

Status EachRow(store::Db& db, std::string_view what, std::string_view query, const RowFn& fn) {
  return EachRowOf(db.Prepare(query), what, fn);
}

// ---- SQL ----

std::string InsertRow(std::string_view table, const Columns& columns) {
  std::string marks;
  for (size_t i = 0; i < columns.size(); ++i) marks += i ? ",?" : "?";
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, JoinColumns(columns, ","), marks);
}

// For the closed calls this gives INSERT INTO session_closed_calls (session_id,key,at) VALUES
// (?,?,?) ON CONFLICT(session_id,key) DO UPDATE SET at=excluded.at. Key columns stay out of SET
// since they are equal by definition of the conflict. At least one column must be no key, or SET
// would be empty, and SQLite needs a unique index or primary key over exactly the key columns.
std::string Upsert(std::string_view table, const Columns& columns, const Columns& keys) {
  std::string sets;
  for (std::string_view c : columns) {
    if (std::find(keys.begin(), keys.end(), c) != keys.end()) continue;
    if (!sets.empty()) sets += ",";
    sets += fmt::format("{}=excluded.{}", c, c);
  }
  return fmt::format("{} ON CONFLICT({}) DO UPDATE SET {}", InsertRow(table, columns),
                     JoinColumns(keys, ","), sets);
}

const Sql& SqlTexts() {
  // Built once, on the first call; C++ makes the initialisation of a local static safe between
  // threads, and later calls return the same texts.
  static const Sql kSql = [] {
    Sql s;
    s.agent_upsert = Upsert("agents", kAgentColumns, {"id"});
    s.session_upsert = Upsert("sessions", kSessionColumns, {"id"});
    s.thread_upsert = Upsert("session_threads", kThreadColumns, {"session_id", "id"});
    s.inflight_upsert = Upsert("session_inflight", kInflightColumns, {"session_id", "key"});
    s.closed_upsert = Upsert("session_closed_calls", kClosedColumns, {"session_id", "key"});
    s.thread_insert = InsertRow("session_threads", kThreadColumns);
    s.inflight_insert = InsertRow("session_inflight", kInflightColumns);
    s.closed_insert = InsertRow("session_closed_calls", kClosedColumns);
    s.brief_insert = InsertRow("session_pending_briefs", kBriefColumns);
    s.task_insert = InsertRow("session_background_tasks", kTaskColumns);
    s.agent_select = Select(kAgentColumns, "agents");
    s.session_select = Select(kSessionColumns, "sessions");
    // Leaves off the last column, plan. The other 33 keep their indexes, so ScanSessions can read
    // both forms of the select with the same numbers.
    Columns no_plan(kSessionColumns.begin(), kSessionColumns.end() - 1);
    s.session_select_no_plan = Select(no_plan, "sessions");
    s.thread_select = Select(kThreadColumns, "session_threads");
    s.inflight_select = Select(kInflightColumns, "session_inflight");
    s.closed_select = Select(kClosedColumns, "session_closed_calls");
    return s;
  }();
  return kSql;
}

// ---- statements ----

std::unique_ptr<RowStatements> MakeRowStatements(store::Db& db, bool read_only) {
  auto st = std::make_unique<RowStatements>();
  // A read-only set stays empty with a null db, so a write tried through it ends in
  // kErrNotPrepared from Ready instead of reaching the database.
  if (read_only) return st;
  st->db = &db;
  // Every statement waits for its first use.
  auto later = [&](store::Stmt& slot, std::string_view name, std::string_view sql) {
    st->Later(slot, std::string(name), std::string(sql));
  };

  const Sql& q = SqlTexts();
  later(st->agent, "the agent upsert", q.agent_upsert);
  later(st->agent_also_clear, "the agent also-declared-in clear",
        "DELETE FROM agent_also_declared_in WHERE agent_id = ?");
  later(st->agent_also, "the agent also-declared-in insert",
        "INSERT OR IGNORE INTO agent_also_declared_in (agent_id, repo) VALUES (?, ?)");
  later(st->session, "the session upsert", q.session_upsert);
  later(st->thread, "the thread upsert", q.thread_upsert);
  later(st->inflight, "the in-flight upsert", q.inflight_upsert);
  later(st->closed, "the closed-call upsert", q.closed_upsert);
  // The deletes and upserts for single entries serve WriteDelta; the plain inserts below serve the
  // paths that have first cleared a table or know it holds nothing for the session.
  later(st->thread_del, "the thread delete",
        "DELETE FROM session_threads WHERE session_id = ? AND id = ?");
  later(st->inflight_del, "the in-flight delete",
        "DELETE FROM session_inflight WHERE session_id = ? AND key = ?");
  later(st->closed_del, "the closed-call delete",
        "DELETE FROM session_closed_calls WHERE session_id = ? AND key = ?");
  later(st->thread_ins, "the thread insert", q.thread_insert);
  later(st->inflight_ins, "the in-flight insert", q.inflight_insert);
  later(st->closed_ins, "the closed-call insert", q.closed_insert);
  later(st->brief_ins, "the brief insert", q.brief_insert);
  later(st->task_ins, "the background-task insert", q.task_insert);
  later(st->agent_del, "the agent delete", "DELETE FROM agents WHERE id = ?");
  later(st->session_del, "the session delete", "DELETE FROM sessions WHERE id = ?");
  later(st->our_del, "the ours delete", "DELETE FROM ours WHERE native_id = ?");
  later(st->our_ins, "the ours insert",
        "INSERT INTO ours (native_id, at) VALUES (?, ?) ON CONFLICT(native_id) DO NOTHING");
  for (std::string_view table : kChildTables) {
    // A map's entries keep their place, so the slot is known by its address.
    store::Stmt& slot = st->child_clear.emplace(std::string(table), store::Stmt()).first->second;
    later(slot, fmt::format("the {} clear", table),
          fmt::format("DELETE FROM {} WHERE session_id = ?", table));
  }
  return st;
}

// The waiting SQL is filed under the slot's address, so a slot must stay where it is until it has
// been prepared. That is why the whole set is handed out through a unique_ptr: moving the pointer
// does not move the slots.
void StatementSet::Later(store::Stmt& slot, std::string name, std::string sql) {
  deferred.emplace(&slot, Deferred{std::move(name), std::move(sql)});
}

// Must run before a slot is used. A prepared slot returns at once; otherwise its waiting SQL is
// looked up by address and prepared. A slot that was not registered, or a set without a database,
// gives kErrNotPrepared.
Status StatementSet::Ready(store::Stmt& slot) {
  if (slot) return Ok();
  auto it = deferred.find(&slot);
  if (it == deferred.end() || db == nullptr) return Fail(kErrNotPrepared);
  auto made = db->PrepareUncached(it->second.sql);
  if (!made)
    return Fail(Wrap(std::move(made).error(), fmt::format("registry: preparing {}", it->second.name)));
  slot = std::move(*made);
  // Dropped after the prepare has succeeded, so a prepare that fails keeps its SQL and can be
  // tried again by the next call.
  deferred.erase(it);
  return Ok();
}

// ---- values ----

Values AgentValues(const Agent& a) {
  // The three blocks are gathered here so that each fills one JSON column. AlsoDeclaredIn is left
  // out: it has a table of its own, which WriteAgent fills and AgentPrintOf hashes separately.
  WrapperBlock wrapper{a.WrapperProvenance, a.WrapperSchedule, a.WrapperNextWakeAt,
                       a.WrapperRestarts};
  LastRunBlock last_run{a.LastRunEndedAt, a.LastRunEndReason};
  MissionBlock mission{a.MissionCart, a.MissionTitle, a.MissionName, a.MissionTitleBy};
  return {
      a.ID,
      SplitAgentID(a.ID).first,
      a.Name,
      a.Purpose,
      a.Kind,
      a.OwnerType,
      a.OwnerID,
      a.OwnerDisplay,
      a.CharterRef,
      a.CharterVersion,
      a.CharterState,
      store::Stamp(a.FirstSeenAt),
      store::Stamp(a.LastSeenAt),
      a.SessionCount,
      a.BoundBy,
      BoolInt(a.Declared),
      a.DeclaredIn,
      BlockJSON(wrapper, a.WrapperProvenance.empty() && a.WrapperSchedule.empty() &&
                             IsZero(a.WrapperNextWakeAt) && a.WrapperRestarts == 0),
      BlockJSON(last_run, IsZero(a.LastRunEndedAt) && a.LastRunEndReason.empty()),
      BlockJSON(mission, a.MissionCart.empty() && a.MissionTitle.empty() &&
                             a.MissionName.empty() && a.MissionTitleBy.empty()),
  };
}

namespace {

// A column text made for the row, living only as long as the call that
// hands it over; a session's own texts go as views of the session.
struct MadeText {
  std::string text;
  operator std::string_view() const { return text; }
};

// The session row's columns in order, each handed to `put` as a text, a
// number or a time (written as its stamp). One list serves both the row
// written and its print, so the print can hash the fields where they lie
// instead of copying every one first.
template <class Put>
void EachSessionField(const Session& s, Put&& put) {
  // A field added here needs its column at the same place in kSessionColumns and its read in
  // ScanSessions. UpdateSessionRow also counts these calls to learn which column it is at, so a
  // call to put may not be skipped for an empty field.
  put(std::string_view(s.ID));
  put(std::string_view(s.AgentID));
  put(std::string_view(s.BoundBy));
  put(s.BoundAt);
  put(std::string_view(s.Rare->BoundWas));
  put(std::string_view(s.Rare->InheritedFrom));
  put(std::string_view(s.Runtime));
  put(std::string_view(s.NativeID));
  put(std::string_view(s.Provenance));
  put(std::string_view(s.Model));
  put(std::string_view(s.Cwd));
  put(s.CwdAt);
  put(std::string_view(s.Brief));
  put(std::string_view(s.BriefSource));
  put(MadeText{GoalJSON(s)});
  put(int64_t{s.PID});
  put(std::string_view(s.TranscriptPath));
  put(std::string_view(s.Rare->ConfigPath));
  put(std::string_view(s.RuntimeExe));
  put(MadeText{EnvJSON(s)});
  put(std::string_view(s.Rare->BindNote));
  put(s.StartedAt);
  put(s.EndedAt);
  put(std::string_view(s.EndReason));
  put(s.LastEventAt);
  put(std::string_view(s.LastEventKind));
  put(BoolInt(s.AtTurnBoundary));
  put(BoolInt(s.TurnOpen));
  put(s.LastConvAt);
  put(std::string_view(s.Rare->Question));
  put(s.Rare->QuestionSince);
  put(std::string_view(s.Discovery));
  put(s.Rare->LimitHitAt);
  put(std::string_view(s.Rare->Plan));
}

// Writes the very bytes RenderValues would write for the same values, in
// place, with no value made.
struct FieldText {
  std::string& out;
  void operator()(std::string_view text) {
    out.append(text);
    out.push_back('\x1f');
  }
  void operator()(int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    (*this)(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  void operator()(Time t) {
    // A zero time leaves just the separator, the same as an empty text, so the column still takes
    // its place in the rendered row.
    if (!IsZero(t)) AppendRFC3339Nano9(out, t);
    out.push_back('\x1f');
  }
};

}  // namespace

Values SessionValues(const Session& s) {
  Values out;
  // One place for each put in EachSessionField, which is also the number of session columns.
  out.reserve(34);
  // The parameter is taken by value so decltype(v) is the plain type the tests compare with; with
  // a reference none of them would match. What falls through to the last branch is a number.
  EachSessionField(s, [&](auto v) {
    if constexpr (std::is_same_v<decltype(v), std::string_view>) {
      out.emplace_back(std::string(v));
    } else if constexpr (std::is_same_v<decltype(v), MadeText>) {
      out.emplace_back(std::move(v.text));
    } else if constexpr (std::is_same_v<decltype(v), Time>) {
      out.emplace_back(store::Stamp(v));
    } else {
      out.emplace_back(v);
    }
  });
  return out;
}

Values ThreadValues(const std::string& session_id, const std::string& id, const Thread& t) {
  return {session_id, id, t.Type, t.Brief, t.BriefSource, store::Stamp(t.StartedAt),
          store::Stamp(t.EndedAt)};
}

// The key column comes from the map key, not from c.ID; on reading, ScanSessionChildren sets both
// the map key and ID from that column.
Values InflightValues(const std::string& session_id, const std::string& key, const ToolCall& c) {
  return {session_id, key, c.Tool, store::Stamp(c.StartedAt), c.ThreadID, c.Question,
          QuestionsJSON(c)};
}

Values ClosedValues(const std::string& session_id, const std::string& key, Time at) {
  return {session_id, key, store::Stamp(at)};
}

Values SeqValues(const std::string& session_id, int64_t seq, const std::string& text) {
  return {session_id, seq, text};
}

void RenderValues(std::string& out, const Values& values) {
  for (const Value& v : values) AppendValue(out, v);
}

std::string ValuesText(const Values& values) {
  std::string out;
  RenderValues(out, values);
  return out;
}

// One readable line for each child row, led by its kind and its key or position, so two sessions'
// children can be compared as text. Briefs and tasks carry their index, as in brief|0|..., which
// makes a change of order show.
std::vector<std::string> SessionChildValues(const Session& s) {
  std::vector<std::string> lines;
  for (const auto& [id, t] : s.Threads)
    lines.push_back("thread|" + id + "|" + ValuesText(ThreadValues(s.ID, id, t)));
  for (const auto& [key, c] : s.InFlight)
    lines.push_back("inflight|" + key + "|" + ValuesText(InflightValues(s.ID, key, c)));
  for (const auto& [key, at] : s.ClosedCalls)
    lines.push_back("closed|" + key + "|" + ValuesText(ClosedValues(s.ID, key, at)));
  for (size_t i = 0; i < s.Rare->PendingBriefs.size(); ++i)
    lines.push_back(fmt::format("brief|{}|{}", i,
                                ValuesText(SeqValues(s.ID, static_cast<int64_t>(i), s.Rare->PendingBriefs[i]))));
  for (size_t i = 0; i < s.Rare->BackgroundTasks.size(); ++i)
    lines.push_back(fmt::format("task|{}|{}", i,
                                ValuesText(SeqValues(s.ID, static_cast<int64_t>(i), s.Rare->BackgroundTasks[i]))));
  return lines;
}

// ---- fingerprints ----

// A print is the word hash of the text a row compares by: prints live in
// memory and in the build's own copy of the store, never past one build.
uint64_t HashRow(std::string_view kind, const Values& values) {
  // The kind goes in front so that rows of different tables with the same values hash apart: a
  // brief and a task with the same session, position and text start with "brief" and "task".
  std::string text(kind);
  text.push_back('\x1f');
  RenderValues(text, values);
  return WordHash(text);
}

namespace {

uint64_t AgentPrintOf(const Agent& a, const Values& values) {
  std::string text;
  RenderValues(text, values);
  // The marker separates the row's columns from the repos. They are hashed in list order, so the
  // same repos in another order give another print; ScanAgents loads them sorted by repo.
  text.append("also\x1f");
  for (const std::string& repo : a.AlsoDeclaredIn) {
    text.append(repo);
    text.push_back('\x1f');
  }
  return WordHash(text);
}

uint64_t SeqPrint(std::string_view kind, const std::string& session_id,
                  const std::vector<std::string>& list) {
  uint64_t h = 0;
  // The position is part of each hashed row, so two equal briefs at 0 and 1 give different texts
  // and do not cancel each other under XOR, and swapping two unequal ones changes the result. An
  // empty list gives 0.
  for (size_t i = 0; i < list.size(); ++i)
    h ^= HashRow(kind, SeqValues(session_id, static_cast<int64_t>(i), list[i]));
  return h;
}

}  // namespace

uint64_t AgentRowPrint(const Agent& a) { return AgentPrintOf(a, AgentValues(a)); }

// With keep, the rendered text stays with the caller, together with the place of each time and
// JSON text in it, so WriteSessionRow can bind those bytes instead of making them again. Both
// paths hash the same bytes, so the print does not depend on keep.
uint64_t SessionRowPrint(const Session& s, SessionRowText* keep) {
  if (!keep) {
    // One buffer per thread: the prints of a whole store are made in a row.
    thread_local std::string text;
    // Clearing keeps the capacity in practice, so after the longest row so far the buffer needs no
    // new memory.
    text.clear();
    EachSessionField(s, FieldText{text});
    return WordHash(text);
  }
  std::string& text = keep->text;
  text.clear();
  FieldText put{text};
  size_t made = 0;
  EachSessionField(s, [&](auto v) {
    constexpr bool kMade = std::is_same_v<decltype(v), Time> || std::is_same_v<decltype(v), MadeText>;
    [[maybe_unused]] const size_t from = text.size();
    if constexpr (std::is_same_v<decltype(v), MadeText>) {
      put(std::string_view(v));
    } else {
      put(v);
    }
    // Records where a made value lies, without its closing separator. A zero time that starts at
    // 40 leaves the text 41 long, so its size is 41 - 1 - 40 = 0. The entries follow field order:
    // eight times and two JSON texts, ten in all, which keep->made must have room for.
    if constexpr (kMade)
      keep->made[made++] = {static_cast<uint32_t>(from), static_cast<uint32_t>(text.size() - 1 - from)};
  });
  return WordHash(text);
}

// XOR makes the result independent of the order in which the map is walked. Keys in a map are
// unique and are part of each row's text, so no two rows are the same and cancel out. No threads
// gives 0.
uint64_t ThreadsPrint(const Session& s) {
  uint64_t h = 0;
  for (const auto& [id, t] : s.Threads) h ^= HashRow("thread", ThreadValues(s.ID, id, t));
  return h;
}

uint64_t InflightPrint(const Session& s) {
  uint64_t h = 0;
  for (const auto& [key, c] : s.InFlight) h ^= HashRow("inflight", InflightValues(s.ID, key, c));
  return h;
}

uint64_t ClosedPrint(const Session& s) {
  uint64_t h = 0;
  for (const auto& [key, at] : s.ClosedCalls) h ^= HashRow("closed", ClosedValues(s.ID, key, at));
  return h;
}

uint64_t BriefsPrint(const Session& s) { return SeqPrint("brief", s.ID, s.Rare->PendingBriefs); }
uint64_t TasksPrint(const Session& s) { return SeqPrint("task", s.ID, s.Rare->BackgroundTasks); }

HeldPrint::HeldPrint(const RecordPrint& p) : row(p.row) {
  // The five child prints and seen are often all zero, as for a session with no child rows, and
  // then no memory is allocated for them. The order here, kids at 0 to 4 and seen at 5, is the one
  // get() unpacks.
  Rest rest{p.kids[0], p.kids[1], p.kids[2], p.kids[3], p.kids[4], p.seen};
  if (rest != Rest{}) rest_ = std::make_unique<Rest>(rest);
}

RecordPrint HeldPrint::get() const {
  RecordPrint p;
  p.row = row;
  // Without rest_ the kids and seen keep RecordPrint's defaults, which stand for the zeros the
  // constructor did not store.
  if (rest_) {
    for (size_t i = 0; i < p.kids.size(); ++i) p.kids[i] = (*rest_)[i];
    p.seen = (*rest_)[5];
  }
  return p;
}

RecordPrint AgentFingerprint(const Agent& a) {
  // Makes two prints from one list of values: row covers everything, seen covers everything but
  // the last-seen time. When row differs and seen does not, the time is all that moved.
  Values values = AgentValues(a);
  RecordPrint p;
  p.row = AgentPrintOf(a, values);
  values[kAgentLastSeen] = std::string();
  p.seen = AgentPrintOf(a, values);
  return p;
}

RecordPrint SessionFingerprint(const Session& s, SessionRowText* keep) {
  RecordPrint p;
  p.row = SessionRowPrint(s, keep);
  // The order is fixed: threads, in-flight, closed, briefs, tasks. SessionPrintWith replaces
  // single entries by these positions.
  p.kids = {ThreadsPrint(s), InflightPrint(s), ClosedPrint(s), BriefsPrint(s), TasksPrint(s)};
  return p;
}

RecordPrint SessionPrintWith(const Session& s, const RecordPrint* previous, const Mark& marks) {
  // Without an earlier print there is nothing to carry over, and without marks nothing says which
  // children moved, so either case hashes everything.
  if (!previous || !marks) return SessionFingerprint(s);
  RecordPrint p;
  p.row = SessionRowPrint(s);
  // Child prints are carried over and remade just for the kinds the marks name, so a change to a
  // child that is not marked goes unseen here. The row has no such marks and is hashed each time.
  // With only closed marked, kids[2] is remade and the other four are copied.
  p.kids = previous->kids;
  ChildMarks::Moved moved = marks->moved();
  if (moved.threads) p.kids[0] = ThreadsPrint(s);
  if (moved.inflight) p.kids[1] = InflightPrint(s);
  if (moved.closed) p.kids[2] = ClosedPrint(s);
  if (moved.briefs) p.kids[3] = BriefsPrint(s);
  if (moved.tasks) p.kids[4] = TasksPrint(s);
  return p;
}

// ---- writing ----

Result<int64_t> SetWriter::ExecN(StatementSet& of, store::Stmt& stmt, const Values& values) {
  KESH_TRY(of.Ready(stmt));
  // SQLite refuses new values on a statement that has been stepped and not reset, so the reset
  // comes before the binding.
  stmt.Reset();
  BindValues(stmt, values);
  int64_t before = db_.TotalChanges();
  KESH_TRY(stmt.Run());
  // Taken as the difference of a running total, so a statement that changes nothing, such as an
  // insert ending in DO NOTHING on a key already there, counts 0. The writer's own total, when it
  // has one, grows by the same amount.
  int64_t n = db_.TotalChanges() - before;
  if (rows_) *rows_ += n;
  return n;
}

Status SetWriter::Exec(store::Stmt& stmt, const Values& values) {
  KESH_TRY(ExecN(stmt, values));
  return Ok();
}

void RowWriter::Note(std::string_view category, std::string_view id) {
  if (touched_) touched_->Add(category, id);
}

// The ID's prefix alone decides the category; an ID without the agent prefix is noted as a
// session.
void RowWriter::NoteForget(std::string_view id) {
  Note(id.starts_with(kAgentPrefix) ? "forget_agent" : "forget_session", id);
}

Status RowWriter::WriteAgent(const Agent& a) {
  auto write = [&]() -> Status {
    KESH_TRY(Exec(st_.agent, AgentValues(a)));
    // The repos are cleared and inserted anew, so one taken off the list also leaves the table.
    // The agent row goes first, and a failure in any step returns with the agent's ID in the
    // message.
    KESH_TRY(Exec(st_.agent_also_clear, {a.ID}));
    for (const std::string& repo : a.AlsoDeclaredIn) KESH_TRY(Exec(st_.agent_also, {a.ID, repo}));
    return Ok();
  };
  if (auto st = write(); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: writing agent {}", a.ID)));
  return Ok();
}

Status RowWriter::WriteSessionRow(const Session& s, const SessionRowText* printed) {
  // Bound field by field, as SessionValues lists them, without the list: a
  // new store's first write has a row for every session found.
  auto write = [&]() -> Status {
    store::Stmt& q = st_.session;
    KESH_TRY(st_.Ready(q));
    q.Reset();
    int at = 1;
    // The session's own texts are read in place: it outlives the step, and
    // the statement is reset before its next. So are its times, written
    // into the writer's own buffers, or the print's text when given (the
    // very bytes, made once).
    size_t stamp = 0;
    // Counts the made fields as they come by. SessionRowPrint stored them in the same walk, so the
    // n-th entry belongs to the n-th time or JSON text; printed must come from this same session,
    // unchanged since.
    size_t made = 0;
    EachSessionField(s, [&](auto v) {
      constexpr bool kMade = std::is_same_v<decltype(v), Time> || std::is_same_v<decltype(v), MadeText>;
      if constexpr (kMade) {
        if (printed) {
          const auto [from, size] = printed->made[made++];
          // Bound as a view into printed, so the caller must keep that text alive and unaltered
          // until the statement has run.
          q.BindKept(at++, std::string_view(printed->text).substr(from, size));
          return;
        }
      }
      if constexpr (std::is_same_v<decltype(v), Time>) {
        // When the buffers in stamps_ are used up, the remaining times take the ordinary binding,
        // so a new time field works without a larger array.
        if (stamp < stamps_.size()) {
          q.BindStamp(at++, v, stamps_[stamp++]);
        } else {
          q.Bind(at++, v);
        }
      } else if constexpr (std::is_same_v<decltype(v), std::string_view>) {
        q.BindKept(at++, v);
      } else {
        // Numbers and freshly made JSON texts come here. A MadeText ends with this call, so it
        // must not go through BindKept, which reads the text in place.
        q.Bind(at++, v);
      }
    });
    const int64_t before = db_.TotalChanges();
    KESH_TRY(q.Run());
    if (rows_) *rows_ += db_.TotalChanges() - before;
    return Ok();
  };
  if (auto st = write(); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: writing session {}", s.ID)));
  return Ok();
}

Status RowWriter::WriteSession(const Session& s, const SessionRowText* printed) {
  // Returned as it is, because WriteSessionRow has already put the session's ID in its error; just
  // the children's error still needs it.
  KESH_TRY(WriteSessionRow(s, printed));
  if (auto st = WriteChildren(s); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: writing session {}", s.ID)));
  return Ok();
}

Status RowWriter::WriteSessionDelta(const Session& s, const Mark& marks) {
  KESH_TRY(WriteSessionRow(s));
  // Null marks mean that what moved is unknown, so every child row is replaced instead of a chosen
  // few.
  auto st = marks ? WriteDelta(s, *marks) : WriteChildren(s);
  if (!st) return Fail(Wrap(std::move(st).error(), fmt::format("registry: writing session {}", s.ID)));
  return Ok();
}

// For a session that is likely stored already. The caller answers for row_same: when it is true
// the sessions row is not touched or checked, and just the children are written.
Status RowWriter::WriteSessionChange(const Session& s, const Mark& marks, bool row_same) {
  if (!row_same) KESH_TRY(UpdateSessionRow(s));
  auto st = marks ? WriteDelta(s, *marks) : WriteChildren(s);
  if (!st) return Fail(Wrap(std::move(st).error(), fmt::format("registry: writing session {}", s.ID)));
  return Ok();
}

namespace {

// Where each session column stands in kSessionIndexedColumns; -1 for the
// others.
const std::vector<int>& IndexedSlots() {
  // Built once by comparing names. If the second indexed column were agent_id, then slots[1] would
  // be 1, as agent_id is column 1 of the session list.
  static const std::vector<int> kSlots = [] {
    std::vector<int> slots(kSessionColumns.size(), -1);
    for (size_t c = 0; c < kSessionColumns.size(); ++c)
      for (size_t i = 0; i < kSessionIndexedColumns.size(); ++i)
        if (kSessionColumns[c] == kSessionIndexedColumns[i]) slots[c] = static_cast<int>(i);
    return slots;
  }();
  return kSlots;
}

// Asks the database to do the comparing: each result column is 1 where the stored value equals the
// bound one and 0 where it differs. IS is used because = gives NULL when a side is NULL. The ID
// takes the parameter after the last compared column.
std::string SessionIndexedRead() {
  std::string cols;
  for (size_t i = 0; i < kSessionIndexedColumns.size(); ++i)
    cols += fmt::format("{}{} IS ?{}", i ? ", " : "", kSessionIndexedColumns[i], i + 1);
  return fmt::format("SELECT {} FROM sessions WHERE id = ?{}", cols,
                     kSessionIndexedColumns.size() + 1);
}

// Names every plain column, but an indexed one only if its bit is set in moved. SQLite leaves an
// index alone when none of its columns stand in SET, so unchanged indexed columns cost no index
// write. With moved = 5, binary 101, slots 0 and 2 are named and the other indexed columns left
// out. The bits allow for at most 32 slots.
std::string SessionUpdate(uint32_t moved) {
  const std::vector<int>& slots = IndexedSlots();
  std::string sets;
  for (size_t c = 1; c < kSessionColumns.size(); ++c) {
    if (slots[c] >= 0 && !(moved & (uint32_t{1} << slots[c]))) continue;
    if (!sets.empty()) sets += ",";
    sets += fmt::format("{}=?", kSessionColumns[c]);
  }
  return fmt::format("UPDATE sessions SET {} WHERE id=?", sets);
}

}  // namespace

// Works in two steps: read which indexed columns differ, then run the UPDATE made for that set of
// differences. Plain columns are written whether they changed or not.
Status RowWriter::UpdateSessionRow(const Session& s) {
  auto write = [&]() -> Status {
    if (!st_.Has(st_.session)) return Fail(kErrNotPrepared);
    const std::vector<int>& slots = IndexedSlots();
    if (!st_.session_indexed) {
      KESH_ASSIGN_OR_RETURN(st_.session_indexed, db_.PrepareUncached(SessionIndexedRead()));
    }
    // Each value bound as the row's write binds it, so IS holds exactly when
    // the stored value is the one the write would store.
    auto bind = [](store::Stmt& q, int at, const auto& v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, Time>) {
        q.Bind(at, std::string_view(store::Stamp(v)));
      } else {
        q.Bind(at, v);
      }
    };
    store::Stmt& read = st_.session_indexed;
    read.Reset();
    int col = 0;
    EachSessionField(s, [&](auto v) {
      const int slot = slots[col++];
      // Parameters are numbered by slot and not by the order of the walk, so the fields may come
      // in session order while the query lists its columns in its own.
      if (slot >= 0) bind(read, slot + 1, v);
    });
    read.Bind(static_cast<int>(kSessionIndexedColumns.size()) + 1, std::string_view(s.ID));
    uint32_t moved = 0;
    KESH_ASSIGN_OR_RETURN(bool found, store::FirstRow(read, [&](const store::Stmt& row) {
                            for (size_t i = 0; i < kSessionIndexedColumns.size(); ++i)
                              if (row.Int64(static_cast<int>(i)) == 0) moved |= uint32_t{1} << i;
                          }));
    // Ends the read before the same row is written, so no cursor is left open on it.
    read.Reset();
    // No row with this ID yet: an UPDATE would change nothing and still succeed, so the upsert has
    // to create the row.
    if (!found) return WriteSessionRow(s);

    // One prepared statement is kept for each set of differences met so far, with the mask as its
    // key; a session change that moves the same columns uses it again.
    auto it = st_.session_update.find(moved);
    if (it == st_.session_update.end()) {
      KESH_ASSIGN_OR_RETURN(store::Stmt made, db_.PrepareUncached(SessionUpdate(moved)));
      it = st_.session_update.emplace(moved, std::move(made)).first;
    }
    store::Stmt& q = it->second;
    q.Reset();
    int at = 1;
    col = 0;
    EachSessionField(s, [&](auto v) {
      const int c = col++;
      if (c == 0) return;  // the key, bound last
      const int slot = slots[c];
      // This test must match the one in SessionUpdate. Were one of them to skip a column the other
      // keeps, each later value would land in its neighbour's place.
      if (slot >= 0 && !(moved & (uint32_t{1} << slot))) return;
      bind(q, at++, v);
    });
    // After the walk, at is the number of the last placeholder, the one in WHERE id=?.
    q.Bind(at, std::string_view(s.ID));
    const int64_t before = db_.TotalChanges();
    KESH_TRY(q.Run());
    if (rows_) *rows_ += db_.TotalChanges() - before;
    return Ok();
  };
  if (auto st = write(); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: writing session {}", s.ID)));
  return Ok();
}

Status RowWriter::WriteNewSession(const Session& s, const SessionRowText* printed) {
  KESH_TRY(WriteSessionRow(s, printed));
  // Passes false to skip the clearing deletes, so the session must have no child rows yet; a
  // leftover row with the same key would meet a plain insert.
  if (auto st = WriteChildren(s, false); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: writing session {}", s.ID)));
  return Ok();
}

Status RowWriter::WriteChildren(const Session& s, bool clear) {
  // Clearing comes before the inserts, which have no conflict clause, and it also removes rows
  // whose entry is no longer in the session.
  if (clear)
    for (std::string_view table : kChildTables) KESH_TRY(DeleteChildSet(table, s.ID));
  for (const auto& [id, t] : s.Threads) KESH_TRY(Exec(st_.thread_ins, ThreadValues(s.ID, id, t)));
  for (const auto& [key, c] : s.InFlight)
    KESH_TRY(Exec(st_.inflight_ins, InflightValues(s.ID, key, c)));
  for (const auto& [key, at] : s.ClosedCalls)
    KESH_TRY(Exec(st_.closed_ins, ClosedValues(s.ID, key, at)));
  for (size_t i = 0; i < s.Rare->PendingBriefs.size(); ++i)
    KESH_TRY(Exec(st_.brief_ins, SeqValues(s.ID, static_cast<int64_t>(i), s.Rare->PendingBriefs[i])));
  for (size_t i = 0; i < s.Rare->BackgroundTasks.size(); ++i)
    KESH_TRY(Exec(st_.task_ins, SeqValues(s.ID, static_cast<int64_t>(i), s.Rare->BackgroundTasks[i])));
  return Ok();
}

Status RowWriter::WriteDelta(const Session& s, const ChildMarks& m) {
  // A mark says that an entry was touched, not how. The session as it stands now decides: an entry
  // still in the map is upserted, one that is gone is deleted. One added and removed since the
  // last write ends as a delete that finds no row, which does no harm.
  for (const std::string& id : m.threads) {
    auto it = s.Threads.find(id);
    if (it != s.Threads.end()) {
      KESH_TRY(Exec(st_.thread, ThreadValues(s.ID, id, it->second)));
    } else {
      KESH_TRY(Exec(st_.thread_del, {s.ID, id}));
    }
  }
  // Marks for single keys are not enough when the whole set moved, so the table is cleared for the
  // session and refilled, and m.inflight is not looked at.
  if (m.inflight_all) {
    KESH_TRY(DeleteChildSet("session_inflight", s.ID));
    for (const auto& [key, c] : s.InFlight)
      KESH_TRY(Exec(st_.inflight_ins, InflightValues(s.ID, key, c)));
  } else {
    for (const std::string& key : m.inflight) {
      auto it = s.InFlight.find(key);
      if (it != s.InFlight.end()) {
        KESH_TRY(Exec(st_.inflight, InflightValues(s.ID, key, it->second)));
      } else {
        KESH_TRY(Exec(st_.inflight_del, {s.ID, key}));
      }
    }
  }
  for (const std::string& key : m.closed) {
    auto it = s.ClosedCalls.find(key);
    if (it != s.ClosedCalls.end()) {
      KESH_TRY(Exec(st_.closed, ClosedValues(s.ID, key, it->second)));
    } else {
      KESH_TRY(Exec(st_.closed_del, {s.ID, key}));
    }
  }
  // Briefs and tasks are stored by position, so there are no marks for single entries: dropping
  // "a" from a, b, c moves b from 1 to 0 and c from 2 to 1, which touches every row.
  if (m.briefs_all)
    KESH_TRY(RewriteSeq("session_pending_briefs", st_.brief_ins, s.ID, s.Rare->PendingBriefs));
  if (m.tasks_all)
    KESH_TRY(RewriteSeq("session_background_tasks", st_.task_ins, s.ID, s.Rare->BackgroundTasks));
  return Ok();
}

Status RowWriter::RewriteSeq(std::string_view table, store::Stmt& insert,
                             const std::string& session_id, const std::vector<std::string>& list) {
  // The delete has to come first, since the new rows start again at 0 and would meet the old
  // positions. An empty list leaves the session with no rows in the table.
  KESH_TRY(DeleteChildSet(table, session_id));
  for (size_t i = 0; i < list.size(); ++i)
    KESH_TRY(Exec(insert, SeqValues(session_id, static_cast<int64_t>(i), list[i])));
  return Ok();
}

Status RowWriter::DeleteChildSet(std::string_view table, const std::string& session_id) {
  // The table must be one of kChildTables, for which MakeRowStatements set up a clear. Any other
  // name, or a read-only set, gives an error that names the table.
  auto it = st_.child_clear.find(table);
  if (it == st_.child_clear.end())
    return Fail(Wrap(Error(kErrNotPrepared),
                     fmt::format("registry: clearing {}: no child table by that name", table)));
  return Exec(it->second, {session_id});
}

// ---- reading ----

Status ScanAgents(store::Db& db, AgentRows& out) {
  // Loads the agents first and then the repos that hang from them. Entries go into out by ID,
  // replacing one already there; out is not cleared beforehand.
  KESH_TRY(EachRow(db, "agents", SqlTexts().agent_select, [&](store::Stmt& st) -> Status {
    auto a = std::make_shared<Agent>();
    a->ID = st.Text(0);
    a->Name = st.Text(2);
    a->Purpose = st.Text(3);
    a->Kind = st.Text(4);
    a->OwnerType = st.Text(5);
    a->OwnerID = st.Text(6);
    a->OwnerDisplay = st.Text(7);
    a->CharterRef = st.Text(8);
    a->CharterVersion = st.Text(9);
    a->CharterState = st.Text(10);
    a->FirstSeenAt = st.TimeAt(11);
    a->LastSeenAt = st.TimeAt(12);
    a->SessionCount = st.Int64(13);
    a->BoundBy = st.Text(14);
    a->Declared = st.Int64(15) != 0;
    a->DeclaredIn = st.Text(16);
    // Takes back the three JSON columns AgentValues wrote. An empty or malformed one leaves its
    // fields at zero.
    auto wrapper = DecodeOrZero<WrapperBlock>(st.TextView(17));
    a->WrapperProvenance = std::move(wrapper.provenance);
    a->WrapperSchedule = std::move(wrapper.schedule);
    a->WrapperNextWakeAt = wrapper.next_wake_at;
    a->WrapperRestarts = wrapper.restarts;
    auto last_run = DecodeOrZero<LastRunBlock>(st.TextView(18));
    a->LastRunEndedAt = last_run.ended_at;
    a->LastRunEndReason = std::move(last_run.end_reason);
    auto mission = DecodeOrZero<MissionBlock>(st.TextView(19));
    a->MissionCart = std::move(mission.cart);
    a->MissionTitle = std::move(mission.title);
    a->MissionName = std::move(mission.name);
    a->MissionTitleBy = std::move(mission.title_by);
    std::string id = a->ID;
    out[std::move(id)] = std::move(a);
    return Ok();
  }));
  return EachRow(db, "agent declarations",
                 "SELECT agent_id, repo FROM agent_also_declared_in ORDER BY agent_id, repo",
                 [&](store::Stmt& st) -> Status {
                   // A declaration whose agent was not loaded is skipped and is no error.
                   auto it = out.find(st.TextView(0));
                   if (it != out.end()) it->second->AlsoDeclaredIn.push_back(st.Text(1));
                   return Ok();
                 });
}

namespace {

// Finds the session a child row belongs to by its column 0, so each child query must select
// session_id first. Null means no such session is loaded, and the callers then skip the row.
Session* SessionOf(SessionRows& rows, const store::Stmt& st) {
  auto it = rows.find(st.TextView(0));
  return it == rows.end() ? nullptr : it->second.get();
}

Status ScanSessionChildren(store::Db& db, SessionRows& out) {
  const Sql& q = SqlTexts();
  // The sessions must already be in out, since child rows are attached to them there. The first
  // query that fails ends the load, with out partly filled.
  KESH_TRY(EachRow(db, "threads", q.thread_select, [&](store::Stmt& st) -> Status {
    if (Session* s = SessionOf(out, st)) {
      Thread t;
      t.ID = st.Text(1);
      t.Type = st.Text(2);
      t.Brief = st.Text(3);
      t.BriefSource = st.Text(4);
      t.StartedAt = st.TimeAt(5);
      t.EndedAt = st.TimeAt(6);
      std::string id = t.ID;
      s->Threads[std::move(id)] = std::move(t);
    }
    return Ok();
  }));
  KESH_TRY(EachRow(db, "in-flight calls", q.inflight_select, [&](store::Stmt& st) -> Status {
    if (Session* s = SessionOf(out, st)) {
      ToolCall c;
      c.ID = st.Text(1);
      c.Tool = st.Text(2);
      c.StartedAt = st.TimeAt(3);
      c.ThreadID = st.Text(4);
      c.Question = st.Text(5);
      c.Questions = DecodeOrZero<std::vector<hooks::AskQuestion>>(st.TextView(6));
      std::string key = c.ID;
      s->InFlight[std::move(key)] = std::move(c);
    }
    return Ok();
  }));
  KESH_TRY(EachRow(db, "closed calls", q.closed_select, [&](store::Stmt& st) -> Status {
    if (Session* s = SessionOf(out, st)) s->ClosedCalls[st.Text(1)] = st.TimeAt(2);
    return Ok();
  }));
  KESH_TRY(EachRow(db, "pending briefs",
                   "SELECT session_id, brief FROM session_pending_briefs ORDER BY session_id, seq",
                   [&](store::Stmt& st) -> Status {
                     if (Session* s = SessionOf(out, st)) s->Rare.Edit().PendingBriefs.push_back(st.Text(1));
                     return Ok();
                   }));
  KESH_TRY(EachRow(db, "background tasks",
                   "SELECT session_id, task FROM session_background_tasks ORDER BY session_id, seq",
                   [&](store::Stmt& st) -> Status {
                     if (Session* s = SessionOf(out, st)) s->Rare.Edit().BackgroundTasks.push_back(st.Text(1));
                     return Ok();
                   }));
  return Ok();
}

}  // namespace

Status ScanSessions(store::Db& db, SessionRows& out) {
  const Sql& q = SqlTexts();
  bool with_plan = true;
  auto query = db.Prepare(q.session_select);
  // A store whose sessions table has no plan column is still readable: this one error is known by
  // its text and answered with the shorter select. Any other prepare error stays in query and is
  // returned by EachRowOf.
  if (!query && query.error().text().find("no such column: plan") != std::string::npos) {
    with_plan = false;
    query = db.Prepare(q.session_select_no_plan);
  }
  KESH_TRY(EachRowOf(std::move(query), "sessions", [&](store::Stmt& st) -> Status {
    auto s = std::make_shared<Session>();
    s->ID = st.Text(0);
    s->AgentID = st.Text(1);
    s->BoundBy = st.Text(2);
    s->BoundAt = st.TimeAt(3);
    s->Rare.Set(&SessionRare::BoundWas, st.Text(4));
    s->Rare.Set(&SessionRare::InheritedFrom, st.Text(5));
    s->Runtime = st.Text(6);
    s->NativeID = st.Text(7);
    s->Provenance = st.Text(8);
    s->Model = st.Text(9);
    s->Cwd = st.Text(10);
    s->CwdAt = st.TimeAt(11);
    s->Brief = st.Text(12);
    s->BriefSource = st.Text(13);
    if (std::string_view goal = st.TextView(14); !goal.empty()) {
      // Goal text that does not decode leaves the session without a goal and the load goes on.
      if (auto g = json::Decode<Goal>(goal)) s->Goal = std::move(*g);
    }
    s->PID = st.Int64(15);
    s->TranscriptPath = st.Text(16);
    s->Rare.Set(&SessionRare::ConfigPath, st.Text(17));
    s->RuntimeExe = st.Text(18);
    s->Rare.Set(&SessionRare::RuntimeEnv, DecodeOrZero<std::map<std::string, std::string>>(st.TextView(19)));
    s->Rare.Set(&SessionRare::BindNote, st.Text(20));
    s->StartedAt = st.TimeAt(21);
    s->EndedAt = st.TimeAt(22);
    s->EndReason = st.Text(23);
    s->LastEventAt = st.TimeAt(24);
    s->LastEventKind = EventKindText(st.Text(25));
    s->AtTurnBoundary = st.Int64(26) != 0;
    s->TurnOpen = st.Int64(27) != 0;
    s->LastConvAt = st.TimeAt(28);
    s->Rare.Set(&SessionRare::Question, st.Text(29));
    s->Rare.Set(&SessionRare::QuestionSince, st.TimeAt(30));
    s->Discovery = st.Text(31);
    s->Rare.Set(&SessionRare::LimitHitAt, st.TimeAt(32));
    // Column 33 exists only in the full select; with the shorter one the index would be past the
    // end, so Plan keeps its default.
    if (with_plan) s->Rare.Set(&SessionRare::Plan, st.Text(33));
    std::string id = s->ID;
    out[std::move(id)] = std::move(s);
    return Ok();
  }));
  // Runs after all session rows are in, because the child rows are matched by looking their
  // session up in out.
  return ScanSessionChildren(db, out);
}

}  // namespace kesh::registry
