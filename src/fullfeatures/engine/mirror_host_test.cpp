// The engine as the issue mirror's host: a real engine on a temporary state
// folder with its real work.db.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "fullfeatures/testing/work_engine.h"
#include "issuesync/host.h"
#include "issuesync/switches.h"
#include "messaging/automated.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/repository.h"
#include "workspaces/store.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;

// The repository must exist and the saved workspace must list its id next to a mirror before the
// switch is recorded; the gathered row depends on both.
TEST(MirrorHost, ASwitchRecordedThroughTheEngineReachesTheGatheredRows) {
  TempDir dir;
  const std::string repo = dir.Sub("src/app");
  kesh::testing::InitRepo(repo);
  auto e = Engine::New(ConfigIn(dir.Sub("state")), WithFeatures());
  issuesync::Host& host = e->Mirror().Host();
  work::IssueMirror* store = nullptr;
  host.Locked([&] { store = host.Mirror(); });
  ASSERT_NE(store, nullptr) << "the state folder's work.db offers the mirror";

  const std::string id = host.RepositoryIDOf(repo);
  ASSERT_FALSE(id.empty());
  workspaces::Store ws;
  ws.Version = 1;
  ws.Workspaces.push_back(
      {"ws:00000001", workspaces::Mirror{"github", "remote:github.com/acme/web"}, "Shop", {id}, {}, {}});
  ASSERT_TRUE(workspaces::Save(e->Config().StateDir, ws));
  // The workspace file was written straight to disk, so the test raises the generation itself,
  // under the engine lock that the Locked method expects.
  e->WithLock([&] { e->Mirror().RaiseWorkspaceGenerationLocked(); });

  // Starts from an hour ahead so that the zero time checked below can only come from a reset
  // during the recording.
  e->Mirror().Host().Mem().issuePoll.setNextDue(Now() + kHour);
  // The result is false even though the switch is recorded: the poll time drops to zero and the
  // gathered row reads "pending".
  EXPECT_FALSE(issuesync::recordMirrorSwitchesOnce(host, {repo}, [](const std::string& r) { return r; }, Now()));
  EXPECT_EQ(e->Mirror().Host().Mem().issuePoll.nextDue(), Time{});

  Lap lap(e->clock());
  wire::BuildTiming t;
  BuildInputs in = e->Inputs().Gather(Now(), t, lap);
  ASSERT_NE(in.mirror, nullptr);
  ASSERT_EQ(in.mirror->Statuses.size(), 1u);
  EXPECT_EQ(in.mirror->Statuses[0].Repository, work::RepositoryKey(id));
  EXPECT_EQ(in.mirror->Statuses[0].GateReason, "pending");
  // The comparison is by pointer, so equal rows in a newly built object would not pass.
  BuildInputs again = e->Inputs().Gather(Now(), t, lap);
  EXPECT_EQ(again.mirror, in.mirror) << "an unmoved journal answers the cached rows";
}

TEST(MirrorHost, WithoutAWorkStoreTheRowsAreEmpty) {
  TempDir dir;
  EngineOptions o;
  // An empty WorkOpened carries no work handle, so the host has no mirror store to offer.
  o.open_work = [](const config::Config&, const WorkHooks&) { return WorkOpened{}; };
  auto e = Engine::New(ConfigIn(dir.path()), WithFeatures(std::move(o)));
  issuesync::Host& host = e->Mirror().Host();
  work::IssueMirror* store = nullptr;
  host.Locked([&] { store = host.Mirror(); });
  EXPECT_EQ(store, nullptr);
  EXPECT_FALSE(issuesync::recordMirrorSwitchesOnce(host, {}, nullptr, Now()));
  Lap lap(e->clock());
  wire::BuildTiming t;
  BuildInputs in = e->Inputs().Gather(Now(), t, lap);
  // Without a store the inputs still carry a mirror object with no rows, not a null pointer.
  ASSERT_NE(in.mirror, nullptr);
  EXPECT_TRUE(in.mirror->Statuses.empty());
}

TEST(MirrorHost, ASessionIsAddressedFromTheRegistryAndAnUnknownOneIsNot) {
  TempDir dir;
  auto e = Engine::New(ConfigIn(dir.Sub("state")), WithFeatures());
  ASSERT_NE(e->Reg(), nullptr);
  const Time last = Now();
  ASSERT_TRUE(e->Reg()->Model().Update([&](registry::State& s) {
    registry::Session ses;
    ses.ID = "ses_told";
    ses.NativeID = "n-told";
    ses.Runtime = "claude_code";
    ses.PID = 4242;
    ses.StartedAt = last - kHour;
    ses.LastEventAt = last;
    ses.EndedAt = last;
    s.PutSession(ses);
    s.Touch(ses.ID);
  }));
  e->Reg()->Model().Invalidate();
  issuesync::Host& host = e->Mirror().Host();
  auto [q, known] = host.automatedQueryFor("ses_told");
  ASSERT_TRUE(known);
  EXPECT_EQ(q.Native, "n-told");
  EXPECT_EQ(q.Session, "ses_told");
  EXPECT_EQ(q.Runtime, "claude_code");
  EXPECT_EQ(q.PID, 4242);
  EXPECT_TRUE(q.Ended);
  // The host fills in who is addressed but leaves the message blank; the caller sets Ask before
  // sending, as below.
  EXPECT_TRUE(q.Ask.empty());
  EXPECT_FALSE(host.automatedQueryFor("ses_nobody").second);

  // SendAutomated() hands out the sender by reference, so the assignment below swaps it for the
  // whole process. The fake captures locals of this test, so the saved sender must be back before
  // they go out of scope. The check in between is an EXPECT, which does not return early and skip
  // the restore.
  messaging::SendAutomatedFunc saved = messaging::SendAutomated();
  std::string sentTo;
  messaging::SendAutomated() = [&](std::string_view stateDir, const messaging::AutomatedQuery& aq, Time) {
    sentTo = std::string(stateDir) + " " + aq.Session + " " + aq.Ask;
    return messaging::AutomatedResult{.Sent = true, .Channel = "socket"};
  };
  q.Ask = "T-1 changed.";
  EXPECT_TRUE(host.sendAutomated(host.StateDir(), q, last).Sent);
  messaging::SendAutomated() = saved;
  EXPECT_EQ(sentTo, host.StateDir() + " ses_told T-1 changed.");
}

}  // namespace
}  // namespace kesh::engine
