#pragma once
// The rulebook sentences and small steps that both the install command and
// the daemon's upgrade at start use: Codex's broken cached copy and how to
// repair it, the guard hooks written after a Codex install, and the line
// that closes a successful install of one account. Safe for concurrent
// use.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "integrate/hook_entries.h"
#include "integrate/rulebook_plan.h"
#include "runtimes/choice.h"

namespace kesh::integrate {

inline constexpr std::string_view kRulebookSkipNote =
    "skipped: KESH_SKIP_RUNTIMES is set and this is not the machine's real home, so no runtime "
    "was resolved and no `claude plugin` or `codex plugin` command was run, and no guard hooks "
    "were written.";

// "Codex" for the choice named "codex", "Claude Code" for any other.
std::string RulebookLabel(const runtimes::Choice& choice);

// Only for a Codex choice whose err carries a failed "plugin add" step:
// Codex's cached copy of version, when it is a link to nothing.
BrokenCopy CodexBrokenCopyAt(const runtimes::Choice& choice, std::string_view version,
                             const Error& err);
// The sentences of a broken copy, paths written with "~" for the home;
// install is the command to run after the repair.
std::string CodexBrokenCopySentence(std::string_view link, std::string_view target,
                                    std::string_view install);
std::string CodexBrokenCopyCardNote(std::string_view link, std::string_view target,
                                    std::string_view install);

struct BrokenCopyNote {
  std::string note;  // CodexBrokenCopySentence
  std::string cmd;   // CodexRemoveCommand
};
// Both empty when no broken copy is found.
BrokenCopyNote CodexBrokenCopyNote(const runtimes::Choice& choice, std::string_view version,
                                   const Error& err, std::string_view install);

// Writes (or, dry, describes) the guard hooks of a Codex plan whose status
// is "absent" or "on"; none for other plans, and none when a run that was
// not dry skipped with no entry present.
std::optional<HookResult> InstallGuardsFor(const RulebookPlan& plan, std::string_view dir,
                                           std::string_view state_dir, bool dry);

// For a Codex choice whose settings switch plugins off ([features]
// plugins = false): the one sentence saying so, what the install skips and
// how to switch them on, its dry run's when dry; empty otherwise, and when
// the settings cannot be read (the plan reports that).
std::string CodexPluginsOffSentence(const runtimes::Choice& choice, std::string_view install,
                                    bool dry);

// The closing words of a successful install of one account.
std::string RulebookDoneLine(const RulebookPlan& plan, std::string_view version,
                             const std::optional<HookResult>& guards);

}  // namespace kesh::integrate
