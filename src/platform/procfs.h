#pragma once
// The Linux process table as /proc shows it: a process's parent and command
// name, its start time and its command line. These stand in for the `ps`
// queries of other systems; they never run a child. Stateless and safe for
// concurrent use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::platform {

// The members of /proc/<pid>/stat that kesh reads.
struct ProcStat {
  int64_t pid = 0;
  int64_t ppid = 0;
  // The kernel's command name (at most 15 bytes, never a path).
  std::string comm;
  // Fields 14 and 15: clock ticks the process has run in user and in
  // kernel mode.
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;
  // Field 22: clock ticks after boot at which the process started.
  uint64_t start_ticks = 0;
};

// Parses the text of /proc/<pid>/stat. The command name is what lies between
// the first '(' and the LAST ')', since it may itself hold parentheses and
// blanks. nullopt when the text is not of that shape.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// Reads /proc/<pid>/stat; nullopt when the process is gone or unreadable.
std::optional<ProcStat> ReadProcStat(int64_t pid);

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
std::optional<int64_t> ParseBootTime(std::string_view proc_stat);

// The boot time of /proc/stat, in seconds since the epoch; nullopt when
// unreadable. Readers of many processes take it once.
std::optional<int64_t> BootTime();

// When the process started: btime plus field 22 over the clock tick rate.
// Precise to one tick (10 ms on most kernels); nullopt when unreadable.
std::optional<std::chrono::system_clock::time_point> ProcStartTime(int64_t pid);

// Splits the NUL-separated text of /proc/<pid>/cmdline into its words. A
// process that rewrote its title into one blank-separated string gives one
// word.
std::vector<std::string> ParseCmdline(std::string_view raw);

// The command line of a process (argv); empty when gone, unreadable or a
// kernel thread.
std::vector<std::string> ProcCmdline(int64_t pid);

// The executable a process runs, as readlink of /proc/<pid>/exe gives it;
// empty when gone, unreadable (another user's process) or a kernel thread,
// or when the file was deleted after it started.
std::string ProcExe(int64_t pid);

}  // namespace kesh::platform
