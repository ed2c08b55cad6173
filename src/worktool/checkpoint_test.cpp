/*
 * Builds real git repositories in a temporary folder and checks, mostly by exact refusal text, how
 * a checkpoint path is matched to one checkout and how handoff and ask-human store the result.
 * CheckpointRepos supplies the repositories to both fixtures and steers the code under test
 * through replaceable hooks: the caller's folder, the blob reader and the git time bound. Its
 * destructor puts those three back, so a test may swap them freely. The order of setup calls
 * matters: a file committed in main before AddWorktrees is present in every checkout, while one
 * committed in w1 or w2 afterwards exists on that branch alone.
 */
#include "worktool/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "work/mirror/issue_mirror.h"
#include "work/testdata/store_fixture.h"
#include "worktool/actions.h"

namespace kesh::worktool {
namespace {

using kesh::testing::Git;
using kesh::testing::WriteFile;

// A bare origin, its main checkout and two linked worktrees on fix/x and
// fix/y, with the caller's folder set to one of them.
class CheckpointRepos {
 public:
  CheckpointRepos() {
    origin = dir.Sub("origin.git");
    main = dir.Sub("main");
    w1 = dir.Sub("w1");
    w2 = dir.Sub("w2");
    // The origin starts without commits, so origin/main does not exist in main or its worktrees
    // until a test calls Push.
    Git(dir.path(), {"init", "-q", "--bare", "-b", "main", origin});
    kesh::testing::InitRepo(main);
    Git(main, {"remote", "add", "origin", origin});
    saved_folder_ = checkpointWorkingFolder();
    saved_blob_ = checkpointBlob();
    saved_bound_ = workGitBound();
    StandIn(main);
  }
  // A test may leave a hook that refers to its own local variables. Those are gone by the time
  // this runs, so the old hooks must be back before any later test calls through them.
  ~CheckpointRepos() {
    checkpointWorkingFolder() = saved_folder_;
    checkpointBlob() = saved_blob_;
    workGitBound() = saved_bound_;
  }
  // Both branches start at main's HEAD of this moment. Tests that want a merged copy commit in
  // main first, and tests that want an unmerged one commit in w1 or w2 later.
  void AddWorktrees() {
    Git(main, {"worktree", "add", "-q", "-b", "fix/x", w1});
    Git(main, {"worktree", "add", "-q", "-b", "fix/y", w2});
  }
  // Leaves the commit local, so the file counts as new work until its branch is pushed. The "--"
  // keeps git from reading rel as an option.
  void Commit(const std::string& folder, const std::string& rel, const std::string& content) {
    WriteFile(folder + "/" + rel, content);
    Git(folder, {"add", "--", rel});
    Git(folder, {"commit", "-q", "-m", "checkpoint"});
  }
  // Only main goes to the origin; fix/x and fix/y stay unpushed. Linked worktrees share one set of
  // refs, so the origin/main this updates is seen from w1 and w2 too.
  void Push() { Git(main, {"push", "-q", "origin", "main"}); }
  // Moves the caller without changing the process's real current folder. The folder is captured by
  // copy, so the hook outlasts the argument it was given.
  void StandIn(const std::string& folder) {
    checkpointWorkingFolder() = [folder] { return folder; };
  }
  // Asks git directly instead of using shortSHA, so the expected value does not depend on the code
  // under test. rev-parse ends its output with a newline, hence the trim before the cut.
  std::string Head12(const std::string& folder) { return std::string(TrimSpace(Git(folder, {"rev-parse", "HEAD"}))).substr(0, 12); }
  // The caller's repository is worked out anew on each call, so a StandIn between two Locate calls
  // takes effect. An empty worktree means the caller named none, and "handoff" is the verb the
  // refusals quote back.
  Result<checkpointRef> Locate(const std::string& path, const std::string& worktree = "") {
    const Context& ctx = Context::Background();
    return locateCheckpoint(ctx, "handoff", callerRepo(ctx), worktree, path);
  }

