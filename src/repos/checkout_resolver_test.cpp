/*
 * Checks checkout resolution first against real repositories that git itself reads, then through a
 * fixture that puts a stub in git's place and a clock the test moves by hand. The stub records
 * each call before it answers, so a test can tell an answer served from memory from one git was
 * asked for. Time matters because freshness, retry steps and forgetting all depend on it, and each
 * test advances the clock to the exact edge it checks. The last tests cover threads sharing one
 * resolver, the per-thread memo of folder walks, and the splitting of an origin into owner and
 * name.
 */
#include "repos/checkout_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "gitenv/gitenv.h"
#include "gitenv/run.h"
#include "repos/keep_out.h"
#include "repos/repo_evidence.h"
#include "testing/fake_clock.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

namespace stdfs = std::filesystem;

// Git prints its paths with links resolved, so the expected paths must be resolved too where the
// temp folder lies behind a link. The path must exist, or canonical throws.
std::string RealPath(const std::string& p) { return stdfs::canonical(p).string(); }

// The error of a git that started and then exited with a code. It counts against one root only,
// unlike a missing executable, which stops git for every root.
Error ExitErr(int code, std::string stderr_text) {
  auto d = std::make_shared<gitenv::ExitError>();
  d->exit_code = code;
  d->stderr_text = std::move(stderr_text);
  return Error(Code::kUnknown, "exit status " + std::to_string(code)).WithDetail(d);
}

