#pragma once
// Staged reminders: the daemon cannot write into a session's context, so it
// stages a note file for the session (a run without a plan, an ETA passed or
// never given, a wrenfold session without an exploration round) and the
// session's next suitable hook call speaks it into the hook answer and marks
// it said by renaming the file. The speaking side the hook verb calls lives
// here, with the paths and note shapes both sides share; the daemon's
// writers are the engine's (engine/reminder_notes.h).
//
// No lock is taken: the rename out of "due" (or "said-1") is the claim, so
// of two hook calls exactly one speaks a note. Speaking never lists a folder
// and reports no error. Safe to run from many processes at once.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "hooks/event.h"

namespace kesh::hooks {

inline constexpr std::string_view kPlanRemindersDir = "plan-reminders";
inline constexpr std::string_view kETARemindersDir = "eta-reminders";
inline constexpr std::string_view kExploreRemindersDir = "explore-reminders";

// The states of a plan or explore note, in order.
inline constexpr std::string_view kNoteDue = "due";
inline constexpr std::string_view kNoteSaid1 = "said-1";
inline constexpr std::string_view kNoteSaid2 = "said-2";
// The states of an ETA note besides "due".
inline constexpr std::string_view kNoteSaid = "said";
inline constexpr std::string_view kNoteAside = "aside";
inline constexpr std::string_view kNoteTmp = "tmp";

const std::vector<std::string_view>& PlanNoteStates();
const std::vector<std::string_view>& ExploreNoteStates();

// The fixed sentences.
extern const std::string_view kPlanReminderText;
extern const std::string_view kExploreReminderText;

// One ETA reminder; Kind, Word, Step, StepWord and Sig come from the ETA
// words, Run, Launcher and Said from the writer.
struct ETANote {
  std::string Run;
  std::string Kind;  // "past" or "missing"
  std::string Word;
  std::string Step;
  std::string StepWord;
  bool Launcher = false;  // speaks to the session that launched the run
  std::string Sig;
  bool Said = false;
};
KESH_JSON_RECORD(ETANote, KESH_F(Run, "run"), KESH_F(Kind, "kind"),
                 KESH_F(Word, "word", json::kOmitEmpty), KESH_F(Step, "step", json::kOmitEmpty),
                 KESH_F(StepWord, "step_word", json::kOmitEmpty),
                 KESH_F(Launcher, "launcher", json::kOmitEmpty), KESH_F(Sig, "sig"),
                 KESH_F(Said, "said", json::kOmitEmpty));

// The three folders; "" when the state folder is empty.
std::string PlanReminderDir(const std::string& state_dir);
std::string ETAReminderDir(const std::string& state_dir);
std::string ExploreReminderDir(const std::string& state_dir);

// "<folder>/<SafeSessionID(key)>.<state>"; "" when the folder or the safe
// key is empty.
std::string ReminderPath(const std::string& dir, std::string_view key, std::string_view state);
// Plan and explore notes are keyed by the main session's runtime id; ETA
// notes by the sub-agent id for a sub-agent, else the session id.
std::string PlanReminderPath(const std::string& state_dir, std::string_view session_id,
                             std::string_view state);
std::string ExploreReminderPath(const std::string& state_dir, std::string_view session_id,
                                std::string_view state);
std::string ETAReminderPath(const std::string& state_dir, std::string_view key,
                            std::string_view state);

// Renames the note of state `from` to state `to` (replacing it); false when
// the first path is empty or the rename fails.
using NotePathFn = std::function<std::string(std::string_view state)>;
bool RenameNote(const NotePathFn& path_of, std::string_view from, std::string_view to);

// The reminders of one hook call, joined by "\n": the plan sentence, the ETA
// sentences, the explore sentence. "" when none is due.
std::string SpeakReminders(const std::string& state_dir, std::string_view event,
                           const Payload& payload);

// Called with "read" after the due ETA note was read and "renamed" after it
// was marked said; tests use it to force the race.
using ETASpeakObserver = std::function<void(std::string_view stage)>;
std::string SpeakETAReminder(const std::string& state_dir, std::string_view event,
                             const Payload& payload, bool at_door,
                             const ETASpeakObserver& observe = {});
// At a call of the explore tool with action "open" or "round": the explore
// note becomes said-2 unspoken.
void SilenceExploreReminder(const std::string& state_dir, const Payload& payload);

// The sentence of one ETA note; "" for a kind that says nothing.
std::string ETAReminderWords(const ETANote& note);

}  // namespace kesh::hooks
