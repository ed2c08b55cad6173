#include "hooks/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <optional>
#include <utility>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "platform/xattr.h"

namespace kesh::hooks {
namespace {

// Counts the batches this process names; with the pid and the
// nanosecond time it keeps batch names unique.
std::atomic<uint64_t> g_claim_seq{0};

// Batches are the system's own files; the bound only keeps a damaged line
// from exhausting memory.
constexpr size_t kMaxBatchBytes = size_t{1} << 32;

Error SpoolError(Error e) { return Wrap(std::move(e), "hooks: spool"); }

// Where the drainers' open-file lock sits on the live file: past any size
// the file reaches, so it never covers a line.
constexpr off_t kDrainLockAt = off_t{1} << 62;

// Whether the open file now carries a claimed batch's name: the claim's
// rename shows even on a file system that keeps no marks.
bool RenamedToABatch(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  std::string_view name(buf, static_cast<size_t>(n));
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name.find(".claimed-") != std::string_view::npos;
}

// Where a batch's name says its unread lines start: the digits after its
// last '@' ("<batch>@<offset>", written when a drain read it in part), else
// the whole name from offset 0.
struct BatchName {
  std::string base;
  int64_t offset = 0;
};
BatchName ParseBatchName(std::string_view name) {
  const size_t at = name.rfind('@');
  if (at == std::string_view::npos || at + 1 == name.size()) return {std::string(name), 0};
  int64_t off = 0;
  for (char c : name.substr(at + 1)) {
    if (c < '0' || c > '9' || off > (int64_t{1} << 40)) return {std::string(name), 0};
    off = off * 10 + (c - '0');
  }
  return {std::string(name.substr(0, at)), off};
}

// Where a read of a batch's lines stopped: the offset of the first line not
// handed over, and whether that is the file's end.
struct ReadStop {
  int64_t next = 0;
  bool at_end = false;
};

// Hands the lines of an open file from offset `from` to take (each without
// its line feed, with the bytes it spans), until take refuses one or the
// file ends (or reaches `until`); a last line without a line feed counts as
// a line. Only the line being read is held, never the whole file.
Result<ReadStop> ReadLinesFrom(int fd, int64_t from, int64_t until,
                               const std::function<bool(std::string_view, size_t)>& take) {
  std::string buf;      // bytes read and not yet handed over, from file offset `base`
  int64_t base = from;
  size_t start = 0;     // the first byte of buf not handed over
  size_t scanned = 0;   // buf holds no line feed in [start, scanned)
  bool eof = false;
  char chunk[65536];
  for (;;) {
    const size_t nl = buf.find('\n', std::max(start, scanned));
    if (nl != std::string::npos) {
      if (!take(std::string_view(buf).substr(start, nl - start), nl + 1 - start)) {
        return ReadStop{base + static_cast<int64_t>(start), false};
      }
      start = scanned = nl + 1;
      continue;
    }
    scanned = buf.size();
    if (eof) {
      if (start < buf.size() && !take(std::string_view(buf).substr(start), buf.size() - start)) {
        return ReadStop{base + static_cast<int64_t>(start), false};
      }
      return ReadStop{base + static_cast<int64_t>(buf.size()), true};
    }
    buf.erase(0, start);
    base += static_cast<int64_t>(start);
    scanned -= start;
    start = 0;
    if (buf.size() > kMaxBatchBytes) return Fail(Code::kFailedPrecondition, "hooks: spool batch line too large");
    const int64_t at = base + static_cast<int64_t>(buf.size());
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof chunk, std::max<int64_t>(until - at, 0)));
    const ssize_t n = want == 0 ? 0 : ::pread(fd, chunk, want, at);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(PathError("read", "spool batch", errno));
    }
    if (n == 0) {
      eof = true;
    } else {
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
}

SpoolFileStat FromStat(const struct stat& st) {
  return SpoolFileStat{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size)};
}

// Opens with O_NOFOLLOW, and O_NONBLOCK so that a FIFO planted at the path
// fails or is refused as not regular instead of hanging.
Result<int> OpenFile(const std::string& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(PathError("open", p, errno));
  return fd;
}

