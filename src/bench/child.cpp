/*
 * Starts a daemon for a benchmark, watches over it, and reads its processor use. StartChild
 * refuses a socket that already answers, prepares the log, the environment and a lifeline pipe,
 * spawns the program, and leaves a detached thread to reap it. That thread and the Child object
 * share a locked state, from which the waiting and stopping methods learn of the exit. Call
 * Child::WaitSocket before measuring: it checks that the process behind the socket is the one
 * started here.
 */
#include "bench/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/os/lookpath.h"
#include "base/path.h"
#include "base/os/remove_tree.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "gitenv/run.h"
#include "platform/procfs.h"
#include "server/lock.h"
#include "server/unix_socket.h"
#include "supervise/spawn_attr.h"

extern char** environ;

namespace kesh::bench {
namespace {

// An unset variable and an empty one both come back as "".
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The extra folder goes last, so a program found in the system folders wins over it.
std::string ChildPath(const std::string& bin_dir) {
  return bin_dir.empty() ? "/usr/bin:/bin" : "/usr/bin:/bin:" + bin_dir;
}

// A folder holding only a link to the bench's git, when that git is not in
// the child's system folders; "" when none is needed.
kesh::Result<std::string> GitBin() {
  kesh::Result<std::string> found = LookPath("git", Getenv("PATH"));
  // No git at all is not an error here; the child just gets no extra folder.
  if (!found) return std::string();
  const std::string dir = path::Dir(*found);
  if (dir == "/usr/bin" || dir == "/bin") return std::string();
  // A link's relative target is resolved from the link's own folder, so the target must be
  // absolute.
  KESH_ASSIGN_OR_RETURN(std::string abs, path::Abs(*found));
  std::string tmpl = path::Join(Getenv("TMPDIR").empty() ? "/tmp" : Getenv("TMPDIR"), "kb-bin-XXXXXX");
  // mkdtemp writes the final name over the X's in tmpl, so from here on tmpl is the real folder.
  // The caller has to remove it.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdtemp", tmpl, errno));
  if (::symlink(abs.c_str(), path::Join(tmpl, "git").c_str()) != 0) {
    // Saved first, because removing the folder may change errno.
    const int e = errno;
    (void)RemoveTree(tmpl);
    return Fail(PathError("symlink", path::Join(tmpl, "git"), e));
  }
  return tmpl;
}

std::string WaitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return "unknown status";
}

}  // namespace

// Held by both the Child and the reaper thread, so it outlives whichever goes first. mu guards
// done and wait_err, and done goes from false to true once.
struct Child::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status wait_err = Ok();
};

// Builds the child's whole environment from nothing, so a variable of this shell reaches the
// daemon only if it is named here. getenv_in replaces the lookup of the passed-on variables; an
// empty function means the process's own environment.
std::vector<std::string> ChildEnv(const Paths& p,
                                  const std::function<std::string(const char*)>& getenv_in) {
  const auto getenv = getenv_in ? getenv_in : [](const char* n) { return Getenv(n); };
  std::vector<std::string> env = {
      "KESH_STATE_DIR=" + p.Layout.StateDir,
      "KESH_SOCKET=" + p.Socket,
      "KESH_CLAUDE_PROJECTS=" + p.Layout.ClaudeProjects,
      "KESH_CODEX_SESSIONS=" + p.Layout.CodexSessions,
      "KESH_CODEX_INDEX=" + p.Layout.CodexIndex,
      "KESH_CLAUDE_JSON=" + p.Layout.ClaudeJSON,
      "HOME=" + p.Layout.Home,
      "PATH=" + ChildPath(p.BinDir),
      "KESH_SWEEP_CHILD_TRANSCRIPTS=off",
      "KESH_CLAUDE=/usr/bin/false",
      "KESH_CODEX=/usr/bin/false",
      "KESH_GOALS=off",
      "KESH_FORGE=off",
      "KESH_OTLP_ENDPOINT=off",
      "KESH_TEAM_SERVICE_URL=http://127.0.0.1:9",
      "KESH_HOOK_DISABLE=1",
      "KESH_MESSAGING=off",
      "KESH_EXIT_WITH_PARENT_FD=3",
  };
  for (const char* name : {"TMPDIR", "KESH_BUILD_TIMING", "KESH_RECONCILE_INTERVAL"}) {
    std::string v = getenv(name);
    // The daemon times its builds and every outputs pass only when asked,
    // and the bench reads those lines (its idle reading waits on a pass's):
    // asked unless this shell says otherwise.
    if (v.empty() && std::string_view(name) == "KESH_BUILD_TIMING") v = "1";
    // An empty value counts as unset and is left out.
    if (!v.empty()) env.push_back(std::string(name) + "=" + v);
  }
  if (!p.Pprof.empty()) env.push_back("KESH_PPROF=" + p.Pprof);
  return env;
}

