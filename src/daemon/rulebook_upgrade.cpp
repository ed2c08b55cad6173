/*
 * Brings the rulebook plugin of the Claude and Codex accounts up to the installed folder's
 * version, or says why it did not. UpgradeRulebook first passes a row of gates (folder, installed
 * copy, runtime guard, lock, records), and a gate that stops it returns at once with its own line
 * or note. After them it builds one Account per runtime home and runs Account::Upgrade, which
 * plans, runs the steps and saves a record last. The accounts append to one shared RulebookStart,
 * so a failure in one does not stop the next. RunRulebookStart logs and prints from that result
 * before it moves the notes and fixes out.
 */
#include "daemon/rulebook_upgrade.h"

#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "daemon/oneshot.h"
#include "integrate/notes.h"
#include "integrate/rulebook_steps.h"
#include "integrate/rulebook_words.h"
#include "onboard/older_charters.h"
#include "onboard/selection_file.h"

namespace kesh::daemon {

namespace {

constexpr std::string_view kOutside =
    "running from a build folder, not an installed copy — this daemon does not keep the rulebook up to date";
constexpr std::string_view kInstall = "kesh integrate install";

std::string RetryNote(std::string_view version, const Error& err) {
  return fmt::format("{}could not upgrade to {} — {} · Kesh tries again at its next start",
                     "Kesh rulebook: ", version, err.text());
}

// For failures met before any account is looked at, when the trouble concerns both runtimes alike.
void SetBoth(RulebookStart& out, const std::string& note) {
  out.Notes["claude"] = note;
  out.Notes["codex"] = note;
}

// One runtime account and what it is upgraded with.
struct Account {
  // The references are borrowed from UpgradeRulebook, so an Account must not outlive that call; it
  // is built as a temporary and used at once.
  const std::string& state_dir;
  const RulebookFolder& folder;
  // A copy, because Upgrade rewrites its Env for this one home.
  runtimes::Choice choice;
  // Empty stands for the runtime's default account, for which Upgrade sets no variable.
  std::string home;
  const integrate::RulebookRecords& records;
  const integrate::Runner& run;
  Time at;
  RulebookStart& out;

  std::string Label() const { return integrate::RulebookLabel(choice); }

  // A save that fails is reported but does not stop the caller, so Upgrade still adds its own line
  // after it.
  void Record(std::string_view state) {
    integrate::RulebookRecord rec{.Version = folder.version, .Tree = folder.tree,
                                  .Dir = folder.dir, .Home = home, .At = at,
                                  .State = std::string(state)};
    if (Status st = integrate::SaveRulebookRecord(state_dir, choice.Name, rec); !st) {
      out.Failed.push_back(
          fmt::format("rulebook: {}: cannot record it: {}", Label(), st.error().text()));
      out.Notes[choice.Name] = RetryNote(folder.version, st.error());
    }
  }

  // Without a fix the note promises another try at the next start. With one, the failure text also
  // carries the sentence and the command on lines of their own, and the note points to the card
  // instead.
  void Report(const Error& err, const std::string& sentence = "",
              std::optional<engine::RulebookFix> fix = std::nullopt) {
    const std::string text = fmt::format("rulebook: {}: could not upgrade to {}: {}", Label(),
                                         folder.version, err.text());
    if (!fix) {
      out.Failed.push_back(text);
      // Notes are keyed by runtime, not by home: when two homes of one runtime fail, the later
      // note replaces the earlier.
      out.Notes[choice.Name] = RetryNote(folder.version, err);
      return;
    }
    out.Failed.push_back(text + "\n" + sentence + "\n" + fix->Command);
    fix->Home = home;
    fix->At = at;
    fix->CodexNote = fmt::format(
        "Kesh rulebook: could not upgrade to {} — Codex's own copy is broken; see the {} card",
        folder.version, "Kesh rulebook");
    // The note is copied here because the next line moves the fix away.
    out.Notes[choice.Name] = fix->CodexNote;
    out.CodexFixes.push_back(std::move(*fix));
  }

  void Upgrade() {
    // Only this account's home variable may reach the commands. A Codex account at /x runs with
    // CODEX_HOME=/x and nothing else in Env.
    choice.Env.clear();
    if (!home.empty()) choice.Env.push_back(integrate::RulebookAccountVar(choice.Name) + "=" + home);
    const integrate::RulebookKey want{folder.version, folder.tree, folder.dir, home};
    const std::optional<integrate::RulebookRecord> had = records.Get(choice.Name, home);
    // The state is not compared, so a "removed" record with the current key also ends here,
    // without a plugin command. A new version, tree or folder makes the account due again.
    if (had && had->Key().Same(want)) return;

    integrate::RulebookPlan plan = integrate::PlanRulebook(choice, folder.dir, run);
    // Absent means two things. With a record, the plugin was there once and the owner took it
    // away; without one, this is a first install and goes on to the steps below.
    if (plan.Status == integrate::kRulebookAbsent && had) {
      Record("removed");
      out.Lines.push_back(fmt::format(
          "rulebook: {}: not installed — removed by you, so it is not put back (`kesh integrate "
          "install` installs it again)",
          Label()));
      return;
    }
    if (plan.Status == integrate::kRulebookOffCodex) {
      // Steps the plan carries still run for a switched-off plugin. No record is saved on this
      // path, so the next start looks at the account again.
      if (Status st = integrate::RunRulebookSteps(plan.Choice, plan.Steps, run); !st) {
        Report(st.error());
        return;
      }
      std::string what = "Kesh rulebook";
      if (!plan.Installed.empty()) what += " " + plan.Installed;
      out.Lines.push_back(fmt::format("rulebook: {}: {} is switched off — left alone", Label(), what));
      return;
    }
    if (plan.Status == integrate::kRulebookUnreadable) {
      Report(plan.Err.value_or(Error("its plugin list could not be read")));
      return;
    }
    if (Status st = integrate::RunRulebookSteps(plan.Choice, plan.Steps, run); !st) {
      const Error& err = st.error();
      // Asked only after a step has failed: a broken cached copy has a repair command to offer,
      // any other error gets the plain report.
      integrate::BrokenCopy broken = integrate::CodexBrokenCopyAt(plan.Choice, folder.version, err);
      if (broken.broken) {
        const std::string install = integrate::RulebookAccountCommand(plan.Choice, kInstall);
        engine::RulebookFix fix;
        fix.Note = integrate::CodexBrokenCopyCardNote(broken.link, broken.target, install);
        fix.Command = integrate::CodexRemoveCommand(plan.Choice);
        fix.Err = integrate::FlatLine(err.text());
        Report(err, integrate::CodexBrokenCopySentence(broken.link, broken.target, install),
               std::move(fix));
        return;
      }
      Report(err);
      return;
    }
    std::optional<integrate::HookResult> guards;
    if (plan.Repoint) {
      guards = integrate::InstallGuardsFor(plan, folder.dir, state_dir, false);
      // This returns before Record, so the old key stays and the next start takes the account up
      // again.
      if (guards && guards->err) {
        Report(Wrap(*guards->err,
                    "the plugin is re-pointed, but its guard hook entries could not be"));
        return;
      }
    }
    // Saved only after the steps and any guard entries succeeded, since a record with the current
    // key makes later starts skip the account.
    Record("installed");
    out.Lines.push_back(fmt::format("rulebook: {}: {}", Label(),
                                    integrate::RulebookDoneLine(plan, folder.version, guards)));
  }
};

}  // namespace

int OlderChartersAt(const std::string& state_dir) {
  Result<std::shared_ptr<const onboard::Selection>> sel = onboard::LoadSelectionCached(state_dir);
  // Both a failed load and a loaded null pointer count as 0; the second check must come before the
  // double dereference.
  if (!sel || !*sel) return 0;
  return onboard::OlderCharters(**sel);
}

RulebookStart UpgradeRulebook(const std::string& state_dir, const RulebookDeps& deps) {
  RulebookStart out;
  RulebookRead read = deps.folder ? deps.folder() : LocateRulebookFolder(BuildCheckout);
  const RulebookFolder& folder = read.folder;
  // A folder error matters only for an installed copy; outside one it is ignored and the next
  // branch answers.
  if (!read.status && folder.from_install) {
    out.Failed.push_back("rulebook: " + read.status.error().text());
    SetBoth(out, "Kesh rulebook: " + read.status.error().text());
    return out;
  }
  if (!folder.from_install) {
    // An unreadable record file is taken as no records here: the line is still logged, only the
    // notes are missing.
    integrate::RulebookRecords records =
        integrate::LoadRulebookRecords(state_dir).value_or(integrate::RulebookRecords{});
    for (const char* runtime : {"claude", "codex"}) {
      std::optional<integrate::RulebookRecord> latest = records.Latest(runtime);
      if (latest && latest->State == "installed") {
        out.Notes[runtime] = fmt::format("Kesh rulebook: {}", kOutside);
      }
    }
    out.Lines.push_back(fmt::format("rulebook: {}", kOutside));
    return out;
  }
  // Guarded as soon as one of the two is left to its default; a caller that supplies both gets
  // past without the check.
  if ((!deps.run || !deps.resolve) && integrate::RuntimesGuarded()) {
    out.Lines.push_back(fmt::format("rulebook: not checked — {}", integrate::kRulebookSkipNote));
    return out;
  }
  // A zero wait: if an install holds the lock, this start gives way with a log line and no
  // failure. The lock stays in scope until the last account is done.
  Result<integrate::RulebookLock> lock = integrate::LockRulebook(state_dir, Duration::zero());
  if (!lock) {
    if (Is(lock.error(), integrate::kErrRulebookLockHeld)) {
      out.Lines.push_back("rulebook: skipped — kesh integrate install is updating it right now");
      return out;
    }
    const Error err = Wrap(lock.error(), "cannot take its lock");
    out.Failed.push_back("rulebook: " + err.text());
    SetBoth(out, RetryNote(folder.version, err));
    return out;
  }
  // Read after the lock is taken, so an install cannot change the records between this read and
  // the upgrades.
  Result<integrate::RulebookRecords> records = integrate::LoadRulebookRecords(state_dir);
  if (!records) {
    out.Failed.push_back("rulebook: " + records.error().text());
    SetBoth(out, RetryNote(folder.version, records.error()));
    return out;
  }
  const integrate::Runner run = deps.run ? deps.run : integrate::Runner(integrate::DefaultRunner);
  const runtimechoice::BothChoices both =
      deps.resolve ? deps.resolve() : runtimechoice::resolveBoth(state_dir, "", "", true);
  for (const runtimes::Choice* c : {&both.claude, &both.codex}) {
    // A runtime that was not found is passed over without a line or a note.
    if (c->Exe.empty()) continue;
    for (const std::string& home : records->Homes(c->Name)) {
      const Time at = deps.now ? deps.now() : Now();
      Account{state_dir, folder, *c, home, *records, run, at, out}.Upgrade();
    }
  }
  return out;
}

void PrintFailed(const std::function<void(std::string_view)>& write,
                 const std::vector<std::string>& failed) {
  for (const std::string& text : failed) {
    write("kesh: " + ReplaceAll(text, "\n", "\n        ") + "\n");
  }
}

void RunRulebookStart(const std::string& state_dir, const SetRulebookStartFn& set,
                      const LineSink& logf, const std::function<void(std::string_view)>& errw,
                      const RulebookDeps& deps) {
  // Counted once and sent in both calls, so the count shows before the upgrade, which may take a
  // while, has ended.
  const int older = OlderChartersAt(state_dir);
  set({}, {}, older);
  RulebookStart out = UpgradeRulebook(state_dir, deps);
  for (const std::string& line : out.Lines) logf(line);
  PrintFailed(errw, out.Failed);
  set(std::move(out.Notes), std::move(out.CodexFixes), older);
}

}  // namespace kesh::daemon
