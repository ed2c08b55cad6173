/*
 * Holds a fixed listing of a registry's schema as plain constant data, one entry for each table or
 * index, with its root page and the SQL that created it. There is no logic here: a reader walks
 * the array in order and compares each entry with the matching row of a database's sqlite_master.
 * Position, page number and SQL text are all part of the expectation, so a changed space or two
 * swapped entries count as a difference. Strings compare by content, and a null SQL pointer has to
 * match an SQL NULL.
 */
#pragma once
// The schema of a new registry.db as the build before the Scratchpad
// declared its own tables made it (every row of sqlite_master, in the
// order they were written, read from a file that build created): a new
// file and an old one opened now must still read exactly so.

#include <cstdint>

namespace kesh::topics::scratchpad::testdata {

// One row of sqlite_master, with the fields in that table's own column order, so that a plain
// SELECT * lines up with them. The entries below are filled by position: name and tbl_name have
// the same type, and swapping them would compile without a word. The pointers refer to string
// literals, which live as long as the program, so a row owns nothing and can be copied freely. Two
// equal texts may have different addresses, so compare what the pointers refer to, not the
// pointers.
struct MasterRow {
  // Either "table" or "index" in this listing; it has no view and no trigger. A row of another
  // type in a database is therefore a difference in itself. An index that SQLite makes for a key
  // has the same type as one made by CREATE INDEX, so this field can't tell the two apart: the sql
  // field does that, being null for the first sort and holding the statement for the second.
  const char* type;
  // SQLite names the index behind a key itself, as in sqlite_autoindex_receipts_1. Such an index
  // appears where a table has a text or compound primary key or a UNIQUE column. An INTEGER
  // PRIMARY KEY is the row id and needs none, which is why journal, schema_version, usage_samples
  // and transcript_seen have no such entry. transcript_files has an integer key too, but its
  // UNIQUE path brings one in. Changing a key in a CREATE TABLE text thus adds or removes an entry
  // as well.
  const char* name;
  // For a table this repeats the name; for an index it is the table the index belongs to. It can't
  // be worked out from the index name: session_closed_at belongs to session_closed_calls, and
  // sessions_cwd_seen to sessions. When a table gets another name, this field has to change in its
  // own entry and in the entry of each of its indexes, along with the table name inside their
  // CREATE INDEX texts and inside the automatic index names.
  const char* tbl_name;
  // The page where the b-tree of the table or index starts. Page 1 holds sqlite_master itself, so
  // the first entry is at 2. The numbers rise through the list but not by one each time:
  // session_threads is at 21, its index at 23 and session_inflight at 25, and 48 is skipped after
  // scratchpad_marks. They can't be computed from an entry's position. They depend on the order in
  // which things were created, so a table added in the middle would move the roots after it, even
  // where no other SQL text changes.
  int64_t rootpage;
  // SQLite keeps the CREATE text as it was given, line breaks and indentation included, so layout
  // counts here. A column added by ALTER TABLE is put before the closing bracket, after the last
  // line break: hence the line starting with a comma that ends sessions (limit_hit_at, plan) and
  // scratchpad_judgements (sentence, instructions, acts). Moving those columns up among the others
  // would describe the same table with a different text. Test for null before making a std::string
  // of this, since building one from a null pointer is undefined.
  const char* sql;  // null for SQLite's own indexes
};

// A table comes before its own indexes, with the automatic one ahead of the named ones.
// sqlite_sequence is a table SQLite adds by itself once a table uses AUTOINCREMENT, so it follows
// transcript_files and, unlike the automatic indexes, has SQL text. The adjacent literals of an
// entry join into one string: each line carries its own line break, and the closing bracket has
// none after it. There is no end marker, so take the length from the array. Being inline, it is
// one object however many sources include it.
inline constexpr MasterRow kRegistrySchemaV2[] = {
    {"table", "journal", "journal", 2,
     "CREATE TABLE journal(\n"
         "  seq INTEGER PRIMARY KEY,\n"
         "  at TEXT NOT NULL,\n"
         "  kind TEXT NOT NULL,\n"
         "  entity TEXT NOT NULL DEFAULT '',\n"
         "  entity_rev INTEGER NOT NULL DEFAULT 0,\n"
         "  by TEXT NOT NULL,\n"
         "  detail TEXT NOT NULL DEFAULT ''\n"
         ")"},
    {"table", "receipts", "receipts", 3,
     "CREATE TABLE receipts(\n"
         "  command_id TEXT PRIMARY KEY,\n"
         "  client_id TEXT NOT NULL DEFAULT '-',\n"
         "  verb TEXT NOT NULL,\n"
         "  request_hash TEXT NOT NULL,\n"
         "  outcome TEXT NOT NULL,\n"
         "  at TEXT NOT NULL,\n"
         "  result TEXT NOT NULL DEFAULT ''\n"
         ")"},
    {"index", "sqlite_autoindex_receipts_1", "receipts", 4,
     nullptr},
    {"table", "schema_version", "schema_version", 5,
     "CREATE TABLE schema_version(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)"},
    {"table", "meta", "meta", 6,
     "CREATE TABLE meta (\n"
         "  key TEXT PRIMARY KEY,\n"
         "  value TEXT NOT NULL\n"
         ")"},
    {"index", "sqlite_autoindex_meta_1", "meta", 7,
     nullptr},
    {"table", "agents", "agents", 8,
     "CREATE TABLE agents (\n"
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
         ")"},
    {"index", "sqlite_autoindex_agents_1", "agents", 9,
     nullptr},
    {"index", "agents_name_slug", "agents", 10,
     "CREATE INDEX agents_name_slug ON agents(name_slug)"},
    {"table", "agent_also_declared_in", "agent_also_declared_in", 11,
     "CREATE TABLE agent_also_declared_in (\n"
         "  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,\n"
         "  repo TEXT NOT NULL,\n"
         "  PRIMARY KEY (agent_id, repo)\n"
         ")"},
    {"index", "sqlite_autoindex_agent_also_declared_in_1", "agent_also_declared_in", 12,
     nullptr},
    {"table", "sessions", "sessions", 13,
     "CREATE TABLE sessions (\n"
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
         ", limit_hit_at TEXT NOT NULL DEFAULT '', plan TEXT NOT NULL DEFAULT '')"},
    {"index", "sqlite_autoindex_sessions_1", "sessions", 14,
     nullptr},
    {"index", "sessions_last_event", "sessions", 15,
     "CREATE INDEX sessions_last_event ON sessions(last_event_at)"},
    {"index", "sessions_started", "sessions", 16,
     "CREATE INDEX sessions_started ON sessions(started_at DESC, id)"},
    {"index", "sessions_agent", "sessions", 17,
     "CREATE INDEX sessions_agent ON sessions(agent_id)"},
    {"index", "sessions_cwd_seen", "sessions", 18,
     "CREATE INDEX sessions_cwd_seen ON sessions(cwd, last_event_at)"},
    {"index", "sessions_runtime_pid", "sessions", 19,
     "CREATE INDEX sessions_runtime_pid ON sessions(runtime, pid)"},
    {"index", "sessions_native", "sessions", 20,
     "CREATE INDEX sessions_native ON sessions(runtime, native_id)"},
    {"table", "session_threads", "session_threads", 21,
     "CREATE TABLE session_threads (\n"
         "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
         "  id TEXT NOT NULL,\n"
         "  type TEXT NOT NULL DEFAULT '',\n"
         "  brief TEXT NOT NULL DEFAULT '',\n"
         "  brief_source TEXT NOT NULL DEFAULT '',\n"
         "  started_at TEXT NOT NULL DEFAULT '',\n"
         "  ended_at TEXT NOT NULL DEFAULT '',\n"
         "  PRIMARY KEY (session_id, id)\n"
         ")"},
    {"index", "sqlite_autoindex_session_threads_1", "session_threads", 23,
     nullptr},
    {"table", "session_inflight", "session_inflight", 25,
     "CREATE TABLE session_inflight (\n"
         "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
         "  key TEXT NOT NULL,\n"
         "  tool TEXT NOT NULL DEFAULT '',\n"
         "  started_at TEXT NOT NULL DEFAULT '',\n"
         "  thread_id TEXT NOT NULL DEFAULT '',\n"
         "  question TEXT NOT NULL DEFAULT '',\n"
         "  questions TEXT NOT NULL DEFAULT '',\n"
         "  PRIMARY KEY (session_id, key)\n"
         ")"},
    {"index", "sqlite_autoindex_session_inflight_1", "session_inflight", 26,
     nullptr},
    {"index", "session_inflight_started", "session_inflight", 27,
     "CREATE INDEX session_inflight_started ON session_inflight(session_id, started_at, key)"},
    {"table", "session_closed_calls", "session_closed_calls", 28,
     "CREATE TABLE session_closed_calls (\n"
         "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
         "  key TEXT NOT NULL,\n"
         "  at TEXT NOT NULL,\n"
         "  PRIMARY KEY (session_id, key)\n"
         ")"},
    {"index", "sqlite_autoindex_session_closed_calls_1", "session_closed_calls", 29,
     nullptr},
    {"index", "session_closed_at", "session_closed_calls", 30,
     "CREATE INDEX session_closed_at ON session_closed_calls(session_id, at)"},
    {"table", "session_pending_briefs", "session_pending_briefs", 31,
     "CREATE TABLE session_pending_briefs (\n"
         "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
         "  seq INTEGER NOT NULL,\n"
         "  brief TEXT NOT NULL,\n"
         "  PRIMARY KEY (session_id, seq)\n"
         ")"},
    {"index", "sqlite_autoindex_session_pending_briefs_1", "session_pending_briefs", 32,
     nullptr},
    {"table", "session_background_tasks", "session_background_tasks", 33,
     "CREATE TABLE session_background_tasks (\n"
         "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
         "  seq INTEGER NOT NULL,\n"
         "  task TEXT NOT NULL,\n"
         "  PRIMARY KEY (session_id, seq)\n"
         ")"},
    {"index", "sqlite_autoindex_session_background_tasks_1", "session_background_tasks", 34,
     nullptr},
    {"table", "ours", "ours", 35,
     "CREATE TABLE ours (\n"
         "  native_id TEXT PRIMARY KEY,\n"
         "  at TEXT NOT NULL\n"
         ")"},
    {"index", "sqlite_autoindex_ours_1", "ours", 36,
     nullptr},
    {"index", "ours_at", "ours", 37,
     "CREATE INDEX ours_at ON ours(at)"},
    {"table", "upkeep", "upkeep", 38,
     "CREATE TABLE upkeep (\n"
         "  slot TEXT NOT NULL,\n"
         "  model TEXT NOT NULL,\n"
         "  input INTEGER NOT NULL DEFAULT 0,\n"
         "  output INTEGER NOT NULL DEFAULT 0,\n"
         "  cache_read INTEGER NOT NULL DEFAULT 0,\n"
         "  cache_write INTEGER NOT NULL DEFAULT 0,\n"
         "  PRIMARY KEY (slot, model)\n"
         ")"},
    {"index", "sqlite_autoindex_upkeep_1", "upkeep", 39,
     nullptr},
    {"table", "owner_answers", "owner_answers", 40,
     "CREATE TABLE owner_answers (\n"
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
         ")"},
    {"index", "sqlite_autoindex_owner_answers_1", "owner_answers", 41,
     nullptr},
    {"index", "owner_answers_at", "owner_answers", 42,
     "CREATE INDEX owner_answers_at ON owner_answers(answered_at)"},
    {"table", "owner_statements", "owner_statements", 43,
     "CREATE TABLE owner_statements (\n"
         "  session_id TEXT NOT NULL,\n"
         "  uuid TEXT NOT NULL,\n"
         "  repo_key TEXT NOT NULL DEFAULT '',\n"
         "  repo_known INTEGER NOT NULL DEFAULT 0,\n"
         "  cwd TEXT NOT NULL DEFAULT '',\n"
         "  agent TEXT NOT NULL DEFAULT '',\n"
         "  at TEXT NOT NULL,\n"
         "  words TEXT NOT NULL,\n"
         "  PRIMARY KEY (session_id, uuid)\n"
         ")"},
    {"index", "sqlite_autoindex_owner_statements_1", "owner_statements", 44,
     nullptr},
    {"index", "owner_statements_at", "owner_statements", 45,
     "CREATE INDEX owner_statements_at ON owner_statements(at)"},
    {"table", "scratchpad_marks", "scratchpad_marks", 46,
     "CREATE TABLE scratchpad_marks (\n"
         "  fingerprint TEXT NOT NULL,\n"
         "  repo_key TEXT NOT NULL,\n"
         "  kind TEXT NOT NULL CHECK(kind IN ('kept','dismissed','pinned')),\n"
         "  at TEXT NOT NULL,\n"
         "  by TEXT NOT NULL DEFAULT '',\n"
         "  words TEXT NOT NULL DEFAULT '',\n"
         "  check_version TEXT NOT NULL DEFAULT '',\n"
         "  ends_kind TEXT NOT NULL DEFAULT '',\n"
         "  ends_ref TEXT NOT NULL DEFAULT '',\n"
         "  ends_date TEXT NOT NULL DEFAULT '',\n"
         "  agent_id TEXT NOT NULL DEFAULT '',\n"
         "  session_id TEXT NOT NULL DEFAULT '',\n"
         "  PRIMARY KEY (repo_key, fingerprint)\n"
         ")"},
    {"index", "sqlite_autoindex_scratchpad_marks_1", "scratchpad_marks", 47,
     nullptr},
    {"table", "scratchpad_items", "scratchpad_items", 49,
     "CREATE TABLE scratchpad_items (\n"
         "  fingerprint TEXT NOT NULL,\n"
         "  repo_key TEXT NOT NULL,\n"
         "  kind TEXT NOT NULL DEFAULT '',\n"
         "  first_seen TEXT NOT NULL,\n"
         "  last_seen TEXT NOT NULL,\n"
         "  left_at TEXT NOT NULL DEFAULT '',\n"
         "  check_version TEXT NOT NULL DEFAULT '',\n"
         "  headline TEXT NOT NULL DEFAULT '',\n"
         "  PRIMARY KEY (repo_key, fingerprint)\n"
         ")"},
    {"index", "sqlite_autoindex_scratchpad_items_1", "scratchpad_items", 50,
     nullptr},
    {"table", "scratchpad_seen", "scratchpad_seen", 51,
     "CREATE TABLE scratchpad_seen (\n"
         "  repo_key TEXT NOT NULL,\n"
         "  person_key TEXT NOT NULL,\n"
         "  seen_through TEXT NOT NULL,\n"
         "  PRIMARY KEY (repo_key, person_key)\n"
         ")"},
    {"index", "sqlite_autoindex_scratchpad_seen_1", "scratchpad_seen", 52,
     nullptr},
    {"table", "scratchpad_settings", "scratchpad_settings", 53,
     "CREATE TABLE scratchpad_settings (\n"
         "  repo_key TEXT NOT NULL,\n"
         "  key TEXT NOT NULL,\n"
         "  value TEXT NOT NULL,\n"
         "  updated_at TEXT NOT NULL,\n"
         "  PRIMARY KEY (repo_key, key)\n"
         ")"},
    {"index", "sqlite_autoindex_scratchpad_settings_1", "scratchpad_settings", 54,
     nullptr},
    {"table", "scratchpad_judgements", "scratchpad_judgements", 55,
     "CREATE TABLE scratchpad_judgements (\n"
         "  input_sha TEXT PRIMARY KEY,\n"
         "  repo_key TEXT NOT NULL DEFAULT '',\n"
         "  fingerprint TEXT NOT NULL DEFAULT '',\n"
         "  day TEXT NOT NULL,\n"
         "  at TEXT NOT NULL,\n"
         "  model TEXT NOT NULL DEFAULT '',\n"
         "  kind TEXT NOT NULL DEFAULT '',\n"
         "  task TEXT NOT NULL DEFAULT '',\n"
         "  kept_by TEXT NOT NULL DEFAULT '',\n"
         "  confidence TEXT NOT NULL DEFAULT '',\n"
         "  failed INTEGER NOT NULL DEFAULT 0,\n"
         "  reason TEXT NOT NULL DEFAULT '',\n"
         "  not_worth INTEGER NOT NULL DEFAULT 0,\n"
         "  first_build INTEGER NOT NULL DEFAULT 0\n"
         ", sentence TEXT NOT NULL DEFAULT '', instructions TEXT NOT NULL DEFAULT '', acts TEXT NOT NULL DEFAULT '')"},
    {"index", "sqlite_autoindex_scratchpad_judgements_1", "scratchpad_judgements", 56,
     nullptr},
    {"index", "scratchpad_judgements_at", "scratchpad_judgements", 57,
     "CREATE INDEX scratchpad_judgements_at ON scratchpad_judgements(at)"},
    {"table", "transcript_files", "transcript_files", 58,
     "CREATE TABLE transcript_files (\n"
         "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "  path TEXT NOT NULL UNIQUE,\n"
         "  rev INTEGER NOT NULL DEFAULT 1,\n"
         "  inode INTEGER NOT NULL DEFAULT 0,\n"
         "  size INTEGER NOT NULL DEFAULT 0,\n"
         "  read_to INTEGER NOT NULL DEFAULT 0,\n"
         "  mod_time TEXT NOT NULL DEFAULT '',\n"
         "  meta TEXT NOT NULL DEFAULT '{}'\n"
         ")"},
    {"index", "sqlite_autoindex_transcript_files_1", "transcript_files", 59,
     nullptr},
    {"table", "sqlite_sequence", "sqlite_sequence", 60,
     "CREATE TABLE sqlite_sequence(name,seq)"},
    {"table", "usage_samples", "usage_samples", 61,
     "CREATE TABLE usage_samples (\n"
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
         ")"},
    {"index", "usage_samples_file", "usage_samples", 62,
     "CREATE INDEX usage_samples_file ON usage_samples(file_id, id)"},
    {"index", "usage_samples_at", "usage_samples", 63,
     "CREATE INDEX usage_samples_at ON usage_samples(at)"},
    {"table", "transcript_seen", "transcript_seen", 64,
     "CREATE TABLE transcript_seen (\n"
         "  id INTEGER PRIMARY KEY,\n"
         "  file_id INTEGER,\n"
         "  h INTEGER\n"
         ")"},
    {"index", "transcript_seen_file", "transcript_seen", 65,
     "CREATE INDEX transcript_seen_file ON transcript_seen(file_id, id)"},
};

}  // namespace kesh::topics::scratchpad::testdata
