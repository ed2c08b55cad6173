/*
 * Turns the JSON that an agent runtime hands to a hook into one Event. ReadPayload collects the
 * bytes and passes them to ParsePayload; Build then copies the plain members and derives the
 * others according to the event name. Tool input is decoded only for the tools and events that
 * need it, and input that does not decode does not stop the Event from being built. Separate
 * helpers bring event names to one spelling and sort notifications by urgency.
 */
#include "hooks/event.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "hooks/background.h"
#include "hooks/shelltool.h"
#include "work/core/ids.h"

namespace kesh::hooks {
namespace {

// The command may come under either member name; ShellCommitted checks both.
struct EventShellInput {
  std::string command, cmd;
};
KESH_JSON_RECORD(EventShellInput, KESH_F(command, "command"), KESH_F(cmd, "cmd"));

struct LaunchInput {
  std::string description, prompt, subagent_type;
};
KESH_JSON_RECORD(LaunchInput, KESH_F(description, "description"), KESH_F(prompt, "prompt"),
                 KESH_F(subagent_type, "subagent_type"));

struct SpawnInput {
  std::string message;
};
KESH_JSON_RECORD(SpawnInput, KESH_F(message, "message"));

// A stat failure of any sort counts as absent, including a directory that may not be searched.
// Build relies on this to tell a compaction from a sub-agent that ran.
bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

struct AskOptionInput {
  std::string label, description;
};
KESH_JSON_RECORD(AskOptionInput, KESH_F(label, "label"), KESH_F(description, "description"));

struct AskQuestionInput {
  std::string question, header;
  bool multi_select = false;
  std::vector<AskOptionInput> options;
};
KESH_JSON_RECORD(AskQuestionInput, KESH_F(question, "question"), KESH_F(header, "header"),
                 KESH_F(multi_select, "multiSelect"), KESH_F(options, "options"));

struct AskInput {
  std::vector<AskQuestionInput> questions;
};
KESH_JSON_RECORD(AskInput, KESH_F(questions, "questions"));

// The first five members are candidates for the task's name, tried in the order TaskNames lists
// them; the last two tell whether the task has ended.
struct TaskNameMembers {
  std::string description, command, name, id, task_id, status, state;
};
KESH_JSON_RECORD(TaskNameMembers, KESH_F(description, "description"), KESH_F(command, "command"),
                 KESH_F(name, "name"), KESH_F(id, "id"), KESH_F(task_id, "task_id"),
                 KESH_F(status, "status"), KESH_F(state, "state"));

// One character but three bytes in UTF-8, so a text cut by CutText can be three bytes longer than
// kTextCut.
constexpr std::string_view kEllipsis = "\u2026";

// Names of the background tasks still live, for a stopping main session.
std::vector<std::string> TaskNames(std::string_view raw) {
  std::vector<std::string> names;
  auto doc = json::Document::Parse(raw);
  if (!doc || !doc->root().IsArray()) return names;
  doc->root().ForEachElement([&](json::Value e) {
    // A task given as a bare string carries no state, so it is taken as live.
    if (auto s = e.String()) {
      std::string_view t = TrimSpace(*s);
      if (!t.empty()) names.push_back(CutText(t));
    } else if (e.IsObject()) {
      TaskNameMembers m;
      if (json::DecodeValue(e, m) && !TaskStatusTerminal(m.status, m.state)) {
        // Used when all five candidates are blank, so that a live task is still counted.
        std::string_view name = "background task";
        for (const std::string* c : {&m.description, &m.command, &m.name, &m.id, &m.task_id}) {
          if (!TrimSpace(*c).empty()) {
            name = TrimSpace(*c);
            break;
          }
        }
        names.push_back(CutText(name));
      }
    }
    // Checked after each element, so the list stops growing once it holds kMaxTaskNames names.
    return names.size() < kMaxTaskNames;
  });
  return names;
}

bool ShellCommitted(const json::Raw& input) {
  EventShellInput in;
  // Decoding can succeed with both members empty, for example when the command sits under another
  // name; that case also falls through to the raw search.
  if (json::DecodeInto(input.bytes, in) && (!in.command.empty() || !in.cmd.empty()))
    return IsCommit(in.command) || IsCommit(in.cmd);
  // A command given as a list of words (or any other shape): search the
  // raw text, with escaped line ends made real so that git can start a line.
  std::string text = input.bytes;
  // Input that is itself a JSON string is unescaped first; any other shape is searched as its JSON
  // text.
  if (auto s = json::Decode<std::string>(input.bytes)) text = std::move(*s);
  return IsCommit(ReplaceAll(text, "\\n", "\n"));
}

void AddQuestions(Event& ev, const json::Raw& input) {
  if (input.empty()) return;
  auto in = json::Decode<AskInput>(input.bytes);
  if (!in || in->questions.empty()) return;
  // Replaces the payload's message, which Build stored here earlier. With no questions, or input
  // that does not decode, the message stays.
  ev.question = CutText(TrimSpace(in->questions.front().question));
  for (const auto& q : in->questions) {
    AskQuestion out;
    out.question = CutText(TrimSpace(q.question));
    out.header = CutText(TrimSpace(q.header));
    out.multi_select = q.multi_select;
    for (const auto& o : q.options) {
      std::string_view label = TrimSpace(o.label);
      // An option with a blank label is dropped, but its question is kept even if no options
      // remain. Labels are stored uncut, unlike the other texts.
      if (label.empty()) continue;
      out.options.push_back(AskOption{std::string(label), CutText(TrimSpace(o.description))});
    }
    ev.questions.push_back(std::move(out));
  }
}

// Where the first JSON value of a growing buffer ends. Objects, arrays and
// strings end at their closing byte; a bare literal only at the end of input.
class ValueEnd {
 public:
  // Feeds bytes; true once the value is complete.
  bool Feed(std::string_view bytes) {
    // The state lives in the members, so a value may be split between calls at any byte, even
    // between a backslash and the quote it escapes. Only the end is looked for; whether the JSON
    // is valid is left to the parser.
    for (char c : bytes) {
      if (done_) return true;
      if (!started_) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        started_ = true;
        if (c == '{' || c == '[') {
          depth_ = 1;
        } else if (c == '"') {
          in_string_ = true;
          bare_string_ = true;
        } else {
          // A number, true, false or null has no closing byte, so Feed does not report an end for
          // it.
          literal_ = true;
        }
        continue;
      }
      if (literal_) continue;
      if (in_string_) {
        // Skips the byte after a backslash, so the quote in \" does not close the string.
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (bare_string_) done_ = true;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        // Braces and brackets share one counter. {"a":[1]} goes 1, 2, 1, 0 and is complete at 0;
        // those inside strings are not counted.
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) done_ = true;
      }
    }
    return done_;
  }

