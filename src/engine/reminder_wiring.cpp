// The engine's side of the reminder notes: each build's due set handed to
// the daemon's one writer.
#include <cstdio>

#include "engine/engine.h"

#include "base/log.h"
#include "engine/reminder_notes.h"

namespace kesh::engine {

void ReminderNotesState::Stop() {
  std::function<void()> s;
  {
    kesh::MutexLock lock(mu);
    s = stop;
  }
  if (s) s();
}

namespace {

reminderNotes& reminderWriterOf(ReminderNotesState& st, const std::string& state_dir, const Clock& clock) {
  kesh::MutexLock lock(st.mu);
  if (!st.writer) {
    st.writer = std::make_unique<reminderNotes>(
        state_dir, [&clock] { return clock.Now(); },
        [](std::string_view line) { kesh::Log(line); });
  }
  return *st.writer;
}

}  // namespace

void EngineNotes::unlockAfterBuild() {
  ReminderNotesState& st = states_.Of<ReminderNotesState>();
  std::optional<noteDueSet> due = std::move(st.due);
  st.due.reset();
  if (!due) return;
  const bool daemon = e_.FastPath().AwaitFirstBuildShared() != nullptr;
  // A one-time engine of a terminal command never writes notes.
  if (!daemon) return;
  // Handed over under mu_, so a later build's set always lands after this one.
  reminderWriterOf(st, e_.StateDir(), e_.clock()).handOver(std::move(*due));
}

int EngineNotes::SweepReminders() {
  const std::string& dir = e_.StateDir();
  return reminderWriterOf(states_.Of<ReminderNotesState>(), dir, e_.clock()).SweepReminders();
}

std::function<void()> EngineNotes::StartPlanNotes() {
  const std::string& dir = e_.StateDir();
  ReminderNotesState& st = states_.Of<ReminderNotesState>();
  reminderNotes& w = reminderWriterOf(st, dir, e_.clock());
  kesh::MutexLock lock(st.mu);
  if (!st.stop) st.stop = w.StartPlanNotes();
  return st.stop;
}

}  // namespace kesh::engine
