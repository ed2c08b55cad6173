#pragma once
// Background work a stopping session or sub-agent still waits on: which of
// the runtime's background tasks still run, and which of those a stopping
// sub-agent launched itself or through sub-agents it launched (two levels
// down at most), read from the task list of a Stop or SubagentStop payload
// and from the transcripts beside the sub-agent's own. A sub-agent that has
// handed back to its parent waits on nothing. Stateless; reads files only.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::hooks {

// Limits.
inline constexpr size_t kMaxRunningIDs = 32;  // a longer list reads as unread
inline constexpr size_t kMaxWaiting = 8;      // waiting ids and sub-agents kept

// One element of the runtime's task list.
struct TaskInfo {
  std::string id;  // the first of id and task_id non-empty after trimming
  bool terminal = false;
  bool has_id = false;
};

// An element that is not an object of text members gives {"", false, false}.
TaskInfo DecodeTask(std::string_view element_json);

// Whether the first of status and state that is non-empty after trimming
// is, lower-cased, a finished state (done, exited, failed, killed, canceled,
// cancelled, completed). Both empty: not terminal.
bool TaskStatusTerminal(std::string_view status, std::string_view state);

// 1 to 128 bytes of ASCII letters, digits, '-' and '_'.
bool IsPlainTaskID(std::string_view id);

// The distinct ids of live tasks in list order, without `self` and tasks
// without an id. Ids are not checked for form. Not a list: none.
std::vector<std::string> RunningTaskIDs(std::string_view task_list, std::string_view self);

// The session's running ids and whether the list was read. One malformed
// element (no id, an id that is not plain) or more than 32 live tasks makes
// the whole list unread; an empty list reads as none.
struct SessionTasks {
  std::vector<std::string> ids;
  bool read = false;
};
SessionTasks SessionRunning(std::string_view task_list);

// What one transcript shows its session launched.
struct Launches {
  std::vector<std::string> ids;     // sub-agents and background tasks, repeats kept
  std::vector<std::string> agents;  // the sub-agents among them
  bool reported = false;            // handed back after its last launch
};

// Folds transcript lines into a Launches; keeps the hand-back call ids seen.
class LaunchReader {
 public:
  void Line(std::string_view line);
  const Launches& launches() const { return launches_; }
  Launches take() { return std::move(launches_); }

 private:
  std::vector<std::string> handback_calls_;
  Launches launches_;
};

// Reads a whole transcript (a regular file). false when it cannot be opened
// or read to its end.
bool ReadLaunches(const std::string& path, Launches& out);

// The ids launched from the transcript and, two levels down, from its
// sub-agents' transcripts ("agent-<id>.jsonl" beside it), and the sub-agents
// read on the way that lie on a path to a running id.
struct LaunchedSet {
  std::vector<std::string> ids;  // distinct, in the order first met
  std::vector<std::string> via;
};
LaunchedSet LaunchedTaskIDs(const std::string& transcript_path,
                            const std::vector<std::string>& running);

// The sub-agents, in read order, any of whose launches is running or is a
// sub-agent already on the path.
std::vector<std::string> OnPathToRunning(
    const std::vector<std::string>& read,
    const std::map<std::string, std::vector<std::string>>& launched_by,
    const std::vector<std::string>& running);

// The running ids (in the runtime's order, at most 8) a stopping sub-agent
// launched, the sub-agents (at most 8) it launched them through, and whether
// either list was cut.
struct Waiting {
  std::vector<std::string> on;
  std::vector<std::string> via;
  bool cut = false;
};
Waiting WaitingOn(const std::string& transcript_path, const std::vector<std::string>& running);

}  // namespace kesh::hooks
