#pragma once
// The newest question a plan step or exploration round asked under its key.
// Reads on the caller's connection or transaction.

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "work/core/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// The newest question of record (P-n or E-n) under key, by id, that is
// unanswered when onlyUnanswered and declared satisfied by url when url is
// not empty; none when no question passes. Error: "work: reading the
// question on %s: %w" (record/key).
[[nodiscard]] Result<std::optional<HumanRequest>> stepRequest(const Context& ctx, store::Db& q,
                                                              std::string_view record, std::string_view key,
                                                              bool onlyUnanswered, std::string_view url);

}  // namespace kesh::work
