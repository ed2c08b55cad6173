#pragma once
// Whether a task's reference to a pull request rests on more than the
// daemon's early scans, for the repair of old observations.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "work/core/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

inline constexpr std::string_view kRefAbsent = "absent";
inline constexpr std::string_view kRefIndependent = "independent";
inline constexpr std::string_view kRefAmbiguous = "ambiguous legacy observation; reference retained";
inline constexpr std::string_view kRefUnavailable = "reference provenance unavailable; reference retained";

// The status, and the read error that made it unavailable.
struct RefProvenance {
  std::string status;
  std::optional<Error> err;
};
// q must already be inside one read transaction.
RefProvenance prObservationRefStatus(store::Db& q, std::string_view task, const Ref& ref, std::string_view session,
                                 Time at);

}  // namespace kesh::work
