/*
 * Words the messages around installing the Kesh rulebook and decides when guard hooks go into
 * Codex. The Codex-specific functions first check that the choice's name is exactly "codex" and
 * give back an empty value otherwise, so callers need no check of their own. A failed install
 * travels from its error through CodexBrokenCopyAt to a note that pairs a sentence with the repair
 * command. InstallGuardsFor produces the optional hook result that RulebookDoneLine takes to
 * finish its closing line.
 */
#include "integrate/rulebook_words.h"

#include <fmt/format.h>

#include "integrate/guards.h"
#include "integrate/mcp.h"
#include "integrate/rulebook_steps.h"
#include "integrate/runtime_cli.h"
#include "platform/dirs.h"

namespace kesh::integrate {

namespace {

std::string Tilde(std::string_view p) { return platform::ShortHome(p, platform::HomeDir()); }

}  // namespace

std::string RulebookLabel(const runtimes::Choice& choice) {
  return choice.Name == "codex" ? "Codex" : "Claude Code";
}

BrokenCopy CodexBrokenCopyAt(const runtimes::Choice& choice, std::string_view version,
                             const Error& err) {
  if (choice.Name != "codex") return {};
  // The error decides before the copy is looked up: one that carries no rulebook step, or a step
  // other than the plugin add, gives an empty BrokenCopy.
  const RulebookStepError* step = AsRulebookStepError(err);
  if (step == nullptr || !step->Step.IsPluginAdd()) return {};
  return CodexBrokenCopy(choice, version);
}

std::string CodexBrokenCopySentence(std::string_view link, std::string_view target,
                                    std::string_view install) {
  return fmt::format(
      "Codex's own copy of the Kesh rulebook is broken: {} points to {}, which no longer exists. "
      "Run this, then run `{}` again:",
      Tilde(link), Tilde(target), install);
}

std::string CodexBrokenCopyCardNote(std::string_view link, std::string_view target,
                                    std::string_view install) {
  return fmt::format(
      "{} points to {}, which no longer exists. After the command above, run `{}` again.",
      Tilde(link), Tilde(target), install);
}

std::string CodexPluginsOffSentence(const runtimes::Choice& choice, std::string_view install,
                                    bool dry) {
  if (choice.Name != "codex") return "";
  Result<CodexRulebookConfig> cfg = ReadCodexConfig(choice);
  // An unreadable config and plugins left on give the same empty string, so an empty answer does
  // not prove that plugins are enabled.
  if (!cfg || !cfg->plugins_off) return "";
  const std::string file = Tilde(CodexConfigFile(choice));
  if (dry) {
    return fmt::format(
        "would skip: Codex's plugins are switched off ([features] plugins = false in {}), so the "
        "Kesh rulebook and its guard hooks would not be installed in Codex; set plugins = true "
        "there to have them",
        file);
  }
  return fmt::format(
      "skipped: Codex's plugins are switched off ([features] plugins = false in {}), so the Kesh "
      "rulebook and its guard hooks were not installed in Codex; set plugins = true there and run "
      "`{}` again",
      file, install);
}

BrokenCopyNote CodexBrokenCopyNote(const runtimes::Choice& choice, std::string_view version,
                                   const Error& err, std::string_view install) {
  BrokenCopy b = CodexBrokenCopyAt(choice, version, err);
  if (!b.broken) return {};
  // Filled by position: the sentence must stay first and the command second. Both fields are
  // strings, so the compiler would not notice a swap.
  return {CodexBrokenCopySentence(b.link, b.target, install), CodexRemoveCommand(choice)};
}

std::optional<HookResult> InstallGuardsFor(const RulebookPlan& plan, std::string_view dir,
                                           std::string_view state_dir, bool dry) {
  if (plan.Choice.Name != "codex") return std::nullopt;
  if (plan.Status != kRulebookAbsent && plan.Status != kRulebookOn) return std::nullopt;
  Result<Target> target = CodexTarget();
  if (!target) {
    // A missing target is reported through err and not as nullopt, which keeps a failure apart
    // from "no guards for this plan".
    HookResult r;
    r.err = target.error();
    return r;
  }
  HookResult r = InstallGuards(*target, dir, state_dir, dry);
  // The result is kept for a dry run, on an error, when nothing was skipped, or when at least one
  // entry is present.
  if (dry || r.err || r.skipped.empty() || !r.present.empty()) return r;
  return std::nullopt;
}

std::string RulebookDoneLine(const RulebookPlan& plan, std::string_view version,
                             const std::optional<HookResult>& guards) {
  std::string out = fmt::format("Kesh rulebook {}", version);
  if (plan.Status == kRulebookAbsent) {
    out += fmt::format(" installed ({}) — skills and hooks", kRulebookPluginID);
    if (guards) {
      // Entries already present count along with the new ones: 3 added and 2 present announce 5
      // hook entries. A sum of zero leaves the clause out.
      const size_t n = guards->added.size() + guards->present.size();
      if (n > 0) {
        out += fmt::format(
            "; {} hook entries in ~/.codex/hooks.json need your trust once — they stay until "
            "kesh integrate uninstall",
            n);
      }
    }
    return out;
  }
  // Returns early, so this status gets neither the re-point words nor the guard counts below.
  if (plan.Status == kRulebookOffClaude) {
    out += fmt::format(" up to date ({}), and still switched off in Claude Code's settings",
                       kRulebookPluginID);
    return out;
  }
  // The suffixes follow a fixed order. With Repoint set and 2 guards added, the line ends
  // "(kesh-protocol@kesh), re-pointed at this folder; re-added 2 guard hooks".
  out += fmt::format(" up to date ({})", kRulebookPluginID);
  if (plan.Repoint) out += ", re-pointed at this folder";
  if (guards && !guards->added.empty()) out += fmt::format("; re-added {} guard hooks", guards->added.size());
  if (guards && !guards->repointed.empty())
    out += fmt::format("; re-pointed {} guard hooks", guards->repointed.size());
  return out;
}

}  // namespace kesh::integrate
