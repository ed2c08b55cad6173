// The owner's answers and typed words.

#include <fmt/format.h>

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_record.h"
#include "base/stages.h"
#include "journal/journal.h"
#include "registry/owner_words_tables.h"
#include "registry/conn.h"
#include "registry/store.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/stamp.h"

namespace kesh::registry {

namespace {

// A list column: compact JSON, "[]" for none, so one list is one text.
template <class T>
std::string JSONList(const std::vector<T>& v) {
  if (v.empty()) return "[]";
  auto s = json::Encode(v);
  return s ? *s : "[]";
}

// Text that does not decode reads as no list.
template <class T>
std::vector<T> UnJSONList(std::string_view text) {
  auto v = json::Decode<std::vector<T>>(text);
  return v ? std::move(*v) : std::vector<T>{};
}

constexpr std::string_view kAnswerColumns =
    "session_id, tool_use_id, q_index, repo_key, repo_known, cwd, git_branch, agent, answered_at, "
    "question, header, labels, descriptions, free_text, offered";
constexpr std::string_view kStatementColumns =
    "session_id, uuid, repo_key, repo_known, cwd, agent, at, words";
// The last is one row, so that every count of rows is made of them.
constexpr std::array<int, 4> kStatementBatches = {128, 32, 8, 1};

}  // namespace

// ---- writes ----

namespace {

// The answers' upsert, one row a statement.
const std::string& AnswersUpsert() {
  static const std::string kUpsert = fmt::format(
      "INSERT INTO owner_answers ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(session_id, tool_use_id, q_index) DO UPDATE SET "
      "repo_key = CASE WHEN owner_answers.repo_known = 0 AND excluded.repo_known = 1 "
      "THEN excluded.repo_key ELSE owner_answers.repo_key END, "
      "repo_known = CASE WHEN owner_answers.repo_known = 0 AND excluded.repo_known = 1 "
      "THEN 1 ELSE owner_answers.repo_known END, "
      "offered = CASE WHEN excluded.offered <> '[]' THEN excluded.offered "
      "ELSE owner_answers.offered END "
      "WHERE (owner_answers.repo_known = 0 AND excluded.repo_known = 1) OR "
      "(excluded.offered <> '[]' AND excluded.offered <> owner_answers.offered)",
      kAnswerColumns);
  return kUpsert;
}

Status WriteOwnerAnswers(store::Db& db, const std::vector<OwnerAnswerRow>& rows) {
  const std::string& kUpsert = AnswersUpsert();
  for (const OwnerAnswerRow& r : rows) {
    KESH_TRY(db.Run(kUpsert, r.SessionID, r.ToolUseID, r.Index, r.RepoKey, r.RepoKnown, r.Cwd,
                    r.GitBranch, r.Agent, r.AnsweredAt, r.Question, r.Header, JSONList(r.Labels),
                    JSONList(r.Descriptions), r.FreeText, JSONList(r.Offered)));
  }
  return Ok();
}

// The typed words a write keeps: those from keep_since on (all for the zero
// time), with the stored ones before it deleted after them.
struct KeptStatements {
  std::vector<const OwnerStatementRow*> rows;
  bool prune = false;
  std::string keep;
};

KeptStatements KeepStatements(const std::vector<OwnerStatementRow>& rows, Time keep_since) {
  KeptStatements k;
  k.prune = !IsZero(keep_since);
  k.keep = store::Stamp(keep_since);
  k.rows.reserve(rows.size());
  for (const OwnerStatementRow& r : rows)
    if (!k.prune || store::Stamp(r.At) >= k.keep) k.rows.push_back(&r);
  return k;
}

// Rows go in batches to a statement, the largest of kStatementBatches
// that is left, down to one row: a first scan records some thousands, and
// a statement's run per row cost more than the row. A larger batch also
// keeps fewer copies of the pages its rows change (a many-row statement
// keeps each once, to undo itself). Within one statement SQLite applies
// the rows in order, a repeated key's conflict clause included, as the
// statements row by row did.
const std::array<std::string, kStatementBatches.size()>& StatementUpserts() {
  static const std::array<std::string, kStatementBatches.size()> kUpsert = [] {
    std::array<std::string, kStatementBatches.size()> sql;
    for (size_t i = 0; i < sql.size(); ++i) {
      std::string values;
      for (int k = 0; k < kStatementBatches[i]; ++k)
        values += k == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
      sql[i] = fmt::format(
          "INSERT INTO owner_statements ({}) VALUES {} "
          "ON CONFLICT(session_id, uuid) DO UPDATE SET "
          "repo_key = excluded.repo_key, repo_known = excluded.repo_known "
          "WHERE owner_statements.repo_known = 0 AND excluded.repo_known = 1",
          kStatementColumns, values);
    }
    return sql;
  }();
  return kUpsert;
}

Status WriteOwnerStatements(store::Db& db, const KeptStatements& kept) {
  const std::array<std::string, kStatementBatches.size()>& kUpsert = StatementUpserts();
  const std::vector<const OwnerStatementRow*>& rows = kept.rows;
  // Each row's time as bound; a statement reads them until it is done.
  std::vector<std::string> stamps(static_cast<size_t>(kStatementBatches.front()));
  size_t done = 0;
  while (done < rows.size()) {
    size_t size = 0;
    while (rows.size() - done < static_cast<size_t>(kStatementBatches[size])) ++size;
    const size_t n = static_cast<size_t>(kStatementBatches[size]);
    KESH_ASSIGN_OR_RETURN(store::Stmt q, db.Prepare(kUpsert[size]));
    for (size_t k = 0; k < n; ++k) {
      const OwnerStatementRow& r = *rows[done + k];
      const int at = static_cast<int>(k) * 8;
      // The rows outlive the statement, which is not stepped again.
      q.BindKept(at + 1, r.SessionID);
      q.BindKept(at + 2, r.UUID);
      q.BindKept(at + 3, r.RepoKey);
      q.Bind(at + 4, r.RepoKnown);
      q.BindKept(at + 5, r.Cwd);
      q.BindKept(at + 6, r.Agent);
      q.BindStamp(at + 7, r.At, stamps[k]);
      q.BindKept(at + 8, r.Words);
    }
    KESH_TRY(q.Run());
    done += n;
  }
  if (kept.prune) KESH_TRY(db.Run("DELETE FROM owner_statements WHERE at < ?", kept.keep));
  return Ok();
}

constexpr std::string_view kAnswersKind = "registry.owner_answers";
constexpr std::string_view kAnswersWhat = "recording the owner's answers";
constexpr std::string_view kStatementsKind = "registry.owner_statements";
constexpr std::string_view kStatementsWhat = "recording the owner's typed words";

}  // namespace

Status OwnerWordsTables::AddOwnerAnswers(const std::vector<OwnerAnswerRow>& rows) {
  if (rows.empty()) return Ok();
  journal::Change c;
  c.kind = std::string(kAnswersKind);
  return conn_.TableTx(c, kAnswersWhat, [&](store::Db& db) { return WriteOwnerAnswers(db, rows); });
}

Status OwnerWordsTables::AddOwnerStatements(const std::vector<OwnerStatementRow>& rows, Time keep_since) {
  if (rows.empty()) return Ok();
  journal::Change c;
  c.kind = std::string(kStatementsKind);
  const KeptStatements kept = KeepStatements(rows, keep_since);
  return conn_.TableTx(c, kStatementsWhat, [&](store::Db& db) { return WriteOwnerStatements(db, kept); });
}

void OwnerWordsTables::PrepareOwnerWordsAhead() {
  if (conn_.ReadOnly()) return;
  MutexLock lock(conn_.Mu());
  if (!conn_.OpenLocked()) return;
  // Each returns to the connection's cache as it goes out of scope.
  (void)conn_.DbLocked().Prepare(AnswersUpsert());
  for (const std::string& sql : StatementUpserts()) (void)conn_.DbLocked().Prepare(sql);
}

std::optional<std::array<int64_t, 2>> OwnerWordsTables::OwnerRowCountsLocked() {
  Result<int64_t> answers = conn_.DbLocked().QueryInt64("SELECT count(*) FROM owner_answers");
  Result<int64_t> statements = conn_.DbLocked().QueryInt64("SELECT count(*) FROM owner_statements");
  if (!answers || !statements) return std::nullopt;
  return std::array<int64_t, 2>{*answers, *statements};
}

namespace {

// The folders of the rows not known, each at its first, answers first:
// what UnkeyedOwnerFolders reads of these rows once stored afresh.
std::vector<std::string> UnknownFolders(const std::vector<OwnerAnswerRow>& answers,
                                        const std::vector<const OwnerStatementRow*>& statements) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  auto add = [&](const std::string& cwd) {
    if (seen.insert(cwd).second) out.push_back(cwd);
  };
  for (const OwnerAnswerRow& r : answers)
    if (!r.RepoKnown) add(r.Cwd);
  for (const OwnerStatementRow* r : statements)
    if (!r->RepoKnown) add(r->Cwd);
  return out;
}

}  // namespace

