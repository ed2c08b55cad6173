#include "registry/kept_owners.h"

#include <gtest/gtest.h>

#include <random>

#include "registry/testing/book_fixture.h"

namespace kesh::registry {
namespace {

namespace fix = bookfix;

// The owners kept from one state and recovered ids equal a fresh reading
// over random moves: processes claimed, given up and taken over, recovered
// ids that come and go, states given again, copied or freed.
TEST(KeptOwners, EqualFreshOverRandomMoves) {
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<Session> sessions;
  for (int i = 0; i < 8; ++i) sessions.push_back(fix::Live("n-" + std::to_string(i), (i + 1) * kMinute, 0));
  std::shared_ptr<const State> cur = fix::Publish(sessions);
  std::map<std::string, int64_t> recovered;
  KeptOwners kept;
  int same = 0, owned = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    Session& s = sessions[size_t(pick(int(sessions.size())))];
    switch (pick(8)) {
      case 0:
      case 1:
        s.PID = pick(3) == 0 ? 0 : 100 + pick(3);
        s.LastEventAt = fix::kNow - pick(600) * kSecond;
        cur = fix::Publish(sessions);
        break;
      case 2:
        if (pick(2) == 0) {
          recovered.erase(s.ID);
        } else {
          recovered[s.ID] = 100 + pick(3);
        }
        break;
      case 3: cur = std::make_shared<State>(*cur); break;  // an equal state of its own
      case 4:
        cur.reset();  // freed: the next may take its address
        cur = fix::Publish(sessions);
        break;
      default: ++same; break;
    }
    const std::map<PidClaim, std::string>& got = kept.Of(cur, recovered);
    ASSERT_EQ(got, PIDOwnersOf(cur->Sessions, recovered));
    if (!got.empty()) ++owned;
  }
  EXPECT_GT(same, 500);
  EXPECT_GT(owned, 500);
  EXPECT_TRUE(kept.Of(nullptr, recovered).empty());
}

}  // namespace
}  // namespace kesh::registry
