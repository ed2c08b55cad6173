// The issue mirror's findings and the parked GitHub writes' findings, built
// from health inputs alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "health/testing/inputs.h"
#include "health/tracker.h"

namespace kesh::health {
namespace {

const std::string kWeb = "remote:github.com/acme/web";
const std::string kApi = "remote:github.com/acme/api";
const std::string kLab = "remote:gitlab.com/acme/lab";

MirrorStatus Gated(const std::string& repo, const std::string& word) {
  MirrorStatus s;
  s.Repository = repo;
  s.GateReason = word;
  return s;
}
MirrorStatus Filed(const std::string& repo, const std::string& word) {
  MirrorStatus s;
  s.Repository = repo;
  s.FileReason = word;
  return s;
}
MirrorStatus PollFailed(const std::string& repo, const std::string& error, Time polled_at) {
  MirrorStatus s;
  s.Repository = repo;
  s.GateReason = "pending";
  s.PollError = error;
  s.PolledAt = polled_at;
  return s;
}
MirrorStatus Notice(const std::string& repo, const std::string& notice) {
  MirrorStatus s;
  s.Repository = repo;
  s.Notice = notice;
  return s;
}

const std::string kIgnored =
    "the file .kesh/forge.toml no longer does anything; mirroring is a setting on the workspace now.";

wire::Finding Only(const Inputs& in) {
  std::vector<wire::Finding> got = mirrorFindings(in);
  EXPECT_EQ(got.size(), 1u);
  return got.empty() ? wire::Finding{} : got[0];
}

std::vector<std::string> Lines(const wire::Finding& f) { return Split(f.meanwhile, "\n"); }

TEST(MirrorFindings, OffInOneRepositoryAndUnreachableInAnother) {
  Inputs in = testing::Healthy(kT);
  in.IssueMirror = {Gated(kWeb, "public"), PollFailed(kApi, "gh: HTTP 502", Time{})};
  const wire::Finding f = Only(in);
  EXPECT_EQ(f.kind, "issue_mirror");
  EXPECT_EQ(f.card_id, "");
  EXPECT_EQ(f.headline, "Issue mirroring is off where it is set on, and cannot reach GitHub elsewhere");
  EXPECT_EQ(f.scale, "2 repositories · web, api");
  EXPECT_EQ(Lines(f), (std::vector<std::string>{"web: the repository is public.",
                                                "api: gh: HTTP 502; never polled."}));
  EXPECT_EQ(f.kesh_action,
            "mirrors nothing where it is off and checks again on the next scan. Where GitHub cannot be reached, it "
            "keeps the last copy and asks again on the next poll.");
  ASSERT_TRUE(f.remediation.has_value());
  EXPECT_EQ(f.remediation->kind, "none");
  EXPECT_EQ(f.remediation->text, "");
  EXPECT_FALSE(f.evidence.has_value());
  EXPECT_EQ(f.threshold, "");
  EXPECT_FALSE(f.read_at.has_value());
  EXPECT_FALSE(f.next_attempt_at.has_value());

  // Each case alone has its own headline and action.
  in.IssueMirror = {Gated(kWeb, "public")};
  EXPECT_EQ(Only(in).headline, "Issue mirroring is off where it is set on");
  EXPECT_EQ(Only(in).scale, "1 repository · web");
  EXPECT_EQ(Only(in).kesh_action, "mirrors nothing there and checks again on the next scan");
  in.IssueMirror = {PollFailed(kApi, "gh: HTTP 502", Time{})};
  EXPECT_EQ(Only(in).headline, "Issue mirroring cannot reach GitHub");
  EXPECT_EQ(Only(in).kesh_action, "keeps the last copy and asks GitHub again on the next poll");
}

TEST(MirrorFindings, TheLastAnswerIsWordedByLocalDay) {
  const int off = LocalOffset(kT);
  const Civil c = ToCivil(kT, off);
  const Time noon = FromCivil(c.year, c.month, c.day, 12, 0, 0, 0, off);
  // March may be in another offset than kT (summer time).
  const int off_march = LocalOffset(FromCivil(c.year, 3, 5, 12, 0, 0, 0, 0));
  const Time morning = FromCivil(c.year, 3, 5, 9, 7, 0, 0, off_march);
  const Time march = FromCivil(c.year, 3, 5, 14, 5, 0, 0, off_march);
  struct Case {
    Time now, polled;
    std::string words;
  } cases[] = {
      {noon, Time{}, "never polled"},
      {noon, noon - 3 * kHour, "last answer at 09:00"},
      {noon, FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, off), "last answer at 00:00"},
      {noon, FromCivil(c.year, c.month, c.day, 0, 0, 0, 0, off) - kMinute, "last answer on " +
           FormatLayout(noon - 12 * kHour - kMinute, "2 Jan", off) + " at 23:59"},
      {morning, march, "last answer at 14:05"},  // later the same day still reads as today
      {noon + 400 * 24 * kHour, march, "last answer on 5 Mar at 14:05"},
      {Time{}, march, "last answer on 5 Mar at 14:05"},  // no now: never today
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words);
    Inputs in = testing::Healthy(k.now);
    in.IssueMirror = {PollFailed(kWeb, "rate limited", k.polled)};
    EXPECT_EQ(Lines(Only(in)), std::vector<std::string>{"web: rate limited; " + k.words + "."});
  }
}

