#pragma once
// The device-flow sign-in's pure piece: how long a finish call waits before
// the forge is asked again. The sign-in itself is Service::StartLogin and
// Service::FinishLogin (service.h).

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace kesh::teamsvc {

// Whole seconds, rounded up, from now until the last pending poll plus the
// interval (5 when not positive); 0 without a readable last poll or once
// that time passed.
int64_t PollWait(const std::optional<std::string>& last_poll, int64_t interval_s, Time now);

}  // namespace kesh::teamsvc