  kesh::testing::TempDir dir;
  std::string origin, main, w1, w2;

 private:
  std::function<std::string()> saved_folder_;
  CheckpointBlobFn saved_blob_;
  std::chrono::milliseconds saved_bound_;
};

// GoogleTest constructs a new fixture for each test, so no commit, worktree or hook set through
// CheckpointRepos carries over to the next one.
class CheckpointLocate : public ::testing::Test, public CheckpointRepos {};

// Turns either outcome into text, so a path that is wrongly accepted shows up as "accepted in
// <folder>" in the comparison, and error() is not read on a success.
std::string ErrText(const Result<checkpointRef>& r) { return r ? "accepted in " + r->Dir : r.error().text(); }

TEST_F(CheckpointLocate, MergedCopyIsAcceptedInTheCallersOwnWorktree) {
  // Committing before the worktrees exist puts the same file in all three checkouts. Three equal
  // copies must not count as a conflict, and the caller's own checkout must be the one reported.
  Commit(main, "notes/T-7.md", "goal\n");
  Push();
  AddWorktrees();
  StandIn(w1);
  Result<checkpointRef> r = Locate("notes/T-7.md");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Dir, w1);
  EXPECT_EQ(r->Branch, "fix/x");
  // HEAD of w1 is still the commit made in main, because fix/x began there and has moved no
  // further. Branch and Dir are therefore what show that w1 was chosen.
  EXPECT_EQ(r->SHA, Head12(w1));
  EXPECT_EQ(r->SHA.size(), 12u);
}

TEST_F(CheckpointLocate, DifferentCopiesInTwoWorktreesNeedTheWorktreeNamed) {
  // Pushed before either copy is written, so origin/main exists but lacks the file, and both
  // copies count as unmerged.
  Push();
  AddWorktrees();
  Commit(w1, "notes/T-7.md", "mine\n");
  Commit(w2, "notes/T-7.md", "theirs\n");
  StandIn(w1);
  int main_lookups = 0;
  // The wrapper needs its own copy of the hook: calling checkpointBlob() from inside it would call
  // the wrapper again without end.
  CheckpointBlobFn real = checkpointBlob();
  checkpointBlob() = [&](const Context& ctx, const std::string& folder, const std::string& rev) {
    // A revision of the form origin/main:<path> is a read of the merged copy. Other reads pass
    // through uncounted.
    if (rev.starts_with("origin/main:")) ++main_lookups;
    return real(ctx, folder, rev);
  };
  Result<checkpointRef> r = Locate("notes/T-7.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the checkpoint notes/T-7.md has different unmerged copies in more than one worktree of this "
            "repository — " + w1 + ", " + w2 +
                " — and this call did not say which is yours. Call again with `worktree` set to the absolute path "
                "of the checkout you are working in.");
  // Three checkouts are searched, yet the merged copy is read once for the whole call and not once
  // per checkout. This is checked before the second Locate, which runs through the same counter.
  EXPECT_EQ(main_lookups, 1);

  // Naming a worktree settles the conflict: the differing copy in w1 no longer matters, although
  // the caller still stands there.
  Result<checkpointRef> named = Locate("notes/T-7.md", w2);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->Dir, w2);
  EXPECT_EQ(named->Branch, "fix/y");
  EXPECT_EQ(named->SHA, Head12(w2));
}

TEST_F(CheckpointLocate, EqualNewCopiesCountOnceAndTheFirstInSearchOrderWins) {
  Push();
  AddWorktrees();
  // w2 commits first on purpose. When w1 still wins from main, the choice is seen to follow the
  // search order and not the age of the commits.
  Commit(w2, "notes/T-7.md", "same\n");
  Commit(w1, "notes/T-7.md", "same\n");
  // From the main worktree the linked ones come first, in listed order.
  StandIn(main);
  Result<checkpointRef> r = Locate("notes/T-7.md");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Dir, w1);
  // From w2 its own checkout comes first.
  StandIn(w2);
  r = Locate("notes/T-7.md");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Dir, w2);
}

