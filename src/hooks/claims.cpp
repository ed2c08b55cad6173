/*
 * Keeps small JSON notes on disk that say which sub-agent made a tool call, so that a later step
 * can find them by session, door and call. NoteSubagentClaim writes them before the tool runs, the
 * Fresh and Peek functions look without consuming, the Take functions consume a note by renaming
 * it, and ClearLeftoverNotes removes a call's remaining ones afterwards. The file names carry the
 * lookup keys, so writers and readers must build them with the same helpers. A note that cannot be
 * written or read simply counts as absent.
 */
#include "hooks/claims.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "hooks/doors.h"
#include "hooks/internal/notefile.h"

namespace kesh::hooks {
namespace {

using internal::ListDir;
using internal::RemoveFile;

constexpr size_t kSafeIDBytes = 128;

std::string ClaimsDir(const std::string& state_dir) { return path::Join(state_dir, kClaimsDir); }

// "" when the state folder or the safe id is empty.
std::string SessionStem(const std::string& state_dir, std::string_view session_id) {
  // An id made up only of dropped characters, such as "../", becomes empty and yields no path at
  // all.
  std::string safe = SafeSessionID(session_id);
  if (state_dir.empty() || safe.empty()) return "";
  return path::Join(ClaimsDir(state_dir), safe);
}

// The result is a full path up to and including a dot. That last dot ends the door's name, so a
// search for door a does not match the notes of door ab.
std::string CallNotePrefix(const std::string& state_dir, std::string_view session_id,
                           std::string_view door) {
  std::string stem = SessionStem(state_dir, session_id);
  if (stem.empty() || door.empty()) return "";
  return stem + "." + std::string(door) + ".";
}

// Padded to three digits so that name order follows call order: 7 gives 007 and sorts before 010.
// From 1000 on the number is written as it is.
std::string Ordinal(int n) {
  std::string s = Itoa(n);
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  return s;
}

// Best effort: the caller is not told of a failure. The bytes go to a .tmp file beside the target
// first, and since that name does not end in .json, CallNoteFiles passes over it.
void WriteNote(const std::string& path, const SubagentClaim& note) {
  Result<std::string> bytes = json::Encode(note);
  if (!bytes || !internal::MakeNoteDir(path::Dir(path))) return;
  (void)internal::WriteThroughTmp(path + ".tmp", path, *bytes, 0600);
}

// A note without a time reads as none.
std::optional<SubagentClaim> ReadClaim(const std::string& path) {
  std::optional<std::string> bytes = internal::ReadNote(path);
  if (!bytes) return std::nullopt;
  Result<SubagentClaim> note = json::Decode<SubagentClaim>(*bytes);
  if (!note || IsZero(note->at)) return std::nullopt;
  return std::move(*note);
}

// The limit is inclusive: a note exactly max old still counts.
bool WithinAge(const SubagentClaim& note, Time now, Duration max) { return now - note.at <= max; }

// A note past kFreshClaim is deleted on the way, so looking can change the folder. A file that
// does not read is left where it is.
std::optional<SubagentClaim> FreshNote(const std::string& path, Time now) {
  if (path.empty()) return std::nullopt;
  std::optional<SubagentClaim> note = ReadClaim(path);
  if (!note) return std::nullopt;
  if (WithinAge(*note, now, kFreshClaim)) return note;
  RemoveFile(path);
  return std::nullopt;
}

// The door's call notes, as full paths in name order.
std::vector<std::string> CallNoteFiles(const std::string& state_dir, std::string_view session_id,
                                       std::string_view door) {
  std::vector<std::string> files;
  std::string prefix = CallNotePrefix(state_dir, session_id, door);
  if (prefix.empty()) return files;
  const std::string dir = ClaimsDir(state_dir);
  // Cuts the folder and its slash: with dir /s/claims (9 characters) and prefix /s/claims/abc.d.,
  // dropping 10 characters leaves abc.d. to compare with entry names.
  const std::string name_prefix = prefix.substr(dir.size() + 1);
  for (const internal::DirEntry& e : ListDir(dir)) {
    // The .json test also leaves out notes being written (.tmp) and notes already claimed by a
    // rename (.taken-).
    if (e.is_dir || !HasPrefix(e.name, name_prefix) || !HasSuffix(e.name, ".json")) continue;
    files.push_back(path::Join(dir, e.name));
  }
  return files;
}

// The paths a call with one tool use id may have used: ordinals 1..n and the
// form without ordinal. None when the safe tool use id is empty.
std::vector<std::string> CallNoteFilesFor(const std::string& state_dir,
                                          std::string_view session_id, std::string_view door,
                                          std::string_view tool_use_id, int n) {
  std::vector<std::string> files;
  std::string prefix = CallNotePrefix(state_dir, session_id, door);
  std::string call = SafeSessionID(tool_use_id);
  if (prefix.empty() || call.empty()) return files;
  // For call c1 and n = 2 the names end in c1-001.json, c1-002.json and c1.json. These are
  // candidates only; some may not exist.
  for (int i = 1; i <= n; ++i) files.push_back(prefix + call + "-" + Ordinal(i) + ".json");
  files.push_back(prefix + call + ".json");
  return files;
}

// Removes the door's call notes that do not read or are too old.
void SweepCallNotes(const std::vector<std::string>& files, Time now) {
  for (const std::string& f : files) {
    std::optional<SubagentClaim> note = ReadClaim(f);
    if (!note || !WithinAge(*note, now, kCallNoteMaxAge)) RemoveFile(f);
  }
}

// Works in two steps: first drop what is unreadable or older than kCallNoteMaxAge, then try to
// claim the rest from the oldest on. A taker that loses a race moves on to the next candidate
// instead of giving up.
std::optional<SubagentClaim> TakeOldest(const std::vector<std::string>& files, Time now) {
  struct Candidate {
    Time at;
    std::string path;
  };
  std::vector<Candidate> candidates;
  for (const std::string& f : files) {
    std::optional<SubagentClaim> note = ReadClaim(f);
    if (note && WithinAge(*note, now, kCallNoteMaxAge)) {
      candidates.push_back({note->at, f});
    } else {
      RemoveFile(f);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Notes written for one tool call share the same time, so ties are normal. The path then
    // decides, and its padded ordinal keeps them in call order.
    return a.at != b.at ? a.at < b.at : a.path < b.path;
  });
  for (const Candidate& c : candidates) {
    // The rename is the claim: of several takers exactly one moves the file,
    // and only what it reads after its own rename counts.
    std::string taken =
        c.path + ".taken-" + Itoa(::getpid()) + "-" + Itoa(UnixNano(kesh::Now()));
    // Failure means the file is no longer there to move, for instance because another taker was
    // first.
    if (!internal::RenameFile(c.path, taken)) continue;
    std::optional<SubagentClaim> note = ReadClaim(taken);
    // Removed whether or not it could be read, so no .taken- file is left behind.
    RemoveFile(taken);
    if (note) return note;
  }
  return std::nullopt;
}

}  // namespace

std::string Who(const std::optional<SubagentClaim>& note) { return note ? note->Who() : ""; }

// The id is cut to 128 bytes before filtering, so the result may be shorter. Neither a slash nor a
// dot passes: the name stays inside the claims folder, and the dots that separate session, door
// and call remain unambiguous.
std::string SafeSessionID(std::string_view id) {
  std::string out;
  for (char c : id.substr(0, std::min(id.size(), kSafeIDBytes))) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      out += c;
  }
  return out;
}