 private:
  bool started_ = false, literal_ = false, in_string_ = false, bare_string_ = false;
  bool escape_ = false, done_ = false;
  int depth_ = 0;
};

}  // namespace

const std::vector<std::string_view>& Installed() {
  static const std::vector<std::string_view> kNames = {
      kSessionStart, kSessionEnd,       kStop,        kPreToolUse, kPostToolUse,
      kSubagentStop, kUserPromptSubmit, kNotification};
  return kNames;
}

// Each list is built once from Installed(), so an event added there reaches both runtimes.
// claude_code also gets the failure event, codex goes without notifications, and any other runtime
// gets the common list.
const std::vector<std::string_view>& InstalledFor(std::string_view runtime) {
  static const std::vector<std::string_view> kClaude = [] {
    std::vector<std::string_view> v = Installed();
    v.push_back(kPostToolUseFailure);
    return v;
  }();
  static const std::vector<std::string_view> kCodex = [] {
    std::vector<std::string_view> v = Installed();
    std::erase(v, kNotification);
    return v;
  }();
  if (runtime == "claude_code") return kClaude;
  if (runtime == "codex") return kCodex;
  return Installed();
}

// Hyphens and letter case are ignored: "Pre-Tool" folds to "pretool" and gives kPreToolUse. The
// match is on the whole name, not a prefix, and the returned view refers to a constant, not to the
// argument.
std::optional<std::string_view> CanonicalName(std::string_view name) {
  std::string folded = ToLower(ReplaceAll(name, "-", ""));
  for (std::string_view n : Installed())
    if (folded == ToLower(n)) return n;
  // Needs its own test because Installed() does not hold this event.
  if (folded == ToLower(kPostToolUseFailure)) return kPostToolUseFailure;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kShort = {{
      {"pretool", kPreToolUse},
      {"posttool", kPostToolUse},
      {"userprompt", kUserPromptSubmit},
  }};
  for (const auto& [s, full] : kShort)
    if (folded == s) return full;
  return std::nullopt;
}

