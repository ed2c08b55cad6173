#include "procs/open_files.h"

#include <dirent.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/path.h"
#include "base/strings.h"
#include "platform/procfs.h"
#include "procs/table.h"

namespace kesh::procs {
namespace {

using Steady = std::chrono::steady_clock;

Error Overran(Duration budget) {
  return Error(Code::kDeadlineExceeded,
               "procs: reading open files: took longer than " + FormatDuration(budget));
}

// Adds the transcript files pid holds to out (a path already there keeps
// its process). False when the deadline passed.
bool ReadFds(int64_t pid, Steady::time_point deadline, PathPids& out) {
  std::optional<platform::ProcStat> st = platform::ReadProcStat(pid);
  if (!st || !RuntimeCommand(st->comm)) return true;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (d == nullptr) return true;  // gone, or another user's
  bool in_time = true;
  char target[PATH_MAX + 1];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (Steady::now() > deadline) {
      in_time = false;
      break;
    }
    const std::string link = fd_dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
    if (n <= 0) continue;
    std::string_view name(target, static_cast<size_t>(n));
    // An unlinked file reads "<path> (deleted)"; sockets and pipes are
    // "socket:[n]", never a path ending in .jsonl.
    if (!name.ends_with(".jsonl")) continue;
    struct stat fst {};
    if (::stat(link.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    out.emplace(std::string(name), pid);
  }
  ::closedir(d);
  return in_time;
}

Result<PathPids> ReadOpenFiles(const std::vector<int64_t>& pids, Duration budget) {
  const Steady::time_point deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(budget);
  PathPids out;
  for (int64_t pid : pids) {
    if (pid <= 0) continue;
    if (Steady::now() > deadline || !ReadFds(pid, deadline, out)) return Fail(Overran(budget));
  }
  return out;
}

// A root's two prefixes: cleaned, and resolved when that differs.
struct Root {
  std::string clean;
  std::string resolved;  // empty when the same or unresolvable
};

std::vector<Root> Prefixes(const std::vector<std::string>& roots) {
  std::vector<Root> out;
  for (const std::string& r : roots) {
    if (TrimSpace(r).empty()) continue;
    Root root{.clean = path::Clean(r) + "/"};
    char buf[PATH_MAX];
    if (::realpath(r.c_str(), buf) != nullptr) {
      std::string resolved = std::string(buf) + "/";
      if (resolved != root.clean) root.resolved = std::move(resolved);
    }
    out.push_back(std::move(root));
  }
  return out;
}

bool Under(const std::string& path, const std::vector<Root>& roots) {
  for (const Root& r : roots) {
    if (path.starts_with(r.clean)) return true;
    if (!r.resolved.empty() && path.starts_with(r.resolved)) return true;
  }
  return false;
}

PathPids KeepUnder(PathPids m, const std::vector<Root>& roots) {
  std::erase_if(m, [&](const auto& kv) { return !Under(kv.first, roots); });
  return m;
}

}  // namespace

bool UnderRoots(const std::string& path, const std::vector<std::string>& roots) {
  return Under(path, Prefixes(roots));
}

PathPids OneFilePerProcess(const PathPids& m) {
  std::map<int64_t, int> held;
  for (const auto& [path, pid] : m) ++held[pid];
  PathPids out;
  for (const auto& [path, pid] : m) {
    if (held[pid] == 1) out.emplace(path, pid);
  }
  return out;
}

Result<PathPids> ProbePIDs(const std::vector<int64_t>& pids, const std::vector<std::string>& roots,
                           Duration budget) {
  if (pids.empty()) return PathPids{};
  auto found = ReadOpenFiles(pids, budget);
  if (!found) return Fail(std::move(found.error()));
  return KeepUnder(std::move(*found), Prefixes(roots));
}

PathPids OpenTranscripts(const std::vector<std::string>& roots, Duration budget) {
  auto procs = ListProcs(RuntimeCommand);
  if (!procs) return {};
  std::vector<int64_t> pids;
  for (const Proc& p : *procs) pids.push_back(p.PID);
  std::sort(pids.begin(), pids.end());
  PathPids merged;
  if (pids.empty()) return merged;
  // One reading of the runtimes' files serves every root; each root keeps
  // what lies below it, a later root's entry replacing an earlier one.
  auto found = ReadOpenFiles(pids, budget);
  if (!found) return merged;
  for (const std::string& r : roots) {
    if (TrimSpace(r).empty()) continue;
    for (auto& [path, pid] : KeepUnder(*found, Prefixes({r}))) merged[path] = pid;
  }
  return OneFilePerProcess(merged);
}

}  // namespace kesh::procs