OwnerWordsWritten OwnerWordsTables::AddOwnerWords(const std::vector<OwnerAnswerRow>& answers,
                                          const std::vector<OwnerStatementRow>& statements,
                                          Time keep_since) {
  auto apart = [&] {
    return OwnerWordsWritten{AddOwnerAnswers(answers), AddOwnerStatements(statements, keep_since)};
  };
  if (answers.empty() || statements.empty() || conn_.ReadOnly()) return apart();
  const KeptStatements kept = KeepStatements(statements, keep_since);
  // Each part journals as its own transaction would: a row of its kind
  // when it changed rows, the answers' first.
  auto together = [&]() -> bool {
    MutexLock lock(conn_.Mu());
    std::optional<UnkeyedMemo> memo = std::exchange(unkeyed_memo_, std::nullopt);
    if (!conn_.OpenLocked()) return false;
    Result<store::Tx> tx = conn_.DbLocked().BeginImmediate();
    if (!tx) return false;
    // With no unkeyed row stored, and every row given inserted afresh (the
    // tables grew by exactly their number: no key met a stored row or a
    // row before it, and the prune deleted none), the unkeyed folders are
    // those of the unknown rows given, in their order, which the table's
    // is: the first flush's keying need not read them back.
    std::optional<std::array<int64_t, 2>> counted;
    if (memo && memo->folders.empty() && HoldsLocked(*memo)) {
      Result<int64_t> dv = conn_.DataVersionLocked();
      if (dv && *dv == memo->data_version) counted = OwnerRowCountsLocked();
    }
    journal::Exec ex = journal::Exec::Prepared(conn_.DbLocked());
    auto part = [&](std::string_view kind, const Conn::TableFn& write) {
      journal::Change c;
      c.kind = std::string(kind);
      return journal::InTx(ex, conn_.Now(), "registry.update",
                           [&]() -> Result<journal::Change> {
                             conn_.Mu().AssertHeld();
                             KESH_TRY(write(conn_.DbLocked()));
                             return c;
                           },
                           nullptr)
          .has_value();
    };
    if (!part(kAnswersKind, [&](store::Db& db) { return WriteOwnerAnswers(db, answers); }) ||
        !part(kStatementsKind, [&](store::Db& db) { return WriteOwnerStatements(db, kept); }))
      return false;  // rolled back as tx ends
    std::optional<std::vector<std::string>> folders;
    if (counted) {
      const std::optional<std::array<int64_t, 2>> now = OwnerRowCountsLocked();
      if (now && (*now)[0] - (*counted)[0] == static_cast<int64_t>(answers.size()) &&
          (*now)[1] - (*counted)[1] == static_cast<int64_t>(kept.rows.size()))
        folders = UnknownFolders(answers, kept.rows);
    }
    StageTimer committing("    registry commits");
    if (!tx->Commit()) return false;
    // This connection's commit leaves the data version as it was.
    if (folders)
      unkeyed_memo_ = UnkeyedMemo{std::move(*folders), memo->data_version, conn_.OpensLocked(),
                                  conn_.TableWritesLocked()};
    return true;
  };
  if (together()) return {};
  return apart();
}

