// The end of the install report with its steps replaced: what it says and
// which steps it takes in each case; the app lock held by another process;
// the bare developer executable started detached only from a safe place,
// and never one planted in the working folder's checkout; and the
// type-ahead a prompt drops on a real pseudo-terminal but not on a pipe.
#include "cli/install/open_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/install/install_finish.h"
#include "platform/terminal.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli::open_app_test {
namespace {

namespace fs = std::filesystem;
using kesh::testing::WriteFile;

const std::string kQueue = "— this report is in the review queue (`kesh outputs`).\n";
const std::string kDryQueue = "— a real run would put this report in the review queue (`kesh outputs`).\n";
// The breaks in these texts are where openAppWrap puts them at width 78, so changing a word in
// openApp can move them.
const std::string kNoAppHere =
    "Kesh's app does not run on this machine — the terminal shows the same: kesh\n"
    "work for the work board, kesh outputs for what awaits review.\n";
const std::string kQueueCommand = "— this report is in the review queue (`kesh outputs`). See it with:\n  kesh outputs\n";
// The first line is 85 characters, past the wrap width, because openApp adds this ending without
// wrapping it.
const std::string kDryQueueCommand =
    "— a real run would put this report in the review queue (`kesh outputs`). See it with:\n  kesh outputs\n";

// The first three fields are what the replaced steps answer; the counters record how often each
// step was called.
struct Steps {
  bool held = false;
  appLocation found;
  Status launch_result = Ok();
  int locks = 0, finds = 0, launches = 0, activations = 0;
};

// Runs openApp with all four steps replaced and returns what it printed. The lambdas hold
// references to s, which is sound because openApp calls them before it returns.
std::string Open(Steps& s, openAppOpts o) {
  kesh::testing::CapturedFile out;
  o.out = out.file();
  o.stateDir = "/nonexistent-state";
  o.lockCheck = [&](const std::string& lock) {
    // Shows that the given state folder is used for the lock path, and not the configuration's.
    EXPECT_EQ(lock, "/nonexistent-state/kesh-app.lock");
    ++s.locks;
    return s.held;
  };
  o.finder = [&] {
    ++s.finds;
    return s.found;
  };
  o.launcher = [&](const appLocation& loc) {
    EXPECT_EQ(loc, s.found);
    ++s.launches;
    return s.launch_result;
  };
  o.activator = [&](const appLocation&) {
    ++s.activations;
    // Activation fails in every test here, so the cases with a held lock also prove that openApp
    // keeps that error out of its text.
    return Status(Fail(Code::kInternal, "ignored"));
  };
  openApp(o);
  return out.text();
}

TEST(OpenApp, EachCaseSaysItsSentenceAndTakesOnlyItsSteps) {
  // Empty counts as unset, so a value in the environment of the test run cannot turn the launch
  // cases into skipped ones.
  kesh::testing::ScopedEnv env("KESH_SKIP_OPEN_APP", "");
  const appLocation bundle{"/Applications/Kesh.app", true};
  struct Case {
    const char* name;
    bool dry = false;
    std::string daemon_fix, repos_fix;
    bool held = false;
    appLocation found;
    Status launch = Ok();
    std::string out;
    // looked is the expected count for both the lock check and the finder: 1 unless a fix command
    // ends the report first, which the first two cases mark with 0.
    int launches = 0, activations = 0, looked = 1;
  };
  const Case cases[] = {
      {"daemon fix", false, "systemctl --user start kesh", "", true, bundle, Ok(),
       "The daemon is not running, so Kesh cannot show anything yet — this report is\n"
       "in the review queue (`kesh outputs`), and the daemon is what keeps it current.\n"
       "Start it with:\n"
       "  systemctl --user start kesh\n",
       0, 0, 0},
      {"repos fix, dry", true, "", "kesh integrate install --repos <path,…>", false, bundle, Ok(),
       "The repository question was not asked and there is no answer on file, so Kesh\n"
       "was invited nowhere and has nothing to show yet — a real run would put this\n"
       "report in the review queue (`kesh outputs`). Answer it with:\n"
       "  kesh integrate install --repos <path,…>\n",
       0, 0, 0},
      {"open: one activation", false, "", "", true, bundle, Ok(), "Kesh is open — the report is waiting there.\n" + kQueue,
       0, 1},
      {"open, dry: none", true, "", "", true, bundle, Ok(),
       "Kesh is already open — a real run would bring it to the front.\n" + kDryQueue, 0, 0},
      {"found, dry", true, "", "", false, bundle, Ok(), "would open Kesh (/Applications/Kesh.app)\n" + kDryQueue, 0, 0},
      {"found", false, "", "", false, bundle, Ok(), "opening Kesh (/Applications/Kesh.app)…\n" + kQueue, 1, 0},
      {"found, would not open", false, "", "", false, bundle, Fail(Code::kIoError, "xdg-open is not installed"),
       "Kesh is at /Applications/Kesh.app and would not open (xdg-open is not\n"
       "installed) — open it yourself.\n" + kQueue,
       1, 0},
      // No app can run here, checkout or not: the report ends on the command
      // that shows it in the terminal.
      {"not built", false, "", "", false, appLocation{"", false}, Ok(), kNoAppHere + kQueueCommand, 0, 0},
      {"nothing", false, "", "", false, appLocation{}, Ok(), kNoAppHere + kQueueCommand, 0, 0},
      {"nothing, dry", true, "", "", false, appLocation{}, Ok(), kNoAppHere + kDryQueueCommand, 0, 0},
  };
  // Each case gets fresh Steps, so the counts belong to that case alone. The daemon case also has
  // a held lock and a found app, which shows that the fix wins over both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Steps s;
    s.held = c.held;
    s.found = c.found;
    s.launch_result = c.launch;
    openAppOpts o;
    o.dryRun = c.dry;
    o.daemonFix = c.daemon_fix;
    o.reposFix = c.repos_fix;
    EXPECT_EQ(Open(s, o), c.out);
    EXPECT_EQ(s.launches, c.launches);
    EXPECT_EQ(s.activations, c.activations);
    EXPECT_EQ(s.locks, c.looked);
    EXPECT_EQ(s.finds, c.looked);
  }
}

