// The coordinators' folders kept from one registry state.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "registry/ids.h"
#include "registry/model.h"
#include "registry/state_memo.h"
#include "topics/work/repo_limits.h"

namespace kesh::topics::work {
namespace {

// Kept folders equal fresh ones, and the folders a walk over the records
// picks, over random moves: coordinators starting, ending and moving, other
// agents, blank folders, states given again, copied or freed.
TEST(CoordinatorFolders, KeptEqualFreshOverRandomMoves) {
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> cwds = {"/w/shop", "/w/shop/src", "/w/bare", " ", ""};
  const std::vector<std::string> agents = {"kesh-coordinator", "builder", ""};
  std::shared_ptr<const registry::State> cur = std::make_shared<registry::State>();
  registry::StateMemo<std::vector<std::string>> kept;
  int made = 0, found = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    auto next = std::make_shared<registry::State>(*cur);
    const std::string id = "ses_" + std::to_string(pick(8));
    switch (pick(6)) {
      case 0:
      case 1: {
        auto s = std::make_shared<registry::Session>();
        s->ID = id;
        s->Cwd = cwds[size_t(pick(int(cwds.size())))];
        s->AgentID = registry::AgentIDUnscoped(agents[size_t(pick(int(agents.size())))]);
        if (pick(4) == 0) s->EndedAt = FromUnix(1'780'000'000);
        next->Sessions[id] = std::move(s);
        break;
      }
      case 2: next->Sessions.erase(id); break;
      case 3: next = nullptr; break;  // the same state again
      case 4:
        cur.reset();  // freed: the next may take its address
        next = std::make_shared<registry::State>(*next);
        break;
      default: break;  // an equal state of its own
    }
    if (next) cur = std::move(next);
    const std::vector<std::string>& got = kept.Of(cur, [&made](const registry::State* st) {
      ++made;
      return coordinatorFoldersOf(st);
    });
    ASSERT_EQ(got, coordinatorFoldersOf(cur.get()));
    std::set<std::string> walked;
    for (const auto& [sid, s] : cur->Sessions) {
      if (IsZero(s->EndedAt) && !s->Cwd.empty() && s->Cwd != " " &&
          s->AgentID == registry::AgentIDUnscoped("kesh-coordinator"))
        walked.insert(s->Cwd);
    }
    ASSERT_EQ(std::set<std::string>(got.begin(), got.end()), walked);
    ASSERT_EQ(got.size(), walked.size());
    if (!got.empty()) ++found;
  }
  EXPECT_LT(made, 2500);
  EXPECT_GT(found, 500);
}

}  // namespace
}  // namespace kesh::topics::work
