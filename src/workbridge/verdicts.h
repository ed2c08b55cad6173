#pragma once
// The hold judge's verdicts: whether a session that holds work, or the
// helper a worker slot was reserved for, is still there, with one sentence
// of proof for the owner. Pure functions of their arguments (times are
// worded in the process's zone); safe for concurrent use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "work/core/core.h"
#include "workbridge/codex_paths.h"

namespace kesh::workbridge {

// A usage-limit error this old, with no conversation after it, ends the
// session's turn for good.
inline constexpr Duration kLimitTurnAfter = 600 * kSecond;

// The verdict on a session from its end decision: "ended" by the
// decision's rule, else "ended" by "limit_turn" once its last turn was a
// usage-limit error at least kLimitTurnAfter ago with nothing since, else
// "alive". after is the registry's end-after span.
work::Verdict verdictOf(const registry::Session& s, const registry::End& e, Duration after, Time now);

// The thread a slot's helper stands for: the name after "codex-child:" (or
// the name itself); for a helper named by its agent path, the thread that
// path last answered to (looked up by its "codex-path:" key), and only when
// that thread started at or after the reservation; "" for none.
std::string helperThreadOf(const work::SlotRef& slot,
                           const std::function<std::optional<codexPathThread>(std::string_view key)>& path_thread);

// The verdict on a slot: "helper_ended" when the session's thread of that
// id ended after the reservation; otherwise the session's own verdict, its
// rule "session_ended" when it ended. s may be null.
work::Verdict helperVerdictOf(const registry::Session* s, const work::SlotRef& slot, std::string_view thread,
                              const std::function<work::Verdict()>& session_verdict);

}  // namespace kesh::workbridge