TEST(MirrorFindings, ReasonWordsAndWhatLetsMirroringRun) {
  struct Case {
    MirrorStatus status;
    std::string line;  // empty: nothing comes of the status
  } cases[] = {
      {Gated(kWeb, "public"), "the repository is public."},
      {Gated(kWeb, "not-signed-in"), "gh is not signed in."},
      {Gated(kWeb, "archived"), "mirroring is off here."},
      {Filed(kWeb, "not-github"), "the repository is not on github.com."},
      {Filed(kWeb, "file-ignored"), kIgnored},
      {Filed(kWeb, "workspaces-unreadable"),
       "the workspaces file could not be read; mirroring is off everywhere until it can."},
      {Filed(kWeb, "something-new"), "mirroring is off here."},
      {Gated(kWeb, ""), ""},
      {Gated(kWeb, "pending"), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status.FileReason + "|" + k.status.GateReason);
    Inputs in = testing::Healthy(kT);
    in.IssueMirror = {k.status};
    std::vector<wire::Finding> got = mirrorFindings(in);
    if (k.line.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].meanwhile, "web: " + k.line);
    EXPECT_EQ(got[0].headline, "Issue mirroring is off where it is set on");
  }

  // A file reason wins over the gate and the poll error.
  Inputs in = testing::Healthy(kT);
  MirrorStatus both = Filed(kLab, "not-github");
  both.GateReason = "public";
  both.PollError = "gh: HTTP 502";
  in.IssueMirror = {both};
  EXPECT_EQ(Only(in).meanwhile, "lab: the repository is not on github.com.");
  // A refused gate wins over the poll error.
  MirrorStatus gated = Gated(kWeb, "public");
  gated.PollError = "gh: HTTP 502";
  in.IssueMirror = {gated};
  EXPECT_EQ(Only(in).headline, "Issue mirroring is off where it is set on");
}

TEST(MirrorFindings, AnUnreadableWorkspacesFileReplacesEveryRepositoryLine) {
  Inputs in = testing::Healthy(kT);
  MirrorStatus all;
  all.Notice = "the workspaces file could not be read; mirroring is off everywhere until it can.";
  all.NoticePath = "~/.local/state/kesh/workspaces.json";
  all.ScopeAll = true;
  in.IssueMirror = {Gated(kWeb, "public"), all, PollFailed(kApi, "gh: HTTP 502", kT), Notice(kLab, kIgnored)};
  in.ParkedLabels = {ParkedLabel{"T-3", kWeb, {}}};
  in.PickupLines = {"1 issue opened by an older Kesh is not picked up on this machine"};
  const wire::Finding f = Only(in);
  EXPECT_EQ(f.headline, "Issue mirroring is off where it is set on");
  EXPECT_EQ(f.scale, "every workspace · ~/.local/state/kesh/workspaces.json");
  EXPECT_EQ(Lines(f), (std::vector<std::string>{"workspaces.json: " + all.Notice,
                                                "T-3 is offered to nobody: its issue has no agent label.",
                                                in.PickupLines[0]}));

  // A scope-wide status without a notice is no scope-wide notice.
  MirrorStatus bare;
  bare.ScopeAll = true;
  bare.Repository = kApi;
  bare.GateReason = "public";
  in.IssueMirror = {bare};
  EXPECT_EQ(Only(in).scale, "1 repository · api");
}

