/*
 * Runs a table of names through TeamNameFaultOf and checks the fault found for each, and that
 * TeamNameWhy gives words for exactly the faulty ones.
 */
#include "base/text/team_name.h"

#include <string>

#include <gtest/gtest.h>

#include "base/strconv.h"

namespace kesh {
namespace {

TEST(TeamNameRule, TheRuleNamesEachFault) {
  struct nameCase {
    std::string name;
    TeamNameFault fault;
  };
  // The limit counts characters, not bytes: "ü" with 299 letters is 301 bytes but 300 characters,
  // so it passes. The 150 bare \xc3 bytes are broken UTF-8 in a name of 300 bytes, which the
  // control check reports.
  const nameCase cases[] = {
      {"Core", TeamNameFault::kNone},
      {"Basic iOS", TeamNameFault::kNone},
      {"Design · Zürich", TeamNameFault::kNone},
      {std::string(300, 'n'), TeamNameFault::kNone},
      {std::string(150, 'n') + std::string(150, '\xc3') , TeamNameFault::kControl},
      {"", TeamNameFault::kEmpty},
      {" \t ", TeamNameFault::kEmpty},
      {"Core\nTeam", TeamNameFault::kControl},
      {"Core\tTeam", TeamNameFault::kControl},
      {"Core\u202eTeam", TeamNameFault::kControl},
      {"Core\u200bTeam", TeamNameFault::kControl},
      {"Core\xff", TeamNameFault::kControl},
      {std::string(301, 'n'), TeamNameFault::kTooLong},
      {"ü" + std::string(299, 'n'), TeamNameFault::kNone},
      {"ghp_" + std::string(36, 'a'), TeamNameFault::kSecret},
      {"https://me:pw@example.com", TeamNameFault::kSecret},
  };
  for (const nameCase& c : cases) {
    // Quoted so that control and invalid bytes can be read in a failure message.
    SCOPED_TRACE(Quote(c.name));
    EXPECT_EQ(TeamNameFaultOf(c.name), c.fault);
    EXPECT_EQ(TeamNameWhy(c.fault).empty(), c.fault == TeamNameFault::kNone);
  }
}

}  // namespace
}  // namespace kesh
