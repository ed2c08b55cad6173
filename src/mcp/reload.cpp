/*
 * Watches the executable's file and, once two looks agree on a new stamp, hands the running
 * session to a new process image. A background thread feeds looks to MCPWatch under its mutex; the
 * swap hook takes the armed stamp, describes the new build and calls exec_self with the session
 * and the next generation. MCPExecSelf passes that state on as JSON in the environment, where the
 * resume hook of the new image reads it. A failed exec returns, and the old build goes on serving.
 */
#include "mcp/reload.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"
#include "buildinfo/buildinfo.h"
#include "mcp/self_stamp.h"

extern char** environ;

namespace kesh::mcp {

namespace {

constexpr std::string_view kResumedVar = "KESH_MCP_RESUMED=";
constexpr std::string_view kResumeVar = "KESH_MCP_RESUME=";

std::vector<std::string> ProcessEnvList() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Each argument in cmdline ends with a zero byte, so an empty argument is kept as an empty string.
// An unreadable file gives an empty list, for which MCPExecSelf uses path and "mcp".
std::vector<std::string> OwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t z; (z = all.find('\0', start)) != std::string::npos; start = z + 1) {
    out.push_back(all.substr(start, z - start));
  }
  return out;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged. The
// closing null marks the end of the list for execve.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct VersionEnvelope {
  BuildStamp data;
};
KESH_JSON_RECORD(VersionEnvelope, KESH_F(data, "data"));

