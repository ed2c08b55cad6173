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

Result<std::vector<Proc>> ListProcs() {
  const std::optional<int64_t> btime = platform::BootTime();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) {
    return Fail(Code::kUnavailable, "procs: listing processes: no boot time in /proc/stat");
  }
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    return Fail(Wrap(PathError("open", "/proc", errno), "procs: listing processes"));
  }
  // The listing runs every interval over every process: each stat file is
  // opened relative to /proc and read into one buffer.
  const int proc_fd = ::dirfd(d);
  std::vector<Proc> out;
  char name[32];
  char buf[4096];
  while (const dirent* e = ::readdir(d)) {
    int64_t pid = 0;
    const char* c = e->d_name;
    for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
    if (*c != '\0' || pid <= 0 || c - e->d_name > 18) continue;
    std::snprintf(name, sizeof name, "%lld/stat", static_cast<long long>(pid));
    const int fd = ::openat(proc_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended while listed
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) continue;
    std::optional<platform::ProcStat> st =
        platform::ParseProcStat(std::string_view(buf, static_cast<size_t>(n)));
    if (!st) continue;
    const auto ticks = static_cast<int64_t>(st->start_ticks);
    out.push_back(Proc{.PID = pid,
                       .Start = *btime * 1'000'000 + ticks / hz * 1'000'000 +
                                ticks % hz * 1'000'000 / hz,
                       .Comm = std::move(st->comm)});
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
