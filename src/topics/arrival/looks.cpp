/*
 * Keeps one last-look mark per key in memory and in a JSON file, and moves a mark forward when a
 * look arrives. Looked is the centre: it gets the marks through marksLocked, which loads the file
 * once, then refuses, keeps or moves the mark and saves the whole map. A file that could not be
 * read sets looksUnread, and Looked must move that file aside before its first save, or the save
 * would replace it. Memory changes before the disk does, so a failed save still leaves the new
 * mark in force.
 */
#include "topics/arrival/looks.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"

namespace kesh::topics::arrival {

struct lastLook {
  std::string key;
  Time looked_at;
};
KESH_JSON_RECORD(lastLook, KESH_F(key, "key"), KESH_F(looked_at, "looked_at", json::kTimeSeconds));

namespace {

constexpr size_t kMaxFile = 4 << 20;
constexpr Duration kFirstMarkReach = 30 * 24 * kHour;

std::string FilePath(const std::string& dir) { return dir + "/" + std::string(kLastLookFile); }

// Marks are stored in whole seconds, so cutting the fraction early makes the mark in memory equal
// the one read back later.
Time WholeSeconds(Time t) { return FromUnix(UnixSeconds(t)); }

// 20261214T233720Z
std::string Stamp(Time t) {
  std::string out;
  for (char c : FormatRFC3339(WholeSeconds(t))) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

}  // namespace

std::string MarkKey(std::string_view login, std::string_view name) {
  return std::string(login.empty() ? name : login);
}

Duration LookThreshold(Duration configured) { return configured <= Duration{} ? 30 * kMinute : configured; }

Result<lastLooks> loadLastLooks(const std::string& state_dir) {
  auto text = ReadFileBounded(FilePath(state_dir), kMaxFile);
  if (!text) {
    // A missing file is the normal first start. Other errors are passed on, so the caller knows
    // there may be content it must not overwrite.
    if (text.error().code() == Code::kNotFound) return lastLooks{};
    return Fail(Wrap(text.error(), "reading " + std::string(kLastLookFile)));
  }
  auto records = json::Decode<std::vector<lastLook>>(*text);
  if (!records) {
    return Fail(Wrap(records.error(), std::string(kLastLookFile) + " will not parse, so there is no mark"));
  }
  lastLooks marks;
  for (const auto& r : *records) {
    // A record without a key or a time is dropped without failing the load. For a repeated key the
    // last record in the file wins.
    if (r.key.empty() || IsZero(r.looked_at)) continue;
    marks[r.key] = r.looked_at;
  }
  return marks;
}

Result<std::string> moveAsideLastLooks(const std::string& state_dir, Time now) {
  std::string from = FilePath(state_dir);
  std::string to = from + ".bad-" + Stamp(now);
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    // Copied at once, because later calls may change errno.
    int err = errno;
    if (err == ENOENT) return std::string();
    return Fail(PathError("rename", from, err));
  }
  return to;
}

Status saveLastLooks(const std::string& state_dir, const lastLooks& marks) {
  std::vector<lastLook> records;
  records.reserve(marks.size());
  for (const auto& [key, at] : marks) records.push_back({key, at});  // the map is in byte order
  auto text = json::Encode(records, json::Options::Indented("", "  "));
  if (!text) return Fail(text.error());
  KESH_TRY(MkdirAll(state_dir, 0755));
  return atomicfile::Write(FilePath(state_dir), *text + "\n", 0600);
}

lastLooks& marksLocked(Looks& s, const std::string& state_dir) {
  // Without a state folder the marks live in memory only, and no file is looked for.
  if (!s.looks && state_dir.empty()) s.looks.emplace();
  if (!s.looks) {
    auto loaded = loadLastLooks(state_dir);
    if (loaded) {
      s.looks = std::move(*loaded);
    } else {
      Log("arrival: " + loaded.error().text());
      s.looksUnread = true;
      // Filling in an empty map means the load is not tried or logged again. looksUnread carries
      // the failure on to the first save.
      s.looks.emplace();
    }
  }
  return *s.looks;
}

Time lookWindowLocked(const Looks& s, std::string_view key) {
  if (s.lookWindows.empty() || key.empty()) return Time{};
  auto it = s.lookWindows.find(key);
  return it == s.lookWindows.end() ? Time{} : it->second;
}

LookOutcome Looked(Looks& s, const std::string& state_dir, std::string_view key, std::optional<Time> at,
                   Time now, bool shown, Duration threshold) {
  // A look dated in the future counts as now, so a fast client clock cannot push the mark ahead.
  Time t = WholeSeconds(at && *at <= now ? *at : now);
  LookOutcome out;
  if (key.empty()) {
    out.result.detail = "this machine has no identity to keep a mark for";
    return out;
  }
  lastLooks& marks = marksLocked(s, state_dir);
  auto had = marks.find(key);
  // A mark never moves back. A look in the same second as the mark still dismisses a showing view,
  // while an earlier one does not.
  if (had != marks.end() && t <= had->second) {
    out.result.ok = true;
    out.result.mark = had->second;
    if (shown && t == had->second) {
      out.dismissed = true;
    } else {
      out.result.detail = "the mark is already later";
    }
    return out;
  }
  // Applies only when the key has no mark yet: 31 days back is refused, 29 days is accepted.
  if (had == marks.end() && now - t > kFirstMarkReach) {
    out.result.detail = "a first mark more than 30 days before the daemon's clock is refused";
    return out;
  }
  if (had != marks.end() && t - had->second >= LookThreshold(threshold)) {
    // Must run before the mark is overwritten below, since had points at that same entry. With a
    // 30 minute threshold, a move from 10:00 to 10:30 opens a window starting at 10:00. A move to
    // 10:10 leaves an earlier window as it was.
    s.lookWindows[std::string(key)] = had->second;
    out.opened = true;
  }
  marks[std::string(key)] = t;
  out.result.ok = true;
  out.result.mark = t;
  out.dismissed = shown;
  if (state_dir.empty()) return out;
  if (s.looksUnread) {
    auto moved = moveAsideLastLooks(state_dir, now);
    if (!moved) {
      Log("arrival: " + std::string(kLastLookFile) + " could not be read or moved aside, so it is not overwritten: " +
          moved.error().text());
      // The flag stays set on this path, so the next look that moves a mark tries the rename
      // again.
      out.result.detail = "the mark moved but was not saved: lastlook.json could not be read or moved aside";
      return out;
    }
    s.looksUnread = false;
    // An empty path means the file was already gone, so there is no kept copy to report.
    if (!moved->empty()) {
      Log("arrival: " + std::string(kLastLookFile) + " could not be read; kept as " +
          moved->substr(moved->rfind('/') + 1));
    }
  }
  if (auto saved = saveLastLooks(state_dir, marks); !saved) {
    Log("arrival: saving " + std::string(kLastLookFile) + ": " + saved.error().text());
    out.result.detail = "the mark moved but could not be saved: " + saved.error().text();
  }
  return out;
}

}  // namespace kesh::topics::arrival
