#include "platform/team_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "testing/scoped_env.h"

namespace kesh::platform {
namespace {

TEST(TeamMachine, IdHashesTheSeedAndTheFolderAsGiven) {
  kesh::testing::ScopedEnv seed("KESH_MACHINE_SEED", "  seed-1 ");
  const std::string want = "m_" + Sha256Hex("seed-1|/state/a").substr(0, 16);
  EXPECT_EQ(MachineID("/state/a"), want);
  EXPECT_EQ(MachineID("/state/a").size(), 18u);
  EXPECT_NE(MachineID("/state/b"), want);
  EXPECT_NE(MachineID("/state/a/"), want);
}

TEST(TeamMachine, HardwareIdSeedsInLowerCase) {
  kesh::testing::ScopedEnv seed("KESH_MACHINE_SEED", "");
  auto saved = HardwareIdSource();
  HardwareIdSource() = [] { return std::optional<std::string>(" 0A1B2C3D4E5F "); };
  const std::string want = "m_" + Sha256Hex("0a1b2c3d4e5f|/state/a").substr(0, 16);
  EXPECT_EQ(MachineID("/state/a"), want);
  HardwareIdSource() = saved;
}

TEST(TeamMachine, HostNamesLoseTheirNetworkSuffixes) {
  struct Case {
    const char* host;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"ana.local", "ana"},
      {"ana.example.com.", "ana"},
      {"ana.localdomain", "ana"},
      {"Ana Mac", "Ana Mac"},
      {"10.0.0.7", "10.0.0.7"},
      {"fe80::1", "fe80::1"},
      {"ana.LOCAL", "ana"},
      {".local", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(TrimNetworkSuffixes(c.host), c.want);
  }
}

TEST(TeamMachine, NameFallsBackToThisMachine) {
  auto saved = OSHostname();
  OSHostname() = []() -> Result<std::string> { return std::string(" .local "); };
  EXPECT_EQ(MachineName(), "this machine");
  OSHostname() = []() -> Result<std::string> { return std::unexpected(Error("no host")); };
  EXPECT_EQ(MachineName(), "this machine");
  OSHostname() = []() -> Result<std::string> { return std::string("ben.local"); };
  EXPECT_EQ(MachineName(), "ben");
  OSHostname() = saved;
}

}  // namespace
}  // namespace kesh::platform
