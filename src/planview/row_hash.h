#pragma once
// The content hash a contract row carries, so the app can tell a changed
// row from one that only moved in time: SHA-256 of the row's own JSON with
// its hash field emptied, as 64 lower-case hex digits.

#include <string>

#include "base/hash.h"
#include "base/json_record.h"
#include "wire/plans/plan_rows.h"

namespace kesh::planview {

template <class Row>
std::string rowHash(Row row, std::string Row::*hash) {
  row.*hash = "";
  Result<std::string> js = json::Encode(row);
  return Sha256Hex(js ? *js : std::string());
}

// Without the working entries' estimates: a moving ETA alone is no change.
inline std::string planRowHash(const wire::PlanRow& row) {
  if (row.working.empty()) return rowHash(row, &wire::PlanRow::hash);
  wire::PlanRow copy = row;
  for (wire::PlanWorking& w : copy.working) w.eta.reset();
  return rowHash(std::move(copy), &wire::PlanRow::hash);
}

}  // namespace kesh::planview
