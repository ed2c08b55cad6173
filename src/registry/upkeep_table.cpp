// The upkeep tally in registry.db, written through the handle's journalled
// transactions.

#include "registry/upkeep_table.h"

#include <fmt/format.h>

#include "journal/journal.h"
#include "registry/store.h"
#include "store/db.h"
#include "store/rows.h"

namespace kesh::registry {

namespace {
constexpr Duration kUpkeepSlot = 15 * kMinute;
}  // namespace

// The zero time (January 1 of year 1, UTC) is a midnight, so multiples of a
// quarter hour from it fall
// on the quarter hours of UTC.
Time UpkeepSlot(Time t) { return IsZero(t) ? t : Truncate(t, kUpkeepSlot); }

// Gives each model in spent a row stamped with the raw time; rounding to the quarter hour is left
// to AddUpkeepRows. An empty map still goes through, so the ageing by keep_since happens even when
// nothing was spent.
Status UpkeepTable::AddUpkeep(Time at, const std::map<std::string, wire::Tokens>& spent,
                        Time keep_since) {
  std::vector<UpkeepRow> rows;
  rows.reserve(spent.size());
  for (const auto& [model, tokens] : spent) rows.push_back(UpkeepRow{at, model, tokens});
  return AddUpkeepRows(rows, keep_since);
}

// Rows may repeat a slot and model, in one call or across calls, because the counts add up. Inputs
// of 5 at 10:07 and 7 at 10:14 both land in the 10:00 slot, which then holds 12.
Status UpkeepTable::AddUpkeepRows(const std::vector<UpkeepRow>& rows, Time keep_since) {
  if (conn_.ReadOnly()) return Fail(kErrReadOnly);
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  auto body = [&](store::Db& db) -> Result<journal::Change> {
    for (const UpkeepRow& r : rows) {
      const wire::Tokens& t = r.Tokens;
      // A model with four zero counts leaves no row; one non-zero count is enough to write it.
      if (t.input == 0 && t.output == 0 && t.cache_read == 0 && t.cache_write == 0) continue;
      // The upsert relies on a unique key over (slot, model). In the update, excluded is the row
      // just offered and the bare names are the stored counts.
      auto n = db.Run(
          "INSERT INTO upkeep (slot, model, input, output, cache_read, cache_write) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(slot, model) DO UPDATE SET "
          "input = input + excluded.input, output = output + excluded.output, "
          "cache_read = cache_read + excluded.cache_read, "
          "cache_write = cache_write + excluded.cache_write",
          UpkeepSlot(r.Slot), r.Model, t.input, t.output, t.cache_read, t.cache_write);
      if (!n) return Fail(Wrap(std::move(n).error(), "registry: adding to the upkeep tally"));
    }
    // A zero keep_since means no ageing. Otherwise the cutoff is rounded down too, so 10:07
    // deletes slots before 10:00 and keeps the 10:00 slot whole.
    if (!IsZero(keep_since)) {
      auto n = db.Run("DELETE FROM upkeep WHERE slot < ?", UpkeepSlot(keep_since));
      if (!n) return Fail(Wrap(std::move(n).error(), "registry: ageing the upkeep tally"));
    }
    // One change is returned per call, however many rows were added or deleted.
    journal::Change c;
    c.kind = "registry.upkeep";
    return c;
  };
  KESH_TRY(conn_.WriteTxLocked("the upkeep tally", false, body, nullptr));
  // The tally has committed; ageing the journal is upkeep of its own whose
  // failure must not undo that.
  if (!IsZero(keep_since)) (void)journal::Prune(conn_.DbLocked(), conn_.Now(), "registry.pruned");
  return Ok();
}

Result<std::vector<UpkeepRow>> UpkeepTable::Upkeep(Time since) {
  MutexLock lock(conn_.Mu());
  KESH_TRY(conn_.OpenLocked());
  auto failed = [](Error e) {
    return Fail(Wrap(std::move(e), "registry: reading the upkeep tally"));
  };
  // A reader checks for the table first, since selecting from a missing one would be an SQL error
  // rather than an empty result.
  if (conn_.ReadOnly()) {
    auto n = conn_.DbLocked().QueryInt64(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'upkeep'");
    if (!n) return failed(std::move(n).error());
    if (*n == 0) return std::vector<UpkeepRow>{};
  }
  std::vector<UpkeepRow> out;
  KESH_TRY(store::EachRow(
      conn_.DbLocked(),
      {"SELECT slot, model, input, output, cache_read, cache_write FROM upkeep WHERE slot >= ? "
       "ORDER BY slot, model",
       "registry: reading the upkeep tally"},
      [&](const store::Stmt& q) {
        UpkeepRow& r = out.emplace_back();
        store::ReadColumns(q, r.Slot, r.Model);
        // Columns are read by position, so the SELECT list, these indexes and the field order of
        // Tokens must change together.
        r.Tokens = {q.Int64(2), q.Int64(3), q.Int64(4), q.Int64(5)};
      },
      UpkeepSlot(since)));
  return out;
}

}  // namespace kesh::registry
