#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/strings.h"
#include "gitenv/run.h"
#include "repos/canonical_repo.h"
#include "repos/git_keys.h"
#include "repos/git_memos.h"
#include "repos/git_queries.h"
#include "repos/git_runner.h"
#include "repos/worktrees.h"
#include "supervise/runner.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

namespace stdfs = std::filesystem;
// The test's own git, outside the component's runner.
std::string G(const std::string& dir, const std::vector<std::string>& args) {
  return testing::Git(dir, args);
}

std::string Real(const std::string& p) { return stdfs::canonical(p).string(); }

// A main checkout with an SSH-form origin, a tag, a commit carrying a
// session trailer and a linked worktree; git questions are counted through
// the component's runner. HOME is a folder of the test's own.
class GitEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", tmp_.Sub("home"));
    env_.Set("XDG_CONFIG_HOME", tmp_.Sub("home/.config"));
    stdfs::create_directories(tmp_.Sub("home"));
    main_ = Real(tmp_.path()) + "/main";
    wt_ = Real(tmp_.path()) + "/wt";
    testing::InitRepo(main_);
    G(main_, {"remote", "add", "origin", "git@github.com:team/tool.git"});
    testing::WriteFile(main_ + "/a.txt", "one\n");
    G(main_, {"add", "a.txt"});
    G(main_, {"commit", "-q", "-m", "add a"});
    G(main_, {"tag", "v1.0.0"});
    G(main_, {"commit", "-q", "--allow-empty", "-m",
                "work\n\nKesh-Session: 0190-abcd-ef\nOther: x"});
    trailer_hash_ = std::string(TrimSpace(G(main_, {"log", "-1", "--format=%h"})));
    G(main_, {"worktree", "add", "-q", "-b", "feature", wt_});
    saved_ = Git();
    Git() = [this](const std::string& folder, const GitArgs& args) {
      calls_.push_back(folder + " " + Join(std::span<const std::string>(args), " "));
      return RunGit(folder, args);
    };
  }
  void TearDown() override { Git() = saved_; }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  std::string main_, wt_, trailer_hash_;
  std::vector<std::string> calls_;
  GitFn saved_;
};