// Real git decides the answers here, so the table pins how ids, names, owners and folders come out
// of what git says about each layout.
TEST(PlaceWorkingRepository, RealRepositories) {
  testing::TempDir tmp;
  // Git looks for the per-user configuration under HOME; a HOME of the test's own keeps the
  // developer's .gitconfig out of the results.
  testing::ScopedEnv home("HOME", tmp.Sub("home"));
  const std::string t = RealPath(tmp.path());
  auto repo = [&](const std::string& name, const std::string& origin) {
    testing::InitRepo(t + "/" + name);
    if (!origin.empty()) testing::Git(t + "/" + name, {"remote", "add", "origin", origin});
    return t + "/" + name;
  };
  const std::string octo = repo("octo", "git@github.com:Octo/App.git");
  stdfs::create_directories(octo + "/src/deep");
  const std::string port = repo("port", "https://git.example.com:8443/group/sub/App.git");
  const std::string std_port = repo("stdport", "https://git.example.com:443/group/sub/App.git");
  const std::string local = repo("local", "/srv/elsewhere.git");
  const std::string file_url = repo("fileurl", "file:///srv/elsewhere.git");
  const std::string main_repo = repo("main", "");
  // In a linked worktree .git is a file pointing into the main repository, so the worktree must
  // resolve to main's id and folder, not its own.
  testing::Git(main_repo, {"worktree", "add", "-q", "-b", "wt", t + "/linked"});
  // Here the git directory lies apart from the work tree: the id follows sep.git, while name and
  // folder follow sepwork.
  testing::Git(t, {"init", "-q", "--separate-git-dir", t + "/sep.git", t + "/sepwork"});
  // An empty .git makes the folder a checkout root for the walk, yet git finds no repository in
  // it. That counts as git's answer, so the folder is placed with no repository after one call.
  stdfs::create_directories(t + "/empty/.git");
  stdfs::create_directories(t + "/plain");

  int calls = 0;
  CheckoutResolver r([&](const std::string& folder, const GitArgs& args) {
    ++calls;
    return RunGit(folder, args);
  });
  struct Case {
    std::string folder;
    std::optional<RepoRef> want;
    bool placed;
    // Two calls are rev-parse and then the origin question; one means rev-parse settled it; zero
    // means no checkout root was found, so there was nothing to ask.
    int git_calls;  // on the first ask
  };
  // Port 8443 stays in the id while 443, the https default, is dropped. The github.com path is
  // lower-cased, but the other host keeps the capital in App. A plain path or file URL as origin
  // gives no remote id, so the id falls back to the git directory.
  const Case cases[] = {
      {octo + "/src/deep", RepoRef{"remote:github.com/octo/app", "app", "octo", octo}, true, 2},
      {port, RepoRef{"remote:git.example.com:8443/group/sub/App", "App", "group/sub", port}, true, 2},
      {std_port, RepoRef{"remote:git.example.com/group/sub/App", "App", "group/sub", std_port},
       true, 2},
      {local, RepoRef{"git:" + local + "/.git", "local", "", local}, true, 2},
      {file_url, RepoRef{"git:" + file_url + "/.git", "fileurl", "", file_url}, true, 2},
      {t + "/linked", RepoRef{"git:" + main_repo + "/.git", "main", "", main_repo}, true, 2},
      {t + "/sepwork", RepoRef{"git:" + t + "/sep.git", "sepwork", "", t + "/sepwork"}, true, 2},
      {t + "/empty", std::nullopt, true, 1},
      {t + "/plain", std::nullopt, true, 0},
      {"relative/folder", std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    calls = 0;
    CheckoutPlace got = r.PlaceWorkingRepository(c.folder);
    EXPECT_EQ(got.repo, c.want);
    EXPECT_EQ(got.placed, c.placed);
    EXPECT_EQ(calls, c.git_calls);
    calls = 0;
    EXPECT_EQ(r.PlaceWorkingRepository(c.folder).repo, c.want);
    EXPECT_EQ(calls, 0) << "a second ask within 5 minutes";
    EXPECT_FALSE(r.Unplaced(c.folder));
  }
  EXPECT_EQ(MainCheckoutRoot(t + "/linked"), main_repo);
  EXPECT_EQ(MainCheckoutRoot(octo + "/src"), octo);
  EXPECT_EQ(MainCheckoutRoot(t + "/plain"), "");

  // Kept out: not placed, and unplaced.
  ProtectedFolderFn saved = ProtectedFolderCheck();
  // A non-empty name marks the folder as protected. The check is shared by the whole process, so
  // the saved one is put back before the expectations below.
  ProtectedFolderCheck() = [&](const std::string& p) {
    return p.starts_with(octo) ? std::string("Desktop") : std::string();
  };
  SetStayOut(true);
  ::testing::internal::CaptureStderr();
  calls = 0;
  // This checkout was placed moments ago and its answer is still fresh, so an unplaced result
  // shows that keeping out wins over a remembered answer.
  CheckoutPlace kept = r.PlaceWorkingRepository(octo + "/src");
  const bool unplaced = r.Unplaced(octo + "/src");
  ::testing::internal::GetCapturedStderr();
  SetStayOut(false);
  ProtectedFolderCheck() = saved;
  EXPECT_EQ(kept.repo, std::nullopt);
  EXPECT_FALSE(kept.placed);
  EXPECT_TRUE(unplaced);
  EXPECT_EQ(calls, 0);
}

// A checkout root of a test's own, resolved through a stubbed git.
class StubbedResolver : public ::testing::Test {
 protected:
  // An empty .git directory is enough for the walk to find each root; the stub supplies everything
  // git would say.
  void SetUp() override {
    for (const char* n : {"a", "b", "c"}) stdfs::create_directories(tmp_.Sub(std::string(n) + "/.git"));
  }
  std::string Root(const char* n) const { return tmp_.Sub(n); }
  // The resolver holds mutexes and cannot be moved, so it is built directly in the caller's
  // variable. It keeps pointers into the fixture, and answer_ is looked up at each call, so a test
  // may swap the answer after Make.
  CheckoutResolver Make() {
    return CheckoutResolver(
        [this](const std::string& folder, const GitArgs& args) -> Result<std::string> {
          {
            // The lock covers only the recording. Held while answer_ runs, it would let one git in
            // at a time, and the test of parallel roots could never see two.
            std::lock_guard lock(calls_mu_);
            calls_.push_back(folder + " " + args[0]);
          }
          return answer_(folder, args);
        },
        &clock_, [this](std::string_view line) { log_.emplace_back(line); });
  }
  // rev-parse answers a checkout of the root; no origin.
  static Result<std::string> Good(const std::string& folder, const GitArgs& args) {
    // Exit 1 from config --get means the key is not set, so this reads as a checkout without an
    // origin, not as a failure.
    if (args[0] == "config") return Fail(ExitErr(1, ""));
    // Three lines in the order the flags ask for them: top level, common git directory, git
    // directory.
    return folder + "\n" + folder + "/.git\n" + folder + "/.git\n";
  }

  testing::TempDir tmp_;
  testing::FakeClock clock_;
  std::mutex calls_mu_;
  std::vector<std::string> calls_;  // guarded by calls_mu_ while threads run
  std::vector<std::string> log_;
  std::function<Result<std::string>(const std::string&, const GitArgs&)> answer_ = Good;
};

TEST_F(StubbedResolver, OddAnswersOfGit) {
  CheckoutResolver r = Make();
  answer_ = [](const std::string&, const GitArgs& args) -> Result<std::string> {
    if (args[0] == "config") return Fail(ExitErr(2, "error: bad config"));
    // Two lines where three are expected: the call succeeds, but its output cannot be used, so the
    // root is recorded as failing.
    return std::string("/a\n/b\n");
  };
  EXPECT_EQ(r.PlaceCheckout(Root("a")).placed, false);
  std::vector<UnplacedCheckout> u = r.UnplacedCheckouts();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].Cmd, "git rev-parse --show-toplevel --path-format=absolute --git-common-dir --git-dir");
  // The cause quotes the output with its trailing newline dropped and the inner one escaped, which
  // keeps it on one line.
  EXPECT_EQ(u[0].Cause, "unexpected output \"/a\\n/b\"");
  EXPECT_FALSE(u[0].HasLastGood);

  // The origin question exiting 2 fails the whole answer; 1 is no origin.
  answer_ = [](const std::string& folder, const GitArgs& args) -> Result<std::string> {
    if (args[0] == "config") return Fail(ExitErr(2, "error: bad   config\n"));
    return Good(folder, args);
  };
  CheckoutPlace b = r.PlaceCheckout(Root("b"));
  EXPECT_FALSE(b.repo);
  EXPECT_FALSE(b.placed);
  u = r.UnplacedCheckouts();
  // The clock has not moved, so a's failure is still held, and sorting by path puts b second.
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[1].Path, Root("b"));
  EXPECT_EQ(u[1].Cmd, "git config --get remote.origin.url");
  EXPECT_EQ(u[1].Cause, "error: bad config");
  answer_ = Good;
  // The failures of a and b do not hold c back, since neither was machine-wide.
  CheckoutPlace c = r.PlaceCheckout(Root("c"));
  ASSERT_TRUE(c.repo);
  EXPECT_EQ(c.repo->id, "git:" + Root("c") + "/.git");
}

