/*
 * Keeps one daemon per state folder with a file lock, and lets a parent end the daemon by closing
 * a pipe. ClaimForDaemon calls ClaimStateDir once without waiting and, if another daemon holds the
 * lock, again with the caller's wait; it turns the outcome into messages and a start decision. The
 * Lock it hands back must live as long as the claim should last. WatchParent validates the
 * environment value and leaves the reading to WatchParentFD's thread. WaitSocket stands apart and
 * polls by connecting.
 */
#include "server/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "server/unix_socket.h"

namespace kesh::server {

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    // Overwriting fd_ without closing it would leak the old descriptor and keep its lock until the
    // process ends.
    Release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Lock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a later Release, including the destructor's, skip a descriptor number that may since
    // belong to another file.
    fd_ = -1;
  }
}

namespace {

// The process id recorded in the lock file; 0 when it cannot be read or is
// not a positive number.
int RecordedPID(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof(buf), 0);
  if (n <= 0) return 0;
  std::string_view text = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The number must fill the whole trimmed text: "4242\n" gives 4242, while "4242 junk" gives 0.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

bool WriteAllAt(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    // An interrupted call wrote nothing and is repeated; after a short write, off moves on and the
    // loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Claimed ClaimStateDir(const std::string& state_dir, Duration wait, const ClaimSettings& s) {
  Claimed out;
  out.path = path::Join(state_dir, kLockFileName);
  if (Status made = MkdirAll(state_dir, 0700); !made) {
    out.unenforceable = made.error().text();
    return out;
  }
  // Opened without O_TRUNC, because the file may hold the id of a running daemon, which is read
  // below if the wait runs out.
  int fd = ::open(out.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.unenforceable = "open " + out.path + ": " + ErrnoText(errno);
    return out;
  }
  struct stat st {};
  // O_NOFOLLOW refuses a symbolic link, but a FIFO or a device would still open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.unenforceable = "open " + out.path + ": not a regular file";
    return out;
  }

  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Tried before the clock is looked at, so a wait of 0 still makes one try. Non-blocking, so
    // that the deadline below can end the wait.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A failed write leaves a stale or empty id, which only the sentence
      // of a later contender reads; the lock itself is what counts.
      if (::ftruncate(fd, 0) == 0) WriteAllAt(fd, fmt::format("{}\n", ::getpid()));
      // The descriptor now belongs to the Lock; closing it here would drop the claim.
      out.held.emplace(out.path, fd);
      return out;
    }
    int err = errno;
    if (err == EINTR) continue;
    // EWOULDBLOCK means that another open file has the lock. Other errors mean that locking itself
    // failed, so waiting would not help.
    if (err != EWOULDBLOCK) {
      ::close(fd);
      out.unenforceable = "flock " + out.path + ": " + ErrnoText(err);
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      out.holder_pid = RecordedPID(fd);
      ::close(fd);
      return out;
    }
    // The pause is not cut to the time left: with a wait of 300 ms and a retry of 400 ms, the last
    // try comes at about 400 ms.
    std::this_thread::sleep_for(s.retry);
  }
}

std::string Claimed::Sentence(std::string_view state_dir) const {
  std::string who =
      holder_pid > 0 ? fmt::format("kesh daemon pid {}", holder_pid) : "another kesh daemon";
  return fmt::format(
      "{} is already running on the state directory {} (it holds {}) — this one is exiting "
      "rather than becoming a second writer of the same registry. A daemon on a DIFFERENT "
      "state directory is not refused; point this one at its own with KESH_STATE_DIR if that "
      "is what you meant.",
      who, state_dir, path);
}

StartClaim ClaimForDaemon(const std::string& state_dir, Duration wait,
                          const std::function<void(std::string_view)>& say,
                          const ClaimSettings& s) {
  // The registry and the spool hold the owner's words: whatever made the
  // folder, the daemon keeps it to the owner.
  if (Status closed = MkdirPrivate(state_dir); !closed) {
    say("kesh: the state directory could not be closed to other users (" +
        closed.error().text() + ")");
  }
  Claimed c = ClaimStateDir(state_dir, Duration::zero(), s);
  // Neither field set means held elsewhere, the one outcome that waiting can change.
  if (!c.held && c.unenforceable.empty()) {
    // The sentence names the production wait; tests shorten only the wait.
    say(
        fmt::format("kesh: {} is held by another daemon — waiting up to 90s in case it is "
                    "shutting down.",
                    c.path));
    c = ClaimStateDir(state_dir, wait, s);
  }
  StartClaim out;
  if (!c.unenforceable.empty()) {
    say("kesh: could not check for another daemon (" + c.unenforceable + ") — starting anyway.");
    return out;
  }
  if (!c.held) {
    say("kesh: " + c.Sentence(state_dir));
    out.start = false;
    return out;
  }
  out.lock = std::move(c.held);
  return out;
}

bool WatchParent(std::function<void()> on_gone, const platform::EnvLookup& env) {
  std::optional<std::string> raw = env(std::string(kLifelineVar));
  if (!raw) return false;
  std::string_view text = TrimSpace(*raw);
  int fd = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || fd <= 2) {
    return false;
  }
  WatchParentFD(fd, std::move(on_gone));
  return true;
}

bool WatchParent(std::function<void()> on_gone) {
  return WatchParent(std::move(on_gone), platform::ProcessEnv());
}

void WatchParentFD(int fd, std::function<void()> on_gone) {
  int flags = ::fcntl(fd, F_GETFD);
  // Set before the thread starts, so the flag is in place when this function returns.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  Status started = StartDetached("the parent's descriptor", [fd, on_gone = std::move(on_gone)] {
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      // Bytes that arrive are thrown away; only end of file or an error counts as the parent going
      // away.
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
    if (on_gone) on_gone();
  });
  // Only the watch is lost: the daemon goes on, without leaving with its parent.
  if (!started)
    Log(fmt::format("kesh: not watching descriptor {} for the parent's exit: {}; still serving", fd,
                    started.error().text()));
}

bool WaitSocket(const std::string& path, Duration within, const WaitSocketSettings& s) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    Dialed d = DialUnix(path, s.connect_timeout);
    if (d.ok()) {
      ::close(d.fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(s.retry);
  }
}

}  // namespace kesh::server
