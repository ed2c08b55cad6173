/*
 * Writes, reads and ages the rows of the receipts table. A Pending goes through two steps:
 * WritePending inserts its row inside the caller's transaction and parks the composed line in
 * composed_, then Committed publishes that line or Discard drops it, so in and line stay unset
 * while a rollback is still possible. PutReceipt shares the same Insert without a Pending. Reads
 * and pruning treat a missing table as an empty one, while writes return the error.
 */
#include "journal/receipts.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "store/db.h"
#include "store/rows.h"
#include "store/stamp.h"

namespace kesh::journal {
namespace {

constexpr const char* kInsertReceipt =
    "INSERT INTO receipts(command_id, client_id, verb, request_hash, outcome, at, result) "
    "VALUES(?,?,?,?,?,?,?) ON CONFLICT(command_id) DO NOTHING";
// ReadRow takes these columns by position, so the order here and the indexes there change
// together. The trailing space lets a WHERE clause be appended directly.
constexpr const char* kColumns =
    "SELECT command_id, client_id, verb, request_hash, outcome, at, result FROM receipts ";
// SQLite caps the number of parameters in one statement; long id lists are
// read in pieces of this size.
constexpr size_t kIdsPerQuery = 500;

// On a command id already in the table the conflict clause inserts nothing and Run still succeeds,
// so callers cannot tell a kept row from a new one by the status.
Status Insert(store::Db& db, const Receipt& r) {
  KESH_ASSIGN_OR_RETURN(store::Stmt st, db.Prepare(kInsertReceipt));
  st.BindAll(r.command_id, r.client_id.empty() ? std::string("-") : r.client_id, r.verb,
             r.request_hash, r.outcome, FormatRFC3339Nano9(IsZero(r.at) ? Now() : r.at), r.result);
  return st.Run();
}

Receipt ReadRow(const store::Stmt& st) {
  Receipt r;
  r.command_id = st.Text(0);
  r.client_id = st.Text(1);
  r.verb = st.Text(2);
  r.request_hash = st.Text(3);
  r.outcome = st.Text(4);
  r.at = st.TimeAt(5);
  r.result = st.Text(6);
  return r;
}

}  // namespace

Receipt Receipt::AsOf(Time now) const {
  Receipt r = *this;
  if (!IsZero(at) && now - at >= kReceiptResultKept) {
    r.result.clear();
    r.expired = true;
  }
  return r;
}

void Pending::Committed(std::string_view store) {
  if (Held() || !composed_) return;
  in = std::string(store);
  line = std::move(*composed_);
  composed_.reset();
}

Status WritePending(store::Db& db, Pending* p, Time at) {
  if (!p || !p->reply || p->Held()) return Ok();
  // Checked after the early return, so a held Pending or one without a reply passes even with an
  // empty id.
  if (p->command_id.empty())
    return Fail(Code::kInvalidArgument, "journal: a receipt needs a command id");
  auto line = p->reply();
  if (!line) return Fail(Wrap(std::move(line).error(), fmt::format("journal: composing the reply of {}", p->verb)));
  Receipt r{p->command_id, p->client_id, p->verb, p->request_hash,
            std::string(kOutcomeApplied), at, *line};
  if (auto st = Insert(db, r); !st)
    return Fail(Wrap(std::move(st).error(), fmt::format("journal: recording the receipt of {}", p->verb)));
  // Set only once the insert has succeeded; the row above took a copy of the line, so it can be
  // moved here.
  p->composed_ = std::move(*line);
  return Ok();
}

Status PutReceipt(store::Db& db, const Receipt& r) {
  if (r.command_id.empty())
    return Fail(Code::kInvalidArgument, "journal: a receipt needs a command id");
  if (auto st = Insert(db, r); !st) return Fail(Wrap(std::move(st).error(), "journal: recording a receipt"));
  return Ok();
}

Result<std::optional<Receipt>> GetReceipt(store::Db& db, std::string_view command_id) {
  auto fail = [](Error e) -> Result<std::optional<Receipt>> {
    if (store::IsMissingTable(e)) return std::optional<Receipt>();
    return Fail(Wrap(std::move(e), "journal: reading a receipt"));
  };
  Result<std::optional<Receipt>> out = store::FirstOf<Receipt>(
      db, {std::string(kColumns) + "WHERE command_id = ?"}, ReadRow, command_id);
  if (!out) return fail(std::move(out).error());
  return out;
}

Result<std::vector<Receipt>> Receipts(store::Db& db, const std::vector<std::string>& ids) {
  std::vector<Receipt> out;
  // One IN list gives each row once however often its id is named; across
  // pieces the same holds only when repeated ids are dropped first.
  std::vector<std::string_view> command_ids;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids)
    if (seen.insert(id).second) command_ids.push_back(id);
  // 1200 distinct ids are read as 500, 500 and 200; with none the loop body never runs.
  for (size_t from = 0; from < command_ids.size(); from += kIdsPerQuery) {
    size_t n = std::min(kIdsPerQuery, command_ids.size() - from);
    std::string sql = std::string(kColumns) + "WHERE command_id IN (?";
    for (size_t i = 1; i < n; ++i) sql += ",?";
    sql += ")";
    auto fail = [](Error e) -> Result<std::vector<Receipt>> {
      if (store::IsMissingTable(e)) return std::vector<Receipt>{};
      return Fail(Wrap(std::move(e), "journal: reading receipts"));
    };
    auto st = db.PrepareUncached(sql);
    if (!st) return fail(std::move(st).error());
    for (size_t i = 0; i < n; ++i) st->Bind(static_cast<int>(i + 1), command_ids[from + i]);
    Status read = store::EachRow(*st, [&](const store::Stmt& row) { out.push_back(ReadRow(row)); });
    if (!read) return fail(std::move(read).error());
  }
  return out;
}

Result<PruneCounts> PruneReceipts(store::Db& db, Time now) {
  PruneCounts c;
  // Runs before the blanking, so a row past 90 days counts as deleted and not also as blanked. The
  // bound is strict: a row exactly 90 days old stays.
  auto deleted = db.Run("DELETE FROM receipts WHERE at < ?", FormatRFC3339Nano9(now - kReceiptKept));
  if (!deleted) {
    if (store::IsMissingTable(deleted.error())) return c;
    return Fail(Wrap(std::move(deleted).error(), "journal: deleting old receipts"));
  }
  // Testing for a non-empty result keeps rows blanked by an earlier run out of the count. The
  // bound includes equality, matching the >= in AsOf.
  auto blanked = db.Run("UPDATE receipts SET result = '' WHERE result != '' AND at <= ?",
                        FormatRFC3339Nano9(now - kReceiptResultKept));
  if (!blanked) return Fail(Wrap(std::move(blanked).error(), "journal: expiring receipts"));
  c.deleted = *deleted;
  c.blanked = *blanked;
  return c;
}

}  // namespace kesh::journal