// Each file is put in one state that the next session could not read as it stands, and each state
// has its own sentence with its own remedy.
TEST_F(CheckpointLocate, ACopyThatDoesNotStandAsCommittedIsRefused) {
  Push();
  AddWorktrees();
  StandIn(w1);
  // This commit also creates w1/notes, which the mkdir of notes/folder.md below needs.
  Commit(w1, "notes/edited.md", "v1\n");
  WriteFile(w1 + "/notes/edited.md", "v2\n");
  WriteFile(w1 + "/notes/staged.md", "s\n");
  Git(w1, {"add", "--", "notes/staged.md"});
  WriteFile(w1 + "/notes/loose.md", "u\n");
  ::mkdir((w1 + "/notes/folder.md").c_str(), 0700);
  struct Case {
    std::string path, want;
  };
  // The last row shows that a path is tidied for the lookup but quoted as given: in
  // notes/./../notes/edited.md the ".." cancels the first notes, so the file found is
  // notes/edited.md, while the sentence repeats the long spelling.
  const Case cases[] = {
      {"notes/edited.md", "the checkpoint notes/edited.md is committed in " + w1 +
                              " but has changes since that commit — commit them (or discard them) and call `work "
                              "handoff` again, so the next session reads the file as it stands."},
      {"notes/staged.md",
       "the checkpoint notes/staged.md is staged but not committed in " + w1 + " — commit it and call `work handoff` again."},
      {"notes/loose.md", "the checkpoint notes/loose.md exists but is not committed in " + w1 +
                             ". It has to travel with the work — `git add notes/loose.md` and commit it with your "
                             "branch, then call `work handoff` again."},
      {"notes/folder.md", "the checkpoint notes/folder.md is a directory in " + w1 +
                              ", not a file. A checkpoint is one short Markdown file the next session reads."},
      {"notes/./../notes/edited.md", "the checkpoint notes/./../notes/edited.md is committed in " + w1 +
                                         " but has changes since that commit — commit them (or discard them) and "
                                         "call `work handoff` again, so the next session reads the file as it "
                                         "stands."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ErrText(Locate(c.path)), c.want);
    // Naming the worktree takes another way to the same checkout and must end in the same words as
    // the open search.
    EXPECT_EQ(ErrText(Locate(c.path, w1)), c.want);
  }
}