TEST_F(StubbedResolver, FailuresBackOffOnTheLadderAndServeTheLastGoodAnswer) {
  CheckoutResolver r = Make();
  const std::string a = Root("a");
  ASSERT_TRUE(r.PlaceCheckout(a).repo);
  // At exactly 5 minutes the remembered answer is no longer fresh, so the next ask runs git and
  // meets the failure.
  clock_.Advance(std::chrono::minutes(5));
  answer_ = [](const std::string&, const GitArgs&) -> Result<std::string> {
    return Fail(ExitErr(128, "fatal: boom"));
  };
  const Time began = clock_.Now();
  // The sixth wait repeats the fifth, which shows the ladder stays at its last step.
  const char* waits[] = {"15s", "30s", "1m0s", "2m0s", "5m0s", "5m0s"};
  for (const char* wait : waits) {
    SCOPED_TRACE(wait);
    calls_.clear();
    CheckoutPlace got = r.PlaceCheckout(a);
    ASSERT_TRUE(got.repo) << "the last good answer";
    EXPECT_EQ(got.repo->id, "git:" + a + "/.git");
    // One call, not two: once rev-parse fails, the origin is not asked for.
    EXPECT_EQ(calls_.size(), 1u);
    std::vector<UnplacedCheckout> u = r.UnplacedCheckouts();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(FormatDuration(u[0].NextAttempt - clock_.Now()), wait);
    // Since keeps the time of the first failure in the row, however many follow.
    EXPECT_EQ(u[0].Since, began);
    EXPECT_TRUE(u[0].HasLastGood);
    EXPECT_TRUE(r.RetryPending({a + "/x"}, clock_.Now()));
    // Stops one second short of the retry, so a 15 s wait is probed at 14 s, where git must not
    // run. The second added below makes the retry due, and the next round asks again.
    clock_.Advance(u[0].NextAttempt - clock_.Now() - std::chrono::seconds(1));
    calls_.clear();
    (void)r.PlaceCheckout(a);
    EXPECT_TRUE(calls_.empty()) << "still backing off";
    clock_.Advance(std::chrono::seconds(1));
  }
  // Six failures in a row give a single line, written at the first; the next line comes only with
  // recovery.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "outputs: git cannot place checkout " + a +
                         ": git rev-parse --show-toplevel --path-format=absolute --git-common-dir "
                         "--git-dir: exit status 128: fatal: boom; serving the last good answer git:" +
                         a + "/.git meanwhile, retrying in 15s");
  answer_ = Good;
  EXPECT_TRUE(r.PlaceCheckout(a).placed);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1], "outputs: git places checkout " + a + " again, after 6 failed attempt(s) since " +
                         FormatRFC3339(began));
  EXPECT_TRUE(r.UnplacedCheckouts().empty());

  // A root never answered places nothing.
  answer_ = [](const std::string&, const GitArgs&) -> Result<std::string> {
    return Fail(ExitErr(128, "fatal: boom"));
  };
  CheckoutPlace never = r.PlaceCheckout(Root("b"));
  EXPECT_FALSE(never.repo);
  EXPECT_FALSE(never.placed);
  EXPECT_NE(log_.back().find("serving nothing (no earlier answer) meanwhile"), std::string::npos);
}