// Whether the file is empty or ends in a line end. A file whose last byte
// cannot be read counts as torn: an extra line end only adds a blank line,
// which the drain skips.
bool EndsWithNewline(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size == 0) return true;
  char last = 0;
  for (;;) {
    ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && last == '\n';
  }
}

}  // namespace

SpoolSteps DefaultSpoolSteps() {
  SpoolSteps s;
  // Read as well as write: an append looks at the file's last byte.
  s.open_spool = [](const std::string& p) { return OpenFile(p, O_RDWR | O_APPEND | O_CREAT); };
  s.open_claim = [](const std::string& p) { return OpenFile(p, O_RDONLY); };
  s.open_live = [](const std::string& p) { return OpenFile(p, O_RDWR); };
  s.stat_file = [](int fd) -> Result<SpoolFileStat> {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(PathError("fstat", "spool", errno));
    return FromStat(st);
  };
  s.lock_spool = [](int fd) -> Status {
    // A drainer holds a claimed batch's lock while it applies the batch; an
    // appender that opened the file before the claim must not wait on that,
    // so a busy lock is polled and the wait ends once the mark shows.
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Fail(PathError("flock", "spool", errno));
      if (platform::HasFileXattr(fd, kClaimMark) || RenamedToABatch(fd)) return Ok();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  s.try_lock_batch = [](int fd) -> Result<bool> {
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return Fail(PathError("flock", "spool batch", errno));
    }
  };
  s.try_lock_drain = [](int fd) -> Result<bool> {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kDrainLockAt;
    fl.l_len = 1;
    for (;;) {
      if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return false;
      return Fail(PathError("lock", "spool", errno));
    }
  };
  s.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  s.mark_claimed = [](int fd) {
    return platform::SetFileXattr(fd, kClaimMark, std::string_view("\x01", 1));
  };
  s.is_claimed = [](int fd) { return platform::HasFileXattr(fd, kClaimMark); };
  s.claim_now = [] { return Now(); };
  return s;
}

Result<SpoolFileStat> Spool::StatPath(const std::string& p) const {
  KESH_ASSIGN_OR_RETURN(fs::FileInfo info, steps_.fs->Stat(p));
  SpoolFileStat st;
  st.dev = info.dev;
  st.ino = info.ino;
  st.regular = info.regular;
  st.size = info.size;
  return st;
}

Spool::Spool(std::string path, SpoolSteps steps)
    : path_(std::move(path)), steps_(std::move(steps)) {}

Result<std::string> Spool::CheckLive(int fd) const {
  auto held = steps_.stat_file(fd);
  if (!held) return Fail(SpoolError(held.error()));
  if (!held->regular) return Fail(Code::kFailedPrecondition, "hooks: " + path_ + " is not a regular file");
  if (steps_.is_claimed(fd)) return std::string("the held file is a claimed batch");
  auto named = StatPath(path_);
  if (named && named->dev == held->dev && named->ino == held->ino) return std::string();
  return std::string("the path names another file");
}

Result<std::string> Spool::AppendOnce(std::string_view line) {
  auto fd = steps_.open_spool(path_);
  // The folder is made only when the open finds it missing: a hook process
  // appends once, and making every folder of the path first cost it a
  // failed mkdir per path element.
  if (!fd && fd.error().code() == Code::kNotFound) {
    if (auto st = MkdirAll(path::Dir(path_), 0700); !st) return Fail(SpoolError(st.error()));
    fd = steps_.open_spool(path_);
  }
  if (!fd) return Fail(SpoolError(fd.error()));
  ScopeExit close_fd([&] { ::close(*fd); });
  if (auto st = steps_.lock_spool(*fd); !st) return Fail(SpoolError(st.error()));
  KESH_ASSIGN_OR_RETURN(std::string refusal, CheckLive(*fd));
  if (!refusal.empty()) return refusal;
  // A writer killed mid-line (or stopped by a file-size limit) leaves a line
  // without its end; ours must not continue it, or the drain would drop
  // both as one undecodable line.
  if (!EndsWithNewline(*fd)) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.push_back('\n');
    whole.append(line);
    if (int err = WriteAll(*fd, whole)) return Fail(SpoolError(PathError("write", path_, err)));
    return std::string();
  }
  if (int err = WriteAll(*fd, line)) return Fail(SpoolError(PathError("write", path_, err)));
  return std::string();
}