TEST_F(CheckpointLocate, PathsAreRefusedInOrderBeforeAnyCheckoutIsSearched) {
  // Three checkouts exist from here on, which is the count the not-found sentence gives. Its list
  // puts the caller's w1 first, then w2, then main.
  AddWorktrees();
  StandIn(w1);
  const std::string empty =
      "a handoff names the checkpoint the next session reads, and none was given. Write one — goal · completed · "
      "decisions made · remaining work · where the code is (branch/commit) · why I stopped. Write it in the "
      "worktree you are working in, commit it with your work, and call this again.";
  struct Case {
    std::string path, want;
  };
  // Rows follow the order of the checks: empty, absolute, climbing out, not found. A path of
  // blanks counts as empty. In notes/../../x.md the first ".." returns to the root and the second
  // goes above it, so it is refused even though it begins inside the repository.
  const Case cases[] = {
      {"", empty},
      {" \n ", empty},
      {"/tmp/notes.md", "the checkpoint must be a path inside the repository, relative to its root — /tmp/notes.md "
                        "is an absolute path, and an absolute path means nothing to the machine that reads it next."},
      {"../notes.md", "the checkpoint ../notes.md climbs out of the repository. It must live inside the checkout "
                      "and be committed with the work, so the next session finds it wherever it runs."},
      {"notes/../../x.md", "the checkpoint notes/../../x.md climbs out of the repository. It must live inside the "
                           "checkout and be committed with the work, so the next session finds it wherever it runs."},
      {"notes/none.md", "the checkpoint notes/none.md does not exist in any of this repository's 3 checkouts, "
                        "searched in this order: " + w1 + ", " + w2 + ", " + main +
                            ". Write it in the worktree you are working in, commit it with your work, and call "
                            "`work handoff` again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ErrText(Locate(c.path)), c.want);
  }
  // Outside any repository the path checks before it still come first.
  StandIn(dir.path());
  // Refers to the /tmp/notes.md row by position, so a row added above that one means changing this
  // index.
  EXPECT_EQ(ErrText(Locate("/tmp/notes.md")), cases[2].want);
  EXPECT_EQ(ErrText(Locate("notes/x.md")),
            "Kesh could not tell which repository this session is working in, so it cannot confirm the checkpoint "
            "exists. Run from inside the checkout that holds it.");
}

TEST_F(CheckpointLocate, OneCheckoutAndUnlistableWorktreesHaveTheirOwnNotFoundSentence) {
  // No worktrees have been added, so main is the only checkout and the sentence says so instead of
  // giving a count and a list.
  EXPECT_EQ(ErrText(Locate("notes/none.md")),
            "the checkpoint notes/none.md does not exist in " + main +
                ", which has no linked worktrees. Write it in the worktree you are working in, commit it with your "
                "work, and call `work handoff` again.");
  // The fixture's destructor does not cover this hook, so the test has to save and restore it
  // itself.
  outputs::ListWorktreesFn saved = listWorktrees();
  listWorktrees() = [](const Context&, const std::string&) -> Result<std::vector<outputs::Worktree>> {
    return Fail(Error("exit status 128"));
  };
  EXPECT_EQ(ErrText(Locate("notes/none.md")),
            "the checkpoint notes/none.md does not exist in " + main +
                " (its worktrees could not be listed: exit status 128), so only that checkout was searched. Write "
                "it in the worktree you are working in, commit it with your work, and call `work handoff` again.");
  // A failed listing narrows the search to the caller's own checkout but does not fail it: a file
  // committed there is still accepted.
  Commit(main, "notes/T-7.md", "x\n");
  Result<checkpointRef> r = Locate("notes/T-7.md");
  // Restored before the assertion, because a failing ASSERT returns from the test at once and
  // would leave the broken listing in place for later tests.
  listWorktrees() = saved;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Dir, main);
  EXPECT_EQ(r->Branch, "main");
  EXPECT_EQ(r->SHA, Head12(main));
}

TEST_F(CheckpointLocate, ANamedWorktreeMustBeOneTheRepositoryLists) {
  AddWorktrees();
  Commit(w1, "notes/T-7.md", "x\n");
  StandIn(w1);
  const std::string outside = dir.Sub("elsewhere");
  ::mkdir(outside.c_str(), 0700);
  // A bare name, a relative path, an unrelated folder and a subfolder of a worktree are all
  // refused. The last two exist on disk, so being a real folder is not enough: it must be the root
  // of a listed checkout.
  for (const std::string& named : {std::string("w1"), std::string("./w1"), outside, dir.Sub("w1/notes")}) {
    SCOPED_TRACE(named);
    EXPECT_EQ(ErrText(Locate("notes/T-7.md", named)),
              "`worktree` " + named + " is not a checkout of this repository — `git worktree list` from " + w1 +
                  " does not name it. Pass the absolute path of the worktree you are working in.");
  }
  // The same folder spelt through a link, or untidily, is the checkout.
  const std::string link = dir.Sub("link-to-w1");
  ASSERT_EQ(::symlink(w1.c_str(), link.c_str()), 0);
  // A link, a trailing slash and a ".." detour all lead to w1. Dir must come back as w1 itself and
  // not in the spelling given, since that is the folder later messages show.
  for (const std::string& named : {link, w1 + "/", dir.Sub("w2/../w1")}) {
    SCOPED_TRACE(named);
    Result<checkpointRef> r = Locate("notes/T-7.md", named);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Dir, w1);
  }
  // With a worktree named, the refusal speaks of that checkout alone and lists no others.
  EXPECT_EQ(ErrText(Locate("notes/other.md", w2)),
            "the checkpoint notes/other.md does not exist in " + w2 +
                ", the worktree you named — commit it there and call `work handoff` again.");
}

TEST_F(CheckpointLocate, AGitThatNeverAnswersIsStoppedAtItsBound) {
  AddWorktrees();
  Commit(w1, "notes/T-7.md", "x\n");
  StandIn(w1);
  // Every git call but the difference check is the real one.
  const std::string bin = dir.Sub("bin");
  WriteFile(bin + "/git",
            "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = diff ] && exec sleep 600; done\nexec " +
                std::string(TrimSpace(kesh::testing::Git(dir.path(), {"--exec-path"}))) + "/git \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0700), 0);
  // Copied into a string before setenv runs, since the pointer from getenv may not survive a
  // change to the same variable.
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  // The program's own bound: the difference check hangs for ten minutes, so
  // any bound cuts it, while a shorter one also cut the real calls before it
  // on a busy machine and the test met another sentence.
  const std::string got = ErrText(Locate("notes/T-7.md"));
  ::setenv("PATH", saved_path.c_str(), 1);
  // Only the two ends of the sentence are compared; the words in brackets give the cause of the
  // cut-off call and are left open.
  EXPECT_TRUE(got.starts_with("Kesh could not check the checkpoint notes/T-7.md in " + w1 + " (")) << got;
  EXPECT_TRUE(got.ends_with("). Nothing was recorded — call `work handoff` again.")) << got;
}

TEST(CheckpointShortSHA, ShortensOnlyRealCommitIds) {
  struct Case {
    std::string in, want;
  };
  // Blanks are trimmed first, then an id made only of zeros gives nothing, whatever its length. Up
  // to twelve characters pass unchanged and the rest is cut: 0123456789abc has thirteen and loses
  // its final c.
  const Case cases[] = {
      {"", ""},
      {"0000000000000000000000000000000000000000", ""},
      {"000", ""},
      {"abc123", "abc123"},
      {"0123456789ab", "0123456789ab"},
      {"0123456789abc", "0123456789ab"},
      {" 0123456789abcdef0123456789abcdef01234567\n", "0123456789ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shortSHA(c.in), c.want);
  }
}

TEST(CheckpointAskText, DescribesWhatIsKnownOfTheCheckout) {
  struct Case {
    checkpointRef ref;
    bool at_once;
    std::string want;
  };
  // Branch and commit are each optional: both give fix/x@0123456789ab, one alone stands by itself,
  // and with neither the "on" part disappears. at_once decides who is told to read the file and
  // also which end carries the newline: last when true, first when false.
  const Case cases[] = {
      {{"/w1", "fix/x", "0123456789ab"}, false,
       "\nYour checkpoint notes/T-7.md — on fix/x@0123456789ab (found in /w1) is kept on this attempt: the session "
       "that claims T-7 after the answer is told to read it first."},
      {{"/w1", "", "0123456789ab"}, true,
       "Your checkpoint notes/T-7.md — on 0123456789ab (found in /w1) is kept on this attempt: your next claim of "
       "T-7 is told to read it first.\n"},
      {{"/w1", "fix/x", ""}, false,
       "\nYour checkpoint notes/T-7.md — on fix/x (found in /w1) is kept on this attempt: the session that claims "
       "T-7 after the answer is told to read it first."},
      {{"/w1", "", ""}, true,
       "Your checkpoint notes/T-7.md (found in /w1) is kept on this attempt: your next claim of T-7 is told to read "
       "it first.\n"},
  };
  // The path goes in with blanks around it and must come out trimmed.
  for (const Case& c : cases) EXPECT_EQ(askCheckpointText("T-7", " notes/T-7.md ", c.at_once, c.ref), c.want);
  // A blank path means no checkpoint was given, so nothing is said even though the checkout is
  // fully known.
  EXPECT_EQ(askCheckpointText("T-7", "  ", false, {"/w1", "fix/x", "0123456789ab"}), "");
}

// Tasks are filed under this key and Call presents it as the caller's repository, so the two match
// although the git origin on disk is only a temporary folder.
constexpr const char* kCheckpointRepo = "github.com/octo/app";

// The work tool's actions that carry a checkpoint, over a real work.db.
class CheckpointActions : public work::testdata::StoreFixture, public CheckpointRepos {
 public:
  CheckpointActions() : StoreFixture(FromCivil(2026, 5, 1, 10, 0)) {}
  workReply Call(const std::string& args) {
    // The fixture's lease is let go before the tool works on the store; the mirrored-task test
    // does the same by hand before it calls the store directly.
    lease.reset();
    WorkCaller c;
    // Each call comes from this one session and agent, which is why the queries in Held can look
    // for ses_me by name.
    c.Session = "ses_me";
    c.Agent = "builder";
    c.Repository = kCheckpointRepo;
    return workToolCall(Context::Background(), cfg, *store, c, "", args);
  }
  // Sums up whether a refused call left the claim alone. "1 open, 1 attempts" means that the
  // attempt has not ended, has no checkpoint path written to it and has no second attempt beside
  // it.
  std::string Held() {
    return std::to_string(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-1' AND session = 'ses_me' AND "
                                "ended_at IS NULL AND checkpoint_path = ''")) +
           " open, " + std::to_string(Count("SELECT COUNT(*) FROM attempts")) + " attempts";
  }
  config::Config cfg;
};

TEST_F(CheckpointActions, HandoffRecordsWhereTheCheckpointWasFound) {
  Commit(main, "notes/T-7.md", "goal\n");
  Push();
  AddWorktrees();
  StandIn(w1);
  ASSERT_EQ(FileFor("k1", kCheckpointRepo), "T-1");
  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);
  WriteFile(w1 + "/notes/loose.md", "u\n");
  // A missing field, a blank one, a path that climbs out and an uncommitted file. Held is checked
  // after each, so a refusal that had already ended the attempt would show at once.
  for (const std::string& bad : {std::string(R"({"action":"handoff","task":"T-1"})"),
                                 std::string(R"({"action":"handoff","task":"T-1","checkpoint":"  "})"),
                                 std::string(R"({"action":"handoff","task":"T-1","checkpoint":"../notes.md"})"),
                                 std::string(R"({"action":"handoff","task":"T-1","checkpoint":"notes/loose.md"})")}) {
    SCOPED_TRACE(bad);
    workReply r = Call(bad);
    EXPECT_TRUE(r.failed) << r.text;
    EXPECT_EQ(Held(), "1 open, 1 attempts");
  }

  workReply r = Call(R"({"action":"handoff","task":"T-1","checkpoint":"notes/T-7.md","note":"half done"})");
  ASSERT_FALSE(r.failed) << r.text;
  const std::string sha = Head12(w1);
  EXPECT_EQ(r.text, "T-1 is handed off and ready again, carrying notes/T-7.md — on fix/x@" + sha + " (found in " + w1 +
                        "). The next session of builder is offered it FIRST — continuation before new work — and "
                        "reads the checkpoint instead of rediscovering everything. Stop cleanly.");
  // The reply alone would not prove the record. The attempt must be ended and must carry path,
  // branch and commit together, since the next session has only the store to go by.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attempts WHERE task_id = 'T-1' AND ended_at IS NOT NULL AND "
                  "checkpoint_path = 'notes/T-7.md' AND checkpoint_branch = 'fix/x' AND checkpoint_sha = '" +
                  sha + "'"),
            1);
  // The same agent asks for work again, and the offer must name the file it is to read.
  workReply next = Call(R"({"action":"available"})");
  ASSERT_FALSE(next.failed) << next.text;
  EXPECT_NE(next.text.find("notes/T-7.md"), std::string::npos) << next.text;
}

