#pragma once
// The health family: the health topic, the daemon's own condition as cards
// and findings, built by the family's health tracker (assembly.h) in
// the full build and in the maintain pass, with its clock at the next
// instant it reads differently by itself; the journal groups that mark it
// and the memo inputs it owns.

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/assembly/build_inputs.h"
#include "engine/feature.h"
#include "issuesync/health_rows.h"

namespace kesh::topics::health {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook: the project manager's items error (null before
// any take).
struct Gathered {
  std::shared_ptr<const std::optional<Error>> mirel_items_err;
  // As an empty gathering gives it, so a first gathering of nothing moves nothing.
  std::shared_ptr<const engine::MirrorInputs> mirror = issuesync::NoMirrorInputs();
};

// The health topic's change key: a health record without its check times
// (the topic's and each card's); any other value's own key.
std::string HealthChangeKey(const wire::TopicValue& v);

engine::Feature Declare();

}  // namespace kesh::topics::health