TEST(OpenApp, SkippedUnderATestHomeItStartsAndActivatesNothing) {
  kesh::testing::TempDir home;
  // The variable has an effect only away from the real home, so the test needs a temporary HOME as
  // well.
  kesh::testing::ScopedEnv env("HOME", home.path());
  env.Set("KESH_SKIP_OPEN_APP", "1");
  ASSERT_TRUE(openAppSkipped());
  Steps s;
  s.found = appLocation{"/Applications/Kesh.app", true};
  EXPECT_EQ(Open(s, {}), "would open Kesh (/Applications/Kesh.app)\n"
                         "  KESH_SKIP_OPEN_APP is set and this is not the machine's real home, so nothing\n"
                         "  was launched.\n" +
                             kQueue);
  EXPECT_EQ(s.launches, 0);
  // The same Steps is used again with the lock now held, so the zero activations checked below
  // cover both runs.
  s.held = true;
  EXPECT_EQ(Open(s, {}), "Kesh is open — the report is waiting there.\n" + kQueue);
  EXPECT_EQ(s.activations, 0);
}

TEST(AppLock, HeldOnlyWhileAnotherProcessHoldsIt) {
  kesh::testing::TempDir dir;
  const std::string lock = appLockPath(dir.path());
  EXPECT_EQ(lock, dir.path() + "/kesh-app.lock");
  EXPECT_FALSE(appLockHeld(lock));  // no file
  WriteFile(lock, "");
  EXPECT_FALSE(appLockHeld(lock));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child opens the file for itself, so the lock belongs to its own open file and ends with
    // the process. The byte is written only after flock returns.
    const int fd = ::open(lock.c_str(), O_RDONLY);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child has its lock; without this wait the check below could run too early and
  // find the file free.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_TRUE(appLockHeld(lock));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Nobody unlocked the file: the kernel dropped the lock when the child died, and waitpid made
  // sure that had happened. A crashed app therefore does not look open.
  EXPECT_FALSE(appLockHeld(lock));
  ::close(ready[0]);
  ::close(ready[1]);
}

