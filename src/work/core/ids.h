#pragma once
// Work-item ids: the forms of plan ids, the dense counted ids the store
// issues (T-n, P-n, E-n, S-n), the order of task ids by number, and the
// circle test run before a "waits on" link is added. Pure functions, safe
// for concurrent use, apart from nextCounterID, which reads inside the
// caller's transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::store {
class Db;
}

namespace kesh::work {

// Whether the id, trimmed of surrounding white space, is a project plan id:
// "P-" followed by a decimal number without leading zeros ("P-7", not "P-07").
bool IsPlanID(std::string_view id);

// The next id of a counted table ("tasks" T-, "plans" P-, "explorations"
// E-, "worker_slots" S-): the highest number there plus one, read inside
// the caller's transaction so two writers never get the same one. Error:
// "work: issuing the next <prefix>n id: %w".
[[nodiscard]] Result<std::string> nextCounterID(store::Db& tx, std::string_view table,
                                                std::string_view prefix);

// An id that is not a task id sorts after every task.
inline constexpr int64_t kNotATaskNumber = int64_t{1} << 30;
// The number of a task id ("T-" removed, exact case, read as a signed
// decimal); kNotATaskNumber when the rest is no such number.
int64_t idCounter(std::string_view id);
bool IDLess(std::string_view a, std::string_view b);
// By IDLess; ids of equal number come in no fixed order.
void sortIDs(std::vector<std::string>& ids);

// What each item waits on.
using BlockGraph = std::map<std::string, std::vector<std::string>, std::less<>>;
// Whether target is reached from `from` (itself included) along "waits on"
// links; ends on any graph, circles included.
bool reaches(const BlockGraph& graph, std::string_view from, std::string_view target);
// The first candidate that is the task or already waits on it.
std::optional<std::string> WouldCircle(const BlockGraph& graph, std::string_view task,
                                       const std::vector<std::string>& candidates);

}  // namespace kesh::work
