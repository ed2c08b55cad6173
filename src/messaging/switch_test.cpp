/*
 * Checks Off against a table of values in an in-memory environment, then against the real process
 * environment, which the second test changes between calls.
 */
#include "messaging/switch.h"

#include <gtest/gtest.h>

#include <map>

namespace kesh::messaging {
namespace {

TEST(MessagingSwitch, OffWords) {
  struct Case {
    std::optional<std::string> value;
    bool off;
  } cases[] = {
      {" OFF ", true}, {"False", true}, {"0", true}, {"no", true}, {"\toff\n", true},
      {"disabled", false}, {"2", false}, {"", false}, {std::nullopt, false}, {"on", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> vars;
    // An absent value stays out of the map, so unset is tested apart from the empty string.
    if (c.value) vars["KESH_MESSAGING"] = *c.value;
    EXPECT_EQ(Off(platform::MapEnv(vars)), c.off);
  }
}

TEST(MessagingSwitch, ReadAtEveryCall) {
  ::setenv("KESH_MESSAGING", "off", 1);
  EXPECT_TRUE(Off());
  ::setenv("KESH_MESSAGING", "on", 1);
  EXPECT_FALSE(Off());
  ::unsetenv("KESH_MESSAGING");
  EXPECT_FALSE(Off());
}

}  // namespace
}  // namespace kesh::messaging