Status OwnerWordsTables::KeyOwnerFolder(std::string_view cwd, std::string_view repo_key) {
  journal::Change c;
  c.kind = "registry.owner_folder_keyed";
  c.entity = std::string(repo_key);
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  MutexLock lock(conn_.Mu());
  std::optional<UnkeyedMemo> memo = std::exchange(unkeyed_memo_, std::nullopt);
  if (memo && !HoldsLocked(*memo)) memo.reset();
  KESH_TRY(conn_.TableTxLocked(c, "keying the owner's words", [&](store::Db& db) -> Status {
    KESH_TRY(db.Run(
        "UPDATE owner_answers SET repo_key = ?, repo_known = 1 WHERE cwd = ? AND repo_known = 0",
        repo_key, cwd));
    KESH_TRY(db.Run(
        "UPDATE owner_statements SET repo_key = ?, repo_known = 1 WHERE cwd = ? AND repo_known = 0",
        repo_key, cwd));
    return Ok();
  }));
  // No row of this folder is unknown now, and no other row changed.
  if (memo && memo->db_open == conn_.OpensLocked()) {
    std::erase(memo->folders, cwd);
    memo->table_writes = conn_.TableWritesLocked();
    unkeyed_memo_ = std::move(memo);
  }
  return Ok();
}

// ---- reads ----

bool OwnerWordsTables::HoldsLocked(const UnkeyedMemo& memo) const {
  return memo.db_open == conn_.OpensLocked() && memo.table_writes == conn_.TableWritesLocked();
}

