#pragma once
// The end of the install report: the owner is taken to the desktop app,
// where the report waits. The app is brought forward when it holds its
// lock, started when it is found, and otherwise the owner is told what to
// run; a known missing daemon or unanswered repository question says what
// to run instead of opening anything. Nothing here changes an exit code.
// One call per report; the steps are replaceable for tests.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kesh::cli {

struct appLocation {
  std::string Path;      // the app bundle or a bare executable; empty when none was found
  bool Bundle = false;   // Path is a bundle
  friend bool operator==(const appLocation&, const appLocation&) = default;
};

struct openAppOpts {
  std::FILE* out = nullptr;  // standard output when null
  std::string stateDir;      // the configuration's when empty
  bool dryRun = false;
  std::string daemonFix;  // set when the daemon is not running
  std::string reposFix;   // set when no repository was selected
  std::string unannounced;  // the report's file, when it was written and not announced
  std::function<bool(const std::string& lock)> lockCheck;           // default appLockHeld
  std::function<appLocation()> finder;                              // default findApp
  std::function<Status(const appLocation&)> launcher;               // default launchApp
  std::function<Status(const appLocation&)> activator;              // default activateApp
};

void openApp(const openAppOpts& opts);

std::string openAppWrap(const std::string& text);
// KESH_SKIP_OPEN_APP is set and the home folder is not the account's own.
bool openAppSkipped();
std::string appLockPath(const std::string& state_dir);
// Another process holds an exclusive lock on the file; the test lock, when
// granted, is released at once.
bool appLockHeld(const std::string& path);
appLocation findApp();
std::vector<appLocation> appCandidates(const std::string& home, const std::string& checkout);
// The modification time of the candidate's executable; the earliest time
// when it cannot be read.
Time builtAt(const appLocation& loc);
// The source checkout of this program: looked for only beside its own
// executable (links resolved), then where it was built; never in the
// working folder, which may be any clone.
std::string sourceCheckout();
Status launchApp(const appLocation& loc);
// This machine has no way to ask a running app to come forward: always an
// error, which openApp does not report.
Status activateApp(const appLocation& loc);

}  // namespace kesh::cli
