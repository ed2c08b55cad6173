#include "procs/table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "platform/procfs.h"

namespace kesh::procs {

namespace {

// Reads a small /proc file relative to the /proc folder into buf; the
// length read, or 0 when it could not be read.
size_t ReadAt(int proc_fd, const char* name, char* buf, size_t size) {
  const int fd = ::openat(proc_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;  // ended while listed
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

Result<std::vector<Proc>> ListProcs(bool (*keep)(std::string_view comm)) {
  const std::optional<int64_t> btime = platform::BootTime();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) {
    return Fail(Code::kUnavailable, "procs: listing processes: no boot time in /proc/stat");
  }
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    return Fail(Wrap(PathError("open", "/proc", errno), "procs: listing processes"));
  }
  // The listing runs every interval over every process: each file is opened
  // relative to /proc and read into one buffer.
  const int proc_fd = ::dirfd(d);
  std::vector<Proc> out;
  char name[32];
  char buf[4096];
  while (const dirent* e = ::readdir(d)) {
    int64_t pid = 0;
    const char* c = e->d_name;
    for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
    if (*c != '\0' || pid <= 0 || c - e->d_name > 18) continue;
    if (keep != nullptr) {
      // The comm file costs the kernel less than stat; most processes end
      // their visit here.
      std::snprintf(name, sizeof name, "%lld/comm", static_cast<long long>(pid));
      size_t n = ReadAt(proc_fd, name, buf, sizeof buf);
      if (n > 0 && buf[n - 1] == '\n') --n;
      if (n == 0 || !keep(std::string_view(buf, n))) continue;
    }
    std::snprintf(name, sizeof name, "%lld/stat", static_cast<long long>(pid));
    const size_t n = ReadAt(proc_fd, name, buf, sizeof buf);
    if (n == 0) continue;
    std::optional<platform::ProcStat> st = platform::ParseProcStat(std::string_view(buf, n));
    if (!st || (keep != nullptr && !keep(st->comm))) continue;
    const auto ticks = static_cast<int64_t>(st->start_ticks);
    out.push_back(Proc{.PID = pid,
                       .Start = *btime * 1'000'000 + ticks / hz * 1'000'000 +
                                ticks % hz * 1'000'000 / hz,
                       .Comm = std::move(st->comm),
                       .PPID = st->ppid});
  }
  ::closedir(d);
  return out;
}

bool RuntimeCommand(std::string_view comm) {
  if (size_t slash = comm.rfind('/'); slash != std::string_view::npos) {
    comm.remove_prefix(slash + 1);
  }
  return comm == "node" || comm.starts_with("claude") || comm.starts_with("codex");
}

bool Alive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace kesh::procs
