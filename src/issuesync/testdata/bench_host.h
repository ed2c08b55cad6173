/*
 * Gives the code under measurement the smallest working Host: the store, the memory and the lock
 * are real, while the messaging and repository lookups answer with empty values. The clock stands
 * still until a benchmark changes now.
 */
#pragma once
// A host for the mirror's benchmarks: a real work.db in a temp folder and a
// log that drops its lines.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "issuesync/host.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::issuesync::testdata {

class BenchHost final : public Host {
 public:
  BenchHost() {
    work::Options o;
    // Captures this, so the host must stay at its address while the store is open.
    o.Now = [this] { return now; };
    auto s = work::SQLite::Open(dir.Sub("work.db"), std::move(o));
    if (!s) std::abort();
    store = std::move(*s);
  }
  work::IssueMirror* Mirror() override { return store->Capabilities().mirror; }
  std::string StateDir() override { return dir.path(); }
  std::string HomeDir() override { return dir.path(); }
  void Log(std::string_view) override {}
  // The mutex is not recursive, so fn must not call Locked again.
  void Locked(const std::function<void()>& fn) override {
    std::lock_guard lock(mu);
    fn();
  }
  // Never moves, so a run cannot see a workspace change.
  uint64_t WorkspaceGenerationLocked() override { return 0; }
  std::string RepositoryIDOf(const std::string&) override { return ""; }
  Memory& Mem() override { return mem; }
  work::Store* Work() override { return store.get(); }
  std::pair<messaging::AutomatedQuery, bool> automatedQueryFor(const std::string&) override { return {{}, false}; }
  messaging::AutomatedResult sendAutomated(std::string_view, const messaging::AutomatedQuery&, Time) override {
    return {};
  }
  void MarkTopics(const std::vector<std::string>&) override {}

  // Declared ahead of the store so the folder is removed only after the database is closed.
  kesh::testing::TempDir dir;
  Time now = FromCivil(2026, 6, 3, 9, 0);
  std::unique_ptr<work::SQLite> store;
  Memory mem;
  std::mutex mu;
};

}  // namespace kesh::issuesync::testdata
