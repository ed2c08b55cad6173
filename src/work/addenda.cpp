// Relations between board items.

#include "work/addenda.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "store/db.h"
#include "work/additive.h"
#include "work/stamp.h"
#include "work/store.h"

namespace kesh::work {
namespace {

// Returns the number after "T-", or 2147483647 when there is none, so such ids sort behind real
// task numbers. "T-12" gives 12; "T-", "T-1x" and "gh#5" give the fallback.
int64_t relationNumber(std::string_view id) {
  constexpr int64_t kNone = 2147483647;
  if (!id.starts_with("T-")) return kNone;
  const std::string_view digits = id.substr(2);
  if (digits.empty()) return kNone;
  // std::from_chars accepts a leading minus sign, so without this check "T--5" would become -5 and
  // sort ahead of real tasks.
  for (char c : digits) {
    if (c < '0' || c > '9') return kNone;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n > kNone) return kNone;
  return n;
}

}  // namespace

std::pair<std::string, std::string> relationPair(std::string_view x, std::string_view y) {
  const int64_t nx = relationNumber(x), ny = relationNumber(y);
  // Swapping the arguments must not change the result, because relate's conflict key compares a
  // and b as stored. "T-2" and "T-02" tie on 2, and byte order then puts "T-02" first.
  if (nx < ny || (nx == ny && x <= y)) return {std::string(x), std::string(y)};
  return {std::string(y), std::string(x)};
}

Status relate(store::Db& tx, std::string_view x, std::string_view y, std::string_view verdict, std::string_view reason,
              std::string_view source, std::string_view by, Time now) {
  auto [a, b] = relationPair(x, y);
  auto r = tx.Run(
      "INSERT INTO task_relations (a, b, verdict, reason, source, by, at) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(a, b, verdict) DO NOTHING",
      a, b, verdict, reason, source, by, stamp(now));
  // A repeated relation is not an error: DO NOTHING leaves the stored row as it is and Ok is
  // returned.
  if (!r) {
    return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: recording that {} and {} are {}", a, b, verdict)));
  }
  return Ok();
}

Result<std::vector<Relation>> SQLite::Relations(const Context&, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s relations", task);
  auto c = conn();
  if (!c) return ::kesh::Fail(Wrap(std::move(c).error(), what));
  auto st = (**c).Prepare(
      "SELECT a, b, verdict, reason, source, by FROM task_relations WHERE a = ?1 OR b = ?1 ORDER BY a, b, verdict");
  if (!st) {
    // A store without the table has no relations to report, so that error becomes an empty list,
    // here and again when stepping.
    if (noSuchTable(st.error())) return std::vector<Relation>{};
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, task);
  std::vector<Relation> out;
  for (;;) {
    auto row = st->Step();
    if (!row) {
      if (noSuchTable(row.error())) return std::vector<Relation>{};
      return ::kesh::Fail(Wrap(std::move(row).error(), what));
    }
    if (!*row) return out;
    out.push_back(Relation{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), st->Text(5)});
  }
}

}  // namespace kesh::work