// Waits for the file a started child writes; false after a bound that only
// a child that never ran reaches.
bool Appears(const std::string& path) {
  // 500 rounds of 20 ms wait about ten seconds, and the loop ends as soon as the file is there.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(LaunchApp, ABareExecutableStartsDetachedOnlyFromAPlaceNobodyElseWrites) {
  kesh::testing::TempDir dir;
  const std::string folder = dir.Sub("release");
  fs::create_directories(folder);
  // Set outright because the umask decides what create_directories grants: with umask 002 the
  // folder would be 0775, which appStartable refuses.
  fs::permissions(folder, fs::perms::owner_all);
  const std::string marker = dir.Sub("started");
  const std::string exe = folder + "/Kesh";
  // The script records its session id under a temporary name and then renames it, so Appears
  // cannot see the marker before its content is complete.
  WriteFile(exe, "#!/bin/sh\nps -o sid= -p $$ > " + marker + ".tmp; mv " + marker + ".tmp " + marker + "\n");
  fs::permissions(exe, fs::perms::owner_all);
  ASSERT_TRUE(launchApp(appLocation{exe, false})) << "launch";
  ASSERT_TRUE(Appears(marker));
  // In a session of its own.
  EXPECT_NE(std::stol(kesh::testing::ReadFile(marker)), static_cast<long>(::getsid(0)));

  // Removed so that its absence at the end proves neither refused launch ran the script.
  fs::remove(marker);
  // This makes the folder 0703, whose write bit for others is enough for a refusal although the
  // file itself is still 0700.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
  Status st = launchApp(appLocation{exe, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kPermissionDenied);
  // The folder is put right first, so the second refusal can come only from the file's own mode,
  // now 0720.
  fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_write);
  st = launchApp(appLocation{exe, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), Code::kPermissionDenied);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(FindApp, ACheckoutInTheWorkingFolderIsNeverTheProgramsOwn) {
  kesh::testing::TempDir dir;
  const std::string clone = dir.Sub("clone");
  kesh::testing::InitRepo(clone);
  // With this manifest, the git repository and the built executable, the clone passes every test
  // appCheckoutOf makes. Only where the program looks keeps it from being chosen.
  WriteFile(clone + "/app/Package.swift", "// swift-tools-version:5.9\n");
  WriteFile(clone + "/app/.build/release/Kesh", "#!/bin/sh\n");
  fs::permissions(clone + "/app/.build/release/Kesh", fs::perms::owner_all);
  kesh::testing::TempDir home;
  kesh::testing::ScopedEnv env("HOME", home.path());
  const fs::path old = fs::current_path();
  fs::current_path(clone + "/app");
  const std::string checkout = sourceCheckout();
  const appLocation found = findApp();
  // The old folder is restored before the checks, because the working folder belongs to the whole
  // process and the clone is deleted when the test ends.
  fs::current_path(old);
  EXPECT_NE(checkout, clone);
  EXPECT_EQ(found.Path.find(clone), std::string::npos) << found.Path;

  // The candidates of a checkout: the later built first.
  const std::vector<appLocation> c = appCandidates(home.path(), clone);
  // One system path, one under the home folder and two builds make four. Stopping here on a wrong
  // size keeps the indexing below in range.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].Path, "/Applications/Kesh.app");
  EXPECT_EQ(c[1].Path, home.path() + "/Applications/Kesh.app");
  // dist/Kesh.app was never made, so builtAt gives it the earliest time and the bare executable,
  // just written, goes first.
  EXPECT_EQ(c[2], (appLocation{clone + "/app/.build/release/Kesh", false}));
  EXPECT_EQ(c[3], (appLocation{clone + "/app/dist/Kesh.app", true}));
  EXPECT_EQ(appCandidates("", "").size(), 1u);
}

// A line typed before the prompt is ready to read.
void TypeAhead(int master, int slave, const std::string& keys) {
  ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  pollfd p{slave, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
}

TEST(TypeAhead, KeysTypedBeforeAPromptAreDroppedOnATerminalNotOnAPipe) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  TypeAhead(master, slave, "y\n");
  // Stands for input already taken from the terminal but not yet used; it has to go too, or an old
  // "yes" would answer the next prompt.
  std::string buffered = "yes\n";
  platform::DiscardTypeAhead(slave, &buffered);
  EXPECT_EQ(buffered, "");
  TypeAhead(master, slave, "no\n");
  char buf[16];
  // A read in line mode returns one line, so a surviving "y" would show up here in place of "no".
  const ssize_t n = ::read(slave, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "no\n");
  ::close(master);
  ::close(slave);

  // On a pipe the bytes are the answers: both are read, in order.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The writing end is closed right after these two answers, so the third question meets the end
  // of the input and does not wait.
  ASSERT_EQ(::write(p[1], "y\nyes\n", 6), 6);
  ::close(p[1]);
  buffered = "kept";
  platform::DiscardTypeAhead(p[0], &buffered);
  EXPECT_EQ(buffered, "kept");
  kesh::testing::CapturedFile out;
  // One reader serves all three questions, so bytes it read beyond the first line must still be
  // there for the second.
  YesNoReader reader(p[0]);
  EXPECT_TRUE(reader.Ask(out.file(), "first? "));
  EXPECT_TRUE(reader.Ask(out.file(), "second? "));
  // The end of the input counts as a no.
  EXPECT_FALSE(reader.Ask(out.file(), "third? "));
  // The third found the input ended: its prompt line is closed.
  EXPECT_EQ(out.text(), "first? second? third? \n");
  ::close(p[0]);
}

}  // namespace
}  // namespace kesh::cli::open_app_test
