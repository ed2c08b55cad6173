#pragma once
// The pull requests, issues and repository files a task touched: one row
// per task and ref or path with the strongest source seen ("session" over
// "text") and a time, written inside the caller's transaction, and their
// readers. Callers hold the transaction or connection they pass.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/context.h"
#include "work/core/records.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// What foldTouched handled: statements run, not rows changed.
struct touchedCounts {
  size_t paths = 0;
  size_t refs = 0;
};

// Upserts each path, then each ref (repo lower-cased), by the source rule.
// Errors: "work: recording that %s touched %s: %w", "work: recording that
// %s points at %s %s: %w"; the counts so far come with neither.
[[nodiscard]] Result<touchedCounts> foldTouched(store::Db& tx, std::string_view task,
                                                const std::vector<std::string>& paths,
                                                const std::vector<Ref>& refs, std::string_view source,
                                                Time at);
// foldTouched, then one "touched" event when anything was handled; a null
// list is written as null in the event.
[[nodiscard]] Status recordTouchedTx(store::Db& tx, std::string_view task,
                                     const std::optional<std::vector<std::string>>& paths,
                                     const std::optional<std::vector<Ref>>& refs,
                                     std::string_view source, std::string_view actor, Time at);

// Oldest first by seen_at, then kind, repo and id. Errors: "work: reading
// what %s points at: %w", "work: reading a ref's timestamp on %s: %w".
[[nodiscard]] Result<std::vector<Ref>> taskRefs(store::Db& q, std::string_view task);

inline constexpr size_t kTouchedPathsShown = 24;
// At most 24 paths, shallowest first, newest first within a depth, then by
// path; and how many were left out. Errors: "work: reading what %s
// touched: %w", "work: reading a path's timestamp on %s: %w", "work:
// counting what %s touched: %w".
[[nodiscard]] Result<std::pair<std::vector<Path>, size_t>> taskPaths(store::Db& q, std::string_view task);

// The refusal of a RecordTouched call, or nothing; the kept paths trimmed.
[[nodiscard]] Result<std::vector<std::string>> checkTouched(std::string_view task,
                                                            const std::vector<std::string>& paths,
                                                            const std::vector<Ref>& refs,
                                                            std::string_view source);

// Open non-draft tasks whose newest attempt handed off on a branch, by
// assignment, repository, creation and id, each with its refs. Error:
// "work: reading the handed-off branches: %w".
[[nodiscard]] Result<std::vector<HandedOffBranch>> handedOffBranches(Core& core, const Context& ctx);

}  // namespace kesh::work
