#pragma once
// A host for the mirror's tests: a real work.db's mirror tables (through a
// counting wrapper), a state folder and HOME in temp folders, and the
// repositories of real git checkouts. A test may run code inside the n-th
// main-lock section, as a workspace verb saving there would.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "issuesync/host.h"
#include "issuesync/testdata/counting_mirror.h"
#include "testing/git_repo.h"

namespace kesh::issuesync::testdata {

class TestHost final : public Host {
 public:
  TestHost(work::IssueMirror* store, std::string state, std::string home)
      : store_(store), state_(std::move(state)), home_(std::move(home)) {}

  work::IssueMirror* Mirror() override { return store_; }
  std::string StateDir() override { return state_; }
  std::string HomeDir() override { return home_; }
  void Log(std::string_view line) override {
    std::lock_guard lock(mu_);
    logs.emplace_back(line);
  }
  void Locked(const std::function<void()>& fn) override {
    std::lock_guard lock(mu_);
    ++sections;
    if (inSection) inSection(sections);
    fn();
  }
  uint64_t WorkspaceGenerationLocked() override { return generation; }
  // The checkout's common git folder, as the engine's resolver names it.
  std::string RepositoryIDOf(const std::string& folder) override {
    std::string dir = kesh::testing::Git(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    return "git:" + std::string(TrimSpace(dir));
  }
  Memory& Mem() override { return mem; }
  // The sessions a test registered; each notice sent is kept, and answered
  // by sendResult.
  std::pair<messaging::AutomatedQuery, bool> automatedQueryFor(const std::string& session) override {
    std::lock_guard lock(mu_);
    auto it = sessions.find(session);
    if (it == sessions.end()) return {{}, false};
    return {it->second, true};
  }
  messaging::AutomatedResult sendAutomated(std::string_view, const messaging::AutomatedQuery& q, Time) override {
    std::lock_guard lock(mu_);
    sent.push_back(q);
    return sendResult;
  }

  std::vector<std::string> logs;
  int sections = 0;
  std::function<void(int section)> inSection;
  uint64_t generation = 0;
  Memory mem;
  std::map<std::string, messaging::AutomatedQuery> sessions;
  std::vector<messaging::AutomatedQuery> sent;
  messaging::AutomatedResult sendResult{.Sent = true, .Channel = "socket"};

 private:
  work::IssueMirror* store_;
  std::string state_;
  std::string home_;
  std::mutex mu_;
};

}  // namespace kesh::issuesync::testdata
