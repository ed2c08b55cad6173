// A model check's life seen by a socket subscriber of a real daemon: the
// owner's promise waits and is asked for, the tick's verdict is stored in
// registry.db as the tick stores it, and the next page shows the line as
// the model judged it with no ask left.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "registry/model.h"
#include "registry/scratchpad.h"
#include "registry/store.h"
#include "relatedwork/scratchpad_judge.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/pass.h"
#include "wire/topics_maps.h"
#include "wire/topics_scratchpad.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

constexpr Duration kWait = 60 * kSecond;

class ScratchpadJudgeSocket : public ::testing::Test {
 protected:
  ScratchpadJudgeSocket() : repos_("/var/tmp") {}

  void SetUp() override {
    env_.Set("HOME", home_dir_.path());
    auto d = DaemonHarness::StartEngine();
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    ASSERT_TRUE(d_->server().FullPublished()->WaitFor(kWait));
  }

  engine::Engine& E() { return *d_->engine(); }

  std::string ScanOne(const std::string& dir) {
    onboard::Selection sel;
    sel.Confirm({dir}, "test", SystemClock().Now());
    EXPECT_TRUE(onboard::SaveSelection(d_->state(), sel));
    places::ScanRepos(E(), SystemClock().Now());
    std::string id;
    E().WithLock([&] {
      const auto& maps = places::StateOf(E()).mapsRecord;
      if (!maps) return;
      for (const wire::RepositoryMap& m : maps->maps) {
        if (m.path == dir) id = m.repository_id;
      }
    });
    EXPECT_FALSE(id.empty());
    return id;
  }

  void Session(const std::string& id, const std::string& dir) {
    const Time now = SystemClock().Now();
    registry::Session s;
    s.ID = id;
    s.NativeID = "native-" + id;
    s.Runtime = "claude";
    s.BoundBy = "adhoc";
    s.Cwd = dir;
    s.StartedAt = now - 2 * kHour;
    s.LastEventAt = now - kMinute;
    // Ended: the owner's words in a conversation still going are held back.
    s.EndedAt = now;
    Status st = E().Reg()->Update([&](registry::State& state) {
      state.Touch(s.ID);
      state.PutSession(s);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  std::string PassUpdate(testing::SocketClient& sub, std::string_view part, Time at) {
    (void)topics::scratchpad::ScratchpadPass(E(), at);
    auto line = ReadUntil(
        sub, [&](std::string_view l) { return IsUpdate(l, "scratchpad") && l.find(part) != l.npos; }, kWait);
    EXPECT_TRUE(line) << "no scratchpad update holding " << part;
    return line.value_or("");
  }

  // The asks the last pass left for the model-check tick.
  std::vector<topics::scratchpad::scratchJudgeAsk> Asks(const std::string& repo) {
    topics::scratchpad::ScratchpadState& st = topics::scratchpad::scratchpadStateOf(E());
    std::lock_guard lock(st.mu);
    auto it = st.scratchpadLast.asks.find(repo);
    return it == st.scratchpadLast.asks.end() ? std::vector<topics::scratchpad::scratchJudgeAsk>{} : it->second;
  }

  kesh::testing::TempDir home_dir_;
  kesh::testing::TempDir repos_;
  kesh::testing::ScopedEnv env_;
  std::unique_ptr<DaemonHarness> d_;
};

TEST_F(ScratchpadJudgeSocket, AStoredVerdictShowsTheLineAsTheModelJudgedIt) {
  const std::string dir = std::filesystem::canonical(repos_.path()).string() + "/kesh";
  kesh::testing::InitRepo(dir);
  const std::string repo = ScanOne(dir);
  ASSERT_FALSE(repo.empty());
  Session("ses_app", dir);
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
