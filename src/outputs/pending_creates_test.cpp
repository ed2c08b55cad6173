#include "outputs/pending_creates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "forge/pr_address.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using Verdict2 = std::pair<std::string, std::string>;

const Time kCreateT0 = FromCivil(2026, 3, 4, 5, 0, 0);

TEST(PendingCreates, VerdictWindowsAndDueTimes) {
  PendingPRCreate p;
  p.At = kCreateT0;
  p.EndedAt = kCreateT0 + 10 * kMinute;
  p.EndStatus = "completed";
  const std::string url = "https://github.com/octo/app/pull/4";
  struct Case {
    const char* name;
    Time created;
    std::string outcome;
    std::string detail;
  };
  const Case cases[] = {
      {"60 s before the call", kCreateT0 - 60 * kSecond, "minted", std::string(kMintedByBackstopDetail)},
      {"60 s after its end", p.EndedAt + 60 * kSecond, "minted", std::string(kMintedByBackstopDetail)},
      {"61 s after its end", p.EndedAt + 61 * kSecond, "asked_none",
       "the forge's pull request for feat was created at 2026-03-04T05:11:01Z, outside the call's run"},
      {"61 s before the call", kCreateT0 - 61 * kSecond, "asked_none",
       "the forge's pull request for feat was created at 2026-03-04T04:58:59Z, outside the call's run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BranchPR pr{url, "OPEN", FormatRFC3339(c.created), "feat", "", ""};
    EXPECT_EQ(BackstopVerdict(p, "feat", pr, nullptr), std::pair(c.outcome, c.detail));
  }
  EXPECT_EQ(BackstopVerdict(p, "feat", BranchPR{url, "OPEN", FormatRFC3339(kCreateT0), "other", "", ""}, nullptr),
            Verdict2("asked_none", "the forge named a pull request for branch other, not feat"));
  EXPECT_EQ(BackstopVerdict(p, "feat", BranchPR{}, nullptr).second, "the forge named no pull request for branch feat");
  const Error err("HTTP 502: Bad Gateway\nmore");
  EXPECT_EQ(BackstopVerdict(p, "feat", BranchPR{}, &err), Verdict2("asked_unavailable", "HTTP 502: Bad Gateway"));

  EXPECT_FALSE(DueForBackstop(&p, p.EndedAt + 4 * kMinute + 59 * kSecond, Duration{}));
  EXPECT_TRUE(DueForBackstop(&p, p.EndedAt + 5 * kMinute, Duration{}));
  EXPECT_FALSE(DueForBackstop(&p, p.EndedAt + 5 * kMinute, kMinute));  // outside the horizon
  p.Backfilled = true;
  EXPECT_TRUE(DueForBackstop(&p, p.EndedAt + 5 * kMinute, kMinute));

  PendingPRCreate n;
  n.ResultKind = "no_url";
  n.At = kCreateT0;
  n.ResultAt = kCreateT0 + kSecond;
  n.Head = "feat";
  n.RepositoryID = "remote:github.com/octo/app";
  EXPECT_FALSE(NoURLBackstopDue(&n, n.ResultAt + 4 * kMinute));
  EXPECT_TRUE(NoURLBackstopDue(&n, n.ResultAt + 5 * kMinute));
  EXPECT_FALSE(NoURLBackstopDue(&n, kCreateT0 + 24 * kHour + kSecond));
  EXPECT_FALSE(PendingExpired(&n, kCreateT0 + 30 * kMinute, kHour));
  EXPECT_TRUE(PendingExpired(&n, kCreateT0 + 2 * kHour, kHour));
  EXPECT_FALSE(PendingExpired(&n, kCreateT0 + 2 * kHour, Duration{}));
  const Time ask = kCreateT0 + 10 * kMinute;
  EXPECT_EQ(NoURLBackstopVerdict(n, "feat", BranchPR{url, "open", FormatRFC3339(kCreateT0 - 60 * kSecond), "feat", "", ""}, nullptr, ask).first,
            "minted");
  EXPECT_EQ(NoURLBackstopVerdict(n, "feat", BranchPR{"https://github.com/other/app/pull/4", "open", FormatRFC3339(kCreateT0), "feat", "", ""}, nullptr, ask).second,
            "the forge named no matching pull request inside the observed creation window");
  EXPECT_EQ(NoURLBackstopVerdict(n, "feat", BranchPR{url, "open", FormatRFC3339(ask + kSecond), "feat", "", ""}, nullptr, ask).first,
            "asked_none");
}

TEST(PendingCreates, MergeKeepsMintedAndHandlesClearNoURL) {
  PendingPRCreate minted;
  minted.Outcome = "minted";
  minted.OutcomeDetail = "first";
  minted.URL = "u1";
  PendingPRCreate later;
  later.Outcome = "asked_none";
  later.OutcomeDetail = "second";
  later.URL = "u2";
  const PendingPRCreate m = MergePending(&minted, &later);
  EXPECT_EQ(m.Outcome, "minted");
  EXPECT_EQ(m.OutcomeDetail, "first");
  EXPECT_EQ(m.URL, "u1");

  PendingPRCreate nourl;
  nourl.ResultKind = "no_url";
  nourl.OutcomeDetail = "the original create branch is unknown; repository discovery remains the recovery path";
  PendingPRCreate handle;
  handle.TaskID = "bash_3";
  const PendingPRCreate h = MergePending(&nourl, &handle);
  EXPECT_EQ(h.ResultKind, "");
  EXPECT_EQ(h.OutcomeDetail, "");
  EXPECT_EQ(h.TaskID, "bash_3");
  EXPECT_EQ(MergePending(nullptr, &handle), handle);

  PendingPRCreate notice;
  ApplyNotice(notice, true, " Completed ", "/tmp/o", "t1", kCreateT0);
  EXPECT_EQ(notice.EndStatus, "completed");
  EXPECT_EQ(notice.Outcome, "");
  ApplyNotice(notice = {}, true, "Failed", "", "", kCreateT0);
  EXPECT_EQ(notice.Outcome, "ended_unsuccessfully");
  EXPECT_EQ(notice.OutcomeDetail, "the background call ended failed, and a call that failed produced nothing");
}

TEST(PendingCreates, DistinctAddressesAndKeys) {
  EXPECT_EQ(DistinctPRURLs("see https://github.com/o/r/pull/1 and https://github.com/o/r/pull/1/ or "
                           "'https://gitlab.com/g/p/merge_requests/2'"),
            (std::vector<std::string>{"https://github.com/o/r/pull/1", "https://gitlab.com/g/p/merge_requests/2"}));
  PendingPRCreate p;
  p.Session = "s";
  p.ToolCallID = "c";
  EXPECT_EQ(PendingKey(p), "s|c");
  p.InnerCall = 2;
  EXPECT_EQ(PendingKey(p), "s|c#kesh-inner-2");

  State st;
  PendingPRCreate a = p, b = p, c = p;
  a.ToolCallID = "b", a.InnerCall = 0, a.At = kCreateT0;
  b.ToolCallID = "a", b.InnerCall = 0, b.At = kCreateT0;
  c.ToolCallID = "z", c.InnerCall = 0, c.At = kCreateT0 - kSecond, c.Outcome = "expired";
  for (const PendingPRCreate& x : {a, b, c}) PutPending(st, x);
  PendingPRCreate again = a;
  again.TaskID = "t9";
  PutPending(st, again);
  const std::vector<PendingPRCreate> open = OpenPendingFor(st, "s", kCreateT0 + 365 * 24 * kHour, Duration{});
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].ToolCallID, "a");
  EXPECT_EQ(open[1].ToolCallID, "b");
  EXPECT_EQ(open[1].TaskID, "t9");
}

