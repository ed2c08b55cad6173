#pragma once
// What the start-at-login routes know of a registration of the daemon as
// the desktop app's background program. There is no desktop app on this
// platform, so no program qualifies and no app is ever called; what stays
// is the note an earlier registration may have left in the default state
// folder, the service manager's view of the daemon's job, and taking a
// leftover registration away. Runs `systemctl --user`; locks nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"

namespace kesh::integrate {

// The daemon's job: the label names the unit.
inline constexpr std::string_view kAutostartLabel = "ai.kesh.daemon";
inline constexpr std::string_view kAutostartUnit = "ai.kesh.daemon.service";
// The unit's other name, made by its enabling, so `systemctl --user status
// kesh` finds it.
inline constexpr std::string_view kAutostartAlias = "kesh.service";
inline constexpr std::string_view kRegisteredNoteFile = "registered-helper";
// The folder the note's app would have been found in first; named in the
// sentences about an app that is gone.
inline constexpr std::string_view kFirstAppDir = "/Applications/Kesh.app";
// The bound the sentences name for one call of the app.
inline constexpr Duration kServiceCallBound = 20 * kSecond;

// How the routes reach `systemctl --user`. Tests point systemctl at a
// program of their own and shorten the pause.
struct AutostartOptions {
  std::string systemctl = "systemctl";  // run with "--user" before its arguments
  Duration pause = 300 * kMillisecond;  // between tries of a wait
};

// One `systemctl --user` call: its standard and error output together, and
// its failure (a non-zero exit included).
struct SystemctlRun {
  std::string out;
  std::optional<Error> err;
};
SystemctlRun Systemctl(const AutostartOptions& opts, const std::vector<std::string>& args);

// The note "registered-helper" kept after a registration through the app.
struct RegisteredNote {
  std::string app_version;
  std::string path_sha256;  // daemon-env.json's fingerprint then
  std::string at;           // RFC 3339, whole seconds, UTC
};
KESH_JSON_RECORD(RegisteredNote, KESH_F(app_version, "app_version"),
                 KESH_F(path_sha256, "path_sha256"), KESH_F(at, "at"));

struct NoteRead {
  RegisteredNote note;
  bool present = false;  // also for a file that cannot be read or decoded
};
NoteRead ReadRegisteredNote(const std::string& state_dir);
[[nodiscard]] Status WriteRegisteredNote(const std::string& state_dir, const RegisteredNote& note);

// The service manager's view of the daemon's unit.
struct LaunchdJob {
  bool loaded = false;   // the unit is enabled or active
  bool managed = false;  // the app's registration: never, here
  std::string program;   // the program its ExecStart runs
  std::string state;     // its active state, e.g. "active"
  std::string parent_bundle;
};
// Reads the key=value lines of `systemctl --user show <unit>`.
LaunchdJob ParseLaunchdJob(std::string_view show);
// An empty job when the call fails.
LaunchdJob ReadLaunchdJob(const AutostartOptions& opts);

struct Registration {
  RegisteredNote note;
  bool has_note = false;
  LaunchdJob job;
};
// The note in the default state folder of home, and the job.
Registration ReadRegistration(std::string_view home, const AutostartOptions& opts);

// The default state folder for home (the note and daemon-env.json lie
// there whatever state folder the configuration names).
std::string AutostartStateDir(std::string_view home);

// The qualifying app the program runs from: none on this platform.
std::string QualifyingApp(std::string_view home, std::string_view program);

struct RegisteringApp {
  std::string app;
  bool found = false;
};
RegisteringApp FindRegisteringApp(std::string_view home, const LaunchdJob& job);
// Whether a registration through the app may exist.
bool MayBeRegistered(const RegisteringApp& app, const Registration& reg);
// Stops the job, deletes the note and daemon-env.json, and gives the
// sentence for the owner. Errors: an app that is found cannot be asked
// here.
[[nodiscard]] Result<std::string> TakeRegistration(const RegisteringApp& app,
                                                   const std::string& state_dir,
                                                   const AutostartOptions& opts);

// "20 s" for whole seconds, else the short form ("1.5s").
std::string DurationWords(Duration d);

}  // namespace kesh::integrate