TEST_F(StubbedResolver, AMissingGitOpensAnOutageForEveryRoot) {
  CheckoutResolver r = Make();
  answer_ = [](const std::string&, const GitArgs&) -> Result<std::string> {
    // The sentinel is what marks the executable as missing and so makes this failure machine-wide.
    return Fail(Error(Code::kNotFound, "exec: git: start: no such file or directory")
                    .WithSentinel(gitenv::kErrNoExecutable));
  };
  EXPECT_FALSE(r.PlaceCheckout(Root("a")).placed);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "outputs: git cannot answer on this machine (first seen at checkout " +
                         Root("a") + "): git rev-parse --show-toplevel --path-format=absolute "
                         "--git-common-dir --git-dir: exec: git: start: no such file or directory; serving last "
                         "answers meanwhile, retrying in 15s");
  calls_.clear();
  // Neither b nor c has failed by itself; the open outage alone keeps git from running for them,
  // and both are still recorded as failed for the machine.
  EXPECT_FALSE(r.PlaceCheckout(Root("b")).placed);
  EXPECT_FALSE(r.PlaceCheckout(Root("c")).placed);
  EXPECT_TRUE(calls_.empty()) << "no git during the outage";
  EXPECT_TRUE(r.FailedForTheMachine(Root("b")));
  EXPECT_TRUE(r.RetryPending({Root("a"), Root("c")}, clock_.Now()));
  EXPECT_EQ(log_.size(), 1u);

  // The outage starts on the same 15 s step, and an ask at exactly that time is let through as its
  // next attempt.
  clock_.Advance(std::chrono::seconds(15));
  answer_ = Good;
  EXPECT_TRUE(r.PlaceCheckout(Root("b")).repo);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1], "outputs: git answers again after 1 failed attempt(s) since " +
                         FormatRFC3339(clock_.Now() - std::chrono::seconds(15)));
  // Only b was asked again, yet its success ends the waiting for a as well.
  EXPECT_FALSE(r.RetryPending({Root("a")}, clock_.Now())) << "the outage is over";
  EXPECT_FALSE(r.RetryPending({}, clock_.Now()));
  EXPECT_FALSE(r.RetryPending({tmp_.Sub("nowhere")}, clock_.Now()));
}

TEST_F(StubbedResolver, UnplacedCheckoutsForgetsRootsLongOverdue) {
  CheckoutResolver r = Make();
  answer_ = [](const std::string&, const GitArgs&) -> Result<std::string> {
    return Fail(ExitErr(128, "fatal: boom"));
  };
  (void)r.PlaceCheckout(Root("b"));
  // Counted from the start, b fails at 0 s and is due at 15 s; a fails at 1 s and is due at 16 s.
  // The later jump of 315 s lands on 316 s, so a is 300 s overdue and kept, while b is 301 s
  // overdue and dropped.
  clock_.Advance(std::chrono::seconds(1));
  (void)r.PlaceCheckout(Root("a"));  // due one second later than b
  std::vector<UnplacedCheckout> u = r.UnplacedCheckouts();
  ASSERT_EQ(u.size(), 2u);
  // The order is by path, not by time: a comes first although it failed second.
  EXPECT_EQ(u[0].Path, Root("a"));
  EXPECT_EQ(u[1].Path, Root("b"));
  EXPECT_EQ(u[0].Cause, "fatal: boom");

  // a is due exactly 5 min ago, b 5 min 1 s ago.
  clock_.Advance(std::chrono::seconds(15) + std::chrono::minutes(5));
  u = r.UnplacedCheckouts();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].Path, Root("a"));
  EXPECT_FALSE(r.Unplaced(Root("b"))) << "forgotten";
  calls_.clear();
  answer_ = Good;
  EXPECT_TRUE(r.PlaceCheckout(Root("b")).repo);
  // One rev-parse and one config call, with no wait left over from the forgotten failure.
  EXPECT_EQ(calls_.size(), 2u) << "asks git afresh";
}

