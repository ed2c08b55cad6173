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

Result<std::vector<journal::Row>> Registry::Journal(int64_t after, int limit) {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::Read(*db_, after, limit);
}

Result<int64_t> Registry::LastJournalSeq() {
  if (const int64_t held = held_seq_.load(); held >= 0) return held;
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::Last(*db_);
}

Result<std::optional<journal::Receipt>> Registry::Receipt(std::string_view command_id) {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::GetReceipt(*db_, command_id);
}

Result<std::vector<journal::Receipt>> Registry::Receipts(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  if (ids.empty()) return std::vector<journal::Receipt>{};
  return journal::Receipts(*db_, ids);
}

Status Registry::PutReceipt(const journal::Receipt& rc) {
  if (read_only_) return Fail(kErrReadOnly);
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::PutReceipt(*db_, rc);
}

Result<journal::PruneCounts> Registry::PruneReceipts(Time now) {
  if (read_only_) return Fail(kErrReadOnly);
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return journal::PruneReceipts(*db_, now);
}

Result<std::unique_ptr<tail::Tail>> Registry::OpenJournalTail() { return tail::Tail::Open(db_path_); }

Result<int64_t> Registry::ExternalVersion() {
  if (const int64_t held = held_version_.load(); held >= 0) return held;
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  return DataVersionLocked();
}

}  // namespace kesh::registry
