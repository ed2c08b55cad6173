// The registry's side records in registry.db: the journal and receipts of
// the journal component, wrapped with the handle's lock and open step, and
// the registry's own upkeep tally.

#include <fmt/format.h>

#include "journal/journal.h"
#include "journal/receipts.h"
#include "registry/store.h"
#include "store/db.h"
#include "store/rows.h"
#include "tail/tail.h"

namespace kesh::registry {

namespace {
constexpr Duration kUpkeepSlot = 15 * kMinute;
}  // namespace

// Go's zero time is a midnight, so multiples of a quarter hour from it fall
// on the quarter hours of UTC.
Time UpkeepSlot(Time t) { return IsZero(t) ? t : Truncate(t, kUpkeepSlot); }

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

Status Registry::AddUpkeep(Time at, const std::map<std::string, wire::Tokens>& spent,
                           Time keep_since) {
  std::vector<UpkeepRow> rows;
  rows.reserve(spent.size());
  for (const auto& [model, tokens] : spent) rows.push_back(UpkeepRow{at, model, tokens});
  return AddUpkeepRows(rows, keep_since);
}

Status Registry::AddUpkeepRows(const std::vector<UpkeepRow>& rows, Time keep_since) {
  if (read_only_) return Fail(kErrReadOnly);
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  auto body = [&](store::Db& db) -> Result<journal::Change> {
    for (const UpkeepRow& r : rows) {
      const wire::Tokens& t = r.Tokens;
      if (t.input == 0 && t.output == 0 && t.cache_read == 0 && t.cache_write == 0) continue;
      auto n = db.Run(
          "INSERT INTO upkeep (slot, model, input, output, cache_read, cache_write) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(slot, model) DO UPDATE SET "
          "input = input + excluded.input, output = output + excluded.output, "
          "cache_read = cache_read + excluded.cache_read, "
          "cache_write = cache_write + excluded.cache_write",
          UpkeepSlot(r.Slot), r.Model, t.input, t.output, t.cache_read, t.cache_write);
      if (!n) return Fail(Wrap(std::move(n).error(), "registry: adding to the upkeep tally"));
    }
    if (!IsZero(keep_since)) {
      auto n = db.Run("DELETE FROM upkeep WHERE slot < ?", UpkeepSlot(keep_since));
      if (!n) return Fail(Wrap(std::move(n).error(), "registry: ageing the upkeep tally"));
    }
    journal::Change c;
    c.kind = "registry.upkeep";
    return c;
  };
  KESH_TRY(WriteTxLocked("the upkeep tally", false, body, nullptr));
  // The tally has committed; ageing the journal is upkeep of its own whose
  // failure must not undo that.
  if (!IsZero(keep_since)) (void)journal::Prune(*db_, clock_->Now(), "registry.pruned");
  return Ok();
}

Result<std::vector<UpkeepRow>> Registry::Upkeep(Time since) {
  std::lock_guard lock(mu_);
  KESH_TRY(OpenLocked());
  auto failed = [](Error e) { return Fail(Wrap(std::move(e), "registry: reading the upkeep tally")); };
  if (read_only_) {
    auto n = db_->QueryInt64(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'upkeep'");
    if (!n) return failed(std::move(n).error());
    if (*n == 0) return std::vector<UpkeepRow>{};
  }
  std::vector<UpkeepRow> out;
  KESH_TRY(store::EachRow(
      *db_,
      {"SELECT slot, model, input, output, cache_read, cache_write FROM upkeep WHERE slot >= ? "
       "ORDER BY slot, model",
       "registry: reading the upkeep tally"},
      [&](const store::Stmt& q) {
        UpkeepRow& r = out.emplace_back();
        store::ReadColumns(q, r.Slot, r.Model);
        r.Tokens = {q.Int64(2), q.Int64(3), q.Int64(4), q.Int64(5)};
      },
      UpkeepSlot(since)));
  return out;
}

}  // namespace kesh::registry