TEST_F(CheckpointActions, AskHumanCarriesTheCheckedCheckpoint) {
  Push();
  AddWorktrees();
  Commit(w1, "notes/T-7.md", "goal\n");
  StandIn(w1);
  ASSERT_EQ(FileFor("k1", kCheckpointRepo), "T-1");
  ASSERT_FALSE(Call(R"({"action":"claim","task":"T-1"})").failed);
  // Changes the file after its commit, so the checkpoint check fails. The counts below show that
  // it runs before a question is stored or the attempt touched.
  WriteFile(w1 + "/notes/T-7.md", "changed\n");
  workReply refused = Call(R"({"action":"ask-human","task":"T-1","question":"Which?","checkpoint":"notes/T-7.md"})");
  EXPECT_TRUE(refused.failed);
  EXPECT_NE(refused.text.find("but has changes since that commit"), std::string::npos) << refused.text;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 0);
  EXPECT_EQ(Held(), "1 open, 1 attempts");

  // Brings back the committed content without a new commit, so the repeated call passes and HEAD
  // is still the commit the reply must name.
  Git(w1, {"checkout", "--", "notes/T-7.md"});
  workReply r = Call(R"({"action":"ask-human","task":"T-1","question":"Which?","checkpoint":" notes/T-7.md "})");
  ASSERT_FALSE(r.failed) << r.text;
  // The checkpoint sentence has to sit on a line of its own directly before "It waits", which is
  // what its leading newline is for.
  EXPECT_NE(r.text.find("\nYour checkpoint notes/T-7.md — on fix/x@" + Head12(w1) + " (found in " + w1 +
                        ") is kept on this attempt: the session that claims T-1 after the answer is told to read it "
                        "first.\nIt waits for your owner to answer"),
            std::string::npos)
      << r.text;
}

