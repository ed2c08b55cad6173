/*
 * Installs, previews, removes and lists the Kesh rulebook plugin for Claude and for Codex. Each
 * entry point prints its heading, asks RulebookRun whether commands may be run at all, and then
 * takes the two CLIs in turn, so trouble with one does not keep the other from its turn. For each
 * CLI the environment is cut down by RulebookAccount, PlanRulebook reports the present state with
 * the steps to take, and the plan's status picks the branch. Install and uninstall hold the
 * rulebook lock from before the first plan until they return; the preview and the list take no
 * lock and run none of the plan's steps.
 */
#include "cli/install/rulebook_step.h"

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/strings.h"
#include "daemon/oneshot.h"
#include "integrate/notes.h"
#include "integrate/rulebook_steps.h"
#include "integrate/rulebook_words.h"
#include "integrate/runtime_cli.h"
#include "runtimes/choice.h"

namespace kesh::cli {

namespace {

// Install and uninstall wait up to three minutes for the lock, unless the options carry a wait of
// their own.
constexpr Duration kInstallLockWait = 180 * kSecond;
constexpr std::string_view kInstallCommand = "kesh integrate install";

// Prints the heading now and one empty line on every way out.
struct Section {
  // Held by reference, so the options must outlive the section. They do as long as it is a local
  // of the function that received them.
  const InstallOpts& opts;
  // Appended rather than concatenated: g++ 12 at -O1 (the sanitizer build)
  // wrongly reads the concatenation as out of bounds.
  explicit Section(const InstallOpts& o) : opts(o) {
    std::string heading(kRulebookHeading);
    heading += '\n';
    opts.Print(heading);
  }
  // Each entry point declares its section before its other locals, so this runs last: in install
  // and uninstall the lock is already released when the empty line is printed.
  ~Section() { opts.Print("\n"); }
};

// Only the sentence goes through WrapNote; the indent and the label are put in front of it
// afterwards.
void Said(const InstallOpts& o, std::string_view label, std::string_view sentence) {
  o.Print(fmt::format("  {}: {}\n", label, integrate::WrapNote(sentence)));
}

// A plan may know no version. With "1.4.0" this gives "Kesh rulebook 1.4.0", with an empty one
// just "Kesh rulebook", without a trailing space.
std::string KeshRulebook(std::string_view installed) {
  return installed.empty() ? "Kesh rulebook" : fmt::format("Kesh rulebook {}", installed);
}

}  // namespace

// The order of the checks is the rule. Skipped choices win over everything; a runner set in the
// options comes before the guard, so it works where real CLIs are guarded off; the default runner
// is last. When the second value is true the runner is null, so callers must test that value
// before planning.
std::pair<integrate::Runner, bool> RulebookRun(const InstallOpts& opts, bool choices_skipped) {
  if (choices_skipped) return {nullptr, true};
  if (opts.rulebookRunner) return {opts.rulebookRunner, false};
  if (integrate::RuntimesGuarded()) return {nullptr, true};
  return {integrate::DefaultRunner, false};
}

daemon::RulebookRead RulebookFolderOf(const InstallOpts& opts) {
  if (opts.rulebookFolder) return opts.rulebookFolder();
  return daemon::LocateRulebookFolder(daemon::BuildCheckout);
}

// Drops whatever environment the choice carried and keeps at most one variable, the CLI's account
// folder as this process sees it. A value of " /home/x " becomes "/home/x", and one of blanks
// alone counts as unset. Planning, running steps and recording all use this copy, so they agree on
// the account.
runtimes::Choice RulebookAccount(const runtimes::Choice& c) {
  runtimes::Choice a = c;
  a.Env.clear();
  const std::string var = integrate::RulebookAccountVar(c.Name);
  const std::string home(TrimSpace(GetenvOr(var, "")));
  if (!home.empty()) a.Env.push_back(var + "=" + home);
  return a;
}

std::string RulebookListWords(const integrate::RulebookPlan& p) {
  const std::string name = p.Installed.empty() ? "kesh-protocol" : "kesh-protocol " + p.Installed;
  if (p.Status == integrate::kRulebookAbsent) return "not installed";
  // Either kind of off reads the same in the list. The install does tell them apart: it leaves a
  // switched-off Codex copy alone, but has no such branch for Claude.
  if (p.Status == integrate::kRulebookOffCodex || p.Status == integrate::kRulebookOffClaude)
    return name + " · off";
  if (p.Status == integrate::kRulebookUnreadable)
    return "could not read: " + (p.Err ? p.Err->text() : std::string());
  // Any status not handled above counts as on. An installed "1.2.0" whose folder moved gives
  // "kesh-protocol 1.2.0 · on", followed by the hint to run the install again.
  std::string out = name + " · on";
  if (p.Repoint) out += " · its folder has moved — `kesh integrate install` re-points it";
  return out;
}

// Gives 0 unless a step failed. A CLI that is absent, or has its plugins switched off, gets a
// sentence and leaves the result as it is.
int InstallRulebookStep(const InstallOpts& opts, const runtimes::Choice& claude,
                        const runtimes::Choice& codex, bool choices_skipped) {
  Section section(opts);
  auto [run, skipped] = RulebookRun(opts, choices_skipped);
  if (skipped) {
    opts.Print(fmt::format("  {}\n", integrate::WrapNote(integrate::kRulebookSkipNote)));
    return 0;
  }
  const daemon::RulebookRead read = RulebookFolderOf(opts);
  // Without a folder there is nothing to install for either CLI, so this ends the step before the
  // lock is taken.
  if (!read.status) {
    return opts.stepFailed(kRulebookHeading, fmt::format("FAILED: {}", read.status.error().text()),
                           "", "");
  }
  const daemon::RulebookFolder& folder = read.folder;
  opts.Print(fmt::format("  {}\n", folder.PluginDir()));
  if (!folder.from_install) {
    opts.Print(fmt::format("  {}\n", integrate::WrapNote(
                                         "installed from a source checkout, not from an installed "
                                         "Kesh — a worktree that is removed takes this with it, "
                                         "and no daemon start keeps it up to date")));
  }
  // Held over both CLIs until the function returns. Each plan is made and carried out under it, so
  // another holder of the lock cannot change the plugins between the two.
  Result<integrate::RulebookLock> lock = integrate::LockRulebook(opts.stateDir, opts.rulebookLockWait.value_or(kInstallLockWait));
  if (!lock) {
    return opts.stepFailed(kRulebookHeading, fmt::format("FAILED: {}", lock.error().text()), "", "");
  }
  int code = 0;
  for (const runtimes::Choice* plain : {&claude, &codex}) {
    const runtimes::Choice c = RulebookAccount(*plain);
    const std::string label = integrate::RulebookLabel(c);
    if (c.Exe.empty()) {
      Said(opts, label, opts.AbsentOnce(c) + ". The rulebook was not installed");
      continue;
    }
    // Codex with plugins switched off would take the marketplace and then
    // fail the plugin add with words of its own: nothing is run.
    if (std::string off = integrate::CodexPluginsOffSentence(c, kInstallCommand, false);
        !off.empty()) {
      Said(opts, label, off);
      continue;
    }
    integrate::RulebookPlan plan = integrate::PlanRulebook(c, folder.dir, run);
    if (plan.Status == integrate::kRulebookOffCodex) {
      // A switched-off plugin can still have steps in its plan, and they are run. The branch then
      // leaves early, so neither a record nor guard entries are written.
      if (Status st = integrate::RunRulebookSteps(c, plan.Steps, run); !st) {
        code = opts.stepFailed(kRulebookHeading,
                               fmt::format("{}: FAILED: {}", label, st.error().text()), "", "");
        continue;
      }
      Said(opts, label,
           KeshRulebook(plan.Installed) +
               " left alone: it is switched off in Codex's settings, and `codex plugin add` would "
               "switch it back on. Switch it on to have it upgraded; no hook entries written");
      continue;
    }
    // The present state is unknown, so no step is run on a guess.
    if (plan.Status == integrate::kRulebookUnreadable) {
      code = opts.stepFailed(
          kRulebookHeading,
          fmt::format("{}: FAILED: {}", label, plan.Err ? plan.Err->text() : std::string()), "", "");
      continue;
    }
    if (Status st = integrate::RunRulebookSteps(c, plan.Steps, run); !st) {
      // The error and the folder's version decide whether there is a note and a command to show
      // with the failure. Nothing is recorded as installed for this CLI.
      integrate::BrokenCopyNote broken =
          integrate::CodexBrokenCopyNote(c, folder.version, st.error(), kInstallCommand);
      code = opts.stepFailed(kRulebookHeading,
                             fmt::format("{}: FAILED: {}", label, st.error().text()), broken.note,
                             broken.cmd);
      continue;
    }
    // Comes after the steps, so guard entries are not written for a plugin that failed to install.
    // The result is empty when the plan calls for none; the last argument is false for a real
    // write and true in the preview.
    std::optional<integrate::HookResult> guards =
        integrate::InstallGuardsFor(plan, folder.dir, opts.stateDir, false);
    // Describes the folder just installed from, not what the plan found before, together with the
    // account home it went into.
    const integrate::RulebookRecord rec{.Version = folder.version, .Tree = folder.tree,
                                        .Dir = folder.dir, .Home = integrate::RulebookHome(c),
                                        .At = opts.Now(), .State = "installed"};
    if (Status st = integrate::SaveRulebookRecord(opts.stateDir, c.Name, rec); !st) {
      code = opts.stepFailed(
          kRulebookHeading,
          fmt::format("{}: installed, but FAILED to record it: {}", label, st.error().text()), "",
          "");
    } else if (guards && guards->err) {
      const std::string msg = fmt::format(
          "FAILED: Kesh rulebook {} is installed ({}), but its guard hook entries could not be "
          "written to ~/.codex/hooks.json: {}",
          folder.version, integrate::kRulebookPluginID, guards->err->text());
      Said(opts, label, msg);
      // This message is printed through Said, so it has to be added to the failure list here. The
      // list is optional in the options, hence the check.
      if (opts.failed) opts.failed->add(kRulebookHeading, label + ": " + msg, "", "");
      code = 1;
    } else {
      Said(opts, label, integrate::RulebookDoneLine(plan, folder.version, guards));
      // The guard entries' write keeps a backup of its own: named, as every
      // backup install leaves is.
      if (guards && !guards->backup.empty()) opts.Print(fmt::format("  backed up to {}\n", guards->backup));
    }
  }
  return code;
}

// The preview of the install, with the same checks in the same order. PlanRulebook still gets the
// runner, but the plan's steps are only printed. Failures appear as "would FAIL" and do not reach
// an exit code, as nothing is returned.
void DescribeRulebookStep(const InstallOpts& opts, const runtimes::Choice& claude,
                          const runtimes::Choice& codex, bool choices_skipped) {
  Section section(opts);
  auto [run, skipped] = RulebookRun(opts, choices_skipped);
  if (skipped) {
    opts.Print(fmt::format("  not checked — {}\n", integrate::WrapNote(integrate::kRulebookSkipNote)));
    return;
  }
  const daemon::RulebookRead read = RulebookFolderOf(opts);
  if (!read.status) {
    opts.Print(fmt::format("  would FAIL: {}\n", read.status.error().text()));
    return;
  }
  const daemon::RulebookFolder& folder = read.folder;
  opts.Print(fmt::format("  {}\n", folder.PluginDir()));
  for (const runtimes::Choice* plain : {&claude, &codex}) {
    const runtimes::Choice c = RulebookAccount(*plain);
    const std::string label = integrate::RulebookLabel(c);
    if (c.Exe.empty()) {
      opts.Print(fmt::format("  {}: would skip: {}\n", label, opts.AbsentOnce(c)));
      continue;
    }
    if (std::string off = integrate::CodexPluginsOffSentence(c, kInstallCommand, true);
        !off.empty()) {
      Said(opts, label, off);
      continue;
    }
    integrate::RulebookPlan plan = integrate::PlanRulebook(c, folder.dir, run);
    // Refers to the plan by reference and prints each step as the command line for this CLI. The
    // switched-off branch and the normal one share it.
    auto steps = [&] {
      for (const integrate::RulebookStep& s : plan.Steps) opts.Print("    " + s.Line(c) + "\n");
    };
    if (plan.Status == integrate::kRulebookOffCodex) {
      opts.Print(fmt::format("  {}: would leave {} alone: it is switched off in Codex's settings\n",
                             label, KeshRulebook(plan.Installed)));
      steps();
      continue;
    }
    if (plan.Status == integrate::kRulebookUnreadable) {
      opts.Print(fmt::format("  {}: would FAIL: {}\n", label, plan.Err ? plan.Err->text() : ""));
      continue;
    }
    // Only an absent plugin reads "would install". Any other status that gets here, such as
    // switched off in Claude, reads "would bring up to date".
    opts.Print(fmt::format("  {}: {} Kesh rulebook {}, running:\n", label,
                           plan.Status == integrate::kRulebookAbsent ? "would install"
                                                                     : "would bring up to date",
                           folder.version));
    steps();
    std::optional<integrate::HookResult> guards =
        integrate::InstallGuardsFor(plan, folder.dir, opts.stateDir, true);
    if (guards) {
      if (guards->err) {
        opts.Print(fmt::format("    guard hooks: would FAIL: {}\n", guards->err->text()));
      } else {
        opts.Print(fmt::format("    {}\n", integrate::WrapNote(guards->would)));
      }
    }
  }
}

// Needs no rulebook folder, so it also works when the folder cannot be located. Failures are
// printed here and make the result 1, without going into the options' failure list.
int UninstallRulebookStep(const InstallOpts& opts, const runtimes::Choice& claude,
                          const runtimes::Choice& codex, bool choices_skipped) {
  Section section(opts);
  auto [run, skipped] = RulebookRun(opts, choices_skipped);
  if (skipped) {
    opts.Print(fmt::format("  {}\n", integrate::WrapNote(integrate::kRulebookSkipNote)));
    return 0;
  }
  Result<integrate::RulebookLock> lock = integrate::LockRulebook(opts.stateDir, opts.rulebookLockWait.value_or(kInstallLockWait));
  if (!lock) {
    opts.Print(fmt::format("  FAILED: {}\n", lock.error().text()));
    return 1;
  }
  int code = 0;
  for (const runtimes::Choice* plain : {&claude, &codex}) {
    const runtimes::Choice c = RulebookAccount(*plain);
    const std::string label = integrate::RulebookLabel(c);
    // Saved before anything is removed and before the check for an absent CLI, so the record says
    // "removed" in that case too. A failed save makes the result 1, but the removal still goes
    // ahead.
    const integrate::RulebookRecord rec{.Home = integrate::RulebookHome(c), .At = opts.Now(),
                                        .State = "removed"};
    if (Status st = integrate::SaveRulebookRecord(opts.stateDir, c.Name, rec); !st) {
      opts.Print(fmt::format("  {}: FAILED to record the removal: {}\n", label, st.error().text()));
      code = 1;
    }
    if (c.Exe.empty()) {
      Said(opts, label, opts.AbsentOnce(c) + "; nothing to remove");
      continue;
    }
    // The folder is empty because nothing will be installed from it; what counts here is the
    // status and the uninstall steps.
    integrate::RulebookPlan plan = integrate::PlanRulebook(c, "", run);
    if (plan.Status == integrate::kRulebookAbsent) {
      // The plugin can be gone while its marketplace is still registered, so that is looked up
      // separately. An empty list means there is nothing left.
      Result<std::vector<integrate::RulebookStep>> left = integrate::MarketplaceLeft(c, run);
      // Folds a failed lookup and a failed step into one status. The list is read only when the
      // lookup succeeded, and the later left->empty() is reached only when the status is good.
      Status st = left ? integrate::RunRulebookSteps(c, *left, run) : Status(Fail(left.error()));
      if (!st) {
        opts.Print(fmt::format("  {}: FAILED: {}\n", label, st.error().text()));
        code = 1;
      } else if (!left->empty()) {
        Said(opts, label,
             "Kesh rulebook is not installed; removed the kesh marketplace it left behind");
      } else {
        opts.Print(fmt::format("  {}: Kesh rulebook is not installed — nothing to remove\n", label));
      }
      continue;
    }
    if (plan.Status == integrate::kRulebookUnreadable) {
      opts.Print(fmt::format("  {}: FAILED: {}\n", label, plan.Err ? plan.Err->text() : ""));
      code = 1;
      continue;
    }
    // A switched-off plugin gets here as well and is removed like an active one.
    if (Status st = integrate::RunRulebookSteps(c, plan.Uninstall, run); !st) {
      opts.Print(fmt::format("  {}: FAILED: {}\n", label, st.error().text()));
      code = 1;
      continue;
    }
    Said(opts, label,
         std::string("removed kesh-protocol@kesh and the kesh marketplace. ") +
             (c.Name == "codex" ? "Codex leaves one empty folder in its plugin cache"
                                : "Claude Code keeps old copies marked as orphaned and removes "
                                  "them itself"));
  }
  return code;
}

// Unlike the other entry points it goes on without a rulebook folder: the error takes the folder's
// line, and what each CLI has installed is still listed.
void ListRulebook(const InstallOpts& opts) {
  Section section(opts);
  const daemon::RulebookRead read = RulebookFolderOf(opts);
  if (!read.status) {
    opts.Print(fmt::format("  folder: {}\n", read.status.error().text()));
  } else {
    opts.Print(fmt::format("  {} (version {})\n", read.folder.PluginDir(), read.folder.version));
    if (!read.folder.from_install) {
      opts.Print("  running outside an installed Kesh — this daemon does not keep the rulebook up "
                 "to date\n");
    }
  }
  // The list is handed no choices, so it asks the options for them, together with the flag saying
  // that they were skipped.
  const InstallOpts::MCPChoices choices = opts.mcpRuntimes();
  auto [run, skipped] = RulebookRun(opts, choices.skipped);
  if (skipped) {
    opts.Print(fmt::format("  not checked — {}\n", integrate::WrapNote(integrate::kRulebookSkipNote)));
    return;
  }
  for (const runtimes::Choice* plain : {&choices.claude, &choices.codex}) {
    const runtimes::Choice c = RulebookAccount(*plain);
    const std::string label = integrate::RulebookLabel(c);
    if (c.Exe.empty()) {
      opts.Print(fmt::format("  {} rulebook: not checked — {}\n", label, opts.AbsentOnce(c)));
      continue;
    }
    integrate::RulebookPlan plan =
        integrate::PlanRulebook(c, read.status ? read.folder.dir : std::string(), run);
    // With no folder to compare against, a moved-folder hint would mean nothing, so it is cleared
    // before the words are made.
    if (!read.status) plan.Repoint = false;
    opts.Print(fmt::format("  {} rulebook: {}\n", label, RulebookListWords(plan)));
  }
}

}  // namespace kesh::cli
