/*
 * Runs the service binary as a forked child and collects its two output streams through pipes.
 * Start hands each pipe to a reader thread, then watches the collected standard output until a
 * start record with an address turns up. The readers append under one mutex and signal one
 * condition variable, on which Start and WaitOut sleep. Stop reaps the child and keeps its status
 * for later calls; the destructor kills a child not yet reaped. CallServe builds its URLs from the
 * address Start found.
 */
#include "teamsvc/testing/serve_child.h"

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "teamsvc/limits.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace kesh::teamsvc::testing {
namespace {

struct StartRecord {
  std::string msg, addr;
};
KESH_JSON_RECORD(StartRecord, KESH_F(msg, "msg"), KESH_F(addr, "addr"));

}  // namespace

// Nothing comes from the test's own environment. An entry of extra is appended, so it does not
// replace an earlier one of the same name.
std::vector<std::string> ChildEnv(const std::string& home, std::vector<std::string> extra) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home,
                                  "KESH_STATE_DIR=" + home + "/state"};
  for (std::string& e : extra) env.push_back(std::move(e));
  return env;
}

Result<std::unique_ptr<ServeChild>> ServeChild::Start(const std::string& binary, std::vector<std::string> args,
                                                      std::vector<std::string> env, Duration wait) {
  std::unique_ptr<ServeChild> c(new ServeChild());
  int out[2], err[2];
  // Close-on-exec keeps other programs the test runs from inheriting a write end, which would hold
  // back end of file. The child's own copies made by dup2 do not carry the flag and survive
  // execve.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return Fail(Code::kInternal, "serve child: pipe failed");
  std::vector<std::string> argv = {binary, "team", "serve"};
  for (std::string& a : args) argv.push_back(std::move(a));
  argv.push_back("--log");
  argv.push_back("json");
  // Pointers into argv and env, so neither may change from here on. They are built before the fork
  // because a child forked from a threaded process should not allocate.
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Code::kInternal, "serve child: fork failed");
  if (pid == 0) {
    // A test that crashes runs no destructor: the service ends with it
    // rather than serving on. The signal follows the forking thread, and
    // the fixtures start their service on the test's own thread.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (::getppid() != parent) _exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // The signal mask survives execve: a SIGTERM blocked in the test's thread would stay blocked
    // in the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  c->pid_ = pid;
  const auto reader = [self = c.get()](int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Taken after the read, so a reader blocked on a quiet stream does not hold up the
      // accessors.
      kesh::MutexLock lock(self->mu_);
      if (n <= 0) {
        --self->open_streams_;
        self->cv_.NotifyAll();
        break;
      }
      into->append(buf, static_cast<size_t>(n));
      self->cv_.NotifyAll();
    }
    ::close(fd);
  };
  c->out_reader_ = std::thread(reader, out[0], &c->out_);
  c->err_reader_ = std::thread(reader, err[0], &c->err_);

  kesh::MutexLock lock(c->mu_);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The whole output is split again on each wake-up, so a record that arrived in two reads is
    // found once its rest is there.
    for (const std::string& line : Split(c->out_, "\n")) {
      Result<StartRecord> r = json::Decode<StartRecord>(line);
      if (r && r->msg == "kesh team serve" && !r->addr.empty()) {
        c->addr_ = r->addr;
        return c;
      }
    }
    if (c->open_streams_ < 2 || !c->cv_.WaitUntil(c->mu_, until)) {
      // A child that ended closes both streams: its last words may still be
      // on their way through the other one.
      const auto last = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      // If the child dies 2 s into a 30 s wait, this drains until 7 s at the latest. After a
      // timeout, last has already passed.
      while (c->open_streams_ != 0 && c->cv_.WaitUntil(c->mu_, last)) {
      }
      std::string why = c->err_;
      lock.Unlock();
      return Fail(Code::kUnavailable, "kesh team serve did not start: " + why);
    }
  }
}

ServeChild::~ServeChild() {
  if (!reaped_) Stop(SIGKILL, 10 * kSecond);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

int ServeChild::Stop(int sig, Duration timeout) {
  // Once reaped, the pid may belong to another process, so no signal is sent and the first result
  // stands.
  if (reaped_) return status_;
  ::kill(pid_, sig);
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  // An exit with 3 gives 3; an end by SIGTERM (15) gives 143.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The readers finish at end of file, so after this return out() and err() hold all they read.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return status_;
}

std::string ServeChild::out() const {
  kesh::MutexLock lock(mu_);
  return out_;
}

bool ServeChild::WaitOut(const std::string& text, Duration timeout) const {
  kesh::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // With both streams closed no more text can come, so the wait ends before the timeout.
  while (out_.find(text) == std::string::npos && open_streams_ != 0)
    if (!cv_.WaitUntil(mu_, until)) break;
  return out_.find(text) != std::string::npos;
}

std::string ServeChild::err() const {
  kesh::MutexLock lock(mu_);
  return err_;
}

Result<http::ClientReply> CallServe(const ServeChild& child, const std::string& method, const std::string& target,
                                    const std::string& key, const std::string& body, const std::string& idem) {
  http::ClientRequest r;
  r.method = method;
  r.url = child.url(target);
  r.body = body;
  r.timeout = 30 * kSecond;
  // As much as a machine takes in: a board at the service's bound fits.
  r.max_reply = static_cast<uint64_t>(kMachineSideBoardBytes);
  if (!key.empty()) r.headers.push_back({"Authorization", "Bearer " + key});
  if (!idem.empty()) r.headers.push_back({"Idempotency-Key", idem});
  // Goes by the method, not the body: a POST with an empty body carries it too.
  if (method == "POST" || method == "PUT") r.headers.push_back({"Content-Type", "application/json"});
  return http::Exchange(Context(), r);
}

}  // namespace kesh::teamsvc::testing
