// The repository question in this process: over a real registry.db and real
// repositories, with standard input a pipe, and on a pseudo-terminal the
// test opens and types into.

#include "cli/install/repos_question.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "workspaces/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/captured_file.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
namespace fs = std::filesystem;

const Time kNow = FromCivil(2026, 3, 4, 12);

using Captured = ::kesh::testing::CapturedFile;

class ReposQuestion : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = onboard::Canonical(tmp_.path()) + "/home";
    fs::create_directories(home_ + "/work");
    env_.Set("HOME", home_);
    old_cwd_ = fs::current_path();
    fs::current_path(home_ + "/work");  // a folder that is no repository
    saved_temp_ = onboard::IsTemporary();
    saved_hidden_ = onboard::HiddenDataRoots();
    // The test's folders lie under the system's temporary folder.
    onboard::IsTemporary() = [](std::string_view) { return false; };
    onboard::HiddenDataRoots() = [] { return std::vector<std::string>{}; };
    saved_can_ask_ = TerminalCanAskFn();
    saved_ask_ = AskRepos();
    repo_ = home_ + "/app";
    testing::InitRepo(repo_);
    Seen("s1", repo_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    onboard::IsTemporary() = saved_temp_;
    onboard::HiddenDataRoots() = saved_hidden_;
    TerminalCanAskFn() = saved_can_ask_;
    AskRepos() = saved_ask_;
  }
  std::string State() const { return home_ + "/state"; }
  std::string File() const { return State() + "/repos.json"; }
  void Seen(const std::string& native, const std::string& cwd) {
    auto reg = registry::Registry::New(State());
    Status st = reg->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.Runtime = "claude_code";
      ses.NativeID = native;
      ses.ID = registry::SessionID(s.MachineID, ses.Runtime, native);
      ses.Cwd = cwd;
      ses.StartedAt = kNow - kHour;
      s.PutSession(ses);
      s.Touch(ses.ID);
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }
  InstallOpts Opts(Captured& out) {
    InstallOpts o;
    o.stateDir = State();
    o.now = kNow;
    o.out = out.file();
    return o;
  }

  TempDir tmp_;
  testing::ScopedEnv env_;
  std::string home_;
  std::string repo_;
  fs::path old_cwd_;
  std::function<bool(std::string_view)> saved_temp_;
  std::function<std::vector<std::string>()> saved_hidden_;
  std::function<bool(int)> saved_can_ask_;
  AskReposFn saved_ask_;
};

TEST_F(ReposQuestion, WithNoTerminalAndNoFlagTheEarlierAnswerStands) {
  TerminalCanAskFn() = [](int) { return false; };
  Captured out;
  ReposStep r = StepZeroRepos(Opts(out));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.unanswered);
  const std::string text = out.text();
  EXPECT_NE(text.find("  [ ] ~/app   no agents · 1 session · last today\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  not listed: 1 place in directories that are not repositories\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the repository question was not asked: no terminal, and no --repos, "
                      "--all-repos or --no-repos\n  Kesh will read and write nowhere until it is "
                      "answered — run again from a terminal, or with --repos <path,…>\n\n"),
            std::string::npos)
      << text;
  // The new repository is noted as seen, nothing more.
  Result<onboard::Selection> saved = onboard::LoadSelection(State());
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->seen.size(), 1u);
  EXPECT_EQ(saved->seen[0].path, repo_);
  EXPECT_TRUE(saved->selected.empty());

  // Nothing new: the file keeps its bytes and its time.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(File().c_str(), &before), 0);
  const std::string bytes = ReadFile(File());
  Captured again;
  r = StepZeroRepos(Opts(again));
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(::stat(File().c_str(), &after), 0);
  EXPECT_EQ(ReadFile(File()), bytes);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // An earlier answer shows as ticks and in the standing line.
  Result<onboard::Selection> answered = onboard::UpdateSelection(State(), [&](onboard::Selection& s) {
    s.Confirm({repo_}, "terminal", kNow);
    s.asked_at = FromCivil(2026, 2, 1, 9);
    s.asked_by = "terminal";
    return Ok();
  });
  ASSERT_TRUE(answered.has_value());
  Captured third;
  r = StepZeroRepos(Opts(third));
  EXPECT_NE(third.text().find("  [x] ~/app   "), std::string::npos) << third.text();
  EXPECT_NE(third.text().find("  your earlier answer stands: 1 selected (app), 0 declined, asked "
                              "2026-02-01 by terminal\n"),
            std::string::npos)
      << third.text();
}

