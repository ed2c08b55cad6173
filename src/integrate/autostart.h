#pragma once
// The daemon's start at login: a systemd user unit (ai.kesh.daemon.service,
// also named kesh.service, in the folder the user manager reads) that runs `<program> daemon`,
// restarts it when it stops and appends its output to the daemon log,
// enabled and started with `systemctl --user`; without a user manager, an
// XDG autostart entry a desktop session runs at login; what an install
// would do, and the removal of both. The routes through a desktop app cannot arise on this
// platform, but a note left by one is still honoured: the install refuses
// while it claims the job, and the removal takes it away.
//
// Everything runs on the caller's thread, one systemctl child at a time;
// locks nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "integrate/registration.h"

namespace kesh::integrate {

// The one-line answer of the autostart command.
struct AutostartAnswer {
  std::string outcome;
  std::string reason;
};
KESH_JSON_RECORD(AutostartAnswer, KESH_F(outcome, "outcome"), KESH_F(reason, "reason"));

enum class Verdict {
  kLoaded = 0,
  kRegistered = 1,
  kNotStarted = 2,
  kRefused = 3,
  kFailed = 4,
  kSkipped = 5,
  // The XDG autostart entry is in place; the daemon starts at the next
  // desktop login and is not running now.
  kAtNextLogin = 6,
};

// What an install, its description or a removal did.
struct AutostartResult {
  std::string path;  // the unit file, or the XDG autostart entry when entry
  bool entry = false;  // no user manager: the XDG autostart entry's route
  std::string start_now;      // with entry: how to start the daemon now
  std::string removed_entry;  // uninstall removed this XDG autostart entry
  bool wrote = false;   // install wrote the unit; uninstall removed it
  bool loaded = false;  // after an install, the unit runs
  std::string skipped;
  std::optional<Error> err;
  std::string path_note;  // what DaemonPathNote left out, or empty
  std::string would;
  std::string named;      // the program the unit runs
  std::string repointed;  // the other program an older unit ran
  std::string outcome;    // "legacy", "refused", …
  std::string reason;
  std::vector<std::string> said;  // for the owner, in order
  std::string fix;                // a command that puts things right, or empty

  // The outcome word, and Reason, else Err's text, else Skipped.
  AutostartAnswer Answer() const;
  Verdict GetVerdict() const;
  // Loaded or registered.
  bool Started() const;
};

// $XDG_CONFIG_HOME/systemd/user when that is absolute, else
// <home>/.config/systemd/user; the unit file in it.
std::string UnitDir(std::string_view home);
std::string UnitPath(std::string_view home);
// Without a systemd user manager: ai.kesh.daemon.desktop in
// $XDG_CONFIG_HOME/autostart when that is absolute, else in
// <home>/.config/autostart; and its text, which runs `<program> daemon
// --at-login`. Errors (kInvalidArgument): a program path holding a control
// character.
std::string AutostartEntryPath(std::string_view home);
[[nodiscard]] Result<std::string> EntryText(std::string_view program);
// daemon.log in the daemon's log folder of home.
std::string DaemonLogPath(std::string_view home);

// The unit for program, with the daemon's PATH and its log. Each value is
// quoted by systemd's rules for its directive. Errors (kInvalidArgument): a
// value holding a control character, which would end its directive.
[[nodiscard]] Result<std::string> UnitText(std::string_view program, std::string_view log,
                                           std::string_view daemon_path);
// The words of an ExecStart value as systemd reads them.
std::vector<std::string> ExecStartWords(std::string_view value);
// The program the unit's ExecStart runs, or empty.
std::string ProgramArgument0(std::string_view unit);
// Whether two units say the same: the same sections, keys and values,
// whatever the white space around "=", blank lines, comments and the order
// of different keys.
bool UnitSame(std::string_view on_disk, std::string_view want);

struct AutostartPlan {
  std::string named;  // the program to write
  std::string want;   // the unit to write
  bool current = false;
  std::string repointed;
};
// Errors: those of UnitText.
[[nodiscard]] Result<AutostartPlan> PlanAutostart(const std::string& unit_path,
                                                  std::string_view program, std::string_view log,
                                                  std::string_view daemon_path);

// Writes the unit when it is not current, then enables and starts it and
// checks that it runs; Reason then names the unit. Without a user manager,
// writes the XDG autostart entry instead (Entry, Reason and StartNow say
// so) and starts nothing.
AutostartResult InstallLegacy(std::string_view home, std::string_view program,
                              const AutostartOptions& opts);
// Fills Named, Would and perhaps Repointed of r; runs nothing.
AutostartResult DescribeLegacy(std::string_view home, std::string_view program,
                               std::string_view daemon_path, AutostartResult r);

// The program the unit will run: the existing unit's spelling when it
// names the same program, else program (empty stays empty).
std::string AutostartBinary(std::string_view home, std::string_view program);
// The command that enables and starts the unit by hand.
std::string AutostartCommand(std::string_view unit_path);

AutostartResult InstallAutostart(std::string_view home, std::string_view program,
                                 const AutostartOptions& opts = {});
// Asks systemd only whether a user manager runs (nothing is written or
// started); without one, Entry is set and Would names the XDG entry.
AutostartResult DescribeAutostart(std::string_view home, std::string_view program,
                                  const AutostartOptions& opts = {});
AutostartResult UninstallAutostart(std::string_view home, const AutostartOptions& opts = {});

}  // namespace kesh::integrate