TEST(MirrorFindings, NoticesAloneRaiseNothingAndOtherwiseFollowTheLines) {
  Inputs in = testing::Healthy(kT);
  in.IssueMirror = {Notice(kWeb, kIgnored)};
  EXPECT_TRUE(mirrorFindings(in).empty());
  in.IssueMirror.clear();
  EXPECT_TRUE(mirrorFindings(in).empty()) << "empty inputs";

  in.IssueMirror = {Notice(kWeb, kIgnored), Gated(kApi, "public")};
  const wire::Finding f = Only(in);
  EXPECT_EQ(f.scale, "1 repository · api") << "a notice names no repository in the scale";
  EXPECT_EQ(Lines(f), (std::vector<std::string>{"api: the repository is public.", "web: " + kIgnored}));
}

TEST(MirrorFindings, LinesAndNamesAreCutAtSix) {
  Inputs in = testing::Healthy(kT);
  for (int i = 1; i <= 8; ++i) in.IssueMirror.push_back(Gated("remote:github.com/acme/r" + std::to_string(i), "public"));
  in.IssueMirror.push_back(Gated("remote:github.com/acme/r2", "public"));  // the same repository again
  in.IssueMirror.push_back(Notice(kWeb, kIgnored));
  for (int i = 1; i <= 7; ++i) in.ParkedLabels.push_back(ParkedLabel{"T-" + std::to_string(i), kWeb, {}});
  in.PickupLines = {"p1", "p2"};
  const wire::Finding f = Only(in);
  EXPECT_EQ(f.scale, "8 repositories · r1, r2, r3, r4, r5, r6 and 2 more");
  const std::vector<std::string> lines = Lines(f);
  ASSERT_EQ(lines.size(), 7u + 7u + 2u) << f.meanwhile;
  EXPECT_EQ(lines[5], "r6: the repository is public.");
  EXPECT_EQ(lines[6], "and 4 more") << "two repository lines, one repeat and the notice";
  EXPECT_EQ(lines[7], "T-1 is offered to nobody: its issue has no agent label.");
  EXPECT_EQ(lines[13], "and 1 more");
  EXPECT_EQ(lines[14], "p1");
  EXPECT_EQ(lines[15], "p2");
}

TEST(MirrorFindings, ShortNamesAmongTheStatusesRepositories) {
  Inputs in = testing::Healthy(kT);
  in.IssueMirror = {Gated("remote:github.com/acme/web", "public"), Gated("remote:github.com/other/web", "public"),
                    Gated("", "public")};
  const wire::Finding f = Only(in);
  EXPECT_EQ(f.scale, "3 repositories · acme/web, other/web, ");
  EXPECT_EQ(Lines(f), (std::vector<std::string>{"acme/web: the repository is public.",
                                                "other/web: the repository is public.",
                                                ": the repository is public."}));
}