// One file per session, so a later claim replaces the earlier one, unlike call notes, which get a
// file each.
std::string ClaimNotePath(const std::string& state_dir, std::string_view session_id) {
  std::string stem = SessionStem(state_dir, session_id);
  return stem.empty() ? "" : stem + ".json";
}

std::string PinNotePath(const std::string& state_dir, std::string_view session_id) {
  std::string stem = SessionStem(state_dir, session_id);
  return stem.empty() ? "" : stem + ".pin.json";
}

std::string CallNotePath(const std::string& state_dir, std::string_view session_id,
                         std::string_view door, std::string_view tool_use_id, int ordinal,
                         Time now) {
  std::string prefix = CallNotePrefix(state_dir, session_id, door);
  if (prefix.empty()) return "";
  std::string call = SafeSessionID(tool_use_id);
  // Without a usable tool use id, time and process id keep the name distinct. CallNoteFilesFor
  // cannot rebuild such a name, so these notes are reached only by scanning the door's files.
  if (call.empty()) call = "t" + Itoa(UnixNano(now)) + "-" + Itoa(::getpid());
  return prefix + call + "-" + Ordinal(ordinal) + ".json";
}

void NoteSubagentClaim(const std::string& state_dir, std::string_view event,
                       const Payload& payload, Time now) {
  // Without an agent id there is no sub-agent to name, so such a call leaves no note.
  if (event != kPreToolUse || payload.agent_id.empty() || payload.session_id.empty()) return;
  // Ordinals count per door: a command that opens door a twice and door b once gets a-001, a-002
  // and b-001 as door and ordinal.
  std::map<std::string_view, int> per_door;
  std::set<std::string> written;
  // Copied into each note; TakeSubagentShellNote considers only notes where this is false, which
  // are those from Bash.
  const bool exact = payload.tool_name != "Bash";
  for (const DoorRow* door : SubagentDoors(payload.tool_name, payload.tool_input.bytes)) {
    std::vector<std::string> paths;
    if (door->PerCall)
      paths.push_back(CallNotePath(state_dir, payload.session_id, door->Door,
                                   payload.tool_use_id, ++per_door[door->Door], now));
    // A per-call door that also has Claim set gets both its call note and the session-wide note.
    if (!door->PerCall || door->Claim)
      paths.push_back(door->Door == kDoorPin ? PinNotePath(state_dir, payload.session_id)
                                             : ClaimNotePath(state_dir, payload.session_id));
    for (const std::string& p : paths) {
      // Several doors can lead to the same session-wide file. The first one writes it, so the
      // note's tool names the first door, not the last.
      if (p.empty() || !written.insert(p).second) continue;
      SubagentClaim note;
      note.session_id = payload.session_id;
      note.thread_id = payload.agent_id;
      note.thread_type = payload.agent_type;
      note.tool = std::string(door->Door);
      note.at = now;
      note.tool_use_id = payload.tool_use_id;
      note.exact = exact;
      WriteNote(p, note);
    }
  }
}

