#include "testing/process.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kesh::testing {
namespace {

// A status field is read by its whole name, from this process or another
// live one; a prefix of a name, an unknown name or a reaped process is -1.
TEST(StatusKB, ReadsAFieldByItsWholeNameAndIsMinusOneForWhatIsMissing) {
  IdleChild child;
  ASSERT_GT(child.pid(), 0);
  const long self = static_cast<long>(::getpid());
  struct Case {
    const char* name;
    long pid;
    std::string_view field;
    bool found;
  };
  const Case cases[] = {
      {"own resident size", self, "VmRSS", true},
      {"own peak", self, "VmHWM", true},
      {"a child's resident size", child.pid(), "VmRSS", true},
      {"a prefix of a field's name", self, "VmRS", false},
      {"a field that is not there", self, "VmNoSuch", false},
      {"a field that is not in kB", self, "Name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t kb = StatusKB(c.pid, c.field);
    if (c.found) {
      EXPECT_GT(kb, 0);
    } else {
      EXPECT_EQ(kb, -1);
    }
  }
  EXPECT_GT(SelfStatusKB("VmRSS"), 0);
  const long gone = child.pid();
  child.Stop();
  EXPECT_EQ(StatusKB(gone, "VmRSS"), -1);
}

}  // namespace
}  // namespace kesh::testing
