/*
 * Compares OpenSessionIdsOf with a plain rebuild of the list while rows are inserted, erased,
 * ended and reopened at random. Each step changes the rows first, then takes the views and
 * compares them before the next change, since a change could leave them dangling.
 */
#include "engine/open_ids.h"

#include <gtest/gtest.h>

#include <random>

namespace kesh::engine {
namespace {

// The ids equal a fresh copy's over random rows coming, going, ending and
// reopening, and blank ids.
TEST(OpenSessionIds, ViewsEqualFreshCopiesOverRandomMoves) {
  // The fixed seed repeats the same moves on every run, so the step number in a failure can be
  // reproduced.
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  wire::Sessions ses;
  int same = 0;
  std::vector<std::string> last;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    switch (pick(6)) {
      case 0: {
        wire::Session s;
        s.id = pick(6) == 0 ? "" : "ses_" + std::to_string(pick(20));
        ses.sessions.insert(ses.sessions.begin() + pick(int(ses.sessions.size()) + 1), s);
        break;
      }
      case 1:
        if (!ses.sessions.empty()) ses.sessions.erase(ses.sessions.begin() + pick(int(ses.sessions.size())));
        break;
      case 2:
        if (!ses.sessions.empty()) {
          wire::Session& s = ses.sessions[size_t(pick(int(ses.sessions.size())))];
          s.ended_at = IsZero(s.ended_at) ? FromUnix(1'780'000'000) : Time{};
        }
        break;
      default: break;
    }
    std::vector<std::string> fresh;
    for (const wire::Session& s : ses.sessions)
      if (IsZero(s.ended_at) && !s.id.empty()) fresh.push_back(s.id.str());
    const std::vector<std::string_view> got = OpenSessionIdsOf(ses);
    ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), fresh);
    if (fresh == last) ++same;
    last = fresh;
  }
  // Draws 3 to 5 change nothing, about 1500 of the 3000 steps, so this bound shows that unchanged
  // rows were asked about often too.
  EXPECT_GT(same, 1000);
}

}  // namespace
}  // namespace kesh::engine
