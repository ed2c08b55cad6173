// The real `kesh hook` keeps a session's messaging credential, and what it
// kept is enough to write into the session.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/strings.h"
#include "messaging/credentials.h"
#include "messaging/testing/session.h"
#include "messaging/transport.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::RunProgram;
using kesh::testing::TempDir;

TEST(HookCredentials, StartKeepsThemEndDropsThem) {
  TempDir home, sockets;
  messaging::testing::FakeSession session(sockets.path(), 4242);
  const std::string state = home.Sub("state");
  auto hook = [&](const std::string& event) {
    return RunProgram({KESH_BINARY, "hook", event, "--runtime", "claude_code"},
                      {"HOME=" + home.path(), "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin",
                       "CLAUDE_CODE_MESSAGING_SOCKET=" + session.socket(),
                       "CLAUDE_CODE_MESSAGING_TOKEN=tok-e2e"},
                      R"({"session_id":"cc-e2e","cwd":"/w/shop","hook_event_name":")" + event +
                          R"("})");
  };
  ASSERT_EQ(hook("SessionStart").exit_code, 0);

  const std::string file = state + "/messaging-creds/cc-e2e.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << "no credential file";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(file);
  EXPECT_TRUE(Contains(text, R"("pid":4242)")) << text;
  EXPECT_TRUE(Contains(text, R"("cwd":"/w/shop")")) << text;

  messaging::Store store = messaging::NewStore(state);
  messaging::Addressee to;
  to.Session = "ses_000000000001";
  to.Native = "cc-e2e";
  to.set_credential(store.Get("cc-e2e"));
  messaging::SettleReach(to);
  ASSERT_TRUE(to.Reachable) << to.Unreachable;
  messaging::ClaudeCode t;
  t.Env = platform::MapEnv({});
  Result<messaging::Delivery> d = t.Send({"m-1", to, "hello", false, ""});
  ASSERT_TRUE(d) << d.error().text();
  std::optional<std::string> got = session.Received();
  ASSERT_TRUE(got);
  EXPECT_TRUE(HasPrefix(*got, "{\"type\":\"auth\",\"token\":\"tok-e2e\"}\n")) << *got;

  ASSERT_EQ(hook("SessionEnd").exit_code, 0);
  EXPECT_NE(::stat(file.c_str(), &st), 0) << "SessionEnd leaves the credential behind";
}

}  // namespace
}  // namespace kesh::cli
