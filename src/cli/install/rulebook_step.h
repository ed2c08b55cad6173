#pragma once
// The command-line side of the rulebook plugin (kesh-protocol@kesh) in both
// runtimes' accounts, Claude Code first, then Codex: the install step, its
// dry-run description, its removal and its lines in `kesh integrate list`.
// Planning, running, the record and the lock are the installer's
// (integrate/rulebook_*.h); this decides what runs when and every line the
// owner reads. Runs on the command's one thread.

#include <string>
#include <utility>

#include "daemon/rulebook_dir.h"
#include "integrate/rulebook_plan.h"
#include "cli/common/install_opts.h"
#include "runtimes/choice.h"

namespace kesh::cli {

inline constexpr std::string_view kRulebookHeading = "Kesh rulebook (the kesh-protocol plugin)";

// The runner of the rulebook steps, or skipped: choices_skipped, else the
// options' runner, else skipped when the runtimes are guarded, else the
// installer's DefaultRunner.
std::pair<integrate::Runner, bool> RulebookRun(const InstallOpts& opts, bool choices_skipped);
// The running kesh's rulebook folder (the build's checkout as fallback).
daemon::RulebookRead RulebookFolderOf(const InstallOpts& opts);
// The choice with its Env replaced by this process's account variable
// (CODEX_HOME or CLAUDE_CONFIG_DIR), when set.
runtimes::Choice RulebookAccount(const runtimes::Choice& c);
// The status words of one account in the list.
std::string RulebookListWords(const integrate::RulebookPlan& p);

// 0, or 1 when anything failed.
int InstallRulebookStep(const InstallOpts& opts, const runtimes::Choice& claude,
                        const runtimes::Choice& codex, bool choices_skipped);
void DescribeRulebookStep(const InstallOpts& opts, const runtimes::Choice& claude,
                          const runtimes::Choice& codex, bool choices_skipped);
int UninstallRulebookStep(const InstallOpts& opts, const runtimes::Choice& claude,
                          const runtimes::Choice& codex, bool choices_skipped);
void ListRulebook(const InstallOpts& opts);

}  // namespace kesh::cli
