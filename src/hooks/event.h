#pragma once
// The hook event: one flat record made from a runtime's hook payload, with
// the session's identity, what happened, and the facts the daemon cannot
// learn later from the transcript (the runtime's process and environment,
// the agent binding, what a stopping sub-agent waits on, whether a shell
// command was a git commit, the owner-facing text of a question). Its JSON
// line is the format of the hook spool, read by the whole system.
//
// Building never fails: a step whose input does not decode leaves its fields
// empty. Reading the payload can fail, and then no event is made. Stateless;
// Build runs once per hook call.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "hooks/binding.h"
#include "hooks/procs.h"
#include "platform/env.h"

namespace kesh::hooks {

// A payload is read up to this many bytes.
inline constexpr size_t kMaxPayload = 1 << 20;
// Texts the event cuts keep this many bytes, then "…".
inline constexpr size_t kTextCut = 2000;
// At most this many background task names.
inline constexpr size_t kMaxTaskNames = 8;

// The runtime's hook payload. Every key is optional; keys match without
// regard to case and unknown keys are ignored. The payload's own event name
// is never consulted.
struct Payload {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string source;
  std::string reason;
  std::string model;
  std::string tool_name;
  json::Raw tool_input;  // undecoded until a step needs it
  std::string tool_use_id;
  std::string agent_id;    // set inside a sub-agent
  std::string agent_type;  // the sub-agent's type, or on SessionStart the --agent
  std::string agent_transcript_path;
  std::string message;
  std::string prompt;
  std::string notification_type;
  json::Raw background_tasks;
};
KESH_JSON_RECORD(Payload, KESH_F(session_id, "session_id"),
                 KESH_F(transcript_path, "transcript_path"), KESH_F(cwd, "cwd"),
                 KESH_F(source, "source"), KESH_F(reason, "reason"), KESH_F(model, "model"),
                 KESH_F(tool_name, "tool_name"), KESH_F(tool_input, "tool_input"),
                 KESH_F(tool_use_id, "tool_use_id"), KESH_F(agent_id, "agent_id"),
                 KESH_F(agent_type, "agent_type"),
                 KESH_F(agent_transcript_path, "agent_transcript_path"),
                 KESH_F(message, "message"), KESH_F(prompt, "prompt"),
                 KESH_F(notification_type, "notification_type"),
                 KESH_F(background_tasks, "background_tasks"));

struct AskOption {
  std::string label;
  std::string description;
};
KESH_JSON_RECORD(AskOption, KESH_F(label, "label"),
                 KESH_F(description, "description", json::kOmitEmpty));

// One question an agent puts to the owner through AskUserQuestion.
struct AskQuestion {
  std::string question;
  std::string header;
  bool multi_select = false;
  std::vector<AskOption> options;
};
KESH_JSON_RECORD(AskQuestion, KESH_F(question, "question"),
                 KESH_F(header, "header", json::kOmitEmpty),
                 KESH_F(multi_select, "multi_select", json::kOmitEmpty),
                 KESH_F(options, "options", json::kOmitEmpty));

struct Event {
  std::string event;    // the canonical event name
  std::string runtime;  // "claude_code" or "codex"
  Time at;              // when it was built
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  int64_t pid = 0;  // SessionStart: the runtime's process
  std::string runtime_exe;
  std::map<std::string, std::string> runtime_env;
  bool ours = false;  // the runtime was started by kesh itself
  std::string source;
  std::string reason;
  std::string model;
  std::string tool_name;
  std::string tool_use_id;
  std::string brief;  // a sub-agent launch's description
  std::string subagent_type;
  std::string thread_id;  // the sub-agent the hook fired in
  std::string thread_type;
  std::string thread_transcript_ref;
  std::vector<std::string> background_tasks;  // Stop: live task names
  std::vector<std::string> waiting_on;        // SubagentStop
  std::vector<std::string> waiting_via;
  bool waiting_cut = false;
  std::vector<std::string> running;  // Stop and SubagentStop
  bool running_read = false;
  bool git_commit = false;
  std::string question;
  std::string notification_type;
  std::vector<AskQuestion> questions;
  std::optional<Bind> bind;  // SessionStart
};
KESH_JSON_RECORD(Event, KESH_F(event, "event"), KESH_F(runtime, "runtime"),
                 KESH_F(at, "at", json::kTimeNano), KESH_F(session_id, "session_id"),
                 KESH_F(transcript_path, "transcript_path", json::kOmitEmpty),
                 KESH_F(cwd, "cwd", json::kOmitEmpty), KESH_F(pid, "pid", json::kOmitEmpty),
                 KESH_F(runtime_exe, "runtime_exe", json::kOmitEmpty),
                 KESH_F(runtime_env, "runtime_env", json::kOmitEmpty),
                 KESH_F(ours, "ours", json::kOmitEmpty),
                 KESH_F(source, "source", json::kOmitEmpty),
                 KESH_F(reason, "reason", json::kOmitEmpty),
                 KESH_F(model, "model", json::kOmitEmpty),
                 KESH_F(tool_name, "tool_name", json::kOmitEmpty),
                 KESH_F(tool_use_id, "tool_use_id", json::kOmitEmpty),
                 KESH_F(brief, "brief", json::kOmitEmpty),
                 KESH_F(subagent_type, "subagent_type", json::kOmitEmpty),
                 KESH_F(thread_id, "thread_id", json::kOmitEmpty),
                 KESH_F(thread_type, "thread_type", json::kOmitEmpty),
                 KESH_F(thread_transcript_ref, "thread_transcript_ref", json::kOmitEmpty),
                 KESH_F(background_tasks, "background_tasks", json::kOmitEmpty),
                 KESH_F(waiting_on, "waiting_on", json::kOmitEmpty),
                 KESH_F(waiting_via, "waiting_via", json::kOmitEmpty),
                 KESH_F(waiting_cut, "waiting_cut", json::kOmitEmpty),
                 KESH_F(running, "running", json::kOmitEmpty),
                 KESH_F(running_read, "running_read", json::kOmitEmpty),
                 KESH_F(git_commit, "git_commit", json::kOmitEmpty),
                 KESH_F(question, "question", json::kOmitEmpty),
                 KESH_F(notification_type, "notification_type", json::kOmitEmpty),
                 KESH_F(questions, "questions", json::kOmitEmpty),
                 KESH_F(bind, "bind", json::kOmitEmpty));

// The eight hook events, in the order the installer registers them.
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kNotification = "Notification";
const std::vector<std::string_view>& Installed();

// Claude Code fires this in place of PostToolUse when the call failed; the
// verb takes it as the PostToolUse that closes the call.
inline constexpr std::string_view kPostToolUseFailure = "PostToolUseFailure";

// The events a runtime fires, in the order the installer registers them:
// for "claude_code" the eight and then PostToolUseFailure; for "codex" the
// eight without Notification, which Codex does not have. Any other runtime
// word gives the eight.
const std::vector<std::string_view>& InstalledFor(std::string_view runtime);

// The canonical name of a command-line event name: '-' removed and case
// ignored, and PreTool, PostTool and UserPrompt as short forms; nullopt for
// any other name ('_' is not removed). PostToolUseFailure is known too.
std::optional<std::string_view> CanonicalName(std::string_view name);
// Whether a name (folded as CanonicalName folds it) is an event Claude Code
// or Codex fires that kesh does not record (PreCompact, SubagentStart, …):
// the verb passes over it without a word, as a hook a runtime calls for it
// must not print to the session.
bool UnrecordedRuntimeEvent(std::string_view name);
// The event a canonical name is taken as: PostToolUse for
// PostToolUseFailure, else the name itself.
std::string_view TakenAs(std::string_view event);

// Reads at most kMaxPayload bytes from the descriptor, stopping as soon as
// one JSON value is complete (the runtime need not close its end), and
// decodes it as one object. Errors: the read error; the JSON error for empty
// input, for a value that is not an object, or for one that does not end
// within the limit.
[[nodiscard]] Result<Payload> ReadPayload(int fd);
// The same over bytes already read (only the first kMaxPayload count).
[[nodiscard]] Result<Payload> ParsePayload(std::string_view bytes);

// What Build reads besides the payload; the defaults are the real ones.
struct BuildContext {
  // The environment: KESH_PLAN, KESH_SPAWNED_BY and the runtime account
  // variables.
  platform::EnvLookup env = platform::ProcessEnv();
  // Whether this process was started by kesh; by default KESH_SPAWNED_BY
  // non-blank in env.
  std::function<bool()> spawned_by_kesh;
  // The runtime process, looked up only on SessionStart.
  std::function<RuntimeProcess()> runtime_proc = RuntimeProc;
  // The session's binding, resolved only on SessionStart.
  // By default ResolveWith over env.
  std::function<Bind(const std::string& cwd, std::string_view runtime_agent,
                     const std::string& transcript_path)>
      resolve;
};

// The event for a canonical event name, the runtime word ("claude_code" when
// empty) and a payload, built at `now`. Never fails.
Event Build(std::string_view event, std::string_view runtime, const Payload& payload, Time now,
            const BuildContext& ctx = {});

// KESH_PLAN, trimmed, when it is a project plan id ("P-7"), else "".
std::string PlanFromEnv(const platform::EnvLookup& env);
// KESH_SPAWNED_BY non-blank.
bool SpawnedByKesh(const platform::EnvLookup& env);
bool SpawnedByKesh();

// A text cut for the event: more than 2000 bytes keeps the first 2000 and
// appends "…". The cut is by bytes and may split a character; the JSON line
// then shows U+FFFD for each byte of the split character, as Go writes it.
std::string CutText(std::string_view s);

// What a runtime notification asks of the owner.
enum class NotificationClass {
  kInfo = 0,        // nothing to answer
  kPermission = 1,  // a permission prompt
  kNeedsInput = 2,  // the session waits for input
};
NotificationClass ClassifyNotification(std::string_view kind, std::string_view text);

}  // namespace kesh::hooks
