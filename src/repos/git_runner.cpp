#include "repos/git_runner.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"
#include "supervise/errors.h"
#include "supervise/runner.h"

namespace kesh::outputs {
namespace {

constexpr Duration kDefaultGitDeadline = std::chrono::seconds(3);
// Without a deadline of its own a child still gets one this long, far
// beyond any caller's.
constexpr std::chrono::hours kNoDeadline{24};

std::atomic<int64_t>& DeadlineOverride() {
  static std::atomic<int64_t> ns{0};
  return ns;
}

Duration DeadlineFromEnv() {
  const char* v = std::getenv("KESH_TEST_GIT_DEADLINE");
  if (v == nullptr || *v == '\0') return kDefaultGitDeadline;
  Result<Duration> d = ParseDuration(v);
  if (!d || *d <= Duration::zero()) return kDefaultGitDeadline;
  return *d;
}

}  // namespace

GitFn& Git() {
  static GitFn* fn = new GitFn(RunGit);
  return *fn;
}

Duration GitDeadline() {
  if (int64_t ns = DeadlineOverride().load(std::memory_order_relaxed); ns > 0)
    return Duration(ns);
  static const Duration from_env = DeadlineFromEnv();
  return from_env;
}

void SetGitDeadline(Duration d) { DeadlineOverride().store(d.count(), std::memory_order_relaxed); }

std::vector<std::string> GitEnv() {
  std::vector<std::string> env = gitenv::CheckoutEnv();
  env.push_back("LC_ALL=C");
  return env;
}

Result<std::string> GitContext(const Context& ctx, const std::string& folder,
                               const GitArgs& args) {
  gitenv::Command cmd;
  cmd.argv = gitenv::CheckoutArgv(folder, {args.begin(), args.end()});
  cmd.env = GitEnv();
  cmd.ctx = &ctx;
  cmd.deadline = kNoDeadline;
  if (std::optional<Time> dl = ctx.Deadline()) {
    // The context's own deadline ends the child; this only keeps the
    // runner's bound from coming first.
    Duration left = *dl - Now();
    cmd.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(left, Duration::zero()) + std::chrono::seconds(1));
  }
  Result<gitenv::Output> out = gitenv::RunCheckout(cmd);
  if (out) return std::move(out->out);
  Error child = std::move(out).error();
  Status ended = ctx.Err();
  if (ended) return Fail(std::move(child));
  Error ctx_err = std::move(ended).error();
  const Code code = ctx_err.code();
  std::string text = ctx_err.text() + ": " + child.text();
  return Fail(WrapAll(code, std::move(text), {std::move(ctx_err), std::move(child)}));
}

Result<std::string> RunGit(const std::string& folder, const GitArgs& args) {
  const Signal& stopped = supervise::Stopped();
  if (stopped.IsClosed()) return Fail(Error(supervise::kErrShutdown));
  auto [ctx, cancel] = WithTimeout(Context::Background(), GitDeadline());
  // Shutdown cancels the call, which kills the child's group.
  Signal::Subscription watch = stopped.OnClose(cancel);
  Result<std::string> got = GitContext(ctx, folder, args);
  watch.Cancel();
  cancel();
  return got;
}

std::string OriginProbe(const std::string& folder) {
  Result<std::string> got = Git()(folder, {"remote", "get-url", "origin"});
  if (!got) return "";
  return std::string(TrimSpace(*got));
}

Result<std::string> CommitTrailerProbe(const std::string& folder, int n) {
  const std::string count = n > 0 ? std::to_string(n) : "0";
  Result<std::string> got = Git()(folder, {"log", "-n", count, "--format=%h%x00%B%x01"});
  if (got) return got;
  const Error& err = got.error();
  // A git that exited badly, or that shutdown killed, is an answer to
  // remember; a deadline or a failure to start is not.
  const bool exited = As<gitenv::ExitError>(err) != nullptr ||
                      (Is(err, kErrCanceled) && !Is(err, supervise::kErrShutdown));
  if (exited && !HasCode(err, Code::kDeadlineExceeded)) return std::string();
  return got;
}

}  // namespace kesh::outputs
