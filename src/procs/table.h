#pragma once
// The kernel's process table as the process watcher reads it: every process
// with its id, start time, command name and parent (/proc/<pid>/stat), which
// command names belong to a coding runtime, and whether a process is alive.
// Stateless; safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::procs {

// One process of the table.
struct Proc {
  int64_t PID = 0;
  // Microseconds since 1970-01-01 UTC, precise to one clock tick.
  int64_t Start = 0;
  // The kernel's command name (at most 15 bytes on Linux).
  std::string Comm;
  // The parent's id (field 4 of /proc/<pid>/stat).
  int64_t PPID = 0;
  friend bool operator==(const Proc&, const Proc&) = default;
};

// Every process /proc lists; processes that end while it is read are left
// out. With `keep`, only the processes whose command name it accepts (the
// name is read first, the start time only for those kept). Errors:
// "procs: listing processes: open /proc: <errno text>" and
// "procs: listing processes: no boot time in /proc/stat".
[[nodiscard]] Result<std::vector<Proc>> ListProcs(bool (*keep)(std::string_view comm) = nullptr);

// Whether a command name is a coding runtime's: its last path element is
// exactly "claude", "codex" or "node", or begins with "claude" or "codex".
// Any "node" counts: the command line is not looked at.
bool RuntimeCommand(std::string_view comm);

// A process id above 0 to which signal 0 can be sent, or which belongs to
// another user (EPERM).
bool Alive(int64_t pid);

}  // namespace kesh::procs
