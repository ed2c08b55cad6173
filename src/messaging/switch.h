#pragma once
// The process-wide messaging switch: with KESH_MESSAGING set to an off-word
// nothing is written into any session. It is read from the environment at
// every call, never cached, so a change shows at the next send. Safe for
// concurrent use.

#include "base/error.h"
#include "platform/env.h"

namespace kesh::messaging {

// What every send returns while the switch is off.
inline constexpr Sentinel kErrOff{"messaging is switched off in this process (KESH_MESSAGING=off)",
                                  Code::kFailedPrecondition};

// True when KESH_MESSAGING, trimmed and lower-cased, is "0", "no", "off" or
// "false"; any other value, or none, leaves messaging on.
bool Off(const platform::EnvLookup& env = platform::ProcessEnv());

}  // namespace kesh::messaging
