#include "registry/schema.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "journal/journal.h"
#include "store/db.h"
#include "store/open.h"
#include "store/rows.h"
#include "store/schema.h"

namespace kesh::registry {
namespace {

const std::vector<std::string> kRegistryAsRows = {
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name_slug TEXT NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  purpose TEXT NOT NULL DEFAULT '',\n"
    "  kind TEXT NOT NULL DEFAULT '',\n"
    "  owner_type TEXT NOT NULL DEFAULT '',\n"
    "  owner_id TEXT NOT NULL DEFAULT '',\n"
    "  owner_display TEXT NOT NULL DEFAULT '',\n"
    "  charter_ref TEXT NOT NULL DEFAULT '',\n"
    "  charter_version TEXT NOT NULL DEFAULT '',\n"
    "  charter_state TEXT NOT NULL DEFAULT '',\n"
    "  first_seen_at TEXT NOT NULL DEFAULT '',\n"
    "  last_seen_at TEXT NOT NULL DEFAULT '',\n"
    "  session_count INTEGER NOT NULL DEFAULT 0,\n"
    "  bound_by TEXT NOT NULL DEFAULT '',\n"
    "  declared INTEGER NOT NULL DEFAULT 0,\n"
    "  declared_in TEXT NOT NULL DEFAULT '',\n"
    "  wrapper TEXT NOT NULL DEFAULT '',\n"
    "  last_run TEXT NOT NULL DEFAULT '',\n"
    "  mission TEXT NOT NULL DEFAULT ''\n"
    ")",
    "CREATE INDEX IF NOT EXISTS agents_name_slug ON agents(name_slug)",
    "CREATE TABLE IF NOT EXISTS agent_also_declared_in (\n"
    "  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,\n"
    "  repo TEXT NOT NULL,\n"
    "  PRIMARY KEY (agent_id, repo)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS sessions (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  agent_id TEXT NOT NULL DEFAULT '',\n"
    "  bound_by TEXT NOT NULL DEFAULT '',\n"
    "  bound_at TEXT NOT NULL DEFAULT '',\n"
    "  bound_was TEXT NOT NULL DEFAULT '',\n"
    "  inherited_from TEXT NOT NULL DEFAULT '',\n"
    "  runtime TEXT NOT NULL DEFAULT '',\n"
    "  native_id TEXT NOT NULL DEFAULT '',\n"
    "  provenance TEXT NOT NULL DEFAULT 'observed',\n"
    "  model TEXT NOT NULL DEFAULT '',\n"
    "  cwd TEXT NOT NULL DEFAULT '',\n"
    "  cwd_at TEXT NOT NULL DEFAULT '',\n"
    "  brief TEXT NOT NULL DEFAULT '',\n"
    "  brief_source TEXT NOT NULL DEFAULT '',\n"
    "  goal TEXT NOT NULL DEFAULT '',\n"
    "  pid INTEGER NOT NULL DEFAULT 0,\n"
    "  transcript_path TEXT NOT NULL DEFAULT '',\n"
    "  config_path TEXT NOT NULL DEFAULT '',\n"
    "  runtime_exe TEXT NOT NULL DEFAULT '',\n"
    "  runtime_env TEXT NOT NULL DEFAULT '',\n"
    "  bind_note TEXT NOT NULL DEFAULT '',\n"
    "  started_at TEXT NOT NULL DEFAULT '',\n"
    "  ended_at TEXT NOT NULL DEFAULT '',\n"
    "  end_reason TEXT NOT NULL DEFAULT '',\n"
    "  last_event_at TEXT NOT NULL DEFAULT '',\n"
    "  last_event_kind TEXT NOT NULL DEFAULT '',\n"
    "  at_turn_boundary INTEGER NOT NULL DEFAULT 0,\n"
    "  turn_open INTEGER NOT NULL DEFAULT 0,\n"
    "  last_conv_at TEXT NOT NULL DEFAULT '',\n"
    "  question TEXT NOT NULL DEFAULT '',\n"
    "  question_since TEXT NOT NULL DEFAULT '',\n"
    "  discovery TEXT NOT NULL DEFAULT ''\n"
    ")",
    "CREATE INDEX IF NOT EXISTS sessions_last_event ON sessions(last_event_at)",
    "CREATE INDEX IF NOT EXISTS sessions_started ON sessions(started_at DESC, id)",
    "CREATE INDEX IF NOT EXISTS sessions_agent ON sessions(agent_id)",
    "CREATE INDEX IF NOT EXISTS sessions_cwd_seen ON sessions(cwd, last_event_at)",
    "CREATE INDEX IF NOT EXISTS sessions_runtime_pid ON sessions(runtime, pid)",
    "CREATE INDEX IF NOT EXISTS sessions_native ON sessions(runtime, native_id)",
    "CREATE TABLE IF NOT EXISTS session_threads (\n"
    "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "  id TEXT NOT NULL,\n"
    "  type TEXT NOT NULL DEFAULT '',\n"
    "  brief TEXT NOT NULL DEFAULT '',\n"
    "  brief_source TEXT NOT NULL DEFAULT '',\n"
    "  started_at TEXT NOT NULL DEFAULT '',\n"
    "  ended_at TEXT NOT NULL DEFAULT '',\n"
    "  PRIMARY KEY (session_id, id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS session_inflight (\n"
    "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "  key TEXT NOT NULL,\n"
    "  tool TEXT NOT NULL DEFAULT '',\n"
    "  started_at TEXT NOT NULL DEFAULT '',\n"
    "  thread_id TEXT NOT NULL DEFAULT '',\n"
    "  question TEXT NOT NULL DEFAULT '',\n"
    "  questions TEXT NOT NULL DEFAULT '',\n"
    "  PRIMARY KEY (session_id, key)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS session_inflight_started ON session_inflight(session_id, "
    "started_at, key)",
    "CREATE TABLE IF NOT EXISTS session_closed_calls (\n"
    "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "  key TEXT NOT NULL,\n"
    "  at TEXT NOT NULL,\n"
    "  PRIMARY KEY (session_id, key)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS session_closed_at ON session_closed_calls(session_id, at)",
    "CREATE TABLE IF NOT EXISTS session_pending_briefs (\n"
    "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "  seq INTEGER NOT NULL,\n"
    "  brief TEXT NOT NULL,\n"
    "  PRIMARY KEY (session_id, seq)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS session_background_tasks (\n"
    "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
    "  seq INTEGER NOT NULL,\n"
    "  task TEXT NOT NULL,\n"
    "  PRIMARY KEY (session_id, seq)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS ours (\n"
    "  native_id TEXT PRIMARY KEY,\n"
    "  at TEXT NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS ours_at ON ours(at)",
};

// The registry's own additive tables before the families'. The families'
// go between these and the rest, where the Scratchpad's always stood, so a
// new file's objects are made in the order, and on the pages, they were.
const std::vector<std::string> kAdditiveHead = {
    "CREATE TABLE IF NOT EXISTS upkeep (\n"
    "  slot TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  input INTEGER NOT NULL DEFAULT 0,\n"
    "  output INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_read INTEGER NOT NULL DEFAULT 0,\n"
    "  cache_write INTEGER NOT NULL DEFAULT 0,\n"
    "  PRIMARY KEY (slot, model)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS owner_answers (\n"
    "  session_id TEXT NOT NULL,\n"
    "  tool_use_id TEXT NOT NULL,\n"
    "  q_index INTEGER NOT NULL,\n"
    "  repo_key TEXT NOT NULL DEFAULT '',\n"
    "  repo_known INTEGER NOT NULL DEFAULT 0,\n"
    "  cwd TEXT NOT NULL DEFAULT '',\n"
    "  git_branch TEXT NOT NULL DEFAULT '',\n"
    "  agent TEXT NOT NULL DEFAULT '',\n"
    "  answered_at TEXT NOT NULL,\n"
    "  question TEXT NOT NULL DEFAULT '',\n"
    "  header TEXT NOT NULL DEFAULT '',\n"
    "  labels TEXT NOT NULL DEFAULT '[]',\n"
    "  descriptions TEXT NOT NULL DEFAULT '[]',\n"
    "  free_text TEXT NOT NULL DEFAULT '',\n"
    "  offered TEXT NOT NULL DEFAULT '[]',\n"
    "  PRIMARY KEY (session_id, tool_use_id, q_index)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS owner_answers_at ON owner_answers(answered_at)",
    "CREATE TABLE IF NOT EXISTS owner_statements (\n"
    "  session_id TEXT NOT NULL,\n"
    "  uuid TEXT NOT NULL,\n"
    "  repo_key TEXT NOT NULL DEFAULT '',\n"
    "  repo_known INTEGER NOT NULL DEFAULT 0,\n"
    "  cwd TEXT NOT NULL DEFAULT '',\n"
    "  agent TEXT NOT NULL DEFAULT '',\n"
    "  at TEXT NOT NULL,\n"
    "  words TEXT NOT NULL,\n"
    "  PRIMARY KEY (session_id, uuid)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS owner_statements_at ON owner_statements(at)",
};

// ... and the registry's own after them.
std::vector<std::string> MakeAdditiveTail() {
  const std::vector<std::string>& journal_tables = journal::Tables();
  return {
      journal_tables.at(0),
      journal_tables.at(1),
      "CREATE TABLE IF NOT EXISTS transcript_files (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  path TEXT NOT NULL UNIQUE,\n"
      "  rev INTEGER NOT NULL DEFAULT 1,\n"
      "  inode INTEGER NOT NULL DEFAULT 0,\n"
      "  size INTEGER NOT NULL DEFAULT 0,\n"
      "  read_to INTEGER NOT NULL DEFAULT 0,\n"
      "  mod_time TEXT NOT NULL DEFAULT '',\n"
      "  meta TEXT NOT NULL DEFAULT '{}'\n"
      ")",
      "CREATE TABLE IF NOT EXISTS usage_samples (\n"
      "  id INTEGER PRIMARY KEY,\n"
      "  file_id INTEGER,\n"
      "  runtime TEXT,\n"
      "  model TEXT,\n"
      "  session TEXT,\n"
      "  at TEXT,\n"
      "  input INTEGER,\n"
      "  output INTEGER,\n"
      "  cache_read INTEGER,\n"
      "  cache_write INTEGER\n"
      ")",
      "CREATE INDEX IF NOT EXISTS usage_samples_file ON usage_samples(file_id, id)",
      "CREATE INDEX IF NOT EXISTS usage_samples_at ON usage_samples(at)",
      "CREATE TABLE IF NOT EXISTS transcript_seen (\n"
      "  id INTEGER PRIMARY KEY,\n"
      "  file_id INTEGER,\n"
      "  h INTEGER\n"
      ")",
      "CREATE INDEX IF NOT EXISTS transcript_seen_file ON transcript_seen(file_id, id)",
  };
}


}  // namespace

const std::vector<store::Migration>& Migrations() {
  static const std::vector<store::Migration> kMigrations = {
      {1, "the registry as rows", kRegistryAsRows, nullptr},
      {2,
       "a session's own usage-limit error",
       {"ALTER TABLE sessions ADD COLUMN limit_hit_at TEXT NOT NULL DEFAULT ''"},
       nullptr},
  };
  return kMigrations;
}

std::vector<std::string> AdditiveTables(const std::vector<FamilySchema>& families) {
  static const std::vector<std::string> kTail = MakeAdditiveTail();
  std::vector<std::string> out = kAdditiveHead;
  for (const FamilySchema& f : families) out.insert(out.end(), f.tables.begin(), f.tables.end());
  out.insert(out.end(), kTail.begin(), kTail.end());
  return out;
}

std::vector<std::string> ColumnAdditions(const std::vector<FamilySchema>& families) {
  static const std::vector<std::string> kOwn = {
      "ALTER TABLE owner_answers ADD COLUMN offered TEXT NOT NULL DEFAULT '[]'",
      "ALTER TABLE sessions ADD COLUMN plan TEXT NOT NULL DEFAULT ''",
  };
  std::vector<std::string> out;
  for (const FamilySchema& f : families) out.insert(out.end(), f.columns.begin(), f.columns.end());
  out.insert(out.end(), kOwn.begin(), kOwn.end());
  return out;
}

namespace {

Result<int64_t> MigrateFrom(store::Db& db, const Clock& clock) {
  store::MigrateOptions opts;
  opts.prefix = "registry";
  opts.too_new = [](int64_t found, int64_t understood) {
    return store::FromTheFuture(kErrSchemaFromTheFuture, found, understood);
  };
  opts.clock = &clock;
  return store::Migrate(db, Migrations(), opts);
}

// What the additive statements make, read from their own text: a table or
// index by name, and a column of a table. A statement of any other form
// leaves the set unusable, and every open runs them all.
struct SchemaParts {
  bool usable = true;
  std::vector<std::pair<std::string, std::string>> objects;  // (type, name)
  std::vector<std::pair<std::string, std::string>> columns;  // (table, column)
  // Each object's kind and name, and for an altered table whether it is
  // virtual (CASE is lazy: only those tables' text is read).
  std::string scan;
};

// The name after prefix, up to a space, "(" or the end; empty when the text
// does not begin with prefix or the name is quoted.
std::string NameAfter(std::string_view sql, std::string_view prefix) {
  if (!sql.starts_with(prefix)) return {};
  sql.remove_prefix(prefix.size());
  const size_t end = sql.find_first_of(" (\n");
  std::string_view name = sql.substr(0, end);
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_';
    if (!plain) return {};
  }
  return std::string(name);
}

SchemaParts MakeSchemaParts(const std::vector<std::string>& additive,
                            const std::vector<std::string>& additions) {
  SchemaParts parts;
  for (const std::string& sql : additive) {
    if (std::string t = NameAfter(sql, "CREATE TABLE IF NOT EXISTS "); !t.empty())
      parts.objects.emplace_back("table", std::move(t));
    else if (std::string i = NameAfter(sql, "CREATE INDEX IF NOT EXISTS "); !i.empty())
      parts.objects.emplace_back("index", std::move(i));
    else
      parts.usable = false;
  }
  for (const std::string& sql : additions) {
    std::string table = NameAfter(sql, "ALTER TABLE ");
    const size_t at = sql.find(" ADD COLUMN ");
    std::string column = at == std::string::npos
                             ? std::string()
                             : NameAfter(std::string_view(sql).substr(at), " ADD COLUMN ");
    if (table.empty() || column.empty() || sql.find(" ADD COLUMN ") != 12 + table.size())
      parts.usable = false;
    else
      parts.columns.emplace_back(std::move(table), std::move(column));
  }
  std::string altered;
  for (const auto& [table, column] : parts.columns)
    altered += (altered.empty() ? "'" : ", '") + table + "'";
  parts.scan = "SELECT type, name, CASE WHEN name IN (" + altered +
               ") THEN sql LIKE 'CREATE VIRTUAL%' ELSE 0 END FROM sqlite_schema";
  return parts;
}

// Whether every table, index and column the additive statements would make
// is already there, so that running them would change nothing: CREATE ... IF
// NOT EXISTS finds its object of that type and name, and ADD COLUMN stops at
// "duplicate column". Read from the file itself, never from a mark, so a file
// any build wrote, or one changed by hand, is judged by what it holds. A name
// stored in other case, or anything unexpected, counts as missing: the
// statements then run as before.
Result<bool> SchemaWhole(store::Db& db, const SchemaParts& parts) {
  if (!parts.usable) return false;
  std::vector<bool> found(parts.objects.size(), false);
  bool virtual_table = false;
  KESH_TRY(store::EachRow(db, {parts.scan, {}, /*cached=*/false}, [&](const store::Stmt& st) {
    if (st.Int64(2) != 0) {
      virtual_table = true;  // ADD COLUMN fails on a virtual table
      return false;
    }
    const std::string_view type = st.TextView(0);
    const std::string_view name = st.TextView(1);
    for (size_t i = 0; i < found.size(); ++i)
      if (!found[i] && parts.objects[i].second == name && parts.objects[i].first == type)
        found[i] = true;
    return true;
  }));
  if (virtual_table) return false;
  for (bool f : found)
    if (!f) return false;
  // A view or a missing table answers false here too.
  for (const auto& [table, column] : parts.columns)
    if (!db.HasColumn(table, column)) return false;
  return true;
}

}  // namespace

