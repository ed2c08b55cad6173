#include "health/certificate.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "health/testing/inputs.h"

namespace kesh::health {
namespace {

// This platform signs nothing: the card says there is nothing to check, in
// one sentence, asks nothing, logs nothing and plans no recheck, whether
// the health check runs once or in the daemon's loop.
TEST(CertificateCard, SaysThereIsNothingToCheckHere) {
  const Time now = FromCivil(2026, 3, 5, 12, 0, 0);
  for (Duration every : {Duration::zero(), 2 * kMinute}) {
    SCOPED_TRACE(every.count());
    LogCapture log;
    Inputs in = testing::Healthy(now);
    in.RefreshEvery = every;
    FlipClock clock{now, Time{}};
    in.clk = &clock;
    const wire::Card c = CertificateCard(in, now);
    EXPECT_EQ(c.id, "certificate");
    EXPECT_EQ(c.state, "ok");
    EXPECT_EQ(c.headline,
              "nothing to check on this machine: a build of Kesh made here is not signed, so no "
              "signing certificate can expire");
    EXPECT_EQ(c.detail, "");
    EXPECT_FALSE(c.remediation.has_value());
    EXPECT_FALSE(c.expires_at.has_value());
    EXPECT_TRUE(IsZero(clock.next));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kesh::health