bool UnrecordedRuntimeEvent(std::string_view name) {
  // Entries must be lower case without hyphens, since they are compared with the folded name.
  static constexpr std::array<std::string_view, 14> kOthers = {
      "precompact",         "postcompact",     "subagentstart",    "permissionrequest",
      "instructionsloaded", "premodelrequest", "postmodelrequest", "posttoolbatch",
      "configchange",       "worktreecreate",  "worktreeremove",   "teammateidle",
      "taskcompleted",      "elicitation"};
  const std::string folded = ToLower(ReplaceAll(name, "-", ""));
  for (std::string_view n : kOthers)
    if (folded == n) return true;
  return false;
}

// Build compares with kPostToolUse itself, so a failure event passed under its own name gets
// neither the commit check nor a brief there.
std::string_view TakenAs(std::string_view event) {
  return event == kPostToolUseFailure ? kPostToolUse : event;
}

Result<Payload> ParsePayload(std::string_view bytes) {
  if (bytes.size() > kMaxPayload) bytes = bytes.substr(0, kMaxPayload);
  KESH_ASSIGN_OR_RETURN(json::Document doc, json::Document::Parse(bytes));
  // Tested before decoding so that the error names the kind of value found.
  if (!doc.root().IsObject())
    return Fail(Code::kInvalidArgument, "json: cannot unmarshal " +
                                            std::string(doc.root().KindName()) +
                                            " into Go value of type hooks.Payload");
  Payload p;
  KESH_TRY(json::DecodeValue(doc.root(), p));
  return p;
}

// Stops as soon as the first JSON value is complete, so a writer that keeps the pipe open does not
// hold up the hook. For a bare literal it reads on to the end of input or the size limit.
Result<Payload> ReadPayload(int fd) {
  std::string buf;
  ValueEnd end;
  char chunk[16384];
  while (buf.size() < kMaxPayload) {
    // Asks for no more than the room left, so buf cannot grow past kMaxPayload.
    size_t want = std::min(sizeof chunk, kMaxPayload - buf.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      // A signal arrived before any data; the read is simply repeated.
      if (errno == EINTR) continue;
      return Fail(PathError("read", "/dev/stdin", errno));
    }
    if (n == 0) break;
    std::string_view got(chunk, static_cast<size_t>(n));
    buf.append(got);
    // Feeds just the new bytes, so the buffer is not scanned again for each chunk.
    if (end.Feed(got)) break;
  }
  return ParsePayload(buf);
}

// The limit counts bytes. A text of exactly kTextCut bytes is returned unchanged, without the
// ellipsis.
std::string CutText(std::string_view s) {
  if (s.size() <= kTextCut) return std::string(s);
  std::string out(s.substr(0, kTextCut));
  out.append(kEllipsis);
  return out;
}