TEST_F(CheckpointActions, AMirroredTaskNeedsItsCheckpointPushed) {
  Push();
  AddWorktrees();
  // This commit exists only on the local fix/x; the Push above sent main alone.
  Commit(w1, "notes/T-7.md", "goal\n");
  StandIn(w1);
  ASSERT_EQ(FileFor("k1", kCheckpointRepo), "T-1");
  ASSERT_EQ(FileFor("k2", kCheckpointRepo), "T-2");
  work::IssueLink l;
  l.Key = kCheckpointRepo;
  l.Number = 12;
  lease.reset();
  // Only T-1 gets an issue. T-2 uses the same file and commit and is accepted, which shows that
  // the link is what makes a push necessary.
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(Context::Background(), "T-1", l));
  const Context& ctx = Context::Background();
  Result<checkpointRef> unlinked = checkedCheckpoint(ctx, "handoff", *store, "T-2", "", "notes/T-7.md");
  EXPECT_TRUE(unlinked) << unlinked.error().text();

  // Uses another verb than the other tests, to show that the refusal tells the caller to repeat
  // the action that was really called.
  Result<checkpointRef> r = checkedCheckpoint(ctx, "reroute", *store, "T-1", "", "notes/T-7.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "T-1 has a GitHub issue, so a teammate's machine may pick it up next — and the "
                              "checkpoint's commit " +
                                  Head12(w1) +
                                  " is not pushed, so they could not read it. Push the branch, then call `work "
                                  "reroute` again. Nothing was recorded.");
  // Nothing but the push changes between the refused call and the accepted one.
  Git(w1, {"push", "-q", "origin", "fix/x"});
  r = checkedCheckpoint(ctx, "reroute", *store, "T-1", "", "notes/T-7.md");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Dir, w1);
}

}  // namespace
}  // namespace kesh::worktool
