#pragma once
// Checks a stored pull-request observation again against its session's
// transcript: detection runs once more over the window built from the one
// call (a shell call and its result, or a wrapper call's decoded inner
// calls), and the observation is valid, disproved, or unknown with the
// reason why. Pure; safe from any thread.

#include <string>
#include <utility>
#include <vector>

#include "outputs/state/records.h"
#include "wire/transcript.h"

namespace kesh::outputs {

// ("valid" | "disproved" | "unknown", reason).
std::pair<std::string, std::string> RevalidatePRObservation(const Detected& d,
                                                            const std::vector<wire::TxEvent>& events);

}  // namespace kesh::outputs
