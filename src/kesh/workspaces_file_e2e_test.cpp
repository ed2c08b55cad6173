// workspaces.json through the real daemon's socket: names and whole files
// bounded where they are written, so the file always reads back; and a
// file that does not read is said on the workspaces topic and on health,
// and nothing is saved over it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "testing/process.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"
#include "workspaces/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// The daemon's answer line to the request carrying id.
std::string Ask(testing::SocketClient& c, const std::string& request, const std::string& id) {
  c.Send(request);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::string> line = c.ReadLine(500 * kMillisecond);
    if (line && line->find("\"" + id + "\"") != std::string::npos) return *line;
    if (!line && c.eof()) break;
  }
  return "";
}

std::string Save(const std::string& id, const std::string& name, const std::string& repository) {
  return R"({"type":"workspace_save","id":")" + id + R"(","name":")" + name + R"(","repositories":[")" +
         repository + R"("]})";
}

TEST(WorkspacesFileE2E, NamesAndTheWholeFileStayWithinWhatReadsBack) {
#if defined(__SANITIZE_THREAD__)
  // Sixteen million-byte repository keys make each of the daemon's builds take
  // minutes under the sanitizer, past the shutdown's drain; the plain tree runs it.
  GTEST_SKIP() << "the 16 MiB workspaces file is too slow to build under ThreadSanitizer";
#endif
  Home h;
  // Fifteen workspaces of a million-byte member each, written before the
  // daemon starts: the file is a member or two short of what Load reads, so
  // the saves below meet the bound at once rather than after fifteen saves
  // of a growing file.
  constexpr int kWritten = 15;
  {
    workspaces::Store s;
    s.Version = workspaces::Version;
    const workspaces::LocalTime at = workspaces::AtLocal(FromUnix(1767225600, 0));
    for (int i = 0; i < kWritten; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "ws:%08x", i + 1);
      s.Workspaces.push_back(workspaces::Workspace{
          key, std::nullopt, "Written " + std::to_string(i),
          {"remote:github.com/acme/" + std::string(1000000, 'a' + i)}, at, at});
    }
    ASSERT_TRUE(workspaces::Save(h.state(), s));
  }
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  auto c = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();

  std::string answer = Ask(*c, Save("n-1", std::string(1000000, 'N'), "remote:github.com/acme/app"), "n-1");
  EXPECT_NE(answer.find(R"("type":"workspace_refused")"), std::string::npos) << answer.substr(0, 300);
  EXPECT_NE(answer.find("A workspace's name can be at most 256 bytes long; this one is 1,000,000."), std::string::npos)
      << answer.substr(0, 300);
  EXPECT_LT(answer.size(), 64u << 10) << "the refusal does not carry the name back";

  // Members of a million bytes each fill the file toward what Load reads.
  const std::string file = h.state() + "/workspaces.json";
  std::string refused;
  int saved = 0;
  for (int i = kWritten; i < 20 && refused.empty(); ++i) {
    const std::string id = "b-" + std::to_string(i);
    answer = Ask(*c, Save(id, "Big " + std::to_string(i), "remote:github.com/acme/" + std::string(1000000, 'a' + i)),
                 id);
    ASSERT_FALSE(answer.empty()) << id;
    if (answer.find(R"("type":"workspace_refused")") != std::string::npos) refused = answer;
    else ++saved;
  }
  EXPECT_GE(saved, 1) << "the file was full before the first save";
  EXPECT_NE(refused.find("Kesh did not save this change: your workspaces would no longer fit in the 16 MiB it reads "
                         "back."),
            std::string::npos)
      << refused.substr(0, 300);
  EXPECT_LE(std::filesystem::file_size(file), 16u << 20);
  // Every later edit still works: a small save, and a delete.
  answer = Ask(*c, Save("s-1", "Platform", "remote:github.com/acme/app"), "s-1");
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer.substr(0, 300);
  const std::string text = testing::ReadFile(file);
  const size_t key_at = text.find("\"ws:");
  ASSERT_NE(key_at, std::string::npos);
  const std::string key = text.substr(key_at + 1, 11);
  answer = Ask(*c, R"({"type":"workspace_delete","id":"d-1","key":")" + key + R"("})", "d-1");
  EXPECT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer.substr(0, 300);
  e2e::StopAndExpectDrain(*serving.daemon);
}

TEST(WorkspacesFileE2E, AFileThatDoesNotReadIsSaidAndKept) {
  Home h;
  std::filesystem::create_directories(h.state());
  const std::string file = h.state() + "/workspaces.json";
  const std::string whole = R"({"version":1,"workspaces":[{"key":"ws:0000abcd","name":"Platform",)"
                            R"("repositories":["remote:github.com/acme/app"]}]})";
  const std::string cut = whole.substr(0, whole.size() / 2);
  testing::WriteFile(file, cut);

  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  auto sub = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(sub);
  sub->Send(R"({"type":"subscribe","topics":["workspaces"]})");
  std::string seen;
  EXPECT_TRUE(e2e::ReadTopic(*sub, "workspaces", 30 * kSecond, [&](const std::string& data) {
    seen = data;
    return data.find("Kesh could not read your workspaces file (") != std::string::npos;
  })) << seen;
  EXPECT_NE(seen.find("so none of your workspaces are shown and nothing is saved over the file"), std::string::npos)
      << seen;

  auto c = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c);
  std::string answer = Ask(*c, Save("w-1", "Web", "remote:github.com/acme/web"), "w-1");
  EXPECT_NE(answer.find("Kesh could not read your workspaces, so it has changed nothing."), std::string::npos) << answer;
  EXPECT_EQ(testing::ReadFile(file), cut) << "nothing was written over the file";

  testing::ProgramResult health = h.Kesh({"health", "--no-refresh"});
  EXPECT_NE(health.out.find("your workspaces file could not be read"), std::string::npos) << health.out;
  EXPECT_NE(health.out.find("workspaces.json"), std::string::npos) << health.out;
  e2e::StopAndExpectDrain(*serving.daemon);
  EXPECT_EQ(testing::ReadFile(file), cut);
}

}  // namespace
}  // namespace kesh::cli
