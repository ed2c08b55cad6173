#include "repos/canonical_repo.h"

#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "repos/keep_out.h"

namespace kesh::outputs {
namespace {

// Expired answers are swept once the table grows past this.
constexpr size_t kSweepAt = 1024;

}  // namespace

RepoLookup::RepoLookup(gitenv::Runner run, const Clock* clock, std::chrono::nanoseconds ttl)
    : run_(std::move(run)), clock_(clock ? clock : &SystemClock()), ttl_(ttl) {}

std::string RepoLookup::Ask(const std::string& path) {
  gitenv::Command cmd;
  // The path may come from a transcript or a hook payload: no fsmonitor
  // hook runs for it.
  cmd.argv = gitenv::CheckoutArgv(path, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  cmd.env = gitenv::CheckoutEnv();
  cmd.deadline = kDeadline;
  Result<gitenv::Output> out = run_(cmd);
  if (!out) return path;
  std::string common = out->out;
  while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
  if (common.empty() || !path::IsAbs(common)) return path;
  common = path::Clean(common);
  // A bare repository's common folder is the repository itself.
  if (path::Base(common) != ".git") return path;
  return path::Dir(common);
}

std::string RepoLookup::Canonical(const std::string& path) {
  if (KeepOut(path)) return path;
  const Time now = clock_->Now();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && now - it->second.at < ttl_) return it->second.answer;
  }
  // git runs without the lock; two callers asking at once is harmless.
  std::string answer = Ask(path);
  std::lock_guard lock(mu_);
  if (entries_.size() >= kSweepAt) {
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.at >= ttl_; });
  }
  entries_[path] = Entry{now, answer};
  return answer;
}

std::string CanonicalRepo(const std::string& path) {
  static RepoLookup* lookup = new RepoLookup();
  return lookup->Canonical(path);
}

}  // namespace kesh::outputs
