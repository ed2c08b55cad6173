// Handoffs and worker slots through the real `kesh mcp` over stdio: a
// fenlow session standing in a linked worktree hands its task off with a
// checkpoint committed there, the next listing offers it as a
// continuation, and refusals leave work.db as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

constexpr const char* kCkptRepo = "remote:github.com/octo/app";

// Absolute paths of the main checkout and its linked worktree. The two share one set of commits
// and one git config, so what is committed or configured through main also holds in w1.
struct CkptCheckouts {
  std::string main, w1;
};

// github.com/octo/app declaring fenlow, with notes/T-7.md on its main line
// (origin/main points at it) and a linked worktree on fix/x.
CkptCheckouts CkptRepo(const Home& h) {
  CkptCheckouts c{h.home() + "/app", h.home() + "/w1"};
  testing::InitRepo(c.main);
  testing::Git(c.main, {"remote", "add", "origin", "https://github.com/octo/app.git"});
  testing::WriteFile(c.main + "/.kesh/agent.toml", "[[agent]]\nname = \"fenlow\"\n");
  testing::WriteFile(c.main + "/notes/T-7.md", "goal · completed · remaining\n");
  // Both files must be committed before the worktree is added: w1 starts from this commit, and
  // that is what makes notes/T-7.md a committed checkpoint there.
  testing::Git(c.main, {"add", "--", ".kesh/agent.toml", "notes/T-7.md"});
  testing::Git(c.main, {"commit", "-q", "-m", "agent and checkpoint"});
  // Writes the remote-tracking ref by hand, so origin/main exists without a fetch and the fixture
  // needs no network.
  testing::Git(c.main, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  // With no start point given, fix/x begins at main's HEAD. The two checkouts then differ in
  // branch name but hold the same files.
  testing::Git(c.main, {"worktree", "add", "-q", "-b", "fix/x", c.w1});
  return c;
}

// Records an agent and its bound session straight in the registry, with no hook or daemon. The
// session id has to equal the KESH_SESSION each test gives the tool server, and cwd is the
// checkout the session is recorded in. It returns void because a failed ASSERT returns from the
// function it stands in.
void CkptFenlowSession(const Home& h, const std::string& cwd) {
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
  ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = "agt_fenlow";
    a->Name = "fenlow";
    st.Agents[a->ID] = a;
    st.Touch(a->ID);
    auto ses = std::make_shared<registry::Session>();
    ses->ID = "ses_00000000f001";
    ses->Runtime = "codex";
    ses->NativeID = "native-f001";
    ses->AgentID = a->ID;
    ses->Cwd = cwd;
    ses->StartedAt = Now();
    ses->LastEventAt = Now();
    st.Sessions[ses->ID] = ses;
    st.Touch(ses->ID);
  }));
  // Closed here so that the registry is released before the tool server starts on the same state
  // directory.
  ASSERT_TRUE(reg->Close());
}

// Files the one task the tests work on. The state directory is made first because SQLite creates a
// database file but not its parent directory; if the directory is already there, mkdir fails
// harmlessly and its result is not looked at.
void CkptSeedTask(const Home& h) {
  ::mkdir(h.state().c_str(), 0700);
  auto s = work::SQLite::Open(h.state() + "/work.db");
  ASSERT_TRUE(s) << s.error().text();
  work::Draft d;
  d.Title = "Fix the export";
  d.Summary = "It reads better.";
  d.Assignment = "fenlow";
  d.Repository = kCkptRepo;
  d.BySession = "ses_filer";
  d.IdempotencyKey = "export";
  auto t = (*s)->Create(Context::Background(), d);
  ASSERT_TRUE(t) << t.error().text();
  // The tests write T-1 literally in their JSON arguments, so the seed must be the first task of a
  // new store.
  ASSERT_EQ(t->ID, "T-1");
  ASSERT_TRUE((*s)->core().Close());
}

