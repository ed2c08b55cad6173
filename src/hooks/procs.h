#pragma once
// The coding runtime a hook call runs under: its process (the nearest
// ancestor within 8 generations whose command name names a runtime), its
// executable, and the configuration variables of its environment that say
// where it keeps its own files. The process table is read through the
// replaceable Processes(); replace it only while no other thread reads it
// (ScopedProcesses restores the previous one).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace kesh::hooks {

// At most this many processes are looked at on the way up.
inline constexpr int kRuntimeWalk = 8;

// One row of the process table.
struct ProcRow {
  int64_t ppid = 0;
  std::string comm;  // the command name as the table gives it
};

// The replaceable reads of the process table; the defaults read /proc.
struct ProcessTable {
  std::function<int64_t()> parent;                          // this process's parent
  std::function<std::optional<ProcRow>(int64_t)> row;       // nullopt: no such row
  std::function<std::vector<std::string>(int64_t)> args;    // the command line's words
  std::function<std::string(int64_t)> exe;  // the running executable's path; empty: unknown
};
ProcessTable& Processes();
ProcessTable DefaultProcesses();

class ScopedProcesses {
 public:
  ScopedProcesses() : saved_(Processes()) {}
  ~ScopedProcesses() { Processes() = saved_; }
  ScopedProcesses(const ScopedProcesses&) = delete;
  ScopedProcesses& operator=(const ScopedProcesses&) = delete;

 private:
  ProcessTable saved_;
};

struct RuntimeProcess {
  int64_t pid = 0;  // 0: none found
  std::string exe;  // absolute path, or empty when unknown
};

// The nearest ancestor that is a coding runtime, starting at the parent;
// {0, ""} when a row is missing, the chain reaches process 1 or loops, or 8
// processes were looked at without a runtime.
RuntimeProcess RuntimeProc();

// Whether the command name's last path element contains "claude", "codex"
// or "node".
bool IsRuntimeProc(std::string_view comm);

// The runtime's absolute executable: the command name when it is absolute,
// else the command line's first word when absolute, else the executable the
// process runs, except that for an interpreter (its last path element begins
// with "node") an absolute second word, the script it runs, is taken
// instead. Empty when none of these is known. (Linux command names are never
// paths, and a runtime started by a bare name shows only its name in argv.)
std::string RuntimeExeOf(int64_t pid, std::string_view comm);

// The command line of a process, its words joined with single blanks; empty
// when it cannot be read.
std::string ProcCommand(int64_t pid);

// The account variables of every runtime, claude's then codex's:
// CLAUDE_SECURESTORAGE_CONFIG_DIR, CLAUDE_CONFIG_DIR, CODEX_HOME.
const std::vector<std::string>& RuntimeEnvAllow();

// The variables that choose one runtime's account: "claude" gives claude's
// two, "codex" gives CODEX_HOME, any other name all of RuntimeEnvAllow.
const std::vector<std::string>& RuntimeEnvFor(std::string_view runtime);

// Each allow-listed variable whose value is non-blank, with the value
// trimmed; an empty map when there is none.
std::map<std::string, std::string> RuntimeEnv(const platform::EnvLookup& env);

}  // namespace kesh::hooks
