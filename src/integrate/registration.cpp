/*
 * Two sources make up a Registration: the note file in the default state folder, and the text of a
 * `systemctl show` call that ParseLaunchdJob turns into a job. MayBeRegistered judges that pair,
 * and TakeRegistration stops the unit and deletes the leftover files. Every call to the service
 * manager goes through Systemctl, so pointing AutostartOptions at another program redirects them
 * all. The app lookups give fixed answers and ignore their arguments.
 */
#include "integrate/registration.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/context.h"
#include "base/os/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "integrate/daemon_env.h"
#include "platform/dirs.h"
#include "platform/words.h"
#include "supervise/runner.h"

namespace kesh::integrate {

namespace {

constexpr size_t kMaxNoteBytes = 1 << 20;

}  // namespace

SystemctlRun Systemctl(const AutostartOptions& opts, const std::vector<std::string>& args) {
  supervise::Command cmd;
  cmd.argv = {opts.systemctl, "--user"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  supervise::Limits limits;
  limits.kind = "systemctl";
  // Error text lands in the same output, so a caller can show why a call failed from one string.
  limits.stderr_to_stdout = true;
  limits.max_stdout = 1 << 20;
  limits.end_past_max = true;
  supervise::RunResult run =
      supervise::Run(Context::Background(), limits, [&cmd](const Context&) { return cmd; });
  // The output is kept even when the call fails; err alone tells success from failure.
  SystemctlRun r{std::move(run.output), std::nullopt};
  if (!run.status) r.err = run.status.error();
  return r;
}

std::string AutostartStateDir(std::string_view home) {
  const std::string h(home);
  // HOME is answered with the home passed in, and other names come from the real environment, so
  // the folder follows the caller's home even when the process runs with a different one. The
  // lambda holds its own copy of the string.
  return platform::DefaultStateDir([h](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return h;
    return Getenv(name);
  });
}

NoteRead ReadRegisteredNote(const std::string& state_dir) {
  Result<std::string> bytes =
      ReadFileBounded(path::Join(state_dir, kRegisteredNoteFile), kMaxNoteBytes);
  // Only a file that does not exist counts as no note. A note that is unreadable or does not
  // decode is still present, with empty fields, so MayBeRegistered notices it.
  if (!bytes) return {{}, bytes.error().code() != Code::kNotFound};
  Result<RegisteredNote> note = json::Decode<RegisteredNote>(*bytes);
  if (!note) return {{}, true};
  return {std::move(*note), true};
}

Status WriteRegisteredNote(const std::string& state_dir, const RegisteredNote& note) {
  KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(note));
  text += '\n';
  return WriteStateFile(state_dir, kRegisteredNoteFile, text);
}

LaunchdJob ParseLaunchdJob(std::string_view show) {
  LaunchdJob job;
  std::string unit_file_state;
  for (const std::string& raw : Split(show, "\n")) {
    std::string_view line = TrimRight(raw, "\r");
    // Cut splits at the first "=", so the ones inside an ExecStart value stay in the value.
    CutResult kv = Cut(line, "=");
    if (!kv.found) continue;
    std::string_view value = TrimSpace(kv.after);
    if (kv.before == "ActiveState") {
      job.state = std::string(value);
    } else if (kv.before == "UnitFileState") {
      // Held until the loop ends, because loaded depends on two properties and this way their
      // order does not matter.
      unit_file_state = std::string(value);
    } else if (kv.before == "ExecStart" && job.program.empty()) {
      // "{ path=/x/kesh ; argv[]=/x/kesh daemon ; … }"
      CutResult p = Cut(value, "path=");
      // For the value above this gives "/x/kesh": the text after "path=" up to " ;". With several
      // ExecStart lines the first that yields a program is kept.
      if (p.found) job.program = std::string(TrimSpace(Cut(p.after, " ;").before));
    }
  }
  // Either is enough: a unit that runs without being enabled counts, and so does an enabled one
  // that is stopped.
  job.loaded = unit_file_state == "enabled" || job.state == "active";
  return job;
}

LaunchdJob ReadLaunchdJob(const AutostartOptions& opts) {
  SystemctlRun run = Systemctl(opts, {"show", std::string(kAutostartUnit)});
  // The output of a failed call is not parsed, so the job reads as not loaded and without a
  // program.
  if (run.err) return {};
  return ParseLaunchdJob(run.out);
}

Registration ReadRegistration(std::string_view home, const AutostartOptions& opts) {
  NoteRead note = ReadRegisteredNote(AutostartStateDir(home));
  return {std::move(note.note), note.present, ReadLaunchdJob(opts)};
}

std::string QualifyingApp(std::string_view, std::string_view) { return ""; }

RegisteringApp FindRegisteringApp(std::string_view, const LaunchdJob&) {
  // No app bundle exists here to be found in or to hold the job's program.
  return {std::string(kFirstAppDir), false};
}

// ParseLaunchdJob never sets managed, so for a registration from ReadRegistration the note alone
// decides.
bool MayBeRegistered(const RegisteringApp& app, const Registration& reg) {
  if (reg.has_note || reg.job.managed) return true;
  // A found app would be asked for its status; none is ever found here.
  (void)app;
  return false;
}

Result<std::string> TakeRegistration(const RegisteringApp& app, const std::string& state_dir,
                                     const AutostartOptions& opts) {
  // Refusing comes first, so with a found app the job keeps running and both files stay.
  if (app.found)
    return Fail(Code::kFailedPrecondition,
                fmt::format("could not unregister the background program through {}: there is "
                            "no desktop app to ask on this platform",
                            app.app));
  (void)Systemctl(opts, {"stop", std::string(kAutostartUnit)});
  ::unlink(path::Join(state_dir, kRegisteredNoteFile).c_str());
  ::unlink(path::Join(state_dir, kDaemonEnvFile).c_str());
  return fmt::format(
      "the Kesh.app that registered the background program, {}, is not there any more, so Kesh "
      "stopped the background program itself ({} stop) and removed its note and its PATH file.",
      app.app, platform::kWords.service_control);
}

std::string DurationWords(Duration d) {
  // 20 s leaves no remainder and gives "20 s", and zero gives "0 s"; 1500 ms leaves 500 ms and
  // takes the short form.
  if (d % kSecond == Duration::zero()) return fmt::format("{} s", d / kSecond);
  return FormatDuration(d);
}

}  // namespace kesh::integrate
