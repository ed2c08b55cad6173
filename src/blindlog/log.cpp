#include "blindlog/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"

namespace kesh::blindlog {
namespace {

// The nanoseconds since the epoch of January 1 of year 1 (the stored zero
// time), wrapped to 64 bits.
constexpr int64_t kZeroUnixNano = -6795364578871345152;
// A watch.json beyond this is not ours.
constexpr size_t kMaxFileBytes = 64 << 20;

int64_t WrappedUnixNano(Time t) { return IsZero(t) ? kZeroUnixNano : UnixNano(t); }

// The exclusive lock on watch.lock for one update; none when the file
// cannot be opened as a regular file or locked.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Release();
      return;
    }
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) Release();
  }
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  void Release() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    fd_ = -1;
  }
  int fd_ = -1;
};

Time EndOr(const Period& p, Time now) { return IsZero(p.to) ? now : p.to; }

std::string EncodeState(const State& s) {
  auto out = json::Encode(s, json::Options::Indented("", " "));
  return out ? std::move(*out) : std::string();
}

}  // namespace

std::string CauseWords(std::string_view cause) { return ReplaceAll(cause, "_", " "); }

std::string PeriodId(Time from, Time to, std::string_view cause, std::string_view source) {
  const std::string key =
      fmt::format("{}|{}|{}|{}", WrappedUnixNano(from), WrappedUnixNano(to), cause, source);
  return "blind_" + fmt::format("{:012x}", Fnv1a64(key)).substr(0, 12);
}

std::string Span(Duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (d < kMinute) return fmt::format("{}s", s);
  if (d < kHour) return fmt::format("{}m", s / 60);
  if (d < 48 * kHour) return fmt::format("{}h {}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d", s / 86400);
}

bool Period::Covers(Time t, Time now) const {
  return (unbounded || t >= from) && t <= EndOr(*this, now);
}

Log::Log(std::string state_dir)
    : dir_(std::move(state_dir)),
      path_(path::Join(dir_, kFileName)),
      lock_path_(path::Join(dir_, kLockFile)) {}

Limits Log::limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

void Log::SetLimits(const Limits& l) {
  std::lock_guard lock(mu_);
  limits_ = l;
}

void Log::SetRetention(Duration d) {
  std::lock_guard lock(mu_);
  limits_.Retention = d;
}

Duration Log::Retention() const {
  std::lock_guard lock(mu_);
  return limits_.Retention;
}

Time Log::WatchingSince() const {
  std::lock_guard lock(mu_);
  return watching_since_;
}

void Log::LoadLocked() {
  state_ = State{};
  on_disk_.clear();
  if (auto text = ReadFileBoundedNoFollow(path_, kMaxFileBytes)) {
    if (auto s = json::Decode<State>(*text)) state_ = std::move(*s);
    on_disk_ = std::move(*text);
  }
  state_.version = 1;
  loaded_ = true;
  fingerprint_valid_ = false;
}

void Log::EnsureLoadedLocked() {
  if (!loaded_) LoadLocked();
}

void Log::SaveLocked() {
  if (!MkdirPrivate(dir_)) return;
  std::string text = EncodeState(state_);
  if (text.empty()) return;
  // An update that changed nothing leaves the file as it is: a one-shot
  // verb's scan would otherwise rewrite and sync it on every run.
  if (!on_disk_.empty() && text == on_disk_) {
    dirty_ = false;
    return;
  }
  // Nor does one make the file for the state a missing file reads as: a
  // one-shot verb's scan in a new state folder notes both sources back, and
  // made and synced a file that says nothing.
  static const std::string* const kNothing = new std::string(EncodeState(State{}));
  struct stat st {};
  if (on_disk_.empty() && text == *kNothing && ::lstat(path_.c_str(), &st) != 0 &&
      errno == ENOENT) {
    dirty_ = false;
    return;
  }
  if (atomicfile::Write(path_, text, 0600)) {
    dirty_ = false;
    on_disk_ = std::move(text);
  }
}

template <class F>
void Log::Update(F&& change) {
  // The folder must exist for the lock file; a failure here only means the
  // update goes on unlocked and its save fails (and is retried).
  (void)MkdirPrivate(dir_);
  FileLock file_lock(lock_path_);
  const Time last_beat = state_.last_beat;
  const Time first_start = state_.first_start;
  LoadLocked();
  if (state_.last_beat < last_beat) state_.last_beat = last_beat;
  if (IsZero(state_.first_start)) state_.first_start = first_start;
  change();
  dirty_ = true;
  fingerprint_valid_ = false;
  SaveLocked();
}

void Log::Record(Period p) {
  if (p.id.empty()) p.id = PeriodId(p.from, p.to, p.cause, p.source);
  state_.periods.push_back(std::move(p));
}

void Log::Start(Reading now) {
  std::lock_guard lock(mu_);
  watching_since_ = now.wall;
  stopped_ = false;
  Update([&] {
    if (!IsZero(state_.first_start)) {
      if (!IsZero(state_.last_beat) && now.wall - state_.last_beat > limits_.Gap) {
        Record(Period{.from = state_.last_beat,
                      .to = now.wall,
                      .cause = std::string(kDaemonNotRunning),
                      .detail = fmt::format("the daemon was not running for {}; anything that "
                                            "happened in that time was not seen as it happened",
                                            Span(now.wall - state_.last_beat))});
      }
    } else {
      state_.first_start = now.wall;
      Record(Period{.to = now.wall,
                    .cause = std::string(kDaemonNotRunning),
                    .unbounded = true,
                    .detail = "Kesh has no record of watching this machine before now, so "
                              "anything earlier was reconstructed from files rather than seen "
                              "as it happened"});
    }
    state_.last_beat = now.wall;
  });
  prev_ = now;
  has_prev_ = true;
}

