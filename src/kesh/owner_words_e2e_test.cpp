// The real daemon's first scan stores what the owner said in a Claude Code
// transcript, with the repository of the checkout it was said in.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "cli/common/testing/e2e_home.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using e2e::Home;
using e2e::kServing;
using e2e::kStartWithin;

std::string Line(const std::string& uuid, const std::string& cwd, Time at,
                 const std::string& body) {
  return R"({"type":"user","sessionId":"ow-1","uuid":")" + uuid + R"(","cwd":")" + cwd +
         R"(","timestamp":")" + FormatRFC3339(at) + R"(",)" + body + "}\n";
}

struct Stored {
  std::vector<registry::OwnerAnswerRow> answers;
  std::map<std::string, std::string> statements;  // uuid → words|repo key
};

// What registry.db holds of the owner's words once it holds an answer and a
// statement, read through a reader of its own; nothing by the deadline.
std::optional<Stored> WaitStored(const std::string& state, Duration timeout) {
  const auto deadline = e2e::SteadyClock::now() + std::chrono::nanoseconds(timeout.count());
  while (e2e::SteadyClock::now() < deadline) {
    if (auto reader = registry::Registry::NewReader(state)) {
      auto answers = reader->OwnerWords().OwnerAnswers(Time{});
      auto statements = reader->OwnerWords().OwnerStatements(Time{});
      if (answers && statements && !answers->empty() && !statements->empty()) {
        Stored s{.answers = std::move(*answers), .statements = {}};
        for (const auto& st : *statements) s.statements[st.UUID] = st.Words + "|" + st.RepoKey;
        return s;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

TEST(OwnerWordsDaemon, TheFirstScanStoresTheAnswerAndRecentWordsWithTheirRepository) {
  Home h;
  const std::string repo = h.home() + "/src/kesh";
  testing::InitRepo(repo);
  testing::Git(repo, {"remote", "add", "origin", "https://github.com/o/kesh.git"});
  const Time now = Now();
  const std::string answer =
      R"("message":{"content":[{"type":"tool_result","tool_use_id":"tu1"}]},)"
      R"("toolUseResult":{"questions":[{"question":"Which way?","header":"Way","multiSelect":false,)"
      R"("options":[{"label":"Left","description":"go left"},)"
      R"({"label":"Right","description":"go right"}]}],"answers":{"Which way?":"Left"}})";
  testing::WriteFile(h.home() + "/.claude/projects/-src-kesh/ow-1.jsonl",
                     Line("old", repo, now - 31 * 24 * kHour, R"("message":{"content":"an old wish"})") +
                         Line("ua", repo, now - kHour, answer) +
                         Line("new", repo, now - kMinute, R"("message":{"content":"ship it today"})"));

  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(kServing, kStartWithin)) << d->Out() << d->Err();
  std::optional<Stored> got = WaitStored(h.state(), kStartWithin);
  ASSERT_TRUE(got) << d->Err();

  ASSERT_EQ(got->answers.size(), 1u);
  const registry::OwnerAnswerRow& a = got->answers.front();
  EXPECT_EQ(a.SessionID, "ow-1");
  EXPECT_EQ(a.RepoKey, "remote:github.com/o/kesh");
  EXPECT_TRUE(a.RepoKnown);
  EXPECT_EQ(a.Question, "Which way?");
  EXPECT_EQ(a.Labels, std::vector<std::string>{"Left"});
  ASSERT_EQ(a.Offered.size(), 2u);
  EXPECT_EQ(a.Offered[0].Label, "Left");
  EXPECT_TRUE(a.Offered[0].Picked);
  EXPECT_EQ(a.Offered[1].Label, "Right");
  EXPECT_FALSE(a.Offered[1].Picked);
  // The typed words of a minute ago; not those of 31 days ago.
  EXPECT_EQ(got->statements, (std::map<std::string, std::string>{
                                 {"new", "ship it today|remote:github.com/o/kesh"}}));
  e2e::StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli
