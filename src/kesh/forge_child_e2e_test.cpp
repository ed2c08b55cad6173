// The daemon's pull-request poll against a `gh` that misbehaves: one that
// never stops writing its answer, and one that prints a token in its error.
// The daemon stays small, and the token reaches no topic, store or log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using e2e::Home;

constexpr const char* kPR = "https://github.com/acme/shop/pull/12";

// A gh that answers its version probe and logs every call; `pr view` runs
// view_body, everything else fails as a missing resource would.
void WriteGH(const Home& h, const std::string& view_body) {
  const std::string bin = h.home() + "/bin";
  testing::WriteFile(bin + "/gh", "#!/bin/sh\necho \"$*\" >> " + h.home() +
                                      "/gh.log\n"
                                      "[ \"$1\" = --version ] && { echo 'gh version 2.40.0 (2024-01-01)'; exit 0; }\n"
                                      "if [ \"$1\" = pr ] && [ \"$2\" = view ]; then\n" +
                                      view_body +
                                      "\nfi\necho 'HTTP 404: Not Found' >&2\nexit 1\n");
  ASSERT_EQ(::chmod((bin + "/gh").c_str(), 0700), 0);
}

// The daemon, fast on its outputs pass, with the test's gh first on PATH and
// a pull request announced in a checkout of acme/shop.
std::unique_ptr<testing::Background> DaemonAskingForThePR(const Home& h) {
  const std::string repo = h.home() + "/shop";
  testing::InitRepo(repo);
  testing::Git(repo, {"remote", "add", "origin", "https://github.com/acme/shop.git"});
  const std::vector<std::string> env = {"PATH=" + h.home() + "/bin:/usr/bin:/bin", "KESH_LIVE_GH=1",
                                        "KESH_OUTPUTS_INTERVAL=1s"};
  testing::ProgramResult a = testing::RunProgram({"/usr/bin/env", "-C", repo, KESH_BINARY, "announce", "pr", kPR},
                                                 h.Env(env));
  EXPECT_EQ(a.exit_code, 0) << a.err;
  auto d = h.Daemon({}, env);
  EXPECT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  return d;
}

bool WaitFor(const std::function<bool()>& done, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.count());
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// How many times gh was asked about the pull request.
int Views(const Home& h) {
  const std::string log = testing::ReadFile(h.home() + "/gh.log");
  int n = 0;
  for (size_t at = log.find("pr view"); at != std::string::npos; at = log.find("pr view", at + 1)) ++n;
  return n;
}

TEST(ForgeChildE2E, AGhThatNeverStopsWritingIsEndedAndTheDaemonStaysSmall) {
  Home h;
  WriteGH(h, "exec cat /dev/zero");
  auto d = DaemonAskingForThePR(h);
  ASSERT_TRUE(WaitFor([&] { return Views(h) >= 1; }, 60 * kSecond))
      << "gh was not asked: " << testing::ReadFile(h.home() + "/gh.log") << d->Err();
  // The call was ended at its bound, long before its 4 s deadline.
  EXPECT_TRUE(d->WaitErr("supervise: a gh call printed more than 1048576 bytes; it was ended", 10 * kSecond))
      << d->Err();
  const int64_t peak = testing::StatusKB(d->pid(), "VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 150 * 1024) << "the daemon's peak resident size, in kB";
  e2e::StopAndExpectDrain(*d);
}

// Every file under folder, as one text.
std::string AllBytes(const std::string& folder) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST(ForgeChildE2E, ATokenGhPrintsInItsErrorReachesNoTopicStoreOrLog) {
  Home h;
  const std::string token = "gho_" + std::string(36, 'S');
  WriteGH(h, "echo 'HTTP 500: server error (request with Authorization: token " + token +
                 ")' >&2\necho 'retrying with https://octo:" + token + "@api.github.com' >&2\nexit 1");
  auto d = DaemonAskingForThePR(h);
  auto c = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  c->Send(R"({"type":"subscribe","topics":["outputs"],"client":"e2e"})");
  std::string seen;
  // The answer the daemon recorded after the failed ask.
  ASSERT_TRUE(e2e::ReadTopic(*c, "outputs", 60 * kSecond, [&](const std::string& data) {
    seen += data;
    return data.find("the forge could not be asked whether this is still open") != std::string::npos;
  })) << seen << d->Err();
  EXPECT_NE(seen.find("[withheld]"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << "the token reached the outputs topic";
  e2e::StopAndExpectDrain(*d);
  EXPECT_EQ(AllBytes(h.state()).find(token), std::string::npos) << "the token reached a stored file";
  EXPECT_EQ(d->Err().find(token), std::string::npos) << "the token reached the log";
  EXPECT_EQ(d->Out().find(token), std::string::npos);
}

}  // namespace
}  // namespace kesh::cli
