/*
 * Closes an install report by getting its reader to the desktop app or, failing that, to a command
 * to type. A known daemon or repository problem ends the report before anything is looked up.
 * Otherwise openApp asks whether the app's lock is held, then searches a fixed list of locations
 * where the first existing path wins. A held lock leads to activation and a found path to a
 * launch, while a dry run or the skip variable suppresses both. Text is gathered in one string and
 * written once, after the steps have run.
 */
#include "cli/install/open_app.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/oneshot.h"
#include "gitenv/gitenv.h"
#include "integrate/rulebook_steps.h"
#include "cli/install/onboard_text.h"
#include "cli/common/termout.h"
#include "platform/dirs.h"
#include "platform/open.h"
#include "platform/words.h"

extern char** environ;

namespace kesh::cli {

namespace {

// The desktop app's package manifest, which marks a source checkout's app
// folder.
constexpr std::string_view kAppManifest = "Package.swift";

bool appExists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// A bundle is a folder, so the file that runs sits inside it: /Applications/Kesh.app gives
// /Applications/Kesh.app/Contents/MacOS/Kesh. builtAt relies on this to date the program itself
// and not the folder around it.
std::string appExecutableOf(const appLocation& loc) {
  return loc.Bundle ? path::Join(loc.Path, "Contents", "MacOS", "Kesh") : loc.Path;
}

// A bare executable starts only when nobody else could have put it there: a
// regular file of this user's or root's, in a folder no other user may write.
Status appStartable(const std::string& exe) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is judged as a link and refused by the
  // regular-file test below, whatever it points to.
  if (::lstat(exe.c_str(), &st) != 0) return Fail(Code::kNotFound, exe + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kPermissionDenied, exe + " is not a regular file");
  if (st.st_uid != ::getuid() && st.st_uid != 0) {
    return Fail(Code::kPermissionDenied, exe + " belongs to another user");
  }
  // Mode 0755 has neither bit and passes; 0775 keeps the group bit 0020 and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Code::kPermissionDenied, exe + " may be written by other users");
  }
  struct stat dir {};
  const std::string folder = path::Dir(exe);
  if (::stat(folder.c_str(), &dir) != 0) return Fail(Code::kNotFound, folder + ": " + ErrnoText(errno));
  // The folder matters as much as the file: whoever may write it could swap the executable for
  // another, whatever the file's own mode says.
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (dir.st_uid != ::getuid() && dir.st_uid != 0)) {
    return Fail(Code::kPermissionDenied, folder + " may be written by other users");
  }
  return Ok();
}

// Gives the top of the git checkout around the folder, but only if app/Package.swift exists below
// that top. Empty means no, which lets sourceCheckout try its next place.
std::string appCheckoutOf(const std::string& folder) {
  if (folder.empty()) return "";
  const std::string top = gitenv::Toplevel(folder);
  if (top.empty() || !appExists(path::Join(top, "app", kAppManifest))) return "";
  return top;
}

std::string appWrapped(const std::string& text) { return openAppWrap(text) + "\n"; }

}  // namespace

std::string openAppWrap(const std::string& text) {
  const std::vector<std::string> lines = OnboardWrap(text, 78);
  return kesh::Join(std::span<const std::string>(lines), "\n");
}

bool openAppSkipped() {
  const char* v = std::getenv("KESH_SKIP_OPEN_APP");
  // An empty value counts as unset. With the variable set under the real home the answer is still
  // false, so the app is opened as usual.
  return v != nullptr && *v != '\0' && integrate::NotTheRealHome();
}

std::string appLockPath(const std::string& state_dir) {
  return path::Join(state_dir.empty() ? config::Load().StateDir : state_dir, "kesh-app.lock");
}

bool appLockHeld(const std::string& lock) {
  // Without O_CREAT the check never leaves a lock file behind, and a missing one reads as not
  // held. O_NOFOLLOW refuses a link at this name, and O_NONBLOCK keeps the open from waiting if
  // the name is a FIFO.
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    // Only EWOULDBLOCK means somebody else has the lock; other failures count as not held. errno
    // is read here because the close below may change it.
    held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

Time builtAt(const appLocation& loc) {
  struct stat st {};
  if (::stat(appExecutableOf(loc).c_str(), &st) != 0) return Time{};
  return FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The order is the preference, since findApp takes the first path that exists: the system folder,
// the user's own, then the checkout's two builds.
std::vector<appLocation> appCandidates(const std::string& home, const std::string& checkout) {
  std::vector<appLocation> out = {{"/Applications/Kesh.app", true}};
  if (!home.empty()) out.push_back({path::Join(home, "Applications", "Kesh.app"), true});
  if (!checkout.empty()) {
    appLocation bundle{path::Join(checkout, "app", "dist", "Kesh.app"), true};
    appLocation bare{path::Join(checkout, "app", ".build", "release", "Kesh"), false};
    // A bare build from 10:05 goes ahead of a bundle from 10:00. A build that cannot be read has
    // the earliest time and so loses to one that can; on a tie, two missing builds included, the
    // bundle stays first.
    if (builtAt(bare) > builtAt(bundle)) {
      out.push_back(bare);
      out.push_back(bundle);
    } else {
      out.push_back(bundle);
      out.push_back(bare);
    }
  }
  return out;
}

std::string sourceCheckout() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) {
    if (std::string top = appCheckoutOf(exe.parent_path().string()); !top.empty()) return top;
  }
  return appCheckoutOf(daemon::BuildCheckout());
}

appLocation findApp() {
  const std::string home = platform::HomeDir();
  const std::string checkout = sourceCheckout();
  for (const appLocation& loc : appCandidates(home, checkout)) {
    if (appExists(loc.Path)) return loc;
  }
  return appLocation{};
}

Status launchApp(const appLocation& loc) {
  if (loc.Bundle) return platform::OpenWithDesktop(loc.Path);
  KESH_TRY(appStartable(loc.Path));
  // Checked up front so that trouble with /dev/null is reported under its own name and not as a
  // failure to start the app.
  if (::access("/dev/null", R_OK | W_OK) != 0) return Fail(Code::kIoError, "/dev/null: " + ErrnoText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The app gets none of the caller's standard streams. If it kept a piped output open, the reader
  // of that pipe would wait for the app to exit.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so the app outlives the terminal that started it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> argv = {const_cast<char*>(loc.Path.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, loc.Path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and need not set errno, so the text is made from rc.
  // Success means the process was started, not that it kept running.
  if (rc != 0) return Fail(Code::kIoError, "starting " + loc.Path + ": " + ErrnoText(rc));
  return Ok();
}

Status activateApp(const appLocation&) {
  return Fail(Code::kFailedPrecondition, "this machine cannot bring a running app to the front");
}

namespace {

// Where the report waits: the review queue holds it only once announced
// (an install announces it; a plain `kesh onboard` only writes it).
std::string queueWords(const openAppOpts& opts) {
  // The phrases carry no closing full stop, because openApp adds either a stop or a "See it with:"
  // after them.
  if (opts.dryRun) return "a real run would put this report in the review queue (`kesh outputs`)";
  if (!opts.unannounced.empty())
    return "this report is at " + opts.unannounced + "; `kesh onboard --announce` puts it in the review queue (`kesh outputs`)";
  return "this report is in the review queue (`kesh outputs`)";
}

}  // namespace

void openApp(const openAppOpts& opts) {
  std::FILE* out = opts.out != nullptr ? opts.out : stdout;
  // The daemon comes before the repositories: with both fixes set, only this one is printed.
  // Either returns before the lock and the finder are consulted. The command is appended after
  // wrapping, so a long one is not broken across lines.
  if (!opts.daemonFix.empty()) {
    Put(out, appWrapped("The daemon is not running, so Kesh cannot show anything yet — this report is in the review "
                     "queue (`kesh outputs`), and the daemon is what keeps it current. Start it with:") +
                 "  " + opts.daemonFix + "\n");
    return;
  }
  if (!opts.reposFix.empty()) {
    Put(out, appWrapped(std::string("The repository question was not asked and there is no answer on file, so Kesh was "
                                 "invited nowhere and has nothing to show yet — ") +
                     (opts.dryRun ? "a real run would put this report in the review queue (`kesh outputs`). Answer it with:"
                                  : "this report is in the review queue (`kesh outputs`). Answer it with:")) +
                 "  " + opts.reposFix + "\n");
    return;
  }
  const auto lock_check = opts.lockCheck ? opts.lockCheck : appLockHeld;
  const auto finder = opts.finder ? opts.finder : findApp;
  const auto launcher = opts.launcher ? opts.launcher : launchApp;
  const auto activator = opts.activator ? opts.activator : activateApp;
  const bool held = lock_check(appLockPath(opts.stateDir));
  const appLocation app = finder();
  const bool skipped = openAppSkipped();
  std::string b;
  // Tested before the found path, so an app that is already running is not started a second time.
  if (held) {
    // The result is dropped because the sentence below holds whether or not the window came
    // forward.
    if (!opts.dryRun && !skipped) (void)activator(app);
    b += opts.dryRun ? "Kesh is already open — a real run would bring it to the front.\n"
                     : "Kesh is open — the report is waiting there.\n";
  } else if (!app.Path.empty() && (opts.dryRun || skipped)) {
    b += "would open Kesh (" + app.Path + ")\n";
    if (skipped && !opts.dryRun) {
      b += OnboardIndent("KESH_SKIP_OPEN_APP is set and this is not the machine's real home, so nothing was "
                         "launched.") +
           "\n";
    }
  } else if (!app.Path.empty()) {
    if (Status st = launcher(app); st) {
      b += "opening Kesh (" + app.Path + ")…\n";
    } else {
      b += appWrapped("Kesh is at " + app.Path + " and would not open (" + st.error().text() + ") — open it yourself.");
    }
  } else {
    // No app on this machine, and none can be built here: the report ends
    // on the commands that show in the terminal what the app would.
    b += appWrapped(std::string("Kesh's app does not run on ") + std::string(platform::kWords.this_machine) +
                    " — the terminal shows the same: kesh work for the work board, kesh outputs for what "
                    "awaits review.");
    // For an unannounced report queueWords already names the command to run, and `kesh outputs`
    // alone would not list the report yet.
    if (!opts.unannounced.empty() && !opts.dryRun) {
      b += appWrapped("— " + queueWords(opts) + ".");
    } else {
      b += "— " + queueWords(opts) + ". See it with:\n";
      b += "  kesh outputs\n";
    }
    Put(out, b);
    return;
  }
  b += appWrapped("— " + queueWords(opts) + ".");
  Put(out, b);
}

}  // namespace kesh::cli
