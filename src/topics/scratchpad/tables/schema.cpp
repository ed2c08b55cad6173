/*
 * Holds the SQL that lays out the Scratchpad's tables in a new file and brings the judgements'
 * table of an older one up to date. The CREATE statements leave a table that already exists as it
 * is, so a later column reaches an old file through the ALTER list alone. The statements are plain
 * data here; the registry handle given the schema runs them. The upserts in tables.cpp name these
 * primary keys as their conflict targets, so a key and its upsert must change together.
 */
#include "topics/scratchpad/tables/schema.h"

namespace kesh::topics::scratchpad {

// The reference stays valid until the program ends, since it names a function-local static.
const registry::FamilySchema& ScratchpadSchema() {
  // Built on the first call, once even when several threads call together. not_worth and
  // first_build stand in both the CREATE text and the ALTER list, so on a new file those two
  // ALTERs meet columns already there; SQLite's ADD COLUMN has no IF NOT EXISTS, and whoever runs
  // the list has to allow for that. sentence, instructions and acts come from the ALTER list
  // alone, which puts them last and in the same order in new and old files. SQLite refuses to add
  // a NOT NULL column without a default.
  static const registry::FamilySchema kSchema{
      .name = "scratchpad",
      .tables =
          {
              "CREATE TABLE IF NOT EXISTS scratchpad_marks (\n"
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
              ")",
              "CREATE TABLE IF NOT EXISTS scratchpad_items (\n"
              "  fingerprint TEXT NOT NULL,\n"
              "  repo_key TEXT NOT NULL,\n"
              "  kind TEXT NOT NULL DEFAULT '',\n"
              "  first_seen TEXT NOT NULL,\n"
              "  last_seen TEXT NOT NULL,\n"
              "  left_at TEXT NOT NULL DEFAULT '',\n"
              "  check_version TEXT NOT NULL DEFAULT '',\n"
              "  headline TEXT NOT NULL DEFAULT '',\n"
              "  PRIMARY KEY (repo_key, fingerprint)\n"
              ")",
              "CREATE TABLE IF NOT EXISTS scratchpad_seen (\n"
              "  repo_key TEXT NOT NULL,\n"
              "  person_key TEXT NOT NULL,\n"
              "  seen_through TEXT NOT NULL,\n"
              "  PRIMARY KEY (repo_key, person_key)\n"
              ")",
              "CREATE TABLE IF NOT EXISTS scratchpad_settings (\n"
              "  repo_key TEXT NOT NULL,\n"
              "  key TEXT NOT NULL,\n"
              "  value TEXT NOT NULL,\n"
              "  updated_at TEXT NOT NULL,\n"
              "  PRIMARY KEY (repo_key, key)\n"
              ")",
              "CREATE TABLE IF NOT EXISTS scratchpad_judgements (\n"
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
              ")",
              "CREATE INDEX IF NOT EXISTS scratchpad_judgements_at ON scratchpad_judgements(at)",
          },
      // Append-only: files of earlier builds have the judgements' table
      // without them.
      .columns =
          {
              "ALTER TABLE scratchpad_judgements ADD COLUMN not_worth INTEGER NOT NULL DEFAULT 0",
              "ALTER TABLE scratchpad_judgements ADD COLUMN first_build INTEGER NOT NULL DEFAULT 0",
              "ALTER TABLE scratchpad_judgements ADD COLUMN sentence TEXT NOT NULL DEFAULT ''",
              "ALTER TABLE scratchpad_judgements ADD COLUMN instructions TEXT NOT NULL DEFAULT ''",
              "ALTER TABLE scratchpad_judgements ADD COLUMN acts TEXT NOT NULL DEFAULT ''",
          },
  };
  return kSchema;
}

}  // namespace kesh::topics::scratchpad
