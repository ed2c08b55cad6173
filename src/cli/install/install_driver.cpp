/*
 * Takes an install from the daemon's path to its closing report. IntegrateInstall settles the path
 * and the repositories first, then either describes the machine steps for a dry run, leaves them
 * out, or carries them out in order. Each step prints its own section, and those that can fail
 * return a code; the codes are merged and handed to FinishInstall, so one failed step does not
 * stop the next. The description follows the same order and shares the headings, so a change to
 * the sequence has to be made in both. Details of failures travel through shared holders in the
 * options.
 */
#include "cli/install/install_driver.h"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/os/env.h"
#include "base/path.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "hooks/declarations.h"
#include "integrate/autostart.h"
#include "integrate/guidance.h"
#include "integrate/hook_entries.h"
#include "integrate/mcp.h"
#include "integrate/notes.h"
#include "integrate/record.h"
#include "integrate/rulebook_steps.h"
#include "cli/install/autostart_verb.h"
#include "cli/install/install_charts.h"
#include "cli/install/install_finish.h"
#include "cli/install/repos_question.h"
#include "cli/install/roles_step.h"
#include "cli/install/rulebook_step.h"
#include "platform/dirs.h"
#include "registry/store.h"

namespace kesh::cli {

namespace {

// The headings are printed by both the real steps and the dry run, and several also name the step
// when it is reported as failed, so rewording one changes the output in each of those places.
constexpr std::string_view kMCPHeading = "Kesh tools (MCP)";
constexpr std::string_view kMissionHeading =
    "Mission command (/kesh-mission) — retired; any installed copy is removed";
constexpr std::string_view kChartsHeading = "Flow charts (one per declared agent)";
constexpr std::string_view kGuidanceHeading =
    "Announce guidance (agents learn to announce deliverables)";
constexpr std::string_view kRuntimesSkipped =
    "skipped: KESH_SKIP_RUNTIMES is set and this is not the machine's real home, so no runtime "
    "was resolved and no `claude mcp` or `codex mcp` command was run.";
constexpr std::string_view kAutostartSkip =
    "skipped: KESH_SKIP_AUTOSTART is set and this is not the machine's real home, so no systemd "
    "user unit was written and systemctl was not called.";


std::string HookHeading(const integrate::Target& t) {
  return fmt::format("{}\n  {}\n", t.label, t.path);
}

// Handles every target even after one fails. A later success leaves code alone, so the step still
// returns the failure.
int HooksStep(const std::string& daemon_path, const InstallOpts& opts) {
  int code = 0;
  for (const integrate::HookResult& r : integrate::Install(daemon_path, opts.stateDir)) {
    opts.Print(HookHeading(r.target));
    if (r.err) {
      code = opts.stepFailed(r.target.label + " hooks", "FAILED: " + r.err->text(), "", "");
    } else {
      if (!r.skipped.empty()) opts.Print(fmt::format("  {}\n", r.skipped));
      // The added, re-pointed and backup lines are independent: one target can print all of them,
      // for instance when it gains new hooks while old ones move to another binary.
      if (!r.added.empty())
        opts.Print(fmt::format("  added {} hooks: {}\n", r.added.size(), Join(r.added, ", ")));
      if (!r.repointed.empty()) {
        opts.PrintWrapped(fmt::format("re-pointed {} hooks: they ran {} and now run {}. The old file is "
                                  "left where it is — nothing here deletes it.",
                                  r.repointed.size(), Join(r.repointed_from, ", "), daemon_path));
      }
      if (!r.backup.empty()) opts.Print(fmt::format("  backed up to {}\n", r.backup));
      // The note is shown after a change and also when the hooks were in place already. That
      // second case is recognised by the exact text of skipped, so rewording it on the other side
      // would silently drop the note.
      if (!r.target.note.empty() && (r.changed || r.skipped == "already installed"))
        opts.Print("  NOTE: " + integrate::WrapNote(r.target.note) + "\n");
    }
    opts.Print("\n");
  }
  return code;
}

// Takes the runtimes already resolved by the caller instead of resolving them here, because the
// rulebook step has to work from the same choice.
int MCPStep(const std::string& daemon_path, const InstallOpts& opts,
            const InstallOpts::MCPChoices& choices) {
  int code = 0;
  opts.Print(fmt::format("{}\n", kMCPHeading));
  // A skip is not a failure: the reason is printed, no runtime is touched and the code stays 0.
  if (choices.skipped) {
    opts.PrintWrapped(kRuntimesSkipped);
  } else {
    for (const integrate::MCPResult& r :
         integrate::InstallMCPs(daemon_path, choices.claude, choices.codex)) {
      if (r.err)
        code = opts.stepFailed(kMCPHeading, fmt::format("{}: FAILED: {}", r.runtime, r.err->text()),
                               "", "");
      else
        opts.Print(fmt::format("  {}: {}\n", r.runtime,
                               integrate::WrapNote(opts.AbsentOnceIn(choices.Of(r.runtime), r.detail))));
    }
  }
  opts.Print("\n");
  return code;
}

// The line for each runtime shows the path, or the skip text in its place when there is one; an
// error is reported and the remaining runtimes are still handled.
int MissionStep(const InstallOpts& opts, const std::string& home) {
  int code = 0;
  opts.Print(fmt::format("{}\n", kMissionHeading));
  for (const integrate::CommandsResult& r : integrate::InstallCommands(home)) {
    if (r.err)
      code = opts.stepFailed(kMissionHeading,
                             fmt::format("{}: FAILED: {}", r.runtime, r.err->text()), "", "");
    else
      opts.Print(fmt::format("  {}: {}\n", r.runtime,
                             integrate::WrapNote(r.skipped.empty() ? r.path : r.skipped)));
  }
  opts.Print("\n");
  return code;
}

// Said once the outcome is known: `verb` is "runs" after a load, "would
// run" in a dry run that found a user manager.
std::string RunsAtLogin(const std::string& daemon_path, const InstallOpts& opts,
                        const std::string& home, std::string_view verb) {
  // The binary named is the one AutostartBinary gives for this home, which need not be daemon_path
  // itself. The suffix appears only if the owner passed a path.
  return fmt::format("  systemd {} {} at login{}\n", verb,
                     integrate::AutostartBinary(home, daemon_path),
                     opts.daemonPath.empty() ? "" : " (from --daemon-path)");
}

// Installs the background program and turns the verdict into lines and a code. Only kNotStarted,
// kFailed and a registered daemon that does not answer count as failures; the other verdicts
// return 0.
int AutostartStep(const std::string& daemon_path, const InstallOpts& opts,
                  const std::string& home) {
  opts.Print(fmt::format("{}\n", kDaemonHeading));
  // Printed ahead of the skip test, so the warning and the team line appear even when autostart is
  // left alone.
  if (const std::string warning = buildinfo::ArchWarning(); !warning.empty())
    opts.PrintWrapped(warning);
  opts.PrintWrapped(TeamDaemonLine());
  int code = 0;
  if (opts.skipAutostart || AutostartSkipped()) {
    opts.PrintWrapped(kAutostartSkip);
    opts.Print("\n");
    return 0;
  }
  const integrate::AutostartResult r = integrate::InstallAutostart(home, daemon_path);
  const integrate::Verdict verdict = r.GetVerdict();
  // For kNotStarted these lines are held back, and the reason and fix go through stepFailed
  // instead.
  if (verdict != integrate::Verdict::kNotStarted)
    for (const std::string& said : r.said) opts.PrintWrapped(said);
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a verdict is added.
  switch (verdict) {
    case integrate::Verdict::kLoaded:
      opts.Print(RunsAtLogin(daemon_path, opts, home, "runs"));
      opts.Print(r.wrote ? fmt::format("  {} — runs at login, restarts if it stops\n", r.path)
                         : fmt::format("  {} (already current)\n", r.path));
      opts.Print("  `systemctl --user status kesh` shows it (the unit's other name)\n");
      break;
    case integrate::Verdict::kRegistered:
      // Registration alone is not success: the step waits for the daemon to answer, and a timeout
      // fails it with the length of the wait in the message.
      if (!WaitRegisteredSocket()) {
        code = opts.stepFailed(kDaemonHeading,
                               fmt::format("FAILED: registered, but the daemon did not answer "
                                           "within {}",
                                           FormatDuration(RegisteredWait())),
                               "", "");
      }
      break;
    case integrate::Verdict::kNotStarted:
      code = opts.stepFailed(kDaemonHeading, "FAILED: the background program was not started",
                             r.reason, r.fix);
      // The options are const here, but open is a shared pointer, so the fix stored through it is
      // visible to the caller and to FinishInstall.
      if (opts.open) opts.open->daemonFix = r.fix;
      break;
    case integrate::Verdict::kRefused:
      // Nothing to add: what was said has been printed above the switch, and a refusal leaves the
      // code at 0.
      break;
    case integrate::Verdict::kFailed:
      code = opts.stepFailed(kDaemonHeading, "FAILED: " + r.err->text(), "", r.fix);
      // Without a fix from the result, a command built from the unit's path is stored, so the
      // setting is not left empty. The failure report above still gets the original fix, empty or
      // not.
      if (opts.open)
        opts.open->daemonFix = r.fix.empty() ? integrate::AutostartCommand(r.path) : r.fix;
      break;
    case integrate::Verdict::kSkipped:
      opts.PrintWrapped(r.skipped);
      break;
    // Not a failure: the program starts at the next login, and the last line tells the owner how
    // to start it now.
    case integrate::Verdict::kAtNextLogin:
      opts.PrintWrapped(r.reason);
      opts.Print(r.wrote ? fmt::format("  {} — written\n", r.path)
                         : fmt::format("  {} (already current)\n", r.path));
      opts.PrintWrapped(r.start_now);
      break;
  }
  // Outside the switch because a move to another binary, like the path note after it, can
  // accompany more than one verdict.
  if (!r.repointed.empty()) {
    opts.PrintWrapped(fmt::format("re-pointed: systemd was running {} and now runs {}. The old file "
                              "is left where it is — nothing here deletes it.",
                              r.repointed, daemon_path));
  }
  if (!r.path_note.empty()) opts.PrintWrapped(r.path_note);
  opts.Print("\n");
  return code;
}

// The order of the tests matters: an error outranks a skip, and a skip outranks wrote, so "already
// current" is reached only when none of the three holds.
int GuidanceStep(const InstallOpts& opts, const std::string& home) {
  int code = 0;
  opts.Print(fmt::format("{}\n", kGuidanceHeading));
  for (const integrate::GuidanceResult& r : integrate::InstallGuidance(home)) {
    if (r.err)
      code = opts.stepFailed(kGuidanceHeading,
                             fmt::format("{}: FAILED: {}", r.runtime, r.err->text()), "", "");
    else if (!r.skipped.empty())
      opts.Print(fmt::format("  {}: {}\n", r.runtime, integrate::WrapNote(r.skipped)));
    else if (r.wrote)
      opts.Print(fmt::format(
          "  {}: {} (a marked block — everything else in the file is untouched)\n", r.runtime,
          r.path));
    else
      opts.Print(fmt::format("  {}: {} (already current)\n", r.runtime, r.path));
  }
  opts.Print("\n");
  return code;
}

// Changes nothing; it reports whether goal summaries are on, which is why it has no code to
// return.
void GoalsStep(const InstallOpts& opts) {
  opts.PrintWrapped(GoalsInstallLine(opts.stateDir));
  opts.Print("\n");
}

// Returns no code, so whatever happens while seeding charts does not alter the install's result.
void ChartsStep(const InstallOpts& opts, const onboard::Selection& sel) {
  opts.Print(fmt::format("{}\n", kChartsHeading));
  SeedFlowcharts(opts.stateDir, sel, opts.Now(), opts.Out());
  opts.Print("\n");
}

}  // namespace

// Both conditions are needed: on the machine's real home the variable has no effect, and a
// variable set to an empty string counts as unset.
bool AutostartSkipped() {
  return !GetenvOr("KESH_SKIP_AUTOSTART", "").empty() && integrate::NotTheRealHome();
}

// The setting is read from the state directory on each call, so the line reflects its value at
// that moment. The five minutes are written into this message and not read from the configuration.
std::string GoalsInstallLine(const std::string& state_dir) {
  if (!config::GoalsOn(state_dir)) {
    return "goal summaries are off — sessions are named by what their agents state with `kesh "
           "step`, and by nothing else. `kesh goals on` turns them back on.";
  }
  return fmt::format(
      "goal summaries are on: one small call per live session every {}, only when its "
      "transcript has grown, on the smallest model that session's runtime offers — it is what "
      "names a session by what it is working on. `kesh goals off` to stop.",
      FormatDuration(5 * kMinute));
}

std::string TeamDaemonLine() { return "team: none, Solo"; }

std::string DescribeFlowcharts(const std::string& state_dir, const onboard::Selection& sel, Time now) {
  // The real step writes nothing either: the dry run shows its very lines.
  return ChartLines(ChartFolders(state_dir, sel), now);
}

// Prints what each machine step would do, section by section, using the Describe counterparts of
// the calls the real steps make.
int DescribeMachineSteps(const std::string& daemon_path, const InstallOpts& opts,
                         const onboard::Selection& sel) {
  const std::string home = platform::HomeDir();
  for (const integrate::HookResult& r : integrate::DescribeInstall(daemon_path, opts.stateDir)) {
    opts.Print(HookHeading(r.target));
    // A predicted failure is only printed; it does not reach stepFailed or the returned code.
    if (r.err) {
      opts.Print(fmt::format("  would FAIL: {}\n", r.err->text()));
    } else {
      opts.Print(fmt::format("  {}\n", r.skipped.empty() ? r.would : r.skipped));
      if (!r.backup.empty()) opts.Print(fmt::format("  would back up to {}\n", r.backup));
      // Nothing has been changed yet, so the additions and re-points still to come decide whether
      // the note applies.
      if (!r.target.note.empty() && (!r.added.empty() || !r.repointed.empty()))
        opts.Print("  NOTE: " + integrate::WrapNote(r.target.note) + "\n");
    }
    opts.Print("\n");
  }
  const InstallOpts::MCPChoices choices = opts.mcpRuntimes();
  opts.Print(fmt::format("{}\n", kMCPHeading));
  if (choices.skipped) {
    opts.PrintWrapped(kRuntimesSkipped);
  } else {
    for (const integrate::MCPResult& r :
         integrate::DescribeMCPs(daemon_path, choices.claude, choices.codex))
      opts.Print(fmt::format("  {}: {}\n", r.runtime,
                             integrate::WrapNote(opts.AbsentOnceIn(choices.Of(r.runtime), r.would))));
  }
  opts.Print("\n");
  DescribeRulebookStep(opts, choices.claude, choices.codex, choices.skipped);
  // The real install calls this same function, with dryRun carried in the options. Its code is the
  // only one a dry run passes on.
  const int code = InstallRolesStep(opts, sel);
  opts.Print(fmt::format("{}\n", kMissionHeading));
  for (const integrate::CommandsResult& r : integrate::DescribeCommands(home))
    opts.Print(fmt::format("  {}: {}\n", r.runtime, integrate::WrapNote(r.would)));
  opts.Print("\n");
  opts.Print(fmt::format("{}\n", kDaemonHeading));
  // Unlike AutostartStep this does not return on a skip, because the goals, charts and guidance
  // sections still have to follow.
  if (opts.skipAutostart || AutostartSkipped()) {
    opts.PrintWrapped(kAutostartSkip);
  } else {
    const integrate::AutostartResult would = integrate::DescribeAutostart(home, daemon_path);
    // The login line is printed only when nothing was skipped and entry is unset; the description
    // after it is printed either way.
    if (would.skipped.empty() && !would.entry)
      opts.Print(RunsAtLogin(daemon_path, opts, home, "would run"));
    opts.PrintWrapped(would.would);
  }
  opts.PrintWrapped(GoalsInstallLine(opts.stateDir));
  opts.Print("\n");
  opts.Print(fmt::format("{}\n", kChartsHeading));
  opts.Print(DescribeFlowcharts(opts.stateDir, sel, opts.Now()));
  opts.Print("\n");
  opts.Print(fmt::format("{}\n", kGuidanceHeading));
  for (const integrate::GuidanceResult& r : integrate::DescribeGuidance(home, opts.Now()))
    opts.Print(fmt::format("  {}: {}\n", r.runtime, integrate::WrapNote(r.would)));
  opts.Print("\n");
  return code;
}

// Takes the options by value because it fills in missing holders before passing them on. The
// daemon's path is settled first, so a bad one ends the install before anything is asked or
// printed here.
int IntegrateInstall(InstallOpts opts) {
  auto [daemon_path, path_code] = DaemonPathFor(opts);
  if (path_code != 0) return path_code;
  // Created only when absent, so a caller that supplies its own holders can read them after the
  // install. The steps receive the options by reference and write into these same objects.
  if (!opts.failed) opts.failed = std::make_shared<FailedSteps>();
  if (!opts.open) opts.open = std::make_shared<OpenSettings>();
  if (opts.drawLater && !opts.later) opts.later = std::make_shared<LaterDraw>();
  if (opts.dryRun) opts.Print("dry run: nothing below is written.\n\n");
  // Runs for a dry run too, since the description needs the selection. A nonzero code ends the
  // install before any machine step.
  ReposStep repos = StepZeroRepos(opts);
  if (repos.code != 0) return repos.code;
  opts.Print(fmt::format("installing {}\n\n", daemon_path));
  if (opts.dryRun) {
    const int code = DescribeMachineSteps(daemon_path, opts, repos.selection);
    const int finished = FinishInstall(opts, repos.selection, repos.unanswered, code);
    // The last line says what was and was not done: a dry run installs nothing.
    opts.Print("\ndry run: nothing was written; `kesh integrate install` without --dry-run writes what is "
               "listed above.\n");
    return finished;
  }
  // Tested after dryRun, so a dry run goes through the machine description whatever this is set
  // to.
  if (opts.skipMachine) return FinishInstall(opts, repos.selection, repos.unanswered, 0);

  const std::string home = platform::HomeDir();
  // What each file holds is recorded after the last step that touches it,
  // the runtimes' own plugin and tool commands included.
  const integrate::InstallRecord record =
      integrate::InstallRecord::Begin(opts.stateDir, integrate::RecordedFiles());
  int code = HooksStep(daemon_path, opts);
  // Resolved once and handed to both the MCP and rulebook steps, so the two cannot act on
  // different runtimes.
  const InstallOpts::MCPChoices choices = opts.mcpRuntimes();
  code |= MCPStep(daemon_path, opts, choices);
  // No step clears an earlier failure: with hooks at 1 and MCP at 0, the merged code stays 1. This
  // step and the roles step set 1 whatever nonzero value they return, while the others are merged
  // bit by bit.
  if (InstallRulebookStep(opts, choices.claude, choices.codex, choices.skipped) != 0) code = 1;
  if (InstallRolesStep(opts, repos.selection) != 0) code = 1;
  code |= MissionStep(opts, home);
  code |= AutostartStep(daemon_path, opts, home);
  GoalsStep(opts);
  ChartsStep(opts, repos.selection);
  code |= GuidanceStep(opts, home);
  // Reached after failed steps as well, since none of them returns early. A new step that touches
  // a recorded file has to go above this call.
  record.Finish();
  return FinishInstall(opts, repos.selection, repos.unanswered, code);
}

}  // namespace kesh::cli