// Runs path with "version --json" and returns its standard output, or
// none when it did not finish within bound or failed.
std::optional<std::string> VersionOutput(const std::string& path, Duration bound) {
  std::vector<std::string> env;
  for (std::string& e : ProcessEnvList()) {
    if (!HasPrefix(e, kResumedVar) && !HasPrefix(e, kResumeVar)) env.push_back(std::move(e));
  }
  // Both variables are set again but empty, so the child does not take itself for a resumed
  // server: MCPResumeFromEnv wants exactly "1".
  env.emplace_back(kResumedVar);
  env.emplace_back(kResumeVar);
  std::vector<std::string> args = {path, "version", "--json"};
  // Built before the fork, because the child of a threaded process may make only async-signal-safe
  // calls until execve, and allocating memory is not one.
  std::vector<char*> argv = CStrings(args), envp = CStrings(env);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    sigset_t none;
    // A signal mask survives both fork and execve, so without this the program would start with
    // this thread's signals blocked.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  bool timed_out = false;
  // One deadline covers the whole read, so a child that keeps writing small pieces cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(bound.count());
  for (;;) {
    // The cast drops fractions: 0.4 ms left counts as 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    char buf[4096];
    const ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // Zero is end of file, which can come only because the parent closed its own write end above.
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  ::close(out[0]);
  // The kill comes before waitpid, which would otherwise wait for a child that is still running.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed execve arrives here as exit code 127 and gives none.
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

Duration MCPPollInterval(const std::optional<std::string>& value) {
  if (!value) return kDefaultPoll;
  auto ms = ParseInt(*value);
  // So 250 gives a quarter of a second, while 0 or -5 gives the default; an interval of zero would
  // make the watch thread loop without a pause.
  if (!ms || *ms <= 0) return kDefaultPoll;
  return *ms * kMillisecond;
}

std::optional<MCPStamp> LookAt(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link is judged by the file it points to.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if ((st.st_mode & 0111) == 0) return std::nullopt;
  return MCPStamp{static_cast<int64_t>(st.st_size), FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

MCPWatch::MCPWatch(std::string path, MCPStamp base, bool known, Duration interval)
    : path_(std::move(path)), known_(known), interval_(interval), base_(base) {}

// A stamp needs two equal looks to arm, so a file whose size or time is still moving does not.
// With base A and looks B, C, C, the first C replaces B and sets the count back to 1, and the
// second arms C. A failed look, or one equal to the base, leaves the count alone. An armed stamp
// stays until Take clears it or a newer one has also been seen twice.
void MCPWatch::Observe(const std::optional<MCPStamp>& look) {
  std::lock_guard lock(mu_);
  if (!look || *look == base_) return;
  if (seen_ > 0 && *look == cand_) {
    ++seen_;
  } else {
    cand_ = *look;
    seen_ = 1;
  }
  if (seen_ > 1) armed_ = cand_;
}

bool MCPWatch::IsArmed() const {
  std::lock_guard lock(mu_);
  return armed_.has_value();
}

std::optional<MCPStamp> MCPWatch::Take() {
  std::lock_guard lock(mu_);
  if (!armed_) return std::nullopt;
  const MCPStamp taken = *armed_;
  armed_.reset();
  cand_ = {};
  seen_ = 0;
  // After a failed swap the same file now equals the base, so it is not tried again until it
  // changes.
  base_ = taken;
  return taken;
}

void MCPWatch::Start() {
  // Without a known base there is nothing to compare looks with. The second test matters because
  // assigning over a joinable std::thread ends the process.
  if (!known_ || thread_.joinable()) return;
  Result<std::thread> t = StartThread("the binary watch", [this] {
    std::unique_lock lock(mu_);
    for (;;) {
      // The wait gives up the lock while it sleeps. It tests stop_ before sleeping too, so a Close
      // that came first is not missed.
      if (cv_.wait_for(lock, std::chrono::nanoseconds(interval_.count()), [this] { return stop_; })) {
        return;
      }
      // Observe locks mu_ itself and the mutex is not recursive, so holding it here would
      // deadlock.
      lock.unlock();
      const std::optional<MCPStamp> look = LookAt(path_);
      Observe(look);
      lock.lock();
    }
  });
  // Only the watch is lost: the server goes on with the binary it runs.
  if (!t) {
    Log("kesh mcp: not watching the binary for a rebuild: " + t.error().text());
    return;
  }
  thread_ = std::move(*t);
}

// The lock is released before the join, since the thread needs it to wake and leave. A second call
// finds nothing to join, which lets the destructor follow the stop function from start_watch.
// stop_ stays set, so a later Start would give a thread that ends at once.
void MCPWatch::Close() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string Describe(const BuildStamp& b) {
  return "kesh " + (b.tag.empty() ? std::string("0.0.0-dev") : b.tag) + " · " + b.commit +
         " · built " + b.built_at + " · " + b.platform;
}

BuildStamp RunningBuild() {
  const buildinfo::Stamp s = buildinfo::Current();
  return BuildStamp{s.tag, s.commit, s.date, s.platform};
}

std::optional<MCPResume> MCPResumeFromEnv(const std::optional<std::string>& resumed,
                                          const std::optional<std::string>& resume) {
  if (!resumed || *resumed != "1") return std::nullopt;
  MCPResume out;
  if (resume && !resume->empty()) {
    if (auto r = json::Decode<MCPResume>(*resume)) out = std::move(*r);
  }
  // Set after decoding, so it overrides what the decoded session says.
  out.session.initialized = true;
  return out;
}

std::vector<std::string> ResumedEnv(const std::vector<std::string>& env, const std::string& json) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    // Old entries go first; after a second reload the environment would otherwise hold two values
    // for one name.
    if (!HasPrefix(e, kResumedVar) && !HasPrefix(e, kResumeVar)) out.push_back(e);
  }
  out.emplace_back(std::string(kResumedVar) + "1");
  out.push_back(std::string(kResumeVar) + json);
  return out;
}

Status MCPExecSelf(const std::string& path, const std::vector<std::string>& argv,
                   const MCPResume& resume, const std::function<void()>& before_exec) {
  // Encoding comes first, so its failure returns before any descriptor is marked or before_exec
  // has run.
  KESH_ASSIGN_OR_RETURN(std::string json, json::Encode(resume));
  std::vector<std::string> env = ResumedEnv(ProcessEnvList(), json);
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{path, "mcp"} : argv;
  std::vector<char*> cargv = CStrings(args), cenv = CStrings(env);
  // The new image must start with standard input, output and error only:
  // the registry's and stores' handles and any socket stay behind.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      auto fd = ParseInt(e->d_name);
      // The names . and .. are not numbers and are skipped; the listing's own descriptor is closed
      // by closedir.
      if (!fd || *fd <= 2 || *fd == own) continue;
      const int flags = ::fcntl(static_cast<int>(*fd), F_GETFD);
      // Marking instead of closing keeps the descriptors usable if execve fails.
      if (flags >= 0) ::fcntl(static_cast<int>(*fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
  }
  if (before_exec) before_exec();
  ::execve(path.c_str(), cargv.data(), cenv.data());
  return Fail(Code::kIoError, "exec " + path + ": " + std::strerror(errno));
}

std::string MCPBuildOf(const std::string& path, const MCPStamp& stamp, Duration bound) {
  if (std::optional<std::string> out = VersionOutput(path, bound)) {
    // Output without a commit counts as no answer and leads to the size and time below.
    if (auto env = json::Decode<VersionEnvelope>(TrimSpace(*out)); env && !env->data.commit.empty()) {
      return Describe(env->data);
    }
  }
  return "kesh · " + path + " · " + std::to_string(stamp.size) + " bytes · modified " +
         FormatRFC3339(stamp.mod);
}

ReloadHooks MakeReloadHooks(ReloadSetup setup) {
  const SelfStamp& self = Self();
  auto watch = std::make_shared<MCPWatch>(self.path, MCPStamp{self.size, self.mtime}, self.known,
                                          setup.interval);
  // The hooks share the watch and the setup, so both live as long as a hook that uses them.
  // setup.interval had to be read before this move.
  auto shared = std::make_shared<ReloadSetup>(std::move(setup));
  if (!shared->build_of) {
    shared->build_of = [](const std::string& p, const MCPStamp& s) { return MCPBuildOf(p, s); };
  }
  ReloadHooks hooks;
  hooks.resume = [shared](MCPSession& session, int& gen) -> std::optional<std::string> {
    std::optional<MCPResume> r = MCPResumeFromEnv(shared->resumed_env, shared->resume_env);
    // On none, session and gen keep the caller's values.
    if (!r) return std::nullopt;
    session = r->session;
    gen = static_cast<int>(r->generation);
    return "kesh mcp: resumed in place as generation " + std::to_string(r->generation) + " (was " +
           Describe(r->from) + ")";
  };
  hooks.start_watch = [watch]() -> std::function<void()> {
    watch->Start();
    return [watch] { watch->Close(); };
  };
  hooks.armed = [watch] { return watch->IsArmed(); };
  hooks.swap = [watch, shared](MCPServer& server) {
    std::optional<MCPStamp> taken = watch->Take();
    if (!taken) return false;
    const BuildStamp from = RunningBuild();
    const std::string to = shared->build_of(watch->path(), *taken);
    if (shared->err) shared->err("kesh mcp: reloading in place — " + Describe(from) + " → " + to);
    // A server at generation 2 hands 3 to the new image.
    MCPResume resume{server.session(), from, server.gen() + 1};
    Status st = shared->exec_self(resume);
    if (!st) {
      NoteReloadFailure(st.error().text());
      if (shared->err) {
        shared->err("kesh mcp: reload failed, still serving the old build: " + st.error().text());
      }
      return false;
    }
    // Reached only if exec_self returns success, which one ending in MCPExecSelf does not do, as a
    // successful execve never returns.
    return true;
  };
  return hooks;
}

std::vector<std::string> OwnArgumentsForExec() { return OwnArgs(); }

}  // namespace kesh::mcp
