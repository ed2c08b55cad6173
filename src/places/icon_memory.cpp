/*
 * Remembers when each agent's icon was last on disk in a repository and words the note for one
 * that has gone. LoadIconMemory fills the records from icon-seen.json and the install times from
 * the selection. Witness then compares each look with its record, updates it and builds the note
 * through IconGoneNote. Changes only set a dirty flag, so nothing reaches the disk until Save is
 * called.
 */
#include "places/icon_memory.h"

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "onboard/canonical.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"

namespace kesh::places {

namespace {

constexpr std::string_view kInstallIcons = "install-icons";
// icon-seen.json is small; anything bigger is not ours.
constexpr size_t kIconSeenMaxBytes = 4 << 20;

// Whole seconds match the precision the records are stored with, so a time compares equal before
// saving and after loading.
Time Seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

std::string ClockWord(Time t, Time now, const TimeZone& zone) {
  // Uses the offset in force at t rather than at now, so a time from before a clock change keeps
  // the local hour it had then.
  const int off = zone.OffsetAt(t);
  const Civil a = ToCivil(t, off);
  const Civil b = zone.CivilAt(now);
  // Compares local calendar days, not elapsed hours: 23:30 yesterday gets its date even when now
  // is 00:10.
  if (a.year == b.year && a.month == b.month && a.day == b.day) {
    return FormatLayout(t, "15:04", off);
  }
  return FormatLayout(t, "15:04 on 2 Jan", off);
}

std::string IconGoneNote(Time last_seen, Time gone, Time installed, Time now,
                         const TimeZone& zone) {
  std::string s = "an icon was on disk at " + ClockWord(last_seen, now, zone) +
                  " and is gone from this checkout since " + ClockWord(gone, now, zone) +
                  " — it may be on a branch";
  if (!IsZero(installed)) s += "; install wrote it at " + ClockWord(installed, now, zone);
  return s + ".";
}

std::string AgentOfIconPath(std::string_view rel) {
  const std::vector<std::string> parts = Split(rel, "/");
  if (parts.size() != 4 || parts[0] != ".kesh" || parts[1] != "agents" || parts[2].empty() ||
      parts[3] != "icon.svg") {
    return "";
  }
  return parts[2];
}

IconWrites InstalledIconTimes(const onboard::Selection& selection) {
  IconWrites out;
  for (const onboard::WrittenRepo& w : selection.written) {
    for (const onboard::WrittenFile& f : w.files) {
      if (f.by != kInstallIcons) continue;
      const std::string agent = AgentOfIconPath(f.path);
      if (agent.empty()) continue;
      // A new entry starts at the zero time and only a later write replaces it, so the order of
      // the files does not matter.
      Time& at = out[w.path][agent];
      if (f.at > at) at = f.at;
    }
  }
  return out;
}

IconMemory LoadIconMemory(const std::string& state_dir) {
  IconMemory m;
  m.state_dir_ = state_dir;
  if (state_dir.empty()) return m;
  const std::string p = path::Join(state_dir, kIconSeenFile);
  // Only a regular file of bounded size is read: a FIFO must not hang a scan.
  if (Result<std::string> text = ReadFileBoundedNoFollow(p, kIconSeenMaxBytes)) {
    // Only the records are taken over; the version in the file is not looked at, and Save writes
    // its own.
    if (Result<IconSeenFile> f = json::Decode<IconSeenFile>(*text)) m.file_.repos = f->repos;
  }
  if (auto sel = onboard::LoadSelectionCached(state_dir); sel && *sel) {
    m.wrote_at_ = InstalledIconTimes(**sel);
  }
  return m;
}

// The reference stays valid while more paths are added, because inserting into a std::map moves no
// entries and none are erased here.
const std::string& IconMemory::CanonRepo(const std::string& p) {
  auto it = canon_.find(p);
  if (it != canon_.end()) return it->second;
  std::string c = onboard::Canonical(p);
  if (c.empty()) c = p;
  return canon_.emplace(p, std::move(c)).first->second;
}

std::string IconMemory::Witness(std::string_view repo_in, std::string_view agent_in,
                                bool has_icon, Time now) {
  if (repo_in.empty() || agent_in.empty()) return "";
  const std::string repo = CanonRepo(std::string(repo_in));
  const std::string agent(agent_in);
  const Time t = Seconds(now);
  auto rit = file_.repos.find(repo);
  IconSeen* rec = nullptr;
  if (rit != file_.repos.end()) {
    auto ait = rit->second.find(agent);
    if (ait != rit->second.end()) rec = &ait->second;
  }
  if (has_icon) {
    // Writes for a new icon, one that came back, or a last-seen time at least kIconSeenStep old.
    // Last seen at 10:00:00, a look at 10:00:40 changes nothing, while one at 10:01:00.3 is cut to
    // 10:01:00 and moves it. Scans in quick succession thus leave the file alone.
    if (rec == nullptr || !IsZero(rec->gone_since) || t - rec->last_seen_at >= kIconSeenStep) {
      // Replaces the whole record, which also sets gone_since back to zero.
      file_.repos[repo][agent] = IconSeen{.last_seen_at = t};
      dirty_ = true;
    }
    return "";
  }
  // No record is made for an icon never seen, so an agent that never had one gets no note.
  if (rec == nullptr) return "";
  // Only the first look that misses the icon sets the moment; later ones keep it.
  if (IsZero(rec->gone_since)) {
    rec->gone_since = t;
    dirty_ = true;
  }
  Time installed{};
  if (auto w = wrote_at_.find(repo); w != wrote_at_.end()) {
    if (auto a = w->second.find(agent); a != w->second.end()) installed = a->second;
  }
  return IconGoneNote(rec->last_seen_at, rec->gone_since, installed, t, zone_);
}

void IconMemory::Save() {
  if (!dirty_ || state_dir_.empty()) return;
  file_.version = 1;
  Result<std::string> text = json::Encode(file_, json::Options::Indented("", "  "));
  // Returning here leaves dirty_ set, so a later Save tries again.
  if (!text) return;
  text->push_back('\n');
  // The state folder is private, as every folder the system keeps its state in.
  if (!MkdirAll(state_dir_, 0700)) return;
  (void)atomicfile::Write(path::Join(state_dir_, kIconSeenFile), *text, 0600);
  dirty_ = false;
}

}  // namespace kesh::places
