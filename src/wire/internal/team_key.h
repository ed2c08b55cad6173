#pragma once
// The team topic's change key for the sections of wire/team_sections.h:
// each writes its record as the key holds it (what moves with the clock
// blanked), reading the record only. Shared by the two sources of the team
// topic.

#include "base/json.h"
#include "wire/team_sections.h"

namespace kesh::wire::internal {

// Each plan row's `as_of` (when set) reads "stale"; a row not in motion keeps
// only its state word as its state line.
void WriteSteadyPlans(json::Writer& w, const TeammatePlans& v);
// `age_s` at 0.
void WriteSteadyNotTaken(json::Writer& w, const TeamNotTaken& v);
// The overview's `tier_label` and each block's `note` blank.
void WriteSteadySent(json::Writer& w, const TeamSent& v);

}  // namespace kesh::wire::internal