TEST_F(ReposQuestion, NamedRepositories) {
  TerminalCanAskFn() = [](int) { return false; };
  fs::create_directories(home_ + "/plain");
  const std::string fresh = home_ + "/fresh";
  testing::InitRepo(fresh);

  // A folder that is no checkout: refused, nothing recorded.
  {
    Captured out;
    InstallOpts o = Opts(out);
    o.reposSet = true;
    o.repos = {home_ + "/plain"};
    ::testing::internal::CaptureStderr();
    ReposStep r = StepZeroRepos(o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(err, "kesh integrate install: " + home_ +
                       "/plain is not a git checkout on disk — nothing was selected\n");
    EXPECT_FALSE(fs::exists(File()));
  }
  // A dry run says what it would write.
  {
    Captured out;
    InstallOpts o = Opts(out);
    o.reposSet = true;
    o.repos = {fresh};
    o.dryRun = true;
    ReposStep r = StepZeroRepos(o);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(out.text().find("  would write " + File() + " (1 selected, 1 declined)\n\n"),
              std::string::npos)
        << out.text();
    EXPECT_FALSE(fs::exists(File()));
  }
  // A checkout with no sessions: selected by "flag", shown as an added row.
  Captured out;
  InstallOpts o = Opts(out);
  o.reposSet = true;
  o.repos = {fresh};
  ReposStep r = StepZeroRepos(o);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.unanswered);
  EXPECT_NE(out.text().find("  [ ] ~/app     no agents · 1 session · last today\n"
                            "  [x] ~/fresh   no agents · no sessions yet\n"),
            std::string::npos)
      << out.text();
  Result<onboard::Selection> saved = onboard::LoadSelection(State());
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->selected.size(), 1u);
  EXPECT_EQ(saved->selected[0].path, fresh);
  EXPECT_EQ(saved->selected[0].by, "flag");
  EXPECT_EQ(saved->asked_by, "flag");
  // The listed repository not chosen belongs to no workspace: declined.
  ASSERT_EQ(saved->declined.size(), 1u);
  EXPECT_EQ(saved->declined[0].path, repo_);
  EXPECT_TRUE(saved->seen.empty());
}

TEST_F(ReposQuestion, TheSaveKeepsWhatAnotherProcessRecordedMeanwhile) {
  const std::string other = home_ + "/other";
  TerminalCanAskFn() = [](int) { return true; };
  AskRepos() = [&](const std::vector<onboard::Candidate>& all, const onboard::Ticks&,
                   const std::string&, Time, int, std::FILE*) {
    // The daemon notes a new repository while the owner answers.
    Result<onboard::Selection> s = onboard::UpdateSelection(State(), [&](onboard::Selection& x) {
      x.NoteSeen({onboard::Candidate{.Path = other}}, kNow);
      return Ok();
    });
    EXPECT_TRUE(s.has_value());
    onboard::Answer a;
    a.rows = onboard::Offered(all);
    a.ticks = onboard::Ticks(a.rows.size(), true);
    a.answered = true;
    return a;
  };
  Captured out;
  ReposStep r = StepZeroRepos(Opts(out));
  EXPECT_EQ(r.code, 0);
  Result<onboard::Selection> saved = onboard::LoadSelection(State());
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->selected.size(), 1u);
  EXPECT_EQ(saved->selected[0].by, "terminal");
  ASSERT_EQ(saved->seen.size(), 1u);
  EXPECT_EQ(saved->seen[0].path, other);
  EXPECT_EQ(out.text(), "\n");  // the list was the terminal's; nothing printed twice
}