void Log::Beat(Reading now) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  std::optional<Period> pending;
  if (has_prev_) {
    const Duration wall = now.wall - prev_.wall;
    const Duration awake = std::max(now.awake - prev_.awake, Duration::zero());
    if (wall - awake > limits_.Sleep) {
      pending = Period{.from = prev_.wall,
                       .to = now.wall,
                       .cause = std::string(kMachineAsleep),
                       .detail = fmt::format(
                           "the wall clock advanced {} between two ticks while the machine was "
                           "awake for only {}, so the machine slept for about {} somewhere in "
                           "this interval; Kesh can bound when, not pinpoint it",
                           Span(wall), Span(awake), Span(wall - awake))};
    } else if (awake > limits_.Stall) {
      pending = Period{.from = prev_.wall,
                       .to = now.wall,
                       .cause = std::string(kDaemonNotTicking),
                       .detail = fmt::format("the daemon was running but did not scan for {}; "
                                             "Kesh can say when it stopped looking, not why",
                                             Span(awake))};
    }
  }
  Update([&] {
    if (pending) Record(std::move(*pending));
    state_.last_beat = now.wall;
    const Time cutoff = now.wall - limits_.Retention;
    std::erase_if(state_.periods, [&](const Period& p) {
      return !p.unbounded && !IsZero(p.to) && p.to < cutoff;
    });
  });
  prev_ = now;
  has_prev_ = true;
}

void Log::SourceLost(std::string_view source, Time at, std::string_view reason) {
  std::lock_guard lock(mu_);
  Update([&] {
    for (const Period& p : state_.periods) {
      if (p.source == source && IsZero(p.to)) return;
    }
    std::string detail = "this source could not be read, so nothing it would have shown was seen";
    if (!reason.empty()) detail += fmt::format(" ({})", reason);
    Record(Period{.from = at,
                  .cause = std::string(kSourceUnreadable),
                  .source = std::string(source),
                  .detail = std::move(detail)});
  });
}

void Log::SourceBack(std::string_view source, Time at) {
  std::lock_guard lock(mu_);
  Update([&] {
    for (Period& p : state_.periods) {
      if (p.source == source && IsZero(p.to)) p.to = at;
    }
  });
}

void Log::Stop(Time now) {
  std::lock_guard lock(mu_);
  stopped_ = true;
  Update([&] { state_.last_beat = now; });
}

std::vector<Period> Log::Periods(Time now) {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  const Time cutoff = now - limits_.Retention;
  std::vector<Period> out;
  for (const Period& p : state_.periods) {
    if (p.unbounded || IsZero(p.to) || p.to >= cutoff) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [&](const Period& a, const Period& b) {
    return EndOr(a, now) > EndOr(b, now);
  });
  return out;
}

int64_t Log::BlindSeconds(Time now) {
  double total = 0;
  for (const Period& p : Periods(now)) {
    if (!p.source.empty() || p.unbounded) continue;
    total += std::chrono::duration<double>(EndOr(p, now) - p.from).count();
  }
  return static_cast<int64_t>(total);
}

std::vector<Period> Log::Covering(Time t, std::string_view source, Time now) {
  return CoveringSpan(t, t, source, now);
}

std::vector<Period> Log::CoveringSpan(Time from, Time to, std::string_view source, Time now) {
  if (IsZero(from) || IsZero(to)) return {};
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  std::vector<Period> out;
  for (const Period& p : state_.periods) {
    if (!p.source.empty() && p.source != source) continue;
    if (EndOr(p, now) < from) continue;
    if (!p.unbounded && p.from > to) continue;
    out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [](const Period& a, const Period& b) {
    if (a.unbounded != b.unbounded) return a.unbounded;
    return !a.unbounded && a.from < b.from;
  });
  return out;
}

uint64_t Log::Fingerprint() {
  std::lock_guard lock(mu_);
  EnsureLoadedLocked();
  if (!fingerprint_valid_) {
    auto out = json::Encode(state_.periods);
    fingerprint_ = Fnv1a64(out ? *out : std::string());
    fingerprint_valid_ = true;
  }
  return fingerprint_;
}

wire::BlindPeriod Log::Wire(Time now, const Period& p) {
  wire::BlindPeriod w;
  w.id = p.id;
  w.from = p.from;
  w.to = p.to;
  w.cause = p.cause;
  w.source = p.source;
  w.detail = p.detail;
  w.unbounded = p.unbounded;
  if (!p.unbounded) {
    w.duration_s = std::chrono::duration_cast<std::chrono::seconds>(EndOr(p, now) - p.from).count();
  }
  w.ongoing = IsZero(p.to);
  return w;
}

wire::BlindRef Log::Ref(const Period& p) {
  return wire::BlindRef{.id = p.id, .from = p.from, .to = p.to, .cause = p.cause,
                        .unbounded = p.unbounded};
}

}  // namespace kesh::blindlog
