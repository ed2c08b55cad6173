// The size of a full sessions topic as the app receives it, at 50, 200 and
// 500 rows of realistic weight (three sub-agent threads, a long brief and
// goal, long evidence sentences, repositories and a place line each). The
// sizes are printed for the record. The default window sends 50 rows of each
// half (shown, hidden) besides the rows always sent; the test holds 200 rows,
// twice that, under the 1 MiB line bound the app's reader is built around.

#include <gtest/gtest.h>

#include <cstdio>

#include "wire/lines.h"
#include "wire/testing/topic_util.h"
#include "wire/testdata/heavy_sessions.h"
#include "wire/topics_sessions.h"

namespace kesh::wire {
namespace {

using testdata::HeavyTopic;

TEST(SessionsSizeTest, PrintsTheTopicSizeAtFiftyTwoHundredAndFiveHundredRows) {
  size_t per_row = 0;
  for (int rows : {50, 200, 500}) {
    std::string body = MustJSON(HeavyTopic(rows));
    std::string key = MustKey(HeavyTopic(rows));
    std::printf("sessions topic, %3d rows: %8zu bytes of JSON (%zu per row), key %zu bytes\n",
                rows, body.size(), body.size() / rows, key.size());
    if (rows == 200) {
      EXPECT_LT(body.size(), kMaxLine) << "twice the default window overflows a line";
    }
    if (per_row == 0) per_row = body.size() / rows;
    EXPECT_NEAR(static_cast<double>(body.size()) / rows, static_cast<double>(per_row),
                per_row * 0.05);
    EXPECT_LT(key.size(), body.size());
  }
}

}  // namespace
}  // namespace kesh::wire
