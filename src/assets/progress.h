#pragma once
// The background drawing's three files in the state folder: drawing.json,
// how far the drawing is (written by the drawing alone, read by the daemon
// and the install at any time); drawing.lock, whose exclusive flock keeps one
// drawing per machine; and drawing.log, where the detached drawing's lines
// are appended. The record is replaced atomically, so a reader never sees a
// half-written one. Functions are safe for concurrent use; a DrawLock is
// owned by one drawing for its whole life.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kesh::assets {

inline constexpr char kProgressFile[] = "drawing.json";
inline constexpr char kLockFile[] = "drawing.lock";
inline constexpr char kLogFile[] = "drawing.log";
// A log past this size at a drawing's start is moved to drawing.log.old (the
// one before it dropped) and the drawing starts a new one, so drawings one
// after another never fill the disk.
inline constexpr int64_t kMaxLogBytes = 1 << 20;

struct Item {
  std::string agent;
  std::string kind;  // "icon" or "chart"
};
struct Failure {
  std::string agent;
  std::string kind;
  std::string reason;  // one line
};

struct Progress {
  int64_t pid = 0;
  Time started{};
  Time updated{};
  int64_t total = 0;
  int64_t done = 0;  // drawn or failed
  std::optional<Item> current;
  std::vector<Failure> failures;
  std::optional<Time> finished;

  // done minus the failures, never below 0.
  int64_t Drawn() const;
  // False once finished; else whether pid lives and was started no later
  // than five minutes after started (a reused id is not this drawing).
  bool Alive() const;
  // "running" or "stopped" while unfinished (by alive); once finished,
  // "failed" with failures, else "".
  std::string State(bool alive) const;
};

std::string ProgressPath(const std::string& state_dir);
std::string LogPath(const std::string& state_dir);

// The record; none when it is absent, unreadable or does not decode (a
// damaged file never blocks a drawing).
std::optional<Progress> ReadProgress(const std::string& state_dir);
// Replaces the record (mode 0644), indented by two spaces, with a final line
// break; current, failures and finished are left out when they have no value.
[[nodiscard]] Status WriteProgress(const std::string& state_dir, const Progress& p);
// The record of a drawing that is still running, else none.
std::optional<Progress> Running(const std::string& state_dir);
// Removes a finished, failed or stopped record; a running one stays. A
// missing file is no error.
[[nodiscard]] Status ClearSettled(const std::string& state_dir);

// The refusal beside a running drawing, recognised by As<DrawRunning>:
// "a drawing is already running (pid %d, %d of %d done); the Health page
// shows how far it is".
struct DrawRunning : ErrorDetail {
  Progress progress;
};
Error errDrawRunning(const Progress& p);
inline const DrawRunning* AsDrawRunning(const Error& err) { return As<DrawRunning>(err); }

// The held drawing lock; released when destroyed (and by the kernel when the
// process dies). Move-only.
class DrawLock {
 public:
  DrawLock() = default;
  explicit DrawLock(int fd) : fd_(fd) {}
  DrawLock(DrawLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DrawLock& operator=(DrawLock&& o) noexcept;
  DrawLock(const DrawLock&) = delete;
  DrawLock& operator=(const DrawLock&) = delete;
  ~DrawLock();

 private:
  int fd_ = -1;
};

// Takes the drawing lock without waiting: makes the state folder (0755) and
// drawing.lock (0644) when missing. Another holder gives errDrawRunning with
// the record (zeros when there is none); other errors are returned as the
// system gave them.
[[nodiscard]] Result<DrawLock> drawLock(const std::string& state_dir);

}  // namespace kesh::assets