Status Spool::Append(const Event& event) {
  auto json = json::Encode(event);
  if (!json) return Fail(SpoolError(json.error()));
  return AppendLine(*json);
}

Status Spool::AppendLine(std::string_view json) {
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line.push_back('\n');
  std::string last;
  for (int i = 0; i < kAppendTries; ++i) {
    if (i > 0) steps_.pause();
    KESH_ASSIGN_OR_RETURN(last, AppendOnce(line));
    if (last.empty()) return Ok();
  }
  return Fail(Code::kUnavailable,
              fmt::format("hooks: {} refused all {} tries; the last: {}", path_, kAppendTries, last));
}

bool Spool::MoveToBatch(int fd, int64_t from) {
  uint64_t seq = g_claim_seq.fetch_add(1) + 1;
  std::string batch = fmt::format("{}.claimed-{}-{}-{}", path_, static_cast<int64_t>(::getpid()),
                                  UnixNano(steps_.claim_now()), seq);
  if (from > 0) batch += fmt::format("@{}", from);
  if (!steps_.fs->Rename(path_, batch)) return false;
  auto held = steps_.stat_file(fd);
  auto moved = StatPath(batch);
  if (!held || !moved || held->dev != moved->dev || held->ino != moved->ino) return true;
  // Appenders that opened the file before the rename see the mark, or, on
  // a file system without marks, that the path now names another file.
  (void)steps_.mark_claimed(fd);
  return true;
}

std::optional<Spool::Live> Spool::TakeLive(int& skipped) {
  auto live = StatPath(path_);
  if (!live || !live->regular || live->size == 0) return std::nullopt;
  auto fd = steps_.open_live(path_);
  if (!fd) return std::nullopt;
  bool keep = false;
  ScopeExit close_fd([&] {
    if (!keep) ::close(*fd);
  });
  auto mine = steps_.try_lock_drain(*fd);
  if (!mine) return std::nullopt;
  if (!*mine) {
    skipped++;
    return std::nullopt;
  }
  // The flock only for the look: every append that finished before it is
  // whole within the size read here.
  if (!steps_.lock_spool(*fd)) return std::nullopt;
  auto check = CheckLive(*fd);
  auto size = steps_.stat_file(*fd);
  ::flock(*fd, LOCK_UN);
  if (!check || !check->empty() || !size || size->size == 0) return std::nullopt;
  keep = true;
  return Live{*fd, size->size};
}

void Spool::Finish(int fd, int64_t read) {
  if (!steps_.lock_spool(fd)) return;
  ScopeExit unlock([&] { ::flock(fd, LOCK_UN); });
  auto check = CheckLive(fd);
  auto size = steps_.stat_file(fd);
  if (!check || !check->empty() || !size) return;
  // Emptied in place: the next append writes into the same file, so a
  // drain makes and removes no file. A file that cannot be emptied moves
  // to a batch read from its end, which the next drain removes.
  if (size->size == read && ::ftruncate(fd, 0) == 0) return;
  (void)MoveToBatch(fd, read);
}