// Gives the address for the daemon's profile, or "" for none. "on" picks a free port, and a
// loopback address is returned as written once it proves free. Listening here is only a trial: the
// socket is closed again, since the daemon has to bind the port itself.
kesh::Result<std::string> PprofFor(std::string_view value_in) {
  const std::string_view value = TrimSpace(value_in);
  if (value.empty() || config::IsOff(value)) return std::string();
  auto listen_on = [](const std::string& host, int port, std::string* bound) -> Status {
    int fd = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET,
                      SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error(Code::kIoError, "socket: " + ErrnoText(errno)));
    int rc = -1;
    if (host.find(':') != std::string::npos) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (rc == 0) rc = ::listen(fd, 1);
    if (rc != 0) {
      const int e = errno;
      ::close(fd);
      return Fail(Error(Code::kUnavailable, fmt::format("listen tcp {}:{}: {}", host, port, ErrnoText(e))));
    }
    // With port 0 the kernel picks the port, and getsockname is how to learn which. The IPv4
    // address type fits because bound is passed only with 127.0.0.1.
    if (bound) {
      sockaddr_in a{};
      socklen_t len = sizeof(a);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      *bound = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    }
    ::close(fd);
    return Ok();
  };
  if (config::IsOn(value)) {
    std::string bound;
    if (Status st = listen_on("127.0.0.1", 0, &bound); !st)
      return Fail(Wrap(st.error(), "KESH_PPROF: no free loopback port for the daemon's profile"));
    return bound;
  }
  if (config::IsLoopback(value)) {
    // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:6060"
    // gives "[::1]" and 6060, and the brackets come off next.
    const size_t colon = value.rfind(':');
    std::string host(value.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // inet_pton takes only numeric addresses, so the name has to be replaced first.
    if (host == "localhost") host = "127.0.0.1";
    kesh::Result<int64_t> port = ParseInt(value.substr(colon + 1), 10, 32);
    Status st = port ? listen_on(host, static_cast<int>(*port), nullptr)
                     : Status(Fail(port.error()));
    if (!st)
      return Fail(Error(Code::kUnavailable,
                        fmt::format("KESH_PPROF={} is taken ({}): a profile pulled from it would not "
                                    "be this run's daemon's",
                                    value, st.error().text())));
    return std::string(value);
  }
  return Fail(Error(Code::kInvalidArgument,
                    fmt::format("KESH_PPROF={} is not on, off or a loopback address", Quote(value))));
}

