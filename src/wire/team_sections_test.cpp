/*
 * Tries ValidTeamPlanRow on ids at and just past each limit, and on ids with missing, extra or
 * ill-formed parts.
 */
#include "wire/team_sections.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::wire {
namespace {

TEST(ValidTeamPlanRow, LoginMachinePlan) {
  // Both strings are exactly at their limit, so the cases that append one more character are the
  // shortest that must fail for length.
  const std::string login39 = "a" + std::string(38, 'b');
  const std::string machine128(128, 'm');
  struct Case {
    std::string row;
    bool want;
  };
  // The two long plan ids have 18 and 19 digits. In "ana/m/n/P-1" the plan part is "n/P-1", which
  // lacks the "P-" start.
  for (const Case& c : std::vector<Case>{
           {"ana/m_3f2a/P-12", true},
           {"Ana-1/host.local:x-y_z/P-123456789012345678", true},
           {login39 + "/m/P-1", true},
           {login39 + "b/m/P-1", false},
           {"ana/" + machine128 + "/P-1", true},
           {"ana/" + machine128 + "m/P-1", false},
           {"-ana/m/P-1", false},
           {"an_a/m/P-1", false},
           {"/m/P-1", false},
           {"ana//P-1", false},
           {"ana/m/P-", false},
           {"ana/m/P-1234567890123456789", false},
           {"ana/m/E-1", false},
           {"ana/m/P-1/x", false},
           {"ana/m/P-1x", false},
           {"ana/m/n/P-1", false},
           {"ana/m", false},
           {"", false},
           {"ana/m\xc3\xa9/P-1", false},
       }) {
    EXPECT_EQ(ValidTeamPlanRow(c.row), c.want) << c.row;
  }
}

}  // namespace
}  // namespace kesh::wire
