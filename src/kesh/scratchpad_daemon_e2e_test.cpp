// The real daemon in a temp home serves the scratchpad topic from its
// first full build, before any timed pass ran.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json_record.h"
#include "cli/common/testing/e2e_home.h"
#include "testing/socket_client.h"
#include "wire/topics_scratchpad.h"

namespace kesh::cli {
namespace {

TEST(ScratchpadDaemon, TheFirstSnapshotCarriesTheTopicWithNoRepository) {
  e2e::Home h;
  std::unique_ptr<testing::Background> d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  auto c = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  c->Send(R"({"type":"subscribe","topics":["scratchpad"],"client":"e2e"})");
  std::string data;
  ASSERT_TRUE(e2e::ReadTopic(*c, "scratchpad", 20 * kSecond, [&](const std::string& got) {
    data = got;
    return true;
  })) << d->Err();
  EXPECT_NE(data.find(R"("schema":1)"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("repositories":[])"), std::string::npos) << data;
  e2e::StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli
