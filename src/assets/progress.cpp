#include "assets/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/path.h"
#include "hooks/liveness.h"
#include "platform/words.h"

namespace kesh::assets {

namespace {

// A progress record is small; anything larger is not one.
constexpr size_t kProgressMaxBytes = 1 << 20;

// RFC 3339 with up to nine fractional digits and the writing process's own
// offset; read back like any precise time.
struct LocalTimeCodec {
  using Type = Time;
  static constexpr std::string_view kTypeName = "time.Time";
  static void Encode(json::Writer& w, const Time& t) { w.String(FormatRFC3339Nano(t, LocalOffset(t))); }
  static Status Decode(json::DecodeState& st, const json::Value& v, Time& out) {
    return json::TimeNanoCodec::Decode(st, v, out);
  }
  static bool IsZero(const Time& t) { return kesh::IsZero(t); }
};
inline constexpr json::Use<LocalTimeCodec> kLocalTime{};

}  // namespace

KESH_JSON_RECORD(Item, KESH_F(agent, "agent"), KESH_F(kind, "kind"));
KESH_JSON_RECORD(Failure, KESH_F(agent, "agent"), KESH_F(kind, "kind"), KESH_F(reason, "reason"));
KESH_JSON_RECORD(Progress, KESH_F(pid, "pid"), KESH_F(started, "started", kLocalTime),
                 KESH_F(updated, "updated", kLocalTime), KESH_F(total, "total"), KESH_F(done, "done"),
                 KESH_F(current, "current", json::kOmitEmpty),
                 KESH_F(failures, "failures", json::kOmitEmpty),
                 KESH_F(finished, "finished", kLocalTime, json::kOmitEmpty));

int64_t Progress::Drawn() const {
  const int64_t n = done - static_cast<int64_t>(failures.size());
  return n < 0 ? 0 : n;
}

bool Progress::Alive() const {
  if (finished) return false;
  return hooks::AliveAt(pid, started);
}

std::string Progress::State(bool alive) const {
  if (!finished) return alive ? "running" : "stopped";
  return failures.empty() ? "" : "failed";
}

std::string ProgressPath(const std::string& state_dir) { return path::Join(state_dir, kProgressFile); }
std::string LogPath(const std::string& state_dir) { return path::Join(state_dir, kLogFile); }

std::optional<Progress> ReadProgress(const std::string& state_dir) {
  Result<std::string> raw = ReadFileBoundedNoFollow(ProgressPath(state_dir), kProgressMaxBytes);
  if (!raw) return std::nullopt;
  Result<Progress> p = json::Decode<Progress>(*raw);
  if (!p) return std::nullopt;
  return *p;
}

Status WriteProgress(const std::string& state_dir, const Progress& p) {
  KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(p, json::Options::Indented("", "  ")));
  text += '\n';
  return atomicfile::Write(ProgressPath(state_dir), text, 0644);
}

std::optional<Progress> Running(const std::string& state_dir) {
  std::optional<Progress> p = ReadProgress(state_dir);
  if (!p || !p->Alive()) return std::nullopt;
  return p;
}

Status ClearSettled(const std::string& state_dir) {
  if (Running(state_dir)) return Ok();
  const std::string file = ProgressPath(state_dir);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(PathError("remove", file, errno));
  return Ok();
}

Error errDrawRunning(const Progress& p) {
  auto detail = std::make_shared<DrawRunning>();
  detail->progress = p;
  return Error(Code::kFailedPrecondition,
               fmt::format("a drawing is already running (pid {}, {} of {} done); {} shows how far it is",
                           p.pid, p.done, p.total, platform::kWords.health_place))
      .WithDetail(std::move(detail));
}

DrawLock& DrawLock::operator=(DrawLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DrawLock::~DrawLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

Result<DrawLock> drawLock(const std::string& state_dir) {
  KESH_TRY(MkdirAll(state_dir, 0700));
  const std::string file = path::Join(state_dir, kLockFile);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(PathError("open", file, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DrawLock(fd);
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::unexpected(errDrawRunning(ReadProgress(state_dir).value_or(Progress{})));
  return std::unexpected(PathError("flock", file, err));
}

}  // namespace kesh::assets
