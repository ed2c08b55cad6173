#pragma once
// Internal: starting one child as a new process group and waiting for it
// while its output is captured. The runner builds its error vocabulary on
// what this reports.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "supervise/capture.h"

namespace kesh::supervise {
struct Command;
}

namespace kesh::supervise::internal {

struct ChildIo {
  CappedWriter* out;    // standard output
  HeadTailWriter* err;  // standard error; null: into out
  bool end_when_cut = false;  // once out cuts, the group is killed
};

struct ChildReport {
  bool started = false;
  std::string start_error;  // when not started
  // For a start refused by the system: the failing call ("fork/exec",
  // "exec", "chdir"), the path it named and the error number; 0 otherwise.
  std::string start_call;
  std::string start_path;
  int start_errno = 0;
  int exit_code = 0;        // valid when reaped and signal == 0
  int signal = 0;
  bool core_dumped = false;
  bool reaped = false;
  std::string wait_error;     // when the child could not be reaped
  bool killed_for_ctx = false;  // ctx ended before the child exited; its group was killed
  bool held_open = false;       // output was still open wait_delay after exit or kill
  bool killed_for_output = false;  // its output passed the cap and end_when_cut was set
};

// Starts cmd. on_start(pid) runs once the child exists (its pid is its
// group's id) and before any wait; on_end(pid) runs after the final group
// kill and before the child is reaped, so the id stays held by the zombie
// until then. ctx ending kills the group.
ChildReport RunChildProcess(const Command& cmd, const Context& ctx, Duration wait_delay,
                            const ChildIo& io, const std::function<void(pid_t)>& on_start,
                            const std::function<void(pid_t)>& on_end);

// SIGKILL to the group; when that fails other than with ESRCH, to the
// process itself.
void KillGroup(pid_t pid);

}  // namespace kesh::supervise::internal
