#pragma once
// The daemon's single-instance claim on its state folder, the lifeline by
// which a parent can make the daemon stop when the parent goes away, and a
// wait for the daemon's socket to accept connections.
//
// The claim is an exclusive flock on "kesh-daemon.lock" in the state folder,
// which also records the holder's process id. The lock is advisory and per
// open file: it lasts as long as the Lock keeps the file open (or the process
// lives). The file is opened O_NOFOLLOW | O_CLOEXEC and must be a regular
// file; it is never removed.
//
// Thread safety: a Lock is owned by one thread at a time; the functions are
// safe for concurrent use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "platform/env.h"

namespace kesh::server {

inline constexpr std::string_view kLockFileName = "kesh-daemon.lock";
inline constexpr std::string_view kLifelineVar = "KESH_EXIT_WITH_PARENT_FD";

// A held claim. Move-only; Release (or destruction) closes the file, which
// ends the lock. The file stays in place.
class Lock {
 public:
  Lock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Lock(Lock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Closes the file; a second call does nothing.
  void Release();
  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The outcome of a claim: exactly one of held (`held` set), held by another
// (`held` empty, `unenforceable` empty) or unenforceable.
struct Claimed {
  std::optional<Lock> held;
  std::string path;
  // The process id the holder recorded; 0 when unknown.
  int holder_pid = 0;
  // Why the claim could not be made at all; empty otherwise.
  std::string unenforceable;

  // "<who> is already running on the state directory <dir> (it holds
  // <path>) — this one is exiting ...", who being "kesh daemon pid N" or
  // "another kesh daemon".
  std::string Sentence(std::string_view state_dir) const;
};

struct ClaimSettings {
  // Pause between tries while the lock is held elsewhere.
  Duration retry = 400 * kMillisecond;
};

// Claims the state folder, waiting up to `wait` (0: one try) for a holder to
// let go. The folder is made 0700 when missing.
Claimed ClaimStateDir(const std::string& state_dir, Duration wait, const ClaimSettings& s = {});

// The daemon start-up's claim: one try; when held elsewhere, says so and
// waits up to `wait` (90 s in production). Says why when it could not check
// (and then starts without a lock) or when another daemon keeps it. `say`
// gets each message without its line feed ("kesh: ..."). start is false only
// when another daemon holds the folder.
struct StartClaim {
  std::optional<Lock> lock;
  bool start = true;
};
StartClaim ClaimForDaemon(const std::string& state_dir, Duration wait,
                          const std::function<void(std::string_view)>& say,
                          const ClaimSettings& s = {});

// Reads KESH_EXIT_WITH_PARENT_FD; when it names a descriptor above 2, starts
// WatchParentFD on it and gives true. Empty, non-numeric or 0..2: false.
bool WatchParent(std::function<void()> on_gone, const platform::EnvLookup& env);
bool WatchParent(std::function<void()> on_gone);
// Marks fd close-on-exec and, on a thread of its own, reads it until end of
// file or an error, then closes it and calls on_gone once.
void WatchParentFD(int fd, std::function<void()> on_gone);

struct WaitSocketSettings {
  Duration connect_timeout = 250 * kMillisecond;
  Duration retry = 200 * kMillisecond;
};
// True once a connection to the Unix socket at path succeeds, trying at once
// and then every 200 ms until `within` has passed (0: exactly one try).
bool WaitSocket(const std::string& path, Duration within, const WaitSocketSettings& s = {});

}  // namespace kesh::server