Status Migrate(store::Db& db, const Clock& clock) {
  KESH_TRY(MigrateFrom(db, clock));
  return Ok();
}

Status PrepareSchema(store::Db& db, const std::string& path, const Clock& clock,
                     const std::vector<FamilySchema>& families) {
  // A new file's journal, schema and tables commit without a sync each; the
  // first write after them syncs the whole log (see QuickCreation).
  store::QuickCreation creation(db);
  if (auto st = journal::BackupBeforeFirst(db, path); !st)
    return Fail(Wrap(std::move(st).error(), "registry"));
  KESH_ASSIGN_OR_RETURN(int64_t was, MigrateFrom(db, clock));
  // A file that was just migrated lacks the additive tables and columns too:
  // they go in one transaction, one sync instead of one each. On a current
  // file each statement finds its table or column there and writes nothing.
  const bool migrated = was < Migrations().back().version;
  const std::vector<std::string> additive = AdditiveTables(families);
  const std::vector<std::string> additions = ColumnAdditions(families);
  if (!migrated) {
    // A current file usually has all of them: 26 statements parsed and run
    // for nothing at every open. When the check cannot read the schema, the
    // statements run and report what is wrong.
    auto whole = SchemaWhole(db, MakeSchemaParts(additive, additions));
    if (whole && *whole) {
      if (auto st = creation.Settle(); !st)
        return Fail(Wrap(std::move(st).error(), fmt::format("registry: syncing {} again", path)));
      return Ok();
    }
  }
  std::optional<store::Tx> tx;
  if (migrated) {
    auto began = db.BeginImmediate();
    if (!began)
      return Fail(
          Wrap(std::move(began).error(), fmt::format("registry: adding tables to {}", path)));
    tx.emplace(std::move(*began));
  }
  for (const std::string& sql : additive) {
    if (auto st = db.Exec(sql); !st)
      return Fail(Wrap(std::move(st).error(),
                       fmt::format("registry: creating an additive table in {}", path)));
  }
  for (const std::string& sql : additions) {
    auto st = db.Exec(sql);
    if (st) continue;
    if (st.error().text().find("duplicate column") != std::string::npos) continue;
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: adding a column in {}", path)));
  }
  if (tx) {
    if (auto st = tx->Commit(); !st)
      return Fail(Wrap(std::move(st).error(), fmt::format("registry: adding tables to {}", path)));
  }
  if (auto st = creation.Settle(); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: syncing {} again", path)));
  return Ok();
}

Status RefuseUnmigrated(store::Db& db, const std::string& path) {
  return store::RefuseUnmigrated(db, path, StoreSpec());
}

store::StoreSpec StoreSpec() {
  return {.component = "registry", .version = kSchemaVersion, .future = &kErrSchemaFromTheFuture};
}

}  // namespace kesh::registry
