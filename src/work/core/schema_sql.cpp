/*
 * Holds the SQL that makes and upgrades the work store's SQLite tables; it runs nothing itself and
 * hands the statements out as text. Migrations lists the numbered steps apart from 14, 15 and 16,
 * whose table rebuilds come from TasksV14, Rebuild15 and TasksV16, with TaskIndexes for the
 * indexes a rebuilt tasks table needs. The order matters, since later steps alter and copy what
 * earlier ones made. AdditiveStatements can be repeated freely, and TopUps names the columns that
 * those statements cannot give to a table already there. The lists are built on first use and kept
 * until the process ends.
 */
#include "work/core/schema_sql.h"

namespace kesh::work::internal {
namespace {

// ---- tasks ----

constexpr std::string_view kTaskStatesV1 =
    "'ready','blocked','active','waiting_for_human','completed','failed'";

// The columns of the first tasks table, with the states it allows.
std::string TaskColumnsV1(std::string_view states) {
  // The text stops after the last column, with no comma or closing bracket, so TasksV1 can close
  // the table there and TasksRebuilt can go on with more columns. The states go into the CHECK as
  // they stand and must already be a quoted, comma-separated list.
  return "  id TEXT PRIMARY KEY,\n"
         "  title TEXT NOT NULL,\n"
         "  description TEXT NOT NULL DEFAULT '',\n"
         "  acceptance TEXT NOT NULL DEFAULT '',\n"
         "  assignment TEXT NOT NULL,\n"
         "  sponsor TEXT NOT NULL,\n"
         "  state TEXT NOT NULL CHECK (state IN (" +
         std::string(states) +
         ")),\n"
         "  created_by_session TEXT NOT NULL,\n"
         "  created_by_agent TEXT NOT NULL DEFAULT '',\n"
         "  discovered_from TEXT REFERENCES tasks(id),\n"
         "  created_at TEXT NOT NULL,\n"
         "  updated_at TEXT NOT NULL";
}

std::string TasksV1() { return "CREATE TABLE tasks (\n" + TaskColumnsV1(kTaskStatesV1) + "\n)"; }

// The rebuilt tasks table: every column up to release_due_at.
std::string TasksRebuilt(std::string_view name, std::string_view states) {
  // SQLite cannot change a CHECK in place, so a new state needs a whole new table. Down to
  // repository_key, the added columns stand in the order in which steps 3, 7, 9 and 10 append
  // them; folded_into, drafted_by and release_due_at are new here. The references name tasks and
  // not the working name, so they are right once the new table has taken over that name.
  return "CREATE TABLE " + std::string(name) + " (\n" + TaskColumnsV1(states) +
         ",\n"
         "  reserved_for TEXT NOT NULL DEFAULT '',\n"
         "  summary TEXT,\n"
         "  summary_tier TEXT,\n"
         "  summary_tried_at TEXT,\n"
         "  summary_tries INTEGER NOT NULL DEFAULT 0,\n"
         "  repository TEXT,\n"
         "  filer_repository TEXT,\n"
         "  filer_runtime TEXT,\n"
         "  filer_definition TEXT,\n"
         "  filer_machine TEXT,\n"
         "  repository_key TEXT,\n"
         "  folded_into TEXT REFERENCES tasks(id),\n"
         "  drafted_by TEXT,\n"
         "  release_due_at TEXT\n"
         ")";
}

// ---- human_requests ----

// The questions table as each of its rebuilds makes it: 11 adds the merge's
// answer columns, 13 the standing rule, 15 the plan step subject.
std::string HumanRequests(std::string_view name, int version) {
  // Each version test is "at least", so a later form keeps what the earlier ones brought: 13
  // accepts 'rule' and has the rule columns but still demands a task, and 15 has all of that and
  // the step columns too.
  std::string via = version >= 13 ? "'app','cli','relay','event','rule'" : "'app','cli','relay','event'";
  std::string s = "CREATE TABLE " + std::string(name) +
                  " (\n"
                  "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n";
  // From 15 on a question may belong to a plan step and have no task, so NOT NULL has to go; the
  // CHECK at the end of the table then guards the subject.
  s += version >= 15 ? "  task_id TEXT REFERENCES tasks(id),\n"
                     : "  task_id TEXT NOT NULL REFERENCES tasks(id),\n";
  // An open question has NULL in answered_via. It passes the CHECK, because a NULL compared with
  // the list gives NULL, and SQLite refuses a row only when the check is false.
  s += "  question TEXT NOT NULL,\n"
       "  asked_by_session TEXT NOT NULL,\n"
       "  asked_at TEXT NOT NULL,\n"
       "  answer TEXT,\n"
       "  answered_at TEXT,\n"
       "  answered_via TEXT CHECK (answered_via IN (" +
       via +
       ")),\n"
       "  relayed_by_session TEXT NOT NULL DEFAULT '',\n"
       "  kind TEXT NOT NULL DEFAULT 'words',\n"
       "  options TEXT NOT NULL DEFAULT '',\n"
       "  recommended TEXT NOT NULL DEFAULT '',\n"
       "  answer_options TEXT NOT NULL DEFAULT '',\n"
       "  answered_by TEXT NOT NULL DEFAULT '',\n"
       "  addressee TEXT,\n"
       "  satisfied_by_url TEXT,\n"
       "  satisfied_by_repo TEXT,\n"
       "  satisfied_by_number TEXT,\n"
       "  satisfied_by_state TEXT,\n"
       "  event_at TEXT,\n"
       "  event_sha TEXT";
  // These come after event_sha, in the order that step 12 appends the first two of them; rule_id
  // is new with the rebuild.
  if (version >= 13) {
    s += ",\n"
         "  rule_key TEXT NOT NULL DEFAULT '',\n"
         "  ask_agent TEXT NOT NULL DEFAULT '',\n"
         "  rule_id TEXT";
  }
  if (version >= 15) {
    // A question has exactly one subject: a task, or a step named by both plan and key. A row with
    // both subjects, with neither, or with a plan but no key is refused. IS NULL never gives NULL
    // itself, so no half-filled row slips past the check.
    s += ",\n"
         "  step_plan TEXT,\n"
         "  step_key TEXT,\n"
         "  CHECK ((task_id IS NOT NULL AND step_plan IS NULL AND step_key IS NULL) OR "
         "(task_id IS NULL AND step_plan IS NOT NULL AND step_key IS NOT NULL))";
  }
  s += "\n)";
  return s;
}

// The columns the questions table has after steps 1, 2 and 8, for the copy into the next form. The
// id is among them, so a question keeps its number through a rebuild.
constexpr std::string_view kQuestionColumnsV8 =
    "id, task_id, question, asked_by_session, asked_at, answer, answered_at, answered_via, "
    "relayed_by_session, kind, options, recommended, answer_options, answered_by, addressee";
// Starts with a comma because it is only ever appended to kQuestionColumnsV8. It adds what rebuild
// 11 and step 12 brought. rule_id is missing because the table that rebuild 13 copies from does
// not have it yet; Rebuild15 appends it.
constexpr std::string_view kQuestionColumnsV12 =
    ", satisfied_by_url, satisfied_by_repo, satisfied_by_number, satisfied_by_state, event_at, "
    "event_sha, rule_key, ask_agent";

// Holds only unanswered questions, so it stays small as answers pile up. It is not unique: the
// table itself does not limit a task to one open question. Every rebuild of the table has to
// create it again.
constexpr const char* kOpenQuestions =
    "CREATE INDEX open_questions ON human_requests(task_id) WHERE answer IS NULL";
// Covers answered questions as well, so a task's newest ones can be read first without a sort.
constexpr const char* kDetailQuestions =
    "CREATE INDEX detail_questions ON human_requests(task_id,id DESC)";

// Copying rows with their ids into a new AUTOINCREMENT table leaves its
// sequence at the highest id copied; ids of questions deleted from the top
// would then be handed out again. These carry the old table's sequence over
// to the new one (which the rename then takes along).
std::vector<std::string> CarrySequence(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
  // Say ids 1 to 7 were given and 6 and 7 deleted: the copy leaves the new table at 5, the UPDATE
  // lifts it to 7, and the next question gets 8. Taking the maximum of both means it never lowers
  // the number. If the new table has no sequence row, the UPDATE finds nothing and the INSERT
  // makes one; if neither table has a row, both do nothing. The names go between quotes as they
  // are, so they must contain none.
  return {
      "UPDATE sqlite_sequence SET seq = (SELECT MAX(seq) FROM sqlite_sequence WHERE name IN ('" + f +
          "','" + t + "')) WHERE name = '" + t + "'",
      "INSERT INTO sqlite_sequence(name, seq) SELECT '" + t + "', seq FROM sqlite_sequence WHERE name = '" +
          f + "' AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = '" + t + "')",
  };
}

// A questions rebuild by statements (11 and 13): create, copy with ids,
// carry the sequence, drop, rename, recreate the two indexes.
std::vector<std::string> RebuildQuestions(int version, std::string_view columns) {
  // A working name, human_requests_v11 for version 11, used until the rename below.
  std::string name = "human_requests_v" + std::to_string(version);
  // The columns are named on both sides, so the copy does not depend on their order. Each must
  // exist in the old table. Columns new in this version are left out and take their defaults:
  // after rebuild 11 every old question has NULL in satisfied_by_url.
  std::vector<std::string> out = {
      HumanRequests(name, version),
      "INSERT INTO " + name + " (" + std::string(columns) + ") SELECT " + std::string(columns) +
          " FROM human_requests",
  };
  // Must come after the copy, which sets the new table's own sequence, and before the drop, with
  // which SQLite deletes the old table's sequence row.
  for (std::string& s : CarrySequence("human_requests", name)) out.push_back(std::move(s));
  // Dropping the table drops its indexes too. That frees both the table name for the rename and
  // the index names, which must be unique in the database, for the two statements at the end.
  out.push_back("DROP TABLE human_requests");
  out.push_back("ALTER TABLE " + name + " RENAME TO human_requests");
  out.push_back(kOpenQuestions);
  out.push_back(kDetailQuestions);
  return out;
}

// The poll state a mirror target keeps, and an older file kept per
// repository; each table's gate_reason comes before it.
constexpr std::string_view kPollState =
    "  gated_at TEXT,\n"
    "  etag TEXT NOT NULL DEFAULT '',\n"
    "  since TEXT NOT NULL DEFAULT '',\n"
    "  since_cursor INTEGER NOT NULL DEFAULT 0,\n"
    "  polled_at TEXT,\n"
    "  full_read_at TEXT,\n"
    "  full_cursor INTEGER NOT NULL DEFAULT 0,\n"
    "  poll_error TEXT NOT NULL DEFAULT '',\n"
    "  poll_error_at TEXT";

// ---- the first forms and the other tables ----

constexpr const char* kEventsTable =
    "CREATE TABLE events (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  at TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
    "  actor TEXT NOT NULL,\n"
    "  data TEXT NOT NULL DEFAULT '{}'\n"
    ")";

// The primary key numbers the attempts within a task. An attempt still running has NULL in
// ended_at, and the unique index attempts_active from step 1 allows one such row per task: the
// next attempt can only be inserted once the last one has its ended_at.
constexpr const char* kAttemptsV1 =
    "CREATE TABLE attempts (\n"
    "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
    "  n INTEGER NOT NULL,\n"
    "  session TEXT NOT NULL,\n"
    "  agent TEXT NOT NULL,\n"
    "  started_at TEXT NOT NULL,\n"
    "  lease_expires_at TEXT,\n"
    "  ended_at TEXT,\n"
    "  outcome TEXT CHECK (outcome IN ('completed','failed','handed_off','expired','asked_human')),\n"
    "  checkpoint_path TEXT NOT NULL DEFAULT '',\n"
    "  note TEXT NOT NULL DEFAULT '',\n"
    "  PRIMARY KEY (task_id, n)\n"
    ")";

// Must stay in its first form. Steps 2 and 8 add their columns to exactly this table, and a column
// written here as well would make their ALTER fail as a duplicate. The narrower list of answer
// doors lasts until rebuild 11.
constexpr const char* kHumanRequestsV1 =
    "CREATE TABLE human_requests (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
    "  question TEXT NOT NULL,\n"
    "  asked_by_session TEXT NOT NULL,\n"
    "  asked_at TEXT NOT NULL,\n"
    "  answer TEXT,\n"
    "  answered_at TEXT,\n"
    "  answered_via TEXT CHECK (answered_via IN ('app','cli','relay')),\n"
    "  relayed_by_session TEXT NOT NULL DEFAULT ''\n"
    ")";

// Both ends must be tasks in this form, and a pair can stand only once. Rebuild15 replaces the
// table when a plan step can block a task too.
constexpr const char* kTaskBlocksV1 =
    "CREATE TABLE task_blocks (\n"
    "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
    "  blocked_by TEXT NOT NULL REFERENCES tasks(id),\n"
    "  PRIMARY KEY (task_id, blocked_by)\n"
    ")";

// repo is part of the primary key and so is empty rather than NULL when there is none: SQLite
// treats NULLs in a key as different from each other, and the same issue could then be stored
// twice for one task.
constexpr const char* kTaskRefs =
    "CREATE TABLE task_refs (\n"
    "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('issue','pull_request')),\n"
    "  repo TEXT NOT NULL DEFAULT '',\n"
    "  id TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  seen_at TEXT NOT NULL,\n"
    "  PRIMARY KEY (task_id, kind, repo, id)\n"
    ")";

// source is outside the key, so a path stands once per task whoever reported it.
constexpr const char* kTaskPaths =
    "CREATE TABLE task_paths (\n"
    "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
    "  path TEXT NOT NULL,\n"
    "  source TEXT NOT NULL,\n"
    "  seen_at TEXT NOT NULL,\n"
    "  PRIMARY KEY (task_id, path)\n"
    ")";

// task_id has no reference to tasks because a reading may also be for a launch step, written
// P-n/key, which is no row there. question_id stays NULL until a question uses the reading.
constexpr const char* kPreparedReadings =
    "CREATE TABLE prepared_readings (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  task_id TEXT NOT NULL,\n"
    "  prepared TEXT NOT NULL,\n"
    "  recommended TEXT NOT NULL DEFAULT '',\n"
    "  by_agent TEXT NOT NULL,\n"
    "  by_session TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  question_id INTEGER\n"
    ")";

}  // namespace

// Each step is a version, a sentence about it and its statements. The numbers jump from 13 to 17,
// as the three between are built by the functions below. Step 17 has no statements: the version
// number is all it changes. Steps lean on the ones before: 11 copies the addressee that 8 adds,
// and 13 copies the rule_key that 12 adds, so they cannot be reordered.
const std::vector<MigrationStep>& Migrations() {
  // Never deleted, so the returned reference stays good even while the process shuts down. Inside
  // a step the order counts as well: step 9 needs summary_tier before it can mark the summaries
  // already there as 'declared'. Step 1 may create events before tasks, since SQLite does not look
  // for a referenced table when it creates one. Each NOT NULL column that is added carries a
  // default, without which SQLite refuses the ALTER.
  static const auto* kSteps = new std::vector<MigrationStep>{
      {1,
       "the v1 work schema",
       {kEventsTable, "CREATE INDEX events_task ON events(task_id)", TasksV1(),
        "CREATE INDEX tasks_agent_state ON tasks(assignment, state)", kAttemptsV1,
        "CREATE UNIQUE INDEX attempts_active ON attempts(task_id) WHERE ended_at IS NULL",
        kHumanRequestsV1, kOpenQuestions, kTaskBlocksV1}},
      {2,
       "questions with a kind, options, and a structured answer",
       {"ALTER TABLE human_requests ADD COLUMN kind TEXT NOT NULL DEFAULT 'words'",
        "ALTER TABLE human_requests ADD COLUMN options TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE human_requests ADD COLUMN recommended TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE human_requests ADD COLUMN answer_options TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE human_requests ADD COLUMN answered_by TEXT NOT NULL DEFAULT ''"}},
      {3,
       "a ready task can be held for the session that asked",
       {"ALTER TABLE tasks ADD COLUMN reserved_for TEXT NOT NULL DEFAULT ''",
        "CREATE INDEX tasks_held ON tasks(reserved_for) WHERE reserved_for <> ''"}},
      {4,
       "a task knows what it is about: the refs it names and the files it touched",
       {kTaskRefs, "CREATE INDEX task_refs_task ON task_refs(task_id)", kTaskPaths,
        "CREATE INDEX task_paths_task ON task_paths(task_id)"}},
      {5,
       "a handoff says which branch and commit its checkpoint is on",
       {"ALTER TABLE attempts ADD COLUMN checkpoint_branch TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE attempts ADD COLUMN checkpoint_sha TEXT NOT NULL DEFAULT ''"}},
      {6,
       "bounded task detail read indexes",
       {kDetailQuestions, "CREATE INDEX detail_events ON events(task_id,kind,id DESC)",
        "CREATE INDEX detail_blocking ON task_blocks(blocked_by,task_id)"}},
      {7, "the summary an owner reads", {"ALTER TABLE tasks ADD COLUMN summary TEXT"}},
      {8,
       "a question's addressee",
       {"ALTER TABLE human_requests ADD COLUMN addressee TEXT",
        "CREATE INDEX recent_completions ON events(kind,at)",
        "CREATE INDEX recent_endings ON attempts(agent,ended_at DESC)"}},
      {9,
       "where a summary came from, and when one was last tried for",
       {"ALTER TABLE tasks ADD COLUMN summary_tier TEXT",
        "UPDATE tasks SET summary_tier = 'declared' WHERE summary IS NOT NULL",
        "ALTER TABLE tasks ADD COLUMN summary_tried_at TEXT",
        "ALTER TABLE tasks ADD COLUMN summary_tries INTEGER NOT NULL DEFAULT 0",
        "CREATE INDEX tasks_awaiting_summary ON tasks(summary_tried_at, created_at, id) "
        "WHERE summary IS NULL"}},
      {10,
       "a task has an address, and says who filed it",
       {"ALTER TABLE tasks ADD COLUMN repository TEXT",
        "ALTER TABLE tasks ADD COLUMN filer_repository TEXT",
        "ALTER TABLE tasks ADD COLUMN filer_runtime TEXT",
        "ALTER TABLE tasks ADD COLUMN filer_definition TEXT",
        "ALTER TABLE tasks ADD COLUMN filer_machine TEXT",
        "ALTER TABLE tasks ADD COLUMN repository_key TEXT"}},
      {11, "a question the merge answers", RebuildQuestions(11, kQuestionColumnsV8)},
      {12,
       "a question's rule key",
       {"ALTER TABLE human_requests ADD COLUMN rule_key TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE human_requests ADD COLUMN ask_agent TEXT NOT NULL DEFAULT ''"}},
      {13, "a question a standing rule answers",
       RebuildQuestions(13, std::string(kQuestionColumnsV8) + std::string(kQuestionColumnsV12))},
      {17, "an older kesh refuses this file: the run-end release is retired", {}},
      {18,
       "what became of an answer's tell (T-841)",
       {"ALTER TABLE human_requests ADD COLUMN told_session TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE human_requests ADD COLUMN told_at TEXT",
        "ALTER TABLE human_requests ADD COLUMN told_how TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE human_requests ADD COLUMN told_why TEXT NOT NULL DEFAULT ''"}},
      {19,
       "a question Mirel prepared (T-1045)",
       {"ALTER TABLE human_requests ADD COLUMN prepared TEXT NOT NULL DEFAULT ''"}},
      {20,
       "Mirel's reading is stored, not retyped (T-1205)",
       {kPreparedReadings, "CREATE INDEX reading_questions ON prepared_readings(task_id, question_id)",
        "ALTER TABLE human_requests ADD COLUMN prepared_by TEXT NOT NULL DEFAULT ''"}},
  };
  return *kSteps;
}

// Adds 'folded' and 'draft' to the first states. This is the CREATE statement alone; the copy, the
// drop and the rename are not part of it.
std::string TasksV14() {
  return TasksRebuilt("tasks_v14",
                      "'ready','blocked','active','waiting_for_human','completed','failed','folded','draft'");
}

// The same columns as version 14 with one more state, 'declined', so rows can be copied across
// column by column.
std::string TasksV16() {
  return TasksRebuilt(
      "tasks_v16",
      "'ready','blocked','active','waiting_for_human','completed','failed','folded','draft','declined'");
}

// For use once the rebuilt table bears the name tasks. The first three repeat steps 1, 3 and 9,
// whose indexes went with the dropped table; without IF NOT EXISTS they fail if the old ones are
// still there. The last two need drafted_by and folded_into, which the table has only from its
// version 14 form on.
const std::vector<std::string>& TaskIndexes() {
  static const auto* kIndexes = new std::vector<std::string>{
      "CREATE INDEX tasks_agent_state ON tasks(assignment, state)",
      "CREATE INDEX tasks_held ON tasks(reserved_for) WHERE reserved_for <> ''",
      "CREATE INDEX tasks_awaiting_summary ON tasks(summary_tried_at, created_at, id) "
      "WHERE summary IS NULL",
      "CREATE INDEX tasks_drafted ON tasks(drafted_by) WHERE state = 'draft'",
      "CREATE INDEX tasks_folded_into ON tasks(folded_into) WHERE folded_into IS NOT NULL",
  };
  return *kIndexes;
}

// Rebuilds two tables so that a plan step can stand where only a task could: as what blocks a
// task, and as the subject of a question. It has to run before steps 18 to 20, whose added
// question columns are not in the copy and would be lost.
const std::vector<std::string>& Rebuild15() {
  static const auto* kStmts = [] {
    // 15, 8 and 1 names make 24, every column of the version 13 table. Only step_plan and step_key
    // are left out; they become NULL, and as each old row has a task, it passes the new CHECK.
    const std::string cols =
        std::string(kQuestionColumnsV8) + std::string(kQuestionColumnsV12) + ", rule_id";
    // blocked_by loses its reference because a step is not a row in tasks. The kind joins the
    // primary key, so a task and a step with the same text stay two separate blockers, and every
    // old row becomes a 'task'. Copying the rowid keeps the rows in their old order for reads that
    // go by it. detail_blocking is made again since it went with the old table.
    auto* v = new std::vector<std::string>{
        "CREATE TABLE task_blocks_v15 (\n"
        "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
        "  blocked_by TEXT NOT NULL,\n"
        "  blocked_by_kind TEXT NOT NULL DEFAULT 'task' CHECK (blocked_by_kind IN ('task','step')),\n"
        "  PRIMARY KEY (task_id, blocked_by, blocked_by_kind)\n"
        ")",
        "INSERT INTO task_blocks_v15 (rowid, task_id, blocked_by, blocked_by_kind) "
        "SELECT rowid, task_id, blocked_by, 'task' FROM task_blocks",
        "DROP TABLE task_blocks",
        "ALTER TABLE task_blocks_v15 RENAME TO task_blocks",
        "CREATE INDEX detail_blocking ON task_blocks(blocked_by,task_id)",
        HumanRequests("human_requests_v15", 15),
        "INSERT INTO human_requests_v15 (" + cols + ") SELECT " + cols + " FROM human_requests",
    };
    // Between copy and drop, as in RebuildQuestions, so that no question number is given out
    // twice.
    for (std::string& s : CarrySequence("human_requests", "human_requests_v15")) v->push_back(std::move(s));
    v->push_back("DROP TABLE human_requests");
    v->push_back("ALTER TABLE human_requests_v15 RENAME TO human_requests");
    v->push_back(kOpenQuestions);
    v->push_back(kDetailQuestions);
    // A step's question has NULL in task_id, so open_questions is no help in finding it by its
    // step. This index holds just the open questions of steps.
    v->push_back(
        "CREATE INDEX open_step_questions ON human_requests(step_plan, step_key) "
        "WHERE answer IS NULL AND step_plan IS NOT NULL");
    return v;
  }();
  return *kStmts;
}

// Every statement says IF NOT EXISTS, so running the list again changes nothing. For the same
// reason a column added to a table here never reaches a file that already has that table; it needs
// an entry in TopUps too. No index here uses a topped-up column, which lets the list run while
// such columns are still missing.
const std::vector<std::string>& AdditiveStatements() {
  // Some rules live in the tables themselves. The CHECK on mirror_identity allows a single row. An
  // addendum may lack an idempotency key, as UNIQUE lets many NULLs stand, but an outbox row must
  // have its own. The partial indexes serve only queries that repeat their condition, such as
  // done_at and parked_at both NULL for issue_outbox_due. In events_filing_key, json_valid comes
  // first because json_extract raises an error on malformed JSON, which would make the insert of
  // such an event fail. gate_reason stays out of the shared poll columns because its default
  // differs.
  static const auto* kStmts = new std::vector<std::string>{
      // task_addenda
      "CREATE TABLE IF NOT EXISTS task_addenda (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
      "  kind TEXT NOT NULL,\n"
      "  title TEXT NOT NULL,\n"
      "  summary TEXT,\n"
      "  description TEXT NOT NULL DEFAULT '',\n"
      "  acceptance TEXT NOT NULL DEFAULT '',\n"
      "  by_session TEXT NOT NULL DEFAULT '',\n"
      "  by_agent TEXT NOT NULL DEFAULT '',\n"
      "  discovered_from TEXT,\n"
      "  from_task TEXT,\n"
      "  idempotency_key TEXT UNIQUE,\n"
      "  at TEXT NOT NULL,\n"
      "  done_at TEXT\n"
      ")",
      "CREATE INDEX IF NOT EXISTS task_addenda_task ON task_addenda(task_id, id)",
      // task_relations
      "CREATE TABLE IF NOT EXISTS task_relations (\n"
      "  a TEXT NOT NULL,\n"
      "  b TEXT NOT NULL,\n"
      "  verdict TEXT NOT NULL,\n"
      "  reason TEXT NOT NULL DEFAULT '',\n"
      "  source TEXT NOT NULL DEFAULT '',\n"
      "  by TEXT NOT NULL DEFAULT '',\n"
      "  at TEXT NOT NULL,\n"
      "  PRIMARY KEY (a, b, verdict)\n"
      ")",
      "CREATE INDEX IF NOT EXISTS task_relations_b ON task_relations(b)",
      // create_pauses
      "CREATE TABLE IF NOT EXISTS create_pauses (\n"
      "  idempotency_key TEXT PRIMARY KEY,\n"
      "  sentence TEXT NOT NULL,\n"
      "  labels TEXT NOT NULL DEFAULT '[]',\n"
      "  at TEXT NOT NULL,\n"
      "  repository TEXT NOT NULL DEFAULT ''\n"
      ")",
      // fold_suggestions
      "CREATE TABLE IF NOT EXISTS fold_suggestions (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  repository_key TEXT NOT NULL,\n"
      "  kind TEXT NOT NULL,\n"
      "  survivor TEXT NOT NULL DEFAULT '',\n"
      "  members TEXT NOT NULL DEFAULT '[]',\n"
      "  across_agents INTEGER NOT NULL DEFAULT 0,\n"
      "  sweep_id TEXT NOT NULL DEFAULT '',\n"
      "  made_at TEXT NOT NULL,\n"
      "  dismissed_at TEXT,\n"
      "  superseded_at TEXT,\n"
      "  done_at TEXT\n"
      ")",
      "CREATE INDEX IF NOT EXISTS fold_suggestions_repository ON fold_suggestions(repository_key, "
      "dismissed_at)",
      // model_attempts
      "CREATE TABLE IF NOT EXISTS model_attempts (\n"
      "  day TEXT NOT NULL,\n"
      "  purpose TEXT NOT NULL,\n"
      "  attempts INTEGER NOT NULL,\n"
      "  PRIMARY KEY (day, purpose)\n"
      ")",
      // worker_slots
      "CREATE TABLE IF NOT EXISTS worker_slots (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  coordinator_session TEXT NOT NULL,\n"
      "  coordinator_agent TEXT NOT NULL DEFAULT '',\n"
      "  repository TEXT NOT NULL DEFAULT '',\n"
      "  helper TEXT NOT NULL DEFAULT '',\n"
      "  reserved_at TEXT NOT NULL,\n"
      "  refreshed_at TEXT,\n"
      "  lease_expires_at TEXT NOT NULL,\n"
      "  released_at TEXT,\n"
      "  released_by TEXT,\n"
      "  proof TEXT NOT NULL DEFAULT '',\n"
      "  task TEXT NOT NULL DEFAULT ''\n"
      ")",
      "CREATE INDEX IF NOT EXISTS worker_slots_held ON worker_slots(reserved_at) WHERE released_at IS "
      "NULL",
      // meta
      "CREATE TABLE IF NOT EXISTS meta (\n"
      "  key TEXT PRIMARY KEY,\n"
      "  value TEXT NOT NULL\n"
      ")",
      "CREATE INDEX IF NOT EXISTS events_actor ON events(actor)",
      // A filing's replay finds its task by key; the expression must stay the
      // one the replay's query writes, or the index is never used.
      "CREATE INDEX IF NOT EXISTS events_filing_key ON events((CASE WHEN json_valid(data) THEN "
      "json_extract(data, '$.idempotency_key') END)) WHERE kind = 'task_created'",
      // mirror_repos
      "CREATE TABLE IF NOT EXISTS mirror_repos (\n"
      "  repository_key TEXT PRIMARY KEY,\n"
      "  level TEXT NOT NULL DEFAULT '',\n"
      "  file_reason TEXT NOT NULL DEFAULT '',\n"
      "  main_checkout TEXT NOT NULL DEFAULT '',\n"
      "  read_at TEXT NOT NULL,\n"
      "  gate_reason TEXT NOT NULL DEFAULT '',\n" +
          std::string(kPollState) +
          ",\n"
      "  store TEXT NOT NULL DEFAULT '',\n"
      "  target_key TEXT NOT NULL DEFAULT ''\n"
      ")",
      // mirror_targets
      "CREATE TABLE IF NOT EXISTS mirror_targets (\n"
      "  target_key TEXT PRIMARY KEY,\n"
      "  gate_reason TEXT NOT NULL DEFAULT 'pending',\n" +
          std::string(kPollState) +
          "\n"
      ")",
      // task_issue
      "CREATE TABLE IF NOT EXISTS task_issue (\n"
      "  task_id TEXT PRIMARY KEY REFERENCES tasks(id),\n"
      "  repository_key TEXT NOT NULL,\n"
      "  number INTEGER NOT NULL,\n"
      "  node_id TEXT NOT NULL DEFAULT '',\n"
      "  url TEXT NOT NULL DEFAULT '',\n"
      "  state TEXT NOT NULL DEFAULT '',\n"
      "  state_reason TEXT NOT NULL DEFAULT '',\n"
      "  assignee TEXT NOT NULL DEFAULT '',\n"
      "  claim_comment_id INTEGER NOT NULL DEFAULT 0,\n"
      "  claim_machine TEXT NOT NULL DEFAULT '',\n"
      "  claim_login TEXT NOT NULL DEFAULT '',\n"
      "  label_state TEXT NOT NULL DEFAULT '',\n"
      "  remote_updated_at TEXT NOT NULL DEFAULT '',\n"
      "  last_synced_at TEXT NOT NULL DEFAULT '',\n"
      "  linked_at TEXT NOT NULL,\n"
      "  superseded_by INTEGER,\n"
      "  agent_labels TEXT NOT NULL DEFAULT '',\n"
      "  labels_sent_at TEXT NOT NULL DEFAULT '',\n"
      "  duplicate_asked_at TEXT NOT NULL DEFAULT '',\n"
      "  claim_name TEXT NOT NULL DEFAULT '',\n"
      "  filer_agent TEXT NOT NULL DEFAULT '',\n"
      "  filer_mac TEXT NOT NULL DEFAULT '',\n"
      "  claim_read_at TEXT NOT NULL DEFAULT '',\n"
      "  claim_at TEXT NOT NULL DEFAULT '',\n"
      "  words_title TEXT NOT NULL DEFAULT '',\n"
      "  words_body TEXT NOT NULL DEFAULT '',\n"
      "  words_updated_at TEXT NOT NULL DEFAULT ''\n"
      ")",
      "CREATE INDEX IF NOT EXISTS task_issue_repo ON task_issue(repository_key, number)",
      // mirror_identity
      "CREATE TABLE IF NOT EXISTS mirror_identity (\n"
      "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "  machine TEXT NOT NULL DEFAULT '',\n"
      "  login TEXT NOT NULL DEFAULT '',\n"
      "  read_at TEXT NOT NULL DEFAULT ''\n"
      ")",
      // issue_outbox
      "CREATE TABLE IF NOT EXISTS issue_outbox (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  task_id TEXT NOT NULL REFERENCES tasks(id),\n"
      "  repository_key TEXT NOT NULL,\n"
      "  op TEXT NOT NULL,\n"
      "  payload TEXT NOT NULL DEFAULT '{}',\n"
      "  idempotency_key TEXT NOT NULL UNIQUE,\n"
      "  tries INTEGER NOT NULL DEFAULT 0,\n"
      "  tried_at TEXT,\n"
      "  next_at TEXT NOT NULL,\n"
      "  last_error TEXT NOT NULL DEFAULT '',\n"
      "  parked_at TEXT,\n"
      "  done_at TEXT,\n"
      "  made_at TEXT NOT NULL,\n"
      "  started_at TEXT\n"
      ")",
      "CREATE INDEX IF NOT EXISTS issue_outbox_due ON issue_outbox(repository_key, next_at) WHERE "
      "done_at IS NULL AND parked_at IS NULL",
      "CREATE INDEX IF NOT EXISTS issue_outbox_parked ON issue_outbox(parked_at, id) WHERE parked_at "
      "IS NOT NULL AND done_at IS NULL",
      "CREATE INDEX IF NOT EXISTS issue_outbox_task ON issue_outbox(task_id, op)",
      // issue_cache
      "CREATE TABLE IF NOT EXISTS issue_cache (\n"
      "  repository_key TEXT NOT NULL,\n"
      "  number INTEGER NOT NULL,\n"
      "  node_id TEXT NOT NULL DEFAULT '',\n"
      "  url TEXT NOT NULL DEFAULT '',\n"
      "  state TEXT NOT NULL,\n"
      "  state_reason TEXT NOT NULL DEFAULT '',\n"
      "  title TEXT NOT NULL,\n"
      "  body TEXT NOT NULL DEFAULT '',\n"
      "  labels TEXT NOT NULL DEFAULT '[]',\n"
      "  assignees TEXT NOT NULL DEFAULT '[]',\n"
      "  author TEXT NOT NULL DEFAULT '',\n"
      "  updated_at TEXT NOT NULL,\n"
      "  seen_at TEXT NOT NULL,\n"
      "  missing_since TEXT,\n"
      "  comments INTEGER NOT NULL DEFAULT 0,\n"
      "  closed_by TEXT NOT NULL DEFAULT '',\n"
      "  closed_at TEXT NOT NULL DEFAULT '',\n"
      "  created_at TEXT NOT NULL DEFAULT '',\n"
      "  marker_repo TEXT NOT NULL DEFAULT '',\n"
      "  PRIMARY KEY (repository_key, number)\n"
      ")",
      // plans
      "CREATE TABLE IF NOT EXISTS plans (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  title TEXT NOT NULL,\n"
      "  goal TEXT NOT NULL DEFAULT '',\n"
      "  done_when TEXT NOT NULL DEFAULT '',\n"
      "  state TEXT NOT NULL DEFAULT 'draft' CHECK (state IN ('draft','in_motion','stopped')),\n"
      "  repository TEXT NOT NULL,\n"
      "  repository_key TEXT NOT NULL DEFAULT '',\n"
      "  created_by_session TEXT NOT NULL DEFAULT '',\n"
      "  created_by_agent TEXT NOT NULL DEFAULT '',\n"
      "  created_at TEXT NOT NULL,\n"
      "  updated_at TEXT NOT NULL,\n"
      "  started_at TEXT,\n"
      "  stopped_at TEXT,\n"
      "  stop_reason TEXT NOT NULL DEFAULT '',\n"
      "  exploration_id TEXT,\n"
      "  replaces TEXT\n"
      ")",
      // plan_steps
      "CREATE TABLE IF NOT EXISTS plan_steps (\n"
      "  plan_id TEXT NOT NULL REFERENCES plans(id),\n"
      "  key TEXT NOT NULL,\n"
      "  kind TEXT NOT NULL CHECK (kind IN ('task','gate','handoff','launch','check','milestone')),\n"
      "  title TEXT NOT NULL,\n"
      "  brief TEXT NOT NULL DEFAULT '',\n"
      "  lane TEXT NOT NULL DEFAULT '',\n"
      "  question TEXT NOT NULL DEFAULT '',\n"
      "  expected TEXT NOT NULL DEFAULT '',\n"
      "  check_url TEXT NOT NULL DEFAULT '',\n"
      "  check_state TEXT NOT NULL DEFAULT '',\n"
      "  position INTEGER NOT NULL,\n"
      "  removed_at TEXT,\n"
      "  task_id TEXT,\n"
      "  request_id INTEGER,\n"
      "  supplied_ref TEXT,\n"
      "  supplied_by TEXT,\n"
      "  supplied_at TEXT,\n"
      "  supplied_basis TEXT,\n"
      "  observed_session TEXT,\n"
      "  observed_helper TEXT,\n"
      "  observed_at TEXT,\n"
      "  reached_at TEXT,\n"
      "  created_at TEXT NOT NULL,\n"
      "  updated_at TEXT NOT NULL,\n"
      "  details TEXT NOT NULL DEFAULT '',\n"
      "  acceptance TEXT NOT NULL DEFAULT '',\n"
      "  size TEXT NOT NULL DEFAULT '',\n"
      "  PRIMARY KEY (plan_id, key)\n"
      ")",
      // plan_edges
      "CREATE TABLE IF NOT EXISTS plan_edges (\n"
      "  plan_id TEXT NOT NULL REFERENCES plans(id),\n"
      "  step_key TEXT NOT NULL,\n"
      "  after_key TEXT NOT NULL,\n"
      "  PRIMARY KEY (plan_id, step_key, after_key)\n"
      ")",
      // plan_events
      "CREATE TABLE IF NOT EXISTS plan_events (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  plan_id TEXT NOT NULL REFERENCES plans(id),\n"
      "  at TEXT NOT NULL,\n"
      "  kind TEXT NOT NULL,\n"
      "  actor TEXT NOT NULL,\n"
      "  data TEXT NOT NULL DEFAULT '{}'\n"
      ")",
      "CREATE INDEX IF NOT EXISTS plan_events_plan ON plan_events(plan_id, id)",
      "CREATE INDEX IF NOT EXISTS plan_steps_task ON plan_steps(task_id) WHERE task_id IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS plan_steps_open_launch ON plan_steps(plan_id) WHERE kind = 'launch' "
      "AND observed_at IS NULL AND removed_at IS NULL",
      // explorations
      "CREATE TABLE IF NOT EXISTS explorations (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  title TEXT NOT NULL,\n"
      "  question TEXT NOT NULL DEFAULT '',\n"
      "  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open','shelved','handed')),\n"
      "  repository TEXT NOT NULL,\n"
      "  repository_key TEXT NOT NULL DEFAULT '',\n"
      "  document_ref TEXT NOT NULL DEFAULT '',\n"
      "  poster_ref TEXT NOT NULL DEFAULT '',\n"
      "  created_by_session TEXT NOT NULL DEFAULT '',\n"
      "  created_by_agent TEXT NOT NULL DEFAULT '',\n"
      "  created_at TEXT NOT NULL,\n"
      "  updated_at TEXT NOT NULL,\n"
      "  shelved_at TEXT,\n"
      "  shelve_words TEXT NOT NULL DEFAULT '',\n"
      "  reopened_at TEXT,\n"
      "  handed_at TEXT,\n"
      "  handoff_ref TEXT NOT NULL DEFAULT '',\n"
      "  hand_words TEXT NOT NULL DEFAULT ''\n"
      ")",
      // exploration_rounds
      "CREATE TABLE IF NOT EXISTS exploration_rounds (\n"
      "  exploration_id TEXT NOT NULL REFERENCES explorations(id),\n"
      "  n INTEGER NOT NULL,\n"
      "  session TEXT NOT NULL,\n"
      "  started_at TEXT NOT NULL,\n"
      "  ended_at TEXT,\n"
      "  stated TEXT NOT NULL DEFAULT '',\n"
      "  pr_url TEXT NOT NULL DEFAULT '',\n"
      "  document_version TEXT NOT NULL DEFAULT '',\n"
      "  poster_version TEXT NOT NULL DEFAULT '',\n"
      "  PRIMARY KEY (exploration_id, n)\n"
      ")",
      // exploration_research
      "CREATE TABLE IF NOT EXISTS exploration_research (\n"
      "  exploration_id TEXT NOT NULL REFERENCES explorations(id),\n"
      "  round_n INTEGER NOT NULL,\n"
      "  topic TEXT NOT NULL,\n"
      "  ref TEXT NOT NULL,\n"
      "  helper_run TEXT NOT NULL DEFAULT '',\n"
      "  at TEXT NOT NULL\n"
      ")",
      // exploration_events
      "CREATE TABLE IF NOT EXISTS exploration_events (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  exploration_id TEXT NOT NULL REFERENCES explorations(id),\n"
      "  at TEXT NOT NULL,\n"
      "  kind TEXT NOT NULL,\n"
      "  actor TEXT NOT NULL,\n"
      "  data TEXT NOT NULL DEFAULT '{}'\n"
      ")",
      "CREATE INDEX IF NOT EXISTS exploration_events_exploration ON exploration_events(exploration_id, "
      "id)",
      "CREATE INDEX IF NOT EXISTS exploration_research_exploration ON "
      "exploration_research(exploration_id, round_n)",
      "CREATE INDEX IF NOT EXISTS explorations_repository ON explorations(repository_key)",
      "CREATE INDEX IF NOT EXISTS exploration_rounds_open ON exploration_rounds(exploration_id) WHERE "
      "ended_at IS NULL",
  };
  return *kStmts;
}

// Pairs of a table and a column definition, ready to follow ADD COLUMN, for tables made before
// AdditiveStatements listed these columns. SQLite raises an error for a column that is already
// there, so a pair suits only a table that lacks it; the first word of the definition is the name
// to look for.
const std::vector<std::pair<std::string, std::string>>& TopUps() {
  static const auto* kTopUps = [] {
    auto* v = new std::vector<std::pair<std::string, std::string>>;
    // Turns "store" into "store TEXT NOT NULL DEFAULT ''", the same definition the column has in
    // AdditiveStatements, so old and new files agree. The default also fills the rows already
    // there. A column of another type or default cannot go through this helper.
    auto add = [&](const char* table, std::initializer_list<const char*> columns) {
      for (const char* c : columns)
        v->emplace_back(table, std::string(c) + " TEXT NOT NULL DEFAULT ''");
    };
    add("mirror_repos", {"store", "target_key"});
    add("issue_cache", {"closed_by", "closed_at"});
    add("task_issue", {"agent_labels", "labels_sent_at", "duplicate_asked_at", "claim_name",
                       "filer_agent", "filer_mac", "claim_read_at", "claim_at"});
    // A table may come up more than once. Its columns still follow the order they have in
    // AdditiveStatements, here created_at after closed_at.
    add("issue_cache", {"created_at"});
    add("task_issue", {"words_title", "words_body", "words_updated_at"});
    add("plan_steps", {"details", "acceptance", "size"});
    return v;
  }();
  return *kTopUps;
}

}  // namespace kesh::work::internal
