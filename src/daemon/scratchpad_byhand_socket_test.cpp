// Things done by hand on the scratchpad topic over a real socket, from a
// real engine whose repository scan found a real checkout: the owner's
// answers in registry.db, passes at given instants recording their items,
// the topic as the app reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/scratchpad_daemon.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "registry/model.h"
#include "registry/store.h"
#include "topics/scratchpad/pass.h"
#include "wire/topics_scratchpad.h"

namespace kesh::daemon::byhand_socket_cases {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

constexpr Duration kByHandWait = 60 * kSecond;

class ByHandSocket : public testing::ScratchpadDaemon {
 protected:
  // The checkout selected in repos.json and scanned; its id.
  std::string Scan(const std::string& dir) {
    const auto ids = SelectAndScan({dir});
    return ids && !ids->empty() ? ids->back() : "";
  }
};

const wire::ScratchpadWaiting* ByHandLine(const wire::Scratchpad& t) {
  if (t.repositories.size() != 1) return nullptr;
  for (const wire::ScratchpadSection& s : t.repositories[0].sections) {
    if (s.kind == "by_hand" && s.waiting.size() == 1) return &s.waiting[0];
  }
  return nullptr;
}

TEST_F(ByHandSocket, TheSameThingDoneByHandThreeTimesIsOneLineThatNeverFades) {
  const std::string dir = Checkout("app");
  const std::string repo = Scan(dir);
  ASSERT_FALSE(repo.empty());
  Session("ses_app", dir, kHour, false);
  const Time mar7 = FromCivil(2027, 3, 7, 10, 0, 0);
  const std::vector<std::pair<Duration, std::string>> asked = {
      {2 * 24 * kHour, "Is staging back up?"}, {24 * kHour, "Can the deploy go on?"}, {Duration{0}, "Why did it pass now?"}};
  int n = 0;
  for (const auto& [before, question] : asked) {
    ++n;
    ASSERT_TRUE(E().Reg()->OwnerWords().AddOwnerAnswers(
        {{.SessionID = "native-ses_app", .ToolUseID = "toolu_" + std::to_string(n), .Index = 0, .RepoKey = repo,
          .RepoKnown = true, .Cwd = dir, .Agent = "builder", .AnsweredAt = mar7 - before, .Question = question,
          .Header = "Step " + std::to_string(n), .FreeText = "I restarted the staging db"}}));
  }

  auto sub = d_->Subscribe({"scratchpad"}, kByHandWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const auto pass = [&](Time at) {
    (void)topics::scratchpad::ScratchpadPass(E(), at);
    auto line = ReadUntil(
        *sub, [](std::string_view l) { return IsUpdate(l, "scratchpad") && l.find("by_hand:") != l.npos; },
        kByHandWait);
    EXPECT_TRUE(line) << "no scratchpad update with a by-hand line";
    return kesh::testing::UpdateOf<wire::Scratchpad>(line.value_or(""));
  };

  const wire::Scratchpad first = pass(mar7 + kHour);
  const wire::ScratchpadWaiting* line = ByHandLine(first);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->words, "I restarted the staging db");
  ASSERT_TRUE(line->repeats);
  EXPECT_EQ(line->repeats->times, 3);
  EXPECT_EQ(line->repeats->line, "3 times since 5 Mar");
  EXPECT_FALSE(line->older_than_window);
  const std::string id = line->id;

  // Nine days after the last answer the line is still listed.
  const wire::Scratchpad later = pass(mar7 + 9 * 24 * kHour);
  line = ByHandLine(later);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->id, id);
  EXPECT_TRUE(line->older_than_window);
  ASSERT_TRUE(line->repeats);
  EXPECT_EQ(line->repeats->line, "3 times since 5 Mar");
}

}  // namespace
}  // namespace kesh::daemon::byhand_socket_cases
