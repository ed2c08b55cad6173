#pragma once
// The work store door of a process that is not the daemon. OpenWorkStore
// opens <StateDir>/work.db once per process with the session hooks below
// wired in; its first answer, store or error, is the answer for the life
// of the process, whatever configuration later calls pass. Read-only
// handles are fresh on every call and belong to their caller.
//
// Safe for concurrent use: concurrent first calls wait for the one
// opening; the hooks keep no answer between calls and may be called from
// any thread. A LiveFunc from CliDecideOnce serves one thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "registry/ends.h"
#include "work/asks/rules.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::registry {
struct Session;
struct State;
}  // namespace kesh::registry

namespace kesh::workbridge {

inline constexpr Sentinel kErrNoStateDir{"this machine has no Kesh state directory",
                                         Code::kFailedPrecondition};

// The process's store, never closed by the door; opened at the first call
// that finds it openable (a failed opening is tried again at the next
// call). Errors: kErrNoStateDir,
// and the opener's refusals and errors unchanged (retired shared board,
// folder not makeable, database not openable, schema too new).
[[nodiscard]] Result<work::SQLite*> OpenWorkStore(const config::Config& cfg);
// A fresh read-only store without hooks (store_bridge.h's OpenWorkStoreReadOnly,
// refused without a state folder); the caller closes it. Errors as
// OpenWorkStore's.
[[nodiscard]] Result<std::unique_ptr<work::SQLite>> OpenWorkStoreReader(const config::Config& cfg);
// Whether <StateDir>/work.db exists; false without a state folder.
bool WorkStoreExists(const config::Config& cfg);
// Closes the store when there is one; the close error is dropped.
void CloseStore(work::SQLite* store);

// The rule lookup the writable store is opened with; absent unless set.
// Only the tool server sets it, before any store opens.
void SetWorkStoreRules(work::RuleLookup rules);
// The owner's standing rules as last loaded; empty until then.
work::RuleBook& ToolRules();
// The login whose rules LoadToolRules reads; default the identity's Login.
std::function<std::string()>& ToolLogin();
// Reloads ToolRules from the state folder; on failure the book is empty
// and one notice line goes to standard error.
void LoadToolRules(const config::Config& cfg);

// (the owner's display name, how it is known), read at each call.
std::pair<std::string, std::string> SponsorOf();

// The session hooks: each reads the registry of cfg.StateDir as it is on
// disk at the question. An unreadable registry knows no session.
std::function<bool(std::string_view)> SeenSessionHook(const config::Config& cfg);
std::function<bool(std::string_view)> LiveSessionHook(const config::Config& cfg);
std::function<std::optional<Duration>(std::string_view)> QuietSessionHook(const config::Config& cfg);
std::function<std::optional<work::SessionEnd>(std::string_view)> EndedSessionHook(
    const config::Config& cfg);
// Opens and closes its own read-only registry handle on each call.
std::function<bool(std::string_view)> CappedSessionHook(const config::Config& cfg);

// The hooks record the writable store is opened with: the five hooks, the
// sponsor, the files-based started-since lookup and the rule lookup set
// now; no hold judge and no verdicts.
workbridge::WorkHooks DoorHooks(const config::Config& cfg);

// The decision inputs of a command: now, EndAfter in whole seconds
// (truncated), the process owners of the sessions; nothing else.
registry::Inputs CliRegistryInputs(const config::Config& cfg,
                                   const std::vector<const registry::Session*>& sessions, Time now);

using LiveFunc = std::function<bool(const std::string& session_id)>;
// Alive exactly when the end decision (no probe) says not ended; an id the
// snapshot does not hold is not. Each id is decided once and kept, even
// when the session changes meanwhile.
LiveFunc CliDecideOnce(std::shared_ptr<const registry::State> st, const config::Config& cfg);

namespace internal {
// Forgets the process's store and error (closing the store) and the rule
// lookup, so a test can open a store again.
void ResetForTests();
// How many times the hooks read the registry files (tests, benchmarks).
int64_t RegistryReads();
}  // namespace internal

}  // namespace kesh::workbridge
