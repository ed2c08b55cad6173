/*
 * Finds the latest question asked under a record and key with one fixed query, whose optional
 * filters are switched on or off by the bound values.
 */
#include "work/plans/step_request.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "store/rows.h"
#include "work/core/task_io.h"

namespace kesh::work {

Result<std::optional<HumanRequest>> stepRequest(const Context&, store::Db& q, std::string_view record,
                                                std::string_view key, bool onlyUnanswered, std::string_view url) {
  const std::string what = fmt::format("work: reading the question on {}/{}", record, key);
  // Built once, on the first call, and reused. Each filter has a guard: binding 0 makes the first
  // true for every row, and an empty url does the same for the second. That is why url is bound
  // twice.
  static const std::string sql = fmt::format(
      "SELECT {} FROM human_requests WHERE step_plan = ? AND step_key = ? AND (? = 0 OR answered_at IS NULL) AND "
      "(? = '' OR COALESCE(satisfied_by_url, '') = ?) ORDER BY id DESC LIMIT 1",
      kRequestColumns);
  auto r = store::FirstOf<HumanRequest>(q, {sql}, scanRequest, record, key,
                                        int64_t{onlyUnanswered ? 1 : 0}, url, url);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), what));
  return std::move(*r);
}

}  // namespace kesh::work