// Dumps four work.db tables as text, each under its own name, so that two dumps can be compared
// for equality. A separate sqlite3 process reads them and so sees just what is committed. The
// journal is not among them.
std::string CkptRows(const Home& h) {
  std::string out;
  for (const char* table : {"tasks", "attempts", "events", "worker_slots"}) {
    const testing::ProgramResult r = testing::RunProgram(
        {"sqlite3", h.state() + "/work.db", std::string("SELECT * FROM ") + table}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    out += std::string(table) + ":\n" + r.out;
  }
  return out;
}

TEST(WorkCheckpointE2E, AHandoffFromALinkedWorktreeIsOfferedNextAsAContinuation) {
  Home h;
  const CkptCheckouts repo = CkptRepo(h);
  CkptSeedTask(h);
  CkptFenlowSession(h, repo.w1);
  testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo.w1);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  testing_mcp::ToolReply r = s.Call("work", R"({"action":"claim","task":"T-1"})");
  ASSERT_FALSE(r.isError) << r.line;

  // Present in w1 but never added to git, for the case where the file exists and yet is not
  // committed.
  testing::WriteFile(repo.w1 + "/notes/loose.md", "not committed\n");
  // Taken after the claim, so the claim's own rows belong to the baseline and a later difference
  // can come only from a handoff.
  const std::string held = CkptRows(h);
  struct Case {
    const char* args;
    std::string starts;
  };
  // In order: a blank path, one that climbs out, an absolute one, an uncommitted file, a missing
  // file, and a good file with an unknown worktree. The missing file's message lists w1 before
  // main, so the checkout the session stands in is searched first.
  const std::vector<Case> refusals = {
      {R"({"action":"handoff","task":"T-1","checkpoint":" "})",
       "a handoff names the checkpoint the next session reads, and none was given."},
      {R"({"action":"handoff","task":"T-1","checkpoint":"../notes.md"})",
       "the checkpoint ../notes.md climbs out of the repository."},
      {R"({"action":"handoff","task":"T-1","checkpoint":"/tmp/notes.md"})",
       "the checkpoint must be a path inside the repository, relative to its root — /tmp/notes.md is an absolute "
       "path"},
      {R"({"action":"handoff","task":"T-1","checkpoint":"notes/loose.md"})",
       "the checkpoint notes/loose.md exists but is not committed in " + repo.w1 + "."},
      {R"({"action":"handoff","task":"T-1","checkpoint":"notes/none.md"})",
       "the checkpoint notes/none.md does not exist in any of this repository's 2 checkouts, searched in this "
       "order: " + repo.w1 + ", " + repo.main + "."},
      {R"({"action":"handoff","task":"T-1","checkpoint":"notes/T-7.md","worktree":"w1"})",
       "`worktree` w1 is not a checkout of this repository"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.args);
    r = s.Call("work", c.args);
    EXPECT_TRUE(r.isError) << r.line;
    EXPECT_TRUE(r.text.starts_with(c.starts)) << r.text;
  }
  // One comparison after the loop covers all the refusals together. The handoff that follows also
  // needs T-1 still held by this session.
  EXPECT_EQ(CkptRows(h), held);

  // rev-parse prints the full hash and a newline; the tool's text carries its first 12 characters.
  const std::string sha = std::string(TrimSpace(testing::Git(repo.w1, {"rev-parse", "HEAD"}))).substr(0, 12);
  r = s.Call("work", R"({"action":"handoff","task":"T-1","checkpoint":"notes/T-7.md"})");
  ASSERT_FALSE(r.isError) << r.line;
  // The same commit is on the main line too, but the reply must name fix/x and w1, which shows
  // that the session's own worktree was the one used.
  EXPECT_EQ(r.text, "T-1 is handed off and ready again, carrying notes/T-7.md — on fix/x@" + sha + " (found in " +
                        repo.w1 +
                        "). The next session of fenlow is offered it FIRST — continuation before new work — and "
                        "reads the checkpoint instead of rediscovering everything. Stop cleanly.");
  r = s.Call("work", R"({"action":"available"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_TRUE(r.text.starts_with("1 task, continuations first:\n  T-1  Fix the export  [continuation]\n")) << r.text;
  EXPECT_NE(r.text.find("\n      checkpoint: notes/T-7.md — on fix/x@" + sha + " — read it before you start.\n"),
            std::string::npos)
      << r.text;

  // Neither the claim nor the handoff took a worker slot, so the count is still zero.
  r = s.Call("work", R"({"action":"slots"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text, "Worker slots on this machine: 0 of 3 slots held.");
}

TEST(WorkCheckpointE2E, AGitThatNeverAnswersEndsTheCheckAtItsOwnBound) {
  Home h;
  const CkptCheckouts repo = CkptRepo(h);
  CkptSeedTask(h);
  CkptFenlowSession(h, repo.w1);
  // git as usual, except that the difference check never answers.
  const std::string bin = h.home() + "/bin";
  // Git's exec path also holds a git program. The wrapper calls it by this absolute path, since a
  // plain git would find the wrapper again through PATH and loop.
  const std::string real = std::string(TrimSpace(testing::Git(repo.main, {"--exec-path"}))) + "/git";
  // An argument that is exactly diff turns the call into a ten-minute sleep; anything else goes to
  // the real git with its arguments unchanged. Because of exec, the sleep replaces the shell, so
  // ending that process ends the sleep as well and leaves no child behind.
  testing::WriteFile(bin + "/git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = diff ] && exec sleep 600; done\nexec " +
                                       real + " \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0700), 0);
  testing::TempDir logs;
  // The wrapper's directory comes first in PATH, so the server's git calls reach it before the
  // system's git.
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001", "PATH=" + bin + ":/usr/bin:/bin"}),
                            logs.Sub("stderr"), repo.w1);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  ASSERT_FALSE(s.Call("work", R"({"action":"claim","task":"T-1"})").isError);
  const std::string held = CkptRows(h);
  testing_mcp::ToolReply r = s.Call("work", R"({"action":"handoff","task":"T-1","checkpoint":"notes/T-7.md"})");
  EXPECT_TRUE(r.isError) << r.line;
  // The reason in parentheses is left unchecked; the two ends pin which file and checkout were
  // meant and that the caller may try again.
  EXPECT_TRUE(r.text.starts_with("Kesh could not check the checkpoint notes/T-7.md in " + repo.w1 + " (")) << r.text;
  EXPECT_TRUE(r.text.ends_with("). Nothing was recorded — call `work handoff` again.")) << r.text;
  EXPECT_EQ(CkptRows(h), held);
}

TEST(WorkCheckpointE2E, ACheckpointIsResolvedInsideItsCheckoutAndTheCheckoutsConfigStartsNothing) {
  Home h;
  const CkptCheckouts repo = CkptRepo(h);
  CkptSeedTask(h);
  CkptFenlowSession(h, repo.w1);
  // Committed links that lead out of the checkout, to nothing, and to a
  // FIFO that would hang a reader.
  testing::WriteFile(h.home() + "/secret", "not for the next session\n");
  ASSERT_EQ(::mkdir((repo.w1 + "/docs").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((h.home() + "/secret").c_str(), (repo.w1 + "/docs/ck.md").c_str()), 0);
  // Seen from w1/docs, two steps up is the home directory, so this relative link reaches the same
  // secret as the absolute one above.
  ASSERT_EQ(::symlink("../../secret", (repo.w1 + "/docs/up.md").c_str()), 0);
  ASSERT_EQ(::symlink("gone.md", (repo.w1 + "/docs/dangling.md").c_str()), 0);
  // The FIFO lies inside w1, so docs/pipe.md passes a check on where the link leads and must be
  // refused for not being a regular file. Only the link is committed.
  ASSERT_EQ(::mkfifo((repo.w1 + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("../fifo", (repo.w1 + "/docs/pipe.md").c_str()), 0);
  // Git stores a link as its target text, so all four paths count as committed and the refusals
  // must come from what the links lead to.
  testing::Git(repo.w1, {"add", "--", "docs"});
  testing::Git(repo.w1, {"commit", "-q", "-m", "links"});
  // The repository's config (which whoever works in it may write) names a
  // file-system monitor that leaves a mark when it runs.
  const std::string mark = h.home() + "/monitor-ran";
  testing::WriteFile(h.home() + "/monitor", "#!/bin/sh\ntouch " + mark + "\n");
  ASSERT_EQ(::chmod((h.home() + "/monitor").c_str(), 0700), 0);
  // Set through main but read in w1 too, as they share the config. It comes after the fixture's
  // last git command, so a mark can only come from git run by the tool server.
  testing::Git(repo.main, {"config", "core.fsmonitor", h.home() + "/monitor"});

  testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000f001"}), logs.Sub("stderr"), repo.w1);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  ASSERT_FALSE(s.Call("work", R"({"action":"claim","task":"T-1"})").isError);
  const std::string held = CkptRows(h);
  const std::string outside = " does not lead to a file inside " + repo.w1 +
                              " — a link on its way points outside the checkout, or at nothing — so no session will "
                              "be told to read it. Write the checkpoint there as a plain file, commit it, and call "
                              "`work handoff` again.";
  struct Case {
    const char* checkpoint;
    std::string want;
  };
  // In the last case the JSON escape decodes to a NUL byte. Handed on as a C string, the path
  // would end at notes/T-7.md, which is a valid checkpoint, so the whole name has to be refused
  // before that.
  const std::vector<Case> refusals = {
      {"docs/ck.md", "the checkpoint docs/ck.md" + outside},
      {"docs/up.md", "the checkpoint docs/up.md" + outside},
      {"docs/dangling.md", "the checkpoint docs/dangling.md" + outside},
      {"docs/pipe.md", "the checkpoint docs/pipe.md in " + repo.w1 +
                           " is not a regular file. A checkpoint is one short Markdown file the next session reads."},
      {"notes/T-7.md\\u0000../../secret",
       "the checkpoint \"notes/T-7.md\\x00../../secret\" holds a control character; name the file by its plain path "
       "inside the repository, relative to its root."},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.checkpoint);
    testing_mcp::ToolReply r =
        s.Call("work", std::string(R"({"action":"handoff","task":"T-1","checkpoint":")") + c.checkpoint + "\"}");
    EXPECT_TRUE(r.isError) << r.line;
    EXPECT_EQ(r.text, c.want);
  }
  EXPECT_EQ(CkptRows(h), held);
  // A plain committed checkpoint still goes through, and the checks git ran
  // for it started no monitor.
  testing_mcp::ToolReply r = s.Call("work", R"({"action":"handoff","task":"T-1","checkpoint":"notes/T-7.md"})");
  ASSERT_FALSE(r.isError) << r.line;
  struct stat st{};
  // stat must fail here: the mark exists only if the monitor ran.
  EXPECT_NE(::stat(mark.c_str(), &st), 0) << "the checkout's fsmonitor ran";
}

}  // namespace
}  // namespace kesh::cli