// The stub holds each rev-parse open until released, so the highest number in flight shows which
// roots really ran side by side.
TEST_F(StubbedResolver, OneGitPerRootAndRootsInParallel) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool release = false;
  answer_ = [&](const std::string& folder, const GitArgs& args) -> Result<std::string> {
    if (args[0] == "rev-parse") {
      std::unique_lock lock(mu);
      most = std::max(most, ++in_flight);
      cv.notify_all();
      // Waiting gives up mu, which lets the other root's call come in and be counted. The time
      // limit makes a broken run end in a failed expectation instead of a hang.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
      --in_flight;
    }
    return Good(folder, args);
  };
  CheckoutResolver r = Make();
  std::vector<std::thread> threads;
  // The second thread for a waits on that root's lock and then takes the answer the first one
  // stored, so three asks lead to two rev-parse calls.
  for (const char* n : {"a", "a", "b"})
    threads.emplace_back([&, n] { EXPECT_TRUE(r.PlaceCheckout(Root(n)).repo); });
  {
    std::unique_lock lock(mu);
    // Release comes only once both roots are inside git; releasing earlier could let one finish
    // before the other starts.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight == 2; });
    release = true;
    cv.notify_all();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most, 2) << "two roots at once";
  std::lock_guard lock(calls_mu_);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), Root("a") + " rev-parse"), 1);
}

// A memo answers a folder it walked or passed from that walk, on its own
// thread and only while it lives; a folder it has not walked sees the disk
// as it is.
TEST(CheckoutRootMemo, AnswersFromTheFirstWalkOnItsThreadWhileItLives) {
  testing::TempDir tmp;
  const std::string t = RealPath(tmp.path());
  const std::string a = t + "/a", deep = t + "/a/sub/deep", b = t + "/b";
  stdfs::create_directories(deep);
  stdfs::create_directories(b + "/.git");
  const std::string e = t + "/e";
  stdfs::create_directories(e + "/.git");
  // A fresh thread has no memo and so reports what is on disk now. The join makes the result safe
  // to read.
  auto other_thread = [](const std::string& folder) {
    std::string root;
    std::thread([&] { root = CheckoutRoot(folder); }).join();
    return root;
  };
  {
    CheckoutRootMemo memo;
    // Finds nothing, and the memo keeps that answer for each folder passed on the way up, a and
    // a/sub included.
    EXPECT_EQ(CheckoutRoot(deep), "");
    EXPECT_EQ(CheckoutRoot(b), b);
    EXPECT_EQ(CheckoutRoot(e + "/x/y"), e);
    // The disk changes only after the walks above, so an answer from the memo and one from the
    // disk now differ for a and b.
    stdfs::create_directories(a + "/.git");
    stdfs::create_directories(t + "/c/.git");
    stdfs::remove(b + "/.git");
    {
      CheckoutRootMemo inner;
      EXPECT_EQ(CheckoutRoot(deep), "") << "the outer memo's walk";
    }
    struct Case {
      std::string folder, here, there;
    };
    // For each folder, here is the answer under the memo and there is the one from disk. The
    // folder c is found although its parent t is remembered as having no checkout, because c
    // itself was not walked yet and is looked at first.
    const Case cases[] = {
        {deep, "", a},                   // walked before the checkout was made
        {t + "/a/sub/", "", a},          // passed by that walk
        {b, b, ""},                      // walked before its .git went
        {e + "/x/z", e, e},              // beside a folder walked into e
        {t + "/c", t + "/c", t + "/c"},  // first walked now
        {"a/sub", "", ""},               // relative
    };
    // Runs after the inner memo is gone, so it also shows that its end does not switch off the
    // outer one.
    for (const Case& c : cases) {
      EXPECT_EQ(CheckoutRoot(c.folder), c.here) << c.folder << " after the inner memo went";
      EXPECT_EQ(other_thread(c.folder), c.there) << c.folder << " on another thread";
    }
  }
  EXPECT_EQ(CheckoutRoot(deep), a) << "no memo";
  EXPECT_EQ(CheckoutRoot(b), "");
  CheckoutRootMemo next;
  EXPECT_EQ(CheckoutRoot(deep), a) << "a new memo walks afresh";
}

// The first part is the host, with its port if any, the last is the name, and whatever lies
// between is the owner: h:8443/group/sub/App gives group/sub, while h/app leaves nothing between.
TEST(OriginNameOwner, Parts) {
  EXPECT_EQ(OriginNameOwner("github.com/octo/app").name, "app");
  EXPECT_EQ(OriginNameOwner("github.com/octo/app").owner, "octo");
  EXPECT_EQ(OriginNameOwner("h:8443/group/sub/App").owner, "group/sub");
  EXPECT_EQ(OriginNameOwner("h/app").owner, "");
  EXPECT_EQ(RepositoryKey("  Remote:GitHub.com/X \n"), "remote:github.com/x");
}

}  // namespace
}  // namespace kesh::outputs