// Reads [days-]hours:minutes:seconds with any number of colon parts. "1-02:03:04" gives 1 day,
// then 2, 2 * 60 + 3 = 123 and 123 * 60 + 4 = 7384, in all 93784 seconds. The seconds may have a
// fraction: "0:01.50" is 1.5 seconds.
kesh::Result<Duration> ParseCPUTime(std::string_view text) {
  int64_t days = 0;
  std::string_view rest = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    KESH_ASSIGN_OR_RETURN(days, ParseInt(text.substr(0, dash), 10, 64));
    rest = text.substr(dash + 1);
  }
  double value = 0;
  size_t at = 0;
  for (;;) {
    const size_t colon = rest.find(':', at);
    const std::string part(rest.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    kesh::Result<double> v = ParseFloat(part, 64);
    if (!v) return Fail(Wrap(v.error(), "bench: cpu time " + Quote(rest)));
    value = value * 60 + *v;
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return Duration{static_cast<int64_t>((static_cast<double>(days) * 86400 + value) * 1e9)};
}

// Expects just two fields, the percentage and the time: "3.5 00:01:02" gives 3.5 and 62 seconds.
// Output without fields is refused as well.
kesh::Result<CPU> ParsePS(std::string_view out) {
  std::vector<std::string> f = Fields(out);
  if (f.size() != 2)
    return Fail(Error(Code::kInvalidArgument, "bench: unexpected ps output " + Quote(out)));
  CPU c;
  KESH_ASSIGN_OR_RETURN(c.Percent, ParseFloat(f[0], 64));
  KESH_ASSIGN_OR_RETURN(c.Time, ParseCPUTime(f[1]));
  return c;
}

// The user and kernel time of /proc/<pid>/stat.
static std::optional<Duration> ProcCPUTime(pid_t pid) {
  const std::optional<platform::ProcStat> st = platform::ReadProcStat(pid);
  if (!st) return std::nullopt;
  const long tck = ::sysconf(_SC_CLK_TCK);
  // Clock ticks to nanoseconds: at 100 ticks a second a tick is 10,000,000 ns, so 250 ticks are
  // 2.5 s. If sysconf gives no usable rate, 100 is taken.
  return Duration{static_cast<int64_t>(st->user_ticks + st->system_ticks) *
                  (1000000000 / (tck > 0 ? tck : 100))};
}

kesh::Result<CPU> SampleCPU(pid_t pid) {
  gitenv::Command cmd;
  cmd.argv = {"/bin/ps", "-o", "%cpu=,time=", "-p", std::to_string(pid)};
  // The C locale keeps the decimal separator a point, which ParsePS needs.
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  cmd.deadline = std::chrono::milliseconds(5000);
  KESH_ASSIGN_OR_RETURN(gitenv::Output out, gitenv::RunLocal(cmd));
  KESH_ASSIGN_OR_RETURN(CPU c, ParsePS(out.out));
  // The percentage stays as ps gave it. The time is replaced by the kernel's tick count where that
  // can be read, because ps prints whole seconds and short runs would be lost in them.
  if (std::optional<Duration> t = ProcCPUTime(pid)) c.Time = *t;
  return c;
}

// Dials the socket and asks the kernel who is at the other end. For a Unix socket that is the
// process that called listen, so the answer does not rest on anything the daemon says.
kesh::Result<pid_t> PeerPID(const std::string& path) {
  const server::Dialed d = server::DialUnix(path, 2 * kSecond);
  if (!d.ok()) return Fail(PathError("dial unix", path, d.err));
  const int fd = d.fd;
  ucred cred{};
  socklen_t len = sizeof(cred);
  const int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  const int e = errno;
  ::close(fd);
  if (rc != 0)
    return Fail(Error(Code::kIoError, fmt::format("bench: reading the peer of {}: {}", path, ErrnoText(e))));
  return cred.pid;
}

kesh::Result<std::unique_ptr<Child>> StartChild(const std::string& bin, Paths p) {
  // Checked before anything is created, so a refusal leaves nothing to clean up. If the other
  // daemon's pid cannot be read, the message shows 0.
  if (server::WaitSocket(p.Socket, Duration{0})) {
    kesh::Result<pid_t> peer = PeerPID(p.Socket);
    return Fail(Error(Code::kFailedPrecondition,
                      fmt::format("bench: {} already answers (pid {}) — another daemon holds this "
                                  "folder, perhaps an earlier bench's; stop it first, the bench "
                                  "measures only a daemon it started",
                                  p.Socket, peer ? *peer : 0)));
  }
  // O_NOFOLLOW makes a symbolic link at this path fail with ELOOP, and O_APPEND keeps what earlier
  // runs wrote. The checks that follow use the open descriptor, not the path, so they judge the
  // very file that will be written.
  int log = ::open(p.Log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st;
  if (log < 0 || ::fstat(log, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    const bool opened = log >= 0;
    const int e = errno;
    if (log >= 0) ::close(log);
    // Ordinary open failures are reported as they are. A link, a file of another kind or another
    // user's file share the message below.
    if (!opened && e != ELOOP) return Fail(PathError("open", p.Log, e));
    return Fail(Error(Code::kPermissionDenied,
                      fmt::format("bench: {} is not a log file this user owns; remove it or choose "
                                  "another folder",
                                  p.Log)));
  }
  std::string owned_bin;
  if (p.BinDir.empty()) {
    kesh::Result<std::string> dir = GitBin();
    if (!dir) {
      ::close(log);
      return Fail(dir.error());
    }
    owned_bin = *dir;
    // p is this function's own copy, so the change reaches ChildEnv but not the caller. owned_bin
    // stays empty when the caller gave a folder, which keeps that folder from being removed.
    p.BinDir = owned_bin;
  }
  // Cleans up for the failures before the reaper thread exists; after that, the thread closes the
  // log and removes the folder.
  auto undo = [&] {
    ::close(log);
    if (!owned_bin.empty()) (void)RemoveTree(owned_bin);
  };
  int pipefd[2];
  // Close-on-exec matters most for the write end: a copy of it inside the child would keep the
  // pipe open, and the child would never see its end.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    const int e = errno;
    undo();
    return Fail(Error(Code::kIoError, "pipe: " + ErrnoText(e)));
  }
  std::string program = bin;
  // The child changes its folder before it runs the program, so a relative path has to be made
  // absolute now. A bare name stays as it is for the search along PATH.
  if (program.find('/') != std::string::npos)
    if (kesh::Result<std::string> abs = path::Abs(program)) program = *abs;

  const std::vector<std::string> env = ChildEnv(p);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must stay alive and unchanged until the
  // spawn returns.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = "daemon";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they are added. The log and the pipe must be copied to 1, 2 and 3
  // before everything from 4 up is closed, and the copies lose the close-on-exec mark. Descriptor
  // 3 is the one that KESH_EXIT_WITH_PARENT_FD names.
  posix_spawn_file_actions_adddup2(&fa, log, 1);
  posix_spawn_file_actions_adddup2(&fa, log, 2);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawn_file_actions_addchdir_np(&fa, p.Layout.StateDir.c_str());
  const supervise::GroupSpawnAttr attr;
  pid_t pid = -1;
  const bool use_path = program.find('/') == std::string::npos;
  // The posix_spawn calls return the error number itself and do not report through errno, hence
  // ErrnoText(rc) below.
  const int rc = use_path ? ::posix_spawnp(&pid, argv[0], &fa, attr.get(), argv, envp.data())
                          : ::posix_spawn(&pid, argv[0], &fa, attr.get(), argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  if (rc != 0) {
    ::close(pipefd[1]);
    undo();
    return Fail(Error(Code::kNotFound, fmt::format("fork/exec {}: {}", program, ErrnoText(rc))));
  }
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->log_path_ = p.Log;
  c->socket_ = p.Socket;
  // The only write end now belongs to the Child. When it is closed, or the bench dies and the
  // kernel closes it, the child reads end of file on descriptor 3.
  c->lifeline_ = pipefd[1];
  c->shared_ = std::make_shared<Child::Shared>();
  // Captures copies and the shared state but not the Child, which may be destroyed while the
  // thread still waits. The log is closed and the git folder removed before done is set, so
  // whoever sees done finds that work finished.
  std::thread([shared = c->shared_, pid, log, owned_bin] {
    int status = 0;
    // A signal can interrupt waitpid, so it is called again in that case.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(log);
    if (!owned_bin.empty()) (void)RemoveTree(owned_bin);
    std::lock_guard lock(shared->mu);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      shared->wait_err = Fail(Error(Code::kUnavailable, WaitText(status)));
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  return c;
}

// Kills first, then lets go of the lifeline, so the daemon gets no time for an orderly exit. Call
// Stop beforehand if it should have that.
Child::~Child() {
  Kill();
  if (lifeline_ >= 0) ::close(lifeline_);
}

bool Child::WaitDone(Duration d) const {
  std::unique_lock lock(shared_->mu);
  // The condition is tested before sleeping, so an exit that came earlier returns true at once.
  // False means that d ran out.
  return shared_->cv.wait_for(lock, d, [&] { return shared_->done; });
}

bool Child::Exited() const {
  std::lock_guard lock(shared_->mu);
  return shared_->done;
}

// Ok also while the child is still running, so ask Exited first to tell that from an exit with
// status 0.
Status Child::WaitErr() const {
  std::lock_guard lock(shared_->mu);
  return shared_->wait_err;
}

// Asks with SIGTERM, waits for grace, then forces with SIGKILL and waits up to 5 seconds more. Ok
// means only that the child is gone; how it ended is in WaitErr. The negative pid addresses the
// process group of that number, which counts on the child having been started as its leader.
Status Child::Stop(Duration grace) {
  if (Exited()) return Ok();
  ::kill(-pid_, SIGTERM);
  if (WaitDone(grace)) return Ok();
  ::kill(-pid_, SIGKILL);
  if (WaitDone(5 * kSecond)) return Ok();
  return Fail(Error(Code::kDeadlineExceeded, "bench: the daemon did not stop after SIGKILL"));
}

void Child::Kill() {
  // Once the exit is recorded the pid has been reaped and may belong to another process, so no
  // signal is sent. A Child without shared state has nothing to kill.
  if (!shared_ || Exited()) return;
  ::kill(-pid_, SIGKILL);
  (void)WaitDone(2 * kSecond);
}

std::string Child::LogTail(int n) const {
  // Reads at most 64 MiB. A log that cannot be read gives an empty tail, since this text only adds
  // to another error.
  kesh::Result<std::string> text = ReadFileBounded(log_path_, size_t{64} << 20);
  std::string s = text ? *text : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::vector<std::string> lines = Split(s, "\n");
  // Newlines at the end are already gone, so they do not count as lines. With 25 lines and n = 20
  // the first 5 are dropped.
  if (static_cast<int>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
  return Join(lines, "\n");
}

// Returns the time from this call until the socket answered. The limit is tested before each try,
// so a limit of zero fails without trying, and a try already begun may run past the limit.
kesh::Result<Duration> Child::WaitSocket(Duration limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit)
      return Fail(Error(Code::kDeadlineExceeded,
                        fmt::format("the daemon's socket {} did not open in {}; its log:\n{}", socket_,
                                    FormatDuration(limit), LogTail(20))));
    if (Exited()) {
      Status why = WaitErr();
      return Fail(Error(Code::kUnavailable,
                        fmt::format("the daemon exited before its socket opened ({}); its log:\n{}",
                                    why ? "exit status 0" : why.error().text(), LogTail(20))));
    }
    // Waits in steps of a second, so that a daemon that dies early is noticed on the next round
    // and not only at the limit.
    if (server::WaitSocket(socket_, kSecond)) {
      // Taken before the peer check, so that the extra connection does not count as start-up time.
      const Duration took = std::chrono::steady_clock::now() - start;
      KESH_ASSIGN_OR_RETURN(pid_t peer, PeerPID(socket_));
      // An answer alone does not prove it is this child: another daemon may have taken the socket
      // after StartChild looked. A different pid ends the wait at once.
      if (peer == pid_) return took;
      return Fail(Error(Code::kFailedPrecondition,
                        fmt::format("bench: {} is answered by pid {}, not the bench's child (pid {}) "
                                    "— another daemon holds this folder; the bench will not measure it",
                                    socket_, peer, pid_)));
    }
  }
}

}  // namespace kesh::bench
