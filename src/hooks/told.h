#pragma once
// Told notes: a copy of each message queued into a live Codex session, kept
// in <state>/told-notes/<thread>/ so the session's next PostToolUse hook can
// show it at once (Codex hands a queued message over only when a turn ends).
// The message's last line is "kesh-told:<id>"; when it arrives as a turn,
// the UserPromptSubmit hook settles the note and, if the copy was already
// shown, says not to act on it twice. SessionEnd removes the folder.
//
// A note moves pending -> due (queued) -> said (shown) by renames; the
// rename out of due is the claim, so of two hook calls exactly one shows a
// note. Safe to run from many processes at once; the hook side reports no
// error.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "hooks/event.h"

namespace kesh::hooks {

inline constexpr std::string_view kToldNotesDir = "told-notes";
inline constexpr std::string_view kToldMarker = "kesh-told:";
// A shown copy is kept this long after it was shown.
inline constexpr Duration kToldSaidKeep = 24 * kHour;

extern const std::string_view kToldPreface;
extern const std::string_view kToldAlreadyShown;

// "20260501T093000-000000123-a1b2c3": the UTC time to the second, its
// nanoseconds and 3 random bytes; ids sort in the order they were made.
std::string NewToldNoteID(Time now);

// The session's folder (by its Codex thread id); "" when the state folder or
// the safe thread id is empty.
std::string ToldNoteDir(const std::string& state_dir, std::string_view native);
// "<folder>/<SafeSessionID(id)>.<state>" for the states pending, due, said
// and tmp; "" when there is none.
std::string ToldNotePath(const std::string& state_dir, std::string_view native,
                         std::string_view id, std::string_view state);

// The transport's side. WriteToldNote writes the text as pending (through
// tmp, mode 0600, folders 0700); no path is no error. Errors: the first step
// that failed. Release marks it queued; Remove drops it when queueing
// failed. Both ignore failures.
[[nodiscard]] Status WriteToldNote(const std::string& state_dir, std::string_view native,
                                   std::string_view id, std::string_view text);
void ReleaseToldNote(const std::string& state_dir, std::string_view native, std::string_view id);
void RemoveToldNote(const std::string& state_dir, std::string_view native, std::string_view id);

// The hook's side, for the main session of a Codex session (empty agent_id):
// PostToolUse shows the due notes (and prunes said ones older than a day),
// UserPromptSubmit settles the notes its prompt names, SessionEnd removes
// the folder. The text for the hook answer, or "".
std::string SpeakToldNotes(const std::string& state_dir, std::string_view event,
                           const Payload& payload, Time now);

}  // namespace kesh::hooks
