#pragma once
// A host for the mirror's tests: a real work.db's mirror tables (through a
// counting wrapper), a state folder and HOME in temp folders, and the
// repositories of real git checkouts. A test may run code inside the n-th
// main-lock section, as a workspace verb saving there would.

#include <functional>
#include <map>
#include <mutex>
#include <set>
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
  work::Store* Work() override { return work; }
  // The sessions a test registered (sessions, or known with a made-up
  // address); each notice sent is kept, refused when refuse names the
  // session, else answered by sendResult.
  std::pair<messaging::AutomatedQuery, bool> automatedQueryFor(const std::string& session) override {
    std::lock_guard lock(mu_);
    if (auto it = sessions.find(session); it != sessions.end()) return {it->second, true};
    if (!known.contains(session)) return {{}, false};
    return {messaging::AutomatedQuery{.Native = "native-" + session, .Session = session, .Runtime = "claude_code"},
            true};
  }
  messaging::AutomatedResult sendAutomated(std::string_view, const messaging::AutomatedQuery& q, Time) override {
    std::lock_guard lock(mu_);
    sent.push_back(q);
    if (auto it = refuse.find(q.Session); it != refuse.end()) return {.Sent = false, .Why = it->second};
    return sendResult;
  }
  void MarkTopics(const std::vector<std::string>& topics) override {
    std::lock_guard lock(mu_);
    marked.insert(marked.end(), topics.begin(), topics.end());
  }

  std::vector<std::string> logs;
  std::vector<std::string> marked;
  work::Store* work = nullptr;
  std::set<std::string> known;
  std::map<std::string, std::string> refuse;
  std::vector<messaging::AutomatedQuery> sent;
  int sections = 0;
  std::function<void(int section)> inSection;
  uint64_t generation = 0;
  Memory mem;
  std::map<std::string, messaging::AutomatedQuery> sessions;
  messaging::AutomatedResult sendResult{.Sent = true, .Channel = "socket"};

 private:
  work::IssueMirror* store_;
  std::string state_;
  std::string home_;
  std::mutex mu_;
};

}  // namespace kesh::issuesync::testdata