Result<std::vector<std::string>> OwnerWordsTables::UnkeyedOwnerFolders() {
  constexpr std::string_view kWhat = "registry: reading unkeyed owner folders";
  MutexLock lock(conn_.Mu());
  // Each scan's keying asks, and most scans change none of these rows.
  std::optional<int64_t> version;
  if (!conn_.ReadOnly()) {
    if (Status st = conn_.OpenLocked(); !st) return Fail(Wrap(std::move(st).error(), kWhat));
    // Read before the rows: a commit between makes the next call read again.
    if (Result<int64_t> dv = conn_.DataVersionLocked(); dv) version = *dv;
    if (unkeyed_memo_ && version && unkeyed_memo_->data_version == *version &&
        HoldsLocked(*unkeyed_memo_))
      return unkeyed_memo_->folders;
  }
  unkeyed_memo_.reset();
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view table : {"owner_answers", "owner_statements"}) {
    Status st = conn_.TableReadLocked(table, [&](store::Db& db) -> Status {
      // The rows in table order, each folder kept at its first: what
      // DISTINCT gives, without the temporary index it fills a row at a
      // time when most rows share a few folders.
      const std::string sql = fmt::format("SELECT cwd FROM {} WHERE repo_known = 0", table);
      return store::EachRow(db, {sql, {}, /*cached=*/false}, [&](const store::Stmt& q) {
        const std::string_view cwd = q.TextView(0);
        if (!seen.contains(cwd)) out.push_back(*seen.emplace(cwd).first);
      });
    });
    if (!st) return Fail(Wrap(std::move(st).error(), kWhat));
  }
  if (version)
    unkeyed_memo_ = UnkeyedMemo{out, *version, conn_.OpensLocked(), conn_.TableWritesLocked()};
  return out;
}

Result<std::vector<OwnerAnswerRow>> OwnerWordsTables::OwnerAnswers(Time since) {
  static const std::string kQuery = fmt::format(
      "SELECT {} FROM owner_answers WHERE answered_at >= ? "
      "ORDER BY answered_at, session_id, tool_use_id, q_index",
      kAnswerColumns);
  std::vector<OwnerAnswerRow> out;
  Status st = conn_.TableRead("owner_answers", [&](store::Db& db) -> Status {
    return store::EachRow(
        db, {kQuery},
        [&](const store::Stmt& q) {
          OwnerAnswerRow r;
          r.SessionID = q.Text(0);
          r.ToolUseID = q.Text(1);
          r.Index = q.Int64(2);
          r.RepoKey = q.Text(3);
          r.RepoKnown = q.Int64(4) == 1;
          r.Cwd = q.Text(5);
          r.GitBranch = q.Text(6);
          r.Agent = q.Text(7);
          r.AnsweredAt = q.TimeAt(8);
          r.Question = q.Text(9);
          r.Header = q.Text(10);
          r.Labels = UnJSONList<std::string>(q.TextView(11));
          r.Descriptions = UnJSONList<std::string>(q.TextView(12));
          r.FreeText = q.Text(13);
          r.Offered = UnJSONList<OfferedOption>(q.TextView(14));
          out.push_back(std::move(r));
        },
        since);
  });
  if (!st) return Fail(Wrap(std::move(st).error(), "registry: reading the owner's answers"));
  return out;
}

Result<std::vector<OwnerStatementRow>> OwnerWordsTables::OwnerStatements(Time since) {
  static const std::string kQuery = fmt::format(
      "SELECT {} FROM owner_statements WHERE at >= ? ORDER BY at, session_id, uuid",
      kStatementColumns);
  std::vector<OwnerStatementRow> out;
  Status st = conn_.TableRead("owner_statements", [&](store::Db& db) -> Status {
    return store::EachRow(
        db, {kQuery},
        [&](const store::Stmt& q) {
          OwnerStatementRow r;
          r.SessionID = q.Text(0);
          r.UUID = q.Text(1);
          r.RepoKey = q.Text(2);
          r.RepoKnown = q.Int64(3) == 1;
          r.Cwd = q.Text(4);
          r.Agent = q.Text(5);
          r.At = q.TimeAt(6);
          r.Words = q.Text(7);
          out.push_back(std::move(r));
        },
        since);
  });
  if (!st) return Fail(Wrap(std::move(st).error(), "registry: reading the owner's typed words"));
  return out;
}

Result<std::set<std::string>> OwnerWordsTables::SessionsAwaitingOptions() {
  std::set<std::string> out;
  Status st = conn_.TableRead("owner_answers", [&](store::Db& db) -> Status {
    return store::EachRow(db,
                          {"SELECT DISTINCT session_id FROM owner_answers WHERE offered = '[]'"},
                          [&](const store::Stmt& q) { out.insert(q.Text(0)); });
  });
  if (!st)
    return Fail(Wrap(std::move(st).error(),
                     "registry: reading the sessions awaiting their answers' options"));
  return out;
}

}  // namespace kesh::registry
