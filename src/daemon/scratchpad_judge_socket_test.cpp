// A model check's life seen by a socket subscriber of a real daemon: the
// owner's promise waits and is asked for, the tick's verdict is stored in
// registry.db as the tick stores it, and the next page shows the line as
// the model judged it with no ask left.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/scratchpad_daemon.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "registry/model.h"
#include "registry/scratchpad.h"
#include "registry/store.h"
#include "relatedwork/scratchpad_judge.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/pass.h"
#include "wire/topics_scratchpad.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

constexpr Duration kWait = 60 * kSecond;

class ScratchpadJudgeSocket : public testing::ScratchpadDaemon {
 protected:
  std::string ScanOne(const std::string& dir) {
    const auto ids = SelectAndScan({dir});
    const std::string id = ids && !ids->empty() ? ids->back() : "";
    EXPECT_FALSE(id.empty());
    return id;
  }

  // The asks the last pass left for the model-check tick.
  std::vector<topics::scratchpad::scratchJudgeAsk> Asks(const std::string& repo) {
    topics::scratchpad::ScratchpadState& st = topics::scratchpad::scratchpadStateOf(E());
    std::lock_guard lock(st.mu);
    auto it = st.scratchpadLast.asks.find(repo);
    return it == st.scratchpadLast.asks.end() ? std::vector<topics::scratchpad::scratchJudgeAsk>{} : it->second;
  }
};

TEST_F(ScratchpadJudgeSocket, AStoredVerdictShowsTheLineAsTheModelJudgedIt) {
  const std::string dir = Checkout("kesh");
  const std::string repo = ScanOne(dir);
  ASSERT_FALSE(repo.empty());
  Session("ses_app", dir, 2 * kHour, true);
  const Time answered = SystemClock().Now() - kHour;
  ASSERT_TRUE(E().Reg()->AddOwnerAnswers({{.SessionID = "native-ses_app", .ToolUseID = "toolu_1", .Index = 0,
                                           .RepoKey = repo, .RepoKnown = true, .Cwd = dir, .Agent = "builder",
                                           .AnsweredAt = answered, .Question = "Anything else for this change?",
                                           .Header = "Follow-up", .FreeText = "Skip it, later"}}));
  const std::string id = "answer:native-ses_app/toolu_1/0";

  auto sub = d_->Subscribe({"scratchpad"}, kWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const Time t1 = SystemClock().Now();
  const std::string before = PassUpdate(*sub, id, t1);
  const wire::Scratchpad p1 = kesh::testing::UpdateOf<wire::Scratchpad>(before);
  ASSERT_EQ(p1.repositories.size(), 1u) << before;
  ASSERT_EQ(p1.repositories[0].sections.size(), 1u) << before;
  ASSERT_EQ(p1.repositories[0].sections[0].waiting.size(), 1u) << before;
  const std::vector<topics::scratchpad::scratchJudgeAsk> asks = Asks(repo);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].Fingerprint, id);
  EXPECT_FALSE(asks[0].Rejudge);

  // The tick's reservation, then its answer.
  registry::ScratchpadJudgement j{.InputSHA = asks[0].SHA, .RepoKey = asks[0].RepoID, .Fingerprint = id,
                                  .Day = FormatDate(t1, LocalOffset(t1)), .At = t1};
  Result<registry::JudgeTake> took = E().Reg()->BeginScratchpadJudgementWithin(j, 40, {});
  ASSERT_TRUE(took) << took.error().text();
  ASSERT_EQ(*took, registry::JudgeTake::JudgeTaken);
  j.Model = "haiku";
  j.Kind = "promise";
  j.Confidence = "high";
  j.Acts = "person";
  j.Sentence = "Add the retry tests you put off on Monday.";
  j.Instructions = relatedwork::scratchpadInstructionsVersion();
  ASSERT_TRUE(E().Reg()->FinishScratchpadJudgement(j));

  const std::string after = PassUpdate(*sub, "Add the retry tests you put off on Monday.", t1 + kMinute);
  const wire::Scratchpad p2 = kesh::testing::UpdateOf<wire::Scratchpad>(after);
  ASSERT_EQ(p2.repositories.size(), 1u) << after;
  const wire::ScratchpadRepository& r = p2.repositories[0];
  ASSERT_EQ(r.sections.size(), 1u) << after;
  EXPECT_EQ(r.sections[0].kind, "promise");
  ASSERT_EQ(r.sections[0].items.size(), 1u) << after;
  const wire::ScratchpadItem& item = r.sections[0].items[0];
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.headline, "Add the retry tests you put off on Monday.");
  ASSERT_TRUE(item.judged) << after;
  EXPECT_EQ(item.judged->by, "model");
  EXPECT_EQ(item.judged->model, "haiku");
  EXPECT_EQ(item.judged->confidence, "high");
  EXPECT_TRUE(Asks(repo).empty());
}

}  // namespace
}  // namespace kesh::daemon