TEST(MirrorFindings, TasksOfferedToNobody) {
  Inputs in = testing::Healthy(kT);
  for (int i = 1; i <= 9; ++i) in.ParkedLabels.push_back(ParkedLabel{"T-" + std::to_string(i), kWeb, {}});
  in.ParkedLabels[1].Labels = {"agent:a"};
  in.ParkedLabels[2].Labels = {"agent:a", "agent:b", "agent:c"};
  in.IssueMirror = {Notice(kWeb, kIgnored), Gated(kApi, "pending")};
  wire::Finding f = Only(in);
  EXPECT_EQ(f.headline, "Some mirrored tasks are offered to nobody");
  EXPECT_EQ(f.scale, "9 tasks");
  EXPECT_EQ(f.kesh_action,
            "offers them to no agent until their issue names one declared agent, and checks again on the next poll");
  std::vector<std::string> lines = Lines(f);
  ASSERT_EQ(lines.size(), 8u) << f.meanwhile;
  EXPECT_EQ(lines[0], "T-1 is offered to nobody: its issue has no agent label.");
  EXPECT_EQ(lines[1], "T-2 is offered to nobody: its issue names an agent this repository does not declare: agent:a.");
  EXPECT_EQ(lines[2], "T-3 is offered to nobody: its issue names two agents: agent:a, agent:b, agent:c.");
  EXPECT_EQ(lines[5], "T-6 is offered to nobody: its issue has no agent label.");
  EXPECT_EQ(lines[6], "and 3 more");
  EXPECT_EQ(lines[7], "web: " + kIgnored) << "notices last";

  in.ParkedLabels.resize(1);
  in.PickupLines = {"2 issues name no agent"};
  f = Only(in);
  EXPECT_EQ(f.scale, "1 task");
  EXPECT_EQ(Lines(f), (std::vector<std::string>{"T-1 is offered to nobody: its issue has no agent label.",
                                                "2 issues name no agent", "web: " + kIgnored}));
}

TEST(MirrorFindings, IssuesNotPickedUpHere) {
  Inputs in = testing::Healthy(kT);
  in.PickupLines = {"Your GitHub login (bob) is not your Kesh sign-in (Ada)"};
  wire::Finding f = Only(in);
  EXPECT_EQ(f.headline, "Your GitHub login is not your Kesh sign-in");
  EXPECT_EQ(f.scale, "this machine");
  EXPECT_EQ(f.kesh_action, "picks up only issues it can claim safely here, and counts the rest on every poll");
  EXPECT_EQ(f.meanwhile, in.PickupLines[0]);

  in.PickupLines.push_back("1 issue opened by an older Kesh is not picked up on this machine");
  in.IssueMirror = {Notice(kWeb, kIgnored)};
  f = Only(in);
  EXPECT_EQ(f.headline, "Some GitHub issues are not picked up on this machine");
  EXPECT_EQ(Lines(f), (std::vector<std::string>{in.PickupLines[0], in.PickupLines[1], "web: " + kIgnored}));

  in.PickupLines = {"3 issues opened elsewhere are not picked up on this machine"};
  EXPECT_EQ(Only(in).headline, "Some GitHub issues are not picked up on this machine");
}

ParkedRow Row(const std::string& task, const std::string& op, int64_t tries, Time at,
              const std::string& error = "gh: HTTP 422", const std::string& repo = kWeb) {
  return ParkedRow{task, op, repo, error, tries, at};
}