// An unset variable, a blank one and one that is not a plan ID all give the empty string.
std::string PlanFromEnv(const platform::EnvLookup& env) {
  auto v = env("KESH_PLAN");
  if (!v) return "";
  std::string_view id = TrimSpace(*v);
  return work::IsPlanID(id) ? std::string(id) : "";
}

// A variable holding nothing but blanks counts as unset.
bool SpawnedByKesh(const platform::EnvLookup& env) {
  auto v = env("KESH_SPAWNED_BY");
  return v && !TrimSpace(*v).empty();
}

bool SpawnedByKesh() { return SpawnedByKesh(platform::ProcessEnv()); }

Event Build(std::string_view event, std::string_view runtime, const Payload& p, Time now,
            const BuildContext& ctx) {
  Event ev;
  ev.event = std::string(event);
  ev.runtime = runtime.empty() ? "claude_code" : std::string(runtime);
  ev.at = now;
  // A function set in the context takes the place of the environment check; runtime_proc and
  // resolve work the same way further down.
  ev.ours = ctx.spawned_by_kesh ? ctx.spawned_by_kesh() : SpawnedByKesh(ctx.env);
  ev.session_id = p.session_id;
  ev.transcript_path = p.transcript_path;
  ev.cwd = p.cwd;
  ev.source = p.source;
  ev.reason = p.reason;
  ev.model = p.model;
  ev.tool_name = p.tool_name;
  ev.tool_use_id = p.tool_use_id;
  ev.notification_type = p.notification_type;
  ev.question = p.message;

  // Claude Code ends a compaction with a SubagentStop of no type whose
  // agent transcript is never written: no sub-agent ran.
  const bool compaction =
      event == kSubagentStop && p.agent_type.empty() && !PathExists(p.agent_transcript_path);
  // For a compaction the thread fields stay empty, and that also turns off the waiting check
  // below, which tests thread_id.
  if (!p.agent_id.empty() && !compaction) {
    ev.thread_id = p.agent_id;
    ev.thread_type = p.agent_type;
    ev.thread_transcript_ref = p.agent_transcript_path;
  }

  // Names are gathered for the main session alone; a payload with an agent_id is passed over.
  if (event == kStop && p.agent_id.empty() && !p.background_tasks.empty())
    ev.background_tasks = TaskNames(p.background_tasks.bytes);

  if (event == kSubagentStop && !ev.thread_id.empty()) {
    auto running = RunningTaskIDs(p.background_tasks.bytes, p.agent_id);
    // With no running tasks the agent's transcript is not looked at.
    if (!running.empty()) {
      Waiting w = WaitingOn(p.agent_transcript_path, running);
      ev.waiting_on = std::move(w.on);
      ev.waiting_via = std::move(w.via);
      ev.waiting_cut = w.cut;
    }
  }

  // Tests the event name alone, so it also runs for a compaction.
  if (event == kStop || event == kSubagentStop) {
    SessionTasks t = SessionRunning(p.background_tasks.bytes);
    ev.running = std::move(t.ids);
    ev.running_read = t.read;
  }

  // Only a raw input holding "commit" is decoded at all: most tool calls
  // are not commits and the hook must stay cheap.
  if (event == kPostToolUse && IsShell(p.tool_name) &&
      p.tool_input.bytes.find("commit") != std::string::npos)
    ev.git_commit = ShellCommitted(p.tool_input);

  if ((event == kPreToolUse || event == kPostToolUse) &&
      (p.tool_name == "Agent" || p.tool_name == "Task") && !p.tool_input.empty()) {
    if (auto in = json::Decode<LaunchInput>(p.tool_input.bytes)) {
      // The description is preferred as the shorter account of the task, with the prompt as
      // fallback when it is empty.
      ev.brief = CutText(TrimSpace(in->description.empty() ? in->prompt : in->description));
      ev.subagent_type = in->subagent_type;
    }
  }

  // Codex launches its sub-agents with spawn_agent; the task is its message.
  if ((event == kPreToolUse || event == kPostToolUse) && p.tool_name == "spawn_agent" &&
      !p.tool_input.empty()) {
    if (auto in = json::Decode<SpawnInput>(p.tool_input.bytes))
      ev.brief = CutText(TrimSpace(in->message));
  }

  // Done before the tool runs, while the questions are still open.
  if (event == kPreToolUse && p.tool_name == "AskUserQuestion") AddQuestions(ev, p.tool_input);

  // Finding the runtime process and resolving the binding happen at session start alone; for other
  // events pid and bind keep their defaults.
  if (event == kSessionStart) {
    RuntimeProcess proc = ctx.runtime_proc ? ctx.runtime_proc() : RuntimeProc();
    ev.pid = proc.pid;
    ev.runtime_exe = proc.exe;
    ev.runtime_env = RuntimeEnv(ctx.env);
    // Without an agent_id the type describes the session's own agent. With one it belongs to a
    // sub-agent and must not steer the session's binding.
    std::string_view runtime_agent = p.agent_id.empty() ? std::string_view(p.agent_type) : "";
    Bind bind = ctx.resolve ? ctx.resolve(p.cwd, runtime_agent, p.transcript_path)
                            : ResolveWith(p.cwd, runtime_agent, p.transcript_path, ctx.env);
    // Must follow the resolver, because it overwrites whatever plan that returned. Without a valid
    // KESH_PLAN the plan becomes empty.
    bind.Plan = PlanFromEnv(ctx.env);
    ev.bind = std::move(bind);
  }
  return ev;
}