Result<Drained> Spool::Drain(DrainBounds bounds) {
  Drained out;
  out.commit = [] {};
  // Taken before the folder is listed: a batch renamed from an earlier live
  // file is then in the listing, so its lines come before these.
  std::optional<Live> live = TakeLive(out.skipped);
  ScopeExit close_live([&] {
    if (live) ::close(live->fd);
  });
  const std::string dir = path::Dir(path_);
  const std::string prefix = path::Base(path_) + ".claimed-";
  Result<std::vector<fs::DirEntry>> entries = steps_.fs->List(dir);
  if (!entries) {
    if (entries.error().code() == Code::kNotFound) return out;
    return Fail(SpoolError(entries.error()));
  }
  std::vector<std::string> names;
  for (const fs::DirEntry& e : *entries) {
    if (e.name.starts_with(prefix) && !e.dir) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  // The batches this drain holds: on commit each is removed, or, when read
  // in part, renamed to say where its rest starts; then unlocked. The live
  // file it read is emptied or moved past what was read.
  struct Batch {
    std::string path;
    int fd;
    std::string rest;  // empty: read to its end
  };
  struct Held {
    std::vector<Batch> batches;
    std::optional<Live> live;  // end: where the lines read stop
    ~Held() {
      for (Batch& b : batches) ::close(b.fd);
      if (live) ::close(live->fd);
    }
  };
  auto held = std::make_shared<Held>();
  size_t taken_events = 0, taken_bytes = 0;
  const size_t most_events = std::max<size_t>(bounds.events, 1);
  auto take = [&](const std::string& name, std::string_view raw, size_t bytes) {
    std::string_view line = TrimSpace(raw);
    const bool full = taken_bytes > 0 && (taken_bytes + bytes > bounds.bytes ||
                                          (!line.empty() && taken_events >= most_events));
    if (full) {
      out.more = true;
      return false;
    }
    taken_bytes += bytes;
    if (line.empty()) return true;
    ++taken_events;
    auto ev = json::Decode<Event>(line);
    if (ev) {
      out.events.push_back(std::move(*ev));
    } else {
      out.dropped++;
      // Not the text: a line may carry the owner's typed words.
      Log(fmt::format("hooks: spool: dropped a line of {} bytes that does not decode, in {}",
                      line.size(), name));
    }
    return true;
  };
  for (const auto& name : names) {
    if (out.more) break;
    std::string p = path::Join(dir, name);
    auto opened = steps_.open_claim(p);
    if (!opened) continue;
    const int fd = *opened;
    bool keep = false;
    ScopeExit close_fd([&] {
      if (!keep) ::close(fd);
    });
    auto locked = steps_.try_lock_batch(fd);
    if (!locked) continue;
    if (!*locked) {
      out.skipped++;
      continue;
    }
    // A drainer that committed this batch before we locked it removed the
    // name (or renamed it past what it read): what we hold then is a file
    // under another name.
    auto have = steps_.stat_file(fd);
    auto named = StatPath(p);
    if (!have || !named || !have->regular || have->dev != named->dev || have->ino != named->ino) {
      continue;
    }
    const BatchName where = ParseBatchName(name);
    const size_t events_before = out.events.size();
    auto stop = ReadLinesFrom(fd, where.offset, INT64_MAX, [&](std::string_view raw, size_t bytes) {
      return take(name, raw, bytes);
    });
    if (!stop) {
      // Unreadable: it stays for the next drain, and so do its events.
      out.events.resize(events_before);
      continue;
    }
    if (!stop->at_end && stop->next == where.offset) continue;  // nothing taken from it
    keep = true;
    held->batches.push_back(
        Batch{std::move(p), fd, stop->at_end ? "" : path::Join(dir, fmt::format("{}@{}", where.base, stop->next))});
  }
  if (live && !out.more) {
    const size_t events_before = out.events.size();
    const std::string name(path::Base(path_));
    auto stop = ReadLinesFrom(live->fd, 0, live->end, [&](std::string_view raw, size_t bytes) {
      return take(name, raw, bytes);
    });
    if (!stop) {
      out.events.resize(events_before);
    } else if (stop->next > 0) {
      held->live = Live{std::exchange(live, std::nullopt)->fd, stop->next};
    }
  }
  std::weak_ptr<Held> weak = held;
  out.commit = [weak, this] {
    auto h = weak.lock();
    if (!h) return;
    // Removed (or moved past what was read) while still locked, so no other
    // drainer can take a batch's lines between this and our unlock.
    for (Batch& b : h->batches) {
      if (b.rest.empty()) {
        ::unlink(b.path.c_str());
      } else {
        (void)::rename(b.path.c_str(), b.rest.c_str());
      }
      ::close(b.fd);
    }
    h->batches.clear();
    if (h->live) {
      Finish(h->live->fd, h->live->end);
      ::close(h->live->fd);
      h->live.reset();
    }
  };
  out.held = std::move(held);
  return out;
}

int64_t Spool::Pending() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string Spool::Planted() const {
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::string();
  return fmt::format("hooks: {} is {}, not the spool; hook events are lost until it is moved away",
                     path_, S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
}

}  // namespace kesh::hooks
