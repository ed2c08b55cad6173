#include "work/ids.h"

#include <gtest/gtest.h>

namespace kesh::work {
namespace {

TEST(PlanID, Form) {
  struct Case {
    const char* id;
    bool plan;
  } cases[] = {
      {"P-7", true},        {"P-1234", true},   {"  P-12\t\n", true}, {"P-07", false},
      {"P-0", false},       {"P-", false},      {"p-7", false},       {"P-7x", false},
      {"T-7", false},       {"P-7\nP-8", false}, {"", false},         {"P--7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsPlanID(c.id), c.plan);
  }
}

}  // namespace
}  // namespace kesh::work
