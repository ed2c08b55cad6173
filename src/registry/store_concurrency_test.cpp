#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registry/store.h"
#include "registry/testing/store_util.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

using testutil::At;
using testutil::Exists;

// Writers and readers of one handle from many threads: every write lands,
// and every published state a reader holds stays as it was handed out.
TEST(RegistryConcurrency, OneHandleServesManyThreads) {
  testing::TempDir tmp;
  auto r = Registry::New(tmp.Sub("state"));
  constexpr int kWriters = 4, kWrites = 15;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::string id = "ses_t" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        Status st = r->Update([&](State& s) {
          Session* have = s.EditSession(id);
          if (!have) {
            Session fresh;
            fresh.ID = id;
            fresh.Provenance = "observed";
            have = s.PutSession(fresh);
          }
          have->PendingBriefs.push_back("b" + std::to_string(i));
          s.TouchRow(id);
          s.TouchBriefs(id);
          s.MarksComplete();
        });
        if (!st) failed = true;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        auto snap = r->Snapshot();
        size_t before = 0;
        for (const auto& [id, s] : snap->Sessions) before += s->PendingBriefs.size();
        std::this_thread::yield();
        size_t after = 0;
        for (const auto& [id, s] : snap->Sessions) after += s->PendingBriefs.size();
        if (before != after) failed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  auto snap = Registry::New(tmp.Sub("state"))->Snapshot();
  ASSERT_EQ(snap->Sessions.size(), static_cast<size_t>(kWriters));
  for (const auto& [id, s] : snap->Sessions) EXPECT_EQ(s->PendingBriefs.size(), size_t{kWrites}) << id;
}

// Two handles (two connections, as two processes would hold) open a new
// store beside a legacy file at once: one imports it, the other adopts the
// result, and the file is renamed aside once.
TEST(RegistryConcurrency, TwoFirstOpensImportOnce) {
  testing::TempDir tmp;
  std::string state = tmp.Sub("state");
  testing::WriteFile(state + "/registry.json",
                     R"({"agents": {"agt_l": {"id": "agt_l", "name": "l"}}})");
  std::shared_ptr<const State> seen[2];
  Status status[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = Registry::New(state);
      auto snap = r->SnapshotChecked();
      seen[i] = snap.state;
      status[i] = snap.status;
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(status[i]) << status[i].error().text();
    EXPECT_EQ(seen[i]->Agents.count("agt_l"), 1u);
  }
  EXPECT_FALSE(Exists(state + "/registry.json"));
  EXPECT_TRUE(Exists(state + "/registry.json.premigration"));
}

}  // namespace
}  // namespace kesh::registry
