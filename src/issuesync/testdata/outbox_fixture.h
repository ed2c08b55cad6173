#pragma once
// The fixture of the outbox handlers' tests: one fake GitHub, machines made
// on demand in a temp folder, a clock the test moves, and this machine's
// host name set for the footer and claim texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/team_machine.h"
#include "issuesync/testdata/outbox_world.h"

namespace kesh::issuesync::testdata {

class OutboxTest : public ::testing::Test {
 public:
  void SetUp() override {
    hostname_ = platform::OSHostname();
    Name("ann-laptop");
    outputs::ForgetViewerLoginForTests();
    github.gh.SetNow(now);
  }
  void TearDown() override {
    platform::OSHostname() = hostname_;
    outputs::ForgetViewerLoginForTests();
  }
  // The host name the machine running next goes by.
  void Name(const std::string& name) {
    platform::OSHostname() = [name]() -> Result<std::string> { return name; };
  }
  SendMachine& Machine(const std::string& name) {
    auto& m = machines_[name];
    if (!m) m = std::make_unique<SendMachine>(dir.Sub(name), &now);
    return *m;
  }
  // The row's payload, decoded.
  outboxPayload Payload(const work::OutboxRow& row) {
    auto p = decodeOutboxPayload(row.Payload);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : outboxPayload{};
  }

  kesh::testing::TempDir dir;
  Time now = FromCivil(2026, 6, 3, 9, 0);
  OutboxGitHub github;
  const Context ctx = Context::Background();

 private:
  std::function<Result<std::string>()> hostname_;
  std::map<std::string, std::unique_ptr<SendMachine>> machines_;
};

}  // namespace kesh::issuesync::testdata