// A kind, when given, decides alone and the text is ignored. The text is consulted only for an
// empty kind.
NotificationClass ClassifyNotification(std::string_view kind, std::string_view text) {
  struct Row {
    std::string_view kind;
    NotificationClass cls;
  };
  // Kinds are compared exactly, with no trimming or case folding.
  static constexpr Row kKinds[] = {
      {"elicitation_dialog", NotificationClass::kNeedsInput},
      {"elicitation_url_dialog", NotificationClass::kNeedsInput},
      {"agent_needs_input", NotificationClass::kNeedsInput},
      {"permission_prompt", NotificationClass::kPermission},
      {"worker_permission_prompt", NotificationClass::kPermission},
      {"idle_prompt", NotificationClass::kInfo},
      {"auth_success", NotificationClass::kInfo},
      {"agent_completed", NotificationClass::kInfo},
      {"push_notification", NotificationClass::kInfo},
      {"computer_use_enter", NotificationClass::kInfo},
      {"computer_use_exit", NotificationClass::kInfo},
      {"quota_auto_resume_fired", NotificationClass::kInfo},
      {"quota_auto_resume_stale", NotificationClass::kInfo},
      {"quota_auto_resume_disabled", NotificationClass::kInfo},
      {"model_refusal_fallback", NotificationClass::kInfo},
      {"elicitation_complete", NotificationClass::kInfo},
      {"elicitation_response", NotificationClass::kInfo},
  };
  if (!kind.empty()) {
    for (const Row& r : kKinds)
      if (r.kind == kind) return r.cls;
    // An unknown kind is treated as needing input, so a new one is brought to the user's notice
    // rather than passed off as information.
    return NotificationClass::kNeedsInput;
  }
  std::string_view t = TrimSpace(text);
  // This sentence must match in full, while the permission phrases below may stand anywhere in the
  // text. Any other text, even a blank one, counts as needing input.
  if (t == "Claude is waiting for your input") return NotificationClass::kInfo;
  for (std::string_view phrase :
       {"needs your permission", " needs permission for ", " needs network access to "})
    if (t.find(phrase) != std::string_view::npos) return NotificationClass::kPermission;
  return NotificationClass::kNeedsInput;
}

}  // namespace kesh::hooks