TEST_F(GitEvidence, VersionOfFiles) {
  testing::WriteFile(main_ + "/new.txt", "untracked\n");
  testing::WriteFile(tmp_.Sub("plain/x.txt"), "x\n");
  const std::string clean_hash =
      std::string(TrimSpace(G(main_, {"log", "-1", "--format=%h", "--", "a.txt"})));
  G(wt_, {"checkout", "-q", "-b", "edit"});
  testing::WriteFile(wt_ + "/a.txt", "edited\n");
  struct Case {
    std::string path;
    std::optional<wire::OutputVersion> want;
    bool runs_git;
  };
  const Case cases[] = {
      {main_ + "/new.txt", wire::OutputVersion{"uncommitted", "", ""}, true},
      {wt_ + "/a.txt", wire::OutputVersion{"uncommitted", "", ""}, true},
      {main_ + "/a.txt", wire::OutputVersion{"commit", clean_hash, ""}, true},
      {"notes/a.md", std::nullopt, false},
      {"", std::nullopt, false},
      {tmp_.Sub("plain/x.txt"), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    calls_.clear();
    EXPECT_EQ(Version(c.path, 1000), c.want);
    EXPECT_EQ(!calls_.empty(), c.runs_git);
  }
  // The same modification second holds the first answer without git.
  calls_.clear();
  G(main_, {"add", "new.txt"});
  G(main_, {"commit", "-q", "-m", "new"});
  EXPECT_EQ(Version(main_ + "/new.txt", 1000), (wire::OutputVersion{"uncommitted", "", ""}));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(GitEvidence, OriginBranchCanonicalAndPrimary) {
  EXPECT_EQ(OriginRemote(main_), "git@github.com:team/tool.git");
  EXPECT_EQ(OriginRepo(main_), "team/tool");
  EXPECT_EQ(Branch(main_), "main");
  EXPECT_EQ(Branch(wt_), "feature");
  G(wt_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(Branch(wt_), "");
  EXPECT_EQ(CanonicalRepo(wt_), main_);
  CheckoutResult primary = PrimaryCheckout(wt_);
  EXPECT_TRUE(primary.found);
  EXPECT_EQ(primary.path, main_);
  Result<std::vector<Worktree>> list = Worktrees(wt_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Branch, "main");
  EXPECT_EQ((*list)[1].Path, wt_);
  EXPECT_EQ((*list)[1].Branch, "");
}

TEST(OriginRepo, TakesTheLastTwoPathParts) {
  GitFn saved = Git();
  std::map<std::string, std::string> origins = {
      {"/o/scp", "git@github.com:team/tool.git"},
      {"/o/ssh", "ssh://git@host.example:2222/team/tool"},
      {"/o/https", "https://gitlab.example/group/sub/tool.git"},
      {"/o/plain", "https://host.example/team/tool"},
      {"/o/one", "https://host.example/tool.git"},
      {"/o/none", ""},
  };
  Git() = [&](const std::string& folder, const GitArgs&) -> Result<std::string> {
    if (origins[folder].empty()) return Fail(Code::kUnknown, "exit status 2");
    return origins[folder] + "\n";
  };
  const std::map<std::string, std::string> want = {
      {"/o/scp", "team/tool"}, {"/o/ssh", "team/tool"}, {"/o/https", "sub/tool"},
      {"/o/plain", "team/tool"}, {"/o/one", ""},       {"/o/none", ""},
  };
  for (const auto& [folder, repo] : want) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(OriginRepo(folder), repo);
  }
  Git() = saved;
}

TEST(RepositoryRemote, Normalises) {
  const std::pair<const char*, const char*> cases[] = {
      {"git@github.com:Octo/App.git", "github.com/octo/app"},
      {"https://git.example.com:8443/group/sub/App.git", "git.example.com:8443/group/sub/App"},
      {"https://Git.Example.com:443/group/App.git/", "git.example.com/group/App"},
      {"ssh://git@host.example:22/a/b.git", "host.example/a/b"},
      {"ssh://git@host.example:2222/a/b", "host.example:2222/a/b"},
      {"http://user:pw@host.example:80/a/b", "host.example/a/b"},
      {"git://host.example/a/b.git", "host.example/a/b"},
      {"file:///srv/repo.git", ""},
      {"/srv/repo.git", ""},
      {"git@host:", ""},
      {"@host:a/b", "host/a/b"},
      {"git@:a/b", ""},
      {"https:///a/b", ""},
      {"https://host.example/", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RepositoryRemote(in), want);
  }
  EXPECT_EQ(RepositoryOfPRAddress(" https://github.com/Octo/App/pull/12 "),
            "remote:github.com/octo/app");
  EXPECT_EQ(RepositoryOfPRAddress("https://gitlab.example/g/App/merge_requests/3"),
            "remote:gitlab.example/g/App");
  EXPECT_EQ(RepositoryOfPRAddress("https://github.com/Octo/App/issues/12"), "");
}

TEST_F(GitEvidence, CommitTrailerNamesAndItsMemo) {
  struct Case {
    std::string id;
    int n;
    bool found;
  };
  const Case cases[] = {
      {"0190-abcd-ef", 5, true},        // the same id
      {"0190-abcd-ef-99", 5, true},     // the trailer is part of the id
      {"abcd", 5, true},                // the id is part of the trailer
      {"zzz", 5, false},
      {"0190-abcd-ef", 0, false},       // asks git for no commits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.n));
    TrailerCommit got = CommitTrailerNames(main_, c.id, c.n);
    EXPECT_EQ(got.found, c.found);
    if (c.found) {
      EXPECT_EQ(got.short_hash, trailer_hash_);
    }
  }
  EXPECT_NE(std::find(calls_.begin(), calls_.end(),
                      main_ + " log -n 0 --format=%h%x00%B%x01"),
            calls_.end());

  // A second ask within the lifetime runs no git; a new commit asks again.
  calls_.clear();
  EXPECT_TRUE(CommitTrailerNames(main_, "0190-abcd-ef", 5).found);
  EXPECT_TRUE(calls_.empty());
  G(main_, {"commit", "-q", "--allow-empty", "-m", "later\n\nkesh-session: feed"});
  TrailerCommit later = CommitTrailerNames(main_, "feed", 5);
  EXPECT_TRUE(later.found);
  EXPECT_EQ(calls_.size(), 1u);

  // A folder in no checkout runs nothing.
  calls_.clear();
  stdfs::create_directories(tmp_.Sub("plain"));
  EXPECT_FALSE(CommitTrailerNames(tmp_.Sub("plain"), "feed", 5).found);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(GitEvidence, AnAnswerGivenWhileTheRepositoryMovesIsNotRemembered) {
  // The log git gives is older than the repository once the call returns.
  Git() = [this](const std::string& folder, const GitArgs& args) {
    calls_.push_back("moving");
    Result<std::string> out = RunGit(folder, args);
    G(main_, {"commit", "-q", "--allow-empty", "-m", "meanwhile"});
    return out;
  };
  EXPECT_TRUE(CommitTrailerNames(main_, "0190-abcd-ef", 7).found);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(CommitTrailerNames(main_, "0190-abcd-ef", 7).found);
  EXPECT_EQ(calls_.size(), 2u) << "an answer kept across a change of the repository";
}

// Which keys change when the repository does.
TEST_F(GitEvidence, EachChangeMovesTheKeysThatDependOnIt) {
  struct Keys {
    std::string age, list, narrow, full, headlog, handoffs;
  };
  auto keys = [&] {
    ReleaseKeysResult r = ReleaseKeys(main_);
    return Keys{TreeAgeKey(main_), WorktreeListKey(main_), r.narrow, r.full,
                HeadLogKey(main_),  HandoffsKey(main_)};
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string moved;  // of "age list narrow full headlog handoffs"
  };
  const Case cases[] = {
      {"a new commit", [&] { G(main_, {"commit", "-q", "--allow-empty", "-m", "n"}); },
       "age full headlog handoffs"},
      {"a commit on another branch", [&] { G(wt_, {"commit", "-q", "--allow-empty", "-m", "o"}); },
       "full handoffs"},
      {"git worktree add",
       [&] { G(main_, {"worktree", "add", "-q", "-b", "more", tmp_.Sub("wt2")}); },
       "list full handoffs"},
      {"git pack-refs", [&] { G(main_, {"pack-refs", "--all"}); },
       "age narrow full headlog handoffs"},
      {"a touched global gitconfig",
       [&] { testing::WriteFile(tmp_.Sub("home/.gitconfig"), "[user]\n\tname = x\n"); },
       "list narrow full headlog handoffs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Keys before = keys();
    for (const std::string* k : {&before.age, &before.list, &before.narrow, &before.full,
                                 &before.headlog, &before.handoffs})
      ASSERT_FALSE(k->empty());
    c.change();
    Keys after = keys();
    std::string moved;
    auto note = [&](const char* name, const std::string& a, const std::string& b) {
      if (a != b) moved += moved.empty() ? name : std::string(" ") + name;
    };
    note("age", before.age, after.age);
    note("list", before.list, after.list);
    note("narrow", before.narrow, after.narrow);
    note("full", before.full, after.full);
    note("headlog", before.headlog, after.headlog);
    note("handoffs", before.handoffs, after.handoffs);
    EXPECT_EQ(moved, c.moved);
  }
}

TEST_F(GitEvidence, NoKeyWithAReftableStoreOrAFifoForHead) {
  stdfs::create_directories(main_ + "/.git/reftable");
  EXPECT_EQ(TreeAgeKey(main_), "");
  EXPECT_EQ(WorktreeListKey(main_), "");
  EXPECT_EQ(ReleaseKeys(main_).narrow, "");
  EXPECT_EQ(ReleaseKeys(main_).full, "");
  EXPECT_EQ(HeadLogKey(main_), "");
  EXPECT_EQ(HandoffsKey(main_), "");

  // A fake git folder whose HEAD is a FIFO: nothing opens it and waits.
  const std::string fake = tmp_.Sub("fake");
  stdfs::create_directories(fake + "/.git/refs/heads");
  stdfs::create_directories(fake + "/.git/objects");
  ASSERT_EQ(::mkfifo((fake + "/.git/HEAD").c_str(), 0600), 0);
  EXPECT_EQ(TreeAgeKey(fake), "");
  EXPECT_EQ(WorktreeListKey(fake), "");
  EXPECT_EQ(HeadLogKey(fake), "");
  EXPECT_EQ(HandoffsKey(fake), "");
  KeyBuf k;
  EXPECT_EQ(k.Content(fake + "/.git/HEAD"), "");
  EXPECT_TRUE(k.Spoiled());
}

TEST(KeyBuf, Elements) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.Sub("f"), "a\"b\n");
  ASSERT_EQ(::symlink("f", tmp.Sub("l").c_str()), 0);
  KeyBuf k;
  EXPECT_EQ(k.Content(tmp.Sub("f")), "a\"b\n");
  EXPECT_EQ(k.Content(tmp.Sub("missing")), "");
  k.Kind(tmp.Sub("l"));
  k.Kind(tmp.path());
  k.Stat(tmp.Sub("missing"));
  k.Refs(tmp.Sub("missing"));
  k.Dirs(tmp.Sub("missing"));
  EXPECT_EQ(k.Key(), "c " + tmp.Sub("f") + " \"a\\\"b\\n\"|c " + tmp.Sub("missing") + " -|k " +
                         tmp.Sub("l") + " l f|k " + tmp.path() + " d|s " + tmp.Sub("missing") +
                         " -|R " + tmp.Sub("missing") + " -|d " + tmp.Sub("missing") + " -|");
  k.Dirs(tmp.Sub("f"));  // not a folder
  EXPECT_EQ(k.Key(), "");
}

TEST(HeadTarget, Forms) {
  struct Case {
    const char* head;
    const char* prefix;
    HeadTargetResult want;
  };
  const Case cases[] = {
      {"ref: refs/heads/main\n", "refs/heads/", {"refs/heads/main", false, true}},
      {"ref: refs/remotes/x", "refs/heads/", {"refs/remotes/x", false, false}},
      {"ref: refs/heads/../x", "refs/", {"refs/heads/../x", false, false}},
      {"0123abcd\n", "refs/", {"", true, true}},
      {"  \n", "refs/", {"", true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    HeadTargetResult got = HeadTarget(c.head, c.prefix);
    EXPECT_EQ(got.ref, c.want.ref);
    EXPECT_EQ(got.detached, c.want.detached);
    EXPECT_EQ(got.ok, c.want.ok);
  }
}

// A fake git on PATH for the runner's tests: it notes each start, then
// sleeps.
std::string SleepyGit(const testing::TempDir& tmp) {
  const std::string bin = tmp.Sub("bin");
  // The guard's read of the checkout's filter names answers at once ("no
  // such setting"): only the command asked for starts and hangs.
  testing::WriteFile(bin + "/git", "#!/bin/sh\ncase \"$*\" in *--get-regexp*) exit 1;; esac\n"
                                   "echo start >> " + tmp.Sub("starts") + "\nexec sleep 30\n");
  ::chmod((bin + "/git").c_str(), 0755);
  return bin;
}

TEST(GitRunner, ADeadlineKillsGit) {
  testing::TempDir tmp;
  testing::ScopedEnv path("PATH", SleepyGit(tmp) + ":/usr/bin:/bin");
  SetGitDeadline(std::chrono::milliseconds(200));
  Result<std::string> got = RunGit(tmp.path(), {"status"});
  SetGitDeadline(Duration::zero());
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasCode(got.error(), Code::kDeadlineExceeded)) << got.error().text();
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
  EXPECT_TRUE(HasPrefix(got.error().text(), "context deadline exceeded: ")) << got.error().text();
}

TEST(GitRunner, ShutdownKillsACallAndRefusesTheNext) {
  // Shutdown is for the whole process: it happens in a child of the test,
  // started afresh so no thread of another test is forked with it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = false;
        {  // scoped: _exit runs no destructor, and the folder must go
          testing::TempDir tmp;
          ::setenv("PATH", (SleepyGit(tmp) + ":/usr/bin:/bin").c_str(), 1);
          SetGitDeadline(std::chrono::seconds(60));
          // The shutdown comes once git has started: on a loaded machine
          // the child may take longer than any fixed pause to get there.
          std::thread stopper([&tmp] {
            for (int i = 0; i < 3000 && testing::ReadFile(tmp.Sub("starts")).empty(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            supervise::Shutdown();
          });
          Result<std::string> during = RunGit(tmp.path(), {"status"});
          stopper.join();
          const bool killed = !during && Is(during.error(), kErrCanceled);
          Result<std::string> after = RunGit(tmp.path(), {"status"});
          const bool refused = !after && after.error().text() == "this process is shutting down" &&
                               Is(after.error(), supervise::kErrShutdown);
          const bool one_start = testing::ReadFile(tmp.Sub("starts")) == "start\n";
          std::fprintf(stderr, "killed=%d refused=%d one_start=%d\n", killed, refused, one_start);
          std::fflush(stderr);
          ok = killed && refused && one_start;
        }
        ::_exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "killed=1 refused=1 one_start=1");
}

TEST(CommitTrailerProbe, AFailingGitIsAnEmptyAnswer) {
  GitFn saved = Git();
  std::vector<std::string> seen;
  Result<std::string> answer = std::string("x");
  Git() = [&](const std::string&, const GitArgs& args) -> Result<std::string> {
    seen = args;
    return answer;
  };
  auto exit_err = [](int code) {
    auto d = std::make_shared<gitenv::ExitError>();
    d->exit_code = code;
    return Error(Code::kUnknown, "exit status " + std::to_string(code)).WithDetail(d);
  };
  EXPECT_EQ(*CommitTrailerProbe("/r", -3), "x");
  EXPECT_EQ(seen, (GitArgs{"log", "-n", "0", "--format=%h%x00%B%x01"}));
  answer = Fail(exit_err(128));
  Result<std::string> failed = CommitTrailerProbe("/r", 3);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "");
  answer = Fail(Error(Code::kDeadlineExceeded, "context deadline exceeded"));
  EXPECT_FALSE(CommitTrailerProbe("/r", 3));
  answer = Fail(exit_err(1));
  EXPECT_EQ(OriginProbe("/r"), "");
  Git() = saved;
}

}  // namespace
}  // namespace kesh::outputs