TEST(OutboxParkedFindings, HeadlineWordsAndChosenRow) {
  struct Case {
    std::string name;
    std::vector<ParkedRow> rows;
    std::string headline, meanwhile, scale;
  } cases[] = {
      {"create and close",
       {Row("T-7", "close", 2, kT + kMinute), Row("T-7", "create", 3, kT)},
       "T-7 could not be sent to GitHub",
       "Kesh stopped trying to open and close T-7's issue in web. The last error was: gh: HTTP 422. ",
       "web · 2 sends parked"},
      {"close alone",
       {Row("T-7", "close", 1, kT, "gh: HTTP 403.")},
       "T-7 has ended here, but its issue is still open on GitHub",
       "Kesh stopped trying to close T-7's issue in web. The last error was: gh: HTTP 403. ",
       "web · 1 send parked"},
      {"never tried, no error",
       {Row("T-7", "comment", 0, kT, "  \n")},
       "T-7 could not be sent to GitHub",
       "Kesh did not comment on T-7's issue in web: no reason was recorded. ",
       "web · 1 send parked"},
      {"only a full stop",
       {Row("T-7", "reword", 1, kT, " . ")},
       "T-7 could not be sent to GitHub",
       "Kesh stopped trying to rewrite T-7's issue in web. The last error was: no reason was recorded. ",
       "web · 1 send parked"},
      {"labels and assign",
       {Row("T-7", "labels", 1, kT), Row("T-7", "assign", 1, kT + kSecond), Row("T-7", "unassign", 1, kT + 2 * kSecond)},
       "T-7 could not be sent to GitHub",
       "Kesh stopped trying to set the labels of and change the assignee of T-7's issue in web. The last error was: "
       "gh: HTTP 422. ",
       "web · 3 sends parked"},
      {"the newest tried row speaks",
       {Row("T-7", "teleport", 0, kT + 2 * kMinute, "queued"), Row("T-7", "comment", 2, kT + kMinute, "second.."),
        Row("T-7", "comment", 4, kT, "first", kApi)},
       "T-7 could not be sent to GitHub",
       "Kesh stopped trying to comment on and update T-7's issue in web. The last error was: second.. ",
       "web · 3 sends parked"},
      {"none tried: the newest",
       {Row("T-7", "create", 0, kT, "old", kApi), Row("T-7", "create", 0, kT + kMinute, "new")},
       "T-7 could not be sent to GitHub",
       "Kesh did not open T-7's issue in web: new. ",
       "web · 2 sends parked"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Inputs in = testing::Healthy(kT);
    in.ParkedOutbox = k.rows;
    std::vector<wire::Finding> got = outboxParkedFindings(in);
    ASSERT_EQ(got.size(), 1u);
    const wire::Finding& f = got[0];
    EXPECT_EQ(f.kind, "issue_outbox_parked");
    EXPECT_EQ(f.card_id, "T-7");
    EXPECT_EQ(f.headline, k.headline);
    EXPECT_EQ(f.meanwhile,
              k.meanwhile + "The task still works on this machine; teammates see only what reached GitHub.");
    EXPECT_EQ(f.scale, k.scale);
    EXPECT_EQ(f.kesh_action, "has stopped retrying these sends; the task itself is unchanged");
    ASSERT_TRUE(f.remediation.has_value());
    EXPECT_EQ(f.remediation->kind, "none");
    EXPECT_FALSE(f.evidence.has_value());
  }
}

TEST(OutboxParkedFindings, OneFindingPerTaskInTaskOrder) {
  Inputs in = testing::Healthy(kT);
  EXPECT_TRUE(outboxParkedFindings(in).empty());
  in.ParkedOutbox = {Row("T-9", "comment", 1, kT, "e", "remote:github.com/other/web"), Row("", "comment", 1, kT),
                     Row("T-10", "close", 1, kT), Row("T-9", "create", 1, kT - kMinute)};
  std::vector<wire::Finding> got = outboxParkedFindings(in);
  ASSERT_EQ(got.size(), 2u) << "a row without a task joins none";
  EXPECT_EQ(got[0].card_id, "T-10");
  EXPECT_EQ(got[0].scale, "acme/web · 1 send parked") << "named among every parked row's repository";
  EXPECT_EQ(got[1].card_id, "T-9");
  EXPECT_EQ(got[1].scale, "other/web · 2 sends parked");
  EXPECT_TRUE(got[1].meanwhile.starts_with("Kesh stopped trying to open and comment on T-9's issue")) << got[1].meanwhile;
}

TEST(MirrorFindings, PlacedAfterPullRequestDiscoveryAndBeforeModelPauses) {
  Tracker t;
  Inputs in = testing::Healthy(kT);
  in.PRDiscovery.Unresolved = 1;
  in.PRDiscovery.Repositories = {"web"};
  in.IssueMirror = {Gated(kWeb, "public")};
  in.ParkedOutbox = {Row("T-2", "comment", 1, kT), Row("T-1", "close", 1, kT)};
  in.ModelPaused = {ModelPause{"codex", "/bin/codex", 3, kT + kMinute, ""}};
  const wire::Health h = t.Build(in);
  std::vector<std::string> order;
  for (const wire::Finding& f : h.findings) order.push_back(f.kind + ":" + f.card_id);
  const std::vector<std::string> want = {"pr_discovery_gap:", "issue_mirror:", "issue_outbox_parked:T-1",
                                         "issue_outbox_parked:T-2", "dependency:codex"};
  EXPECT_EQ(order, want) << Join(order, " ");
}

}  // namespace
}  // namespace kesh::health