void ClearLeftoverNotes(const std::string& state_dir, std::string_view event,
                        const Payload& payload) {
  // The names to remove are rebuilt from the tool use id, so without a usable one there is nothing
  // to look for.
  if (event != kPostToolUse || payload.agent_id.empty() || payload.session_id.empty() ||
      SafeSessionID(payload.tool_use_id).empty())
    return;
  std::map<std::string_view, int> per_door;
  // Counts the doors again from the same tool name and input as the writer did. SubagentDoors must
  // give the same rows for both events, or the ordinals would not match the files. Session-wide
  // claim and pin notes are not touched here.
  for (const DoorRow* door : SubagentDoors(payload.tool_name, payload.tool_input.bytes))
    if (door->PerCall) ++per_door[door->Door];
  for (const auto& [door, n] : per_door) {
    for (const std::string& f :
         CallNoteFilesFor(state_dir, payload.session_id, door, payload.tool_use_id, n)) {
      std::optional<SubagentClaim> note = ReadClaim(f);
      // Only this sub-agent's own notes: another's may share the tool use id.
      if (note && note->thread_id == payload.agent_id) RemoveFile(f);
    }
  }
}

std::optional<SubagentClaim> FreshSubagentClaim(const std::string& state_dir,
                                                std::string_view native_session_id, Time now) {
  return FreshNote(ClaimNotePath(state_dir, native_session_id), now);
}

std::optional<SubagentClaim> FreshSubagentPin(const std::string& state_dir,
                                              std::string_view native_session_id, Time now) {
  return FreshNote(PinNotePath(state_dir, native_session_id), now);
}

// Nothing is removed, not even notes that are too old; they are just passed over, so a later take
// still finds the files as they were.
std::optional<SubagentClaim> PeekSubagentAnnounce(const std::string& state_dir,
                                                  std::string_view native_session_id, Time now) {
  std::optional<SubagentClaim> best;
  for (const std::string& f : CallNoteFiles(state_dir, native_session_id, kDoorAnnounce)) {
    std::optional<SubagentClaim> note = ReadClaim(f);
    if (!note || !WithinAge(*note, now, kCallNoteMaxAge)) continue;
    // The strict comparison keeps the first of equal times in name order, the same choice
    // TakeOldest makes.
    if (!best || note->at < best->at) best = std::move(note);
  }
  return best;
}

std::optional<SubagentClaim> TakeSubagentNote(const std::string& state_dir,
                                              std::string_view native_session_id,
                                              std::string_view door, Time now) {
  return TakeOldest(CallNoteFiles(state_dir, native_session_id, door), now);
}

// Scans all of the door's notes, deletes those that are unreadable or too old, and offers only
// inexact ones to TakeOldest. Fresh exact notes stay on disk.
std::optional<SubagentClaim> TakeSubagentShellNote(const std::string& state_dir,
                                                   std::string_view native_session_id,
                                                   std::string_view door, Time now) {
  std::vector<std::string> inexact;
  for (const std::string& f : CallNoteFiles(state_dir, native_session_id, door)) {
    std::optional<SubagentClaim> note = ReadClaim(f);
    if (!note || !WithinAge(*note, now, kCallNoteMaxAge)) {
      RemoveFile(f);
    } else if (!note->exact) {
      inexact.push_back(f);
    }
  }
  return TakeOldest(inexact, now);
}

// Looks only at ordinal 001 and the form without ordinal, so further notes of the same call are
// not taken. An empty safe tool use id gives no candidates and the result is nullopt.
std::optional<SubagentClaim> TakeSubagentNoteFor(const std::string& state_dir,
                                                 std::string_view native_session_id,
                                                 std::string_view door,
                                                 std::string_view tool_use_id, Time now) {
  std::optional<SubagentClaim> taken =
      TakeOldest(CallNoteFilesFor(state_dir, native_session_id, door, tool_use_id, 1), now);
  // Runs even when nothing was taken, so expired notes of the door's other calls are cleared too,
  // while fresh ones stay for their own takers.
  SweepCallNotes(CallNoteFiles(state_dir, native_session_id, door), now);
  return taken;
}

}  // namespace kesh::hooks
