#pragma once
// The icon memory: per repository and declared agent, when the agent's
// icon file was last seen on disk and since when it is gone, kept in
// icon-seen.json in the state folder, so an agent row can say that an icon
// it had is missing from this checkout (perhaps on another branch) and
// when the install wrote it. One memory belongs to one flow-chart scan:
// loaded at its start, saved at its end; not safe for concurrent use.

#include <map>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "base/zone.h"

namespace kesh::onboard {
struct Selection;
}

namespace kesh::places {

inline constexpr std::string_view kIconSeenFile = "icon-seen.json";

// A re-seen icon moves its last-seen time only after this long.
inline constexpr Duration kIconSeenStep = 60 * kSecond;

struct IconSeen {
  Time last_seen_at{};
  Time gone_since{};  // zero while the icon is on disk
  friend bool operator==(const IconSeen&, const IconSeen&) = default;
};
KESH_JSON_RECORD(IconSeen, KESH_F(last_seen_at, "last_seen_at", json::kTimeSeconds),
                 KESH_F(gone_since, "gone_since", json::kTimeSeconds, json::kOmitZero));

// canonical repository path -> agent name -> record.
using IconRepos = std::map<std::string, std::map<std::string, IconSeen>>;

struct IconSeenFile {
  int version = 1;
  IconRepos repos;
  friend bool operator==(const IconSeenFile&, const IconSeenFile&) = default;
};
KESH_JSON_RECORD(IconSeenFile, KESH_F(version, "version"),
                 KESH_F(repos, "repos", json::kOmitEmpty));

// canonical repository path -> agent name -> when the install last wrote
// its icon.
using IconWrites = std::map<std::string, std::map<std::string, Time>>;

class IconMemory {
 public:
  // An empty memory that reads and writes nothing.
  IconMemory() = default;

  // Notes whether the agent's icon is on disk in repo at now, and answers
  // the row's note: empty with the icon there, for an icon never seen, or
  // for an empty repo or agent; else IconGoneNote.
  std::string Witness(std::string_view repo, std::string_view agent, bool has_icon, Time now);
  // Writes icon-seen.json when something changed and there is a state
  // folder. An encoding or folder error keeps the memory dirty; a write
  // error is not reported.
  void Save();
  // The repository's canonical path (links resolved, a checkout folder at
  // its root), or the path itself when that is empty; remembered.
  const std::string& CanonRepo(const std::string& path);

  bool dirty() const { return dirty_; }
  const IconSeenFile& file() const { return file_; }
  // The zone the notes' clock words are written in; the local one unless a
  // test sets another.
  void SetZone(TimeZone zone) { zone_ = std::move(zone); }

 private:
  friend IconMemory LoadIconMemory(const std::string& state_dir);
  std::string state_dir_;
  IconSeenFile file_;
  bool dirty_ = false;
  IconWrites wrote_at_;
  std::map<std::string, std::string> canon_;
  TimeZone zone_;
};

// The memory of the state folder's icon-seen.json; a missing, unreadable
// or broken file gives an empty memory and is never reported. The install's
// icon writes come from the cached selection when it reads. An empty folder
// reads and writes nothing.
IconMemory LoadIconMemory(const std::string& state_dir);

// For each written repository, the latest write by "install-icons" of each
// agent's icon file (AgentOfIconPath).
IconWrites InstalledIconTimes(const onboard::Selection& selection);

// The agent of ".kesh/agents/<name>/icon.svg", exactly four parts; empty
// for any other path.
std::string AgentOfIconPath(std::string_view rel);

// "an icon was on disk at <last seen> and is gone from this checkout since
// <gone> — it may be on a branch", "; install wrote it at <installed>" when
// that is not zero, and ".".
std::string IconGoneNote(Time last_seen, Time gone, Time installed, Time now,
                         const TimeZone& zone = TimeZone());

// "09:05" when t falls on now's day in zone, else "09:05 on 3 Feb".
std::string ClockWord(Time t, Time now, const TimeZone& zone = TimeZone());

}  // namespace kesh::places
