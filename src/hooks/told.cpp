/*
 * Stores each note as one file named by its id, with the state as its extension, so the folder is
 * all that processes share. The transport calls WriteToldNote, then ReleaseToldNote or
 * RemoveToldNote. SpeakToldNotes takes the hook events: PostToolUse goes to SpeakDue, which claims
 * and joins the due notes, and UserPromptSubmit goes to Settle, which deletes the notes its prompt
 * names.
 */
#include "hooks/told.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "hooks/claims.h"
#include "hooks/internal/notefile.h"
#include "hooks/reminders.h"

namespace kesh::hooks {

const std::string_view kToldPreface =
    "Kesh: this message was queued to you. Codex hands a queued message over only when a turn "
    "ends, so Kesh shows it to you now, to act on in this turn. Codex will also hand you the "
    "same message as a turn (same kesh-told line), or already has: it is one message — do not "
    "act on it twice.\n\n";
const std::string_view kToldAlreadyShown =
    "Kesh: the message that started this turn was already shown to you during an earlier turn "
    "(its kesh-told line names it). Do not act on it twice.";

namespace {

// These names are the file extensions. SpeakDue spells out ".due" and ".said" itself, so a change
// here must be made there too.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kDue = "due";
constexpr std::string_view kSaid = "said";
constexpr std::string_view kTmp = "tmp";

// Pads on the left with zeros and never cuts: 7 at width 2 gives "07", and 2026 at width 4 stays
// as it is.
void AppendPadded(std::string& out, int64_t v, size_t width) {
  std::string digits = std::to_string(v);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

Time ModTime(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Time{};
  return FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

void Touch(const std::string& path, Time now) {
  const int64_t ns = UnixNano(now);
  struct timespec ts[2];
  ts[0].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ns % 1'000'000'000;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

std::string SpeakDue(const std::string& dir, Time now) {
  std::vector<std::string> due;
  for (const internal::DirEntry& e : internal::ListDir(dir)) {
    if (e.is_dir) continue;
    if (HasSuffix(e.name, ".due")) {
      due.push_back(e.name.substr(0, e.name.size() - 4));
    } else if (HasSuffix(e.name, ".said")) {
      std::string p = path::Join(dir, e.name);
      // A copy exactly 24 hours old is still kept.
      if (now - ModTime(p) > kToldSaidKeep) internal::RemoveFile(p);
    }
  }
  // The listing is in name order, which is the order of the ids.
  std::vector<std::string> parts;
  for (const std::string& id : due) {
    const std::string said = path::Join(dir, id + ".said");
    // The rename comes before the read, so a note that another hook call has claimed or settled
    // since the listing is skipped.
    if (!internal::RenameFile(path::Join(dir, id + ".due"), said)) continue;
    // A rename keeps the old modification time. Without this the copy's age would count from its
    // writing, and a note that waited over a day would be pruned by the next call.
    Touch(said, now);
    std::optional<std::string> text = internal::ReadNote(said);
    if (!text) continue;
    std::string_view body = TrimSpace(*text);
    if (!body.empty()) parts.push_back(std::string(kToldPreface) + std::string(body));
  }
  return Join(parts, "\n\n");
}

std::string Settle(const std::string& state_dir, std::string_view native,
                   std::string_view prompt) {
  if (!Contains(prompt, kToldMarker)) return "";
  static const re2::RE2 kMarker("kesh-told:([A-Za-z0-9_-]+)");
  re2::StringPiece rest(prompt.data(), prompt.size());
  std::string id;
  bool shown = false;
  // Each match moves rest past itself, so "kesh-told:id-a kesh-told:nope" gives id-a, then nope,
  // which has no files and changes nothing.
  while (re2::RE2::FindAndConsume(&rest, kMarker, &id)) {
    // The states are removed in the order a note passes through them. If another process renames
    // due to said just before the removal here, the copy is still found under said below; if the
    // removal wins, that rename fails and nothing is shown.
    for (std::string_view state : {kPending, kDue}) {
      std::string p = ToldNotePath(state_dir, native, id, state);
      if (!p.empty()) internal::RemoveFile(p);
    }
    std::string said = ToldNotePath(state_dir, native, id, kSaid);
    // Removing the shown copy decides, once, that the sentence is due.
    if (!said.empty() && internal::RemoveFile(said)) shown = true;
  }
  return shown ? std::string(kToldAlreadyShown) : "";
}

}  // namespace

// For four-digit years the fields have fixed widths (8 + 1 + 6 + 1 + 9 + 1 + 6 = 32 characters),
// so comparing ids as text compares their times; the random tail decides only within one
// nanosecond.
std::string NewToldNoteID(Time now) {
  Civil c = ToCivil(now);
  std::string id;
  AppendPadded(id, c.year, 4);
  AppendPadded(id, c.month, 2);
  AppendPadded(id, c.day, 2);
  id += 'T';
  AppendPadded(id, c.hour, 2);
  AppendPadded(id, c.minute, 2);
  AppendPadded(id, c.second, 2);
  id += '-';
  AppendPadded(id, c.nanosecond, 9);
  id += '-';
  unsigned char b[3] = {0, 0, 0};
  // Three bytes never block and are never cut short once the pool is ready;
  // should the call fail, the nanoseconds still set the ids apart.
  while (::getrandom(b, sizeof b, 0) < 0 && errno == EINTR) {
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char x : b) {
    id += kHex[x >> 4];
    id += kHex[x & 0xf];
  }
  return id;
}

std::string ToldNoteDir(const std::string& state_dir, std::string_view native) {
  std::string safe = SafeSessionID(native);
  if (state_dir.empty() || safe.empty()) return "";
  return path::Join(state_dir, kToldNotesDir, safe);
}

std::string ToldNotePath(const std::string& state_dir, std::string_view native,
                         std::string_view id, std::string_view state) {
  return ReminderPath(ToldNoteDir(state_dir, native), id, state);
}

Status WriteToldNote(const std::string& state_dir, std::string_view native, std::string_view id,
                     std::string_view text) {
  const std::string pending = ToldNotePath(state_dir, native, id, kPending);
  if (pending.empty()) return Ok();
  KESH_TRY_WRAP(internal::MakeNoteDir(path::Dir(pending)), "hooks: writing a told note");
  KESH_TRY_WRAP(internal::WriteThroughTmp(ToldNotePath(state_dir, native, id, kTmp), pending,
                                          text, 0600),
                "hooks: writing a told note");
  return Ok();
}

void ReleaseToldNote(const std::string& state_dir, std::string_view native, std::string_view id) {
  RenameNote([&](std::string_view state) { return ToldNotePath(state_dir, native, id, state); },
             kPending, kDue);
}

void RemoveToldNote(const std::string& state_dir, std::string_view native, std::string_view id) {
  std::string p = ToldNotePath(state_dir, native, id, kPending);
  // Only the pending name is tried, so this has to come before ReleaseToldNote; a note already due
  // or said stays.
  if (!p.empty()) internal::RemoveFile(p);
}

std::string SpeakToldNotes(const std::string& state_dir, std::string_view event,
                           const Payload& payload, Time now) {
  // An agent's call stops here, so it can neither claim a note meant for the main session nor
  // clear the folder at its own SessionEnd.
  if (!payload.agent_id.empty()) return "";
  const std::string dir = ToldNoteDir(state_dir, payload.session_id);
  if (dir.empty()) return "";
  if (event == kPostToolUse) return SpeakDue(dir, now);
  if (event == kUserPromptSubmit) return Settle(state_dir, payload.session_id, payload.prompt);
  if (event == kSessionEnd) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return "";
}

}  // namespace kesh::hooks
