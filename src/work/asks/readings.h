#pragma once
// Mirel's readings of a worker's coming question: storing one (Asks'
// PrepareReading) and the check that its task can carry one. The reading's
// use by a question is in work/plans/reading_use.h.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "work/plans/reading_use.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// Nothing when the task exists and is no draft; else a Refusal on it.
// Error: "work: reading %s's state: %w".
[[nodiscard]] Status readableTask(const Context& ctx, store::Db& tx, std::string_view task);

}  // namespace kesh::work
