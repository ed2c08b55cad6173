#pragma once
// The task-event history read for export: events after an id and the
// newest event id. The local SQLite work store offers it; a work service
// shared over the network does not.
//
// Implementations are safe for concurrent use.

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "work/core/held.h"

namespace kesh::work {

class EventTailer {
 public:
  virtual ~EventTailer() = default;
  // The events with ids above after, in id order, at most limit (none for a
  // limit of 0 or less). Error: "work: reading events for export: %w".
  [[nodiscard]] virtual Result<std::vector<ExportEvent>> EventsAfter(const Context& ctx,
                                                                     int64_t after, int limit) = 0;
  // The newest event id, 0 with none. Error: "work: reading the newest
  // event id: %w".
  [[nodiscard]] virtual Result<int64_t> MaxEventID(const Context& ctx) = 0;
};

}  // namespace kesh::work
