#include "teamsvc/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/time.h"

namespace kesh::teamsvc {
namespace {

// The service stamps its records as the daemon stamps its lines: local
// RFC 3339 with the offset, in both of its formats.
TEST(TeamLogger, RecordsCarryTheDaemonsTimeInBothFormats) {
  std::optional<std::string> old_tz;
  if (const char* tz = std::getenv("TZ")) old_tz = tz;
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  const Time at = FromCivil(2027, 1, 2, 14, 26, 27, 123000000);
  const auto clock = [at] { return at; };
  const LogAttrs attrs = {{"team", std::string("octo crew")}, {"n", int64_t{3}}};
  EXPECT_EQ(Logger(false, nullptr, clock).Line("INFO", "serving", attrs),
            "time=2027-01-02T09:26:27.123-05:00 level=INFO msg=serving team=\"octo crew\" n=3");
  EXPECT_EQ(Logger(true, nullptr, clock).Line("WARN", "slow reply", attrs),
            R"({"time":"2027-01-02T09:26:27.123-05:00","level":"WARN","msg":"slow reply","team":"octo crew","n":3})");
  EXPECT_EQ(LogTime(at), "2027-01-02T09:26:27.123-05:00");
  if (old_tz) {
    ::setenv("TZ", old_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace kesh::teamsvc
