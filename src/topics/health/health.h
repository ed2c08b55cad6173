#pragma once
// The health family: the health topic: the daemon's own condition as cards.
// Its builder is not part of this program yet: the family declares its
// unit, the journal groups that mark it and the memo inputs it owns, so the
// engine's tables hold it and its marks reach it.

#include <memory>
#include <optional>

#include "base/error.h"
#include "engine/feature.h"

namespace kesh::topics::health {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook: the project manager's items error (null before
// any take).
struct Gathered {
  std::shared_ptr<const std::optional<Error>> mirel_items_err;
};

engine::Feature Declare();

}  // namespace kesh::topics::health
