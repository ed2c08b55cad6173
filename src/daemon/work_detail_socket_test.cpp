// The task detail over a real socket: a task filed on the daemon's work.db
// by the store's own verbs, its agent declared in a real git repository
// with a linked worktree, answered by work_detail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/path.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "registry/store.h"
#include "work/store.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;

// The command goes through the shell: dir is single-quoted here, while args is pasted as it
// stands, so callers quote their own paths and no path may hold a single quote. The identity is
// passed along so commits work without any git configuration. A failed ASSERT leaves only this
// helper; the calling test goes on.
void WdsGit(const std::string& dir, const std::string& args) {
  const std::string cmd = "git -C '" + dir + "' -c user.email=t@t -c user.name=t " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Lines of other types are skipped until a work_detail_result arrives. The request id is not
// compared, so a connection may have only one request open at a time. The 60 s limit holds for
// each line, not for the whole wait, and a timeout gives an empty string, which the callers'
// searches then report.
std::string WdsAsk(testing::SocketClient& c, const std::string& request) {
  EXPECT_TRUE(c.Send(request));
  std::optional<std::string> line = c.ReadLine(60 * kSecond);
  while (line && line->find("work_detail_result") == std::string::npos) line = c.ReadLine(60 * kSecond);
  return line.value_or("");
}

// A repository on github.com with two linked worktrees, docs/plan.md in
// the first; its main checkout.
std::string WdsRepo(testing::TempDir& tmp) {
  const std::string repo = tmp.Sub("app");
  std::filesystem::create_directories(repo);
  WdsGit(repo, "init -q -b main");
  // This remote is what ties the checkout to the tasks, which name their repository as
  // remote:github.com/octo/app.
  WdsGit(repo, "remote add origin https://github.com/octo/app.git");
  // The commit has to exist before the worktrees, since each new branch starts from it.
  testing::WriteFile(repo + "/AGENTS.md", "agents");
  WdsGit(repo, "add -A");
  WdsGit(repo, "commit -q -m one");
  WdsGit(repo, "worktree add -q -b one '" + tmp.Sub("wt1") + "'");
  WdsGit(repo, "worktree add -q -b two '" + tmp.Sub("wt2") + "'");
  // Written after the commit and in the first worktree only. The main checkout and the second
  // worktree do not have the file, so docs/plan.md can be resolved only by looking through the
  // linked worktrees.
  testing::WriteFile(tmp.Sub("wt1") + "/docs/plan.md", "plan");
  return repo;
}

// Declares builder in the repository on the daemon's registry.
void WdsDeclare(DaemonHarness& d, const std::string& repo) {
  // Changes the running daemon's own registry model, so the harness must have been started by
  // StartEngine.
  ASSERT_TRUE(d.engine()->Reg()->Model().Update([&](registry::State& st) {
    registry::Agent a;
    a.ID = "agt_builder";
    a.Name = "builder";
    a.Declared = true;
    // The declaration points at the main checkout's AGENTS.md, which links the agent name in the
    // task to this repository on disk.
    a.DeclaredIn = repo + "/AGENTS.md";
    st.Agents[a.ID] = std::make_shared<const registry::Agent>(a);
    st.Touch(a.ID);
  }));
}

TEST(WorkDetailSocket, ATaskOpensWithItsArtifactsAndStanding) {
  testing::TempDir tmp;
  const std::string repo = WdsRepo(tmp);
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  auto writer = work::SQLite::Open(path::Join({(*d)->state(), "work.db"}), work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  WdsDeclare(**d, repo);
  work::Draft dr;
  dr.Title = "Write the plan";
  dr.Summary = "The plan gets written.";
  // Three references of different kinds, with punctuation directly behind two of them. The
  // expected refs end in "x" and "y", so the comma and the final full stop must not be taken into
  // the URLs.
  dr.Description = "See docs/plan.md, https://example.com/x and ftp://host/y.";
  dr.Assignment = "builder";
  dr.Repository = "remote:github.com/octo/app";
  dr.BySession = "ses_filer";
  dr.Instruction = "file it";
  dr.IdempotencyKey = "plan";
  auto t = (*writer)->Create(Context::Background(), dr);
  ASSERT_TRUE(t) << t.error().text();

  auto c = (*d)->Connect();
  ASSERT_TRUE(c) << c.error().text();
  const std::string l =
      WdsAsk(*c, R"({"type":"work_detail","request_id":"r1","task":")" + t->ID + R"("})");
  EXPECT_NE(l.find(R"("status":"ok")"), std::string::npos) << l;
  // The reply holds the resolved path, and a temp directory may lie behind a symlink, so the
  // expected path is resolved too. canonical throws if the file does not exist.
  const std::string plan = std::filesystem::canonical(tmp.Sub("wt1") + "/docs/plan.md").string();
  EXPECT_NE(l.find(R"({"kind":"document","ref":"docs/plan.md","url":"file://)" + plan +
                   R"(","availability":"openable")"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find(R"({"kind":"url","ref":"https://example.com/x","url":"https://example.com/x","availability":"openable")"),
            std::string::npos)
      << l;
  // For a scheme that is not opened, the entry goes from ref straight to availability, with no url
  // field for a client to follow, and gives the reason.
  EXPECT_NE(l.find(R"("ref":"ftp://host/y","availability":"unsafe","reason":"This URL scheme cannot be opened from a task card.")"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find(R"("agent_id":"agt_builder")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("standing":{)"), std::string::npos) << l;
  const size_t at = l.find(R"("fetched_at":")");
  ASSERT_NE(at, std::string::npos) << l;
  // The searched text is 14 characters long, so at + 14 is the first character of the time. The
  // next quote closes it, and the character before that must be Z, the mark of UTC.
  EXPECT_EQ(l[l.find('"', at + 14) - 1], 'Z') << l;

  struct Case {
    std::string request, want;
  };
  // Three refusals that must stay distinct. A task id with a slash is invalid, and the request id
  // is still echoed. A request id of 200 characters is not echoed but comes back empty. T-999999
  // has a valid form but names no task, so it is not_found.
  const Case cases[] = {
      {R"({"type":"work_detail","request_id":"r2","task":"a/b"})",
       R"("request_id":"r2","task":"a/b","status":"invalid_request")"},
      {R"({"type":"work_detail","request_id":")" + std::string(200, 'i') + R"(","task":"a/b"})",
       R"("request_id":"","task":"a/b","status":"invalid_request")"},
      {R"({"type":"work_detail","request_id":"r3","task":"T-999999"})",
       R"("request_id":"r3","task":"T-999999","status":"not_found","message":"no such task)"},
  };
  // All cases reuse the connection of the first request, so a refused request must not close it.
  for (const Case& cs : cases) {
    const std::string got = WdsAsk(*c, cs.request);
    EXPECT_NE(got.find(cs.want), std::string::npos) << got;
  }
}

// A mirrored task claimed and completed: its pull request, attempt, issue
// and the documents its completion named.
TEST(WorkDetailSocket, AClaimedAndCompletedTaskShowsItsPullRequestAndAttempt) {
  testing::TempDir tmp;
  const std::string repo = WdsRepo(tmp);
  auto d = DaemonHarness::StartEngine();
  ASSERT_TRUE(d) << d.error().text();
  auto writer = work::SQLite::Open(path::Join({(*d)->state(), "work.db"}), work::Options{});
  ASSERT_TRUE(writer) << writer.error().text();
  WdsDeclare(**d, repo);
  const Context bg = Context::Background();

  work::Draft dr;
  dr.Title = "Write the plan";
  dr.Summary = "The plan gets written.";
  dr.Description = "See docs/plan.md.";
  dr.Assignment = "builder";
  dr.Repository = "remote:github.com/octo/app";
  dr.BySession = "ses_filer";
  dr.IdempotencyKey = "plan";
  auto t = (*writer)->Create(bg, dr);
  ASSERT_TRUE(t) << t.error().text();
  // Mirrored from a GitHub issue.
  {
    // The store's own connection is used to insert the issue link directly. The inner block drops
    // the handle before the next store calls and leaves the name free for the socket client.
    auto c = (*writer)->core().conn();
    ASSERT_TRUE(c) << c.error().text();
    // The repository key here has no "remote:" prefix, unlike the task's own repository.
    ASSERT_TRUE((*c)->Exec("INSERT INTO task_issue (task_id, repository_key, number, url, state, linked_at) VALUES ('" +
                           t->ID +
                           "', 'github.com/octo/app', 12, 'https://github.com/octo/app/issues/12', 'open', "
                           "'2026-05-01T10:00:00.000000000Z')"));
  }
  // The task has to be claimed before it is completed, and both requests name the same session,
  // which is also the one the attempt must show.
  work::ClaimReq claim;
  claim.Task = t->ID;
  claim.Session = "ses_builder";
  claim.Agent = "builder";
  claim.Repository = dr.Repository;
  ASSERT_TRUE((*writer)->Claim(bg, claim));
  // Repo and ID are kept apart here; the reply joins them, octo/app and 7 becoming the ref
  // octo/app#7 and a URL ending in /pull/7.
  work::Ref pr;
  pr.Kind = "pull_request";
  pr.Repo = "octo/app";
  pr.ID = "7";
  pr.Source = "session";
  pr.SeenAt = Now();
  ASSERT_TRUE((*writer)->RecordTouched(bg, t->ID, {}, {pr}, "session", pr.SeenAt));
  work::CompleteReq done;
  done.Task = t->ID;
  done.Session = "ses_builder";
  // The same path stands in the description, so the document is named from two places; the last
  // check asks for the one from the completion.
  done.Outputs = {"docs/plan.md"};
  done.Note = "the plan is written";
  ASSERT_TRUE((*writer)->Complete(bg, done));

  auto c = (*d)->Connect();
  ASSERT_TRUE(c) << c.error().text();
  const std::string l = WdsAsk(*c, R"({"type":"work_detail","request_id":"r1","task":")" + t->ID + R"("})");
  EXPECT_NE(l.find(R"("status":"ok")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("state":"completed")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"("session":"ses_builder")"), std::string::npos) << l;
  EXPECT_NE(l.find(R"({"kind":"pr","ref":"octo/app#7","url":"https://github.com/octo/app/pull/7","availability":"openable")"),
            std::string::npos)
      << l;
  const std::string plan = std::filesystem::canonical(tmp.Sub("wt1") + "/docs/plan.md").string();
  EXPECT_NE(l.find(R"("ref":"docs/plan.md","url":"file://)" + plan + R"(","availability":"openable")"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find(R"("standing":{)"), std::string::npos) << l;
  // The issue it mirrors, and the document its completion named.
  EXPECT_NE(l.find(R"("issue":{"repository":"octo/app","number":12,"url":"https://github.com/octo/app/issues/12","state":"open")"),
            std::string::npos)
      << l;
  // The path can occur elsewhere in the reply, so each search starts where the previous one
  // matched: first the documents list, then the path after it, then the source after that. A match
  // ahead of the list cannot count.
  const size_t docs = l.find(R"("documents":[)");
  ASSERT_NE(docs, std::string::npos) << l;
  const size_t doc = l.find(R"("ref":"docs/plan.md","url":"file://)" + plan + R"(")", docs);
  ASSERT_NE(doc, std::string::npos) << l;
  EXPECT_NE(l.find(R"("source":"completion_output")", doc), std::string::npos) << l;
}

}  // namespace
}  // namespace kesh::daemon
