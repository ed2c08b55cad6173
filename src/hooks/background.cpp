/*
 * Finds the background tasks that a stopping session or sub-agent still waits on. The payload's
 * task list gives the running ids, read leniently by RunningTaskIDs and strictly by
 * SessionRunning. WaitingOn then matches running ids against what the sub-agent launched:
 * LaunchedTaskIDs walks the transcripts level by level, ReadLaunches streams each file through a
 * LaunchReader, and OnPathToRunning picks the sub-agents in between. A transcript that cannot be
 * read adds no launches.
 */
#include "hooks/background.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "base/json_read.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"

namespace kesh::hooks {
namespace {

struct TaskMembers {
  std::string id, task_id, status, state;
};
KESH_JSON_RECORD(TaskMembers, KESH_F(id, "id"), KESH_F(task_id, "task_id"),
                 KESH_F(status, "status"), KESH_F(state, "state"));

struct LineMessage {
  // Kept raw because content need not be a list of blocks. LaunchReader::Line decodes it
  // separately, so another shape costs the blocks and not the whole record.
  json::Raw content;
};
KESH_JSON_RECORD(LineMessage, KESH_F(content, "content"));

struct LaunchLine {
  std::string type;
  LineMessage message;
  json::Raw tool_use_result;
};
KESH_JSON_RECORD(LaunchLine, KESH_F(type, "type"), KESH_F(message, "message"),
                 KESH_F(tool_use_result, "toolUseResult"));

struct Block {
  std::string type, id, name, tool_use_id;
};
KESH_JSON_RECORD(Block, KESH_F(type, "type"), KESH_F(id, "id"), KESH_F(name, "name"),
                 KESH_F(tool_use_id, "tool_use_id"));

struct UseResult {
  // Optional, so that a result which does not mention success differs from one that states false.
  std::optional<bool> success;
  std::string agent_id, background_task_id;
};
KESH_JSON_RECORD(UseResult, KESH_F(success, "success"), KESH_F(agent_id, "agentId"),
                 KESH_F(background_task_id, "backgroundTaskId"));

constexpr std::string_view kHandbackTool = "SubagentHandback";

TaskInfo DecodeTaskValue(const json::Value& v) {
  TaskMembers m;
  // A value of the wrong shape comes back without an id and not terminal. RunningTaskIDs skips
  // such an element, while SessionRunning rejects the list for it.
  if (!v.IsObject() || !json::DecodeValue(v, m)) return {};
  TaskInfo t;
  std::string_view id = TrimSpace(m.id);
  if (id.empty()) id = TrimSpace(m.task_id);
  t.id = std::string(id);
  t.has_id = !id.empty();
  t.terminal = TaskStatusTerminal(m.status, m.state);
  return t;
}

// The parsed list, or nullopt when the value is not a JSON list.
std::optional<json::Document> ParseList(std::string_view task_list) {
  std::string_view trimmed = TrimSpace(task_list);
  if (!trimmed.starts_with('[')) return std::nullopt;
  auto doc = json::Document::Parse(trimmed);
  if (!doc || !doc->root().IsArray()) return std::nullopt;
  return std::move(*doc);
}

bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A cheap text search that spares most work on long transcripts: a line that passes is still
// parsed and checked by Line, so a false match costs one parse. A line refused here is lost,
// though. A tool result with none of the four words below is passed over, even if it names an
// agentId that Line would count.
bool IsLaunchLine(std::string_view line) {
  if (line.find("\"SubagentHandback\"") != std::string_view::npos) return true;
  if (line.find("\"toolUseResult\"") == std::string_view::npos) return false;
  for (std::string_view w : {"\"backgroundTaskId\"", "\"isAsync\"", "\"forked\"", "\"success\""})
    if (line.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

TaskInfo DecodeTask(std::string_view element_json) {
  auto doc = json::Document::Parse(element_json);
  if (!doc) return {};
  return DecodeTaskValue(doc->root());
}

bool TaskStatusTerminal(std::string_view status, std::string_view state) {
  std::string_view word = TrimSpace(status);
  // State is consulted just when status is blank, so status "running" with state "done" is not
  // terminal.
  if (word.empty()) word = TrimSpace(state);
  if (word.empty()) return false;
  std::string lower = ToLower(word);
  for (std::string_view t :
       {"done", "exited", "failed", "killed", "canceled", "cancelled", "completed"})
    if (lower == t) return true;
  return false;
}

// Dots and slashes are excluded because LaunchedTaskIDs builds a file name from the id, which must
// stay within the transcript's folder.
bool IsPlainTaskID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> RunningTaskIDs(std::string_view task_list, std::string_view self) {
  std::vector<std::string> out;
  if (task_list.empty()) return out;
  auto doc = json::Document::Parse(task_list);
  if (!doc || !doc->root().IsArray()) return out;
  doc->root().ForEachElement([&](json::Value e) {
    TaskInfo t = DecodeTaskValue(e);
    // Leaving out self keeps a sub-agent from waiting on its own entry in the list.
    if (t.has_id && !t.terminal && t.id != self && !Has(out, t.id)) out.push_back(t.id);
    return true;
  });
  return out;
}

SessionTasks SessionRunning(std::string_view task_list) {
  auto doc = ParseList(task_list);
  if (!doc) return {};
  SessionTasks out;
  bool ok = true;
  doc->root().ForEachElement([&](json::Value e) {
    TaskInfo t = DecodeTaskValue(e);
    // Finished tasks are passed over before the id check, so an odd id on one of them does not
    // spoil the list.
    if (t.terminal) return true;
    if (!t.has_id || !IsPlainTaskID(t.id)) return ok = false;
    // Repeats are dropped before the limit is tested: with 32 ids held, a repeat is fine and a
    // 33rd distinct id rejects the list.
    if (Has(out.ids, t.id)) return true;
    if (out.ids.size() == kMaxRunningIDs) return ok = false;
    out.ids.push_back(t.id);
    return true;
  });
  // The ids gathered so far are discarded, so a caller never sees part of a list. An empty list
  // gets past this and counts as read.
  if (!ok) return {};
  out.read = true;
  return out;
}

// Lines must come in file order. A hand-back takes two records: the assistant's tool_use gives the
// call id, and a later user record with a tool_result for that id tells whether it succeeded.
void LaunchReader::Line(std::string_view line) {
  LaunchLine rec;
  auto doc = json::Document::Parse(line);
  if (!doc || !doc->root().IsObject() || !json::DecodeValue(doc->root(), rec)) return;
  std::vector<Block> blocks;
  if (!rec.message.content.empty()) {
    auto b = json::Decode<std::vector<Block>>(rec.message.content.bytes);
    if (b) blocks = std::move(*b);
  }
  if (rec.type == "assistant") {
    for (const Block& b : blocks)
      if (b.type == "tool_use" && b.name == kHandbackTool && !b.id.empty())
        handback_calls_.push_back(b.id);
    return;
  }
  if (rec.type != "user" || rec.tool_use_result.empty()) return;
  auto result = json::Decode<UseResult>(rec.tool_use_result.bytes);
  if (!result) return;
  for (const Block& b : blocks) {
    if (b.type == "tool_result" && Has(handback_calls_, b.tool_use_id)) {
      // Only a result stated successful counts as handed back.
      if (result->success == true) launches_.reported = true;
      // The result of a hand-back is not examined for launches, and one without success leaves
      // reported as it was.
      return;
    }
  }
  if (!result->agent_id.empty()) {
    launches_.ids.push_back(result->agent_id);
    // A launch after a hand-back means there is work to wait on again, so the earlier report no
    // longer holds.
    launches_.reported = false;
  }
  if (!result->background_task_id.empty()) {
    launches_.ids.push_back(result->background_task_id);
    launches_.reported = false;
  }
  // Sub-agents are listed a second time because LaunchedTaskIDs opens transcripts for them and not
  // for background tasks.
  if (!result->agent_id.empty()) launches_.agents.push_back(result->agent_id);
}

// On failure out is left untouched, even when some lines had already been read.
bool ReadLaunches(const std::string& path, Launches& out) {
  // The path comes from a payload: a FIFO or device must not hang the hook.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ScopeExit close_fd([&] { ::close(fd); });
  struct stat st;
  // The check is made on the open descriptor, so it concerns the very file that is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  LaunchReader reader;
  // Carries an unfinished line from one read to the next: chunks "ab\ncd" and "ef\n" give the
  // lines "ab" and "cdef".
  std::string pending;
  std::string buf(64 * 1024, '\0');
  auto take = [&](std::string_view line) {
    if (IsLaunchLine(line)) reader.Line(line);
  };
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    size_t pos = 0;
    while (true) {
      size_t nl = chunk.find('\n', pos);
      if (nl == std::string_view::npos) {
        pending.append(chunk.substr(pos));
        break;
      }
      if (pending.empty()) {
        take(chunk.substr(pos, nl - pos));
      } else {
        pending.append(chunk.substr(pos, nl - pos));
        take(pending);
        pending.clear();
      }
      pos = nl + 1;
    }
  }
  // A last line without a newline still counts.
  if (!pending.empty()) take(pending);
  out = reader.take();
  return true;
}

std::vector<std::string> OnPathToRunning(
    const std::vector<std::string>& read,
    const std::map<std::string, std::vector<std::string>>& launched_by,
    const std::vector<std::string>& running) {
  std::set<std::string> on;
  bool grew = true;
  // Passes repeat until one adds nothing, because a parent is read before its child. If A launched
  // B and B launched a running task, the first pass adds B, the second adds A and the third ends
  // the loop. The set can grow no larger than read, so the loop ends.
  while (grew) {
    grew = false;
    for (const auto& agent : read) {
      if (on.contains(agent)) continue;
      auto it = launched_by.find(agent);
      if (it == launched_by.end()) continue;
      for (const auto& id : it->second) {
        if (Has(running, id) || on.contains(id)) {
          on.insert(agent);
          grew = true;
          break;
        }
      }
    }
  }
  // The set is sorted by text, so the result is rebuilt from read to restore the read order.
  std::vector<std::string> out;
  for (const auto& agent : read)
    if (on.contains(agent) && !Has(out, agent)) out.push_back(agent);
  return out;
}

LaunchedSet LaunchedTaskIDs(const std::string& transcript_path,
                            const std::vector<std::string>& running) {
  if (transcript_path.empty()) return {};
  Launches top;
  // A sub-agent that has handed back waits on nothing, whatever it launched before.
  if (!ReadLaunches(transcript_path, top) || top.reported) return {};
  std::vector<std::string> launched;
  std::set<std::string> launched_set;
  auto add = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids)
      if (launched_set.insert(id).second) launched.push_back(id);
  };
  add(top.ids);
  // Paths already read, starting with the transcript itself, so sub-agents that name each other
  // cannot cause a second read.
  std::set<std::string> seen = {path::Clean(transcript_path)};
  const std::string folder = path::Dir(transcript_path);
  std::vector<std::string> frontier = top.agents;
  std::vector<std::string> read;
  std::map<std::string, std::vector<std::string>> launched_by;
  // Level 1 is the transcript above; levels 2 and 3 are its sub-agents and theirs. Ids launched at
  // level 3 are still recorded, but their transcripts are not opened.
  for (int depth = 2; depth <= 3 && !frontier.empty(); ++depth) {
    // Once the running ids are accounted for, deeper files add nothing needed. An empty running
    // list satisfies this at once, so no further file is opened.
    bool all_found = std::all_of(running.begin(), running.end(),
                                 [&](const std::string& id) { return launched_set.contains(id); });
    if (all_found) break;
    std::vector<std::string> next;
    for (const auto& id : frontier) {
      // Only a plain id may become part of a path.
      if (!IsPlainTaskID(id)) continue;
      std::string p = path::Join(folder, "agent-" + id + ".jsonl");
      if (!seen.insert(p).second) continue;
      Launches l;
      // Skipping here also drops what this sub-agent launched and keeps it out of via; its own id
      // was already recorded by its parent.
      if (!ReadLaunches(p, l) || l.reported) continue;
      read.push_back(id);
      launched_by[id] = l.ids;
      add(l.ids);
      next.insert(next.end(), l.agents.begin(), l.agents.end());
    }
    frontier = std::move(next);
  }
  return {std::move(launched), OnPathToRunning(read, launched_by, running)};
}

Waiting WaitingOn(const std::string& transcript_path, const std::vector<std::string>& running) {
  LaunchedSet launched = LaunchedTaskIDs(transcript_path, running);
  Waiting w;
  for (const auto& id : running) {
    if (!Has(launched.ids, id)) continue;
    // Tested after the match, so cut needs a ninth matching id; exactly eight leave it false.
    if (w.on.size() == kMaxWaiting) {
      w.cut = true;
      break;
    }
    w.on.push_back(id);
  }
  if (w.on.empty()) return {};
  if (launched.via.size() > kMaxWaiting) {
    w.cut = true;
    launched.via.resize(kMaxWaiting);
  }
  w.via = std::move(launched.via);
  return w;
}

}  // namespace kesh::hooks