TEST(PendingCreates, FileMentionsACreateSplitAcrossReads) {
  kesh::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool want;
  };
  const size_t split = 64 * 1024 + 11 - 5;  // the needle straddles the first read
  const Case cases[] = {
      {"split", std::string(split, 'x') + "gh pr create --fill" + std::string(100, 'y'), true},
      {"far in", std::string(300'000, 'x') + "gh pr create", true},
      {"absent", std::string(200'000, 'x') + "gh pr view", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kesh::testing::WriteFile(dir.Sub("t.jsonl"), c.content);
    const Result<bool> r = FileMentionsPRCreate(dir.Sub("t.jsonl"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_FALSE(FileMentionsPRCreate(dir.Sub("missing")));
}

class PendingGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.Sub("repo");
    kesh::testing::InitRepo(repo_);
    kesh::testing::Git(repo_, {"remote", "add", "origin", "git@github.com:Octo/App.git"});
    kesh::testing::Git(repo_, {"checkout", "-q", "-b", "feature"});
  }
  kesh::testing::TempDir dir_;
  std::string repo_;
};

TEST_F(PendingGitTest, ANoURLCreateTakesItsRepositoryAndBranchFromGit) {
  wire::TxEvent e;
  e.at = kCreateT0;
  e.kind = "tool_call";
  e.tool = wire::TxTool{.name = "Bash", .input = json::Raw{"{}"}, .tool_use_id = "toolu_1"};
  const std::string cmd = "cd " + repo_ + " && git push -u origin HEAD && gh pr create --fill";
  PendingPRCreate p = PendingFromCreate("s", "", "/elsewhere", e, cmd, "Warning: 1 uncommitted change\n");
  EXPECT_EQ(p.ResultKind, "no_url");
  EXPECT_EQ(p.Cwd, repo_);
  EXPECT_EQ(p.RepositoryID, "remote:github.com/octo/app");
  EXPECT_EQ(p.Head, "feature");
  EXPECT_EQ(p.Outcome, "");
  EXPECT_EQ(p.OutcomeDetail, "");

  p = PendingFromCreate("s", "", repo_, e, "gh pr create --fill --repo other/thing", "");
  EXPECT_EQ(p.Outcome, "not_asked");
  EXPECT_EQ(p.OutcomeDetail, "a cross-repository head is not asked about");
  EXPECT_EQ(p.Head, "");  // no push of HEAD: the branch is not guessed

  p = PendingFromCreate("s", "", repo_, e, "gh pr create --fill --head fork:feat", "");
  EXPECT_EQ(p.Outcome, "not_asked");

  p = PendingFromCreate("s", "", repo_, e, "gh pr create --fill --repo Octo/App", "");
  EXPECT_EQ(p.Outcome, "");
  EXPECT_EQ(p.OutcomeDetail, "the original create branch is unknown; repository discovery remains the recovery path");
}

TEST_F(PendingGitTest, HeadForTakesTheDeepestWorktreeAndNamesADetachedOne) {
  const std::string nested = repo_ + "/sub/wt";
  kesh::testing::Git(repo_, {"worktree", "add", "-q", "-b", "inner", nested});
  PendingPRCreate p;
  p.Cwd = nested + "/pkg";
  std::filesystem::create_directories(p.Cwd);
  EXPECT_EQ(HeadFor(p), Verdict2("inner", ""));
  p.Cwd = repo_ + "/sub";
  EXPECT_EQ(HeadFor(p).first, "feature");

  kesh::testing::Git(repo_, {"checkout", "-q", "--detach"});
  p.Cwd = repo_;
  EXPECT_EQ(HeadFor(p), Verdict2("", "a detached checkout is on no branch"));
  p.Cwd = dir_.Sub("outside");
  std::filesystem::create_directories(p.Cwd);
  EXPECT_EQ(HeadFor(p).second, "git could not list the worktrees of " + p.Cwd + ", so its branch is unknown");
  EXPECT_EQ(HeadFor(p, [](const std::string&) { return Result<std::vector<HeadWorktree>>(std::vector<HeadWorktree>{{"/x", "", "b", false}}); }).second,
            "no worktree of that repository holds " + p.Cwd);
  p.Head = "given";
  EXPECT_EQ(HeadFor(p).first, "given");
  p = {};
  EXPECT_EQ(HeadFor(p).second, "the directory the call ran in is unknown, so its branch is unknown");
}

}  // namespace
}  // namespace kesh::outputs
