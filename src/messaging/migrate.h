#pragma once
// Bringing older thread files forward without losing a line. Threads were
// first kept per mission (messages/<mission>.jsonl), then per agent name
// (messages/agents/<name>.jsonl); now they are kept per agent id. Each
// legacy mission thread is appended to the thread of the agent it was with,
// and each name-keyed thread is split into the threads of the agent ids its
// questions went to, the name file being set aside as
// "<name>.jsonl.before-t914" so it is never listed as a thread again.
//
// Idempotent, and safe beside appends in other processes: moving appends
// under the target's lock; a split holds the name file's lock throughout,
// and each target is rewritten under its own lock and replaced by rename.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "messaging/threads.h"

namespace kesh::messaging {

inline constexpr std::string_view kKeptSuffix = ".before-t914";

struct Migrated {
  std::string Mission;
  std::string Agent;  // the name it moved to; empty: it stayed
};

struct Split {
  std::string Name;                  // the name key split
  std::vector<std::string> Targets;  // the id keys written, sorted
  std::string Kept;                  // where the name file went
  int64_t Partial = 0;               // bytes of a torn last line, carried nowhere
  std::optional<Error> Err;          // why it did not happen, or stopped
};

// Mission -> agent name, for legacy threads whose lines name none.
using MissionAgent = std::function<std::string(std::string_view mission)>;

// The whole migration; split failures and torn tails are told on standard
// error. Nothing without a threads folder.
std::vector<Migrated> MigrateThreads(const Threads& threads, const MissionAgent& agent_of);

// Appends the legacy thread's bytes to the agent name's thread, then
// removes it.
[[nodiscard]] Status MoveLegacy(const Threads& threads, std::string_view mission,
                                std::string_view agent);

std::vector<Split> SplitNameThreads(const Threads& threads);
Split SplitOne(const Threads& threads, std::string_view stem);

// The name file's lines by the id key each goes to (read lines to every
// key), in file order. Errors: a line with no key to go under.
[[nodiscard]] Result<std::map<std::string, std::vector<std::string>>> PlanSplit(
    std::string_view stem, const std::vector<std::string_view>& lines);
// The stem as the name part of an agent id: "agt_" dropped, space, "-", "."
// and "_" as "-", ASCII lower-cased, other bytes dropped, "-" trimmed.
std::string NameSlug(std::string_view stem);
// Adds to the key's thread the lines it does not hold yet, in time order.
[[nodiscard]] Status WriteSplitTarget(const Threads& threads, std::string_view key,
                                      const std::vector<std::string>& lines);
// The two lists merged by each line's time, existing lines first on ties.
std::vector<std::string> MergeByAt(const std::vector<std::string>& existing,
                                   const std::vector<std::string>& fresh);
// The first free name among path.before-t914, then "-<unix seconds>", then
// "-1" to "-99" after that.
[[nodiscard]] Result<std::string> KeptName(const std::string& path, Time now);

}  // namespace kesh::messaging