// A pseudo-terminal: the test types on the master side and reads what the
// list draws there.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    term_ = ::fdopen(::dup(slave_), "r+");
    EXPECT_EQ(::tcgetattr(slave_, &before_), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      // Polls so that it can be told to stop: the descriptor is closed only
      // once it no longer reads from it.
      while (!stop_.load()) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard l(mu_);
        seen_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Pty() {
    stop_.store(true);
    reader_.join();
    std::fclose(term_);
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }
  // The terminal side as the step reads and draws on it.
  std::FILE* term() const { return term_; }
  // The mode when the test began, and now.
  const termios& before() const { return before_; }
  termios Mode() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  void Type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  size_t Count(std::string_view needle) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (size_t at = seen_.find(needle); at != std::string::npos; at = seen_.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits until needle has been drawn n times.
  bool WaitDrawn(std::string_view needle, size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (Count(needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> stop_{false};
  std::FILE* term_ = nullptr;
  termios before_{};
  std::thread reader_;
  std::mutex mu_;
  std::string seen_;
};

constexpr std::string_view kHelp = "[enter] confirm   [q] quit install";

TEST_F(ReposQuestion, OnATerminalTheOwnerTicksAddsAndConfirms) {
  testing::InitRepo(home_ + "/project");
  Pty pty;
  Captured unused;
  InstallOpts o = Opts(unused);
  o.in = o.out = pty.term();
  pty.Type("a");  // typed before the list appears: dropped, or ~/app would start ticked
  // The pty hands typed keys on to the terminal's line discipline later; its
  // echo shows the key arrived there, so the list's flush is what drops it.
  ASSERT_TRUE(pty.WaitDrawn("a", 1)) << pty.seen();
  ReposStep r;
  std::thread step([&] { r = StepZeroRepos(o); });
  ASSERT_TRUE(pty.WaitDrawn(kHelp, 1)) << pty.seen();
  size_t draws = 1;
  auto key = [&](std::string_view k) {
    pty.Type(k);
    ASSERT_TRUE(pty.WaitDrawn(kHelp, ++draws)) << "after " << k << ":\n" << pty.seen();
  };
  key(" ");       // tick ~/app
  key("\x1b[B");  // down to the add row
  pty.Type("\r");  // on the add row: start typing a path
  ASSERT_TRUE(pty.WaitDrawn("[esc] go back", 1)) << pty.seen();
  pty.Type("~/pr");
  ASSERT_TRUE(pty.WaitDrawn("[+] path: ~/pr", 1)) << pty.seen();
  pty.Type("\t");
  ASSERT_TRUE(pty.WaitDrawn("[+] path: ~/project/", 1)) << pty.seen();
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitDrawn("added the checkout at ~/project", 1)) << pty.seen();
  pty.Type("\r");
  step.join();

  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.unanswered);
  EXPECT_EQ(pty.Mode().c_lflag, pty.before().c_lflag);
  EXPECT_EQ(pty.Mode().c_iflag, pty.before().c_iflag);
  Result<onboard::Selection> saved = onboard::LoadSelection(State());
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->selected.size(), 2u);
  EXPECT_EQ(saved->selected[0].path, repo_);
  EXPECT_EQ(saved->selected[0].by, "terminal");
  EXPECT_EQ(saved->selected[1].path, home_ + "/project");
  EXPECT_EQ(saved->selected[1].by, "added");
}

TEST_F(ReposQuestion, CtrlCOnTheTerminalWritesNothing) {
  Pty pty;
  Captured unused;
  InstallOpts o = Opts(unused);
  o.in = o.out = pty.term();
  ReposStep r;
  std::thread step([&] { r = StepZeroRepos(o); });
  ASSERT_TRUE(pty.WaitDrawn(kHelp, 1)) << pty.seen();
  pty.Type("\x03");
  step.join();
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(pty.WaitDrawn("install stopped; nothing was written.", 1)) << pty.seen();
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(pty.Mode().c_lflag, pty.before().c_lflag);
}

TEST_F(ReposQuestion, ASigtermPutsTheTerminalBackBeforeTheProcessEnds) {
#if defined(__SANITIZE_THREAD__)
  // The sanitizer takes the child's signals through its own handlers, so the
  // re-raised SIGTERM no longer ends it by that signal.
  GTEST_SKIP() << "a forked child's signal death is not observable under ThreadSanitizer";
#endif
  Pty pty;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Captured unused;
    InstallOpts o = Opts(unused);
    o.in = o.out = pty.term();
    (void)StepZeroRepos(o);
    ::_exit(0);
  }
  ASSERT_TRUE(pty.WaitDrawn(kHelp, 1)) << pty.seen();
  EXPECT_NE(pty.Mode().c_lflag, pty.before().c_lflag);  // the list holds raw mode
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(pty.Mode().c_lflag, pty.before().c_lflag);
  EXPECT_EQ(pty.Mode().c_oflag, pty.before().c_oflag);
}


// A workspace member follows the recorded answer, not the preselection,
// both in the ticks the list opens with and when it is not chosen: it is
// only un-selected, while a row outside every workspace is declined.
TEST_F(ReposQuestion, WorkspaceMembersFollowTheRecordedAnswer) {
  const std::string member = home_ + "/member";
  testing::InitRepo(member);
  testing::WriteFile(member + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  testing::WriteFile(repo_ + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\n");
  Seen("s2", member);
  std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(member);
  ASSERT_TRUE(ref.has_value());
  workspaces::Store ws;
  workspaces::Workspace w;
  w.Key = "ws:0000000a";
  w.Name = "Apps";
  w.Repositories = {ref->id};
  ws.Workspaces.push_back(w);
  ASSERT_TRUE(workspaces::Save(State(), ws));

  TerminalCanAskFn() = [](int) { return true; };
  std::map<std::string, bool> opened;
  AskRepos() = [&](const std::vector<onboard::Candidate>& all, const onboard::Ticks& ticks,
                   const std::string&, Time, int, std::FILE*) {
    onboard::Answer a;
    a.rows = onboard::Offered(all);
    for (size_t i = 0; i < a.rows.size(); ++i) opened[a.rows[i].Path] = ticks.at(i);
    a.ticks = onboard::Ticks(a.rows.size(), false);
    a.answered = true;
    return a;
  };
  Captured out;
  ReposStep r = StepZeroRepos(Opts(out));
  EXPECT_EQ(r.code, 0);
  const std::string canon_member = onboard::Canonical(member), canon_repo = onboard::Canonical(repo_);
  EXPECT_EQ(opened, (std::map<std::string, bool>{{canon_member, false}, {canon_repo, true}}));
  Result<onboard::Selection> saved = onboard::LoadSelection(State());
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->IsDeclined(canon_repo));
  EXPECT_FALSE(saved->IsDeclined(canon_member));

  // Once the member is selected, it opens ticked.
  saved->Confirm({canon_member}, "terminal", kNow);
  ASSERT_TRUE(onboard::SaveSelection(State(), *saved));
  opened.clear();
  Captured again;
  EXPECT_EQ(StepZeroRepos(Opts(again)).code, 0);
  EXPECT_EQ(opened[canon_member], true);
}

}  // namespace
}  // namespace kesh::cli
