#include "hooks/reminders.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "hooks/claims.h"
#include "hooks/doors.h"
#include "hooks/internal/notefile.h"

namespace kesh::hooks {

const std::string_view kPlanReminderText =
    "Kesh: this run has worked for 10 minutes with no plan, so the app shows no checklist for "
    "it. Declare one with `kesh step --plan` (one part per line: a short key, then words), or "
    "put a <kesh-plan> block, each tag at the start of a line, in the plan page you announce.";
const std::string_view kExploreReminderText =
    "Kesh: this wrenfold session has worked for 2 minutes without an exploration round, so it "
    "does not show under Explorations. Before discussing the idea, call explore open (a new "
    "idea) or pick the exploration, then explore round.";

namespace {

struct ExploreInput {
  std::string action;
};
KESH_JSON_RECORD(ExploreInput, KESH_F(action, "action"));

std::string FolderIn(const std::string& state_dir, std::string_view name) {
  return state_dir.empty() ? "" : path::Join(state_dir, name);
}

// The key a PostToolUse reminder speaks to, when the gate is open: a call
// through its own reporting door is never answered with the reminder about
// that report.
std::optional<std::string> ReminderGate(std::string_view event, const Payload& payload,
                                        bool at_door) {
  if (event != kPostToolUse || at_door) return std::nullopt;
  const std::string& key = payload.agent_id.empty() ? payload.session_id : payload.agent_id;
  if (SafeSessionID(key).empty()) return std::nullopt;
  return key;
}

using SessionPathFn = std::string (*)(const std::string&, std::string_view, std::string_view);

NotePathFn PathsOf(SessionPathFn fn, const std::string& state_dir, std::string_view key) {
  return [fn, &state_dir, key](std::string_view state) { return fn(state_dir, key, state); };
}

// A plan or explore note: only ever the main session's.
std::string SpeakStagedNote(SessionPathFn fn, std::string_view words, const std::string& state_dir,
                            std::string_view event, const Payload& payload, bool at_door) {
  if (!payload.agent_id.empty() || payload.session_id.empty()) return "";
  NotePathFn path_of = PathsOf(fn, state_dir, payload.session_id);
  if (event == kPostToolUse) {
    if (ReminderGate(event, payload, at_door) && RenameNote(path_of, kNoteDue, kNoteSaid1))
      return std::string(words);
    return "";
  }
  if (event == kSessionStart && payload.source == "compact") {
    // After a compaction the model has lost what it was told: once more.
    if (RenameNote(path_of, kNoteSaid1, kNoteSaid2) || RenameNote(path_of, kNoteDue, kNoteSaid1))
      return std::string(words);
  }
  return "";
}

}  // namespace

const std::vector<std::string_view>& PlanNoteStates() {
  static const std::vector<std::string_view> kStates = {kNoteDue, kNoteSaid1, kNoteSaid2};
  return kStates;
}

const std::vector<std::string_view>& ExploreNoteStates() { return PlanNoteStates(); }

std::string PlanReminderDir(const std::string& state_dir) {
  return FolderIn(state_dir, kPlanRemindersDir);
}
std::string ETAReminderDir(const std::string& state_dir) {
  return FolderIn(state_dir, kETARemindersDir);
}
std::string ExploreReminderDir(const std::string& state_dir) {
  return FolderIn(state_dir, kExploreRemindersDir);
}

std::string ReminderPath(const std::string& dir, std::string_view key, std::string_view state) {
  std::string safe = SafeSessionID(key);
  if (dir.empty() || safe.empty()) return "";
  return path::Join(dir, safe + "." + std::string(state));
}

std::string PlanReminderPath(const std::string& state_dir, std::string_view session_id,
                             std::string_view state) {
  return ReminderPath(PlanReminderDir(state_dir), session_id, state);
}
std::string ExploreReminderPath(const std::string& state_dir, std::string_view session_id,
                                std::string_view state) {
  return ReminderPath(ExploreReminderDir(state_dir), session_id, state);
}
std::string ETAReminderPath(const std::string& state_dir, std::string_view key,
                            std::string_view state) {
  return ReminderPath(ETAReminderDir(state_dir), key, state);
}

bool RenameNote(const NotePathFn& path_of, std::string_view from, std::string_view to) {
  std::string src = path_of(from);
  return !src.empty() && internal::RenameFile(src, path_of(to));
}

std::string ETAReminderWords(const ETANote& n) {
  if (n.Kind == "past") {
    if (n.Launcher)
      return "Kesh: the ETA you gave for the step of run " + n.Run + " (" + n.Word +
             ") has passed. Give a new one with `kesh step --for " + n.Run +
             " --eta HH:MM` (or the step tool's `eta` and `for`) — or say what it is on now.";
    return "Kesh: the ETA you gave for this step (" + n.Word +
           ") has passed. Give a new one with `kesh step --eta HH:MM` (or the step tool's "
           "`eta`) — or say what you are on now.";
  }
  if (n.Kind == "missing") {
    if (n.Launcher)
      return "Kesh: you said run " + n.Run + " is on '" + n.Step + "' at " + n.StepWord +
             " with no ETA. Say by when with `kesh step --for " + n.Run + " --eta HH:MM`.";
    return "Kesh: you said you are on '" + n.Step + "' at " + n.StepWord +
           " with no ETA. Say by when with `kesh step --eta HH:MM`.";
  }
  return "";
}

std::string SpeakETAReminder(const std::string& state_dir, std::string_view event,
                             const Payload& payload, bool at_door,
                             const ETASpeakObserver& observe) {
  std::optional<std::string> key = ReminderGate(event, payload, at_door);
  if (!key) return "";
  const std::string due = ETAReminderPath(state_dir, *key, kNoteDue);
  const std::string said = ETAReminderPath(state_dir, *key, kNoteSaid);
  std::optional<std::string> bytes = internal::ReadNote(due);
  if (!bytes) return "";
  if (observe) observe("read");
  // Another hook call of the session that renamed it first has spoken it.
  if (!internal::RenameFile(due, said)) return "";
  if (observe) observe("renamed");
  if (std::optional<std::string> again = internal::ReadNote(said)) bytes = std::move(again);
  Result<std::vector<ETANote>> notes = json::Decode<std::vector<ETANote>>(*bytes);
  if (!notes) return "";
  std::vector<std::string> lines;
  for (const ETANote& n : *notes) {
    if (n.Said) continue;
    std::string words = ETAReminderWords(n);
    if (!words.empty()) lines.push_back(std::move(words));
  }
  return Join(lines, "\n");
}

void SilenceExploreReminder(const std::string& state_dir, const Payload& payload) {
  if (!payload.agent_id.empty() || payload.session_id.empty() ||
      !IsKeshTool(payload.tool_name, kDoorExplore))
    return;
  ExploreInput in;
  if (!json::DecodeInto(payload.tool_input.bytes, in)) return;
  if (in.action != "open" && in.action != "round") return;
  NotePathFn path_of = PathsOf(&ExploreReminderPath, state_dir, payload.session_id);
  if (!RenameNote(path_of, kNoteDue, kNoteSaid2)) RenameNote(path_of, kNoteSaid1, kNoteSaid2);
}

std::string SpeakReminders(const std::string& state_dir, std::string_view event,
                           const Payload& payload) {
  bool at_door = false, at_explore = false;
  if (event == kPostToolUse) {
    for (const DoorRow* d : SubagentDoors(payload.tool_name, payload.tool_input.bytes)) {
      at_door = at_door || d->Door == kDoorStep || d->Door == kDoorAnnounce;
      at_explore = at_explore || d->Door == kDoorExplore;
    }
  }
  at_explore = at_explore || at_door;
  if (at_explore) SilenceExploreReminder(state_dir, payload);
  std::vector<std::string> parts = {
      SpeakStagedNote(&PlanReminderPath, kPlanReminderText, state_dir, event, payload, at_door),
      SpeakETAReminder(state_dir, event, payload, at_door),
      SpeakStagedNote(&ExploreReminderPath, kExploreReminderText, state_dir, event, payload,
                      at_explore),
  };
  std::erase_if(parts, [](const std::string& s) { return s.empty(); });
  return Join(parts, "\n");
}

}  // namespace kesh::hooks
