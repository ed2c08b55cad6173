#include "hooks/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "platform/xattr.h"

namespace kesh::hooks {
namespace {

// Counts this process's claims of a non-empty spool; with the pid and the
// nanosecond time it keeps batch names unique.
std::atomic<uint64_t> g_claim_seq{0};

// Batches are the system's own files; the bound only keeps a damaged one
// from exhausting memory.
constexpr size_t kMaxBatchBytes = size_t{1} << 32;

Error SpoolError(Error e) { return Wrap(std::move(e), "hooks: spool"); }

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

Status WriteAll(int fd, std::string_view data, const std::string& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", p, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

SpoolSteps DefaultSpoolSteps() {
  SpoolSteps s;
  s.open_spool = [](const std::string& p) { return OpenFile(p, O_WRONLY | O_APPEND | O_CREAT); };
  s.open_claim = [](const std::string& p) { return OpenFile(p, O_RDONLY); };
  s.stat_file = [](int fd) -> Result<SpoolFileStat> {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(PathError("fstat", "spool", errno));
    return FromStat(st);
  };
  s.stat_path = [](const std::string& p) -> Result<SpoolFileStat> {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p, errno));
    return FromStat(st);
  };
  s.lock_spool = [](int fd) -> Status {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(PathError("flock", "spool", errno));
    }
    return Ok();
  };
  s.pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  s.mark_claimed = [](int fd) {
    return platform::SetFileXattr(fd, kClaimMark, std::string_view("\x01", 1));
  };
  s.is_claimed = [](int fd) { return platform::HasFileXattr(fd, kClaimMark); };
  s.rename_claim = [](const std::string& from, const std::string& to) -> Status {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from, errno));
    return Ok();
  };
  s.claim_now = [] { return Now(); };
  return s;
}

Spool::Spool(std::string path, SpoolSteps steps)
    : path_(std::move(path)), steps_(std::move(steps)) {}

Result<std::string> Spool::CheckLive(int fd) const {
  auto held = steps_.stat_file(fd);
  if (!held) return Fail(SpoolError(held.error()));
  if (!held->regular) return Fail(Code::kFailedPrecondition, "hooks: " + path_ + " is not a regular file");
  if (steps_.is_claimed(fd)) return std::string("the held file is a claimed batch");
  auto named = steps_.stat_path(path_);
  if (named && named->dev == held->dev && named->ino == held->ino) return std::string();
  return std::string("the path names another file");
}

Result<std::string> Spool::AppendOnce(std::string_view line) {
  auto fd = steps_.open_spool(path_);
  if (!fd) return Fail(SpoolError(fd.error()));
  ScopeExit close_fd([&] { ::close(*fd); });
  if (auto st = steps_.lock_spool(*fd); !st) return Fail(SpoolError(st.error()));
  KESH_ASSIGN_OR_RETURN(std::string refusal, CheckLive(*fd));
  if (!refusal.empty()) return refusal;
  if (auto st = WriteAll(*fd, line, path_); !st) return Fail(SpoolError(st.error()));
  return std::string();
}

Status Spool::Append(const Event& event) {
  auto json = json::Encode(event);
  if (!json) return Fail(SpoolError(json.error()));
  return AppendLine(*json);
}

Status Spool::AppendLine(std::string_view json) {
  if (auto st = MkdirAll(path::Dir(path_), 0700); !st) return Fail(SpoolError(st.error()));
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

void Spool::Claim() {
  auto live = steps_.stat_path(path_);
  if (!live || live->size == 0) return;
  uint64_t seq = g_claim_seq.fetch_add(1) + 1;
  std::string batch = fmt::format("{}.claimed-{}-{}-{}", path_, static_cast<int64_t>(::getpid()),
                                  UnixNano(steps_.claim_now()), seq);
  auto fd = steps_.open_claim(path_);
  if (!fd) return;
  ScopeExit close_fd([&] { ::close(*fd); });
  if (!steps_.lock_spool(*fd)) return;
  auto check = CheckLive(*fd);
  if (!check || !check->empty()) return;
  if (!steps_.rename_claim(path_, batch)) return;
  auto held = steps_.stat_file(*fd);
  auto moved = steps_.stat_path(batch);
  if (!held || !moved || held->dev != moved->dev || held->ino != moved->ino) return;
  // Appenders that opened the file before the rename see the mark, or, on
  // a file system without marks, that the path now names another file.
  (void)steps_.mark_claimed(*fd);
}

Result<Drained> Spool::Drain() {
  Claim();
  Drained out;
  out.commit = [] {};
  const std::string dir = path::Dir(path_);
  const std::string prefix = path::Base(path_) + ".claimed-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return Fail(SpoolError(PathError("open", dir, errno)));
  }
  std::vector<std::string> names;
  {
    ScopeExit close_dir([&] { ::closedir(d); });
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(prefix)) continue;
      bool folder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (!folder) names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  auto taken = std::make_shared<std::vector<std::string>>();
  for (const auto& name : names) {
    std::string p = path::Join(dir, name);
    auto content = ReadFileBoundedNoFollow(p, kMaxBatchBytes);
    if (!content) continue;
    std::string_view rest = *content;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      line = TrimSpace(line);
      if (line.empty()) continue;
      auto ev = json::Decode<Event>(line);
      if (ev) out.events.push_back(std::move(*ev));
    }
    taken->push_back(std::move(p));
  }
  out.commit = [taken] {
    for (const auto& p : *taken) ::unlink(p.c_str());
  };
  return out;
}

int64_t Spool::Pending() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace kesh::hooks
