#pragma once
// OwnerWordsTables: the owner's answers and typed words in registry.db, a
// part of one Registry handle (store.h) reached through its OwnerWords().
// Every write is one journalled immediate transaction that appends its
// journal row (and stores its receipt) only when it changed a row; its
// failure reads "registry: <what>: ..." and rolls everything back. Writes on
// a reader fail with kErrReadOnly; reads on a reader whose file lacks a
// table see no rows. Refusals of bad input come before any transaction.
//
// Threads: safe for concurrent use; every operation takes the handle's lock.
// It borrows the handle, which owns it.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/sync/thread_annotations.h"
#include "registry/conn.h"
#include "registry/owner_words.h"

namespace kesh::registry {

class Conn;

class OwnerWordsTables {
 public:
  explicit OwnerWordsTables(Conn& conn) : conn_(conn) {}

  // First sightings are kept: a later sighting may only settle an unknown
  // repository and fill or replace the offered options (never with none).
  [[nodiscard]] Status AddOwnerAnswers(const std::vector<OwnerAnswerRow>& rows);
  // Rows before keep_since are left out and stored ones deleted; the zero
  // time keeps everything. An empty list writes and prunes nothing.
  // The answers, then the typed words, as the two calls above record them,
  // each journalled as they journal it, in one transaction: one commit
  // instead of two. When any part of it fails nothing of it is kept, and
  // the two calls are made in turn instead, so each result is theirs.
  [[nodiscard]] OwnerWordsWritten AddOwnerWords(const std::vector<OwnerAnswerRow>& answers,
                                                const std::vector<OwnerStatementRow>& statements,
                                                Time keep_since);
  [[nodiscard]] Status AddOwnerStatements(const std::vector<OwnerStatementRow>& rows,
                                          Time keep_since);
  // The folders of words whose repository is not known, each once.
  [[nodiscard]] Result<std::vector<std::string>> UnkeyedOwnerFolders();
  // Compiles the owner words' writes into the connection's cache, so that a
  // first flush finds them made (some 2M instructions for a one-shot's
  // first); a failure is left to the write.
  void PrepareOwnerWordsAhead();
  // Settles every unknown row of exactly this folder; known rows stay.
  [[nodiscard]] Status KeyOwnerFolder(std::string_view cwd, std::string_view repo_key);
  // From since on (zero: all), oldest first.
  [[nodiscard]] Result<std::vector<OwnerAnswerRow>> OwnerAnswers(Time since);
  [[nodiscard]] Result<std::vector<OwnerStatementRow>> OwnerStatements(Time since);
  // Sessions with an answer whose offered options are still unknown.
  [[nodiscard]] Result<std::set<std::string>> SessionsAwaitingOptions();
 private:
  // The rows of owner_answers and owner_statements; none on a failed read.
  // Caller must hold the handle's lock.
  std::optional<std::array<int64_t, 2>> OwnerRowCountsLocked() KESH_REQUIRES(conn_.Mu());

  Conn& conn_;
  // The unkeyed owner folders as last read (less those keyed since), kept
  // while nothing else can have changed them: no write through the handle's
  // table path, the same open, and no other connection's commit since.
  // Guarded by the handle's lock.
  struct UnkeyedMemo {
    std::vector<std::string> folders;
    int64_t data_version = 0;
    int64_t db_open = 0;
    int64_t table_writes = 0;  // the connection's TableWritesLocked
  };
  // The same open, and no write on the table path since it was made.
  bool HoldsLocked(const UnkeyedMemo& memo) const KESH_REQUIRES(conn_.Mu());
  std::optional<UnkeyedMemo> unkeyed_memo_ KESH_GUARDED_BY(conn_.Mu());
};

}  // namespace kesh::registry
