// The journal and receipts of the journal component in registry.db, wrapped
// with the handle's lock and open step.

#include <fmt/format.h>

#include "journal/journal.h"
#include "journal/receipts.h"
#include "registry/store.h"
#include "store/db.h"
#include "store/rows.h"
#include "tail/tail.h"

namespace kesh::registry {

// Lock, open, then read: the connection is used under its mutex, and an open that fails returns
// its error before any query. Rows start after the given sequence number, which is itself left
// out.
Result<std::vector<journal::Row>> Registry::Journal(int64_t after, int limit) {
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  return journal::Read(conn_.DbLocked(), after, limit);
}

// A number held by the model answers without lock or open; a negative one means none is held.
Result<int64_t> Registry::LastJournalSeq() {
  if (const int64_t held = model_.HeldJournalSeq(); held >= 0) return held;
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  return journal::Last(conn_.DbLocked());
}

Result<std::optional<journal::Receipt>> Registry::Receipt(std::string_view command_id) {
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  return journal::GetReceipt(conn_.DbLocked(), command_id);
}

Result<std::vector<journal::Receipt>> Registry::Receipts(const std::vector<std::string>& ids) {
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  // Checked after the open, so a store that cannot be opened is an error even for an empty list.
  if (ids.empty()) return std::vector<journal::Receipt>{};
  return journal::Receipts(conn_.DbLocked(), ids);
}

Status Registry::PutReceipt(const journal::Receipt& rc) {
  // Refused before the lock and the open, so a reader's attempt never touches the file.
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  return journal::PutReceipt(conn_.DbLocked(), rc);
}

Result<journal::PruneCounts> Registry::PruneReceipts(Time now) {
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  return journal::PruneReceipts(conn_.DbLocked(), now);
}

// Passes the path alone, so the tail does not use this handle's connection or lock.
Result<std::unique_ptr<tail::Tail>> Registry::OpenJournalTail() { return tail::Tail::Open(conn_.DBPath()); }

Result<int64_t> Registry::ExternalVersion() {
  // Follows the same rule as LastJournalSeq: negative means ask the database.
  if (const int64_t held = model_.HeldDataVersion(); held >= 0) return held;
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  return conn_.DataVersionLocked();
}

}  // namespace kesh::registry
